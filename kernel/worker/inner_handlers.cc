#include "kernel/worker/inner_handlers.h"

#include "kernel/rows/device_keys.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/domain/sync.h"
#include "kernel/status/event_notifier.h"
#include "kernel/status/refused_paths.h"
#include "kernel/monitor/fs_monitor.h"
#include "kernel/monitor/monitor.h"
#include "kernel/proto/values.h"
#include "kernel/rows/device_meta.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"
#include "kernel/values/device.h"
#include "kernel/values/file_stat.h"
#include "kernel/sync_task/sync_file_task.h"
#include "kernel/sync/tree_scan.h"
#include "kernel/worker/issue_request.h"
#include "kernel/worker/refresh_handler.h"
#include "kernel/post/senders.h"
#include "kernel/worker/tree_pair_status.h"
#include "kernel/worker/worker.h"

namespace yt {

namespace {

class MonitorReportEventResponse
    : public EmptyMessage<Response, MC_MONITOR_REPORT_EVENT_RESPONSE> {};
class UpdateAllTreePairStatusResponse
    : public EmptyMessage<Response, MC_UPDATE_ALL_TREE_PAIR_STATUS_RESPONSE> {};
class ReportUiMonitorResponse : public EmptyMessage<Response, MC_REPORT_UI_MONITOR_RESPONSE> {};

// A device a description goes to.
struct Target {
  int32_t id;
  int32_t route_port;
  bool is_mine;
  std::string uuid;
};

// The online devices but this one, or the one device_id when it is online.
std::vector<Target> OnlineTargets(bool has_device, int32_t device_id) {
  const char* cols[] = {"id", "route_port", "is_mine", "uuid"};
  std::unique_ptr<ICursor2> c =
      has_device ? GetContentResolver()->Query(DeviceUri(), cols, 4, "%s = %d AND %s = %d", "id",
                                               device_id, "status", DEVICE_ONLINE)
                 : GetContentResolver()->Query(DeviceUri(), cols, 4, "%s = %d AND %s != %d",
                                               "status", DEVICE_ONLINE, "id", 0);
  std::vector<Target> out;
  while (c->MoveToNext()) {
    Target t{c->GetInt(0), c->GetInt(1), c->GetBool(2), ""};
    if (t.id == 0 || t.id == -1) continue;
    if (c->GetString(3) != nullptr) t.uuid = c->GetString(3);
    out.push_back(t);
  }
  return out;
}

// One request per stored address of the device, each made by make(ip) and
// issued in the set.
void IssueToDeviceAddresses(IssueRequests* set, int32_t device_id,
                            const std::function<IssueRequest*(const std::string&)>& make) {
  const char* cols[] = {"ip"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(DeviceIPUri(), cols, 1, "%s = %d", "device_id", device_id);
  std::vector<std::string> ips;
  while (c->MoveToNext()) {
    if (c->GetString(0) != nullptr) ips.push_back(c->GetString(0));
  }
  c.reset();
  for (const std::string& ip : ips) set->Issue(make(ip));
}

void PushDeviceInfoToDevice(IssueRequests* set, MsgPushDeviceInfoRequest* body,
                            const Target& target) {
  FillLocalBackupRoot(body->mutable_device());
  IssueToDeviceAddresses(set, target.id, [&](const std::string& ip) {
    IssuePushDeviceInfoReq* r =
        new IssuePushDeviceInfoReq(target.id, target.uuid, ip, target.route_port, target.is_mine);
    r->request().body() = *body;
    return r;
  });
}

// Waits for every answer (they carry nothing; receiving them keeps the
// address book), then records the silent addresses. A device of the account
// refuses this device's description in general words only while its user
// has not said yes to this device: the user is told what it waits for.
void Collect(IssueRequests* set) {
  while (IssueRequest* r = set->RecvNextResponse()) {
    if (!r->encrypt()) continue;
    if (r->error() == ERR_SUCCESS) {
      DropYesAwaitedBy(r->answered_uuid());
    } else if (r->error() == ERR_GENERAL && r->refused_by_meant()) {
      NoteYesAwaitedBy(r->answered_uuid());
    }
  }
  set->MarkNoResponse();
}

std::atomic<int64_t> g_device_info_rounds{0};
std::atomic<int64_t> g_push_device_info_rounds{0};

}  // namespace

int64_t DeviceInfoRoundsEnded() { return g_device_info_rounds.load(); }
int64_t PushDeviceInfoRoundsEnded() { return g_push_device_info_rounds.load(); }

err_t IssuePushDeviceInfoHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  // The round to every online device (the timer's, or after a change
  // here) writes no line of its own: what changes in it (an address that
  // stops or starts answering) is said where it is stored. A push to one
  // device (back, or just found) is said.
  const bool one_device = body_.has_device_id();
  if (one_device) YT_LOGI("Start IssuePushDeviceInfo(%d)", body_.device_id());
  IssueRequests set(kIssueRequestsTimeoutMs, GetIssueRequestsKernelAbort());
  std::unique_ptr<MsgPushDeviceInfoRequest> mine;
  std::unique_ptr<MsgPushDeviceInfoRequest> foreign;
  for (const Target& t : OnlineTargets(body_.has_device_id(), body_.device_id())) {
    MsgPushDeviceInfoRequest body;
    if (t.is_mine) {
      if (mine == nullptr) {
        mine.reset(new MsgPushDeviceInfoRequest());
        FillDeviceInfoWithSyncs(mine->mutable_device());
      }
      body = *mine;
      FillDeviceInfoWithBackups(body.mutable_device(), t.id);
    } else {
      if (foreign == nullptr) {
        foreign.reset(new MsgPushDeviceInfoRequest());
        FillLocalDeviceMeta(foreign->mutable_device());
      }
      body = *foreign;
      FillDeviceInfoWithShareSyncs(body.mutable_device(), t.id);
    }
    PushDeviceInfoToDevice(&set, &body, t);
  }
  Collect(&set);
  IssuePushDeviceInfoResponse reply;
  reply.SendTo(socket);
  if (one_device) YT_LOGI("End IssuePushDeviceInfo(%d)", body_.device_id());
  ++g_push_device_info_rounds;
  return ERR_SUCCESS;
}

err_t IssuePushDeviceMetaHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  IssueRequests set(kIssueRequestsTimeoutMs, GetIssueRequestsKernelAbort());
  MsgPushDeviceInfoRequest body;
  FillLocalDeviceMeta(body.mutable_device());
  for (const Target& t : OnlineTargets(body_.has_device_id(), body_.device_id())) {
    MsgPushDeviceInfoRequest copy = body;
    PushDeviceInfoToDevice(&set, &copy, t);
  }
  Collect(&set);
  IssuePushDeviceMetaResponse reply;
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

bool SyncEntryForDevice(const Sync& sync, int32_t target_id, bool target_is_mine,
                        MsgSync* entry) {
  if (target_is_mine) {
    if (sync.type() == SYNC_TYPE_BACKUP) {
      sync.ToMsgSync(entry);
      if (sync.device_id == 0) {
        AppendBackupTreeInfos(sync.id, target_id, entry);
      } else {
        AppendRemovedLocalTreeInfos(sync.id, entry);
      }
      return true;
    }
    if (!IsMyDevice(sync.device_id) || sync.permission == SYNC_PERM_OWNER_LEFT ||
        sync.permission == SYNC_PERM_DISCONNECT) {
      return false;
    }
    sync.ToMsgSync(entry);
    AppendLocalTreeInfos(sync.id, entry);
    return true;
  }
  if (sync.type() != SYNC_TYPE_SHARED) return false;
  int32_t perm = -1;
  if (sync.device_id == 0) {
    err_t err = GetShareSyncPerm(target_id, sync.id, &perm);
    if (err != ERR_SUCCESS) {
      YT_LOGE("GetShareSyncPerm fail : %s", ErrorString(err));
      return false;
    }
  } else if (sync.device_id != target_id) {
    return false;
  }
  sync.ToMsgSync(entry);
  AppendLocalTreeInfos(sync.id, entry);
  if (perm != -1) entry->set_perm(SyncPermToMsgSyncPerm(perm));
  return true;
}

bool TreeInfoGoesToDevice(const Sync& sync, int32_t target_id, bool target_is_mine) {
  if (target_is_mine) return sync.type() != SYNC_TYPE_SHARED || IsMyDevice(sync.device_id);
  if (sync.device_id != 0) return sync.device_id == target_id;
  err_t err = GetShareSyncPerm(target_id, sync.id, nullptr);
  if (err != ERR_SUCCESS) {
    YT_LOGE("GetShareSyncPerm fail : %s", ErrorString(err));
    return false;
  }
  return true;
}

err_t IssuePushSyncInfoHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  YT_LOGI("Start IssuePushSyncInfo");
  int32_t sync_id = body_.sync_id();
  std::unique_ptr<Sync> sync = Sync::GetBy("%s = %d", "id", sync_id);
  if (sync == nullptr) {
    YT_LOGE("Noent Sync(%d)", sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  MsgPushDeviceInfoRequest base;
  FillLocalDeviceMeta(base.mutable_device());
  IssueRequests set(kIssueRequestsTimeoutMs, GetIssueRequestsKernelAbort());
  for (const Target& t : OnlineTargets(body_.has_device_id(), body_.device_id())) {
    MsgPushDeviceInfoRequest body = base;
    MsgSync entry;
    if (!SyncEntryForDevice(*sync, t.id, t.is_mine, &entry)) continue;
    *body.mutable_device()->add_syncs() = entry;
    PushDeviceInfoToDevice(&set, &body, t);
  }
  Collect(&set);
  IssuePushSyncInfoResponse reply;
  reply.SendTo(socket);
  YT_LOGI("End IssuePushSyncInfo");
  return ERR_SUCCESS;
}

err_t IssuePushTreeInfoHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  YT_LOGI("Start IssuePushTreeInfo");
  TreeRow tree;
  if (!GetTreeRowById(body_.tree_id(), &tree) || !tree.IsLocal()) return ERR_NONEXISTENT_TREE;
  std::unique_ptr<Sync> sync =
      Sync::GetBy("%s = %d AND %s != %d AND %s != %d", "id", tree.sync_id, "permission",
                  SYNC_PERM_DISCONNECT, "permission", SYNC_PERM_OWNER_LEFT);
  if (sync == nullptr) {
    YT_LOGE("Noent Sync(%d)", tree.sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  MsgPushDeviceInfoRequest body;
  FillLocalDeviceMeta(body.mutable_device());
  MsgSync* entry = body.mutable_device()->add_syncs();
  sync->ToMsgSync(entry);
  MsgTree* t = entry->add_trees();
  t->set_root(tree.root);
  t->set_uuid(tree.uuid);
  t->set_is_normal(tree.IsNormal());
  IssueRequests set(kIssueRequestsTimeoutMs, GetIssueRequestsKernelAbort());
  for (const Target& target : OnlineTargets(false, 0)) {
    if (!TreeInfoGoesToDevice(*sync, target.id, target.is_mine)) continue;
    MsgPushDeviceInfoRequest copy = body;
    PushDeviceInfoToDevice(&set, &copy, target);
  }
  Collect(&set);
  IssuePushTreeInfoResponse reply;
  reply.SendTo(socket);
  YT_LOGI("End IssuePushTreeInfo");
  return ERR_SUCCESS;
}

namespace {

// Whether the device (not of this account) holds the shared sync: its
// creator, or a device it is shared with.
bool HoldsSync(int32_t device_id, const std::string& sync_uuid) {
  SyncRow sync;
  if (!GetSyncRowByUuidAnyStatus(sync_uuid, &sync)) return false;
  if (sync.device_id == device_id) return true;
  int32_t perm = 0;
  return GetShareSyncPerm(device_id, sync.id, &perm) == ERR_SUCCESS &&
         perm != SYNC_PERM_DISCONNECT;
}

// Where a device may be asked: one of its stored addresses, or a peer the
// DHT found.
struct PeerAddress {
  std::string uuid;  // the device stored at the address; empty for a DHT peer
  std::string host;
  int32_t port;
  bool ipv6;
};

// The stored addresses of the devices that are offline now: of this
// account's (mine), or of the others' that hold the shared sync sync_uuid.
// A device that stopped or restarted is reached again there, with no LAN
// search or DHT to find it.
std::vector<PeerAddress> StoredAddressesOfOfflineDevices(bool mine, const std::string& sync_uuid) {
  std::vector<Target> devices;
  {
    const char* cols[] = {"id", "route_port", "uuid"};
    std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
        DeviceUri(), cols, 3, "%s > %d AND %s = %d AND %s = %d", "id", 0, "status",
        DEVICE_OFFLINE, "is_mine", mine ? 1 : 0);
    while (c->MoveToNext()) {
      if (c->GetString(2) == nullptr) continue;
      if (!mine && !HoldsSync(c->GetInt(0), sync_uuid)) continue;
      devices.push_back(Target{c->GetInt(0), c->GetInt(1), mine, c->GetString(2)});
    }
  }
  std::vector<PeerAddress> out;
  for (const Target& d : devices) {
    const char* cols[] = {"ip", "is_ipv6"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->Query(DeviceIPUri(), cols, 2, "%s = %d", "device_id", d.id);
    while (c->MoveToNext()) {
      if (c->GetString(0) == nullptr) continue;
      out.push_back(PeerAddress{d.uuid, c->GetString(0), d.route_port, c->GetInt(1) != 0});
    }
  }
  return out;
}

// Whether the device of uuid, whose answer at address proved proven_key,
// may be told of the shared sync sync_uuid: it must be the device it names
// (its pinned key, or without one an address it is known at) and hold the
// sync (its creator here, a device it is shared with, or one of this
// account's devices).
bool MayHearOfSync(const std::string& uuid, const std::string& address,
                   const std::string& proven_key, const std::string& sync_uuid) {
  if (!IsValidUuid(uuid) || uuid == Config::GetDeviceUuid()) return false;
  std::unique_ptr<Device> device = GetDeviceByUuid(uuid);
  if (device == nullptr || device->id <= 0) return false;
  const std::string pinned = GetPinnedKey(uuid);
  if (pinned.empty() ? !IsDeviceKnownAt(device->id, address) : proven_key != pinned) {
    return false;
  }
  return device->is_mine || HoldsSync(device->id, sync_uuid);
}

// Every discovered peer under the info hash of text (none when text is
// empty), and every address of stored: one request each. For a shared sync
// (sync_uuid) a peer is first asked who it is (116), and only a device that
// proves it holds the sync hears the sync's uuid.
void IssueToPeers(IssueRequestsOf<IssueDeviceInfoReq>* set, const std::string& text,
                  const std::string* sync_uuid, std::vector<PeerAddress> stored) {
  if (!text.empty()) {
    std::string hash;
    Sha1Hex(text, &hash);
    const char* cols[] = {"peer_host", "peer_port", "peer_is_ipv6"};
    Selection sel("%s = ?", "info_hash");
    sel.BindString(hash);
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(DHTPeerUri(), cols, 3, &sel, nullptr);
    while (c->MoveToNext()) {
      if (c->GetString(0) == nullptr) continue;
      stored.push_back(PeerAddress{"", c->GetString(0), c->GetInt(1), c->GetInt(2) != 0});
    }
  }
  IssueRequestsOf<IssueDeviceMetaReq> probe(kIssueRequestsTimeoutMs,
                                            GetIssueRequestsKernelAbort());
  for (const PeerAddress& p : stored) {
    if (sync_uuid != nullptr) {
      probe.Issue(new IssueDeviceMetaReq(p.host, p.port, p.ipv6));
    } else if (!p.uuid.empty()) {
      set->Issue(new IssueDeviceInfoReq(p.host, p.port, p.ipv6, p.uuid));
    } else {
      set->Issue(new IssueDeviceInfoReq(p.host, p.port, p.ipv6));
    }
  }
  if (sync_uuid == nullptr || probe.size() == 0) return;
  while (IssueDeviceMetaReq* r = probe.RecvNextResponse()) {
    if (r->error() != ERR_SUCCESS) continue;
    const std::string& uuid = r->answered_uuid();
    if (r->response().body().device().uuid() != uuid ||
        !MayHearOfSync(uuid, r->remote_ip(), r->proven_key(), *sync_uuid)) {
      continue;
    }
    set->Issue(new IssueDeviceInfoReq(r->remote_ip(), r->remote_route_port(), r->is_ipv6(),
                                      *sync_uuid, uuid));
  }
}

}  // namespace

err_t IssueDeviceInfoHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  IssueRequestsOf<IssueDeviceInfoReq> set(kIssueRequestsTimeoutMs, GetIssueRequestsKernelAbort());
  // As the push: the periodic round over every known peer is quiet;
  // what it learns is said where it is stored. A peer found or named by the
  // user is asked with a line.
  const bool named_peer = body_.has_uri();
  if (named_peer) {
    YT_LOGI("Start IssueDeviceInfo(%s:%d)", LogSafeText(body_.uri().host()).c_str(),
            body_.uri().port());
  }
  std::set<std::string> came_back;
  if (named_peer) {
    const MsgUri& uri = body_.uri();
    set.Issue(body_.has_sync_uuid()
                  ? new IssueDeviceInfoReq(uri.host(), uri.port(), uri.is_ipv6(),
                                           body_.sync_uuid(), std::string())
                  : new IssueDeviceInfoReq(uri.host(), uri.port(), uri.is_ipv6()));
  } else {
    // Devices stored as offline that answer are told this device is back:
    // they may have marked it away when it stopped.
    std::vector<PeerAddress> stored = StoredAddressesOfOfflineDevices(true, "");
    for (const PeerAddress& p : stored) came_back.insert(p.uuid);
    IssueToPeers(&set, Config::GetAccountName(), nullptr, std::move(stored));
    const char* cols[] = {"uuid"};
    std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
        SyncUri(), cols, 1, "%s = %d AND %s = %d", "type", SYNC_TYPE_SHARED, "status", SYNC_NORMAL);
    std::vector<std::string> shared;
    while (c->MoveToNext()) {
      if (c->GetString(0) != nullptr) shared.push_back(c->GetString(0));
    }
    c.reset();
    for (const std::string& uuid : shared) {
      std::vector<PeerAddress> stored = StoredAddressesOfOfflineDevices(false, uuid);
      for (const PeerAddress& p : stored) came_back.insert(p.uuid);
      IssueToPeers(&set, uuid, &uuid, std::move(stored));
    }
  }
  for (;;) {
    if (IsAborted()) return ERR_SUCCESS;
    IssueDeviceInfoReq* r = set.RecvNextResponse();
    if (r == nullptr) break;
    if (r->error() != ERR_SUCCESS) continue;
    const MsgDevice& device = r->response().body().device();
    // A peer describes itself only; a description of this device is never
    // stored.
    if (device.uuid() == Config::GetDeviceUuid()) continue;
    if (device.uuid() != r->answered_uuid()) {
      YT_LOGW("Peer %s answered with another device's description", r->Endpoint().c_str());
      continue;
    }
    // The address that answered is taken for the device it names only when
    // it proved the device's pinned key, or (a device without one) when that
    // device is not answering where it is known.
    if (!MayTakeDeviceAt(device.uuid(), r->remote_ip(), r->proven_key(), r->is_mine())) {
      // One of the account's devices that shows another key, none, or its
      // first key at an address it is not known at: the user is asked.
      ScopedProvenDevice shown(r->answered_uuid(), r->proven_key());
      if (r->is_mine()) NoteKeyQuestion(device, r->remote_ip().c_str(), r->is_ipv6());
      continue;
    }
    ScopedProvenDevice proven(r->answered_uuid(), r->proven_key());
    int32_t id = StoreDeviceIntoDatabase(device, r->remote_ip().c_str(), r->is_mine(),
                                         r->is_ipv6(), false);
    if (id == 0 || id == kDeviceWaitsForUser) continue;
    if (id < 0) {
      YT_LOGW("StoreDeviceIntoDatabase(%s) fail", r->remote_ip().c_str());
      continue;
    }
    if (named_peer) {
      IssuePushDeviceInfo(id);
      IssueSyncWithDevice(id);
    } else if (came_back.erase(device.uuid()) != 0) {
      IssuePushDeviceInfo(id);
    }
  }
  set.MarkNoResponse();
  IssueDeviceInfoResponse reply;
  reply.SendTo(socket);
  if (named_peer) {
    YT_LOGI("End IssueDeviceInfo(%s:%d)", LogSafeText(body_.uri().host()).c_str(),
            body_.uri().port());
  }
  ++g_device_info_rounds;
  return ERR_SUCCESS;
}

err_t IssueTokenChangedHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  YT_LOGI("Start IssueTokenChanged");
  MsgAnnounceTokenChangedRequest body;
  body.set_device_uuid(Config::GetDeviceUuid());
  body.set_new_token(Config::GetToken());
  // Only devices of the account act on the announcement, so only they are
  // told: the token is the account's proof and goes to nobody else. Offline
  // ones too, on every stored address.
  IssueRequests set(kIssueTokenChangedTimeoutMs, GetIssueRequestsKernelAbort());
  {
    const char* cols[] = {"id", "route_port", "uuid"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->Query(DeviceUri(), cols, 3, "%s != %d AND %s != %d AND %s = %d",
                                    "id", 0, "id", -1, "is_mine", 1);
    std::vector<Target> targets;
    while (c->MoveToNext()) {
      Target t{c->GetInt(0), c->GetInt(1), true, c->GetString(2) ? c->GetString(2) : ""};
      targets.push_back(t);
    }
    c.reset();
    for (const Target& t : targets) {
      IssueToDeviceAddresses(&set, t.id, [&](const std::string& ip) {
        IssueAnnounceTokenChangedReq* r =
            new IssueAnnounceTokenChangedReq(t.id, t.uuid, ip, t.route_port);
        r->request().body() = body;
        return r;
      });
    }
  }
  RestoreSharePerm("device_id != 0 AND device_id != -1", "id != 0 AND id != -1");
  IssueDiscoverPeerEraseAll(body_.origin_token());
  IssueDhtAnnounceAndBroadcast();
  Collect(&set);
  IssueTokenChangedResponse reply;
  reply.SendTo(socket);
  YT_LOGI("End IssueTokenChanged");
  return ERR_SUCCESS;
}

void MonitorReportEventHandler::ResyncWhereRefusalsEnded(const TreeRow& tree,
                                                         const std::string& root) {
  // Changes refused for what stood here may go through now, even though no
  // row changed: the pairs of the tree are synced again at once.
  std::string base = root;
  TrimTreeRootSlash(&base);
  bool touched = false;
  for (const MsgReportEvent& e : body_.events()) {
    const std::string& path = e.path();
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/') {
      continue;
    }
    if (RefusedPaths::TakeTouched(tree.id, path.substr(base.size()))) touched = true;
  }
  if (!touched) return;
  YT_LOGI("Tree(%d): what stood in the way of refused changes changed: synced again", tree.id);
  SyncFileTask::ForgetRefusedPulls(tree.id);
  IssueSyncOfLocalTree(tree.sync_id, tree.id);
}

