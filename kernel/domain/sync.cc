/*
 * Loads, creates and removes rows of the Sync table and turns them into desktop records or peer
 * messages. The lookups query in id order and build objects through FromRow, which picks the
 * subclass from the type column. Removal only changes the status, so Sync::Create can later take
 * up the same row again for a known uuid. A backup is created in two stages, sync row first and
 * source tree second, and the row is marked removed if the tree fails.
 */
#include "kernel/domain/sync.h"

#include <cstdarg>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/domain/tree.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/values/device.h"
#include "kernel/post/senders.h"

namespace yt {

namespace {

// FromCursor reads these by position (4 is status, 5 is type), so a column added or moved here
// must be matched there and in the count of 9 passed to the query.
const char* const kSyncColumns[9] = {"id",     "uuid",      "name",       "last_sync",
                                     "status", "type",      "device_id",  "permission",
                                     "restore_share_perm"};

// Any type other than normal or shared becomes a Backup. The downcasts in Backup::GetById and
// Backup::ListAll hold because their queries filter on SYNC_TYPE_BACKUP.
std::unique_ptr<Sync> NewOfType(int32_t type) {
  if (type == SYNC_TYPE_NORMAL) return std::unique_ptr<Sync>(new NormalSync());
  if (type == SYNC_TYPE_SHARED) return std::unique_ptr<Sync>(new ShareSync());
  return std::unique_ptr<Sync>(new Backup());
}

std::unique_ptr<Sync> FromRow(const SyncRow& r) {
  std::unique_ptr<Sync> s = NewOfType(r.type);
  s->id = r.id;
  s->uuid = r.uuid;
  s->name = r.name;
  s->last_sync = r.last_sync;
  s->is_normal = r.status == SYNC_NORMAL;
  s->device_id = r.device_id;
  s->permission = r.permission;
  s->restore_share_perm = r.restore_share_perm;
  return s;
}

std::unique_ptr<Sync> FromCursor(ICursor2* c) {
  SyncRow r;
  r.id = c->GetInt(0);
  const char* t = c->GetString(1);
  // A null column arrives as a null pointer, which std::string must not be built from, so it is
  // read as an empty text.
  r.uuid = t != nullptr ? t : "";
  t = c->GetString(2);
  r.name = t != nullptr ? t : "";
  r.last_sync = c->GetInt64(3);
  r.status = c->GetInt(4);
  r.type = c->GetInt(5);
  r.device_id = c->GetInt(6);
  r.permission = c->GetInt(7);
  r.restore_share_perm = c->GetInt(8);
  return FromRow(r);
}

// Appends to the list without clearing it; entries already there stay in front.
void AllBy(const Selection& sel, std::vector<std::unique_ptr<Sync>>* list) {
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(SyncUri(), kSyncColumns, 9, &sel, "id");
  while (c->MoveToNext()) list->push_back(FromCursor(c.get()));
}

// Several matches are settled by the "id" order: the first row wins, and the others are freed on
// return.
std::unique_ptr<Sync> FirstBy(const Selection& sel) {
  std::vector<std::unique_ptr<Sync>> list;
  AllBy(sel, &list);
  if (list.empty()) return nullptr;
  return std::move(list.front());
}

// The desktop's form of a permission.
int32_t DesktopPerm(int32_t perm) {
  switch (perm) {
    case 4: return DESKTOP_PERM_DISCONNECTED;
    case 5: return DESKTOP_PERM_CREATOR_DELETED;
    case 6: return DESKTOP_PERM_DISCONNECTED;
    default: return perm;
  }
}

}  // namespace

std::unique_ptr<Sync> Sync::GetById(int32_t id) {
  return FirstBy(Selection("%s = %d AND %s = %d", "id", id, "status", SYNC_NORMAL));
}

std::unique_ptr<Sync> Sync::GetNonBackupById(int32_t id) {
  return FirstBy(Selection("%s = %d AND %s = %d AND %s != %d", "id", id, "status", SYNC_NORMAL,
                           "type", SYNC_TYPE_BACKUP));
}

std::unique_ptr<Backup> Backup::GetById(int32_t id) {
  std::unique_ptr<Sync> s = FirstBy(Selection("%s = %d AND %s = %d AND %s = %d", "id", id,
                                              "status", SYNC_NORMAL, "type", SYNC_TYPE_BACKUP));
  // With no match s is null, release() gives null and the caller receives an empty pointer.
  return std::unique_ptr<Backup>(static_cast<Backup*>(s.release()));
}

std::unique_ptr<Sync> Sync::GetByUuidAnyStatus(const std::string& uuid) {
  SyncRow r;
  if (!GetSyncRowByUuidAnyStatus(uuid, &r)) return nullptr;
  return FromRow(r);
}

std::unique_ptr<Sync> Sync::GetBy(const char* where_format, ...) {
  Selection sel;
  va_list ap;
  va_start(ap, where_format);
  sel.SetWhereV(where_format, ap);
  va_end(ap);
  return FirstBy(sel);
}

void Sync::ListNonBackup(std::vector<std::unique_ptr<Sync>>* list) {
  AllBy(Selection("%s = %d AND %s != %d", "status", SYNC_NORMAL, "type", SYNC_TYPE_BACKUP), list);
}

void Backup::ListAll(std::vector<std::unique_ptr<Backup>>* list) {
  std::vector<std::unique_ptr<Sync>> all;
  AllBy(Selection("%s = %d AND %s = %d", "status", SYNC_NORMAL, "type", SYNC_TYPE_BACKUP), &all);
  // release() moves each object to the caller's list and leaves null in all, so nothing is freed
  // twice.
  for (auto& s : all) list->push_back(std::unique_ptr<Backup>(static_cast<Backup*>(s.release())));
}

bool Sync::ExistsById(int32_t id) { return GetById(id) != nullptr; }

// A removed sync gives -1, just like an unknown uuid.
int32_t Sync::GetIdByUuid(const std::string& uuid) {
  SyncRow r;
  if (!GetSyncRowByUuidAnyStatus(uuid, &r) || r.status != SYNC_NORMAL) return -1;
  return r.id;
}

int32_t Sync::GetPermById(int32_t id) { return GetSyncPermById(id); }

// A device_id of 0 stands for this device. The status is not looked at here.
bool Sync::IsCreatedByLocal(int32_t id) {
  SyncRow r;
  return GetSyncRowById(id, &r) && r.device_id == 0;
}

bool IsSyncPermDisconnected(int32_t perm) { return perm == 4 || perm == 5 || perm == 6; }

// An empty uuid gets a fresh one and a new row. A preset uuid whose row is not normal takes that
// row over, and one whose row is normal gives ERR_EXISTING_SYNC, with id already pointing at that
// row.
err_t Sync::Create(const std::string& new_name) {
  name = new_name;
  bool reuse = false;
  if (!uuid.empty()) {
    SyncRow r;
    if (GetSyncRowByUuidAnyStatus(uuid, &r)) {
      id = r.id;
      if (r.status == SYNC_NORMAL) {
        YT_LOGE("Import an existing Sync(%s)", uuid.c_str());
        return ERR_EXISTING_SYNC;
      }
      reuse = true;
    }
  } else {
    OsGenUuid(&uuid);
  }
  // These values serve both the update and the insert; the members below are set to the same
  // values so that the object matches its row.
  ContentValues v;
  v.PutStdString("name", name, true);
  v.PutInt("type", type());
  v.PutInt("status", SYNC_NORMAL);
  v.PutInt("device_id", 0);
  v.PutInt("permission", SYNC_PERM_RDWR);
  v.PutInt("restore_share_perm", -1);
  device_id = 0;
  permission = SYNC_PERM_RDWR;
  restore_share_perm = -1;
  is_normal = true;
  if (reuse) {
    // The uuid and last_sync are not among the values yet, so a row taken up again keeps the ones
    // it has.
    Selection sel("%s = %d", "id", id);
    if (GetContentResolver()->UpdateBySelection(SyncUri(), v, &sel) != 1) {
      YT_LOGE("Insert existing sync fail.");
      return ERR_CONTENT;
    }
  } else {
    v.PutStdString("uuid", uuid, true);
    v.PutInt64("last_sync", -1);
    // Insert gives the new row's id, or a negative number on failure.
    int32_t row = GetContentResolver()->Insert(SyncUri(), v, 1);
    if (row < 0) {
      YT_LOGE("Insert new sync fail.");
      return ERR_CONTENT;
    }
    id = row;
    last_sync = -1;
  }
  YT_LOGI("Sync::Create(%s)", name.c_str());
  return ERR_SUCCESS;
}

err_t Backup::Create(const std::string& new_name, const std::string& root) {
  err_t err = Sync::Create(new_name);
  if (err != ERR_SUCCESS) {
    YT_LOGE("Sync::Create() fail : %s", ErrorString(err));
    return err;
  }
  // The sync row has to exist by now, because Tree::Create refuses a sync id that Sync::ExistsById
  // does not find.
  BackupSrcTree tree;
  err = tree.Create(id, root);
  if (err != ERR_SUCCESS) {
    YT_LOGE("Tree::Create(%s) fail : %s", root.c_str(), ErrorString(err));
    // Takes back the sync row made above, while err keeps the tree's error for the caller.
    DeleteById(id);
    return err;
  }
  IssueRefresh(tree.id);
  return ERR_SUCCESS;
}

// Trees go first, then the share rows, and the sync's own status last. A second call for the same
// id finds the status changed and returns ERR_NONEXISTENT_SYNC.
err_t Sync::DeleteById(int32_t id) {
  SyncRow r;
  if (!GetSyncRowById(id, &r) || r.status != SYNC_NORMAL) return ERR_NONEXISTENT_SYNC;
  Tree::DeleteBy("%s = %d", "sync_id", id);
  ContentValues share;
  share.PutInt("sync_perm", SYNC_PERM_DISCONNECT);
  Selection share_sel("%s = %d", "sync_id", id);
  // The count is not checked: a sync shared with nobody matches no row, which is no error.
  GetContentResolver()->UpdateBySelection(ShareSyncUri(), share, &share_sel);
  ContentValues v;
  v.PutInt("status", SYNC_REMOVED);
  Selection sel("%s = %d", "id", id);
  if (GetContentResolver()->UpdateBySelection(SyncUri(), v, &sel) != 1) {
    YT_LOGE("Update Sync to remove fail.");
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

bool Sync::ToSyncInfo(SyncInfo* info) const {
  info->sync_id = id;
  info->uuid = uuid;
  info->name = name;
  info->last_sync = last_sync;
  info->sync_perm = DesktopPerm(permission);
  std::unique_ptr<Device> creator = Device::GetById(device_id);
  // Without the creator's device the result is false; the fields above are already filled, but the
  // tree and share lists have not been cleared.
  if (!creator) return false;
  info->is_share_recipient = type() == SYNC_TYPE_SHARED && !creator->is_mine;
  creator->ToDeviceInfo(&info->creator);
  info->trees.clear();
  std::vector<std::unique_ptr<Tree>> trees;
  Tree::ListBySyncId(id, &trees);
  for (auto& t : trees) {
    TreeInfo ti;
    // A sync tree on a device that is not online fails here and is left out of the list.
    if (t->ToTreeInfo(&ti) == ERR_SUCCESS) info->trees.push_back(ti);
  }
  info->share_devices.clear();
  // Shares are listed just for syncs created on this device; others return with an empty list.
  if (device_id != 0) return true;
  const char* cols[] = {"device_id", "sync_perm"};
  Selection sel("%s = %d", "sync_id", id);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(ShareSyncUri(), cols, 2, &sel, "id");
  std::vector<std::pair<int32_t, int32_t>> shares;
  while (c->MoveToNext()) shares.emplace_back(c->GetInt(0), c->GetInt(1));
  // The rows were copied out first so that this cursor is closed before Device::GetById runs
  // queries of its own.
  c.reset();
  for (const auto& sh : shares) {
    std::unique_ptr<Device> d = Device::GetById(sh.first);
    if (!d || d->is_mine) continue;
    ShareDeviceInfo sd;
    d->ToDeviceInfo(&sd.device);
    sd.sync_perm = sh.second == 6 ? 5 : sh.second;
    info->share_devices.push_back(sd);
  }
  return true;
}

// A backup_type of 1 marks the source tree and the rest are targets. Backup trees are described
// whether or not their device is online. The result is false without a source tree, when src_tree
// was not written.
bool Backup::ToBackupInfo(BackupInfo* info) const {
  info->backup_id = id;
  info->name = name;
  info->last_sync = last_sync;
  info->target_trees.clear();
  bool found = false;
  std::vector<std::unique_ptr<Tree>> trees;
  Tree::ListBySyncId(id, &trees);
  for (auto& t : trees) {
    if (t->backup_type() == 1) {
      t->ToTreeInfo(&info->src_tree);
      found = true;
    } else {
      TreeInfo ti;
      t->ToTreeInfo(&ti);
      info->target_trees.push_back(ti);
    }
  }
  return found;
}

void Sync::ToMsgSync(MsgSync* msg) const {
  msg->set_uuid(uuid);
  msg->set_name(name);
  int32_t t = type();
  msg->set_type(t == SYNC_TYPE_NORMAL ? ST_NORMAL : t == SYNC_TYPE_BACKUP ? ST_BACKUP : ST_SHARED);
  msg->set_is_normal(is_normal);
  switch (permission) {
    case 1: msg->set_perm(SP_RDONLY); break;
    case 2: msg->set_perm(SP_WRONLY); break;
    case 3: msg->set_perm(SP_RDWR); break;
    case 5:
    case 6: msg->set_perm(SP_DISCONNECT); break;
    default: msg->set_perm(SP_CREATOR_DELETE); break;
  }
  // A device_id of -1 names no device, so the message goes out without a creator.
  if (device_id == -1) return;
  std::unique_ptr<Device> creator = Device::GetById(device_id);
  if (creator) creator->ToMsgDevice(msg->mutable_creator());
}

}  // namespace yt
