/*
 * Joins the HTTP bodies of the data port to the tar reader and writer. For a PUT, the receiver
 * owns a private temp folder and a TarParser that calls back into it for each entry; accepted
 * files go to a handler and progress goes to an optional monitor. Once a callback refuses the
 * transfer, refused_ stays set and overrides what the tar parser returns. For a GET, the parser
 * collects a path list and hands it to a response writer, whose TarWriter pulls one path at a
 * time. Receivers must be torn down through Stop, called from the derived destructors.
 */
#include "kernel/transfer/request_body.h"

#include <cinttypes>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/values/tree_path.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {

// The leading '/' matters: entry names are compared with this string whole, and ReadMeta appends
// it directly to the temp folder.
const char kPushMetaName[] = "/.yaltor.meta";
const char kTempDirPrefix[] = ".yttm";

namespace {

// root + tree-relative path, with one '/' between them.
std::string JoinTreePath(const std::string& root, const std::string& path) {
  // The separator comes from path itself, so "/data/t/" and "/a.txt" give "/data/t/a.txt". At most
  // one trailing slash is removed from the root.
  std::string out = root;
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out + path;
}

// A path a peer named that may be joined to a tree root.
bool IsServablePath(const std::string& path) {
  // The meta file is let through by exact name, whatever IsSafeTreePath makes of it.
  return path == kPushMetaName || IsSafeTreePath(path);
}

}  // namespace

// ---- receivers of "PUT tar" and "PUT tar/upload" ----

TarReceiveRequestParser::TarReceiveRequestParser(ITreeAgent* agent, const HttpRequestHead& head,
                                                 bool upload)
    : agent_(agent), upload_(upload), server_tree_uuid_(head.remote_tree_uuid),
      client_tree_uuid_(head.local_tree_uuid),
      announced_files_(static_cast<int64_t>(head.total_files) + (upload ? 0 : 1)),
      announced_bytes_(head.total_size) {
  // Each request gets a fresh private in-flight folder of its own.
  temp_dir_ = agent_->GetNewTmpPath(server_tree_uuid_, &in_flight_);
  // Without a folder tar_parser_ stays null, and Parse and ParseEof then answer ERR_GENERAL.
  if (temp_dir_.empty()) return;
  monitor_.reset(agent_->NewTaskMonitor(true, server_tree_uuid_, client_tree_uuid_,
                                        head.total_files, head.total_size));
  // The tar parser calls back into this object, so it must not outlive it; Stop destroys it first.
  tar_parser_.reset(new TarParser(this, this));
}

// Teardown is not done here because Stop calls OnParseStop, and a virtual call made from a base
// destructor no longer reaches the derived class.
TarReceiveRequestParser::~TarReceiveRequestParser() {}

// The order counts. The parser's figures are read before it is destroyed, and the handler goes
// before the folder is removed, since it may still have files to take from there.
void TarReceiveRequestParser::Stop() {
  if (!upload_ && files_received_ > 0) {
    YT_LOGI("Push into tree(%s): %d files received", server_tree_uuid_.c_str(), files_received_);
  }
  if (tar_parser_ != nullptr) {
    // Saved so that socket_bytes() keeps giving the final count once the parser is gone.
    socket_bytes_ = tar_parser_->socket_bytes();
    // A full disk is reported as no room, and at least one received file without a full disk as
    // room. A transfer that saw neither proves nothing, so the earlier note stands.
    if (tar_parser_->disk_full() || files_received_ > 0) {
      const int32_t tree_id = agent_->GetTreeId(server_tree_uuid_);
      if (tree_id != -1) agent_->NoteRoom(tree_id, !tar_parser_->disk_full());
    }
  }
  tar_parser_.reset();
  OnParseStop(temp_dir_);
  handler_.reset();
  monitor_.reset();
  // Whatever the handler did not take leaves with the folder.
  if (!temp_dir_.empty() && in_flight_.Remove() != 0) {
    YT_LOGE("Delete tmp dir(%s) fail: %s", temp_dir_.c_str(), OsGetLastErr());
  }
}

err_t TarReceiveRequestParser::Parse(bufferevent* bev) {
  if (tar_parser_ == nullptr) return ERR_GENERAL;
  err_t rc = tar_parser_->Parse(bev);
  // refused_ is tested after the parser has run, because its callbacks set the flag during that
  // call. ERR_HTTP_RETURN is the code that HttpStatusForError answers with 401.
  return refused_ ? ERR_HTTP_RETURN : rc;
}

