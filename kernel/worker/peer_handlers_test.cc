// The outer workers' handlers, asked over a real socket pair with a real
// main database and tree databases: who may read a tree, what a find page
// holds, which levels the description exchanges need, and what a backup
// invitation may choose.
#include "kernel/worker/peer_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/database/tree_provider.h"
#include "kernel/rows/device_keys.h"
#include "kernel/runtime/device_key.h"
#include "kernel/status/sync_list.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/message/peer_requests.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/sync/tree_scan.h"
#include "kernel/worker/handler_test_support.h"
#include "kernel/post/posted_test_support.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace {

const char kLocal[] = "00000000-0000-4000-8000-000000000000";
const char kMine[] = "11111111-1111-4111-8111-111111111111";
const char kForeign[] = "22222222-2222-4222-8222-222222222222";
const char kStranger[] = "33333333-3333-4333-8333-333333333333";
const char kSyncUuid[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kLocalTree[] = "bbbbbbbb-0000-4000-8000-000000000001";
const char kMineTree[] = "bbbbbbbb-0000-4000-8000-000000000002";
const char kForeignTree[] = "bbbbbbbb-0000-4000-8000-000000000003";

class PeerHandlersTest : public posted_test::PostedTest {
 protected:
  // What a device sends to invite this one to sync.
  static MsgDevice Inviting(const std::string& from, const std::string& sync) {
    MsgDevice d = Peer(from);
    MsgSync* s = AddMsgSync(&d, sync, ST_SHARED);
    s->set_perm(SP_RDWR);
    *s->mutable_creator() = Peer(from);
    return d;
  }
  void SetUp() override {
    PostedTest::SetUp();
    Config::SetDeviceUuid(kLocal);
    Config::SetAccount("account", "secret");
    Exec(std::string("UPDATE Device SET uuid = '") + kLocal + "' WHERE id = 0");
    harness_.reset(new handler_test::Harness("inproc://peer_handlers_test"));
    harness_->Add(MC_FIND_REQUEST, new FindHandler());
    harness_->Add(MC_FIND_FILE_REQUEST, new FindFileHandler());
    harness_->Add(MC_DEVICE_INFO_REQUEST, new DeviceInfoHandler());
    harness_->Add(MC_PUSH_DEVICE_INFO_REQUEST, new PushDeviceInfoHandler());
    harness_->Add(MC_ANNOUNCE_TOKEN_CHANGED_REQUEST, new AnnounceTokenChangedHandler());
    harness_->Add(MC_ANNOUNCE_EXIT_REQUEST, new AnnounceExitHandler());
    harness_->Add(MC_DEVICE_META_REQUEST, new DeviceMetaHandler());
    harness_->Add(MC_SHARE_SYNC_REQUEST, new ShareSyncHandler());
    harness_->Add(MC_PUSH_BACKUP_INFO_REQUEST, new PushBackupInfoHandler());
  }
  void TearDown() override {
    harness_.reset();
    SyncList::ClearCache();
    Config::SetBackupRoot("");
    PostedTest::TearDown();
  }

  err_t Ask(Request* request, Response* response, const std::string& as, bool encrypted,
            MsgEncryptLevel level = EL_NONE) {
    return harness_->Ask(request, response, as, encrypted, level);
  }

  int32_t AddDeviceRow(const std::string& uuid, bool mine) {
    int32_t id = AddDevice(uuid);
    if (!mine) Exec("UPDATE Device SET is_mine = 0 WHERE id = " + std::to_string(id));
    return id;
  }
  void AddTreeDatabase(const std::string& uuid) {
    auto tree = std::make_shared<TreeProvider>(uuid);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
  }
  void AddFileRow(const std::string& tree, const std::string& path, int64_t usn,
                  const std::string& remote_vclock = "") {
    ContentValues v;
    v.PutInt("type", 1);
    v.PutInt("status", 1);
    v.PutInt64("mtime", 1000);
    v.PutInt64("length", 1);
    v.PutInt64("usn", usn);
    v.PutString("sha1", "", false);
    v.PutInt("unix_attr", 0644);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", 7);
    if (!remote_vclock.empty()) v.PutBlob("remote_vclock", remote_vclock.data(), static_cast<int32_t>(remote_vclock.size()), true);
    v.PutStdString("path", path, true);
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(tree), v, 0), 0);
  }

  // A shared sync created here with a local tree holding rows /a1../a3 and
  // /b1, an account device's tree, and a foreign member with a tree.
  void MakeSharedSync(int32_t foreign_perm) {
    mine_id_ = AddDeviceRow(kMine, true);
    foreign_id_ = AddDeviceRow(kForeign, false);
    sync_id_ = AddSync(kSyncUuid, 3, 0, 3);
    local_tree_id_ = AddTree(kLocalTree, sync_id_, 0);
    mine_tree_id_ = AddTree(kMineTree, sync_id_, mine_id_);
    AddTree(kForeignTree, sync_id_, foreign_id_);
    ASSERT_EQ(ERR_SUCCESS, InsertShareSync(foreign_id_, sync_id_, foreign_perm));
    AddTreeDatabase(kLocalTree);
    ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(local_tree_id_, true));
  }

  MsgFindRequest FindBody(const std::string& device, const std::string& tree) {
    MsgFindRequest b;
    b.set_sync_uuid(kSyncUuid);
    b.set_remote_tree_uuid(kLocalTree);
    b.set_since(0);
    b.set_limit(10000);
    if (!device.empty()) b.set_device_uuid(device);
    if (!tree.empty()) b.set_local_tree_uuid(tree);
    return b;
  }

  std::unique_ptr<handler_test::Harness> harness_;
  int32_t mine_id_ = -1;
  int32_t foreign_id_ = -1;
  int32_t sync_id_ = -1;
  int32_t local_tree_id_ = -1;
  int32_t mine_tree_id_ = -1;
};

