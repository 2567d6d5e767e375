/*
 * Moves one file between this device and a peer's tree. A download's settings must be in place
 * before Execute, which creates a part file and then runs the request. While the reply arrives,
 * the tar parser asks the task where to write and reports back through the OnFile callbacks, which
 * note what happened. OnFinished judges those notes and the part file itself, then renames it onto
 * the target or deletes it. An upload just fills the list its base class sends.
 */
#include "kernel/transfer/updown_task.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/transfer/request_body.h"
#include "kernel/proto/transfer.pb.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {

const char kDownloadPartSuffix[] = ".ytpart";

namespace {

// Room a one-entry reply needs beyond the file's bytes: the entry's header,
// a long-name record with its header, the padding and the closing blocks.
constexpr int64_t kReplyFramingBytes = 512 + 512 + 65536 + 512 + 1024;

// The reply body of a "200" to a download: one tar entry. A peer may send no
// more than the asked-for file in it, so a reply that runs past the file's
// length is refused before it can fill the disk.
class DownloadResponseParser : public IHttpResponseParser {
 public:
  // The limit is the asked-for length, a negative one counting as 0, plus the framing: for 1000
  // bytes it is 1000 + 68096 = 69096. The size must stay well below the int64 maximum, or this sum
  // overflows.
  DownloadResponseParser(ITarParserDataSource* source, ITarParserDelegate* delegate,
                         int64_t size)
      : tar_parser_(source, delegate), limit_(std::max<int64_t>(size, 0) + kReplyFramingBytes) {}
  err_t Parse(bufferevent* bev) override {
    evbuffer* in = bufferevent_get_input(bev);
    size_t before = evbuffer_get_length(in);
    uint64_t socket_before = tar_parser_.socket_bytes();
    err_t rc = tar_parser_.Parse(bev);
    return Count(before, evbuffer_get_length(in), socket_before, rc);
  }
  err_t ParseEof(bufferevent* bev) override {
    evbuffer* in = bufferevent_get_input(bev);
    size_t before = evbuffer_get_length(in);
    uint64_t socket_before = tar_parser_.socket_bytes();
    err_t rc = tar_parser_.ParseEof(bev);
    return Count(before, evbuffer_get_length(in), socket_before, rc);
  }

 private:
  // What the parser took from the input and what it read from the socket
  // itself both count.
  err_t Count(size_t before, size_t after, uint64_t socket_before, err_t rc) {
    // With 4096 bytes queued before the call, 1024 after it and 8192 read straight from the
    // socket, the total grows by 3072 + 8192 = 11264.
    consumed_ += static_cast<int64_t>(before - after) +
                 static_cast<int64_t>(tar_parser_.socket_bytes() - socket_before);
    // The limit outranks the parser's own result, so a parse that succeeded still ends in ERR_TAR
    // here. A total of exactly limit_ passes.
    if (consumed_ > limit_) {
      YT_LOGE("Download reply runs past the %" PRId64 " bytes asked for", limit_);
      return ERR_TAR;
    }
    return rc;
  }

  TarParser tar_parser_;
  int64_t limit_;
  int64_t consumed_ = 0;
};

std::string LocalTreeUuid(TransferTask* task) {
  if (task->tree_agent() == nullptr || task->local_tree_id() == -1) return std::string();
  return task->tree_agent()->GetTreeUuid(task->local_tree_id());
}

}  // namespace

// ---- download ----

DownloadTask2::DownloadTask2(ITaskMonitor* monitor, TransferServer2* server,
                             int32_t local_tree_id, const std::string& remote_tree_uuid,
                             const std::string& uri)
    : TransferTask(server, uri, local_tree_id, remote_tree_uuid), monitor_(monitor) {}

// The parser holds pointers to this task as its source and delegate. It has to go while the
// members behind those callbacks still exist; left to the base class, it would be destroyed after
// them.
DownloadTask2::~DownloadTask2() { body_parser_.reset(); }

err_t DownloadTask2::AppendFile(const std::string& remote_path, const std::string& target_path,
                                int64_t size) {
  remote_path_ = remote_path;
  target_path_ = target_path;
  size_ = size;
  if (remote_path != kPushMetaName) total_size_ += size;
  return ERR_SUCCESS;
}

