// Keeps the abort state's live trees and live tree pairs in step with the
// Tree table, and starts what a change implies: a refresh of every tree that
// became live, a sync of every pair that became live, and for every tree
// that stopped being live the end of its transfers and, when its row is
// marked removed, the removal of its database.
//
// It runs on the thread that changed the table, after the change. Runs on
// two threads at once each read the table and the later reader's view wins.
#ifndef YT_KERNEL_WORKER_TREE_CHANGE_OBSERVER_H_
#define YT_KERNEL_WORKER_TREE_CHANGE_OBSERVER_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kernel/database/content_provider.h"
#include "kernel/runtime/abort_flag.h"

namespace yt {

class ITransferServer;

class TreeChangeObserver : public ContentObserver, public IAbortStateHooks {
 public:
  // transfer: whose CancelTree ends a tree's transfers (null: none).
  explicit TreeChangeObserver(ITransferServer* transfer) : transfer_(transfer) {}
  void SetTransferServer(ITransferServer* transfer) { transfer_.store(transfer); }

  void OnHandleChange(void* argument) override;
  // Recomputes once, then follows the Tree table.
  void OnAbortInit() override;
  void OnAbortUninit() override;

 private:
  std::atomic<ITransferServer*> transfer_;
  std::atomic<uint64_t> next_run_{0};
  std::mutex install_mutex_;
  uint64_t installed_run_ = 0;  // under install_mutex_
};

// Makes the process-wide observer the abort state's hooks, so AbortInit and
// AbortUninit take it up and release it. Called by the kernel's start-up
// before AbortInit; a later call only changes the transfer server.
void InstallTreeChangeObserver(ITransferServer* transfer);

}  // namespace yt

#endif  // YT_KERNEL_WORKER_TREE_CHANGE_OBSERVER_H_
