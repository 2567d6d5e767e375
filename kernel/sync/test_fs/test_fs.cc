// A FUSE file system for tests: it shows a backing folder as it is, except
// for what the options make it refuse or fold, as the file systems of
// memory cards and sticks do.
//
//   yt_test_fs <backing> <mount point> [options]
//     --chmod-errno=N   every change of mode fails with errno N
//     --fold-case       names differing only in ASCII case are one name:
//                       a name is looked up as written first, then without
//                       regard to case; a new name takes the case it is
//                       given; a rename to a name that differs only in
//                       case changes the entry's case
//     --two-seconds     last-write and change times are shown rounded down
//                       to an even second, without nanoseconds
//     --no-sizes        statfs reports 0 blocks, none free (as fusefat and
//                       some network file systems do); writes still take
//                       what the backing folder's disk takes
//     --fixed-mode=OCTAL every file and folder shows these permission bits,
//                       whatever the backing folder holds (as a memory
//                       card's file system shows the mount's one mode)
//
// It runs in the foreground, single-threaded, until unmounted (fusermount3
// -u, or umount) or sent SIGTERM. Nothing is cached by the kernel, so every
// step reaches the backing folder.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string g_backing;
int g_chmod_errno = 0;
bool g_fold_case = false;
bool g_two_seconds = false;
bool g_no_sizes = false;
int g_fixed_mode = -1;

// The backing path of a path of the mount.
std::string Resolve(const char* path) {
  std::string out = g_backing;
  const std::string p = path;
  size_t at = 1;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    std::string name = p.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    std::string exact = out + "/" + name;
    struct stat sb;
    if (!g_fold_case || lstat(exact.c_str(), &sb) == 0) {
      out = exact;
      continue;
    }
    std::string found = name;
    if (DIR* d = opendir(out.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
          found = e->d_name;
          break;
        }
      }
      closedir(d);
    }
    out += "/" + found;
  }
  return out;
}

void Coarse(struct stat* sb) {
  if (!g_two_seconds) return;
  sb->st_mtim.tv_sec &= ~static_cast<time_t>(1);
  sb->st_mtim.tv_nsec = 0;
  sb->st_ctim.tv_sec &= ~static_cast<time_t>(1);
  sb->st_ctim.tv_nsec = 0;
}

void FixedMode(struct stat* sb) {
  if (g_fixed_mode < 0 || S_ISLNK(sb->st_mode)) return;
  sb->st_mode = (sb->st_mode & S_IFMT) | static_cast<mode_t>(g_fixed_mode);
}

int Err(int r) { return r < 0 ? -errno : 0; }

void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

int GetAttr(const char* path, struct stat* sb, struct fuse_file_info* fi) {
  int r = fi != nullptr ? fstat(static_cast<int>(fi->fh), sb) : lstat(Resolve(path).c_str(), sb);
  if (r != 0) return -errno;
  Coarse(sb);
  FixedMode(sb);
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  DIR* d = opendir(Resolve(path).c_str());
  if (d == nullptr) return -errno;
  while (dirent* e = readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  closedir(d);
  return 0;
}

int MkDir(const char* path, mode_t mode) { return Err(mkdir(Resolve(path).c_str(), mode)); }
int RmDir(const char* path) { return Err(rmdir(Resolve(path).c_str())); }
int Unlink(const char* path) { return Err(unlink(Resolve(path).c_str())); }
int Symlink(const char* target, const char* path) {
  return Err(symlink(target, Resolve(path).c_str()));
}
int ReadLink(const char* path, char* buf, size_t size) {
  ssize_t n = readlink(Resolve(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  const std::string source = Resolve(from);
  const std::string target = Resolve(to);
  if (g_fold_case && source == target) {
    // One entry under two names that differ only in case: it takes the
    // case of the new one, as a card's file system renames it.
    const char* leaf = strrchr(to, '/');
    const std::string named = source.substr(0, source.rfind('/') + 1) + (leaf + 1);
    if (named == source) return 0;
    return Err(rename(source.c_str(), named.c_str()));
  }
  return Err(renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), flags));
}

int Chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (g_chmod_errno != 0) return -g_chmod_errno;
  return Err(fi != nullptr ? fchmod(static_cast<int>(fi->fh), mode)
                           : chmod(Resolve(path).c_str(), mode));
}

int Chown(const char*, uid_t, gid_t, struct fuse_file_info*) { return 0; }

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return Err(fi != nullptr ? ftruncate(static_cast<int>(fi->fh), size)
                           : truncate(Resolve(path).c_str(), size));
}

int Utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  return Err(fi != nullptr ? futimens(static_cast<int>(fi->fh), tv)
                           : utimensat(AT_FDCWD, Resolve(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  int fd = open(Resolve(path).c_str(), fi->flags | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
  int fd = open(Resolve(path).c_str(), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  ssize_t n = pread(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Release(const char*, struct fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int Fsync(const char*, int, struct fuse_file_info* fi) {
  return Err(fsync(static_cast<int>(fi->fh)));
}

int StatFs(const char* path, struct statvfs* sv) {
  if (statvfs(Resolve(path).c_str(), sv) != 0) return -errno;
  if (g_no_sizes) {
    sv->f_blocks = 0;
    sv->f_bfree = 0;
    sv->f_bavail = 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <backing> <mount point> [--chmod-errno=N] [--fold-case] "
                    "[--two-seconds] [--no-sizes] [--fixed-mode=OCTAL]\n", argv[0]);
    return 2;
  }
  char* real = realpath(argv[1], nullptr);
  if (real == nullptr) {
    perror(argv[1]);
    return 2;
  }
  g_backing = real;
  free(real);
  for (int i = 3; i < argc; ++i) {
    if (strncmp(argv[i], "--chmod-errno=", 14) == 0) {
      g_chmod_errno = atoi(argv[i] + 14);
    } else if (strcmp(argv[i], "--fold-case") == 0) {
      g_fold_case = true;
    } else if (strcmp(argv[i], "--two-seconds") == 0) {
      g_two_seconds = true;
    } else if (strcmp(argv[i], "--no-sizes") == 0) {
      g_no_sizes = true;
    } else if (strncmp(argv[i], "--fixed-mode=", 13) == 0) {
      g_fixed_mode = static_cast<int>(strtol(argv[i] + 13, nullptr, 8)) & 07777;
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  struct fuse_operations ops;
  memset(&ops, 0, sizeof(ops));
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.mkdir = MkDir;
  ops.rmdir = RmDir;
  ops.unlink = Unlink;
  ops.symlink = Symlink;
  ops.readlink = ReadLink;
  ops.rename = Rename;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.truncate = Truncate;
  ops.utimens = Utimens;
  ops.create = Create;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.statfs = StatFs;
  std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s")};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
