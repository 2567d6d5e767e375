// Progress of one transfer of file data between a local tree and another
// tree, turned into the tree manager's counters: the local tree's, the
// pair's, and the local tree's list of files in transfer. While a monitor
// lives the local tree's sync counts as busy for the desktop.
//
// The counters are changed on the reporting thread; the transfer list only
// on the task-monitor event loop, through one queue per loop, so its updates
// apply in exactly the order of the reports and a report never waits for the
// list's lock. A monitor hands its list updates to the queue in groups (see
// kListGroup), so that a stream of small files costs the reporting thread a
// queued closure per group, not per report.
//
// TreeIndexProgress is the same for a scan: files announced, files indexed.
#ifndef YT_KERNEL_SYNC_TASK_TASK_MONITOR_H_
#define YT_KERNEL_SYNC_TASK_TASK_MONITOR_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/status/tree_status.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {

// Runs transfer-list updates on one event loop, first posted first run.
class TransferListQueue {
 public:
  static constexpr size_t kMaxQueued = 1 << 16;
  // A drain asked for this long ago and still not run is asked for again
  // (the loop may have dropped it while it did not run).
  static constexpr int64_t kDrainAskAgainMs = 200;
  // A drain runs this long after it is asked for, so that the reports of
  // many small files made meanwhile go with it: waking another thread costs
  // the reporting loop more than writing a small file does.
  static constexpr int kDrainDelayMs = 20;

  explicit TransferListQueue(ILibEventBase* base) : base_(base) {}
  // The queue on the task-monitor loop.
  static TransferListQueue* GetDefault();

  // weight: how many list updates the closure carries; the queue holds
  // at most kMaxQueued of them.
  void Post(std::function<void()> update, size_t weight = 1);
  // Runs what is queued (on the loop thread).
  void Drain();
  // Waits until everything posted so far has run on the loop; 39 when the
  // loop does not run.
  err_t Flush();

 private:
  ILibEventBase* base_;
  OsMutex mutex_;
  std::deque<std::pair<std::function<void()>, size_t>> updates_;
  // The weights of what updates_ holds, added up.
  size_t queued_ = 0;
  // Under mutex_: a drain is asked for and has not yet found the queue
  // empty, and when it was asked for.
  bool drain_asked_ = false;
  int64_t drain_asked_ms_ = 0;
};

class TaskMonitor : public ITaskMonitor {
 public:
  // List updates go to the queue once this many are held, or with the
  // first report kListGroupMs after the last group went, and the rest as
  // the monitor ends.
  static constexpr size_t kListGroup = 64;
  static constexpr int64_t kListGroupMs = TransferListQueue::kDrainDelayMs;

  // kind: TASK_UPLOAD (data leaves the local tree) or TASK_DOWNLOAD.
  // manager and queue: null for the process-wide ones.
  TaskMonitor(int32_t local_tree_id, int32_t remote_tree_id, int32_t kind, int32_t files,
              int64_t bytes, ITreeManager* manager = nullptr, TransferListQueue* queue = nullptr);
  // Hands back what was announced and neither done nor skipped.
  ~TaskMonitor() override;
  TaskMonitor(const TaskMonitor&) = delete;
  TaskMonitor& operator=(const TaskMonitor&) = delete;

  void OnFileTransferred(int32_t count) override;
  void OnFileSkipped(int32_t count) override;
  void OnByteTransferred(int64_t count) override;
  void OnByteSkipped(int64_t count) override;
  // The file whose data begins now.
  void OnFileWillTransfer(const std::string& name) override;
  void AppendFile(const std::string& local_path, const std::string& remote_path,
                  const std::string& path, int64_t length) override;

  int32_t sync_id() const { return sync_id_; }

 private:
  enum ListCall : int8_t { kFileDone, kFileSkipped, kBytesDone, kBytesSkipped };
  struct ListUpdate {
    ListCall call;
    int64_t count;
    std::string file;
  };
  void AddToList(ListCall call, int64_t count);
  // Hands the held list updates to the queue as one closure.
  void PostHeld();

  ITreeManager* manager_;
  TransferListQueue* queue_;
  int32_t num_file_;
  int32_t num_file_done_ = 0;
  int64_t num_byte_;
  int64_t num_byte_done_ = 0;
  int32_t kind_;
  std::weak_ptr<ITreeStat> tree_stat_;
  std::weak_ptr<ITreePairStat> pair_stat_;
  std::weak_ptr<ITransferList> transfer_list_;
  int32_t sync_id_ = -1;
  int32_t local_tree_id_;
  int32_t remote_tree_id_;
  std::string current_file_;
  std::vector<ListUpdate> held_;
  int64_t last_post_ms_ = 0;
};

class TreeIndexProgress {
 public:
  TreeIndexProgress(int32_t tree_id, int32_t files, ITreeManager* manager = nullptr);
  // Hands back the files announced and not indexed.
  ~TreeIndexProgress();
  TreeIndexProgress(const TreeIndexProgress&) = delete;
  TreeIndexProgress& operator=(const TreeIndexProgress&) = delete;

  void Advance(int32_t n);

 private:
  ITreeManager* manager_;
  int32_t num_file_;
  int32_t num_file_done_ = 0;
  std::weak_ptr<ITreeStat> tree_stat_;
  int32_t tree_id_;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TASK_TASK_MONITOR_H_
