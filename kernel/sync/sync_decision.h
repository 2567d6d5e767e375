// The decision for one path of a tree pair: whether anything has to happen,
// in which direction (pull into the local tree or push to the remote tree),
// and which operation carries it out. Conflicts are always decided by the
// side that pulls.
#ifndef YT_KERNEL_SYNC_SYNC_DECISION_H_
#define YT_KERNEL_SYNC_SYNC_DECISION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/values/file_stat.h"
#include "kernel/sync/folder_rename.h"
#include "kernel/sync/rename_match.h"
#include "kernel/sync/sync_mask.h"
#include "kernel/values/sync_perm.h"

namespace yt {

class PlacedRows;


// What the decision needs of one tree of the pair.
struct SyncTreeInfo {
  std::string uuid;
  std::string root;        // the local tree's root; unused for the remote tree
  int32_t backup_type = TREE_BACKUP_NONE;
};

// The decisions of one pass over a tree pair and the lists they fill. The
// sync file task owns one and carries the lists out.
class SyncDecisions {
 public:
  SyncDecisions(const SyncTreeInfo& local_tree, const SyncTreeInfo& remote_tree,
                int32_t permission);
  SyncDecisions(const SyncDecisions&) = delete;
  SyncDecisions& operator=(const SyncDecisions&) = delete;

  // Decides for one path; either record may be null, not both. True when an
  // operation was created and kept (the records must then outlive this
  // object), false when nothing is to be done.
  bool AddSyncFile(const FileStat* local, const FileStat* remote);
  // The operation the last AddSyncFile made for a path only the remote
  // record describes (a pulled new file or folder), once: the caller may
  // hand it that record (SyncFile::AdoptSource) rather than keep it for
  // the whole pass. Null when the last call made no such operation.
  SyncFile* TakeNewPull() {
    SyncFile* op = new_pull_;
    new_pull_ = nullptr;
    return op;
  }

  // Reads the row of a path with its clock in the order of this pass: of
  // the local tree (local true) or of the remote one; false when there is
  // none. Folder renames are followed only once it is set.
  using RowReader = std::function<bool(bool local, const std::string& path, FileStat* out)>;
  void SetRowReader(RowReader reader);

  // Ends the pass: routes the operations still held back (below). Called
  // once every path was added, before the renames are paired.
  void FinishWalk();

  int32_t files_in_sync() const { return files_in_sync_; }
  int64_t bytes_in_sync() const { return bytes_in_sync_; }
  // Paths that differ but wait for the other device to act first (a change
  // it made in a folder renamed here, which cannot be placed under the new
  // name from here): no operation, and not in sync either.
  int32_t files_waiting() const { return files_waiting_; }

  // Pulled removals of files, pulled new files with data and pulled data over
  // removed rows wait here until the pass ends, to be paired into renames.
  RenameMatcher* pull_rename_matcher() { return &pull_matcher_; }

  // Routes one push operation that the other device accepted: a removal of
  // a file or a new file with data waits in the push matcher; anything else
  // goes to upload when it carries data, else to push_meta.
  void RoutePush(std::unique_ptr<SyncFile> op);
  // Empties the push matcher once every accepted operation is routed: an
  // unpaired removal goes to push_meta, an unpaired insertion to upload, and
  // a pair to push_meta as its removal half followed by the insertion. A
  // pushed rename thus travels as two records without data, which the
  // receiver pairs again and carries out as a move.
  void HandlePushRename();
  RenameMatcher* push_rename_matcher() { return &push_matcher_; }

  // Local files moved under the new name of a folder that the other tree
  // renamed: each a pair whose halves go through together or not at all.
  std::vector<std::unique_ptr<SyncFileRename>> moves;

  // Decided push operations, before the other device's filter.
  std::vector<std::unique_ptr<SyncFile>> push;
  // Routed push operations: with data, and without.
  std::vector<std::unique_ptr<SyncFile>> upload;
  std::vector<std::unique_ptr<SyncFile>> push_meta;
  std::vector<std::unique_ptr<SyncFile>> download;
  std::vector<std::unique_ptr<SyncFile>> pull_removal;
  std::vector<std::unique_ptr<SyncFile>> pull_meta;

