/*
 * Recounts transfers by walking the tree pairs with a visitor that gives each pair its own
 * short-lived SyncUpdater.
 */
#include "kernel/worker/tree_pair_status.h"

#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/log.h"
#include "kernel/values/file_stat.h"
#include "kernel/sync_task/sync_updater.h"

namespace yt {

namespace {

class UpdateTreePairStatusTraverseVisitor : public ITreeTraverseVisitor {
 public:
  void VisitTreePair(int32_t local_tree_id, int32_t other_tree_id) override {
    // Tested per pair: the visitor cannot stop the traversal, so after an abort the remaining
    // visits simply return.
    if (IsAborted()) return;
    SyncUpdater updater(local_tree_id, other_tree_id);
    if (!updater.Initialize()) {
      YT_LOGE("SyncUpdater::Initialize fail");
      return;
    }
    // No device: the task is computed and counted, never run.
    updater.ComputeSyncFileTask(nullptr, nullptr);
  }
};

}  // namespace

void UpdateAllTreePairStatus() {
  UpdateTreePairStatusTraverseVisitor visitor;
  TraverseTrees(&visitor);
}

}  // namespace yt
