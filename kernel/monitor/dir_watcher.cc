#include "kernel/monitor/dir_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/os_time.h"

namespace yt {

namespace {

// Everything a directory watch listens to; IN_ACCESS is left out on purpose.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

// How long a move-from waits for its move-to before it counts as a removal.
// Both halves come from one rename call, so they are normally read together.
constexpr int kMoveWaitMs = 50;

// How long the reader lets events gather once one is there: far below any
// delay the owner puts between an event and reading the disk.
constexpr int kGatherMs = 10;

// How often folders that could not be watched or listed are tried again
// when no change of their attributes told that they might be readable now.
constexpr int64_t kUnreadableRetryMs = 60000;

// A watch or listing refused for lack of rights: the folder is passed over
// and tried again later, the rest of the tree is watched.
bool IsRefused(int err) { return err == EACCES || err == EPERM; }

// A folder that cannot be watched, as one refused is, or one whose path is
// too long for the system even when reached through a descriptor of it: it
// is passed over and tried again later, the rest of the tree is watched.
bool IsPassedOver(int err) { return IsRefused(err) || err == ENAMETOOLONG; }

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TrimDir(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// True when path is dir itself or lies below it.
bool IsAtOrBelow(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return dir.back() == '/' || path[dir.size()] == '/';
}

// The path below root ("/a/b"), as the calls of os_beneath.h take it.
std::string BelowRoot(const std::string& root, const std::string& path) {
  return root == "/" ? path : path.substr(root.size());
}

std::vector<std::string> ParsePatterns(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string all(text);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool MatchAt(const char* p, const char* t) {
  // Iterative matching with one back-track point for the last '*'.
  const char* star = nullptr;
  const char* star_text = nullptr;
  while (*t != '\0') {
    if (*p == '*') {
      star = p++;
      star_text = t;
    } else if (*p == '?' || *p == *t) {
      ++p;
      ++t;
    } else if (star != nullptr) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

}  // namespace

bool MatchWildcard(const std::string& pattern, const std::string& text) {
  return MatchAt(pattern.c_str(), text.c_str());
}

// ---- handler ----------------------------------------------------------------

long CDirectoryChangeHandler::AddRef() { return ++refs_; }

long CDirectoryChangeHandler::Release() {
  long left = --refs_;
  if (left == 0) delete this;
  return left;
}

// ---- notifications ------------------------------------------------------------

struct DirChangeWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Signal() {
    std::lock_guard<std::mutex> hold(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mu);
    cv.wait(hold, [this] { return done; });
  }
};

struct CDirChangeNotification {
  std::shared_ptr<CDelayedDirectoryChangeHandler> proxy;
  int kind = 0;
  std::string path1;
  std::string path2;
  int error = 0;
  std::shared_ptr<DirChangeWaiter> waiter;
};

// Stands between a watch and the application's handler: applies the name
// patterns and calls the handler's slot for each notification. Holds one
// reference to the handler for its whole life.
class CDelayedDirectoryChangeHandler {
 public:
  CDelayedDirectoryChangeHandler(CDirectoryChangeHandler* handler, const std::string& dir,
                                 uint32_t flags, const char* include, const char* exclude)
      : handler_(handler),
        dir_(dir),
        flags_(flags),
        include_(ParsePatterns(include)),
        exclude_(ParsePatterns(exclude)) {
    handler_->AddRef();
    if (flags_ & FILTER_PATH_FROM_DIR) offset_ = dir_.size() + (dir_.back() == '/' ? 0 : 1);
  }
  ~CDelayedDirectoryChangeHandler() { handler_->Release(); }
  CDelayedDirectoryChangeHandler(const CDelayedDirectoryChangeHandler&) = delete;
  CDelayedDirectoryChangeHandler& operator=(const CDelayedDirectoryChangeHandler&) = delete;

  uint32_t flags() const { return flags_; }

  // A directory whose own name an exclude pattern matches is not watched.
  bool IsExcludedName(const std::string& name) const {
    if (flags_ & FILTER_NO_LISTS) return false;
    for (const std::string& p : exclude_) {
      if (MatchWildcard(p, name)) return true;
    }
    return false;
  }

  void Dispatch(const CDirChangeNotification& n) {
    if (!PassesFilter(n)) return;
    switch (n.kind) {
      case DIR_CHANGE_ADDED: handler_->FileAdded(n.path1); break;
      case DIR_CHANGE_REMOVED: handler_->FileRemoved(n.path1); break;
      case DIR_CHANGE_MODIFIED: handler_->FileModified(n.path1); break;
      case DIR_CHANGE_RENAMED: handler_->FileRenamed(n.path1, n.path2); break;
      case DIR_CHANGE_READ_ERROR: handler_->ReadError(n.error, n.path1); break;
      case DIR_CHANGE_WATCH_STARTED: handler_->WatchStarted(n.error, n.path1); break;
      case DIR_CHANGE_WATCH_STOPPED: handler_->WatchStopped(n.path1); break;
      default: break;
    }
  }

  void Delivered() { handler_->NotificationsDelivered(); }

 private:
  std::string TestedText(const std::string& path) const {
    if (flags_ & FILTER_FILE_NAME_ONLY) return LastComponent(path);
    if ((flags_ & FILTER_PATH_FROM_DIR) && path.size() >= offset_) return path.substr(offset_);
    return path;
  }

  bool TextFails(const std::string& path) const {
    std::string text = TestedText(path);
    if (!include_.empty()) {
      bool any = false;
      for (const std::string& p : include_) {
        if (MatchWildcard(p, text)) {
          any = true;
          break;
        }
      }
      if (!any) return true;
    }
    for (const std::string& p : exclude_) {
      if (MatchWildcard(p, text)) return true;
    }
    return false;
  }

  bool PassesFilter(const CDirChangeNotification& n) {
    if ((flags_ & FILTER_NO_LISTS) && (flags_ & FILTER_NEVER_HANDLER)) return true;
    if (n.kind >= DIR_CHANGE_READ_ERROR) return true;
    if ((flags_ & FILTER_HANDLER_FIRST) && !(flags_ & FILTER_NEVER_HANDLER) &&
        !handler_->FilterNotification(n.kind, n.path1, n.path2)) {
      return false;
    }
    if (!(flags_ & FILTER_NO_LISTS) && TextFails(n.path1)) {
      // A rename passes when either of its names passes.
      if (n.kind != DIR_CHANGE_RENAMED || TextFails(n.path2)) return false;
    }
    if (!(flags_ & (FILTER_HANDLER_FIRST | FILTER_NEVER_HANDLER))) {
      return handler_->FilterNotification(n.kind, n.path1, n.path2);
    }
    return true;
  }

  CDirectoryChangeHandler* handler_;
  std::string dir_;
  uint32_t flags_;
  size_t offset_ = 0;
  std::vector<std::string> include_;
  std::vector<std::string> exclude_;
};

// Delivers posted notifications one by one, in posting order.
class CDelayedNotificationThread : public OsThread {
 public:
  CDelayedNotificationThread() : OsThread("DirNotify") {}
  ~CDelayedNotificationThread() override = default;

  void Post(CDirChangeNotification n) {
    std::lock_guard<std::mutex> hold(mu_);
    QueueLocked(std::move(n));
    cv_.notify_one();
  }

  // Posts every notification of batch, in order, at once: the thread is
  // woken once for all of them.
  void PostAll(std::vector<CDirChangeNotification>* batch) {
    if (batch->empty()) return;
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (CDirChangeNotification& n : *batch) QueueLocked(std::move(n));
      cv_.notify_one();
    }
    batch->clear();
  }

  // The thread ends once everything posted before has been delivered.
  void Quit() {
    std::lock_guard<std::mutex> hold(mu_);
    quit_ = true;
    cv_.notify_one();
  }

  bool OnThisThread() const { return started() && thread_id() == OsGetThreadId(); }

  int Run() override {
    for (;;) {
      CDirChangeNotification n;
      {
        std::unique_lock<std::mutex> hold(mu_);
        cv_.wait(hold, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return 0;
        n = std::move(queue_.front());
        queue_.pop_front();
      }
      n.proxy->Dispatch(n);
      bool drained;
      {
        std::lock_guard<std::mutex> hold(mu_);
        drained = queue_.empty();
      }
      if (drained || n.waiter) n.proxy->Delivered();
      if (n.waiter) n.waiter->Signal();
    }
  }

 private:
  void QueueLocked(CDirChangeNotification n) {
    // A burst of writes to one file waiting in the queue becomes one
    // notification.
    if (n.kind == DIR_CHANGE_MODIFIED && !queue_.empty()) {
      const CDirChangeNotification& last = queue_.back();
      if (last.kind == DIR_CHANGE_MODIFIED && last.proxy == n.proxy && last.path1 == n.path1) {
        return;
      }
    }
    queue_.push_back(std::move(n));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CDirChangeNotification> queue_;
  bool quit_ = false;
};

namespace {

// Set on the reader thread while it turns one read's events into
// notifications: they are gathered here and posted together.
thread_local std::vector<CDirChangeNotification>* t_gathered = nullptr;

}  // namespace

struct CDirWatchInfo {
  std::shared_ptr<CDelayedDirectoryChangeHandler> proxy;
  std::string dir;
  uint32_t filter = 0;
  bool recursive = false;
  bool ended = false;  // set under the watcher's lock when the watch ends
  // Folders (or entries) below dir whose watch or listing was refused: what
  // lies there is neither watched nor known until they are tried again.
  std::set<std::string> unreadable;
};

class DirWatchReader : public OsThread {
 public:
  explicit DirWatchReader(CDirectoryChangeWatcher* watcher)
      : OsThread("DirWatch"), watcher_(watcher) {}
  int Run() override {
    watcher_->ReadLoop();
    return 0;
  }

 private:
  CDirectoryChangeWatcher* watcher_;
};

// ---- watcher ------------------------------------------------------------------

CDirectoryChangeWatcher::CDirectoryChangeWatcher(bool app_has_window, uint32_t filter_flags)
    : filter_flags_(filter_flags == 0 ? FILTER_FILE_NAME_ONLY : filter_flags) {}

CDirectoryChangeWatcher::~CDirectoryChangeWatcher() { StopAll(); }

int CDirectoryChangeWatcher::StartWatch(const std::string& dir, uint32_t change_filter,
                                        CDirectoryChangeHandler* handler, bool recursive,
                                        const char* include, const char* exclude) {
  if (dir.empty() || change_filter == 0 || handler == nullptr) {
    YT_LOGE("StartWatch: invalid argument");
    return EINVAL;
  }
  std::string d = TrimDir(dir);
  if (!OsDirExists(d)) {
    YT_LOGW("StartWatch(%s): not a folder", d.c_str());
    return ENOTDIR;
  }
  StopWatch(d);

  std::shared_ptr<CDirWatchInfo> info = std::make_shared<CDirWatchInfo>();
  {
    std::lock_guard<std::mutex> hold(mu_);
    int err = StartThreads();
    if (err != 0) return err;
    info->proxy = std::make_shared<CDelayedDirectoryChangeHandler>(handler, d, filter_flags_,
                                                                   include, exclude);
    info->dir = d;
    info->filter = change_filter;
    info->recursive = recursive;
    err = AddOneWatchLocked(info.get(), d, true);
    if (err != 0) {
      if (!(filter_flags_ & FILTER_NO_STARTED)) {
        Post(info.get(), DIR_CHANGE_WATCH_STARTED, d, "", err);
      }
      return err;
    }
    // Listed from now on: the events of the folders watched so far are read
    // while the walk goes on, and a stop can end the watch halfway.
    watches_.push_back(info);
  }
  int err = recursive ? WalkAndWatch(info, d, false) : 0;
  std::lock_guard<std::mutex> hold(mu_);
  if (info->ended) return 0;  // stopped meanwhile; the handler heard of it
  if (err != 0) {
    EndWatchLocked(info.get(), false);
    if (!(filter_flags_ & FILTER_NO_STARTED)) {
      Post(info.get(), DIR_CHANGE_WATCH_STARTED, d, "", err);
    }
    return err;
  }
  if (!(filter_flags_ & FILTER_NO_STARTED)) Post(info.get(), DIR_CHANGE_WATCH_STARTED, d, "", 0);
  return 0;
}

bool CDirectoryChangeWatcher::StopWatch(const std::string& dir) {
  std::shared_ptr<DirChangeWaiter> waiter;
  bool on_notifier = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    CDirWatchInfo* info = FindLocked(TrimDir(dir));
    if (info == nullptr) return false;
    waiter = EndWatchLocked(info);
    on_notifier = notifier_ && notifier_->OnThisThread();
  }
  if (!on_notifier) waiter->Wait();
  return true;
}

bool CDirectoryChangeWatcher::StopAll() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!started_once_) return false;
    while (!watches_.empty()) EndWatchLocked(watches_.back().get());
    moves_.clear();
  }
  // The notification thread delivers what is queued (the watch-stopped
  // notifications included) before it ends.
  StopThreads();
  return true;
}

bool CDirectoryChangeWatcher::IsWatched(const std::string& dir) {
  std::lock_guard<std::mutex> hold(mu_);
  return FindLocked(TrimDir(dir)) != nullptr;
}

int32_t CDirectoryChangeWatcher::UnwatchedCount(const std::string& dir) {
  std::lock_guard<std::mutex> hold(mu_);
  CDirWatchInfo* info = FindLocked(TrimDir(dir));
  return info == nullptr ? 0 : static_cast<int32_t>(info->unreadable.size());
}

int CDirectoryChangeWatcher::StartThreads() {
  if (started_once_) return 0;
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    int err = errno;
    YT_LOGE("inotify_init1 fail : %s", strerror(err));
    return err;
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    int err = errno;
    YT_LOGE("eventfd fail : %s", strerror(err));
    close(inotify_fd_);
    inotify_fd_ = -1;
    return err;
  }
  notifier_.reset(new CDelayedNotificationThread);
  reader_.reset(new DirWatchReader(this));
  if (notifier_->Startup() != 0 || reader_->Startup() != 0) {
    YT_LOGE("Start directory watch threads fail");
    if (notifier_->started()) {
      notifier_->Quit();
      notifier_->Shutdown();
    }
    notifier_.reset();
    reader_.reset();
    close(inotify_fd_);
    close(wake_fd_);
    inotify_fd_ = wake_fd_ = -1;
    return EAGAIN;
  }
  started_once_ = true;
  return 0;
}

