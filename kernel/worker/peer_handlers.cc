#include "kernel/worker/peer_handlers.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/domain/sync.h"
#include "kernel/domain/tree.h"
#include "kernel/status/sync_list.h"
#include "kernel/proto/values.h"
#include "kernel/message/proof.h"
#include "kernel/rows/device_keys.h"
#include "kernel/rows/device_meta.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/proto/peer_input.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/message/peer_requests.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/test_faults.h"
#include "kernel/runtime/text_check.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/values/device.h"
#include "kernel/values/file_stat.h"
#include "kernel/values/sync_util.h"
#include "kernel/values/tree_path.h"
#include "kernel/transfer/find_grants.h"
#include "kernel/worker/filter_push_handler.h"
#include "kernel/worker/issue_request.h"
#include "kernel/post/senders.h"
#include "kernel/worker/worker.h"

namespace yt {

namespace {

// A stored device the request at hand named without what makes it that
// device here (set by the head check): its pinned key, or for one of the
// account's devices from before keys the key it shows for the first time.
// uuid and key (empty: none) are set when what it showed is clean enough
// to ask the user about.
struct Claim {
  bool lacks_key = false;
  std::string uuid;
  std::string key;
  // The device is stored here as another account's and shows the account
  // key with a key of its own: new to the account, it joins by its own
  // description as any new device does.
  bool joins = false;
  // The proof named no recipient: the request acts for nobody and hears
  // only what anybody may.
  bool anonymous = false;
};
thread_local Claim t_claim;

// An address a device with a pinned key proved a fresh request from, where
// it is not known yet: asked once the reply is out whether that device
// answers there (a request that arrives says where it came from, never
// where the device is reached).
struct AddressProbe {
  std::string uuid;
  std::string address;
  int32_t route_port = 0;
};
thread_local AddressProbe t_probe;
// When each (device, address) was last asked, so that a device is asked at
// most once in a while at one address; bounded.
constexpr size_t kMaxProbed = 1024;
constexpr int kProbeTimeoutMs = 2000;
constexpr int64_t kProbeEveryMs = 10 * 60 * 1000;
std::mutex g_probed_mutex;
std::map<std::string, int64_t>* g_probed = new std::map<std::string, int64_t>();

bool ShouldProbe(const std::string& uuid, const std::string& address) {
  const int64_t now = OsMonotonicMs();
  std::lock_guard<std::mutex> lock(g_probed_mutex);
  const std::string slot = uuid + '@' + address;
  auto it = g_probed->find(slot);
  if (it != g_probed->end() && now - it->second < kProbeEveryMs) return false;
  if (it == g_probed->end() && g_probed->size() >= kMaxProbed) {
    for (auto e = g_probed->begin(); e != g_probed->end();) {
      e = now - e->second >= kProbeEveryMs ? g_probed->erase(e) : std::next(e);
    }
    if (g_probed->size() >= kMaxProbed) return false;
  }
  (*g_probed)[slot] = now;
  return true;
}

// A uuid from a peer, fit for a log line.
const char* Printable(const std::string& uuid) {
  return IsValidUuid(uuid) ? uuid.c_str() : "<malformed>";
}

// The normal Tree row with that uuid (any device), or false.
bool GetNormalTree(const std::string& uuid, TreeRow* tree) {
  return IsValidUuid(uuid) && GetTreeRowByUuid(uuid, tree) && tree->IsNormal();
}

// Whether the device (not this one) may read the rows of the sync: one of
// the account's devices, the sync's creator, or a member whose share is
// not disconnected.
bool MayDeviceFindInSync(const Device& device, int32_t sync_id) {
  if (device.is_mine) return true;
  SyncRow sync;
  if (GetSyncRowById(sync_id, &sync) && sync.device_id == device.id) return true;
  int32_t perm = 0;
  if (GetShareSyncPerm(device.id, sync_id, &perm) != ERR_SUCCESS) return false;
  return perm != SYNC_PERM_DISCONNECT;
}

// A row of a tree's File table as a peer receives it; with_clock adds the
// clock, cut to clock_size counters.
void RowToMsgStat(ICursor2* cursor, bool with_clock, int clock_size, MsgStat* out) {
  FileStat stat;
  if (with_clock) {
    stat.FromCursorWithVClock(cursor);
  } else {
    stat.FromCursor(cursor);
  }
  stat.ToMsgStat(out);
  if (!with_clock) {
    out->clear_vclock();
  } else {
    while (out->vclock_size() > clock_size) out->mutable_vclock()->RemoveLast();
  }
}

// The address the request came from, when no device is known there.
std::string UnclaimedRequesterAddress() {
  const std::string& address = CurrentRequesterAddress();
  if (address.empty()) return std::string();
  Selection sel("%s = ?", "ip");
  sel.BindString(address);
  if (GetContentResolver()->QueryIntBySelection(DeviceIPUri(), "id", -1, &sel) != -1) {
    return std::string();
  }
  return address;
}

// A device that describes itself for the first time is known from then on
// at the address its request came from, as it would be had this device
// asked it first: the address of the request for a uuid not stored here,
// unless another device is known at it; else empty (a stored device's
// addresses come only from its answers).
std::string AddressOfNewDevice(const std::string& uuid) {
  if (!IsValidUuid(uuid) || GetDeviceByUuid(uuid) != nullptr) return std::string();
  return UnclaimedRequesterAddress();
}

bool IsIpv6Text(const std::string& address) { return address.find(':') != std::string::npos; }

err_t ReplyAtLevel(Response* reply, ZmqSocket* socket, const MsgHead& head) {
  return head.level() == EL_ENCRYPT_WITH_ACCOUNT ? reply->SendEncryptedTo(socket)
                                                  : reply->SendTo(socket);
}

}  // namespace

err_t CheckFindRequest(int32_t sync_id, const std::string& requester_uuid,
                       const std::string& device_uuid, const std::string& requester_tree_uuid,
                       const std::string& sync_uuid, bool strict) {
  const std::string local_uuid = Config::GetDeviceUuid();
  // The device asking: the head names it; a body that names another one is
  // not believed.
  std::string asker = requester_uuid;
  if (!device_uuid.empty() && device_uuid != asker) {
    YT_LOGW("Find from (%s) names device (%s)", Printable(asker), Printable(device_uuid));
    return ERR_NONEXISTENT_DEVICE;
  }
  bool known_by_tree = false;
  TreeRow tree;
  if (!requester_tree_uuid.empty() && GetNormalTree(requester_tree_uuid, &tree)) {
    if (tree.sync_id != sync_id) {
      YT_LOGE("tree of sync(%d) and (%s) should have same sync_id but not", sync_id,
              requester_tree_uuid.c_str());
      return ERR_NONEXISTENT_TREE;
    }
    // A tree is named by its own device only.
    std::unique_ptr<Device> holder = Device::GetById(tree.device_id);
    if (holder == nullptr || holder->uuid != asker) {
      YT_LOGW("Find naming tree(%s) from (%s), which does not hold it",
              requester_tree_uuid.c_str(), Printable(asker));
      return ERR_NONEXISTENT_TREE;
    }
    known_by_tree = true;
  }
  if (!known_by_tree && device_uuid.empty()) return ERR_NONEXISTENT_TREE;
  if (asker != local_uuid) {
    std::unique_ptr<Device> device = IsValidUuid(asker) ? GetDeviceByUuid(asker) : nullptr;
    if (device == nullptr) {
      YT_LOGW("Noent Device(%s)", Printable(asker));
      return ERR_NONEXISTENT_DEVICE;
    }
    if (!MayDeviceFindInSync(*device, sync_id)) return ERR_NONEXISTENT_DEVICE;
  }
  SyncRow sync;
  if (!GetSyncRowById(sync_id, &sync) || !sync.is_normal()) return ERR_NONEXISTENT_TREE;
  if (IsSyncPermDisconnected(sync.permission) || (strict && sync.permission != SYNC_PERM_RDWR)) {
    return ERR_NONEXISTENT_SYNC;
  }
  if (sync.uuid != sync_uuid) return ERR_SYNC_DIR_MISMATCH;
  return ERR_SUCCESS;
}

err_t FindHandler::HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) {
  YT_LOGI("Find Start.");
  if (FindsRefusedFrom(head.uuid())) {
    YT_LOGI("Find refused: this device's rows are kept from the asker for a while");
    return ERR_GENERAL;
  }
  TreeRow tree;
  if (!GetNormalTree(body_.remote_tree_uuid(), &tree)) return ERR_NONEXISTENT_TREE;
  err_t err = CheckFindRequest(tree.sync_id, head.uuid(), body_.device_uuid(),
                               body_.local_tree_uuid(), body_.sync_uuid(),
                               body_.has_is_list_sync() && body_.is_list_sync());
  if (err != ERR_SUCCESS) return err;

  FindResponse reply;
  MsgRemoteMeta* meta = reply.body().mutable_remote_meta();
  // Clock positions: the asked tree first, then the sync's other trees by
  // id, the order this device numbers the clocks of the tree's rows in.
  meta->add_uuids(tree.uuid);
  {
    const char* cols[] = {"uuid"};
    Selection sel("%s = %d", "sync_id", tree.sync_id);
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(TreeUri(), cols, 1, &sel, "id");
    while (c->MoveToNext()) {
      const char* uuid = c->GetString(0);
      if (uuid != nullptr && tree.uuid != uuid) meta->add_uuids(uuid);
    }
  }
  int32_t limit = body_.limit();
  if (limit < 1) limit = 1;
  if (limit > kFindMaxLimit) limit = kFindMaxLimit;
  // The page is filled with rows of the sync list, reading on past the rows
  // it leaves out, so a page is short only at the end of the table.
  Selection sel("%s > ?", "usn");
  sel.BindInt64(body_.since());
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      TreeFileUri(tree.uuid), kFileColumns, kFileColumnCountWithVClock, &sel, "usn");
  while (meta->stats_size() < limit && c->MoveToNext()) {
    MsgStat stat;
    RowToMsgStat(c.get(), true, meta->uuids_size(), &stat);
    if (!SyncList::IsInSyncList(tree.id, stat.path())) continue;
    *meta->add_stats() = std::move(stat);
  }
  c.reset();
  // A page is short only at the end of the table.
  const bool read_to_end = meta->stats_size() < limit;
  // A device that fetched data of this tree asks again once its fetch is
  // over: its rows changed by what it fetched, and this device brings its
  // copy of them up to date soon rather than at its next change.
  TreeRow asker_tree;
  if (!body_.local_tree_uuid().empty() && GetNormalTree(body_.local_tree_uuid(), &asker_tree)) {
    NotePairFound(tree.id, asker_tree.id, meta->stats_size());
    TakePairServed(tree.id, asker_tree.id);
    // The other device's sync of the pair has read every row of this
    // folder: the two are compared as of now. A sync of the pair that
    // completes ends with such a read, after what it moved; so this side's
    // time of the last sync is that sync's too, as the other side's is.
    const bool list_only = body_.has_is_list_sync() && body_.is_list_sync();
    if (read_to_end && !list_only && tree.IsLocal()) UpdateLastSyncTime(tree.sync_id);
  }
  reply.SendTo(socket);
  YT_LOGI("Find End.");
  return ERR_SUCCESS;
}

