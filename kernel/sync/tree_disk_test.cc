#include "kernel/sync/tree_disk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/string_util.h"
#include "kernel/sync/test_fs/test_mount.h"
#include "kernel/values/sync_util.h"
#include "kernel/values/test_store.h"

namespace yt {
namespace {

const char kTree[] = "11111111-1111-1111-1111-111111111111";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ReadAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sha1Of(const std::string& text) {
  std::string hex;
  Sha1Hex(text, &hex);
  return hex;
}

class TreeDiskTest : public sync_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddTreeDatabase(kTree);
    root_ = dir_ + "/root";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
  }

  // A row describing a file of that content at path, with the inode of the
  // file at full (0: none noted).
  void StoreRow(const std::string& path, const std::string& text, const std::string& full) {
    ContentValues v;
    v.PutInt("type", 1);
    v.PutInt("status", 1);
    v.PutInt64("mtime", 1000);
    v.PutInt64("length", static_cast<int64_t>(text.size()));
    v.PutInt64("usn", ++usn_);
    v.PutStdString("sha1", Sha1Of(text), true);
    v.PutInt("unix_attr", 0644);
    v.PutInt("android_attr", 0644);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", 1);
    v.PutStdString("path", path, true);
    if (!full.empty()) {
      OsFileStat st;
      ASSERT_EQ(0, OsStat(full, &st));
      v.PutInt64("change_time", st.change_ns);
      v.PutInt64("inode", st.inode);
    }
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(kTree), v, 0), 0);
  }

  std::string root_;
  int64_t usn_ = 0;
};

// Only the kernel's own in-flight folders at the root go: not other names,
// not a link or a file of that name, not such a folder deeper in the tree,
// and nothing a link inside points to.
TEST_F(TreeDiskTest, RemovesOnlyTheInFlightFoldersLeftAtTheRoot) {
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  std::ofstream(outside + "/keep.txt") << "outside";
  for (const char* name : {"/.yttm12345", "/.yttm00000", "/.yttm1234", "/.yttm123456",
                           "/.yttmabcde", "/sub", "/sub/.yttm11111"}) {
    ASSERT_EQ(0, mkdir((root_ + name).c_str(), 0700)) << name;
  }
  ASSERT_EQ(0, mkdir((root_ + "/.yttm12345/deep").c_str(), 0700));
  std::ofstream(root_ + "/.yttm12345/deep/part.bin") << "partial";
  ASSERT_EQ(0, symlink(outside.c_str(), (root_ + "/.yttm00000/link").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (root_ + "/.yttm22222").c_str()));
  std::ofstream(root_ + "/.yttm33333") << "a file";

  EXPECT_EQ(2, RemoveLeftInFlightFolders(root_, TreeFileUri(kTree)));
  EXPECT_FALSE(Exists(root_ + "/.yttm12345"));
  EXPECT_FALSE(Exists(root_ + "/.yttm00000"));
  for (const char* name : {"/.yttm1234", "/.yttm123456", "/.yttmabcde", "/sub/.yttm11111",
                           "/.yttm22222", "/.yttm33333"}) {
    EXPECT_TRUE(Exists(root_ + name)) << name;
  }
  EXPECT_TRUE(Exists(outside + "/keep.txt"));
  EXPECT_EQ(0, RemoveLeftInFlightFolders(dir_ + "/missing", TreeFileUri(kTree)));
}

