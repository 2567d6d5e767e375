#include "kernel/rows/waiting_devices.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "kernel/proto/values.h"

namespace yt {

namespace {

constexpr size_t kMaxRefused = 256;

struct Waiting {
  std::mutex mutex;
  std::deque<WaitingDevice> entries;  // oldest first
  std::deque<std::pair<std::string, std::string>> refused;
};

Waiting& State() {
  static Waiting* state = new Waiting();
  return *state;
}

bool IsRefused(const Waiting& w, const std::string& uuid, const std::string& address) {
  return std::find(w.refused.begin(), w.refused.end(), std::make_pair(uuid, address)) !=
         w.refused.end();
}

}  // namespace

void NoteWaitingDevice(const MsgDevice& msg, const char* address, bool is_ipv6) {
  WaitingDevice d;
  d.uuid = msg.uuid();
  d.name = msg.name();
  d.type = MsgDeviceTypeToPlatform(msg.type());
  if (address != nullptr) d.address = address;
  d.is_ipv6 = is_ipv6;
  d.route_port = msg.route_port();
  d.data_port = msg.data_port();
  d.version = msg.has_version() ? msg.version() : 0;
  d.public_key = msg.public_key();
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (IsRefused(w, d.uuid, d.address)) return;
  for (auto it = w.entries.begin(); it != w.entries.end(); ++it) {
    if (it->uuid == d.uuid && it->address == d.address) {
      w.entries.erase(it);
      break;
    }
  }
  size_t here = 0;
  for (const WaitingDevice& e : w.entries) here += e.address == d.address ? 1 : 0;
  if (here >= kMaxWaitingDevicesPerAddress) {
    for (auto it = w.entries.begin(); it != w.entries.end(); ++it) {
      if (it->address == d.address) {
        w.entries.erase(it);
        break;
      }
    }
  }
  if (w.entries.size() >= kMaxWaitingDevices) w.entries.pop_front();
  w.entries.push_back(std::move(d));
}

std::vector<WaitingDevice> ListWaitingDevices() {
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  return std::vector<WaitingDevice>(w.entries.begin(), w.entries.end());
}

bool TakeWaitingDevice(const std::string& uuid, const std::string& address, WaitingDevice* out) {
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  for (auto it = w.entries.begin(); it != w.entries.end(); ++it) {
    if (it->uuid == uuid && (address.empty() || it->address == address)) {
      *out = *it;
      w.entries.erase(it);
      return true;
    }
  }
  return false;
}

bool RefuseWaitingDevice(const std::string& uuid, const std::string& address) {
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  bool any = false;
  for (auto it = w.entries.begin(); it != w.entries.end();) {
    if (it->uuid == uuid && (address.empty() || it->address == address)) {
      if (!IsRefused(w, it->uuid, it->address)) {
        if (w.refused.size() >= kMaxRefused) w.refused.pop_front();
        w.refused.emplace_back(it->uuid, it->address);
      }
      it = w.entries.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

void ClearWaitingDevices() {
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.entries.clear();
  w.refused.clear();
}

}  // namespace yt
