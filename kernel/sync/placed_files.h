// The files a pull placed whose rows are written, each with what its inode
// showed right after placing.
//
// Every file a pull renames into place brings the watcher an event, and
// reading it back (a stat, a row lookup, and for a new folder a walk of all
// it holds) cost a receiver more than placing it. The watcher asks here
// first: a file whose inode, change time, length and modification time are
// still the ones noted is exactly what its row was written from, so reading
// it would change nothing. Anything done to the file since (a write, a mode
// change, a rename onto the path, a new file there) moves its change time or
// its inode, and the event is read as before. Only a stamp older than the
// move that placed the file, by more than the file system tells apart, is
// noted (see OsRenameBeneath): a change made in the same tick as the move
// would leave the stamp as it was.
//
// Bounded: past kMaxEntries the oldest notes go, and their files' events
// are read as before; so do notes older than kKeepMs, which have long served
// (DropOlderThan, from the kernel's periodic housekeeping).
#ifndef YT_KERNEL_SYNC_PLACED_FILES_H_
#define YT_KERNEL_SYNC_PLACED_FILES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "kernel/runtime/os_file.h"
#include "kernel/values/file_stat.h"

namespace yt {

class PlacedFiles {
 public:
  static constexpr size_t kMaxEntries = 65536;
  static constexpr int64_t kKeepMs = 60000;

  // The process-wide notes.
  static PlacedFiles* Get();

  explicit PlacedFiles(size_t max_entries = kMaxEntries) : max_entries_(max_entries) {}

  // abs_path: the full path of a regular file placed and described by a
  // written row. A note without an inode or change time is not kept.
  void Note(const std::string& abs_path, int64_t inode, int64_t change_ns, int64_t length,
            int64_t mtime_ms);
  // True when abs_path was noted and st (as read now, without following a
  // link) shows that same file unchanged.
  bool Unchanged(const std::string& abs_path, const OsFileStat& st) const;
  bool Unchanged(const std::string& abs_path, const FileStat& st) const;
  // Whether abs_path has a note at all: the file need not be read to know
  // that Unchanged would be false.
  bool Noted(const std::string& abs_path) const;
  // Forgets the notes taken before cutoff_ms (OsMonotonicMs).
  void DropOlderThan(int64_t cutoff_ms);

  size_t size() const;
  void Clear();

 private:
  struct Stamp {
    int64_t inode;
    int64_t change_ns;
    int64_t length;
    int64_t mtime;
    int64_t noted_ms;
  };
  bool Matches(const std::string& abs_path, int32_t regular, const Stamp& now) const;
  // Drops the oldest note, and its stamp unless that path was noted again.
  void PopOldestLocked();

  const size_t max_entries_;
  mutable std::mutex mu_;
  // By a hash of the full path: a path that shares another's hash still has
  // to show that file's inode and change time to the nanosecond.
  std::unordered_map<uint64_t, Stamp> stamps_;
  std::deque<std::pair<uint64_t, int64_t>> order_;  // key, noted_ms
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_PLACED_FILES_H_