void CDirectoryChangeWatcher::StopThreads() {
  if (reader_) {
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) != sizeof one) {
      YT_LOGE("Wake directory watch thread fail : %s", strerror(errno));
    }
    reader_->Shutdown();
    reader_.reset();
  }
  if (notifier_) {
    notifier_->Quit();
    notifier_->Shutdown();
    notifier_.reset();
  }
  std::lock_guard<std::mutex> hold(mu_);
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  inotify_fd_ = wake_fd_ = -1;
  wds_.clear();
  // Nothing of the table is left: its pool goes back to the heap.
  wd_pool_.release();
  moves_.clear();
  attrib_retries_.clear();
  started_once_ = false;
}

CDirWatchInfo* CDirectoryChangeWatcher::FindLocked(const std::string& dir) {
  for (const auto& w : watches_) {
    if (w->dir == dir) return w.get();
  }
  return nullptr;
}

std::shared_ptr<DirChangeWaiter> CDirectoryChangeWatcher::EndWatchLocked(CDirWatchInfo* info,
                                                                         bool notify) {
  info->ended = true;
  RemoveWatchesLocked(info, "", true);
  for (auto it = moves_.begin(); it != moves_.end();) {
    it = it->second.info == info ? moves_.erase(it) : std::next(it);
  }
  attrib_retries_.erase(
      std::remove_if(attrib_retries_.begin(), attrib_retries_.end(),
                     [info](const std::pair<CDirWatchInfo*, std::string>& a) {
                       return a.first == info;
                     }),
      attrib_retries_.end());
  auto waiter = std::make_shared<DirChangeWaiter>();
  if (!notify || (filter_flags_ & FILTER_NO_STOPPED)) {
    waiter->done = true;
  } else {
    CDirChangeNotification n;
    n.proxy = info->proxy;
    n.kind = DIR_CHANGE_WATCH_STOPPED;
    n.path1 = info->dir;
    n.waiter = waiter;
    // After whatever the reader gathered before it.
    if (t_gathered != nullptr) notifier_->PostAll(t_gathered);
    notifier_->Post(std::move(n));
  }
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->get() == info) {
      watches_.erase(it);
      break;
    }
  }
  return waiter;
}

