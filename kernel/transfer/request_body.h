// The bodies of the three data-port requests on the server side: the receivers
// of "PUT tar" (a push whose first entry is "/.yaltor.meta") and
// "PUT tar/upload" (one file from outside a sync), which write the tar stream
// into a fresh in-flight folder of the tree and hand every complete file to
// the sync engine's handler, and the "GET tar" reply, which streams the listed
// files of a tree. All report progress to a task monitor from the tree agent.
// Loop thread only.
#ifndef YT_KERNEL_TRANSFER_REQUEST_BODY_H_
#define YT_KERNEL_TRANSFER_REQUEST_BODY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/transfer/http_head.h"
#include "kernel/transfer/tar_get_request_parser.h"
#include "kernel/transfer/tar_parser.h"
#include "kernel/transfer/tar_writer.h"
#include "kernel/proto/transfer.pb.h"

namespace yt {

class IPutHandler;
class ITaskMonitor;
class ITreeAgent;

// The push meta file: first entry of every "PUT tar".
extern const char kPushMetaName[];  // "/.yaltor.meta"
// In-flight folders under a tree root: this and five random digits.
extern const char kTempDirPrefix[];  // ".yttm"
// The largest meta file read into memory to fill the transfer list.
constexpr int64_t kMaxPushMetaSize = 64 * 1024 * 1024;

// Reads and parses a push meta file (logged; false when it is missing,
// empty, larger than kMaxPushMetaSize, short or not a MsgPushSyncMeta).
bool ReadPushMetaFile(const std::string& path, MsgPushSyncMeta* meta);

// Shared by the push and upload receivers.
class TarReceiveRequestParser : public IHttpRequestParser,
                                public ITarParserDataSource,
                                public ITarParserDelegate {
 public:
  ~TarReceiveRequestParser() override;

  err_t Parse(bufferevent* bev) override;
  err_t ParseEof(bufferevent* bev) override;
  uint64_t socket_bytes() const override;
  IHttpResponseWriter* CreateResponseWriter(HttpRequestHead* head) override;

  // The in-flight folder; empty once the request is refused. A push whose
  // first entry is not the meta file, or that holds a second one, is
  // refused here, before the entry touches the disk.
  std::string GetBaseDir(const std::string& name) override;
  std::string GetRealPath(const std::string& name) override;
  std::string GetAlias(const std::string& name) override { return std::string(); }
  // The stream may not go beyond what its head announced: as many entries
  // as "Yaltor-Total-Files" (a push also its meta file) holding at most
  // "Yaltor-Total-Size" bytes together. The first entry beyond refuses the
  // request before any of it is read.
  bool AdmitEntry(const std::string& name, int64_t size) override;

  void OnParseStart(const std::string& temp_dir) override {}
  void OnParseStop(const std::string& temp_dir) override {}
  void OnFileBegin(const std::string& real_path, const std::string& name) override;
  void OnFileEnd(const std::string& real_path, const std::string& name,
                 const std::string& sha1) override;
  // A push's files take the mode and time of their rows before they are
  // closed, as the handler gives them.
  bool GetEntryMeta(const std::string& name, int32_t* mode, int64_t* mtime) override;
  void OnWrittenFileEnd(const std::string& real_path, const std::string& name,
                        const std::string& sha1, bool stamped) override;
  void OnFileSkip(const std::string& real_path, const std::string& name) override;
  void OnBytesReceived(const std::string& real_path, const std::string& name,
                       int32_t count) override;

  const std::string& temp_dir() const { return temp_dir_; }
  // False when the in-flight folder could not be had; the request is then
  // refused.
  bool ok() const { return !temp_dir_.empty(); }

 protected:
  TarReceiveRequestParser(ITreeAgent* agent, const HttpRequestHead& head, bool upload);
  // Ends the tar parser, then the handler, then removes what is left of the
  // in-flight folder.
  void Stop();

  ITreeAgent* agent_;
  bool upload_;
  std::string temp_dir_;
  OsInFlightFolder in_flight_;
  std::unique_ptr<TarParser> tar_parser_;
  // What the tar parser read from the socket itself, once it is gone.
  uint64_t socket_bytes_ = 0;
  std::unique_ptr<IPutHandler> handler_;
  std::unique_ptr<ITaskMonitor> monitor_;
  std::string server_tree_uuid_;
  std::string client_tree_uuid_;
  // The peer's IPv4 address (host order), for the upload's per-file check.
  uint32_t peer_ip_ = 0;

  // Set when the push meta names another tree pair than the request, is
  // unreadable, or is not the first entry; the handler is dropped and the
  // request refused.
  bool refused_ = false;
  int32_t entries_ = 0;
  // What the head announced, and what the stream has brought so far.
  int64_t announced_files_ = 0;
  int64_t announced_bytes_ = 0;
  int64_t admitted_files_ = 0;
  int64_t admitted_bytes_ = 0;
  // Files written and taken on to the handler, for the line Stop logs.
  int32_t files_received_ = 0;

 private:
  void Refuse();
  bool ReadMeta(MsgPushSyncMeta* meta);
  void FillTransferList(const MsgPushSyncMeta& meta);
};

// "PUT tar".
class TarPutRequestParser : public TarReceiveRequestParser {
 public:
  // pair_locked: the connection holds the pair the request named.
  TarPutRequestParser(ITreeAgent* agent, const HttpRequestHead& head, bool pair_locked);
  ~TarPutRequestParser() override;
  void OnParseStart(const std::string& temp_dir) override;
  void OnParseStop(const std::string& temp_dir) override;

