#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/facade/kernel_test_support.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/os_file.h"
#include "kernel/worker/handler_test_support.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace kernel_test {
namespace {

class KernelOperationsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(ERR_SUCCESS, Start());
  }
  int32_t NewSyncWithTree(const std::string& folder, int32_t* tree_id) {
    SyncInfo sync;
    EXPECT_EQ(ERR_SUCCESS, kernel_->CreateSync("docs", &sync));
    TreeInfo tree;
    EXPECT_EQ(ERR_SUCCESS, kernel_->CreateTree(sync.sync_id, MakeDir(folder).c_str(), &tree));
    *tree_id = tree.tree_id;
    return sync.sync_id;
  }
  // A device of another account, known here.
  int32_t AddForeignDevice(const char* uuid) {
    ContentValues v;
    v.PutString("uuid", uuid, false);
    v.PutString("name", "friend", false);
    v.PutInt("route_port", 1);
    v.PutInt("data_port", 2);
    v.PutInt("status", 1);
    v.PutInt("type", 2);
    v.PutInt("is_mine", 0);
    return GetContentResolver()->Insert(DeviceUri(), v, 0);
  }
  // A device at one address of 127.0.0.0/8 with its route port.
  int32_t AddDeviceAt(const char* uuid, const char* name, bool mine, const char* address,
                      int32_t route_port, int32_t data_port = 2) {
    ContentValues d;
    d.PutString("uuid", uuid, false);
    d.PutString("name", name, false);
    d.PutInt("route_port", route_port);
    d.PutInt("data_port", data_port);
    d.PutInt("status", 1);
    d.PutInt("type", 2);
    d.PutInt("is_mine", mine ? 1 : 0);
    const int32_t device = GetContentResolver()->Insert(DeviceUri(), d, 0);
    if (device <= 0) return device;
    ContentValues ip;
    ip.PutInt("device_id", device);
    ip.PutString("ip", address, false);
    ip.PutInt("is_ipv6", 0);
    ip.PutInt64("earliest_no_response_time", -1);
    return GetContentResolver()->Insert(DeviceIPUri(), ip, 0) > 0 ? device : -1;
  }
  int32_t AddRemoteTree(int32_t sync_id, int32_t device_id, int32_t backup_type = 0) {
    ContentValues v;
    v.PutStdString("uuid", OsGenUuid(), true);
    v.PutString("root", "/far", false);
    v.PutInt("device_id", device_id);
    v.PutInt("sync_id", sync_id);
    v.PutInt("status", 1);
    v.PutInt64("last_find", -1);
    v.PutInt("backup_type", backup_type);
    return GetContentResolver()->Insert(TreeUri(), v, 0);
  }
  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }
  static void AddFileRow(const std::string& tree_uuid, const std::string& path, int type) {
    ContentValues v;
    v.PutInt("type", type);
    v.PutInt("status", 1);
    v.PutInt64("mtime", 1);
    v.PutInt64("length", 1);
    v.PutInt64("usn", 1);
    v.PutString("sha1", "", false);
    v.PutInt("unix_attr", 0);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", 0);
    v.PutStdString("path", path, true);
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(tree_uuid), v, 0), 0);
  }
};

TEST_F(KernelOperationsTest, SettingsAndPorts) {
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetSyncInterval(600));
  EXPECT_EQ(600, kernel_->GetSyncInterval());
  EXPECT_EQ(discover_port_, kernel_->GetDiscoverPort());
  EXPECT_EQ(0, kernel_->GetTransferThreadCount());
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetTransferThreadCount(9));
  EXPECT_EQ(0, kernel_->GetUploadLimit());
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetDownloadLimit(9));
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetDeviceName("laptop"));
  EXPECT_EQ("laptop", kernel_->GetDeviceName());
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetDownloadCacheVolume(1000));
  EXPECT_EQ(1000, kernel_->GetDownloadCacheVolume());
  EXPECT_EQ(0, kernel_->GetDownloadCacheAmount());

  // Ports at their value are no-ops, even though this kernel holds them.
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetRoutePort(kernel_->GetRoutePort()));
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetDataPort(kernel_->GetDataPort()));
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetDiscoverPort(kernel_->GetDiscoverPort()));
  EXPECT_EQ(ERR_INVALID_PORT, kernel_->SetRoutePort(80));
  int32_t taken = FreePort(true);
  OsTcpSocket holder("tcp://*:" + std::to_string(taken));
  ASSERT_EQ(0, holder.Bind());
  int32_t route = kernel_->GetRoutePort();
  EXPECT_EQ(ERR_ADDRESS_IN_USE, kernel_->SetRoutePort(taken));
  EXPECT_EQ(route, kernel_->GetRoutePort());
  int32_t fresh = FreePort(true);
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetRoutePort(fresh));
  EXPECT_EQ(fresh, kernel_->GetRoutePort());
  EXPECT_EQ(ERR_ADDRESS_IN_USE, kernel_->SetDataPort(taken));
  fresh = FreePort(true);
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetDataPort(fresh));
  EXPECT_EQ(fresh, kernel_->GetDataPort());
  EXPECT_EQ(fresh, GetContentResolver()->QueryInt(DeviceUri(), "data_port", -1, "id = 0"));
  fresh = FreePort(false);
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetDiscoverPort(fresh));
  EXPECT_EQ(fresh, kernel_->GetDiscoverPort());

  // A new account keeps the password every caller passes: the empty one.
  std::string token = Config::GetToken();
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetAccount("other phrase", ""));
  EXPECT_EQ("other phrase", kernel_->GetAccountName());
  EXPECT_NE(token, Config::GetToken());
}

