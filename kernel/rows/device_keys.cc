#include "kernel/rows/device_keys.h"

#include <sys/time.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/message/proof.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/device_key.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/text_check.h"

namespace yt {

namespace {

// Proofs may arrive out of their signer's order (requests sent at once from
// several threads): a counter this far below the highest taken still counts.
// A key not heard from in this run yet takes nothing older than this device's
// own clock less the same window, so what was made for an earlier run (or
// collected while this device was away) is not taken late.
constexpr uint64_t kCounterWindow = 120ull * 1000 * 1000;
// A pinned key's counter is written to the database ahead of what is taken,
// by this much, before the request it came with acts: after a crash nothing
// at or below it is taken again. A clean stop writes the exact highest.
constexpr uint64_t kCounterSaveStep = 2ull * 1000 * 1000;
// Counters remembered per pinned key (and this device's own) inside the
// window. These are never pushed out by other keys.
constexpr size_t kMaxCountersPerDevice = 4096;
// Keys pinned for no device (new devices, strangers) are held apart: at most
// this many, the least recently used pushed out first, each with far fewer
// counters remembered.
constexpr size_t kMaxLooseKeys = 4096;
constexpr size_t kMaxCountersPerLooseKey = 64;

struct Counters {
  uint64_t floor = 0;  // everything at or below is refused
  uint64_t highest = 0;
  uint64_t saved = 0;  // what the database holds for a pinned key
  bool told = false;   // a counter gone back was logged
  std::set<uint64_t> taken;
  std::list<std::string>::iterator use;  // a loose key's place in g_use
};

std::mutex g_mutex;
// Writes of pinned keys' counters, one at a time, so that one made for a
// higher counter is on disk before any request it covers acts.
std::mutex g_save_mutex;
std::map<std::string, Counters>* g_counters = new std::map<std::string, Counters>();
std::map<std::string, Counters>* g_loose = new std::map<std::string, Counters>();
// Loose keys, the most recently used first.
std::list<std::string>* g_use = new std::list<std::string>();
// Set once the counters were written at the stop: nothing is taken after.
bool g_stopped = false;

thread_local std::string t_proven_uuid;
thread_local std::string t_proven_key;

uint64_t NowMicros() {
  struct timeval tv;
  OsGetTimeOfDay(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// The floor of a key first heard from now: nothing older than the window on
// this device's clock.
uint64_t FreshFloor() {
  const uint64_t now = NowMicros();
  return now > kCounterWindow ? now - kCounterWindow : 0;
}

bool ReadKeyRow(const std::string& uuid, std::string* key, uint64_t* counter) {
  const char* cols[] = {"public_key", "counter"};
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(DeviceKeyUri(), cols, 2, &sel, nullptr);
  if (c == nullptr || !c->MoveToNext()) return false;
  const char* hex = c->GetString(0);
  if (hex == nullptr || !FromHex(hex, key) || key->size() != kPublicKeySize) return false;
  if (counter != nullptr) *counter = static_cast<uint64_t>(c->GetInt64(1));
  return true;
}

// Writes counter for uuid's row while key is the one pinned; raise_only
// keeps a higher one.
bool SaveCounter(const std::string& uuid, const std::string& key, uint64_t counter,
                 bool raise_only) {
  ContentValues v;
  v.PutInt64("counter", static_cast<int64_t>(counter));
  Selection sel("%s = ? AND %s = ?", "uuid", "public_key");
  if (raise_only) {
    sel.SetWhere("%s = ? AND %s = ? AND %s < %lld", "uuid", "public_key", "counter",
                 static_cast<long long>(counter));
  }
  sel.BindString(uuid);
  sel.BindString(ToHex(key));
  return GetContentResolver()->UpdateBySelection(DeviceKeyUri(), v, &sel) >= 0;
}

void TouchLoose(Counters* c) { g_use->splice(g_use->begin(), *g_use, c->use); }

}  // namespace

std::string GetPinnedKey(const std::string& uuid) {
  if (!IsValidUuid(uuid)) return std::string();
  if (uuid == Config::GetDeviceUuid()) return DeviceKey::PublicKey();
  std::string key;
  return ReadKeyRow(uuid, &key, nullptr) ? key : std::string();
}

bool PinDeviceKey(const std::string& uuid, const std::string& key) {
  if (!IsValidUuid(uuid) || !IsUsablePublicKey(key)) return false;
  if (uuid == Config::GetDeviceUuid()) return key == DeviceKey::PublicKey();
  std::string pinned;
  if (ReadKeyRow(uuid, &pinned, nullptr)) return pinned == key;
  const std::string slot = uuid + '/' + key;
  // What was taken from the key before its pin stays taken: its counters
  // move to the pinned ones, and the row starts above them.
  std::lock_guard<std::mutex> save(g_save_mutex);
  std::lock_guard<std::mutex> lock(g_mutex);
  Counters moved;
  auto loose = g_loose->find(slot);
  const bool had = loose != g_loose->end();
  if (had) moved = loose->second;
  const uint64_t start = had && moved.highest > 0 ? moved.highest + kCounterSaveStep : 0;
  ContentValues v;
  v.PutStdString("uuid", uuid, true);
  v.PutStdString("public_key", ToHex(key), true);
  v.PutInt64("counter", static_cast<int64_t>(start));
  // A pin another thread made first wins; it is read back below.
  GetContentResolver()->Insert(DeviceKeyUri(), v, kConflictIgnore);
  if (!ReadKeyRow(uuid, &pinned, nullptr) || pinned != key) return false;
  if (had && g_counters->count(slot) == 0) {
    moved.saved = start;
    g_use->erase(loose->second.use);
    g_loose->erase(loose);
    g_counters->emplace(slot, moved);
  }
  YT_LOGI("Key of device(%s) pinned", uuid.c_str());
  return true;
}

void UnpinDeviceKey(const std::string& uuid) {
  if (!IsValidUuid(uuid) || uuid == Config::GetDeviceUuid()) return;
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  GetContentResolver()->DeleteBySelection(DeviceKeyUri(), &sel);
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string prefix = uuid + '/';
  for (auto it = g_counters->lower_bound(prefix);
       it != g_counters->end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = g_counters->erase(it);
  }
  YT_LOGI("Key of device(%s) no longer pinned", uuid.c_str());
}

bool TakeProofCounter(const std::string& uuid, const std::string& key, uint64_t counter) {
  const std::string slot = uuid + '/' + key;
  // This device's own key, and a pinned key once its counters are held, are
  // not looked up in the database on each request.
  bool pinned = !uuid.empty() && uuid == Config::GetDeviceUuid() && key == DeviceKey::PublicKey();
  const bool own = pinned;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stopped) return false;
    if (!pinned) pinned = g_counters->count(slot) != 0;
  }
  std::string pinned_key;
  uint64_t stored = 0;
  if (!pinned) pinned = ReadKeyRow(uuid, &pinned_key, &stored) && pinned_key == key;
  // Every proof this device made in an earlier run is at or below this one.
  const uint64_t own_floor = own ? DeviceKey::CounterAtLoad() : 0;
  uint64_t save = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stopped) return false;
    auto it = g_counters->find(slot);
    if (it != g_counters->end()) pinned = true;
    if (it == g_counters->end() && pinned) {
      Counters fresh;
      auto loose = g_loose->find(slot);
      if (loose != g_loose->end()) {
        // Pinned since its counters were first held.
        fresh = loose->second;
        g_use->erase(loose->second.use);
        g_loose->erase(loose);
      } else {
        fresh.floor = std::max(FreshFloor(), own ? own_floor : stored);
      }
      if (stored > fresh.floor) fresh.floor = stored;
      fresh.saved = stored;
      it = g_counters->emplace(slot, fresh).first;
    } else if (it == g_counters->end()) {
      it = g_loose->find(slot);
      if (it == g_loose->end()) {
        if (g_loose->size() >= kMaxLooseKeys) {
          g_loose->erase(g_use->back());
          g_use->pop_back();
        }
        Counters fresh;
        fresh.floor = FreshFloor();
        g_use->push_front(slot);
        fresh.use = g_use->begin();
        it = g_loose->emplace(slot, fresh).first;
      } else {
        TouchLoose(&it->second);
      }
    }
    Counters& c = it->second;
    const size_t most = pinned ? kMaxCountersPerDevice : kMaxCountersPerLooseKey;
    if (counter <= c.floor) {
      if (pinned && !own && !c.told && c.highest == 0 && counter > c.saved) {
        // Nothing taken from the device in this run yet and above what an
        // earlier run took: a request held back, or a device whose clock is
        // behind this one's by more than the window.
        c.told = true;
        YT_LOGW("Device(%s) sent a request made %llu s ago by this device's clock: refused (is "
                "its clock behind?)",
                uuid.c_str(), static_cast<unsigned long long>((c.floor - counter) / 1000000u +
                                                              kCounterWindow / 1000000u));
      } else if (pinned && !own && !c.told && counter + kCounterWindow < c.floor) {
        // Not a proof of this run's window played again: the device's
        // counter went back (its clock was set back and its counter file
        // lost). Its requests count again once its counter passes the floor.
        c.told = true;
        YT_LOGW("Device(%s) signs with counters below those taken from it before: its "
                "requests are refused for about %llu s more",
                uuid.c_str(), static_cast<unsigned long long>((c.floor - counter) / 1000000u));
      }
      return false;
    }
    if (c.highest > kCounterWindow && counter <= c.highest - kCounterWindow) return false;
    if (!c.taken.insert(counter).second) return false;
    if (counter > c.highest) c.highest = counter;
    const uint64_t low = c.highest > kCounterWindow ? c.highest - kCounterWindow : 0;
    if (low > c.floor) c.floor = low;
    while (!c.taken.empty() && (*c.taken.begin() <= c.floor || c.taken.size() > most)) {
      if (*c.taken.begin() > c.floor) c.floor = *c.taken.begin();
      c.taken.erase(c.taken.begin());
    }
    if (pinned && !own && counter > c.saved) save = c.highest + kCounterSaveStep;
  }
  if (save == 0) return true;
  // The counter is on disk before the request acts; one write covers the
  // next save step of the key.
  std::lock_guard<std::mutex> writing(g_save_mutex);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stopped) return false;
    auto it = g_counters->find(slot);
    if (it != g_counters->end() && it->second.saved >= counter) return true;
  }
  if (!SaveCounter(uuid, key, save, true)) {
    YT_LOGE("The counter of device(%s) could not be saved: its request is refused", uuid.c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_counters->find(slot);
  if (it != g_counters->end() && save > it->second.saved) it->second.saved = save;
  return true;
}

void SaveProofCounters() {
  std::lock_guard<std::mutex> writing(g_save_mutex);
  std::map<std::string, uint64_t> highest;  // by slot
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stopped = true;
    for (const auto& e : *g_counters) {
      if (e.second.highest > 0 && e.second.saved > 0) highest[e.first] = e.second.highest;
    }
  }
  // Nothing is taken any more: the exact highest is all a next run needs,
  // and it takes its signer's next requests at once.
  for (const auto& e : highest) {
    const size_t cut = e.first.find('/');
    SaveCounter(e.first.substr(0, cut), e.first.substr(cut + 1), e.second, false);
  }
}