// What a run cut by a kill left in an in-flight folder: the user's file a
// replacement swapped out (or a removal moved aside) right before the kill
// is the file its row describes (the inode it notes). It goes only while
// it still holds the version the row describes; an edit that reached it is
// kept beside its path, named after its content. What a transfer was
// bringing goes, also under a row that notes no inode, while the row's file
// is still at its path: a part-received file is never shown as the user's.
// A file that is not the row's by the inode, under a path whose file is
// gone or another, may be the user's (written at the path right before the
// step, not scanned yet): it is kept too.
TEST_F(TreeDiskTest, AtStartWhatIsNotTheRowsVersionIsKept) {
  const std::string flight = root_ + "/.yttm54321";
  ASSERT_EQ(0, OsCreateDirectory(flight + "/docs/deep", false));
  ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0700));
  // Swapped out as the row describes it.
  std::ofstream(flight + "/docs/old.txt") << "old";
  StoreRow("/docs/old.txt", "old", flight + "/docs/old.txt");
  // Swapped out, then written (through a descriptor the user held) before
  // the kill; and one under a row that notes no stamp.
  std::ofstream(flight + "/docs/edited.txt") << "old";
  StoreRow("/docs/edited.txt", "old", flight + "/docs/edited.txt");
  std::ofstream(flight + "/docs/edited.txt", std::ios::app) << ", edited";
  // Cut part-way in, for a file whose row notes no inode (placed by a
  // sync and not scanned since).
  ASSERT_EQ(0, mkdir((root_ + "/docs/deep").c_str(), 0700));
  std::ofstream(root_ + "/docs/deep/unstamped.txt") << "placed";
  StoreRow("/docs/deep/unstamped.txt", "placed", "");
  std::ofstream(flight + "/docs/deep/unstamped.txt") << "the first bytes of a long";
  // Being brought for a file a row describes, and for a new one.
  std::ofstream(root_ + "/docs/placed.txt") << "local";
  StoreRow("/docs/placed.txt", "local", root_ + "/docs/placed.txt");
  std::ofstream(flight + "/docs/placed.txt") << "incoming";
  std::ofstream(flight + "/docs/new.txt") << "partial";
  // Swapped out under a row that notes no inode (placed by a sync): the
  // user had written the path in the moment before; the path holds what
  // came in. And the same under a row that notes another inode (the user's
  // editor had saved a new file over the path).
  std::ofstream(root_ + "/docs/swapped.txt") << "came in";
  StoreRow("/docs/swapped.txt", "placed", "");
  std::ofstream(flight + "/docs/swapped.txt") << "the user's";
  std::ofstream(root_ + "/docs/saved.txt") << "came in";
  StoreRow("/docs/saved.txt", "before", root_ + "/docs/placed.txt");
  std::ofstream(flight + "/docs/saved.txt") << "saved over";
  // Moved aside by a removal under a row that notes no inode, holding the
  // row's version: nothing of the user's in it.
  std::ofstream(flight + "/docs/removed.txt") << "placed";
  StoreRow("/docs/removed.txt", "placed", "");

  EXPECT_EQ(1, RemoveLeftInFlightFolders(root_, TreeFileUri(kTree)));
  EXPECT_FALSE(Exists(flight));
  EXPECT_FALSE(Exists(root_ + "/docs/old.txt"));
  EXPECT_FALSE(Exists(root_ + "/docs/new.txt"));
  EXPECT_EQ("local", ReadAt(root_ + "/docs/placed.txt"));
  const std::string edited = ConflictPathForVersion("/docs/edited.txt", Sha1Of("old, edited"), 0);
  EXPECT_EQ("old, edited", ReadAt(root_ + edited));
  EXPECT_EQ("placed", ReadAt(root_ + "/docs/deep/unstamped.txt"));
  for (const auto& kept : {std::make_pair("/docs/swapped.txt", "the user's"),
                           std::make_pair("/docs/saved.txt", "saved over")}) {
    EXPECT_EQ(kept.second,
              ReadAt(root_ + ConflictPathForVersion(kept.first, Sha1Of(kept.second), 0)))
        << kept.first;
    EXPECT_EQ("came in", ReadAt(root_ + kept.first));
  }
  EXPECT_FALSE(Exists(root_ + "/docs/removed.txt"));
  std::vector<std::pair<std::string, int32_t>> names;
  ASSERT_EQ(0, OsListDirBeneath(root_, "/docs/deep", 100, &names));
  EXPECT_EQ(1u, names.size());
}

