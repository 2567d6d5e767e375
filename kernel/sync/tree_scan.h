// Scans that bring a local tree's File rows in line with its folder on disk.
// Every queued row change is stamped with the next USN when its batch
// applies it; updates and removals name the row by id and usn, so a change
// built from a row that another writer changed since matches nothing.
#ifndef YT_KERNEL_SYNC_TREE_SCAN_H_
#define YT_KERNEL_SYNC_TREE_SCAN_H_

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_values.h"
#include "kernel/runtime/os_file.h"
#include "kernel/values/file_stat.h"
#include "kernel/sync/hash_pool.h"

namespace yt {

class MsgMonitorReportEventRequest;

// How a scan writes the rows of a tree.
enum ScanType : int32_t {
  SCAN_READ_ONLY = 1,      // tree of a read-only sync: no inserts, clocks reset
  SCAN_BACKUP_TARGET = 2,  // backup destination: clocks always reset
  SCAN_NORMAL = 3,         // local_vclock counts the local changes
};

// Batches are applied every this many queued operations.
constexpr int32_t kScanBatchSize = 1000;

// A refresh's result when the tree, or part of it, could not be read: no
// row under what could not be read was changed; try again later.
constexpr int32_t kScanTreeUnavailable = 22;

// Which folder a tree root is: a root path that leads to another folder than
// the one a refresh last took (moved away and made anew, replaced, another
// disk mounted there) is not taken for the tree without a check.
struct RootIdentity {
  int64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const RootIdentity& o) const { return device == o.device && inode == o.inode; }
};

// The folder at the root path (links followed: the user chose the root);
// 0, or -1 with errno set when it is missing or not a folder.
int StatTreeRoot(const std::string& tree_root, RootIdentity* out);

// The identity stored for the tree's root, kept in the main database across
// restarts; false when none is stored for this root path.
bool ReadRootIdentity(const std::string& tree_uuid, const std::string& tree_root,
                      RootIdentity* out);
bool WriteRootIdentity(const std::string& tree_uuid, const std::string& tree_root,
                       const RootIdentity& id);
// Drops the stored identity of a tree that is removed.
void ForgetRootIdentity(const std::string& tree_uuid);

// For tests: called on a scan's thread after each batch of row changes it
// applied, the scan still running (null: nothing is called).
void SetScanBatchHookForTest(void (*hook)());
// For tests: called on a scan's thread right after it read a file's
// digest, before it notes what it read (null: nothing is called).
void SetScanHashedHookForTest(void (*hook)());

// Entry filter of the walks: true skips the entry (and what lies below it).
typedef bool (*ScanIgnoreFunc)(const std::string& path);

class ReadFsTask : public OperationCondition {
 public:
  ReadFsTask(const std::string& tree_uuid, const std::string& tree_root, int32_t scan_type);
  ~ReadFsTask() override;

  // Stamps the operation with the next usn. A removal whose row another
  // operation already marked removed (an event for a folder and one for its
  // subfolder both reach the rows below) is skipped: its row already holds
  // what it was to set, so it counts as done, not as a failure.
  //
  // A row change stands only while the disk is still as the scan read it.
  // The sync moves files into place and writes their rows in one batch, and
  // batches run one at a time: a scan that read a path before the sync
  // placed a file there and read its row after would otherwise take the
  // sync's file for a change made here (a new clock, a removal). Whatever
  // changed the path since it was read, the sync or a user, is read again:
  // the sync's rows already describe its files, and a user's edit raises an
  // event of its own. Such an operation is skipped, and counts as done.
  bool Evaluate(ContentOperation* operation) override;

  void InsertFile(const FileStat& disk);
  void UpdateFile(const FileStat& disk, const FileStat& row);
  void RemoveFile(const FileStat& row);
  void FlushIfFull();
  void ApplyBatch();

  int32_t error() const { return error_; }
  const std::string& tree_root() const { return tree_root_; }

