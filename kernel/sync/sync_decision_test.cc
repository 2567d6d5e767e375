#include "kernel/sync/sync_decision.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/sync/rename_match.h"
#include "kernel/sync/sync_mask.h"

namespace yt {
namespace {

// Kind text: "Fr", "Fn", "Dr", "Dn", or "-" for no record.
bool MakeRecord(const char* kind, const char* sha1, int64_t length, const VClock& clock,
                FileStat* f) {
  if (strcmp(kind, "-") == 0) return false;
  f->type = kind[0] == 'F' ? FILE_TYPE_REGULAR : FILE_TYPE_DIRECTORY;
  f->status = kind[1] == 'n' ? FILE_STATUS_NORMAL : FILE_STATUS_REMOVED;
  f->sha1 = f->type == FILE_TYPE_REGULAR ? sha1 : "";
  f->length = length;
  f->vclock = clock;
  f->path = "/docs/a.txt";
  return true;
}

VClock Clock(std::vector<int32_t> c) {
  VClock v;
  for (size_t i = 0; i < c.size(); ++i) v.Set(static_cast<int32_t>(i), c[i]);
  return v;
}

// Clocks of the local record against the remote one.
void Clocks(const char* order, VClock* local, VClock* remote) {
  *remote = Clock({3, 3});
  if (strcmp(order, "eq") == 0) *local = Clock({3, 3});
  if (strcmp(order, "old") == 0) *local = Clock({3, 2});
  if (strcmp(order, "new") == 0) *local = Clock({4, 3});
  if (strcmp(order, "conc") == 0) *local = Clock({4, 2});
}

struct Case {
  const char* local;
  const char* remote;
  const char* order;   // local clock against remote clock
  bool same_sha1;
  int32_t permission;
  int32_t local_bt;
  int32_t remote_bt;
  // Expected.
  const char* list;    // push, download, removal, meta, rename, none
  int32_t mask;        // -1 when nothing is decided
  const char* cls;
  int32_t files;
  int64_t bytes;
};

const int32_t RW = 3;
const int32_t RO = SYNC_PERM_RDONLY;
const int32_t WO = SYNC_PERM_WRONLY;
const int32_t BS = TREE_BACKUP_SOURCE;
const int32_t BT = TREE_BACKUP_TARGET;

const Case kCases[] = {
    // Inserts: pulled when the local record is missing, pushed when the remote is.
    {"-", "Fr", "", false, RW, 0, 0, "removal", 0, "SyncFileFrInsert", 0, 0},
    {"-", "Fn", "", false, RW, 0, 0, "rename", 65, "SyncFileFnInsertData", 0, 0},
    {"-", "Dr", "", false, RW, 0, 0, "removal", 2, "SyncFileDrInsert", 0, 0},
    {"-", "Dn", "", false, RW, 0, 0, "meta", 3, "SyncFileDnInsert", 0, 0},
    {"Fr", "-", "", false, RW, 0, 0, "push", 0, "SyncFileFrInsert", 0, 0},
    {"Fn", "-", "", false, RW, 0, 0, "push", 65, "SyncFileFnInsertData", 0, 0},
    {"Dr", "-", "", false, RW, 0, 0, "push", 2, "SyncFileDrInsert", 0, 0},
    {"Dn", "-", "", false, RW, 0, 0, "push", 3, "SyncFileDnInsert", 0, 0},
    // Equal clocks: nothing to do; only files count as in sync.
    {"Fn", "Fn", "eq", true, RW, 0, 0, "none", -1, "", 1, 100},
    {"Fr", "Fr", "eq", true, RW, 0, 0, "none", -1, "", 1, 100},
    {"Dn", "Dn", "eq", true, RW, 0, 0, "none", -1, "", 0, 0},
    {"Fr", "Fr", "eq", false, RW, 0, 0, "none", -1, "", 1, 100},
    // Equal clocks over different states: both sides changed the path, so
    // they conflict; neither is taken as in sync.
    {"Fn", "Fn", "eq", false, RW, 0, 0, "download", 101, "SyncFileFnFnConflictDataMvLocal", 0, 0},
    {"Fn", "Fr", "eq", false, RW, 0, 0, "removal", 36, "SyncFileFnFrConflict", 0, 0},
    {"Fr", "Fn", "eq", false, RW, 0, 0, "download", 97, "SyncFileFrFnConflict", 0, 0},
    {"Fn", "Dn", "eq", false, RW, 0, 0, "meta", 39, "SyncFileFnDnConflict", 0, 0},
    {"Dn", "Fn", "eq", false, RW, 0, 0, "download", 109, "SyncFileDnFnConflict", 0, 0},
    {"Dr", "Dn", "eq", false, RW, 0, 0, "meta", 43, "SyncFileDrDnConflict", 0, 0},
    // Local older: pulled updates, target = local.
    {"Fr", "Fr", "old", false, RW, 0, 0, "removal", 16, "SyncFileFrFrUpdate", 0, 0},
    {"Fr", "Fn", "old", false, RW, 0, 0, "rename", 81, "SyncFileFrFnUpdateData", 0, 0},
    {"Fr", "Dr", "old", false, RW, 0, 0, "removal", 18, "SyncFileFrDrUpdate", 0, 0},
    {"Fr", "Dn", "old", false, RW, 0, 0, "meta", 19, "SyncFileFrDnUpdate", 0, 0},
    {"Fn", "Fr", "old", false, RW, 0, 0, "rename", 20, "SyncFileFnFrUpdate", 0, 0},
    {"Fn", "Fn", "old", true, RW, 0, 0, "meta", 21, "SyncFileFnFnUpdateMeta", 0, 0},
    {"Fn", "Fn", "old", false, RW, 0, 0, "download", 85, "SyncFileFnFnUpdateData", 0, 0},
    {"Fn", "Dr", "old", false, RW, 0, 0, "removal", 22, "SyncFileFnDrUpdate", 0, 0},
    {"Fn", "Dn", "old", false, RW, 0, 0, "meta", 23, "SyncFileFnDnUpdate", 0, 0},
    {"Dr", "Fr", "old", false, RW, 0, 0, "removal", 24, "SyncFileDrFrUpdate", 0, 0},
    {"Dr", "Fn", "old", false, RW, 0, 0, "download", 89, "SyncFileDrFnUpdateData", 0, 0},
    {"Dr", "Dr", "old", false, RW, 0, 0, "removal", 26, "SyncFileDrDrUpdate", 0, 0},
    {"Dr", "Dn", "old", false, RW, 0, 0, "meta", 27, "SyncFileDrDnUpdate", 0, 0},
    {"Dn", "Fr", "old", false, RW, 0, 0, "removal", 28, "SyncFileDnFrUpdate", 0, 0},
    {"Dn", "Fn", "old", false, RW, 0, 0, "download", 93, "SyncFileDnFnUpdate", 0, 0},
    {"Dn", "Dr", "old", false, RW, 0, 0, "removal", 30, "SyncFileDnDrUpdate", 0, 0},
    {"Dn", "Dn", "old", false, RW, 0, 0, "meta", 31, "SyncFileDnDnUpdate", 0, 0},
    // Local newer: pushed updates, target = remote.
    {"Fn", "Fr", "new", false, RW, 0, 0, "push", 81, "SyncFileFrFnUpdateData", 0, 0},
    {"Fr", "Fn", "new", false, RW, 0, 0, "push", 20, "SyncFileFnFrUpdate", 0, 0},
    {"Fn", "Fn", "new", true, RW, 0, 0, "push", 21, "SyncFileFnFnUpdateMeta", 0, 0},
    {"Dn", "Fn", "new", false, RW, 0, 0, "push", 23, "SyncFileFnDnUpdate", 0, 0},
    {"Fn", "Dn", "new", false, RW, 0, 0, "push", 93, "SyncFileDnFnUpdate", 0, 0},
    // Concurrent clocks: conflicts, always pulled.
    {"Fr", "Fr", "conc", false, RW, 0, 0, "removal", 32, "SyncFileFrFrConflict", 0, 0},
    {"Fr", "Fn", "conc", false, RW, 0, 0, "download", 97, "SyncFileFrFnConflict", 0, 0},
    {"Fr", "Dr", "conc", false, RW, 0, 0, "removal", 34, "SyncFileFrDrConflict", 0, 0},
    {"Fr", "Dn", "conc", false, RW, 0, 0, "meta", 35, "SyncFileFrDnConflict", 0, 0},
    {"Fn", "Fr", "conc", false, RW, 0, 0, "removal", 36, "SyncFileFnFrConflict", 0, 0},
    {"Fn", "Fn", "conc", true, RW, 0, 0, "meta", 37, "SyncFileFnFnConflictMeta", 0, 0},
    {"Fn", "Fn", "conc", false, RW, 0, 0, "download", 101, "SyncFileFnFnConflictDataMvLocal", 0, 0},
    {"Fn", "Dr", "conc", false, RW, 0, 0, "removal", 38, "SyncFileFnDrConflict", 0, 0},
    {"Fn", "Dn", "conc", false, RW, 0, 0, "meta", 39, "SyncFileFnDnConflict", 0, 0},
    {"Dr", "Fr", "conc", false, RW, 0, 0, "removal", 40, "SyncFileDrFrConflict", 0, 0},
    {"Dr", "Fn", "conc", false, RW, 0, 0, "download", 105, "SyncFileDrFnConflict", 0, 0},
    {"Dr", "Dr", "conc", false, RW, 0, 0, "removal", 42, "SyncFileDrDrConflict", 0, 0},
    {"Dr", "Dn", "conc", false, RW, 0, 0, "meta", 43, "SyncFileDrDnConflict", 0, 0},
    {"Dn", "Fr", "conc", false, RW, 0, 0, "removal", 44, "SyncFileDnFrConflict", 0, 0},
    {"Dn", "Fn", "conc", false, RW, 0, 0, "download", 109, "SyncFileDnFnConflict", 0, 0},
    {"Dn", "Dr", "conc", false, RW, 0, 0, "removal", 46, "SyncFileDnDrConflict", 0, 0},
    {"Dn", "Dn", "conc", false, RW, 0, 0, "meta", 47, "SyncFileDnDnConflict", 0, 0},
    // Permissions: a read-only sync never pushes, a write-only one never pulls.
    {"Fn", "-", "", false, RO, 0, 0, "none", -1, "", 0, 0},
    {"Fn", "Fn", "new", false, RO, 0, 0, "none", -1, "", 0, 0},
    {"Fn", "Fn", "old", false, RO, 0, 0, "download", 85, "SyncFileFnFnUpdateData", 0, 0},
    {"-", "Fn", "", false, WO, 0, 0, "none", -1, "", 0, 0},
    {"Fn", "Fn", "conc", false, WO, 0, 0, "none", -1, "", 0, 0},
    {"Fn", "Fn", "new", false, WO, 0, 0, "push", 85, "SyncFileFnFnUpdateData", 0, 0},
    // Pulling into a backup source: nothing new arrives, local removals stay.
    {"-", "Fn", "", false, RW, BS, 0, "none", -1, "", 0, 0},
    {"Fr", "Fn", "old", false, RW, BS, 0, "none", -1, "", 1, 100},
    {"Dr", "Dn", "old", false, RW, BS, 0, "none", -1, "", 0, 0},
    {"Fn", "Fn", "old", false, RW, BS, 0, "download", 85, "SyncFileFnFnUpdateData", 0, 0},
    // Pulling into a backup target: removals at the source are not applied.
    {"Fn", "Fr", "old", false, RW, BT, 0, "none", -1, "", 1, 100},
    {"Dn", "Dr", "old", false, RW, BT, 0, "none", -1, "", 0, 0},
    {"-", "Fr", "", false, RW, BT, 0, "none", -1, "", 0, 0},
    {"-", "Fn", "", false, RW, BT, 0, "rename", 65, "SyncFileFnInsertData", 0, 0},
    // Pushing to a backup target: same rule on the remote side.
    {"Fr", "Fn", "new", false, RW, 0, BT, "none", -1, "", 1, 100},
    {"Fn", "-", "", false, RW, 0, BT, "push", 65, "SyncFileFnInsertData", 0, 0},
};

// A folder the other device removed or made a file, while this device has
// things in it the other one never saw: the folder is not removed but kept
// as a conflict of the same kinds; a folder holding only what the other
// device knows goes as decided. Names that sort between a folder and what
// it holds ("/d x", "/d.txt") neither keep nor release it.
TEST(SyncDecisionTest, AFolderHoldingWhatTheOtherDeviceNeverSawIsNotRemoved) {
  struct Entry {
    const char* path;
    const char* local;
    const char* remote;
    const char* order;
  };
  const Entry walk[] = {
      {"/d", "Dn", "Fn", "old"},          // made a file there, kept: a new file inside
      {"/d x", "Fn", "Fn", "eq"},
      {"/d.txt", "Fn", "-", ""},
      {"/d/known", "Fn", "Fr", "old"},    // removed there, as known here
      {"/d/sub", "Dn", "Dr", "old"},      // kept too: the new file is in it
      {"/d/sub/new", "Fn", "-", ""},
      {"/e", "Dn", "Dr", "old"},          // removed there; nothing new inside
      {"/e/old", "Fn", "Fr", "old"},
      {"/f", "Dn", "Fr", "old"},          // kept: a file edited here
      {"/f/edited", "Fn", "Fr", "conc"},
      {"/g", "Dn", "Dr", "old"},          // kept: what is inside is only newer here
      {"/g/newer", "Fn", "Fn", "new"},
  };
  SyncTreeInfo lt{"1b2c", "/home/u/Docs", 0};
  SyncTreeInfo rt{"9c00", "", 0};
  SyncDecisions d(lt, rt, RW);
  std::vector<std::unique_ptr<FileStat>> records;
  for (const Entry& e : walk) {
    VClock lc, rc;
    Clocks(e.order, &lc, &rc);
    std::unique_ptr<FileStat> local(new FileStat), remote(new FileStat);
    bool has_local = MakeRecord(e.local, "aaaa", 1, lc, local.get());
    bool has_remote = MakeRecord(e.remote, "bbbb", 1, rc, remote.get());
    local->path = remote->path = e.path;
    d.AddSyncFile(has_local ? local.get() : nullptr, has_remote ? remote.get() : nullptr);
    records.push_back(std::move(local));
    records.push_back(std::move(remote));
  }
  d.FinishWalk();
  std::map<std::string, int32_t> masks;
  for (auto* list : {&d.download, &d.pull_removal, &d.pull_meta}) {
    for (const auto& op : *list) masks[op->GetPath()] = op->GetMask();
  }
  struct Grab : RenameHandler {
    std::vector<std::unique_ptr<SyncFile>> ops;
    void OnRename(SyncFile* a, SyncFile* b) override { ops.emplace_back(a); ops.emplace_back(b); }
    void OnRemove(SyncFile* a) override { ops.emplace_back(a); }
    void OnInsert(SyncFile* a) override { ops.emplace_back(a); }
  } grab;
  d.pull_rename_matcher()->Flush(&grab);
  for (const auto& op : grab.ops) masks[op->GetPath()] = op->GetMask();
  EXPECT_EQ(109, masks["/d"]);      // folder stays, their file stored aside
  EXPECT_EQ(46, masks["/d/sub"]);   // folder stays, clocks merged
  EXPECT_EQ(30, masks["/e"]);       // removed as decided
  EXPECT_EQ(44, masks["/f"]);
  EXPECT_EQ(46, masks["/g"]);
  EXPECT_EQ(20, masks["/d/known"]);
  EXPECT_EQ(20, masks["/e/old"]);
}

TEST(SyncDecisionTest, DecisionTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.local) + " " + c.remote + " " + c.order + " perm " +
                 std::to_string(c.permission) + " bt " + std::to_string(c.local_bt) + "/" +
                 std::to_string(c.remote_bt));
    SyncTreeInfo lt{"1b2c", "/home/u/Docs", c.local_bt};
    SyncTreeInfo rt{"9c00", "", c.remote_bt};
    SyncDecisions d(lt, rt, c.permission);
    VClock lc, rc;
    Clocks(c.order, &lc, &rc);
    FileStat local, remote;
    bool has_local = MakeRecord(c.local, "aaaa", 100, lc, &local);
    bool has_remote = MakeRecord(c.remote, c.same_sha1 ? "aaaa" : "bbbb", 100, rc, &remote);
    bool added = d.AddSyncFile(has_local ? &local : nullptr, has_remote ? &remote : nullptr);
    d.FinishWalk();
    EXPECT_EQ(c.mask != -1, added);
    EXPECT_EQ(c.files, d.files_in_sync());
    EXPECT_EQ(c.bytes, d.bytes_in_sync());