TEST_F(KernelOperationsTest, AChangedAccountIsAnnouncedToTheAccountsDevices) {
  // Another device of this account, known at an address of its own.
  const char kMine[] = "11111111-1111-4111-8111-111111111111";
  handler_test::CapturePeer peer(kMine, "127.0.0.2");
  ASSERT_GT(AddDeviceAt(kMine, "desk", true, "127.0.0.2", peer.port()), 0);
  auto announcements = [&peer] {
    std::vector<MsgAnnounceTokenChangedRequest> out;
    for (const handler_test::CapturePeer::Got& g : peer.got()) {
      if (g.head.code() != MC_ANNOUNCE_TOKEN_CHANGED_REQUEST) continue;
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(g.body));
    }
    return out;
  };

  // The same account again changes nothing and announces nothing; a new
  // one reaches the device with this device's new token.
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetAccount(kPassphrase, ""));
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetAccount("other phrase", ""));
  for (int i = 0; i < 1000 && announcements().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<MsgAnnounceTokenChangedRequest> got = announcements();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Config::GetDeviceUuid(), got[0].device_uuid());
  EXPECT_EQ(Config::GetToken(), got[0].new_token());
}

TEST_F(KernelOperationsTest, SyncsTreesAndFavourites) {
  // The tree is scanned as soon as it exists; the test waits for its rows.
  MakeDir("docs");
  const char* folders[] = {"docs/a_b", "docs/axb", "docs/A_B", "docs/a_bc"};
  for (const char* f : folders) {
    MakeDir(f);
    Touch(home_ + "/" + f + "/f");
  }
  SyncInfo created;
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateSync("docs", &created));
  int32_t sync = created.sync_id;
  TreeInfo info;
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateTree(sync, (home_ + "/docs").c_str(), &info));
  int32_t tree = info.tree_id;
  ASSERT_EQ(ERR_SUCCESS, kernel_->QueryTreeInfo(tree, &info));
  EXPECT_EQ(home_ + "/docs", info.root);
  EXPECT_TRUE(info.is_local);
  // Root checks: relative, the same root, and a folder inside it.
  EXPECT_EQ(ERR_INVALID_PATH, kernel_->CreateTree(sync, "docs", &info));
  EXPECT_EQ(ERR_EXISTING_TREE, kernel_->CreateTree(sync, (home_ + "/docs").c_str(), &info));
  EXPECT_EQ(ERR_NESTED_TREE, kernel_->CreateTree(sync, (home_ + "/docs/axb").c_str(), &info));
  // Links are resolved first: a link to '/', the data folder, a folder
  // inside it, and this tree or a folder in it reached through a link.
  ASSERT_EQ(0, symlink("/", (home_ + "/to_root").c_str()));
  ASSERT_EQ(0, symlink(data_.c_str(), (home_ + "/to_data").c_str()));
  ASSERT_EQ(0, symlink((home_ + "/docs").c_str(), (home_ + "/to_docs").c_str()));
  const struct {
    std::string root;
    err_t want;
  } refused[] = {
      {home_ + "/to_root", ERR_INVALID_PATH},
      {home_ + "/to_data", ERR_INVALID_PATH},
      {data_ + "/Database", ERR_INVALID_PATH},
      {home_ + "/to_data/Database", ERR_INVALID_PATH},
      {home_ + "/to_docs", ERR_NESTED_TREE},
      {home_ + "/to_docs/axb", ERR_NESTED_TREE},
  };
  BackupInfo backup;
  for (const auto& c : refused) {
    EXPECT_EQ(c.want, kernel_->CreateTree(sync, c.root.c_str(), &info)) << c.root;
    EXPECT_EQ(c.want, kernel_->CreateBackup("b", c.root.c_str(), &backup)) << c.root;
  }

  EXPECT_FALSE(kernel_->HasFavorite(tree));
  ASSERT_EQ(ERR_SUCCESS, kernel_->AddFavorite(tree, "/a_b"));
  EXPECT_EQ(ERR_EXISTING_FAVOURITE, kernel_->AddFavorite(tree, "/a_b"));
  EXPECT_EQ(ERR_EXISTING_FAVOURITE, kernel_->AddFavorite(tree, "/a_b/c"));
  EXPECT_EQ(ERR_INVALID_PATH, kernel_->AddFavorite(tree, "a"));
  EXPECT_TRUE(kernel_->HasFavorite(tree));
  EXPECT_EQ(1, kernel_->IsFavorite(tree, "/a_b"));
  EXPECT_EQ(2, kernel_->IsFavorite(tree, "/a_b/c"));
  EXPECT_EQ(0, kernel_->IsFavorite(tree, "/"));
  EXPECT_EQ(0, kernel_->IsFavorite(tree, "a_b"));
  EXPECT_EQ(ERR_NONEXISTENT_FAVOURITE, kernel_->DelFavorite(tree, "/axb"));

  // Removing a favourite removes exactly that folder and its rows: names
  // that a pattern would match ('_', other case, a longer name) stay.
  const std::vector<std::string> kept = {"/A_B", "/A_B/f", "/a_bc", "/a_bc/f", "/axb", "/axb/f"};
  auto normal_rows = [&info] {
    std::vector<std::string> paths;
    const char* const cols[] = {"path"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->Query(TreeFileUri(info.uuid), cols, 1, "status = 1 ORDER BY path");
    while (c->MoveToNext()) paths.push_back(c->GetString(0));
    return paths;
  };
  for (int i = 0; i < 3000 && normal_rows().size() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(8u, normal_rows().size());
  ASSERT_EQ(ERR_SUCCESS, kernel_->DelFavorite(tree, "/a_b"));
  EXPECT_FALSE(OsExists(home_ + "/docs/a_b"));
  EXPECT_TRUE(OsExists(home_ + "/docs/axb/f"));
  EXPECT_TRUE(OsExists(home_ + "/docs/A_B/f"));
  EXPECT_TRUE(OsExists(home_ + "/docs/a_bc/f"));
  EXPECT_EQ(kept, normal_rows());
  // The whole tree: the root stays, empty, with no rows.
  ASSERT_EQ(ERR_SUCCESS, kernel_->AddFavorite(tree, "/"));
  ASSERT_EQ(ERR_SUCCESS, kernel_->DelFavorite(tree, "/"));
  EXPECT_TRUE(OsDirExists(home_ + "/docs"));
  EXPECT_FALSE(OsExists(home_ + "/docs/axb"));
  EXPECT_TRUE(normal_rows().empty());

  // A new root empties the rows; the same root changes nothing.
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetTreeRoot(tree, (home_ + "/docs").c_str()));
  std::string moved = MakeDir("moved");
  AddFileRow(info.uuid, "/x", 1);
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetTreeRoot(tree, moved.c_str()));
  EXPECT_EQ(0, GetContentResolver()->QueryInt(TreeFileUri(info.uuid), "count(*)", -1, nullptr));

  std::string blob;
  EXPECT_EQ(ERR_SUCCESS, kernel_->ExportSync(sync, &blob));
  SyncInfo si;
  EXPECT_EQ(ERR_INVALID_SYNC_BLOB, kernel_->ImportSync("\xff\xff", &si));
  EXPECT_EQ(ERR_SUCCESS, kernel_->SyncOnce(sync));
  std::vector<FileInfo> files;
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, kernel_->ListSync(sync, "/", &files));

  TreeStatus status;
  EXPECT_EQ(ERR_SUCCESS, kernel_->QueryTreeStatus(-1, &status));
  EXPECT_EQ(ERR_SUCCESS, kernel_->QueryTreeStatus(tree, &status));
  int32_t remote = AddRemoteTree(sync, AddForeignDevice("bbbbbbbb-0000-0000-0000-000000000001"));
  EXPECT_EQ(ERR_NONEXISTENT_TREE, kernel_->QueryTreeStatus(remote, &status));
  TreePairStatus pair;
  EXPECT_EQ(ERR_SUCCESS, kernel_->QueryTreePairStatus(tree, remote, &pair));
  EXPECT_EQ(ERR_NONEXISTENT_TREE, kernel_->QueryTreePairStatus(remote, tree, &pair));

  ASSERT_EQ(ERR_SUCCESS, kernel_->DestroyTree(tree));
  EXPECT_EQ(ERR_NONEXISTENT_TREE, kernel_->QueryTreeInfo(tree, &info));
  ASSERT_EQ(ERR_SUCCESS, kernel_->DestroySync(sync));
  EXPECT_NE(ERR_SUCCESS, kernel_->DestroySync(sync));
}