void CDirectoryChangeWatcher::Post(CDirWatchInfo* info, int kind, const std::string& path1,
                                   const std::string& path2, int error) {
  CDirChangeNotification n;
  n.proxy = info->proxy;
  n.kind = kind;
  n.path1 = path1;
  n.path2 = path2;
  n.error = error;
  if (t_gathered != nullptr) {
    t_gathered->push_back(std::move(n));
    return;
  }
  notifier_->Post(std::move(n));
}

int CDirectoryChangeWatcher::AddLongWatchLocked(CDirWatchInfo* info, const std::string& dir,
                                                uint32_t mask) {
  const std::string& root = info->dir;
  if (dir == root || !IsAtOrBelow(dir, root)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Reached from the root one name at a time, never through a link: the
  // descriptor's own path then names exactly that folder, however deep.
  int fd = OsOpenDirBeneath(root, BelowRoot(root, dir));
  if (fd < 0) {
    // Gone meanwhile, or a link now stands at its name (not watched, as
    // the walk does not follow it either); a root that went is told by
    // its own watch.
    if (errno == ELOOP) errno = ENOTDIR;
    if (errno == ESTALE) errno = ENOENT;
    return -1;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int wd = inotify_add_watch(inotify_fd_, path, mask & ~IN_DONT_FOLLOW);
  int err = errno;
  close(fd);
  // Without /proc the long path is all there is.
  if (wd < 0 && err == ENOENT) err = ENAMETOOLONG;
  errno = err;
  return wd;
}

int CDirectoryChangeWatcher::AddOneWatchLocked(CDirWatchInfo* info, const std::string& dir,
                                               bool follow_link, bool* added) {
  if (added != nullptr) *added = false;
  uint32_t mask = kWatchMask | (follow_link ? 0 : IN_DONT_FOLLOW);
  int wd = inotify_add_watch(inotify_fd_, dir.c_str(), mask);
  if (wd < 0 && errno == ENAMETOOLONG) wd = AddLongWatchLocked(info, dir, mask);
  if (wd < 0) {
    int err = errno;
    if (err == ENOSPC) {
      if (!limit_logged_) {
        limit_logged_ = true;
        YT_LOGE("Watch %s fail : the system's limit of watches is reached "
                "(fs.inotify.max_user_watches)", dir.c_str());
      }
    } else if (err != ENOENT && err != ENOTDIR) {
      // A folder that went or was replaced meanwhile is not a failure.
      YT_LOGW("Watch %s fail : %s", dir.c_str(), strerror(err));
    }
    return err;
  }
  auto& entries = wds_[wd];
  for (WdEntry& e : entries) {
    if (e.info == info) {
      e.path.assign(dir);
      return 0;
    }
  }
  entries.push_back(WdEntry{info, std::pmr::string(dir, &wd_pool_)});
  if (added != nullptr) *added = true;
  return 0;
}

namespace {

// Adds watches below a new directory and, when asked, reports its content.
class WatchAdder : public IFsVisitor {
 public:
  typedef std::function<int(const std::string&)> AddFn;
  typedef std::function<void(const std::string&, bool)> ReportFn;
  WatchAdder(const CDelayedDirectoryChangeHandler* proxy, std::set<std::string>* unreadable,
             AddFn add, ReportFn report)
      : proxy_(proxy), unreadable_(unreadable), add_(std::move(add)), report_(std::move(report)) {}

  int Visit(const OsFileStat& st) override {
    bool is_dir = st.type == OS_FILE_DIRECTORY;
    if (report_) report_(st.path, is_dir);
    if (!is_dir) return 0;
    int err = add_(st.path);
    if (err == 0 || err == ENOENT || err == ENOTDIR) return 0;
    if (IsPassedOver(err)) {
      unreadable_->insert(st.path);
      return 0;
    }
    error = err;
    return -1;
  }
  bool IsIgnored(const std::string& path) override {
    return proxy_->IsExcludedName(LastComponent(path));
  }
  void OnUnreadable(const std::string& path, int err) override { unreadable_->insert(path); }

  int error = 0;

 private:
  const CDelayedDirectoryChangeHandler* proxy_;
  std::set<std::string>* unreadable_;
  AddFn add_;
  ReportFn report_;
};

}  // namespace

int CDirectoryChangeWatcher::AddTreeLocked(CDirWatchInfo* info, const std::string& dir,
                                           bool report_content) {
  int err = AddOneWatchLocked(info, dir, dir == info->dir);
  if (IsPassedOver(err) && dir != info->dir) {
    info->unreadable.insert(dir);
    return 0;
  }
  if (err != 0 || !info->recursive) return err;
  WatchAdder::ReportFn report;
  if (report_content) {
    report = [this, info](const std::string& path, bool is_dir) {
      if (info->filter & (is_dir ? CHANGE_DIR_NAME : CHANGE_FILE_NAME)) {
        Post(info, DIR_CHANGE_ADDED, path, "", 0);
      }
    };
  }
  WatchAdder adder(
      info->proxy.get(), &info->unreadable,
      [this, info](const std::string& path) { return AddOneWatchLocked(info, path, false); },
      report);
  OsFsTraverser(dir, &adder).Traverse();
  return adder.error;
}

namespace {

class FnVisitor : public IFsVisitor {
 public:
  typedef std::function<int(const OsFileStat&)> VisitFn;
  typedef std::function<bool(const std::string&)> IgnoreFn;
  typedef std::function<void(const std::string&)> UnreadableFn;
  FnVisitor(VisitFn visit, IgnoreFn ignore, UnreadableFn unreadable)
      : visit_(std::move(visit)), ignore_(std::move(ignore)), unreadable_(std::move(unreadable)) {}
  int Visit(const OsFileStat& st) override { return visit_(st); }
  bool IsIgnored(const std::string& path) override { return ignore_(path); }
  void OnUnreadable(const std::string& path, int err) override { unreadable_(path); }

 private:
  VisitFn visit_;
  IgnoreFn ignore_;
  UnreadableFn unreadable_;
};

}  // namespace

int CDirectoryChangeWatcher::WalkAndWatch(const std::shared_ptr<CDirWatchInfo>& info,
                                          const std::string& dir, bool report_new,
                                          bool report_all) {
  int error = 0;
  // Folders watched by this walk for the first time; what lies below one
  // of them was never reported either.
  std::vector<std::string> fresh;
  if (report_all) fresh.push_back(dir);
  FnVisitor visitor(
      [&](const OsFileStat& st) {
        bool is_dir = st.type == OS_FILE_DIRECTORY;
        std::lock_guard<std::mutex> hold(mu_);
        if (info->ended || inotify_fd_ < 0) {
          error = ECANCELED;
          return -1;
        }
        while (!fresh.empty() && !IsAtOrBelow(st.path, fresh.back())) fresh.pop_back();
        if (is_dir) {
          bool added = false;
          int err = AddOneWatchLocked(info.get(), st.path, false, &added);
          if (IsPassedOver(err)) {
            // Passed over, as the walk passes over what it cannot list;
            // tried again when it may have become readable.
            info->unreadable.insert(st.path);
          } else if (err != 0 && err != ENOENT && err != ENOTDIR) {
            error = err;
            return -1;
          }
          if (added && report_new) fresh.push_back(st.path);
        }
        if (!fresh.empty() && (info->filter & (is_dir ? CHANGE_DIR_NAME : CHANGE_FILE_NAME))) {
          Post(info.get(), DIR_CHANGE_ADDED, st.path, "", 0);
        }
        return 0;
      },
      [&](const std::string& path) { return info->proxy->IsExcludedName(LastComponent(path)); },
      [&](const std::string& path) {
        std::lock_guard<std::mutex> hold(mu_);
        if (!info->ended) info->unreadable.insert(path);
      });
  OsFsTraverser(dir, &visitor).Traverse();
  return error;
}

void CDirectoryChangeWatcher::RetryUnreadable(bool all) {
  struct Retry {
    std::shared_ptr<CDirWatchInfo> info;
    std::string path;
  };
  std::vector<Retry> retries;
  {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::pair<CDirWatchInfo*, std::string>> asked;
    asked.swap(attrib_retries_);
    for (const auto& w : watches_) {
      for (auto it = w->unreadable.begin(); it != w->unreadable.end();) {
        bool due = all;
        for (const auto& a : asked) {
          if (a.first == w.get() && IsAtOrBelow(*it, a.second)) due = true;
        }
        if (!due) {
          ++it;
          continue;
        }
        retries.push_back(Retry{w, *it});
        it = w->unreadable.erase(it);
      }
    }
  }
  // In path order, so that a folder walked again covers what lies below it.
  std::sort(retries.begin(), retries.end(), [](const Retry& a, const Retry& b) {
    return a.info != b.info ? a.info < b.info : a.path < b.path;
  });
  std::string walked;
  CDirWatchInfo* walked_in = nullptr;
  for (const Retry& r : retries) {
    if (r.info.get() == walked_in && !walked.empty() && IsAtOrBelow(r.path, walked)) continue;
    // Looked at from the root one name at a time, as a path past the
    // system's limit can only be.
    OsFileStat st;
    int found = OsStatBeneath(r.info->dir, BelowRoot(r.info->dir, r.path), &st);
    int stat_err = errno;
    std::unique_lock<std::mutex> hold(mu_);
    if (r.info->ended || inotify_fd_ < 0) continue;
    if (found == 2) continue;  // gone: nothing left to watch
    if (found != 0) {
      if (IsPassedOver(stat_err)) r.info->unreadable.insert(r.path);
      continue;
    }
    bool is_dir = st.type == OS_FILE_DIRECTORY;
    if (!is_dir) {
      // An entry the listing saw but could not stat: its folder is
      // searchable now, so it is news to the handler.
      if (r.info->filter & CHANGE_FILE_NAME) Post(r.info.get(), DIR_CHANGE_ADDED, r.path, "", 0);
      continue;
    }
    if (!r.info->recursive) continue;
    int err = AddOneWatchLocked(r.info.get(), r.path, false);
    if (IsPassedOver(err)) {
      r.info->unreadable.insert(r.path);
      continue;
    }
    if (err != 0) continue;
    walked = r.path;
    walked_in = r.info.get();
    YT_LOGI("Folder %s can be read now: watched", r.path.c_str());
    if (r.info->filter & CHANGE_DIR_NAME) Post(r.info.get(), DIR_CHANGE_ADDED, r.path, "", 0);
    hold.unlock();
    // Nothing below the folder was known: all of it is reported.
    int walk = WalkAndWatch(r.info, r.path, true, true);
    hold.lock();
    if (walk != 0 && walk != ECANCELED && !r.info->ended) {
      ReportWatchErrorLocked(r.info.get(), walk);
    }
  }
}

void CDirectoryChangeWatcher::RewalkAll() {
  std::vector<std::shared_ptr<CDirWatchInfo>> watches;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!rewalk_pending_) return;
    rewalk_pending_ = false;
    for (const auto& w : watches_) {
      if (w->recursive) watches.push_back(w);
    }
  }
  for (const auto& w : watches) {
    int err = WalkAndWatch(w, w->dir, true);
    if (err != 0 && err != ECANCELED) {
      std::lock_guard<std::mutex> hold(mu_);
      if (!w->ended) ReportWatchErrorLocked(w.get(), err);
    }
  }
}

