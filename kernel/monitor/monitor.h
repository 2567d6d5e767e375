// The "Monitor" thread and its reporter.
//
// The reporter is the file-system monitor's sink: on the watcher's
// notification thread it drops events of ignored top-level folders and
// pushes every other event, as a one-event report, to the monitor thread on
// "inproc://monitor_listener". The monitor thread merges the reports per tree
// root and path (the last event of a path wins) and, 2000 ms after the first
// one, sends one report per tree root to "inproc://inner_pull_fronter" for the
// inner workers. Paths created or modified within the last 100 ms are held
// back for the next flush, so a file still being written is read only once it
// has been quiet.
#ifndef YT_KERNEL_MONITOR_MONITOR_H_
#define YT_KERNEL_MONITOR_MONITOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kernel/monitor/fs_monitor.h"
#include "kernel/monitor/report_request.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {

extern const char kMonitorListenerEndpoint[];  // "inproc://monitor_listener"
extern const char kInnerPullFronterEndpoint[];  // "inproc://inner_pull_fronter"
extern const char kExitEndpoint[];              // "inproc://exit"

// Asks for refreshes when changes were lost; the request senders implement
// it.
class IRefreshIssuer {
 public:
  virtual ~IRefreshIssuer() {}
  // Every local tree.
  virtual err_t IssueRefreshAll() = 0;
  // The local tree watched at tree_root (as given to AddWatchDir). Without
  // a lookup of its own, an issuer refreshes every tree.
  virtual err_t IssueRefreshOfRoot(const std::string& tree_root) { return IssueRefreshAll(); }
};

// How many one-event reports may wait between the reporter and the monitor
// thread, on each side of the queue. A burst far beyond any a user makes;
// past it events of a tree are dropped, and that tree is read again in full
// once the burst is over.
constexpr int32_t kReportQueueBound = 131072;

// The report type of a file-system event kind; 0 for an unknown kind.
int32_t FsEventKindToReportType(int32_t kind);

class Monitor;

class Reporter : public IFsReporter {
 public:
  // issuer may be null: RefreshAll then only logs. queue_bound: how many
  // reports the PUSH socket queues while the monitor thread is behind.
  explicit Reporter(IRefreshIssuer* issuer, int32_t queue_bound = kReportQueueBound)
      : issuer_(issuer), queue_bound_(queue_bound) {}
  ~Reporter() override;

  static constexpr int kReportBatch = 256;

  // Creates the PUSH socket and connects it to the monitor's listener.
  void Connect();

  bool IsIgnored(const std::string& path) override { return IsIgnoredEntry(path); }
  // Always 0. Events of ignored top-level folders are dropped. The others
  // are gathered, up to kReportBatch of one tree in a report, and sent when
  // the report is full, another tree's event comes, or at Flush: a burst
  // costs the two threads one message per batch instead of one per event.
  // A report that finds the queue to the monitor full is dropped, and its
  // tree is noted as having lost changes.
  int32_t ReportEvent(const std::string& tree_root, const FsReportEvent& event) override;
  void Flush() override;
  // The roots of the trees that lost events since the last call.
  std::set<std::string> TakeLostRoots();
  // Nothing to look up: reports name their tree by its root.
  void LookupTree(const std::string& root) override {}
  int32_t RefreshAll() override;
  // Marks the root gone (Monitor::SetRootGone) on the monitor it serves.
  void RootWatchEnded(const std::string& tree_root) override;
  void set_monitor(Monitor* monitor) { monitor_ = monitor; }

 private:
  Monitor* monitor_ = nullptr;
  ZmqSocket* push_ = nullptr;
  IRefreshIssuer* issuer_;
  int32_t queue_bound_;
  bool dropping_ = false;
  // The report being gathered, of the tree at pending_root_.
  std::unique_ptr<MonitorReportEventRequest> pending_;
  std::string pending_root_;
  std::mutex lost_mu_;
  std::set<std::string> lost_roots_;
};

struct MonitorEntry {
  int32_t type = 0;  // MsgReportEventType of the last event
  int64_t time = 0;  // ms, of the last create or modify
};

class Monitor : public OsThread {
 public:
  // How long after the first event a flush comes, and how recent a create or
  // modify must be to be held back.
  static constexpr int64_t kFlushDelayMs = 2000;
  static constexpr int64_t kQuietMs = 100;

  // The process-wide monitor, over GetFsMonitor().
  static Monitor* GetInstance();

  explicit Monitor(IFsMonitor* fs_monitor);
  ~Monitor() override;