 private:
  bool pair_locked_;
};

// "PUT tar/upload". Each entry is taken only when the tree agent admits its
// path for the peer at peer_ip (IPv4, host order); one it refuses ends the
// request.
class TarUploadRequestParser : public TarReceiveRequestParser {
 public:
  TarUploadRequestParser(ITreeAgent* agent, const HttpRequestHead& head, uint32_t peer_ip);
  ~TarUploadRequestParser() override;
};

// The reply to "GET tar": "200 OK", then the listed files of the tree as a
// tar stream. A listed path that fails the tree-path check is skipped like a
// file that cannot be opened. Each path is read from the list, looked at and
// added to the transfer list only when its entry is about to be sent, one per
// step of the writer, so a huge list never holds the loop.
class TarGetResponseWriter : public IHttpResponseWriter,
                             public ITarWriterDelegate,
                             public ITarWriterDataSource {
 public:
  // server_id, client_id: the connection's ids of the two trees (client_id
  // -1 without a client tree).
  TarGetResponseWriter(ITreeAgent* agent, const std::string& tree_root,
                       const std::string& tree_uuid, std::unique_ptr<TarGetPathList> paths,
                       const HttpRequestHead& head, uint32_t peer_ip = 0,
                       int32_t server_id = -1, int32_t client_id = -1);
  ~TarGetResponseWriter() override;

  err_t WriteHead(bufferevent* bev) override;
  err_t WriteBody(bufferevent* bev) override;

  void OnFileBegin(const std::string& real_path, const std::string& name) override;
  void OnFileEnd(const std::string& real_path, const std::string& name) override;
  void OnFileSkip(const std::string& real_path, const std::string& name) override;
  void OnBytesSent(int32_t count) override;
  void OnBytesSkipped(int64_t count) override;

  bool GetNextFile(std::string* real_path, std::string* name, std::string* alias,
                   int64_t* expected_size) override;
  // Every listed file is read beneath the tree root.
  std::string GetBaseDir() override { return tree_root_; }

 private:
  ITreeAgent* agent_;
  std::unique_ptr<TarWriter> tar_writer_;
  std::string tree_root_;
  std::string tree_uuid_;
  std::unique_ptr<TarGetPathList> paths_;
  std::unique_ptr<ITaskMonitor> monitor_;
  // Asked of the gate for each listed path.
  std::string client_tree_uuid_;
  uint32_t peer_ip_ = 0;
  int32_t server_id_ = -1;
  int32_t client_id_ = -1;
  // Where the client keeps the tree, for the transfer list; empty when
  // unknown (then nothing is added to it).
  std::string remote_root_;
};

// "GET tar": collects the file list, then makes the reply writer.
class GetRequestParser : public IHttpRequestParser {
 public:
  GetRequestParser(ITreeAgent* agent, const std::string& tree_root, const std::string& tree_uuid,
                   uint32_t peer_ip = 0, int32_t server_id = -1, int32_t client_id = -1);
  err_t Parse(bufferevent* bev) override { return list_.Parse(bev); }
  err_t ParseEof(bufferevent* bev) override { return list_.ParseEof(bev); }
  IHttpResponseWriter* CreateResponseWriter(HttpRequestHead* head) override;

 private:
  ITreeAgent* agent_;
  std::string tree_root_;
  std::string tree_uuid_;
  uint32_t peer_ip_;
  int32_t server_id_;
  int32_t client_id_;
  TarGetRequestParser list_;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_REQUEST_BODY_H_