TEST_F(PeerHandlersTest, FindChecksWhoAsksAndForWhat) {
  MakeSharedSync(1);
  const int32_t stranger_id = AddDeviceRow(kStranger, false);
  (void)stranger_id;
  struct Case {
    const char* what;
    const char* head;
    std::string device;
    std::string tree;
    std::string sync_uuid;
    bool strict;
    const char* sync_sql;
    err_t want;
  } cases[] = {
      {"own device by uuid", kMine, kMine, "", kSyncUuid, false, nullptr, ERR_SUCCESS},
      {"own device by its tree", kMine, "", kMineTree, kSyncUuid, false, nullptr, ERR_SUCCESS},
      {"member with a share", kForeign, kForeign, kForeignTree, kSyncUuid, false, nullptr,
       ERR_SUCCESS},
      {"stranger naming a member's tree", kStranger, "", kForeignTree, kSyncUuid, false, nullptr,
       ERR_NONEXISTENT_TREE},
      {"stranger naming the asked tree", kStranger, kStranger, kLocalTree, kSyncUuid, false,
       nullptr, ERR_NONEXISTENT_TREE},
      {"stranger without a share", kStranger, kStranger, "", kSyncUuid, false, nullptr,
       ERR_NONEXISTENT_DEVICE},
      {"body names another device", kStranger, kMine, "", kSyncUuid, false, nullptr,
       ERR_NONEXISTENT_DEVICE},
      {"unknown device", "44444444-4444-4444-8444-444444444444",
       "44444444-4444-4444-8444-444444444444", "", kSyncUuid, false, nullptr,
       ERR_NONEXISTENT_DEVICE},
      {"no device and no tree", kMine, "", "", kSyncUuid, false, nullptr, ERR_NONEXISTENT_TREE},
      {"disconnected member", kForeign, kForeign, "", kSyncUuid, false,
       "UPDATE ShareSync SET sync_perm = 6", ERR_NONEXISTENT_DEVICE},
      {"wrong sync uuid", kMine, kMine, "", "aaaaaaaa-0000-4000-8000-0000000000ff", false,
       nullptr, ERR_SYNC_DIR_MISMATCH},
      {"strict on a read-only sync", kMine, kMine, "", kSyncUuid, true,
       "UPDATE Sync SET permission = 1", ERR_NONEXISTENT_SYNC},
      {"sync whose creator deleted it", kMine, kMine, "", kSyncUuid, false,
       "UPDATE Sync SET permission = 4", ERR_NONEXISTENT_SYNC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("UPDATE ShareSync SET sync_perm = 1");
    Exec("UPDATE Sync SET permission = 3");
    if (c.sync_sql != nullptr) Exec(c.sync_sql);
    EXPECT_EQ(c.want, CheckFindRequest(sync_id_, c.head, c.device, c.tree, c.sync_uuid, c.strict));
  }
}

TEST_F(PeerHandlersTest, FindFillsPagesPastRowsOutsideTheSyncListWithClocksCut) {
  MakeSharedSync(3);
  // Three trees in the sync: counters beyond them are dropped.
  const std::string blob("\x02\x00\x00\x00\x03\x00\x00\x00\x09\x00\x00\x00", 12);
  for (int i = 1; i <= 5; ++i) AddFileRow(kLocalTree, "/out" + std::to_string(i), i, blob);
  AddFileRow(kLocalTree, "/in/x", 6, blob);
  AddFileRow(kLocalTree, "/in/y", 7, blob);
  AddFileRow(kLocalTree, "/in/z", 8, blob);
  ASSERT_EQ(ERR_SUCCESS, SyncList::DelForTree(local_tree_id_));
  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(local_tree_id_, false));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(local_tree_id_, "/in"));

  FindRequest request;
  request.body() = FindBody(kMine, kMineTree);
  request.body().set_limit(2);
  FindResponse response;
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  const MsgRemoteMeta& meta = response.body().remote_meta();
  ASSERT_EQ(3, meta.uuids_size());
  EXPECT_EQ(kLocalTree, meta.uuids(0));
  EXPECT_EQ(kMineTree, meta.uuids(1));
  EXPECT_EQ(kForeignTree, meta.uuids(2));
  ASSERT_EQ(2, meta.stats_size());
  EXPECT_EQ("/in/x", meta.stats(0).path());
  EXPECT_EQ("/in/y", meta.stats(1).path());
  ASSERT_EQ(3, meta.stats(0).vclock_size());
  EXPECT_EQ(7, meta.stats(0).vclock(0));
  EXPECT_EQ(2, meta.stats(0).vclock(1));
  EXPECT_EQ(3, meta.stats(0).vclock(2));

  // Since the largest usn: an empty page with the whole uuid list.
  request.body().set_since(8);
  request.body().set_limit(-1);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  EXPECT_EQ(0, response.body().remote_meta().stats_size());
  EXPECT_EQ(3, response.body().remote_meta().uuids_size());

  // A removed tree is not found.
  Exec("UPDATE Tree SET status = 2 WHERE uuid = '" + std::string(kLocalTree) + "'");
  EXPECT_EQ(ERR_NONEXISTENT_TREE, Ask(&request, &response, kMine, false));
}

std::vector<std::pair<int32_t, int32_t>> g_caught_up;

