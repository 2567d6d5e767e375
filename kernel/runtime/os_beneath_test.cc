#include "kernel/runtime/os_beneath.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/runtime/test_support.h"

namespace yt {
namespace {

// Runs every case with both resolvers: openat2 and the walk one component
// at a time.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    internal::SetBeneathFallbackForTest(GetParam());
    std::string t = "/tmp/yt_beneath_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&t[0]));
    base_ = t;
    root_ = base_ + "/tree";
    outside_ = base_ + "/outside";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(outside_.c_str(), 0755));
    Put(outside_ + "/secret.txt", "secret");
    // A folder link and a file link inside the tree, both pointing out.
    ASSERT_EQ(0, symlink(outside_.c_str(), (root_ + "/link").c_str()));
    ASSERT_EQ(0, symlink((outside_ + "/secret.txt").c_str(), (root_ + "/flink").c_str()));
    ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0755));
    Put(root_ + "/docs/a.txt", "alpha");
  }
  void TearDown() override {
    internal::SetBeneathFallbackForTest(false);
    internal::SetBeneathWatchOffForTest(false);
    internal::SetBeneathWatchAfterForTest(4);
    OsDeleteDirectories(base_, true);
  }
  static void Put(const std::string& path, const std::string& data) {
    OsFile f;
    ASSERT_EQ(0, f.Open(path, "wb")) << path;
    ASSERT_EQ(static_cast<int64_t>(data.size()), f.Write(data));
  }
  static std::string Get(const std::string& path) {
    OsFile f;
    std::string data;
    if (f.Open(path, "rb") != 0) return "<missing>";
    f.ReadAll(&data);
    return data;
  }
  // The outside folder holds exactly what it held at the start.
  void ExpectOutsideUntouched() {
    EXPECT_EQ("secret", Get(outside_ + "/secret.txt"));
    int entries = 0;
    OsDeleteDirectories(outside_ + "/never", true);
    for (const char* name : {"x", "y.txt", "sub", "moved"}) {
      struct stat sb;
      if (lstat((outside_ + "/" + name).c_str(), &sb) == 0) ++entries;
    }
    EXPECT_EQ(0, entries);
  }
  std::string base_, root_, outside_;
};

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Values(false, true));

TEST_P(BeneathTest, EveryStepRefusesALinkOnTheWay) {
  OsFile f;
  EXPECT_EQ(-1, f.OpenBeneath(root_, "/link/secret.txt", "rb"));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ(-1, f.OpenBeneath(root_, "/flink", "rb"));
  EXPECT_EQ(-1, f.OpenBeneath(root_, "/flink", "wb"));
  EXPECT_EQ(-1, f.OpenBeneath(root_, "/link/y.txt", "wb"));
  EXPECT_EQ(-1, f.OpenBeneath(root_, "/link/y.txt", "wbx"));
  EXPECT_EQ(-1, OsCreateDirectoryBeneath(root_, "/link/sub"));
  EXPECT_EQ(-1, OsCreateDirectoryBeneath(root_, "/link/sub/deeper"));
  EXPECT_EQ(-1, OsRenameBeneath(root_, "/docs/a.txt", "/link/moved", true));
  EXPECT_EQ("alpha", Get(root_ + "/docs/a.txt"));
  EXPECT_EQ(-1, OsRenameBeneath(root_, "/link/secret.txt", "/docs/stolen", true));
  EXPECT_EQ(-1, OsDeleteFileBeneath(root_, "/link/secret.txt"));
  EXPECT_EQ(-1, OsDeleteDirectoriesBeneath(root_, "/link/sub", true));
  EXPECT_EQ(-1, OsChmodBeneath(root_, "/flink", 0600));
  EXPECT_EQ(-1, OsChmodBeneath(root_, "/link/secret.txt", 0600));
  EXPECT_EQ(-1, OsSetMtimeBeneath(root_, "/link/secret.txt", 1000));
  OsFileStat st;
  EXPECT_EQ(5, OsStatBeneath(root_, "/link/secret.txt", &st));
  EXPECT_EQ(5, OsStatBeneath(root_, "/flink", &st));
  EXPECT_EQ(-1, OsOpenDirBeneath(root_, "/link"));
  struct stat sb;
  ASSERT_EQ(0, stat((outside_ + "/secret.txt").c_str(), &sb));
  EXPECT_EQ(0644u, sb.st_mode & 0777);
  ExpectOutsideUntouched();

  // Deleting the link itself removes only the link.
  EXPECT_EQ(0, OsDeleteDirectoriesBeneath(root_, "/link", true));
  EXPECT_EQ(0, OsDeleteFileBeneath(root_, "/flink"));
  EXPECT_FALSE(OsExists(root_ + "/link"));
  EXPECT_FALSE(OsExists(root_ + "/flink"));
  ExpectOutsideUntouched();
}

