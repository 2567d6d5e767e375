// Kernels as separate processes, each in the test-only host, driven through
// its stdin the way the end-to-end tests drive them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/domain/sync.h"
#include "kernel/host/host_process.h"
#include "kernel/facade/kernel_test_support.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/runtime/os_file.h"

namespace yt {
namespace kernel_test {
namespace {

TEST_F(KernelTest, TwoHostedKernelsRunSideBySide) {
  HostProcess a(home_ + "/a", "account-a");
  HostProcess b(home_ + "/b", "account-b");
  std::string ready_a = a.ReadLine();
  std::string ready_b = b.ReadLine();
  ASSERT_EQ(0u, ready_a.find("ready ")) << ready_a;
  ASSERT_EQ(0u, ready_b.find("ready ")) << ready_b;
  EXPECT_NE(ready_a, ready_b);
  std::string created = a.Ask("create-sync docs");
  ASSERT_EQ(0u, created.find("ok 1 ")) << created;
  MakeDir("docs");
  EXPECT_EQ(0u, a.Ask("create-tree 1 " + home_ + "/docs").find("ok 1 "));
  EXPECT_EQ("ok", a.Ask("add-favorite 1 /"));
  EXPECT_EQ(0u, a.Ask("create-tree 1 relative").find("err 59 "));
  EXPECT_EQ(0u, b.Ask("bogus").find("err "));
  std::string trees = a.Ask("trees 1");
  EXPECT_NE(std::string::npos, trees.find(":0:1:" + home_ + "/docs")) << trees;
  EXPECT_EQ(0, a.Quit());
  EXPECT_EQ(0, b.Quit());
  // A restarted host finds its kernel's store again.
  HostProcess again(home_ + "/a", "account-a");
  std::string ready = again.ReadLine();
  EXPECT_EQ(ready_a.substr(0, 42), ready.substr(0, 42));
  EXPECT_EQ(0, again.Quit());
}

// The fields of the host's "ready" line: uuid, discover, route and data port.
struct Ready {
  std::string uuid;
  int32_t discover = 0, route = 0, data = 0;
};

bool ParseReady(const std::string& line, Ready* r) {
  std::istringstream in(line);
  std::string word;
  return (in >> word >> r->uuid >> r->discover >> r->route >> r->data) && word == "ready";
}

// Polls until done() or a minute has passed.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// This kernel asks the device at the address for its description, as
// discovery does for a peer it found.
void Introduce(int32_t route_port) {
  IssueDeviceInfoRequest request;
  request.body().mutable_uri()->set_host("127.0.0.1");
  request.body().mutable_uri()->set_port(route_port);
  request.body().mutable_uri()->set_is_ipv6(false);
  ASSERT_EQ(ERR_SUCCESS, PostMessage(kInnerPullFronter, &request));
}

// A lists a folder of a sync that B, a device of the same account, created
// and holds.
TEST_F(KernelTest, ListSyncOfAnotherDevicesSync) {
  ASSERT_EQ(ERR_SUCCESS, Start());
  std::string folder = MakeDir("b_docs");
  MakeDir("b_docs/sub");
  std::ofstream(folder + "/x.txt") << "hello";
  std::ofstream(folder + "/sub/y.txt") << "y";
  HostProcess b(home_ + "/b", kPassphrase);
  Ready ready;
  ASSERT_TRUE(ParseReady(b.ReadLine(), &ready));
  std::istringstream created(b.Ask("create-sync docs"));
  std::string ok, sync_uuid;
  int32_t b_sync = -1;
  ASSERT_TRUE(created >> ok >> b_sync >> sync_uuid);
  ASSERT_EQ(0u, b.Ask("create-tree " + std::to_string(b_sync) + " " + folder).find("ok "));
  ASSERT_EQ("ok", b.Ask("add-favorite 1 /"));

  Introduce(ready.route);
  int32_t sync = -1;
  ASSERT_TRUE(WaitFor([&] {
    sync = Sync::GetIdByUuid(sync_uuid);
    return sync > 0 && GetContentResolver()->QueryInt(TreeUri(), "id", -1,
                                                      "sync_id = %d AND device_id != 0",
                                                      sync) != -1;
  }));
  std::vector<FileInfo> files;
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_EQ(ERR_SUCCESS, kernel_->ListSync(sync, "/", &files));
    return files.size() == 2;
  }));
  std::sort(files.begin(), files.end(),
            [](const FileInfo& l, const FileInfo& r) { return l.name < r.name; });
  EXPECT_EQ("sub", files[0].name);
  EXPECT_EQ(1, files[0].type);
  EXPECT_EQ("x.txt", files[1].name);
  EXPECT_EQ(0, files[1].type);
  EXPECT_EQ(5, files[1].length);
  EXPECT_EQ(data_ + "/Cache/" + sync_uuid + "/x.txt", files[1].cache_path);
  ASSERT_EQ(ERR_SUCCESS, kernel_->ListSync(sync, "/sub", &files));
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("y.txt", files[0].name);
  EXPECT_EQ(0, b.Quit());
}

