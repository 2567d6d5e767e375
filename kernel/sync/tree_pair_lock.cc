#include "kernel/sync/tree_pair_lock.h"

#include <mutex>
#include <set>
#include <utility>

namespace yt {

namespace {

struct PairSet {
  std::mutex mu;
  std::set<std::pair<int32_t, int32_t>> pairs;
};

PairSet& LockedPairs() {
  static PairSet* set = new PairSet();  // lives for the whole process
  return *set;
}

}  // namespace

bool TryLock(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  std::lock_guard<std::mutex> guard(s.mu);
  return s.pairs.emplace(local_tree_id, remote_tree_id).second;
}

void Unlock(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  std::lock_guard<std::mutex> guard(s.mu);
  s.pairs.erase(std::make_pair(local_tree_id, remote_tree_id));
}

}  // namespace yt
