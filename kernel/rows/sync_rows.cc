/*
 * Turns a sync described by a peer into inserts, updates and deletes on the Sync, ShareSync and
 * SyncMode tables, and answers the permission questions that depend on those rows. The Append
 * functions compare the message with the stored row and queue operations in the caller's batch;
 * where the two already agree, nothing is queued. Tree removal travels with a queued operation as
 * a condition object, so no tree is touched while the message is still being compared. Device id 0
 * stands for this device, and -1 for a creator not yet known.
 */
#include "kernel/rows/sync_rows.h"

#include <memory>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/proto/values.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/row_hooks.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_time.h"
#include "kernel/values/sync_util.h"

namespace yt {

namespace {

// The order matters: GetOne reads the cursor by position, so a column added or moved here needs
// the same change in its indexes and in the count of 9 passed to the query.
const char* const kSyncRowColumns[9] = {"id",     "uuid",      "name",       "last_sync",
                                        "type",   "status",    "device_id",  "permission",
                                        "restore_share_perm"};

// Fills out from the matching row with the lowest id. Without a match it returns false and leaves
// out untouched. A NULL uuid or name becomes an empty string, because a std::string must not be
// built from a null pointer.
bool GetOne(const Selection& sel, SyncRow* out) {
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(SyncUri(), kSyncRowColumns, 9, &sel, "id");
  if (!c->MoveToNext()) return false;
  out->id = c->GetInt(0);
  const char* s = c->GetString(1);
  out->uuid = s != nullptr ? s : "";
  s = c->GetString(2);
  out->name = s != nullptr ? s : "";
  out->last_sync = c->GetInt64(3);
  out->type = c->GetInt(4);
  out->status = c->GetInt(5);
  out->device_id = c->GetInt(6);
  out->permission = c->GetInt(7);
  out->restore_share_perm = c->GetInt(8);
  return true;
}

// The update of one Sync row selected by its uuid (a bound value).
UpdateOperation* NewSyncUpdateByUuid(const std::string& uuid) {
  UpdateOperation* op = new UpdateOperation(SyncUri(), " %s = ? ", "uuid");
  op->GetSelection()->BindString(uuid);
  return op;
}

// Switches the sync's trees on this device (device_id 0) back on, in the same batch that lifts the
// owner-left permission. Trees of other devices keep their flag.
void AppendEnableLocalTrees(OperationList* batch, int32_t sync_id) {
  UpdateOperation* op = batch->NewUpdateOperation(TreeUri(), "%s = %d AND %s = %d", "sync_id",
                                                  sync_id, "device_id", 0);
  op->GetContentValues()->PutInt("is_enabled", 1);
}

}  // namespace

bool GetSyncRowByUuidAnyStatus(const std::string& uuid, SyncRow* out) {
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  return GetOne(sel, out);
}

bool GetSyncRowById(int32_t id, SyncRow* out) {
  Selection sel("%s = %d", "id", id);
  return GetOne(sel, out);
}

int32_t GetSyncPermById(int32_t id) {
  int32_t perm = GetContentResolver()->QueryInt(SyncUri(), "permission", -1, "%s = %d AND %s = %d",
                                                "id", id, "status", SYNC_NORMAL);
  if (perm == -1) YT_LOGE("Noent Sync(%d)", id);
  return perm;
}

// Works as a chain of refusals before anything is queued. A share must carry a permission; a sync
// that is not a share must come from a device of the account. A named creator must already have
// its Device row, or the sync is not inserted.
void AppendSyncInsertOperation(OperationList* batch, const Device& device, const MsgSync& msg,
                               bool is_share_sync) {
  if (!msg.is_normal()) return;
  if (msg.has_perm() && (msg.perm() == SP_DISCONNECT || msg.perm() == SP_CREATOR_DELETE)) return;
  if (msg.type() == ST_BACKUP && IsMobilePlatform(GetPlatform())) return;
  if (!is_share_sync && !device.is_mine) return;
  if (is_share_sync && !msg.has_perm()) return;

  int32_t creator_id = -1;
  if (msg.has_creator()) {
    std::unique_ptr<Device> creator = GetDeviceByUuid(msg.creator().uuid());
    if (creator == nullptr) {
      YT_LOGE("Should find Creator in database but not");
      return;
    }
    creator_id = creator->id;
  }
  if (msg.type() == ST_BACKUP) {
    YT_LOGI("Insert Backup(%s)", msg.uuid().c_str());
    // A backup with no named creator is credited to the device that reports it: from device 7 the
    // row gets device_id 7. Other syncs keep -1 in that case, and AppendNormalSyncUpdateOperation
    // can fill it in later.
    if (creator_id == -1) creator_id = device.id;
  } else {
    YT_LOGI("Insert Sync(%s)", msg.uuid().c_str());
  }
  InsertOperation* op = batch->NewInsertOperation(SyncUri(), kConflictIgnore);
  ContentValues* v = op->GetContentValues();
  v->PutStdString("name", msg.name(), true);
  v->PutInt("status", SYNC_NORMAL);
  v->PutStdString("uuid", msg.uuid(), true);
  v->PutInt("type", MsgSyncTypeToSyncType(msg.type()));
  v->PutInt64("last_sync", -1);
  v->PutInt("device_id", creator_id);
  if (is_share_sync) {
    v->PutInt("permission", MsgSyncPermToSyncPerm(msg.perm()));
  } else {
    v->PutInt("permission", SYNC_PERM_RDWR);
    v->PutInt("restore_share_perm", SYNC_PERM_OWNER_LEFT);
  }
}

// Handles three cases: a sync created here, where only a member's departure counts; a report by
// the stored creator, which may change name, status and permission; and a report by another
// device, which can do little more than pass on the creator's deletion. Column changes gather in
// one UpdateOperation, queued at the end if changed is set.
void AppendNormalSyncUpdateOperation(OperationList* batch, const Device& device,
                                     const SyncRow& stored, const MsgSync& msg,
                                     bool is_share_sync) {
  if (stored.device_id == 0) {
    if (device.is_mine || msg.is_normal()) return;
    // A member of a sync shared from here has left it.
    YT_LOGI("Update Sync(%s)", msg.uuid().c_str());
    // Deleting the grant also removes the trees this member holds in the sync. For member 4 and
    // sync 9 that means trees with sync_id 9 and device_id 4; this device's own trees, with
    // device_id 0, stay.
    DeleteOperation* del = batch->NewDeleteOperation(ShareSyncUri(), " %s = %d AND %s = %d ",
                                                     "device_id", device.id, "sync_id", stored.id);
    del->SetCondition(new DisconnectShareSyncInCreatorCondition(stored.id, device.id), true);
    return;
  }

  // Held by unique_ptr because the function can return before the operation is queued; release at
  // the end hands it to the batch.
  std::unique_ptr<UpdateOperation> op(NewSyncUpdateByUuid(stored.uuid));
  ContentValues* v = op->GetContentValues();
  bool changed = false;
  bool disconnect = false;
  int32_t creator_id = stored.device_id;

  if (stored.device_id == -1 && msg.has_creator()) {
    // Only a device of the account, or the creator itself, names the
    // creator of a sync whose creator is unknown.
    if (device.is_mine || msg.creator().uuid() == device.uuid) {
      std::unique_ptr<Device> creator = GetDeviceByUuid(msg.creator().uuid());
      if (creator == nullptr) {
        YT_LOGE("Should find Creator in database but not");
        return;
      }
      creator_id = creator->id;
      v->PutInt("device_id", creator_id);
      changed = true;
    } else {
      YT_LOGW("Creator of Sync(%s) named by a device outside the account: ignored",
              msg.uuid().c_str());
    }
  }
  if (msg.type() == ST_SHARED && stored.type == SYNC_TYPE_NORMAL) {
    v->PutInt("type", SYNC_TYPE_SHARED);
    changed = true;
  }

  // Compares with the creator stored before this message. A creator learned just above is written
  // to the row but counts as the creator only from a later report on.
  if (device.id == stored.device_id) {
    if (!msg.is_normal()) {
      // A deletion by the creator changes the permission, not the status. Testing the stored value
      // keeps repeated reports from removing the trees again.
      if (stored.permission != SYNC_PERM_CREATOR_DELETE) {
        v->PutInt("permission", SYNC_PERM_CREATOR_DELETE);
        changed = true;
        disconnect = true;
      }
    } else {
      if (msg.name() != stored.name) {
        v->PutStdString("name", msg.name(), true);
        changed = true;
      }
      if ((is_share_sync || device.is_mine) && !stored.is_normal()) {
        v->PutInt("status", SYNC_NORMAL);
        changed = true;
      }
      if (!device.is_mine) {
        if (msg.has_perm() && IsSyncPermChanged(stored.permission, msg.perm())) {
          v->PutInt("permission", MsgSyncPermToSyncPerm(msg.perm()));
          changed = true;
          if (msg.perm() == SP_DISCONNECT) {
            disconnect = true;
          } else if (stored.permission == SYNC_PERM_RDONLY && msg.perm() != SP_RDONLY) {
            // The branch rules out only disconnect and read-only, so the post-process reads the
            // permission again before it asks for a refresh. It has to run after the update, since
            // until then the row still says read-only.
            op->SetPostProcess(new ShareSyncChangeFromPermRdonly(stored.id), true);
          } else if (stored.permission == SYNC_PERM_OWNER_LEFT) {
            AppendEnableLocalTrees(batch, stored.id);
          }
        }
      } else if (stored.permission != SYNC_PERM_RDWR) {
        v->PutInt("permission", SYNC_PERM_RDWR);
        // The permission given up is remembered, except that disconnect is saved as owner-left. A
        // read-only row (1) ends with permission 3 and restore_share_perm 1; a disconnected one
        // (6) ends with 3 and 5.
        v->PutInt("restore_share_perm", stored.permission == SYNC_PERM_DISCONNECT
                                            ? SYNC_PERM_OWNER_LEFT
                                            : stored.permission);
        changed = true;
        if (stored.permission == SYNC_PERM_RDONLY) {
          GetRowHooks()->IssueRefreshOfSync(stored.id);
        } else if (stored.permission == SYNC_PERM_OWNER_LEFT) {
          AppendEnableLocalTrees(batch, stored.id);
        }
      }
    }
  } else if (msg.has_perm() && MsgSyncPermToSyncPerm(msg.perm()) == SYNC_PERM_CREATOR_DELETE &&
             stored.permission != SYNC_PERM_CREATOR_DELETE) {
    // Only a device of the account may tell that the creator deleted a sync
    // it did not report itself.
    if (device.is_mine) {
      v->PutInt("permission", SYNC_PERM_CREATOR_DELETE);
      changed = true;
      disconnect = true;
    } else {
      YT_LOGW("Sync(%s) reported deleted by a device that is not its creator: ignored",
              msg.uuid().c_str());
    }
  }

  // Said only when something changes: an idle peer describes its syncs
  // again in every round.
  if (!changed) return;
  YT_LOGI("Update Sync(%s)", msg.uuid().c_str());
  // Three branches above set the flag. The condition is attached here so that the trees go
  // together with the row's new permission.
  if (disconnect) op->SetCondition(new DisconnectShareSyncInNotCreatorCondition(stored.id), true);
  batch->Append(op.release());
}

void AppendBackupUpdateOpertion(OperationList* batch, const Device& device, const SyncRow& stored,
                                const MsgSync& msg) {
  if (stored.device_id != 0) {
    // The target of a backup: its source destroyed it.
    if (stored.device_id != device.id || msg.is_normal() || !stored.is_normal()) return;
    YT_LOGI("Update Backup(%s)", msg.uuid().c_str());
    UpdateOperation* op = NewSyncUpdateByUuid(stored.uuid);
    op->GetContentValues()->PutInt("status", SYNC_REMOVED);
    op->SetCondition(new RemoveBackupCondition(stored.id), true);
    batch->Append(op);
    return;
  }
  int32_t type = MsgSyncTypeToSyncType(msg.type());
  // What the target reports of a backup destroyed here is an old state.
  bool normal = msg.is_normal() && stored.is_normal();
  // The status can only fall from normal to removed. A row removed here but reported as normal
  // gives false on both sides, so with the same name and type nothing is written; with a new name,
  // removed is written again.
  if (msg.name() == stored.name && normal == stored.is_normal() && type == stored.type) {
    return;
  }
  YT_LOGI("Update Backup(%s)", msg.uuid().c_str());
  UpdateOperation* op = NewSyncUpdateByUuid(stored.uuid);
  ContentValues* v = op->GetContentValues();
  v->PutStdString("name", msg.name(), true);
  v->PutInt("status", normal ? SYNC_NORMAL : SYNC_REMOVED);
  v->PutInt("type", type);
  if (!normal) op->SetCondition(new RemoveBackupCondition(stored.id), true);
  batch->Append(op);
}

// Queues only the modes that differ from the stored ones. Both trees are looked up in the
// database, so the source tree has to be stored before this runs.
void AppendSyncModeOperations(OperationList* batch, const SyncRow& stored, const MsgSync& msg) {
  if (msg.sync_mode_size() == 0) return;
  IContentResolver* r = GetContentResolver();
  int32_t source_id = r->QueryInt(
      TreeUri(), "id", -1, "%s = %d AND %s = %d AND %s = %d AND %s != %d ORDER BY id", "sync_id",
      stored.id, "backup_type", TREE_BACKUP_SRC, "status", TREE_NORMAL, "device_id", 0);
  if (source_id == -1) return;
  for (const MsgBackupSyncMode& entry : msg.sync_mode()) {
    // Matching on sync_id as well as uuid keeps the message from setting modes on a tree of
    // another sync. An entry that finds no tree is skipped and the rest still count.
    Selection sel("%s = ? AND %s = %d AND %s = %d AND %s = %d", "uuid", "sync_id", stored.id,
                  "backup_type", TREE_BACKUP_DST, "status", TREE_NORMAL);
    sel.BindString(entry.uuid());
    int32_t target_id = r->QueryIntBySelection(TreeUri(), "id", -1, &sel);
    if (target_id == -1) continue;
    int32_t mode = MsgSyncModeToSyncMode(entry.mode());
    int32_t time = entry.has_sync_time() ? entry.sync_time() : -1;
    int32_t old_mode = 0;
    int32_t old_time = -1;
    // Without a row this yields manual for a backup pair, so a reported manual mode queues
    // nothing. The time counts only for the timer mode: 3600 against a stored 3600 is no change,
    // 7200 is.
    QuerySyncMode(target_id, TREE_BACKUP_SRC, source_id, &old_mode, &old_time);
    if (mode != old_mode || (mode == SYNC_MODE_TIMER && time != old_time)) {
      ContentValues* v = batch->NewInsertOperation(SyncModeUri(), kConflictReplace)->GetContentValues();
      v->PutInt("local_tree_id", target_id);
      v->PutInt("remote_tree_id", source_id);
      v->PutInt("sync_mode", mode);
      v->PutInt("sync_time", time);
    }
  }
}

bool IsSyncOwnedByDevice(int32_t sync_id, int32_t device_id) {
  return GetContentResolver()->QueryInt(SyncUri(), "id", -1, "%s = %d AND %s = %d AND %s = %d",
                                        "id", sync_id, "device_id", device_id, "status",
                                        SYNC_NORMAL) != -1;
}

void QuerySyncMode(int32_t local_tree_id, int32_t backup_type, int32_t remote_tree_id,
                   int32_t* mode, int32_t* time) {
  const char* cols[] = {"sync_mode", "sync_time"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(SyncModeUri(), cols, 2, "%s = %d AND %s = %d", "local_tree_id",
                                  local_tree_id, "remote_tree_id", remote_tree_id);
  if (c->MoveToNext()) {
    *mode = c->GetInt(0);
    // The time has meaning only in timer mode, so other modes leave the caller's value alone; a
    // null time is allowed.
    if (*mode == SYNC_MODE_TIMER && time != nullptr) *time = c->GetInt(1);
    return;
  }
  *mode = backup_type != TREE_OF_SYNC ? SYNC_MODE_MANUAL : SYNC_MODE_AUTO;
}

err_t InsertSyncMode(int32_t local_tree_id, int32_t remote_tree_id, int32_t mode, int32_t time) {
  ContentValues v;
  v.PutInt("local_tree_id", local_tree_id);
  v.PutInt("remote_tree_id", remote_tree_id);
  v.PutInt("sync_mode", mode);
  v.PutInt("sync_time", time);
  // With the replace policy an existing row for the pair is overwritten; a negative result is the
  // failure signal.
  if (GetContentResolver()->Insert(SyncModeUri(), v, kConflictReplace) < 0) {
    YT_LOGE("Insert SyncMode(%d, %d) fail", local_tree_id, remote_tree_id);
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

err_t InsertShareSync(int32_t device_id, int32_t sync_id, int32_t perm) {
  ContentValues v;
  v.PutInt("device_id", device_id);
  v.PutInt("sync_id", sync_id);
  v.PutInt("sync_perm", perm);
  if (GetContentResolver()->Insert(ShareSyncUri(), v, kConflictReplace) < 0) {
    YT_LOGE("Insert ShareSync(%d, %d) fail", device_id, sync_id);
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

err_t GetShareSyncPerm(int32_t device_id, int32_t sync_id, int32_t* perm) {
  IContentResolver* r = GetContentResolver();
  const char* cols[1];
  std::unique_ptr<ICursor2> c;
  // This device's rights are in the Sync row itself, so device 0 reads another table and column
  // than a member does.
  if (device_id == 0) {
    cols[0] = "permission";
    c = r->Query(SyncUri(), cols, 1, "%s = %d AND %s = %d", "id", sync_id, "status", SYNC_NORMAL);
  } else {
    cols[0] = "sync_perm";
    c = r->Query(ShareSyncUri(), cols, 1, "%s = %d AND %s = %d", "device_id", device_id,
                 "sync_id", sync_id);
  }
  if (!c->MoveToNext()) {
    YT_LOGE("Noent ShareSync(%d, %d)", device_id, sync_id);
    return device_id == 0 ? ERR_NONEXISTENT_SYNC : ERR_SHARE_SYNC_NOENT;
  }
  // A null perm turns the call into a plain existence check.
  if (perm != nullptr) *perm = c->GetInt(0);
  return ERR_SUCCESS;
}

void UpdateLastSyncTime(int32_t sync_id) {
  ContentValues v;
  v.PutInt64("last_sync", OsTimeInS());
  GetContentResolver()->Update(SyncUri(), v, "%s = %d AND %s = %d", "id", sync_id, "status",
                               SYNC_NORMAL);
}

bool MayDeviceSendToSync(int32_t device_id, int32_t sync_id) {
  if (device_id == 0) return true;
  // Must come before the ownership test: a sync whose creator is unknown stores device_id -1, so
  // an id of -1 would match as its owner.
  if (device_id < 0) return false;
  if (IsMyDevice(device_id) || IsSyncOwnedByDevice(sync_id, device_id)) return true;
  int32_t perm = -1;
  return GetShareSyncPerm(device_id, sync_id, &perm) == ERR_SUCCESS &&
         (perm == SYNC_PERM_WRONLY || perm == SYNC_PERM_RDWR);
}

bool MayDeviceReadSync(int32_t device_id, int32_t sync_id) {
  if (device_id == 0) return true;
  if (device_id < 0) return false;
  if (IsMyDevice(device_id) || IsSyncOwnedByDevice(sync_id, device_id)) return true;
  // Write-only is refused here, whereas MayDeviceSendToSync accepts it and refuses read-only.
  int32_t perm = -1;
  return GetShareSyncPerm(device_id, sync_id, &perm) == ERR_SUCCESS &&
         (perm == SYNC_PERM_RDONLY || perm == SYNC_PERM_RDWR);
}

bool DisconnectShareSyncInCreatorCondition::Evaluate(ContentOperation*) {
  DeleteTreesBy("%s = %d AND %s = %d", "sync_id", sync_id_, "device_id", device_id_);
  return true;
}

bool DisconnectShareSyncInNotCreatorCondition::Evaluate(ContentOperation*) {
  DeleteTreesBy("%s = %d", "sync_id", sync_id_);
  return true;
}

bool RemoveBackupCondition::Evaluate(ContentOperation*) {
  DeleteTreesBy("%s = %d AND %s = %d", "sync_id", sync_id_, "device_id", 0);
  return true;
}

void ShareSyncChangeFromPermRdonly::Run() {
  // Reads the permission the update left behind. A sync that is no longer normal gives -1, which
  // matches neither value, so no refresh is asked for.
  int32_t perm = GetSyncPermById(sync_id_);
  if (perm == SYNC_PERM_WRONLY || perm == SYNC_PERM_RDWR) GetRowHooks()->IssueRefreshOfSync(sync_id_);
}

}  // namespace yt
