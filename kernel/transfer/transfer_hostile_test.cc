// The data port under a hostile peer on 127.0.0.1: connections beyond the
// caps and the descriptor limit, trickling heads and bodies, and peer text
// made for the log. The server runs on a real event loop; where a low
// descriptor limit is wanted it runs in a child process of its own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/transfer/request_body.h"
#include "kernel/transfer/tar_header.h"
#include "kernel/proto/transfer.pb.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/transfer_test_support.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {
namespace {

using namespace test;  // NOLINT

bool HasInFlightFolder(const std::string& root) {
  bool found = false;
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* e = readdir(d)) found |= std::strncmp(e->d_name, ".yttm", 5) == 0;
    closedir(d);
  }
  return found;
}

// Puts each received file at its place in the tree.
class PlacingHandler : public IPutHandler {
 public:
  explicit PlacingHandler(const std::string& root) : root_(root) {}
  bool HandleFile(const std::string& name, const std::string& real_path,
                  const std::string& sha1) override {
    if (name != kPushMetaName) OsRename(real_path, root_ + name, true);
    return true;
  }

 private:
  std::string root_;
};

// Records when a path joins the transfer list and when its entry begins.
class ListingMonitor : public ITaskMonitor {
 public:
  ListingMonitor(std::mutex* mu, std::vector<std::string>* events) : mu_(mu), events_(events) {}
  void OnFileTransferred(int32_t) override {}
  void OnFileSkipped(int32_t) override {}
  void OnByteTransferred(int64_t) override {}
  void OnByteSkipped(int64_t) override {}
  void OnFileWillTransfer(const std::string& name) override { Add("send " + name); }
  void AppendFile(const std::string&, const std::string&, const std::string& path,
                  int64_t) override {
    Add("list " + path);
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(*mu_);
    events_->push_back(e);
  }
  std::mutex* mu_;
  std::vector<std::string>* events_;
};

