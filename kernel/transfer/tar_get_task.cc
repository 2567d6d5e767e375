/*
 * Sends a list of paths as a tar request and turns the reply into files, handler calls and
 * progress. The paths are collected first, then Execute or Start sets the target folder and the
 * request writers send the list with its count and total size. A 200 reply gets a parser that
 * calls back into the task as entries begin, receive data and end. Received bytes gather in one
 * counter, which is emptied at each entry's end and when the task finishes. The parser reports
 * disk room from its destructor, so dropping it is a step of finishing.
 */
#include "kernel/transfer/tar_get_task.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <functional>
#include <utility>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_time.h"
#include "kernel/transfer/request_body.h"
#include "kernel/proto/transfer.pb.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {

namespace {

// The reply body of a "200" to "GET tar": a tar stream unpacked below the
// target folder.
class TarGetResponseParser : public IHttpResponseParser, public ITarParserDataSource {
 public:
  // room: told whether the disk had no room for the data (false) or the
  // whole stream landed (true).
  TarGetResponseParser(const std::string& target_dir, ITarParserDelegate* delegate,
                       std::function<void(bool)> room)
      : target_dir_(target_dir), tar_parser_(this, delegate), delegate_(delegate),
        room_(std::move(room)) {
    delegate_->OnParseStart(target_dir_);
  }
  // A full disk gives false and a finished stream true. A stream that broke off for another reason
  // leaves room_ uncalled, as it tells nothing about the disk.
  ~TarGetResponseParser() override {
    if (tar_parser_.disk_full()) {
      room_(false);
    } else if (tar_parser_.finished()) {
      room_(true);
    }
    delegate_->OnParseStop(target_dir_);
  }

  err_t Parse(bufferevent* bev) override { return tar_parser_.Parse(bev); }
  err_t ParseEof(bufferevent* bev) override { return tar_parser_.ParseEof(bev); }
  // All entries share one base folder; TarParser skips an entry whose base is empty.
  std::string GetBaseDir(const std::string& name) override { return target_dir_; }
  std::string GetRealPath(const std::string& name) override {
    return OsJoinBeneath(target_dir_, name);
  }
  std::string GetAlias(const std::string& name) override { return std::string(); }

 private:
  std::string target_dir_;
  TarParser tar_parser_;
  ITarParserDelegate* delegate_;
  std::function<void(bool)> room_;
};

}  // namespace

TarGetTask2::TarGetTask2(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
                         const std::string& remote_tree_uuid, const std::string& uri)
    : TransferTask(server, uri, local_tree_id, remote_tree_uuid), monitor_(monitor) {}

// The parser holds this task as its delegate and calls OnParseStop from its destructor, so it goes
// while the task is still whole. Left to the base class, it would call into a part already
// destroyed.
TarGetTask2::~TarGetTask2() { body_parser_.reset(); }

err_t TarGetTask2::AppendFile(const std::string& path, int64_t size) {
  paths_.push_back(path);
  // The meta entry is requested and counted like the other paths, but its size stays out of the
  // total in the request head.
  if (path != kPushMetaName) total_size_ += size;
  return ERR_SUCCESS;
}

err_t TarGetTask2::Execute(const std::string& target_dir) {
  // Set before the run, because the parser for a 200 reply is built from it.
  target_dir_ = target_dir;
  return Run();
}

err_t TarGetTask2::Start(const std::string& target_dir) {
  target_dir_ = target_dir;
  return TransferTask::Start();
}

void TarGetTask2::WriteRequestHead(bufferevent* bev) {
  std::string local_uuid;
  // With no tree agent, or with tree id -1, the head is built with an empty local uuid.
  if (tree_agent() != nullptr && local_tree_id() != -1) {
    local_uuid = tree_agent()->GetTreeUuid(local_tree_id());
  }
  AppendRequestHead(bufferevent_get_output(bev), kRequestLineGetTar, remote_tree_uuid(),
                    local_uuid, total_size_, static_cast<int32_t>(paths_.size()));
}