err_t FindFileHandler::HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) {
  YT_LOGI("FindiFile Start.");
  if (FindsRefusedFrom(head.uuid())) return ERR_GENERAL;
  TreeRow tree;
  if (!GetNormalTree(body_.remote_tree_uuid(), &tree)) {
    YT_LOGE("Noent local tree(%s)", Printable(body_.remote_tree_uuid()));
    return ERR_NONEXISTENT_TREE;
  }
  err_t err = CheckFindRequest(tree.sync_id, head.uuid(), body_.device_uuid(),
                               body_.local_tree_uuid(), body_.sync_uuid(), true);
  if (err != ERR_SUCCESS) return err;
  if (!IsSafeTreePath(body_.path())) {
    YT_LOGE("Noent file(<bad path>)");
    return ERR_FILE_NOENT;
  }
  // The round opens the data port to the asker's address for this one path:
  // a download of a file found when the asker may read the sync, an upload
  // to a path not found when it may write it.
  uint32_t peer_ip = ParseIpv4(CurrentRequesterAddress());
  std::unique_ptr<Device> asker = GetDeviceByUuid(head.uuid());
  const int32_t asker_id = asker != nullptr ? asker->id : -1;
  Selection sel("%s = ?", "path");
  sel.BindString(body_.path());
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      TreeFileUri(tree.uuid), kFileColumns, kFileColumnCount, &sel, nullptr);
  if (!c->MoveToNext()) {
    YT_LOGE("Noent file(%s)", body_.path().c_str());
    if (MayDeviceSendToSync(asker_id, tree.sync_id)) {
      RecordFindGrant(peer_ip, tree.uuid, body_.path(), FIND_GRANT_UPLOAD);
    }
    return ERR_FILE_NOENT;
  }
  FindFileResponse reply;
  RowToMsgStat(c.get(), false, 0, reply.body().mutable_stat());
  c.reset();
  if (MayDeviceReadSync(asker_id, tree.sync_id)) {
    RecordFindGrant(peer_ip, tree.uuid, body_.path(), FIND_GRANT_DOWNLOAD);
  }
  reply.SendTo(socket);
  YT_LOGI("FindFile End.");
  return ERR_SUCCESS;
}

