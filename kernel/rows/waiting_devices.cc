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
#include "kernel/runtime/device_key.h"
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
  // When it was last noted (a question about one of the account's devices
  // lapses after a while).
  int64_t noted_ms = 0;
};

bool IsKeyQuestion(const Entry& e) { return e.device.kind != WAITING_NEW_DEVICE; }

struct Churn {
  // New uuids presented from the address.
  uint64_t count = 0;
  std::deque<std::string> recent;
};

struct Refusal {
  std::string uuid;
  std::string address;
  int64_t at_ms = 0;
  // A question about one of the account's devices: refused at any address.
  bool any_address = false;
};

std::atomic<int64_t> g_refusal_lifetime_ms{kRefusalLifetimeMs};
std::atomic<int64_t> g_key_question_lifetime_ms{kKeyQuestionLifetimeMs};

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
    if (r.uuid == uuid && (r.any_address || r.address == address)) return true;
  }
  return false;
}

// Drops the questions about the account's devices whose latest claim is
// older than their lifetime; true when one went.
bool DropLapsed(Waiting* w) {
  const int64_t now = OsMonotonicMs();
  const int64_t lifetime = g_key_question_lifetime_ms.load();
  const size_t before = w->entries.size();
  w->entries.erase(std::remove_if(w->entries.begin(), w->entries.end(),
                                  [&](const Entry& e) {
                                    return IsKeyQuestion(e) && now - e.noted_ms >= lifetime;
                                  }),
                   w->entries.end());
  return w->entries.size() != before;
}

// A fingerprint as the user may give it back: its letters and digits,
// upper case.
std::string Normalised(const std::string& fingerprint) {
  std::string out;
  for (char c : fingerprint) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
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

// Drops the new device that goes first among those of address (all when
// null).
void DropOne(Waiting* w, const std::string* address) {
  size_t victim = w->entries.size();
  for (size_t i = 0; i < w->entries.size(); ++i) {
    if (IsKeyQuestion(w->entries[i])) continue;
    if (address != nullptr && w->entries[i].device.address != *address) continue;
    if (victim == w->entries.size() ||
        GoesFirst(*w, w->entries[i], i, w->entries[victim], victim)) {
      victim = i;
    }
  }
  if (victim < w->entries.size()) w->entries.erase(w->entries.begin() + victim);
}

}  // namespace

std::string KeyFingerprint(const std::string& key) {
  if (key.empty()) return std::string();
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string digest = Sha256(key);
  // 80 bits: 16 letters of 5 bits each.
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < 10; ++i) {
    bits = (bits << 8) | static_cast<uint8_t>(digest[i]);
    held += 8;
    while (held >= 5) {
      held -= 5;
      if (!out.empty() && out.size() % 5 == 4) out += '-';
      out += kAlphabet[(bits >> held) & 31];
    }
  }
  return out;
}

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
  const int64_t now = OsMonotonicMs();
  Waiting& w = State();
  std::unique_lock<std::mutex> lock(w.mutex);
  const bool lapsed = DropLapsed(&w);
  if (IsRefused(&w, d.uuid, d.address)) {
    lock.unlock();
    if (lapsed) PostQueryCacheUpdate();
    return;
  }
  if (kind != WAITING_NEW_DEVICE) {
    // A question about one of the account's devices holds one place: the
    // latest claim stands in it, and the user's yes names the key it
    // shows.
    bool placed = false;
    for (Entry& e : w.entries) {
      if (IsKeyQuestion(e) && e.device.uuid == d.uuid) {
        e.device = std::move(d);
        e.noted_ms = now;
        ++e.asks;
        placed = true;
        break;
      }
    }
    if (!placed) {
      Entry entry;
      entry.device = std::move(d);
      entry.noted_ms = now;
      w.entries.push_back(std::move(entry));
      size_t questions = 0;
      for (const Entry& e : w.entries) questions += IsKeyQuestion(e) ? 1 : 0;
      if (questions > kMaxKeyQuestions) {
        auto least = w.entries.end();
        for (auto it = w.entries.begin(); it != w.entries.end(); ++it) {
          if (IsKeyQuestion(*it) && (least == w.entries.end() || it->noted_ms < least->noted_ms)) {
            least = it;
          }
        }
        w.entries.erase(least);
      }
    }
    lock.unlock();
    // The lists shown say which devices wait, not with what key.
    if (!placed || lapsed) PostQueryCacheUpdate();
    return;
  }
  // A device noted again keeps its place, with what it says now; the key
  // the user is asked about is never changed under the question.
  for (Entry& e : w.entries) {
    if (!IsKeyQuestion(e) && e.device.uuid == d.uuid && e.device.address == d.address &&
        e.device.public_key == d.public_key) {
      e.device = std::move(d);
      e.noted_ms = now;
      ++e.asks;
      lock.unlock();
      if (lapsed) PostQueryCacheUpdate();
      return;
    }
  }
  CountUuid(&w, d.uuid, d.address);
  Entry entry;
  entry.device = std::move(d);
  entry.noted_ms = now;
  const std::string at = entry.device.address;
  w.entries.push_back(std::move(entry));
  // Beyond the bounds an address that keeps presenting new uuids loses its
  // places first, so such a flood cannot push out a device that keeps
  // asking; the new entry itself may be the one that goes.
  size_t here = 0;
  size_t fresh = 0;
  for (const Entry& e : w.entries) {
    if (IsKeyQuestion(e)) continue;
    ++fresh;
    here += e.device.address == at ? 1 : 0;
  }
  if (here > kMaxWaitingDevicesPerAddress) {
    DropOne(&w, &at);
    --fresh;
  }
  if (fresh > kMaxWaitingDevices) DropOne(&w, nullptr);
  lock.unlock();
  if (lapsed) PostQueryCacheUpdate();
}

