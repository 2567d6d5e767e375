#include "kernel/sync_task/sync_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kernel/status/tree_status.h"
#include "kernel/sync/placed_rows.h"
#include "kernel/rows/device_meta.h"
#include "kernel/sync_task/task_test_support.h"

namespace yt {
namespace {

using sync_task_test::Clock;

const char kSync[] = "51515151-0000-4000-8000-000000000000";
const char kLocal[] = "a1a1a1a1-0000-4000-8000-000000000001";
const char kRemote[] = "b2b2b2b2-0000-4000-8000-000000000002";
const char kX[] = "c3c3c3c3-0000-4000-8000-000000000003";
const char kY[] = "d4d4d4d4-0000-4000-8000-000000000004";

class SyncUpdaterTest : public sync_task_test::TaskTest {};

TEST(TreeIndexMapTest, MapsTheCopyOrderOntoTheLocalOrder) {
  // Rows (X, local, Y, remote): local order (local, X, Y, remote), copy
  // order (remote, X, local, Y).
  EXPECT_EQ((std::vector<int32_t>{3, 1, 0, 2}), TreeIndexMap(1, 3, 4));
  // Rows (remote, X, local): local order (local, remote, X), copy order
  // (remote, X, local).
  EXPECT_EQ((std::vector<int32_t>{1, 2, 0}), TreeIndexMap(2, 0, 3));
  EXPECT_EQ((std::vector<int32_t>{1, 0}), TreeIndexMap(0, 1, 2));
  EXPECT_EQ((std::vector<int32_t>{1, 0}), TreeIndexMap(1, 0, 2));
}

TEST_F(SyncUpdaterTest, ClockPositionsFollowTheTreeIdsEverywhere) {
  int32_t sync = AddSync(kSync, 3);
  // Ids in the order X, local, Y, remote.
  AddTreeRow(kX, sync, 7, "/x");
  int32_t local = AddLocalTree(kLocal, sync, "local");
  AddTreeRow(kY, sync, 7, "/y");
  int32_t remote = AddTreeRow(kRemote, sync, 7, "/remote");
  AddTreeDatabase(kRemote);
  MakeLive();
  ReplaceLiveTreePairs({TreePairKey(local, remote)}, nullptr);

  // The other device lists its tree with its own order of the trees and its
  // own clocks: remote 3, X 1, local 2, Y 4.
  MsgRemoteMeta reply;
  for (const char* u : {kRemote, kY, kLocal, kX}) reply.add_uuids(u);
  MsgStat* st = reply.add_stats();
  st->set_path("/f");
  st->set_type(FT_REG);
  st->set_status(FS_NORMAL);
  st->set_mtime(1000);
  st->set_length(1);
  st->set_usn(9);
  st->set_sha1(sync_task_test::Sha1Of("/f"));
  st->set_win_attr(0);
  st->set_unix_attr(0644);
  st->set_android_attr(0);
  for (int32_t c : {3, 4, 2, 1}) st->add_vclock(c);
  ASSERT_EQ(ERR_SUCCESS, StoreFindResponse(sync, kRemote, reply));
  // The local row of /f in the local order (local, X, Y, remote) by hand.
  AddFileRow(kLocal, "/f", Clock({2, 1, 4, 3}));

  SyncUpdater updater(local, remote);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(nullptr, nullptr);
  EXPECT_EQ((std::vector<std::string>{kLocal, kX, kY, kRemote}), updater.tree_uuids());
  EXPECT_EQ((std::vector<int32_t>{3, 1, 0, 2}), updater.tree_index_map());
  // The same clock read from both sides: nothing to do, one file in sync.
  SyncFileTask* task = updater.task();
  EXPECT_EQ(1, task->files_in_sync());
  EXPECT_TRUE(task->push_meta.empty() && task->upload.empty() && task->download.empty() &&
              task->pull_meta.empty() && task->pull_removal.empty());
}

TEST_F(SyncUpdaterTest, WalkMergesPathsInByteOrderWithinTheSyncList) {
  int32_t sync = AddSync(kSync, 3);
  int32_t local = AddLocalTree(kLocal, sync, "local");
  int32_t remote = AddLocalTree(kRemote, sync, "remote");
  ASSERT_EQ(ERR_SUCCESS, SyncList::DelPath(local, "/"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(local, "/in"));
  // Equal clocks on both sides (local, remote) = (1, 1) for these paths; a
  // mismatched join would turn them into operations.
  for (const char* p : {"/in/A", "/in/a", "/in/a/b", "/in/\xc3\xa9"}) {
    AddFileRow(kLocal, p, Clock({1, 1}), 10);
    AddFileRow(kRemote, p, Clock({1, 1}), 10);
  }
  // One-sided rows next to their neighbours in another case or above 0x7f.
  for (const char* p : {"/in/M", "/in/mine", "/in/z"}) AddFileRow(kLocal, p, Clock({1, 0}), 7);
  AddFileRow(kRemote, "/in/m", Clock({1, 0}), 7);
  // Outside the list: differing clocks and one-sided rows are not decided.
  AddFileRow(kLocal, "/out/old", Clock({1, 0}));
  AddFileRow(kRemote, "/out/old", Clock({5, 1}));
  AddFileRow(kRemote, "/out/only", Clock({1, 0}));

  SyncUpdater updater(local, remote);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(nullptr, nullptr);
  SyncFileTask* task = updater.task();
  EXPECT_EQ(4, task->files_in_sync());
  EXPECT_EQ(40, task->bytes_in_sync());
  std::vector<std::string> up, down;
  for (auto& op : task->upload) up.push_back(op->GetSource()->path);
  for (auto& op : task->download) down.push_back(op->GetSource()->path);
  std::sort(up.begin(), up.end());
  EXPECT_EQ((std::vector<std::string>{"/in/M", "/in/mine", "/in/z"}), up);
  EXPECT_EQ((std::vector<std::string>{"/in/m"}), down);
  EXPECT_TRUE(task->pull_meta.empty() && task->push_meta.empty());
}

TEST_F(SyncUpdaterTest, PublishesWhatIsLeftToMove) {
  int32_t sync = AddSync(kSync, 3);
  int32_t local = AddLocalTree(kLocal, sync, "local");
  int32_t remote = AddLocalTree(kRemote, sync, "remote");
  AddFileRow(kLocal, "/up", Clock({1, 0}), 10);
  AddFileRow(kRemote, "/down", Clock({1, 0}), 100);
  AddFileRow(kLocal, "/same", Clock({1, 2}), 5);
  AddFileRow(kRemote, "/same", Clock({2, 1}), 5);
  SyncUpdater updater(local, remote);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(nullptr, nullptr);
  TreePairStatus c;
  ASSERT_EQ(ERR_SUCCESS, TreeManager::GetInstance()->QueryTreePairStatus(local, remote, &c));
  EXPECT_EQ(1, c.num_file_to_upload);
  EXPECT_EQ(10, c.num_byte_to_upload);
  EXPECT_EQ(1, c.num_file_to_download);
  EXPECT_EQ(100, c.num_byte_to_download);
  EXPECT_EQ(1, c.num_file_consistent);
  EXPECT_EQ(5, c.num_byte_consistent);
}

TEST_F(SyncUpdaterTest, InitializeRefusesPairsThatCannotSync) {
  int32_t sync = AddSync(kSync, 3);
  int32_t gone = AddSync("52525252-0000-4000-8000-000000000000", 6);
  int32_t local = AddLocalTree(kLocal, sync, "local");
  int32_t remote = AddTreeRow(kRemote, sync, 7, "/r");
  int32_t foreign = AddTreeRow(kX, gone, 7, "/x");
  int32_t cut = AddLocalTree(kY, gone, "cut");
  struct Case {
    int32_t local, remote;
    bool ok;
  } cases[] = {
      {local, remote, true}, {local, local, false}, {remote, local, false},
      {local, foreign, false}, {cut, foreign, false}, {local, 999, false},
  };
  for (const Case& c : cases) {
    SyncUpdater updater(c.local, c.remote);
    EXPECT_EQ(c.ok, updater.Initialize()) << c.local << "," << c.remote;
  }
}

// The decisions of a walk as text, one line per operation, sorted.
std::vector<std::string> Decisions(SyncFileTask* task) {
  std::vector<std::string> out;
  auto add = [&out](const char* list, const std::vector<std::unique_ptr<SyncFile>>& ops) {
    for (const auto& op : ops) {
      if (op) out.push_back(std::string(list) + " " + op->GetPath() + " " +
                            SyncMaskToString(op->GetMask()));
    }
  };
  add("push", task->push);
  add("upload", task->upload);
  add("push_meta", task->push_meta);
  add("download", task->download);
  add("pull_removal", task->pull_removal);
  add("pull_meta", task->pull_meta);
  for (const auto& pair : task->renames) {
    out.push_back(std::string("rename ") + pair->from()->GetPath() + " " + pair->to()->GetPath());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class IncrementalWalkTest : public SyncUpdaterTest {
 public:
  void SetUp() override {
    SyncUpdaterTest::SetUp();
    SyncUpdater::ForgetWalksForTest();
  }
  void TearDown() override {
    SyncUpdater::ForgetWalksForTest();
    SyncUpdaterTest::TearDown();
  }

  // Writes the row of path (inserted or replaced) with a new change number,
  // or the given one.
  void PutRow(const std::string& uuid, const std::string& path, const VClock& clock,
              int32_t status = 1, const std::string& sha1 = "", int64_t usn = -1,
              int64_t length = 3) {
    ContentValues v = Row(path, clock, status, sha1, usn, length);
    Selection sel("%s = ?", "path");
    sel.BindString(path);
    if (GetContentResolver()->UpdateBySelection(TreeFileUri(uuid), v, &sel) == 1) return;
    v.PutStdString("path", path, true);
    EXPECT_GE(GetContentResolver()->Insert(TreeFileUri(uuid), v, 0), 0);
  }
  // The values of a row, without its path.
  ContentValues Row(const std::string& path, const VClock& clock, int32_t status = 1,
                    const std::string& sha1 = "", int64_t usn = -1, int64_t length = 3) {
    ContentValues v;
    v.PutInt("type", 1);
    v.PutInt("status", status);
    v.PutInt64("mtime", 1000);
    v.PutInt64("length", length);
    v.PutInt64("usn", usn >= 0 ? usn : ++usn_);
    v.PutStdString("sha1", sha1.empty() ? sync_task_test::Sha1Of(path) : sha1, true);
    v.PutInt("unix_attr", 0644);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", clock.Get(0));
    v.PutBlob("remote_vclock", clock.RemoteData(), static_cast<int32_t>(clock.RemoteSize()),
              true);
    return v;
  }

  // One walk; *full tells whether it read every row.
  // by_age: whether the walk may be full for the age of the last full one.
  // local_first: whether it may leave the other tree's changes for later
  // (*left then tells whether it did).
  std::vector<std::string> Walk(bool incremental, bool* full = nullptr, bool by_age = true,
                                SyncUpdater::LocalFirst local_first = SyncUpdater::kNever,
                                bool* left = nullptr, std::function<void()> pause = nullptr) {
    SyncUpdater updater(local_, remote_);
    EXPECT_TRUE(updater.Initialize());
    updater.set_walk_pause(std::move(pause));
    updater.set_incremental(incremental);
    updater.set_full_walk_by_age(by_age);
    updater.set_local_first(local_first);
    updater.ComputeSyncFileTask(nullptr, nullptr);
    if (full != nullptr) *full = updater.last_walk_full();
    if (left != nullptr) *left = updater.last_walk_left_other();
    rows_read_ = updater.last_walk_rows_read();
    files_consistent_ = updater.counts().files_consistent;
    bytes_consistent_ = updater.counts().bytes_consistent;
    return Decisions(updater.task());
  }

  // Two trees both of local kind (the "remote" rows are the stored copy),
  // in sync on /a.../e and on filler more paths below /z, with the pair's
  // first walk done.
  void InSync(int filler = 0) {
    int32_t sync = AddSync(kSync, 3);
    local_ = AddLocalTree(kLocal, sync, "local");
    remote_ = AddLocalTree(kRemote, sync, "remote");
    for (const char* p : {"/a", "/b", "/c", "/d", "/dir/e"}) {
      PutRow(kLocal, p, Clock({1, 1}));
      PutRow(kRemote, p, Clock({1, 1}));
    }
    for (const char* uuid : {kLocal, kRemote}) {
      std::vector<ContentValues> rows;
      for (int i = 0; i < filler; ++i) {
        const std::string p = "/z/" + std::to_string(i);
        rows.push_back(Row(p, Clock({1, 1})));
        rows.back().PutStdString("path", p, true);
      }
      EXPECT_EQ(filler, GetContentResolver()->BulkInsert(TreeFileUri(uuid), rows.data(), filler, 0));
    }
    bool full = false;
    EXPECT_TRUE(Walk(true, &full).empty());
    EXPECT_TRUE(full);
  }

  // The number of the row written last.
  int64_t last_usn() const { return usn_; }

  int32_t local_ = -1;
  int32_t remote_ = -1;
  int32_t files_consistent_ = 0;
  int64_t bytes_consistent_ = 0;
  int64_t rows_read_ = 0;
};

// Each case changes the rows of a pair in sync; an incremental walk must
// decide exactly what a walk of every row decides, and the walk after it
// (nothing done in between) again the same.
TEST_F(IncrementalWalkTest, DecidesWhatAFullWalkDecides) {
  struct Case {
    const char* name;
    std::function<void(IncrementalWalkTest*)> change;
    bool decides = true;
  } cases[] = {
      {"local edit", [](IncrementalWalkTest* t) { t->PutRow(kLocal, "/a", Clock({2, 1})); }},
      {"remote edit", [](IncrementalWalkTest* t) { t->PutRow(kRemote, "/b", Clock({2, 1})); }},
      {"local delete",
       [](IncrementalWalkTest* t) { t->PutRow(kLocal, "/c", Clock({2, 1}), 2); }},
      {"remote delete",
       [](IncrementalWalkTest* t) { t->PutRow(kRemote, "/c", Clock({2, 1}), 2); }},
      {"remote rename",
       [](IncrementalWalkTest* t) {
         t->PutRow(kRemote, "/d", Clock({2, 1}), 2);
         t->PutRow(kRemote, "/moved", Clock({1, 0}), 1, sync_task_test::Sha1Of("/d"));
       }},
      {"local rename",
       [](IncrementalWalkTest* t) {
         t->PutRow(kLocal, "/dir/e", Clock({2, 1}), 2);
         t->PutRow(kLocal, "/e2", Clock({1, 0}), 1, sync_task_test::Sha1Of("/dir/e"));
       }},
      {"concurrent edit",
       [](IncrementalWalkTest* t) {
         t->PutRow(kLocal, "/a", Clock({2, 1}), 1, "x");
         t->PutRow(kRemote, "/a", Clock({2, 1}), 1, "y");
       }},
      {"one edit arrived on both",
       [](IncrementalWalkTest* t) {
         // The stored copy's clocks put the other tree first.
         t->PutRow(kLocal, "/b", Clock({2, 1}));
         t->PutRow(kRemote, "/b", Clock({1, 2}));
       },
       false},
      // What only the scans keep, written without a number, decides nothing.
      {"scan bookkeeping",
       [](IncrementalWalkTest* t) {
         ContentValues v;
         v.PutInt64("change_time", 77);
         v.PutInt64("inode", 78);
         GetContentResolver()->Update(TreeFileUri(kLocal), v, "%s = '%s'", "path", "/a");
       },
       false},
      {"new on both sides",
       [](IncrementalWalkTest* t) {
         t->PutRow(kLocal, "/new", Clock({1, 0}), 1, "x");
         t->PutRow(kRemote, "/new2", Clock({1, 0}));
       }},
      // A writer that took its number before the last walk and committed
      // after it: the row sits below the walk's number.
      {"late commit",
       [](IncrementalWalkTest* t) {
         t->PutRow(kLocal, "/c", Clock({3, 1}), 1, "", t->last_usn() - 1);
       }},
      // More changed paths than are counted again one by one.
      {"many paths",
       [](IncrementalWalkTest* t) {
         for (int i = 0; i < 40; ++i) {
           const std::string p = "/many" + std::to_string(i);
           t->PutRow(kLocal, p, Clock({1, 1}), 1, "", -1, i);
           t->PutRow(kRemote, p, Clock({1, 1}), 1, "", -1, i);
         }
         t->PutRow(kLocal, "/a", Clock({2, 1}));
       }},
      {"paths that came in sync",
       [](IncrementalWalkTest* t) {
         t->PutRow(kLocal, "/x", Clock({1, 1}));
         t->PutRow(kRemote, "/x", Clock({1, 1}));
         t->PutRow(kLocal, "/b", Clock({1, 1}), 1, "b2", -1, 70);
         t->PutRow(kRemote, "/b", Clock({1, 1}), 1, "b2", -1, 70);
       },
       false},
  };
  // The changes are read path by path, or, more than that takes, as the
  // changed rows of both trees side by side: then only the rows of the
  // changed paths are read, never the filler's.
  const size_t limit = SyncUpdater::max_changed_paths;
  constexpr int kFiller = 700;
  for (bool by_rows : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_rows ? ", changed rows" : ", path by path"));
      TearDown();
      SetUp();
      InSync(by_rows ? kFiller : 0);
      c.change(this);
      SyncUpdater::max_changed_paths = by_rows ? 0 : limit;
      bool full = true;
      std::vector<std::string> incremental = Walk(true, &full);
      EXPECT_FALSE(full);
      if (by_rows) EXPECT_LT(rows_read_, kFiller);
      int32_t consistent = files_consistent_;
      int64_t bytes = bytes_consistent_;
      std::vector<std::string> all = Walk(false);
      EXPECT_EQ(c.decides, !all.empty());
      EXPECT_EQ(all, incremental);
      EXPECT_EQ(files_consistent_, consistent);
      EXPECT_EQ(bytes_consistent_, bytes);
      // What was decided and not carried out is decided again.
      EXPECT_EQ(all, Walk(true, &full));
      EXPECT_FALSE(full);
      SyncUpdater::max_changed_paths = limit;
    }
  }
}

// A batch of the other tree's rows too large to read path by path (a big
// sync just ended) is read as the changed rows, each with its path's row
// here: two rows a path, and what was left undecided before among them. A
// batch that is not few beside the trees' rows is read as every row.
TEST_F(IncrementalWalkTest, AWalkAfterABigBatchReadsOnlyTheChangedRows) {
  const size_t limit = SyncUpdater::max_changed_paths;
  const size_t chunk = SyncUpdater::walk_chunk_rows;
  struct Case {
    const char* name;
    int batch;  // filler paths rewritten in the other tree
    bool full;
    int64_t rows;
  } cases[] = {
      {"a batch few beside the tree", 15, false, 2 * 15 + 2},
      {"most of the tree", 80, true, 2 * 105},
  };
  for (const Case& c : cases) {
    // Also with pauses (the cursors closed): the walk goes on after the
    // last row it read on each side.
    for (bool pausing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pausing ? ", pausing" : ""));
      TearDown();
      SetUp();
      InSync(100);
      // Left undecided by the last walk: a concurrent edit of /a.
      PutRow(kLocal, "/a", Clock({2, 1}), 1, "x");
      PutRow(kRemote, "/a", Clock({2, 1}), 1, "y");
      ASSERT_EQ(1u, Walk(true).size());
      for (int i = 0; i < c.batch; ++i) {
        PutRow(kRemote, "/z/" + std::to_string(i), Clock({1, 2}), 1, "new");
      }
      SyncUpdater::max_changed_paths = 5;
      SyncUpdater::walk_chunk_rows = 3;
      int pauses = 0;
      std::function<void()> pause = nullptr;
      if (pausing) pause = [&pauses] { ++pauses; };
      bool full = !c.full;
      std::vector<std::string> walked =
          Walk(true, &full, true, SyncUpdater::kNever, nullptr, pause);
      SyncUpdater::walk_chunk_rows = chunk;
      SyncUpdater::max_changed_paths = limit;
      EXPECT_EQ(c.full, full);
      EXPECT_EQ(c.rows, rows_read_);
      EXPECT_EQ(pausing, pauses > 0);
      EXPECT_EQ(Walk(false), walked);
      EXPECT_EQ(static_cast<size_t>(c.batch) + 1, walked.size());
    }
  }
}