// With root "/c/" the target "/c/a/f.txt" gives base_ "/c" and target_rel_ "/a/f.txt". With no
// root, "/x/f.txt" gives "/x" and "/f.txt", and a bare "f.txt" gives "." and "/f.txt". An accepted
// target_rel_ thus starts with a slash, which CreatePartFile relies on.
bool DownloadTask2::SplitTarget() {
  if (!target_root_.empty()) {
    std::string root = target_root_;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The character after the root must be a slash, otherwise root "/cache" would also take in
    // "/cache2/f.txt".
    if (target_path_.size() <= root.size() || target_path_.compare(0, root.size(), root) != 0 ||
        target_path_[root.size()] != '/') {
      return false;
    }
    base_ = root;
    target_rel_ = target_path_.substr(root.size());
  } else {
    size_t slash = target_path_.rfind('/');
    if (slash == std::string::npos) {
      base_ = ".";
      target_rel_ = "/" + target_path_;
    } else {
      base_ = slash == 0 ? std::string("/") : target_path_.substr(0, slash);
      target_rel_ = target_path_.substr(slash);
    }
  }
  return OsIsBeneathPath(target_rel_);
}

err_t DownloadTask2::CreatePartFile() {
  if (!SplitTarget()) {
    YT_LOGE("Download target(%s) is not a file path below %s", target_path_.c_str(),
            target_root_.empty() ? "its folder" : target_root_.c_str());
    return ERR_OS_IO;
  }
  // The base folder is the user's choice or this device's own: made as
  // named when missing. Below it nothing is made through a link.
  std::string dir_rel = target_rel_.substr(0, target_rel_.rfind('/'));
  if ((!OsDirExists(base_) && OsCreateDirectory(base_, false) != 0) ||
      (!dir_rel.empty() && OsCreateDirectoryBeneath(base_, dir_rel) != 0)) {
    YT_LOGE("Create dir of download target(%s) fail: %s", target_path_.c_str(), OsGetLastErr());
    return ERR_OS_IO;
  }
  // The number runs from 10000 to 99999: a random 123456 gives 10000 + 33456, so
  // ".yttm43456.ytpart". EEXIST alone is worth another draw, as the name was taken; other errors
  // end the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t r = 0;
    if (OsRandomBytes(&r, sizeof(r)) != 0) break;
    std::string rel =
        dir_rel + "/.yttm" + std::to_string(10000 + r % 90000) + kDownloadPartSuffix;
    OsFile part;
    if (part.OpenBeneath(base_, rel, "wbx") == 0) {
      part_rel_ = rel;
      // Set only after the file was created, since a non-empty part_path_ marks the file as this
      // task's to rename or delete.
      part_path_ = OsJoinBeneath(base_, rel);
      return ERR_SUCCESS;
    }
    if (errno != EEXIST) break;
  }
  YT_LOGE("Create part file of download target(%s) fail: %s", target_path_.c_str(),
          OsGetLastErr());
  return ERR_OS_IO;
}

// Clearing the path makes a second call do nothing, so both OnFinished and Execute can call this.
void DownloadTask2::DeletePartFile() {
  if (!part_path_.empty()) OsDeleteFileBeneath(base_, part_rel_);
  part_path_.clear();
}

err_t DownloadTask2::Execute() {
  err_t rc = CreatePartFile();
  if (rc != ERR_SUCCESS) return rc;
  rc = Run();
  // A task that never reached the loop did not finish through OnFinished.
  DeletePartFile();
  return rc;
}

// Relies on the notes of the OnFile callbacks: exactly one entry, begun and ended, with none
// skipped.
bool DownloadTask2::ReceivedWhatWasAsked() {
  if (!received_ || skipped_ || entries_ != 1) {
    YT_LOGE("Download of %s got no complete file", target_path_.c_str());
    return false;
  }
  OsFileStat st;
  if (OsStatBeneath(base_, part_rel_, &st) != 0 || st.length != size_) {
    YT_LOGE("Download of %s got %" PRId64 " bytes of %" PRId64, target_path_.c_str(), st.length,
            size_);
    return false;
  }
  // The digests are compared as text, so the expected one must be spelled as the parser spells its
  // own, letter case included. An empty one skips this check.
  if (!expected_sha1_.empty() && received_sha1_ != expected_sha1_) {
    YT_LOGE("Download of %s got data of another SHA-1 (%s)", target_path_.c_str(),
            received_sha1_.c_str());
    return false;
  }
  return true;
}