class Agent : public TestTreeAgent {
 public:
  IPutHandler* NewPutHandler(const std::string&, const std::string&, const std::string&,
                             bool) override {
    return new PlacingHandler(GetTreeRoot(kTreeB));
  }
  IPutHandler* NewUploadHandler(const std::string& uuid, const std::string&) override {
    return new PlacingHandler(GetTreeRoot(uuid));
  }
  ITaskMonitor* NewTaskMonitor(bool, const std::string&, const std::string&, int32_t,
                               int64_t) override {
    return new ListingMonitor(&mu_, &events_);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Lines the kernel logged, kept whole.
class CapturingLogger : public ILogger {
 public:
  void Log(int, const char*, int, const char*, uint32_t, const char* text, int len) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(text, static_cast<size_t>(len));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// True once the server has closed fd (reading gives end of file or an
// error).
bool ClosedByServer(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::string PushMeta() {
  MsgPushSyncMeta meta;
  meta.set_local_tree_uuid(kTreeB);
  meta.set_remote_tree_uuid(kTreeA);
  meta.mutable_remote_meta();
  std::string out;
  meta.SerializeToString(&out);
  return out;
}

std::string GetBody(const std::vector<std::string>& paths) {
  TarGetFileList list;
  for (const std::string& p : paths) list.add_relative_paths(p);
  std::string out;
  list.SerializeToString(&out);
  return out;
}

class TransferHostileTest : public TransferFixture<Agent> {
 protected:
  void SetUp() override {
    TransferFixture<Agent>::SetUp();
    WriteFile(root_b_ + "/hello.txt", "hello from b");
  }
  void TearDown() override {
    TransferFixture<Agent>::TearDown();
    SetLogger(nullptr);
  }
  void Start(const TransferServer2::Limits& limits) { StartServer(limits); }
  std::string LegitPut(const std::string& name, const std::string& data) {
    return Request(port_, Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA) +
                              TarEntry(kPushMetaName, PushMeta()) + TarEntry(name, data));
  }
};

TEST_F(TransferHostileTest, TricklingPeersLoseTheirConnectionAndThePairTheyHeld) {
  TransferServer2::Limits limits;
  limits.head_timeout_s = 1;
  limits.progress_window_s = 1;
  limits.min_window_bytes = 4096;
  limits.check_interval_ms = 100;
  Start(limits);

  // A PUT of the pair whose body then comes one byte at a time: the pair
  // is taken at the head and stays taken while the body trickles.
  int put = Connect(port_);
  ASSERT_GE(put, 0);
  ASSERT_TRUE(SendAll(put, Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  ASSERT_TRUE(WaitFor([&] { return agent_.IsLocked(2, 1); }));
  // And a head that trickles.
  int head = Connect(port_);
  ASSERT_GE(head, 0);
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string tar = TarEntry(kPushMetaName, PushMeta());
    const std::string line = "GET tar HTTP/1.1\r\nYaltor-Remote-Tree-Uuid:";
    for (size_t i = 0; !stop.load() && i < tar.size(); ++i) {
      send(put, tar.data() + i, 1, MSG_NOSIGNAL);
      send(head, line.data() + i % line.size(), 1, MSG_NOSIGNAL);
      usleep(100000);
    }
  });
  // Both are closed within their time-outs, the pair is free again and the
  // in-flight folder of the cut PUT is gone.
  EXPECT_TRUE(WaitFor([&] { return !agent_.IsLocked(2, 1); }));
  EXPECT_TRUE(WaitFor([&] { return ClosedByServer(put) && ClosedByServer(head); }));
  stop.store(true);
  trickler.join();
  close(put);
  close(head);
  EXPECT_TRUE(WaitFor([&] { return !HasInFlightFolder(root_b_); }));

  // A legitimate PUT of the same pair now goes through.
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", LegitPut("/new.txt", "new data"));
  EXPECT_EQ("new data", ReadFile(root_b_ + "/new.txt"));
  EXPECT_FALSE(HasInFlightFolder(root_b_));
}

TEST_F(TransferHostileTest, APeerThatComesBackAfterEachCutGivesThePairToTheOneItKeptOut) {
  TransferServer2::Limits limits;
  limits.head_timeout_s = 3;
  limits.progress_window_s = 3;
  limits.min_window_bytes = 4096;
  limits.check_interval_ms = 100;
  Start(limits);
  const std::string head = Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA);

  // A peer at 127.0.0.2 takes the pair and sends nothing more.
  int held = Connect(port_, 10, "127.0.0.2");
  ASSERT_GE(held, 0);
  ASSERT_TRUE(SendAll(held, head));
  ASSERT_TRUE(WaitFor([&] { return agent_.IsLocked(2, 1); }));
  // The device at 127.0.0.1 is refused meanwhile.
  EXPECT_EQ(0u, LegitPut("/kept-out.txt", "x").rfind("HTTP/1.1 401", 0));
  // The peer is cut for its silence and comes straight back: refused now.
  EXPECT_TRUE(WaitFor([&] { return ClosedByServer(held) && !agent_.IsLocked(2, 1); }));
  close(held);
  int again = Connect(port_, 10, "127.0.0.2");
  ASSERT_GE(again, 0);
  ASSERT_TRUE(SendAll(again, head));
  EXPECT_EQ(0u, ReadToClose(again).rfind("HTTP/1.1 401", 0));
  // The device's next push goes through.
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", LegitPut("/new.txt", "new data"));
  EXPECT_EQ("new data", ReadFile(root_b_ + "/new.txt"));
}

TEST_F(TransferHostileTest, ASteadySenderIsStillCutAtTheRequestDeadline) {
  TransferServer2::Limits limits;
  limits.progress_window_s = 1;
  limits.min_window_bytes = 10;
  limits.request_deadline_s = 2;
  limits.check_interval_ms = 100;
  Start(limits);
  int put = Connect(port_);
  ASSERT_GE(put, 0);
  ASSERT_TRUE(SendAll(put, Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  ASSERT_TRUE(WaitFor([&] { return agent_.IsLocked(2, 1); }));
  // Well above the minimum rate, but endless: an entry that claims a
  // terabyte.
  std::string stream = TarEntry(kPushMetaName, PushMeta());
  TarHeader h;
  h.set_type_flag('0');
  h.SetSize(int64_t(1) << 40);
  h.SetName("/endless");
  h.Finish();
  stream.append(reinterpret_cast<const char*>(h.block()), 512);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (size_t i = 0; !stop.load(); ++i) {
      char c = i < stream.size() ? stream[i] : 'z';
      if (send(put, &c, 1, MSG_NOSIGNAL) != 1) break;
      usleep(5000);
    }
  });
  EXPECT_TRUE(WaitFor([&] { return !agent_.IsLocked(2, 1); }));
  stop.store(true);
  sender.join();
  close(put);
  EXPECT_TRUE(WaitFor([&] { return !HasInFlightFolder(root_b_); }));
}

// The data of a large entry is read from the socket past the connection's
// own buffer; it still counts as progress, so a push that arrives in
// steady bursts well above the minimum rate is never cut as too slow.
TEST_F(TransferHostileTest, ALargePushInSteadyBurstsIsNotCutAsTooSlow) {
  TransferServer2::Limits limits;
  limits.progress_window_s = 1;
  limits.min_window_bytes = 2 << 20;
  limits.check_interval_ms = 100;
  Start(limits);
  const std::string big = Pattern(20 << 20, 41);
  const std::string body = TarEntry(kPushMetaName, PushMeta()) + TarEntry("/big.bin", big);
  int put = Connect(port_, 60);
  ASSERT_GE(put, 0);
  ASSERT_TRUE(SendAll(put, Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  // 1 MiB every 100 ms: five times the minimum rate.
  const size_t burst = 1 << 20;
  bool sent = true;
  for (size_t at = 0; sent && at < body.size(); at += burst) {
    sent = SendAll(put, body.substr(at, burst));
    usleep(100000);
  }
  EXPECT_TRUE(sent) << "the server cut the push";
  shutdown(put, SHUT_WR);
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", ReadToClose(put));
  EXPECT_TRUE(ReadFile(root_b_ + "/big.bin") == big);
}

TEST_F(TransferHostileTest, PeerTextReachesTheLogEscapedAndBounded) {
  CapturingLogger log;
  SetLogger(&log);
  Start(TransferServer2::Limits());
  const std::string forged = "\nE20260101+00:00:00 forged.cc:1] [1] ";
  // A tar entry name with a line break and 60 KB of text, and a GET path
  // with a line break and 1 MB of text.
  std::string name = "/evil" + forged + std::string(60 * 1024, 'n');
  std::string huge_name = "/evil" + forged + std::string(1024 * 1024, 'h');
  std::string path = "/evil" + forged + std::string(1024 * 1024, 'p');
  Request(port_, Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA) +
                     TarEntry(kPushMetaName, PushMeta()) + TarEntry(name, "x"));
  Request(port_, Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA) +
                     TarEntry(kPushMetaName, PushMeta()) + TarEntry(huge_name, "x"));
  std::string reply = Request(port_, Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA) +
                                         GetBody({path, "/hello.txt"}));
  EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_NE(std::string::npos, reply.find("hello from b"));
  SetLogger(nullptr);
  int naming = 0;
  for (const std::string& line : log.Lines()) {
    std::string body = line;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(std::string::npos, body.find('\n')) << body.substr(0, 200);
    EXPECT_EQ(std::string::npos, body.find('\r')) << body.substr(0, 200);
    EXPECT_LE(line.size(), kMaxLogText + 64) << line.substr(0, 200);
    naming += line.find("forged.cc") != std::string::npos;
  }
  EXPECT_GE(naming, 2);
}

TEST_F(TransferHostileTest, AGetLooksAtEachListedPathOnlyWhenItsEntryIsDue) {
  Start(TransferServer2::Limits());
  WriteFile(root_b_ + "/second.txt", "second");
  std::string reply = Request(port_, Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA) +
                                         GetBody({"/hello.txt", "/missing", "/second.txt"}));
  EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n\r\n"));
  // Not one pass over the whole list first: each path is looked at and
  // listed right before its own entry.
  std::vector<std::string> want = {"list /hello.txt", "send /hello.txt", "list /second.txt",
                                   "send /second.txt"};
  EXPECT_TRUE(WaitFor([&] { return agent_.Events().size() >= want.size(); }));
  EXPECT_EQ(want, agent_.Events());
}

