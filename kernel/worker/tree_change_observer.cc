#include "kernel/worker/tree_change_observer.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/runtime/log.h"
#include "kernel/status/tree_status.h"
#include "kernel/values/file_stat.h"
#include "kernel/sync/tree_scan.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/post/senders.h"

namespace yt {

namespace {

class TreeChangeTraverseVisitor : public ITreeTraverseVisitor {
 public:
  TreeChangeTraverseVisitor(std::set<int64_t>* pairs, std::set<int32_t>* trees)
      : pairs_(pairs), trees_(trees) {}
  void VisitTreePair(int32_t local_tree_id, int32_t other_tree_id) override {
    pairs_->insert(TreePairKey(local_tree_id, other_tree_id));
  }
  void VisitLocalTree(int32_t tree_id) override { trees_->insert(tree_id); }

 private:
  std::set<int64_t>* pairs_;
  std::set<int32_t>* trees_;
};

}  // namespace

void TreeChangeObserver::OnHandleChange(void*) {
  YT_LOGI("Tree table changed, reload from SQLite");
  uint64_t run = ++next_run_;
  std::set<int64_t> pairs;
  std::set<int32_t> trees;
  TreeChangeTraverseVisitor visitor(&pairs, &trees);
  TraverseTrees(&visitor);

  std::vector<int64_t> added_pairs;
  std::vector<int32_t> added_trees;
  std::vector<int32_t> removed_trees;
  {
    // A run that read the table later has already installed a newer view.
    std::lock_guard<std::mutex> lock(install_mutex_);
    if (run < installed_run_) return;
    installed_run_ = run;
    // The last comparison of a pair that is gone (a tree removed or
    // disabled, a sync left) no longer counts among its tree's changes.
    std::set<std::pair<int32_t, int32_t>> live;
    for (int64_t key : pairs) live.emplace(TreePairLocal(key), TreePairOther(key));
    TreeManager::GetInstance()->KeepOnlyPairs(live);
    ReplaceLiveTreePairs(std::move(pairs), &added_pairs);
    ReplaceLiveTrees(std::move(trees), &added_trees, &removed_trees);
  }

  for (int64_t key : added_pairs) IssueSync(TreePairLocal(key), TreePairOther(key));
  for (int32_t tree_id : added_trees) IssueRefresh(tree_id);
  for (int32_t tree_id : removed_trees) {
    // Transfers end before the database goes, so none writes into a tree
    // that is being removed.
    if (ITransferServer* transfer = transfer_.load()) transfer->CancelTree(tree_id);
    std::string uuid;
    Selection removed("%s = %d AND %s = %d", "id", tree_id, "status", 2);
    if (!GetContentResolver()->QueryStringBySelection(TreeUri(), "uuid", &uuid, &removed)) {
      continue;  // disabled, not removed: the database stays
    }
    if (!GetContentResolver()->DelProvider(TreeProviderAuthority(uuid), true)) {
      YT_LOGW("DelTreeProvider(%s) fail", uuid.c_str());
    }
    ForgetRootIdentity(uuid);
  }
}

void TreeChangeObserver::OnAbortInit() {
  OnHandleChange(nullptr);
  // Taken up twice without a release, it still runs once per change.
  GetContentResolver()->UnregisterContentObserver(TreeUri(), this);
  GetContentResolver()->RegisterContentObserver(TreeUri(), false, this);
}

void TreeChangeObserver::OnAbortUninit() {
  GetContentResolver()->UnregisterContentObserver(TreeUri(), this);
}

void InstallTreeChangeObserver(ITransferServer* transfer) {
  static TreeChangeObserver* observer = new TreeChangeObserver(nullptr);  // lives until exit
  observer->SetTransferServer(transfer);
  SetAbortStateHooks(observer);
}

}  // namespace yt
