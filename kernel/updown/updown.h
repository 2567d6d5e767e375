// Downloads and uploads outside a sync. Each one is a run on a thread of its
// own: it asks every online device holding a tree of the sync whether it has
// the file (find-file requests on their route ports), takes the first device
// that qualifies, moves the file with one download or upload task on that
// device's data port, and keeps a status record that the desktop polls.
//
// UpDownload is the shared base of the download and upload services: it
// numbers the runs, owns them until their owner removes them, answers status
// queries and stops them.
#ifndef YT_KERNEL_UPDOWN_UPDOWN_H_
#define YT_KERNEL_UPDOWN_UPDOWN_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kernel/values/records.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/os_timer.h"
#include "kernel/transfer/tree_agent.h"
#include "kernel/worker/issue_request.h"

namespace yt {

class ITransferServer;

// Something whose long work can be asked to stop.
class IAbortable {
 public:
  virtual ~IAbortable() {}
  // Sets the aborted mark; true.
  virtual bool Abort() = 0;
  virtual bool IsAborted() = 0;
};

// Progress of one run's transfer: bytes left and a speed sampled once a
// second (and at the first bytes), on the monotonic clock.
class UpDownloadMonitor : public ITaskMonitor, public IOnTimer {
 public:
  typedef int64_t (*Clock)();
  // Starts the 1000 ms sampling timer. clock: milliseconds on a clock that
  // never goes back; null is the system's monotonic clock.
  explicit UpDownloadMonitor(int64_t total_bytes, Clock clock = nullptr);
  ~UpDownloadMonitor() override;

  void OnFileTransferred(int32_t count) override {}
  void OnFileSkipped(int32_t count) override {}
  void OnByteTransferred(int64_t count) override;
  void OnByteSkipped(int64_t count) override {}
  void OnFileWillTransfer(const std::string& name) override {}
  void AppendFile(const std::string& local_path, const std::string& remote_path,
                  const std::string& path, int64_t length) override {}
  void OnTimer() override { Sample(); }

  // Stops sampling (waiting for a running sample) and sets the speed to 0.
  void Stop();
  void GetProgress(int64_t* total_bytes, int64_t* bytes_left, int64_t* speed);
  // Takes a sample now; a sample in the same millisecond as the last one
  // keeps the speed it had.
  void Sample();

 private:
  OsMutex lock_;
  Clock clock_;
  int64_t total_bytes_;
  int64_t bytes_left_;
  int64_t speed_ = 0;
  int64_t last_bytes_left_;
  int64_t last_sample_ms_;
  bool first_bytes_ = true;
  OsTimer timer_;
};

// One download or upload run.
class UpDownloadThread : public OsThread, public IAbortable {
 public:
  UpDownloadThread(const std::string& name, int32_t sync_id, const std::string& sync_uuid,
                   const std::string& relative_path);
  // Aborts the run and waits for its thread.
  ~UpDownloadThread() override;

  int Run() override;
  // Moves the file once the source is chosen: 0 or why it failed.
  virtual err_t ExecuteTransferTask() = 0;
  // Whether an answered find-file request makes its device this run's
  // source; may set the run's error code when it refuses.
  virtual bool AcceptSource(IssueFindFileRequest* request) = 0;

  // Cancels a running transfer (it ends with 40), or keeps one from being
  // created, and marks the run aborted. Does not wait.
  bool Abort() override;
  bool IsAborted() override { return aborted_.load(); }
  // Abort, then wait for the thread to end.
  void Stop();

  void GetStatus(UpDownloadStatus* status);

  // The transfer server the run's task is made by; the process's by default.
  void set_transfer_server(ITransferServer* server) { server_ = server; }

 protected:
  // The find-file round: 0 with the source chosen (remote tree, uri, length),
  // else the run's error code (18 when no device qualified in time).
  err_t GetSource();
  // Under the status lock: the run's progress from now on.
  UpDownloadMonitor* CreateMonitor(int64_t total_bytes);
  void SetErrorCode(err_t err);
  ITransferServer* server() const;

  // Under the task lock, unless the run is aborted (then null): the task
  // made by make, whose id Abort will cancel.
  template <class Task, class Make>
  Task* CreateTask(Make make) {
    MutexAuto hold(&task_lock_);
    if (aborted_.load()) return nullptr;
    Task* task = make();
    if (task != nullptr) task_id_ = task->GetTaskId();
    return task;
  }
  void ForgetTask();

  int32_t sync_id_;
  int32_t local_tree_id_ = -1;
  std::string sync_uuid_;
  std::string local_tree_uuid_;
  std::string remote_tree_uuid_;
  std::string uri_;
  std::string relative_path_;
  int64_t length_ = -1;

 private:
  void FindLocalTree();

  OsMutex status_lock_;
  OsMutex task_lock_;
  std::unique_ptr<UpDownloadMonitor> monitor_;
  int32_t task_id_ = -1;
  std::atomic<bool> aborted_{false};
  bool finished_ = false;
  err_t error_code_ = ERR_SUCCESS;
  ITransferServer* server_ = nullptr;
};

// The runs of one service, by task id.
class UpDownload {
 public:
  UpDownload() = default;
  virtual ~UpDownload();
  UpDownload(const UpDownload&) = delete;
  UpDownload& operator=(const UpDownload&) = delete;

  // The uuid of a sync that is neither disconnected nor deleted by its
  // creator: 0, or 7.
  static err_t GetSyncUuid(int32_t sync_id, std::string* uuid);

  // Takes the run and starts its thread: 0 with its task id, or 24.
  err_t StartThread(UpDownloadThread* run, int32_t* task_id);
  // Stops and removes a run: 0, or 56 for an unknown id.
  err_t ShutdownTask(int32_t task_id);
  // 0 with the run's status, or 56.
  err_t QueryStatus(int32_t task_id, UpDownloadStatus* status);
  // Stops and removes every run; ids start at 0 again.
  void ShutdownAll();

 private:
  OsMutex lock_;
  int32_t next_task_id_ = 0;
  std::map<int32_t, std::unique_ptr<UpDownloadThread>> runs_;
};

}  // namespace yt

#endif  // YT_KERNEL_UPDOWN_UPDOWN_H_