TEST_P(BeneathTest, FilesAndFoldersBelowTheRoot) {
  OsFile f;
  ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, "/n1/n2/n3"));
  EXPECT_EQ(0, OsCreateDirectoryBeneath(root_, "/n1/n2"));
  ASSERT_EQ(0, f.OpenBeneath(root_, "/n1/n2/n3/f.txt", "wbx"));
  ASSERT_EQ(5, f.Write("hello"));
  f.Close();
  EXPECT_EQ(-1, f.OpenBeneath(root_, "/n1/n2/n3/f.txt", "wbx"));
  EXPECT_EQ(EEXIST, errno);
  ASSERT_EQ(0, f.OpenBeneath(root_, "/n1/n2/n3/f.txt", "rb"));
  std::string data;
  f.ReadAll(&data);
  f.Close();
  EXPECT_EQ("hello", data);

  OsFileStat st;
  ASSERT_EQ(0, OsStatBeneath(root_, "/n1/n2/n3/f.txt", &st));
  EXPECT_EQ(5, st.length);
  EXPECT_EQ(root_ + "/n1/n2/n3/f.txt", st.path);
  EXPECT_EQ(2, OsStatBeneath(root_, "/n1/none/f.txt", &st));
  EXPECT_EQ(2, OsStatBeneath(root_, "/docs/a.txt/below", &st));

  EXPECT_EQ(0, OsChmodBeneath(root_, "/n1/n2/n3/f.txt", 0640));
  EXPECT_EQ(0, OsSetMtimeBeneath(root_, "/n1/n2/n3/f.txt", 1500000000123));
  ASSERT_EQ(0, OsStatBeneath(root_, "/n1/n2/n3/f.txt", &st));
  EXPECT_EQ(0640, st.attr);
  EXPECT_EQ(1500000000123, st.mtime);

  // No replace keeps the destination; the destination's folders are made.
  EXPECT_EQ(-1, OsRenameBeneath(root_, "/n1/n2/n3/f.txt", "/docs/a.txt", false));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("alpha", Get(root_ + "/docs/a.txt"));
  ASSERT_EQ(0, OsRenameBeneath(root_, "/n1/n2/n3/f.txt", "/m1/m2/g.txt", false));
  EXPECT_EQ("hello", Get(root_ + "/m1/m2/g.txt"));
  ASSERT_EQ(0, OsRenameBeneath(root_, "/m1/m2/g.txt", "/docs/a.txt", true));
  EXPECT_EQ("hello", Get(root_ + "/docs/a.txt"));

  EXPECT_EQ(-1, OsDeleteFileBeneath(root_, "/n1"));
  EXPECT_EQ(0, OsDeleteFileBeneath(root_, "/docs/a.txt"));
  EXPECT_EQ(0, OsDeleteFileBeneath(root_, "/docs/a.txt"));
  EXPECT_EQ(0, OsDeleteDirectoryBeneath(root_, "/docs"));
  EXPECT_EQ(0, OsDeleteDirectoriesBeneath(root_, "/n1", false));
  EXPECT_TRUE(OsDirExists(root_ + "/n1"));
  EXPECT_EQ(0, OsDeleteDirectoriesBeneath(root_, "/n1", true));
  EXPECT_FALSE(OsExists(root_ + "/n1"));
  EXPECT_EQ(0, OsDeleteDirectoriesBeneath(root_, "/n1", true));

  // A root given through a link still works: the user chose it.
  std::string linked_root = base_ + "/root_link";
  ASSERT_EQ(0, symlink(root_.c_str(), linked_root.c_str()));
  EXPECT_EQ(0, OsCreateDirectoryBeneath(linked_root, "/via"));
  EXPECT_TRUE(OsDirExists(root_ + "/via"));
  int fd = OsOpenDirBeneath(linked_root, "/");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_P(BeneathTest, FolderCreationNeverDeletesAFile) {
  Put(root_ + "/in_the_way", "mine");
  EXPECT_EQ(-1, OsCreateDirectoryBeneath(root_, "/in_the_way"));
  EXPECT_EQ(-1, OsCreateDirectoryBeneath(root_, "/in_the_way/sub"));
  OsFile f;
  EXPECT_EQ(-1, f.OpenBeneath(root_, "/in_the_way/sub/x", "wb"));
  EXPECT_EQ(-1, OsRenameBeneath(root_, "/docs/a.txt", "/in_the_way/a.txt", false));
  EXPECT_EQ("mine", Get(root_ + "/in_the_way"));
  EXPECT_EQ("alpha", Get(root_ + "/docs/a.txt"));
}

