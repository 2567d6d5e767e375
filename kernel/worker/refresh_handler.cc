#include "kernel/worker/refresh_handler.h"

#include <mutex>
#include <set>

#include "kernel/status/event_notifier.h"
#include "kernel/monitor/fs_monitor.h"
#include "kernel/monitor/monitor.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/log.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/sync/tree_scan.h"

namespace yt {

namespace {

std::mutex g_unavailable_mutex;
std::set<int32_t>* g_unavailable = new std::set<int32_t>();

void SetUnavailable(int32_t tree_id, bool unavailable) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(g_unavailable_mutex);
    changed = unavailable ? g_unavailable->insert(tree_id).second : g_unavailable->erase(tree_id) != 0;
  }
  // The desktop shows the state on the sync's row: it re-reads on this.
  if (changed) EventNotifier::NotifySyncModify();
}

}  // namespace

bool IsTreeUnavailable(int32_t tree_id) {
  std::lock_guard<std::mutex> lock(g_unavailable_mutex);
  return g_unavailable->count(tree_id) != 0;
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

void RefreshHandler::RefreshTree(int32_t tree_id) {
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
  RefreshTask task(tree.uuid, tree.root, tree.id, type, IsIgnoredEntry);
  EventNotifier::NotifySyncStart(tree.sync_id);
  int32_t ret = task.Run();
  EventNotifier::NotifySyncFinish(tree.sync_id);
  SetUnavailable(tree_id, ret == kScanTreeUnavailable);
  if (ret == kScanTreeUnavailable) {
    YT_LOGW("Tree %s is not available: its unreadable rows stay, tried again later",
            tree.root.c_str());
  }
  monitor->SetRootGone(tree.root, task.root_unavailable());
  SetTreeRootGone(tree_id, task.root_unavailable());
  if ((was_gone || task.root_replaced()) && !task.root_unavailable()) {
    // The watch ended when the root went, or watches the folder under a
    // mount or the one moved away: the folder now at the root is watched
    // anew.
    YT_LOGI("Tree root %s is back", tree.root.c_str());
    err_t watched = monitor->AddWatchDir(tree.root);
    if (watched != ERR_SUCCESS) {
      YT_LOGW("AddWatchDir(%s) fail : %s", tree.root.c_str(), ErrorString(watched));
    }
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