 protected:
  // The digest of a regular file on disk: the one computed ahead for it
  // (SetKnownHash), else computed now. Notes whether d's stamp can vouch
  // for what was read (read_in_stamp_tick_).
  err_t HashFile(const FileStat& d, std::string* sha1);
  // The next HashFile of this path takes the job's result.
  void SetKnownHash(const FileHashPool::Job* job) { known_hash_ = job; }
  // Whether InsertFile (row null) or UpdateFile would hash d.
  bool WillHash(const FileStat& d, const FileStat* row) const;
  // The columns UpdateFile rewrites from the disk's record, before any
  // digest: a bit per column, 0 when none differs. A time cut down to the
  // disk's step is no change, nor a mode where the file system keeps none.
  int32_t ChangeMask(const FileStat& disk, const FileStat& row) const;
  // Whether the tree's file system keeps modes (RootModes).
  bool ModesKept() const;
  // The mode a new entry's row takes.
  int32_t NewEntryMode(const FileStat& d) const;
  // Whether UpdateFile would queue nothing for this disk record and row.
  bool NothingToUpdate(const FileStat& disk, const FileStat& row) const;
  // The stamp of a file (inode change time and inode) tells what its length
  // and modification time cannot: that it was rewritten or replaced with
  // both put back (cp -p, touch -r, restores). StampDiffers: the row does
  // not hold the disk's stamp; ContentMayHaveChanged: it holds another one,
  // so the content is read again.
  static bool StampDiffers(const FileStat& disk, const FileStat& row);
  static bool ContentMayHaveChanged(const FileStat& disk, const FileStat& row);
  // The disk's stamp, or kUnsettledStamp when the content written with it
  // was read in the stamp's own tick.
  void PutChangeStamp(ContentValues* values, const FileStat& disk);
  // The tree's root as the scan found it when it began: a path is taken for
  // absent only while the root path still leads to that folder (one made
  // where the root was moved away from holds none of the tree's files).
  void NoteRoot(const RootIdentity& id) { root_id_ = id; }

  OperationList batch_;
  std::string tree_uuid_;
  std::string authority_;
  std::string tree_root_;
  Uri file_uri_;
  int32_t error_ = 0;
  int32_t scan_type_;

 private:
  void PutClock(ContentValues* v, int32_t local_vclock);
  // The counter of a change this scan makes to a row whose own counter is
  // row_counter: above it and above every counter this tree held in its
  // table when the scan first changed a row.
  int32_t ChangeCounter(int32_t row_counter);
  // The highest counter of this tree in its table, read once (-1: not yet).
  int32_t tree_counter_ = -1;

  // What the scan read at the path of a queued update or removal.
  struct ReadAs {
    std::string path;
    bool present = false;  // a file or folder; else nothing the walk takes
    FileStat disk;         // when present
    bool new_usn = true;   // false: only the stamp is noted
  };
  // Notes what the scan read at path for op (an update of its row).
  void NoteRead(const ContentOperation* op, const std::string& path, const FileStat& disk,
                bool new_usn);
  // Whether the disk at the path still shows what the scan read.
  bool DiskStillAsRead(const ReadAs& read) const;
  bool RootStillAsFound() const;
  RootIdentity root_id_;
  // ModesKept's answer once asked: -1 not yet. Steps may be read on
  // several threads.
  mutable std::atomic<int> modes_kept_{-1};

  // The queued removals: row id and usn they were built from.
  std::map<const ContentOperation*, std::pair<int32_t, int64_t>> removals_;
  std::map<const ContentOperation*, ReadAs> read_as_;
  // Operations of the pending batch found already done when it applied.
  int32_t settled_ = 0;

 protected:
  // How many batches this scan applied: rows read before a batch applied
  // may be older than the table.
  int64_t batches_applied_ = 0;

 private:

  const FileHashPool::Job* known_hash_ = nullptr;
  // The last HashFile read the file in the tick of its stamp: a change made
  // right after the read, in that tick, could have left the stamp as it is,
  // so the stamp does not vouch for the digest.
  bool read_in_stamp_tick_ = false;
};

