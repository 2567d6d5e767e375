// The change numbers of the rows a sync wrote into a tree as another tree's
// rows (a pulled or pushed file placed here as it is there): a walk that
// would put this tree's changes ahead of the other tree's backlog does not
// count them as changes made here.
#ifndef YT_KERNEL_SYNC_PLACED_ROWS_H_
#define YT_KERNEL_SYNC_PLACED_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace yt {

// The numbers noted for one tree, as written from one other tree. Kept in
// memory for the process's life; the oldest go first past kMaxRanges runs
// of consecutive numbers (a row no longer noted only counts as a change).
// A batch of placed rows takes its numbers one after another (another
// writer seldom takes one in between), so a run is about a batch; all pairs
// together hold at most kMaxPairs * kMaxRanges runs (about 16 MiB).
class PlacedRows {
 public:
  // The record of rows written into local_tree_uuid from from_tree_uuid;
  // null past kMaxPairs pairs (nothing is noted then).
  static PlacedRows* Of(const std::string& local_tree_uuid, const std::string& from_tree_uuid);
  static constexpr size_t kMaxPairs = 256;
  static constexpr size_t kMaxRanges = 1024;

  void Note(int64_t usn);
  bool Noted(int64_t usn) const;

  static void ForgetAllForTest();

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, int64_t> ranges_;  // first number -> last number
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_PLACED_ROWS_H_