class CountingListener : public IEventListener {
 public:
  void NotifySyncModify() override { ++sync_modified; }
  void NotifyBackupModify() override { ++backup_modified; }
  std::atomic<int> sync_modified{0};
  std::atomic<int> backup_modified{0};
};

// The desktop's lists come from the query cache, which follows the tables
// and tells the listener after each rebuild.
TEST_F(KernelTest, ListsFollowTheTablesAndTellTheListener) {
  ASSERT_EQ(ERR_SUCCESS, kernel_->Initialize(data_.c_str(), kPassphrase, "", backup_.c_str()));
  CountingListener listener;
  ASSERT_EQ(ERR_SUCCESS, kernel_->Startup(data_.c_str(), FreePort(false), &listener, nullptr));
  SyncInfo sync;
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateSync("docs", &sync));
  SyncInfo cached;
  // A sync without a tree is not listed.
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, kernel_->QuerySyncInfo(sync.sync_id, &cached));
  TreeInfo tree;
  int before = listener.sync_modified.load();
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateTree(sync.sync_id, MakeDir("docs").c_str(), &tree));
  bool listed = false;
  for (int i = 0; i < 3000 && !listed; ++i) {
    listed = kernel_->QuerySyncInfo(sync.sync_id, &cached) == ERR_SUCCESS;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listed);
  EXPECT_EQ("docs", cached.name);
  ASSERT_EQ(1u, cached.trees.size());
  EXPECT_EQ(tree.tree_id, cached.trees[0].tree_id);
  std::vector<SyncInfo> all;
  ASSERT_EQ(ERR_SUCCESS, kernel_->QuerySyncInfo(&all));
  EXPECT_EQ(1u, all.size());
  // One rebuild tells of the syncs, then of the backups: wait for both.
  for (int i = 0; i < 3000 && (listener.sync_modified.load() <= before ||
                               listener.backup_modified.load() == 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(listener.sync_modified.load(), before);
  EXPECT_GT(listener.backup_modified.load(), 0);
  BackupInfo backup;
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateBackup("pics", MakeDir("pics").c_str(), &backup));
  BackupInfo cached_backup;
  bool backup_listed = false;
  for (int i = 0; i < 3000 && !backup_listed; ++i) {
    backup_listed = kernel_->QueryBackupInfo(backup.backup_id, &cached_backup) == ERR_SUCCESS;
    if (!backup_listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(backup_listed);
  EXPECT_EQ("pics", cached_backup.name);
  kernel_->Shutdown();
}

TEST_F(KernelOperationsTest, SyncModesEnablingAndCreator) {
  int32_t tree = -1;
  int32_t sync = NewSyncWithTree("docs", &tree);
  int32_t device = AddForeignDevice("bbbbbbbb-0000-0000-0000-000000000001");
  int32_t remote = AddRemoteTree(sync, device);
  EXPECT_EQ(ERR_NONEXISTENT_TREE, kernel_->DisableSync(remote));
  EXPECT_EQ(ERR_NONEXISTENT_TREE, kernel_->EnableSync(9999));
  ASSERT_EQ(ERR_SUCCESS, kernel_->DisableSync(tree));
  EXPECT_EQ(0, GetContentResolver()->QueryInt(TreeUri(), "is_enabled", -1, "id = %d", tree));
  ASSERT_EQ(ERR_SUCCESS, kernel_->EnableSync(tree));

  int32_t mode = -1;
  int32_t time = -1;
  ASSERT_EQ(ERR_SUCCESS, kernel_->GetSyncMode(tree, remote, &mode, &time));
  EXPECT_EQ(SYNC_MODE_AUTO, mode);
  EXPECT_EQ(ERR_NONEXISTENT_TREE, kernel_->SetSyncMode(tree, 9999, SYNC_MODE_MANUAL, 0));
  EXPECT_EQ(ERR_NONEXISTENT_TREE, kernel_->SetSyncMode(remote, tree, SYNC_MODE_MANUAL, 0));
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetSyncMode(tree, remote, SYNC_MODE_MANUAL, 0));
  EXPECT_TRUE(IsTreePairAborted(tree, remote));
  ASSERT_EQ(ERR_SUCCESS, kernel_->GetSyncMode(tree, remote, &mode, &time));
  EXPECT_EQ(SYNC_MODE_MANUAL, mode);
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetSyncMode(tree, remote, SYNC_MODE_AUTO, 0));
  EXPECT_FALSE(IsTreePairAborted(tree, remote));

  EXPECT_EQ(ERR_SYNC_HAS_CREATOR, kernel_->SetLocalDeviceAsCreator(sync));
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, kernel_->SetLocalDeviceAsCreator(9999));
  // A sync without a known creator: this device takes it and grants the
  // devices of other accounts holding its trees by their trees' state.
  ContentValues v;
  v.PutInt("device_id", -1);
  ASSERT_EQ(1, GetContentResolver()->Update(SyncUri(), v, "id = %d", sync));
  int32_t gone = AddForeignDevice("bbbbbbbb-0000-0000-0000-000000000002");
  int32_t gone_tree = AddRemoteTree(sync, gone);
  ContentValues removed;
  removed.PutInt("status", 2);
  ASSERT_EQ(1, GetContentResolver()->Update(TreeUri(), removed, "id = %d", gone_tree));
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetLocalDeviceAsCreator(sync));
  int32_t perm = 0;
  EXPECT_EQ(ERR_SUCCESS, kernel_->GetShareSyncPerm(device, sync, &perm));
  EXPECT_EQ(SYNC_PERM_RDWR, perm);
  EXPECT_EQ(ERR_SUCCESS, kernel_->GetShareSyncPerm(gone, sync, &perm));
  EXPECT_EQ(SYNC_PERM_CREATOR_DELETE, perm);
  EXPECT_EQ(14, kernel_->GetVersion());
}