err_t TarReceiveRequestParser::ParseEof(bufferevent* bev) {
  if (tar_parser_ == nullptr) return ERR_GENERAL;
  err_t rc = tar_parser_->ParseEof(bev);
  // A refusal raised while the last input is handled must win here too, or the client would be
  // told that its push succeeded.
  return refused_ ? ERR_HTTP_RETURN : rc;
}

uint64_t TarReceiveRequestParser::socket_bytes() const {
  return tar_parser_ != nullptr ? tar_parser_->socket_bytes() : socket_bytes_;
}

IHttpResponseWriter* TarReceiveRequestParser::CreateResponseWriter(HttpRequestHead* head) {
  return new TarPutResponseWriter();
}

// Final for the request: nothing resets refused_. Dropping the handler at once keeps later entries
// from reaching it, so code that uses handler_ has to expect null.
void TarReceiveRequestParser::Refuse() {
  refused_ = true;
  handler_.reset();
}

std::string TarReceiveRequestParser::GetBaseDir(const std::string& name) {
  bool first = entries_++ == 0;
  // For a push, "is first" and "is the meta file" must agree. "/a.txt" as first entry gives true
  // != false and is refused; a meta file as second entry gives false != true and is refused as
  // well.
  if (!upload_ && !refused_ && first != (name == kPushMetaName)) {
    YT_LOGE(first ? "Push to tree(%s) does not begin with its meta file, refused"
                  : "Push to tree(%s) holds a second meta file, refused",
            server_tree_uuid_.c_str());
    Refuse();
  }
  // After a refusal the temp folder is no longer handed out; later entries get an empty base
  // directory.
  return refused_ ? std::string() : temp_dir_;
}

bool TarReceiveRequestParser::AdmitEntry(const std::string& name, int64_t size) {
  // Compares with the remaining allowance instead of adding size to the sum, which could overflow
  // with a huge size from the peer. With 100 bytes announced and 60 admitted, an entry of 41
  // exceeds the 40 left. A push that announces 3 files may bring 4 entries, the extra one being
  // its meta file.
  if (admitted_files_ >= announced_files_ || size > announced_bytes_ - admitted_bytes_) {
    YT_LOGE("Transfer into tree(%s) goes beyond the %" PRId64 " files and %" PRId64
            " bytes it announced, cut off",
            server_tree_uuid_.c_str(), announced_files_, announced_bytes_);
    Refuse();
    return false;
  }
  // Uploads carry no checked meta file, so each path is put to the agent by name.
  if (upload_ && !agent_->AdmitUploadPath(server_tree_uuid_, client_tree_uuid_, peer_ip_, name)) {
    YT_LOGE("Upload into tree(%s) of a path it was not granted, refused",
            server_tree_uuid_.c_str());
    Refuse();
    return false;
  }
  // The counters move only after both checks pass, so they describe admitted entries alone.
  ++admitted_files_;
  admitted_bytes_ += size;
  return true;
}

// Resolves against the temp folder, not the tree root: an entry reaches the tree only through the
// handler.
std::string TarReceiveRequestParser::GetRealPath(const std::string& name) {
  return OsJoinBeneath(temp_dir_, name);
}

void TarReceiveRequestParser::OnFileBegin(const std::string& real_path, const std::string& name) {
  if (name != kPushMetaName && monitor_ != nullptr) monitor_->OnFileWillTransfer(name);
}

void TarReceiveRequestParser::OnFileEnd(const std::string& real_path, const std::string& name,
                                        const std::string& sha1) {
  OnWrittenFileEnd(real_path, name, sha1, false);
}

bool TarReceiveRequestParser::GetEntryMeta(const std::string& name, int32_t* mode,
                                           int64_t* mtime) {
  // The null test must come before the call, since the handler can be missing. Uploads and the
  // meta file itself get no stored mode or time.
  return !upload_ && !refused_ && handler_ != nullptr && name != kPushMetaName &&
         handler_->GetFileMeta(name, mode, mtime);
}