// The server for the attack runs in a child with few descriptors; the
// parent attacks it and then asks it for real work.
class ChildServer {
 public:
  ChildServer(const std::string& root_a, const std::string& root_b, const std::string& log_path,
              int nofile) {
    int ready[2];
    int stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(stop[1]);
      Serve(root_a, root_b, log_path, nofile, ready[1], stop[0]);
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    stop_fd_ = stop[1];
    int32_t port = 0;
    if (read(ready[0], &port, sizeof(port)) == sizeof(port)) port_ = port;
    close(ready[0]);
  }
  ~ChildServer() {
    if (stop_fd_ >= 0) close(stop_fd_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Seconds of processor time the child has used.
  double CpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  }

 private:
  // Logs to a file, so the parent can see how much was written.
  class FileLogger : public ILogger {
   public:
    explicit FileLogger(const std::string& path) : out_(path, std::ios::binary) {}
    void Log(int, const char* file, int line, const char*, uint32_t, const char* text,
             int len) override {
      std::lock_guard<std::mutex> lock(mu_);
      out_ << file << ":" << line << "] " << std::string(text, static_cast<size_t>(len)) << "\n";
      out_.flush();
    }

   private:
    std::mutex mu_;
    std::ofstream out_;
  };

  static void Serve(const std::string& root_a, const std::string& root_b,
                    const std::string& log_path, int nofile, int ready, int stop) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(nofile);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    FileLogger logger(log_path);
    SetLogger(&logger);
    Agent agent;
    agent.AddTree(kTreeA, 1, root_a);
    agent.AddTree(kTreeB, 2, root_b);
    TransferServer2 server;
    TransferServer2::Limits limits;
    limits.check_interval_ms = 200;
    server.SetLimits(limits);
    int32_t port = OsGetRandomTcpPort();
    server.Initialize(port, &agent, 0);
    LibEventBase loop;
    loop.RegisterVirtualServer(&server);
    if (loop.Startup() != ERR_SUCCESS) return;
    if (write(ready, &port, sizeof(port)) != sizeof(port)) return;
    char c;
    while (read(stop, &c, 1) < 0 && errno == EINTR) {
    }
    loop.Shutdown();
    loop.UnregisterVirtualServer(&server);
    SetLogger(nullptr);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int stop_fd_ = -1;
};

TEST_F(TransferHostileTest, ManyIdleAndTricklingConnectionsLeaveTheServerCheapAndServing) {
  const int kNoFile = 96;
  const std::string log_path = dir_ + "/child.log";
  ChildServer child(root_a_, root_b_, log_path, kNoFile);
  ASSERT_GT(child.pid(), 0);
  ASSERT_GT(child.port(), 0);
  double cpu_before = child.CpuSeconds();
  auto wall_before = std::chrono::steady_clock::now();

  // One connection more than the child has descriptors, all idle, and a few
  // that send their head one byte at a time.
  std::vector<int> idle;
  for (int i = 0; i <= kNoFile; ++i) {
    int fd = Connect(child.port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::vector<int> trickle;
  for (int i = 0; i < 4; ++i) {
    int fd = Connect(child.port());
    if (fd >= 0) trickle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string line = "GET tar HTTP/1.1\r\nX";
    for (size_t i = 0; !stop.load(); ++i) {
      for (int fd : trickle) send(fd, line.data() + i % line.size(), 1, MSG_NOSIGNAL);
      usleep(200000);
    }
  });

  // Meanwhile a legitimate GET and PUT are served.
  std::string get = Request(child.port(), Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA) +
                                              GetBody({"/hello.txt"}));
  EXPECT_EQ(0u, get.find("HTTP/1.1 200 OK\r\n\r\n")) << get.substr(0, 100);
  EXPECT_NE(std::string::npos, get.find("hello from b"));
  std::string put = Request(child.port(), Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA) +
                                              TarEntry(kPushMetaName, PushMeta()) +
                                              TarEntry("/pushed.txt", "pushed"));
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", put);
  EXPECT_EQ("pushed", ReadFile(root_b_ + "/pushed.txt"));

  // Held open a while longer: the server sleeps through it.
  usleep(1500000);
  double cpu = child.CpuSeconds() - cpu_before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before)
                    .count();
  EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " s over " << wall << " s";

  stop.store(true);
  trickler.join();
  for (int fd : idle) close(fd);
  for (int fd : trickle) close(fd);

  // What the attack cost in log lines stays small.
  struct stat st;
  ASSERT_EQ(0, stat(log_path.c_str(), &st));
  EXPECT_LT(st.st_size, 256 * 1024);
}

}  // namespace
}  // namespace yt
