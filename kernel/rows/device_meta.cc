/*
 * Turns this device's Sync, ShareSync and Tree rows into the messages other devices read, and
 * writes the rows a peer reports into the local copy of its tree. The Fill functions query syncs
 * in id order, add one MsgSync per row they keep, and pass the row's id to an Append function that
 * adds trees or backup modes. Storing runs the other way: StoreFindResponse checks the uuids,
 * StoreRemoteUuids settles which clock position each peer tree has, and only then are file rows
 * converted and written in batches. That order matters, because a row's clock cannot be laid out
 * before the position map exists.
 */
#include "kernel/rows/device_meta.h"

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/proto/peer_input.h"
#include "kernel/proto/remote_meta.h"
#include "kernel/proto/values.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/device_key.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/text_check.h"
#include "kernel/status/full_trees.h"
#include "kernel/status/unwritable_trees.h"
#include "kernel/values/device.h"
#include "kernel/values/sync_util.h"
#include "kernel/values/tree_path.h"

namespace yt {

namespace {

// A null column text becomes an empty string, because building a std::string from a null pointer
// is undefined.
std::string Text(ICursor2* c, int column) {
  const char* s = c->GetString(column);
  return s != nullptr ? s : "";
}

void AddTree(MsgSync* sync, const std::string& root, const std::string& uuid, bool normal) {
  MsgTree* t = sync->add_trees();
  t->set_root(root);
  t->set_uuid(uuid);
  t->set_is_normal(normal);
}

// The entry of a stored sync as other devices read it: uuid, name, type,
// active flag, this device's permission and, when its row exists, the
// creator.
void SyncRowToMsgSync(const SyncRow& row, MsgSync* sync) {
  sync->set_uuid(row.uuid);
  sync->set_name(row.name);
  sync->set_type(SyncTypeToMsgSyncType(row.type));
  sync->set_is_normal(row.is_normal());
  sync->set_perm(SyncPermToMsgSyncPerm(row.permission));
  // The creator field stays unset both for device_id -1 and for an id whose Device row is gone;
  // the sync entry is still sent.
  if (row.device_id != -1) {
    std::unique_ptr<Device> creator = Device::GetById(row.device_id);
    if (creator != nullptr) creator->ToMsgDevice(sync->mutable_creator());
  }
}

}  // namespace

void FillLocalDeviceMeta(MsgDevice* msg) {
  Device local;
  local.InitLocalDevice(0);
  local.ToMsgDevice(msg);
  const std::string key = DeviceKey::PublicKey();
  // With no key available the field stays absent, rather than being sent as an empty key.
  if (!key.empty()) msg->set_public_key(key);
}

void FillLocalBackupRoot(MsgDevice* msg) {
  if (IsMobilePlatform(GetPlatform())) return;
  msg->set_backup_root(Config::GetBackupRoot());
}

void FillDeviceInfoWithSyncs(MsgDevice* msg) {
  FillLocalDeviceMeta(msg);
  const char* cols[] = {"id", "name", "uuid", "type", "status", "device_id", "permission"};
  Selection sel("%s != %d AND %s != %d AND %s != %d", "type", SYNC_TYPE_BACKUP, "permission",
                SYNC_PERM_OWNER_LEFT, "permission", SYNC_PERM_DISCONNECT);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(SyncUri(), cols, 7, &sel, "id");
  while (c->MoveToNext()) {
    int32_t creator_id = c->GetInt(5);
    std::unique_ptr<Device> creator = Device::GetById(creator_id);
    // The check comes before add_syncs, so a row without a creator leaves no half-filled entry in
    // the message.
    if (creator == nullptr) continue;
    MsgSync* s = msg->add_syncs();
    // Two conditions must hold: a sync with status SYNC_NORMAL whose creator is not is_mine still
    // goes out as not normal.
    s->set_is_normal(creator->is_mine && c->GetInt(4) == SYNC_NORMAL);
    s->set_type(SyncTypeToMsgSyncType(c->GetInt(3)));
    s->set_name(Text(c.get(), 1));
    s->set_uuid(Text(c.get(), 2));
    if (creator_id != -1) creator->ToMsgDevice(s->mutable_creator());
    s->set_perm(SyncPermToMsgSyncPerm(c->GetInt(6)));
    AppendLocalTreeInfos(c->GetInt(0), s);
  }
}

void FillDeviceInfoWithBackups(MsgDevice* msg, int32_t device_id) {
  const char* cols[] = {"id", "name", "uuid", "type", "status", "device_id"};
  // Every backup is listed whatever device asks; device_id only narrows the trees and modes added
  // below.
  Selection sel("%s = %d", "type", SYNC_TYPE_BACKUP);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(SyncUri(), cols, 6, &sel, "id");
  while (c->MoveToNext()) {
    MsgSync* s = msg->add_syncs();
    s->set_type(SyncTypeToMsgSyncType(c->GetInt(3)));
    s->set_name(Text(c.get(), 1));
    s->set_uuid(Text(c.get(), 2));
    s->set_is_normal(c->GetInt(4) == SYNC_NORMAL);
    // Device id 0 stands for this device in these rows. A backup it created reports its source and
    // the trees on device_id; one created by another device reports only the local trees that were
    // removed.
    if (c->GetInt(5) == 0) {
      AppendBackupTreeInfos(c->GetInt(0), device_id, s);
    } else {
      AppendRemovedLocalTreeInfos(c->GetInt(0), s);
    }
  }
}

// Works in two passes: first the ShareSync rows naming device_id, then the shared syncs whose
// creator is device_id. The first pass leaves out syncs that are not normal, while the second
// sends them with is_normal false, so the peer can see that state.
void FillDeviceInfoWithShareSyncs(MsgDevice* msg, int32_t device_id) {
  IContentResolver* r = GetContentResolver();
  {
    const char* cols[] = {"sync_id", "sync_perm"};
    Selection sel("%s = %d", "device_id", device_id);
    std::unique_ptr<ICursor2> c = r->QueryBySelection(ShareSyncUri(), cols, 2, &sel, "id");
    while (c->MoveToNext()) {
      SyncRow row;
      // A share row may point at a sync that no longer exists; it is skipped like an inactive one.
      if (!GetSyncRowById(c->GetInt(0), &row) || !row.is_normal()) continue;
      MsgSync* s = msg->add_syncs();
      SyncRowToMsgSync(row, s);
      // Must follow SyncRowToMsgSync, which has just put this device's own permission there; the
      // peer has to get the one kept in its share row.
      s->set_perm(SyncPermToMsgSyncPerm(c->GetInt(1)));
      AppendLocalTreeInfos(row.id, s);
    }
  }
  const char* cols[] = {"id", "name", "uuid", "type", "status", "permission"};
  Selection sel("%s = %d AND %s = %d ", "type", SYNC_TYPE_SHARED, "device_id", device_id);
  std::unique_ptr<ICursor2> c = r->QueryBySelection(SyncUri(), cols, 6, &sel, "id");
  while (c->MoveToNext()) {
    MsgSync* s = msg->add_syncs();
    s->set_type(SyncTypeToMsgSyncType(c->GetInt(3)));
    s->set_name(Text(c.get(), 1));
    s->set_uuid(Text(c.get(), 2));
    s->set_is_normal(c->GetInt(4) == SYNC_NORMAL);
    s->set_perm(SyncPermToMsgSyncPerm(c->GetInt(5)));
    AppendLocalTreeInfos(c->GetInt(0), s);
  }
}

void AppendLocalTreeInfos(int32_t sync_id, MsgSync* sync) {
  const char* cols[] = {"root", "uuid", "status", "id"};
  // Takes the local trees of any status; a removed one is sent with is_normal false rather than
  // left out.
  Selection sel("%s = %d AND %s = %d", "sync_id", sync_id, "device_id", 0);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), cols, 4, &sel, "id");
  while (c->MoveToNext()) {
    AddTree(sync, Text(c.get(), 0), Text(c.get(), 1), c->GetInt(2) == TREE_NORMAL);
    // Its folder refused a write, or its disk had no room for data: what is
    // sent to it waits there either way.
    if (UnwritableTrees::Failed(c->GetInt(3)) || FullTrees::Holds(c->GetInt(3))) {
      // AddTree has just appended this row's entry, so the last index is the tree whose id was
      // tested.
      sync->mutable_trees(sync->trees_size() - 1)->set_takes_no_writes(true);
    }
  }
}

