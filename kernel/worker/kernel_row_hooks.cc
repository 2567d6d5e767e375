/*
 * Passes each hook call on to a sender, the folder monitor, the abort state or the sync-list
 * cache, adding a check or a lookup where the call needs one.
 */
#include "kernel/worker/kernel_row_hooks.h"

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/status/sync_list.h"
#include "kernel/monitor/monitor.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/log.h"
#include "kernel/post/senders.h"

namespace yt {

KernelRowHooks* KernelRowHooks::GetInstance() {
  static KernelRowHooks hooks;
  return &hooks;
}

// The yt:: prefix picks the free function; without it the method would call itself without end.
void KernelRowHooks::IssueRefreshOfSync(int32_t sync_id) { yt::IssueRefreshOfSync(sync_id); }

void KernelRowHooks::OnDeviceOnline(int32_t device_id) {
  if (IsAborted()) return;
  IssueSyncWithDevice(device_id);
}

void KernelRowHooks::IssueDiscoverPeerErase(int32_t device_id) {
  // The port is read from the Device row, so this must run while that row still exists.
  int32_t port =
      GetContentResolver()->QueryInt(DeviceUri(), "route_port", -1, "%s = %d", "id", device_id);
  if (port == -1) return;  // no such device: nothing to forget
  yt::IssueDiscoverPeerErase(device_id, port);
}

void KernelRowHooks::OnLocalTreeRemoved(int32_t tree_id, const std::string& root) {
  // A failed unwatch is at most logged, so the sync list is dropped in either case.
  err_t err = DelWatchDir(root);
  if (err != ERR_SUCCESS && err != ERR_NOT_STARTUP) {
    YT_LOGW("DelWatchDir(%s) fail : %s", root.c_str(), ErrorString(err));
  }
  SyncList::DelForTree(tree_id);
}

err_t KernelRowHooks::DelWatchDir(const std::string& root) {
  return Monitor::GetInstance()->DelWatchDir(root);
}

void KernelRowHooks::AbortUninit() { yt::AbortUninit(); }

void KernelRowHooks::AbortInit() { yt::AbortInit(); }

void KernelRowHooks::ClearSyncListCache() { SyncList::ClearCache(); }

}  // namespace yt
