// What the data-port server and the client transfer tasks ask of the tree
// store and the sync engine: where a tree lives, its ids, the tree-pair lock,
// and the objects that apply received files and report progress. The sync
// engine implements these; the transfer layer only calls them, always on the
// first event loop's thread.
#ifndef YT_KERNEL_TRANSFER_TREE_AGENT_H_
#define YT_KERNEL_TRANSFER_TREE_AGENT_H_

#include <cstdint>
#include <string>

#include "kernel/transfer/http_head.h"

namespace yt {

class OsInFlightFolder;

// Progress of one transfer between a tree pair.
class ITaskMonitor {
 public:
  virtual ~ITaskMonitor() {}
  virtual void OnFileTransferred(int32_t count) = 0;
  virtual void OnFileSkipped(int32_t count) = 0;
  virtual void OnByteTransferred(int64_t count) = 0;
  virtual void OnByteSkipped(int64_t count) = 0;
  // The tree-relative name of the file now in transfer.
  virtual void OnFileWillTransfer(const std::string& name) = 0;
  // Adds a file to the pair's transfer list (full local and remote paths,
  // the tree-relative path and its length).
  virtual void AppendFile(const std::string& local_path, const std::string& remote_path,
                          const std::string& path, int64_t length) = 0;
};

// Receives the entries of one incoming push or upload, in stream order, the
// meta file "/.yaltor.meta" included. Destroying the handler ends its work on
// that transfer.
class IPutHandler {
 public:
  virtual ~IPutHandler() {}
  // name: tree-relative; real_path: where the data lies in the temp folder;
  // sha1: 40 lower-case hex digits of the received data. The result says
  // whether the entry was taken; the transfer layer does not act on it.
  virtual bool HandleFile(const std::string& name, const std::string& real_path,
                          const std::string& sha1) = 0;
  // The permission bits and last-write time the entry's file of name is to
  // carry, set on it before it is closed; false (the default): none.
  virtual bool GetFileMeta(const std::string& name, int32_t* mode, int64_t* mtime) {
    return false;
  }
  // As HandleFile; stamped: the file already carries what GetFileMeta gave.
  virtual bool HandleWrittenFile(const std::string& name, const std::string& real_path,
                                 const std::string& sha1, bool stamped) {
    return HandleFile(name, real_path, sha1);
  }
};

// Receives every completely fetched entry of a "GET tar".
class IGetHandler {
 public:
  virtual ~IGetHandler() {}
  virtual bool HandleFile(const std::string& name, const std::string& sha1) = 0;
  // The permission bits and last-write time the file of name is to carry,
  // set on it before it is closed; false (the default): none.
  virtual bool GetFileMeta(const std::string& name, int32_t* mode, int64_t* mtime) {
    return false;
  }
  // As HandleFile; stamped: the file already carries what GetFileMeta gave.
  virtual bool HandleWrittenFile(const std::string& name, const std::string& sha1,
                                 bool stamped) {
    return HandleFile(name, sha1);
  }
};

class ITreeAgent {
 public:
  virtual ~ITreeAgent() {}
  // Root folder of the tree, empty when no tree has the uuid.
  virtual std::string GetTreeRoot(const std::string& tree_uuid) = 0;
  // A fresh in-flight folder for one incoming transfer into the tree: under
  // its root, ".yttm" and five random digits, created empty (0700) so that no
  // other request can take the same name, and made in the root held by
  // *held, which removes it however the root moves meanwhile. Empty when the
  // tree is unknown or the folder cannot be made.
  virtual std::string GetNewTmpPath(const std::string& tree_uuid, OsInFlightFolder* held) = 0;
  // -1 when unknown.
  virtual int32_t GetTreeId(const std::string& tree_uuid) = 0;
  virtual int32_t GetSyncId(const std::string& tree_uuid) = 0;
  // Empty when unknown.
  virtual std::string GetTreeUuid(int32_t tree_id) = 0;
  virtual bool AllowTransfer(int32_t local_tree_id, int32_t remote_tree_id,
                             const std::string& path) = 0;
  // The data port's gate, asked before any lock is taken or body read:
  // whether a request (its parsed head: method "GET" or "PUT", uri, the
  // server tree, the client tree, empty without the header, and the proof)
  // at peer_ip (IPv4, host order) may be served at all.
  virtual bool AdmitRequest(const HttpRequestHead& head, uint32_t peer_ip) { return true; }
  // Whether one listed path of an admitted "GET tar" may be sent. server_id
  // and client_id: the trees' ids as the connection looked them up for the
  // request (client_id -1 without a client tree), not looked up per path.
  virtual bool AdmitGetPath(const std::string& server_tree_uuid, int32_t server_id,
                            const std::string& client_tree_uuid, int32_t client_id,
                            uint32_t peer_ip, const std::string& path) {
    return true;
  }
  // Whether one entry of an admitted "PUT tar/upload" may be taken.
  virtual bool AdmitUploadPath(const std::string& server_tree_uuid,
                               const std::string& client_tree_uuid, uint32_t peer_ip,
                               const std::string& path) {
    return true;
  }
  // The process-wide tree-pair lock set shared with the sync workers.
  virtual bool TryLock(int32_t local_tree_id, int32_t remote_tree_id) = 0;
  virtual void Unlock(int32_t local_tree_id, int32_t remote_tree_id) = 0;
  // A GET of the pair's other device was refused: TryLock found the pair
  // held here.
  virtual void GetRefused(int32_t local_tree_id, int32_t remote_tree_id) {}
  // The same for a PUT of the pair's other device.
  virtual void PutRefused(int32_t local_tree_id, int32_t remote_tree_id) {}
  // Data that arrived for the local tree (a push into it, or its own pull)
  // found no room on its folder's disk (room false), or landed (room true).
  virtual void NoteRoom(int32_t local_tree_id, bool room) {}
  virtual std::string GetAlias(const std::string& tree_uuid, const std::string& root,
                               const std::string& path) = 0;
  // The caller owns what these three return; each may return null. The
  // handlers get the request's in-flight folder (from GetNewTmpPath); the
  // transfer layer removes whatever is left in it after the handler is
  // destroyed.
  // A push names the pair it came for: tree_uuid is the receiving tree,
  // peer_tree_uuid the sender's, and pair_locked says whether the connection
  // holds that pair in the tree-pair lock set.
  virtual IPutHandler* NewPutHandler(const std::string& tmp_dir, const std::string& tree_uuid,
                                     const std::string& peer_tree_uuid, bool pair_locked) = 0;
  virtual IPutHandler* NewUploadHandler(const std::string& tree_uuid,
                                        const std::string& tmp_dir) = 0;
  virtual ITaskMonitor* NewTaskMonitor(bool receiving, const std::string& tree_uuid,
                                       const std::string& peer_tree_uuid, int32_t files,
                                       int64_t bytes) = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TREE_AGENT_H_