std::vector<WaitingDevice> ListWaitingDevices() {
  Waiting& w = State();
  std::unique_lock<std::mutex> lock(w.mutex);
  const bool lapsed = DropLapsed(&w);
  std::vector<WaitingDevice> list;
  list.reserve(w.entries.size());
  for (const Entry& e : w.entries) list.push_back(e.device);
  lock.unlock();
  if (lapsed) PostQueryCacheUpdate();
  return list;
}

WaitingTake TakeWaitingDevice(const std::string& uuid, const std::string& address,
                              const std::string& fingerprint, WaitingDevice* out) {
  const std::string named = Normalised(fingerprint);
  Waiting& w = State();
  std::unique_lock<std::mutex> lock(w.mutex);
  const bool lapsed = DropLapsed(&w);
  WaitingTake result = WAITING_NONE;
  for (auto it = w.entries.begin(); it != w.entries.end(); ++it) {
    if (it->device.uuid != uuid || (!address.empty() && it->device.address != address)) continue;
    if (Normalised(KeyFingerprint(it->device.public_key)) != named) {
      result = WAITING_OTHER_KEY;
      continue;
    }
    *out = it->device;
    w.entries.erase(it);
    result = WAITING_TAKEN;
    break;
  }
  lock.unlock();
  if (lapsed || (result == WAITING_TAKEN && out->kind != WAITING_NEW_DEVICE)) {
    PostQueryCacheUpdate();
  }
  return result;
}

void DropWaitingDevice(const std::string& uuid) {
  Waiting& w = State();
  std::unique_lock<std::mutex> lock(w.mutex);
  const size_t before = w.entries.size() + w.refused.size();
  w.entries.erase(std::remove_if(w.entries.begin(), w.entries.end(),
                                 [&](const Entry& e) { return e.device.uuid == uuid; }),
                  w.entries.end());
  w.refused.erase(std::remove_if(w.refused.begin(), w.refused.end(),
                                 [&](const Refusal& r) { return r.uuid == uuid; }),
                  w.refused.end());
  const bool any = w.entries.size() + w.refused.size() != before;
  lock.unlock();
  if (any) PostQueryCacheUpdate();
}