// Read-only folders below the root take creations, deletions and moves and
// keep their own mode; the root's mode is never changed, and a folder whose
// mode may not be changed (another owner's) refuses. As an ordinary user:
// root writes everywhere. Each step returns a code naming itself.
TEST_P(BeneathTest, ReadOnlyFoldersTakeTheStepAndKeepTheirMode) {
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(base_.c_str(), 65534, 65534));
    ASSERT_EQ(0, chown(root_.c_str(), 65534, 65534));
    ASSERT_EQ(0, mkdir((root_ + "/theirs").c_str(), 0555));  // root's own
  }
  int rc = test::AsOrdinaryUser([this]() -> int {
    auto mode = [](const std::string& p) {
      struct stat sb;
      return lstat(p.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 07777) : -1;
    };
    const std::string ro = root_ + "/ro", ro2 = root_ + "/ro2";
    if (mkdir(ro.c_str(), 0755) != 0 || mkdir(ro2.c_str(), 0755) != 0 ||
        mkdir((ro + "/sub").c_str(), 0755) != 0) {
      return 1;
    }
    OsFile f;
    if (f.Open(ro + "/a.txt", "wb") != 0 || f.Open(ro + "/b.txt", "wb") != 0 ||
        f.Open(root_ + "/top.txt", "wb") != 0) {
      return 2;
    }
    f.Close();
    if (chmod((ro + "/sub").c_str(), 0500) != 0 || chmod(ro.c_str(), 0555) != 0 ||
        chmod(ro2.c_str(), 0500) != 0) {
      return 3;
    }
    struct Step {
      std::function<int()> run;
    } steps[] = {
        {[&] { return OsCreateDirectoryBeneath(root_, "/ro/new"); }},
        {[&] { return OsRenameBeneath(root_, "/ro/a.txt", "/ro/renamed.txt", false); }},
        {[&] { return OsRenameBeneath(root_, "/ro/b.txt", "/ro2/b.txt", true); }},
        {[&] { return OsRenameBeneath(root_, "/ro/sub", "/ro2/sub", false); }},
        {[&] { return OsDeleteFileBeneath(root_, "/ro/renamed.txt"); }},
        {[&] { return OsDeleteDirectoryBeneath(root_, "/ro/new"); }},
        {[&] { return OsDeleteDirectoriesBeneath(root_, "/ro2/sub", true); }},
    };
    int code = 10;
    for (const Step& s : steps) {
      if (s.run() != 0) return code;
      if (mode(ro) != 0555 || mode(ro2) != 0500) return code + 1;
      code += 10;
    }
    if (mode(ro2 + "/b.txt") < 0 || mode(ro + "/a.txt") >= 0 || mode(ro2 + "/sub") >= 0) {
      return 90;
    }
    // The root itself stays as the user set it.
    if (chmod(root_.c_str(), 0555) != 0) return 91;
    int refused = OsDeleteFileBeneath(root_, "/top.txt") == -1 && errno == EACCES ? 0 : 92;
    if (mode(root_) != 0555) refused = 93;
    chmod(root_.c_str(), 0755);
    if (refused != 0) return refused;
    // Another owner's read-only folder cannot be lent rights.
    struct stat sb;
    if (stat((root_ + "/theirs").c_str(), &sb) == 0 && sb.st_uid != geteuid()) {
      if (OsCreateDirectoryBeneath(root_, "/theirs/x") != -1 || errno != EACCES) return 94;
      if (mode(root_ + "/theirs") != 0555) return 95;
    }
    return 0;
  });
  EXPECT_EQ(0, rc);
}

