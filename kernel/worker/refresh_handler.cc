#include "kernel/worker/refresh_handler.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/status/event_notifier.h"
#include "kernel/status/tree_status.h"
#include "kernel/monitor/fs_monitor.h"
#include "kernel/monitor/monitor.h"
#include "kernel/post/senders.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/log.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_fs_kind.h"
#include "kernel/runtime/os_process.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/sync/tree_scan.h"

namespace yt {

namespace {

std::mutex g_unavailable_mutex;
std::set<int32_t>* g_unavailable = new std::set<int32_t>();
// Trees whose last refresh could not read some folders below the root, and
// how many.
std::map<int32_t, int32_t>* g_unreadable = new std::map<int32_t, int32_t>();

// Local trees whose next refresh is followed by the user's sync of them.
std::mutex g_sync_after_mutex;
std::set<int32_t>* g_sync_after = new std::set<int32_t>();

// Local trees whose folder lies on a file system that may change without
// a change event, as their last refresh found.
std::mutex g_missing_events_mutex;
std::set<int32_t>* g_missing_events = new std::set<int32_t>();
std::atomic<bool (*)(const std::string&)> g_misses_for_test{nullptr};

void SetMissesEvents(int32_t tree_id, bool misses) {
  std::lock_guard<std::mutex> lock(g_missing_events_mutex);
  if (misses) {
    if (g_missing_events->insert(tree_id).second) {
      YT_LOGI("Tree(%d) lies on a file system that may change without events: read every few "
              "minutes",
              tree_id);
    }
  } else {
    g_missing_events->erase(tree_id);
  }
}

bool TakeSyncAfterRefresh(int32_t tree_id) {
  std::lock_guard<std::mutex> lock(g_sync_after_mutex);
  return g_sync_after->erase(tree_id) != 0;
}

void SetUnavailable(int32_t tree_id, bool unavailable, int32_t unreadable_folders = 0) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(g_unavailable_mutex);
    changed = unavailable ? g_unavailable->insert(tree_id).second : g_unavailable->erase(tree_id) != 0;
    int32_t before = 0;
    auto it = g_unreadable->find(tree_id);
    if (it != g_unreadable->end()) before = it->second;
    if (unreadable_folders > 0) {
      (*g_unreadable)[tree_id] = unreadable_folders;
    } else if (it != g_unreadable->end()) {
      g_unreadable->erase(it);
    }
    changed = changed || before != unreadable_folders;
  }
  // The desktop shows the state on the sync's row: it re-reads on this.
  if (changed) EventNotifier::NotifySyncModify();
}

// True when the folder at the tree's root path is the one its refreshes
// took last (or none was taken yet).
bool IsTheTreesOwnFolder(const TreeRow& tree) {
  RootIdentity now, known;
  if (StatTreeRoot(tree.root, &now) != 0) return false;
  return !ReadRootIdentity(tree.uuid, tree.root, &known) || known == now;
}

void WatchRoot(Monitor* monitor, const std::string& root) {
  err_t watched = monitor->AddWatchDir(root);
  if (watched != ERR_SUCCESS) {
    YT_LOGW("AddWatchDir(%s) fail : %s", root.c_str(), ErrorString(watched));
  }
}

}  // namespace

bool IsTreeUnavailable(int32_t tree_id) {
  std::lock_guard<std::mutex> lock(g_unavailable_mutex);
  return g_unavailable->count(tree_id) != 0;
}

int32_t UnreadableFolders(int32_t tree_id) {
  std::lock_guard<std::mutex> lock(g_unavailable_mutex);
  auto it = g_unreadable->find(tree_id);
  return it == g_unreadable->end() ? 0 : it->second;
}

int32_t GetTreeScanType(const TreeRow& tree) {
  if (tree.backup_type == TREE_BACKUP_DST) return SCAN_BACKUP_TARGET;
  int32_t perm = GetSyncPermById(tree.sync_id);
  if (perm == -1) {
    YT_LOGE("Noent Sync(%d)", tree.sync_id);
    return -1;
  }
  return perm == SYNC_PERM_RDONLY ? SCAN_READ_ONLY : SCAN_NORMAL;
}