    std::string list = "none";
    const SyncFile* op = nullptr;
    auto pick = [&](const std::vector<std::unique_ptr<SyncFile>>& v, const char* name) {
      if (!v.empty()) {
        EXPECT_EQ(1u, v.size());
        list = name;
        op = v[0].get();
      }
    };
    pick(d.push, "push");
    pick(d.download, "download");
    pick(d.pull_removal, "removal");
    pick(d.pull_meta, "meta");
    struct Grab : RenameHandler {
      std::vector<std::unique_ptr<SyncFile>> ops;
      void OnRename(SyncFile* a, SyncFile* b) override { ops.emplace_back(a); ops.emplace_back(b); }
      void OnRemove(SyncFile* a) override { ops.emplace_back(a); }
      void OnInsert(SyncFile* a) override { ops.emplace_back(a); }
    } grab;
    d.pull_rename_matcher()->Flush(&grab);
    pick(grab.ops, "rename");
    EXPECT_EQ(c.list, list);
    if (op == nullptr) continue;
    EXPECT_EQ(c.mask, op->GetMask());
    EXPECT_STREQ(c.cls, op->GetClassName());
    bool push = list == "push";
    EXPECT_EQ(push ? (has_remote ? &remote : nullptr) : (has_local ? &local : nullptr),
              op->GetTarget());
    EXPECT_EQ(push ? &local : &remote, op->GetSource());
    EXPECT_EQ(push ? "" : "/home/u/Docs", op->GetTreeRoot());
    if (!push) {
      EXPECT_EQ("Content://TreeProvider/1b2c/File", op->GetTreeUri().ToString());
    }
  }
}