// Steps of a batch under a scope reach their folders through held
// descriptors; a folder swapped between two steps is never used.
TEST_P(BeneathTest, AScopeNeverUsesAFolderSwappedSinceItWasHeld) {
  struct Case {
    const char* what;
    // Swaps /docs between the two steps.
    std::function<void(const std::string& root, const std::string& outside)> swap;
    // Where the second file must end up ("" : nowhere, the step fails).
    const char* lands;
  };
  const Case cases[] = {
      {"folder moved aside, a link to outside in its place",
       [](const std::string& root, const std::string& outside) {
         ASSERT_EQ(0, rename((root + "/docs").c_str(), (root + "/docs.old").c_str()));
         ASSERT_EQ(0, symlink(outside.c_str(), (root + "/docs").c_str()));
       },
       ""},
      {"folder moved aside, a new folder in its place",
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(0, rename((root + "/docs").c_str(), (root + "/docs.old").c_str()));
         ASSERT_EQ(0, mkdir((root + "/docs").c_str(), 0755));
       },
       "/docs/y.txt"},
      {"folder moved out of the tree",
       [](const std::string& root, const std::string& outside) {
         ASSERT_EQ(0, rename((root + "/docs").c_str(), (outside + "/sub").c_str()));
       },
       "/docs/y.txt"},
      {"folder removed, a new one in its place",
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(0, unlink((root + "/docs/x.txt").c_str()));
         ASSERT_EQ(0, rmdir((root + "/docs").c_str()));
         ASSERT_EQ(0, mkdir((root + "/docs").c_str(), 0755));
       },
       "/docs/y.txt"},
      {"another folder renamed over it",
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(0, unlink((root + "/docs/x.txt").c_str()));
         ASSERT_EQ(0, mkdir((root + "/docs.new").c_str(), 0755));
         ASSERT_EQ(0, rename((root + "/docs.new").c_str(), (root + "/docs").c_str()));
       },
       "/docs/y.txt"},
  };
  // Watched folders, and folders looked at by name at every step.
  for (bool watched : {true, false})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(watched ? "watched" : "not watched");
    internal::SetBeneathWatchOffForTest(!watched);
    internal::SetBeneathWatchAfterForTest(0);
    OsDeleteDirectories(root_ + "/docs", true);
    OsDeleteDirectories(root_ + "/docs.old", true);
    OsDeleteDirectories(outside_ + "/sub", true);
    ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root_ + "/in").c_str(), 0755));
    Put(root_ + "/in/x", "one");
    Put(root_ + "/in/y", "two");
    {
      OsBeneathScope scope(root_);
      ASSERT_EQ(0, OsRenameBeneath(root_, "/in/x", "/docs/x.txt", false));
      EXPECT_EQ(2u, internal::BeneathScopeHeldForTest());  // in, docs
      c.swap(root_, outside_);
      int r = OsRenameBeneath(root_, "/in/y", "/docs/y.txt", false);
      if (c.lands[0] == '\0') {
        EXPECT_EQ(-1, r);
        EXPECT_EQ(ELOOP, errno);
        EXPECT_EQ("two", Get(root_ + "/in/y"));
        OsFileStat st;
        EXPECT_EQ(5, OsStatBeneath(root_, "/docs/x.txt", &st));
      } else {
        EXPECT_EQ(0, r);
        EXPECT_EQ("two", Get(root_ + c.lands));
        OsFileStat st;
        EXPECT_EQ(0, OsStatBeneath(root_, c.lands, &st));
      }
      EXPECT_EQ("<missing>", Get(root_ + "/docs.old/y.txt"));
      EXPECT_EQ("<missing>", Get(outside_ + "/sub/y.txt"));
    }
    EXPECT_EQ(0u, internal::BeneathScopeHeldForTest());
    OsDeleteFileBeneath(root_, "/docs");
    OsDeleteDirectories(root_ + "/in", true);
    EXPECT_EQ("secret", Get(outside_ + "/secret.txt"));
    EXPECT_EQ("<missing>", Get(outside_ + "/y.txt"));
  }
}

