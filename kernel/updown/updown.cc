/*
 * Runs single-file transfers on threads of their own and reports on them by number. StartThread
 * takes over a run and files it under an id. The run looks up the local tree, asks online devices
 * with a tree of the sync for the file, settles on the first answer its subclass accepts and lets
 * the subclass transfer it. status_lock_ guards the outcome and the monitor between the run and
 * those who poll it; task_lock_ guards the id of the transfer that Abort cancels.
 */
#include "kernel/updown/updown.h"

#include <memory>
#include <utility>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_time.h"
#include "kernel/transfer/transfer_server.h"

namespace yt {

// ---- monitor ----

UpDownloadMonitor::UpDownloadMonitor(int64_t total_bytes, Clock clock)
    : clock_(clock != nullptr ? clock : &OsMonotonicMs),
      total_bytes_(total_bytes),
      bytes_left_(total_bytes),
      last_bytes_left_(total_bytes),
      last_sample_ms_(clock_()),
      timer_(1000, this) {
  // Without the timer the monitor still counts bytes and samples on the first ones, so a failure
  // here is just logged.
  if (timer_.Initialize() != 0) YT_LOGW("Initialize speed timer fail");
}

UpDownloadMonitor::~UpDownloadMonitor() { timer_.CleanUp(); }

void UpDownloadMonitor::OnByteTransferred(int64_t count) {
  bool first = false;
  {
    MutexAuto hold(&lock_);
    bytes_left_ -= count;
    first = first_bytes_;
    first_bytes_ = false;
  }
  // Sample takes lock_ itself, so it is called after the block above has released it.
  if (first) Sample();
}

void UpDownloadMonitor::Sample() {
  MutexAuto hold(&lock_);
  int64_t now = clock_();
  // Two samples in one millisecond tell nothing about the speed.
  if (now <= last_sample_ms_) return;
  // 2048 bytes in 250 ms give 2048 * 1000 / 250 = 8192 bytes per second. The early return above
  // leaves the last sample as it was, so bytes skipped there count in the next one.
  speed_ = static_cast<int64_t>(static_cast<double>(last_bytes_left_ - bytes_left_) * 1000.0 /
                                static_cast<double>(now - last_sample_ms_));
  last_bytes_left_ = bytes_left_;
  last_sample_ms_ = now;
}

void UpDownloadMonitor::Stop() {
  // The timer goes first, since a sample after the reset could set a speed again. bytes_left_
  // stays, so a run that is done still shows its progress.
  timer_.CleanUp();
  MutexAuto hold(&lock_);
  speed_ = 0;
}

void UpDownloadMonitor::GetProgress(int64_t* total_bytes, int64_t* bytes_left, int64_t* speed) {
  MutexAuto hold(&lock_);
  *total_bytes = total_bytes_;
  *bytes_left = bytes_left_;
  *speed = speed_;
}

// ---- run ----

namespace {

// The find-file round stops when the run is aborted or the kernel exits.
class IssueFindFileAbort : public IssueRequestsAbort {
 public:
  explicit IssueFindFileAbort(IAbortable* run) : run_(run) {}
  bool IsAborted() override {
    return run_->IsAborted() || GetIssueRequestsKernelAbort()->IsAborted();
  }

