// The tree store as the data-port server sees it: roots and ids of trees by
// uuid, whether a file of a pair may move, the tree-pair lock, file aliases,
// and the objects that apply received files and report progress. It keeps
// no state of its own: every answer is read when asked, from any thread.
#ifndef YT_KERNEL_SYNC_AGENT_TREE_AGENT_H_
#define YT_KERNEL_SYNC_AGENT_TREE_AGENT_H_

#include <cstdint>
#include <string>

#include "kernel/transfer/tree_agent.h"

namespace yt {

class SyncTreeAgent : public ITreeAgent {
 public:
  // Lookups of a tree by uuid see every status; a uuid without a row gives
  // an empty text or -1 (logged).
  std::string GetTreeRoot(const std::string& tree_uuid) override;
  std::string GetNewTmpPath(const std::string& tree_uuid, OsInFlightFolder* held) override;
  int32_t GetTreeId(const std::string& tree_uuid) override;
  // Marks the tree's disk full, or clears the mark (FullTrees).
  void NoteRoom(int32_t local_tree_id, bool room) override;
  int32_t GetSyncId(const std::string& tree_uuid) override;
  std::string GetTreeUuid(int32_t tree_id) override;
  // remote_tree_id -1 (no pair): whether the local tree is live. Otherwise
  // false for an aborted pair, true for the push meta file, else whether the
  // path is in the local tree's sync list.
  bool AllowTransfer(int32_t local_tree_id, int32_t remote_tree_id,
                     const std::string& path) override;
  // Only live local trees are served. With a client tree, it must be live in
  // the same sync, the request must prove the key pinned for the tree's
  // device (this device's own key for a tree of its own) with a fresh proof
  // of its head, or for a device without a key come from an address it is
  // known at, and that device must be one of the account's, the sync's
  // creator, or hold a share that allows the direction (GET reads, PUT
  // writes); a push ("PUT tar") always needs one. Without it, the peer
  // address must hold a find-file grant of the direction for the tree.
  bool AdmitRequest(const HttpRequestHead& head, uint32_t peer_ip) override;
  // With a client tree the path must be in the sync list (AllowTransfer);
  // without, a download grant for this path is used up.
  bool AdmitGetPath(const std::string& server_tree_uuid, int32_t server_id,
                    const std::string& client_tree_uuid, int32_t client_id, uint32_t peer_ip,
                    const std::string& path) override;
  // Without a client tree: the peer's upload grant for that path, used up.
  bool AdmitUploadPath(const std::string& server_tree_uuid, const std::string& client_tree_uuid,
                       uint32_t peer_ip, const std::string& path) override;
  bool TryLock(int32_t local_tree_id, int32_t remote_tree_id) override;
  void GetRefused(int32_t local_tree_id, int32_t remote_tree_id) override;
  void PutRefused(int32_t local_tree_id, int32_t remote_tree_id) override;
  void Unlock(int32_t local_tree_id, int32_t remote_tree_id) override;
  // Only a tree rooted exactly at "/asserts-library" has aliases: the alias
  // of the normal row at path, else empty.
  std::string GetAlias(const std::string& tree_uuid, const std::string& root,
                       const std::string& path) override;
  IPutHandler* NewPutHandler(const std::string& tmp_dir, const std::string& tree_uuid,
                             const std::string& peer_tree_uuid, bool pair_locked) override;
  IPutHandler* NewUploadHandler(const std::string& tree_uuid, const std::string& tmp_dir) override;
  ITaskMonitor* NewTaskMonitor(bool receiving, const std::string& tree_uuid,
                               const std::string& peer_tree_uuid, int32_t files,
                               int64_t bytes) override;
};

// The process-wide agent the kernel hands to the transfer server.
SyncTreeAgent* GetSyncTreeAgent();

}  // namespace yt

#endif  // YT_KERNEL_SYNC_AGENT_TREE_AGENT_H_