// A change of case on a root that folds case goes by a private name in
// two steps. A run that ends between them (a crash, a kill) leaves the
// user's file or folder under that name; the next start puts it back under
// the name it was to take, or, where that name is taken by now (the user
// made another entry of it meanwhile), beside it under a copy name: never
// over anything, never lost.
TEST_F(TreeDiskTest, AtStartACaseChangeCutHalfWayIsPutBack) {
  const std::string backing = dir_ + "/backing";
  ASSERT_EQ(0, OsCreateDirectory(backing + "/dir1/deep", false));
  ASSERT_EQ(0, OsCreateDirectory(backing + "/sub", false));
  ASSERT_EQ(0, OsCreateDirectory(backing + "/d2", false));
  std::ofstream(backing + "/note.txt") << "a note";
  std::ofstream(backing + "/dir1/deep/f.txt") << "inside";
  std::ofstream(backing + "/sub/a.txt") << "nested";
  std::ofstream(backing + "/b.txt") << "cut";
  std::ofstream(backing + "/d2/g.txt") << "in the cut folder";
  test_fs::TestMount mount;
  const std::string why = mount.Mount(backing, root_, {"--fold-case"});
  if (!why.empty()) GTEST_SKIP() << why;

  const struct {
    const char* from;
    const char* to;
    const char* made_meanwhile;  // by the user, at the name, after the cut
    bool folder;
    std::string kept;            // where the entry is found afterwards
    const char* inside;          // a file it holds
    const char* text;
  } cases[] = {
      {"/note.txt", "/Note.txt", nullptr, false, "/Note.txt", "", "a note"},
      {"/dir1", "/Dir1", nullptr, true, "/Dir1", "/deep/f.txt", "inside"},
      {"/sub/a.txt", "/sub/A.txt", nullptr, false, "/sub/A.txt", "", "nested"},
      {"/b.txt", "/B.txt", "/b.TXT", false, ConflictPathForVersion("/B.txt", Sha1Of("cut"), 0),
       "", "cut"},
      {"/d2", "/D2", "/D2", true, ConflictPathCandidate("/D2", 0), "/g.txt",
       "in the cut folder"},
  };
  for (const auto& c : cases) {
    // The run ends between the two steps.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      internal::SetBetweenCaseStepsForTest([] { _exit(0); });
      OsRenameBeneath(root_, c.from, c.to, false);
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.from << " was not cut";
    ASSERT_FALSE(Exists(root_ + c.from)) << c.from;
    if (c.made_meanwhile == nullptr) continue;
    if (c.folder) {
      ASSERT_EQ(0, mkdir((root_ + c.made_meanwhile).c_str(), 0755));
    } else {
      std::ofstream(root_ + c.made_meanwhile) << "the user's";
    }
  }

  EXPECT_EQ(5, PutBackLeftCaseChanges(root_));
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, ReadAt(root_ + c.kept + c.inside)) << c.from;
    EXPECT_TRUE(OsNameAsWritten(root_, c.kept + c.inside)) << c.kept;
    if (c.made_meanwhile != nullptr && !c.folder) {
      EXPECT_EQ("the user's", ReadAt(root_ + c.made_meanwhile)) << c.made_meanwhile;
    }
  }
  // Nothing of the private names or their notes is left.
  for (const char* folder : {"", "/sub"}) {
    std::vector<std::pair<std::string, int32_t>> names;
    ASSERT_EQ(0, OsListDirBeneath(backing, folder[0] ? folder : "/", 100, &names));
    for (const auto& n : names) EXPECT_NE(0u, n.first.find(".yttm")) << folder << "/" << n.first;
  }
  EXPECT_EQ(0, PutBackLeftCaseChanges(root_));
}

}  // namespace
}  // namespace yt
