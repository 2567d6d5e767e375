// Kernels as separate processes on 127.0.0.0/8, each started as the desktop
// starts it, with its own home folder, database and ports. A test drives
// them through command files in their homes, changes their folders and
// reads their databases from outside.
//
//   A and B: one account; C: another. A introduces itself to B by address,
//   and both learn each other's syncs and trees. C asks A by address: its
//   request under its own account key is refused, and it learns nothing.
//   A then shares one of its syncs with C: C learns that sync and no other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"
#include "kernel/domain/sync.h"
#include "kernel/facade/kernel.h"
#include "kernel/facade/kernel_test_support.h"
#include "kernel/proto/values.h"
#include "kernel/rows/account_rows.h"
#include "kernel/rows/device_meta.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/message/peer_requests.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/worker/router.h"
#include "kernel/post/senders.h"

namespace yt {
namespace {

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

// The kernel's log lines, into "<home>.log" beside the home folder, for
// reading after a failure.
class FileLogger : public ILogger {
 public:
  explicit FileLogger(const std::string& path) : file_(fopen(path.c_str(), "ae")) {}
  void Log(int level, const char* file, int line, const char* time, uint32_t tid,
           const char* text, int len) override {
    if (file_ == nullptr) return;
    std::lock_guard<std::mutex> l(mu_);
    fprintf(file_, "%s %u %d %s:%d %.*s\n", time, tid, level, file, line, len, text);
    fflush(file_);
  }

