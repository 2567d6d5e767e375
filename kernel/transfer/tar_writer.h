// Writes a tar stream (tar_header.h) into a connection's output buffer, one
// bounded step per call, so the owning event loop stays responsive and the
// owner can pace the stream against the buffer's fill level.
#ifndef YT_KERNEL_TRANSFER_TAR_WRITER_H_
#define YT_KERNEL_TRANSFER_TAR_WRITER_H_

#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/transfer/tar_header.h"

struct bufferevent;
struct evbuffer;

namespace yt {

// Largest piece of file content one Write call appends. Large steps keep
// the reads, the event-loop turns and the socket writes per byte few; the
// bytes of the stream do not depend on it.
constexpr int32_t kTarWriteStep = 256 * 1024;

class ITarWriterDataSource {
 public:
  virtual ~ITarWriterDataSource() {}
  // The next file: where to read it, its entry name (tree-relative, leading
  // '/'), its alias for the file layer and the size expected (used only to
  // report skipped bytes). False when the stream is complete. An empty real
  // path refuses the entry: it is reported skipped and nothing is opened.
  virtual bool GetNextFile(std::string* real_path, std::string* name, std::string* alias,
                           int64_t* expected_size) = 0;
  // The folder the files must be read beneath, without following any link:
  // each real path is then this folder followed by a '/'-led path, and one
  // that is not is skipped. Empty (the default) opens the real paths as
  // given, for files this device chose itself.
  virtual std::string GetBaseDir() { return std::string(); }
};

class ITarWriterDelegate {
 public:
  virtual ~ITarWriterDelegate() {}
  virtual void OnFileBegin(const std::string& real_path, const std::string& name) = 0;
  virtual void OnFileEnd(const std::string& real_path, const std::string& name) = 0;
  virtual void OnFileSkip(const std::string& real_path, const std::string& name) = 0;
  // Bytes of the current file appended since the last call: at most every
  // TarWriter::kProgressIntervalMs while it is sent, and the rest before its
  // end (or a failure) is reported.
  virtual void OnBytesSent(int32_t count) = 0;
  virtual void OnBytesSkipped(int64_t count) = 0;
};

// The file being sent.
class TarEntrySender {
 public:
  // Opens and stats the file and prepares its header. ERR_OS_IO when the file
  // cannot be opened, is not a regular file, or is too large for the size
  // field. With a base folder the file is opened beneath it (see
  // ITarWriterDataSource::GetBaseDir).
  err_t Open(const std::string& real_path, const std::string& alias, const std::string& name,
             const std::string& base = std::string());
  // Appends the long-name record (when needed) and the header.
  err_t AppendHeader(evbuffer* out);
  // Appends up to kTarWriteStep bytes of content: ERR_AGAIN while content is
  // left, 0 once all is sent, else a failure. *sent gets the count appended.
  // to_socket: out drains straight into a socket, and the content of a
  // file of kMinFilePart bytes or more is appended as a part of it that the system
  // sends from its own cache when the socket takes it (nothing is read into
  // out: the file must then still hold the bytes, or the connection fails);
  // else it is read into out now.
  err_t SendChunk(evbuffer* out, int32_t* sent, bool to_socket = false);
  void Close() { file_.Close(); }

 private:
  // Appends the next count bytes of the file as a part of it: false when
  // it cannot (nothing is appended then).
  bool AppendPart(evbuffer* out, size_t count);
  // A file below this size is read into the buffer even on the way to a
  // socket.
  static constexpr size_t kMinFilePart = 64 * 1024;
  int64_t bytes_left_ = 0;
  // The file is read from the disk this far ahead of what is sent, so that
  // a large file's reads seldom wait for the disk: up to read_ahead_to_
  // is asked for already.
  static constexpr int64_t kReadAhead = 8 << 20;
  int64_t read_at_ = 0;
  int64_t read_ahead_to_ = 0;
  OsFile file_;
  OsHeldFolder base_dir_;
  TarHeader header_;
  std::string real_path_;
};

class TarWriter {
 public:
  // Neither is owned; the delegate may be null.
  TarWriter(ITarWriterDelegate* delegate, ITarWriterDataSource* source);
  virtual ~TarWriter() {}
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // One step: ERR_AGAIN when more is to come, 0 when the data source has no
  // further file, anything else is a failure that leaves the writer failed
  // (later calls return ERR_GENERAL and append nothing).
  // A bufferevent straight on its socket takes the files' content as parts
  // of the files (see TarEntrySender::SendChunk).
  virtual err_t Write(bufferevent* bev);
  err_t Write(evbuffer* out) { return Write(out, false); }

  // Byte progress goes to the delegate at most this often while a file is
  // sent: a report per step would cost a post to the transfer list for
  // every kTarWriteStep bytes.
  static constexpr int64_t kProgressIntervalMs = 250;

 private:
  enum State { kBetweenFiles = 0, kContent = 1, kFailed = 3 };
  err_t Write(evbuffer* out, bool to_socket);
  // Reports what is not yet reported.
  void FlushProgress();

  int32_t state_ = kBetweenFiles;
  TarEntrySender sender_;
  std::string real_path_;
  std::string name_;
  std::string alias_;
  ITarWriterDelegate* delegate_;
  ITarWriterDataSource* source_;
  int64_t unreported_ = 0;
  int64_t last_report_ms_ = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TAR_WRITER_H_
