#include "kernel/runtime/os_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"

namespace yt {

namespace {

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

std::atomic<bool> g_force_fallback{false};
std::atomic<void (*)()> g_after_move{nullptr};
std::atomic<void (*)()> g_before_replace{nullptr};
std::atomic<void (*)()> g_between_case_steps{nullptr};
// Cleared once the kernel says it has no openat2.
std::atomic<bool> g_have_openat2{true};
// Set by tests: scopes watch no folder and look at each at every step.
std::atomic<bool> g_watch_off{false};
// A scope watches a folder (or its root) once it has looked at it this
// many times by name: a short scope (a few steps) costs no more than that
// look, and a long one (a batch of files into a few folders) looks no more.
std::atomic<int> g_watch_after{4};

// Closes a descriptor on scope exit, keeping errno; a descriptor a scope
// holds (owned false) is only lent and stays open.
class FdCloser {
 public:
  explicit FdCloser(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  FdCloser(FdCloser&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  FdCloser& operator=(FdCloser&&) = delete;
  ~FdCloser() {
    if (fd_ >= 0 && owned_) {
      int err = errno;
      close(fd_);
      errno = err;
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// Splits a '/'-led relative path into its components; false (errno EINVAL)
// for anything but the accepted form. "/" gives no component. The path may
// be longer than the system takes in one call: such a path is walked one
// component at a time.
bool Split(const std::string& path, std::vector<std::string>* parts) {
  parts->clear();
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (path == "/") return true;
  size_t at = 1;
  for (;;) {
    size_t slash = path.find('/', at);
    std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part.empty() || part == "." || part == "..") {
      errno = EINVAL;
      return false;
    }
    parts->push_back(part);
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

int OpenRoot(const std::string& root) {
  if (root.find('\0') != std::string::npos || root.size() >= PATH_MAX) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A root that is not there (moved away, not mounted yet) says nothing of
  // what it held: no step below it may take a name for gone, so it fails
  // as a folder it cannot reach does, not with "no such file".
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) errno = ESTALE;
  return fd;
}

// Opens the folder parts[0..count) below rootfd with flags (O_PATH or
// O_RDONLY, O_DIRECTORY implied), following no link. With create, missing
// folders are made on the way.
int OpenDirAt(int rootfd, const std::vector<std::string>& parts, size_t count, int flags,
              bool create) {
  flags |= O_DIRECTORY | O_CLOEXEC;
  if (count == 0) return openat(rootfd, ".", flags);
  std::string rel;
  if (!create && g_have_openat2.load() && !g_force_fallback.load()) {
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) rel.push_back('/');
      rel += parts[i];
    }
  }
  if (!rel.empty() && rel.size() < PATH_MAX) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof(how));
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;  // a rename raced the lookup
      if (errno != ENOSYS && errno != EPERM) return -1;
      g_have_openat2.store(false);
      break;
    }
  }
  int fd = fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    int next = openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, name, 0777) != 0 && errno != EEXIST) {
        FdCloser keep(fd);
        return -1;
      }
      next = openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // A link where a folder should be reads as ELOOP, as openat2 says.
      FdCloser keep(fd);
      struct stat sb;
      if (errno == ENOTDIR && fstatat(fd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(sb.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    close(fd);
    fd = next;
  }
  if ((flags & O_PATH) != 0) return fd;
  // The caller wants to list or write through the folder: reopen it for
  // reading, still without following.
  FdCloser path_fd(fd);
  return openat(fd, ".", flags);
}

std::string TrimmedRoot(const std::string& root) {
  std::string out = root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether the change time in sb, read after a step made at since_ns
// (CLOCK_REALTIME), is older than that step by more than the file system's
// stamps tell apart (OsStampOlderThan).
bool StampOlderThan(const struct stat& sb, int64_t since_ns) {
  return OsStampOlderThan(
      static_cast<int64_t>(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec, since_ns);
}

// A link where a folder should be reads as ELOOP, as openat2 says: the
// errno of a failed O_NOFOLLOW open of name in dir, told apart.
void LinkAsLoop(int dir, const char* name) {
  int err = errno;
  struct stat sb;
  if (err == ENOTDIR && fstatat(dir, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode)) {
    err = ELOOP;
  }
  errno = err;
}

}  // namespace

// One inotify instance for the whole process, shared by every scope: it
// tells when a held folder (or a scope's root) was moved, renamed over or
// removed, so a scope need not look at each folder again at every step.
// Of the events about a folder's entries, which the system gives along,
// only a folder removed from it counts. Each event is stamped with a
// sequence number: a folder watched since sequence s changed when its watch
// saw an event after s, or when the queue overflowed after s.
class FolderWatch {
 public:
  static FolderWatch* Get() {
    static FolderWatch* watch = new FolderWatch;  // lives as long as the process
    return watch;
  }

  // Watches the folder open at fd: its watch descriptor, or -1 when it
  // cannot be watched (no rights to read it, no inotify, the limit on
  // watches reached). *since gets the sequence number the watch starts at.
  int Add(int fd, uint64_t* since) {
    if (g_watch_off.load()) return -1;
    std::lock_guard<std::mutex> hold(mutex_);
    if (notify_ < 0) return -1;
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    // The folder moved, removed (while held, the system tells so only once
    // it is let go) or renamed over (a link count change); a folder removed
    // from it, which the folder removed does not tell.
    int wd = inotify_add_watch(notify_, path,
                               IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_DELETE | IN_ONLYDIR);
    if (wd < 0) return -1;
    Entry& e = watches_[wd];
    if (e.dead) e = Entry();
    ++e.refs;
    *since = seq_;
    return wd;
  }

  void Remove(int wd) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = watches_.find(wd);
    if (it == watches_.end() || --it->second.refs > 0) return;
    if (!it->second.dead) inotify_rm_watch(notify_, wd);
    watches_.erase(it);
  }

  // Reads what happened up to this call: one read, which finds the queue
  // empty almost always. Threads that ask at once are served by one read:
  // a read begun after a call asked has seen every event queued before it.
  void Drain() {
    const uint64_t ticket = drains_asked_.fetch_add(1) + 1;
    std::lock_guard<std::mutex> hold(mutex_);
    if (drains_served_ >= ticket) return;
    drains_served_ = drains_asked_.load();
    if (notify_ < 0) return;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(notify_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // The instance no longer tells anything: every watch counts as
        // changed from now on, and no new one is made.
        overflow_ = ++seq_;
        last_change_.store(seq_);
        close(notify_);
        notify_ = -1;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const struct inotify_event* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        ++seq_;
        if ((ev->mask & IN_Q_OVERFLOW) != 0 || ev->wd < 0) {
          overflow_ = seq_;
          last_change_.store(seq_);
          continue;
        }
        // An event with a name is about an entry of the watched folder
        // (a file made, stamped, removed): only a folder removed from it
        // changes what is held.
        if (ev->len > 0 && ((ev->mask & IN_DELETE) == 0 || (ev->mask & IN_ISDIR) == 0)) continue;
        auto it = watches_.find(ev->wd);
        if (it == watches_.end()) continue;
        it->second.changed = seq_;
        last_change_.store(seq_);
        // Removed by the system (folder gone, file system unmounted).
        if ((ev->mask & IN_IGNORED) != 0) it->second.dead = true;
      }
      // A read that left room for one more event of the longest name
      // emptied the queue.
      if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof(buf)) {
        return;
      }
    }
  }

