/*
 * Creates, looks up and removes rows of the Tree table, and starts and stops what a local tree
 * needs at run time: its sync list, folder watch and file observer. Tree::Create checks the root,
 * registers a TreeProvider, inserts the row and then calls InitTreeModules; InitAllTreesModules
 * does that last step for stored trees, and DeleteById stops the parts before it changes the
 * status. Root checks compare resolved folders as well as text, to refuse one that overlaps
 * another local tree. The last part picks and creates the folders of backup targets.
 */
#include "kernel/domain/tree.h"

#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>

#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/domain/sync.h"
#include "kernel/status/sync_list.h"
#include "kernel/monitor/monitor.h"
#include "kernel/proto/peer_input.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"
#include "kernel/status/unwritable_trees.h"
#include "kernel/values/device.h"
#include "kernel/values/tree_path.h"
#include "kernel/post/senders.h"

namespace yt {

// NewFromRow reads these by position (5 is status, 6 is backup_type), so order and count must
// change together with it.
const char* const Tree::kColumns[9] = {"id",        "uuid",        "root",
                                       "sync_id",   "device_id",   "status",
                                       "backup_type", "last_find", "is_enabled"};

namespace {

// Serialises the duplicate-root check with the insert of a new local tree.
std::mutex g_create_mutex;

// The file observers of the local trees, by tree id.
std::mutex g_observer_mutex;
// Each entry holds the tree's uuid, needed to rebuild the Uri for unregistering, and owns the
// observer. The resolver is given a bare pointer, so an observer must be unregistered before its
// entry is erased.
std::map<int32_t, std::pair<std::string, std::unique_ptr<TreeFileObserver>>> g_observers;

// The lowest id wins when several rows match. A miss is not logged here; callers that care do it
// themselves.
std::unique_ptr<Tree> FirstBy(const Selection& sel) {
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), Tree::kColumns, 9, &sel, "id");
  if (!c->MoveToNext()) return nullptr;
  return Tree::NewFromRow(c.get());
}

// Replaces what the list held, so ListBySyncId and ListBy do not add to earlier results.
void AllBy(const Selection& sel, const char* order, std::vector<std::unique_ptr<Tree>>* list) {
  list->clear();
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), Tree::kColumns, 9, &sel, order);
  while (c->MoveToNext()) list->push_back(Tree::NewFromRow(c.get()));
}

bool AnyRow(const Selection& sel) {
  const char* cols[] = {"id"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(TreeUri(), cols, 1, &sel, nullptr);
  return c->MoveToNext();
}

// rest begins with prefix followed by '/'.
bool IsUnder(const std::string& rest, const std::string& prefix) {
  // The size test keeps the index in range, and the '/' test stops partial names: with prefix
  // "/a/b", "/a/bc" has 'c' at index 4 and fails, and "/a/b" itself is too short.
  return rest.size() > prefix.size() && rest.compare(0, prefix.size(), prefix) == 0 &&
         rest[prefix.size()] == '/';
}

// The trimmed roots of the normal local trees, of one sync or (-1) of all.
std::vector<std::string> NormalLocalRoots(int32_t sync_id) {
  Selection sel("%s = %d AND %s = %d", "status", 1, "device_id", 0);
  if (sync_id >= 0) {
    // Replaces the wider clause above when one sync is asked for; 0 counts as a sync id, and a
    // negative value means all.
    sel.SetWhere("%s = %d AND %s = %d AND %s = %d", "sync_id", sync_id, "status", 1,
                 "device_id", 0);
  }
  const char* cols[] = {"root"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), cols, 1, &sel, nullptr);
  std::vector<std::string> roots;
  while (c->MoveToNext()) {
    const char* s = c->GetString(0);
    roots.push_back(s != nullptr ? s : "");
    TrimTreeRootSlash(&roots.back());
  }
  return roots;
}

void DropObserver(int32_t tree_id) {
  std::lock_guard<std::mutex> hold(g_observer_mutex);
  auto it = g_observers.find(tree_id);
  if (it == g_observers.end()) return;
  // Must come before the erase, which frees the observer the resolver still points to.
  GetContentResolver()->UnregisterContentObserver(TreeFileUri(it->second.first),
                                                  it->second.second.get());
  g_observers.erase(it);
}

}  // namespace

