// Small stateless helpers shared by the scans, the sync engine and the
// handlers: platform codes, change tests of file properties and the names of
// conflict copies.
#ifndef YT_KERNEL_VALUES_SYNC_UTIL_H_
#define YT_KERNEL_VALUES_SYNC_UTIL_H_

#include <cstdint>
#include <string>

namespace yt {

// Kernel platform codes (Device.type, GetPlatform).
enum Platform : int32_t {
  PLATFORM_MAC = 1,
  PLATFORM_LINUX = 2,
  PLATFORM_WINDOWS = 3,
  PLATFORM_ANDROID = 4,
  PLATFORM_IOS = 5,
};

// True exactly for the mobile platform codes (Android and iOS). Takes a
// platform code, never a wire device type.
bool IsMobilePlatform(int32_t platform);

// Whether a modification time changed: never on a mobile local platform,
// otherwise a plain inequality.
bool IsMtimeChanged(int64_t a, int64_t b);
// Whether a modification time a disk shows differs from the one a row
// holds (ms both) by more than the disk's own coarseness: a file system that
// keeps times to 10 ms, a second or two seconds (exFAT, FAT) shows the time
// it was given cut down to that, and that is no change. A change otherwise
// as IsMtimeChanged.
bool IsDiskMtimeChanged(int64_t disk, int64_t row);
// Whether an attribute word changed: never on an Android local platform,
// otherwise a plain inequality.
bool IsAttrChanged(int32_t a, int32_t b);

// Writes into *out the first conflict name for the tree-relative path that
// names nothing on disk under tree_root. The last component's extension is
// the part after its last '.':
//   /docs/Makefile        -> /docs/Makefile.conflict, /docs/Makefile.conflict.1, ...
//   /docs/report.txt      -> /docs/report.conflict.txt, /docs/report.conflict.1.txt, ...
//   /photos/archive.tar.gz-> /photos/archive.tar.conflict.gz
//   /cfg/.profile         -> /cfg/.conflict.profile
// A file or a folder blocks a name alike. Nothing is reserved: the caller
// renames into the name at once, holding the tree-pair lock.
// A path that is itself a conflict name gets the next free conflict name of
// the file it was made for, never a conflict name of the conflict name:
//   /docs/report.conflict.txt   -> /docs/report.conflict.1.txt, ...
//   /docs/Makefile.conflict.1   -> /docs/Makefile.conflict, /docs/Makefile.conflict.2, ...
void GenConflictPath(std::string* out, const std::string& tree_root, const std::string& path);

// The i-th name (from 0) GenConflictPath tries for path, whether free or not.
std::string ConflictPathCandidate(const std::string& path, int i);

// The k-th name (from 0) tried for a copy of the version with this sha1
// (lower-case hex) set aside from path: the conflict name numbered by the
// version's first four hex digits plus one, then the numbers after it. Every
// device thus gives the same version the same name, whatever else its disk
// holds, and two devices that set one version aside at once make one copy:
//   /docs/report.txt, "0a1b..." -> /docs/report.conflict.2588.txt, then .2589, ...
// A sha1 without four hex digits starts at the first conflict name.
std::string ConflictPathForVersion(const std::string& path, const std::string& sha1, int k);

// The path a conflict name was made for ("/docs/report.conflict.1.txt" ->
// "/docs/report.txt"); any other path unchanged.
std::string ConflictOriginalPath(const std::string& path);

}  // namespace yt

#endif  // YT_KERNEL_VALUES_SYNC_UTIL_H_
