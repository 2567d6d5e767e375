// Directory-change watcher: reports every change inside a set of watched
// directories to a handler per directory.
//
// Built on inotify. One inotify descriptor serves every watch of a watcher; a
// reader thread drains it, turns the kernel's events into added, removed,
// modified and renamed notifications and posts them, in the order they were
// read, to a notification thread, which tests each against its directory's
// name patterns and calls the handler. A slow handler therefore never delays
// the reads.
//
// inotify watches one directory at a time, so a recursive watch holds one
// inotify watch per directory of the subtree: added at start, added for every
// directory that appears later (whose content is then listed and reported as
// added, since entries made before its watch existed would be missed), and
// dropped when the directory goes. Symbolic links are never followed, and a
// directory whose own name matches an exclude pattern is not watched at all.
// A folder below the root whose path is longer than the system takes in
// one call is watched through a descriptor of it, reached from the root one
// name at a time. A folder below the root whose watch or listing is refused
// (no rights), or that cannot be watched even so, is passed over and the
// rest of the tree is watched; it is tried again when the attributes of it
// or of a folder above it change, and once a minute, and when it can be read
// it is watched and reported, with everything in it, as added.
//
// Mapping of the kernel's events:
//   create                          -> added
//   delete                          -> removed
//   write, close after write, attrs -> modified
//   move-from + move-to (one cookie) -> renamed (old, new)
//   move-from without its move-to   -> removed (moved out of the watch)
//   move-to without its move-from   -> added (moved in from outside)
//   queue overflow                  -> read error (EOVERFLOW) to every watch:
//                                      events were lost, the owner rescans;
//                                      the watcher walks every recursive
//                                      watch again, watches the folders whose
//                                      creation was lost and reports them,
//                                      with everything in them, as added
//   watched root deleted or moved   -> read error (ENOENT), then the watch
//                                      ends with watch-stopped
// Codes are errno values: EINVAL for a bad argument, ENOTDIR for a path that
// is not an existing directory, ENOSPC when the system's watch limit is
// reached (logged once per watcher).
#ifndef YT_KERNEL_MONITOR_DIR_WATCHER_H_
#define YT_KERNEL_MONITOR_DIR_WATCHER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace yt {

// Notification kinds.
enum DirChangeKind : int {
  DIR_CHANGE_ADDED = 1,
  DIR_CHANGE_REMOVED = 2,
  DIR_CHANGE_MODIFIED = 3,
  DIR_CHANGE_RENAMED = 4,
  DIR_CHANGE_READ_ERROR = 5,
  DIR_CHANGE_WATCH_STARTED = 6,
  DIR_CHANGE_WATCH_STOPPED = 7,
};

// Change filter of StartWatch: which changes are reported.
enum DirChangeFilter : uint32_t {
  CHANGE_FILE_NAME = 0x1,    // files added, removed, renamed
  CHANGE_DIR_NAME = 0x2,     // directories added, removed, renamed
  CHANGE_ATTRIBUTES = 0x4,   // mode and owner changes
  CHANGE_SIZE = 0x8,         // writes
  CHANGE_LAST_WRITE = 0x10,  // writes
  CHANGE_LAST_ACCESS = 0x20, // accepted, never reported (reads are noise)
  CHANGE_CREATION = 0x40,    // accepted; creation shows as added
  CHANGE_ALL = 0x7f,
};

// Filter flags of a watcher: how notifications are tested against the
// include and exclude lists before they reach the handler.
enum DirFilterFlags : uint32_t {
  FILTER_NO_LISTS = 0x1,         // do not test the lists
  FILTER_PATH_FROM_DIR = 0x4,    // test the path below the watched directory
  FILTER_FILE_NAME_ONLY = 0x8,   // test the last component alone
  FILTER_HANDLER_FIRST = 0x10,   // ask FilterNotification before the lists
  FILTER_NEVER_HANDLER = 0x20,   // never ask FilterNotification
  FILTER_NO_STARTED = 0x40,      // post no watch-started notifications
  FILTER_NO_STOPPED = 0x80,      // post no watch-stopped notifications
};