void MonitorReportEventHandler::AfterMessage() {
  if (body_.events_size() <= kBodyElementsKept) return;
  MsgMonitorReportEventRequest empty;
  body_.Swap(&empty);
}

err_t MonitorReportEventHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  const std::string& root = body_.tree_root();
  // The tree says its changes are under way until this report is handled,
  // whatever the end; a sync it asks for says so from then on.
  struct Handled {
    std::string root;
    ~Handled() { Monitor::GetInstance()->ReportHandled(root); }
  } handled{root};
  const char* cols[] = {"uuid"};
  Selection sel("%s = ? AND %s = %d AND %s = %d", "root", "device_id", 0, "status", TREE_NORMAL);
  sel.BindString(root);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), cols, 1, &sel, nullptr);
  TreeRow tree;
  bool found = c->MoveToNext() && c->GetString(0) != nullptr &&
               GetTreeRowByUuid(c->GetString(0), &tree);
  c.reset();
  if (!found) {
    YT_LOGE("Noent Tree(%s", root.c_str());
    return ERR_NONEXISTENT_TREE;
  }
  int32_t type = GetTreeScanType(tree);
  if (type == -1) {
    YT_LOGE("ReadFsTask::GetType() fail");
    return ERR_GENERAL;
  }
  FsEventTask task(tree.uuid, tree.id, type, body_, IsIgnoredEntry);
  YT_LOGI("Start FsEventTask(%s)", root.c_str());
  EventNotifier::NotifySyncStart(tree.sync_id);
  int32_t ret = task.Run();
  EventNotifier::NotifySyncFinish(tree.sync_id);
  if (ret != 0) return static_cast<err_t>(ret);
  YT_LOGI("End FsEventTask(%s)", root.c_str());
  ResyncWhereRefusalsEnded(tree, root);
  MonitorReportEventResponse reply;
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

err_t UpdateAllTreePairStatusHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  UpdateAllTreePairStatus();
  UpdateAllTreePairStatusResponse reply;
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

err_t ReportUiMonitorHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  ReportUiMonitorResponse reply;
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

void AddInnerHandlers(Worker* worker) {
  worker->AddHandler(MC_ISSUE_TOKEN_CHANGED_REQUEST, new IssueTokenChangedHandler());
  worker->AddHandler(MC_ISSUE_DEVICE_INFO_REQUEST, new IssueDeviceInfoHandler());
  worker->AddHandler(MC_ISSUE_PUSH_DEVICE_INFO_REQUEST, new IssuePushDeviceInfoHandler());
  worker->AddHandler(MC_ISSUE_PUSH_DEVICE_META_REQUEST, new IssuePushDeviceMetaHandler());
  worker->AddHandler(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, new IssuePushSyncInfoHandler());
  worker->AddHandler(MC_ISSUE_PUSH_TREE_INFO_REQUEST, new IssuePushTreeInfoHandler());
  worker->AddHandler(MC_MONITOR_REPORT_EVENT_REQUEST, new MonitorReportEventHandler());
  worker->AddHandler(MC_UPDATE_ALL_TREE_PAIR_STATUS_REQUEST, new UpdateAllTreePairStatusHandler());
  worker->AddHandler(MC_REPORT_UI_MONITOR_REQUEST, new ReportUiMonitorHandler());
}

}  // namespace yt