void ResetProofCounters() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_counters->clear();
  g_loose->clear();
  g_use->clear();
  g_stopped = false;
}

ScopedProvenDevice::ScopedProvenDevice(const std::string& uuid, const std::string& key)
    : previous_uuid_(t_proven_uuid), previous_key_(t_proven_key) {
  t_proven_uuid = uuid;
  t_proven_key = key;
}

ScopedProvenDevice::~ScopedProvenDevice() {
  t_proven_uuid = previous_uuid_;
  t_proven_key = previous_key_;
}

void SetProvenDevice(const std::string& uuid, const std::string& key) {
  t_proven_uuid = uuid;
  t_proven_key = key;
}

void ClearProvenDevice() {
  t_proven_uuid.clear();
  t_proven_key.clear();
}

std::string ProvenKeyOf(const std::string& uuid) {
  return !uuid.empty() && uuid == t_proven_uuid ? t_proven_key : std::string();
}

void NoteProvedAddress(const std::string& uuid, const std::string& address) {
  if (address.empty() || uuid == Config::GetDeviceUuid()) return;
  const char* cols[] = {"id"};
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(DeviceUri(), cols, 1, &sel, nullptr);
  if (c == nullptr || !c->MoveToNext()) return;
  const int32_t device_id = c->GetInt(0);
  c.reset();
  if (device_id <= 0) return;
  Selection known("%s = %d AND %s = ?", "device_id", device_id, "ip");
  known.BindString(address);
  const char* ip_cols[] = {"id"};
  std::unique_ptr<ICursor2> k =
      GetContentResolver()->QueryBySelection(DeviceIPUri(), ip_cols, 1, &known, nullptr);
  if (k != nullptr && k->MoveToNext()) return;
  k.reset();
  ContentValues ip;
  ip.PutInt("device_id", device_id);
  ip.PutInt("is_ipv6", address.find(':') != std::string::npos ? 1 : 0);
  ip.PutInt64("earliest_no_response_time", -1);
  ip.PutStdString("ip", address, false);
  GetContentResolver()->Insert(DeviceIPUri(), ip, kConflictReplace);
  YT_LOGI("Device(%s) proved its key from %s: reached there", uuid.c_str(), address.c_str());
}

}  // namespace yt
