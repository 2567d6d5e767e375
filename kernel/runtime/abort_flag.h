// The kernel's abort state: the process-wide exit flag, and the sets of live
// trees and live tree pairs. Long work (scans, hashing, syncs, transfers,
// receives with a time-out) polls these and stops early; a tree or pair that
// is not live counts as aborted.
//
// The sets follow the Tree table. The code that watches that table (the tree
// change observer) installs itself with SetAbortStateHooks; AbortInit and
// AbortUninit then take it up and release it. Without hooks the sets only
// change through the functions below.
#ifndef YT_KERNEL_RUNTIME_ABORT_FLAG_H_
#define YT_KERNEL_RUNTIME_ABORT_FLAG_H_

#include <cstdint>
#include <set>
#include <vector>

namespace yt {

// The exit flag. Read without a lock: a loop may run one more step after it
// was set.
bool IsAborted();
void SetAborted(bool aborted = true);

// What AbortInit and AbortUninit run besides their own work.
class IAbortStateHooks {
 public:
  virtual ~IAbortStateHooks() {}
  // Recompute the live sets once, then follow the Tree table.
  virtual void OnAbortInit() = 0;
  // Stop following the Tree table.
  virtual void OnAbortUninit() = 0;
};
// Null removes them. Not owned; must outlive its installation.
void SetAbortStateHooks(IAbortStateHooks* hooks);

// Clears the exit flag, then runs the hooks' OnAbortInit.
void AbortInit();
// Runs the hooks' OnAbortUninit, then empties the live pairs and the live
// trees.
void AbortUninit();

// True when the tree is not among the live trees.
bool IsTreeAborted(int32_t tree_id);
// True when the pair (a local tree and another tree of its sync) is not live.
bool IsTreePairAborted(int32_t local_tree_id, int32_t other_tree_id);
// Takes a pair out of, or puts it back into, the live pairs until the next
// recomputation.
void AbortTreePair(int32_t local_tree_id, int32_t other_tree_id);
void ClearTreePairAbort(int32_t local_tree_id, int32_t other_tree_id);

// The key of a pair in the live set: the local id in the high 32 bits plus
// the other id as a signed 32-bit value.
int64_t TreePairKey(int32_t local_tree_id, int32_t other_tree_id);
int32_t TreePairLocal(int64_t key);
int32_t TreePairOther(int64_t key);

// Replace the live sets with a recomputed one and report the difference, in
// ascending order. Either out pointer may be null.
void ReplaceLiveTreePairs(std::set<int64_t> pairs, std::vector<int64_t>* added);
void ReplaceLiveTrees(std::set<int32_t> trees, std::vector<int32_t>* added,
                      std::vector<int32_t>* removed);

// Copies, for tests and diagnostics.
std::set<int32_t> LiveTrees();
std::set<int64_t> LiveTreePairs();

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_ABORT_FLAG_H_