err_t DeviceInfoHandler::HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) {
  YT_LOGI("Start DeviceInfo");
  if (head.level() != EL_ENCRYPT_WITH_ACCOUNT && !body_.has_sync_uuid()) {
    YT_LOGE("Expected EncryptLevel(%d) but is (%d)", EL_ENCRYPT_WITH_ACCOUNT, head.level());
    return ERR_PERMISSION_DENY;
  }
  DeviceInfoResponse reply;
  MsgDevice* device = reply.body().mutable_device();
  FillLocalDeviceMeta(device);
  if (t_claim.anonymous) {
    // Asked of whoever answers at this address: this device's own
    // description is all anybody hears. The asker goes again naming it.
    ReplyAtLevel(&reply, socket, head);
    YT_LOGI("End DeviceInfo (named nobody)");
    return ERR_SUCCESS;
  }
  // The requester counts as known only when the body names the device the
  // head comes from.
  int32_t requester_id = -1;
  bool requester_mine = false;
  if (body_.has_device_uuid() && body_.device_uuid() == head.uuid() &&
      IsValidUuid(body_.device_uuid())) {
    std::unique_ptr<Device> requester = GetDeviceByUuid(body_.device_uuid());
    if (requester != nullptr && requester->id > 0) {
      requester_id = requester->id;
      requester_mine = requester->is_mine;
    }
  }
  if (body_.has_sync_uuid()) {
    if (!IsValidUuid(body_.sync_uuid())) return ERR_NONEXISTENT_SYNC;
    std::unique_ptr<Sync> sync = Sync::GetByUuidAnyStatus(body_.sync_uuid());
    if (sync == nullptr || sync->type() != SYNC_TYPE_SHARED) return ERR_NONEXISTENT_SYNC;
    // Its trees and roots go only to a device believed to be itself that
    // holds the sync: its creator, a device it is shared with, or one of the
    // account's. Anyone else hears of no such sync.
    int32_t held_perm = 0;
    const bool holds =
        requester_id > 0 &&
        (requester_mine || sync->device_id == requester_id ||
         (GetShareSyncPerm(requester_id, sync->id, &held_perm) == ERR_SUCCESS &&
          held_perm != SYNC_PERM_DISCONNECT));
    if (!holds) {
      YT_LOGW("DeviceInfo for a shared sync from a device that does not hold it: refused");
      return ERR_NONEXISTENT_SYNC;
    }
    MsgSync* entry = device->add_syncs();
    sync->ToMsgSync(entry);
    AppendLocalTreeInfos(sync->id, entry);
    if (requester_id > 0 && !requester_mine) {
      if (sync->device_id != 0 && sync->device_id == requester_id) {
        entry->set_perm(SyncPermToMsgSyncPerm(sync->permission));
      } else if (sync->device_id == 0) {
        int32_t perm = 0;
        err_t err = GetShareSyncPerm(requester_id, sync->id, &perm);
        if (err != ERR_SUCCESS) {
          YT_LOGW("GetShareSyncPerm(%d, %d) fail : %s", requester_id, sync->id, ErrorString(err));
          return err;
        }
        entry->set_perm(SyncPermToMsgSyncPerm(perm));
      }
    }
  } else {
    if (requester_id > 0) {
      FillDeviceInfoWithBackups(device, requester_id);
      FillLocalBackupRoot(device);
    }
    // The account's syncs, trees and roots go to its own devices, not to
    // whoever holds the key, while new devices wait for the user's yes.
    if (requester_mine || !Config::GetConfirmNewDevices()) FillDeviceInfoWithSyncs(device);
  }
  ReplyAtLevel(&reply, socket, head);
  YT_LOGI("End DeviceInfo");
  return ERR_SUCCESS;
}