// True when text matches pattern: '*' is any run of bytes (also none), '?'
// any one byte; everything else compares byte for byte, case-sensitive.
bool MatchWildcard(const std::string& pattern, const std::string& text);

// The reference-counted target of notifications. Created with one
// reference; a watch holds one more for as long as it lives. Slots 1 to 7 do
// nothing by default, FilterNotification accepts everything. Every slot runs
// on the watcher's notification thread.
class CDirectoryChangeHandler {
 public:
  CDirectoryChangeHandler() = default;
  CDirectoryChangeHandler(const CDirectoryChangeHandler&) = delete;
  CDirectoryChangeHandler& operator=(const CDirectoryChangeHandler&) = delete;

  long AddRef();
  // Deletes the handler when the count reaches 0.
  long Release();

  virtual void FileAdded(const std::string& path) {}
  virtual void FileRemoved(const std::string& path) {}
  virtual void FileRenamed(const std::string& old_path, const std::string& new_path) {}
  virtual void FileModified(const std::string& path) {}
  virtual void ReadError(int error, const std::string& dir) {}
  virtual void WatchStarted(int error, const std::string& dir) {}
  virtual void WatchStopped(const std::string& dir) {}
  // Everything posted so far has been delivered (or someone waits for the
  // notification just delivered): a handler that gathers what it is given
  // passes it on now.
  virtual void NotificationsDelivered() {}
  virtual bool FilterNotification(int kind, const std::string& path1,
                                  const std::string& path2) {
    return true;
  }

 protected:
  virtual ~CDirectoryChangeHandler() = default;

 private:
  std::atomic<long> refs_{1};
};

class CDelayedDirectoryChangeHandler;
class CDelayedNotificationThread;
class DirWatchReader;
class DirWatcherTestPeer;
struct CDirWatchInfo;
struct DirChangeWaiter;

class CDirectoryChangeWatcher {
 public:
  // There is no window on this platform: notifications always go through the
  // notification thread, whatever app_has_window says. filter_flags 0 means
  // FILTER_FILE_NAME_ONLY.
  CDirectoryChangeWatcher(bool app_has_window, uint32_t filter_flags);
  // Stops every watch and both threads.
  virtual ~CDirectoryChangeWatcher();
  CDirectoryChangeWatcher(const CDirectoryChangeWatcher&) = delete;
  CDirectoryChangeWatcher& operator=(const CDirectoryChangeWatcher&) = delete;

  // Starts watching dir (a trailing '/' is dropped) for the changes in
  // change_filter and hands them to handler, which gains a reference. include
  // and exclude are ';'-separated pattern lists (null or empty: no list). A
  // directory already watched is stopped first. Returns 0, or the errno
  // value of the failure (EINVAL, ENOTDIR, ENOSPC, ...), after telling the
  // handler through WatchStarted; nothing is left behind on failure. The
  // walk that watches the folders of a recursive watch holds no lock over
  // the whole tree, so the reads of other watches go on meanwhile.
  int StartWatch(const std::string& dir, uint32_t change_filter, CDirectoryChangeHandler* handler,
                 bool recursive, const char* include, const char* exclude);
  // Ends the watch of dir (compared byte for byte). Waits until its
  // WatchStopped has been delivered, unless called on the notification
  // thread. False when dir is not watched.
  bool StopWatch(const std::string& dir);
  // Ends every watch and both threads. False when no watch was ever started.
  bool StopAll();
  bool IsWatched(const std::string& dir);
  // How many folders (or entries) below the watched dir are passed over,
  // neither watched nor known until they are tried again; 0 when dir is not
  // watched.
  int32_t UnwatchedCount(const std::string& dir);

