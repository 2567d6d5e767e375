#include "kernel/transfer/tar_writer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"

namespace yt {

err_t TarEntrySender::Open(const std::string& real_path, const std::string& alias,
                           const std::string& name, const std::string& base) {
  file_.Close();
  int rc;
  if (base.empty()) {
    rc = file_.Open(real_path, alias, "rb");
  } else {
    std::string dir = base;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    bool below = real_path.size() > dir.size() && real_path.compare(0, dir.size(), dir) == 0;
    // The base stays open from one entry to the next: most entries are
    // read from the same one.
    const std::string rel = below ? real_path.substr(dir.size()) : std::string();
    if (!below) {
      rc = -1;
      errno = EINVAL;
    } else if (base_dir_.Hold(dir) == 0) {
      rc = file_.OpenBeneath(base_dir_, rel, "rb");
    } else {
      rc = file_.OpenBeneath(base, rel, "rb");
    }
  }
  if (rc != 0) {
    YT_LOGE("Open file(%s) fail: %s", LogSafeText(real_path).c_str(), OsGetLastErr());
    return ERR_OS_IO;
  }
  header_.Clear();
  // The open found a regular file and noted its length and mode.
  OsFileStat st;
  st.type = OS_FILE_REGULAR;
  st.length = file_.OpenLength();
  st.attr = file_.OpenAttr();
  if (st.attr < 0 && (file_.Stat(&st) != 0 || st.type != OS_FILE_REGULAR)) {
    YT_LOGE("Get file(%s) attr fail: %s", LogSafeText(real_path).c_str(), OsGetLastErr());
    file_.Close();
    return ERR_OS_IO;
  }
  if (st.length < 0 || st.length > kTarMaxWritableSize) {
    // The size field has room for 11 octal digits only.
    YT_LOGE("File(%s) of %" PRId64 " bytes is too large for a tar entry", LogSafeText(real_path).c_str(),
            st.length);
    file_.Close();
    return ERR_OS_IO;
  }
  header_.set_type_flag(kTarTypeFile);
  header_.SetMode(st.attr);
  header_.SetSize(st.length);
  header_.SetName(name);
  bytes_left_ = st.length;
  read_at_ = 0;
  read_ahead_to_ = 0;
  real_path_ = real_path;
  return ERR_SUCCESS;
}

err_t TarEntrySender::AppendHeader(evbuffer* out) {
  int bad = 0;
  if (header_.has_long_name()) {
    const std::string& long_name = header_.long_name();
    int64_t size = 0;
    header_.GetSize(&size);
    char type = header_.type_flag();
    header_.set_type_flag(kTarTypeLongName);
    header_.SetSize(static_cast<int64_t>(long_name.size()));
    header_.Finish();
    bad |= evbuffer_add(out, header_.block(), kTarBlockSize);
    bad |= evbuffer_add(out, long_name.data(), long_name.size());
    size_t pad = (kTarBlockSize - long_name.size() % kTarBlockSize) % kTarBlockSize;
    static const unsigned char kZeros[kTarBlockSize] = {};
    bad |= evbuffer_add(out, kZeros, pad);
    header_.set_type_flag(type);
    header_.SetSize(size);
  }
  header_.Finish();
  bad |= evbuffer_add(out, header_.block(), kTarBlockSize);
  if (bad) {
    YT_LOGE("Append tar header of file(%s) fail.", LogSafeText(real_path_).c_str());
    return ERR_LIBEVENT;
  }
  return ERR_SUCCESS;
}

err_t TarEntrySender::SendChunk(evbuffer* out, int32_t* sent, bool to_socket) {
  *sent = 0;
  if (bytes_left_ == 0) {
    file_.Close();
    return ERR_SUCCESS;
  }
  const size_t chunk = bytes_left_ < kTarWriteStep ? static_cast<size_t>(bytes_left_)
                                                   : static_cast<size_t>(kTarWriteStep);
  // A file that one step reads whole needs no read-ahead.
  if (bytes_left_ > static_cast<int64_t>(chunk) && read_ahead_to_ - read_at_ < kReadAhead / 2) {
    if (read_ahead_to_ < read_at_) read_ahead_to_ = read_at_;
    file_.ReadAhead(read_ahead_to_, kReadAhead);
    read_ahead_to_ += kReadAhead;
  }
  // A small file is read into out: it then leaves in one send with the
  // headers and small files around it, where a part of its own would be
  // sent alone (and cost a descriptor of its own). A file sent in parts
  // goes on in parts: they leave the descriptor's position where it was.
  if (to_socket && (read_at_ > 0 || chunk >= kMinFilePart) && AppendPart(out, chunk)) {
    bytes_left_ -= static_cast<int64_t>(chunk);
    read_at_ += static_cast<int64_t>(chunk);
    *sent = static_cast<int32_t>(chunk);
    if (bytes_left_ > 0) return ERR_AGAIN;
    file_.Close();
    return ERR_SUCCESS;
  }
  evbuffer_iovec vec[2];
  int n = evbuffer_reserve_space(out, static_cast<ev_ssize_t>(chunk), vec, 2);
  if (n <= 0) {
    YT_LOGE("Reserve space of evbuffer fail.");
    return ERR_LIBEVENT;
  }
  size_t remain = chunk;
  int used = 0;
  for (int i = 0; i < n && remain > 0; ++i) {
    size_t want = vec[i].iov_len < remain ? vec[i].iov_len : remain;
    int64_t got = file_.ReadBuf(vec[i].iov_base, want);
    if (got != static_cast<int64_t>(want)) {
      YT_LOGE("Read file(%s) fail: %s", LogSafeText(real_path_).c_str(), OsGetLastErr());
      return ERR_OS_IO;
    }
    vec[i].iov_len = want;
    remain -= want;
    ++used;
  }
  if (remain != 0 || evbuffer_commit_space(out, vec, used) != 0) {
    YT_LOGE("Evbuffer commit file(%s) content fail.", LogSafeText(real_path_).c_str());
    return ERR_LIBEVENT;
  }
  bytes_left_ -= static_cast<int64_t>(chunk);
  read_at_ += static_cast<int64_t>(chunk);
  *sent = static_cast<int32_t>(chunk);
  if (bytes_left_ > 0) return ERR_AGAIN;
  file_.Close();
  return ERR_SUCCESS;
}

bool TarEntrySender::AppendPart(evbuffer* out, size_t count) {
  // The part holds a descriptor of its own, closed once the part has left
  // (or is dropped with the connection): the file may close before that.
  // Never mapped: a file cut short by its owner meanwhile fails the send
  // instead of faulting the process.
  int fd = file_.Duplicate();
  if (fd < 0) return false;
  evbuffer_file_segment* part = evbuffer_file_segment_new(
      fd, read_at_, static_cast<ev_off_t>(count),
      EVBUF_FS_CLOSE_ON_FREE | EVBUF_FS_DISABLE_MMAP | EVBUF_FS_DISABLE_LOCKING);
  if (part == nullptr) {
    OsCloseDescriptor(fd);
    return false;
  }
  int rc = evbuffer_add_file_segment(out, part, 0, static_cast<ev_off_t>(count));
  evbuffer_file_segment_free(part);
  return rc == 0;
}

TarWriter::TarWriter(ITarWriterDelegate* delegate, ITarWriterDataSource* source)
    : delegate_(delegate), source_(source) {}

void TarWriter::FlushProgress() {
  last_report_ms_ = OsMonotonicMs();
  // In int32 parts.
  while (unreported_ > 0) {
    int32_t part = unreported_ > INT32_MAX ? INT32_MAX : static_cast<int32_t>(unreported_);
    unreported_ -= part;
    if (delegate_ != nullptr) delegate_->OnBytesSent(part);
  }
}

err_t TarWriter::Write(bufferevent* bev) {
  const bool to_socket = bufferevent_get_underlying(bev) == nullptr && bufferevent_getfd(bev) >= 0;
  return Write(bufferevent_get_output(bev), to_socket);
}

err_t TarWriter::Write(evbuffer* out, bool to_socket) {
  if (state_ == kFailed) return ERR_GENERAL;
  if (state_ == kBetweenFiles) {
    int64_t expected = 0;
    real_path_.clear();
    name_.clear();
    alias_.clear();
    if (!source_->GetNextFile(&real_path_, &name_, &alias_, &expected)) return ERR_SUCCESS;
    if (real_path_.empty()) {
      // Refused by the data source: reported like a file that cannot be
      // opened, never read.
      if (delegate_ != nullptr) {
        delegate_->OnFileSkip(real_path_, name_);
        delegate_->OnBytesSkipped(expected);
      }
      return ERR_AGAIN;
    }
    if (sender_.Open(real_path_, alias_, name_, source_->GetBaseDir()) != ERR_SUCCESS) {
      YT_LOGE("failed to open file: %s", LogSafeText(real_path_).c_str());
      if (delegate_ != nullptr) {
        delegate_->OnFileSkip(real_path_, name_);
        delegate_->OnBytesSkipped(expected);
      }
      return ERR_AGAIN;
    }
    if (delegate_ != nullptr) delegate_->OnFileBegin(real_path_, name_);
    // The first interval of the file starts with it: a file sent in less
    // than one gets a single report, at its end.
    last_report_ms_ = OsMonotonicMs();
    state_ = kContent;
    err_t r = sender_.AppendHeader(out);
    if (r != ERR_SUCCESS) {
      state_ = kFailed;
      sender_.Close();
      return r;
    }
    return ERR_AGAIN;
  }
  int32_t sent = 0;
  err_t r = sender_.SendChunk(out, &sent, to_socket);
  unreported_ += sent;
  if (r == ERR_AGAIN) {
    if (OsMonotonicMs() - last_report_ms_ >= kProgressIntervalMs) FlushProgress();
    return ERR_AGAIN;
  }
  FlushProgress();
  if (r == ERR_SUCCESS) {
    if (delegate_ != nullptr) delegate_->OnFileEnd(real_path_, name_);
    state_ = kBetweenFiles;
    return ERR_AGAIN;
  }
  state_ = kFailed;
  sender_.Close();
  return r;
}

}  // namespace yt
