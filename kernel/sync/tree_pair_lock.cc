#include "kernel/sync/tree_pair_lock.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_time.h"
#include "kernel/values/records.h"

namespace yt {

namespace {

struct PairSet {
  OsMutex mu;
  std::set<std::pair<int32_t, int32_t>> pairs;
  std::set<int32_t> gone;
  // Held pairs somebody was refused.
  std::set<std::pair<int32_t, int32_t>> wanted;
  // Held pairs whose other device's GET was refused (see NoteGetRefused).
  std::set<std::pair<int32_t, int32_t>> get_refused;
  // Held pairs whose other device's PUT was refused (see NotePutRefused).
  std::set<std::pair<int32_t, int32_t>> put_refused;
  PairReleasedHook hook = nullptr;
  // Pairs noted as served, with the time of their last note; a taken note
  // keeps its time (taken: false).
  struct Served {
    int64_t last_ms = 0;
    bool noted = false;
  };
  std::map<std::pair<int32_t, int32_t>, Served> served;
  // Pairs whose local tree's rows were found by the other device, with the
  // time of the last find; read_all: that find's page was empty, and no
  // data of the pair was sent after it.
  struct Found {
    int64_t last_ms = 0;
    bool read_all = false;
  };
  std::map<std::pair<int32_t, int32_t>, Found> found;
  PairCatchUpHook catch_up = nullptr;
};

PairSet& LockedPairs() {
  static PairSet* set = new PairSet();  // lives for the whole process
  return *set;
}

using RefusedSet = std::set<std::pair<int32_t, int32_t>> PairSet::*;

// Only a held pair keeps a note of a refusal: the sets stay as small as the
// held one.
void NoteRefused(RefusedSet which, int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  std::pair<int32_t, int32_t> key(local_tree_id, remote_tree_id);
  if (s.pairs.count(key) != 0) (s.*which).insert(key);
}

bool TakeRefused(RefusedSet which, int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  return (s.*which).erase(std::make_pair(local_tree_id, remote_tree_id)) != 0;
}

// The entry of a pair in a map of notes, made when missing; null when the
// map is full (the notes are kept for at most kMaxServedPairs pairs).
template <typename Map>
typename Map::mapped_type* NoteEntry(Map* notes, int32_t local_tree_id, int32_t remote_tree_id) {
  std::pair<int32_t, int32_t> key(local_tree_id, remote_tree_id);
  auto it = notes->find(key);
  if (it == notes->end()) {
    if (notes->size() >= static_cast<size_t>(kMaxServedPairs)) return nullptr;
    it = notes->emplace(key, typename Map::mapped_type()).first;
  }
  return &it->second;
}

}  // namespace

bool TryLock(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  if (s.gone.count(local_tree_id) != 0) return false;
  if (s.pairs.emplace(local_tree_id, remote_tree_id).second) {
    s.get_refused.erase(std::make_pair(local_tree_id, remote_tree_id));
    s.put_refused.erase(std::make_pair(local_tree_id, remote_tree_id));
    return true;
  }
  s.wanted.emplace(local_tree_id, remote_tree_id);
  return false;
}

void NoteGetRefused(int32_t local_tree_id, int32_t remote_tree_id) {
  NoteRefused(&PairSet::get_refused, local_tree_id, remote_tree_id);
}

bool TakeGetRefused(int32_t local_tree_id, int32_t remote_tree_id) {
  return TakeRefused(&PairSet::get_refused, local_tree_id, remote_tree_id);
}

bool IsGetRefused(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  return s.get_refused.count(std::make_pair(local_tree_id, remote_tree_id)) != 0;
}

void NotePutRefused(int32_t local_tree_id, int32_t remote_tree_id) {
  NoteRefused(&PairSet::put_refused, local_tree_id, remote_tree_id);
}

bool TakePutRefused(int32_t local_tree_id, int32_t remote_tree_id) {
  return TakeRefused(&PairSet::put_refused, local_tree_id, remote_tree_id);
}

void Unlock(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  PairReleasedHook hook = nullptr;
  {
    MutexAuto guard(&s.mu);
    std::pair<int32_t, int32_t> key(local_tree_id, remote_tree_id);
    if (s.pairs.erase(key) == 0) return;
    s.get_refused.erase(key);
    s.put_refused.erase(key);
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

void NotePairServed(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  PairSet::Served* served = NoteEntry(&s.served, local_tree_id, remote_tree_id);
  if (served == nullptr) return;
  served->last_ms = OsMonotonicMs();
  served->noted = true;
  // The other device's sync fetches again after it read every row.
  auto found = s.found.find(std::make_pair(local_tree_id, remote_tree_id));
  if (found != s.found.end()) found->second.read_all = false;
}

int64_t LastPairServedMs(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  auto it = s.served.find(std::make_pair(local_tree_id, remote_tree_id));
  return it == s.served.end() ? 0 : it->second.last_ms;
}

bool TakePairServed(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  PairCatchUpHook hook = nullptr;
  {
    MutexAuto guard(&s.mu);
    auto it = s.served.find(std::make_pair(local_tree_id, remote_tree_id));
    if (it == s.served.end() || !it->second.noted) return false;
    it->second.noted = false;
    hook = s.catch_up;
  }
  if (hook != nullptr) hook(local_tree_id, remote_tree_id);
  return true;
}

void SetPairCatchUpHook(PairCatchUpHook hook) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  s.catch_up = hook;
}

void NotePairFound(int32_t local_tree_id, int32_t remote_tree_id, int32_t rows) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  PairSet::Found* found = NoteEntry(&s.found, local_tree_id, remote_tree_id);
  if (found == nullptr) return;
  found->last_ms = OsMonotonicMs();
  found->read_all = rows == 0;
}

int64_t LastPairFoundMs(int32_t local_tree_id, int32_t remote_tree_id) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  auto it = s.found.find(std::make_pair(local_tree_id, remote_tree_id));
  return it == s.found.end() ? 0 : it->second.last_ms;
}

bool PeerSyncsPair(int32_t local_tree_id, int32_t remote_tree_id, int64_t now_ms) {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  const std::pair<int32_t, int32_t> key(local_tree_id, remote_tree_id);
  int64_t last_ms = 0;
  auto served = s.served.find(key);
  if (served != s.served.end()) last_ms = served->second.last_ms;
  auto found = s.found.find(key);
  if (found != s.found.end()) {
    if (found->second.read_all) return false;
    last_ms = std::max(last_ms, found->second.last_ms);
  }
  return last_ms != 0 && last_ms > now_ms - kPeerSyncingMs;
}

void ForgetPairNotesForTest() {
  PairSet& s = LockedPairs();
  MutexAuto guard(&s.mu);
  s.served.clear();
  s.found.clear();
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