// Collects the entries of a walk as records relative to the root.
class FsVisitor : public IFsVisitor {
 public:
  // root is trimmed like a tree root; ignore may be null (nothing skipped).
  FsVisitor(const std::string& root, int32_t tree_id, ScanIgnoreFunc ignore);
  int Visit(const OsFileStat& st) override;
  bool IsIgnored(const std::string& path) override;
  void OnUnreadable(const std::string& path, int err) override;
  // Ascending by path, bytes compared unsigned.
  void Sort();
  std::vector<std::unique_ptr<FileStat>>& files() { return files_; }
  // The walk was stopped by an abort: what it collected is not the tree.
  bool aborted() const { return aborted_; }
  // True when path is, or lies below, something the walk could not read.
  bool IsBelowUnreadable(const std::string& path) const;
  bool has_unreadable() const { return !unreadable_.empty(); }
  // How many folders (or entries) the walk could not read, each counted
  // once with what lies below it.
  int32_t UnreadableCount() const;
  // The folders (relative paths) the walk could not read.
  const std::set<std::string>& unreadable() const { return unreadable_; }
  // Whether each entry kept is logged (on by default): a walk of a whole
  // tree logs only its count.
  void set_log_each(bool on) { log_each_ = on; }
  // Takes over what another visitor of the same walk collected.
  void Absorb(FsVisitor* other);
  // An entry this test passes (one known to be as its row says) is kept by
  // its path alone, in settled(), rather than whole in files(): a walk of
  // folders a pull just filled then holds little more than their names.
  void set_settled_test(std::function<bool(const FileStat&)> test) {
    settled_test_ = std::move(test);
  }
  std::vector<std::string>& settled() { return settled_; }

 protected:
  // The information line for each entry kept.
  virtual void LogVisit(const OsFileStat& st);

  std::vector<std::unique_ptr<FileStat>> files_;
  std::function<bool(const FileStat&)> settled_test_;
  std::vector<std::string> settled_;
  // Tree-relative paths the walk could not read.
  std::set<std::string> unreadable_;
  std::string root_;
  int32_t tree_id_;
  ScanIgnoreFunc ignore_;
  bool aborted_ = false;
  bool log_each_ = true;
};

// Walks the whole tree root and merge-joins the disk with every File row.
class RefreshTask : public ReadFsTask {
 public:
  RefreshTask(const std::string& tree_uuid, const std::string& tree_root, int32_t tree_id,
              int32_t scan_type, ScanIgnoreFunc ignore);
  // 0, or 2 when a batch or a hash of a changed file failed. An abort (the
  // exit flag, or the tree no longer live) returns 0 and drops the pending
  // batch.
  //
  // What cannot be read is never taken for deleted. kScanTreeUnavailable,
  // with no row changed at all, when the root cannot be opened, when it is
  // empty while the tree has live rows (an empty mount point) or when it is
  // another folder (device or inode) than the one the last refresh took;
  // kScanTreeUnavailable also when folders below the root could not be
  // read, after every other row was brought in line and no row at or below
  // those folders was changed. A folder that cannot be read and has no row
  // gets none: what it holds is unknown, and a row would make it, empty,
  // on the other devices.
  //
  // Another folder at the root is taken only when every live row of the
  // tree is still there (the same disk mounted again, a full copy put in
  // its place); otherwise the refusal above holds, across restarts, until
  // the tree's own folder is back. The folder taken is remembered.
  int32_t Run();
  // After Run: true when the root itself could not be used (missing, not a
  // folder, unreadable, an empty mount point or a stranger folder), as
  // opposed to some folders below it.
  bool root_unavailable() const { return root_unavailable_; }
  // After Run: how many folders below the root could not be read (their
  // rows kept as they were).
  int32_t unreadable_folders() const { return visitor_.UnreadableCount(); }
  // After Run: true when another folder than before was taken as the root
  // (a watch of the old one no longer sees it).
  bool root_replaced() const { return root_replaced_; }

 private:
  // false when the root cannot be used; *recorded when an identity is
  // stored for it, *changed when that is not the folder found now.
  bool RootUsable(RootIdentity* now, bool* recorded, bool* changed);
  // True when every live row, but those below unreadable folders, is in the
  // walked list.
  bool AllLiveRowsFound();
  bool root_unavailable_ = false;
  bool root_replaced_ = false;
  // One step of the merge, kept until the files of its window are hashed.
  struct Step {
    enum Kind { kInsert, kUpdate, kRemove, kKeep } kind;
    std::unique_ptr<FileStat> disk;
    FileStat row;
    int32_t job = -1;  // index into the window's hash jobs
  };
  // Hashes the window's files on the pool, then queues its steps in order.
  // false when the scan was aborted meanwhile.
  bool RunWindow(std::vector<Step>* window);

