// What other devices may hold of the route port: how many connections at
// once, in total and from one address, for how long without a request, and
// how many bytes of messages not yet taken by a worker (unfinished ones
// above all) each connection and all of them may hold.
//
// ZeroMQ accepts and reads the connections itself; the guard watches them
// through the socket's monitor (accepted and disconnected, with each
// connection's descriptor) and ends one by resetting its connection: the
// peer is told at once, the bytes queued for it are dropped, and ZeroMQ
// closes the descriptor as if the peer had gone (once the router took the
// whole messages it had already read from it). The bytes a connection
// received are read from its socket as they arrive, so a fast sender is cut
// within one arrival of passing its share.
#ifndef YT_KERNEL_WORKER_ROUTE_GUARD_H_
#define YT_KERNEL_WORKER_ROUTE_GUARD_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kernel/runtime/zmq_wrapper.h"

namespace yt {

class RouteGuard {
 public:
  // The largest frame the route port takes. Requests between devices are
  // descriptions, lists of rows asked for and short commands; the largest is
  // a filter of pushed records, at most 8192 rows of one path each, which
  // stays below it.
  static constexpr int64_t kMaxRouteFrameSize = int64_t{16} << 20;
  // What one connection may hold beyond the frames of whole requests it
  // brought: its greeting and handshake.
  static constexpr int64_t kHandshakeAllowance = int64_t{64} << 10;

  struct Limits {
    // Connections at once; lowered to a share of the descriptor limit. When
    // a newcomer passes it, the connection that goes is, first of all, the
    // one that has waited longest without bringing a request from an
    // address no known device has; then one of such an address idle
    // longest; then one of a known device's address; the newcomer only when
    // it comes last in that order itself.
    int32_t max_connections = 256;
    // Connections at once from one address.
    int32_t max_per_address = 16;
    // A connection that brought no whole request for this long is cut.
    int32_t idle_timeout_ms = 60 * 1000;
    // ZeroMQ keeps the frames of a message it has not finished receiving,
    // and the whole messages no worker has taken yet; only the connection's
    // end frees them. The bytes a connection brought beyond the requests
    // taken from it are counted as they arrive: one connection may hold one
    // largest request (unfinished_share), all together memory_budget, and
    // past that the connections that hold the most are cut first.
    int64_t unfinished_share = kMaxRouteFrameSize + kHandshakeAllowance;
    int64_t memory_budget = int64_t{256} << 20;
    // How often every connection is looked at besides its arrivals.
    int32_t check_interval_ms = 250;
    // How often the addresses of known devices are read again.
    int32_t known_refresh_ms = 5000;
  };

  // Watches route, which must be bound on route_port. On failure the guard
  // watches nothing (logged).
  RouteGuard(ZmqContext* context, ZmqSocket* route, int32_t route_port);
  ~RouteGuard();
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

  // The monitor socket, to poll for ZMQ_POLLIN; null when not watching.
  void* MonitorHandle() const;
  // A descriptor readable once data arrived on a connection (-1: none).
  int ArrivalsHandle() const { return arrivals_; }
  // Reads every waiting monitor event and acts on it.
  void HandleEvents(int64_t now_ms);
  // Counts what the connections that received data since the last call
  // hold, and cuts those past their share or the budget.
  void HandleArrivals();
  // A whole request of wire_bytes arrived from the connection with this
  // descriptor and was taken from ZeroMQ.
  void NoteRequest(int fd, int64_t wire_bytes, int64_t now_ms);
  // Cuts idle connections and counts every connection as HandleArrivals
  // does. Call every check_interval_ms.
  void Check(int64_t now_ms);

  // The bytes all connections hold, as last counted.
  int64_t held() const { return held_; }
  int32_t connections() const { return live_; }

  // Limits for guards made after the call; tests shrink them.
  static void SetLimits(const Limits& limits);
  static Limits GetLimits();

 private:
  struct Conn {
    std::string address;
    // From an address that a device of the account, or one this device
    // shares with, is known at.
    bool known = false;
    // Brought a whole request.
    bool served = false;
    int64_t last_ms = 0;
    // Wire bytes of the whole requests taken from it.
    int64_t taken = 0;
    // Bytes it holds, as last counted.
    int64_t held = 0;
    bool cut = false;
  };
  void OnAccepted(int fd, int64_t now_ms);
  // The connection that goes first when there are too many (see Limits),
  // among all or those from one address; -1 when none.
  int Victim(const std::string* address) const;
  void ReadKnownAddresses();
  bool IsKnownAddress(const std::string& address) const;
  void OnClosed(int fd);
  void Cut(int fd, Conn* conn, const char* why);
  // Counts what conn holds now and cuts it past its share.
  void Count(int fd, Conn* conn);
  // Cuts the connections that hold the most until all hold within budget.
  void KeepBudget();

  Limits limits_;
  int32_t route_port_;
  std::string endpoint_;
  std::unique_ptr<ZmqSocket> monitor_;
  int arrivals_ = -1;
  std::map<int, Conn> conns_;
  std::map<std::string, int32_t> per_address_;
  int32_t live_ = 0;  // connections not cut
  int64_t held_ = 0;
  std::set<std::string> known_;
  int64_t known_read_ms_ = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_WORKER_ROUTE_GUARD_H_
