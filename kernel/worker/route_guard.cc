#include "kernel/worker/route_guard.h"

#include <zmq.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

std::mutex g_limits_mutex;
RouteGuard::Limits g_limits;
std::atomic<int> g_monitor_serial{0};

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
  for (;;) {
    // [event (2 bytes) and value (4 bytes), endpoint]
    std::vector<std::string> frames;
    for (;;) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      int flags = frames.empty() ? ZMQ_DONTWAIT : 0;
      if (zmq_msg_recv(&m, monitor_->GetHandle(), flags) < 0) {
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

void RouteGuard::OnAccepted(int fd, int64_t now_ms) {
  // A connection already gone may have left its descriptor to another
  // socket: only a connection to the route port is looked at.
  std::string address;
  int local_port = 0;
  if (OsGetTcpEnds(fd, &address, &local_port) != 0 || local_port != route_port_) return;
  OnClosed(fd);
  Conn conn;
  conn.address = address;
  conn.last_ms = now_ms;
  if (arrivals_ >= 0 && OsArrivalsAdd(arrivals_, fd) != 0) {
    YT_LOGW("Route arrivals watch of %s fail : %s", address.c_str(), OsGetLastErr());
  }
  auto inserted = conns_.emplace(fd, conn);
  Conn& c = inserted.first->second;
  int32_t& from_address = per_address_[address];
  ++from_address;
  if (from_address > limits_.max_per_address) {
    Cut(fd, &c, "too many from one address");
  } else if (static_cast<int32_t>(conns_.size()) > limits_.max_connections) {
    Cut(fd, &c, "too many in all");
  }
}

void RouteGuard::OnClosed(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  auto a = per_address_.find(it->second.address);
  if (a != per_address_.end() && --a->second <= 0) per_address_.erase(a);
  held_ -= it->second.held;
  conns_.erase(it);
}

void RouteGuard::NoteRequest(int fd, int64_t wire_bytes, int64_t now_ms) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn& conn = it->second;
  conn.last_ms = now_ms;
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
  // What it held is freed with it.
  held_ -= conn->held;
  conn->held = 0;
  YT_LOGW("Route connection from %s cut: %s", conn->address.c_str(), why);
  OsShutdownSocket(fd);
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
