#include "kernel/rows/device_keys.h"

#include <map>
#include <mutex>
#include <set>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/message/proof.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/device_key.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/text_check.h"

namespace yt {

namespace {

// Proofs may arrive out of their signer's order (requests sent at once from
// several threads): a counter this far below the highest taken still counts.
constexpr uint64_t kCounterWindow = 120ull * 1000 * 1000;
// The highest counter is written to the database when it has moved this far.
constexpr uint64_t kCounterSaveStep = 5ull * 1000 * 1000;
// Counters remembered per device inside the window, and keys remembered that
// are pinned for no device (those of pinned keys are kept apart, so a flood
// of strangers' keys never pushes them out).
constexpr size_t kMaxCountersPerDevice = 4096;
constexpr size_t kMaxLooseKeys = 4096;

struct Counters {
  uint64_t floor = 0;  // everything at or below is refused
  uint64_t highest = 0;
  uint64_t saved = 0;
  std::set<uint64_t> taken;
};

std::mutex g_mutex;
std::map<std::string, Counters>* g_counters = new std::map<std::string, Counters>();
std::map<std::string, Counters>* g_loose = new std::map<std::string, Counters>();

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

void SaveCounter(const std::string& uuid, uint64_t counter) {
  ContentValues v;
  v.PutInt64("counter", static_cast<int64_t>(counter));
  Selection sel("%s = ? AND %s < %lld", "uuid", "counter", static_cast<long long>(counter));
  sel.BindString(uuid);
  GetContentResolver()->UpdateBySelection(DeviceKeyUri(), v, &sel);
}

}  // namespace

std::string GetPinnedKey(const std::string& uuid) {
  if (!IsValidUuid(uuid)) return std::string();
  if (uuid == Config::GetDeviceUuid()) return DeviceKey::PublicKey();
  std::string key;
  return ReadKeyRow(uuid, &key, nullptr) ? key : std::string();
}

bool PinDeviceKey(const std::string& uuid, const std::string& key) {
  if (!IsValidUuid(uuid) || key.size() != kPublicKeySize) return false;
  if (uuid == Config::GetDeviceUuid()) return key == DeviceKey::PublicKey();
  std::string pinned;
  if (ReadKeyRow(uuid, &pinned, nullptr)) return pinned == key;
  ContentValues v;
  v.PutStdString("uuid", uuid, true);
  v.PutStdString("public_key", ToHex(key), true);
  v.PutInt64("counter", 0);
  // A pin another thread made first wins; it is read back below.
  GetContentResolver()->Insert(DeviceKeyUri(), v, kConflictIgnore);
  if (!ReadKeyRow(uuid, &pinned, nullptr)) return false;
  if (pinned == key) YT_LOGI("Key of device(%s) pinned", uuid.c_str());
  return pinned == key;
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
  uint64_t save = 0;
  bool pinned = false;
  {
    const std::string slot = uuid + '/' + key;
    // A pinned key stays pinned: once its counters are held, the database
    // is not asked again on each request.
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      pinned = g_counters->count(slot) != 0;
    }
    std::string pinned_key;
    uint64_t stored = 0;
    if (!pinned) pinned = ReadKeyRow(uuid, &pinned_key, &stored) && pinned_key == key;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::map<std::string, Counters>* table = pinned ? g_counters : g_loose;
    auto it = table->find(slot);
    if (it == table->end()) {
      if (!pinned && table->size() >= kMaxLooseKeys) table->erase(table->begin());
      Counters fresh;
      if (pinned) fresh.floor = fresh.saved = stored;
      it = table->emplace(slot, fresh).first;
    }
    Counters& c = it->second;
    if (counter <= c.floor) return false;
    if (c.highest > kCounterWindow && counter <= c.highest - kCounterWindow) return false;
    if (!c.taken.insert(counter).second) return false;
    if (counter > c.highest) c.highest = counter;
    const uint64_t low = c.highest > kCounterWindow ? c.highest - kCounterWindow : 0;
    if (low > c.floor) c.floor = low;
    while (!c.taken.empty() && (*c.taken.begin() <= c.floor ||
                                c.taken.size() > kMaxCountersPerDevice)) {
      if (*c.taken.begin() > c.floor) c.floor = *c.taken.begin();
      c.taken.erase(c.taken.begin());
    }
    if (pinned && c.highest >= c.saved + kCounterSaveStep) {
      c.saved = c.highest;
      save = c.highest;
    }
  }
  // Written outside the lock; after a restart nothing at or below it is
  // taken again.
  if (save != 0) SaveCounter(uuid, save);
  return true;
}

void ResetProofCounters() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_counters->clear();
  g_loose->clear();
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
