// Which file systems tell the folder watch of every change. A network file
// system reports only the changes made through this machine, and a FUSE
// file system only those made through its mount: a change made on the
// server, or in the folder a FUSE file system shows, comes with no event.
// The trees on such file systems are read again every few minutes.
#ifndef YT_KERNEL_RUNTIME_OS_FS_KIND_H_
#define YT_KERNEL_RUNTIME_OS_FS_KIND_H_

#include <cstdint>
#include <string>

namespace yt {

// Whether the file system of this type (statfs f_type) may change without
// an event: FUSE, NFS, SMB/CIFS, 9P, Ceph, AFS, Coda, Lustre, GPFS and the
// like.
bool FileSystemTypeMissesEvents(int64_t f_type);

// Whether the folder lies on such a file system; false when it cannot be
// told (the folder is not there).
bool OsFolderMissesEvents(const std::string& path);

// The bytes of the folder's file system this process may still fill
// (statvfs f_bavail); 0 with *bytes set, -1 with errno when it cannot be
// told. A file system that reports no size at all (0 blocks: some FUSE and
// network file systems, fusefat) tells nothing of its room: -1 with
// ENOTSUP, never 0 free bytes.
int OsFolderFreeBytes(const std::string& path, int64_t* bytes);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_OS_FS_KIND_H_