void CDirectoryChangeWatcher::RemoveWatchesLocked(CDirWatchInfo* info, const std::string& below,
                                                  bool with_self) {
  for (auto u = info->unreadable.begin(); u != info->unreadable.end();) {
    bool hit = below.empty() || (IsAtOrBelow(*u, below) && (with_self || *u != below));
    u = hit ? info->unreadable.erase(u) : std::next(u);
  }
  for (auto it = wds_.begin(); it != wds_.end();) {
    auto& entries = it->second;
    for (auto e = entries.begin(); e != entries.end();) {
      bool hit = e->info == info &&
                 (below.empty() || (with_self ? IsAtOrBelow(e->path, below)
                                              : std::string_view(e->path) != below &&
                                                    IsAtOrBelow(e->path, below)));
      e = hit ? entries.erase(e) : std::next(e);
    }
    if (entries.empty()) {
      inotify_rm_watch(inotify_fd_, it->first);
      it = wds_.erase(it);
    } else {
      ++it;
    }
  }
}

void CDirectoryChangeWatcher::RenameWatchesLocked(CDirWatchInfo* info, const std::string& from,
                                                  const std::string& to) {
  std::set<std::string> unreadable;
  for (const std::string& u : info->unreadable) {
    unreadable.insert(IsAtOrBelow(u, from) ? to + u.substr(from.size()) : u);
  }
  info->unreadable.swap(unreadable);
  for (auto& wd : wds_) {
    for (WdEntry& e : wd.second) {
      if (e.info == info && IsAtOrBelow(e.path, from)) {
        e.path.replace(0, from.size(), to);
      }
    }
  }
}