// Runs the checks before anything is passed on: a refused transfer, an unreadable meta file or one
// for another tree pair returns before the handler or the monitor hears of the file.
void TarReceiveRequestParser::OnWrittenFileEnd(const std::string& real_path,
                                               const std::string& name, const std::string& sha1,
                                               bool stamped) {
  if (refused_) return;
  if (name != kPushMetaName) ++files_received_;
  MsgPushSyncMeta meta;
  // The name test comes first, so the meta file is read from disk only when it is the entry that
  // just ended.
  bool have_meta = name == kPushMetaName && ReadMeta(&meta);
  // Every later entry of a push is checked against its meta: one that
  // cannot be read refuses the push.
  if (!upload_ && name == kPushMetaName && !have_meta) {
    YT_LOGE("Push to tree(%s) has no readable meta file, refused", server_tree_uuid_.c_str());
    Refuse();
    return;
  }
  // The push may change only the pair this request named (and holds).
  if (have_meta && !upload_ &&
      (meta.local_tree_uuid() != server_tree_uuid_ ||
       meta.remote_tree_uuid() != client_tree_uuid_)) {
    YT_LOGE("Push meta names another tree pair than the request (local_tree: %s, remote_tree: %s)",
            client_tree_uuid_.c_str(), server_tree_uuid_.c_str());
    // Returning ahead of HandleWrittenFile keeps a meta file for a foreign pair away from the
    // handler, which would otherwise work from it.
    Refuse();
    return;
  }
  // The handler gets the meta file like any other entry, and gets it even when there is no
  // monitor.
  if (handler_ != nullptr) handler_->HandleWrittenFile(name, real_path, sha1, stamped);
  if (monitor_ == nullptr) return;
  if (name != kPushMetaName) {
    monitor_->OnFileTransferred(1);
  } else if (have_meta) {
    // The meta file feeds the monitor's file list instead of counting as a transferred file.
    FillTransferList(meta);
  }
}

void TarReceiveRequestParser::OnFileSkip(const std::string& real_path, const std::string& name) {
  // A push whose meta could not be written cannot be checked.
  if (!upload_ && name == kPushMetaName && !refused_) {
    YT_LOGE("Push to tree(%s) lost its meta file, refused", server_tree_uuid_.c_str());
    Refuse();
  }
  // In a push the meta file is not among the head's total_files, which the monitor was given, so
  // losing it is not counted as a skipped file.
  if (monitor_ != nullptr && (upload_ || name != kPushMetaName)) monitor_->OnFileSkipped(1);
}

void TarReceiveRequestParser::OnBytesReceived(const std::string& real_path,
                                              const std::string& name, int32_t count) {
  if (monitor_ != nullptr && name != kPushMetaName) monitor_->OnByteTransferred(count);
}

bool TarReceiveRequestParser::ReadMeta(MsgPushSyncMeta* meta) {
  std::string path = temp_dir_ + kPushMetaName;
  bool read = ReadPushMetaFile(path, meta);
  if (!read) YT_LOGE("Parse meta file(%s) in transfer fail.", path.c_str());
  return read;
}

// Each step runs only if the one before it succeeded, and just the last branch sets the result.
// After false, the content of meta must not be used, as a failed parse may have filled part of it.
bool ReadPushMetaFile(const std::string& path, MsgPushSyncMeta* meta) {
  bool read = false;
  OsFileStat st;
  OsFile file;
  std::string data;
  // The size is checked before the file is read, so an oversized meta file is turned away without
  // being loaded into memory. An empty one is rejected too.
  if (OsStat(path, &st) != 0) {
    YT_LOGE("OsStat(%s) fail : %s", path.c_str(), OsGetLastErr());
  } else if (st.length <= 0 || st.length > kMaxPushMetaSize) {
    YT_LOGE("Invalid MetaFile length(%" PRId64 ")", st.length);
  } else if (file.Open(path, "rb") != 0) {
    YT_LOGE("Open MetaFile(%s) fail : %s", path.c_str(), OsGetLastErr());
  } else {
    int64_t n = file.ReadAll(&data);
    // Catches a short read, and also a file whose length changed between the stat and the read.
    if (n != st.length) {
      YT_LOGE("Read from (%s) fail, expected len(%" PRId64 ") != len(%" PRId64 ")", path.c_str(),
              st.length, n);
    } else if (!meta->ParseFromString(data)) {
      YT_LOGE("Parse Protobuf from MetaFile(%s) fail.", path.c_str());
    } else {
      read = true;
    }
  }
  return read;
}

