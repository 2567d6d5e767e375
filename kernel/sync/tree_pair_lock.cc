#include "kernel/sync/tree_pair_lock.h"

#include <set>
#include <utility>

#include "kernel/runtime/os_lock.h"

namespace yt {

namespace {

struct PairSet {
  OsMutex mu;
  std::set<std::pair<int32_t, int32_t>> pairs;
  std::set<int32_t> gone;
};

PairSet& LockedPairs() {
  static PairSet* set = new PairSet();  // lives for the whole process
  return *set;
}

}  // namespace

bool TryLock(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  if (s.gone.count(local_tree_id) != 0) return false;
  return s.pairs.emplace(local_tree_id, remote_tree_id).second;
}

void Unlock(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  s.pairs.erase(std::make_pair(local_tree_id, remote_tree_id));
}

void SetTreeRootGone(int32_t local_tree_id, bool gone) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  if (gone) {
    s.gone.insert(local_tree_id);
  } else {
    s.gone.erase(local_tree_id);
  }
}

bool IsTreeRootGone(int32_t local_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  return s.gone.count(local_tree_id) != 0;
}

}  // namespace yt