  // Set before Startup: who asks for full refreshes when changes were lost.
  void SetRefreshIssuer(IRefreshIssuer* issuer) { issuer_ = issuer; }
  // Set before Startup (tests): the bound of the report queue.
  void SetReportQueueBound(int32_t bound) { queue_bound_ = bound; }

  // 0 (also when already started); ERR_OS_THREAD when the file-system
  // monitor or the thread does not start. Needs the messaging context.
  err_t Startup();
  // Stops every watch and waits for the thread, which ends on the kernel's
  // exit message; then closes the sockets.
  void Shutdown();
  // ERR_NOT_STARTUP before Startup; ERR_MONITOR when the file-system monitor
  // refuses.
  err_t AddWatchDir(const std::string& tree_root);
  err_t DelWatchDir(const std::string& tree_root);
  // Folders below the tree root that its watch passes over (0 while it is
  // not watched): changes in them are seen only by a refresh.
  int32_t UnwatchedFolders(const std::string& tree_root);

  // A tree whose root could not be used (gone, or an empty mount point) has
  // no watch that would tell when it is back: while it is marked, the
  // monitor thread asks for a refresh of it every kGoneRetryMs. When a
  // refresh finds it usable again, the mark goes and the root is watched
  // anew (a file system mounted there again is a new folder to watch).
  void SetRootGone(const std::string& tree_root, bool gone);
  bool IsRootGone(const std::string& tree_root);
  static constexpr int64_t kGoneRetryMs = 5000;

  // Whether changes of the tree at tree_root (as given to AddWatchDir) are
  // under way here: the monitor thread holds events of it, or a report of
  // it went to the workers and was not handled yet (ReportHandled, which
  // the worker calls once for each report it takes, however it ends).
  bool HasChangesOf(const std::string& tree_root);
  void ReportHandled(const std::string& tree_root);
  // Told when changes of a tree come under way (the first one seen) and
  // when none is left, once each, on the thread that turned it and outside
  // the monitor's locks; a shutdown ends every tree's. Set before Startup.
  using ChangesHook = std::function<void(const std::string& tree_root, bool under_way)>;
  void SetChangesHook(ChangesHook hook) { changes_hook_ = std::move(hook); }

  int Run() override;

  // The event table, touched by the monitor thread only (public for tests).
  // Adds the events of one report as of now_ms; their tree's changes are
  // under way from then on (HasChangesOf).
  void AddEvents(const MsgMonitorReportEventRequest& report, int64_t now_ms);
  // Moves every entry that is due into one report per tree root (roots with
  // nothing due give none) and returns whether anything was held back.
  bool TakeDue(int64_t now_ms, std::vector<MsgMonitorReportEventRequest>* reports);
  // Notes the trees that lost events and gives, once each, those whose
  // burst is over: no report is waiting to be read (input_pending false)
  // and nothing of the tree is held back. True while some wait still.
  bool TakeLostTrees(const std::set<std::string>& lost, bool input_pending,
                     std::vector<std::string>* refresh);

 private:
  void ReceiveEvents(int64_t now_ms);
  bool Flush(int64_t now_ms);
  void RetryGoneRoots();
  // What changes of a root are under way; a root with none has no entry.
  struct Changes {
    bool holding = false;  // the monitor thread holds events of it
    int32_t handed = 0;    // reports handed to the workers, not yet handled
  };
  // Applies change to the table under its lock, then tells the hook of the
  // roots that came under way or have nothing left.
  void UpdateChanges(const std::function<void(std::map<std::string, Changes>*)>& change);
  // Notes which roots the monitor thread holds events of (its thread).
  void NoteHolding();

  std::mutex mu_;  // guards the life-cycle below against concurrent callers
  ZmqSocket* listener_ = nullptr;
  ZmqSocket* pusher_ = nullptr;
  ZmqSocket* exit_ = nullptr;
  IFsMonitor* fs_monitor_;
  Reporter* reporter_ = nullptr;
  IRefreshIssuer* issuer_ = nullptr;
  int32_t queue_bound_ = kReportQueueBound;
  std::map<std::string, std::map<std::string, MonitorEntry>> events_;
  std::set<std::string> lost_roots_;
  std::mutex gone_mu_;
  std::set<std::string> gone_roots_;
  std::mutex changes_mu_;
  std::map<std::string, Changes> changes_;
  ChangesHook changes_hook_;
  bool started_ = false;
};

}  // namespace yt

#endif  // YT_KERNEL_MONITOR_MONITOR_H_