// The backup_type column picks the class: 0 is a SyncTree, 1 a BackupSrcTree, and any other value
// a BackupDstTree.
std::unique_ptr<Tree> Tree::NewFromRow(ICursor2* c) {
  std::unique_ptr<Tree> t;
  int32_t bt = c->GetInt(6);
  if (bt == 0) {
    t.reset(new SyncTree());
  } else if (bt == 1) {
    t.reset(new BackupSrcTree());
  } else {
    t.reset(new BackupDstTree());
  }
  t->id = c->GetInt(0);
  const char* s = c->GetString(1);
  t->uuid = s != nullptr ? s : "";
  t->status = c->GetInt(5);
  // A row with status 3 keeps the default root and device_id of a fresh object; the other columns
  // are read as usual.
  if (t->status != 3) {
    s = c->GetString(2);
    t->root = s != nullptr ? s : "";
    t->device_id = c->GetInt(4);
  }
  t->sync_id = c->GetInt(3);
  t->last_find = c->GetInt64(7);
  t->is_enabled = c->GetInt(8) != 0;
  return t;
}

// Matches any status, so a removed tree is found too. The uuid is bound instead of being formatted
// into the clause, so its characters cannot change the query.
std::unique_ptr<Tree> Tree::GetByUuid(const std::string& uuid) {
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  return FirstBy(sel);
}

std::unique_ptr<Tree> Tree::GetNormalByUuid(const std::string& uuid) {
  Selection sel("%s = ? AND %s = %d", "uuid", "status", 1);
  sel.BindString(uuid);
  std::unique_ptr<Tree> t = FirstBy(sel);
  if (!t) YT_LOGE("Tree(%s) does not exit", uuid.c_str());
  return t;
}

std::unique_ptr<Tree> Tree::GetById(int32_t id) {
  Selection sel("%s = %d AND %s = %d", "id", id, "status", 1);
  std::unique_ptr<Tree> t = FirstBy(sel);
  if (!t) YT_LOGE("Tree(%d) does not exit", id);
  return t;
}

std::unique_ptr<Tree> Tree::GetBy(const char* where_format, ...) {
  Selection sel;
  va_list ap;
  va_start(ap, where_format);
  sel.SetWhereV(where_format, ap);
  va_end(ap);
  std::unique_ptr<Tree> t = FirstBy(sel);
  if (!t) YT_LOGE("Tree does not exit");
  return t;
}

void Tree::ListBySyncId(int32_t sync_id, std::vector<std::unique_ptr<Tree>>* list) {
  Selection sel("%s = %d AND %s = %d", "sync_id", sync_id, "status", 1);
  AllBy(sel, "id", list);
}

void Tree::ListBy(std::vector<std::unique_ptr<Tree>>* list, const char* where_format, ...) {
  Selection sel;
  va_list ap;
  va_start(ap, where_format);
  sel.SetWhereV(where_format, ap);
  va_end(ap);
  AllBy(sel, "id", list);
}

int32_t Tree::GetSyncIdById(int32_t id) {
  Selection sel("%s = %d AND %s = %d", "id", id, "status", 1);
  int32_t sync_id = GetContentResolver()->QueryIntBySelection(TreeUri(), "sync_id", -1, &sel);
  // A result of -1 may be the fallback or a stored value; the extra query tells them apart, and
  // only for the log.
  if (sync_id == -1 && !ExistsById(id)) YT_LOGE("Tree(%d) does not exit", id);
  return sync_id;
}

