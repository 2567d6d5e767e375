// Reads a tar stream (tar_header.h) out of a connection's input buffer as the
// bytes arrive and writes each entry into a file, computing its SHA-1 while
// writing. Where an entry goes is asked of a data source; what happened is
// reported to a delegate.
//
// An entry name becomes a path only when it passes the shared tree-path
// check (the push meta file "/.yaltor.meta" is the one reserved name let
// through); any other entry is consumed without touching the disk and
// reported as skipped.
#ifndef YT_KERNEL_TRANSFER_TAR_PARSER_H_
#define YT_KERNEL_TRANSFER_TAR_PARSER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/runtime/error.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/transfer/tar_header.h"

struct bufferevent;
struct evbuffer;
struct evp_md_ctx_st;

namespace yt {

class ITarParserDataSource {
 public:
  virtual ~ITarParserDataSource() {}
  // The folder the entry's file must stay beneath; an empty text refuses
  // the entry (its data is consumed and it is reported as skipped, with no
  // OnFileBegin). Asked once for every entry, in stream order, refused
  // names included, before GetRealPath.
  virtual std::string GetBaseDir(const std::string& name) = 0;
  // The path the entry is written to: the base folder followed by a '/'-led
  // path, which is resolved beneath the base folder without following any
  // link. A path that is not of that form is skipped.
  virtual std::string GetRealPath(const std::string& name) = 0;
  // Alias text for the file layer (empty on this platform).
  virtual std::string GetAlias(const std::string& name) = 0;
  // Whether the stream may go on with this entry of size bytes; asked for
  // every entry before anything else. False ends the stream as failed with
  // nothing of the entry read.
  virtual bool AdmitEntry(const std::string& name, int64_t size) { return true; }
};

class ITarParserDelegate {
 public:
  virtual ~ITarParserDelegate() {}
  // Hooks the parser's owner calls after creating the parser and before
  // destroying it; the parser itself never calls them.
  virtual void OnParseStart(const std::string& temp_dir) = 0;
  virtual void OnParseStop(const std::string& temp_dir) = 0;
  virtual void OnFileBegin(const std::string& real_path, const std::string& name) = 0;
  // sha1: 40 lower-case hex digits of exactly the bytes written.
  virtual void OnFileEnd(const std::string& real_path, const std::string& name,
                         const std::string& sha1) = 0;
  virtual void OnFileSkip(const std::string& real_path, const std::string& name) = 0;
  // The permission bits and last-write time (ms since 1970 UTC) the entry's
  // file is to carry, asked once all of its data is written and before the
  // file is closed; false (the default) leaves the file as written.
  virtual bool GetEntryMeta(const std::string& name, int32_t* mode, int64_t* mtime) {
    return false;
  }
  // What the parser reports at the end of an entry it wrote: stamped tells
  // that the file carries what GetEntryMeta gave. By default OnFileEnd.
  virtual void OnWrittenFileEnd(const std::string& real_path, const std::string& name,
                                const std::string& sha1, bool stamped) {
    OnFileEnd(real_path, name, sha1);
  }
  // Bytes of the current entry consumed since the last call: at most
  // every TarEntryReceiver::kProgressIntervalMs while it arrives, and the
  // rest before its end is reported.
  virtual void OnBytesReceived(const std::string& real_path, const std::string& name,
                               int32_t count) = 0;
};

// Collects one header block, with the long-name record in front of it.
class TarHeaderReader {
 public:
  // 0 with a complete header, ERR_AGAIN for more input, ERR_TAR for a bad
  // header or long-name record.
  err_t Read(evbuffer* in);
  // The input has ended: 0 when it ended cleanly between entries.
  err_t ReadEof(evbuffer* in);
  void Reset();
  const TarHeader& header() const { return header_; }

 private:
  enum State { kHeader = 1, kLongName = 2, kAfterLongName = 3, kComplete = 4 };
  err_t CheckBlock();

  TarHeader header_;
  std::string long_name_;
  int32_t state_ = kHeader;
  int64_t long_name_size_ = 0;
  int64_t to_copy_ = 0;
};

class TarDataPipe;

// Receives one entry's data into its file, or consumes it in skip mode.
// The data of a large entry is written and hashed on two threads of the
// receiver's own (TarDataPipe) while the caller goes on reading its input;
// every report still comes from the caller's thread, in stream order, and
// an entry is reported only once all of its data is on disk and hashed.
class TarEntryReceiver {
 public:
  TarEntryReceiver();
  ~TarEntryReceiver();
  TarEntryReceiver(const TarEntryReceiver&) = delete;
  TarEntryReceiver& operator=(const TarEntryReceiver&) = delete;

