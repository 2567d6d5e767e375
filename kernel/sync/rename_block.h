// Whether a device can carry out on its own disk the move that a folder
// renamed by another device asks of an entry it changed in the old folder.
#ifndef YT_KERNEL_SYNC_RENAME_BLOCK_H_
#define YT_KERNEL_SYNC_RENAME_BLOCK_H_

#include <string>

namespace yt {

// True when the entry at `from` (a folder when `folder`) cannot move to
// `to` under root for a reason that will not pass by itself: a link or
// another entry that is neither a file nor a folder at `to` or above it, a
// file in place of a folder above `to`, or, for a folder, such an entry
// inside it (no row ever describes one, so the old folder could never go).
// What may pass (a folder missing or not readable) does not count. Nothing
// on the way is followed.
bool FolderMoveBlockedOnDisk(const std::string& root, const std::string& from,
                             const std::string& to, bool folder);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_RENAME_BLOCK_H_
