// "GET tar" client: asks a peer's tree for a list of files and unpacks the
// reply's tar stream into a target folder, reporting every complete file to
// the starter's handler and progress to a task monitor.
#ifndef YT_KERNEL_TRANSFER_TAR_GET_TASK_H_
#define YT_KERNEL_TRANSFER_TAR_GET_TASK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/transfer/tar_parser.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/transfer_task.h"

namespace yt {

class TarGetTask2 : public TransferTask, public IGetTask, public ITarParserDelegate {
 public:
  TarGetTask2(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
              const std::string& remote_tree_uuid, const std::string& uri);
  ~TarGetTask2() override;

  // IGetTask
  int32_t GetTaskId() override { return task_id(); }
  void SetGetHandler(IGetHandler* handler) override { handler_ = handler; }
  err_t AppendFile(const std::string& path, int64_t size) override;
  err_t Execute(const std::string& target_dir) override;
  err_t Start(const std::string& target_dir) override;
  err_t Wait() override { return TransferTask::Wait(); }

  // TransferTask
  void CreateResponseBodyParser(int32_t status) override;
  void WriteRequestHead(bufferevent* bev) override;
  err_t WriteRequestBody(bufferevent* bev) override;
  void OnFinished(bufferevent* bev, err_t result) override;

  // ITarParserDelegate
  void OnParseStart(const std::string& temp_dir) override {}
  void OnParseStop(const std::string& temp_dir) override {}
  void OnFileBegin(const std::string& real_path, const std::string& name) override;
  void OnFileEnd(const std::string& real_path, const std::string& name,
                 const std::string& sha1) override;
  void OnFileSkip(const std::string& real_path, const std::string& name) override;
  bool GetEntryMeta(const std::string& name, int32_t* mode, int64_t* mtime) override;
  void OnWrittenFileEnd(const std::string& real_path, const std::string& name,
                        const std::string& sha1, bool stamped) override;
  void OnBytesReceived(const std::string& real_path, const std::string& name,
                       int32_t count) override;

 private:
  // Byte progress goes to the monitor at most this often while an entry
  // arrives, and in full at each entry's end.
  static constexpr int64_t kProgressIntervalMs = 250;
  void ReportBytes();

  std::string target_dir_;
  int64_t unreported_bytes_ = 0;
  int64_t last_report_ms_ = 0;
  int64_t total_size_ = 0;
  // Entries written and skipped, for the one line the end of the GET logs.
  int32_t files_received_ = 0;
  int32_t files_skipped_ = 0;
  std::vector<std::string> paths_;
  IGetHandler* handler_ = nullptr;
  ITaskMonitor* monitor_;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TAR_GET_TASK_H_
