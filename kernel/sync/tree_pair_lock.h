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

// Gives the pair back; a pair not held is ignored. Any thread. When a
// TryLock of the pair was refused while it was held, the released hook is
// called (on this thread, outside the lock).
void Unlock(int32_t local_tree_id, int32_t remote_tree_id);

// Whether somebody holds the pair now.
bool IsLocked(int32_t local_tree_id, int32_t remote_tree_id);

// Called with a pair given back after somebody was refused it; null: none.
typedef void (*PairReleasedHook)(int32_t local_tree_id, int32_t remote_tree_id);
void SetPairReleasedHook(PairReleasedHook hook);

// A local tree whose root cannot be used (gone, or an empty mount point) is
// neither synced nor written to: what would land in the folder under a
// mount, or in a folder made anew, would be taken for the tree and later
// missed as deleted. While marked, TryLock refuses every pair of it. The
// refresh marks and clears it; the kernel marks every tree at start-up
// until its first refresh has looked. Any thread.
void SetTreeRootGone(int32_t local_tree_id, bool gone);
bool IsTreeRootGone(int32_t local_tree_id);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TREE_PAIR_LOCK_H_