 private:
  // The name of a copy of the version with content sha1 beside moved: the
  // name its content gives it, free in both trees and on disk; empty when
  // none is.
  std::string FreeCopyPath(const std::string& moved, const std::string& sha1) const;
  // A pulled change that would remove a local folder or put a file in its
  // place waits here while the paths below it are added: when one of them
  // is a local entry the other device has not seen (new, newer, or changed
  // on both sides), the folder is not the other device's to remove. The
  // change then becomes the conflict of the same kinds, which keeps the
  // folder (a file from the other device is stored under a conflict name)
  // and merges the clocks, so the other device takes the folder back.
  struct HeldFolder {
    std::string prefix;  // the folder's path and "/"
    std::unique_ptr<SyncFile> op;
    bool keep = false;
  };
  // Routes the held operations whose folders do not hold path (all of them
  // for an empty path), innermost first.
  void ReleaseHeld(const std::string& path);
  void RoutePull(std::unique_ptr<SyncFile> s);
  // A local file the other tree has not seen, in a folder that the other
  // tree's rows show renamed: moved under the new name (into the same file
  // there when the other tree holds it unchanged and this version was made
  // from it, else beside it as a conflict copy). True when a move was made.
  bool FollowFolderRename(const FileStat* local, const FileStat* remote, int32_t order);
  bool FollowsFolderRenames() const;
  // The same for a local folder the other tree has not seen: made under
  // the new name, and removed under the old one once empty.
  bool FollowFolderRenameWithFolder(const FileStat* local, const FileStat* remote,
                                    const std::string& moved);

  // The other device's entry (remote, which this tree has not seen) in a
  // folder renamed here: placed under the new name as that device places
  // it in following the rename (its data fetched from the old path), and,
  // once it stands there, its old path recorded as removed, newer than it.
  // Without it, a device that never reads this tree's rows would never
  // move it, and this tree would never hold it. True when an operation was
  // made.
  bool CarryIntoFolderRename(const FileStat* local, const FileStat& remote, int32_t order);
  // The row change that records the other device's entry (remote) removed
  // at its old path, newer than it and than local, this tree's row there.
  std::unique_ptr<SyncFile> OldPathRemoval(const FileStat* local, const FileStat& remote);
  // Whether the tree (local or remote) holds version under moved or one of
  // the first copy names beside it, with a clock that has seen it: *path.
  bool CarriedTo(bool local_tree, const std::string& moved, const FileStat& version,
                 std::string* path);

  // Whether the tree (local or remote) keeps folder, removed in the other
  // tree, newer than the removal.
  bool KeptByTree(bool local, const std::string& folder) const;
  // Whether the local entry cannot follow a folder rename to moved on this
  // device's disk, for good (FolderMoveBlockedOnDisk).
  // A folder that stays keeps what it holds.
  bool CannotFollowHere(const FileStat& local, const std::string& moved);
  // The folders (path and "/") that stay where they are in this pass.
  std::set<std::string> unfollowed_;

  RowReader read_row_;
  std::unique_ptr<FolderRenames> local_renames_;
  std::unique_ptr<FolderRenames> remote_renames_;
  // Records made for the moves; they live as long as the operations.
  std::vector<std::unique_ptr<FileStat>> made_records_;
  // HighestTreeCounter of the local tree, read once per walk (-1: not yet):
  // the changes this tree makes in following a folder rename stand above it.
  int32_t TreeCounter();
  int32_t tree_counter_ = -1;
  // The paths the moves fill, which nothing else of this pass changes.
  std::set<std::string> move_targets_;

  std::vector<HeldFolder> held_;
  SyncTreeInfo local_tree_;
  SyncTreeInfo remote_tree_;
  Uri local_file_uri_;
  int32_t permission_;
  PlacedRows* placed_;  // of the local tree's rows written from the remote tree
  int32_t files_in_sync_ = 0;
  int64_t bytes_in_sync_ = 0;
  int32_t files_waiting_ = 0;
  SyncFile* new_pull_ = nullptr;
  RenameMatcher pull_matcher_;
  RenameMatcher push_matcher_;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_SYNC_DECISION_H_