void CDirectoryChangeWatcher::ReportWatchErrorLocked(CDirWatchInfo* info, int error) {
  Post(info, DIR_CHANGE_READ_ERROR, info->dir, "", error);
}

void CDirectoryChangeWatcher::ExpireMovesLocked(int64_t now_ms, bool all) {
  for (auto it = moves_.begin(); it != moves_.end();) {
    const PendingMove& m = it->second;
    if (!all && now_ms - m.since_ms < kMoveWaitMs) {
      ++it;
      continue;
    }
    if (m.info->filter & (m.is_dir ? CHANGE_DIR_NAME : CHANGE_FILE_NAME)) {
      Post(m.info, DIR_CHANGE_REMOVED, m.path, "", 0);
    }
    if (m.is_dir && m.info->recursive) RemoveWatchesLocked(m.info, m.path, true);
    it = moves_.erase(it);
  }
}

void CDirectoryChangeWatcher::HandleEventLocked(const void* event, int64_t now_ms) {
  const struct inotify_event* ev = static_cast<const struct inotify_event*>(event);
  if (ev->mask & IN_Q_OVERFLOW) {
    YT_LOGW("Folder watch queue overflowed: changes were lost");
    for (const auto& w : watches_) ReportWatchErrorLocked(w.get(), EOVERFLOW);
    // Folders made meanwhile have no watch yet: walk the trees again once
    // the queue is drained.
    rewalk_pending_ = true;
    return;
  }
  auto it = wds_.find(ev->wd);
  if (it == wds_.end()) return;
  if (ev->mask & IN_IGNORED) {
    wds_.erase(it);
    return;
  }
  // Handling may change the table (a root that went ends its watch).
  std::vector<WatchedFolder> entries;
  entries.reserve(it->second.size());
  for (const WdEntry& e : it->second) entries.push_back(WatchedFolder{e.info, std::string(e.path)});
  for (const WatchedFolder& e : entries) HandleEntryEventLocked(e, ev, now_ms);
}

