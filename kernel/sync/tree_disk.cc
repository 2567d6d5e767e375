#include "kernel/sync/tree_disk.h"

#include "kernel/sync/tree_path.h"

namespace yt {

bool IsTreeDiskPath(const std::string& path) {
  if (IsSafeTreePath(path)) return true;
  static const char kInFlight[] = "/.yttm";
  if (path.compare(0, sizeof(kInFlight) - 1, kInFlight) != 0) return false;
  size_t slash = path.find('/', 1);
  if (path.substr(0, slash).find('\0') != std::string::npos) return false;
  return slash == std::string::npos || IsSafeTreePath(path.substr(slash));
}

int32_t MaskPeerMode(int32_t mode, bool is_directory) {
  return (mode & 0777) | (is_directory ? 0700 : 0600);
}

}  // namespace yt