// A find from a tree that fetched data of the asked tree since its last
// find asks, once, for a sync that brings this device's copy of its rows
// up to date; other finds ask for nothing. Every find from a tree is noted
// as that tree's device reading this one's rows.
TEST_F(PeerHandlersTest, AFindAfterAFetchFromHereAsksOnceForACatchUp) {
  MakeSharedSync(3);
  g_caught_up.clear();
  SetPairCatchUpHook([](int32_t local, int32_t remote) { g_caught_up.emplace_back(local, remote); });
  FindRequest request;
  FindResponse response;
  const int64_t before_ms = OsMonotonicMs();
  request.body() = FindBody(kMine, kMineTree);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  EXPECT_TRUE(g_caught_up.empty()) << "nothing was fetched";
  // The find itself is noted: the asker is reading this tree's rows.
  EXPECT_GE(LastPairFoundMs(local_tree_id_, mine_tree_id_), before_ms);

  NotePairServed(local_tree_id_, mine_tree_id_);
  request.body() = FindBody(kMine, "");
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  EXPECT_TRUE(g_caught_up.empty()) << "the find names no tree of the asker";
  request.body() = FindBody(kMine, kMineTree);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  ASSERT_EQ(1u, g_caught_up.size());
  EXPECT_EQ(std::make_pair(local_tree_id_, mine_tree_id_), g_caught_up[0]);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  EXPECT_EQ(1u, g_caught_up.size()) << "one catch-up per fetch";
  SetPairCatchUpHook(nullptr);
}

// The device that reads the tree's rows shows as syncing the pair until its
// find of them comes back empty: its sync has read every row.
TEST_F(PeerHandlersTest, AnEmptyPageEndsThePeersSyncAtOnce) {
  MakeSharedSync(3);
  AddFileRow(kLocalTree, "/a", 1);
  AddFileRow(kLocalTree, "/b", 2);
  FindRequest request;
  FindResponse response;
  request.body() = FindBody(kMine, kMineTree);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  ASSERT_EQ(2, response.body().remote_meta().stats_size());
  EXPECT_TRUE(PeerSyncsPair(local_tree_id_, mine_tree_id_,
                            LastPairFoundMs(local_tree_id_, mine_tree_id_)));
  request.body().set_since(2);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  ASSERT_EQ(0, response.body().remote_meta().stats_size());
  EXPECT_FALSE(PeerSyncsPair(local_tree_id_, mine_tree_id_,
                             LastPairFoundMs(local_tree_id_, mine_tree_id_)));
}

// A refresh of the tree held after its first batch of rows, until a find
// has been answered (or a minute has passed).
struct HeldRefresh {
  static void Hold() {
    std::unique_lock<std::mutex> lock(mu);
    if (held) return;
    held = true;
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::minutes(1), [] { return answered; });
    holding = false;
  }
  static std::mutex mu;
  static std::condition_variable cv;
  static bool held;
  static bool holding;
  static bool answered;
};
std::mutex HeldRefresh::mu;
std::condition_variable HeldRefresh::cv;
bool HeldRefresh::held = false;
bool HeldRefresh::holding = false;
bool HeldRefresh::answered = false;

// Another device's sync asks for the rows of a tree while a refresh of it
// runs: the answer goes out meanwhile, with the rows the refresh wrote so
// far, and does not wait for the refresh to end.
TEST_F(PeerHandlersTest, AFindIsAnsweredWhileARefreshOfTheTreeRuns) {
  MakeSharedSync(3);
  const std::string root = dir_ + "/tree";
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  const int files = kScanBatchSize + kScanBatchSize / 2;
  for (int i = 0; i < files; ++i) {
    std::ofstream(root + "/f" + std::to_string(i)) << i;
  }
  Exec("UPDATE Tree SET root = '" + root + "' WHERE id = " + std::to_string(local_tree_id_));
  ReplaceLiveTrees({local_tree_id_}, nullptr, nullptr);
  HeldRefresh::held = HeldRefresh::holding = HeldRefresh::answered = false;
  SetScanBatchHookForTest(&HeldRefresh::Hold);
  int32_t result = -1;
  std::thread refresh([&] {
    RefreshTask task(kLocalTree, root, local_tree_id_, SCAN_NORMAL,
                     [](const std::string&) { return false; });
    result = task.Run();
  });
  {
    std::unique_lock<std::mutex> lock(HeldRefresh::mu);
    HeldRefresh::cv.wait_for(lock, std::chrono::minutes(1), [] { return HeldRefresh::held; });
  }
  FindRequest request;
  request.body() = FindBody(kMine, kMineTree);
  FindResponse response;
  const err_t asked = Ask(&request, &response, kMine, false);
  bool during = false;
  {
    std::lock_guard<std::mutex> lock(HeldRefresh::mu);
    during = HeldRefresh::holding;
    HeldRefresh::answered = true;
    HeldRefresh::cv.notify_all();
  }
  refresh.join();
  SetScanBatchHookForTest(nullptr);
  ReplaceLiveTrees({}, nullptr, nullptr);
  EXPECT_EQ(ERR_SUCCESS, asked);
  EXPECT_TRUE(during);
  EXPECT_GT(response.body().remote_meta().stats_size(), 0);
  EXPECT_LT(response.body().remote_meta().stats_size(), files);
  // The refresh went on to its end.
  EXPECT_EQ(0, result);
  EXPECT_EQ(files, GetContentResolver()->QueryInt64BySelection(TreeFileUri(kLocalTree),
                                                               "count(*)", -1, nullptr));
}