  // Creates the base folder when it is missing (inside its parent folder,
  // which must be there: nothing above the base is ever made) and the
  // folders between it and the file, beneath base and never through a link,
  // and opens the file. Nothing in the way is ever deleted: a file or link
  // where a folder should be, a real path that does not lie beneath base,
  // or a file that cannot be created puts the entry in skip mode. ERR_OS_IO
  // when a folder cannot be made for another reason (the base's parent
  // missing among them).
  err_t Open(int64_t size, const std::string& base, const std::string& real_path,
             const std::string& alias, const std::string& name);
  // Consumes size bytes without writing them anywhere.
  void OpenSkip(int64_t size, const std::string& name);
  // 0 when the entry is complete, ERR_AGAIN for more input, ERR_OS_IO when
  // the disk is full. fd, when not -1, is the socket that fills in: the
  // data of a large entry is then read from it straight into the pipe's
  // blocks once in is used up, never beyond the entry's end.
  err_t Receive(evbuffer* in, ITarParserDelegate* delegate, int fd = -1) {
    return ReceiveData(in, delegate, fd);
  }
  err_t ReceiveEof(evbuffer* in, ITarParserDelegate* delegate);

  // Entries of at least this many bytes go through the pipe.
  static constexpr int64_t kPipeMinEntry = 1 << 20;
  // A lower bound than kPipeMinEntry puts small entries through the pipe
  // as well, so that a fuzzer's short inputs reach it.
  void set_pipe_min_entry(int64_t bytes) { pipe_min_entry_ = bytes; }

  bool writing() const { return write_; }
  // The file carries the mode and time the delegate gave.
  bool stamped() const { return stamped_; }
  const std::string& sha1() const { return sha1_; }
  const std::string& real_path() const { return real_path_; }
  const std::string& name() const { return name_; }
  // Byte progress goes to the delegate at most this often while an entry
  // arrives, and in full at the entry's end.
  static constexpr int64_t kProgressIntervalMs = 250;
  // Bytes read from the socket itself, past the input buffer, so far.
  uint64_t socket_bytes() const { return socket_bytes_; }
  // Whether the disk had no room for an entry's data.
  bool disk_full() const { return disk_full_; }

 private:
  err_t ReceiveData(evbuffer* in, ITarParserDelegate* delegate, int fd);
  void AddProgress(ITarParserDelegate* delegate, size_t count);
  // Reports what is not yet reported, in int32 parts.
  void FlushProgress(ITarParserDelegate* delegate);
  // The file is open: its data is written from here on.
  void StartWriting(int64_t size);
  // Logs that the entry's name is another entry's on this file system; the
  // entry is then skipped.
  void SkipTakenName();
  // Waits for the pipe to finish the entry's data and takes its outcome
  // over: ERR_OS_IO when the disk is full; a write that failed otherwise
  // puts the entry in skip mode.
  err_t EndPipe();
  // Gives the file the mode and time the delegate asks for, on its
  // descriptor.
  void Stamp(ITarParserDelegate* delegate);

  std::string sha1_;
  std::string real_path_;
  std::string name_;
  // The base of the entries so far, held open between them.
  OsHeldFolder base_dir_;
  OsFile file_;
  bool write_ = true;
  bool stamped_ = false;
  int64_t bytes_left_ = 0;
  evp_md_ctx_st* sha_ = nullptr;
  // Made for the first large entry; the current entry's data goes through
  // it while piped_ is set.
  std::unique_ptr<TarDataPipe> pipe_;
  bool piped_ = false;
  int64_t pipe_min_entry_ = kPipeMinEntry;
  uint64_t socket_bytes_ = 0;
  bool disk_full_ = false;
  int64_t unreported_ = 0;
  int64_t last_report_ms_ = 0;
};

class TarParser {
 public:
  // Neither is owned; the delegate may be null.
  TarParser(ITarParserDataSource* source, ITarParserDelegate* delegate);
  virtual ~TarParser();
  TarParser(const TarParser&) = delete;
  TarParser& operator=(const TarParser&) = delete;

  // Consumes what input there is: ERR_AGAIN when all is used, a failure code
  // for a bad stream (the parser is then failed), 0 only once finished.
  // The data of a large entry is also read from the bufferevent's socket
  // itself (see TarEntryReceiver::Receive); socket_bytes() counts it.
  virtual err_t Parse(bufferevent* bev);
  err_t Parse(evbuffer* in);
  // The peer closed its sending direction: parses the rest and returns 0 for
  // a complete stream, else a failure; the parser is finished afterwards.
  virtual err_t ParseEof(bufferevent* bev);
  err_t ParseEof(evbuffer* in);

  int32_t state() const { return state_; }
  uint64_t socket_bytes() const { return receiver_.socket_bytes(); }
  bool disk_full() const { return receiver_.disk_full(); }
  bool finished() const { return state_ == kFinished; }
  // See TarEntryReceiver::set_pipe_min_entry.
  void set_pipe_min_entry(int64_t bytes) { receiver_.set_pipe_min_entry(bytes); }

 private:
  enum State { kHeader = 0, kData = 1, kFinished = 2, kFailed = 3 };
  err_t StartEntry();
  void EndEntry();

  ITarParserDataSource* source_;
  ITarParserDelegate* delegate_;
  int32_t state_ = kHeader;
  err_t last_ = ERR_AGAIN;
  TarHeaderReader header_reader_;
  TarEntryReceiver receiver_;
  // The socket of the bufferevent being parsed, -1 otherwise.
  int socket_fd_ = -1;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TAR_PARSER_H_
