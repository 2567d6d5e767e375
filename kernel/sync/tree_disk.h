// Disk steps inside a tree: every path is a tree-relative path ('/'-separated,
// beginning with '/') below a tree root, and every step resolves it beneath
// that root without following a symbolic link on the way. A link anywhere
// below the root (a parent folder or the entry itself) makes the step fail
// with ELOOP; the root itself may be a link. A path that fails IsTreeDiskPath
// fails with EINVAL before the disk is touched.
//
// Results follow os_file.h: 0 on success, -1 with errno set; TreeStat
// returns the OsStat codes (0, 2 nothing there, 5 something unreadable).
#ifndef YT_KERNEL_SYNC_TREE_DISK_H_
#define YT_KERNEL_SYNC_TREE_DISK_H_

#include <cstdint>
#include <string>

#include "kernel/runtime/os_file.h"

namespace yt {

// The stat of root + path: a link at the path or in place of a parent folder
// is 5, a missing parent (or a file in its place) 2. st->path is root + path.
int TreeStat(const std::string& root, const std::string& path, OsFileStat* st);

// Moves root + from to root + to. Without replace an existing entry at the
// destination is never overwritten (-1, EEXIST), also not one that appears
// while the step runs. Missing parents of the destination are created.
int TreeRename(const std::string& root, const std::string& from, const std::string& to,
               bool replace);

// Sets the permission bits; a link is refused.
int TreeChmod(const std::string& root, const std::string& path, int32_t mode);
// Sets the modification time (ms since 1970) of the entry itself.
int TreeSetMtime(const std::string& root, const std::string& path, int64_t mtime);
// Creates the folder and its missing parents; an existing folder is success.
int TreeMkdir(const std::string& root, const std::string& path);
// Deletes a file (not a folder); nothing there is success.
int TreeUnlink(const std::string& root, const std::string& path);
// Removes one empty folder; nothing there is success.
int TreeRmdir(const std::string& root, const std::string& path);

// IsSafeTreePath, or a path inside the tree's own in-flight folders: a first
// component beginning with ".yttm" followed by nothing or by a path that
// passes IsSafeTreePath. The paths every step here accepts.
bool IsTreeDiskPath(const std::string& path);

// A mode received from another device as it may be applied here: the
// permission bits only (never set-id or sticky), and the owner keeps read
// and write, and search on folders, so the engine can always reach its files.
int32_t MaskPeerMode(int32_t mode, bool is_directory);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TREE_DISK_H_