TEST_F(PeerHandlersTest, FindFileGivesOneRowEvenRemovedAndRefusesBadPaths) {
  MakeSharedSync(3);
  AddFileRow(kLocalTree, "/doc", 1);
  Exec("UPDATE ShareSync SET sync_perm = 3");
  FindFileRequest request;
  request.body().set_sync_uuid(kSyncUuid);
  request.body().set_remote_tree_uuid(kLocalTree);
  request.body().set_device_uuid(kForeign);
  request.body().set_path("/doc");
  FindFileResponse response;
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kForeign, false));
  EXPECT_EQ("/doc", response.body().stat().path());
  EXPECT_EQ(0, response.body().stat().vclock_size());
  for (const char* path : {"/nothing", "/../doc", "doc"}) {
    SCOPED_TRACE(path);
    request.body().set_path(path);
    EXPECT_EQ(ERR_FILE_NOENT, Ask(&request, &response, kForeign, false));
  }
}

TEST_F(PeerHandlersTest, DeviceInfoNeedsTheAccountKeyUnlessItNamesASharedSync) {
  MakeSharedSync(1);
  AddSync("aaaaaaaa-0000-4000-8000-000000000002", 1, 0, 3);

  DeviceInfoRequest request;
  request.body().set_device_uuid(kForeign);
  DeviceInfoResponse response;
  EXPECT_EQ(ERR_PERMISSION_DENY, Ask(&request, &response, kForeign, false));

  // Under a shared sync's hash: only that sync, with the member's share.
  request.body().set_sync_uuid(kSyncUuid);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kForeign, false));
  ASSERT_EQ(1, response.body().device().syncs_size());
  EXPECT_EQ(kSyncUuid, response.body().device().syncs(0).uuid());
  EXPECT_EQ(SP_RDONLY, response.body().device().syncs(0).perm());
  EXPECT_EQ(kLocal, response.body().device().uuid());

  // A device that does not hold the sync (or that nobody knows) hears of no
  // such sync: neither its trees nor its roots.
  const char kNobody[] = "cccccccc-0000-4000-8000-0000000000cc";
  request.body().set_device_uuid(kNobody);
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, Ask(&request, &response, kNobody, false));
  request.body().clear_device_uuid();
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, Ask(&request, &response, "", false));
  Exec("UPDATE ShareSync SET sync_perm = " + std::to_string(SYNC_PERM_DISCONNECT));
  request.body().set_device_uuid(kForeign);
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, Ask(&request, &response, kForeign, false));
  Exec("UPDATE ShareSync SET sync_perm = 1");

  // A normal sync is never given by uuid.
  request.body().set_sync_uuid("aaaaaaaa-0000-4000-8000-000000000002");
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, Ask(&request, &response, kForeign, false));

  // Under the account key: every sync, answered under the key.
  request.body().clear_sync_uuid();
  request.body().set_device_uuid(kMine);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, true, EL_ENCRYPT_WITH_ACCOUNT));
  EXPECT_EQ(2, response.body().device().syncs_size());
}

TEST_F(PeerHandlersTest, PushedDescriptionsAreOwnOnlyUnderTheAccountKey) {
  PushDeviceInfoRequest request;
  PushDeviceInfoResponse response;
  MsgDevice& device = *request.body().mutable_device();

  // This device's own description: refused, nothing stored.
  device = Peer(kLocal);
  EXPECT_EQ(ERR_PERMISSION_DENY, Ask(&request, &response, kLocal, true, EL_ENCRYPT_WITH_ACCOUNT));
  // A description of a device other than the sender.
  device = Peer(kMine);
  EXPECT_EQ(ERR_PERMISSION_DENY, Ask(&request, &response, kStranger, true, EL_ENCRYPT_WITH_ACCOUNT));
  EXPECT_EQ("<none>", One("SELECT id FROM Device WHERE uuid = '" + std::string(kMine) + "'"));

  // In clear: stored, not the account's.
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  EXPECT_EQ("0", One("SELECT is_mine FROM Device WHERE uuid = '" + std::string(kMine) + "'"));
  // Under the key: the account's.
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, true, EL_ENCRYPT_WITH_ACCOUNT));
  EXPECT_EQ("1", One("SELECT is_mine FROM Device WHERE uuid = '" + std::string(kMine) + "'"));
  // In clear again: an own device stays own and keeps its name.
  device.set_name("renamed");
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  EXPECT_EQ("1|peer", One("SELECT is_mine, name FROM Device WHERE uuid = '" +
                          std::string(kMine) + "'"));
}