 private:
  FILE* file_;
  std::mutex mu_;
};

// As the kernel's share operation does it once a device search has found
// the device: the sync becomes shared, the device at ip:port is invited with
// read-write permission, stored, given a share row and told this device's
// description. (The search itself is discovery's.)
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

// A sync with a tree at home-name (beside the kernel's home: a tree is never
// inside the data folder), its whole tree chosen. The sync's id.
int32_t MakeSync(YaltorKernel* kernel, const std::string& home, const char* name) {
  SyncInfo sync;
  if (kernel->CreateSync(name, &sync) != ERR_SUCCESS) _exit(8);
  const std::string root = home + "-" + name;
  mkdir(root.c_str(), 0700);
  TreeInfo tree;
  if (kernel->CreateTree(sync.sync_id, root.c_str(), &tree) != ERR_SUCCESS) _exit(9);
  if (kernel->AddFavorite(tree.tree_id, "/") != ERR_SUCCESS) _exit(10);
  return sync.sync_id;
}

// The kernel, started as the desktop starts it, in home. Never returns.
// address: the 127.0.0.x the kernel's connections leave from, the one the
// other devices are told.
void RunKernel(const std::string& home, const std::string& account, const std::string& address) {
  signal(SIGPIPE, SIG_IGN);
  if (!OsSetSourceAddress(address)) _exit(3);
  srandom(static_cast<unsigned>(getpid()));  // ports of its own, not its siblings'
  SetLogger(new FileLogger(home + ".log"));
  kernel_test::KeepDiscoveryLocal();
  YaltorKernel* kernel = YaltorKernel::GetInstance();
  const std::string backup = home + "/Backups";
  mkdir(backup.c_str(), 0700);
  if (kernel->Initialize(home.c_str(), account.c_str(), "", backup.c_str()) != ERR_SUCCESS) {
    _exit(2);
  }
  // Ports of their own, so kernels starting together do not race for one.
  const int32_t route = kernel_test::FreePort(true);
  const int32_t data = kernel_test::FreePort(true);
  Config::SetRoutePort(route);
  Config::SetDataPort(data);
  SaveRoutePort(route);
  SaveDataPort(data);
  if (kernel->Startup(home.c_str(), kernel_test::FreePort(false), nullptr, nullptr) !=
      ERR_SUCCESS) {
    _exit(3);
  }
  // A and B join each other without a user to say yes.
  if (kernel->SetConfirmNewDevices(false) != ERR_SUCCESS) _exit(4);
  std::vector<int32_t> syncs = {MakeSync(kernel, home, "first"), MakeSync(kernel, home, "second")};
  WriteFile(home + "/ready", std::to_string(kernel->GetRoutePort()));

  for (int n = 0;; ++n) {
    std::string command;
    const std::string path = home + "/cmd." + std::to_string(n);
    while (!ReadFile(path, &command)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream in(command);
    std::string verb, arg;
    int peer_port = 0;
    in >> verb >> arg >> peer_port;
    if (verb == "introduce") {
      // What discovery posts for a newly found peer, here asked through the
      // router's inner fronter so the command ends with the run.
      IssueDeviceInfoRequest request;
      request.body().mutable_uri()->set_host(arg);
      request.body().mutable_uri()->set_port(peer_port);
      request.body().mutable_uri()->set_is_ipv6(false);
      ZmqSocket socket(GetZmqContext(), ZmqSocket::REQ, 0);
      IssueDeviceInfoResponse response;
      if (socket.Connect(kInnerFronter) == ERR_SUCCESS && request.SendTo(&socket) == ERR_SUCCESS) {
        response.RecvFromPlainTimeout(&socket, 10000, nullptr);
      }
    } else if (verb == "join") {
      // A tree of this device in another device's sync (arg: its uuid).
      int32_t sync_id = Sync::GetIdByUuid(arg);
      const std::string root = home + "-joined";
      mkdir(root.c_str(), 0700);
      TreeInfo tree;
      if (sync_id != -1 && kernel->CreateTree(sync_id, root.c_str(), &tree) == ERR_SUCCESS) {
        kernel->AddFavorite(tree.tree_id, "/");
      }
    } else if (verb == "share") {
      ShareSyncWith(syncs[1], arg, peer_port);
    } else if (verb == "sync") {
      // What the kernel's sync timer does, now.
      kernel->SyncOnce(Sync::GetIdByUuid(arg));
    }
    WriteFile(path + ".done", "");
  }
}

// ---- the test side ----

class Kernel {
 public:
  Kernel(const std::string& base, const std::string& name, const std::string& account,
         const std::string& address)
      : home_(base + "/" + name) {
    mkdir(home_.c_str(), 0700);
    pid_ = fork();
    if (pid_ == 0) RunKernel(home_, account, address);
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
    if (HasFailure()) printf("kernel logs kept in %s\n", base_.c_str());
    if (HasFailure()) return;
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string base_;
};

TEST_F(TwoKernelsTest, AccountDevicesLearnEachOthersSyncsAndAnotherAccountOnlyWhatIsShared) {
  Kernel a(base_, "a", "account", "127.0.0.3");
  Kernel b(base_, "b", "account", "127.0.0.2");
  Kernel c(base_, "c", "another account", "127.0.0.4");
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

// Waits up to ms (60 s) for the condition.
template <class F>
bool Eventually(F condition, int ms = 60000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Content(const std::string& path) {
  std::string text;
  return ReadFile(path, &text) ? text : "<missing>";
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted, without hidden ones.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (d == nullptr) return out;
  while (dirent* e = readdir(d.get())) {
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(TwoKernelsTest, ChangesSyncBothWaysAndAConflictKeepsBothVersions) {
  Kernel a(base_, "a", "account", "127.0.0.3");
  Kernel b(base_, "b", "account", "127.0.0.2");
  ASSERT_TRUE(a.WaitReady());
  ASSERT_TRUE(b.WaitReady());
  const std::string ra = base_ + "/a-first";
  const std::string rb = base_ + "/b-joined";
  WriteFile(ra + "/hello.txt", "hello");
  ASSERT_EQ(0, mkdir((ra + "/docs").c_str(), 0700));
  WriteFile(ra + "/docs/d.txt", "document");

  // Each learns the other's address as discovery would give it.
  a.Command("introduce 127.0.0.2 " + std::to_string(b.port()));
  b.Command("introduce 127.0.0.3 " + std::to_string(a.port()));
  const std::string a_first = a.SyncUuid("first");
  ASSERT_TRUE(b.WaitFor("SELECT COUNT(*) FROM Sync WHERE uuid = '" + a_first + "'", "1"));
  b.Command("join " + a_first);

  // What A had reaches B.
  EXPECT_TRUE(Eventually([&] { return Content(rb + "/hello.txt") == "hello"; }));
  EXPECT_TRUE(Eventually([&] { return Content(rb + "/docs/d.txt") == "document"; }));

  // A new folder on B reaches A.
  ASSERT_EQ(0, mkdir((rb + "/from_b").c_str(), 0700));
  WriteFile(rb + "/from_b/x.txt", "x");
  EXPECT_TRUE(Eventually([&] { return Content(ra + "/from_b/x.txt") == "x"; }));

  // A deletion on A, and a change of mode only, reach B.
  ASSERT_EQ(0, unlink((ra + "/hello.txt").c_str()));
  ASSERT_EQ(0, chmod((ra + "/docs/d.txt").c_str(), 0600));
  EXPECT_TRUE(Eventually([&] { return !Exists(rb + "/hello.txt"); }));
  EXPECT_TRUE(Eventually([&] {
    struct stat st;
    return stat((rb + "/docs/d.txt").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
  }));
  // A deletion on B reaches A.
  ASSERT_EQ(0, unlink((rb + "/from_b/x.txt").c_str()));
  EXPECT_TRUE(Eventually([&] { return !Exists(ra + "/from_b/x.txt"); }));

  // The same new file on both sides at once: both versions survive on both
  // sides, one of them as a conflict copy.
  WriteFile(ra + "/same.txt", "from a");
  WriteFile(rb + "/same.txt", "from b");
  auto both_versions = [&](const std::string& root) {
    bool a_seen = false;
    bool b_seen = false;
    for (const std::string& name : Names(root)) {
      if (name.compare(0, 5, "same.") != 0) continue;
      std::string text = Content(root + "/" + name);
      a_seen = a_seen || text == "from a";
      b_seen = b_seen || text == "from b";
    }
    return a_seen && b_seen;
  };
  // The two sides meet while each pulls from the other and are refused
  // the other's pair; the sync timer brings them together again, here one
  // side after the other.
  auto converged = [&] { return both_versions(ra) && both_versions(rb) && Names(ra) == Names(rb); };
  for (int i = 0; i < 30 && !converged(); ++i) {
    a.Command("sync " + a_first);
    Eventually([&] { return converged(); }, 1000);
    if (converged()) break;
    b.Command("sync " + a_first);
    Eventually([&] { return converged(); }, 1000);
  }
  EXPECT_TRUE(converged());

}

}  // namespace
}  // namespace yt
