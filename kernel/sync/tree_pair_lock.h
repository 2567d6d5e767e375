// The process-wide set of tree pairs being worked on. A sync of a pair and an
// incoming transfer for the same pair must not run at once: whoever takes the
// pair first holds it until it unlocks it, everybody else gives up.
#ifndef YT_KERNEL_SYNC_TREE_PAIR_LOCK_H_
#define YT_KERNEL_SYNC_TREE_PAIR_LOCK_H_

#include <cstdint>

namespace yt {

// Takes the (local tree, remote tree) pair: true when it was free (the caller
// now holds it), false when somebody holds it already. The pair is ordered:
// (a, b) and (b, a) are different pairs. Any thread.
bool TryLock(int32_t local_tree_id, int32_t remote_tree_id);

// Gives the pair back; a pair not held is ignored. Any thread.
void Unlock(int32_t local_tree_id, int32_t remote_tree_id);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TREE_PAIR_LOCK_H_