err_t PushDeviceInfoHandler::HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) {
  YT_LOGI("Start PushDeviceInfo");
  const MsgDevice& device = body_.device();
  if (device.uuid() == Config::GetDeviceUuid()) return ERR_PERMISSION_DENY;
  // A request the head check left nobody's, under the account key, by the
  // device this description is of.
  const bool claimed = head.uuid().empty() && !t_claim.uuid.empty() &&
                       t_claim.uuid == device.uuid() && head.level() == EL_ENCRYPT_WITH_ACCOUNT;
  const bool joins = claimed && t_claim.joins;
  // A device describes itself only.
  if (device.uuid() != head.uuid() && !joins) {
    if (claimed) {
      // One of the account's devices without its pinned key, or with its
      // first one: the user is asked, and nothing of it changes meanwhile.
      ScopedProvenDevice shown(t_claim.uuid, t_claim.key);
      const std::string& address = CurrentRequesterAddress();
      NoteKeyQuestion(device, address.empty() ? nullptr : address.c_str(), IsIpv6Text(address));
      return ERR_REFUSED;
    }
    YT_LOGW("PushDeviceInfo from (%s) describes (%s)", Printable(head.uuid()),
            Printable(device.uuid()));
    return ERR_PERMISSION_DENY;
  }
  bool is_mine = head.level() == EL_ENCRYPT_WITH_ACCOUNT;
  // A device joining under the key it proved: that key goes with its
  // description, and it is reached where it spoke from.
  if (joins) SetProvenDevice(t_claim.uuid, t_claim.key);
  const std::string first_address =
      joins ? UnclaimedRequesterAddress() : AddressOfNewDevice(device.uuid());
  int32_t id = StoreDeviceIntoDatabase(device, first_address.empty() ? nullptr
                                                                     : first_address.c_str(),
                                       is_mine, IsIpv6Text(first_address), false);
  // A device that waits for the user is refused, with a code of its own: a
  // device refused under the account key (28) is taken to have left the
  // account, which would drop this one from the other's account just as
  // its user says yes there.
  if (id == kDeviceWaitsForUser) return ERR_REFUSED;
  if (id == 0) return ERR_PERMISSION_DENY;
  if (id < 0) {
    YT_LOGE("StoreDeviceIntoDatabase(%s) fail", Printable(device.uuid()));
    return ERR_CONTENT;
  }
  // It describes itself to this device only once its user took this one.
  if (is_mine) DropYesAwaitedBy(device.uuid());
  PushDeviceInfoResponse reply;
  ReplyAtLevel(&reply, socket, head);
  YT_LOGI("End PushDeviceInfo");
  return ERR_SUCCESS;
}

namespace {

// Asks the device, on each of its stored addresses, for its account token;
// true when the device itself answers with one other than ours.
bool DeviceReportsOtherToken(int32_t device_id, const std::string& uuid, int32_t route_port) {
  IssueRequestsOf<IssueDeviceMetaReq> set(kIssueRequestsTimeoutMs,
                                          GetIssueRequestsKernelAbort());
  const char* cols[] = {"ip", "is_ipv6"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(DeviceIPUri(), cols, 2, "%s = %d", "device_id", device_id);
  while (c->MoveToNext()) {
    const char* ip = c->GetString(0);
    if (ip != nullptr) {
      set.Issue(new IssueDeviceMetaReq(ip, route_port, c->GetInt(1) != 0, uuid));
    }
  }
  c.reset();
  const std::string token = Config::GetToken();
  bool other = false;
  while (IssueDeviceMetaReq* r = set.RecvNextResponse()) {
    if (r->error() != ERR_SUCCESS || r->answered_uuid() != uuid) continue;
    const MsgDeviceMetaResponse& body = r->response().body();
    if (body.device().uuid() == uuid && body.token() != token) other = true;
  }
  set.MarkNoResponse();
  return other;
}

}  // namespace

err_t AnnounceTokenChangedHandler::HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) {
  AnnounceTokenChangedResponse reply;
  reply.SendTo(socket);
  if (body_.new_token() == Config::GetToken()) return ERR_SUCCESS;
  // Only the device itself announces its change, and it is taken at its
  // word only when it says so again when asked.
  if (body_.device_uuid() != head.uuid() || !IsValidUuid(body_.device_uuid())) return ERR_SUCCESS;
  std::unique_ptr<Device> device = GetDeviceByUuid(body_.device_uuid());
  if (device == nullptr || !device->is_mine || device->id == 0 || device->id == -1) {
    return ERR_SUCCESS;
  }
  if (!DeviceReportsOtherToken(device->id, device->uuid, device->route_port)) {
    YT_LOGW("Device(%s) announced another account but does not confirm it",
            device->uuid.c_str());
    return ERR_SUCCESS;
  }
  RestoreDeviceSharePerm(device->id);
  return ERR_SUCCESS;
}

