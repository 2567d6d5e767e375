// Helpers shared by the data port's tests: two trees in a temporary folder,
// a tree agent that serves them, raw requests over 127.0.0.1, and a server
// on a real event loop.
#ifndef YT_KERNEL_TRANSFER_TRANSFER_TEST_SUPPORT_H_
#define YT_KERNEL_TRANSFER_TRANSFER_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/transfer/tar_header.h"
#include "kernel/transfer/test_tree_agent.h"
#include "kernel/transfer/transfer_server.h"

namespace yt {
namespace test {

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Entries below a folder, ".yttm" folders included, in walk order.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  class Visitor : public IFsVisitor {
   public:
    explicit Visitor(std::vector<std::string>* out) : out_(out) {}
    int Visit(const OsFileStat& st) override {
      out_->push_back(st.path);
      return 0;
    }
    bool IsIgnored(const std::string&) override { return false; }
    std::vector<std::string>* out_;
  } visitor(&out);
  OsFsTraverser(dir, &visitor).Traverse();
  return out;
}

// n bytes of a fixed pseudo-random pattern.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Waits on a condition, up to a generous deadline.
template <typename F>
bool WaitFor(F done, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(20000);
  }
  return true;
}

// A socket listening on 127.0.0.1 at a port the system picks, which goes to
// *port; -1 when a step fails.
inline int ListenOnLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A connection to port on 127.0.0.1, or -1 with errno set. With timeout_s,
// no read or write on it waits longer than that. from: the local address it
// leaves from (another 127.0.0.x, as another device on the network would
// have). A machine busy with many tests may be short of local ports for a
// while: such a shortage is waited out (up to 30 s), a refusal is not.
inline int Connect(int port, int timeout_s = 10, const char* from = nullptr) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int err = 0;
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      if (inet_pton(AF_INET, from, &src.sin_addr) != 1) {
        close(fd);
        errno = EINVAL;
        return -1;
      }
      if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) err = errno;
    }
    if (err == 0) {
      if (timeout_s > 0) {
        struct timeval tv = {timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      }
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(port));
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0) return fd;
      err = errno;
    }
    close(fd);
    bool shortage = err == EADDRINUSE || err == EADDRNOTAVAIL || err == EAGAIN || err == EINTR;
    if (!shortage || std::chrono::steady_clock::now() > end) {
      errno = err;
      return -1;
    }
    usleep(50000);
  }
}

// "no connection" and why.
inline std::string NoConnection() { return std::string("no connection: ") + strerror(errno); }

inline bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Everything the other end sends until it closes (or a read times out);
// closes fd.
inline std::string ReadToClose(int fd) {
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// Sends a whole request, half-closes unless told not to, and returns the
// reply up to the close.
inline std::string Request(int port, const std::string& request, bool half_close = true,
                           int timeout_s = 10) {
  int fd = Connect(port, timeout_s);
  if (fd < 0) return NoConnection();
  SendAll(fd, request);
  if (half_close) shutdown(fd, SHUT_WR);
  return ReadToClose(fd);
}

// Request, sent from the local address from.
inline std::string RequestFrom(const char* from, int port, const std::string& request) {
  int fd = Connect(port, 10, from);
  if (fd < 0) return NoConnection();
  SendAll(fd, request);
  shutdown(fd, SHUT_WR);
  return ReadToClose(fd);
}

// Totals a head announces unless told otherwise: more than any test stream
// carries, since the server takes nothing beyond what was announced.
constexpr int64_t kAnyTotalSize = 1LL << 40;
constexpr int32_t kAnyTotalFiles = 1000000;

// A request head from a client tree (none when local is empty) to a tree.
inline std::string Head(const char* line, const std::string& remote, const std::string& local,
                        int64_t total_size = kAnyTotalSize, int32_t total_files = kAnyTotalFiles) {
  std::string s = line;
  s += "Yaltor-Remote-Tree-Uuid:" + remote + "\r\n";
  if (!local.empty()) s += "Yaltor-Local-Tree-Uuid:" + local + "\r\n";
  return s + "Yaltor-Total-Size:" + std::to_string(total_size) + "\r\nYaltor-Total-Files:" +
         std::to_string(total_files) + "\r\n\r\n";
}

// The header block of a file entry with a short name.
inline std::string EntryHeader(const std::string& name, int64_t size) {
  TarHeader h;
  h.set_type_flag('0');
  h.SetSize(size);
  h.SetName(name);
  h.Finish();
  return std::string(reinterpret_cast<const char*>(h.block()), 512);
}

// A whole tar entry, with its long-name record when needed: header and
// data (the stream pads no content).
inline std::string TarEntry(const std::string& name, const std::string& data) {
  TarHeader h;
  h.set_type_flag('0');
  h.SetSize(static_cast<int64_t>(data.size()));
  h.SetName(name);
  std::string out;
  if (h.has_long_name()) {
    TarHeader l;
    l.set_type_flag('L');
    l.SetSize(static_cast<int64_t>(name.size()));
    l.SetName("././@LongLink");
    l.Finish();
    out.append(reinterpret_cast<const char*>(l.block()), 512);
    out += name;
    out.append((512 - name.size() % 512) % 512, '\0');
  }
  h.Finish();
  out.append(reinterpret_cast<const char*>(h.block()), 512);
  out += data;
  return out;
}

// Tree A (id 1) and tree B (id 2) in a fresh temporary folder, served by an
// agent of type Agent; StartServer puts the data port on a free port of
// 127.0.0.1 on a real event loop.
template <typename Agent>
class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    OsIgnoreSigpipe();  // as at process start
    char tmpl[] = "/tmp/yt_transfer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_a_ = dir_ + "/a";
    root_b_ = dir_ + "/b";
    ASSERT_EQ(0, OsCreateDirectory(root_a_, false));
    ASSERT_EQ(0, OsCreateDirectory(root_b_, false));
    agent_.AddTree(kTreeA, 1, root_a_);
    agent_.AddTree(kTreeB, 2, root_b_);
    port_ = OsGetRandomTcpPort();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    if (started_) {
      loop_.Shutdown();
      loop_.UnregisterVirtualServer(&server_);
    }
    if (!dir_.empty()) OsDeleteDirectories(dir_, true);
  }

  void StartServer(const TransferServer2::Limits& limits = TransferServer2::Limits()) {
    server_.SetLimits(limits);
    server_.Initialize(port_, &agent_, 0);
    loop_.RegisterVirtualServer(&server_);
    ASSERT_EQ(ERR_SUCCESS, loop_.Startup());
    started_ = true;
    uri_ = "tcp://127.0.0.1:" + std::to_string(port_);
  }

  std::string dir_, root_a_, root_b_, uri_;
  int port_ = 0;
  Agent agent_;
  TransferServer2 server_;
  LibEventBase loop_;
  bool started_ = false;
};

}  // namespace test
}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TRANSFER_TEST_SUPPORT_H_