void CDirectoryChangeWatcher::HandleEntryEventLocked(const WatchedFolder& entry, const void* event,
                                                     int64_t now_ms) {
  const struct inotify_event* ev = static_cast<const struct inotify_event*>(event);
  CDirWatchInfo* info = entry.info;
  uint32_t mask = ev->mask;
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    // Below the root the parent's watch reports the change; the root itself
    // has no parent here, so its watch ends.
    if (entry.path == info->dir) {
      YT_LOGW("Watched folder %s is gone", info->dir.c_str());
      ReportWatchErrorLocked(info, ENOENT);
      EndWatchLocked(info);
    }
    return;
  }
  if ((mask & IN_ATTRIB) && !info->unreadable.empty()) {
    // New rights may open what was refused at or below the changed entry.
    std::string changed =
        ev->len == 0 || ev->name[0] == '\0' ? entry.path : JoinPath(entry.path, ev->name);
    for (const std::string& u : info->unreadable) {
      if (IsAtOrBelow(u, changed)) {
        attrib_retries_.emplace_back(info, changed);
        break;
      }
    }
  }
  if (ev->len == 0 || ev->name[0] == '\0') return;
  std::string name(ev->name);
  std::string path = JoinPath(entry.path, name);
  bool is_dir = (mask & IN_ISDIR) != 0;
  bool names = (info->filter & (is_dir ? CHANGE_DIR_NAME : CHANGE_FILE_NAME)) != 0;
  bool watch_it = is_dir && info->recursive && !info->proxy->IsExcludedName(name);

  if (mask & IN_CREATE) {
    if (names) Post(info, DIR_CHANGE_ADDED, path, "", 0);
    if (watch_it) {
      int err = AddTreeLocked(info, path, true);
      if (err != 0 && err != ENOENT && err != ENOTDIR) ReportWatchErrorLocked(info, err);
    }
  }
  if ((mask & IN_DELETE) && names) Post(info, DIR_CHANGE_REMOVED, path, "", 0);
  if (((mask & (IN_MODIFY | IN_CLOSE_WRITE)) && (info->filter & (CHANGE_SIZE | CHANGE_LAST_WRITE))) ||
      ((mask & IN_ATTRIB) && (info->filter & CHANGE_ATTRIBUTES))) {
    Post(info, DIR_CHANGE_MODIFIED, path, "", 0);
  }
  if (mask & IN_MOVED_FROM) {
    moves_.insert(std::make_pair(ev->cookie, PendingMove{info, path, is_dir, now_ms}));
  }
  if (mask & IN_MOVED_TO) {
    auto range = moves_.equal_range(ev->cookie);
    auto from = range.first;
    while (from != range.second && from->second.info != info) ++from;
    if (from != range.second) {
      std::string old_path = from->second.path;
      moves_.erase(from);
      if (names) Post(info, DIR_CHANGE_RENAMED, old_path, path, 0);
      if (is_dir && info->recursive) {
        bool was_watched = !info->proxy->IsExcludedName(LastComponent(old_path));
        if (was_watched && watch_it) {
          RenameWatchesLocked(info, old_path, path);
        } else if (was_watched) {
          RemoveWatchesLocked(info, old_path, true);
        } else if (watch_it) {
          int err = AddTreeLocked(info, path, true);
          if (err != 0 && err != ENOENT && err != ENOTDIR) ReportWatchErrorLocked(info, err);
        }
      }
    } else {
      if (names) Post(info, DIR_CHANGE_ADDED, path, "", 0);
      if (watch_it) {
        int err = AddTreeLocked(info, path, true);
        if (err != 0 && err != ENOENT && err != ENOTDIR) ReportWatchErrorLocked(info, err);
      }
    }
  }
}

