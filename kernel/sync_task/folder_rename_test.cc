// Decisions of a pair where one tree's rows show a folder renamed while the
// other tree changed a file inside it: the tree that changed the file moves
// it under the new name, the tree that renamed the folder leaves it alone,
// and a folder that was only deleted, or that only shares a file or two with
// another, is not taken for renamed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "kernel/sync/folder_rename.h"
#include "kernel/sync_task/sync_updater.h"
#include "kernel/sync_task/task_test_support.h"
#include "kernel/values/sync_util.h"

namespace yt {
namespace {

using sync_task_test::Clock;
using sync_task_test::Sha1Of;

const char kSync[] = "61616161-0000-4000-8000-000000000000";
// The tree that changed a file in the folder, and the one that renamed it.
const char kEditor[] = "a1a1a1a1-0000-4000-8000-000000000001";
const char kRenamer[] = "b2b2b2b2-0000-4000-8000-000000000002";

// Both trees held /proj with a.txt, b.txt and c.txt, made by the renamer
// (its counter 1); the editor changed a.txt from there (its counter 1).
// The renamer then renamed /proj to /proj2 (counter 2 on the old rows,
// new rows at 1), or only deleted it (to_folder empty), and may have
// changed a.txt under the new name afterwards (counter 2), or before
// the rename (removal at 3).
struct Renamer {
  std::string to_folder = "/proj2";
  std::string a_txt = "a0";
  bool changed_before = false;
  // The editor kept /proj against the removal (its row newer than it), as
  // it could not follow the rename.
  bool kept_by_editor = false;
};

class FolderRenameTest : public sync_task_test::TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    int32_t sync = AddSync(kSync, 3);
    editor_ = AddLocalTree(kEditor, sync, "editor");
    renamer_ = AddLocalTree(kRenamer, sync, "renamer");
  }

  // A row of any kind; the clock's counter 0 is the tree's own.
  void AddRow(const std::string& uuid, const std::string& path, bool folder, bool removed,
              const VClock& clock, const std::string& content = "") {
    ContentValues v;
    v.PutInt("type", folder ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR);
    v.PutInt("status", removed ? FILE_STATUS_REMOVED : FILE_STATUS_NORMAL);
    v.PutInt64("mtime", 1000);
    v.PutInt64("length", static_cast<int64_t>(content.size()));
    v.PutInt64("usn", ++usn_);
    v.PutStdString("sha1", folder ? std::string() : Sha1Of(content), true);
    v.PutInt("unix_attr", folder ? 0755 : 0644);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", clock.Get(0));
    if (clock.count() > 1) {
      v.PutBlob("remote_vclock", clock.RemoteData(), static_cast<int32_t>(clock.RemoteSize()),
                true);
    }
    v.PutStdString("path", path, true);
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(uuid), v, 0), 0);
  }

  // Writes version as the tree's row at its path (replacing one there).
  void PutRow(const std::string& uuid, const FileStat& version) {
    Selection sel("%s = ?", "path");
    sel.BindString(version.path);
    GetContentResolver()->DeleteBySelection(TreeFileUri(uuid), &sel);
    ContentValues v;
    v.PutInt("type", version.type);
    v.PutInt("status", version.status);
    v.PutInt64("mtime", version.mtime);
    v.PutInt64("length", version.length);
    v.PutInt64("usn", ++usn_);
    v.PutStdString("sha1", version.sha1, true);
    v.PutInt("unix_attr", 0644);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", version.vclock.Get(0));
    if (version.vclock.count() > 1) {
      v.PutBlob("remote_vclock", version.vclock.RemoteData(),
                static_cast<int32_t>(version.vclock.RemoteSize()), true);
    }
    v.PutStdString("path", version.path, true);
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(uuid), v, 0), 0);
  }

  void Renamed(const Renamer& r = Renamer()) {
    AddRow(kEditor, "/proj", true, false, r.kept_by_editor ? Clock({1, 2}) : Clock({0, 1}));
    AddRow(kEditor, "/proj/a.txt", false, false, Clock({1, 1}), "a by the editor");
    AddRow(kEditor, "/proj/b.txt", false, false, Clock({0, 1}), "b0");
    AddRow(kEditor, "/proj/c.txt", false, false, Clock({0, 1}), "c0");
    AddRow(kEditor, "/proj/new.txt", false, false, Clock({1, 0}), "new on the editor");
    AddRow(kRenamer, "/proj", true, true, Clock({2, 0}));
    for (const char* n : {"a", "b", "c"}) {
      const bool a = std::string(n) == "a";
      AddRow(kRenamer, std::string("/proj/") + n + ".txt", false, true,
             Clock({a && r.changed_before ? 3 : 2, 0}),
             a && r.changed_before ? r.a_txt : std::string(n) + "0");
    }
    if (r.to_folder.empty()) return;
    AddRow(kRenamer, r.to_folder, true, false, Clock({1, 0}));
    AddRow(kRenamer, r.to_folder + "/a.txt", false, false, Clock({r.a_txt == "a0" ? 1 : 2, 0}),
           r.a_txt);
    AddRow(kRenamer, r.to_folder + "/b.txt", false, false, Clock({1, 0}), "b0");
    AddRow(kRenamer, r.to_folder + "/c.txt", false, false, Clock({1, 0}), "c0");
  }

  int32_t editor_ = -1;
  int32_t renamer_ = -1;
};

