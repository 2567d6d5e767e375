/*
 * Keeps one process-wide exit flag and two sets of live ids, in which absence means aborted, so
 * every tree and pair counts as aborted until something fills the sets. Pollers read the flag
 * without a lock and look up a set under that set's own mutex. The Replace functions swap in a
 * whole recomputed set, while AbortTreePair and ClearTreePairAbort edit a single pair in between.
 * The hooks run with neither mutex held, so they can call back into these functions.
 */
#include "kernel/runtime/abort_flag.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

namespace yt {

namespace {

std::atomic<bool> g_aborted{false};
std::atomic<IAbortStateHooks*> g_hooks{nullptr};

// Function-local statics: the abort state may be polled from the
// constructors and destructors of other static objects.
struct LiveSets {
  std::mutex pair_mutex;
  std::set<int64_t> pairs;
  std::mutex tree_mutex;
  std::set<int32_t> trees;
};

LiveSets& Sets() {
  static LiveSets* sets = new LiveSets();  // never destroyed: polled until exit
  return *sets;
}

}  // namespace

// Relaxed order covers the flag alone: a caller that sees true cannot assume it also sees other
// data written before SetAborted.
bool IsAborted() { return g_aborted.load(std::memory_order_relaxed); }

void SetAborted(bool aborted) { g_aborted.store(aborted, std::memory_order_relaxed); }

void SetAbortStateHooks(IAbortStateHooks* hooks) { g_hooks.store(hooks); }

void AbortInit() {
  SetAborted(false);
  IAbortStateHooks* hooks = g_hooks.load();
  if (hooks != nullptr) hooks->OnAbortInit();
}

void AbortUninit() {
  // The hooks stop first; a recomputation arriving after the clear would fill the sets again.
  IAbortStateHooks* hooks = g_hooks.load();
  if (hooks != nullptr) hooks->OnAbortUninit();
  LiveSets& s = Sets();
  // No other function here holds both mutexes at once, so this order cannot deadlock with them.
  std::lock_guard<std::mutex> pair_lock(s.pair_mutex);
  std::lock_guard<std::mutex> tree_lock(s.tree_mutex);
  s.pairs.clear();
  s.trees.clear();
}

int64_t TreePairKey(int32_t local_tree_id, int32_t other_tree_id) {
  // Going through uint32_t keeps a negative local id from spreading its sign bits, and the shift
  // is done unsigned.
  uint64_t high = static_cast<uint64_t>(static_cast<uint32_t>(local_tree_id)) << 32;
  return static_cast<int64_t>(high) + static_cast<int64_t>(other_tree_id);
}

int32_t TreePairOther(int64_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key)); }

int32_t TreePairLocal(int64_t key) {
  // Undo the signed addition of the other id before taking the high half.
  int64_t high = key - static_cast<int64_t>(TreePairOther(key));
  // For (3, -1) the key is 0x2FFFFFFFF, whose high half reads 2; taking away -1 gives 0x300000000
  // and the local id 3.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(high) >> 32));
}

bool IsTreeAborted(int32_t tree_id) {
  LiveSets& s = Sets();
  std::lock_guard<std::mutex> lock(s.tree_mutex);
  return s.trees.count(tree_id) == 0;
}

bool IsTreePairAborted(int32_t local_tree_id, int32_t other_tree_id) {
  LiveSets& s = Sets();
  int64_t key = TreePairKey(local_tree_id, other_tree_id);
  std::lock_guard<std::mutex> lock(s.pair_mutex);
  return s.pairs.count(key) == 0;
}

void AbortTreePair(int32_t local_tree_id, int32_t other_tree_id) {
  LiveSets& s = Sets();
  int64_t key = TreePairKey(local_tree_id, other_tree_id);
  std::lock_guard<std::mutex> lock(s.pair_mutex);
  s.pairs.erase(key);
}

void ClearTreePairAbort(int32_t local_tree_id, int32_t other_tree_id) {
  LiveSets& s = Sets();
  int64_t key = TreePairKey(local_tree_id, other_tree_id);
  std::lock_guard<std::mutex> lock(s.pair_mutex);
  s.pairs.insert(key);
}

void ReplaceLiveTreePairs(std::set<int64_t> pairs, std::vector<int64_t>* added) {
  LiveSets& s = Sets();
  std::lock_guard<std::mutex> lock(s.pair_mutex);
  if (added != nullptr) {
    added->clear();
    std::set_difference(pairs.begin(), pairs.end(), s.pairs.begin(), s.pairs.end(),
                        std::back_inserter(*added));
  }
  // The differences need the old set, so the swap comes last. The old contents now sit in the
  // parameter, which is destroyed after the lock is released.
  s.pairs.swap(pairs);
}

void ReplaceLiveTrees(std::set<int32_t> trees, std::vector<int32_t>* added,
                      std::vector<int32_t>* removed) {
  LiveSets& s = Sets();
  std::lock_guard<std::mutex> lock(s.tree_mutex);
  if (added != nullptr) {
    added->clear();
    std::set_difference(trees.begin(), trees.end(), s.trees.begin(), s.trees.end(),
                        std::back_inserter(*added));
  }
  if (removed != nullptr) {
    removed->clear();
    std::set_difference(s.trees.begin(), s.trees.end(), trees.begin(), trees.end(),
                        std::back_inserter(*removed));
  }
  s.trees.swap(trees);
}

std::set<int32_t> LiveTrees() {
  LiveSets& s = Sets();
  std::lock_guard<std::mutex> lock(s.tree_mutex);
  return s.trees;
}

std::set<int64_t> LiveTreePairs() {
  LiveSets& s = Sets();
  std::lock_guard<std::mutex> lock(s.pair_mutex);
  return s.pairs;
}

}  // namespace yt
