#include "kernel/rows/device_keys.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/message/freshness.h"
#include "kernel/message/proof.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/device_key.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/text_check.h"

namespace yt {

namespace {

// Counters remembered per pinned key (and this device's own) while fresh.
// These are never pushed out by other keys.
constexpr size_t kMaxCountersPerDevice = 4096;
// Keys pinned for no device (new devices, strangers) are held apart: at most
// this many, the least recently used pushed out first, each with far fewer
// counters remembered.
constexpr size_t kMaxLooseKeys = 4096;
constexpr size_t kMaxCountersPerLooseKey = 64;

struct Counters {
  uint64_t floor = 0;  // everything at or below is refused
  uint64_t highest = 0;
  std::set<uint64_t> taken;
  std::list<std::string>::iterator use;  // a loose key's place in g_use
};

std::mutex g_mutex;
std::map<std::string, Counters>* g_counters = new std::map<std::string, Counters>();
std::map<std::string, Counters>* g_loose = new std::map<std::string, Counters>();
// Loose keys, the most recently used first.
std::list<std::string>* g_use = new std::list<std::string>();
// The highest counter of any loose key pushed out: a key heard from again
// takes nothing at or below it, so that what it sent before is not taken
// twice. The window ahead keeps it near this device's clock.
uint64_t g_loose_floor = 0;

thread_local std::string t_proven_uuid;
thread_local std::string t_proven_key;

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
  // move to the pinned ones.
  ContentValues v;
  v.PutStdString("uuid", uuid, true);
  v.PutStdString("public_key", ToHex(key), true);
  v.PutInt64("counter", 0);
  // A pin another thread made first wins; it is read back below.
  GetContentResolver()->Insert(DeviceKeyUri(), v, kConflictIgnore);
  if (!ReadKeyRow(uuid, &pinned, nullptr) || pinned != key) return false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto loose = g_loose->find(slot);
    if (loose != g_loose->end() && g_counters->count(slot) == 0) {
      Counters moved = loose->second;
      g_use->erase(loose->second.use);
      g_loose->erase(loose);
      g_counters->emplace(slot, moved);
    }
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

ProofFreshness TakeProofCounter(const std::string& uuid, const std::string& key, uint64_t run,
                                uint64_t counter) {
  const int64_t now = OwnFreshClock();
  if (!IsFreshFor(run, counter, OwnRunId(), now)) return kProofStale;
  const std::string slot = uuid + '/' + key;
  // This device's own key, and a pinned key once its counters are held, are
  // not looked up in the database on each request.
  bool pinned = !uuid.empty() && uuid == Config::GetDeviceUuid() && key == DeviceKey::PublicKey();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!pinned) pinned = g_counters->count(slot) != 0;
  }
  std::string pinned_key;
  if (!pinned) pinned = ReadKeyRow(uuid, &pinned_key, nullptr) && pinned_key == key;
  const uint64_t past = now > kFreshPastMicros ? static_cast<uint64_t>(now - kFreshPastMicros) : 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_counters->find(slot);
  if (it == g_counters->end() && pinned) {
    Counters fresh;
    auto loose = g_loose->find(slot);
    if (loose != g_loose->end()) {
      // Pinned since its counters were first held.
      fresh = loose->second;
      g_use->erase(loose->second.use);
      g_loose->erase(loose);
    }
    it = g_counters->emplace(slot, fresh).first;
  } else if (it == g_counters->end()) {
    pinned = false;
    it = g_loose->find(slot);
    if (it == g_loose->end()) {
      if (g_loose->size() >= kMaxLooseKeys) {
        auto gone = g_loose->find(g_use->back());
        if (gone != g_loose->end() && gone->second.highest > g_loose_floor) {
          g_loose_floor = gone->second.highest;
        }
        g_loose->erase(g_use->back());
        g_use->pop_back();
      }
      Counters fresh;
      fresh.floor = g_loose_floor;
      g_use->push_front(slot);
      fresh.use = g_use->begin();
      it = g_loose->emplace(slot, fresh).first;
    } else {
      TouchLoose(&it->second);
    }
  } else {
    pinned = true;
  }
  Counters& c = it->second;
  // What is no longer fresh needs no remembering: it is refused as stale.
  while (!c.taken.empty() && *c.taken.begin() < past) c.taken.erase(c.taken.begin());
  if (counter <= c.floor) return kProofStale;
  if (!c.taken.insert(counter).second) return kProofReplayed;
  if (counter > c.highest) c.highest = counter;
  const size_t most = pinned ? kMaxCountersPerDevice : kMaxCountersPerLooseKey;
  while (c.taken.size() > most) {
    c.floor = *c.taken.begin();
    c.taken.erase(c.taken.begin());
  }
  return kProofFresh;
}

void ResetProofCounters() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_counters->clear();
  g_loose->clear();
  g_use->clear();
  g_loose_floor = 0;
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
