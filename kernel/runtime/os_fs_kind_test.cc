#include "kernel/runtime/os_fs_kind.h"

#include <gtest/gtest.h>

namespace yt {
namespace {

TEST(OsFsKindTest, NetworkAndFuseFileSystemsMissEventsLocalOnesDoNot) {
  struct Case {
    int64_t type;
    bool misses;
  } cases[] = {
      {0x65735546, true},   // FUSE
      {0x6969, true},       // NFS
      {0xFF534D42, true},   // CIFS
      {0xFE534D42, true},   // SMB2
      {0x01021997, true},   // 9P
      {0xEF53, false},      // ext2/3/4
      {0x01021994, false},  // tmpfs
      {0x58465342, false},  // XFS
      {0x9123683E, false},  // Btrfs
      {0x794C7630, false},  // overlayfs
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.misses, FileSystemTypeMissesEvents(c.type)) << std::hex << c.type;
  }
  // A folder of a kernel's own file system, and one that is not there.
  EXPECT_FALSE(OsFolderMissesEvents("/proc"));
  EXPECT_FALSE(OsFolderMissesEvents("/proc/no such folder"));
}

}  // namespace
}  // namespace yt
