// Single-file transfers between this device and a tree that need not have a
// tree here: the download fetches one file of the peer's tree ("GET tar") into
// a local path; the upload sends one local file into the peer's tree
// ("PUT tar/upload").
#ifndef YT_KERNEL_TRANSFER_UPDOWN_TASK_H_
#define YT_KERNEL_TRANSFER_UPDOWN_TASK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/transfer/tar_parser.h"
#include "kernel/transfer/tar_put_task.h"
#include "kernel/transfer/tar_writer.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/transfer_task.h"

namespace yt {

// The received file is written next to the target under this suffix and
// moved onto the target only once it is complete, so a failed download never
// touches what was at the target before.
extern const char kDownloadPartSuffix[];  // ".ytpart"

class DownloadTask2 : public TransferTask,
                      public IDownloadTask,
                      public ITarParserDelegate,
                      public ITarParserDataSource {
 public:
  DownloadTask2(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
                const std::string& remote_tree_uuid, const std::string& uri);
  ~DownloadTask2() override;

  int32_t GetTaskId() override { return task_id(); }
  // One file: a second call replaces the first.
  err_t AppendFile(const std::string& remote_path, const std::string& target_path,
                   int64_t size) override;
  // 0 once the target holds the complete file; 22 when the peer's entry could
  // not be written or no entry came.
  err_t Execute() override { return Run(); }

  void CreateResponseBodyParser(int32_t status) override;
  void WriteRequestHead(bufferevent* bev) override;
  err_t WriteRequestBody(bufferevent* bev) override;
  void OnFinished(bufferevent* bev, err_t result) override;

  void OnParseStart(const std::string& temp_dir) override {}
  void OnParseStop(const std::string& temp_dir) override {}
  void OnFileBegin(const std::string& real_path, const std::string& name) override;
  void OnFileEnd(const std::string& real_path, const std::string& name,
                 const std::string& sha1) override;
  void OnFileSkip(const std::string& real_path, const std::string& name) override;
  void OnBytesReceived(const std::string& real_path, const std::string& name,
                       int32_t count) override;

  std::string GetRealPath(const std::string& name) override { return part_path(); }
  std::string GetAlias(const std::string& name) override { return std::string(); }

 private:
  std::string part_path() const { return target_path_ + kDownloadPartSuffix; }

  int64_t total_size_ = 0;
  std::string remote_path_;
  std::string target_path_;
  ITaskMonitor* monitor_;
  bool received_ = false;
  bool skipped_ = false;
};

class UploadTask2 : public TransferTask,
                    public IUploadTask,
                    public ITarWriterDelegate,
                    public ITarWriterDataSource {
 public:
  UploadTask2(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
              const std::string& remote_tree_uuid, const std::string& uri);
  ~UploadTask2() override;

  int32_t GetTaskId() override { return task_id(); }
  err_t AppendFile(const std::string& real_path, const std::string& name, int64_t size) override;
  err_t Execute() override { return Run(); }

  void CreateResponseBodyParser(int32_t status) override;
  void WriteRequestHead(bufferevent* bev) override;
  err_t WriteRequestBody(bufferevent* bev) override;
  void OnFinished(bufferevent* bev, err_t result) override;

  void OnFileBegin(const std::string& real_path, const std::string& name) override;
  void OnFileEnd(const std::string& real_path, const std::string& name) override;
  void OnFileSkip(const std::string& real_path, const std::string& name) override;
  void OnBytesSent(int32_t count) override;
  void OnBytesSkipped(int64_t count) override;

  bool GetNextFile(std::string* real_path, std::string* name, std::string* alias,
                   int64_t* expected_size) override;

 private:
  SendList files_;
  std::unique_ptr<TarWriter> tar_writer_;
  ITaskMonitor* monitor_;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_UPDOWN_TASK_H_
