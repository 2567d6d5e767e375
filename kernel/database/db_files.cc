/*
 * Wraps the POSIX calls that make folders, probe, create and delete files and join paths; the
 * functions share no state, so each can be called alone.
 */
#include "kernel/database/db_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/runtime/log.h"

namespace yt {

int DbEnsureDirectory(const std::string& path) {
  if (path.empty()) return -1;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    if (unlink(path.c_str()) != 0) {
      YT_LOGE("unlink(%s) fail : %s", path.c_str(), strerror(errno));
      return -1;
    }
  }
  // Walk the path and create each missing component.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // Starting at 1 skips the root slash. For "/a/b" the loop calls mkdir on "/a" at pos 2 and on
    // "/a/b" at pos 4, the end of the string.
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      YT_LOGE("mkdir(%s) fail : %s", part.c_str(), strerror(errno));
      return -1;
    }
  }
  // EEXIST was accepted above even when the existing entry is a file, so the result is checked
  // once more.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    YT_LOGE("not a directory: %s", path.c_str());
    return -1;
  }
  return 0;
}

bool DbPathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int DbCreateFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int DbDeleteFile(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  YT_LOGE("unlink(%s) fail : %s", path.c_str(), strerror(errno));
  return -1;
}

void DbPathAppend(std::string* path, const std::string& component) {
  if (!path->empty() && path->back() != '/') path->push_back('/');
  path->append(component);
}

}  // namespace yt