// A folder above a held one swapped for a link between two steps: the held
// folder below it is not used either.
TEST_P(BeneathTest, AScopeNeverUsesAFolderBelowASwappedOne) {
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    internal::SetBeneathWatchOffForTest(!watched);
    internal::SetBeneathWatchAfterForTest(0);
    ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, "/p/docs"));
    ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, "/in"));
    Put(root_ + "/in/x", "one");
    Put(root_ + "/in/y", "two");
    {
      OsBeneathScope scope(root_);
      ASSERT_EQ(0, OsRenameBeneath(root_, "/in/x", "/p/docs/x.txt", false));
      ASSERT_EQ(0, rename((root_ + "/p").c_str(), (root_ + "/p.old").c_str()));
      ASSERT_EQ(0, mkdir((outside_ + "/docs").c_str(), 0755));
      ASSERT_EQ(0, symlink(outside_.c_str(), (root_ + "/p").c_str()));
      EXPECT_EQ(-1, OsRenameBeneath(root_, "/in/y", "/p/docs/y.txt", false));
      EXPECT_EQ(ELOOP, errno);
      EXPECT_EQ("two", Get(root_ + "/in/y"));
      EXPECT_EQ("<missing>", Get(outside_ + "/docs/y.txt"));
      EXPECT_EQ("<missing>", Get(root_ + "/p.old/docs/y.txt"));
    }
    ASSERT_EQ(0, unlink((root_ + "/p").c_str()));
    OsDeleteDirectories(root_ + "/p.old", true);
    OsDeleteDirectories(root_ + "/in", true);
    OsDeleteDirectories(outside_ + "/docs", true);
  }
}

// Scopes on several threads at once, each swapping one of its own held
// folders between two steps: every thread's second step sees its own swap,
// however the threads' looks at the watch fall together.
TEST_P(BeneathTest, ScopesOnManyThreadsEachSeeTheirOwnSwaps) {
  internal::SetBeneathWatchAfterForTest(0);
  constexpr int kThreads = 4, kRounds = 40;
  for (int t = 0; t < kThreads; ++t) {
    const std::string top = "/t" + std::to_string(t);
    ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, top + "/in"));
    ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, top + "/docs"));
  }
  auto work = [this](int t) {
    const std::string top = "/t" + std::to_string(t);
    OsBeneathScope scope(root_);
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      Put(root_ + top + "/in/x" + n, "x");
      Put(root_ + top + "/in/y" + n, "y");
      EXPECT_EQ(0, OsRenameBeneath(root_, top + "/in/x" + n, top + "/docs/x" + n, false));
      EXPECT_EQ(0, rename((root_ + top + "/docs").c_str(),
                          (root_ + top + "/docs.old" + n).c_str()));
      EXPECT_EQ(0, mkdir((root_ + top + "/docs").c_str(), 0755));
      EXPECT_EQ(0, OsRenameBeneath(root_, top + "/in/y" + n, top + "/docs/y" + n, false));
      EXPECT_EQ("y", Get(root_ + top + "/docs/y" + n)) << top << " round " << i;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (auto& th : threads) th.join();
}

// A folder above the root moved, and the root's path made anew: once the
// root was looked at again by its path (at most OsHeldFolder::kRecheckMs
// on), steps act on what the path names now.
TEST_P(BeneathTest, AScopeFollowsAFolderAboveItsRootBeingMoved) {
  const std::string top = base_ + "/top";
  const std::string root = top + "/tree";
  ASSERT_EQ(0, OsCreateDirectoryBeneath(base_, "/top/tree/docs"));
  Put(root + "/docs/a.txt", "alpha");
  // The root watched from the start: the watch tells nothing of this move.
  internal::SetBeneathWatchAfterForTest(0);
  OsBeneathScope scope(root);
  OsFileStat st;
  ASSERT_EQ(0, OsStatBeneath(root, "/docs/a.txt", &st));
  ASSERT_EQ(0, rename(top.c_str(), (base_ + "/top.old").c_str()));
  ASSERT_EQ(0, OsCreateDirectoryBeneath(base_, "/top/tree/docs"));
  usleep((OsHeldFolder::kRecheckMs + 50) * 1000);
  EXPECT_EQ(2, OsStatBeneath(root, "/docs/a.txt", &st));
  Put(root + "/docs/b.txt", "beta");
  EXPECT_EQ(0, OsRenameBeneath(root, "/docs/b.txt", "/docs/c.txt", false));
  EXPECT_EQ("beta", Get(root + "/docs/c.txt"));
  EXPECT_EQ("<missing>", Get(base_ + "/top.old/tree/docs/c.txt"));
}