// A request acts for a device only under a proof that names this device as
// its recipient: one this device sent to another, played back to it, is not
// its own (it would skip every check of who asks), and one signed for no
// recipient acts for nobody where it would change or give anything. Only
// the requests sent to an address whose device is not known yet may name
// none.
TEST_F(PeerHandlersTest, ARequestPlayedBackToItsSignerOrSignedForNoRecipientActsForNobody) {
  MakeSharedSync(1);
  DeviceKey::Reset();
  ASSERT_TRUE(DeviceKey::Ready());
  // The account device's key is this process's own: requests in its name
  // are signed with it, as are this device's.
  ASSERT_TRUE(PinDeviceKey(kMine, DeviceKey::PublicKey()));
  struct Case {
    const char* what;
    const char* as;
    const char* recipient;
    err_t want;
  } cases[] = {
      {"this device's find, sent to whoever answered", kLocal, "", ERR_NONEXISTENT_DEVICE},
      {"this device's find, sent to another device", kLocal, kMine, ERR_NONEXISTENT_DEVICE},
      {"this device's find for itself", kLocal, kLocal, ERR_SUCCESS},
      {"an account device's find for no recipient", kMine, "", ERR_NONEXISTENT_DEVICE},
      {"an account device's find for this device", kMine, kLocal, ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FindRequest find;
    find.body() = FindBody(c.as, "");
    FindResponse found;
    EXPECT_EQ(c.want, harness_->AskProved(&find, &found, c.as, c.recipient, false,
                                          &CheckRequester));
  }

  // Its description pushed under the account key, for no recipient and
  // for this device.
  PushDeviceInfoRequest push;
  PushDeviceInfoResponse pushed;
  *push.body().mutable_device() = Peer(kMine);
  push.body().mutable_device()->set_name("renamed");
  EXPECT_EQ(ERR_PERMISSION_DENY, harness_->AskProved(&push, &pushed, kMine, "", true,
                                                     &CheckRequester, EL_ENCRYPT_WITH_ACCOUNT));
  EXPECT_NE("renamed", One("SELECT name FROM Device WHERE uuid = '" + std::string(kMine) + "'"));
  EXPECT_EQ(ERR_SUCCESS, harness_->AskProved(&push, &pushed, kMine, kLocal, true,
                                             &CheckRequester, EL_ENCRYPT_WITH_ACCOUNT));
  EXPECT_EQ("renamed", One("SELECT name FROM Device WHERE uuid = '" + std::string(kMine) + "'"));

  // An invitation of the member, for no recipient: refused.
  ASSERT_TRUE(PinDeviceKey(kForeign, DeviceKey::PublicKey()));
  ShareSyncRequest invite;
  ShareSyncResponse invited;
  *invite.body().mutable_device() = Inviting(kForeign, "aaaaaaaa-0000-4000-8000-0000000000f1");
  EXPECT_EQ(ERR_PERMISSION_DENY,
            harness_->AskProved(&invite, &invited, kForeign, "", false, &CheckRequester));
  EXPECT_EQ(ERR_SUCCESS,
            harness_->AskProved(&invite, &invited, kForeign, kLocal, false, &CheckRequester));

  // Asked at an address only: answered.
  DeviceMetaRequest meta;
  DeviceMetaResponse described;
  EXPECT_EQ(ERR_SUCCESS, harness_->AskProved(&meta, &described, kMine, "", false,
                                             &CheckRequester));
  DeviceInfoRequest info;
  DeviceInfoResponse info_reply;
  info.body().set_device_uuid(kMine);
  EXPECT_EQ(ERR_SUCCESS, harness_->AskProved(&info, &info_reply, kMine, "", true, &CheckRequester,
                                             EL_ENCRYPT_WITH_ACCOUNT));
  DeviceKey::Reset();
}

TEST_F(PeerHandlersTest, ExitIsTakenOnlyFromTheDeviceItself) {
  const int32_t id = AddDeviceRow(kMine, true);
  AnnounceExitRequest request;
  AnnounceExitResponse response;
  request.body().set_device_uuid(kMine);
  EXPECT_EQ(ERR_PERMISSION_DENY, Ask(&request, &response, kStranger, false));
  EXPECT_EQ("1", One("SELECT status FROM Device WHERE id = " + std::to_string(id)));
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  EXPECT_EQ("2", One("SELECT status FROM Device WHERE id = " + std::to_string(id)));
  // Already offline: still answered.
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
  request.body().set_device_uuid(kStranger);
  EXPECT_EQ(ERR_NONEXISTENT_DEVICE, Ask(&request, &response, kStranger, false));
}

TEST_F(PeerHandlersTest, TokenChangeDropsADeviceOnlyWhenItConfirms) {
  DeviceMetaResponse answer;
  *answer.body().mutable_device() = Peer(kMine);
  for (bool confirms : {false, true}) {
    SCOPED_TRACE(confirms);
    answer.body().set_token(confirms ? std::string(40, 'f') : Config::GetToken());
    worker_test::FakePeer peer(worker_test::FakePeer::ANSWER, kMine,
                               answer.body().SerializeAsString());
    Exec("DELETE FROM Device WHERE uuid = '" + std::string(kMine) + "'");
    const int32_t id = AddDeviceRow(kMine, true);
    Exec("UPDATE Device SET route_port = " + std::to_string(peer.port()) +
         " WHERE id = " + std::to_string(id));
    Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) VALUES (" +
         std::to_string(id) + ", '127.0.0.1', 0, -1)");
    AnnounceTokenChangedRequest request;
    AnnounceTokenChangedResponse response;
    request.body().set_device_uuid(kMine);
    request.body().set_new_token(std::string(40, 'f'));
    // Announced by someone else: not even asked.
    ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kStranger, false));
    EXPECT_EQ(0, peer.requests());
    ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, false));
    EXPECT_EQ(1, peer.requests());
    EXPECT_EQ(confirms ? "0" : "1", One("SELECT is_mine FROM Device WHERE id = " +
                                        std::to_string(id)));
    Exec("DELETE FROM DeviceIP");
  }
}

