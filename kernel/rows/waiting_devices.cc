#include "kernel/rows/waiting_devices.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "kernel/proto/values.h"
#include "kernel/rows/query_cache.h"
#include "kernel/runtime/os_time.h"

namespace yt {

namespace {

constexpr size_t kMaxRefused = 256;
// Addresses whose new uuids are counted, and the uuids of each remembered
// so that a device presenting its own uuid again is not counted twice.
constexpr size_t kMaxCountedAddresses = 256;
constexpr size_t kRecentUuidsPerAddress = 4;
// The counts halve this often, so an address that stopped presenting new
// uuids comes back into line.
constexpr int64_t kChurnHalfLifeMs = 60 * 1000;

struct Entry {
  WaitingDevice device;
  // Times the device was noted at this address while it waited.
  uint64_t asks = 1;
};

struct Churn {
  // New uuids presented from the address.
  uint64_t count = 0;
  std::deque<std::string> recent;
};

struct Refusal {
  std::string uuid;
  std::string address;
  int64_t at_ms = 0;
};

std::atomic<int64_t> g_refusal_lifetime_ms{kRefusalLifetimeMs};

struct Waiting {
  std::mutex mutex;
  std::deque<Entry> entries;  // oldest first
  std::deque<Refusal> refused;  // oldest first
  std::map<std::string, Churn> churn;
  int64_t halved_ms = 0;
};

Waiting& State() {
  static Waiting* state = new Waiting();
  return *state;
}

// Whether the user refused uuid at address lately; refusals that lapsed
// are forgotten, so a device that asks again after a while is asked about
// again.
bool IsRefused(Waiting* w, const std::string& uuid, const std::string& address) {
  const int64_t now = OsMonotonicMs();
  while (!w->refused.empty() && now - w->refused.front().at_ms >= g_refusal_lifetime_ms.load()) {
    w->refused.pop_front();
  }
  for (const Refusal& r : w->refused) {
    if (r.uuid == uuid && r.address == address) return true;
  }
  return false;
}

// Counts uuid at address when the address did not present it lately.
void CountUuid(Waiting* w, const std::string& uuid, const std::string& address) {
  const int64_t now = OsMonotonicMs();
  if (now - w->halved_ms >= kChurnHalfLifeMs) {
    w->halved_ms = now;
    for (auto it = w->churn.begin(); it != w->churn.end();) {
      it->second.count /= 2;
      it = it->second.count == 0 ? w->churn.erase(it) : std::next(it);
    }
  }
  auto it = w->churn.find(address);
  if (it == w->churn.end()) {
    if (w->churn.size() >= kMaxCountedAddresses) {
      // The address that presented fewest new uuids is forgotten first.
      auto least = w->churn.begin();
      for (auto c = w->churn.begin(); c != w->churn.end(); ++c) {
        if (c->second.count < least->second.count) least = c;
      }
      w->churn.erase(least);
    }
    it = w->churn.emplace(address, Churn()).first;
  }
  Churn& c = it->second;
  if (std::find(c.recent.begin(), c.recent.end(), uuid) != c.recent.end()) return;
  ++c.count;
  c.recent.push_back(uuid);
  if (c.recent.size() > kRecentUuidsPerAddress) c.recent.pop_front();
}

uint64_t ChurnOf(const Waiting& w, const std::string& address) {
  auto it = w.churn.find(address);
  return it != w.churn.end() ? it->second.count : 0;
}

// Whether a should go before b: the entry of the address that presented the
// most new uuids, then the one noted fewest times, then the older.
bool GoesFirst(const Waiting& w, const Entry& a, size_t a_at, const Entry& b, size_t b_at) {
  const uint64_t ca = ChurnOf(w, a.device.address);
  const uint64_t cb = ChurnOf(w, b.device.address);
  if (ca != cb) return ca > cb;
  if (a.asks != b.asks) return a.asks < b.asks;
  return a_at < b_at;
}

// Drops the entry that goes first among those of address (all when null).
void DropOne(Waiting* w, const std::string* address) {
  size_t victim = w->entries.size();
  for (size_t i = 0; i < w->entries.size(); ++i) {
    if (address != nullptr && w->entries[i].device.address != *address) continue;
    if (victim == w->entries.size() ||
        GoesFirst(*w, w->entries[i], i, w->entries[victim], victim)) {
      victim = i;
    }
  }
  if (victim < w->entries.size()) w->entries.erase(w->entries.begin() + victim);
}

}  // namespace

void NoteWaitingDevice(const MsgDevice& msg, const char* address, bool is_ipv6,
                       WaitingKind kind) {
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
  d.kind = kind;
  Waiting& w = State();
  std::unique_lock<std::mutex> lock(w.mutex);
  if (IsRefused(&w, d.uuid, d.address)) return;
  // A device noted again keeps its place, with what it says now; the key
  // the user is asked about is never changed under the question.
  for (Entry& e : w.entries) {
    if (e.device.uuid == d.uuid && e.device.address == d.address &&
        e.device.public_key == d.public_key) {
      e.device = std::move(d);
      ++e.asks;
      return;
    }
  }
  CountUuid(&w, d.uuid, d.address);
  Entry entry;
  entry.device = std::move(d);
  const std::string at = entry.device.address;
  w.entries.push_back(std::move(entry));
  // Beyond the bounds an address that keeps presenting new uuids loses its
  // places first, so such a flood cannot push out a device that keeps
  // asking; the new entry itself may be the one that goes.
  size_t here = 0;
  for (const Entry& e : w.entries) here += e.device.address == at ? 1 : 0;
  if (here > kMaxWaitingDevicesPerAddress) DropOne(&w, &at);
  if (w.entries.size() > kMaxWaitingDevices) DropOne(&w, nullptr);
  lock.unlock();
  if (kind != WAITING_NEW_DEVICE) PostQueryCacheUpdate();
}

std::vector<WaitingDevice> ListWaitingDevices() {
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  std::vector<WaitingDevice> list;
  list.reserve(w.entries.size());
  for (const Entry& e : w.entries) list.push_back(e.device);
  return list;
}

bool TakeWaitingDevice(const std::string& uuid, const std::string& address, WaitingDevice* out) {
  Waiting& w = State();
  std::unique_lock<std::mutex> lock(w.mutex);
  for (auto it = w.entries.begin(); it != w.entries.end(); ++it) {
    if (it->device.uuid == uuid && (address.empty() || it->device.address == address)) {
      *out = it->device;
      w.entries.erase(it);
      lock.unlock();
      if (out->kind != WAITING_NEW_DEVICE) PostQueryCacheUpdate();
      return true;
    }
  }
  return false;
}

bool RefuseWaitingDevice(const std::string& uuid, const std::string& address) {
  Waiting& w = State();
  std::unique_lock<std::mutex> lock(w.mutex);
  bool any = false;
  for (auto it = w.entries.begin(); it != w.entries.end();) {
    if (it->device.uuid == uuid && (address.empty() || it->device.address == address)) {
      if (!IsRefused(&w, it->device.uuid, it->device.address)) {
        if (w.refused.size() >= kMaxRefused) w.refused.pop_front();
        w.refused.push_back(Refusal{it->device.uuid, it->device.address, OsMonotonicMs()});
      }
      it = w.entries.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  lock.unlock();
  if (any) PostQueryCacheUpdate();
  return any;
}

std::set<std::string> WaitingOrRefusedUuids() {
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  std::set<std::string> uuids;
  for (const Entry& e : w.entries) uuids.insert(e.device.uuid);
  // Refusals that lapsed are forgotten on the way.
  IsRefused(&w, std::string(), std::string());
  for (const Refusal& r : w.refused) uuids.insert(r.uuid);
  return uuids;
}

void SetRefusalLifetimeMs(int64_t ms) { g_refusal_lifetime_ms = ms; }

void ClearWaitingDevices() {
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.entries.clear();
  w.refused.clear();
  w.churn.clear();
  w.halved_ms = 0;
}

}  // namespace yt
