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

// The received file is written next to the target into a file of its own,
// created exclusively under a fresh name (".yttm", five random digits and
// this suffix), and moved onto the target only once its length (and SHA-1,
// when one was given) match, so a failed download never touches what was at
// the target before, nor any other file. The move acts on the target's name
// itself: a link there is replaced, never followed.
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
  void SetExpectedSha1(const std::string& sha1) override { expected_sha1_ = sha1; }
  void SetTargetRoot(const std::string& root) override { target_root_ = root; }
  void SetTargetMtime(int64_t mtime) override { mtime_ = mtime; }
  // 0 once the target holds the complete file; 22 when the target's folder
  // or the part file cannot be made, when the peer's entry could not be
  // written, when no entry or more than one came, or when the data is not
  // what was asked for.
  err_t Execute() override;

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

  std::string GetBaseDir(const std::string& name) override { return base_; }
  std::string GetRealPath(const std::string& name) override { return part_path_; }
  std::string GetAlias(const std::string& name) override { return std::string(); }

 private:
  // Splits the target into the folder every later step is taken beneath
  // and the target's path below it; false when it has no such form.
  bool SplitTarget();
  // Makes the target's folder (never deleting anything) and the part file.
  err_t CreatePartFile();
  // Removes the part file, if this task made one.
  void DeletePartFile();
  bool ReceivedWhatWasAsked();

  int64_t total_size_ = 0;
  int64_t size_ = 0;
  std::string remote_path_;
  std::string target_path_;
  std::string expected_sha1_;
  std::string received_sha1_;
  std::string target_root_;
  int64_t mtime_ = -1;
  // Every disk step below is taken beneath base_: the target's folder, or
  // the target root when one was set.
  std::string base_;
  std::string target_rel_;  // the target below base_
  std::string part_rel_;    // the part file below base_
  std::string part_path_;   // empty until this task created it
  ITaskMonitor* monitor_;
  int32_t entries_ = 0;
  bool received_ = false;
  bool skipped_ = false;
};

class UploadTask2 : public TarSendTask, public IUploadTask {
 public:
  UploadTask2(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
              const std::string& remote_tree_uuid, const std::string& uri);

  int32_t GetTaskId() override { return task_id(); }
  err_t AppendFile(const std::string& real_path, const std::string& name, int64_t size) override;
  err_t Execute() override { return Run(); }
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_UPDOWN_TASK_H_
