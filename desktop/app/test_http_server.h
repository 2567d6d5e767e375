// A small HTTP server on 127.0.0.1 for the desktop's tests: answers GETs
// from a table of paths, records every request line, one connection at a
// time.
#ifndef YT_DESKTOP_APP_TEST_HTTP_SERVER_H_
#define YT_DESKTOP_APP_TEST_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A background thread answers connections while the test's thread fills the reply table and reads
// the log. lock_ guards replies_ and requests_, which both threads touch. The constructor sets fd_
// and port_ before it starts the thread and nothing assigns them later, so they are read without
// the lock.
class TestHttpServer {
 public:
  struct Reply {
    int status;
    std::string body;
  };

  TestHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the value-initialised address, so the system picks a free port;
    // getsockname then tells which one, for Base().
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    // Started last, because Serve calls accept4 at once and needs a socket that already listens.
    thread_ = std::thread([this]() { Serve(); });
  }
  ~TestHttpServer() {
    // The shutdown wakes a thread blocked in accept4, whose failure ends Serve; without it the
    // join could wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A second call for the same path replaces its reply. The path is matched against the whole
  // request target, so a query string must be part of it.
  void Set(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> hold(lock_);
    replies_[path] = Reply{status, body};
  }
  // Request targets in arrival order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1". A request without two spaces is recorded
      // as an empty target.
      const size_t sp1 = head.find(' ');
      const size_t sp2 = head.find(' ', sp1 + 1);
      const std::string target =
          sp1 == std::string::npos || sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      Reply reply{404, "<html><body>Not Found</body></html>"};
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(target);
        auto it = replies_.find(target);
        // The reply is copied under the lock, so the slower write below runs without holding up
        // Set or Requests.
        if (it != replies_.end()) reply = it->second;
      }
      const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                              " X\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      size_t done = 0;
      // write may take only part of the data, so the loop goes on from where it stopped.
      while (done < out.size()) {
        const ssize_t n = write(c, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
};

#endif  // YT_DESKTOP_APP_TEST_HTTP_SERVER_H_
