/*
 * Runs device discovery in the background and lets callers poll the result by a small integer id.
 * The handler gives each run a slot and a thread; the thread asks the stored DHT peers for their
 * description, drops itself and duplicates, and appends the rest to a list that the getters copy
 * under a lock. A device that shows this account's token is also handed to the request sink for a
 * proper check. The handler's lock is taken before a run's own lock, and a run does not call back
 * into the handler, so that order must be kept.
 */
#include "kernel/discover/discover_device.h"

#include "kernel/database/content_resolver.h"
#include "kernel/discover/discover_server.h"
#include "kernel/proto/values.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"

namespace yt {

namespace {

// A share row with this permission still exists but no longer counts as shared.
constexpr int32_t kShareDisconnected = 6;

// Goes from uuid to device row id and from there to the share permission. A device without a row
// gives -1 and id 0 is refused too; after that, any permission except 6 means shared, so 3 gives
// true and a failed lookup gives false.
bool IsSharedWith(const std::string& device_uuid, int32_t sync_id) {
  Selection by_uuid("%s = ?", "uuid");
  by_uuid.BindString(device_uuid);
  int32_t device_id = GetContentResolver()->QueryIntBySelection(DeviceUri(), "id", -1, &by_uuid);
  if (device_id < 0) return false;
  if (device_id == 0) return false;
  int32_t value = -1;
  return GetShareSyncPerm(device_id, sync_id, &value) == ERR_SUCCESS &&
         value != kShareDisconnected;
}

}  // namespace

bool IssueDeviceMetaAbort::IsAborted() {
  // The qualification is needed: a plain IsAborted() here would name this member and call itself
  // without end.
  return cancelled_->load() || ::yt::IsAborted();
}

DiscoverDeviceThread::DiscoverDeviceThread(int32_t sync_id, IDeviceInfoRequestSink* sink)
    : OsThread("DiscoverDeivce"), sync_id_(sync_id), sink_(sink) {}

DiscoverDeviceThread::~DiscoverDeviceThread() {
  Abort();
  // The thread has to end in this destructor and not in the base class's, because Run uses
  // devices_, mutex_ and abort_, which are destroyed as soon as this body returns.
  OsThread::Shutdown();
}

int DiscoverDeviceThread::Run() {
  IssueRequestsOf<IssueDeviceMetaReq> requests(kDiscoverDeadlineMs, &abort_);
  // LAN peers first, so a cap never drops the neighbours.
  const char* cols[] = {"peer_host", "peer_port", "peer_is_ipv6"};
  Selection all;
  // A null cursor from a failed query is tolerated below: the run then asks nobody and finishes
  // with an empty list.
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(DHTPeerUri(), cols, 3, &all, "peer_is_lan DESC");
  size_t asked = 0;
  while (c != nullptr && c->MoveToNext() && asked < kMaxDiscoverPeersAsked) {
    const char* host = c->GetString(0);
    requests.Issue(new IssueDeviceMetaReq(host != nullptr ? host : "", c->GetInt(1),
                                          c->GetInt(2) != 0));
    asked++;
  }
  // Gives the cursor back before the wait for answers, which can last until the deadline.
  c.reset();
  const std::string token = Config::GetToken();
  const std::string own_uuid = Config::GetDeviceUuid();
  while (IssueDeviceMetaReq* req = requests.RecvNextResponse()) {
    if (req->error() != ERR_SUCCESS) {
      YT_LOGW("DeviceMetaRequest fail : %s", ErrorString(req->error()));
      continue;
    }
    const MsgDeviceMetaResponse& meta = req->response().body();
    const MsgDevice& device = meta.device();
    // This device can be listed among the peers and would then answer its own question.
    if (device.uuid() == own_uuid) continue;
    DiscoveredDevice found;
    {
      // The lock is released between this check and the push below, so that the database lookup in
      // IsSharedWith does not hold up pollers. No duplicate can slip in meanwhile, because this
      // thread is the only one that adds devices.
      MutexAuto lock(&mutex_);
      bool known = false;
      for (const DiscoveredDevice& d : devices_) known = known || d.uuid == device.uuid();
      if (known) continue;
    }
    found.name = device.name();
    found.uuid = device.uuid();
    // Taken from the connection that answered, not from anything the device says about itself.
    found.host = req->remote_ip();
    found.route_port = device.route_port();
    found.data_port = device.data_port();
    found.type = MsgDeviceTypeToDeviceType(device.type());
    // Without the empty test, a device with no token would match every peer that has none either.
    found.is_mine = !token.empty() && meta.token() == token;
    found.is_ipv6 = req->is_ipv6();
    found.is_shared = IsSharedWith(device.uuid(), sync_id_);
    {
      MutexAuto lock(&mutex_);
      // The id is the index at which the device is stored. Entries are not removed during a run,
      // so GetDevice(1) keeps returning the device with id 1.
      found.id = static_cast<int32_t>(devices_.size());
      devices_.push_back(found);
    }
    // The token travels in clear and proves nothing; the device joins this
    // account's devices only after the inner worker's encrypted exchange.
    if (found.is_mine && sink_ != nullptr) {
      MsgIssueDeviceInfoRequest info;
      info.mutable_uri()->set_host(found.host);
      info.mutable_uri()->set_port(req->remote_route_port());
      info.mutable_uri()->set_is_ipv6(found.is_ipv6);
      sink_->Post(info);
    }
  }
  requests.MarkNoResponse();
  // Set after the last push, so whoever reads it as true also finds the complete list. An aborted
  // run gets here too and counts as finished.
  done_ = true;
  return 0;
}

err_t DiscoverDeviceThread::GetDevice(int32_t index, DiscoveredDevice* out) {
  MutexAuto lock(&mutex_);
  if (index < 0 || index >= static_cast<int32_t>(devices_.size())) return ERR_NONEXISTENT_DEVICE;
  *out = devices_[index];
  return ERR_SUCCESS;
}

void DiscoverDeviceThread::GetDevices(DiscoverDeviceResult* out) {
  MutexAuto lock(&mutex_);
  // Read before the list is copied; the other way round, a device could be added in between and be
  // missing from a result marked as finished.
  out->finished = done_.load();
  out->devices.clear();
  for (const DiscoveredDevice& d : devices_) {
    DeviceInfo info;
    info.id = d.id;
    info.name = d.name;
    info.type = d.type;
    info.is_mine = d.is_mine;
    info.is_shared = d.is_shared;
    info.address = d.host;
    out->devices.push_back(info);
  }
}

DiscoverDeviceHandler* GetDiscoverDeviceHandler() {
  static DiscoverDeviceHandler handler;
  return &handler;
}

DiscoverDeviceHandler::DiscoverDeviceHandler() {}

DiscoverDeviceHandler::~DiscoverDeviceHandler() { ShutdownAll(); }

void DiscoverDeviceHandler::ShutdownAll() {
  MutexAuto lock(&mutex_);
  // Every run stops asking at once; then each is waited for.
  for (auto& slot : slots_) {
    if (slot != nullptr) slot->Abort();
  }
  // Destroying a run waits for its thread, and the handler's lock is held meanwhile, so other
  // calls block until the last run has ended.
  for (auto& slot : slots_) slot.reset();
  mask_ = 0;
}

// Takes the lowest clear bit of mask_ as the id: with runs 0, 1 and 3 in use the new one gets 2.
// With 64 bits set it stores -1 and returns ERR_DISCOVER_LIMIT. If the thread does not start, slot
// and bit are both given back, so the two keep agreeing.
err_t DiscoverDeviceHandler::Startup(int32_t sync_id, int32_t* discover_id) {
  MutexAuto lock(&mutex_);
  int id = -1;
  for (int i = 0; i < kMaxDiscoverRuns; i++) {
    if ((mask_ & (uint64_t{1} << i)) == 0) {
      id = i;
      break;
    }
  }
  *discover_id = id;
  if (id < 0) {
    YT_LOGW("%s", ErrorString(ERR_DISCOVER_LIMIT));
    return ERR_DISCOVER_LIMIT;
  }
  // The shifted 1 must be 64 bits wide, since ids go up to 63.
  mask_ |= uint64_t{1} << id;
  slots_[id].reset(new DiscoverDeviceThread(sync_id, sink_));
  if (slots_[id]->Startup() != 0) {
    YT_LOGE("Start thread fail");
    slots_[id].reset();
    mask_ &= ~(uint64_t{1} << id);
    return ERR_OS_THREAD;
  }
  return ERR_SUCCESS;
}

// Call with mutex_ held, and keep the lock while using the pointer: Shutdown destroys the run
// under the same lock. Ids out of range and free slots both give null.
DiscoverDeviceThread* DiscoverDeviceHandler::Slot(int32_t discover_id) {
  if (discover_id < 0 || discover_id >= kMaxDiscoverRuns) return nullptr;
  return slots_[discover_id].get();
}

err_t DiscoverDeviceHandler::Shutdown(int32_t discover_id) {
  MutexAuto lock(&mutex_);
  if (Slot(discover_id) == nullptr) return ERR_NONEXISTENT_DISCOVER_ID;
  // Blocks until the run's thread has ended. The bit is cleared only afterwards, so the id is not
  // handed out while the old run still exists.
  slots_[discover_id].reset();
  mask_ &= ~(uint64_t{1} << discover_id);
  return ERR_SUCCESS;
}

err_t DiscoverDeviceHandler::GetDevice(int32_t discover_id, int32_t index, DiscoveredDevice* out) {
  MutexAuto lock(&mutex_);
  DiscoverDeviceThread* run = Slot(discover_id);
  if (run == nullptr) return ERR_NONEXISTENT_DISCOVER_ID;
  return run->GetDevice(index, out);
}

err_t DiscoverDeviceHandler::GetDevices(int32_t discover_id, DiscoverDeviceResult* out) {
  MutexAuto lock(&mutex_);
  DiscoverDeviceThread* run = Slot(discover_id);
  if (run == nullptr) return ERR_NONEXISTENT_DISCOVER_ID;
  run->GetDevices(out);
  return ERR_SUCCESS;
}

err_t DiscoverDeviceHandler::GetSyncId(int32_t discover_id, int32_t* sync_id) {
  MutexAuto lock(&mutex_);
  DiscoverDeviceThread* run = Slot(discover_id);
  if (run == nullptr) return ERR_NONEXISTENT_DISCOVER_ID;
  *sync_id = run->sync_id();
  return ERR_SUCCESS;
}

}  // namespace yt