TEST_F(KernelOperationsTest, SharePermissions) {
  int32_t tree = -1;
  int32_t sync = NewSyncWithTree("docs", &tree);
  int32_t device = AddForeignDevice("bbbbbbbb-0000-0000-0000-000000000001");
  int32_t remote = AddRemoteTree(sync, device);
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(device, sync, SYNC_PERM_RDWR));
  EXPECT_EQ(ERR_NONEXISTENT_DEVICE, kernel_->SetShareSyncPerm(0, sync, SYNC_PERM_RDONLY));
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, kernel_->SetShareSyncPerm(device, 9999, SYNC_PERM_RDONLY));
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetShareSyncPerm(device, sync, SYNC_PERM_RDWR));
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetShareSyncPerm(device, sync, SYNC_PERM_RDONLY));
  int32_t perm = 0;
  ASSERT_EQ(ERR_SUCCESS, kernel_->GetShareSyncPerm(device, sync, &perm));
  EXPECT_EQ(SYNC_PERM_RDONLY, perm);
  // Disconnecting removes the device's trees; a disconnected device gets
  // no permission back.
  ASSERT_EQ(ERR_SUCCESS, kernel_->DisconnectShareSyncDevice(device, sync));
  EXPECT_EQ(2, GetContentResolver()->QueryInt(TreeUri(), "status", -1, "id = %d", remote));
  EXPECT_EQ(ERR_SHARE_SYNC_DISCONNECTED, kernel_->SetShareSyncPerm(device, sync, SYNC_PERM_RDWR));
  // Only a device that received the sync can leave it.
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, kernel_->DisconnectShareSync(sync));
  ContentValues received;
  received.PutInt("type", SYNC_TYPE_SHARED);
  received.PutInt("device_id", device);
  ASSERT_EQ(1, GetContentResolver()->Update(SyncUri(), received, "id = %d", sync));
  EXPECT_EQ(ERR_NOT_SYNC_CREATOR, kernel_->SetShareSyncPerm(device, sync, SYNC_PERM_RDONLY));
  ASSERT_EQ(ERR_SUCCESS, kernel_->DisconnectShareSync(sync));
  EXPECT_EQ(SYNC_PERM_DISCONNECT,
            GetContentResolver()->QueryInt(SyncUri(), "permission", -1, "id = %d", sync));
  EXPECT_EQ(2, GetContentResolver()->QueryInt(TreeUri(), "status", -1, "id = %d", tree));
  EXPECT_EQ(ERR_SUCCESS, kernel_->DisconnectShareSync(sync));
  int32_t discover_id = -1;
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, kernel_->StartupDiscoverDevice(9999, &discover_id));
  EXPECT_EQ(ERR_NONEXISTENT_DISCOVER_ID, kernel_->ShareSync(4242, 0, 3));
}