TEST_F(PeerHandlersTest, ShareInvitationStoresTheInviterAndRevivesOnlyItsSync) {
  ShareSyncRequest request;
  ShareSyncResponse response;
  MsgDevice& device = *request.body().mutable_device();
  device = Peer(kForeign);
  EXPECT_EQ(ERR_INVALID_MESSAGE, Ask(&request, &response, kForeign, false));

  // A removed sync of this device's own is not revived by a stranger.
  AddSync(kSyncUuid, 1, 0, 3, 2);
  MsgSync* s = AddMsgSync(&device, kSyncUuid, ST_SHARED);
  s->set_perm(SP_RDWR);
  *s->mutable_creator() = Peer(kForeign);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kForeign, false));
  EXPECT_EQ(kLocal, response.body().device().uuid());
  EXPECT_EQ("2", One("SELECT status FROM Sync WHERE uuid = '" + std::string(kSyncUuid) + "'"));
  EXPECT_EQ("0", One("SELECT is_mine FROM Device WHERE uuid = '" + std::string(kForeign) + "'"));

  // The inviter's own shared sync, removed here: live again.
  const char kOther[] = "aaaaaaaa-0000-4000-8000-000000000009";
  MsgSync* other = AddMsgSync(&device, kOther, ST_SHARED);
  other->set_perm(SP_RDWR);
  *other->mutable_creator() = Peer(kForeign);
  device.mutable_syncs()->SwapElements(0, 1);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kForeign, false));
  Exec("UPDATE Sync SET status = 2 WHERE uuid = '" + std::string(kOther) + "'");
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kForeign, false));
  EXPECT_EQ("1", One("SELECT status FROM Sync WHERE uuid = '" + std::string(kOther) + "'"));
}

// Invitations as strangers send them, each from an address of its own
// (127.0.0.x) over TCP, as the route port hands them to the handler.
class Inviters {
 public:
  // make: builds the description of device from inviting to sync.
  explicit Inviters(
      std::function<MsgDevice(const std::string& from, const std::string& sync)> make)
      : make_(std::move(make)) {}
  // 1 for 127.0.0.1.
  err_t Invite(int host, const std::string& from, const std::string& sync) {
    std::unique_ptr<handler_test::Harness>& h = harnesses_[host];
    if (h == nullptr) {
      const int32_t port = OsGetRandomTcpPort();
      h.reset(new handler_test::Harness(
          "tcp://127.0.0.1:" + std::to_string(port),
          "tcp://127.0.0." + std::to_string(host) + ":0;127.0.0.1:" + std::to_string(port)));
      h->Add(MC_SHARE_SYNC_REQUEST, new ShareSyncHandler());
    }
    ShareSyncRequest request;
    ShareSyncResponse response;
    *request.body().mutable_device() = make_(from, sync);
    return h->Ask(&request, &response, from, false);
  }

 private:
  std::function<MsgDevice(const std::string&, const std::string&)> make_;
  std::map<int, std::unique_ptr<handler_test::Harness>> harnesses_;
};

TEST_F(PeerHandlersTest, InvitationsWaitingForTheUserAreBoundedPerDevicePerAddressAndInAll) {
  Inviters inviters(Inviting);
  auto status = [&](const std::string& sync) {
    return One("SELECT status FROM Sync WHERE uuid = '" + sync + "'");
  };
  std::vector<std::string> syncs_of_stranger;
  for (int i = 0; i < kMaxPendingInvitationsPerDevice; ++i) {
    syncs_of_stranger.push_back(OsGenUuid());
    ASSERT_EQ(ERR_SUCCESS, inviters.Invite(20, kStranger, syncs_of_stranger.back())) << i;
  }
  const std::string extra = OsGenUuid();
  EXPECT_EQ(ERR_REFUSED, inviters.Invite(20, kStranger, extra));
  EXPECT_EQ("<none>", status(extra));
  // The same invitation again is no new one.
  EXPECT_EQ(ERR_SUCCESS, inviters.Invite(20, kStranger, syncs_of_stranger[0]));
  // One taken up (a tree of this device joins it) makes room at once, at
  // its device and at its address.
  const std::string taken = One("SELECT id FROM Sync WHERE uuid = '" + syncs_of_stranger[0] + "'");
  AddTree(OsGenUuid(), std::stoi(taken), 0);
  EXPECT_EQ(ERR_SUCCESS, inviters.Invite(20, kStranger, extra));
  // The address is full too, whatever uuid its device picks.
  const std::string devices = One("SELECT COUNT(*) FROM Device");
  const std::string fresh_device = OsGenUuid();
  EXPECT_EQ(ERR_REFUSED, inviters.Invite(20, fresh_device, OsGenUuid()));
  EXPECT_EQ("<none>", One("SELECT id FROM Device WHERE uuid = '" + fresh_device + "'"));
  EXPECT_EQ(devices, One("SELECT COUNT(*) FROM Device"));

  // Strangers at seven more addresses fill the total, then keep trying
  // with fresh uuids: 2,000 invitations in all.
  int sent = kMaxPendingInvitationsPerDevice + 3;
  for (int host = 21; sent < 2000; host = host == 27 ? 21 : host + 1) {
    inviters.Invite(host, OsGenUuid(), OsGenUuid());
    ++sent;
  }
  EXPECT_EQ(std::to_string(kMaxPendingInvitations),
            One("SELECT COUNT(*) FROM Sync WHERE type = 3 AND status = 1 AND id NOT IN "
                "(SELECT sync_id FROM Tree WHERE device_id = 0)"));
  // An invitation from a new address is still offered: the oldest of an
  // address that holds the most makes room.
  const std::string late = OsGenUuid();
  EXPECT_EQ(ERR_SUCCESS, inviters.Invite(40, OsGenUuid(), late));
  EXPECT_EQ("1", status(late));
  EXPECT_EQ("2", status(syncs_of_stranger[1]));
}

