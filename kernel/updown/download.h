// The download service: fetches single files of a sync from another device,
// into a path the caller chose or, when it chose none, into the download
// cache (whose files it keeps within the cache's volume).
#ifndef YT_KERNEL_UPDOWN_DOWNLOAD_H_
#define YT_KERNEL_UPDOWN_DOWNLOAD_H_

#include <cstdint>
#include <string>

#include "kernel/updown/updown.h"

namespace yt {

// The longest file a source may announce (4 EiB): far past any real file,
// and far enough below the int64 range that sums with it cannot overflow.
constexpr int64_t kMaxDownloadLength = int64_t{1} << 62;

class DownloadThread : public UpDownloadThread {
 public:
  // cache_mode: target_path is the file's path in the download cache.
  DownloadThread(int32_t sync_id, const std::string& sync_uuid, const std::string& relative_path,
                 const std::string& target_path, bool cache_mode);
  ~DownloadThread() override;

  err_t ExecuteTransferTask() override;
  // A device that has the file as a regular, live file of a length within
  // kMaxDownloadLength.
  bool AcceptSource(IssueFindFileRequest* request) override;

 private:
  std::string target_path_;
  int64_t mtime_ = -1;
  std::string sha1_;
  bool cache_mode_;
};

class IDownload {
 public:
  virtual ~IDownload() {}
  // Rebuilds the cache list from the cache folder; true.
  virtual bool Initialize() = 0;
  // relative_path: checked by the caller. An empty *target_path downloads
  // into the cache and receives the file's path there.
  virtual err_t Startup(int32_t sync_id, const std::string& relative_path,
                        std::string* target_path, int32_t* task_id) = 0;
  virtual err_t Shutdown(int32_t task_id) = 0;
  virtual err_t QueryStatus(int32_t task_id, UpDownloadStatus* status) = 0;
  // Stops every run and forgets the cache list (the files stay).
  virtual void CleanUp() = 0;
  virtual bool ReduceCacheVolume(int64_t volume) = 0;
  virtual bool IsCached(const std::string& cache_path, int64_t mtime, int64_t length) = 0;
  virtual int64_t GetCacheAmount() = 0;
  virtual err_t CleanUpCache() = 0;
};

class Download : public IDownload, public UpDownload {
 public:
  bool Initialize() override;
  err_t Startup(int32_t sync_id, const std::string& relative_path, std::string* target_path,
                int32_t* task_id) override;
  err_t Shutdown(int32_t task_id) override;
  err_t QueryStatus(int32_t task_id, UpDownloadStatus* status) override;
  void CleanUp() override;
  bool ReduceCacheVolume(int64_t volume) override;
  bool IsCached(const std::string& cache_path, int64_t mtime, int64_t length) override;
  int64_t GetCacheAmount() override;
  err_t CleanUpCache() override;
};

// The process's download service.
IDownload* GetDownload();

}  // namespace yt

#endif  // YT_KERNEL_UPDOWN_DOWNLOAD_H_
