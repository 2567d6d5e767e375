/*
 * Pushes one local file to a peer. Startup resolves the sync's uuid and hands a new run to
 * StartThread. On the run's own thread, AcceptSource judges the devices' answers and
 * ExecuteTransferTask then sends the file to the one chosen. Callers hold only a task id, which
 * they use to poll or stop the run.
 */
#include "kernel/updown/upload.h"

#include <memory>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/transfer/transfer_server.h"

namespace yt {

UploadThread::UploadThread(int32_t sync_id, const std::string& sync_uuid,
                           const std::string& relative_path, const std::string& source_path)
    : UpDownloadThread("Upload", sync_id, sync_uuid, relative_path), source_path_(source_path) {}

// Stopped here as well as in the base destructor: the thread uses source_path_ and this class's
// overrides, which are gone once the base destructor runs.
UploadThread::~UploadThread() { Stop(); }

bool UploadThread::AcceptSource(IssueFindFileRequest* request) {
  // Not found is the answer wanted here: the name is still free on that device.
  if (request->error() == ERR_FILE_NOENT) return true;
  SetErrorCode(ERR_FILE_EXISTS);
  return false;
}

err_t UploadThread::ExecuteTransferTask() {
  OsFileStat st;
  int rc = OsStat(source_path_, &st);
  if (rc != 0) {
    YT_LOGE("OsStat(%s) fail : %s", source_path_.c_str(), OsGetLastErr());
    return static_cast<err_t>(rc);
  }
  // Only a file can be sent; anything else would reach the peer as an
  // empty stream and look like success.
  if (st.type != OS_FILE_REGULAR) {
    YT_LOGE("Upload source(%s) is not a file", source_path_.c_str());
    return ERR_INVALID_PATH;
  }
  length_ = st.length;
  UpDownloadMonitor* monitor = CreateMonitor(st.length);
  std::unique_ptr<IUploadTask> task(CreateTask<IUploadTask>([&] {
    return server()->CreateUploadTask(monitor, local_tree_id_, "tar", remote_tree_uuid_, uri_);
  }));
  // Null also when the run was aborted before its task could be made.
  if (task == nullptr) return ERR_GENERAL;
  err_t err = task->AppendFile(source_path_, relative_path_, st.length);
  if (err != ERR_SUCCESS) {
    YT_LOGE("UploadTask AppendFile(%s) fail : %s", source_path_.c_str(), ErrorString(err));
  } else {
    err = task->Execute();
    if (err != ERR_SUCCESS) YT_LOGE("Execute UploadTask fail : %s", ErrorString(err));
  }
  // Reached after success and failure alike, while the task still exists; the unique_ptr frees it
  // on return.
  ForgetTask();
  return err;
}

err_t Upload::Startup(int32_t sync_id, const std::string& relative_path,
                      const std::string& source_path, int32_t* task_id) {
  std::string sync_uuid;
  err_t err = GetSyncUuid(sync_id, &sync_uuid);
  if (err != ERR_SUCCESS) {
    YT_LOGE("GetSyncUuid(%d) faile", sync_id);
    return err;
  }
  // StartThread takes ownership of the run, so nothing is deleted here.
  return StartThread(new UploadThread(sync_id, sync_uuid, relative_path, source_path), task_id);
}

err_t Upload::Shutdown(int32_t task_id) { return ShutdownTask(task_id); }

err_t Upload::QueryStatus(int32_t task_id, UpDownloadStatus* status) {
  err_t err = UpDownload::QueryStatus(task_id, status);
  if (err != ERR_SUCCESS) YT_LOGE("QueryStatus(%d) fail : %s", task_id, ErrorString(err));
  return err;
}

void Upload::CleanUp() { ShutdownAll(); }

IUpload* GetUpload() {
  static Upload upload;
  return &upload;
}

}  // namespace yt
