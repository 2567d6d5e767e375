/*
 * Wraps Linux file calls: tests and stats, making, deleting and renaming, a trash, an open-file
 * class and a folder walk, serial or on several threads. String paths go through CStr, whose null
 * for an embedded NUL is then refused, so a bad path ends as an errno value and not as a call on
 * another file. Failures come back as return codes with errno set, which is why clean-up runs
 * under ErrnoSaver. Deleting and walking go from a folder's descriptor to an entry's name, so deep
 * trees are not limited by path length.
 */
#include "kernel/runtime/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

// A path the system can take whole: not null, no NUL inside, shorter than
// PATH_MAX. Sets errno otherwise.
bool Usable(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (strnlen(path, PATH_MAX) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// The zero-terminated form of a std::string path, or null (errno EINVAL) when
// it holds a NUL byte and would name a different, shorter path.
const char* CStr(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  return path.c_str();
}

// ENOTDIR counts as missing because a path like "file.txt/x", with a regular file in the middle,
// can name nothing. Deletes turn this into success, OsStat into its code 2.
bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

int64_t ToMs(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool IsDirPath(const char* path) {
  struct stat sb;
  return stat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Keeps errno across clean-up calls.
class ErrnoSaver {
 public:
  // Takes errno at construction and puts it back at scope end, so it must be made after the
  // failing call and before the first clean-up call.
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }

 private:
  int saved_;
};

// ---- recursive delete -------------------------------------------------------

// Names of a directory's entries other than "." and "..".
int ListNames(int dirfd, std::vector<std::string>* names) {
  // Lists through a duplicate, because closedir closes its descriptor and the caller still needs
  // dirfd for its unlinkat and fstatat calls.
  int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return -1;
  }
  // The duplicate shares its read position with dirfd; without the rewind a second listing could
  // start where the first one stopped.
  rewinddir(d);
  // readdir returns null both at the end and on failure; a zeroed errno tells the two apart after
  // the loop.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  int err = errno;
  closedir(d);
  errno = err;
  return err == 0 ? 0 : -1;
}

// Adds u+wx to the directory behind dirfd so that entries can be removed.
bool MakeWritable(int dirfd) {
  struct stat sb;
  if (fstat(dirfd, &sb) != 0) return false;
  // False here means there was nothing to add, so the refusal had another cause and a retry is
  // pointless. Otherwise 0555 becomes 0755, for example.
  if ((sb.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR)) return false;
  return fchmod(dirfd, (sb.st_mode & 07777) | S_IWUSR | S_IXUSR) == 0;
}

// Removes one name from a directory; on a permission refusal the directory is
// made writable once and the removal tried again.
int RemoveAt(int dirfd, const char* name, int flags, bool* made_writable) {
  // Runs at most twice: the flag belongs to the caller and covers the whole directory, so after
  // one chmod attempt the next refusal is final. A name already gone counts as removed.
  for (;;) {
    if (unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return 0;
    if ((errno == EACCES || errno == EPERM) && !*made_writable) {
      int err = errno;
      *made_writable = true;
      if (MakeWritable(dirfd)) continue;
      errno = err;
    }
    return -1;
  }
}

// Opens a subdirectory without following a link; a directory that refuses
// to be listed gets u+rwx first.
int OpenSubdir(int dirfd, const char* name, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the name has become a link since the caller's fstatat, so
  // the deletion does not descend into the link's target.
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    if (fchmodat(dirfd, name, (mode & 07777) | S_IRWXU, 0) == 0) {
      fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      errno = EACCES;
    }
  }
  return fd;
}

// Depth first: everything below the directory open at dirfd.
int DeleteContent(int dirfd) {
  // Names are gathered first and removed afterwards, so removals do not disturb the listing. The
  // recursion holds one open descriptor per level.
  std::vector<std::string> names;
  if (ListNames(dirfd, &names) != 0) {
    if (errno != EACCES || !MakeWritable(dirfd)) return -1;
    names.clear();
    if (ListNames(dirfd, &names) != 0) return -1;
  }
  bool made_writable = false;
  for (const std::string& name : names) {
    struct stat sb;
    // Links are not followed: a link to a directory fails S_ISDIR below and is unlinked as a name,
    // its target untouched.
    if (fstatat(dirfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    if (S_ISDIR(sb.st_mode)) {
      int sub = OpenSubdir(dirfd, name.c_str(), sb.st_mode);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        return -1;
      }
      int rc = DeleteContent(sub);
      {
        ErrnoSaver keep;
        close(sub);
      }
      if (rc != 0) return -1;
      if (RemoveAt(dirfd, name.c_str(), AT_REMOVEDIR, &made_writable) != 0) return -1;
    } else {
      if (RemoveAt(dirfd, name.c_str(), 0, &made_writable) != 0) return -1;
    }
  }
  return 0;
}

// ---- rename -----------------------------------------------------------------

std::string ParentOf(const std::string& path) {
  // Does not trim trailing slashes, unlike OsDirName, and gives an empty string when there is no
  // slash, which OsRename reads as no parent to make. "a/b" gives "a", "/b" gives "/" and "C:/b"
  // gives "C:/".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

// Moves without replacing: the atomic form, or link + unlink on file systems
// that lack it.
int RenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat sb;
  if (lstat(from, &sb) != 0) return -1;
  if (!S_ISDIR(sb.st_mode)) {
    // link refuses an existing destination in one step, which keeps the no-replace promise. If the
    // old name then cannot be removed, the new one is taken back so that the file does not keep
    // two names.
    if (link(from, to) == 0) {
      if (unlink(from) == 0) return 0;
      ErrnoSaver keep;
      unlink(to);
      return -1;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  }
  // No atomic way on this file system: check, then move.
  if (lstat(to, &sb) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

int CopyData(int in, int out) {
  std::vector<char> buf(1 << 17);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      off += w;
    }
  }
}

// A regular file to another file system: copied next to the destination
// under a temporary name (mode and times kept, data synced), moved into
// place, and only then is the source unlinked.
int CopyAcross(const char* from, const char* to, bool replace_existing) {
  struct stat sb;
  if (lstat(from, &sb) != 0) return -1;
  if (!S_ISREG(sb.st_mode)) {
    errno = EXDEV;
    return -1;
  }
  if (!replace_existing && lstat(to, &sb) == 0) {
    errno = EEXIST;
    return -1;
  }
  // O_NONBLOCK keeps the open from hanging should a FIFO have taken the name since lstat. The
  // fstat below checks the file really opened and refills sb, which the look at the destination
  // may have overwritten.
  int in = open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return -1;
  if (fstat(in, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ErrnoSaver keep;
    close(in);
    if (errno == 0) errno = EXDEV;
    return -1;
  }
  // The temporary file shares the destination's folder, so the final rename stays within one file
  // system and no half-written file appears under the destination's name.
  std::string dir = OsDirName(to);
  std::string tmp = dir + "/.ytmove-XXXXXX";
  int out = mkostemp(&tmp[0], O_CLOEXEC);
  if (out < 0) {
    ErrnoSaver keep;
    close(in);
    return -1;
  }
  struct timespec times[2] = {sb.st_atim, sb.st_mtim};
  // The times are set after the data because writing would move the modification time, and fsync
  // comes last so that it covers data, mode and times.
  bool ok = CopyData(in, out) == 0 && fchmod(out, sb.st_mode & 0777) == 0 &&
            futimens(out, times) == 0 && fsync(out) == 0;
  {
    ErrnoSaver keep;
    close(in);
    if (close(out) != 0) ok = false;
  }
  if (ok) ok = (replace_existing ? rename(tmp.c_str(), to) : RenameNoReplace(tmp.c_str(), to)) == 0;
  if (!ok) {
    ErrnoSaver keep;
    unlink(tmp.c_str());
    return -1;
  }
  // Syncing the folder puts the new name on disk before the old one goes. This is best effort: a
  // failure here does not fail the move.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  // From here the destination is complete, so -1 means that both files exist, not that nothing
  // happened.
  if (unlink(from) != 0) {
    ErrnoSaver keep;
    YT_LOGW("Moved %s to %s by copy, but the source stays: %s", from, to, strerror(errno));
    return -1;
  }
  return 0;
}

int MoveOnce(const char* from, const char* to, bool replace_existing) {
  int rc = replace_existing ? rename(from, to) : RenameNoReplace(from, to);
  if (rc == 0) return 0;
  if (errno == EXDEV) return CopyAcross(from, to, replace_existing);
  return -1;
}

// ---- trash ------------------------------------------------------------------

std::string HomeTrash() {
  // Asks XDG_DATA_HOME, then HOME, then the password database, ignoring relative values.
  // HOME=/home/u gives /home/u/.local/share/Trash. On an empty result MoveToTrash skips the home
  // trash.
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/Trash";
  const char* home = getenv("HOME");
  std::string base;
  if (home != nullptr && home[0] == '/') {
    base = home;
  } else {
    struct passwd pw;
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
        res->pw_dir != nullptr && res->pw_dir[0] == '/') {
      base = res->pw_dir;
    }
  }
  if (base.empty()) return std::string();
  return base + "/.local/share/Trash";
}

// The device of path or of its nearest existing ancestor.
bool DeviceOfNearest(std::string path, dev_t* dev) {
  // The trash may not exist yet; the folder it would be made in tells its device. OsDirName
  // returns "/" and "." unchanged, which ends the climb.
  for (;;) {
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
      *dev = sb.st_dev;
      return true;
    }
    std::string up = OsDirName(path);
    if (up == path) return false;
    path = up;
  }
}

// Creates path and its missing ancestors with mode 0700.
bool MakePrivateDirs(const std::string& path) {
  if (IsDirPath(path.c_str())) return true;
  std::string up = OsDirName(path);
  if (up != path && !MakePrivateDirs(up)) return false;
  return mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && IsDirPath(path.c_str()));
}

// A trash folder we may use: a real directory (not a link) of ours on dev.
bool UsableTrashDir(const std::string& path, dev_t dev) {
  // lstat shows a link as a link, so it fails S_ISDIR even when it leads to a directory of ours.
  // The device check keeps the later move a plain rename.
  struct stat sb;
  if (lstat(path.c_str(), &sb) != 0) return false;
  return S_ISDIR(sb.st_mode) && sb.st_uid == geteuid() && sb.st_dev == dev;
}

// The highest directory above dir that is still on dev.
std::string TopDir(std::string dir, dev_t dev) {
  // With a file system mounted at /mnt/usb, /mnt/usb/a/b climbs to /mnt/usb and stops, since /mnt
  // has another device. On the root file system the climb ends at "/".
  for (;;) {
    std::string up = OsDirName(dir);
    struct stat sb;
    if (up == dir || stat(up.c_str(), &sb) != 0 || sb.st_dev != dev) return dir;
    dir = up;
  }
}

// Works on bytes: a space becomes %20 and the UTF-8 pair C3 A9 becomes %C3%A9. The unsigned char
// matters, as a negative value shifted by 4 would index outside kHex.
std::string PercentEncode(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// At most 200 bytes of name, cut at a character boundary, so that the
// ".trashinfo" name still fits in NAME_MAX.
std::string ShortName(const std::string& name) {
  if (name.size() <= 200) return name;
  // Steps back over UTF-8 continuation bytes (10xxxxxx). If a three-byte character fills bytes 199
  // to 201, name[200] is a continuation byte and name[199] the lead, so 199 bytes are kept.
  size_t n = 200;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

}  // namespace

std::string OsUserConfigDir() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  return std::string();
}

// ---- folder identity --------------------------------------------------------

namespace {

// Device and inode together identify a folder whatever path leads to it; inode numbers alone
// repeat across file systems.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId& o) const { return dev == o.dev && ino == o.ino; }
};

// The identities of the resolved folder and of every folder above it up to
// '/', the folder's own first. Empty when the path cannot be resolved.
std::vector<FolderId> ResolvedChain(const std::string& path) {
  std::vector<FolderId> chain;
  if (path.find('\0') != std::string::npos || !Usable(path.c_str())) return chain;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return chain;
  std::string p = real;
  free(real);
  for (;;) {
    struct stat sb;
    if (stat(p.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return {};
    chain.push_back({sb.st_dev, sb.st_ino});
    if (p == "/" || chain.size() > PATH_MAX) break;
    p = OsDirName(p);
  }
  return chain;
}

std::string TrimmedFolder(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// inner lies below outer ("" being '/'), beyond a '/'.
bool WrittenBelow(const std::string& inner, const std::string& outer) {
  // The byte after the prefix must be a slash: "/a/b" is below "/a", "/ab" is not. The size test
  // comes first so that inner[outer.size()] is a real character.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '/';
}

}  // namespace

namespace {

// Describes a in relation to b. Index 0 is the folder itself and higher indexes are its ancestors,
// so a is inside b when an ancestor of a is b. For a = /x/y and b = /x the chain of a is y, x, /
// and matches at i = 1. An unresolved path gives kApart, on which OsRelateFolders goes on to
// compare the text.
OsFolderRelation ResolvedRelation(const std::string& a, const std::string& b) {
  const std::vector<FolderId> ca = ResolvedChain(a);
  const std::vector<FolderId> cb = ResolvedChain(b);
  if (ca.empty() || cb.empty()) return OsFolderRelation::kApart;
  if (ca[0] == cb[0]) return OsFolderRelation::kSame;
  for (size_t i = 1; i < ca.size(); ++i) {
    if (ca[i] == cb[0]) return OsFolderRelation::kInside;
  }
  for (size_t i = 1; i < cb.size(); ++i) {
    if (cb[i] == ca[0]) return OsFolderRelation::kAbove;
  }
  return OsFolderRelation::kApart;
}

}  // namespace

OsFolderRelation OsRelateFolders(const std::string& a, const std::string& b) {
  const std::string ta = TrimmedFolder(a);
  const std::string tb = TrimmedFolder(b);
  if (ta == tb) return OsFolderRelation::kSame;
  // What the file system says comes first (a link written inside a folder
  // may be that folder itself); the written form covers what cannot be
  // resolved.
  const OsFolderRelation resolved = ResolvedRelation(a, b);
  if (resolved != OsFolderRelation::kApart) return resolved;
  if (WrittenBelow(ta, tb)) return OsFolderRelation::kInside;
  if (WrittenBelow(tb, ta)) return OsFolderRelation::kAbove;
  return OsFolderRelation::kApart;
}

bool OsFolderWritable(const std::string& path) {
  if (path.find('\0') != std::string::npos || !Usable(path.c_str()) || !OsDirExists(path)) {
    return false;
  }
  return access(path.c_str(), W_OK | X_OK) == 0;
}

// ---- existence and stat -----------------------------------------------------

bool OsExists(const char* path) {
  if (!Usable(path)) return false;
  struct stat sb;
  // The second call catches a link whose target is missing: stat fails on it, yet the name is
  // taken.
  return stat(path, &sb) == 0 || lstat(path, &sb) == 0;
}
bool OsExists(const std::string& path) { return OsExists(CStr(path)); }
bool OsExistsString(const std::string& path) { return OsExists(CStr(path)); }

bool OsFileExists(const char* path) {
  if (!Usable(path)) return false;
  struct stat sb;
  // What is not a directory counts, devices and pipes included, while a link with a missing target
  // does not, unlike in OsExists.
  return stat(path, &sb) == 0 && !S_ISDIR(sb.st_mode);
}
bool OsFileExists(const std::string& path) { return OsFileExists(CStr(path)); }

bool OsDirExists(const char* path) { return Usable(path) && IsDirPath(path); }
bool OsDirExists(const std::string& path) { return OsDirExists(CStr(path)); }
bool OsDirExistsString(const std::string& path) { return OsDirExists(CStr(path)); }

// Returns 0, 2 for a missing entry or 5 for other failures, with errno holding the detail. lstat
// shows a link as one, so CheckFileOrFolder can refuse it with ELOOP. st is written only on
// success.
int OsStat(const std::string& path, OsFileStat* st) {
  const char* p = CStr(path);
  if (p == nullptr || !Usable(p) || st == nullptr) {
    if (st == nullptr) errno = EINVAL;
    return 5;
  }
  struct stat sb;
  if (lstat(p, &sb) != 0) return IsMissing(errno) ? 2 : 5;
  if (internal::CheckFileOrFolder(sb) != 0) return 5;
  internal::FillStat(sb, path, st);
  return 0;
}

int OsStat(const std::string& path, const std::string& /*alias*/, OsFileStat* st) {
  return OsStat(path, st);
}

// ---- directories ------------------------------------------------------------

int OsCreateDirectory(const char* path, bool delete_file_in_the_way) {
  if (!Usable(path)) return -1;
  struct stat sb;
  // stat accepts a link to a directory as a directory; lstat then finds a dangling link, which
  // would block mkdir and so counts as something in the way.
  if (stat(path, &sb) == 0 || lstat(path, &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return 0;
    if (!delete_file_in_the_way) {
      errno = EEXIST;
      return -1;
    }
    OsDeleteFile(path, false);
    return mkdir(path, 0777) == 0 ? 0 : -1;
  }
  if (!IsMissing(errno)) return -1;
  std::string parent = OsDirName(path);
  if (parent == path) {
    errno = ENOENT;
    return -1;
  }
  // Missing ancestors are made first, and the flag goes along, so a file in an ancestor's place is
  // deleted too. For "f/x" with a regular file f, stat gives ENOTDIR, the recursion finds f,
  // removes it and makes a directory.
  if (OsCreateDirectory(parent.c_str(), delete_file_in_the_way) != 0) return -1;
  if (mkdir(path, 0777) == 0) return 0;
  if (errno == EEXIST && IsDirPath(path)) return 0;
  return -1;
}
int OsCreateDirectory(const std::string& path, bool delete_file_in_the_way) {
  return OsCreateDirectory(CStr(path), delete_file_in_the_way);
}

// A missing entry counts as deleted in both branches, since MoveToTrash returns 0 for it too.
// unlink removes a link itself and fails on a directory.
int OsDeleteFile(const char* path, bool to_recycle_bin) {
  if (!Usable(path)) return -1;
  if (to_recycle_bin) return internal::MoveToTrash(path, HomeTrash(), true);
  if (unlink(path) == 0 || IsMissing(errno)) return 0;
  return -1;
}
int OsDeleteFile(const std::string& path, bool to_recycle_bin) {
  return OsDeleteFile(CStr(path), to_recycle_bin);
}

int OsDeleteDirectory(const char* path) {
  if (!Usable(path)) return -1;
  if (rmdir(path) == 0 || IsMissing(errno)) return 0;
  return -1;
}
int OsDeleteDirectory(const std::string& path) { return OsDeleteDirectory(CStr(path)); }

// Empties the tree first and removes the top folder only if delete_self is set. A file or link at
// path is unlinked with delete_self and otherwise left alone, with success; a link's target is not
// entered.
int OsDeleteDirectories(const char* path, bool delete_self) {
  if (!Usable(path)) return -1;
  struct stat sb;
  if (lstat(path, &sb) != 0) return IsMissing(errno) ? 0 : -1;
  if (!S_ISDIR(sb.st_mode)) {
    if (!delete_self) return 0;
    return (unlink(path) == 0 || IsMissing(errno)) ? 0 : -1;
  }
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && chmod(path, (sb.st_mode & 07777) | S_IRWXU) == 0) {
    fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return IsMissing(errno) ? 0 : -1;
  int rc = DeleteContent(fd);
  {
    ErrnoSaver keep;
    close(fd);
  }
  if (rc != 0) return -1;
  if (!delete_self) return 0;
  return (rmdir(path) == 0 || IsMissing(errno)) ? 0 : -1;
}
int OsDeleteDirectories(const std::string& path, bool delete_self) {
  return OsDeleteDirectories(CStr(path), delete_self);
}
int OsDeleteDirectoryString(const std::string& path, bool delete_self) {
  return OsDeleteDirectories(CStr(path), delete_self);
}

// ---- rename, modes, times ---------------------------------------------------

int OsRename(const char* from, const char* to, bool replace_existing) {
  if (!Usable(from) || !Usable(to)) return -1;
  // The parent is looked at only after a failed move, so the usual case costs no extra calls. The
  // first errno is kept because OsExists may change it.
  if (MoveOnce(from, to, replace_existing) == 0) return 0;
  int err = errno;
  std::string parent = ParentOf(to);
  if (parent.empty() || OsExists(parent)) {
    errno = err;
    return -1;
  }
  if (OsCreateDirectory(parent, false) != 0) return -1;
  return MoveOnce(from, to, replace_existing);
}
int OsRename(const std::string& from, const std::string& to, bool replace_existing) {
  const char* f = CStr(from);
  const char* t = CStr(to);
  if (f == nullptr || t == nullptr) return -1;
  return OsRename(f, t, replace_existing);
}

// Refuses links, because chmod would change the target. Set-id and sticky bits are carried over
// into the new mode: 04755 with attr 0644 asks for 04644. An equal mode is not written again.
int OsChmod(const char* path, int32_t attr) {
  if (!Usable(path)) return -1;
  struct stat sb;
  if (lstat(path, &sb) != 0) return -1;
  if (S_ISLNK(sb.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  mode_t want = static_cast<mode_t>(attr) & 0777;
  if ((sb.st_mode & 0777) == want) return 0;
  return chmod(path, (sb.st_mode & 07000) | want) == 0 ? 0 : -1;
}
int OsChmod(const std::string& path, int32_t attr) { return OsChmod(CStr(path), attr); }

namespace internal {
int CheckFileOrFolder(const struct stat& sb) {
  if (S_ISLNK(sb.st_mode)) {
    errno = ELOOP;
    return 5;
  }
  if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) {
    errno = EINVAL;
    return 5;
  }
  return 0;
}

// Does not check the type: what is not a directory is recorded as regular, so OsStat and Walk
// filter beforehand. Folders get length 0. change_ns keeps full nanoseconds, whereas mtime is cut
// to milliseconds.
void FillStat(const struct stat& sb, const std::string& path, OsFileStat* st) {
  bool dir = S_ISDIR(sb.st_mode);
  st->type = dir ? OS_FILE_DIRECTORY : OS_FILE_REGULAR;
  st->mtime = ToMs(sb.st_mtim);
  st->length = dir ? 0 : static_cast<int64_t>(sb.st_size);
  st->attr = static_cast<int32_t>(sb.st_mode & 0777);
  st->change_ns = static_cast<int64_t>(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
  st->inode = static_cast<int64_t>(sb.st_ino);
  st->links = static_cast<int64_t>(sb.st_nlink);
  st->path = path;
  st->alias.clear();
}

// Gives a timespec whose nanoseconds are not negative, as the system demands. Division rounds
// toward zero, so mtime -1 gives sec 0 and ms -1, which is moved to -1 s and 999 ms. UTIME_OMIT
// leaves the access time as it is.
void LastWriteTimes(int64_t mtime, struct timespec* times) {
  int64_t sec = mtime / 1000;
  int64_t ms = mtime % 1000;
  if (ms < 0) {
    ms += 1000;
    sec -= 1;
  }
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(ms * 1000000);
}
}  // namespace internal

int OsSetMtime(const char* path, int64_t mtime) {
  if (!Usable(path)) return -1;
  struct timespec ts[2];
  internal::LastWriteTimes(mtime, ts);
  return utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}
int OsSetMtime(const std::string& path, int64_t mtime) { return OsSetMtime(CStr(path), mtime); }

// Changes nothing on disk: it reports whether an entry, a dangling link included, is at the path.
int OsAddHiddenAttr(const char* path) {
  if (!Usable(path)) return -1;
  struct stat sb;
  return lstat(path, &sb) == 0 ? 0 : -1;
}

namespace {
std::atomic<void (*)(const std::string&)> g_after_temp_made{nullptr};
}  // namespace

namespace internal {
void SetAfterTempMadeForTest(void (*hook)(const std::string& made)) {
  g_after_temp_made.store(hook);
}
void AfterTempMade(const std::string& made) {
  // Loaded once, so that the null test and the call use the same pointer even if the hook is
  // changed in between.
  void (*hook)(const std::string&) = g_after_temp_made.load();
  if (hook != nullptr) hook(made);
}
}  // namespace internal

// Creates the directory, not just a name: mkdir fails on a taken name, so two callers cannot both
// get it. The suffix has five digits: r = 42 gives 00042, r = 1234567 gives 34567. Only EEXIST
// leads to another try, and out is set only on success.
bool OsTempPath(const std::string& dir, const std::string& prefix, std::string* out) {
  if (CStr(dir) == nullptr || CStr(prefix) == nullptr || out == nullptr) {
    errno = EINVAL;
    return false;
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint32_t r = 0;
    if (OsRandomBytes(&r, sizeof(r)) != 0) return false;
    std::string name;
    StringFormat(&name, "%s/%s%05u", dir.c_str(), prefix.c_str(), r % 100000u);
    if (name.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (mkdir(name.c_str(), 0700) == 0) {
      *out = name;
      internal::AfterTempMade(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// ---- pure path text ---------------------------------------------------------

std::string OsDirName(const std::string& path) {
  // Trailing slashes are skipped: "a/b/" gives "a". A bare name gives ".", while "/", "." and
  // "C:/" come back unchanged. Code that climbs with this function stops on an unchanged result,
  // so that must stay true.
  if (path.empty()) return ".";
  size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return "/";
  size_t slash = path.rfind('/', last);
  if (slash == std::string::npos) {
    if (path.size() == 3 && path[1] == ':' && path[2] == '/') return path;
    if (path.size() == 2 && path[1] == ':') return path;
    return ".";
  }
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int OsPathAppend(std::string* path, const std::string& component) {
  if (!path->empty() && path->back() != '/') path->push_back('/');
  path->append(component);
  return 0;
}

// ---- OsFile -----------------------------------------------------------------

OsFile::~OsFile() { Close(); }

void OsFile::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  open_length_ = -1;
  open_attr_ = -1;
}

int OsFile::Open(const std::string& path, const std::string& /*alias*/, const char* mode) {
  return Open(path, mode);
}

// Closes the previous file before looking at the path, so a failed open leaves the object closed.
// The false lets "rb" follow a link; the write modes set O_NOFOLLOW in either case.
int OsFile::Open(const std::string& path, const char* mode) {
  Close();
  eof_ = false;
  const char* p = CStr(path);
  if (p == nullptr || !Usable(p)) return -1;
  return OpenAt(AT_FDCWD, p, mode, false);
}

int OsFile::OpenFlags(const char* mode, bool no_follow) {
  if (mode != nullptr && strcmp(mode, "rb") == 0) {
    return O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  }
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; anything
  // but a regular file is refused by Adopt.
  if (mode != nullptr && strcmp(mode, "wb") == 0) {
    return O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  }
  // With O_EXCL the open only succeeds on a file it made itself, so no
  // FIFO, link or device can be there: no O_NONBLOCK, and AdoptOpened does
  // not look at it again.
  if (mode != nullptr && strcmp(mode, "wbx") == 0) {
    return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  }
  errno = EINVAL;
  return -1;
}

int OsFile::OpenAt(int dirfd, const char* name, const char* mode, bool no_follow) {
  Close();
  eof_ = false;
  int flags = OpenFlags(mode, no_follow);
  if (flags == -1) return -1;
  int fd = openat(dirfd, name, flags, 0666);
  if (fd < 0) return -1;
  return AdoptOpened(fd, flags);
}

// Both bits must be present: "wb" has O_CREAT without O_EXCL and can meet an existing file, so it
// goes through Adopt for the type check.
int OsFile::AdoptOpened(int fd, int flags) {
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    // Made by this very call: an empty regular file, opened blocking.
    fd_ = fd;
    open_length_ = 0;
    open_attr_ = -1;
    return 0;
  }
  return Adopt(fd);
}

// Owns fd from the call on: it becomes fd_ or is closed before -1 is returned, so the caller must
// not close it. Length and mode are those at opening and do not follow later writes.
int OsFile::Adopt(int fd) {
  struct stat sb;
  int err = 0;
  if (fstat(fd, &sb) != 0) {
    err = errno;
  } else if (S_ISDIR(sb.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(sb.st_mode)) {
    err = EINVAL;
  }
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  // Of the status flags only O_NONBLOCK was set at open: clear it.
  if (fcntl(fd, F_SETFL, 0) != 0) {
    ErrnoSaver keep;
    close(fd);
    return -1;
  }
  fd_ = fd;
  open_length_ = static_cast<int64_t>(sb.st_size);
  open_attr_ = static_cast<int32_t>(sb.st_mode & 0777);
  return 0;
}

// Makes one read of at most 1 GiB, repeated only on EINTR, so a short count does not mean the end.
// The end shows as 0 for a non-zero request; a request for 0 bytes proves nothing and leaves eof_
// alone.
int64_t OsFile::ReadOnce(void* buf, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (count > (size_t{1} << 30)) count = size_t{1} << 30;
  for (;;) {
    ssize_t n = read(fd_, buf, count);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && count > 0) eof_ = true;
    return n;
  }
}

// Reads until count bytes are in, the file ends or a read fails. A failure returns the bytes read
// so far, and a closed file 0 rather than -1, so a caller has to compare the result with count.
int64_t OsFile::ReadBuf(void* buf, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return 0;
  }
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < count) {
    size_t chunk = count - done;
    if (chunk > (size_t{1} << 30)) chunk = size_t{1} << 30;
    ssize_t n = read(fd_, p + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t OsFile::Read(std::string* buf) {
  int64_t n = ReadBuf(buf->empty() ? nullptr : &(*buf)[0], buf->size());
  buf->resize(static_cast<size_t>(n));
  return n;
}

// Reads from the start wherever the position was. The size from fstat is the ceiling, so bytes
// appended meanwhile are left out, and the limit is checked before memory is taken. buf is
// replaced only on success.
int64_t OsFile::ReadAll(std::string* buf) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  struct stat sb;
  if (fstat(fd_, &sb) != 0) return -1;
  if (sb.st_size > kReadAllLimit) {
    errno = EFBIG;
    return -1;
  }
  if (lseek(fd_, 0, SEEK_SET) != 0) return -1;
  size_t size = static_cast<size_t>(sb.st_size);
  std::string data(size, '\0');
  errno = 0;
  int64_t n = ReadBuf(size ? &data[0] : nullptr, size);
  if (static_cast<size_t>(n) < size && !eof_) return -1;
  data.resize(static_cast<size_t>(n));
  buf->swap(data);
  eof_ = true;
  return n;
}

// Like ReadBuf, reports failure as a count below the one asked for, not as -1; a full disk shows
// up this way.
int64_t OsFile::WriteBuf(const void* buf, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return 0;
  }
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    size_t chunk = count - done;
    if (chunk > (size_t{1} << 30)) chunk = size_t{1} << 30;
    ssize_t n = write(fd_, p + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t OsFile::Write(const std::string& data) { return WriteBuf(data.data(), data.size()); }

int OsFile::Stat(OsFileStat* st) const {
  struct stat sb;
  if (fd_ < 0 || st == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (fstat(fd_, &sb) != 0) return -1;
  internal::FillStat(sb, std::string(), st);
  return 0;
}

// Sets the whole mode, so set-id and sticky bits are not carried over as in OsChmod. open_attr_
// keeps the value from opening.
int OsFile::SetMode(int32_t attr) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return fchmod(fd_, static_cast<mode_t>(attr) & 0777) == 0 ? 0 : -1;
}

int OsFile::SetMtime(int64_t mtime) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  struct timespec ts[2];
  internal::LastWriteTimes(mtime, ts);
  return futimens(fd_, ts) == 0 ? 0 : -1;
}

// The caller owns the new descriptor and must close it. It outlives Close but shares the file
// position with fd_.
int OsFile::Duplicate() const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

void OsCloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

void OsFile::ReadAhead(int64_t offset, int64_t length) {
  if (fd_ >= 0 && offset >= 0 && length > 0) {
    posix_fadvise(fd_, offset, length, POSIX_FADV_WILLNEED);
  }
}

int OsFile::Sync() {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return fsync(fd_) == 0 ? 0 : -1;
}

// ---- walk -------------------------------------------------------------------

namespace {

// Notes a pipe, socket or device node the walk passes over: each path once
// in the life of the process, up to kMaxNotedEntries of them.
constexpr size_t kMaxNotedEntries = 4096;

// The lock covers the set only; logging happens after its release. Once the set is full nothing
// more is logged, which bounds both memory and log.
void NotePassedOver(const std::string& path, mode_t mode) {
  static std::mutex mu;
  static std::unordered_set<std::string> noted;
  {
    std::lock_guard<std::mutex> hold(mu);
    if (noted.size() >= kMaxNotedEntries || !noted.insert(path).second) return;
  }
  const char* kind = S_ISFIFO(mode)   ? "a pipe"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "neither a file nor a folder";
  YT_LOGW("Walk passes over %s: %s is not synced", path.c_str(), kind);
}

}  // namespace

// Returns -1 only if the root cannot be opened. Trouble further down is counted in unreadable_ and
// told to the visitor, and a stop by the visitor also ends in 0. The root may itself be a link,
// whereas links met below it are passed over.
int OsFsTraverser::Traverse() {
  unreadable_ = 0;
  if (visitor_ == nullptr) return 0;
  const char* root = CStr(root_);
  if (root == nullptr || !Usable(root)) return -1;
  int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  Walk(fd, root_, visitor_, nullptr);
  return 0;
}

int OsFsTraverser::TraverseBeneath(const std::string& relative) {
  unreadable_ = 0;
  if (visitor_ == nullptr) return 0;
  int fd = OsOpenDirBeneath(root_, relative);
  if (fd < 0) return -1;
  Walk(fd, OsJoinBeneath(root_, relative), visitor_, nullptr);
  return 0;
}

// The folders of a parallel walk waiting for a thread, each open. Few are
// kept: a thread that finds the list full walks the folder itself, so the
// descriptors held stay bounded however wide the tree is.
struct OsFsTraverser::Shared {
  static constexpr size_t kMaxWaiting = 64;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> waiting;
  // Threads inside Walk right now. An empty list ends the walk only when this is 0, since a busy
  // thread may still add folders.
  int busy = 0;
  std::atomic<bool> stop{false};
};

namespace {

class TraverseHelper : public IRunnable {
 public:
  explicit TraverseHelper(std::function<void()> body) : body_(std::move(body)) {}
  int Run() override {
    body_();
    return 0;
  }

 private:
  std::function<void()> body_;
};

}  // namespace

// The calling thread works with visitors[0] and one further thread with each of the others. The
// pointers must not be null, as they are used unchecked. The order across folders is not fixed,
// but a folder is visited before its content.
int OsFsTraverser::TraverseParallel(const std::vector<IFsVisitor*>& visitors) {
  unreadable_ = 0;
  if (visitors.empty()) return 0;
  const char* root = CStr(root_);
  if (root == nullptr || !Usable(root)) return -1;
  int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  Shared shared;
  shared.waiting.emplace_back(fd, root_);
  std::vector<std::unique_ptr<OsWorkerThread>> threads;
  for (size_t i = 1; i < visitors.size(); ++i) {
    IFsVisitor* v = visitors[i];
    std::unique_ptr<OsWorkerThread> t(new OsWorkerThread(
        "FsWalker", new TraverseHelper([this, v, &shared] { WalkShared(v, &shared); }), true));
    // A thread that will not start is no error: the list is shared, so those running, at the least
    // the calling one, cover the whole tree.
    if (t->Startup() != 0) break;
    threads.push_back(std::move(t));
  }
  WalkShared(visitors[0], &shared);
  // The threads use shared, which lives on this stack, so they must be done before the function
  // returns.
  for (auto& t : threads) t->Shutdown();
  // Left over only when the walk was stopped.
  for (auto& w : shared.waiting) close(w.first);
  return 0;
}

// Takes a folder, walks it without the lock, and repeats. Walk locks mu itself to hand over
// subfolders, so holding the lock there would deadlock.
void OsFsTraverser::WalkShared(IFsVisitor* visitor, Shared* shared) {
  std::unique_lock<std::mutex> hold(shared->mu);
  for (;;) {
    shared->cv.wait(hold, [&] {
      return shared->stop.load() || !shared->waiting.empty() || shared->busy == 0;
    });
    if (shared->stop.load() || shared->waiting.empty()) {
      // Stopped, or nothing waits and nobody lists a folder that could
      // hand one over: the walk is over.
      shared->cv.notify_all();
      return;
    }
    // The newest folder goes first. busy goes up under the same lock as the removal; otherwise
    // another thread could see an empty list with busy at 0 and leave too early.
    std::pair<int, std::string> next = std::move(shared->waiting.back());
    shared->waiting.pop_back();
    ++shared->busy;
    hold.unlock();
    const bool go_on = Walk(next.first, next.second, visitor, shared);
    hold.lock();
    --shared->busy;
    if (!go_on) shared->stop.store(true);
    if (shared->stop.load() || shared->busy == 0) shared->cv.notify_all();
  }
}

void OsFsTraverser::Unreadable(IFsVisitor* visitor, const std::string& path, int err) {
  ++unreadable_;
  YT_LOGW("Walk could not read %s: %s", path.c_str(), strerror(err));
  visitor->OnUnreadable(path, err);
}

// Lists one folder and goes into its subfolders. Takes over fd: closedir closes it, or close if
// fdopendir fails. The result is false only on a stop, by this visitor or another thread; a folder
// that cannot be read still gives true, so the walk goes on beside it. An ignored folder is
// neither visited nor entered.
bool OsFsTraverser::Walk(int fd, const std::string& dir, IFsVisitor* visitor, Shared* shared) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    close(fd);
    Unreadable(visitor, dir, err);
    return true;
  }
  int dfd = dirfd(d);
  bool go_on = true;
  while (go_on) {
    if (shared != nullptr && shared->stop.load()) {
      go_on = false;
      break;
    }
    // Reset for each entry, because calls in the loop body may leave an errno behind that would
    // make the end look like a failure.
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      // The end of the listing, or a failure that cut it short.
      if (errno != 0) Unreadable(visitor, dir, errno);
      break;
    }
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // The entry is reached through its folder's descriptor by its own name:
    // how long the whole path has grown limits nothing here.
    std::string path = dir;
    OsPathAppend(&path, name);
    struct stat sb;
    if (fstatat(dfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: really not there. Anything else: unknown.
      if (errno != ENOENT) Unreadable(visitor, path, errno);
      continue;
    }
    bool is_dir = S_ISDIR(sb.st_mode);
    if (!is_dir && !S_ISREG(sb.st_mode)) {
      if (!S_ISLNK(sb.st_mode)) NotePassedOver(path, sb.st_mode);
      continue;
    }
    if (visitor->IsIgnored(path)) continue;
    OsFileStat st;
    internal::FillStat(sb, path, &st);
    if (visitor->Visit(st) < 0) {
      go_on = false;
      break;
    }
    if (is_dir) {
      // If the folder was replaced by a link since fstatat, O_NOFOLLOW makes this fail and the
      // path is reported as unreadable.
      int sub = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        Unreadable(visitor, path, errno);
        continue;
      }
      if (shared != nullptr) {
        // The lock ends with this block, before the recursive Walk below, which takes mu again.
        // Handing over gives sub to the list, and path is moved from only on that way, which ends
        // in continue.
        std::lock_guard<std::mutex> hold(shared->mu);
        if (shared->waiting.size() < Shared::kMaxWaiting) {
          shared->waiting.emplace_back(sub, std::move(path));
          shared->cv.notify_one();
          continue;
        }
      }
      if (!Walk(sub, path, visitor, shared)) go_on = false;
    }
  }
  closedir(d);
  return go_on;
}

// ---- trash ------------------------------------------------------------------

namespace internal {

int DeleteDirContent(int dirfd) { return DeleteContent(dirfd); }

// Picks a trash folder on the entry's own file system, writes an info record, then renames the
// entry into it. Returns 0 also when nothing is at path. home_trash may be empty.
int MoveToTrash(const std::string& path, const std::string& home_trash, bool use_topdir_trash) {
  const char* p = CStr(path);
  if (p == nullptr || !Usable(p)) return -1;
  struct stat sb;
  if (lstat(p, &sb) != 0) return IsMissing(errno) ? 0 : -1;

  // The entry's real parent folder and its own name.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "." : OsDirName(trimmed);
  if (name.empty() || name == "." || name == ".." || name == "/") {
    errno = EINVAL;
    return -1;
  }
  // Only the parent is resolved; resolving the entry would follow a link and record its target
  // instead.
  char* real = realpath(parent.c_str(), nullptr);
  if (real == nullptr) return -1;
  std::string abs = real;
  free(real);
  OsPathAppend(&abs, name);

  // Home trash when it is on the entry's file system, else the one at the
  // top of that file system. Never a trash elsewhere: moving there would be
  // a copy and delete, not a move.
  std::string trash;
  std::string topdir;
  dev_t dev = 0;
  // The device is compared before MakePrivateDirs, so no folders are created for a home trash on
  // another file system.
  if (!home_trash.empty() && DeviceOfNearest(home_trash, &dev) && dev == sb.st_dev &&
      MakePrivateDirs(home_trash) && UsableTrashDir(home_trash, sb.st_dev)) {
    trash = home_trash;
  }
  if (trash.empty() && use_topdir_trash) {
    topdir = TopDir(OsDirName(abs), sb.st_dev);
    std::string uid = std::to_string(geteuid());
    std::string shared = topdir == "/" ? "/.Trash" : topdir + "/.Trash";
    struct stat tb;
    // The shared folder counts only with the sticky bit, which keeps users from removing each
    // other's entries. For uid 1000 and top /mnt/usb the choices are /mnt/usb/.Trash/1000, then
    // /mnt/usb/.Trash-1000.
    if (lstat(shared.c_str(), &tb) == 0 && S_ISDIR(tb.st_mode) && (tb.st_mode & S_ISVTX)) {
      std::string mine = shared + "/" + uid;
      if ((mkdir(mine.c_str(), 0700) == 0 || errno == EEXIST) && UsableTrashDir(mine, sb.st_dev)) {
        trash = mine;
      }
    }
    if (trash.empty()) {
      std::string mine = (topdir == "/" ? "/.Trash-" : topdir + "/.Trash-") + uid;
      if ((mkdir(mine.c_str(), 0700) == 0 || errno == EEXIST) && UsableTrashDir(mine, sb.st_dev)) {
        trash = mine;
      }
    }
    if (trash.empty()) topdir.clear();
  }
  if (trash.empty()) {
    errno = EXDEV;
    return -1;
  }
  std::string files = trash + "/files";
  std::string info = trash + "/info";
  for (const std::string& d : {files, info}) {
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    if (!UsableTrashDir(d, sb.st_dev)) {
      errno = EXDEV;
      return -1;
    }
  }

  // The recorded origin: absolute for the home trash, relative to the top
  // folder for a file-system trash.
  std::string origin = abs;
  // With top /mnt/usb, /mnt/usb/a/b.txt is cut at 9 and recorded as a/b.txt; with top "/" just the
  // leading slash goes.
  if (!topdir.empty()) origin = abs.substr(topdir == "/" ? 1 : topdir.size() + 1);
  char date[32];
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &lt);
  std::string record;
  StringFormat(&record, "[Trash Info]\nPath=%s\nDeletionDate=%s\n", PercentEncode(origin).c_str(),
               date);

  std::string base = ShortName(name);
  for (int k = 1; k <= 1000; ++k) {
    std::string entry = k == 1 ? base : base + "." + std::to_string(k);
    std::string info_path = info + "/" + entry + ".trashinfo";
    std::string target = files + "/" + entry;
    if (info_path.size() >= PATH_MAX || target.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // O_EXCL reserves the name: two processes trashing the same name get different numbers,
    // "a.txt" and then "a.txt.2".
    int fd = open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    bool written = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    // Each call stands left of && so that it runs even after an earlier failure; the descriptor
    // has to be closed either way.
    written = (fsync(fd) == 0) && written;
    written = (close(fd) == 0) && written;
    if (!written) {
      ErrnoSaver keep;
      unlink(info_path.c_str());
      return -1;
    }
    // The record is written and synced before the move, so the entry does not arrive without one.
    // EEXIST means the name is taken in files though its record was free; the new record is
    // withdrawn and the next number tried.
    if (RenameNoReplace(p, target.c_str()) == 0) return 0;
    int err = errno;
    unlink(info_path.c_str());
    if (err == EEXIST) continue;
    errno = err;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace internal

}  // namespace yt