TEST_P(BeneathTest, AScopeFollowsItsRootBeingReplaced) {
  Put(root_ + "/docs/b.txt", "beta");
  OsBeneathScope scope(root_);
  OsFileStat st;
  ASSERT_EQ(0, OsStatBeneath(root_, "/docs/a.txt", &st));
  // The tree root is moved away and another folder takes its path: steps
  // act on what the path names now, as without a scope.
  ASSERT_EQ(0, rename(root_.c_str(), (base_ + "/tree.old").c_str()));
  ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
  EXPECT_EQ(2, OsStatBeneath(root_, "/docs/a.txt", &st));
  EXPECT_EQ(-1, OsRenameBeneath(root_, "/docs/b.txt", "/docs/c.txt", false));
  EXPECT_EQ("beta", Get(base_ + "/tree.old/docs/b.txt"));
  // Another root is not served by the scope.
  EXPECT_EQ(0, OsStatBeneath(base_ + "/tree.old", "/docs/a.txt", &st));
}

// A held folder opens files beneath it as the root form does, links
// refused on the way; a folder moved away (and another made at its path)
// or removed while held takes no more files once the path was looked at
// again.
// An in-flight folder goes with all it holds when its work ends, also when
// its root was moved away meanwhile and is back by now; a link inside is
// removed, never followed. Not held, it goes by its path.
TEST_P(BeneathTest, AnInFlightFolderGoesWhereverItsRootWasMoved) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "by its path");
    std::string path;
    ASSERT_TRUE(OsTempPath(root_, ".yttm", &path));
    ASSERT_EQ(0, mkdir((path + "/docs").c_str(), 0700));
    Put(path + "/docs/part.bin", "partial");
    ASSERT_EQ(0, symlink(outside_.c_str(), (path + "/docs/out").c_str()));
    OsInFlightFolder folder;
    if (held) {
      ASSERT_EQ(0, folder.Hold(path));
    } else {
      EXPECT_NE(0, folder.Hold(path + "-missing"));
    }
    ASSERT_EQ(0, rename(root_.c_str(), (root_ + "-away").c_str()));
    EXPECT_EQ(0, folder.Remove());
    ASSERT_EQ(0, rename((root_ + "-away").c_str(), root_.c_str()));
    struct stat sb;
    EXPECT_EQ(held, lstat(path.c_str(), &sb) != 0);
    if (!held) EXPECT_EQ(0, OsDeleteDirectories(path, true));
    EXPECT_EQ(0, folder.Remove());
    ExpectOutsideUntouched();
  }
}

TEST_P(BeneathTest, AHeldFolderStaysBeneathItselfAndLetsGoOfAMovedOne) {
  OsHeldFolder held;
  OsFile f;
  EXPECT_EQ(-1, f.OpenBeneath(held, "/x", "wb"));
  EXPECT_EQ(EBADF, errno);
  ASSERT_EQ(0, held.Hold(root_));
  ASSERT_EQ(0, f.OpenBeneath(held, "/docs/new.txt", "wb"));
  ASSERT_EQ(3, f.Write("new"));
  f.Close();
  EXPECT_EQ("new", Get(root_ + "/docs/new.txt"));
  EXPECT_EQ(-1, f.OpenBeneath(held, "/link/y.txt", "wb"));
  EXPECT_EQ(-1, f.OpenBeneath(held, "/flink", "wb"));
  EXPECT_EQ(-1, f.OpenBeneath(held, "/flink", "rb"));
  EXPECT_EQ(-1, f.OpenBeneath(held, "/docs/../../outside/x", "wb"));
  ExpectOutsideUntouched();

  ASSERT_EQ(0, rename(root_.c_str(), (base_ + "/tree.old").c_str()));
  ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
  usleep((OsHeldFolder::kRecheckMs + 50) * 1000);
  ASSERT_EQ(0, held.Hold(root_));
  ASSERT_EQ(0, f.OpenBeneath(held, "/after", "wb"));
  f.Close();
  EXPECT_EQ("", Get(root_ + "/after"));
  EXPECT_EQ("<missing>", Get(base_ + "/tree.old/after"));

  const std::string gone = root_ + "/gone";
  ASSERT_EQ(0, mkdir(gone.c_str(), 0755));
  ASSERT_EQ(0, held.Hold(gone));
  ASSERT_EQ(0, rmdir(gone.c_str()));
  EXPECT_EQ(-1, f.OpenBeneath(held, "/x", "wb"));
  EXPECT_FALSE(OsExists(gone));
}

