/*
 * Feeds the discovery service from the configuration and the content store. The info-hash list is
 * built in the constructor, rebuilt whole on each sync or tree change notice, and copied out under
 * mutex_, so a reader gets either the old list or the new one. Found peers go the other way, into
 * the store as one batch. The super-node URLs are file-level state behind their own lock, shared
 * by all instances and settable before one exists.
 */
#include "kernel/discover/discover_data_source.h"

#include <cctype>
#include <mutex>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_resolver.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

std::mutex g_urls_mutex;
std::vector<std::string> g_super_node_urls;

// Forty digits encode the 20 bytes of a node id. Upper-case digits fail too, so GetDhtId replaces
// a row holding them.
bool IsLowerHexId(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void SetSuperNodeUrls(const std::vector<std::string>& urls) {
  std::lock_guard<std::mutex> l(g_urls_mutex);
  g_super_node_urls = urls;
}

std::vector<std::string> GetSuperNodeUrlSetting() {
  std::lock_guard<std::mutex> l(g_urls_mutex);
  return g_super_node_urls;
}

DiscoverDataSource::DiscoverDataSource() {
  // Peers stored by an earlier instance are dropped, so the table holds only what is found from
  // here on.
  GetContentResolver()->Delete(DHTPeerUri(), nullptr);
  ComputeInfoHashes();
  GetContentResolver()->RegisterContentObserver(SyncUri(), false, this);
  GetContentResolver()->RegisterContentObserver(TreeUri(), false, this);
}

DiscoverDataSource::~DiscoverDataSource() {
  // The resolver was given this pointer, so both registrations must end before the object does.
  GetContentResolver()->UnregisterContentObserver(TreeUri(), this);
  GetContentResolver()->UnregisterContentObserver(SyncUri(), this);
}

int32_t DiscoverDataSource::GetDiscoverPort() { return Config::GetDiscoverPort(); }

void DiscoverDataSource::GetDhtId(std::string* out) {
  IContentResolver* resolver = GetContentResolver();
  std::string hex;
  bool found = resolver->QueryString(ConfigUri(), "value", &hex, " %s = 'dhtid' ", "name");
  if (!found || !IsLowerHexId(hex)) {
    if (found) YT_LOGW("stored dhtid is malformed; it is made again");
    // The id derives from the device UUID, so making it again gives the same one while the UUID
    // stays. A failed insert is only logged and the id is still returned.
    Sha1Hex(Config::GetDeviceUuid(), &hex);
    ContentValues values;
    values.PutString("name", "dhtid", false);
    values.PutStdString("value", hex, true);
    // A malformed row is replaced; otherwise an existing row wins.
    if (resolver->Insert(ConfigUri(), values, found ? 2 : 1) == -1)
      YT_LOGE("insert myid to TableConfig fialed.");
  }
  out->clear();
  HexDecode(hex, out);
}

int DiscoverDataSource::GetSuperNodeUrls(std::vector<std::string>* out) {
  // The loop walks a copy, so the lock is not held here and a concurrent SetSuperNodeUrls cannot
  // disturb it.
  for (const std::string& url : GetSuperNodeUrlSetting())
    if (!url.empty()) out->push_back(url);
  return 0;
}

int DiscoverDataSource::GetInfoHashes(std::vector<std::string>* out) {
  MutexAuto lock(&mutex_);
  out->insert(out->end(), info_hashes_.begin(), info_hashes_.end());
  return 0;
}

int DiscoverDataSource::SetDiscoverPort(int32_t port) {
  Config::SetDiscoverPort(port);
  return 0;
}

int DiscoverDataSource::StorePeers(const std::string& info_hash_hex, bool is_ipv6,
                                   const std::vector<DiscoverPeer>& peers) {
  OperationList batch;
  for (const DiscoverPeer& peer : peers) {
    // With ports 80 and 9527, the first is logged and skipped and the second is stored. If no peer
    // is left, the store is not touched and the result is 0.
    if (!IsValidDiscoverPeerPort(peer.port)) {
      YT_LOGW("Recv Invalid port(%d)", peer.port);
      continue;
    }
    InsertOperation* op = batch.NewInsertOperation(DHTPeerUri(), 2);
    ContentValues* v = op->GetContentValues();
    v->PutStdString("info_hash", info_hash_hex, true);
    v->PutStdString("peer_host", peer.host, true);
    v->PutInt("peer_port", peer.port);
    v->PutInt("peer_is_lan", peer.is_lan ? 1 : 0);
    v->PutInt("peer_is_ipv6", is_ipv6 ? 1 : 0);
  }
  if (batch.GetCount() == 0) return 0;
  if (GetContentResolver()->ApplyBatch(kMainAuthority, &batch) < 0) {
    YT_LOGE("storing %d found peers failed", batch.GetCount());
    return -1;
  }
  return 0;
}

void DiscoverDataSource::GetAccountName(std::string* out) { *out = Config::GetAccountName(); }

int DiscoverDataSource::GetShareSyncUuids(std::vector<std::string>* out) {
  // The names fill the placeholders in order: type = 3 AND status = 1 AND (device_id = 0 OR id IN
  // (SELECT sync_id FROM Tree WHERE device_id = 0 AND status = 1)). Keep the arguments in step
  // with the text.
  const char* cols[] = {"uuid"};
  // Only a sync someone here took part in: created here, or given a live
  // tree of this device. An invitation nobody accepted is not looked for.
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      SyncUri(), cols, 1,
      " %s = %d AND %s = %d AND (%s = 0 OR %s IN (SELECT %s FROM Tree WHERE %s = 0 AND %s = 1))",
      "type", 3, "status", 1, "device_id", "id", "sync_id", "device_id", "status");
  if (c == nullptr) {
    YT_LOGE("reading the shared syncs failed");
    return -1;
  }
  while (c->MoveToNext()) {
    const char* uuid = c->GetString(0);
    // Building a std::string from a null pointer is undefined, so null columns are skipped.
    if (uuid != nullptr) out->push_back(uuid);
  }
  return 0;
}

void DiscoverDataSource::GetConfirmedHosts(std::set<std::string>* out) {
  const char* cols[] = {"ip"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(DeviceIPUri(), cols, 1, nullptr);
  if (c == nullptr) return;
  while (c->MoveToNext()) {
    const char* ip = c->GetString(0);
    if (ip != nullptr) out->insert(ip);
  }
}

void DiscoverDataSource::OnHandleChange(void* argument) {
  (void)argument;
  ComputeInfoHashes();
}

void DiscoverDataSource::ComputeInfoHashes() {
  std::vector<std::string> hashes;
  std::string digest;
  Sha1(Config::GetAccountName(), &digest);
  hashes.push_back(digest);
  std::vector<std::string> uuids;
  // A failed query adds no uuids, which leaves the account hash alone in the list.
  GetShareSyncUuids(&uuids);
  for (const std::string& uuid : uuids) {
    Sha1(uuid, &digest);
    hashes.push_back(digest);
  }
  // Locking only for the swap keeps readers from waiting on the query and the hashing.
  MutexAuto lock(&mutex_);
  info_hashes_.swap(hashes);
}

}  // namespace yt