// Needs a non-null monitor_, which OnWrittenFileEnd checks before calling. It only builds the
// progress list, so a missing root ends it without refusing the push.
void TarReceiveRequestParser::FillTransferList(const MsgPushSyncMeta& meta) {
  std::string local_root = agent_->GetTreeRoot(server_tree_uuid_);
  if (local_root.empty()) {
    YT_LOGE("Get local tree root by uuid(%s) fail.", server_tree_uuid_.c_str());
    return;
  }
  std::string remote_root;
  // Without a client tree remote_root stays empty and the test below gives up, because each list
  // entry needs a path on both sides.
  if (!client_tree_uuid_.empty()) remote_root = agent_->GetTreeRoot(client_tree_uuid_);
  if (remote_root.empty()) {
    YT_LOGE("Get remote tree root by uuid(%s) fail.", client_tree_uuid_.c_str());
    return;
  }
  for (const MsgStat& stat : meta.remote_meta().stats()) {
    // Entries in any other state are left out of the list.
    if (stat.status() != FS_NORMAL) continue;
    if (!IsSafeTreePath(stat.path())) {
      YT_LOGW("Skip unsafe path in meta file of tree(%s)", server_tree_uuid_.c_str());
      // An unsuitable path costs just its own list entry; the remaining ones are still added.
      continue;
    }
    monitor_->AppendFile(JoinTreePath(local_root, stat.path()),
                         JoinTreePath(remote_root, stat.path()), stat.path(), stat.length());
  }
}

TarPutRequestParser::TarPutRequestParser(ITreeAgent* agent, const HttpRequestHead& head,
                                         bool pair_locked)
    : TarReceiveRequestParser(agent, head, false), pair_locked_(pair_locked) {
  // Called here and not in the base constructor, where a virtual call would not yet reach this
  // class and pair_locked_ would not be set.
  if (ok()) OnParseStart(temp_dir_);
}

// Stop has to run while this class is still alive, so that its OnParseStop takes part.
TarPutRequestParser::~TarPutRequestParser() { Stop(); }

void TarPutRequestParser::OnParseStart(const std::string& temp_dir) {
  handler_.reset(
      agent_->NewPutHandler(temp_dir, server_tree_uuid_, client_tree_uuid_, pair_locked_));
}

void TarPutRequestParser::OnParseStop(const std::string& temp_dir) { handler_.reset(); }

TarUploadRequestParser::TarUploadRequestParser(ITreeAgent* agent, const HttpRequestHead& head,
                                               uint32_t peer_ip)
    : TarReceiveRequestParser(agent, head, true) {
  // Set after the base constructor has run, but before any input is parsed, which is when
  // AdmitEntry reads it.
  peer_ip_ = peer_ip;
  if (ok()) handler_.reset(agent_->NewUploadHandler(server_tree_uuid_, temp_dir_));
}

TarUploadRequestParser::~TarUploadRequestParser() { Stop(); }

// ---- the reply to "GET tar" ----

TarGetResponseWriter::TarGetResponseWriter(ITreeAgent* agent, const std::string& tree_root,
                                           const std::string& tree_uuid,
                                           std::unique_ptr<TarGetPathList> paths,
                                           const HttpRequestHead& head, uint32_t peer_ip,
                                           int32_t server_id, int32_t client_id)
    : agent_(agent), tar_writer_(new TarWriter(this, this)), tree_root_(tree_root),
      tree_uuid_(tree_uuid), paths_(std::move(paths)), client_tree_uuid_(head.local_tree_uuid),
      peer_ip_(peer_ip), server_id_(server_id), client_id_(client_id) {
  monitor_.reset(agent_->NewTaskMonitor(false, head.remote_tree_uuid, head.local_tree_uuid,
                                        head.total_files, head.total_size));
  // remote_root_ serves only the monitor's file list, so without a monitor there is no need to
  // look it up.
  if (monitor_ == nullptr) return;
  if (!head.local_tree_uuid.empty()) remote_root_ = agent_->GetTreeRoot(head.local_tree_uuid);
  // Not fatal: the files are still sent, and GetNextFile just adds no entries to the monitor.
  if (remote_root_.empty()) {
    YT_LOGE("Get remote tree root by uuid(%s) fail.", head.local_tree_uuid.c_str());
  }
}