  // Whether the folder watched as wd since since was moved or removed (or
  // may have been: an overflow). Call after Drain.
  bool Changed(int wd, uint64_t since) {
    // Most steps: nothing held by anyone changed since this watch began.
    if (last_change_.load() <= since) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (overflow_ > since) return true;
    auto it = watches_.find(wd);
    return it == watches_.end() || it->second.changed > since || it->second.dead;
  }

 private:
  struct Entry {
    int refs = 0;
    uint64_t changed = 0;
    bool dead = false;
  };

  FolderWatch() : notify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  std::mutex mutex_;
  int notify_;
  uint64_t seq_ = 0;
  uint64_t overflow_ = 0;
  // The sequence number of the last event that changed a watch (or of the
  // last overflow); written under mutex_, read without it.
  std::atomic<uint64_t> last_change_{0};
  std::atomic<uint64_t> drains_asked_{0};
  uint64_t drains_served_ = 0;
  std::map<int, Entry> watches_;
};

class OsBeneathScope::Held {
 public:
  // Returned by Parent when the root is no longer what was held.
  static constexpr int kNotHeld = -2;

  explicit Held(const std::string& root) : root_(TrimmedRoot(root)) {
    rootfd_ = OpenRoot(root_);
    struct stat sb;
    if (rootfd_ >= 0 && fstat(rootfd_, &sb) == 0) {
      dev_ = sb.st_dev;
      ino_ = sb.st_ino;
      root_checked_ms_ = OsMonotonicMs();
      if (g_watch_after.load() == 0) WatchRoot();
    } else if (rootfd_ >= 0) {
      close(rootfd_);
      rootfd_ = -1;
    }
  }
  ~Held() {
    DropAll();
    CloseRetired();
    Unwatch(&root_wd_);
    if (rootfd_ >= 0) close(rootfd_);
  }

  bool Serves(const std::string& root) const {
    return rootfd_ >= 0 && TrimmedRoot(root) == root_;
  }
  size_t size() const { return dirs_.size(); }