TEST_F(KernelOperationsTest, Backups) {
  BackupInfo backup;
  EXPECT_EQ(ERR_INVALID_PATH, kernel_->CreateBackup("b", "photos", &backup));
  int32_t tree = -1;
  NewSyncWithTree("docs", &tree);
  EXPECT_EQ(ERR_EXISTING_TREE, kernel_->CreateBackup("b", (home_ + "/docs").c_str(), &backup));
  std::string photos = MakeDir("photos");
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateBackup("pics", photos.c_str(), &backup));
  EXPECT_EQ("pics", backup.name);
  BackupInfo again;
  EXPECT_EQ(ERR_BACKUP_SRC_EXISTS, kernel_->CreateBackup("x", photos.c_str(), &again));
  EXPECT_EQ(backup.backup_id, again.backup_id);

  // A target on this device, in a folder under the backup root.
  TreeInfo target;
  ASSERT_EQ(ERR_SUCCESS,
            kernel_->AddBackupTargetDevice(backup.backup_id, 0, &target, nullptr));
  EXPECT_EQ(0u, target.root.find(backup_ + "/"));
  EXPECT_EQ(ERR_BACKUP_DST_EXISTS, kernel_->CreateBackup("x", target.root.c_str(), &again));
  std::vector<DeviceInfo> devices;
  ASSERT_EQ(ERR_SUCCESS, kernel_->ListBackupTargetDevice(backup.backup_id, &devices));
  ASSERT_EQ(1u, devices.size());
  EXPECT_EQ(0, devices[0].id);
  EXPECT_TRUE(devices[0].is_backup);
  EXPECT_EQ(backup_ + "/" + kernel_->GetDeviceName(), devices[0].backup_root);

  // Another device of the account without any address: no request to wait for.
  ContentValues v;
  v.PutString("uuid", "cccccccc-0000-0000-0000-000000000001", false);
  v.PutString("name", "desk", false);
  v.PutInt("route_port", 1);
  v.PutInt("data_port", 2);
  v.PutInt("status", 2);
  v.PutInt("type", 2);
  v.PutInt("is_mine", 1);
  int32_t desk = GetContentResolver()->Insert(DeviceUri(), v, 0);
  EXPECT_EQ(ERR_TIMEOUT, kernel_->AddBackupTragetDevice(backup.backup_id, desk, &target, nullptr));
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, kernel_->AddBackupTragetDevice(9999, 0, &target, nullptr));
  // Offline and holding no target: not listed.
  ASSERT_EQ(ERR_SUCCESS, kernel_->ListBackupTargetDevice(backup.backup_id, &devices));
  EXPECT_EQ(1u, devices.size());
  // Online: listed with the address it answered at last (one that stopped
  // answering comes after), this device with none.
  {
    ContentValues online;
    online.PutInt("status", DEVICE_ONLINE);
    ASSERT_EQ(1, GetContentResolver()->Update(DeviceUri(), online, "id = %d", desk));
    const struct {
      const char* ip;
      int64_t no_response;
    } ips[] = {{"10.1.2.3", 5000}, {"10.1.2.4", 0}};
    for (const auto& ip : ips) {
      ContentValues a;
      a.PutInt("device_id", desk);
      a.PutString("ip", ip.ip, false);
      a.PutInt("is_ipv6", 0);
      a.PutInt64("earliest_no_response_time", ip.no_response);
      ASSERT_LT(0, GetContentResolver()->Insert(DeviceIPUri(), a, 0));
    }
    ASSERT_EQ(ERR_SUCCESS, kernel_->ListBackupTargetDevice(backup.backup_id, &devices));
    ASSERT_EQ(2u, devices.size());
    EXPECT_EQ("", devices[0].address);
    EXPECT_EQ(desk, devices[1].id);
    EXPECT_EQ("10.1.2.4", devices[1].address);
    online.PutInt("status", 2);
    ASSERT_EQ(1, GetContentResolver()->Update(DeviceUri(), online, "id = %d", desk));
  }

  EXPECT_EQ(ERR_SUCCESS, kernel_->DelBackupDevice(backup.backup_id, desk));
  ASSERT_EQ(ERR_SUCCESS, kernel_->DelBackupDevice(backup.backup_id, 0));
  EXPECT_EQ(ERR_NONEXISTENT_TREE, kernel_->DelBackupDevice(target.tree_id));
  EXPECT_EQ(ERR_NONEXISTENT_TREE, kernel_->DelBackupDevice(tree));

  EXPECT_EQ(ERR_INVALID_PATH, kernel_->SetBackupRoot("relative"));
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetBackupRoot(backup_.c_str()));
  std::string other = MakeDir("other");
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetBackupRoot(other.c_str()));
  EXPECT_EQ(other, kernel_->GetBackupRoot());
  std::string root;
  GetContentResolver()->QueryString(DeviceUri(), "backup_root", &root, "id = %d", desk);
  EXPECT_EQ(other + "/desk", root);

  ASSERT_EQ(ERR_SUCCESS, kernel_->DestroyBackup(backup.backup_id));
  EXPECT_EQ(2, GetContentResolver()->QueryInt(SyncUri(), "status", -1, "id = %d",
                                              backup.backup_id));
}

