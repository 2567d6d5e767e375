#include "kernel/worker/route_guard.h"

#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

std::mutex g_limits_mutex;
RouteGuard::Limits g_limits;
std::atomic<int> g_monitor_serial{0};

constexpr int kMaxEventsPerCall = 256;

// The connection cap that leaves most descriptors to the data port, the
// databases and the folder watches.
int32_t DescriptorShare(int32_t wanted) {
  int64_t limit = OsGetDescriptorLimit();
  if (limit < 0) return wanted;
  int64_t cap = limit / 8;
  if (cap < 4) cap = 4;
  return cap < wanted ? static_cast<int32_t>(cap) : wanted;
}

}  // namespace

void RouteGuard::SetLimits(const Limits& limits) {
  std::lock_guard<std::mutex> hold(g_limits_mutex);
  g_limits = limits;
}

RouteGuard::Limits RouteGuard::GetLimits() {
  std::lock_guard<std::mutex> hold(g_limits_mutex);
  return g_limits;
}

RouteGuard::RouteGuard(ZmqContext* context, ZmqSocket* route, int32_t route_port)
    : limits_(GetLimits()), route_port_(route_port) {
  limits_.max_connections = DescriptorShare(limits_.max_connections);
  StringFormat(&endpoint_, "inproc://route_monitor_%d", g_monitor_serial.fetch_add(1));
  if (route->GetHandle() == nullptr ||
      zmq_socket_monitor(route->GetHandle(), endpoint_.c_str(),
                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0) {
    YT_LOGE("zmq_socket_monitor(route) fail : %s", zmq_strerror(zmq_errno()));
    return;
  }
  monitor_.reset(new ZmqSocket(context, ZMQ_PAIR, 0));
  if (monitor_->GetHandle() == nullptr || monitor_->Connect(endpoint_) != ERR_SUCCESS) {
    monitor_.reset();
    return;
  }
  arrivals_ = OsArrivalsOpen();
  if (arrivals_ < 0) YT_LOGE("Route arrivals watch fail : %s", OsGetLastErr());
}

RouteGuard::~RouteGuard() { OsArrivalsClose(arrivals_); }

void* RouteGuard::MonitorHandle() const {
  return monitor_ != nullptr ? monitor_->GetHandle() : nullptr;
}

void RouteGuard::HandleEvents(int64_t now_ms) {
  if (monitor_ == nullptr) return;
  // A bounded batch, so that connections opened and cut without pause do
  // not keep the router from the requests.
  for (int handled = 0; handled < kMaxEventsPerCall; ++handled) {
    // [event (2 bytes) and value (4 bytes), endpoint]
    std::vector<std::string> frames;
    for (;;) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      int flags = frames.empty() ? ZMQ_DONTWAIT : 0;
      int got;
      // A signal does not cut an event in two.
      do {
        got = zmq_msg_recv(&m, monitor_->GetHandle(), flags);
      } while (got < 0 && zmq_errno() == EINTR);
      if (got < 0) {
        zmq_msg_close(&m);
        if (frames.empty()) return;
        break;
      }
      frames.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
      const bool more = zmq_msg_more(&m) != 0;
      zmq_msg_close(&m);
      if (!more) break;
    }
    if (frames[0].size() < 6) continue;
    uint16_t event = 0;
    uint32_t value = 0;
    memcpy(&event, frames[0].data(), 2);
    memcpy(&value, frames[0].data() + 2, 4);
    const int fd = static_cast<int>(value);
    if (event == ZMQ_EVENT_ACCEPTED) {
      OnAccepted(fd, now_ms);
    } else if (event == ZMQ_EVENT_DISCONNECTED) {
      OnClosed(fd);
    }
  }
}

void RouteGuard::ReadKnownAddresses() {
  known_.clear();
  // Addresses of the account's devices and of the devices this one shares
  // syncs with.
  const char* cols[] = {"ip"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      DeviceIPUri(), cols, 1, "%s",
      "device_id IN (SELECT id FROM Device WHERE id > 0 AND is_mine = 1) OR "
      "device_id IN (SELECT device_id FROM ShareSync)");
  while (c != nullptr && c->MoveToNext()) {
    const char* ip = c->GetString(0);
    if (ip != nullptr) known_.insert(ip);
  }
}

bool RouteGuard::IsKnownAddress(const std::string& address) const {
  if (known_.count(address) != 0) return true;
  for (const std::string& ip : known_) {
    if (OsSameIpAddress(address, ip)) return true;
  }
  return false;
}

int RouteGuard::Victim(const std::string* address) const {
  // Ranks: 0 a stranger that brought no request, 1 a stranger that did,
  // 2 and 3 the same from a known device's address; then the least recent.
  int victim = -1;
  int victim_rank = 0;
  int64_t victim_ms = 0;
  for (const auto& entry : conns_) {
    const Conn& c = entry.second;
    if (c.cut || (address != nullptr && c.address != *address)) continue;
    const int rank = (c.known ? 2 : 0) + (c.served ? 1 : 0);
    if (victim < 0 || rank < victim_rank || (rank == victim_rank && c.last_ms < victim_ms)) {
      victim = entry.first;
      victim_rank = rank;
      victim_ms = c.last_ms;
    }
  }
  return victim;
}

