// The kernel's view of folder watching: the ignore rules shared with the
// tree walks, the sink that receives file-system events (IFsReporter), and
// the file-system monitor (IFsMonitor) that watches every local tree root
// with the directory-change watcher and turns its notifications into events.
#ifndef YT_KERNEL_MONITOR_FS_MONITOR_H_
#define YT_KERNEL_MONITOR_FS_MONITOR_H_

#include <cstdint>
#include <string>

#include "kernel/monitor/dir_watcher.h"

namespace yt {

// True when the last component of path (the whole path without a '/')
// begins with ".yttm" (the in-flight folders) or is "$RECYCLE.BIN",
// "RECYCLER", ".thumbnails" or "System Volume Information". Byte for byte,
// case-sensitive.
bool IsIgnoredName(const std::string& path);
// True when the last component of path is ".yaltor.meta".
bool IsMetaName(const std::string& path);
// For a tree-relative path beginning with '/': true when its first
// component begins with ".yttm" or is one of the other four ignored names.
bool IsIgnoredTopLevelPath(const std::string& relative_path);
// True when any component of a tree-relative path is ignored or the meta
// name: such an entry is never indexed, at whatever depth.
bool HasIgnoredComponent(const std::string& relative_path);
// IsIgnoredName or IsMetaName: the check of the tree walks and of the
// reporter.
bool IsIgnoredEntry(const std::string& path);

// Event kinds handed to IFsReporter::ReportEvent.
enum FsEventKind : int32_t {
  FS_EVENT_CREATED = 0,
  FS_EVENT_ATTRIB = 1,  // never produced by this platform's watcher
  FS_EVENT_MODIFIED = 2,
  FS_EVENT_DELETED = 3,
  FS_EVENT_MOVED_FROM = 4,
  FS_EVENT_MOVED_TO = 5,
};

struct FsReportEvent {
  int32_t kind = FS_EVENT_CREATED;
  std::string path;  // absolute, '/'-separated
};

// Receives the events of the watched trees, on the watcher's notification
// thread.
class IFsReporter {
 public:
  virtual ~IFsReporter() {}
  // The entry check shared with the tree walks (IsIgnoredEntry).
  virtual bool IsIgnored(const std::string& path) = 0;
  // One event of the tree watched at tree_root (as given to AddWatchDir).
  // It may be gathered with the events that follow until Flush.
  virtual int32_t ReportEvent(const std::string& tree_root, const FsReportEvent& event) = 0;
  // Passes on the events gathered so far; called once the watcher has
  // delivered everything it had.
  virtual void Flush() {}
  virtual void LookupTree(const std::string& root) = 0;
  // Asks for a full re-read of every local tree: events were lost.
  virtual int32_t RefreshAll() = 0;
  // The watch of the tree at tree_root ended because the root went (moved
  // away or deleted): it must be watched anew once a refresh finds the root
  // usable, even when the root is back before that refresh runs.
  virtual void RootWatchEnded(const std::string& tree_root) {}
};

class IFsMonitor {
 public:
  virtual ~IFsMonitor() {}
  // Keeps the reporter (not owned). 0.
  virtual int32_t Startup(IFsReporter* reporter) = 0;
  // Stops every watch and forgets the reporter. 0.
  virtual int32_t Shutdown() = 0;
  // Watches a tree root (UTF-8, '/'-separated) recursively. 0 whatever the
  // watcher answered: a tree whose folder cannot be watched is still indexed
  // by the periodic refresh.
  virtual int32_t AddWatchDir(const std::string& tree_root) = 0;
  // Stops watching a tree root. 0.
  virtual int32_t DelWatchDir(const std::string& tree_root) = 0;
  // How many folders below the tree root its watch passes over (refused,
  // or not watchable at all); 0 when the root is not watched.
  virtual int32_t UnwatchedFolders(const std::string& tree_root) { return 0; }
};

class FsMonitor : public IFsMonitor {
 public:
  // Every change the watcher can report.
  static const uint32_t NotifyFilter = CHANGE_ALL;

  FsMonitor();
  ~FsMonitor() override;

  int32_t Startup(IFsReporter* reporter) override;
  int32_t Shutdown() override;
  int32_t AddWatchDir(const std::string& tree_root) override;
  int32_t DelWatchDir(const std::string& tree_root) override;
  int32_t UnwatchedFolders(const std::string& tree_root) override {
    return watcher_.UnwatchedCount(tree_root);
  }

 private:
  CDirectoryChangeWatcher watcher_;
  IFsReporter* reporter_ = nullptr;
};

// The process-wide file-system monitor.
IFsMonitor* GetFsMonitor();

// One per watched tree root: turns the watcher's notifications into events
// for the reporter.
class YaDirChangeHandler : public CDirectoryChangeHandler {
 public:
  YaDirChangeHandler(const std::string& tree_root, IFsReporter* reporter)
      : tree_root_(tree_root), reporter_(reporter) {}

  void FileAdded(const std::string& path) override;
  void FileRemoved(const std::string& path) override;
  void FileRenamed(const std::string& old_path, const std::string& new_path) override;
  void FileModified(const std::string& path) override;
  void NotificationsDelivered() override { reporter_->Flush(); }
  // Events were lost or the root went: the trees are read again in full.
  void ReadError(int error, const std::string& dir) override;

 protected:
  ~YaDirChangeHandler() override = default;

 private:
  void Report(int32_t kind, const std::string& path);

  std::string tree_root_;
  IFsReporter* reporter_;
};

}  // namespace yt

#endif  // YT_KERNEL_MONITOR_FS_MONITOR_H_