err_t AnnounceExitHandler::HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) {
  const std::string& uuid = body_.device_uuid();
  std::unique_ptr<Device> device = IsValidUuid(uuid) ? GetDeviceByUuid(uuid) : nullptr;
  if (device == nullptr || device->id <= 0) {
    YT_LOGW("Noent Device(%s)", Printable(uuid));
    return ERR_NONEXISTENT_DEVICE;
  }
  // Only a device itself says that it leaves.
  if (head.uuid() != uuid) {
    YT_LOGW("Exit of (%s) announced by (%s)", Printable(uuid), Printable(head.uuid()));
    return ERR_PERMISSION_DENY;
  }
  ContentValues v;
  v.PutInt("status", DEVICE_OFFLINE);
  int32_t n = GetContentResolver()->Update(DeviceUri(), v, "%s = %d", "id", device->id);
  if (n != 1) {
    YT_LOGE("Update device(%s) to offline fail", uuid.c_str());
    return ERR_CONTENT;
  }
  IssueDiscoverPeerErase(device->id, device->route_port);
  AnnounceExitResponse reply;
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

err_t DeviceMetaHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  DeviceMetaResponse reply;
  FillLocalDeviceMeta(reply.body().mutable_device());
  reply.body().set_token(Config::GetToken());
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

namespace {

// The shared syncs created by a device of another account that no live tree
// of this device has taken up. A shared sync of the account's own devices is
// no invitation: it is the account's own folder, not yet placed here.
const char kPendingInvitationsWhere[] =
    "type = 3 AND status = 1 AND device_id IN "
    "(SELECT id FROM Device WHERE id > 0 AND is_mine = 0) AND id NOT IN "
    "(SELECT sync_id FROM Tree WHERE device_id = 0 AND status = 1)";

// How many of those wait (created by creator, or -1 for any).
int32_t PendingInvitations(int32_t creator) {
  const char* cols[] = {"COUNT(*)"};
  std::string where = kPendingInvitationsWhere;
  if (creator >= 0) where += " AND device_id = " + std::to_string(creator);
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(SyncUri(), cols, 1, "%s", where.c_str());
  // A count that cannot be read admits nothing.
  return c != nullptr && c->MoveToNext() ? c->GetInt(0) : kMaxPendingInvitations;
}

// The invitations this device took in, with the address each came from and
// when: what each address holds is told from them, and one the user has not
// answered within kInvitationLifetimeMs goes.
struct TakenInvitation {
  std::string sync_uuid;
  std::string address;
  int64_t at_ms = 0;
};

std::mutex g_invitations_mutex;
std::deque<TakenInvitation>* g_invitations = new std::deque<TakenInvitation>();
std::atomic<int64_t> g_invitation_lifetime_ms{kInvitationLifetimeMs};
int64_t g_invitations_tidied_ms = 0;

// The sync row of uuid when it is an invitation that still waits: shared,
// live, created by a device of another account, and taken up by no live
// tree here.
bool WaitingInvitation(const std::string& uuid, SyncRow* row) {
  if (!GetSyncRowByUuidAnyStatus(uuid, row)) return false;
  if (row->type != SYNC_TYPE_SHARED || row->status != SYNC_NORMAL || row->device_id <= 0 ||
      IsMyDevice(row->device_id)) {
    return false;
  }
  const char* cols[] = {"COUNT(*)"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      TreeUri(), cols, 1, "%s = %d AND %s = %d AND %s = %d", "sync_id", row->id, "device_id", 0,
      "status", TREE_NORMAL);
  return c != nullptr && c->MoveToNext() && c->GetInt(0) == 0;
}

// Ends a waiting invitation: its sync row is marked removed, as a sync the
// user left (a new invitation of it from its creator makes it live again).
void DropInvitation(const TakenInvitation& taken, const SyncRow& row, const char* why) {
  ContentValues v;
  v.PutInt("status", SYNC_REMOVED);
  GetContentResolver()->Update(SyncUri(), v, "%s = %d", "id", row.id);
  YT_LOGW("Invitation of sync (%s) from %s dropped: %s", Printable(taken.sync_uuid),
          taken.address.c_str(), why);
}

// Forgets the invitations answered meanwhile and drops those that waited
// too long. Under g_invitations_mutex.
void TidyInvitations(int64_t now_ms) {
  for (auto it = g_invitations->begin(); it != g_invitations->end();) {
    SyncRow row;
    if (!WaitingInvitation(it->sync_uuid, &row)) {
      it = g_invitations->erase(it);
    } else if (now_ms - it->at_ms >= g_invitation_lifetime_ms.load()) {
      DropInvitation(*it, row, "not answered in time");
      it = g_invitations->erase(it);
    } else {
      ++it;
    }
  }
}

// Now and then, and whenever room is wanted: a full look costs a query per
// invitation held.
void TidyInvitationsNowAndThen(int64_t now_ms) {
  int64_t every = g_invitation_lifetime_ms.load() / 2;
  if (every > 1000) every = 1000;
  if (g_invitations_tidied_ms != 0 && now_ms - g_invitations_tidied_ms < every) return;
  g_invitations_tidied_ms = now_ms;
  TidyInvitations(now_ms);
}

// The invitations from address, as last tidied. Under g_invitations_mutex.
int32_t InvitationsFrom(const std::string& address) {
  int32_t n = 0;
  for (const TakenInvitation& t : *g_invitations) n += t.address == address ? 1 : 0;
  return n;
}

// Makes room in all for fresh invitations from address by dropping the
// oldest of the address that holds the most, as long as that address holds
// more than this one would. False when no room can be made. Under
// g_invitations_mutex.
bool MakeRoomForInvitations(const std::string& address, int32_t fresh) {
  if (PendingInvitations(-1) + fresh <= kMaxPendingInvitations) return true;
  TidyInvitations(OsMonotonicMs());
  while (PendingInvitations(-1) + fresh > kMaxPendingInvitations) {
    std::map<std::string, int32_t> held;
    for (const TakenInvitation& t : *g_invitations) ++held[t.address];
    auto most = held.end();
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (most == held.end() || it->second > most->second) most = it;
    }
    const int32_t mine = InvitationsFrom(address) + fresh;
    if (most == held.end() || most->first == address || most->second <= mine) return false;
    for (auto it = g_invitations->begin(); it != g_invitations->end(); ++it) {
      if (it->address != most->first) continue;
      SyncRow row;
      if (WaitingInvitation(it->sync_uuid, &row)) {
        DropInvitation(*it, row, "room made for an invitation from another address");
      }
      g_invitations->erase(it);
      break;
    }
  }
  return true;
}

// The ids of the invitations that wait, oldest first.
std::vector<int32_t> PendingInvitationIds() {
  std::vector<int32_t> ids;
  const char* cols[] = {"id"};
  const std::string where = std::string(kPendingInvitationsWhere) + " ORDER BY id";
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(SyncUri(), cols, 1, "%s", where.c_str());
  while (c != nullptr && c->MoveToNext()) ids.push_back(c->GetInt(0));
  return ids;
}

}  // namespace

void SetInvitationLifetimeMs(int64_t ms) { g_invitation_lifetime_ms = ms; }