namespace {

// The normal trees of a sync that its local trees sync with (every one but
// a disabled local tree), and of them the enabled local trees.
std::vector<int32_t> SyncPartners(int32_t sync_id, std::vector<int32_t>* locals = nullptr) {
  const char* const cols[] = {"id", "device_id", "is_enabled"};
  Selection sel("%s = %d AND %s = %d", "sync_id", sync_id, "status", 1);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), cols, 3, &sel, "id");
  std::vector<int32_t> all;
  while (c->MoveToNext()) {
    const int32_t id = c->GetInt(0);
    if (c->GetInt(1) == 0) {
      if (c->GetInt(2) == 0) continue;
      if (locals != nullptr) locals->push_back(id);
    }
    all.push_back(id);
  }
  return all;
}

}  // namespace

void IssueUserSyncOfSync(int32_t sync_id) {
  std::vector<int32_t> locals;
  const std::vector<int32_t> all = SyncPartners(sync_id, &locals);
  for (int32_t local : locals) {
    for (int32_t other : all) {
      if (other != local) ClearTreePairAbort(local, other);
    }
    // Taken by the refresh that starts after this: one running now may
    // have passed the change already.
    {
      std::lock_guard<std::mutex> lock(g_sync_after_mutex);
      g_sync_after->insert(local);
    }
    IssueRefresh(local);
  }
}

void SetFolderMissesEventsForTest(bool (*misses)(const std::string& root)) {
  g_misses_for_test.store(misses);
}

void IssueRefreshOfTreesMissingEvents() {
  std::vector<int32_t> ids;
  {
    std::lock_guard<std::mutex> lock(g_missing_events_mutex);
    ids.assign(g_missing_events->begin(), g_missing_events->end());
  }
  for (int32_t id : ids) {
    TreeRow tree;
    if (!GetTreeRowById(id, &tree) || !tree.IsNormal() || !tree.IsLocal()) {
      SetMissesEvents(id, false);
      continue;
    }
    IssueRefresh(id);
  }
}

