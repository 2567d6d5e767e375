#include "kernel/sync/placed_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_time.h"

namespace yt {
namespace {

class PlacedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_placed_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override { system(("rm -rf '" + root_ + "'").c_str()); }

  OsFileStat Stat(const std::string& rel) {
    OsFileStat st;
    EXPECT_EQ(0, OsStatBeneath(root_, rel, &st)) << rel;
    return st;
  }
  void Note(PlacedFiles* placed, const std::string& rel) {
    OsFileStat st = Stat(rel);
    placed->Note(root_ + rel, st.inode, st.change_ns, st.length, st.mtime);
  }
  // Writes until the change time moved: a coarse clock can leave it as it
  // was for a write right after the last.
  void Rewrite(const std::string& rel, const std::string& text) {
    const OsFileStat before = Stat(rel);
    do {
      std::ofstream(root_ + rel, std::ios::trunc) << text;
      ASSERT_EQ(0, OsSetMtime(root_ + rel, before.mtime));
    } while (Stat(rel).change_ns == before.change_ns && usleep(1000) == 0);
  }

  std::string root_;
};

// Only the file as it was noted passes: whatever was done to it since (the
// same bytes' length and time put back included) is read again.
TEST_F(PlacedFilesTest, OnlyTheFileAsNotedIsUnchanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool unchanged;
  } cases[] = {
      {"left alone", [](const std::string&) {}, true},
      {"other bytes of the same length, its time put back",
       [this](const std::string& path) { Rewrite(path.substr(root_.size()), "PLACED"); }, false},
      {"mode changed", [](const std::string& path) { ASSERT_EQ(0, chmod(path.c_str(), 0600)); },
       false},
      {"another file renamed onto it",
       [](const std::string& path) {
         std::ofstream(path + ".new") << "placed";
         ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
       },
       false},
      {"removed", [](const std::string& path) { ASSERT_EQ(0, unlink(path.c_str())); }, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    PlacedFiles placed;
    const std::string rel = "/f" + std::to_string(i++);
    std::ofstream(root_ + rel) << "placed";
    ASSERT_EQ(0, chmod((root_ + rel).c_str(), 0644));
    Note(&placed, rel);
    c.change(root_ + rel);
    OsFileStat st;
    const bool there = OsStatBeneath(root_, rel, &st) == 0;
    EXPECT_EQ(c.unchanged, there && placed.Unchanged(root_ + rel, st)) << c.name;
    // The same file under another name was never noted.
    if (there) EXPECT_FALSE(placed.Unchanged(root_ + rel + "x", st)) << c.name;
  }
}

TEST_F(PlacedFilesTest, TheOldestNotesGoPastTheBound) {
  PlacedFiles placed(2);
  for (const char* rel : {"/a", "/b", "/c"}) {
    std::ofstream(root_ + rel) << rel;
    Note(&placed, rel);
  }
  EXPECT_EQ(2u, placed.size());
  EXPECT_FALSE(placed.Unchanged(root_ + "/a", Stat("/a")));
  EXPECT_TRUE(placed.Unchanged(root_ + "/b", Stat("/b")));
  EXPECT_TRUE(placed.Unchanged(root_ + "/c", Stat("/c")));

  // Notes older than the cut go: none are older than 0, all than now.
  placed.DropOlderThan(0);
  EXPECT_TRUE(placed.Unchanged(root_ + "/b", Stat("/b")));
  placed.DropOlderThan(OsMonotonicMs() + 1);
  EXPECT_EQ(0u, placed.size());
  EXPECT_FALSE(placed.Unchanged(root_ + "/c", Stat("/c")));

  // A path noted again keeps its newer note when its older one goes.
  PlacedFiles again(2);
  for (const char* rel : {"/a", "/b", "/a"}) {
    Note(&again, rel);
    usleep(2000);
  }
  EXPECT_TRUE(again.Unchanged(root_ + "/a", Stat("/a")));
  EXPECT_TRUE(again.Unchanged(root_ + "/b", Stat("/b")));
}

}  // namespace
}  // namespace yt