TEST(SyncDecisionTest, LocalRenameIsPushedAsAMoveNotAsData) {
  SyncTreeInfo lt{"1b2c", "/home/u/Docs", TREE_BACKUP_NONE};
  SyncTreeInfo rt{"9d8e", "", TREE_BACKUP_NONE};
  SyncDecisions d(lt, rt, RW);
  const char* sha = "2aae6c35c94fcfb415dbe95f408b9ce91ee846ed";
  // /old.txt was renamed to /new.txt here: the old row is removed with a
  // newer clock, the new one carries the same content.
  FileStat old_local, old_remote, new_local, moved_local, moved_remote, other;
  MakeRecord("Fr", sha, 11, Clock({4, 3}), &old_local);
  MakeRecord("Fn", sha, 11, Clock({3, 3}), &old_remote);
  MakeRecord("Fn", sha, 11, Clock({1}), &new_local);
  old_local.path = old_remote.path = "/old.txt";
  new_local.path = "/new.txt";
  // An unrelated new file with other content is still sent with its data.
  MakeRecord("Fn", "e9d71f5ee7c92d6dc9e92ffdad17b8bd49418f98", 3, Clock({1}), &other);
  other.path = "/other.txt";
  ASSERT_TRUE(d.AddSyncFile(&old_local, &old_remote));
  ASSERT_TRUE(d.AddSyncFile(&new_local, nullptr));
  ASSERT_TRUE(d.AddSyncFile(&other, nullptr));
  ASSERT_EQ(3u, d.push.size());

  for (auto& op : d.push) d.RoutePush(std::move(op));
  d.push.clear();
  d.HandlePushRename();
  EXPECT_TRUE(d.push_rename_matcher()->empty());
  ASSERT_EQ(1u, d.upload.size());
  EXPECT_STREQ("/other.txt", d.upload[0]->GetPath());
  ASSERT_EQ(2u, d.push_meta.size());
  EXPECT_STREQ("/old.txt", d.push_meta[0]->GetPath());
  EXPECT_EQ(20, d.push_meta[0]->GetMask());
  EXPECT_STREQ("SyncFileFnFrUpdateRenameFrom", d.push_meta[0]->GetClassName());
  EXPECT_STREQ("/new.txt", d.push_meta[1]->GetPath());
  EXPECT_EQ(65, d.push_meta[1]->GetMask());
}