TEST_F(PeerHandlersTest, AnInvitationTheUserLeavesUnansweredExpires) {
  SetInvitationLifetimeMs(300);
  Inviters inviters(Inviting);
  const std::string old_one = OsGenUuid();
  ASSERT_EQ(ERR_SUCCESS, inviters.Invite(20, kStranger, old_one));
  const std::string answered = OsGenUuid();
  ASSERT_EQ(ERR_SUCCESS, inviters.Invite(20, kStranger, answered));
  AddTree(OsGenUuid(), std::stoi(One("SELECT id FROM Sync WHERE uuid = '" + answered + "'")), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const std::string new_one = OsGenUuid();
  ASSERT_EQ(ERR_SUCCESS, inviters.Invite(21, kForeign, new_one));
  EXPECT_EQ("2", One("SELECT status FROM Sync WHERE uuid = '" + old_one + "'"));
  EXPECT_EQ("1", One("SELECT status FROM Sync WHERE uuid = '" + answered + "'"));
  EXPECT_EQ("1", One("SELECT status FROM Sync WHERE uuid = '" + new_one + "'"));
  // Its sender may ask again; it is a new invitation then.
  EXPECT_EQ(ERR_SUCCESS, inviters.Invite(20, kStranger, old_one));
  EXPECT_EQ("1", One("SELECT status FROM Sync WHERE uuid = '" + old_one + "'"));
  SetInvitationLifetimeMs(kInvitationLifetimeMs);
}

// The invitations that wait are listed for the user with where each came
// from; refused, one or all, they end as expired ones do, and free their
// address's budget.
TEST_F(PeerHandlersTest, WaitingInvitationsAreListedAndTheUserRefusesOneOrAll) {
  Inviters inviters(Inviting);
  const std::string first = OsGenUuid(), second = OsGenUuid(), joined = OsGenUuid();
  ASSERT_EQ(ERR_SUCCESS, inviters.Invite(20, kStranger, first));
  ASSERT_EQ(ERR_SUCCESS, inviters.Invite(21, kForeign, second));
  ASSERT_EQ(ERR_SUCCESS, inviters.Invite(21, kForeign, joined));
  auto id_of = [&](const std::string& sync) {
    return std::stoi(One("SELECT id FROM Sync WHERE uuid = '" + sync + "'"));
  };
  AddTree(OsGenUuid(), id_of(joined), 0);
  auto listed = [] {
    std::vector<std::string> out;
    for (const PendingInvitation& p : ListPendingInvitations()) {
      out.push_back(p.sync_uuid + "@" + p.address);
    }
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{first + "@127.0.0.20", second + "@127.0.0.21"}), listed());
  const std::vector<PendingInvitation> all = ListPendingInvitations();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(id_of(first), all[0].sync_id);
  EXPECT_EQ(SYNC_PERM_RDWR, all[0].perm);
  EXPECT_EQ(One("SELECT id FROM Device WHERE uuid = '" + std::string(kStranger) + "'"),
            std::to_string(all[0].creator_id));

  // One refused: only it ends, and only once.
  EXPECT_TRUE(RefusePendingInvitations(id_of(second)));
  EXPECT_EQ("2", One("SELECT status FROM Sync WHERE uuid = '" + second + "'"));
  EXPECT_FALSE(RefusePendingInvitations(id_of(second)));
  EXPECT_FALSE(RefusePendingInvitations(id_of(joined)));
  EXPECT_EQ(std::vector<std::string>{first + "@127.0.0.20"}, listed());

  // An address that filled its budget, refused all at once: every waiting
  // invitation ends, the one taken up stays, and the address may invite
  // again.
  for (int i = 1; i < kMaxPendingInvitationsPerAddress; ++i) {
    ASSERT_EQ(ERR_SUCCESS, inviters.Invite(20, OsGenUuid(), OsGenUuid())) << i;
  }
  ASSERT_EQ(ERR_REFUSED, inviters.Invite(20, OsGenUuid(), OsGenUuid()));
  EXPECT_TRUE(RefusePendingInvitations(-1));
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ("2", One("SELECT status FROM Sync WHERE uuid = '" + first + "'"));
  EXPECT_EQ("1", One("SELECT status FROM Sync WHERE uuid = '" + joined + "'"));
  const std::string again = OsGenUuid();
  EXPECT_EQ(ERR_SUCCESS, inviters.Invite(20, OsGenUuid(), again));
  EXPECT_EQ(std::vector<std::string>{again + "@127.0.0.20"}, listed());
}

