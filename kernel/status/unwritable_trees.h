// Local trees whose folder takes no writes (a read-only file system, no
// permission): the in-flight folder of a transfer could not be made in it.
// Every sync that brings something into such a tree fails alike, so its
// syncs wait for a change instead of trying again every few seconds: a
// change in the folder (its refresh), the user's sync, or kHoldMs after the
// failure, or its folder found writable again (see SetLookHooks). The
// desktop shows the state on the sync's row.
#ifndef YT_KERNEL_STATUS_UNWRITABLE_TREES_H_
#define YT_KERNEL_STATUS_UNWRITABLE_TREES_H_

#include <cstdint>
#include <functional>
#include <string>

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

  // How often the folders of trees whose write failed are looked at.
  static constexpr int32_t kLookMs = 2000;
  // writable(tree): whether the tree's folder takes writes now. again(tree):
  // a tree whose folder was found not to take writes takes them again; its
  // hold has ended. While any tree's write failed and the hooks are set,
  // its folder is looked at every kLookMs, so a folder made writable again
  // gets what waits for it without a change in it. Set at start-up; nulls
  // (at shutdown) stop the looks.
  static void SetLookHooks(std::function<bool(int32_t)> writable,
                           std::function<void(int32_t)> again);
  // One look at the folder of every tree whose write failed (the timer's
  // work; tests call it).
  static void LookAtFolders();

  // Called (on any thread) when a tree's state here changes, the first
  // failure or its end: the other devices are told (null: nothing).
  static void SetChangeHook(std::function<void()> changed);

  // What another device said of its tree (by uuid): whether its folder
  // takes no writes. At most kMaxRemote trees are noted.
  static constexpr size_t kMaxRemote = 4096;
  static void NoteRemote(const std::string& tree_uuid, bool takes_no_writes);
  static bool RemoteTakesNoWrites(const std::string& tree_uuid);
  // Called (on the thread that stores the other device's word) when another
  // device's tree that took no writes takes them again: what waits to be
  // sent to it goes (null: nothing).
  static void SetRemoteAgainHook(std::function<void(const std::string& tree_uuid)> again);

  // For tests: the clock the hold is measured on (null: the monotonic one).
  static void SetClockForTest(int64_t (*now_ms)());
  static void ForgetAllForTest();
};

}  // namespace yt

#endif  // YT_KERNEL_STATUS_UNWRITABLE_TREES_H_
