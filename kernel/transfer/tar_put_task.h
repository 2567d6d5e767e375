// "PUT tar" client: pushes local files into a peer's tree as a tar stream,
// the push meta file "/.yaltor.meta" first, in the order given.
#ifndef YT_KERNEL_TRANSFER_TAR_PUT_TASK_H_
#define YT_KERNEL_TRANSFER_TAR_PUT_TASK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/transfer/tar_writer.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/transfer_task.h"

namespace yt {

// The files a put or upload task sends, handed to its tar writer in order.
class SendList {
 public:
  void Append(const std::string& real_path, const std::string& name, const std::string& alias,
              int64_t size);
  bool Next(std::string* real_path, std::string* name, std::string* alias, int64_t* size);
  // Name of the file handed out last; empty before the first.
  std::string LastName() const;
  int64_t total_size() const { return total_size_; }
  // Appended names other than the push meta file.
  int32_t CountWithoutMeta() const;

 private:
  int64_t total_size_ = 0;
  int32_t next_index_ = 0;
  std::vector<int64_t> sizes_;
  std::vector<std::string> real_paths_;
  std::vector<std::string> names_;
  std::vector<std::string> aliases_;
};

// Sends the files of its list as one tar stream, after a request head that
// gives their total size and count (the push meta file not counted, nor
// reported as progress). The put of a sync and the upload of one file differ
// only in their request line.
class TarSendTask : public TransferTask, public ITarWriterDelegate, public ITarWriterDataSource {
 public:
  TarSendTask(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
              const std::string& remote_tree_uuid, const std::string& uri,
              const char* request_line);
  ~TarSendTask() override;

  // TransferTask
  void CreateResponseBodyParser(int32_t status) override;
  void WriteRequestHead(bufferevent* bev) override;
  err_t WriteRequestBody(bufferevent* bev) override;
  void OnFinished(bufferevent* bev, err_t result) override;

  // ITarWriterDelegate
  void OnFileBegin(const std::string& real_path, const std::string& name) override;
  void OnFileEnd(const std::string& real_path, const std::string& name) override;
  void OnFileSkip(const std::string& real_path, const std::string& name) override;
  void OnBytesSent(int32_t count) override;
  void OnBytesSkipped(int64_t count) override;

  // ITarWriterDataSource
  bool GetNextFile(std::string* real_path, std::string* name, std::string* alias,
                   int64_t* expected_size) override;
  std::string GetBaseDir() override { return base_dir_; }

 protected:
  SendList files_;
  // Where the files are read beneath (empty: by their paths as given).
  std::string base_dir_;

 private:
  const char* request_line_;
  ITaskMonitor* monitor_;
  std::unique_ptr<TarWriter> tar_writer_;
};

// "PUT tar": the files of a sync, the push meta file first.
class TarPutTask2 : public TarSendTask, public IPutTask {
 public:
  TarPutTask2(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
              const std::string& remote_tree_uuid, const std::string& uri);

  // IPutTask
  int32_t GetTaskId() override { return task_id(); }
  err_t AppendFile(const std::string& real_path, const std::string& name,
                   const std::string& alias, int64_t size) override;
  void SetBaseDir(const std::string& root) override { base_dir_ = root.empty() ? "/" : root; }
  err_t Execute() override { return Run(); }
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TAR_PUT_TASK_H_
