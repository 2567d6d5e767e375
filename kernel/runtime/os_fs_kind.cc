/*
 * Answers two questions about the file system under a folder by asking the kernel. The type number
 * from statfs is looked up in a fixed list, and a type not listed counts as reporting its changes.
 * The free room comes from a separate statvfs call.
 */
#include "kernel/runtime/os_fs_kind.h"

#include <errno.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

namespace yt {

bool FileSystemTypeMissesEvents(int64_t f_type) {
  // Where f_type is a signed 32-bit value, 0xFF534D42 arrives sign-extended as 0xFFFFFFFFFF534D42;
  // the cast drops the upper half so the case still matches.
  switch (static_cast<uint32_t>(f_type)) {
    case 0x65735546u:  // FUSE
    case 0x6969u:      // NFS
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x517Bu:      // SMB
    case 0x01021997u:  // 9P (v9fs)
    case 0x00C36400u:  // Ceph
    case 0x5346414Fu:  // AFS (OpenAFS)
    case 0x6B414653u:  // AFS (kAFS)
    case 0x73757245u:  // Coda
    case 0x0BD00BD0u:  // Lustre
    case 0x47504653u:  // GPFS
    case 0x013111A8u:  // IBRIX
    case 0x564C0000u:  // VirtualBox shared folders
      return true;
    default:
      return false;
  }
}

bool OsFolderMissesEvents(const std::string& path) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) return false;
  return FileSystemTypeMissesEvents(static_cast<int64_t>(st.f_type));
}

int OsFolderFreeBytes(const std::string& path, int64_t* bytes) {
  struct statvfs st;
  // c_str() would end at an embedded NUL, and statvfs would then answer for a shorter path.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  if (statvfs(path.c_str(), &st) != 0) return -1;
  if (st.f_blocks == 0) {
    errno = ENOTSUP;
    return -1;
  }
  *bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  return 0;
}

}  // namespace yt
