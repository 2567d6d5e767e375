#include "kernel/sync/tree_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "kernel/sync/tree_path.h"

namespace yt {

namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    if (fd_ >= 0) {
      int saved = errno;
      close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// A tree path cut into the folders that hold the entry and its name.
struct Split {
  std::vector<std::string> parents;
  std::string name;
};

bool SplitPath(const std::string& path, Split* out) {
  if (!IsTreeDiskPath(path)) {
    errno = EINVAL;
    return false;
  }
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out->name = path.substr(start);
      return true;
    }
    out->parents.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

int OpenRoot(const std::string& root) {
  // The root itself may be reached through a link; nothing below it is.
  return open(root.empty() ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Opens one folder below dirfd without following a link. With create a
// missing folder is made first.
int OpenChildDir(int dirfd, const std::string& name, bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT || !create || attempt > 0) return -1;
      if (mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
      continue;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
      Fd closer(fd);
      return -1;
    }
    if (S_ISDIR(sb.st_mode)) return fd;
    Fd closer(fd);
    errno = S_ISLNK(sb.st_mode) ? ELOOP : ENOTDIR;
    return -1;
  }
  errno = ENOENT;
  return -1;
}

// The folder that holds the entry of split, opened beneath the root.
int OpenParent(const std::string& root, const Split& split, bool create) {
  Fd dir(OpenRoot(root));
  if (dir.get() < 0) return -1;
  for (const std::string& name : split.parents) {
    int next = OpenChildDir(dir.get(), name, create);
    if (next < 0) return -1;
    dir.Reset(next);
  }
  return dir.Release();
}

// Opens the parent of path into *dir and leaves the last name in *name.
bool Resolve(const std::string& root, const std::string& path, bool create, Fd* dir,
             std::string* name) {
  Split split;
  if (!SplitPath(path, &split)) return false;
  int fd = OpenParent(root, split, create);
  if (fd < 0) return false;
  dir->Reset(fd);
  *name = split.name;
  return true;
}

bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

int64_t ToMs(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool IsTreeDiskPath(const std::string& path) {
  if (IsSafeTreePath(path)) return true;
  static const char kInFlight[] = "/.yttm";
  if (path.compare(0, sizeof(kInFlight) - 1, kInFlight) != 0) return false;
  size_t slash = path.find('/', 1);
  std::string first = path.substr(0, slash);
  if (first.find('\0') != std::string::npos) return false;
  return slash == std::string::npos || IsSafeTreePath(path.substr(slash));
}

int TreeStat(const std::string& root, const std::string& path, OsFileStat* st) {
  Fd dir;
  std::string name;
  if (!Resolve(root, path, false, &dir, &name)) return IsMissing(errno) ? 2 : 5;
  struct stat sb;
  if (fstatat(dir.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    return IsMissing(errno) ? 2 : 5;
  }
  if (S_ISLNK(sb.st_mode)) {
    errno = ELOOP;
    return 5;
  }
  if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) {
    errno = EINVAL;
    return 5;
  }
  bool is_dir = S_ISDIR(sb.st_mode);
  st->type = is_dir ? OS_FILE_DIRECTORY : OS_FILE_REGULAR;
  st->mtime = ToMs(sb.st_mtim);
  st->length = is_dir ? 0 : static_cast<int64_t>(sb.st_size);
  st->attr = static_cast<int32_t>(sb.st_mode & 0777);
  st->path = root + path;
  st->alias.clear();
  return 0;
}

int TreeRename(const std::string& root, const std::string& from, const std::string& to,
               bool replace) {
  Fd from_dir;
  Fd to_dir;
  std::string from_name;
  std::string to_name;
  if (!Resolve(root, from, false, &from_dir, &from_name)) return -1;
  struct stat sb;
  if (fstatat(from_dir.get(), from_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(sb.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!Resolve(root, to, true, &to_dir, &to_name)) return -1;
  unsigned int flags = replace ? 0 : RENAME_NOREPLACE;
  if (renameat2(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), flags) == 0) {
    return 0;
  }
  if (replace || errno != EINVAL || !S_ISREG(sb.st_mode)) return -1;
  // A file system without the no-replace flag: a hard link cannot replace
  // anything either.
  if (linkat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), 0) != 0) return -1;
  return unlinkat(from_dir.get(), from_name.c_str(), 0) == 0 ? 0 : -1;
}

int TreeChmod(const std::string& root, const std::string& path, int32_t mode) {
  Fd dir;
  std::string name;
  if (!Resolve(root, path, false, &dir, &name)) return -1;
  struct stat sb;
  if (fstatat(dir.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(sb.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  mode_t want = static_cast<mode_t>(mode) & 0777;
  if ((sb.st_mode & 07777) == want) return 0;
  return fchmodat(dir.get(), name.c_str(), want, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int TreeSetMtime(const std::string& root, const std::string& path, int64_t mtime) {
  Fd dir;
  std::string name;
  if (!Resolve(root, path, false, &dir, &name)) return -1;
  int64_t sec = mtime / 1000;
  int64_t ms = mtime % 1000;
  if (ms < 0) {
    ms += 1000;
    sec -= 1;
  }
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(sec);
  ts[1].tv_nsec = static_cast<long>(ms * 1000000);
  return utimensat(dir.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int TreeMkdir(const std::string& root, const std::string& path) {
  Fd dir;
  std::string name;
  if (!Resolve(root, path, true, &dir, &name)) return -1;
  Fd made(OpenChildDir(dir.get(), name, true));
  return made.get() >= 0 ? 0 : -1;
}

int TreeUnlink(const std::string& root, const std::string& path) {
  Fd dir;
  std::string name;
  if (!Resolve(root, path, false, &dir, &name)) return IsMissing(errno) ? 0 : -1;
  struct stat sb;
  if (fstatat(dir.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    return IsMissing(errno) ? 0 : -1;
  }
  if (S_ISDIR(sb.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (unlinkat(dir.get(), name.c_str(), 0) == 0 || IsMissing(errno)) return 0;
  return -1;
}

int TreeRmdir(const std::string& root, const std::string& path) {
  Fd dir;
  std::string name;
  if (!Resolve(root, path, false, &dir, &name)) return IsMissing(errno) ? 0 : -1;
  struct stat sb;
  if (fstatat(dir.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    return IsMissing(errno) ? 0 : -1;
  }
  if (!S_ISDIR(sb.st_mode)) {
    errno = S_ISLNK(sb.st_mode) ? ELOOP : ENOTDIR;
    return -1;
  }
  if (unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return -1;
}

int32_t MaskPeerMode(int32_t mode, bool is_directory) {
  int32_t m = mode & 0777;
  return m | (is_directory ? 0700 : 0600);
}

}  // namespace yt
