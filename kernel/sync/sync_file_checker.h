// The local change check: a pulled operation was decided from rows, but the
// disk may have changed since the last scan. Before the operation is applied
// the local file is compared with the record it was decided from. An
// ordinary sync leaves a changed file alone for now (the scan records the
// change and a later sync decides again). A read-only sync cannot send the
// local change anywhere: there the local version is set aside under a
// conflict name where needed, and the operation is rewritten so that the
// remote state is applied over what is now on disk.
#ifndef YT_KERNEL_SYNC_SYNC_FILE_CHECKER_H_
#define YT_KERNEL_SYNC_SYNC_FILE_CHECKER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kernel/runtime/os_file.h"
#include "kernel/values/file_stat.h"
#include "kernel/sync/sync_decision.h"
#include "kernel/sync/sync_file.h"

namespace yt {

// Whether the disk at tree_root + path agrees with the record: for a record
// of an existing entry (status not 2) the same type and, for a file, the same
// modification time and mode, and when the record holds a change stamp the
// disk does not show, the same length and content (SameContentUnderNewStamp);
// for no record or a removed one, nothing at the path. A link, or anything
// that cannot be read, never agrees. The path is resolved beneath the root.
// With in_the_way given, a link or another kind of entry at the path or on
// the way to it (not an unreadable folder) sets it and is not logged: the
// caller tells it. With seen given, a file that agrees leaves there what
// the disk showed of it (taken before its content was read).
bool IsFileConsistent(const std::string& tree_root, const std::string& path,
                      const FileStat* expected, bool* in_the_way = nullptr,
                      OsFileStat* seen = nullptr);

// Whether a local row's change stamp (inode change time and inode) is known
// and differs from the disk's: the file was written, replaced, renamed,
// linked or given another mode since the row's content was read.
bool StampChanged(const OsFileStat& disk, const FileStat& row);
// False when the stamp changed and the file's length or content now differs
// from the row's (an edit with its time put back, which the modification
// time alone does not show); the content is read only then.
bool SameContentUnderNewStamp(const std::string& tree_root, const std::string& path,
                              const OsFileStat& disk, const FileStat& row);

class SyncFileChecker {
 public:
  // permission is the sync's (1: read-only).
  SyncFileChecker(const SyncTreeInfo& local_tree, const SyncTreeInfo& remote_tree,
                  int32_t permission);

  // True when the operation in *holder (possibly rewritten in place) may be
  // applied; false leaves it out of this sync. With in_the_way given, a
  // link or another kind of entry at the path or on the way sets it (see
  // IsFileConsistent), unlogged.
  bool Check(std::unique_ptr<SyncFile>* holder, bool* in_the_way = nullptr);
  // Whether op changes only the row of a path that neither tree holds (its
  // target absent or removed, its source removed) while a link stands there
  // or on the way: the walk takes such a path for gone, so the link is no
  // entry the row could describe, and nothing on disk is touched.
  bool RowOnlyOverALink(const SyncFile& op) const;
  // True when the pair may be applied as a rename; false: apply its halves
  // one by one (either may have been rewritten, or emptied: skip it).
  bool CheckRename(SyncFileRename* pair);
  bool RepairRenameFrom(std::unique_ptr<SyncFile>* holder);
  bool RepairRenameTo(std::unique_ptr<SyncFile>* holder);

  // Replaces the operation by the one for mask, with the same records, root
  // and uri. False (the holder unchanged) for a mask without an operation.
  bool Rebuild(std::unique_ptr<SyncFile>* holder, int32_t mask);
  // The target as the disk shows it: normal, the disk's type, mtime, mode
  // and change stamp.
  static void RefreshTargetMeta(FileStat* record, const OsFileStat& st);
  static void SetTargetKindFromMask(FileStat* record, int32_t mask);

 private:
  // The four rewrites of a read-only sync.
  bool SetAside(std::unique_ptr<SyncFile>* holder, bool with_data);
  bool AsFolder(std::unique_ptr<SyncFile>* holder);
  bool AsRemoved(std::unique_ptr<SyncFile>* holder);
  // Same content on disk as the target (mtime and length, else SHA-1): the
  // target is refreshed and true. *failed when the digest failed.
  bool SameData(SyncFile* op, const OsFileStat& st, bool* failed);

  // Whether a new entry at path may be made: false, logged, when the
  // folder it goes into, or the folder it is, is there only under another
  // case (a file system that folds case shows "/a" for "/A"). Made there,
  // it would lie under a name no row describes; it waits instead.
  bool FoldsOntoAnotherFolder(const SyncFile& op);

  SyncTreeInfo local_tree_;
  SyncTreeInfo remote_tree_;
  std::string root_;
  int32_t permission_;
  // Folders found named as written (FoldsOntoAnotherFolder), each listed
  // once; the pull's thread and its handlers' threads ask.
  std::mutex as_written_mutex_;
  std::set<std::string> as_written_;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_SYNC_FILE_CHECKER_H_
