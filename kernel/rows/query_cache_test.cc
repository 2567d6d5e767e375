#include "kernel/rows/query_cache.h"

#include <unistd.h>

#include <atomic>

#include "kernel/rows/device_rows.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/runtime/os_time.h"

namespace yt {
namespace rows_test {
namespace {

// Records straight from the rows: every normal sync that is not a backup
// with its normal trees, every normal backup.
class RowSource : public IQueryCacheSource {
 public:
  void LoadSyncInfos(std::vector<SyncInfo>* out) override {
    const char* cols[] = {"id", "uuid", "name", "permission"};
    std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
        SyncUri(), cols, 4, "%s = %d AND %s != %d ORDER BY id", "status", 1, "type", 2);
    while (c->MoveToNext()) {
      SyncInfo info;
      info.sync_id = c->GetInt(0);
      info.uuid = c->GetString(1);
      info.name = c->GetString(2);
      info.sync_perm = c->GetInt(3);
      const char* tcols[] = {"id"};
      std::unique_ptr<ICursor2> t = GetContentResolver()->Query(
          TreeUri(), tcols, 1, "%s = %d AND %s = %d", "sync_id", info.sync_id, "status", 1);
      while (t->MoveToNext()) {
        TreeInfo tree;
        tree.tree_id = t->GetInt(0);
        info.trees.push_back(tree);
      }
      out->push_back(info);
    }
  }
  void LoadBackupInfos(std::vector<BackupInfo>* out) override {
    const char* cols[] = {"id", "name"};
    std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
        SyncUri(), cols, 2, "%s = %d AND %s = %d ORDER BY id", "status", 1, "type", 2);
    while (c->MoveToNext()) {
      BackupInfo info;
      info.backup_id = c->GetInt(0);
      info.name = c->GetString(1);
      out->push_back(info);
    }
  }
  void NotifySyncModify() override { ++sync_notes; }
  void NotifyBackupModify() override { ++backup_notes; }

  std::atomic<int> sync_notes{0};
  std::atomic<int> backup_notes{0};
};

class QueryCacheTest : public RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    InitZmqContext();
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind("inproc://exit"));
    cache_ = QueryCache::GetInstance();
    cache_->SetSource(&source_);
  }
  void TearDown() override {
    if (started_) Stop();
    cache_->SetSource(nullptr);
    exit_.reset();
    CleanUpZmqContext();
    RowsTest::TearDown();
  }
  void Start() {
    ASSERT_EQ(ERR_SUCCESS, cache_->Startup());
    started_ = true;
    handled_ = cache_->requests_handled();
    // The throttle state lives as long as the process: only the first start
    // of a process notifies at once, later ones once the throttle allows.
    ASSERT_TRUE(Settled(0));
    settled_at_ = OsTimeInMs();
    base_ = source_.sync_notes.load();
    EXPECT_EQ(base_, source_.backup_notes.load());
  }
  void Stop() {
    ZmqMsg empty(nullptr, 0);
    empty.SendTo(exit_.get(), 0);
    cache_->Shutdown();
    started_ = false;
  }
  bool WaitNotes(int n) {
    n += base_;
    for (int i = 0; i < 1000 && source_.sync_notes.load() < n; ++i) usleep(10000);
    return source_.sync_notes.load() >= n;
  }
  // Waits until the thread has taken requests more rebuild requests than at
  // the last call and holds no rebuild back.
  bool Settled(int64_t requests) {
    handled_ += requests;
    for (int i = 0; i < 3000; ++i) {
      if (cache_->requests_handled() >= handled_ && !cache_->rebuild_pending()) return true;
      usleep(1000);
    }
    return false;
  }
  void Quiet(int ms) { usleep(ms * 1000); }
  // Until the throttle lets the next request rebuild at once.
  void WaitOutThrottle() {
    while (OsTimeInMs() <= settled_at_ + kQueryCacheThrottleMs) usleep(1000);
  }
  int64_t handled_ = 0;
  int64_t settled_at_ = 0;

  RowSource source_;
  QueryCache* cache_ = nullptr;
  std::unique_ptr<ZmqSocket> exit_;
  bool started_ = false;
  int base_ = 0;
};

TEST_F(QueryCacheTest, ListsFollowTheRowsAfterAChange) {
  int32_t kept = AddSync(OsGenUuid(), 1, 0, 3);
  AddTree(OsGenUuid(), kept, 0);
  int32_t treeless = AddSync(OsGenUuid(), 1, 0, 3);
  int32_t disconnected = AddSync(OsGenUuid(), 1, 0, 5);
  int32_t backup = AddSync(OsGenUuid(), 2, 0, 3);
  Start();

  std::vector<SyncInfo> syncs;
  ASSERT_EQ(ERR_SUCCESS, cache_->QuerySyncInfo(&syncs));
  ASSERT_EQ(2u, syncs.size());  // a sync without trees shows only when disconnected
  EXPECT_EQ(kept, syncs[0].sync_id);
  EXPECT_EQ(disconnected, syncs[1].sync_id);
  SyncInfo one;
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, cache_->QuerySyncInfoById(treeless, &one));
  BackupInfo b;
  EXPECT_EQ(ERR_SUCCESS, cache_->QueryBackupInfoById(backup, &b));
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, cache_->QueryBackupInfoById(kept, &b));

  AddTree(OsGenUuid(), treeless, 0);  // a Tree change brings the sync in
  ASSERT_TRUE(WaitNotes(1));
  EXPECT_EQ(ERR_SUCCESS, cache_->QuerySyncInfoById(treeless, &one));
  EXPECT_EQ(1u, one.trees.size());

  ASSERT_TRUE(Settled(0));
  ContentValues v;
  v.PutInt("status", 2);
  GetContentResolver()->Update(SyncUri(), v, "%s = %d", "id", kept);
  ASSERT_TRUE(WaitNotes(2));
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, cache_->QuerySyncInfoById(kept, &one));
}

