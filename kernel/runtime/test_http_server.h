// A small HTTP server on 127.0.0.1 for tests of the clients of the maker's
// services: answers from a table of paths, records every request (its head
// and, by "Content-Length", its body), one connection at a time.
#ifndef YT_KERNEL_RUNTIME_TEST_HTTP_SERVER_H_
#define YT_KERNEL_RUNTIME_TEST_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The constructor opens the port and starts the thread that runs Serve; tests set replies and read
// what was recorded from their own thread. lock_ guards the replies, the recorded requests and the
// answered count, while port_ is fixed before the thread starts.
class TestHttpServer {
 public:
  struct Reply {
    int status;
    std::string body;
  };
  struct Request {
    std::string target;
    std::string head;  // request line and headers, up to the blank line
    std::string body;
  };

  TestHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Listening begins before the constructor returns, so a client may connect at once; its
    // connection waits in the queue until the thread accepts it.
    listen(fd_, 8);
    thread_ = std::thread([this]() { Serve(); });
  }
  ~TestHttpServer() {
    // Shutting the socket down makes the blocked accept4 in Serve fail, which ends its loop.
    // Closing alone need not wake it, and join would then keep waiting.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The path is matched against the whole request target, query included. A later Set for the same
  // path replaces the reply.
  void Set(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> hold(lock_);
    replies_[path] = Reply{status, body};
  }
  // Request targets in arrival order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> targets;
    for (const Request& r : requests_) targets.push_back(r.target);
    return targets;
  }
  std::vector<Request> FullRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  // Waits until n requests have been answered; false after the deadline.
  bool WaitForRequests(size_t n, int seconds = 30) {
    std::unique_lock<std::mutex> hold(lock_);
    // n counts from the server's start, not from this call; requests answered earlier make it
    // return at once.
    return answered_.wait_for(hold, std::chrono::seconds(seconds),
                              [&]() { return answered_count_ >= n; });
  }

 private:
  void Serve() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      size_t end = std::string::npos;
      // Ends with end at npos when the peer closes or 64 KiB arrive without a blank line.
      while ((end = data.find("\r\n\r\n")) == std::string::npos && data.size() < 65536) {
        const ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      Request request;
      // Without a blank line end is npos and the head is all that was read.
      request.head = data.substr(0, end);
      if (end != std::string::npos) {
        size_t want = ContentLength(request.head);
        // A read may have taken in part of the body already: with the blank line found at 100, the
        // body starts at 104.
        request.body = data.substr(end + 4);
        while (request.body.size() < want) {
          const ssize_t n = read(c, buf, sizeof(buf));
          if (n <= 0) break;
          request.body.append(buf, static_cast<size_t>(n));
        }
      }
      const size_t sp1 = data.find(' ');
      const size_t sp2 = data.find(' ', sp1 + 1);
      // "GET /a HTTP/1.1" has its spaces at 3 and 6, so the target is the 2 characters from 4. A
      // request without two spaces is recorded with an empty target.
      request.target =
          sp1 == std::string::npos || sp2 == std::string::npos ? "" : data.substr(sp1 + 1, sp2 - sp1 - 1);
      Reply reply{404, "<html><body>Not Found</body></html>"};
      {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = replies_.find(request.target);
        if (it != replies_.end()) reply = it->second;
        // Recorded before the reply is written, so a client that has its answer finds its request
        // in the list.
        requests_.push_back(request);
      }
      const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                              " X\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      size_t done = 0;
      while (done < out.size()) {
        const ssize_t n = write(c, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(c);
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Counted after the connection is closed, so the count can trail requests_ by the request
        // in progress.
        ++answered_count_;
      }
      answered_.notify_all();
    }
  }

  static size_t ContentLength(const std::string& head) {
    const std::string name = "\r\ncontent-length:";
    std::string lower = head;
    // Header names may come in either case. Lowering keeps every position, so the place found in
    // lower also holds in head.
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find(name);
    if (at == std::string::npos) return 0;
    // strtoul skips the blanks after the colon and stops at the line's end.
    return static_cast<size_t>(strtoul(head.c_str() + at + name.size(), nullptr, 10));
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable answered_;
  size_t answered_count_ = 0;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
};

#endif  // YT_KERNEL_RUNTIME_TEST_HTTP_SERVER_H_