bool RefuseWaitingDevice(const std::string& uuid, const std::string& address) {
  Waiting& w = State();
  std::unique_lock<std::mutex> lock(w.mutex);
  bool any = DropLapsed(&w);
  bool refused = false;
  for (auto it = w.entries.begin(); it != w.entries.end();) {
    if (it->device.uuid == uuid && (address.empty() || it->device.address == address)) {
      if (!IsRefused(&w, it->device.uuid, it->device.address)) {
        if (w.refused.size() >= kMaxRefused) w.refused.pop_front();
        w.refused.push_back(Refusal{it->device.uuid, it->device.address, OsMonotonicMs(),
                                    IsKeyQuestion(*it)});
      }
      it = w.entries.erase(it);
      any = true;
      refused = true;
    } else {
      ++it;
    }
  }
  lock.unlock();
  if (any) PostQueryCacheUpdate();
  return refused;
}

std::set<std::string> WaitingOrRefusedUuids() {
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  // A question that lapsed is left out (this is read while the lists shown
  // are built, so they no longer name it).
  DropLapsed(&w);
  std::set<std::string> uuids;
  for (const Entry& e : w.entries) uuids.insert(e.device.uuid);
  // Refusals that lapsed are forgotten on the way.
  IsRefused(&w, std::string(), std::string());
  for (const Refusal& r : w.refused) uuids.insert(r.uuid);
  return uuids;
}

void SetRefusalLifetimeMs(int64_t ms) { g_refusal_lifetime_ms = ms; }

void SetKeyQuestionLifetimeMs(int64_t ms) { g_key_question_lifetime_ms = ms; }

void ClearWaitingDevices() {
  Waiting& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.entries.clear();
  w.refused.clear();
  w.churn.clear();
  w.halved_ms = 0;
}

namespace {

std::atomic<int64_t> g_yes_awaited_lifetime_ms{kYesAwaitedLifetimeMs};

struct YesAwaited {
  std::mutex mutex;
  std::map<std::string, int64_t> refused_ms;  // uuid -> when it refused last
};

YesAwaited& AwaitedState() {
  static YesAwaited* state = new YesAwaited();
  return *state;
}

// Under the state's mutex; whether any note lapsed.
bool DropLapsedAwaited(YesAwaited* a) {
  const int64_t now = OsMonotonicMs();
  bool lapsed = false;
  for (auto it = a->refused_ms.begin(); it != a->refused_ms.end();) {
    if (now - it->second > g_yes_awaited_lifetime_ms) {
      it = a->refused_ms.erase(it);
      lapsed = true;
    } else {
      ++it;
    }
  }
  return lapsed;
}

}  // namespace

void NoteYesAwaitedBy(const std::string& uuid) {
  YesAwaited& a = AwaitedState();
  std::unique_lock<std::mutex> lock(a.mutex);
  DropLapsedAwaited(&a);
  const bool fresh = a.refused_ms.count(uuid) == 0;
  if (fresh && a.refused_ms.size() >= kMaxYesAwaited) {
    auto oldest = std::min_element(
        a.refused_ms.begin(), a.refused_ms.end(),
        [](const std::pair<const std::string, int64_t>& x,
           const std::pair<const std::string, int64_t>& y) { return x.second < y.second; });
    a.refused_ms.erase(oldest);
  }
  a.refused_ms[uuid] = OsMonotonicMs();
  lock.unlock();
  if (fresh) PostQueryCacheUpdate();
}

void DropYesAwaitedBy(const std::string& uuid) {
  YesAwaited& a = AwaitedState();
  std::unique_lock<std::mutex> lock(a.mutex);
  const bool lapsed = DropLapsedAwaited(&a);
  const bool dropped = a.refused_ms.erase(uuid) != 0;
  lock.unlock();
  if (dropped || lapsed) PostQueryCacheUpdate();
}

std::set<std::string> YesAwaitedByUuids() {
  YesAwaited& a = AwaitedState();
  std::lock_guard<std::mutex> lock(a.mutex);
  DropLapsedAwaited(&a);
  std::set<std::string> uuids;
  for (const auto& r : a.refused_ms) uuids.insert(r.first);
  return uuids;
}

void SetYesAwaitedLifetimeMs(int64_t ms) { g_yes_awaited_lifetime_ms = ms; }

void ClearYesAwaited() {
  YesAwaited& a = AwaitedState();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.refused_ms.clear();
}

}  // namespace yt
