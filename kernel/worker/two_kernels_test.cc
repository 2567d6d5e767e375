// Kernels as separate processes on 127.0.0.0/8, each with its own home
// folder, database, route port, router and workers (inner, outer, refresh)
// and folder monitor. A test drives them through command files in their
// homes and reads their databases from outside.
//
//   A and B: one account; C: another. A introduces itself to B by address,
//   and both learn each other's syncs and trees. C asks A by address: its
//   request under its own account key is refused, and it learns nothing.
//   A then shares one of its syncs with C: C learns that sync and no other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"
#include "kernel/facade/domain/sync.h"
#include "kernel/facade/domain/tree.h"
#include "kernel/monitor/monitor.h"
#include "kernel/proto/values.h"
#include "kernel/rows/account_rows.h"
#include "kernel/rows/device_meta.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/row_hooks.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/message/kernel_requests.h"
#include "kernel/runtime/message/peer_requests.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/worker/kernel_row_hooks.h"
#include "kernel/worker/router.h"
#include "kernel/worker/senders.h"
#include "kernel/worker/worker.h"

namespace yt {
namespace {

// A free TCP port on 127.0.0.1 at the time of asking.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
  }
  rename(tmp.c_str(), path.c_str());
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

// ---- the kernel side, in the child process ----

// As the kernel's share operation does it: the sync becomes shared, the
// device at ip:port is invited with the given permission, stored, given a
// share row and told this device's description.
void ShareSyncWith(int32_t sync_id, const std::string& ip, int port) {
  ContentValues v;
  v.PutInt("type", SYNC_TYPE_SHARED);
  GetContentResolver()->Update(SyncUri(), v, "%s = %d", "id", sync_id);
  std::unique_ptr<Sync> sync = Sync::GetById(sync_id);
  if (sync == nullptr) return;
  ShareSyncRequest request;
  MsgDevice* device = request.body().mutable_device();
  FillLocalDeviceMeta(device);
  MsgSync* entry = device->add_syncs();
  sync->ToMsgSync(entry);
  entry->set_type(ST_SHARED);
  entry->set_perm(SP_RDWR);
  AppendLocalTreeInfos(sync_id, entry);
  ShareSyncResponse response;
  {
    ZmqSocket socket(GetZmqContext(), ZmqSocket::REQ, 0);
    if (socket.Connect("tcp://" + ip + ":" + std::to_string(port)) != ERR_SUCCESS) return;
    if (request.SendTo(&socket) != ERR_SUCCESS) return;
    if (response.RecvFromPlainTimeout(&socket, 5000, nullptr) != ERR_SUCCESS) return;
  }
  int32_t id = StoreDeviceIntoDatabase(response.body().device(), ip.c_str(), false, false, false);
  if (id <= 0) return;
  InsertShareSync(id, sync_id, SYNC_PERM_RDWR);
  IssuePushDeviceInfo(id);
}

// Never returns.
void RunKernel(const std::string& home, const std::string& account, int port) {
  signal(SIGPIPE, SIG_IGN);
  Config::SetHomeDir(home);
  Config::SetBackupRoot(home + "/Backup");
  Config::SetRoutePort(port);
  Config::SetDataPort(FreePort());
  Config::SetAccount(account, "pass phrase");
  InitZmqContext();
  if (InitContentFramework(Config::GetDatabaseDir()) != ERR_SUCCESS) _exit(2);
  SetRowHooks(KernelRowHooks::GetInstance());
  if (ClearDatabase() != ERR_SUCCESS) _exit(3);
  ZmqSocket exit_publisher(GetZmqContext(), ZmqSocket::PUB, 0);
  exit_publisher.Bind(kExitEndpoint);
  Router* router = new Router();
  if (router->Startup() != ERR_SUCCESS) _exit(4);
  if (IssueRouteStartup() != ERR_SUCCESS) _exit(5);
  std::vector<Worker*> workers = {new InnerWorker(), new InnerWorker(), new OuterWorker(),
                                  new OuterWorker(), new RefreshWorker()};
  for (Worker* w : workers) {
    if (w->Startup() != ERR_SUCCESS) _exit(6);
  }
  if (Monitor::GetInstance()->Startup() != ERR_SUCCESS) _exit(7);

  // Two syncs, each with a tree in the home folder.
  std::vector<int32_t> syncs;
  for (const char* name : {"first", "second"}) {
    NormalSync sync;
    if (sync.Create(name) != ERR_SUCCESS) _exit(8);
    const std::string root = home + "/" + name;
    mkdir(root.c_str(), 0700);
    SyncTree tree;
    if (tree.Create(sync.id, root) != ERR_SUCCESS) _exit(9);
    syncs.push_back(sync.id);
  }
  WriteFile(home + "/ready", std::to_string(Config::GetRoutePort()));

  for (int n = 0;; ++n) {
    std::string command;
    const std::string path = home + "/cmd." + std::to_string(n);
    while (!ReadFile(path, &command)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream in(command);
    std::string verb, ip;
    int peer_port = 0;
    in >> verb >> ip >> peer_port;
    if (verb == "introduce") {
      // What discovery posts for a newly found peer, here asked through the
      // router's inner fronter so the command ends with the run.
      IssueDeviceInfoRequest request;
      request.body().mutable_uri()->set_host(ip);
      request.body().mutable_uri()->set_port(peer_port);
      request.body().mutable_uri()->set_is_ipv6(false);
      ZmqSocket socket(GetZmqContext(), ZmqSocket::REQ, 0);
      IssueDeviceInfoResponse response;
      if (socket.Connect(kInnerFronter) == ERR_SUCCESS && request.SendTo(&socket) == ERR_SUCCESS) {
        response.RecvFromPlainTimeout(&socket, 10000, nullptr);
      }
    } else if (verb == "share") {
      ShareSyncWith(syncs[1], ip, peer_port);
    }
    WriteFile(path + ".done", "");
  }
}

// ---- the test side ----

class Kernel {
 public:
  Kernel(const std::string& base, const std::string& name, const std::string& account)
      : home_(base + "/" + name) {
    mkdir(home_.c_str(), 0700);
    int port = FreePort();
    pid_ = fork();
    if (pid_ == 0) RunKernel(home_, account, port);
  }
  ~Kernel() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for start-up; false after 30 s or when the process ended.
  bool WaitReady() {
    std::string text;
    for (int i = 0; i < 1500; ++i) {
      if (ReadFile(home_ + "/ready", &text) && !text.empty()) {
        port_ = std::stoi(text);
        uuid_ = One("SELECT uuid FROM Device WHERE id = 0");
        return true;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ADD_FAILURE() << home_ << " ended with " << status;
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Runs a command in the kernel and waits until it has been carried out.
  void Command(const std::string& text) {
    const std::string path = home_ + "/cmd." + std::to_string(commands_++);
    WriteFile(path, text);
    std::string done;
    for (int i = 0; i < 1500 && !ReadFile(path + ".done", &done); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Queries a byte copy of the kernel's database: reading the live file
  // through SQLite would take locks that the kernel's writers would meet.
  // A copy taken in the middle of a write may not open or query; that is
  // retried a few times.
  std::vector<std::string> Rows(const std::string& sql) const {
    const std::string copy = home_ + "/../" + Name() + ".copy.db";
    for (int i = 0;; ++i) {
      std::string bytes;
      ReadFile(home_ + "/Database/Yaltor.db", &bytes);
      WriteFile(copy, bytes);
      std::vector<std::string> rows = testing_support::RawRows(copy, sql);
      if (i == 20 || rows.empty() || rows[0].compare(0, 6, "ERROR:") != 0) return rows;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string One(const std::string& sql) const {
    std::vector<std::string> r = Rows(sql);
    return r.empty() ? "<none>" : r[0];
  }
  std::string Name() const { return home_.substr(home_.rfind('/') + 1); }
  // Waits up to 20 s for the query to give want.
  bool WaitFor(const std::string& sql, const std::string& want) const {
    for (int i = 0; i < 1000; ++i) {
      if (One(sql) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The uuid of this kernel's sync of that name.
  std::string SyncUuid(const std::string& name) const {
    return One("SELECT uuid FROM Sync WHERE name = '" + name + "' AND device_id = 0");
  }

  int port() const { return port_; }
  const std::string& uuid() const { return uuid_; }

 private:
  std::string home_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string uuid_;
  int commands_ = 0;
};

class TwoKernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_kernels_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    base_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string base_;
};

TEST_F(TwoKernelsTest, AccountDevicesLearnEachOthersSyncsAndAnotherAccountOnlyWhatIsShared) {
  Kernel a(base_, "a", "account");
  Kernel b(base_, "b", "account");
  Kernel c(base_, "c", "another account");
  ASSERT_TRUE(a.WaitReady());
  ASSERT_TRUE(b.WaitReady());
  ASSERT_TRUE(c.WaitReady());
  // One address per device: A is 127.0.0.3 to the others, B 127.0.0.2, C
  // 127.0.0.4.
  a.Command("introduce 127.0.0.2 " + std::to_string(b.port()));
  const std::string a_first = a.SyncUuid("first");
  const std::string b_first = b.SyncUuid("first");
  ASSERT_NE("<none>", a_first);
  ASSERT_NE(a_first, b_first);
  // Both stored as the account's (the exchange went under the account key),
  // each with the other's syncs and their trees.
  EXPECT_TRUE(a.WaitFor("SELECT is_mine FROM Device WHERE uuid = '" + b.uuid() + "'", "1"));
  EXPECT_TRUE(b.WaitFor("SELECT is_mine FROM Device WHERE uuid = '" + a.uuid() + "'", "1"));
  EXPECT_TRUE(b.WaitFor("SELECT COUNT(*) FROM Sync WHERE uuid = '" + a_first + "'", "1"));
  EXPECT_TRUE(a.WaitFor("SELECT COUNT(*) FROM Sync WHERE uuid = '" + b_first + "'", "1"));
  EXPECT_TRUE(b.WaitFor("SELECT COUNT(*) FROM Tree t JOIN Sync s ON t.sync_id = s.id JOIN "
                        "Device d ON t.device_id = d.id WHERE s.uuid = '" + a_first +
                            "' AND d.uuid = '" + a.uuid() + "' AND t.status = 1",
                        "1"));
  EXPECT_TRUE(a.WaitFor("SELECT COUNT(*) FROM Sync WHERE uuid = '" + b.SyncUuid("second") + "'",
                        "1"));
  EXPECT_EQ("127.0.0.2", a.One("SELECT ip FROM DeviceIP"));

  // C, of another account, asks A under its own key: refused, nothing
  // learnt on either side.
  c.Command("introduce 127.0.0.3 " + std::to_string(a.port()));
  EXPECT_EQ("<none>", c.One("SELECT id FROM Device WHERE uuid = '" + a.uuid() + "'"));
  EXPECT_EQ("<none>", a.One("SELECT id FROM Device WHERE uuid = '" + c.uuid() + "'"));

  // A shares its second sync with C: C learns that sync, from a device it
  // does not take for its own, and nothing else.
  const std::string a_second = a.SyncUuid("second");
  a.Command("share 127.0.0.4 " + std::to_string(c.port()));
  EXPECT_TRUE(c.WaitFor("SELECT type FROM Sync WHERE uuid = '" + a_second + "'", "3"));
  EXPECT_EQ("0", c.One("SELECT is_mine FROM Device WHERE uuid = '" + a.uuid() + "'"));
  EXPECT_TRUE(c.WaitFor("SELECT COUNT(*) FROM Tree t JOIN Sync s ON t.sync_id = s.id WHERE "
                        "s.uuid = '" + a_second + "' AND t.device_id != 0",
                        "1"));
  EXPECT_EQ("0", c.One("SELECT COUNT(*) FROM Sync WHERE uuid IN ('" + a_first + "', '" +
                       b_first + "', '" + b.SyncUuid("second") + "')"));
  EXPECT_EQ("0", c.One("SELECT COUNT(*) FROM Device WHERE uuid = '" + b.uuid() + "'"));
  EXPECT_EQ("3", a.One("SELECT sync_perm FROM ShareSync"));
}

}  // namespace
}  // namespace yt