 private:
  friend class DirWatchReader;
  friend class DirWatcherTestPeer;
  // A watched folder of a watch descriptor. The table's records and their
  // paths come from a pool of their own: a sync that makes thousands of
  // folders adds one record each while it allocates and frees far more for
  // its files, and records scattered among those would each keep a page of
  // the heap resident long after the sync.
  struct WdEntry {
    CDirWatchInfo* info;
    std::pmr::string path;
  };
  // The same, outside the pool, while one event is handled.
  struct WatchedFolder {
    CDirWatchInfo* info;
    std::string path;
  };
  struct PendingMove {
    CDirWatchInfo* info;
    std::string path;
    bool is_dir;
    int64_t since_ms;
  };

  int StartThreads();
  void StopThreads();
  // All below with mu_ held.
  CDirWatchInfo* FindLocked(const std::string& dir);
  // Ends the watch; notify false skips the watch-stopped notification (a
  // start that failed) and gives a null waiter.
  std::shared_ptr<DirChangeWaiter> EndWatchLocked(CDirWatchInfo* info, bool notify = true);
  int AddTreeLocked(CDirWatchInfo* info, const std::string& dir, bool report_content);
  // *added (may be null) tells whether the folder was not watched before.
  int AddOneWatchLocked(CDirWatchInfo* info, const std::string& dir, bool follow_link,
                        bool* added = nullptr);
  // The watch of a folder below info's root whose path is too long for
  // inotify_add_watch: the watch descriptor, or -1 with errno set.
  int AddLongWatchLocked(CDirWatchInfo* info, const std::string& dir, uint32_t mask);
  // Watches every folder below dir, taking the lock for each folder only.
  // With report_new, folders that were not watched yet are reported as
  // added together with everything below them. 0, or the errno value of a
  // watch that could not be added; ECANCELED when the watch ended meanwhile.
  // With report_all, everything below dir is reported as added (dir's
  // content was never known). A folder whose watch or listing is refused is
  // passed over and kept in the watch's unreadable set.
  int WalkAndWatch(const std::shared_ptr<CDirWatchInfo>& info, const std::string& dir,
                   bool report_new, bool report_all = false);
  // Tries the unreadable folders again: all of them, or only those at or
  // below an entry whose attributes changed (attrib_retries_). A folder that
  // can be read now is watched and reported, with its content, as added.
  void RetryUnreadable(bool all);
  // After an overflow: WalkAndWatch of every recursive watch, reporting.
  void RewalkAll();
  void RemoveWatchesLocked(CDirWatchInfo* info, const std::string& below, bool with_self);
  void RenameWatchesLocked(CDirWatchInfo* info, const std::string& from, const std::string& to);
  void HandleEventLocked(const void* event, int64_t now_ms);
  void HandleEntryEventLocked(const WatchedFolder& entry, const void* event, int64_t now_ms);
  void ExpireMovesLocked(int64_t now_ms, bool all);
  void ReportWatchErrorLocked(CDirWatchInfo* info, int error);
  void Post(CDirWatchInfo* info, int kind, const std::string& path1, const std::string& path2,
            int error);
  // Reader thread body: returns when the stop descriptor is signalled.
  void ReadLoop();

  uint32_t filter_flags_;
  std::mutex mu_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  bool started_once_ = false;
  bool limit_logged_ = false;
  bool rewalk_pending_ = false;
  std::vector<std::shared_ptr<CDirWatchInfo>> watches_;
  std::pmr::unsynchronized_pool_resource wd_pool_;
  std::pmr::map<int, std::pmr::vector<WdEntry>> wds_{&wd_pool_};
  // Move-from halves waiting for their move-to, keyed by cookie.
  std::multimap<uint32_t, PendingMove> moves_;
  // Entries whose attributes changed while something at or below them was
  // unreadable: tried again once the events read so far are handled.
  std::vector<std::pair<CDirWatchInfo*, std::string>> attrib_retries_;
  std::unique_ptr<DirWatchReader> reader_;
  std::unique_ptr<CDelayedNotificationThread> notifier_;
};

}  // namespace yt

#endif  // YT_KERNEL_MONITOR_DIR_WATCHER_H_
