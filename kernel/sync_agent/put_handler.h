// The receiving side of a push: another device sends the files of one of its
// trees that are newer than ours as a "PUT tar" whose first entry is the meta
// file "/.yaltor.meta" (the sender's rows of everything it pushes). The
// handler decides row by row what the push may change here: only rows whose
// clock is newer than ours, or concurrent with it (a conflict), are acted on.
// Changes without data (removals, folders, metadata, renames) are applied as
// soon as the meta file has been read; files with data when their content
// has arrived with the announced SHA-1. Destroying the handler applies what
// is left and records the sync time.
//
// A push is taken only for the pair the connection named and holds, into a
// normal local tree whose sync may receive, from a tree whose device may
// send to it (this device, a device of the account, the sync's creator, or a
// device the sync was shared with for writing). A pair that is cancelled or
// aborted applies nothing more.
#ifndef YT_KERNEL_SYNC_AGENT_PUT_HANDLER_H_
#define YT_KERNEL_SYNC_AGENT_PUT_HANDLER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/database/content_operation.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/values/file_stat.h"
#include "kernel/sync/folder_rename.h"
#include "kernel/sync/rename_match.h"
#include "kernel/sync/sync_file.h"
#include "kernel/sync/sync_file_checker.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {

class PlacedRows;

class Sync;
class Tree;

class SyncPutHandler : public IPutHandler {
 public:
  // Operations of one metadata batch: a full batch holds this many plus two.
  static constexpr size_t kMetaBatchStep = 500;
  // Received files, and row operations, that start a data batch.
  static constexpr size_t kDataBatchLimit = 500;

  // tmp_dir: the connection's in-flight folder below the receiving tree's
  // root. tree_uuid / peer_tree_uuid: the pair the connection named
  // (receiving tree, sending tree); pair_locked: the connection holds it.
  SyncPutHandler(const std::string& tmp_dir, const std::string& tree_uuid,
                 const std::string& peer_tree_uuid, bool pair_locked);
  // Applies the received data still pending, records the sync time and
  // tells the desktop how many files changed (nothing of it once the pair
  // is aborted). The in-flight folder is left to its owner.
  ~SyncPutHandler() override;
  SyncPutHandler(const SyncPutHandler&) = delete;
  SyncPutHandler& operator=(const SyncPutHandler&) = delete;

  // One finished entry, in stream order. The meta file must come first and
  // only once; a data entry must be one the meta file announced with data,
  // arrive once and match the announced SHA-1. real_path is not used: data
  // lies at tmp_dir + name.
  bool HandleFile(const std::string& name, const std::string& real_path,
                  const std::string& sha1) override;
  // The mode and time of the row a data entry announced with data is to
  // get; the file then needs no second visit by path before it moves in.
  bool GetFileMeta(const std::string& name, int32_t* mode, int64_t* mtime) override;
  bool HandleWrittenFile(const std::string& name, const std::string& real_path,
                         const std::string& sha1, bool stamped) override;

  bool meta_parsed() const { return meta_parsed_; }
  err_t error() const { return error_; }
  // Row operations the data batches applied.
  int32_t total() const { return total_; }
  size_t expected_count() const { return expected_.size(); }

 private:
  class RenameCollector;

  err_t ParseMetaFile();
  err_t StoreNewUuids();
  void HandleRemoteChanges();
  bool AddSyncFile(const FileStat* local, const FileStat* remote);
  // Walks count operations in batches of at most kMetaBatchStep + 2,
  // appending each through append(index) and applying every batch; stops,
  // dropping the batch begun, once the pair is aborted.
  template <class Append>
  void ApplyInBatches(size_t count, const char* what, Append append);
  void ApplyMetaOps();
  void ApplyRenames();
  void FlushData();
  // The pair was cancelled or the kernel is exiting.
  bool Aborted() const;
  // Whether the sending device lost its right to write into the sync since
  // the push was admitted (or the sync here stopped taking pushes): read
  // again before each batch is placed, and at most every kRightCheckMs while
  // files arrive. Once lowered, nothing more of the push lands.
  bool RightLowered();
  static constexpr int64_t kRightCheckMs = 100;
  // Applies list_ to the receiving tree; false (error 2, logged with what)
  // when fewer row operations went through than were queued.
  // committed runs once the list was committed, before it is cleared.
  bool ApplyList(const char* what, int32_t* applied,
                 const std::function<void()>& committed = nullptr);

  std::string tmp_dir_;
  std::string tree_uuid_;
  std::string peer_tree_uuid_;
  PlacedRows* placed_ = nullptr;  // this tree's rows written from the pushing tree
  bool pair_locked_;
  bool meta_seen_ = false;
  bool meta_parsed_ = false;
  bool right_lowered_ = false;
  int64_t right_checked_ms_ = 0;
  MsgPushSyncMeta meta_;
  std::string local_root_;
  std::string authority_;
  std::unique_ptr<Tree> local_tree_;
  std::unique_ptr<Tree> remote_tree_;
  std::unique_ptr<Sync> sync_;
  Uri file_uri_;
  err_t error_ = ERR_SUCCESS;
  int32_t total_ = 0;
  std::vector<int32_t> clock_map_;
  int32_t clock_length_ = 0;
  // Records the operations point at; declared before the operations so
  // that they outlive them.
  std::vector<std::unique_ptr<FileStat>> remote_stats_;
  std::vector<std::unique_ptr<FileStat>> local_stats_;
  std::unique_ptr<SyncFileChecker> checker_;
  // Folder renames as this tree's rows show them (none where the trees
  // may not both change).
  std::unique_ptr<FolderRenames> folder_renames_;
  // Whether this push holds folder, removed here, as a folder newer than
  // the removal: the pushing device kept it, and it is not renamed for it.
  bool PushKeepsFolder(const std::string& folder);
  // The pushed folder records by path, read on first need.
  std::map<std::string, const FileStat*> pushed_folders_;
  bool pushed_folders_read_ = false;
  RenameMatcher matcher_;
  std::vector<std::unique_ptr<SyncFile>> removals_;
  std::vector<std::unique_ptr<SyncFile>> meta_ops_;
  std::vector<std::unique_ptr<SyncFileRename>> renames_;
  std::map<std::string, std::unique_ptr<SyncFile>> expected_;
  // Paths whose data has arrived (a second copy is refused).
  std::set<std::string> received_;
  std::vector<std::unique_ptr<SyncFile>> pending_;
  OperationList list_;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_AGENT_PUT_HANDLER_H_
