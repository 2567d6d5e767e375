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

// The pair's other device asked for its data (GET) while the pair was
// held here, and was refused. A sync holding the pair that has nothing to
// pull yields to it (the other device's sync fetches what this one would
// push): TakeGetRefused tells whether such a refusal was noted since the
// pair was last taken, and forgets it. Any thread.
void NoteGetRefused(int32_t local_tree_id, int32_t remote_tree_id);
bool TakeGetRefused(int32_t local_tree_id, int32_t remote_tree_id);
// Whether such a refusal was noted, without forgetting it.
bool IsGetRefused(int32_t local_tree_id, int32_t remote_tree_id);
// The same for the other device's PUT: a sync holding the pair that was
// itself refused while pulling tries again first (the other device's sync
// only pushes, and lets the pull go first).
void NotePutRefused(int32_t local_tree_id, int32_t remote_tree_id);
bool TakePutRefused(int32_t local_tree_id, int32_t remote_tree_id);

// Whether somebody holds the pair now.
bool IsLocked(int32_t local_tree_id, int32_t remote_tree_id);

// Called with a pair given back after somebody was refused it; null: none.
typedef void (*PairReleasedHook)(int32_t local_tree_id, int32_t remote_tree_id);
void SetPairReleasedHook(PairReleasedHook hook);

// A pair whose other device fetched data from this one: the other tree's
// rows have changed by that, and this device's copy of them is behind until
// it asks. The data port notes the pair as it sends (local tree: the one
// read from); the next find of that tree from the other tree's device takes
// the note (that device asks once its fetch is over) and hands the pair to
// the catch-up hook, which syncs it once the pair has been quiet a while,
// so this device's copy is current before a change of its own has to wait
// for a pull of every row the fetch changed. At most kMaxServedPairs pairs
// are noted; more are left out. Any thread.
constexpr int kMaxServedPairs = 4096;
void NotePairServed(int32_t local_tree_id, int32_t remote_tree_id);
// When the pair was last noted (OsMonotonicMs), 0 when never.
int64_t LastPairServedMs(int32_t local_tree_id, int32_t remote_tree_id);
// Takes the pair's note: true when it was noted since the last take, and
// the catch-up hook, when set, is then called (on this thread, outside the
// lock).
bool TakePairServed(int32_t local_tree_id, int32_t remote_tree_id);
typedef void (*PairCatchUpHook)(int32_t local_tree_id, int32_t remote_tree_id);
void SetPairCatchUpHook(PairCatchUpHook hook);

// A find of the local tree's rows answered to the other tree's device: it
// is reading them, page by page, for its pull; rows: how many the page
// held. A device reads until a page comes back empty: such a page says its
// sync has read every row, before its comparison and again at its end,
// after what it moved. At most kMaxServedPairs pairs are noted; more are
// left out. Any thread.
void NotePairFound(int32_t local_tree_id, int32_t remote_tree_id, int32_t rows);
// When the pair was last noted so (OsMonotonicMs), 0 when never.
int64_t LastPairFoundMs(int32_t local_tree_id, int32_t remote_tree_id);

// Whether the other tree's device syncs the pair at now_ms (OsMonotonicMs):
// it read the local tree's rows or fetched data from it within the last
// kPeerSyncingMs, and has not read every row since. The lapse ends the mark
// of a device that stopped without its last read. Any thread.
bool PeerSyncsPair(int32_t local_tree_id, int32_t remote_tree_id, int64_t now_ms);
// Forgets every served and found note (tests that reuse tree ids).
void ForgetPairNotesForTest();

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