void AppendRemovedLocalTreeInfos(int32_t sync_id, MsgSync* sync) {
  const char* cols[] = {"root", "uuid", "status"};
  Selection sel("%s = %d AND %s = %d AND %s = %d", "sync_id", sync_id, "device_id", 0, "status",
                TREE_REMOVED);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(TreeUri(), cols, 3, &sel, "id");
  while (c->MoveToNext()) AddTree(sync, Text(c.get(), 0), Text(c.get(), 1), false);
}

// Reads the source tree first, since its id is half of the key under which each target's mode is
// stored. Normal trees are not listed as trees: a normal target appears as a sync mode entry, and
// a tree entry is added only for a source or target that is not normal.
err_t AppendBackupTreeInfos(int32_t sync_id, int32_t device_id, MsgSync* sync) {
  IContentResolver* r = GetContentResolver();
  int32_t source_id = -1;
  {
    const char* cols[] = {"root", "uuid", "status", "id"};
    Selection sel("%s = %d AND %s = %d", "sync_id", sync_id, "device_id", 0);
    std::unique_ptr<ICursor2> c = r->QueryBySelection(TreeUri(), cols, 4, &sel, "id");
    // Only the first local tree by id is used. FillDeviceInfoWithBackups ignores this error, so
    // such a backup is still sent, with no trees.
    if (!c->MoveToNext()) return ERR_NONEXISTENT_TREE;
    if (c->GetInt(2) == TREE_NORMAL) {
      source_id = c->GetInt(3);
    } else {
      // source_id stays -1 here, so the mode lookups below search for local_tree_id -1.
      AddTree(sync, Text(c.get(), 0), Text(c.get(), 1), false);
    }
  }
  const char* cols[] = {"root", "uuid", "status", "id"};
  Selection sel("%s = %d AND %s = %d", "sync_id", sync_id, "device_id", device_id);
  std::unique_ptr<ICursor2> c = r->QueryBySelection(TreeUri(), cols, 4, &sel, "id");
  while (c->MoveToNext()) {
    if (c->GetInt(2) == TREE_NORMAL) {
      AppendBackupSyncModeInfo(source_id, c->GetInt(3), Text(c.get(), 1), sync);
    } else {
      AddTree(sync, Text(c.get(), 0), Text(c.get(), 1), false);
    }
  }
  return ERR_SUCCESS;
}

