#include "kernel/rows/device_rows.h"

#include <cinttypes>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/proto/peer_input.h"
#include "kernel/proto/values.h"
#include "kernel/rows/device_keys.h"
#include "kernel/rows/query_cache.h"
#include "kernel/rows/row_hooks.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/runtime/config.h"
#include "kernel/status/unwritable_trees.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"
#include "kernel/values/sync_util.h"

namespace yt {

namespace {

// Whether the device may speak for trees of the sync at all: a sync created
// here hears from devices outside the account only while they hold a share
// of it that is not disconnected.
bool MaySpeakForTrees(const Device& device, const SyncRow& sync) {
  if (sync.device_id != 0 || device.is_mine) return true;
  int32_t perm = 0;
  return GetShareSyncPerm(device.id, sync.id, &perm) == ERR_SUCCESS &&
         perm != SYNC_PERM_DISCONNECT;
}

// Trees and sync modes of one sync entry of a description.
void AppendTreesOfSync(OperationList* trees, const Device& device, const SyncRow& sync,
                       const MsgSync& msg) {
  if (msg.trees_size() > 0 && !MaySpeakForTrees(device, sync)) {
    YT_LOGW("Trees of Sync(%s) from a device without a share of it: ignored",
            msg.uuid().c_str());
    return;
  }
  int32_t role = TREE_OF_SYNC;
  if (sync.type == SYNC_TYPE_BACKUP) {
    role = IsSyncOwnedByDevice(sync.id, device.id) ? TREE_BACKUP_SRC : TREE_BACKUP_DST;
  }
  for (const MsgTree& tm : msg.trees()) {
    TreeRow stored;
    if (!GetTreeRowByUuid(tm.uuid(), &stored)) {
      if (tm.is_normal()) AppendTreeInsertFromMsg(trees, tm, sync.id, device.id, role);
      continue;
    }
    // Only its holder says that a tree takes no writes.
    if (stored.device_id == device.id) {
      UnwritableTrees::NoteRemote(tm.uuid(), tm.has_takes_no_writes() && tm.takes_no_writes());
    }
    if (!TreeRowNeedUpdate(stored, tm)) continue;
    // A device speaks only for trees of this sync that it holds (or that are
    // known here by uuid alone); local trees follow the rule below.
    if (stored.sync_id != sync.id ||
        (!stored.IsLocal() && stored.device_id != device.id && stored.status != TREE_UUID_ONLY)) {
      YT_LOGW("Tree(%s) reported by a device that does not hold it: ignored", tm.uuid().c_str());
      continue;
    }
    // The only change a peer makes to a tree of this device: the source of a
    // backup removes the target tree it holds here. The role that counts is
    // the stored tree's own, not the one the reporting device would give.
    if (stored.IsLocal() && (stored.backup_type != TREE_BACKUP_DST || tm.is_normal() ||
                             sync.device_id != device.id)) {
      YT_LOGW("For Local tree, the only handle is remove backup target");
      continue;
    }
    if (sync.permission == SYNC_PERM_CREATOR_DELETE || sync.permission == SYNC_PERM_OWNER_LEFT ||
        sync.permission == SYNC_PERM_DISCONNECT) {
      continue;
    }
    // A tree keeps its role; one known only by uuid takes it from its holder.
    int32_t kept_role = stored.status == TREE_UUID_ONLY ? role : stored.backup_type;
    AppendTreeUpdateFromMsg(trees, stored, tm, device.id, kept_role);
  }
}

void ApplyIfAny(OperationList* batch) {
  if (batch->GetCount() > 0) GetContentResolver()->ApplyBatch(kMainAuthority, batch);
}

}  // namespace

std::unique_ptr<Device> GetDeviceByUuid(const std::string& uuid) {
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(DeviceUri(), kDeviceColumns, 10, &sel, nullptr);
  if (!c->MoveToNext()) return nullptr;
  std::unique_ptr<Device> device(new Device());
  device->FromCursor(c.get());
  return device;
}

bool IsDeviceKnownAt(int32_t device_id, const std::string& address) {
  if (address.empty() || device_id < 0) return false;
  // This device is spoken for by its own key alone: any process on this
  // computer can send from 127.0.0.1 or from this device's own address.
  if (device_id == 0) return false;
  const char* cols[] = {"ip"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(DeviceIPUri(), cols, 1, "%s = %d", "device_id", device_id);
  while (c->MoveToNext()) {
    const char* ip = c->GetString(0);
    if (ip != nullptr && OsSameIpAddress(address, ip)) return true;
  }
  return false;
}

namespace {

// Why a description of one of the account's devices, proved with proven
// (empty: no proof), waits for the user: a key other than the pinned one,
// none where one is pinned, or the first key of a device stored before
// devices had keys. -1 when it does not wait.
int KeyQuestionOf(const Device& stored, const std::string& pinned, const std::string& proven) {
  if (stored.id <= 0 || !stored.is_mine) return -1;
  if (!pinned.empty()) {
    if (proven == pinned) return -1;
    return proven.empty() ? WAITING_NO_KEY : WAITING_NEW_KEY;
  }
  return proven.empty() ? -1 : WAITING_FIRST_KEY;
}

// Whether the user forgot the device and has not taken it in again.
bool IsForgotten(const std::string& uuid) {
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  const char* cols[] = {"uuid"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(ForgottenDeviceUri(), cols, 1, &sel, nullptr);
  return c != nullptr && c->MoveToNext();
}

void SetForgotten(const std::string& uuid, bool forgotten) {
  if (forgotten) {
    ContentValues v;
    v.PutStdString("uuid", uuid, false);
    GetContentResolver()->Insert(ForgottenDeviceUri(), v, kConflictReplace);
    return;
  }
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  GetContentResolver()->DeleteBySelection(ForgottenDeviceUri(), &sel);
}

// Notes the described device as waiting, with only the key it proved.
void NoteAsWaiting(const MsgDevice& msg, const std::string& proven, const char* address,
                   bool is_ipv6, int kind) {
  MsgDevice noted(msg);
  noted.clear_syncs();
  if (proven.empty()) {
    noted.clear_public_key();
  } else {
    noted.set_public_key(proven);
  }
  NoteWaitingDevice(noted, address, is_ipv6, static_cast<WaitingKind>(kind));
}

int32_t StoreDevice(const MsgDevice& msg, const char* address, bool is_mine, bool is_ipv6,
                    bool is_share_sync, bool accepted) {
  if (!HasValidUuids(msg)) {
    YT_LOGE("Device description with a malformed uuid refused");
    return -1;
  }
  // The lists shown to the user are rebuilt once the whole description is
  // stored, so that a sync it brings shows with its trees at once.
  QueryCacheHold lists_once;
  IContentResolver* r = GetContentResolver();
  std::unique_ptr<Device> stored = GetDeviceByUuid(msg.uuid());
  // The key this description was proved with (empty when it was not).
  const std::string proven = ProvenKeyOf(msg.uuid());
  const std::string pinned =
      stored != nullptr && stored->id != 0 ? GetPinnedKey(msg.uuid()) : std::string();
  // A key of one of the account's devices is taken only at the user's yes:
  // its first key, a new one, or none where one was pinned is a question,
  // and until it is answered the description changes nothing.
  const int question = stored != nullptr && is_mine && !accepted
                           ? KeyQuestionOf(*stored, pinned, proven)
                           : -1;
  if (question >= 0) {
    YT_LOGW("Device(%s) of the account shows %s: waits for the user", msg.uuid().c_str(),
            question == WAITING_FIRST_KEY ? "a key for the first time"
            : question == WAITING_NO_KEY  ? "no key where one is pinned"
                                          : "a key other than the one pinned for it");
    NoteAsWaiting(msg, proven, address, is_ipv6, question);
    return kDeviceWaitsForUser;
  }
  if (!pinned.empty() && proven != pinned) {
    // Whoever sent it does not hold the device's key: it changes nothing of
    // the device, neither where it is reached nor what it holds.
    YT_LOGW("Description of Device(%s) without the proof of its key: not applied",
            msg.uuid().c_str());
    return stored->id;
  }
  // A device the user forgot is a new device to this one: it takes no key
  // and no address here until the user takes it in again, whatever address
  // it speaks from and whatever new devices are otherwise let in.
  const bool forgotten = stored != nullptr && !accepted && IsForgotten(msg.uuid());
  // The account key alone makes nobody one of the account's devices: a
  // device that presents it for the first time waits for the user's yes.
  const bool joins = is_mine && (stored == nullptr || (stored->id != 0 && !stored->is_mine));
  if (joins && !accepted && (Config::GetConfirmNewDevices() || forgotten)) {
    YT_LOGI("Device(%s) presents the account key for the first time: waits for the user",
            msg.uuid().c_str());
    // Only a key it proved waits with it, to be pinned at the user's yes.
    NoteAsWaiting(msg, proven, address, is_ipv6, WAITING_NEW_DEVICE);
    return kDeviceWaitsForUser;
  }
  // A key is pinned with a new device (at the user's yes while new devices
  // wait for it), and for a device of another account stored before devices
  // had keys at its first proved contact from an address it is known at.
  const bool pin_here =
      pinned.empty() && !proven.empty() && !forgotten &&
      (stored == nullptr || accepted || joins ||
       (address != nullptr && stored->id > 0 && !stored->is_mine &&
        IsDeviceKnownAt(stored->id, address)));
  // Pinned before anything is written: of two first proofs with different
  // keys the one pinned first speaks for the device, the other one for
  // nothing.
  if (pin_here && !PinDeviceKey(msg.uuid(), proven)) {
    YT_LOGW("Device(%s) proved a key other than the one pinned for it: not applied",
            msg.uuid().c_str());
    if (is_mine && !accepted) {
      NoteAsWaiting(msg, proven, address, is_ipv6, WAITING_NEW_KEY);
      return kDeviceWaitsForUser;
    }
    return -1;
  }

  ContentValues v;
  v.PutStdString("name", msg.name(), false);
  v.PutInt("type", MsgDeviceTypeToPlatform(msg.type()));
  v.PutInt("data_port", msg.data_port());
  v.PutInt("route_port", msg.route_port());
  v.PutInt("status", DEVICE_ONLINE);
  if (msg.has_backup_root()) v.PutStdString("backup_dst_root", msg.backup_root(), false);
  v.PutInt("version", msg.has_version() ? msg.version() : 0);

  // Said only when the row is written: an idle peer describes itself again
  // in every round.
  if (stored == nullptr) {
    YT_LOGI("Store Device(%s)", msg.uuid().c_str());
    v.PutInt("is_mine", is_mine ? 1 : 0);
    v.PutStdString("uuid", msg.uuid(), false);
    int64_t row_id = -1;
    // An insert another thread won is fine: the row is read back below.
    if (r->InsertRow(DeviceUri(), v, kConflictIgnore, &row_id) == kInsertFailed) {
      YT_LOGE("Insert new device(%s) fail", msg.uuid().c_str());
      return -1;
    }
  } else if (stored->id == 0) {
    YT_LOGI("Update local_uuid is not allowed");
    return 0;
  } else if (stored->is_mine && !is_mine) {
    // Only a description that proves the account changes a device of it.
    YT_LOGI("Device(%s) of the account described without proof: not applied",
            msg.uuid().c_str());
    return stored->id;
  } else {
    bool update = !stored->is_online || stored->DiffersFrom(msg);
    if (!stored->is_mine && is_mine) {
      v.PutInt("is_mine", 1);
      update = true;
    }
    if (update) {
      YT_LOGI("Store Device(%s)", msg.uuid().c_str());
      r->Update(DeviceUri(), v, "%s = %d", "id", stored->id);
    }
  }

  std::unique_ptr<Device> device = GetDeviceByUuid(msg.uuid());
  if (device == nullptr) {
    YT_LOGE("this should not happen.");
    return -1;
  }
  if (address != nullptr && !forgotten) {
    ContentValues ip;
    ip.PutInt("device_id", device->id);
    ip.PutInt("is_ipv6", is_ipv6 ? 1 : 0);
    ip.PutInt64("earliest_no_response_time", -1);
    ip.PutString("ip", address, false);
    r->Insert(DeviceIPUri(), ip, kConflictReplace);
  }

  OperationList batch;
  if (device->is_mine) {
    for (const MsgSync& s : msg.syncs()) {
      if (s.has_creator() && GetDeviceByUuid(s.creator().uuid()) == nullptr) {
        // Another device's word makes nobody part of the account: a creator
        // learnt this way is foreign until its own level-2 description says
        // otherwise.
        AppendDeviceInsertOperation(&batch, s.creator(), false);
      }
    }
  }
  ApplyIfAny(&batch);

  batch.Clear();
  for (const MsgSync& s : msg.syncs()) {
    SyncRow sync;
    if (!GetSyncRowByUuidAnyStatus(s.uuid(), &sync)) {
      AppendSyncInsertOperation(&batch, *device, s, is_share_sync);
    } else if (s.type() == ST_BACKUP) {
      // Only a device of the account speaks for a backup, and only for a
      // sync that is stored as one.
      if (sync.type == SYNC_TYPE_BACKUP && device->is_mine) {
        AppendBackupUpdateOpertion(&batch, *device, sync, s);
      } else {
        YT_LOGW("Sync(%s) reported as a backup: ignored", s.uuid().c_str());
      }
    } else {
      AppendNormalSyncUpdateOperation(&batch, *device, sync, s, is_share_sync);
    }
  }
  ApplyIfAny(&batch);

  // The modes are read against the trees as stored after the tree batch, so
  // a source tree reported together with its schedule gets both at once.
  OperationList trees;
  for (const MsgSync& s : msg.syncs()) {
    SyncRow sync;
    if (!GetSyncRowByUuidAnyStatus(s.uuid(), &sync)) continue;
    AppendTreesOfSync(&trees, *device, sync, s);
  }
  ApplyIfAny(&trees);
  OperationList modes;
  for (const MsgSync& s : msg.syncs()) {
    SyncRow sync;
    if (GetSyncRowByUuidAnyStatus(s.uuid(), &sync)) AppendSyncModeOperations(&modes, sync, s);
  }
  ApplyIfAny(&modes);
  // Taken in by the user, a device forgotten before is known again.
  if (accepted && device->is_mine) SetForgotten(msg.uuid(), false);
  if (stored == nullptr || !stored->is_online) GetRowHooks()->OnDeviceOnline(device->id);
  return device->id;
}

}  // namespace

bool NoteKeyQuestion(const MsgDevice& msg, const char* address, bool is_ipv6) {
  if (!IsValidUuid(msg.uuid())) return false;
  std::unique_ptr<Device> stored = GetDeviceByUuid(msg.uuid());
  if (stored == nullptr) return false;
  const std::string proven = ProvenKeyOf(msg.uuid());
  const int question = KeyQuestionOf(*stored, GetPinnedKey(msg.uuid()), proven);
  if (question < 0) return false;
  NoteAsWaiting(msg, proven, address, is_ipv6, question);
  return true;
}

int32_t StoreDeviceIntoDatabase(const MsgDevice& msg, const char* address, bool is_mine,
                                bool is_ipv6, bool is_share_sync) {
  return StoreDevice(msg, address, is_mine, is_ipv6, is_share_sync, false);
}

int32_t AcceptWaitingDeviceIntoDatabase(const std::string& uuid, const std::string& address,
                                        const std::string& fingerprint, std::string* waited_at,
                                        int32_t* route_port, bool* is_ipv6) {
  WaitingDevice d;
  const WaitingTake taken = TakeWaitingDevice(uuid, address, fingerprint, &d);
  if (taken == WAITING_OTHER_KEY) {
    YT_LOGW("Device(%s) waits with another key than the one the user said yes to: nothing "
            "taken",
            uuid.c_str());
    return kWaitsWithAnotherKey;
  }
  if (taken != WAITING_TAKEN) return -1;
  MsgDevice msg;
  msg.set_uuid(d.uuid);
  msg.set_name(d.name);
  msg.set_type(PlatformToMsgDeviceType(d.type));
  msg.set_route_port(d.route_port);
  msg.set_data_port(d.data_port);
  if (d.version != 0) msg.set_version(d.version);
  if (!d.public_key.empty()) msg.set_public_key(d.public_key);
  // The user takes the key it shows now (or none) for the one pinned; a
  // device forgotten before has no key here but the one the user takes.
  if (d.kind == WAITING_NEW_KEY || d.kind == WAITING_NO_KEY || IsForgotten(d.uuid)) {
    std::unique_ptr<Device> stored = GetDeviceByUuid(d.uuid);
    if (d.kind != WAITING_NEW_DEVICE && (stored == nullptr || stored->id <= 0)) return -1;
    UnpinDeviceKey(d.uuid);
    if (!d.public_key.empty() && !PinDeviceKey(d.uuid, d.public_key)) return -1;
  }
  // The key it proved while it waited is the one the user said yes to.
  ScopedProvenDevice proven(d.uuid, d.public_key);
  YT_LOGI("Device(%s) at %s taken into the account by the user", d.uuid.c_str(),
          d.address.empty() ? "no address" : d.address.c_str());
  if (waited_at != nullptr) *waited_at = d.address;
  if (route_port != nullptr) *route_port = d.route_port;
  if (is_ipv6 != nullptr) *is_ipv6 = d.is_ipv6;
  const int32_t id = StoreDevice(msg, d.address.empty() ? nullptr : d.address.c_str(), true,
                                 d.is_ipv6, false, true);
  // Other claims in its name (other keys, other addresses) are moot now: one
  // that comes again is a question about one of the account's devices.
  if (id > 0) DropWaitingDevice(d.uuid);
  return id;
}

bool ForgetAccountDevice(const std::string& uuid) {
  std::unique_ptr<Device> device = IsValidUuid(uuid) ? GetDeviceByUuid(uuid) : nullptr;
  if (device == nullptr || device->id <= 0 || !device->is_mine) return false;
  YT_LOGI("Device(%s) forgotten by the user", uuid.c_str());
  // Marked first: from now on no key is pinned and no address learnt for it
  // but at the user's yes.
  SetForgotten(uuid, true);
  RestoreDeviceSharePerm(device->id);
  UnpinDeviceKey(uuid);
  // Its addresses are nobody's: a request from one of them is not its own.
  GetContentResolver()->Delete(DeviceIPUri(), "%s = %d", "device_id", device->id);
  // What waited in its name is asked about again as a new device.
  DropWaitingDevice(uuid);
  return true;
}

void AppendDeviceInsertOperation(OperationList* batch, const MsgDevice& msg, bool is_mine) {
  ContentValues* v = batch->NewInsertOperation(DeviceUri(), kConflictIgnore)->GetContentValues();
  v->PutStdString("uuid", msg.uuid(), true);
  v->PutStdString("name", msg.name(), true);
  v->PutInt("data_port", msg.data_port());
  v->PutInt("route_port", msg.route_port());
  v->PutInt("status", DEVICE_OFFLINE);
  v->PutInt("type", MsgDeviceTypeToPlatform(msg.type()));
  v->PutInt("is_mine", is_mine ? 1 : 0);
  v->PutInt("version", msg.has_version() ? msg.version() : 0);
}

void ResetDeviceStatusOnStartup() {
  IContentResolver* r = GetContentResolver();
  ContentValues status;
  status.PutInt("status", DEVICE_OFFLINE);
  r->Update(DeviceUri(), status, "%s != %d", "id", 0);
  ContentValues ip;
  ip.PutInt64("earliest_no_response_time", -1);
  r->Update(DeviceIPUri(), ip, nullptr);
}

void UpdateDeviceIpNoRespTime(int32_t device_id, const std::string& address, int64_t time) {
  ContentValues v;
  v.PutInt64("earliest_no_response_time", time);
  // Only rows that say otherwise are written: an address that answers every
  // request, or a device asked again in every round while it is away, is
  // neither written (nor its observers woken) nor logged each time. What
  // changes is said once.
  int32_t changed;
  if (time == -1) {
    Selection sel("%s = ? AND %s != %d", "ip", "earliest_no_response_time", -1);
    sel.BindString(address);
    changed = GetContentResolver()->UpdateBySelection(DeviceIPUri(), v, &sel);
  } else {
    Selection sel("%s = %d AND %s = ? AND %s = %d", "device_id", device_id, "ip",
                  "earliest_no_response_time", -1);
    sel.BindString(address);
    changed = GetContentResolver()->UpdateBySelection(DeviceIPUri(), v, &sel);
  }
  if (changed > 0) {
    YT_LOGI("Update device_ip(%s) to NO_RESP_TIME(%" PRId64 ")", address.c_str(), time);
  }
}

void SetDeviceOfflineIfNoIp(int32_t device_id) {
  IContentResolver* r = GetContentResolver();
  const char* cols[] = {"id"};
  std::unique_ptr<ICursor2> c = r->Query(DeviceIPUri(), cols, 1, "%s = %d", "device_id", device_id);
  if (c->MoveToNext()) return;
  c.reset();
  YT_LOGI("Set device(%d) as offline due to no IP left", device_id);
  ContentValues v;
  v.PutInt("status", DEVICE_OFFLINE);
  r->Update(DeviceUri(), v, "%s = %d", "id", device_id);
}

bool GetOnlineDeviceRoutePort(int32_t device_id, int32_t* port) {
  if (device_id == 0) return false;
  const char* cols[] = {"type", "route_port"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      DeviceUri(), cols, 2, "%s = %d AND %s = %d", "id", device_id, "status", DEVICE_ONLINE);
  if (!c->MoveToNext()) return false;
  if (IsMobilePlatform(c->GetInt(0))) return false;
  if (port != nullptr) *port = c->GetInt(1);
  return true;
}

void RestoreSharePerm(const char* sync_where, const char* device_where) {
  IContentResolver* r = GetContentResolver();
  OperationList batch;
  {
    const char* cols[] = {"id", "restore_share_perm"};
    std::unique_ptr<ICursor2> c =
        r->Query(SyncUri(), cols, 2, "( %s ) AND %s = %d AND %s != %d", sync_where, "status",
                 SYNC_NORMAL, "restore_share_perm", -1);
    while (c->MoveToNext()) {
      int32_t sync_id = c->GetInt(0);
      int32_t saved = c->GetInt(1);
      if (saved == SYNC_PERM_OWNER_LEFT) {
        AppendDeleteTreesBy(&batch, "%s = %d AND %s != %d", "sync_id", sync_id, "device_id", 0);
        UpdateOperation* off = batch.NewUpdateOperation(TreeUri(), "%s = %d AND %s = %d",
                                                        "sync_id", sync_id, "device_id", 0);
        off->GetContentValues()->PutInt("is_enabled", 0);
      }
      UpdateOperation* op = batch.NewUpdateOperation(SyncUri(), "%s = %d", "id", sync_id);
      op->GetContentValues()->PutInt("permission", saved);
      op->GetContentValues()->PutInt("restore_share_perm", -1);
    }
  }
  {
    const char* cols[] = {"id"};
    std::unique_ptr<ICursor2> c =
        r->Query(DeviceUri(), cols, 1, "( %s ) AND %s = %d", device_where, "is_mine", 1);
    while (c->MoveToNext()) {
      AppendDeleteTreesBy(&batch, "%s = %d", "device_id", c->GetInt(0));
    }
  }
  UpdateOperation* dev = batch.NewUpdateOperation(DeviceUri(), "%s", device_where);
  dev->GetContentValues()->PutInt("status", DEVICE_OFFLINE);
  dev->GetContentValues()->PutInt("is_mine", 0);
  r->ApplyBatch(kMainAuthority, &batch);
}

void RestoreDeviceSharePerm(int32_t device_id) {
  if (device_id == 0 || device_id == -1) return;
  std::string syncs;
  std::string devices;
  StringFormat(&syncs, "%s = %d", "device_id", device_id);
  StringFormat(&devices, "%s = %d", "id", device_id);
  RestoreSharePerm(syncs.c_str(), devices.c_str());
  GetRowHooks()->IssueDiscoverPeerErase(device_id);
}

}  // namespace yt