// A shares a sync with B, a device of another account that a device search
// found.
TEST_F(KernelTest, ShareSyncWithADeviceOfAnotherAccount) {
  ASSERT_EQ(ERR_SUCCESS, Start());
  HostProcess b(home_ + "/b", "another account");
  Ready ready;
  ASSERT_TRUE(ParseReady(b.ReadLine(), &ready));
  SyncInfo sync;
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateSync("shared", &sync));
  TreeInfo tree;
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateTree(sync.sync_id, MakeDir("a_docs").c_str(), &tree));
  // The peer as discovery would have recorded it.
  ContentValues peer;
  peer.PutString("info_hash", "0000000000000000000000000000000000000000", false);
  peer.PutString("peer_host", "127.0.0.1", false);
  peer.PutInt("peer_port", ready.route);
  peer.PutInt("peer_is_lan", 1);
  peer.PutInt("peer_is_ipv6", 0);
  ASSERT_GE(GetContentResolver()->Insert(DHTPeerUri(), peer, 0), 0);

  int32_t discover_id = -1;
  ASSERT_EQ(ERR_SUCCESS, kernel_->StartupDiscoverDevice(sync.sync_id, &discover_id));
  DiscoverDeviceResult found;
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_EQ(ERR_SUCCESS, kernel_->GetDiscoveredDevice(discover_id, &found));
    return found.finished;
  }));
  ASSERT_EQ(1u, found.devices.size());
  EXPECT_FALSE(found.devices[0].is_mine);
  ASSERT_EQ(ERR_SUCCESS, kernel_->ShareSync(discover_id, 0, 3));
  EXPECT_EQ(ERR_SUCCESS, kernel_->ShutdownDiscoverDevice(discover_id));
  int32_t device = GetContentResolver()->QueryInt(DeviceUri(), "id", -1, "id > 0 AND is_mine = 0");
  ASSERT_GT(device, 0);
  int32_t perm = 0;
  ASSERT_EQ(ERR_SUCCESS, kernel_->GetShareSyncPerm(device, sync.sync_id, &perm));
  EXPECT_EQ(3, perm);
  EXPECT_EQ(3, GetContentResolver()->QueryInt(SyncUri(), "type", -1, "id = %d", sync.sync_id));
  // B now holds the sync.
  ASSERT_TRUE(WaitFor([&] { return b.Ask("syncs").find(sync.uuid) != std::string::npos; }));
  EXPECT_EQ(0, b.Quit());
}

// A backup of A gets a target on B, another device of the account.
TEST_F(KernelTest, BackupTargetOnAnotherDeviceOfTheAccount) {
  ASSERT_EQ(ERR_SUCCESS, Start());
  HostProcess b(home_ + "/b", kPassphrase);
  Ready ready;
  ASSERT_TRUE(ParseReady(b.ReadLine(), &ready));
  ASSERT_EQ("ok", b.Ask("name desk"));
  Introduce(ready.route);
  int32_t desk = -1;
  ASSERT_TRUE(WaitFor([&] {
    desk = GetContentResolver()->QueryInt(DeviceUri(), "id", -1,
                                          "id > 0 AND is_mine = 1 AND status = 1");
    return desk > 0;
  }));
  BackupInfo backup;
  ASSERT_EQ(ERR_SUCCESS, kernel_->CreateBackup("pics", MakeDir("pics").c_str(), &backup));
  TreeInfo target;
  ASSERT_EQ(ERR_SUCCESS, kernel_->AddBackupTargetDevice(backup.backup_id, desk, &target,
                                                        nullptr));
  EXPECT_FALSE(target.is_local);
  EXPECT_EQ(desk, target.device.id);
  std::vector<DeviceInfo> devices;
  ASSERT_EQ(ERR_SUCCESS, kernel_->ListBackupTargetDevice(backup.backup_id, &devices));
  bool listed = false;
  for (const DeviceInfo& d : devices) listed = listed || (d.id == desk && d.is_backup);
  EXPECT_TRUE(listed);
  // While B shows a key the user has not taken (its question waits) the
  // target says so; once the user takes it, no longer.
  auto unconfirmed = [&] {
    BackupInfo info;
    return kernel_->QueryBackupInfo(backup.backup_id, &info) == ERR_SUCCESS &&
           info.target_trees.size() == 1 && info.target_trees[0].device.is_unconfirmed;
  };
  EXPECT_FALSE(unconfirmed());
  MsgDevice shown;
  shown.set_uuid(ready.uuid);
  shown.set_name("desk");
  shown.set_type(DT_LINUX);
  NoteWaitingDevice(shown, "127.0.0.1", false, WAITING_NEW_KEY);
  EXPECT_TRUE(WaitFor(unconfirmed));
  WaitingDevice taken;
  ASSERT_EQ(WAITING_TAKEN, TakeWaitingDevice(ready.uuid, "", "", &taken));
  EXPECT_TRUE(WaitFor([&] { return !unconfirmed(); }));
  // B holds the target tree under its backup root.
  ASSERT_TRUE(WaitFor([&] { return b.Ask("backups").find(":pics:") != std::string::npos; }));
  ASSERT_EQ(ERR_SUCCESS, kernel_->DelBackupDevice(target.tree_id));
  EXPECT_EQ(2, GetContentResolver()->QueryInt(TreeUri(), "status", -1, "id = %d",
                                              target.tree_id));
  EXPECT_EQ(0, b.Quit());
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
