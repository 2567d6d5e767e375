// What the row operations ask of the rest of the kernel (requests to the
// router, the folder monitor, the abort state, the sync-list cache). The
// kernel installs its implementation at start-up; until then every hook does
// nothing, which is also what the tests of the row operations rely on.
#ifndef YT_KERNEL_ROWS_ROW_HOOKS_H_
#define YT_KERNEL_ROWS_ROW_HOOKS_H_

#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"

namespace yt {

class IRowHooks {
 public:
  virtual ~IRowHooks() {}
  // Posts a refresh of every normal tree of the sync.
  virtual void IssueRefreshOfSync(int32_t sync_id) {}
  // The device (not this one) was stored as online after being offline or
  // unknown, its trees stored with it: its pairs are synced now rather than
  // at the next periodic sync.
  virtual void OnDeviceOnline(int32_t device_id) {}
  // Posts the request that makes discovery forget the device's addresses.
  virtual void IssueDiscoverPeerErase(int32_t device_id) {}
  // A local tree stops being live: its watch and its sync list go.
  virtual void OnLocalTreeRemoved(int32_t tree_id, const std::string& root) {}
  // Stops watching a local tree's root: 0, 1 when the monitor is not
  // running, else an error code.
  virtual err_t DelWatchDir(const std::string& root) { return ERR_NOT_STARTUP; }
  // Releases and takes up again the abort state (live trees and pairs).
  virtual void AbortUninit() {}
  virtual void AbortInit() {}
  // Empties the cache of per-tree sync lists.
  virtual void ClearSyncListCache() {}
};

// Installs the hooks (null restores the do-nothing set). Not owned.
void SetRowHooks(IRowHooks* hooks);
// Never null.
IRowHooks* GetRowHooks();

}  // namespace yt

#endif  // YT_KERNEL_ROWS_ROW_HOOKS_H_