// Which of two file versions keeps the path depends on their contents only:
// whichever side a device is on, and whatever their clocks, it moves the
// same one aside.
TEST(SyncDecisionTest, ContentConflictKeepsTheSameVersionOnEverySide) {
  struct {
    std::vector<int32_t> local;
    const char* local_sha1;
    std::vector<int32_t> remote;
    const char* remote_sha1;
    bool local_keeps;
  } cases[] = {
      {{4, 2}, "aaaa", {3, 3}, "bbbb", false},  // the larger sha1 keeps the path
      {{4, 2}, "bbbb", {3, 3}, "aaaa", true},
      // Clocks play no part: merges grow them differently on each device.
      {{9, 9}, "aaaa", {1, 0}, "bbbb", false},
      {{0, 2, 1}, "0fff", {3}, "0ffe", true},
      {{2, 2}, "aaaa", {2, 2}, "bbbb", false},  // equal clocks
  };
  for (const auto& c : cases) {
    FileStat local, remote;
    MakeRecord("Fn", c.local_sha1, 10, Clock(c.local), &local);
    MakeRecord("Fn", c.remote_sha1, 10, Clock(c.remote), &remote);
    SCOPED_TRACE(std::string(c.local_sha1) + " against " + c.remote_sha1);
    EXPECT_EQ(c.local_keeps, LocalVersionKeepsPath(local, remote));
    // The device on the other side decides the other way round.
    EXPECT_EQ(!c.local_keeps, LocalVersionKeepsPath(remote, local));
    std::unique_ptr<SyncFile> here(NewSyncFile(101, &local, &remote));
    std::unique_ptr<SyncFile> there(NewSyncFile(101, &remote, &local));
    ASSERT_TRUE(here && there);
    const char* moved_here = c.local_keeps ? "SyncFileFnFnConflictDataMvRemote"
                                           : "SyncFileFnFnConflictDataMvLocal";
    const char* moved_there = c.local_keeps ? "SyncFileFnFnConflictDataMvLocal"
                                            : "SyncFileFnFnConflictDataMvRemote";
    EXPECT_STREQ(moved_here, here->GetClassName());
    EXPECT_STREQ(moved_there, there->GetClassName());
  }
}

