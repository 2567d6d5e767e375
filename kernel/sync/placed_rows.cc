/*
 * Keeps, for each ordered pair of trees, a set of change numbers as disjoint inclusive runs, so a
 * long stretch costs one map entry. Of finds or makes the pair's record under the global mutex;
 * Note and Noted then take only that record's own mutex. Records are not removed once made, so a
 * pointer from Of stays valid.
 */
#include "kernel/sync/placed_rows.h"

#include <iterator>
#include <memory>
#include <utility>

namespace yt {

namespace {

std::mutex g_pairs_mutex;

std::map<std::pair<std::string, std::string>, std::unique_ptr<PlacedRows>>& Pairs() {
  static auto* pairs =
      new std::map<std::pair<std::string, std::string>, std::unique_ptr<PlacedRows>>();
  return *pairs;
}

}  // namespace

PlacedRows* PlacedRows::Of(const std::string& local_tree_uuid,
                           const std::string& from_tree_uuid) {
  std::lock_guard<std::mutex> hold(g_pairs_mutex);
  auto& pairs = Pairs();
  auto key = std::make_pair(local_tree_uuid, from_tree_uuid);
  auto it = pairs.find(key);
  if (it != pairs.end()) return it->second.get();
  if (pairs.size() >= kMaxPairs) return nullptr;
  PlacedRows* rows = new PlacedRows();
  pairs.emplace(std::move(key), std::unique_ptr<PlacedRows>(rows));
  return rows;
}

void PlacedRows::Note(int64_t usn) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto next = ranges_.upper_bound(usn);
  if (next != ranges_.begin()) {
    auto run = std::prev(next);
    if (usn <= run->second) return;
    // With runs 10-10 and 12-12, noting 11 stretches the first to 11, then absorbs the second and
    // leaves 10-12.
    if (usn == run->second + 1) {
      run->second = usn;
      if (next != ranges_.end() && next->first == usn + 1) {
        run->second = next->second;
        ranges_.erase(next);
      }
      return;
    }
  }
  if (next != ranges_.end() && next->first == usn + 1) {
    const int64_t last = next->second;
    ranges_.erase(next);
    ranges_.emplace(usn, last);
    return;
  }
  ranges_.emplace(usn, usn);
  // The run with the lowest numbers goes, which is the one just added when usn lies below all
  // others.
  if (ranges_.size() > kMaxRanges) ranges_.erase(ranges_.begin());
}

bool PlacedRows::Noted(int64_t usn) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto next = ranges_.upper_bound(usn);
  return next != ranges_.begin() && std::prev(next)->second >= usn;
}

void PlacedRows::ForgetAllForTest() {
  std::lock_guard<std::mutex> hold(g_pairs_mutex);
  for (auto& pair : Pairs()) {
    std::lock_guard<std::mutex> rows(pair.second->mutex_);
    pair.second->ranges_.clear();
  }
}

}  // namespace yt