  // The held folder parts[0..count) (the root for none), checked as the
  // class comment says and opened (made, with create) where not held yet;
  // the scope keeps it. -1 with errno as the walk without a scope would
  // set it, or kNotHeld. With root_checked the root was found to be what is
  // held by the call before, in the same step, and is not looked at again.
  //
  // A watched folder counts as in place until its watch tells it was moved
  // or removed; one that could not be watched is looked at by its name in
  // its parent at every step. The root, watched or not, is also looked at
  // by its path at least every kRecheckMs, for a move of a folder above it,
  // which no watch of its own tells.
  //
  // The descriptor is lent, not handed over: it stays open until the next
  // step begins, even when a later call of this step (the other side of a
  // rename) drops the folder, since dropped descriptors are closed only
  // when the next call with root_checked unset comes.
  int Parent(const std::vector<std::string>& parts, size_t count, bool create,
             bool root_checked) {
    struct stat sb;
    FolderWatch* watch = FolderWatch::Get();
    if (!root_checked) {
      CloseRetired();
      ++tick_;
      if (watched_ > 0) watch->Drain();
      if (root_wd_ >= 0 && watch->Changed(root_wd_, root_since_)) {
        // The root moved, or a folder right below it went: nothing held
        // is trusted, and the root is looked at by its path.
        Unwatch(&root_wd_);
        DropAll();
      }
      const int64_t now = OsMonotonicMs();
      if (root_wd_ < 0 || now - root_checked_ms_ >= kRecheckMs) {
        if (!RootInPlace()) return kNotHeld;
        root_checked_ms_ = now;
        if (root_wd_ < 0 && ++root_looks_ >= g_watch_after.load()) WatchRoot();
      }
    }
    // At the limit the folders used longest ago go (with what is held
    // below them, used no later), not all of them.
    while (!dirs_.empty() && dirs_.size() + count > OsBeneathScope::kMaxHeld) DropOldest();
    int fd = rootfd_;
    std::string key;
    for (size_t i = 0; i < count; ++i) {
      const char* name = parts[i].c_str();
      if (i > 0) key.push_back('/');
      key += parts[i];
      auto it = dirs_.find(key);
      if (it != dirs_.end()) {
        Dir& d = it->second;
        bool in_place;
        if (d.wd >= 0) {
          in_place = !watch->Changed(d.wd, d.since);
        } else {
          in_place = fstatat(fd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode) &&
                     sb.st_dev == d.dev && sb.st_ino == d.ino;
          if (in_place && ++d.looks >= g_watch_after.load()) in_place = WatchDir(&d, fd, name);
        }
        if (in_place) {
          d.used = tick_;
          fd = d.fd;
          continue;
        }
        // Renamed, replaced or removed since it was opened.
        DropFrom(key);
      }
      int next = openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (mkdirat(fd, name, 0777) != 0 && errno != EEXIST) return -1;
        next = openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        LinkAsLoop(fd, name);
        return -1;
      }
      if (fstat(next, &sb) != 0) {
        int err = errno;
        close(next);
        errno = err;
        return -1;
      }
      Dir d{next, sb.st_dev, sb.st_ino, -1, 0, tick_, 0};
      // Moved between the open and the watch: looked at by its name at
      // every step instead.
      if (g_watch_after.load() == 0) WatchDir(&d, fd, name);
      dirs_[key] = d;
      fd = next;
    }
    return fd;
  }

 private:
  struct Dir {
    int fd;
    dev_t dev;
    ino_t ino;
    int wd;          // -1: not watched
    uint64_t since;  // the watch's sequence number when it was made
    uint64_t used;   // the step that used it last
    int looks;       // times looked at by name
  };

  // Watches the folder d, the entry name of the folder open at parent: false
  // when that name no longer holds it once the watch is made (the watch is
  // then let go).
  bool WatchDir(Dir* d, int parent, const char* name) {
    d->wd = FolderWatch::Get()->Add(d->fd, &d->since);
    if (d->wd < 0) return true;
    ++watched_;
    struct stat sb;
    if (fstatat(parent, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode) &&
        sb.st_dev == d->dev && sb.st_ino == d->ino) {
      return true;
    }
    Unwatch(&d->wd);
    return false;
  }

  // The root path still names the folder held.
  bool RootInPlace() const {
    struct stat sb;
    return stat(root_.empty() ? "/" : root_.c_str(), &sb) == 0 && sb.st_dev == dev_ &&
           sb.st_ino == ino_;
  }
  // Watches the root, once found in place by its path; a root moved
  // between the watch and the look is looked at by its path at every step.
  void WatchRoot() {
    root_wd_ = FolderWatch::Get()->Add(rootfd_, &root_since_);
    if (root_wd_ < 0) return;
    ++watched_;
    if (!RootInPlace()) Unwatch(&root_wd_);
  }
  void DropAll() {
    for (auto& d : dirs_) Retire(&d.second);
    dirs_.clear();
  }
  void Unwatch(int* wd) {
    if (*wd >= 0) {
      FolderWatch::Get()->Remove(*wd);
      --watched_;
    }
    *wd = -1;
  }
  void Retire(Dir* d) {
    Unwatch(&d->wd);
    retired_.push_back(d->fd);
  }
  void CloseRetired() {
    for (int fd : retired_) close(fd);
    retired_.clear();
  }
  void DropOldest() {
    auto oldest = dirs_.begin();
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    DropFrom(std::string(oldest->first));
  }
  // Drops the folder key and everything held below it.
  void DropFrom(const std::string& key) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      const std::string& k = it->first;
      if (k == key || (k.size() > key.size() && k.compare(0, key.size(), key) == 0 &&
                       k[key.size()] == '/')) {
        Retire(&it->second);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static constexpr int64_t kRecheckMs = OsHeldFolder::kRecheckMs;

  std::string root_;
  int rootfd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int root_wd_ = -1;
  uint64_t root_since_ = 0;
  int64_t root_checked_ms_ = 0;
  int root_looks_ = 0;
  // Watches this scope has made and not let go (the root's included).
  int watched_ = 0;
  uint64_t tick_ = 0;
  // Keyed by the folder's path below the root, without the leading '/'.
  std::map<std::string, Dir> dirs_;
  // Dropped, and possibly still lent to the step under way.
  std::vector<int> retired_;
};

namespace {

thread_local OsBeneathScope::Held* t_held = nullptr;

// The folder holding the last component of path, and that component;
// *is_root (may be null) tells whether that folder is the root itself.
// Lent by the thread's scope for root when there is one. A step that
// reaches two folders passes the same root_checked to both calls: the first
// sets it once the scope served it, and the second then does not look at the
// root again, nor close what the first one was lent.
FdCloser OpenParent(const std::string& root, const std::string& path, bool create,
                    std::string* name, bool* is_root = nullptr, bool* root_checked = nullptr) {
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return FdCloser(-1);
  if (parts.empty()) {
    errno = EINVAL;
    return FdCloser(-1);
  }
  *name = parts.back();
  if (is_root != nullptr) *is_root = parts.size() == 1;
  if (t_held != nullptr && t_held->Serves(root)) {
    bool checked = root_checked != nullptr && *root_checked;
    int fd = t_held->Parent(parts, parts.size() - 1, create, checked);
    if (fd != OsBeneathScope::Held::kNotHeld && root_checked != nullptr) *root_checked = true;
    if (fd >= 0) return FdCloser(fd, false);
    if (fd != OsBeneathScope::Held::kNotHeld) return FdCloser(-1);
  }
  FdCloser rootfd(OpenRoot(root));
  if (rootfd.get() < 0) return FdCloser(-1);
  return FdCloser(OpenDirAt(rootfd.get(), parts, parts.size() - 1, O_PATH, create));
}

bool IsRefused(int err) { return err == EACCES || err == EPERM; }

// Lends u+wx to read-only folders below the root for one step and gives
// each its own mode back when the step is done, as the kernel does to
// remove a tree. A folder is reached through its descriptor only, never by
// name, so no link is followed; the root itself is never changed.
class WriteGrant {
 public:
  WriteGrant() = default;
  WriteGrant(const WriteGrant&) = delete;
  WriteGrant& operator=(const WriteGrant&) = delete;
  ~WriteGrant() {
    int err = errno;
    for (auto it = granted_.rbegin(); it != granted_.rend(); ++it) {
      fchmod(it->first, it->second);
      close(it->first);
    }
    errno = err;
  }

  // True when the folder open at dirfd lacked u+w or u+x and has both now.
  bool Grant(int dirfd) {
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || (sb.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR)) {
      close(fd);
      return false;
    }
    for (const auto& g : granted_) {
      struct stat other;
      if (fstat(g.first, &other) == 0 && other.st_dev == sb.st_dev && other.st_ino == sb.st_ino) {
        close(fd);
        return false;
      }
    }
    if (fchmod(fd, (sb.st_mode & 07777) | S_IWUSR | S_IXUSR) != 0) {
      close(fd);
      return false;
    }
    granted_.emplace_back(fd, sb.st_mode & 07777);
    return true;
  }

 private:
  std::vector<std::pair<int, mode_t>> granted_;
};