// A root moved away (a user tidying folders) while its kernel works on it:
// every step below it fails, none reports a name as gone or removes one as
// already gone, none makes the root again; back in place, all is there.
TEST_P(BeneathTest, AMissingRootIsNoSignThatWhatItHeldIsGone) {
  ASSERT_EQ(0, mkdir((root_ + "/empty").c_str(), 0755));
  for (bool scoped : {false, true}) {
    std::unique_ptr<OsBeneathScope> scope;
    if (scoped) scope.reset(new OsBeneathScope(root_));
    ASSERT_EQ(0, rename(root_.c_str(), (base_ + "/away").c_str())) << scoped;
    OsFileStat st;
    EXPECT_EQ(5, OsStatBeneath(root_, "/docs/a.txt", &st)) << scoped;
    EXPECT_EQ(5, OsStatBeneath(root_, "/docs/none.txt", &st)) << scoped;
    EXPECT_EQ(-1, OsDeleteFileBeneath(root_, "/docs/a.txt")) << scoped;
    EXPECT_EQ(-1, OsDeleteDirectoryBeneath(root_, "/empty")) << scoped;
    EXPECT_EQ(-1, OsDeleteDirectoriesBeneath(root_, "/docs", true)) << scoped;
    EXPECT_EQ(-1, OsCreateDirectoryBeneath(root_, "/new")) << scoped;
    struct stat sb;
    EXPECT_NE(0, lstat(root_.c_str(), &sb)) << scoped << ": the root was made again";
    ASSERT_EQ(0, rename((base_ + "/away").c_str(), root_.c_str())) << scoped;
    EXPECT_EQ("alpha", Get(root_ + "/docs/a.txt")) << scoped;
    EXPECT_EQ(0, OsStatBeneath(root_, "/empty", &st)) << scoped;
  }
  // A missing name below a root that is there is still just missing.
  OsFileStat st;
  EXPECT_EQ(2, OsStatBeneath(root_, "/docs/none.txt", &st));
  EXPECT_EQ(0, OsDeleteFileBeneath(root_, "/docs/none.txt"));
}

// A rename between two deep folders makes the scope drop what it held
// while the first folder is still in use: the move still lands where named.
TEST_P(BeneathTest, ARenameBetweenDeepFoldersInAScopeLandsWhereNamed) {
  std::string from, to;
  for (size_t i = 0; i < OsBeneathScope::kMaxHeld / 2 + 4; ++i) {
    from += "/a" + std::to_string(i);
    to += "/b" + std::to_string(i);
  }
  ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, from));
  ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, to));
  OsBeneathScope scope(root_);
  for (int round = 0; round < 2; ++round) {
    OsFile f;
    ASSERT_EQ(0, f.OpenBeneath(root_, from + "/f", "wb"));
    f.Close();
    ASSERT_EQ(0, OsRenameBeneath(root_, from + "/f", to + "/g" + std::to_string(round), false))
        << round;
    OsFileStat st;
    EXPECT_EQ(0, OsStatBeneath(root_, to + "/g" + std::to_string(round), &st)) << round;
    EXPECT_NE(0, OsStatBeneath(root_, from + "/f", &st)) << round;
  }
}

// A move reports what it put at the new name, read through that name's
// folder, with and without a scope; a move that was not made reports
// nothing.
TEST_P(BeneathTest, ARenameReportsWhatItPlaced) {
  for (bool scoped : {false, true}) {
    SCOPED_TRACE(scoped);
    std::unique_ptr<OsBeneathScope> scope;
    if (scoped) scope.reset(new OsBeneathScope(root_));
    Put(root_ + "/docs/n.txt", "twelve bytes");
    OsFileStat placed;
    ASSERT_EQ(0, OsRenameBeneath(root_, "/docs/n.txt", "/new/m.txt", false, &placed));
    struct stat sb;
    ASSERT_EQ(0, lstat((root_ + "/new/m.txt").c_str(), &sb));
    EXPECT_EQ(OS_FILE_REGULAR, placed.type);
    EXPECT_EQ(12, placed.length);
    EXPECT_EQ(static_cast<int64_t>(sb.st_ino), placed.inode);
    // (Whether the change time is reported depends on how long after the
    // move it is read; the tree scan tests show the rule with an edit made
    // in the move's own tick.)
    EXPECT_EQ(root_ + "/new/m.txt", placed.path);
    // The name is taken: nothing moves and nothing is reported.
    Put(root_ + "/docs/n.txt", "other");
    OsFileStat refused;
    EXPECT_EQ(-1, OsRenameBeneath(root_, "/docs/n.txt", "/new/m.txt", false, &refused));
    EXPECT_EQ(0, refused.type);
    EXPECT_EQ("twelve bytes", Get(root_ + "/new/m.txt"));
    OsDeleteDirectories(root_ + "/new", true);
    OsDeleteFileBeneath(root_, "/docs/n.txt");
  }
}