  int32_t tree_id_;
  ScanIgnoreFunc ignore_;
  FsVisitor visitor_;
  FileHashPool pool_;
  std::vector<FileHashPool::Job> jobs_;
};

// Re-reads only the paths named in one file-system report of a tree.
// Event paths are absolute; the tree root's bytes are dropped from them.
//
// A file with more than one name (hard links) changes under every name when
// it is written through one, while the watcher reports only that one: the
// tree's other rows of its inode are read with it.
class FsEventTask : public ReadFsTask {
 public:
  FsEventTask(const std::string& tree_uuid, int32_t tree_id, int32_t scan_type,
              const MsgMonitorReportEventRequest& request, ScanIgnoreFunc ignore);
  ~FsEventTask() override;
  // 0, or 2 when a batch or a hash of a changed file failed. An abort
  // returns 0 with nothing applied; so does kScanTreeUnavailable, when the
  // root is missing or is another folder than the one the last refresh
  // took.
  int32_t Run();

  // Events whose rows are read ahead at a time, in queries of so many
  // paths, when there are at least kRowsAheadAtLeast of them.
  static constexpr size_t kRowsAhead = 256;
  static constexpr size_t kRowsAheadChunk = 32;
  static constexpr size_t kRowsAheadAtLeast = 4;
  // A file of a walk this long or longer is read on a helper thread while
  // the rows of the others are written, and gets its own row after theirs:
  // the many small files of a folder moved in reach the other devices
  // without waiting for the reading of a long one among them.
  static int64_t aside_bytes;  // 16 MiB

 private:
  // disk is null when nothing is at the path any more.
  void HandlePath(const std::string& path, const FileStat* disk);
  // Reads in one query per chunk the rows of the paths (relative) of the
  // events [from, to) that the walks did not read, for HandlePath to take, in
  // place of one query per path. Forgets what was read ahead before.
  void ReadRowsAhead(int from, int to, const std::vector<std::string>& found);
  // The same for the paths (relative) given.
  void ReadRowsAhead(std::vector<std::string> paths);
  // The row read ahead for path: true and *row set (null: none there), or
  // false when it was not read ahead or a batch applied since.
  bool TakeRowAhead(const std::string& path, std::unique_ptr<FileStat>* row);
  // Reads the other names in the tree of the hard-linked files HandlePath
  // saw: each normal row of one of their inodes that no event of this
  // report named, whose path still leads to that inode. One whose stamp
  // moved on is read as an edit of it; any other is left to its own events.
  void ReadOtherNames();
  // Marks removed every normal row below the directory (byte-wise prefix).
  // keep: rows it is true for stay (none when empty).
  void RemoveChildren(const std::string& dir,
                      const std::function<bool(const std::string&)>& keep = nullptr);
  // Marks removed every normal row below the directory that is not in found
  // and not below a folder that could not be read.
  // found: sorted.
  void RemoveChildrenNotFound(const std::string& dir, const std::vector<std::string>& found,
                              const FsVisitor& walk);
  std::string Relative(const std::string& abs) const;
  // True when abs is the root's text followed by a well-formed relative
  // path ("/a/b": no empty, "." or ".." component).
  bool IsUnderRoot(const std::string& abs) const;

  int32_t tree_id_;
  std::unique_ptr<MsgMonitorReportEventRequest> request_;
  ScanIgnoreFunc ignore_;
  // The paths HandlePath read, and the inodes of the files among them that
  // have other names.
  std::set<std::string> handled_;
  std::set<int64_t> linked_inodes_;
  // Folders (relative) made in this report that could not be read: one
  // that has no row gets none, as in RefreshTask::Run.
  std::set<std::string> not_read_;
  // Rows read ahead, by path (null: the path has none), as the table was
  // before batch number ahead_batch_ applied.
  std::unordered_map<std::string, std::unique_ptr<FileStat>> ahead_;
  int64_t ahead_batch_ = -1;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TREE_SCAN_H_
