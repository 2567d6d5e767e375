// What the sync engine's disk steps accept from other devices: the paths
// they may act on below a tree root, and the file modes they may apply.
// The steps themselves go through the runtime's beneath-the-root layer
// (os_beneath.h), which never follows a link inside the tree.
#ifndef YT_KERNEL_SYNC_TREE_DISK_H_
#define YT_KERNEL_SYNC_TREE_DISK_H_

#include <cstdint>
#include <string>

#include "kernel/database/content_values.h"

namespace yt {

// IsSafeTreePath, or a path inside the tree's own in-flight folders: a first
// component beginning with ".yttm" followed by nothing or by a path that
// passes IsSafeTreePath. Temporary files of a pull or push are named so.
bool IsTreeDiskPath(const std::string& path);

class FileStat;

// The row of the File table at uri for path, with its clock and stamp
// (kFileSyncColumns), or false.
bool ReadFileRowAt(const Uri& uri, const std::string& path, FileStat* row);

// Removes the in-flight folders that a run of this kernel left at the tree
// root when it ended in the middle of a transfer, a replacement or a
// removal (a crash, a kill, a power cut): folders directly under the root
// named ".yttm" and five digits, a name the kernel keeps for itself (never
// indexed, watched or synced). What a transfer was bringing goes. A file
// that a replacement or a removal may have moved aside there (one under a
// path a row of tree_uri describes, unless it is not the row's file by the
// inode and the row's file is still at the path) goes only when it holds
// the version the row describes; one written meanwhile is kept beside its
// path as a copy named after its content (ConflictPathForVersion), and a
// folder whose content could not be settled stays. Only for the kernel's
// start-up, before any transfer can begin. Returns how many went.
int32_t RemoveLeftInFlightFolders(const std::string& root, const Uri& tree_uri);

// Puts back what a run of this kernel left in the middle of a change of
// case on a root that folds case (see OsRenameBeneath): the file or folder
// lies under a private name beside the path it was to take, and a note at
// the root names that path. It takes that path; when the name is taken by
// now (the user made another entry of it meanwhile), it is kept beside it
// under a copy name, never over anything and never deleted. Only for the
// kernel's start-up, before any sync can begin. Returns how many were put
// back or kept.
int32_t PutBackLeftCaseChanges(const std::string& root);

// A mode received from another device as it may be applied here: the
// permission bits only (never set-id or sticky), and the owner keeps read,
// and search on folders, so the engine can always read its files. Write is
// the user's to give or take: the engine replaces and removes files through
// their folder, lending a read-only folder u+w for the step (os_beneath.h).
int32_t MaskPeerMode(int32_t mode, bool is_directory);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TREE_DISK_H_