TEST_P(BeneathTest, AScopeHoldsABoundedNumberOfFolders) {
  OsBeneathScope scope(root_);
  for (size_t i = 0; i < OsBeneathScope::kMaxHeld + 10; ++i) {
    std::string dir = "/d" + std::to_string(i);
    ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, dir + "/sub"));
    OsFile f;
    ASSERT_EQ(0, f.OpenBeneath(root_, dir + "/sub/f", "wb"));
    f.Close();
    ASSERT_EQ(0, OsRenameBeneath(root_, dir + "/sub/f", dir + "/g", false));
    EXPECT_LE(internal::BeneathScopeHeldForTest(), OsBeneathScope::kMaxHeld);
  }
  OsFileStat st;
  EXPECT_EQ(0, OsStatBeneath(root_, "/d3/g", &st));
}

// A tree may hold paths longer than the system takes in one call: every
// step reaches them one name at a time, in a scope or not.
TEST_P(BeneathTest, PathsPastTheSystemLimitAreReachedNameByName) {
  for (bool scoped : {false, true}) {
    SCOPED_TRACE(scoped);
    std::unique_ptr<OsBeneathScope> scope;
    if (scoped) scope.reset(new OsBeneathScope(root_));
    std::string deep = "/long";
    ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, deep));
    for (char c = 'a'; deep.size() < PATH_MAX + 300; ++c) {
      deep += "/" + std::string(250, c);
      ASSERT_EQ(0, OsCreateDirectoryBeneath(root_, deep)) << deep.size();
    }
    {
      OsFile f;
      ASSERT_EQ(0, f.OpenBeneath(root_, deep + "/f.txt", "wb"));
      ASSERT_EQ(4, f.Write(std::string("deep")));
    }
    OsFileStat st;
    ASSERT_EQ(0, OsStatBeneath(root_, deep + "/f.txt", &st));
    EXPECT_EQ(4, st.length);
    OsFileStat placed;
    ASSERT_EQ(0, OsRenameBeneath(root_, deep + "/f.txt", deep + "/g.txt", false, &placed));
    EXPECT_EQ(OS_FILE_REGULAR, placed.type);
    EXPECT_EQ(2, OsStatBeneath(root_, deep + "/f.txt", &st));
    {
      OsFile f;
      std::string data;
      ASSERT_EQ(0, f.OpenBeneath(root_, deep + "/g.txt", "rb"));
      f.ReadAll(&data);
      EXPECT_EQ("deep", data);
    }
    EXPECT_EQ(0, OsDeleteFileBeneath(root_, deep + "/g.txt"));
    EXPECT_EQ(0, OsDeleteDirectoriesBeneath(root_, "/long", true));
    EXPECT_EQ(2, OsStatBeneath(root_, "/long", &st));
  }
}

TEST_P(BeneathTest, OnlyWellFormedRelativePaths) {
  for (const char* bad : {"", "docs/a.txt", "/", "/docs/", "//docs", "/docs//a.txt", "/./docs",
                          "/docs/../docs/a.txt", "/..", "/docs/."}) {
    OsFile f;
    errno = 0;
    EXPECT_EQ(-1, f.OpenBeneath(root_, bad, "rb")) << bad;
    EXPECT_EQ(EINVAL, errno) << bad;
    EXPECT_EQ(-1, OsCreateDirectoryBeneath(root_, bad)) << bad;
    EXPECT_EQ(-1, OsRenameBeneath(root_, "/docs/a.txt", bad, true)) << bad;
    EXPECT_EQ(-1, OsDeleteDirectoriesBeneath(root_, bad, true)) << bad;
    EXPECT_FALSE(OsIsBeneathPath(bad)) << bad;
  }
  EXPECT_EQ(-1, OsDeleteFileBeneath(root_, std::string("/docs/a.txt\0x", 13)));
  EXPECT_EQ("alpha", Get(root_ + "/docs/a.txt"));
  EXPECT_TRUE(OsIsBeneathPath("/docs/a.txt"));
  EXPECT_EQ("/r/a", OsJoinBeneath("/r/", "/a"));
  EXPECT_EQ("/a", OsJoinBeneath("/", "/a"));
}

}  // namespace
}  // namespace yt