 private:
  IAbortable* run_;
};

}  // namespace

UpDownloadThread::UpDownloadThread(const std::string& name, int32_t sync_id,
                                   const std::string& sync_uuid,
                                   const std::string& relative_path)
    : OsThread(name), sync_id_(sync_id), sync_uuid_(sync_uuid), relative_path_(relative_path) {}

// Comes too late for a subclass, whose members are gone by now while the thread might still call
// its virtual methods. A subclass must therefore call Stop in its own destructor, as
// DownloadThread does.
UpDownloadThread::~UpDownloadThread() { Stop(); }

ITransferServer* UpDownloadThread::server() const {
  return server_ != nullptr ? server_ : GetTransferServer();
}

// With no matching row local_tree_uuid_ stays empty, and GetSource then leaves it out of the
// requests.
void UpDownloadThread::FindLocalTree() {
  const char* const cols[] = {"uuid", "device_id", "id"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(TreeUri(), cols, 3, "%s = %d AND %s = %d AND %s = %d",
                                  "sync_id", sync_id_, "status", 1, "device_id", 0);
  if (c->MoveToNext() && c->GetString(0) != nullptr) {
    local_tree_uuid_ = c->GetString(0);
    local_tree_id_ = c->GetInt(2);
  }
}

int UpDownloadThread::Run() {
  FindLocalTree();
  err_t err = GetSource();
  if (err != ERR_SUCCESS) {
    YT_LOGE("Get Source fail");
  } else {
    err = ExecuteTransferTask();
    if (err != ERR_SUCCESS) YT_LOGE("ExecuteTransferTask fail : %s", ErrorString(err));
  }
  // The error and finished_ change under one lock, so GetStatus cannot see a failed run as
  // finished without its error. A success leaves error_code_ alone: an error noted during the
  // transfer still makes the run FAILED.
  MutexAuto hold(&status_lock_);
  if (err != ERR_SUCCESS) error_code_ = err;
  finished_ = true;
  if (monitor_ != nullptr) monitor_->Stop();
  return 0;
}

namespace {

struct SourceTree {
  std::string uuid;
  int32_t device_id;
};

struct SourceDevice {
  std::string uuid;
  int32_t route_port = 0;
  int32_t data_port = 0;
};

// An online device that may serve a find-file round: not this device, not
// a mobile or Mac one (they cannot be reached this way).
bool GetSourceDevice(int32_t device_id, SourceDevice* device) {
  if (device_id == 0) return false;
  const char* const cols[] = {"type", "route_port", "data_port", "uuid"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      DeviceUri(), cols, 4, "%s = %d AND %s = %d", "id", device_id, "status", 1);
  if (!c->MoveToNext()) return false;
  int32_t type = c->GetInt(0);
  if (type == DT_MAC || type == DT_IOS) return false;
  device->route_port = c->GetInt(1);
  device->data_port = c->GetInt(2);
  const char* uuid = c->GetString(3);
  device->uuid = uuid != nullptr ? uuid : "";
  return true;
}

std::vector<std::string> DeviceAddresses(int32_t device_id) {
  std::vector<std::string> ips;
  const char* const cols[] = {"ip"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(DeviceIPUri(), cols, 1, "%s = %d", "device_id", device_id);
  while (c->MoveToNext()) {
    const char* ip = c->GetString(0);
    if (ip != nullptr && *ip != '\0') ips.push_back(ip);
  }
  return ips;
}

// The task splits at the last ':', so an IPv6 address goes in bare.
std::string DataUri(const std::string& ip, int32_t port) {
  return "tcp://" + ip + ":" + std::to_string(port);
}

}  // namespace

err_t UpDownloadThread::GetSource() {
  IssueFindFileAbort abort(this);
  // abort is declared before set, so it still exists while set is being destroyed.
  IssueRequestsOf<IssueFindFileRequest> set(kIssueRequestsTimeoutMs, &abort);
  std::vector<SourceTree> trees;
  {
    const char* const cols[] = {"uuid", "device_id"};
    std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
        TreeUri(), cols, 2, "%s = %d AND %s = %d AND %s != %d", "sync_id", sync_id_, "status", 1,
        "device_id", 0);
    while (c->MoveToNext()) {
      if (c->GetString(0) != nullptr) trees.push_back({c->GetString(0), c->GetInt(1)});
    }
  }
  std::string device_uuid = Config::GetDeviceUuid();
  for (const SourceTree& tree : trees) {
    SourceDevice device;
    if (!GetSourceDevice(tree.device_id, &device)) continue;
    for (const std::string& ip : DeviceAddresses(tree.device_id)) {
      // One request goes out per address: a device with three addresses is asked three times, and
      // one that can be reached is enough.
      IssueFindFileRequest* request = new IssueFindFileRequest(
          tree.device_id, device.uuid, ip, device.route_port, tree.uuid, device.data_port);
      MsgFindFileRequest& body = request->request().body();
      body.set_device_uuid(device_uuid);
      if (!local_tree_uuid_.empty()) body.set_local_tree_uuid(local_tree_uuid_);
      body.set_remote_tree_uuid(tree.uuid);
      body.set_sync_uuid(sync_uuid_);
      body.set_path(relative_path_);
      set.Issue(request);
    }
  }
  // AcceptSource also records what the subclass needs from the answer. The first accepted one ends
  // the round, and the transfer goes to the address and port that request holds.
  while (IssueFindFileRequest* answered = set.RecvNextResponse()) {
    if (!AcceptSource(answered)) continue;
    // A refusal noted on the way (an upload's 70 from a device that has the
    // file) is not this run's error once another device accepts.
    SetErrorCode(ERR_SUCCESS);
    length_ = answered->response().body().stat().length();
    remote_tree_uuid_ = answered->tree_uuid();
    uri_ = DataUri(answered->remote_ip(), answered->data_port());
    return ERR_SUCCESS;
  }
  set.MarkNoResponse();
  MutexAuto hold(&status_lock_);
  // A refusal noted by AcceptSource outweighs the timeout, which stands for a round that ended
  // with no reason noted.
  if (error_code_ == ERR_SUCCESS) error_code_ = ERR_TIMEOUT;
  return error_code_;
}

// The run keeps ownership, and GetStatus reports IN_PROGRESS from here until the run finishes. A
// second call deletes the first monitor, so no task may still be using that one.
UpDownloadMonitor* UpDownloadThread::CreateMonitor(int64_t total_bytes) {
  MutexAuto hold(&status_lock_);
  monitor_.reset(new UpDownloadMonitor(total_bytes));
  return monitor_.get();
}

void UpDownloadThread::SetErrorCode(err_t err) {
  MutexAuto hold(&status_lock_);
  error_code_ = err;
}

// Has to come before the task is destroyed, or Abort could cancel an id whose task is gone.
void UpDownloadThread::ForgetTask() {
  MutexAuto hold(&task_lock_);
  task_id_ = -1;
}

// Holding task_lock_ over both steps keeps ForgetTask from dropping the id between the test and
// the cancel. This just signals; the waiting is left to Stop.
bool UpDownloadThread::Abort() {
  MutexAuto hold(&task_lock_);
  if (task_id_ != -1) server()->CancelTask(task_id_);
  aborted_.store(true);
  return true;
}

void UpDownloadThread::Stop() {
  Abort();
  Shutdown();
}

// A failed run reports its error but no byte counts. One that finished without a monitor, as on a
// cache hit, is DONE with the default counts.
void UpDownloadThread::GetStatus(UpDownloadStatus* status) {
  MutexAuto hold(&status_lock_);
  *status = UpDownloadStatus();
  status->error = error_code_;
  if (finished_) {
    status->status = error_code_ != ERR_SUCCESS ? UP_DOWNLOAD_FAILED : UP_DOWNLOAD_DONE;
    if (error_code_ != ERR_SUCCESS) return;
  } else {
    status->status = monitor_ != nullptr ? UP_DOWNLOAD_IN_PROGRESS : UP_DOWNLOAD_PREPARE;
  }
  if (monitor_ != nullptr) {
    monitor_->GetProgress(&status->total_bytes, &status->bytes_left, &status->speed);
  }
}

// ---- services' base ----

UpDownload::~UpDownload() { ShutdownAll(); }

err_t UpDownload::GetSyncUuid(int32_t sync_id, std::string* uuid) {
  const char* const cols[] = {"uuid", "permission"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(SyncUri(), cols, 2, "%s = %d", "id", sync_id);
  if (c->MoveToNext() && c->GetString(0) != nullptr) {
    int32_t perm = c->GetInt(1);
    if (perm != 4 && perm != 5 && perm != 6) {
      *uuid = c->GetString(0);
      return ERR_SUCCESS;
    }
  }
  YT_LOGE("Noent Sync(%d)", sync_id);
  return ERR_NONEXISTENT_SYNC;
}

// Owns run from the first line, so a failed start deletes it. The id is used up even then: if 3
// fails, the next run gets 4, and *task_id is left unwritten.
err_t UpDownload::StartThread(UpDownloadThread* run, int32_t* task_id) {
  std::unique_ptr<UpDownloadThread> owned(run);
  MutexAuto hold(&lock_);
  int32_t id = next_task_id_++;
  if (run->Startup() != 0) {
    YT_LOGE("Start thread fail");
    return ERR_OS_THREAD;
  }
  runs_[id] = std::move(owned);
  *task_id = id;
  return ERR_SUCCESS;
}

// A finished run stays known, and its status readable, until this call or ShutdownAll. lock_ is
// held while the thread is awaited, so other calls that need it wait too.
err_t UpDownload::ShutdownTask(int32_t task_id) {
  MutexAuto hold(&lock_);
  auto it = runs_.find(task_id);
  if (it == runs_.end()) return ERR_NONEXISTENT_DOWNLOAD_TASK_ID;
  it->second->Stop();
  runs_.erase(it);
  return ERR_SUCCESS;
}

err_t UpDownload::QueryStatus(int32_t task_id, UpDownloadStatus* status) {
  MutexAuto hold(&lock_);
  auto it = runs_.find(task_id);
  if (it == runs_.end()) return ERR_NONEXISTENT_DOWNLOAD_TASK_ID;
  it->second->GetStatus(status);
  return ERR_SUCCESS;
}

void UpDownload::ShutdownAll() {
  MutexAuto hold(&lock_);
  // Every run is told first, so they all stop at once, then each is awaited.
  for (auto& run : runs_) run.second->Abort();
  for (auto& run : runs_) run.second->Stop();
  runs_.clear();
  // Numbering starts over, so an id kept from before may name a new run.
  next_task_id_ = 0;
}

}  // namespace yt
