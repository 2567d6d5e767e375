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
  // Held pairs somebody was refused.
  std::set<std::pair<int32_t, int32_t>> wanted;
  PairReleasedHook hook = nullptr;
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
  if (s.pairs.emplace(local_tree_id, remote_tree_id).second) return true;
  s.wanted.emplace(local_tree_id, remote_tree_id);
  return false;
}

void Unlock(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  PairReleasedHook hook = nullptr;
  {
    MutexAuto guard(&s.mu);
    std::pair<int32_t, int32_t> key(local_tree_id, remote_tree_id);
    if (s.pairs.erase(key) == 0) return;
    if (s.wanted.erase(key) != 0) hook = s.hook;
  }
  if (hook != nullptr) hook(local_tree_id, remote_tree_id);
}

bool IsLocked(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  return s.pairs.count(std::make_pair(local_tree_id, remote_tree_id)) != 0;
}

void SetPairReleasedHook(PairReleasedHook hook) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  s.hook = hook;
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