// Runs step; when a folder refuses it for lack of rights, runs it once more
// with u+wx lent to each of dirs that is not the root (is_root[i]). The
// refusal's errno stays when nothing could be lent.
template <typename Step>
int WithWritableDirs(const std::vector<int>& dirs, const std::vector<bool>& is_root,
                     Step step) {
  if (step() == 0) return 0;
  int err = errno;
  if (!IsRefused(err)) return -1;
  WriteGrant grant;
  bool any = false;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (!is_root[i] && dirs[i] >= 0 && grant.Grant(dirs[i])) any = true;
  }
  if (!any) {
    errno = err;
    return -1;
  }
  return step();
}

bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

int RenameNoReplaceAt(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // No atomic form on this file system: a hard link for a file, else check
  // and move.
  struct stat sb;
  if (fstatat(from_dir, from, &sb, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(sb.st_mode) && linkat(from_dir, from, to_dir, to, 0) == 0) {
    if (unlinkat(from_dir, from, 0) == 0) return 0;
    int err = errno;
    unlinkat(to_dir, to, 0);
    errno = err;
    return -1;
  }
  if (fstatat(to_dir, to, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(from_dir, from, to_dir, to);
}

// Gives the entry from of the folder open at dir, which differs from it
// only in case, on a file system where the two are one name, the name to
// (to_path below root): by way of a private name (the in-flight prefix,
// which no scan takes), as the move straight to a name that is the entry
// itself changes nothing there. A note at the root (the private name and
// kOsCaseNoteSuffix) holds to_path while the entry lies under the private
// name, so a run cut between the two steps leaves the next start what it
// needs to put the entry back (OsCaseChangesLeftBeneath); no note, no
// change. When the second step fails, the entry goes back to from.
int ChangeCaseAt(const std::string& root, int dir, const std::string& from,
                 const std::string& to, const std::string& to_path) {
  static std::atomic<uint32_t> serial{0};
  FdCloser rootfd(OpenRoot(root));
  if (rootfd.get() < 0) return -1;
  for (int tries = 0; tries < 16; ++tries) {
    char aside[64];
    snprintf(aside, sizeof(aside), "%s%d-%u", kOsCaseAsidePrefix, static_cast<int>(getpid()),
             serial.fetch_add(1));
    const std::string note = std::string(aside) + kOsCaseNoteSuffix;
    FdCloser out(openat(rootfd.get(), note.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    auto drop_note = [&] {
      const int err = errno;
      unlinkat(rootfd.get(), note.c_str(), 0);
      errno = err;
    };
    errno = 0;
    if (write(out.get(), to_path.data(), to_path.size()) !=
            static_cast<ssize_t>(to_path.size()) ||
        fsync(out.get()) != 0) {
      if (errno == 0) errno = EIO;
      drop_note();
      return -1;
    }
    if (RenameNoReplaceAt(dir, from.c_str(), dir, aside) != 0) {
      drop_note();
      if (errno == EEXIST) continue;
      return -1;
    }
    void (*between)() = g_between_case_steps.load();
    if (between != nullptr) between();
    if (RenameNoReplaceAt(dir, aside, dir, to.c_str()) == 0) {
      drop_note();
      return 0;
    }
    const int err = errno;
    // Back under its old name; the note stays only while it could not go.
    if (RenameNoReplaceAt(dir, aside, dir, from.c_str()) == 0) drop_note();
    errno = err;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

// Stats the entry name of the folder open at dir, which must be no link: 0,
// or -1 with errno (ELOOP for a link).
int StatNoLink(int dir, const std::string& name, struct stat* sb) {
  if (fstatat(dir, name.c_str(), sb, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(sb->st_mode)) {
    errno = ELOOP;
    return -1;
  }
  return 0;
}

}  // namespace

OsBeneathScope::OsBeneathScope(const std::string& root)
    : held_(new Held(root)), outer_(t_held) {
  t_held = held_;
}

OsBeneathScope::~OsBeneathScope() {
  t_held = outer_;
  delete held_;
}

namespace internal {
void SetBeneathFallbackForTest(bool fallback) { g_force_fallback.store(fallback); }
void SetAfterMoveForTest(void (*hook)()) { g_after_move.store(hook); }
void SetBeforeReplaceForTest(void (*hook)()) { g_before_replace.store(hook); }
void SetBetweenCaseStepsForTest(void (*hook)()) { g_between_case_steps.store(hook); }
void SetBeneathWatchOffForTest(bool off) { g_watch_off.store(off); }
void SetBeneathWatchAfterForTest(int looks) { g_watch_after.store(looks); }
size_t BeneathScopeHeldForTest() { return t_held != nullptr ? t_held->size() : 0; }
}  // namespace internal

std::string OsJoinBeneath(const std::string& root, const std::string& path) {
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path[0] != '/') out.push_back('/');
  return out + path;
}

bool OsIsBeneathPath(const std::string& path) {
  std::vector<std::string> parts;
  return Split(path, &parts) && !parts.empty();
}

int OsOpenDirBeneath(const std::string& root, const std::string& path) {
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return -1;
  FdCloser rootfd(OpenRoot(root));
  if (rootfd.get() < 0) return -1;
  return OpenDirAt(rootfd.get(), parts, parts.size(), O_RDONLY, false);
}

int OsStatBeneath(const std::string& root, const std::string& path, OsFileStat* st) {
  if (st == nullptr) {
    errno = EINVAL;
    return 5;
  }
  std::string name;
  FdCloser dir(OpenParent(root, path, false, &name));
  if (dir.get() < 0) return IsMissing(errno) ? 2 : 5;
  struct stat sb;
  if (fstatat(dir.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    return IsMissing(errno) ? 2 : 5;
  }
  if (internal::CheckFileOrFolder(sb) != 0) return 5;
  internal::FillStat(sb, OsJoinBeneath(root, path), st);
  return 0;
}

int OsCreateDirectoryBeneath(const std::string& root, const std::string& path) {
  std::string name;
  bool at_root = false;
  FdCloser dir(OpenParent(root, path, true, &name, &at_root));
  if (dir.get() < 0) return -1;
  if (WithWritableDirs({dir.get()}, {at_root}, [&] {
        return mkdirat(dir.get(), name.c_str(), 0777) == 0 ? 0 : -1;
      }) == 0) {
    return 0;
  }
  if (errno != EEXIST) return -1;
  struct stat sb;
  if (fstatat(dir.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode)) {
    return 0;
  }
  errno = EEXIST;
  return -1;
}

int OsDeleteFileBeneath(const std::string& root, const std::string& path) {
  std::string name;
  bool at_root = false;
  FdCloser dir(OpenParent(root, path, false, &name, &at_root));
  if (dir.get() < 0) return errno == ENOENT ? 0 : -1;
  return WithWritableDirs({dir.get()}, {at_root}, [&] {
    return unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
  });
}

int OsDeleteDirectoryBeneath(const std::string& root, const std::string& path) {
  std::string name;
  bool at_root = false;
  FdCloser dir(OpenParent(root, path, false, &name, &at_root));
  if (dir.get() < 0) return errno == ENOENT ? 0 : -1;
  return WithWritableDirs({dir.get()}, {at_root}, [&] {
    return unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
  });
}

int OsListDirBeneath(const std::string& root, const std::string& path, size_t max,
                     std::vector<std::pair<std::string, int32_t>>* entries) {
  entries->clear();
  int fd = OsOpenDirBeneath(root, path);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  errno = 0;
  while (entries->size() < max) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat sb;
      if (fstatat(dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(sb.st_mode) ? DT_REG : S_ISDIR(sb.st_mode) ? DT_DIR : DT_LNK;
    }
    entries->emplace_back(e->d_name, type == DT_REG   ? OS_FILE_REGULAR
                                     : type == DT_DIR ? OS_FILE_DIRECTORY
                                                      : 0);
  }
  int err = errno;
  closedir(d);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

bool OsNameAsWritten(const std::string& root, const std::string& path) {
  if (!OsIsBeneathPath(path)) return false;
  size_t at = 1;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string folder = at == 1 ? std::string("/") : path.substr(0, at - 1);
    const std::string name = path.substr(at, end - at);
    int fd = OsOpenDirBeneath(root, folder);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
      return false;
    }
    bool found = false;
    while (dirent* e = readdir(d)) {
      if (name == e->d_name) {
        found = true;
        break;
      }
    }
    closedir(d);
    if (!found) return false;
    at = end + 1;
  }
  return true;
}

int OsDeleteDirectoriesBeneath(const std::string& root, const std::string& path,
                               bool delete_self) {
  std::string name;
  bool at_root = false;
  FdCloser dir(OpenParent(root, path, false, &name, &at_root));
  if (dir.get() < 0) return errno == ENOENT ? 0 : -1;
  struct stat sb;
  if (fstatat(dir.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : -1;
  }
  auto remove_self = [&](int flags) {
    return WithWritableDirs({dir.get()}, {at_root}, [&] {
      return unlinkat(dir.get(), name.c_str(), flags) == 0 || errno == ENOENT ? 0 : -1;
    });
  };
  if (!S_ISDIR(sb.st_mode)) {
    if (!delete_self) return 0;
    return remove_self(0);
  }
  int fd = openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES &&
      fchmodat(dir.get(), name.c_str(), (sb.st_mode & 07777) | S_IRWXU, 0) == 0) {
    fd = openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  int rc;
  {
    FdCloser sub(fd);
    rc = internal::DeleteDirContent(fd);
  }
  if (rc != 0) return -1;
  if (!delete_self) return 0;
  return remove_self(AT_REMOVEDIR);
}

// A stamp that is not older may be shared by a change made right after the
// step, in the same tick: the file could hold other bytes under the very
// stamp read, so the stamp says nothing of the content. Stamps without
// nanoseconds come from a file system that keeps whole seconds (two, for
// some); others move with the kernel's coarse clock.
bool OsStampOlderThan(int64_t change_ns, int64_t since_ns) {
  int64_t grain = 2000000000;
  struct timespec res;
  if (change_ns % 1000000000 != 0) {
    grain = clock_getres(CLOCK_REALTIME_COARSE, &res) == 0
                ? static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec
                : 10000000;
  }
  return change_ns < since_ns - grain;
}

int64_t OsRealtimeNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int OsRenameBeneath(const std::string& root, const std::string& from, const std::string& to,
                    bool replace_existing, OsFileStat* placed) {
  if (placed != nullptr) placed->type = 0;
  std::string from_name;
  bool from_root = false;
  bool root_checked = false;
  FdCloser from_dir(OpenParent(root, from, false, &from_name, &from_root, &root_checked));
  if (from_dir.get() < 0) return -1;
  std::string to_name;
  bool to_root = false;
  FdCloser to_dir(OpenParent(root, to, true, &to_name, &to_root, &root_checked));
  if (to_dir.get() < 0) return -1;
  // What now lies at the new name, read through the folder it was moved
  // into: nothing else can have been put there by another path walk. Its
  // change time only when it is older than the move by more than the file
  // system tells apart (see StampOlderThan); else 0.
  auto note = [&] {
    const int64_t moved_ns = OsRealtimeNs();
    void (*after)() = g_after_move.load();
    if (after != nullptr) after();
    struct stat sb;
    if (placed != nullptr && fstatat(to_dir.get(), to_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
        internal::CheckFileOrFolder(sb) == 0) {
      internal::FillStat(sb, OsJoinBeneath(root, to), placed);
      if (!StampOlderThan(sb, moved_ns)) placed->change_ns = 0;
    }
    return 0;
  };
  auto step = [&] {
    if (replace_existing) {
      return renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) == 0 ? 0
                                                                                              : -1;
    }
    return RenameNoReplaceAt(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str());
  };
  if (strcasecmp(from_name.c_str(), to_name.c_str()) == 0) {
    // Two paths that differ only in case and lead to one entry, on a file
    // system that folds case: the move is one of the entry onto itself.
    struct stat a, b, fa, fb;
    if (fstat(from_dir.get(), &fa) == 0 && fstat(to_dir.get(), &fb) == 0 &&
        fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino &&
        fstatat(from_dir.get(), from_name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(to_dir.get(), to_name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      // Only the folder above differed in case: the entry is there already.
      if (from_name == to_name) return note();
      if (ChangeCaseAt(root, from_dir.get(), from_name, to_name, to) != 0) return -1;
      return note();
    }
  }
  if (step() == 0) return note();
  if (!IsRefused(errno)) return -1;
  // A folder moved to another folder has its own ".." rewritten: it needs
  // the right to be written as well.
  struct stat sb;
  FdCloser moved(fstatat(from_dir.get(), from_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(sb.st_mode)
                     ? openat(from_dir.get(), from_name.c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : -1);
  if (WithWritableDirs({from_dir.get(), to_dir.get(), moved.get()}, {from_root, to_root, false},
                       step) != 0) {
    return -1;
  }
  return note();
}

const char kOsCaseAsidePrefix[] = ".yttm-case-";
const char kOsCaseNoteSuffix[] = ".to";

int OsCaseChangesLeftBeneath(const std::string& root, std::vector<OsCaseChangeLeft>* left) {
  left->clear();
  std::vector<std::pair<std::string, int32_t>> names;
  if (OsListDirBeneath(root, "/", SIZE_MAX, &names) != 0) return -1;
  FdCloser rootfd(OpenRoot(root));
  if (rootfd.get() < 0) return -1;
  const size_t prefix = strlen(kOsCaseAsidePrefix);
  const size_t suffix = strlen(kOsCaseNoteSuffix);
  for (const auto& n : names) {
    const std::string& name = n.first;
    if (n.second != OS_FILE_REGULAR || name.size() <= prefix + suffix ||
        name.compare(0, prefix, kOsCaseAsidePrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kOsCaseNoteSuffix) != 0) {
      continue;
    }
    FdCloser in(
        openat(rootfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat sb;
    if (in.get() < 0 || fstat(in.get(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
        sb.st_size >= PATH_MAX) {
      continue;
    }
    std::string target(static_cast<size_t>(sb.st_size), '\0');
    const ssize_t got = target.empty() ? 0 : read(in.get(), &target[0], target.size());
    if (got != static_cast<ssize_t>(target.size())) continue;
    left->push_back({"/" + name, name.substr(0, name.size() - suffix), target});
  }
  return 0;
}

namespace {

// Whether the file sb describes is still the one expected was read from:
// the same inode, length, mode, last-write and change time.
bool StillAsRead(const struct stat& sb, const OsFileStat& expected) {
  if (!S_ISREG(sb.st_mode)) return false;
  OsFileStat now;
  internal::FillStat(sb, std::string(), &now);
  return now.inode == expected.inode && now.length == expected.length &&
         now.attr == expected.attr && now.mtime == expected.mtime &&
         now.change_ns == expected.change_ns;
}

// Whether the file swapped off a name is the one read there right before
// the swap, which set its change time: the same inode, length, mode and
// last-write time to the nanosecond.
bool SameAfterSwap(const struct stat& now, const struct stat& before) {
  return S_ISREG(now.st_mode) && now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         now.st_size == before.st_size && (now.st_mode & 07777) == (before.st_mode & 07777) &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

bool NoSwapHere(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

int OsReplaceFileBeneath(const std::string& root, const std::string& from, const std::string& to,
                         const OsFileStat& expected, OsFileStat* placed) {
  if (placed != nullptr) placed->type = 0;
  std::string from_name;
  bool from_root = false;
  bool root_checked = false;
  FdCloser from_dir(OpenParent(root, from, false, &from_name, &from_root, &root_checked));
  if (from_dir.get() < 0) return -1;
  std::string to_name;
  bool to_root = false;
  FdCloser to_dir(OpenParent(root, to, false, &to_name, &to_root, &root_checked));
  if (to_dir.get() < 0) return -1;
  struct stat incoming;
  if (StatNoLink(from_dir.get(), from_name, &incoming) != 0) return -1;
  if (!S_ISREG(incoming.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  struct stat before;
  if (StatNoLink(to_dir.get(), to_name, &before) != 0) return -1;
  if (!StillAsRead(before, expected)) {
    errno = ESTALE;
    return -1;
  }
  auto note = [&] {
    const int64_t moved_ns = OsRealtimeNs();
    void (*after)() = g_after_move.load();
    if (after != nullptr) after();
    struct stat sb;
    if (placed != nullptr &&
        fstatat(to_dir.get(), to_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
        internal::CheckFileOrFolder(sb) == 0) {
      internal::FillStat(sb, OsJoinBeneath(root, to), placed);
      if (!StampOlderThan(sb, moved_ns)) placed->change_ns = 0;
    }
    return 0;
  };
  const std::vector<int> dirs = {from_dir.get(), to_dir.get()};
  const std::vector<bool> roots = {from_root, to_root};
  auto swap = [&] {
    return renameat2(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(),
                     RENAME_EXCHANGE) == 0
               ? 0
               : -1;
  };
  void (*hook)() = g_before_replace.load();
  if (hook != nullptr) hook();
  if (WithWritableDirs(dirs, roots, swap) != 0) {
    if (!NoSwapHere(errno)) return -1;
    // A file system that cannot swap two names: the file is read once more
    // right before it is renamed over.
    if (StatNoLink(to_dir.get(), to_name, &before) != 0) return -1;
    if (!StillAsRead(before, expected)) {
      errno = ESTALE;
      return -1;
    }
    auto over = [&] {
      return renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) == 0
                 ? 0
                 : -1;
    };
    if (WithWritableDirs(dirs, roots, over) != 0) return -1;
    return note();
  }
  // The swap stands only when the file taken off the name is the one read
  // there before it: a write that came in between is never deleted.
  struct stat off;
  if (fstatat(from_dir.get(), from_name.c_str(), &off, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameAfterSwap(off, before)) {
    note();
    if (unlinkat(from_dir.get(), from_name.c_str(), 0) != 0) {
      WithWritableDirs({from_dir.get()}, {from_root},
                       [&] { return unlinkat(from_dir.get(), from_name.c_str(), 0); });
    }
    return 0;
  }
  struct stat now;
  if (fstatat(to_dir.get(), to_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == incoming.st_dev && now.st_ino == incoming.st_ino &&
      WithWritableDirs(dirs, roots, swap) == 0) {
    errno = ESTALE;
    return -1;
  }
  // The name holds something else again: the file written meanwhile stays
  // at from for the caller to keep.
  errno = EBUSY;
  return -1;
}

namespace {

// A fresh in-flight folder at the root (".yttm" and five digits, made
// exclusively, 0700) holding the folders of path below it, as a transfer's
// in-flight folder holds the files it brings: *folder names it ("/.yttm..").
// Returns the folder path's last component goes into, opened; -1 (errno
// set) when none could be made.
int MakeAsideFolder(const std::string& root, const std::string& path, std::string* folder) {
  FdCloser rootfd(OpenRoot(root));
  if (rootfd.get() < 0) return -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t r = 0;
    OsRandomBytes(&r, sizeof(r));
    *folder = "/.yttm" + std::to_string(10000 + r % 90000);
    if (mkdirat(rootfd.get(), folder->c_str() + 1, 0700) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    const std::string above = *folder + path.substr(0, path.rfind('/'));
    if (above != *folder && OsCreateDirectoryBeneath(root, above) != 0) break;
    const int fd = OsOpenDirBeneath(root, above);
    if (fd >= 0) return fd;
    break;
  }
  const int err = errno;
  OsDeleteDirectoriesBeneath(root, *folder, true);
  errno = err;
  return -1;
}

}  // namespace

int OsDeleteCheckedFileBeneath(const std::string& root, const std::string& path,
                               const OsFileStat& expected, std::string* kept_aside) {
  std::string name;
  bool at_root = false;
  FdCloser dir(OpenParent(root, path, false, &name, &at_root));
  if (dir.get() < 0) return errno == ENOENT ? 0 : -1;
  struct stat before;
  if (StatNoLink(dir.get(), name, &before) != 0) return errno == ENOENT ? 0 : -1;
  if (!StillAsRead(before, expected)) {
    errno = ESTALE;
    return -1;
  }
  void (*hook)() = g_before_replace.load();
  if (hook != nullptr) hook();
  // Aside into an in-flight folder of its own at the root, so the move is
  // no event the watcher takes for the user's, and a run that ends before
  // the delete leaves the file where the next start looks at what such
  // folders hold (and keeps what is not the version the row describes).
  std::string folder;
  FdCloser aside(MakeAsideFolder(root, path, &folder));
  int moved = -1;
  if (aside.get() >= 0) {
    moved = WithWritableDirs({dir.get()}, {at_root}, [&] {
      return renameat2(dir.get(), name.c_str(), aside.get(), name.c_str(), RENAME_NOREPLACE) == 0
                 ? 0
                 : -1;
    });
  }
  if (moved == 0) {
    void (*after)() = g_after_move.load();
    if (after != nullptr) after();
  }
  // The folder goes once the file is out of it, never with the file.
  auto drop_folder = [&] {
    const int err = errno;
    struct stat sb;
    if (aside.get() >= 0 && fstatat(aside.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      OsDeleteDirectoriesBeneath(root, folder, true);
    }
    errno = err;
  };
  if (moved != 0) {
    drop_folder();
    if (errno == ENOENT && aside.get() >= 0) return 0;
    if (!NoSwapHere(errno) && errno != EXDEV && aside.get() >= 0) return -1;
    // No folder aside (a root that takes none), another file system below
    // the root, or one that cannot move without replacing: read once more
    // right before the delete.
    if (StatNoLink(dir.get(), name, &before) != 0) return errno == ENOENT ? 0 : -1;
    if (!StillAsRead(before, expected)) {
      errno = ESTALE;
      return -1;
    }
    return WithWritableDirs({dir.get()}, {at_root}, [&] {
      return unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
    });
  }
  struct stat off;
  if (fstatat(aside.get(), name.c_str(), &off, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameAfterSwap(off, before)) {
    if (unlinkat(aside.get(), name.c_str(), 0) != 0) {
      // Not deleted: the file goes back where it was.
      const int err = errno;
      WithWritableDirs({dir.get()}, {at_root}, [&] {
        return renameat2(aside.get(), name.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE);
      });
      drop_folder();
      errno = err;
      return -1;
    }
    drop_folder();
    return 0;
  }
  // Written in between: it goes back, unless its name holds another entry
  // by now.
  if (WithWritableDirs({dir.get()}, {at_root}, [&] {
        return renameat2(aside.get(), name.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) ==
                       0
                   ? 0
                   : -1;
      }) == 0) {
    drop_folder();
    errno = ESTALE;
    return -1;
  }
  if (kept_aside != nullptr) *kept_aside = folder + path;
  errno = EBUSY;
  return -1;
}

int OsChmodBeneath(const std::string& root, const std::string& path, int32_t attr) {
  std::string name;
  FdCloser dir(OpenParent(root, path, false, &name));
  if (dir.get() < 0) return -1;
  struct stat sb;
  if (StatNoLink(dir.get(), name, &sb) != 0) return -1;
  mode_t want = static_cast<mode_t>(attr) & 0777;
  if ((sb.st_mode & 0777) == want) return 0;
  mode_t mode = (sb.st_mode & 07000) | want;
  if (syscall(SYS_fchmodat2, dir.get(), name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != ENOSYS && errno != EPERM) return -1;
  // Older kernels: the name was checked above to be no link.
  return fchmodat(dir.get(), name.c_str(), mode, 0) == 0 ? 0 : -1;
}

bool OsModeNotKept(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

int OsModesKeptBeneath(const std::string& root) {
  FdCloser rootfd(OpenRoot(root));
  if (rootfd.get() < 0) return -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t r = 0;
    OsRandomBytes(&r, sizeof(r));
    const std::string name = ".yttm" + std::to_string(10000 + r % 90000);
    if (mkdirat(rootfd.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Made here and now, so no one else's: a mode it cannot take, or does
    // not show once taken, is one the file system keeps for nothing.
    int kept = -1;
    OsFileStat st;
    if (OsChmodBeneath(root, "/" + name, 0750) != 0) {
      if (OsModeNotKept(errno)) kept = 0;
    } else if (OsStatBeneath(root, "/" + name, &st) == 0) {
      kept = (st.attr & 0777) == 0750 ? 1 : 0;
    }
    const int err = errno;
    unlinkat(rootfd.get(), name.c_str(), AT_REMOVEDIR);
    errno = err;
    return kept;
  }
  errno = EEXIST;
  return -1;
}

int OsSetMtimeBeneath(const std::string& root, const std::string& path, int64_t mtime) {
  std::string name;
  FdCloser dir(OpenParent(root, path, false, &name));
  if (dir.get() < 0) return -1;
  struct stat sb;
  if (StatNoLink(dir.get(), name, &sb) != 0) return -1;
  struct timespec ts[2];
  internal::LastWriteTimes(mtime, ts);
  return utimensat(dir.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

OsInFlightFolder::~OsInFlightFolder() {
  if (parent_fd_ >= 0) close(parent_fd_);
}

bool OsInFlightFolder::Make(const std::string& root, const std::string& prefix,
                            std::string* path) {
  if (parent_fd_ >= 0) close(parent_fd_);
  parent_fd_ = -1;
  path_.clear();
  name_.clear();
  if (path == nullptr || prefix.empty() || prefix.find('/') != std::string::npos ||
      prefix.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const int rootfd = OpenRoot(dir);
  if (rootfd < 0) return false;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint32_t r = 0;
    if (OsRandomBytes(&r, sizeof(r)) != 0) break;
    char digits[8];
    snprintf(digits, sizeof(digits), "%05u", r % 100000u);
    const std::string name = prefix + digits;
    const std::string full = (dir == "/" ? std::string() : dir) + "/" + name;
    if (full.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      break;
    }
    if (mkdirat(rootfd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    parent_fd_ = rootfd;
    name_ = name;
    path_ = full;
    *path = full;
    internal::AfterTempMade(full);
    return true;
  }
  const int err = errno;
  close(rootfd);
  errno = err;
  return false;
}

int OsInFlightFolder::Hold(const std::string& path) {
  if (parent_fd_ >= 0) close(parent_fd_);
  parent_fd_ = -1;
  path_ = path;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    errno = EINVAL;
    return -1;
  }
  name_ = path.substr(slash + 1);
  parent_fd_ = OpenRoot(slash == 0 ? "/" : path.substr(0, slash));
  struct stat sb;
  if (parent_fd_ >= 0 && fstatat(parent_fd_, name_.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(sb.st_mode)) {
    return 0;
  }
  const int err = parent_fd_ >= 0 ? (errno == 0 ? ENOTDIR : errno) : errno;
  if (parent_fd_ >= 0) close(parent_fd_);
  parent_fd_ = -1;
  errno = err;
  return -1;
}

int OsInFlightFolder::Remove() {
  int r = 0;
  if (parent_fd_ >= 0 && access("/proc/self/fd", F_OK) == 0) {
    // The held folder, reached through this process's own descriptor of it.
    r = OsDeleteDirectoriesBeneath("/proc/self/fd/" + std::to_string(parent_fd_), "/" + name_,
                                   true);
  } else if (!path_.empty()) {
    r = OsDeleteDirectories(path_, true);
  }
  const int err = errno;
  if (parent_fd_ >= 0) close(parent_fd_);
  parent_fd_ = -1;
  path_.clear();
  errno = err;
  return r;
}

int OsFile::OpenBeneath(const std::string& root, const std::string& path, const char* mode) {
  Close();
  eof_ = false;
  if (g_have_openat2.load() && !g_force_fallback.load()) {
    FdCloser rootfd(OpenRoot(root));
    if (rootfd.get() < 0) return -1;
    int r = OpenBeneathAt2(rootfd.get(), path, mode);
    if (r != 1) return r;
  }
  std::string name;
  FdCloser dir(OpenParent(root, path, false, &name));
  if (dir.get() < 0) return -1;
  return OpenAt(dir.get(), name.c_str(), mode, true);
}

int OsFile::OpenBeneath(const OsHeldFolder& root, const std::string& path, const char* mode) {
  Close();
  eof_ = false;
  if (!root.held()) {
    errno = EBADF;
    return -1;
  }
  if (g_have_openat2.load() && !g_force_fallback.load()) {
    int r = OpenBeneathAt2(root.fd_, path, mode);
    if (r != 1) return r;
  }
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return -1;
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  FdCloser dir(OpenDirAt(root.fd_, parts, parts.size() - 1, O_PATH, false));
  if (dir.get() < 0) return -1;
  return OpenAt(dir.get(), parts.back().c_str(), mode, true);
}

int OsFile::OpenBeneathAt2(int rootfd, const std::string& path, const char* mode) {
  // One call resolves the whole path beneath the root, the last component
  // included, without following any link.
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return -1;
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Longer than one call takes: the walk goes a component at a time.
  if (path.size() >= PATH_MAX) return 1;
  int flags = OpenFlags(mode, true);
  if (flags == -1) return -1;
  struct open_how how;
  memset(&how, 0, sizeof(how));
  how.flags = static_cast<uint64_t>(flags);
  if ((flags & O_CREAT) != 0) how.mode = 0666;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, rootfd, path.c_str() + 1, &how, sizeof(how));
    if (fd >= 0) return AdoptOpened(static_cast<int>(fd), flags);
    if (errno == EAGAIN || errno == EINTR) continue;  // a rename raced the lookup
    // EPERM may be a filter that refuses the call, or the file's own
    // answer (O_TRUNC of an append-only file): the walk tells.
    if (errno == ENOSYS) g_have_openat2.store(false);
    if (errno != ENOSYS && errno != EPERM) return -1;
    return 1;
  }
}

OsHeldFolder::~OsHeldFolder() { Release(); }

void OsHeldFolder::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
}

int OsHeldFolder::Hold(const std::string& path) {
  const int64_t now = OsMonotonicMs();
  if (fd_ >= 0 && path == path_) {
    if (now - checked_ms_ < kRecheckMs) return 0;
    struct stat sb;
    if (stat(path.empty() ? "/" : path.c_str(), &sb) == 0 && sb.st_dev == dev_ &&
        sb.st_ino == ino_) {
      checked_ms_ = now;
      return 0;
    }
  }
  Release();
  int fd = OpenRoot(path);
  if (fd < 0) return -1;
  struct stat sb;
  if (fstat(fd, &sb) != 0) {
    FdCloser keep(fd);
    return -1;
  }
  fd_ = fd;
  path_ = path;
  dev_ = sb.st_dev;
  ino_ = sb.st_ino;
  checked_ms_ = now;
  return 0;
}

}  // namespace yt