TEST_F(PeerHandlersTest, BackupInvitationNeedsTheKeyOneBackupAndASafeRoot) {
  const std::string backups = dir_ + "/backups";
  Config::SetBackupRoot(backups);
  const std::string tree_root = backups + "/tree";
  ASSERT_EQ(0, mkdir(backups.c_str(), 0700));
  ASSERT_EQ(0, mkdir(tree_root.c_str(), 0700));
  const int32_t sync = AddSync("aaaaaaaa-0000-4000-8000-0000000000a1", 1, 0, 3);
  AddTree("bbbbbbbb-0000-4000-8000-0000000000a1", sync, 0, 1, 0, tree_root);

  auto make = [&](PushBackupInfoRequest* r, int syncs, MsgSyncType type, const std::string& root,
                  int first = 0) {
    r->body().Clear();
    MsgDevice* d = r->body().mutable_device();
    *d = Peer(kMine);
    for (int i = first; i < first + syncs; ++i) {
      MsgSync* s = AddMsgSync(d, "aaaaaaaa-0000-4000-8000-00000000b00" + std::to_string(i), type);
      AddMsgTree(s, "bbbbbbbb-0000-4000-8000-00000000b00" + std::to_string(i), "/src");
    }
    if (!root.empty()) r->body().set_root(root);
  };
  PushBackupInfoRequest request;
  PushBackupInfoResponse response;
  struct Case {
    const char* what;
    int syncs;
    MsgSyncType type;
    std::string root;
    bool encrypted;
    err_t want;
  } cases[] = {
      {"in clear", 1, ST_BACKUP, "", false, ERR_PERMISSION_DENY},
      {"two syncs", 2, ST_BACKUP, "", true, ERR_INVALID_MESSAGE},
      {"a normal sync", 1, ST_NORMAL, "", true, ERR_INVALID_MESSAGE},
      {"relative root", 1, ST_BACKUP, "backup", true, ERR_INVALID_PATH},
      {"root with dots", 1, ST_BACKUP, backups + "/x/../y", true, ERR_INVALID_PATH},
      {"a tree's root", 1, ST_BACKUP, tree_root, true, ERR_INVALID_PATH},
      {"inside a tree", 1, ST_BACKUP, tree_root + "/in", true, ERR_INVALID_PATH},
      {"with a NUL", 1, ST_BACKUP, backups + std::string("/a\0b", 4), true, ERR_INVALID_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(&request, c.syncs, c.type, c.root);
    EXPECT_EQ(c.want, Ask(&request, &response, kMine, c.encrypted,
                          c.encrypted ? EL_ENCRYPT_WITH_ACCOUNT : EL_NONE));
  }
  EXPECT_EQ("<none>", One("SELECT id FROM Device WHERE uuid = '" + std::string(kMine) + "'"));

  // A good root beneath the backup root, with a missing folder above it:
  // one target tree there, the same one for a repeated invitation. Creating
  // a tree starts its watch.
  handler_test::MonitorRunning monitor;
  const std::string root = backups + "/from peer/target";
  make(&request, 1, ST_BACKUP, root);
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, true, EL_ENCRYPT_WITH_ACCOUNT));
  ASSERT_EQ(1, response.body().device().syncs_size());
  ASSERT_EQ(1, response.body().device().syncs(0).trees_size());
  const MsgTree first = response.body().device().syncs(0).trees(0);
  EXPECT_EQ(root, first.root());
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, true, EL_ENCRYPT_WITH_ACCOUNT));
  EXPECT_EQ(first.uuid(), response.body().device().syncs(0).trees(0).uuid());
  EXPECT_EQ("1", One("SELECT COUNT(*) FROM Tree WHERE device_id = 0 AND backup_type = 2"));
  EXPECT_EQ("1", One("SELECT is_mine FROM Device WHERE uuid = '" + std::string(kMine) + "'"));
}

TEST_F(PeerHandlersTest, BackupInvitationRootOutsideTheBackupRootIsGeneratedThere) {
  const std::string backups = dir_ + "/backups";
  const std::string outside = dir_ + "/outside";
  Config::SetBackupRoot(backups);
  ASSERT_EQ(0, mkdir(backups.c_str(), 0700));
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  ASSERT_EQ(0, symlink(outside.c_str(), (backups + "/link").c_str()));
  handler_test::MonitorRunning monitor;
  // Each case is a new backup; the device also announces a backup root of
  // its own that is no folder of ours.
  struct Case {
    const char* what;
    std::string root;
    std::string unmade;
  } cases[] = {
      {"a hidden folder beside it", dir_ + "/.ssh", dir_ + "/.ssh"},
      {"a system folder", "/proc/yaltor-test", ""},
      {"the backup root itself", backups, ""},
      {"a sibling sharing its prefix", backups + "-x/t", backups + "-x"},
      {"through a link beneath it", backups + "/link/t", outside + "/t"},
      {"the link itself", backups + "/link", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PushBackupInfoRequest request;
    PushBackupInfoResponse response;
    MsgDevice* d = request.body().mutable_device();
    *d = Peer(kMine);
    d->set_backup_root(dir_ + "/.ssh");
    const std::string id = std::to_string(n);
    MsgSync* s = AddMsgSync(d, "aaaaaaaa-0000-4000-8000-00000000c00" + id, ST_BACKUP);
    AddMsgTree(s, "bbbbbbbb-0000-4000-8000-00000000c00" + id, "/src");
    request.body().set_root(c.root);
    ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kMine, true, EL_ENCRYPT_WITH_ACCOUNT));
    ASSERT_EQ(1, response.body().device().syncs(0).trees_size());
    const std::string want =
        backups + "/peer/shared things" + (n == 0 ? std::string() : "_" + std::to_string(n));
    EXPECT_EQ(want, response.body().device().syncs(0).trees(0).root());
    struct stat st;
    EXPECT_EQ(0, lstat(want.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (!c.unmade.empty()) EXPECT_NE(0, lstat(c.unmade.c_str(), &st));
    ++n;
  }
  EXPECT_EQ(std::to_string(n),
            One("SELECT COUNT(*) FROM Tree WHERE device_id = 0 AND backup_type = 2 AND root LIKE '" +
                backups + "/peer/%'"));
}

TEST_F(PeerHandlersTest, DeviceMetaGivesIdentityAndToken) {
  DeviceMetaRequest request;
  DeviceMetaResponse response;
  ASSERT_EQ(ERR_SUCCESS, Ask(&request, &response, kStranger, false));
  EXPECT_EQ(kLocal, response.body().device().uuid());
  EXPECT_EQ(0, response.body().device().syncs_size());
  EXPECT_EQ(Config::GetToken(), response.body().token());
}

}  // namespace
}  // namespace yt