bool Tree::GetLocalBackupTypeById(int32_t id, int32_t* backup_type) {
  Selection sel("%s = %d AND %s = %d AND %s = %d", "id", id, "device_id", 0, "status", 1);
  const char* cols[] = {"backup_type"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(TreeUri(), cols, 1, &sel, nullptr);
  // On false the caller's backup_type is left untouched.
  if (!c->MoveToNext()) return false;
  *backup_type = c->GetInt(0);
  return true;
}

bool Tree::ExistsById(int32_t id) {
  return AnyRow(Selection("%s = %d AND %s = %d", "id", id, "status", 1));
}

bool Tree::ExistsLocalById(int32_t id) {
  return AnyRow(Selection("%s = %d AND %s = %d AND %s = %d", "id", id, "device_id", 0, "status", 1));
}

// The root is bound because a folder name may hold quotes or other characters that mean something
// in a clause.
bool Tree::LocalRootExists(const std::string& root) {
  Selection sel("%s = ? AND %s = %d AND %s = %d", "root", "device_id", 0, "status", 1);
  sel.BindString(root);
  return AnyRow(sel);
}

// A folder that must never become a tree: the file-system root, or a folder
// that is, holds or lies inside the kernel's own data folder or the program's
// settings folder (the kernel would index its own database and log for ever).
// Links are resolved and folders compared by device and inode as well, so a
// link to '/' or into the data folder is refused like the folder itself.
namespace {
bool IsReservedTreeRoot(const std::string& root) {
  std::string r = root;
  TrimTreeRootSlash(&r);
  // The text test catches "/" after trimming, and the folder comparison catches a link that leads
  // there.
  if (r.empty() || OsRelateFolders(root, "/") == OsFolderRelation::kSame) return true;
  std::string settings = OsUserConfigDir();
  if (!settings.empty()) settings += "/Yaltor";
  // The backup targets beneath a backup root kept inside the data folder
  // are the kernel's own folders, apart from its database and log.
  const std::string data = Config::GetHomeDir();
  const std::string backup = Config::GetBackupRoot();
  // Both steps must be strictly inside. With data "/d" and backup root "/d/b", the root "/d/b/x"
  // is let through, while "/d/b" itself and "/d/log" are still refused.
  const bool own_backup_target =
      !data.empty() && !backup.empty() &&
      OsRelateFolders(backup, data) == OsFolderRelation::kInside &&
      OsRelateFolders(root, backup) == OsFolderRelation::kInside;
  for (std::string own : {data, settings}) {
    TrimTreeRootSlash(&own);
    // Without a known data or settings folder there is nothing to compare with.
    if (own.empty()) continue;
    const OsFolderRelation rel = OsRelateFolders(root, own);
    if (rel == OsFolderRelation::kInside && own_backup_target) continue;
    // Being the same folder, lying inside it or holding it all count; only an unrelated folder
    // passes.
    if (rel != OsFolderRelation::kApart) return true;
  }
  return false;
}

// Folder a and the root of another tree share files: one holds the other,
// or they are one folder reached by two paths (the same path is the
// caller's to tell apart as an existing tree).
bool SharesFiles(const std::string& a, const std::string& other) {
  std::string ta = a;
  TrimTreeRootSlash(&ta);
  switch (OsRelateFolders(ta, other)) {
    case OsFolderRelation::kApart: return false;
    // The other root must come already trimmed, as NormalLocalRoots gives it. Equal text is not
    // counted here, but "/mnt/a" linked to "/home/a" is one folder under two paths and gives true.
    case OsFolderRelation::kSame: return ta != other;
    default: return true;
  }
}

// Whether a folder may become the root of a new tree of this device: an
// existing folder, not the file-system root or a holder of the program's
// data, and sharing no file with another tree of any sync or backup.
err_t CheckNewTreeRoot(const std::string& root) {
  // A zero byte is refused because system calls stop reading a path there, so the folder checked
  // would not be the one stored.
  if (!IsAbsolutePath(root) || root.find('\0') != std::string::npos || !OsDirExists(root)) {
    YT_LOGE("Nonexistent Directory(%s)", root.c_str());
    return ERR_NONEXISTENT_DIRECTORY;
  }
  if (IsReservedTreeRoot(root)) {
    YT_LOGE("Refused tree root(%s): the file-system root or a holder of the program's data",
            root.c_str());
    return ERR_INVALID_PATH;
  }
  // Two trees of any syncs or backups on this device never share files.
  if (Tree::IsNestedTree(root, -1)) {
    YT_LOGE("Nested Tree(%s)", root.c_str());
    return ERR_NESTED_TREE;
  }
  return ERR_SUCCESS;
}

}  // namespace

// A sync_id of -1 compares with the local trees of all syncs and backups; another value limits the
// check to that one sync.
bool Tree::IsNestedTree(const std::string& root, int32_t sync_id) {
  // Compared as bytes (roots are case-sensitive here, and '%' or '_' in a
  // folder name are plain characters) and as resolved folders.
  for (const std::string& other : NormalLocalRoots(sync_id)) {
    if (SharesFiles(root, other)) return true;
  }
  return false;
}

void Tree::RemoveRootTailSlash() { TrimTreeRootSlash(&root); }

// A uuid set beforehand is kept, and an empty one is generated. The members are filled before the
// checks, so after an error they hold the attempted values and do not prove that a row exists.
err_t Tree::Create(int32_t new_sync_id, const std::string& new_root) {
  if (uuid.empty()) OsGenUuid(&uuid);
  root = new_root;
  sync_id = new_sync_id;
  device_id = 0;
  status = 1;
  // The uuid may have been set by the caller, so it is checked before it names the tree's
  // provider.
  if (!IsValidUuid(uuid)) {
    YT_LOGE("Tree uuid (%s) is not a uuid", uuid.c_str());
    return ERR_INVALID_UUID;
  }
  err_t checked = CheckNewTreeRoot(root);
  if (checked != ERR_SUCCESS) return checked;
  if (!Sync::ExistsById(sync_id)) {
    YT_LOGE("Noent Sync(%d)", sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  {
    // Held until the row is inserted: of two calls with the same root, the second then sees the
    // first one's row and returns ERR_EXISTING_TREE.
    std::lock_guard<std::mutex> hold(g_create_mutex);
    if (LocalRootExists(root)) {
      YT_LOGE("Tree(%s) exists", root.c_str());
      return ERR_EXISTING_TREE;
    }
    // The provider is set up and added before the row exists, since InitTreeModules refuses to
    // register an observer for a uuid without one.
    auto provider = std::make_shared<TreeProvider>(uuid);
    err_t err = provider->OnCreate(Config::GetDatabaseDir());
    if (err != ERR_SUCCESS) {
      YT_LOGE("Provider(%s) OnCreate fail : %s", uuid.c_str(), ErrorString(err));
      return err;
    }
    if (!GetContentResolver()->AddProvider(provider)) {
      YT_LOGE("AddProvider(%s)fail : %s", uuid.c_str(), ErrorString(ERR_CONTENT));
      return ERR_CONTENT;
    }
    ContentValues v;
    v.PutInt("device_id", 0);
    v.PutInt("sync_id", sync_id);
    v.PutInt("status", 1);
    v.PutInt64("last_find", -1);
    v.PutStdString("uuid", uuid, true);
    v.PutStdString("root", root, true);
    v.PutInt("backup_type", backup_type());
    v.PutInt("is_enabled", is_enabled ? 1 : 0);
    int32_t row = GetContentResolver()->Insert(TreeUri(), v, 1);
    if (row < 0) {
      YT_LOGE("Insert new tree fail.");
      return ERR_CONTENT;
    }
    // InitTreeModules keys the sync list and the observer by this id, so it has to be set before
    // that call.
    id = row;
  }
  err_t err = InitTreeModules();
  if (err != ERR_SUCCESS) {
    YT_LOGE("InitTreeModules for tree(%s) fail : %s", uuid.c_str(), ErrorString(err));
    return err;
  }
  YT_LOGI("Tree::Create(%s), (%s)", uuid.c_str(), root.c_str());
  return ERR_SUCCESS;
}

// The tree's own stored root takes part in the comparison. While its row is normal and local, a
// folder inside or above the present one gives ERR_NESTED_TREE, and the unchanged path gives
// ERR_EXISTING_TREE.
err_t Tree::SetRoot(const std::string& new_root) {
  root = new_root;
  err_t checked = CheckNewTreeRoot(root);
  if (checked != ERR_SUCCESS) return checked;
  if (LocalRootExists(root)) {
    YT_LOGE("Tree(%s) exists", root.c_str());
    return ERR_EXISTING_TREE;
  }
  ContentValues v;
  v.PutStdString("root", root, true);
  Selection sel("%s = %d", "id", id);
  if (GetContentResolver()->UpdateBySelection(TreeUri(), v, &sel) != 1) {
    YT_LOGE("Update Tree(%d) Root fail", id);
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

// Needs id, sync_id, uuid and root to be set. It stops at the first part that fails and leaves the
// earlier ones running; StopLocalTreeModules or DeleteById takes them down.
err_t Tree::InitTreeModules() {
  err_t err = InitSyncList();
  if (err != ERR_SUCCESS) {
    YT_LOGE("AddSyncList(%s) fail : %s", uuid.c_str(), ErrorString(err));
    return err;
  }
  err = Monitor::GetInstance()->AddWatchDir(root);
  if (err != ERR_SUCCESS) {
    YT_LOGE("AddWatchDir(%s) fail", root.c_str());
    return err;
  }
  std::lock_guard<std::mutex> hold(g_observer_mutex);
  // A repeated call for the same tree replaces its observer; the old one is unregistered before
  // the erase frees it.
  auto old = g_observers.find(id);
  if (old != g_observers.end()) {
    GetContentResolver()->UnregisterContentObserver(TreeFileUri(old->second.first),
                                                    old->second.second.get());
    g_observers.erase(old);
  }
  std::unique_ptr<TreeFileObserver> observer(new TreeFileObserver(id, sync_id));
  if (!GetContentResolver()->HasProvider(TreeProviderAuthority(uuid)) ||
      !GetContentResolver()->RegisterContentObserver(TreeFileUri(uuid), true, observer.get())) {
    YT_LOGE("RegisterContentObserver(%s) fail", uuid.c_str());
    return ERR_CONTENT;
  }
  // Stored only once registration has succeeded; on the error path above the observer is simply
  // freed. Moving the unique_ptr does not move the observer, so the pointer given to the resolver
  // stays valid.
  g_observers[id] = std::make_pair(uuid, std::move(observer));
  return ERR_SUCCESS;
}

// Works from the two ids alone, so the Tree object that registered this observer need not exist
// any more.
void TreeFileObserver::OnHandleChange(void*) {
  // Something changed in the folder: a sync that waits for a write into it
  // may go through now.
  UnwritableTrees::Clear(tree_id_);
  IssueSyncOfLocalTree(sync_id_, tree_id_);
}

// Runs all three steps even when one fails and only warns, unlike DeleteById, which gives up at
// the first error.
void StopLocalTreeModules(int32_t tree_id, const std::string& root) {
  err_t err = Monitor::GetInstance()->DelWatchDir(root);
  if (err != ERR_SUCCESS) YT_LOGW("DelWatchDir(%s) fail : %s", root.c_str(), ErrorString(err));
  err = SyncList::DelForTree(tree_id);
  if (err != ERR_SUCCESS) YT_LOGW("DelSyncList(%d) fail : %s", tree_id, ErrorString(err));
  DropObserver(tree_id);
}

// Takes each observer off the resolver before clear() frees them all, under the lock that guards
// the map.
void ClearTreeFileObservers() {
  std::lock_guard<std::mutex> hold(g_observer_mutex);
  for (auto& entry : g_observers) {
    GetContentResolver()->UnregisterContentObserver(TreeFileUri(entry.second.first),
                                                    entry.second.second.get());
  }
  g_observers.clear();
}

// The providers of the stored trees must already be added, or InitTreeModules fails. The first
// failure ends the loop, so the trees after it in sync_id order are not started.
err_t InitAllTreesModules() {
  std::vector<std::unique_ptr<Tree>> trees;
  Selection sel("%s = %d AND %s = %d", "status", 1, "device_id", 0);
  AllBy(sel, "sync_id", &trees);
  for (auto& t : trees) {
    err_t err = t->InitTreeModules();
    if (err != ERR_SUCCESS) {
      YT_LOGE("InitTreeModules for tree(%s) fail : %s", t->uuid.c_str(), ErrorString(err));
      return err;
    }
  }
  return ERR_SUCCESS;
}

err_t Tree::DeleteById(int32_t id) {
  std::unique_ptr<Tree> t = FirstBy(Selection("%s = %d", "id", id));
  // Status 2 means removed, so deleting a tree twice gives ERR_NONEXISTENT_TREE the second time.
  if (!t || t->status == 2) return ERR_NONEXISTENT_TREE;
  if (t->IsLocal()) {
    // The run-time parts go first: if one cannot be stopped, the function returns with the row's
    // status unchanged and the call can be repeated.
    err_t err = Monitor::GetInstance()->DelWatchDir(t->root);
    if (err != ERR_SUCCESS) {
      YT_LOGE("DelWatchDir(%s) fail", t->root.c_str());
      return err;
    }
    if (SyncList::DelForTree(id) != ERR_SUCCESS) {
      YT_LOGE("DelSyncList(%d) fail.", id);
      return ERR_SYNC_LIST;
    }
    DropObserver(id);
  }
  ContentValues v;
  // The row stays in the table with its uuid, where GetByUuid still finds it.
  v.PutInt("status", 2);
  Selection sel("%s = %d", "id", id);
  if (GetContentResolver()->UpdateBySelection(TreeUri(), v, &sel) != 1) {
    YT_LOGE("Delete Tree fail.");
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

int32_t Tree::DeleteBy(const char* where_format, ...) {
  std::string clause;
  va_list ap;
  va_start(ap, where_format);
  StringFormatV(&clause, where_format, ap);
  va_end(ap);
  // The clause is already formatted, for example "sync_id = 7". Passing it through "%s" keeps a
  // '%' inside it from being read as a format again.
  return DeleteTreesBy("%s", clause.c_str());
}

void Tree::AppendDeleteBy(OperationList* batch, const char* where_format, ...) {
  std::string clause;
  va_list ap;
  va_start(ap, where_format);
  StringFormatV(&clause, where_format, ap);
  va_end(ap);
  // Goes through "%s" for the same reason as in DeleteBy; here the work is added to the caller's
  // batch.
  AppendDeleteTreesBy(batch, "%s", clause.c_str());
}

err_t Tree::FillTreeInfo(TreeInfo* info, bool any_device_status) const {
  info->tree_id = id;
  info->uuid = uuid;
  info->root = root;
  // Chooses whether the tree's device must be online. When no device is found, id, uuid and root
  // are already written but the device and the two flags are not.
  std::unique_ptr<Device> d = any_device_status ? Device::GetById(device_id)
                                                : Device::GetOnlineById(device_id);
  if (!d) return ERR_NONEXISTENT_DEVICE;
  d->ToDeviceInfo(&info->device);
  info->is_local = IsLocal();
  info->is_sync_enabled = is_enabled;
  return ERR_SUCCESS;
}

// A sync tree is described only while its device is online, whereas a backup tree is described in
// any device state, so a backup's targets stay listed when their devices are away.
err_t SyncTree::ToTreeInfo(TreeInfo* info) const { return FillTreeInfo(info, false); }
err_t BackupTree::ToTreeInfo(TreeInfo* info) const { return FillTreeInfo(info, true); }

err_t SyncTree::InitSyncList() {
  SyncList::InitForTree(id, false);
  return ERR_SUCCESS;
}

err_t BackupTree::InitSyncList() {
  SyncList::InitForTree(id, true);
  return ERR_SUCCESS;
}

// ---- trees reported by peers -------------------------------------------------

bool Tree::NeedUpdate(const MsgTree& msg) const {
  // The message can only stand for status 1 or 2, so a tree stored with status 3 differs from
  // every message and is always reported as needing an update.
  return msg.root() != root || (msg.is_normal() ? 1 : 2) != status;
}

void Tree::UpdateFromMsgTree(OperationList* batch, const MsgTree& msg, int32_t from_device,
                             int32_t bt) const {
  // Packs the state this object was loaded with into a row record for the batch helper. The object
  // itself is not changed, so it shows the old values until it is loaded again.
  TreeRow stored;
  stored.id = id;
  stored.uuid = uuid;
  stored.root = root;
  stored.device_id = device_id;
  stored.sync_id = sync_id;
  stored.status = status;
  stored.backup_type = backup_type();
  stored.is_enabled = is_enabled;
  AppendTreeUpdateFromMsg(batch, stored, msg, from_device, bt);
}

void Tree::InsertFromMsgTree(OperationList* batch, const MsgTree& msg, int32_t new_sync_id,
                             int32_t from_device, int32_t bt) {
  AppendTreeInsertFromMsg(batch, msg, new_sync_id, from_device, bt);
}

// ---- backup target trees -----------------------------------------------------

bool IsLocalTreeRoot(const std::string& root) { return Tree::LocalRootExists(root); }

// Does not ask for the folder to exist, since BackupDstTree::Create may make it.
bool IsAcceptableBackupDstRoot(const std::string& root) {
  if (root.find('\0') != std::string::npos || !IsAbsolutePath(root)) return false;
  std::string norm = root;
  // A path that normalising would change is refused instead of corrected, so the text that was
  // checked is the text that gets stored.
  if (!NormalizePath(&norm) || norm != root) return false;
  std::string r = root;
  TrimTreeRootSlash(&r);
  if (r.empty()) return false;
  if (IsReservedTreeRoot(r)) return false;
  for (const std::string& other : NormalLocalRoots(-1)) {
    // Stricter than SharesFiles: the very same path as an existing tree is refused too.
    if (OsRelateFolders(r, other) != OsFolderRelation::kApart) return false;
  }
  return true;
}

// The result keeps its leading slash: with the backup root "/b", the path "/b/x/y" gives "/x/y".
// The backup root itself is not beneath itself and gives false. The output is written only on
// success.
bool PathBeneathBackupRoot(const std::string& path, std::string* relative) {
  std::string base = Config::GetBackupRoot();
  if (base.empty() || !IsSafeAbsolutePath(path)) return false;
  TrimTreeRootSlash(&base);
  if (!IsUnder(path, base)) return false;
  std::string rest = path.substr(base.size());
  if (!OsIsBeneathPath(rest)) return false;
  *relative = rest;
  return true;
}

int CreateFolderBeneathBackupRoot(const std::string& relative) {
  const std::string base = Config::GetBackupRoot();
  if (base.empty()) {
    // Gives a caller that logs the last system error a matching reason, as no system call has
    // failed here.
    errno = ENOENT;
    return -1;
  }
  // The backup root comes first, because the relative path is then created starting from it.
  if (OsCreateDirectory(base, false) != 0) return -1;
  return OsCreateDirectoryBeneath(base, relative);
}

err_t UpdateDeviceBackupRootInDatabase(int32_t device_id, const std::string& folder) {
  ContentValues v;
  v.PutStdString("backup_dst_root", folder, true);
  Selection sel("%s = %d", "id", device_id);
  // Exactly one row must change, so an unknown device id ends in ERR_CONTENT.
  if (GetContentResolver()->UpdateBySelection(DeviceUri(), v, &sel) != 1) {
    YT_LOGE("Update Device(%d) backup_root fail.", device_id);
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

// Builds device folder, then backup name, then a number if needed, and creates the result. The
// output is set only after the folder has been made.
err_t GenBackupDstRoot(int32_t source_device_id, int32_t backup_id, std::string* out) {
  std::unique_ptr<Backup> backup = Backup::GetById(backup_id);
  if (!backup) {
    YT_LOGE("Noent backup(%d)", backup_id);
    return ERR_NONEXISTENT_SYNC;
  }
  const char* cols[] = {"name", "backup_dst_root"};
  Selection sel("%s = %d", "id", source_device_id);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(DeviceUri(), cols, 2, &sel, nullptr);
  if (!c->MoveToNext()) {
    YT_LOGE("Noent device(%d)", source_device_id);
    return ERR_NONEXISTENT_DEVICE;
  }
  const char* s = c->GetString(0);
  std::string name = s != nullptr ? s : "";
  s = c->GetString(1);
  std::string folder = s != nullptr ? s : "";
  // Ends the read of the device table before the code below may update a row in it; both texts
  // have been copied by now.
  c.reset();
  // The stored folder is also what the device itself announces as its own
  // backup root: only a folder beneath ours is taken.
  std::string relative;
  // A stored folder outside our backup root is replaced for this call only; the device's row is
  // not changed.
  if (!folder.empty() && !PathBeneathBackupRoot(folder, &relative)) {
    err_t err = GenDeviceRootForBackup(name, &folder);
    if (err != ERR_SUCCESS) {
      YT_LOGE("GenDeviceRootForBackup(%s) fail : %s", name.c_str(), ErrorString(err));
      return err;
    }
  } else if (folder.empty()) {
    err_t err = GenDeviceRootForBackup(name, &folder);
    if (err != ERR_SUCCESS) {
      YT_LOGE("GenDeviceRootForBackup(%s) fail : %s", name.c_str(), ErrorString(err));
      return err;
    }
    // A newly made folder is stored, so later backups from the same device are placed in it as
    // well.
    err = UpdateDeviceBackupRootInDatabase(source_device_id, folder);
    if (err != ERR_SUCCESS) {
      YT_LOGE("UpdateDeviceBackupRootInDatabase(%d) fail : %s", source_device_id,
              ErrorString(err));
      return err;
    }
    IssuePushDeviceMeta(source_device_id);
  }
  // The backup's name comes from the source device: one plain component.
  const std::string& leaf = backup->name;
  // Checked before joining, since a '/' or ".." in the name would make the path lead to another
  // folder.
  if (!IsSafePathComponent(leaf)) {
    YT_LOGE("Backup name (%s) is not a folder name", leaf.c_str());
    return ERR_INVALID_PATH;
  }
  std::string candidate;
  StringFormat(&candidate, "%s/%s", folder.c_str(), leaf.c_str());
  // Looks for a path that is not yet a local tree root: with "/b/pc" and "docs" it tries
  // "/b/pc/docs", then "/b/pc/docs_1", then "/b/pc/docs_2". A plain folder of that name does not
  // make it move on.
  for (int n = 1; IsLocalTreeRoot(candidate); ++n) {
    StringFormat(&candidate, "%s/%s_%d", folder.c_str(), leaf.c_str(), n);
  }
  // Tests the joined path as a whole and also yields the relative part that the creation below
  // needs.
  if (!PathBeneathBackupRoot(candidate, &relative)) {
    YT_LOGE("Backup folder (%s) is not beneath the backup root", candidate.c_str());
    return ERR_INVALID_PATH;
  }
  if (CreateFolderBeneathBackupRoot(relative) != 0) {
    YT_LOGE("OsCreateDirectory(%s) fail : %s", candidate.c_str(), OsGetLastErr());
    return ERR_OS_IO;
  }
  *out = candidate;
  return ERR_SUCCESS;
}

// A given target root is checked and created if absent; an empty one asks GenBackupDstRoot for a
// folder.
err_t BackupDstTree::Create(int32_t source_device_id, int32_t backup_id,
                            const std::string& target_root) {
  std::string r = target_root;
  bool created_here = false;
  if (!r.empty()) {
    if (!IsAcceptableBackupDstRoot(r)) {
      YT_LOGE("Backup target root (%s) refused", r.c_str());
      return ERR_INVALID_PATH;
    }
    OsFileStat st;
    int rc = OsStat(r, &st);
    // A result of 2 is handled as a missing folder. Any other failure, or something there that is
    // not a folder, ends in ERR_NOT_A_DIRECTORY.
    if (rc == 2) {
      if (OsCreateDirectory(r, false) != 0) {
        YT_LOGE("CreateDirector(%s) fail : %s", r.c_str(), OsGetLastErr());
        return ERR_OS_IO;
      }
      // Stays false for a named target that already existed, so a failure further down does not
      // delete a folder that was there before.
      created_here = true;
    } else if (rc != 0 || st.type != OS_FILE_DIRECTORY) {
      YT_LOGE("(%s) is a file", r.c_str());
      return ERR_NOT_A_DIRECTORY;
    }
  } else {
    err_t err = GenBackupDstRoot(source_device_id, backup_id, &r);
    if (err != ERR_SUCCESS) {
      YT_LOGE("Create Tree for backup(%d) fail : %s", backup_id, ErrorString(err));
      return err;
    }
    created_here = true;
  }
  // The class name is needed because this Create hides the base one; the backup's id serves as the
  // tree's sync id.
  err_t err = Tree::Create(backup_id, r);
  if (err != ERR_SUCCESS) {
    if (created_here) OsDeleteDirectory(r);
    return err;
  }
  return ERR_SUCCESS;
}

}  // namespace yt