std::vector<const SyncFile*> OpsOn(SyncFileTask* task, const std::string& path);
std::vector<std::string> MovesOf(SyncFileTask* task);

struct MoveCase {
  const char* name;
  Renamer renamer;
  bool into_the_file;  // else beside it, as a conflict copy
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class FolderRenameMoves : public FolderRenameTest,
                          public ::testing::WithParamInterface<MoveCase> {};

// The editor's sync with the renamer: its edited a.txt and its new file
// move under the new name, a.txt into the renamer's file when that is still
// the version the edit was made from, else beside it; nothing of the old
// content is fetched over them.
TEST_P(FolderRenameMoves, TheEditorMovesItsChangesUnderTheNewName) {
  const MoveCase& c = GetParam();
  Renamed(c.renamer);
  SyncUpdater updater(editor_, renamer_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(nullptr, nullptr);
  const std::string to =
      c.into_the_file ? "/proj2/a.txt"
                      : ConflictPathForVersion("/proj2/a.txt", Sha1Of("a by the editor"), 0);
  std::vector<std::string> moves;
  for (auto& pair : updater.task()->renames) {
    if (!pair->whole_only()) continue;
    const FileStat* version = pair->to()->GetSource();
    moves.push_back(std::string(pair->from()->GetPath()) + " -> " + version->path);
    if (version->path == to && c.into_the_file) {
      // Newer than the renamer's file there, so the renamer takes it.
      EXPECT_EQ(VCLOCK_NEWER, version->vclock.Compare(Clock({0, 1})));
    }
  }
  EXPECT_EQ((std::vector<std::string>{"/proj/a.txt -> " + to, "/proj/new.txt -> /proj2/new.txt"}),
            moves);
  // The renamer's file is fetched only when the edit does not go into it.
  int fetched = 0;
  for (auto& op : updater.task()->download) fetched += op->GetSource()->path == "/proj2/a.txt";
  EXPECT_EQ(c.into_the_file ? 0 : 1, fetched);
  for (auto& op : updater.task()->push) EXPECT_NE("/proj/new.txt", op->GetSource()->path);
}

// The editor had given a counter of its own well above those of the
// folder's rows to another path (a file it edited nine times). The versions
// it makes in following the rename (a file moved into the renamer's file or
// beside it, a folder of its own made under the new name) are changes of
// the editor and stand above that counter, as an edit's scan would: the
// renamer may hold a version at the new name that carries it (moved there
// from the other path), and the editor's version must not look older than
// that one, or its bytes would be replaced there.
TEST_P(FolderRenameMoves, WhatTheEditorMakesStandsAboveEveryCounterItGave) {
  const MoveCase& c = GetParam();
  Renamed(c.renamer);
  AddRow(kEditor, "/hot.txt", false, false, Clock({9, 0}), "edited nine times");
  AddRow(kEditor, "/proj/sub", true, false, Clock({1, 0}));
  SyncUpdater updater(editor_, renamer_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(nullptr, nullptr);
  std::vector<const FileStat*> made;
  for (auto& pair : updater.task()->renames) {
    if (pair->whole_only()) made.push_back(pair->to()->GetSource());
  }
  for (const SyncFile* op : OpsOn(updater.task(), "/proj2/sub")) made.push_back(op->GetSource());
  ASSERT_EQ(3u, made.size());
  for (const FileStat* version : made) {
    SCOPED_TRACE(version->path);
    FileStat there = *version;
    there.sha1 = Sha1Of("the old bytes of /hot.txt");
    there.vclock = Clock({9, 1});
    EXPECT_NE(VCLOCK_OLDER, CompareVersions(*version, there));
    EXPECT_LT(9, version->vclock.Get(0));
  }
}

MoveCase MoveOf(const char* name, const char* a_txt, bool changed_before, bool into) {
  MoveCase c;
  c.name = name;
  c.renamer.a_txt = a_txt;
  c.renamer.changed_before = changed_before;
  c.into_the_file = into;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderRenameMoves,
    ::testing::Values(MoveOf("OnlyTheEditorChangedTheFile", "a0", false, true),
                      MoveOf("TheRenamerChangedItAfterTheRename", "a by the renamer", false,
                             false),
                      MoveOf("TheRenamerChangedItBeforeTheRename", "a by the renamer", true,
                             false)),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

// Where the renamer's version lands as a fetched file, and the versions
// it places, by path (for the second round of a test).
struct Placed {
  std::vector<std::string> fetched;  // "old path -> new path"
  std::vector<FileStat> versions;
  std::vector<FileStat> old_paths;  // the row changes that go with them
};

Placed PlacedBy(SyncFileTask* task) {
  Placed p;
  for (auto& op : task->download) {
    if (op->FetchPath() == op->GetSource()->path) continue;
    p.fetched.push_back(op->FetchPath() + " -> " + op->GetSource()->path);
    p.versions.push_back(*op->GetSource());
    if (op->then() != nullptr) p.old_paths.push_back(*op->then()->GetSource());
  }
  return p;
}

// The renamer's sync with the editor, when the editor never reads the
// renamer's rows (it is stopped, or cannot ask): the edit and the new file
// in the old folder are fetched from their old paths into the places the
// editor itself would move them to (the renamer's file, or a copy beside
// it), in every walk (also one that reads only what changed), and nothing
// brings the old name back. Once the renamer holds them there, their old
// paths are recorded removed, newer than the editor's versions, so the
// editor deletes them; and an editor that reads the rows after all moves
// its file into what the renamer placed rather than beside it.
TEST_P(FolderRenameMoves, TheRenamerPlacesTheChangesWhereTheEditorWould) {
  const MoveCase& c = GetParam();
  Renamed(c.renamer);
  const std::string to =
      c.into_the_file ? "/proj2/a.txt"
                      : ConflictPathForVersion("/proj2/a.txt", Sha1Of("a by the editor"), 0);
  SyncUpdater::ForgetWalksForTest();
  Placed placed;
  for (int walk = 0; walk < 2; ++walk) {
    SCOPED_TRACE(walk == 0 ? "first walk" : "walk of what changed");
    SyncUpdater updater(renamer_, editor_);
    ASSERT_TRUE(updater.Initialize());
    updater.set_incremental(true);
    updater.ComputeSyncFileTask(nullptr, nullptr);
    EXPECT_EQ(walk == 0, updater.last_walk_full());
    SyncFileTask* task = updater.task();
    placed = PlacedBy(task);
    EXPECT_EQ((std::vector<std::string>{"/proj/a.txt -> " + to, "/proj/new.txt -> /proj2/new.txt"}),
              placed.fetched);
    for (const char* old_path : {"/proj/a.txt", "/proj/new.txt"}) {
      EXPECT_TRUE(OpsOn(task, old_path).empty()) << old_path;
    }
    EXPECT_EQ(0, task->files_waiting());
  }
  SyncUpdater::ForgetWalksForTest();
  ASSERT_EQ(2u, placed.versions.size());
  // Into the file: newer than both the editor's version and what the
  // renamer held there (a copy starts a history of its own).
  if (c.into_the_file) {
    EXPECT_EQ(VCLOCK_NEWER, placed.versions[0].vclock.Compare(Clock({1, 1})));
    EXPECT_EQ(VCLOCK_NEWER, placed.versions[0].vclock.Compare(Clock({1, 0})));
  }

  // Each fetch records its old path removed as it lands, newer than the
  // editor's version there (clocks in the renamer's order: its own counter
  // first).
  ASSERT_EQ(2u, placed.old_paths.size());
  EXPECT_EQ("/proj/a.txt", placed.old_paths[0].path);
  EXPECT_EQ(VCLOCK_NEWER, placed.old_paths[0].vclock.Compare(Clock({1, 1})));
  EXPECT_EQ("/proj/new.txt", placed.old_paths[1].path);
  EXPECT_EQ(VCLOCK_NEWER, placed.old_paths[1].vclock.Compare(Clock({0, 1})));
  for (const FileStat& r : placed.old_paths) EXPECT_EQ(FILE_STATUS_REMOVED, r.status);
  // The fetched files went in, their old paths recorded removed with them.
  for (const FileStat& v : placed.versions) PutRow(kRenamer, v);
  for (const FileStat& r : placed.old_paths) PutRow(kRenamer, r);
  {
    SyncUpdater renamer(renamer_, editor_);
    ASSERT_TRUE(renamer.Initialize());
    renamer.ComputeSyncFileTask(nullptr, nullptr);
    EXPECT_TRUE(PlacedBy(renamer.task()).fetched.empty());
    EXPECT_EQ(0, renamer.task()->files_waiting());
  }
  // The editor, reading the rows after all, takes the removals of the old
  // paths and the versions where they stand: no copy of its own beside
  // them, nothing moved.
  SyncUpdater editor(editor_, renamer_);
  ASSERT_TRUE(editor.Initialize());
  editor.ComputeSyncFileTask(nullptr, nullptr);
  EXPECT_TRUE(MovesOf(editor.task()).empty());
  for (const char* old_path : {"/proj/a.txt", "/proj/new.txt"}) {
    SCOPED_TRACE(old_path);
    std::vector<const SyncFile*> ops = OpsOn(editor.task(), old_path);
    ASSERT_FALSE(ops.empty());
    for (const SyncFile* op : ops) EXPECT_FALSE(SyncKindIsNormal(SyncMaskSource(op->GetMask())));
  }
  for (const SyncFile* op : OpsOn(editor.task(), to)) {
    EXPECT_EQ(Sha1Of("a by the editor"), op->GetSource()->sha1);
  }
  for (int k = c.into_the_file ? 0 : 1; k < 2; ++k) {
    EXPECT_TRUE(
        OpsOn(editor.task(), ConflictPathForVersion("/proj2/a.txt", Sha1Of("a by the editor"), k))
            .empty());
  }
}

// A folder the editor made in the renamed one goes under the new name
// too, and its old path is recorded removed once it stands there.
TEST_F(FolderRenameTest, TheRenamerMakesTheEditorsNewFolderUnderTheNewName) {
  Renamed();
  AddRow(kEditor, "/proj/sub", true, false, Clock({1, 0}));
  {
    SyncUpdater renamer(renamer_, editor_);
    ASSERT_TRUE(renamer.Initialize());
    renamer.ComputeSyncFileTask(nullptr, nullptr);
    std::vector<const SyncFile*> made = OpsOn(renamer.task(), "/proj2/sub");
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(FILE_TYPE_DIRECTORY, made[0]->GetSource()->type);
    EXPECT_TRUE(OpsOn(renamer.task(), "/proj/sub").empty());
  }
  AddRow(kRenamer, "/proj2/sub", true, false, Clock({3, 1}));
  SyncUpdater renamer(renamer_, editor_);
  ASSERT_TRUE(renamer.Initialize());
  renamer.ComputeSyncFileTask(nullptr, nullptr);
  std::vector<const SyncFile*> old_folder = OpsOn(renamer.task(), "/proj/sub");
  ASSERT_EQ(1u, old_folder.size());
  EXPECT_EQ(SYNC_KIND_DR, SyncMaskSource(old_folder[0]->GetMask()));
}

// A folder only deleted, or whose files turn up in a folder that holds
// much else, was not renamed: the edit stays where it is (kept against the
// deletion), and nothing is moved.
TEST_F(FolderRenameTest, AFolderOnlyDeletedOrSharingFewFilesIsNotRenamed) {
  Renamer deleted;
  deleted.to_folder.clear();
  Renamed(deleted);
  // Another folder holds a copy of b.txt among files of its own.
  AddRow(kRenamer, "/other", true, false, Clock({1, 0}));
  AddRow(kRenamer, "/other/b.txt", false, false, Clock({1, 0}), "b0");
  AddRow(kRenamer, "/other/c.txt", false, false, Clock({1, 0}), "c0");
  for (const char* n : {"/other/d.txt", "/other/e.txt", "/other/f.txt"}) {
    AddRow(kRenamer, n, false, false, Clock({1, 0}), n);
  }
  SyncUpdater updater(editor_, renamer_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(nullptr, nullptr);
  for (auto& pair : updater.task()->renames) EXPECT_FALSE(pair->whole_only());
  FolderRenames renames(TreeFileUri(kRenamer));
  EXPECT_EQ("", renames.RenamedTo("/proj"));
}

// Many folders renamed at once (a folder of folders moved): the files'
// content is looked up for all of them in one read of the table.
TEST_F(FolderRenameTest, ManyRenamedFoldersReadTheTableOnce) {
  for (int i = 0; i < 6; ++i) {
    const std::string from = "/p" + std::to_string(i);
    const std::string to = "/q" + std::to_string(i);
    AddRow(kRenamer, from, true, true, Clock({2, 0}));
    AddRow(kRenamer, to, true, false, Clock({1, 0}));
    for (const char* n : {"/a.txt", "/b.txt", "/c.txt"}) {
      AddRow(kRenamer, from + n, false, true, Clock({2, 0}), from + n);
      AddRow(kRenamer, to + n, false, false, Clock({1, 0}), from + n);
    }
  }
  // Only deleted: no copy of its files anywhere.
  AddRow(kRenamer, "/gone", true, true, Clock({2, 0}));
  AddRow(kRenamer, "/gone/x.txt", false, true, Clock({2, 0}), "x");
  FolderRenames renames(TreeFileUri(kRenamer));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ("/q" + std::to_string(i), renames.RenamedTo("/p" + std::to_string(i)));
  }
  EXPECT_EQ("", renames.RenamedTo("/gone"));
  std::string moved;
  ASSERT_TRUE(renames.NewPathOf("/p3/deep/new.txt", &moved));
  EXPECT_EQ("/q3/deep/new.txt", moved);
  EXPECT_EQ(1, renames.table_reads());
}

// The operations of a pass on a path, of every list.
std::vector<const SyncFile*> OpsOn(SyncFileTask* task, const std::string& path) {
  std::vector<const SyncFile*> out;
  for (const auto* list : {&task->download, &task->pull_meta, &task->pull_removal, &task->push,
                           &task->upload, &task->push_meta}) {
    for (auto& op : *list) {
      if (op && op->GetPath() == path) out.push_back(op.get());
    }
  }
  for (auto& pair : task->renames) {
    for (const SyncFile* half : {pair->from(), pair->to()}) {
      if (half != nullptr && half->GetPath() == path) out.push_back(half);
    }
  }
  return out;
}

std::vector<std::string> MovesOf(SyncFileTask* task) {
  std::vector<std::string> moves;
  for (auto& pair : task->renames) {
    if (pair->whole_only()) moves.push_back(pair->from()->GetPath());
  }
  return moves;
}

struct BlockedCase {
  const char* name;
  const char* to_folder;
  // On the editor's disk, relative to its root: a link, or a file.
  const char* link;
  const char* file;
  // An editor's new folder inside /proj that holds the link.
  bool link_inside = false;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class FolderRenameBlocked : public FolderRenameTest,
                            public ::testing::WithParamInterface<BlockedCase> {};

// The editor cannot carry out the move on its disk for good: a link (or a
// file) stands at or above the new name, or its own new folder holds a link
// no row describes. What it cannot move stays where it is, and /proj is
// kept against the removal, newer than it, which every device reads alike;
// no move is left to be retried in every sync.
TEST_P(FolderRenameBlocked, TheEditorKeepsWhatCannotMoveInTheOldFolder) {
  const BlockedCase& c = GetParam();
  Renamer r;
  r.to_folder = c.to_folder;
  Renamed(r);
  if (r.to_folder.rfind("/place/", 0) == 0) AddRow(kRenamer, "/place", true, false, Clock({1, 0}));
  const std::string root = dir_ + "/editor";
  ASSERT_EQ(0, OsCreateDirectory(dir_ + "/elsewhere", false));
  if (c.link != nullptr) ASSERT_EQ(0, symlink((dir_ + "/elsewhere").c_str(), (root + c.link).c_str()));
  if (c.file != nullptr) sync_task_test::WriteFile(root + c.file, "in the way");
  if (c.link_inside) {
    AddRow(kEditor, "/proj/sub", true, false, Clock({1, 0}));
    AddRow(kEditor, "/proj/sub/x.txt", false, false, Clock({1, 0}), "x in the new folder");
    ASSERT_EQ(0, OsCreateDirectory(root + "/proj", false));
    ASSERT_EQ(0, OsCreateDirectory(root + "/proj/sub", false));
    ASSERT_EQ(0, symlink((dir_ + "/elsewhere").c_str(), (root + "/proj/sub/l").c_str()));
  }
  SyncUpdater updater(editor_, renamer_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(nullptr, nullptr);
  SyncFileTask* task = updater.task();

  std::vector<std::string> moved = MovesOf(task);
  if (c.link_inside) {
    // The files move as ever; the folder with the link and what it holds
    // do not.
    EXPECT_EQ((std::vector<std::string>{"/proj/a.txt", "/proj/new.txt"}), moved);
    EXPECT_TRUE(OpsOn(task, r.to_folder + "/sub").empty());
    EXPECT_FALSE(OpsOn(task, "/proj/sub").empty());
  } else {
    EXPECT_TRUE(moved.empty()) << moved.front();
    // The edit and the new file are the editor's to keep and send.
    EXPECT_FALSE(OpsOn(task, "/proj/new.txt").empty());
    EXPECT_FALSE(OpsOn(task, "/proj/a.txt").empty());
  }
  std::vector<const SyncFile*> folder = OpsOn(task, "/proj");
  ASSERT_EQ(1u, folder.size());
  EXPECT_TRUE(folder[0]->GetMask() & SYNC_MASK_CONFLICT) << SyncMaskToString(folder[0]->GetMask());
}

BlockedCase Blocked(const char* name, const char* to, const char* link, const char* file,
                    bool inside = false) {
  return BlockedCase{name, to, link, file, inside};
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderRenameBlocked,
    ::testing::Values(Blocked("ALinkAboveTheNewName", "/place/proj2", "/place", nullptr),
                      Blocked("ALinkAtTheNewName", "/proj2", "/proj2", nullptr),
                      Blocked("AFileAboveTheNewName", "/place/proj2", nullptr, "/place"),
                      Blocked("ALinkInsideANewFolder", "/proj2", nullptr, nullptr, true)),
    [](const ::testing::TestParamInfo<BlockedCase>& info) { return info.param.name; });

// Once the editor keeps /proj newer than the removal, neither side takes it
// for renamed: the renamer fetches the old folder with the edit and the new
// file (both copies are kept), and the editor moves nothing.
TEST_F(FolderRenameTest, AFolderKeptAgainstTheRenameComesBackOnTheRenamer) {
  Renamer r;
  r.kept_by_editor = true;
  Renamed(r);
  {
    SyncUpdater renamer(renamer_, editor_);
    ASSERT_TRUE(renamer.Initialize());
    renamer.ComputeSyncFileTask(nullptr, nullptr);
    for (const char* path : {"/proj", "/proj/a.txt", "/proj/new.txt"}) {
      EXPECT_EQ(1u, OpsOn(renamer.task(), path).size()) << path;
    }
    EXPECT_TRUE(MovesOf(renamer.task()).empty());
  }
  SyncUpdater editor(editor_, renamer_);
  ASSERT_TRUE(editor.Initialize());
  editor.ComputeSyncFileTask(nullptr, nullptr);
  EXPECT_TRUE(MovesOf(editor.task()).empty());
  EXPECT_TRUE(OpsOn(editor.task(), "/proj2/new.txt").empty());
}

TEST(MadeFromRemovedVersion, AllowsOnlyTheRemovingChangeUnseen) {
  EXPECT_TRUE(MadeFromRemovedVersion(Clock({1, 1}), Clock({0, 2})));
  EXPECT_TRUE(MadeFromRemovedVersion(Clock({1, 2}), Clock({0, 2})));
  EXPECT_FALSE(MadeFromRemovedVersion(Clock({1, 1}), Clock({0, 3})));
  EXPECT_FALSE(MadeFromRemovedVersion(Clock({1, 1, 0}), Clock({0, 2, 1})));
}

}  // namespace
}  // namespace yt
