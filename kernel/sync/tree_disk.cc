#include "kernel/sync/tree_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/values/tree_path.h"

namespace yt {

bool IsTreeDiskPath(const std::string& path) {
  if (IsSafeTreePath(path)) return true;
  static const char kInFlight[] = "/.yttm";
  if (path.compare(0, sizeof(kInFlight) - 1, kInFlight) != 0) return false;
  size_t slash = path.find('/', 1);
  if (path.substr(0, slash).find('\0') != std::string::npos) return false;
  return slash == std::string::npos || IsSafeTreePath(path.substr(slash));
}

namespace {

bool IsInFlightName(const std::string& name) {
  static const char kPrefix[] = ".yttm";
  const size_t n = sizeof(kPrefix) - 1;
  if (name.size() != n + 5 || name.compare(0, n, kPrefix) != 0) return false;
  for (size_t i = n; i < name.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

int32_t RemoveLeftInFlightFolders(const std::string& root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    // A link of that name is not the kernel's: it is left alone.
    if (IsInFlightName(name) && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      names.push_back(name);
    }
  }
  closedir(d);
  int32_t removed = 0;
  for (const std::string& name : names) {
    std::string path = root + "/" + name;
    if (OsDeleteDirectories(path, true) == 0) {
      YT_LOGI("Removed in-flight folder %s left by an earlier run", path.c_str());
      ++removed;
    } else {
      YT_LOGW("Remove in-flight folder %s fail : %s", path.c_str(), OsGetLastErr());
    }
  }
  return removed;
}

int32_t MaskPeerMode(int32_t mode, bool is_directory) {
  return (mode & 0777) | (is_directory ? 0500 : 0400);
}

}  // namespace yt
