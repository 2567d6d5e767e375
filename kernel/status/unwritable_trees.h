// Local trees whose folder takes no writes (a read-only file system, no
// permission): the in-flight folder of a transfer could not be made in it.
// Every sync that brings something into such a tree fails alike, so its
// syncs wait for a change instead of trying again every few seconds: a
// change in the folder (its refresh), the user's sync, or kHoldMs after the
// failure. The desktop shows the state on the sync's row.
#ifndef YT_KERNEL_STATUS_UNWRITABLE_TREES_H_
#define YT_KERNEL_STATUS_UNWRITABLE_TREES_H_

#include <cstdint>

namespace yt {

class UnwritableTrees {
 public:
  // How long after a failure the tree's syncs wait when nothing changes.
  static constexpr int64_t kHoldMs = 10 * 60 * 1000;

  // The tree's folder refused the in-flight folder now. True the first time
  // since the tree last took a write (the caller logs it then); the desktop
  // is told of the change.
  static bool Note(int32_t tree_id);
  // The folder took a write, changed, or the user asked for a sync: the
  // hold ends.
  static void Clear(int32_t tree_id);
  // Whether a sync of the tree that is not the user's waits now.
  static bool Holds(int32_t tree_id);
  // Whether the last write into the tree's folder failed (the hold may have
  // run out: the state stays until a write goes through or a change).
  static bool Failed(int32_t tree_id);

  // For tests: the clock the hold is measured on (null: the monotonic one).
  static void SetClockForTest(int64_t (*now_ms)());
  static void ForgetAllForTest();
};

}  // namespace yt

#endif  // YT_KERNEL_STATUS_UNWRITABLE_TREES_H_