// The tar writer calls back into this object, so it is destroyed explicitly while the path list
// and the monitor still exist.
TarGetResponseWriter::~TarGetResponseWriter() { tar_writer_.reset(); }

// Borrows the success head of a PUT: both replies start with the same 200 line and blank line, and
// here the tar stream follows.
err_t TarGetResponseWriter::WriteHead(bufferevent* bev) {
  TarPutResponseWriter ok;
  return ok.WriteHead(bev);
}

err_t TarGetResponseWriter::WriteBody(bufferevent* bev) { return tar_writer_->Write(bev); }

// False means the list is used up. True with an empty real_path means that this one path was
// refused.
bool TarGetResponseWriter::GetNextFile(std::string* real_path, std::string* name,
                                       std::string* alias, int64_t* expected_size) {
  std::string path;
  // One path per call: the writer comes back for the next in a later step.
  if (paths_ == nullptr || !paths_->Next(&path)) return false;
  if (!IsServablePath(path) ||
      !agent_->AdmitGetPath(tree_uuid_, server_id_, client_tree_uuid_, client_id_, peer_ip_,
                            path)) {
    // Never read: reported like a file that cannot be opened.
    YT_LOGE("Refused path in file list of tree(%s)", tree_uuid_.c_str());
    *name = path;
    real_path->clear();
    alias->clear();
    *expected_size = 0;
    // Returning false here would end the stream and drop the paths still waiting behind the
    // refused one.
    return true;
  }
  *name = path;
  *real_path = JoinTreePath(tree_root_, path);
  *alias = agent_->GetAlias(tree_uuid_, tree_root_, path);
  *expected_size = 0;
  if (monitor_ != nullptr && !remote_root_.empty()) {
    OsFileStat st;
    // A failed stat loses only the progress entry. The path is still returned, and the tar writer
    // deals with the file itself.
    if (OsStat(*real_path, &st) != 0) {
      YT_LOGE("Get file(%s) stat fail: %s", LogSafeText(*real_path).c_str(), OsGetLastErr());
    } else {
      monitor_->AppendFile(*real_path, JoinTreePath(remote_root_, path), path, st.length);
    }
  }
  return true;
}

// monitor_ may be null, since the constructor carries on without one; the callbacks below test it
// for the same reason.
void TarGetResponseWriter::OnFileBegin(const std::string& real_path, const std::string& name) {
  if (monitor_ != nullptr) monitor_->OnFileWillTransfer(name);
}

void TarGetResponseWriter::OnFileEnd(const std::string& real_path, const std::string& name) {
  YT_LOGI("end transfer file: %s", LogSafeText(name).c_str());
  if (monitor_ != nullptr) monitor_->OnFileTransferred(1);
}

void TarGetResponseWriter::OnFileSkip(const std::string& real_path, const std::string& name) {
  YT_LOGI("end transfer file: %s", LogSafeText(name).c_str());
  if (monitor_ != nullptr) monitor_->OnFileSkipped(1);
}

void TarGetResponseWriter::OnBytesSent(int32_t count) {
  if (monitor_ != nullptr) monitor_->OnByteTransferred(count);
}

void TarGetResponseWriter::OnBytesSkipped(int64_t count) {
  if (monitor_ != nullptr) monitor_->OnByteSkipped(count);
}

// The tree, peer and id values are not judged here; they are kept for the response writer, which
// passes them to AdmitGetPath for each path.
GetRequestParser::GetRequestParser(ITreeAgent* agent, const std::string& tree_root,
                                   const std::string& tree_uuid, uint32_t peer_ip,
                                   int32_t server_id, int32_t client_id)
    : agent_(agent), tree_root_(tree_root), tree_uuid_(tree_uuid), peer_ip_(peer_ip),
      server_id_(server_id), client_id_(client_id), list_(tree_root, tree_uuid, nullptr) {}

IHttpResponseWriter* GetRequestParser::CreateResponseWriter(HttpRequestHead* head) {
  // Moves the list out of the parser, so the writer owns it and no longer depends on this object.
  // Null means there is no list to answer with, and the caller must expect a null writer.
  std::unique_ptr<TarGetPathList> paths = list_.TakePaths();
  if (paths == nullptr) return nullptr;
  return new TarGetResponseWriter(agent_, tree_root_, tree_uuid_, std::move(paths), *head,
                                  peer_ip_, server_id_, client_id_);
}

}  // namespace yt
