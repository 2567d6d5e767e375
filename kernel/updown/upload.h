// The upload service: sends one local file into a sync, to a device that
// holds a tree of the sync and does not have a file of that name yet.
#ifndef YT_KERNEL_UPDOWN_UPLOAD_H_
#define YT_KERNEL_UPDOWN_UPLOAD_H_

#include <cstdint>
#include <string>

#include "kernel/updown/updown.h"

namespace yt {

class UploadThread : public UpDownloadThread {
 public:
  UploadThread(int32_t sync_id, const std::string& sync_uuid, const std::string& relative_path,
               const std::string& source_path);
  ~UploadThread() override;

  err_t ExecuteTransferTask() override;
  // A device whose tree lacks the name; one that has it leaves 70.
  bool AcceptSource(IssueFindFileRequest* request) override;

 private:
  std::string source_path_;
};

class IUpload {
 public:
  virtual ~IUpload() {}
  // relative_path: the name in the sync, checked by the caller.
  virtual err_t Startup(int32_t sync_id, const std::string& relative_path,
                        const std::string& source_path, int32_t* task_id) = 0;
  virtual err_t Shutdown(int32_t task_id) = 0;
  virtual err_t QueryStatus(int32_t task_id, UpDownloadStatus* status) = 0;
  // Stops every run; task ids start at 0 again.
  virtual void CleanUp() = 0;
};

class Upload : public IUpload, public UpDownload {
 public:
  err_t Startup(int32_t sync_id, const std::string& relative_path,
                const std::string& source_path, int32_t* task_id) override;
  err_t Shutdown(int32_t task_id) override;
  err_t QueryStatus(int32_t task_id, UpDownloadStatus* status) override;
  void CleanUp() override;
};

// The process's upload service.
IUpload* GetUpload();

}  // namespace yt

#endif  // YT_KERNEL_UPDOWN_UPLOAD_H_