void CDirectoryChangeWatcher::ReadLoop() {
  alignas(struct inotify_event) char buf[65536];
  std::vector<CDirChangeNotification> gathered;
  int64_t next_retry = OsMonotonicMs() + kUnreadableRetryMs;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (!moves_.empty()) timeout = kMoveWaitMs;
      bool any_unreadable = false;
      for (const auto& w : watches_) any_unreadable = any_unreadable || !w->unreadable.empty();
      if (any_unreadable) {
        int64_t left = std::max<int64_t>(0, next_retry - OsMonotonicMs());
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      } else {
        next_retry = OsMonotonicMs() + kUnreadableRetryMs;
      }
    }
    struct pollfd fds[2];
    fds[0].fd = inotify_fd_;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = wake_fd_;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    int r = poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      YT_LOGE("poll on the folder watch fail : %s", strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (r > 0 && fds[0].revents != 0) {
      // Events came after a quiet time, or in a burst (a sync placing
      // files): those of the next moment are read with them, so that one
      // read, and one wake of the threads downstream, serves many.
      r = poll(&fds[1], 1, kGatherMs);
      if (r > 0) return;
      r = 1;
    }
    if (OsMonotonicMs() >= next_retry) {
      RetryUnreadable(true);
      next_retry = OsMonotonicMs() + kUnreadableRetryMs;
    }
    if (r == 0) {
      std::lock_guard<std::mutex> hold(mu_);
      ExpireMovesLocked(OsMonotonicMs(), true);
      continue;
    }
    for (;;) {
      ssize_t n = read(inotify_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(mu_);
      int64_t now = OsMonotonicMs();
      // Posted while the lock is held, as each would have been: nothing
      // posted by another thread comes between them.
      t_gathered = &gathered;
      for (char* p = buf; p < buf + n;) {
        const struct inotify_event* ev = reinterpret_cast<const struct inotify_event*>(p);
        HandleEventLocked(ev, now);
        p += sizeof(struct inotify_event) + ev->len;
      }
      t_gathered = nullptr;
      notifier_->PostAll(&gathered);
    }
    {
      std::lock_guard<std::mutex> hold(mu_);
      ExpireMovesLocked(OsMonotonicMs(), false);
    }
    RewalkAll();
    bool asked;
    {
      std::lock_guard<std::mutex> hold(mu_);
      asked = !attrib_retries_.empty();
    }
    if (asked) RetryUnreadable(false);
  }
}

}  // namespace yt