void IssueRefreshOfShortTrees() {
  int64_t free_bytes = 0;
  if (OsFolderFreeBytes(Config::GetHomeDir(), &free_bytes) != 0 || free_bytes == 0) return;
  const char* const cols[] = {"id", "uuid"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(TreeUri(), cols, 2, "status = 1 AND device_id = 0");
  std::vector<int32_t> ids;
  while (c->MoveToNext()) {
    const char* uuid = c->GetString(1);
    if (uuid != nullptr && IsTreeIndexShort(uuid)) ids.push_back(c->GetInt(0));
  }
  c.reset();
  for (int32_t id : ids) {
    YT_LOGI("Tree(%d) index is short and the data folder has room: it is read again", id);
    IssueRefresh(id);
  }
}

void RefreshHandler::RefreshTree(int32_t tree_id) {
  const bool then_sync = TakeSyncAfterRefresh(tree_id);
  RefreshTreeNow(tree_id);
  if (!then_sync) return;
  TreeRow tree;
  if (!GetTreeRowById(tree_id, &tree) || !tree.IsNormal() || !tree.IsLocal() || !tree.is_enabled) {
    return;
  }
  for (int32_t other : SyncPartners(tree.sync_id)) {
    if (other != tree_id) IssueSync(tree_id, other, true);
  }
}

void RefreshHandler::RefreshTreeNow(int32_t tree_id) {
  TreeRow tree;
  if (!GetTreeRowById(tree_id, &tree) || !tree.IsNormal() || !tree.IsLocal()) return;
  YT_LOGI("Start RefreshTask(%s)", tree.root.c_str());
  int32_t type = GetTreeScanType(tree);
  if (type == -1) {
    YT_LOGE("ReadFsTask::GetType() fail");
    return;
  }
  Monitor* monitor = Monitor::GetInstance();
  bool was_gone = monitor->IsRootGone(tree.root);
  if (!OsDirExistsString(tree.root)) {
    // Unplugged disks and unmounted shares look like this too: nothing is
    // deleted on their account.
    YT_LOGW("Tree root %s is not available: nothing removed, tried again at the next refresh",
            tree.root.c_str());
    SetUnavailable(tree_id, true);
    monitor->SetRootGone(tree.root, true);
    SetTreeRootGone(tree_id, true);
    return;
  }
  // The watch ended when the root went, or watches the folder under a mount
  // or the one moved away: the folder now at the root is watched anew. It
  // is watched before it is read, when it is the tree's own folder, so that
  // what changes in it after the walk has passed is still reported: a watch
  // started after the walk would miss every change made in between, until
  // the periodic refresh. A folder that is not the tree's is left as it is
  // (this is tried again every few seconds while the root is away).
  bool watched_first = false;
  if (was_gone && IsTheTreesOwnFolder(tree)) {
    YT_LOGI("Tree root %s is back", tree.root.c_str());
    WatchRoot(monitor, tree.root);
    watched_first = true;
  }
  RefreshTask task(tree.uuid, tree.root, tree.id, type, IsIgnoredEntry);
  // A read with every write taken makes an index the disk had refused
  // writes of whole again.
  const uint64_t refused = TreeWritesRefused(tree.uuid);
  EventNotifier::NotifySyncStart(tree.sync_id);
  TreeManager::GetInstance()->BeginScan(tree_id);
  int32_t ret = task.Run();
  TreeManager::GetInstance()->EndScan(tree_id);
  EventNotifier::NotifySyncFinish(tree.sync_id);
  if (ret == 0 && !task.root_unavailable()) EndTreeIndexShort(tree.uuid, refused);
  // On the worker's thread: a file system that does not answer holds up
  // this refresh, never a timer.
  if (!task.root_unavailable()) {
    bool (*misses)(const std::string&) = g_misses_for_test.load();
    SetMissesEvents(tree_id, misses != nullptr ? misses(tree.root) : OsFolderMissesEvents(tree.root));
  }
  // Folders below the root that cannot be read (no rights, a disk's
  // lost+found) keep their rows and are counted; only a root that cannot be
  // used makes the tree unavailable.
  const bool unavailable = ret == kScanTreeUnavailable && task.root_unavailable();
  const int32_t unreadable =
      ret == kScanTreeUnavailable && !unavailable ? task.unreadable_folders() : 0;
  SetUnavailable(tree_id, unavailable, unreadable);
  if (unavailable) {
    YT_LOGW("Tree %s is not available: its rows stay, tried again later", tree.root.c_str());
  } else if (unreadable > 0) {
    YT_LOGW("Tree %s: %d folders cannot be read, their rows stay", tree.root.c_str(),
            unreadable);
  }
  monitor->SetRootGone(tree.root, task.root_unavailable());
  SetTreeRootGone(tree_id, task.root_unavailable());
  if ((was_gone || task.root_replaced()) && !task.root_unavailable() && !watched_first) {
    // Another folder than before was taken for the root, which this walk
    // alone could tell: it is watched now, and read once more, for what
    // changed between this walk and the watch.
    YT_LOGI("Tree root %s is back", tree.root.c_str());
    WatchRoot(monitor, tree.root);
    IssueRefresh(tree_id);
  }
  YT_LOGI("End RefreshTask(%s)", tree.root.c_str());
  // A scan of many files leaves its buffers on the heap's free lists.
  OsReleaseFreeMemory();
}

err_t RefreshHandler::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  int32_t tree_id = body_.tree_id();
  RefreshTree(tree_id);
  RefreshResponse reply;
  reply.body().set_tree_id(tree_id);
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

}  // namespace yt