std::vector<PendingInvitation> ListPendingInvitations() {
  std::lock_guard<std::mutex> hold(g_invitations_mutex);
  TidyInvitationsNowAndThen(OsMonotonicMs());
  std::vector<PendingInvitation> out;
  for (int32_t id : PendingInvitationIds()) {
    SyncRow row;
    if (!GetSyncRowById(id, &row)) continue;
    PendingInvitation p;
    p.sync_id = row.id;
    p.sync_uuid = row.uuid;
    p.sync_name = row.name;
    p.perm = row.permission;
    p.creator_id = row.device_id;
    for (const TakenInvitation& t : *g_invitations) {
      if (t.sync_uuid == row.uuid) p.address = t.address;
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool RefusePendingInvitations(int32_t sync_id) {
  std::unique_lock<std::mutex> hold(g_invitations_mutex);
  // Each refused sync with its creator, who is told once the lock is let go.
  std::vector<std::pair<int32_t, int32_t>> refused_syncs;
  for (int32_t id : PendingInvitationIds()) {
    if (sync_id != -1 && id != sync_id) continue;
    SyncRow row;
    if (!GetSyncRowById(id, &row) || !WaitingInvitation(row.uuid, &row)) continue;
    TakenInvitation taken;
    taken.sync_uuid = row.uuid;
    for (auto it = g_invitations->begin(); it != g_invitations->end();) {
      if (it->sync_uuid != row.uuid) {
        ++it;
        continue;
      }
      taken.address = it->address;
      it = g_invitations->erase(it);
    }
    DropInvitation(taken, row, "refused by the user");
    refused_syncs.emplace_back(row.id, row.device_id);
  }
  hold.unlock();
  // The creator learns that this device left the sync (its entry now says
  // removed) and ends its share with this device, as when a member leaves.
  for (const auto& s : refused_syncs) IssuePushSyncInfo(s.first, s.second);
  return !refused_syncs.empty() || sync_id == -1;
}

err_t ShareSyncHandler::HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) {
  YT_LOGI("Start ShareSyncHandler");
  const MsgDevice& device = body_.device();
  if (device.uuid() == Config::GetDeviceUuid()) return ERR_PERMISSION_DENY;
  if (device.uuid() != head.uuid()) {
    YT_LOGW("ShareSync from (%s) describes (%s)", Printable(head.uuid()),
            Printable(device.uuid()));
    return ERR_PERMISSION_DENY;
  }
  if (device.syncs_size() == 0) return ERR_INVALID_MESSAGE;
  // The address the invitation came from: budgets are kept per address as
  // well as per device, since a stranger picks its device's uuid at will.
  const std::string address = CurrentRequesterAddress();
  // Syncs that would start to wait: unknown ones, and removed ones that
  // this invitation could make live again.
  std::vector<std::string> fresh_uuids;
  for (const MsgSync& s : device.syncs()) {
    SyncRow known;
    if (IsValidUuid(s.uuid()) &&
        (!GetSyncRowByUuidAnyStatus(s.uuid(), &known) || known.status != SYNC_NORMAL)) {
      fresh_uuids.push_back(s.uuid());
    }
  }
  const int32_t fresh = static_cast<int32_t>(fresh_uuids.size());
  std::unique_lock<std::mutex> invitations(g_invitations_mutex);
  if (fresh > 0) {
    TidyInvitationsNowAndThen(OsMonotonicMs());
    std::unique_ptr<Device> sender = GetDeviceByUuid(device.uuid());
    const int32_t from_sender = sender != nullptr ? PendingInvitations(sender->id) : 0;
    // What an address holds is counted as last tidied: before refusing it,
    // forget the invitations answered or ended since.
    bool from_address_fits = InvitationsFrom(address) + fresh <= kMaxPendingInvitationsPerAddress;
    if (!from_address_fits) {
      TidyInvitations(OsMonotonicMs());
      from_address_fits = InvitationsFrom(address) + fresh <= kMaxPendingInvitationsPerAddress;
    }
    if (from_sender + fresh > kMaxPendingInvitationsPerDevice || !from_address_fits ||
        !MakeRoomForInvitations(address, fresh)) {
      YT_LOGW("ShareSync from (%s) at %s refused: too many invitations wait",
              Printable(device.uuid()), address.c_str());
      return ERR_REFUSED;
    }
  }
  const std::string first_address = AddressOfNewDevice(device.uuid());
  int32_t id = StoreDeviceIntoDatabase(device, first_address.empty() ? nullptr
                                                                     : first_address.c_str(),
                                       false, IsIpv6Text(first_address), true);
  if (id == 0) return ERR_PERMISSION_DENY;
  if (id < 0) {
    YT_LOGE("StoreDeviceIntoDatabase(%s) fail", Printable(device.uuid()));
    return ERR_CONTENT;
  }
  // The invitation makes live again only a shared sync that the inviting
  // device created.
  SyncRow sync;
  if (GetSyncRowByUuidAnyStatus(device.syncs(0).uuid(), &sync) &&
      sync.type == SYNC_TYPE_SHARED && sync.device_id == id) {
    ContentValues v;
    v.PutInt("status", SYNC_NORMAL);
    GetContentResolver()->Update(SyncUri(), v, "%s = %d", "id", sync.id);
  }
  const int64_t now = OsMonotonicMs();
  for (const std::string& uuid : fresh_uuids) {
    SyncRow row;
    if (!WaitingInvitation(uuid, &row)) continue;
    TakenInvitation taken;
    taken.sync_uuid = uuid;
    taken.address = address;
    taken.at_ms = now;
    g_invitations->push_back(std::move(taken));
  }
  invitations.unlock();
  ShareSyncResponse reply;
  FillLocalDeviceMeta(reply.body().mutable_device());
  reply.SendTo(socket);
  YT_LOGI("End ShareSyncHandler");
  return ERR_SUCCESS;
}

namespace {

// The live target tree of the backup on this device, or false.
bool GetLocalBackupTarget(int32_t backup_id, TreeRow* out) {
  const char* cols[] = {"uuid"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      TreeUri(), cols, 1, "%s = %d AND %s = %d AND %s = %d AND %s = %d ORDER BY id DESC",
      "sync_id", backup_id, "device_id", 0, "status", TREE_NORMAL, "backup_type",
      TREE_BACKUP_DST);
  if (!c->MoveToNext() || c->GetString(0) == nullptr) return false;
  std::string uuid = c->GetString(0);
  c.reset();
  return GetTreeRowByUuid(uuid, out);
}

}  // namespace

err_t PushBackupInfoHandler::HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) {
  YT_LOGI("Start PushBackupInfo");
  if (head.level() != EL_ENCRYPT_WITH_ACCOUNT) {
    YT_LOGE("Expected EncryptLevel(%d) but is (%d)", EL_ENCRYPT_WITH_ACCOUNT, head.level());
    return ERR_PERMISSION_DENY;
  }
  if (IsMobilePlatform(GetPlatform())) {
    YT_LOGE("Mobile device can not be backup target");
    return ERR_GENERAL;
  }
  const MsgDevice& device = body_.device();
  if (device.syncs_size() != 1 || device.syncs(0).type() != ST_BACKUP) {
    return ERR_INVALID_MESSAGE;
  }
  if (device.uuid() == Config::GetDeviceUuid() || device.uuid() != head.uuid()) {
    YT_LOGW("PushBackupInfo from (%s) describes (%s)", Printable(head.uuid()),
            Printable(device.uuid()));
    return ERR_PERMISSION_DENY;
  }
  const MsgSync& msg_sync = device.syncs(0);
  // Each address of this device may carry the same invitation: a backup
  // that already has its target here gets that one again.
  TreeRow target;
  const int32_t known_id = IsValidUuid(msg_sync.uuid()) ? Sync::GetIdByUuid(msg_sync.uuid()) : -1;
  const bool has_target = known_id != -1 && GetLocalBackupTarget(known_id, &target);
  // A root the source chose is taken only beneath this device's backup
  // root, reached without a link, and where no tree is; any other folder
  // gets the generated root as if none had been sent. Checked before
  // anything is stored.
  std::string root = body_.has_root() ? body_.root() : std::string();
  std::string beneath;
  if (!has_target && !root.empty()) {
    std::string norm = root;
    if (!IsSafeAbsolutePath(root) || !NormalizePath(&norm) || norm != root) {
      YT_LOGE("Backup target root refused");
      return ERR_INVALID_PATH;
    }
    OsFileStat st;
    if (!PathBeneathBackupRoot(root, &beneath)) {
      YT_LOGW("Backup target root outside the backup root: generated instead");
      root.clear();
      beneath.clear();
    } else if (!IsAcceptableBackupDstRoot(root)) {
      YT_LOGE("Backup target root refused");
      return ERR_INVALID_PATH;
    } else {
      const int rc = OsStatBeneath(Config::GetBackupRoot(), beneath, &st);
      if (rc != 2 && (rc != 0 || st.type != OS_FILE_DIRECTORY)) {
        YT_LOGW("Backup target root is not a plain folder: generated instead");
        root.clear();
        beneath.clear();
      }
    }
  }
  const std::string first_address = AddressOfNewDevice(device.uuid());
  int32_t device_id = StoreDeviceIntoDatabase(
      device, first_address.empty() ? nullptr : first_address.c_str(), true,
      IsIpv6Text(first_address), false);
  if (device_id == kDeviceWaitsForUser) return ERR_REFUSED;
  if (device_id <= 0) {
    YT_LOGE("StoreDeviceIntoDatabase(%s) fail", Printable(device.uuid()));
    return ERR_CONTENT;
  }
  int32_t sync_id = IsValidUuid(msg_sync.uuid()) ? Sync::GetIdByUuid(msg_sync.uuid()) : -1;
  if (sync_id == -1) {
    YT_LOGE("Sync(%s) does not exist, which should not happen", Printable(msg_sync.uuid()));
    return ERR_GENERAL;
  }
  if (!GetLocalBackupTarget(sync_id, &target)) {
    if (!beneath.empty() && CreateFolderBeneathBackupRoot(beneath) != 0) {
      YT_LOGE("Backup target root not created : %s", OsGetLastErr());
      return ERR_OS_IO;
    }
    BackupDstTree tree;
    err_t err = tree.Create(device_id, sync_id, root);
    if (err != ERR_SUCCESS) {
      YT_LOGE("TreeAdd for backup(%s) fail : %s", msg_sync.uuid().c_str(), ErrorString(err));
      return err;
    }
    if (!GetLocalBackupTarget(sync_id, &target)) return ERR_NONEXISTENT_TREE;
    IssueRefresh(target.id);
  }
  PushBackupInfoResponse reply;
  MsgDevice* out = reply.body().mutable_device();
  FillLocalDeviceMeta(out);
  MsgSync* entry = out->add_syncs();
  entry->set_type(ST_BACKUP);
  entry->set_name(msg_sync.name());
  entry->set_uuid(msg_sync.uuid());
  entry->set_is_normal(msg_sync.is_normal());
  MsgTree* t = entry->add_trees();
  t->set_root(target.root);
  t->set_uuid(target.uuid);
  t->set_is_normal(target.IsNormal());
  reply.SendEncryptedTo(socket);
  YT_LOGI("End PushBackupInfo");
  return ERR_SUCCESS;
}

HeadVerdict CheckRequester(MsgHead* head, const std::string& body_digest) {
  ClearProvenDevice();
  t_claim = Claim();
  t_probe = AddressProbe();
  const std::string uuid = head->uuid();
  if (!IsValidUuid(uuid)) return kHeadNotTaken;
  const std::string& address = CurrentRequesterAddress();
  const char* from = address.empty() ? "unknown" : address.c_str();
  Proof proof;
  const bool has_proof = head->has_proof() && ParseProof(head->proof(), &proof);
  if (has_proof && proof.kind == PROOF_REQUEST_ANY) {
    // Signed for whoever answers at an address: played to this device by
    // anyone who received it, it must not act here as its signer. It acts
    // for nobody and hears what anybody may; the answer still proves itself
    // to the asker, which goes again naming this device.
    t_claim.anonymous = true;
    head->set_uuid(std::string());
    return kHeadNotTaken;
  }
  if (uuid == Config::GetDeviceUuid() && !(has_proof && proof.kind == PROOF_REQUEST_TO)) {
    // This device's own requests to itself (the pushes between two trees
    // of it) name it as their recipient.
    YT_LOGW("Request(%d) naming this device from %s without its proof for itself: taken as "
            "from an unknown device",
            static_cast<int>(head->code()), from);
    head->set_uuid(std::string());
    return kHeadNotTaken;
  }
  const bool signed_ok = has_proof && CheckRequestProof(proof, head->code(), head->level(), uuid,
                                                        Config::GetDeviceUuid(), body_digest);
  if (signed_ok) {
    const ProofFreshness fresh = TakeProofCounter(uuid, proof.key, proof.run, proof.counter);
    if (fresh != kProofFresh) {
      // Signed for another run of this device, a time its clock has
      // passed, or taken before: nothing of it acts. The refusal's proof
      // hands out this run and clock, and the signer goes again at once.
      head->set_uuid(std::string());
      return kHeadStale;
    }
  }
  // From here on a proof that holds is fresh and taken.
  const bool proved = signed_ok;
  const std::string pinned = GetPinnedKey(uuid);
  if (!pinned.empty()) {
    if (proved && proof.key == pinned) {
      SetProvenDevice(uuid, pinned);
      std::unique_ptr<Device> device = GetDeviceByUuid(uuid);
      if (device != nullptr && device->id > 0 && !address.empty() &&
          !IsDeviceKnownAt(device->id, address) && ShouldProbe(uuid, address)) {
        t_probe.uuid = uuid;
        t_probe.address = address;
        t_probe.route_port = device->route_port;
      }
      return kHeadTaken;
    }
    YT_LOGW("Request(%d) naming device(%s) from %s without the proof of its key: taken as from "
            "an unknown device",
            static_cast<int>(head->code()), uuid.c_str(), from);
    // The device may have lost its key or be on a build without keys: the
    // key it shows (or that it shows none) is a question for the user, and
    // its refusal never says that it left the account.
    t_claim.lacks_key = uuid != Config::GetDeviceUuid();
    if (!head->has_proof()) {
      t_claim.uuid = uuid;
    } else if (proved && proof.key != pinned) {
      t_claim.uuid = uuid;
      t_claim.key = proof.key;
    }
    head->set_uuid(std::string());
    return kHeadNotTaken;
  }
  if (uuid == Config::GetDeviceUuid()) {
    // Without a key of its own this device believes no request in its name.
    head->set_uuid(std::string());
    return kHeadNotTaken;
  }
  std::unique_ptr<Device> device = GetDeviceByUuid(uuid);
  if (device == nullptr) {
    // A device not known yet: the key it proved goes with its description,
    // to be pinned when it is taken in.
    if (proved) SetProvenDevice(uuid, proof.key);
    return proved ? kHeadTaken : kHeadNotTaken;
  }
  const bool known_here = IsDeviceKnownAt(device->id, address);
  // A device stored before devices had keys, without a proof, is known by
  // the address it is known at.
  if (known_here && !proved) return kHeadNotTaken;
  if (proved && device->is_mine && device->id > 0) {
    // One of the account's devices shows a key for the first time: it is its
    // key only at the user's yes, and until then the device is nobody here.
    YT_LOGW("Request(%d) naming device(%s) from %s shows its first key: waits for the user",
            static_cast<int>(head->code()), uuid.c_str(), from);
    t_claim.lacks_key = true;
    t_claim.uuid = uuid;
    t_claim.key = proof.key;
    head->set_uuid(std::string());
    return kHeadTaken;
  }
  // A device of another account from before keys: its first proof from an
  // address it is known at pins its key; another first proof pinned first
  // leaves this request nobody's.
  if (known_here && PinDeviceKey(uuid, proof.key)) {
    SetProvenDevice(uuid, proof.key);
    return kHeadTaken;
  }
  if (proved && !device->is_mine && device->id > 0 && head->level() == EL_ENCRYPT_WITH_ACCOUNT) {
    // Stored as another account's device (often only named by a device of
    // the account, as the creator of a sync it described) and now showing
    // the account key with a key of its own: new to the account. It joins
    // by its own description as a new device does; until then it acts for
    // nobody here, and a refusal never tells it that it left the account.
    YT_LOGI("Request(%d) naming device(%s) from %s shows the account key: taken as new to it",
            static_cast<int>(head->code()), uuid.c_str(), from);
    t_claim.lacks_key = true;
    t_claim.joins = true;
    t_claim.uuid = uuid;
    t_claim.key = proof.key;
    head->set_uuid(std::string());
    return kHeadTaken;
  }
  // Device meta is answered alike to anybody (a device asking whether
  // another answers at an address it came from, for one): who asks it
  // changes nothing, and is not worth a warning.
  if (head->code() != MC_DEVICE_META_REQUEST) {
    YT_LOGW("Request(%d) naming device(%s) from %s, where it is not known or with a key not "
            "its own: taken as from an unknown device",
            static_cast<int>(head->code()), uuid.c_str(), from);
  }
  head->set_uuid(std::string());
  return proved ? kHeadTaken : kHeadNotTaken;
}

void ProbeAddressOfProvenDevice() {
  AddressProbe probe = t_probe;
  t_probe = AddressProbe();
  if (probe.uuid.empty() || probe.route_port <= 0) return;
  // Whether the device itself answers there, with the proof of its pinned
  // key, to a request this device sends: only then is the address its.
  IssueRequestsOf<IssueDeviceMetaReq> set(kProbeTimeoutMs, GetIssueRequestsKernelAbort());
  set.Issue(new IssueDeviceMetaReq(probe.address, probe.route_port, IsIpv6Text(probe.address),
                                   probe.uuid));
  IssueDeviceMetaReq* r = set.RecvNextResponse();
  if (r == nullptr || r->error() != ERR_SUCCESS || r->answered_uuid() != probe.uuid) return;
  const std::string pinned = GetPinnedKey(probe.uuid);
  if (pinned.empty() || r->proven_key() != pinned) return;
  NoteProvedAddress(probe.uuid, probe.address);
}

bool TakeLackedDeviceKey() {
  const bool lacked = t_claim.lacks_key;
  t_claim = Claim();
  return lacked;
}

void AddPeerRequestHandlers(Worker* worker) {
  worker->AddHandler(MC_FIND_REQUEST, new FindHandler());
  worker->AddHandler(MC_DEVICE_INFO_REQUEST, new DeviceInfoHandler());
  worker->AddHandler(MC_PUSH_DEVICE_INFO_REQUEST, new PushDeviceInfoHandler());
  worker->AddHandler(MC_ANNOUNCE_TOKEN_CHANGED_REQUEST, new AnnounceTokenChangedHandler());
  worker->AddHandler(MC_ANNOUNCE_EXIT_REQUEST, new AnnounceExitHandler());
  worker->AddHandler(MC_DEVICE_META_REQUEST, new DeviceMetaHandler());
  worker->AddHandler(MC_SHARE_SYNC_REQUEST, new ShareSyncHandler());
  worker->AddHandler(MC_FIND_FILE_REQUEST, new FindFileHandler());
  worker->AddHandler(MC_PUSH_BACKUP_INFO_REQUEST, new PushBackupInfoHandler());
  worker->AddHandler(MC_FILTER_PUSH_SYNC_META_REQUEST, new FilterPushSyncMetaHandler());
}

}  // namespace yt