TEST_F(QueryCacheTest, BurstGivesOneRebuildNowAndOneLater) {
  Start();
  WaitOutThrottle();
  for (int i = 0; i < 10; ++i) PostQueryCacheUpdate();
  // Every request taken and nothing held back: no rebuild can follow.
  ASSERT_TRUE(Settled(10));
  EXPECT_EQ(base_ + 2, source_.sync_notes.load());
  EXPECT_EQ(base_ + 2, source_.backup_notes.load());
}

// A device's description writes the device, then its syncs, then their
// trees. Rebuilt after the first of them, the list would lack the sync (it
// has no tree yet) until the throttle let the next rebuild come.
TEST_F(QueryCacheTest, ADeviceDescriptionIsListedWithItsSyncsInOneRebuild) {
  Start();
  WaitOutThrottle();
  MsgDevice d = Peer(OsGenUuid());
  const std::string sync_uuid = OsGenUuid();
  AddMsgTree(AddMsgSync(&d, sync_uuid, ST_NORMAL), OsGenUuid(), "/home/peer/shared");
  ASSERT_GT(StoreDeviceIntoDatabase(d, "10.0.0.2", true, false, false), 0);

  ASSERT_TRUE(Settled(1));
  Quiet(100);
  EXPECT_EQ(handled_, cache_->requests_handled());  // no request came after it
  EXPECT_FALSE(cache_->rebuild_pending());
  EXPECT_EQ(base_ + 1, source_.sync_notes.load());
  std::vector<SyncInfo> syncs;
  ASSERT_EQ(ERR_SUCCESS, cache_->QuerySyncInfo(&syncs));
  ASSERT_EQ(1u, syncs.size());
  EXPECT_EQ(sync_uuid, syncs[0].uuid);
  EXPECT_EQ(1u, syncs[0].trees.size());
}

// A backup row says when its device waits for the user's yes to its key or
// was refused: one of the account's devices that comes into the waiting
// list, is taken from it or refused asks for a rebuild; a device noted
// again in its place, or a new one, does not.
TEST_F(QueryCacheTest, AnAccountDeviceWaitingTakenOrRefusedAsksForARebuild) {
  Start();
  const MsgDevice taken = Peer(OsGenUuid());
  const MsgDevice refused = Peer(OsGenUuid());
  NoteWaitingDevice(taken, "10.0.0.2", false, WAITING_NEW_KEY);
  ASSERT_TRUE(Settled(1));
  NoteWaitingDevice(taken, "10.0.0.2", false, WAITING_NEW_KEY);
  NoteWaitingDevice(Peer(OsGenUuid()), "10.0.0.3", false, WAITING_NEW_DEVICE);
  Quiet(300);
  EXPECT_EQ(handled_, cache_->requests_handled());
  WaitingDevice out;
  ASSERT_EQ(WAITING_TAKEN, TakeWaitingDevice(taken.uuid(), "", "", &out));
  ASSERT_TRUE(Settled(1));
  NoteWaitingDevice(refused, "10.0.0.4", false, WAITING_NO_KEY);
  ASSERT_TRUE(Settled(1));
  ASSERT_TRUE(RefuseWaitingDevice(refused.uuid(), ""));
  ASSERT_TRUE(Settled(1));
  ClearWaitingDevices();
}

TEST_F(QueryCacheTest, OtherTablesDoNotTriggerAndExitEndsTheThread) {
  Start();
  ASSERT_EQ(ERR_SUCCESS, SaveDiscoverPort(9000));
  ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(1, 2, 0, 0));
  ContentValues ip;
  ip.PutInt("device_id", 0);
  ip.PutString("ip", "1.2.3.4", false);
  ip.PutInt("is_ipv6", 0);
  ip.PutInt64("earliest_no_response_time", -1);
  ASSERT_GT(GetContentResolver()->Insert(DeviceIPUri(), ip, 0), 0);
  Quiet(800);
  EXPECT_EQ(base_, source_.sync_notes.load());
  Stop();  // returns once the thread has seen the exit message
  ASSERT_GT(AddSync(OsGenUuid(), 1, 0, 3), 0);  // no observer left
}

}  // namespace
}  // namespace rows_test
}  // namespace yt
