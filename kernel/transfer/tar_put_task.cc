/*
 * Turns a list of local files into the body of one tar request and passes the progress on to a
 * task monitor. Files are appended first; the request head then states their totals, and each body
 * write lets the tar writer pull the next file from the list and report back through the same
 * object. The list's read position links the two directions, since byte reports carry no name and
 * are matched to the file handed out last. Finishing destroys the writer, so no body can be
 * written afterwards.
 */
#include "kernel/transfer/tar_put_task.h"

#include <event2/bufferevent.h>

#include "kernel/runtime/log.h"
#include "kernel/transfer/request_body.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {

// The four vectors grow together, so one index describes one file across all of them.
void SendList::Append(const std::string& real_path, const std::string& name,
                      const std::string& alias, int64_t size) {
  sizes_.push_back(size);
  real_paths_.push_back(real_path);
  names_.push_back(name);
  aliases_.push_back(alias);
  total_size_ += size;
}

bool SendList::Next(std::string* real_path, std::string* name, std::string* alias,
                    int64_t* size) {
  // At the end the outputs are left untouched. Entries handed out stay in the list, so the totals
  // don't shrink as sending proceeds.
  if (next_index_ >= static_cast<int32_t>(names_.size())) return false;
  *real_path = real_paths_[next_index_];
  *name = names_[next_index_];
  *alias = aliases_[next_index_];
  *size = sizes_[next_index_];
  ++next_index_;
  return true;
}

std::string SendList::LastName() const {
  return next_index_ > 0 ? names_[next_index_ - 1] : std::string();
}

int32_t SendList::CountWithoutMeta() const {
  int32_t n = 0;
  for (const std::string& name : names_) {
    if (name != kPushMetaName) ++n;
  }
  return n;
}

TarSendTask::TarSendTask(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
                         const std::string& remote_tree_uuid, const std::string& uri,
                         const char* request_line)
    : TransferTask(server, uri, local_tree_id, remote_tree_uuid), request_line_(request_line),
      monitor_(monitor), tar_writer_(new TarWriter(this, this)) {}

// The writer was given this object as both delegate and data source, so it goes first, while the
// list is still there.
TarSendTask::~TarSendTask() { tar_writer_.reset(); }

void TarSendTask::WriteRequestHead(bufferevent* bev) {
  std::string local_uuid;
  // Without a tree agent, or with tree id -1, the head is still written, with an empty local uuid.
  if (tree_agent() != nullptr && local_tree_id() != -1) {
    local_uuid = tree_agent()->GetTreeUuid(local_tree_id());
  }
  // The size includes the push meta file but the count does not: a 300-byte meta file with files
  // of 10 and 20 bytes gives 330 and 2.
  AppendRequestHead(bufferevent_get_output(bev), request_line_, remote_tree_uuid(), local_uuid,
                    files_.total_size(), files_.CountWithoutMeta());
}

err_t TarSendTask::WriteRequestBody(bufferevent* bev) {
  if (tar_writer_ == nullptr) return ERR_GENERAL;
  return tar_writer_->Write(bev);
}

void TarSendTask::CreateResponseBodyParser(int32_t status) {
  if (status == 200) {
    body_parser_.reset(new EmptyResponseParser());
  } else {
    body_parser_.reset(new ErrorResponseParser(status));
  }
}

void TarSendTask::OnFinished(bufferevent* bev, err_t result) {
  // A repeated call must not reach the base class again.
  if (finished()) return;
  tar_writer_.reset();
  TransferTask::OnFinished(bev, result);
}

bool TarSendTask::GetNextFile(std::string* real_path, std::string* name, std::string* alias,
                              int64_t* expected_size) {
  return files_.Next(real_path, name, alias, expected_size);
}

void TarSendTask::OnFileBegin(const std::string& real_path, const std::string& name) {
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileWillTransfer(name);
}

void TarSendTask::OnFileEnd(const std::string& real_path, const std::string& name) {
  YT_LOGI("end transfer file: %s", name.c_str());
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileTransferred(1);
}

void TarSendTask::OnFileSkip(const std::string& real_path, const std::string& name) {
  YT_LOGI("skip transfer file: %s", name.c_str());
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileSkipped(1);
}

void TarSendTask::OnBytesSent(int32_t count) {
  // Holds only while the bytes of one file are reported before the next is fetched, because
  // fetching moves LastName on.
  if (monitor_ != nullptr && files_.LastName() != kPushMetaName) monitor_->OnByteTransferred(count);
}

void TarSendTask::OnBytesSkipped(int64_t count) {
  if (monitor_ != nullptr && files_.LastName() != kPushMetaName) monitor_->OnByteSkipped(count);
}

TarPutTask2::TarPutTask2(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
                         const std::string& remote_tree_uuid, const std::string& uri)
    : TarSendTask(monitor, server, local_tree_id, remote_tree_uuid, uri, kRequestLinePutTar) {}

err_t TarPutTask2::AppendFile(const std::string& real_path, const std::string& name,
                              const std::string& alias, int64_t size) {
  // A file appended after the head was written would be missing from its size and count.
  files_.Append(real_path, name, alias, size);
  return ERR_SUCCESS;
}

}  // namespace yt
