#include "kernel/values/sync_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/values/tree_path.h"

namespace yt {
namespace {

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_sync_util_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  void MakeFile(const std::string& rel) {
    std::string full = root_ + rel;
    size_t slash = full.rfind('/');
    std::string cmd = "mkdir -p '" + full.substr(0, slash) + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
    FILE* f = fopen(full.c_str(), "we");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  void MakeDir(const std::string& rel) {
    std::string cmd = "mkdir -p '" + root_ + rel + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string root_;
};

TEST_F(TempTree, ConflictNames) {
  struct Case {
    const char* path;
    std::vector<const char*> taken;  // made on disk first (a trailing '/' makes a folder)
    const char* want;
  } cases[] = {
      {"/docs/report.txt", {}, "/docs/report.conflict.txt"},
      {"/docs/report.txt", {"/docs/report.conflict.txt"}, "/docs/report.conflict.1.txt"},
      {"/a/b.txt", {"/a/b.conflict.txt", "/a/b.conflict.1.txt"}, "/a/b.conflict.2.txt"},
      {"/docs/Makefile", {}, "/docs/Makefile.conflict"},
      {"/docs/Makefile", {"/docs/Makefile.conflict"}, "/docs/Makefile.conflict.1"},
      {"/m/Makefile", {"/m/Makefile.conflict/", "/m/Makefile.conflict.1"}, "/m/Makefile.conflict.2"},
      {"/a.dir/readme", {}, "/a.dir/readme.conflict"},
      {"/photos/archive.tar.gz", {}, "/photos/archive.tar.conflict.gz"},
      {"/cfg/.profile", {}, "/cfg/.conflict.profile"},
      {"/x/c.txt", {"/x/c.conflict.txt/"}, "/x/c.conflict.1.txt"},  // a folder blocks too
      // A conflict name in conflict again: the next name of the file it was
      // made for, never a name built on the conflict name.
      {"/r/report.conflict.txt", {"/r/report.conflict.txt"}, "/r/report.conflict.1.txt"},
      {"/r2/r.conflict.2.txt", {"/r2/r.conflict.txt", "/r2/r.conflict.2.txt"},
       "/r2/r.conflict.1.txt"},
      {"/n/x.conflict.1", {"/n/x.conflict.1"}, "/n/x.conflict"},
      {"/n2/x.conflict.1.conflict", {"/n2/x.conflict"}, "/n2/x.conflict.1"},
      {"/p/f.conflict.conflict.conflict.conflict.1", {}, "/p/f.conflict"},
      {"/c2/.conflict.profile", {"/c2/.conflict.profile"}, "/c2/.conflict.1.profile"},
      {"/dir.conflict/a.txt", {}, "/dir.conflict/a.conflict.txt"},  // only the last name counts
      // Names that only look alike.
      {"/s/a.conflicts.txt", {}, "/s/a.conflicts.conflict.txt"},
      {"/s/b.conflict.txt.gz", {}, "/s/b.conflict.txt.conflict.gz"},
  };
  for (const Case& c : cases) {
    for (const char* t : c.taken) {
      std::string s = t;
      if (s.back() == '/') {
        MakeDir(s.substr(0, s.size() - 1));
      } else {
        MakeFile(s);
      }
    }
    std::string out;
    GenConflictPath(&out, root_, c.path);
    EXPECT_EQ(c.want, out) << c.path;
  }
}

// The name of a version's copy follows from the version alone: its first
// four hex digits plus one, then the numbers after it, in the product's
// conflict name format, made for the original file.
TEST(SyncUtilTest, ConflictNamesOfAVersion) {
  struct Case {
    const char* path;
    const char* sha1;
    int k;
    const char* want;
  } cases[] = {
      {"/docs/report.txt", "0a1bffff", 0, "/docs/report.conflict.2588.txt"},
      {"/docs/report.txt", "0a1b0000", 2, "/docs/report.conflict.2590.txt"},
      {"/docs/report.txt", "0000", 0, "/docs/report.conflict.1.txt"},
      {"/docs/report.txt", "ffff", 0, "/docs/report.conflict.65536.txt"},
      {"/docs/Makefile", "00ff", 0, "/docs/Makefile.conflict.256"},
      {"/docs/report.conflict.7.txt", "0001", 0, "/docs/report.conflict.2.txt"},
      // No four hex digits: the ordinary names, from the first.
      {"/docs/report.txt", "", 0, "/docs/report.conflict.txt"},
      {"/docs/report.txt", "0A1B", 1, "/docs/report.conflict.1.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, ConflictPathForVersion(c.path, c.sha1, c.k)) << c.path << " " << c.sha1;
  }
}

TEST(SyncUtilTest, PlatformChecks) {
  EXPECT_FALSE(IsMobilePlatform(PLATFORM_MAC));
  EXPECT_FALSE(IsMobilePlatform(PLATFORM_LINUX));
  EXPECT_FALSE(IsMobilePlatform(PLATFORM_WINDOWS));
  EXPECT_TRUE(IsMobilePlatform(PLATFORM_ANDROID));
  EXPECT_TRUE(IsMobilePlatform(PLATFORM_IOS));
  EXPECT_FALSE(IsMobilePlatform(0));
  // This build is a desktop platform: both tests are plain inequalities.
  EXPECT_TRUE(IsMtimeChanged(1, 2));
  EXPECT_FALSE(IsMtimeChanged(1700000000123, 1700000000123));
  EXPECT_TRUE(IsAttrChanged(0644, 0600));
  EXPECT_FALSE(IsAttrChanged(0644, 0644));
}

// A disk that keeps coarser times shows the row's time cut down to its
// step: that is no change; anything else is.
TEST(SyncUtilTest, DiskMtimeChangedBeyondTheDisksStep) {
  const struct {
    int64_t disk, row;
    bool changed;
  } cases[] = {
      {1700000001500, 1700000001500, false},  // as given
      {1700000000000, 1700000001500, false},  // two seconds (FAT)
      {1700000001000, 1700000001500, false},  // one second
      {1700000001490, 1700000001499, false},  // 10 ms (exFAT)
      {1700000002000, 1700000001500, true},   // later than the row
      {1699999998000, 1700000001500, true},   // more than two seconds before
      {1700000001000, 1700000001000 + 2000, true},
      {1700000001499, 1700000001500, true},   // a millisecond off, on no step
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.changed, IsDiskMtimeChanged(c.disk, c.row)) << c.disk << " " << c.row;
  }
}

TEST(TreePathTest, RootPaths) {
  EXPECT_TRUE(IsRootPath("/"));
  EXPECT_FALSE(IsRootPath(""));
  EXPECT_FALSE(IsRootPath("C:/"));
  EXPECT_FALSE(IsRootPath("/a"));
  std::string root = "/";
  TrimTreeRootSlash(&root);
  EXPECT_EQ("", root);
  root = "/home/u/Sync";
  TrimTreeRootSlash(&root);
  EXPECT_EQ("/home/u/Sync", root);
}

TEST(TreePathTest, HostilePathsAreRefused) {
  const std::string hostile[] = {
      "",
      "/",
      "a/b",
      "docs/a.txt",
      "\\a",
      "//a",
      "/a//b",
      "/a/",
      "/.",
      "/..",
      "/../etc/passwd",
      "/a/../../x",
      "/a/./b",
      "/a/..",
      std::string("/..\0x", 5),
      std::string("/a\0", 3),
      std::string("/a/b\0/c", 7),
      "/.yttm",
      "/.yttm12345/part",
      "/docs/.yttm",
      "/docs/.yttmx/y",
      "/.yaltor.meta",
      "/docs/.yaltor.meta",
  };
  for (const std::string& p : hostile) {
    EXPECT_FALSE(IsSafeTreePath(p)) << ::testing::PrintToString(p);
  }
}

TEST(TreePathTest, OrdinaryPathsPass) {
  const char* ok[] = {
      "/a",
      "/docs/a.txt",
      "/Docs/A.TXT",
      "/...",
      "/.a/..b/b..",
      "/.profile",
      "/x.yttm",
      "/.yaltor.meta2",
      "/a.yaltor.meta",
      "/.yttXm",
      "/a\\..\\b",  // a backslash is an ordinary byte here
      "/\xe4\xb8\xad\xe6\x96\x87/\xe6\x96\x87\xe4\xbb\xb6.txt",
      "/with space/and'quote",
  };
  for (const char* p : ok) {
    EXPECT_TRUE(IsSafeTreePath(p)) << p;
  }
}

}  // namespace
}  // namespace yt