TEST(SyncDecisionTest, MaskNamesAndHoles) {
  struct {
    int32_t mask;
    const char* name;
  } cases[] = {
      {0, "SYNC_FILE_FR_INSERT_META"},       {1, "SYNC_FILE_FN_INSERT_META"},
      {17, "SYNC_FILE_FR_FN_UPDATE_META"},   {25, "SYNC_FILE_DR_FN_UPDATE_META"},
      {39, "SYNC_FILE_FN_DN_CONFLICT_META"}, {65, "SYNC_FILE_FN_INSERT_DATA"},
      {101, "SYNC_FILE_FN_FN_CONFLICT_DATA"}, {109, "SYNC_FILE_DN_FN_CONFLICT_DATA"},
      {29, nullptr}, {33, nullptr}, {41, nullptr}, {45, nullptr}, {48, nullptr},
      {4, nullptr},  {64, nullptr}, {-1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    const char* name = SyncMaskToString(c.mask);
    std::unique_ptr<SyncFile> s(NewSyncFile(c.mask, nullptr, nullptr));
    if (c.name == nullptr) {
      EXPECT_EQ(nullptr, name);
      EXPECT_FALSE(s);
    } else {
      EXPECT_STREQ(c.name, name);
      ASSERT_TRUE(s);
      EXPECT_EQ(c.mask, s->GetMask());
    }
  }
}

}  // namespace
}  // namespace yt