void AppendBackupSyncModeInfo(int32_t local_tree_id, int32_t remote_tree_id,
                              const std::string& remote_tree_uuid, MsgSync* sync) {
  const char* cols[] = {"sync_mode", "sync_time"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(SyncModeUri(), cols, 2, "%s = %d AND %s = %d", "local_tree_id",
                                  local_tree_id, "remote_tree_id", remote_tree_id);
  // A pair of trees without a stored mode adds nothing, so the peer gets no entry instead of a
  // default one.
  if (!c->MoveToNext()) return;
  MsgBackupSyncMode* m = sync->add_sync_mode();
  m->set_uuid(remote_tree_uuid);
  MsgSyncMode mode = SyncModeToMsgSyncMode(c->GetInt(0));
  m->set_mode(mode);
  // The time is sent only with the timer mode; for other modes the field stays unset.
  if (mode == SM_TIMER) m->set_sync_time(c->GetInt(1));
}

err_t StoreRemoteUuids(int32_t sync_id, const std::string& first_uuid, const MsgRemoteMeta& meta,
                       std::vector<int32_t>* map, int32_t* clock_length) {
  IContentResolver* r = GetContentResolver();
  std::vector<std::string> known;
  known.push_back(first_uuid);
  {
    const char* cols[] = {"uuid"};
    // first_uuid already holds position 0, so it is excluded here; listed twice, it would shift
    // the position of every tree after it.
    Selection sel("%s = %d AND %s != ?", "sync_id", sync_id, "uuid");
    sel.BindString(first_uuid);
    // The id order fixes the clock positions. Another order would attribute counters in clocks
    // already stored to the wrong trees.
    std::unique_ptr<ICursor2> c = r->QueryBySelection(TreeUri(), cols, 1, &sel, "id");
    while (c->MoveToNext()) known.push_back(Text(c.get(), 0));
  }
  std::vector<std::string> added;
  MapRemoteUuids(known, meta, map, &added);
  // Every stored row carries a counter for every tree of the clocks, so the
  // rows one message stores grow with its rows times its trees.
  const int64_t counters = static_cast<int64_t>(meta.stats_size()) *
                           static_cast<int64_t>(known.size() + added.size());
  // Checked before anything is inserted, so a refused response leaves no tree rows behind. The
  // counter cap is 33,554,432: 10,000 rows with 3,355 trees make 33,550,000 and pass, with 3,356
  // trees 33,560,000 and are refused. The product is taken in 64 bits so that it cannot wrap below
  // the cap.
  if (meta.uuids_size() > kFindMaxClockTrees || added.size() > kFindMaxNewTrees ||
      counters > kFindMaxClockCounters) {
    YT_LOGE("Find response too large to store (%d trees in its clocks, %zu new, %d rows)",
            meta.uuids_size(), added.size(), meta.stats_size());
    return ERR_INVALID_MESSAGE;
  }

  OperationList batch;
  for (const std::string& uuid : added) {
    ContentValues* v = batch.NewInsertOperation(TreeUri(), kConflictAbort)->GetContentValues();
    v->PutStdString("uuid", uuid, true);
    v->PutInt("status", TREE_UUID_ONLY);
    v->PutInt("sync_id", sync_id);
    v->PutInt64("last_find", -1);
  }
  // With nothing new the batch is not run at all. Otherwise the result must equal the number of
  // inserts; on a mismatch *map is already filled but *clock_length is not set, so callers must
  // not use either after an error.
  if (batch.GetCount() > 0 &&
      r->ApplyBatch(kMainAuthority, &batch) != static_cast<int32_t>(added.size())) {
    YT_LOGE("Insert new uuids fail.");
    return ERR_CONTENT;
  }
  *clock_length = static_cast<int32_t>(known.size() + added.size());
  return ERR_SUCCESS;
}

err_t StoreFindResponse(int32_t sync_id, const std::string& remote_tree_uuid,
                        const MsgRemoteMeta& response) {
  // StoreRemoteUuids relies on this check, and the uuid also forms the uri of the table written
  // below.
  if (!IsValidUuid(remote_tree_uuid) || !HasValidUuids(response)) {
    YT_LOGE("Find response with a malformed uuid refused");
    return ERR_INVALID_UUID;
  }
  IContentResolver* r = GetContentResolver();
  std::vector<int32_t> map;
  int32_t clock_length = 0;
  err_t rc = StoreRemoteUuids(sync_id, remote_tree_uuid, response, &map, &clock_length);
  if (rc != ERR_SUCCESS) return rc;

  // A pull asks for the rows above the highest usn stored here, and the rows
  // come in usn order: each batch is written whole or not at all, and the
  // first that fails ends the store, so that no row this store did not write
  // lies below that mark and the next pull brings them again. The rows go
  // straight from the page into the statements: one row's values at a time,
  // its texts read where the page holds them.
  const Uri uri = TreeFileUri(remote_tree_uuid);
  const int32_t rows = response.stats_size();
  // Shared by all rows: with copy false the values refer into stat and blob, so both must outlive
  // the fill call and hold good only until the next row overwrites them.
  FileStat stat;
  std::string blob;
  for (int32_t first = 0; first < rows; first += kFindBatchLimit) {
    // For 25,000 rows the batches are 10,000, 10,000 and 5,000. A response with no rows skips the
    // loop, yet its new trees have been stored.
    const int32_t n = std::min(kFindBatchLimit, rows - first);
    auto fill = [&](int32_t i, ContentValues* v) {
      const MsgStat& m = response.stats(first + i);
      // Returning false leaves out this one row; the rest of the batch goes on.
      if (!IsSafeTreePath(m.path())) {
        YT_LOGW("Remote file stat with an unsafe path skipped");
        return false;
      }
      stat.FromMsgStat(m, map, clock_length);
      PutRemoteFileStat(stat, false, &blob, v);
      return true;
    };
    // Batches written before the failing one stay stored.
    if (r->ApplyNewerRows(uri, n, fill) < 0) {
      YT_LOGE("Store of the peer's rows failed: the next pull asks for them again");
      return ERR_CONTENT;
    }
  }
  return ERR_SUCCESS;
}

// The constructor and destructor make one matching pair of hold calls on the same provider, which
// the shared pointer keeps alive in between; without a provider both do nothing.
WideTreeCache::WideTreeCache(const std::string& tree_uuid)
    : provider_(GetContentResolver()->GetProvider(TreeProviderAuthority(tree_uuid))) {
  if (provider_ != nullptr) provider_->HoldWideCache(true);
}

WideTreeCache::~WideTreeCache() {
  if (provider_ != nullptr) provider_->HoldWideCache(false);
}

void PutRemoteFileStat(const FileStat& stat, bool copy, std::string* blob, ContentValues* v) {
  v->Reserve(13);
  v->PutStdString("path", stat.path, copy);
  v->PutInt("type", stat.type);
  v->PutInt("status", stat.status);
  v->PutInt64("mtime", stat.mtime);
  v->PutInt64("length", stat.length);
  v->PutInt64("usn", stat.usn);
  v->PutStdString("sha1", stat.sha1, copy);
  v->PutInt("unix_attr", stat.unix_attr);
  v->PutInt("win_attr", stat.win_attr);
  v->PutInt("android_attr", stat.android_attr);
  // Position 0 of the clock, the tree that owns the rows, has its own column. A clock of one
  // position puts no remote_vclock value and leaves blob untouched.
  v->PutInt("local_vclock", stat.vclock.Get(0));
  if (stat.vclock.count() > 1) {
    *blob = stat.vclock.RemoteBlob();
    v->PutBlob("remote_vclock", blob->data(), static_cast<int32_t>(blob->size()), copy);
  }
}

void AppendRemoteFileStatOperation(const Uri& uri, const FileStat& stat, OperationList* batch) {
  // A copy of a peer's row only moves forward: one statement updates the row
  // of that path when the given usn is higher, or inserts the row when there
  // is none, read and written at once. A page may hold an old version of a
  // row next to its new one (the peer changed it while it read the page),
  // and two stores may cross: the newest version stays whatever the order.
  ContentValues* v = batch->NewInsertOperation(uri, kConflictNewerUsn)->GetContentValues();
  std::string blob;
  // Copies are needed here: blob ends with this function and stat belongs to the caller, while the
  // batch is applied later.
  PutRemoteFileStat(stat, true, &blob, v);
}

}  // namespace yt