void RouteGuard::OnAccepted(int fd, int64_t now_ms) {
  // A connection already gone may have left its descriptor to another
  // socket: only a connection to the route port is looked at.
  std::string address;
  int local_port = 0;
  if (OsGetTcpEnds(fd, &address, &local_port) != 0 || local_port != route_port_) return;
  OnClosed(fd);
  if (known_read_ms_ == 0 || now_ms - known_read_ms_ >= limits_.known_refresh_ms) {
    ReadKnownAddresses();
    known_read_ms_ = now_ms;
  }
  Conn conn;
  conn.address = address;
  conn.known = IsKnownAddress(address);
  conn.last_ms = now_ms;
  if (arrivals_ >= 0 && OsArrivalsAdd(arrivals_, fd) != 0) {
    YT_LOGW("Route arrivals watch of %s fail : %s", address.c_str(), OsGetLastErr());
  }
  conns_.emplace(fd, conn);
  ++live_;
  // The newcomer is the most recent of its rank, so it goes only when every
  // other connection ranks above it.
  if (++per_address_[address] > limits_.max_per_address) {
    const int victim = Victim(&address);
    if (victim >= 0) Cut(victim, &conns_[victim], "too many from one address");
  }
  while (live_ > limits_.max_connections) {
    const int victim = Victim(nullptr);
    if (victim < 0) break;
    Cut(victim, &conns_[victim], victim == fd ? "too many in all" : "room made for a newcomer");
  }
}

void RouteGuard::OnClosed(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  auto a = per_address_.find(it->second.address);
  if (a != per_address_.end() && --a->second <= 0) per_address_.erase(a);
  held_ -= it->second.held;
  if (!it->second.cut) --live_;
  conns_.erase(it);
}

void RouteGuard::NoteRequest(int fd, int64_t wire_bytes, int64_t now_ms) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn& conn = it->second;
  conn.last_ms = now_ms;
  conn.served = true;
  conn.taken += wire_bytes;
  const int64_t freed = wire_bytes < conn.held ? wire_bytes : conn.held;
  conn.held -= freed;
  held_ -= freed;
}

void RouteGuard::Count(int fd, Conn* conn) {
  if (conn->cut) return;
  const int64_t received = OsGetTcpBytesReceived(fd);
  if (received < 0) return;
  int64_t held = received - conn->taken - kHandshakeAllowance;
  if (held < 0) held = 0;
  held_ += held - conn->held;
  conn->held = held;
  if (held > limits_.unfinished_share) Cut(fd, conn, "unfinished message past its share");
}

void RouteGuard::KeepBudget() {
  while (held_ > limits_.memory_budget) {
    Conn* most = nullptr;
    int most_fd = -1;
    for (auto& entry : conns_) {
      if (entry.second.cut || entry.second.held == 0) continue;
      if (most == nullptr || entry.second.held > most->held) {
        most = &entry.second;
        most_fd = entry.first;
      }
    }
    if (most == nullptr) return;
    Cut(most_fd, most, "unfinished messages past the memory budget");
  }
}

void RouteGuard::HandleArrivals() {
  if (arrivals_ < 0) return;
  std::vector<int> fds;
  OsArrivalsTake(arrivals_, &fds);
  for (int fd : fds) {
    auto it = conns_.find(fd);
    if (it != conns_.end()) Count(fd, &it->second);
  }
  KeepBudget();
}

void RouteGuard::Cut(int fd, Conn* conn, const char* why) {
  if (conn->cut) return;
  conn->cut = true;
  --live_;
  // What it held is freed with it.
  held_ -= conn->held;
  conn->held = 0;
  // A descriptor ZeroMQ already closed may belong to another socket by now;
  // that one is not ours to end.
  std::string address;
  int local_port = 0;
  if (OsGetTcpEnds(fd, &address, &local_port) != 0 || local_port != route_port_ ||
      address != conn->address) {
    return;
  }
  YT_LOGW("Route connection from %s cut: %s", conn->address.c_str(), why);
  // Reset rather than shut down: ZeroMQ stops reading a connection whose
  // messages no worker takes, and a FIN alone would leave such a peer
  // blocked on a full window, its bytes queued here, the descriptor held.
  OsResetSocket(fd);
}

void RouteGuard::Check(int64_t now_ms) {
  std::vector<int> stale;
  for (auto& entry : conns_) {
    const int64_t quiet = now_ms - entry.second.last_ms;
    if (quiet >= limits_.idle_timeout_ms) Cut(entry.first, &entry.second, "idle");
    // A cut connection whose end was never reported no longer counts.
    if (entry.second.cut && quiet >= 2 * int64_t{limits_.idle_timeout_ms}) stale.push_back(entry.first);
  }
  for (int fd : stale) OnClosed(fd);
  for (auto& entry : conns_) Count(entry.first, &entry.second);
  KeepBudget();
}

}  // namespace yt
