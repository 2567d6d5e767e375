// What the sync engine's disk steps accept from other devices: the paths
// they may act on below a tree root, and the file modes they may apply.
// The steps themselves go through the runtime's beneath-the-root layer
// (os_beneath.h), which never follows a link inside the tree.
#ifndef YT_KERNEL_SYNC_TREE_DISK_H_
#define YT_KERNEL_SYNC_TREE_DISK_H_

#include <cstdint>
#include <string>

namespace yt {

// IsSafeTreePath, or a path inside the tree's own in-flight folders: a first
// component beginning with ".yttm" followed by nothing or by a path that
// passes IsSafeTreePath. Temporary files of a pull or push are named so.
bool IsTreeDiskPath(const std::string& path);

// A mode received from another device as it may be applied here: the
// permission bits only (never set-id or sticky), and the owner keeps read
// and write, and search on folders, so the engine can always reach its files.
int32_t MaskPeerMode(int32_t mode, bool is_directory);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TREE_DISK_H_