// Another device on 127.0.0.1 that answers every request with one reply
// body and counts the find requests it got.
class RepeatingPeer {
 public:
  explicit RepeatingPeer(const std::string& body)
      : body_(body),
        route_([this](ZmqSocket* s, const std::vector<std::string>& in) { Serve(s, in); }) {}
  int port() const { return route_.port(); }
  int finds() const { return finds_.load(); }

 private:
  void Serve(ZmqSocket* socket, const std::vector<std::string>& in) {
    MsgHead head = worker_test::ParseHead(in[2]);
    // Other requests (descriptions the kernel pushes on its own) get an
    // empty reply of their kind.
    bool find = head.code() == MC_FIND_REQUEST;
    if (find) ++finds_;
    std::vector<std::string> out = {
        in[0], "", worker_test::Head(static_cast<MsgCode>(head.code() + 1), kUuid)};
    if (find) out.push_back(body_);
    worker_test::SendFrames(socket, out);
  }

 public:
  static constexpr char kUuid[] = "dddddddd-0000-4000-8000-0000000000aa";

 private:
  std::string body_;
  std::atomic<int> finds_{0};
  worker_test::RoutePort route_;
};

// A device that answers every page with the same rows cannot keep a
// listing going: the second page does not move forward and ends it.
TEST_F(KernelOperationsTest, ListSyncStopsOnARepeatedPage) {
  const std::string tree_uuid = "dddddddd-0000-4000-8000-000000000001";
  MsgFindResponse page;
  page.mutable_remote_meta()->add_uuids(tree_uuid);
  MsgStat* stat = page.mutable_remote_meta()->add_stats();
  stat->set_path("/a.txt");
  stat->set_type(FT_REG);
  stat->set_status(FS_NORMAL);
  stat->set_mtime(1000);
  stat->set_length(3);
  stat->set_usn(5);
  stat->set_sha1(std::string(40, '0'));
  stat->set_unix_attr(0644);
  stat->set_win_attr(0);
  stat->set_android_attr(0);
  stat->add_vclock(1);
  {
    RepeatingPeer peer(page.SerializeAsString());
    const int32_t device =
        AddDeviceAt("dddddddd-0000-4000-8000-0000000000aa", "peer", false, "127.0.0.1", peer.port());
    ASSERT_GT(device, 0);
    ContentValues s;
    s.PutString("uuid", "dddddddd-0000-4000-8000-0000000000bb", false);
    s.PutString("name", "theirs", false);
    s.PutInt64("last_sync", -1);
    s.PutInt("type", SYNC_TYPE_SHARED);
    s.PutInt("status", 1);
    s.PutInt("device_id", device);
    s.PutInt("permission", SYNC_PERM_RDWR);
    int32_t sync = GetContentResolver()->Insert(SyncUri(), s, 0);
    ASSERT_GT(sync, 0);
    OperationList batch;
    InsertOperation* t = batch.NewInsertOperation(TreeUri(), 0);
    t->GetContentValues()->PutStdString("uuid", tree_uuid, true);
    t->GetContentValues()->PutString("root", "/far", false);
    t->GetContentValues()->PutInt("device_id", device);
    t->GetContentValues()->PutInt("sync_id", sync);
    t->GetContentValues()->PutInt("status", 1);
    t->GetContentValues()->PutInt64("last_find", -1);
    t->SetCondition(new AddProviderCondition(tree_uuid), true);
    ASSERT_EQ(1, GetContentResolver()->ApplyBatch(kMainAuthority, &batch));

    // A copy of the file of the same length and time lies in the cache.
    std::string cached = data_ + "/Cache/dddddddd-0000-4000-8000-0000000000bb/a.txt";
    ASSERT_EQ(0, OsCreateDirectory(OsDirName(cached), false));
    std::ofstream(cached) << "abc";
    ASSERT_EQ(0, OsSetMtime(cached, 1000));

    std::vector<FileInfo> files;
    ASSERT_EQ(ERR_SUCCESS, kernel_->ListSync(sync, "/", &files));
    EXPECT_EQ(2, peer.finds());
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("a.txt", files[0].name);
    EXPECT_EQ(3, files[0].length);
    EXPECT_EQ(cached, files[0].cache_path);
    EXPECT_TRUE(files[0].is_cached);
    ASSERT_EQ(0, OsSetMtime(cached, 2000));
    ASSERT_EQ(ERR_SUCCESS, kernel_->ListSync(sync, "/", &files));
    ASSERT_EQ(1u, files.size());
    EXPECT_FALSE(files[0].is_cached);
    EXPECT_NE(-1, GetContentResolver()->QueryInt(TreeUri(), "last_find", -1, "sync_id = %d", sync));
  }
  kernel_->Shutdown();
}