void DownloadTask2::WriteRequestHead(bufferevent* bev) {
  AppendRequestHead(bufferevent_get_output(bev), kRequestLineGetTar, remote_tree_uuid(),
                    LocalTreeUuid(this), total_size_, 1);
}

err_t DownloadTask2::WriteRequestBody(bufferevent* bev) {
  TarGetFileList list;
  list.add_relative_paths(remote_path_);
  std::string body;
  if (!list.SerializeToString(&body)) return ERR_INVALID_MESSAGE;
  if (bufferevent_write(bev, body.data(), body.size()) != 0) return ERR_LIBEVENT;
  return ERR_SUCCESS;
}

// On 200 the task is both source and delegate, and GetRealPath returns the part file whatever name
// the entry bears, so the peer's name does not choose where the data lands. The parser for other
// statuses is not given the task, so it cannot reach the part file through it.
void DownloadTask2::CreateResponseBodyParser(int32_t status) {
  if (status == 200) {
    body_parser_.reset(new DownloadResponseParser(this, this, size_));
  } else {
    body_parser_.reset(new ErrorResponseParser(status));
  }
}

// The parser has to close the file before its length is read from disk, and the rename comes after
// the checks, so the target changes only for a complete file. A failed mtime is just logged; a
// failed rename fails the task.
void DownloadTask2::OnFinished(bufferevent* bev, err_t result) {
  if (finished()) return;
  body_parser_.reset();  // closes the part file
  if (result == ERR_SUCCESS && !part_path_.empty()) {
    if (!ReceivedWhatWasAsked()) {
      result = ERR_OS_IO;
    } else {
      // The time goes on before the name, so the file never shows at the
      // target with another time.
      if (mtime_ >= 0 && OsSetMtimeBeneath(base_, part_rel_, mtime_) != 0) {
        YT_LOGW("SetMtime(%s) fail : %s", target_path_.c_str(), OsGetLastErr());
      }
      if (OsRenameBeneath(base_, part_rel_, target_rel_, true) != 0) {
        YT_LOGE("Rename(%s) fail: %s", part_path_.c_str(), OsGetLastErr());
        result = ERR_OS_IO;
      } else {
        part_path_.clear();  // it is the target now
      }
    }
  }
  // Only the part file this task created is ever removed.
  DeletePartFile();
  // Goes last so that the base class gets the result as the checks and the rename left it.
  TransferTask::OnFinished(bev, result);
}

void DownloadTask2::OnFileBegin(const std::string& real_path, const std::string& name) {
  YT_LOGI("begin transfer file: %s", name.c_str());
  ++entries_;
  // Reset for each entry, so one that begins but does not end cannot pass on an earlier entry's
  // success.
  received_ = false;
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileWillTransfer(name);
}

void DownloadTask2::OnFileEnd(const std::string& real_path, const std::string& name,
                              const std::string& sha1) {
  YT_LOGI("end transfer file: [sha1: %s] %s", sha1.c_str(), name.c_str());
  received_ = true;
  received_sha1_ = sha1;
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileTransferred(1);
}

void DownloadTask2::OnFileSkip(const std::string& real_path, const std::string& name) {
  // Stays set for the rest of the task: one skipped entry fails the download even if another
  // arrived whole.
  skipped_ = true;
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnFileSkipped(1);
}

void DownloadTask2::OnBytesReceived(const std::string& real_path, const std::string& name,
                                    int32_t count) {
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnByteTransferred(count);
}

// ---- upload ----

UploadTask2::UploadTask2(ITaskMonitor* monitor, TransferServer2* server, int32_t local_tree_id,
                         const std::string& remote_tree_uuid, const std::string& uri)
    : TarSendTask(monitor, server, local_tree_id, remote_tree_uuid, uri, kRequestLineUploadTar) {}

err_t UploadTask2::AppendFile(const std::string& real_path, const std::string& name,
                              int64_t size) {
  files_.Append(real_path, name, std::string(), size);
  return ERR_SUCCESS;
}

}  // namespace yt
