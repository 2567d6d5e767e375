// What the row operations ask of the rest of the kernel, done by the kernel's
// own parts: the senders, the folder monitor, the abort state and the
// sync-list cache. The kernel's start-up installs it with SetRowHooks.
#ifndef YT_KERNEL_WORKER_KERNEL_ROW_HOOKS_H_
#define YT_KERNEL_WORKER_KERNEL_ROW_HOOKS_H_

#include <cstdint>
#include <string>

#include "kernel/rows/row_hooks.h"

namespace yt {

class KernelRowHooks : public IRowHooks {
 public:
  static KernelRowHooks* GetInstance();

  void IssueRefreshOfSync(int32_t sync_id) override;
  // Posts a sync of every local tree with each normal tree of the device.
  void OnDeviceOnline(int32_t device_id) override;
  // Erases the device's addresses at its route port.
  void IssueDiscoverPeerErase(int32_t device_id) override;
  // Stops the watch of the root and drops the tree's sync list.
  void OnLocalTreeRemoved(int32_t tree_id, const std::string& root) override;
  err_t DelWatchDir(const std::string& root) override;
  void AbortUninit() override;
  void AbortInit() override;
  void ClearSyncListCache() override;
};

}  // namespace yt

#endif  // YT_KERNEL_WORKER_KERNEL_ROW_HOOKS_H_
