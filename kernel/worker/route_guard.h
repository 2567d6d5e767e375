// What other devices may hold of the route port: how many connections at
// once, in total and from one address, for how long without a request, and
// how much memory their unfinished messages may take before the
// connections that hold them are cut.
//
// ZeroMQ accepts and reads the connections itself; the guard watches them
// through the socket's monitor (accepted and disconnected, with each
// connection's descriptor) and ends one by shutting its socket down, after
// which ZeroMQ closes it as if the peer had gone.
#ifndef YT_KERNEL_WORKER_ROUTE_GUARD_H_
#define YT_KERNEL_WORKER_ROUTE_GUARD_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kernel/runtime/zmq_wrapper.h"

namespace yt {

class RouteGuard {
 public:
  struct Limits {
    // Connections at once; lowered to a share of the descriptor limit.
    int32_t max_connections = 256;
    // Connections at once from one address.
    int32_t max_per_address = 16;
    // A connection that brought no whole request for this long is cut.
    int32_t idle_timeout_ms = 60 * 1000;
    // When the process holds more than this many resident bytes above what
    // it held when the route opened, every connection that brought no whole
    // request within unfinished_grace_ms is cut: ZeroMQ keeps the frames of
    // a message it has not finished receiving, and only the connection's
    // end frees them.
    int64_t memory_budget = int64_t{256} << 20;
    int32_t unfinished_grace_ms = 2000;
    // How often the connections are looked at.
    int32_t check_interval_ms = 250;
  };

  // The largest frame the route port takes: requests between devices are
  // descriptions, lists of rows asked for and short commands, far below it.
  static constexpr int64_t kMaxRouteFrameSize = int64_t{16} << 20;

  // Watches route, which must be bound on route_port. On failure the guard
  // watches nothing (logged).
  RouteGuard(ZmqContext* context, ZmqSocket* route, int32_t route_port);
  ~RouteGuard();
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

  // The monitor socket, to poll for ZMQ_POLLIN; null when not watching.
  void* MonitorHandle() const;
  // Reads every waiting monitor event and acts on it.
  void HandleEvents(int64_t now_ms);
  // A whole request arrived from the connection with this descriptor.
  void NoteRequest(int fd, int64_t now_ms);
  // Cuts idle connections and, over the memory budget, those with an
  // unfinished message. Call every check_interval_ms.
  void Check(int64_t now_ms);

  int32_t connections() const { return static_cast<int32_t>(conns_.size()); }

  // Limits for guards made after the call; tests shrink them.
  static void SetLimits(const Limits& limits);
  static Limits GetLimits();

 private:
  struct Conn {
    std::string address;
    int64_t last_ms = 0;
    bool cut = false;
  };
  void OnAccepted(int fd, int64_t now_ms);
  void OnClosed(int fd);
  void Cut(int fd, Conn* conn, const char* why);

  Limits limits_;
  int32_t route_port_;
  std::string endpoint_;
  std::unique_ptr<ZmqSocket> monitor_;
  std::map<int, Conn> conns_;
  std::map<std::string, int32_t> per_address_;
  int64_t base_resident_ = -1;
};

}  // namespace yt

#endif  // YT_KERNEL_WORKER_ROUTE_GUARD_H_