err_t TarGetTask2::WriteRequestBody(bufferevent* bev) {
  TarGetFileList list;
  for (const std::string& path : paths_) list.add_relative_paths(path);
  std::string body;
  if (!list.SerializeToString(&body)) return ERR_INVALID_MESSAGE;
  // An empty list serializes to zero bytes, which counts as success with nothing written.
  if (!body.empty() && bufferevent_write(bev, body.data(), body.size()) != 0) {
    return ERR_LIBEVENT;
  }
  return ERR_SUCCESS;
}

void TarGetTask2::CreateResponseBodyParser(int32_t status) {
  if (status == 200) {
    ITreeAgent* agent = tree_agent();
    const int32_t tree_id = local_tree_id();
    // Runs from the parser's destructor. It holds copies of the agent pointer and tree id, so it
    // does not go through the task.
    body_parser_.reset(new TarGetResponseParser(target_dir_, this, [agent, tree_id](bool room) {
      if (agent != nullptr && tree_id != -1) agent->NoteRoom(tree_id, room);
    }));
  } else {
    body_parser_.reset(new ErrorResponseParser(status));
  }
}

void TarGetTask2::OnFinished(bufferevent* bev, err_t result) {
  if (finished()) return;
  ReportBytes();
  // Destroying the parser reports the disk room, and this happens before the base class finishes
  // the task.
  body_parser_.reset();
  if (files_received_ + files_skipped_ > 0) {
    YT_LOGI("GET tar from (%s): %d of %zu files received, %d skipped", uri().c_str(),
            files_received_, paths_.size(), files_skipped_);
  }
  TransferTask::OnFinished(bev, result);
}

void TarGetTask2::OnFileBegin(const std::string& real_path, const std::string& name) {
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileWillTransfer(name);
}

void TarGetTask2::OnFileEnd(const std::string& real_path, const std::string& name,
                            const std::string& sha1) {
  ++files_received_;
  // Bytes go out before the file is counted, so the monitor has the entry's full byte count when
  // it hears of its end.
  ReportBytes();
  if (handler_ != nullptr) handler_->HandleFile(name, sha1);
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileTransferred(1);
}

// The receiver asks while the written file is still open. On false it sets neither mode nor time,
// and the entry ends unstamped.
bool TarGetTask2::GetEntryMeta(const std::string& name, int32_t* mode, int64_t* mtime) {
  return handler_ != nullptr && name != kPushMetaName && handler_->GetFileMeta(name, mode, mtime);
}

void TarGetTask2::OnWrittenFileEnd(const std::string& real_path, const std::string& name,
                                   const std::string& sha1, bool stamped) {
  ++files_received_;
  ReportBytes();
  if (handler_ != nullptr) handler_->HandleWrittenFile(name, sha1, stamped);
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileTransferred(1);
}

void TarGetTask2::OnFileSkip(const std::string& real_path, const std::string& name) {
  // Only the monitor hears of a skip; the handler gets no call for it.
  ++files_skipped_;
  ReportBytes();
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileSkipped(1);
}

void TarGetTask2::OnBytesReceived(const std::string& real_path, const std::string& name,
                                  int32_t count) {
  if (monitor_ == nullptr || name == kPushMetaName) return;
  // Data of skipped entries counts too, since the receiver reports bytes whether or not it writes
  // them. Chunks 100 and 260 ms after the last report go out together at the second one, the first
  // past 250 ms.
  unreported_bytes_ += count;
  if (OsMonotonicMs() - last_report_ms_ >= kProgressIntervalMs) ReportBytes();
}

void TarGetTask2::ReportBytes() {
  // The time moves on even with nothing to send, so the next interval counts from this call.
  last_report_ms_ = OsMonotonicMs();
  if (unreported_bytes_ == 0 || monitor_ == nullptr) return;
  monitor_->OnByteTransferred(unreported_bytes_);
  unreported_bytes_ = 0;
}

}  // namespace yt
