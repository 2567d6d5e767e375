// What a local tree needs of the rest of the kernel besides its database:
// the folder watch, the sync list, and the requests it posts to the router.
// The watch is the process-wide monitor's. The kernel installs the other
// steps at start-up; until then they do nothing and succeed.
#ifndef YT_KERNEL_FACADE_DOMAIN_TREE_MODULES_H_
#define YT_KERNEL_FACADE_DOMAIN_TREE_MODULES_H_

#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"

namespace yt {

class ITreeModuleHooks {
 public:
  virtual ~ITreeModuleHooks() {}
  // The sync list of a tree: a white list, or for a backup tree the null
  // list that lets everything through.
  virtual err_t InitSyncList(int32_t tree_id, bool null_list) { return ERR_SUCCESS; }
  virtual err_t DelSyncList(int32_t tree_id) { return ERR_SUCCESS; }
  // A sync of the local tree with every other normal tree of its sync, when
  // the tree is enabled and normal.
  virtual void IssueSyncOfLocalTree(int32_t sync_id, int32_t tree_id) {}
  // A refresh (full scan) of a tree.
  virtual void IssueRefresh(int32_t tree_id) {}
  // This device's description, pushed to one device.
  virtual void IssuePushDeviceMeta(int32_t device_id) {}
};

// Null restores the do-nothing set. Not owned.
void SetTreeModuleHooks(ITreeModuleHooks* hooks);
ITreeModuleHooks* GetTreeModuleHooks();

// Watch and stop watching a tree root (the process-wide monitor).
err_t WatchTreeRoot(const std::string& root);
err_t UnwatchTreeRoot(const std::string& root);

}  // namespace yt

#endif  // YT_KERNEL_FACADE_DOMAIN_TREE_MODULES_H_