// Requests the download and upload services refuse before any run starts.
TEST_F(KernelOperationsTest, DownloadsAndUploadsRefuseBadRequests) {
  std::string target;
  int32_t task = -1;
  UpDownloadStatus status;
  EXPECT_EQ(ERR_INVALID_PATH, kernel_->StartupDownload(1, "a", &target, &task));
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, kernel_->StartupDownload(999, "/a", &target, &task));
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, kernel_->StartupUpload(999, "/a", "/etc/hosts", &task));
  EXPECT_EQ(-1, task);
  EXPECT_EQ(ERR_NONEXISTENT_DOWNLOAD_TASK_ID, kernel_->ShutdownDownload(3));
  EXPECT_EQ(ERR_NONEXISTENT_DOWNLOAD_TASK_ID, kernel_->QueryDownloadStatus(3, &status));
  EXPECT_EQ(ERR_INVALID_PATH, kernel_->StartupUpload(1, "", "/etc/hosts", &task));
  EXPECT_EQ(ERR_NONEXISTENT_DOWNLOAD_TASK_ID, kernel_->QueryUploadStatus(3, &status));
  EXPECT_EQ(ERR_SUCCESS, kernel_->CleanUpDownloadCache());
}

// A device's data port on an address of 127.0.0.0/8 that reads each
// request to its end and answers "200".
class AcceptingDataPort {
 public:
  explicit AcceptingDataPort(const char* host) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, host, &sin.sin_addr);
    socklen_t len = sizeof(sin);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
    EXPECT_EQ(0, listen(fd_, 8));
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len));
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~AcceptingDataPort() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mu_);
    return requests_;
  }

 private:
  void Run() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      struct timeval tv = {10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string in;
      char buf[4096];
      ssize_t n;
      while ((n = recv(c, buf, sizeof(buf), 0)) > 0) in.append(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> hold(mu_);
        requests_.push_back(in);
      }
      static const char kReply[] = "HTTP/1.1 200 OK\r\n\r\n";
      send(c, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Of two devices holding the sync, the first to answer already has the
// name and the second does not: the upload goes to the second and ends as
// done, with no error left over from the first.
TEST_F(KernelOperationsTest, AnUploadGoesToTheDeviceWithoutTheFile) {
  const char kHas[] = "22222222-2222-4222-8222-222222222222";
  const char kLacks[] = "33333333-3333-4333-8333-333333333333";
  SyncInfo sync;
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateSync("docs", &sync));
  std::atomic<bool> has_answered{false};
  // Answers the find-file request with its own uuid; anything else it is
  // asked gets an empty reply of its kind.
  auto reply = [](ZmqSocket* s, const std::vector<std::string>& in, const char* uuid,
                  const std::function<void(std::vector<std::string>*)>& find_file) {
    MsgHead head = worker_test::ParseHead(in[2]);
    std::vector<std::string> out = {in[0], ""};
    if (head.code() == MC_FIND_FILE_REQUEST) {
      find_file(&out);
    } else {
      out.push_back(worker_test::Head(static_cast<MsgCode>(head.code() + 1), uuid));
    }
    worker_test::SendFrames(s, out);
  };
  worker_test::RoutePort has_route(
      [&](ZmqSocket* s, const std::vector<std::string>& in) {
        reply(s, in, kHas, [&](std::vector<std::string>* out) {
          MsgFindFileResponse found;
          MsgStat* st = found.mutable_stat();
          st->set_path("/up.txt");
          st->set_type(FT_REG);
          st->set_status(FS_NORMAL);
          st->set_mtime(1000);
          st->set_length(3);
          st->set_usn(1);
          st->set_sha1("");
          st->set_win_attr(0);
          st->set_unix_attr(0644);
          st->set_android_attr(0);
          out->push_back(worker_test::Head(MC_FIND_FILE_RESPONSE, kHas));
          out->push_back(found.SerializeAsString());
          has_answered = true;
        });
      },
      "127.0.0.2");
  worker_test::RoutePort lacks_route(
      [&](ZmqSocket* s, const std::vector<std::string>& in) {
        reply(s, in, kLacks, [&](std::vector<std::string>* out) {
          // After the other device's answer, so that one comes first; a
          // loaded machine that is slow to ask the other device only lets
          // this answer come first, and the run must end done either way.
          // It never waits long enough to miss the round's 5 s.
          for (int i = 0; i < 100 && !has_answered.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          MsgError e;
          e.set_errcode(YE_FILE_NOENT);
          out->push_back(worker_test::Head(MC_ERROR, kLacks));
          out->push_back(e.SerializeAsString());
        });
      },
      "127.0.0.3");
  AcceptingDataPort data("127.0.0.3");
  // Devices the sync is shared with, not of this account: the sync's news
  // goes to those in clear, which these fakes answer. A device of the
  // account would be asked under the account key, and a reply in clear
  // would tell the kernel it left the account (its trees dropped, so no
  // device to ask for the file) whenever that news went out before the
  // upload, as on a loaded machine.
  const int32_t has = AddDeviceAt(kHas, "has", false, "127.0.0.2", has_route.port());
  const int32_t lacks =
      AddDeviceAt(kLacks, "lacks", false, "127.0.0.3", lacks_route.port(), data.port());
  ASSERT_GT(has, 0);
  ASSERT_GT(lacks, 0);
  ASSERT_GT(AddRemoteTree(sync.sync_id, has), 0);
  ASSERT_GT(AddRemoteTree(sync.sync_id, lacks), 0);
  const std::string source = home_ + "/up.txt";
  std::ofstream(source) << "abc";

  int32_t task = -1;
  ASSERT_EQ(ERR_SUCCESS, kernel_->StartupUpload(sync.sync_id, "/up.txt", source, &task));
  UpDownloadStatus status;
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(ERR_SUCCESS, kernel_->QueryUploadStatus(task, &status));
    if (status.status >= UP_DOWNLOAD_DONE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string logged;
  for (const std::string& line : log_.Lines()) logged += line + "\n";
  EXPECT_EQ(UP_DOWNLOAD_DONE, status.status) << logged;
  EXPECT_EQ(ERR_SUCCESS, status.error);
  std::vector<std::string> got = data.requests();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0u, got[0].find("PUT tar/upload HTTP/1.1\r\n")) << got[0];
  EXPECT_EQ(ERR_SUCCESS, kernel_->ShutdownUpload(task));
}

// The download cache as the desktop sees it: rebuilt from disk at every
// start, shrunk at once when the volume is lowered, and a volume it cannot
// reach is not taken.
TEST_F(KernelOperationsTest, DownloadCacheSurvivesARestartAndShrinksAtOnce) {
  const int64_t old_volume = kernel_->GetDownloadCacheVolume();
  const std::string dir = data_ + "/Cache/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  ASSERT_EQ(0, OsCreateDirectory(dir + "/sub", false));
  std::ofstream(dir + "/a") << std::string(40, 'a');
  std::ofstream(dir + "/sub/b") << std::string(30, 'b');
  kernel_->Shutdown();
  ASSERT_EQ(ERR_SUCCESS, Start());
  EXPECT_EQ(70, kernel_->GetDownloadCacheAmount());

  // Which file is the least recently used after a rebuild is the walk's
  // order; either way one of the two must go.
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetDownloadCacheVolume(45));
  EXPECT_EQ(45, kernel_->GetDownloadCacheVolume());
  int64_t amount = kernel_->GetDownloadCacheAmount();
  EXPECT_TRUE(amount == 40 || amount == 30) << amount;
  EXPECT_NE(OsFileExists(dir + "/a"), OsFileExists(dir + "/sub/b"));
  EXPECT_EQ(OsExists(dir + "/sub"), OsFileExists(dir + "/sub/b"));

  // What is left cannot be deleted: a folder with content stands there now.
  std::string left = OsFileExists(dir + "/a") ? dir + "/a" : dir + "/sub/b";
  ASSERT_EQ(0, unlink(left.c_str()));
  ASSERT_EQ(0, OsCreateDirectory(left, false));
  std::ofstream(left + "/inner") << "x";
  EXPECT_EQ(ERR_GENERAL, kernel_->SetDownloadCacheVolume(0));
  EXPECT_EQ(45, kernel_->GetDownloadCacheVolume());
  EXPECT_EQ(amount, kernel_->GetDownloadCacheAmount());

  EXPECT_EQ(ERR_SUCCESS, kernel_->CleanUpDownloadCache());
  EXPECT_EQ(0, kernel_->GetDownloadCacheAmount());
  EXPECT_FALSE(OsExists(data_ + "/Cache"));
  EXPECT_EQ(ERR_SUCCESS, kernel_->SetDownloadCacheVolume(old_volume));
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