TEST_F(IncrementalWalkTest, ReadsEveryRowWhenItCannotTrustTheNumbers) {
  struct Case {
    const char* name;
    std::function<void(IncrementalWalkTest*)> change;
  } cases[] = {
      {"row deleted",
       [](IncrementalWalkTest* t) {
         GetContentResolver()->Delete(TreeFileUri(kLocal), "%s = '%s'", "path", "/a");
       }},
      {"sync list changed",
       [](IncrementalWalkTest* t) {
         ASSERT_EQ(ERR_SUCCESS, SyncList::DelPath(t->local_, "/"));
         ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(t->local_, "/dir"));
       }},
      {"written without a number",
       [](IncrementalWalkTest* t) {
         ContentValues v;
         v.PutInt("status", 2);
         GetContentResolver()->Update(TreeFileUri(kRemote), v, "%s = '%s'", "path", "/b");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    InSync();
    c.change(this);
    bool full = false;
    std::vector<std::string> first = Walk(true, &full);
    EXPECT_TRUE(full);
    // What the full walk keeps for the next one counts the paths it found
    // consistent, and only those, as a walk that keeps nothing does.
    const int32_t consistent = files_consistent_;
    const int64_t bytes = bytes_consistent_;
    EXPECT_EQ(Walk(false), first);
    EXPECT_EQ(consistent, files_consistent_);
    EXPECT_EQ(bytes, bytes_consistent_);
  }
  // A period after the last full walk, the next walk is full again; the
  // walk a sync is about to move by reads only what changed and leaves the
  // full one to the walk after it.
  TearDown();
  SetUp();
  InSync();
  int64_t period = SyncUpdater::full_walk_period_ms;
  SyncUpdater::full_walk_period_ms = 0;
  PutRow(kLocal, "/b", Clock({2, 1}));
  bool full = true;
  std::vector<std::string> moved = Walk(true, &full, false);
  EXPECT_FALSE(full);
  EXPECT_EQ(1u, moved.size());
  full = false;
  Walk(true, &full);
  SyncUpdater::full_walk_period_ms = period;
  EXPECT_TRUE(full);
}

// A change made here is decided on its own, ahead of a backlog of the other
// tree's rows, when the walk may put it first: always, or when that backlog
// is too long to read path by path. The backlog stays above the number the
// pair keeps, so the next walk decides it, and together the two decide what
// one walk of every row decides.
TEST_F(IncrementalWalkTest, PutsThisTreesChangesAheadOfTheOtherTreesBacklog) {
  const size_t limit = SyncUpdater::max_changed_paths;
  struct Case {
    const char* name;
    SyncUpdater::LocalFirst when;
    int backlog;  // the other tree's changed paths, from /b on
    bool leaves;
    // Also a row /a2 that a sync wrote here as the other tree's (no
    // change made here: it goes with the backlog); without /a with only_placed.
    bool placed;
    bool only_placed;
  } cases[] = {
      {"too many to read one by one", SyncUpdater::kWhenOtherTooMany, 4, true, false, false},
      {"few, but asked to leave them", SyncUpdater::kAlways, 1, true, false, false},
      {"few enough: one walk of both", SyncUpdater::kWhenOtherTooMany, 2, false, false, false},
      {"never", SyncUpdater::kNever, 4, false, false, false},
      {"too many, beside a row placed from there", SyncUpdater::kWhenOtherTooMany, 4, true, true,
       false},
      {"too many, and only rows placed from there", SyncUpdater::kWhenOtherTooMany, 4, false,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    InSync();
    SyncUpdater::max_changed_paths = 3;
    const char* other[] = {"/b", "/c", "/d", "/dir/e"};
    for (int i = 0; i < c.backlog; ++i) PutRow(kRemote, other[i], Clock({2, 1}));
    if (!c.only_placed) PutRow(kLocal, "/a", Clock({2, 1}));
    if (c.placed) {
      PutRow(kLocal, "/a2", Clock({2, 1}));
      PlacedRows::Of(kLocal, kRemote)->Note(last_usn());
    }
    std::vector<std::string> all = Walk(false);
    bool full = true;
    bool left = !c.leaves;
    std::vector<std::string> first = Walk(true, &full, false, c.when, &left);
    EXPECT_EQ(c.leaves, left);
    std::vector<std::string> second = Walk(true);
    SyncUpdater::max_changed_paths = limit;
    if (c.leaves) {
      EXPECT_FALSE(full);
      // Only this tree's change, decided as the walk of every row does.
      std::vector<std::string> own;
      for (const std::string& d : all) {
        if (d.find(" /a ") != std::string::npos) own.push_back(d);
      }
      EXPECT_EQ(1u, own.size());
      EXPECT_EQ(own, first);
      // The next walk decides the backlog (and /a again: nothing was moved;
      // and a row placed from there).
      EXPECT_EQ(all, second);
    } else {
      EXPECT_EQ(all, first);
    }
    EXPECT_EQ(static_cast<size_t>(c.backlog) + (c.only_placed ? 0 : 1) + (c.placed ? 1 : 0),
              all.size());
  }
  SyncUpdater::max_changed_paths = limit;
}

// A walk that left more undecided paths than a pair carries (a backlog it
// pulls) is followed by a walk of every row, which decides every path once,
// as a walk of every row does (even when it takes the other tree's rows
// changed since first: ConvergeTest).
TEST_F(IncrementalWalkTest, AfterAWalkThatLeftTooManyPathsTheNextReadsEveryRowDecidingEachOnce) {
  const size_t pending_limit = SyncUpdater::max_pending_paths;
  const size_t few = SyncUpdater::first_pull_rows;
  struct Case {
    const char* name;
    size_t max_pending;
    size_t first_few;
    bool full;
  } cases[] = {
      {"too many to carry, few new", 2, 8, true},
      {"too many to carry, too many new", 2, 1, true},
      {"carried", 8, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    InSync();
    SyncUpdater::max_pending_paths = c.max_pending;
    SyncUpdater::first_pull_rows = c.first_few;
    for (const char* p : {"/b", "/c", "/d"}) PutRow(kRemote, p, Clock({2, 1}), 1, "edited");
    EXPECT_EQ(3u, Walk(true).size());  // nothing of it is moved
    PutRow(kRemote, "/x", Clock({0, 1}), 1, "new");
    PutRow(kRemote, "/y", Clock({0, 1}), 1, "new");
    std::vector<std::string> all = Walk(false);
    bool full = !c.full;
    std::vector<std::string> next = Walk(true, &full);
    SyncUpdater::max_pending_paths = pending_limit;
    SyncUpdater::first_pull_rows = few;
    EXPECT_EQ(5u, all.size());
    EXPECT_EQ(c.full, full);
    std::sort(all.begin(), all.end());
    std::sort(next.begin(), next.end());
    EXPECT_EQ(all, next);
  }
  SyncUpdater::max_pending_paths = pending_limit;
  SyncUpdater::first_pull_rows = few;
}

// A walk of every row that pauses (its cursors closed) goes on after the
// last row it read on each side and decides what one without pauses does,
// also when the pause changes rows it has passed or not yet read.
TEST_F(IncrementalWalkTest, AWalkThatPausesDecidesWhatOneWithoutPausesDoes) {
  InSync();
  PutRow(kLocal, "/a", Clock({2, 1}));
  PutRow(kRemote, "/c", Clock({2, 1}), 2);
  PutRow(kLocal, "/new", Clock({1, 0}), 1, "x");
  PutRow(kRemote, "/new2", Clock({1, 0}));
  const std::vector<std::string> all = Walk(false);
  ASSERT_EQ(4u, all.size());
  const size_t chunk = SyncUpdater::walk_chunk_rows;
  for (size_t rows : {1, 2, 3}) {
    SCOPED_TRACE(rows);
    SyncUpdater::walk_chunk_rows = rows;
    int pauses = 0;
    std::vector<std::string> paused = Walk(false, nullptr, true, SyncUpdater::kNever, nullptr,
                                           [&pauses] { ++pauses; });
    EXPECT_EQ(all, paused);
    // 7 paths in all; a pause comes before each (rows + 1)th.
    EXPECT_EQ(static_cast<int>(7 / (rows + 1)), pauses);
  }
  // A pause that writes rows: the walk still reads each path once, and
  // decides a row it reads after the pause as it is then.
  SyncUpdater::walk_chunk_rows = 1;
  int pauses = 0;
  std::vector<std::string> paused =
      Walk(false, nullptr, true, SyncUpdater::kNever, nullptr, [this, &pauses] {
        if (++pauses == 1) PutRow(kLocal, "/dir/e", Clock({2, 1}));
      });
  SyncUpdater::walk_chunk_rows = chunk;
  std::vector<std::string> after = Walk(false);
  EXPECT_EQ(5u, after.size());
  EXPECT_EQ(after, paused);
}

}  // namespace
}  // namespace yt
