// Change numbers (USNs) of File rows. One process-wide 64-bit counter gives
// every File-row write its number; peers ask for the rows above the largest
// number they hold, so numbers only ever grow. Start-up sets the counter past
// the largest number stored in any tree database.
#ifndef YT_KERNEL_SYNC_USN_H_
#define YT_KERNEL_SYNC_USN_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"

namespace yt {
class Uri;
}

namespace yt {

// A signed 64-bit value whose read-and-change steps are indivisible. Used for
// the USN counter and for the byte counters of tree status.
class AtomicInt64 {
 public:
  explicit AtomicInt64(int64_t value = 0) : value_(value) {}
  AtomicInt64(const AtomicInt64&) = delete;
  AtomicInt64& operator=(const AtomicInt64&) = delete;

  // Adds delta; returns the value before the addition.
  int64_t FetchAndAdd(int64_t delta) { return value_.fetch_add(delta); }
  // Subtracts delta; returns the value before the subtraction.
  int64_t FetchAndSub(int64_t delta) { return value_.fetch_sub(delta); }
  void Set(int64_t value) { value_.store(value); }
  int64_t Get() const { return value_.load(); }

 private:
  std::atomic<int64_t> value_;
};

// The next change number: the counter's current value, after which the
// counter is one higher. Any thread.
int64_t NextUsn();

// The number NextUsn would hand out now, without taking it.
int64_t PeekUsn();

// The largest usn in the File table of the tree database of tree_uuid into
// *max_usn (0 for an empty table). ERR_CONTENT, with *max_usn unchanged, when
// the table cannot be read.
err_t GetTreeMaxUsnFromContent(const std::string& tree_uuid, int64_t* max_usn);

// The highest counter this tree has given any of its rows: the largest
// local_vclock (position 0 of a local row's clock) in the File table at
// file_uri, 0 for none. A change this tree makes to a path, by a scan or by
// the sync, takes CounterAbove(the path's own counter, this): a peer's
// clock for the path may carry a counter of this tree from another path's
// history (a version the peer moved there when it followed a folder
// rename), and the change must stand above it, or the peer's older version
// would look newer and replace it. After the first read only the rows
// written since the last one are read (a deleted row reads all again); a
// counter stays counted when its row later holds a lower one or goes.
int32_t HighestTreeCounter(const Uri& file_uri);
inline int32_t CounterAbove(int32_t own, int32_t highest) {
  return (own > highest ? own : highest) + 1;
}

// Sets the counter to one past the largest usn stored in the tree database of
// any tree row with status 1 (1 when there is none). On the first tree that
// cannot be read it returns that error and leaves the counter as it was.
// Called once at start-up, before any File row is written.
err_t InitUsnFromContent();

}  // namespace yt

#endif  // YT_KERNEL_SYNC_USN_H_
