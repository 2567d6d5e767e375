// File operations of a sync: the one place where the sync engine changes the
// files of a local tree.
//
// An operation is decided from rows (sync_mask.h names them by mask). It
// first appends its row changes of the local tree's File table to a batch,
// naming itself their condition. When the batch is applied (inside the tree
// database's transaction, with its connection mutex held) Evaluate runs just
// before each row change:
//   1. the row must still say what the decision read: the target row is
//      re-read by id and usn, and for an insert no row may exist at the path;
//   2. the disk must still agree with the target record (a user's edit made
//      since the last scan is never deleted, overwritten or re-stamped);
//   3. then the disk step runs, beneath the tree root and never through a
//      symbolic link, and only when it succeeded the row change goes through
//      with a new usn.
// Anything refused is logged and skipped: the row and the file stay as they
// were, and the batch counts one operation fewer.
#ifndef YT_KERNEL_SYNC_SYNC_FILE_H_
#define YT_KERNEL_SYNC_SYNC_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_values.h"
#include "kernel/runtime/os_file.h"
#include "kernel/values/file_stat.h"

namespace yt {

// What an operation does on disk when its row change is applied.
enum SyncDiskStep : int32_t {
  SYNC_DISK_NONE,
  SYNC_DISK_META,          // mtime, then mode of the file at the path
  SYNC_DISK_MKDIR,
  SYNC_DISK_RM_FILE,
  SYNC_DISK_RM_DIR,
  SYNC_DISK_RM_FILE_MKDIR,
  SYNC_DISK_DATA,          // the temporary file (or a local file) moves into place
  SYNC_DISK_RM_DIR_DATA,
  SYNC_DISK_MERGE_META,    // the larger mtime and the OR of both modes
  SYNC_DISK_MOVE_LOCAL_ASIDE,
  SYNC_DISK_MOVE_REMOTE_ASIDE,
  SYNC_DISK_FOLDER_MODE,   // the folder at the path takes the other device's mode
};

// What an operation writes into the File table.
enum SyncRowChange : int32_t {
  SYNC_ROW_INSERT,
  SYNC_ROW_UPDATE,
  SYNC_ROW_MERGE_CLOCK,
  SYNC_ROW_MERGE_META,
  SYNC_ROW_CONFLICT,       // the row of the conflict copy's path
};

class PlacedRows;

class SyncFile : public OperationCondition {
 public:
  SyncFile(int32_t mask, const char* class_name, SyncRowChange row, SyncDiskStep disk);
  ~SyncFile() override;
  SyncFile(const SyncFile&) = delete;
  SyncFile& operator=(const SyncFile&) = delete;

  // The checks, the disk step and the usn stamp (see above).
  bool Evaluate(ContentOperation* operation) override;

  // A new file put in place from its temporary file, bound to no other
  // operation: within its batch's transaction its checks and its disk step
  // may go ahead of Evaluate, the disk step on another thread, and Evaluate
  // then only stamps the row of what they did. Other operations of the
  // batch must name other paths (a batch of received files).
  bool CanStepAhead() const;
  // Inside the batch's transaction, on its thread: the row check. When the
  // row changed, the operation stays out (no step, and Evaluate refuses).
  void CheckRowAhead();
  // After CheckRowAhead, on any thread: the disk check and step.
  void StepDiskAhead();
  // What Evaluate calls first, on the transaction's thread: a wait until the
  // steps it must come after (its own step ahead, or all of them) are done.
  void SetAheadWait(std::function<void()> wait) { ahead_wait_ = std::move(wait); }
  // Appends this operation's row changes with itself as their condition.
  // With a tmp dir (a full path below the tree root) the data comes from
  // tmp dir + source path.
  virtual void AppendOperation(OperationList* list, const char* tmp_dir);

  virtual void SetTarget(const FileStat* target);
  virtual void SetSource(const FileStat* source);
  virtual void SetTreeRoot(const std::string& root);
  virtual void SetTreeUri(const Uri& uri);
  virtual void SetTmpPath(const std::string& path);
  // Where the change number of the row this operation writes is noted when
  // that row is the source's as it is (a new file or a newer version
  // placed here); null: nowhere.
  void SetPlacedRows(PlacedRows* placed) { placed_ = placed; }

  int32_t GetMask() const { return mask_; }
  void SetMask(int32_t mask) { mask_ = mask; }
  // The operation class this mask selects ("SyncFileFnInsertData").
  const char* GetClassName() const { return class_name_; }
  const FileStat* GetTarget() const { return target_; }
  const FileStat* GetSource() const { return source_; }
  const std::string& GetTreeRoot() const { return TreeRoot(); }
  const Uri& GetTreeUri() const { return TreeUri(); }
  const std::string& GetTmpPath() const { return tmp_path_; }
  SyncRowChange row_change() const { return row_; }
  SyncDiskStep disk_step() const { return disk_; }

  // The path the operation is about: the target's, else the source's.
  const char* GetPath() const;

  // A copy of the target that this operation owns from now on, so that the
  // local-change check can bring it in line with the disk. Null without a
  // target.
  FileStat* MutableTarget();
  // Takes record as the source and holds it for as long as this operation
  // lives: a pulled new file's record then goes when its file is placed,
  // not when the whole pull ends. ReleaseOwnSource hands it on to the
  // operation that takes this one's place (null when none was adopted).
  void AdoptSource(std::unique_ptr<FileStat> record);
  std::unique_ptr<FileStat> ReleaseOwnSource();
  // The path the data is asked for from the other device, and arrives
  // under, when that is not the source's own: the other device's version
  // of a file placed here under another name (its folder renamed here).
  void set_fetch_path(const std::string& path) { fetch_path_.reset(new std::string(path)); }
  // That path, else the source's (empty without a source).
  const std::string& FetchPath() const;
  // A row change that goes with this operation's: appended right after it,
  // and through only when this one went through (the old path of a version
  // placed under a folder's new name, recorded removed once it is there).
  void set_then(std::unique_ptr<SyncFile> op) { then_ = std::move(op); }
  std::unique_ptr<SyncFile> TakeThen() { return std::move(then_); }
  const SyncFile* then() const { return then_.get(); }
  // Sets an owned copy of record as the target.
  void SetTargetCopy(const FileStat& record);

  // The removal half of a rename pair built from this removal (mask 20):
  // a new operation with the same records, root and uri, owned by the caller.
  virtual SyncFile* NewRenameFrom() const;

  // A composite hands the parts their own checks: after the local file was
  // moved aside, the remote part expects nothing at the path.
  void set_target_moved_aside(bool moved) { target_moved_aside_ = moved; }
  // The data of this operation is a local file (a rename): it must still
  // match this record when it is moved.
  void set_tmp_expected(const FileStat* record) { tmp_expected_ = record; }
  // This row change stands or falls with other's, applied before it in the
  // same batch: the removal half of a rename goes through only when the
  // file was really moved.
  void set_only_after(const SyncFile* other) { only_after_ = other; }
  // The conflict path chosen when the row change was appended.
  const std::string& conflict_path() const { return Conflict().path; }
  // This operation goes through only after other went through (the two
  // parts of a composite: a version is never taken as merged into the path
  // unless it was kept).
  void set_requires(const SyncFile* other) { requires_ = other; }
  // Whether Evaluate let this operation's row change through.
  bool applied() const { return applied_; }
  // Once the batch that applied this operation is written: notes the file it
  // placed, with the stamp its row was written from, for the watcher
  // (PlacedFiles). Nothing when it placed no file or wrote no such row.
  void NotePlacedWritten();
  // A change time no file has: a row holding it never matches the disk, so
  // the next read of the file hashes it, and no pull takes the file for one
  // it may replace until then.
  static constexpr int64_t kUnsettledStamp = 1;
  // The merged clock of the row also counts one change of this tree: the
  // row then stands newer than the other device's version (a folder kept
  // against the other device's removal, which must take it back). The
  // counter is CounterAbove(the merged one, highest), highest being the
  // tree's HighestTreeCounter as the caller read it (read here when -1).
  void set_count_as_change(int32_t highest = -1) {
    count_as_change_ = true;
    change_floor_ = highest;
  }

  // A new folder that is the other device's rename, only in case, of the
  // folder at old_path, whose removal comes in the same sync. Where the
  // file system folds case, the folder there takes the new name's case
  // instead of waiting for a name it cannot hold beside the old one.
  void set_case_of(const std::string& old_path) { case_of_ = old_path; }
  const std::string& case_of() const { return case_of_; }

  // The permission bits and last-write time the received data of this
  // operation is to carry in place; false without a source.
  bool TmpMeta(int32_t* mode, int64_t* mtime) const;
  // The received data already carries them (set on its descriptor as it was
  // written): it is moved into place as it is.
  void set_tmp_stamped(bool stamped) { tmp_stamped_ = stamped; }

 protected:
  // The disk step of this class; true when it succeeded.
  virtual bool DiskStep();

  // The root and table uri (empty until set).
  const std::string& TreeRoot() const;
  const Uri& TreeUri() const;

  // Row changes.
  void AppendInsert(OperationList* list);
  void AppendUpdate(OperationList* list, bool meta, bool merge_meta);
  void AppendConflictRow(OperationList* list, const FileStat& moving);

  // Both sides' clocks merged, as a change of this tree (above every
  // counter it gave): the other devices take this row's version.
  void PutClockAsChange(ContentValues* v) const;
  // Step 1 and 2 of Evaluate.
  bool RowStillAsDecided();
  bool DiskStillAsDecided();
  // DiskStillAsDecided, then DiskStep from a clean slate of what it notes.
  bool CheckAndStepDisk();

  // Disk helpers; each logs its failure and returns false.
  bool RenameTempFile(const std::string& tmp, const std::string& path, bool replace);
  // A file system where names differing only in case are one (a memory
  // card's) refused the new file at path for an entry of such a name: the
  // new file is kept as a copy named after its version (the same name on
  // every device), whichever of the two names sorts first; the entry
  // there stays. Then true (twin_aside_); false when no such entry is there
  // or the copy could not be made.
  bool PlaceBesideCaseTwin(const std::string& rel, const std::string& path);
  // Whether what a look-up of path finds is another entry, one name with
  // it on a file system that folds case, so that nothing is there under
  // path itself (nor may be deleted through it).
  bool OnlyACaseTwinAt(const std::string& path) const;
  // Keeps under a conflict name beside path the local file that was written
  // while it was replaced and now lies at rel (tree-relative); true when it
  // was moved there.
  bool KeepDisplaced(const std::string& rel, const std::string& path);
  // Removes the emptied in-flight folder a kept file at rel was taken from.
  void RemoveEmptiedInFlightFolder(const std::string& rel);
  // True when the folder at path is closed on disk (mode 000, its user's
  // doing) and mode would open it: it is left closed. Its row takes the
  // mode all the same, as the scan leaves a passing 000 to the row; the
  // user's next mode there goes out as a change.
  bool KeepsClosedFolder(const std::string& path, int32_t mode);
  bool SetRemoteMeta(const std::string& path);
  // Gives the file or folder at path (tree-relative) the mode. A file
  // system that keeps no modes (a memory card's: it refuses the change) is
  // no failure: the row keeps the version's mode all the same; such a
  // root's modes are never read as changes (RootModes).
  bool SetMode(const std::string& path, int32_t mode);
  bool CreateRemoteDirectory(const std::string& path);
  bool DeleteLocalFile(const std::string& path);
  // *not_empty (when given) tells whether the folder failed for what it
  // still holds.
  bool DeleteLocalDirectory(const std::string& path, bool* not_empty = nullptr);
  // The removal of a folder that still holds something no row here
  // describes as there (a link, a file not indexed yet) turns into keeping
  // it: true when this operation may do so, and the row change then keeps
  // the folder with a clock newer than the removal. A folder that holds only
  // what rows describe (a file still to be moved out in this sync) is not
  // kept: its removal is tried again.
  bool KeepFolderAgainstRemoval();
  bool MergeMeta(const std::string& path);
  bool MoveLocalAside();
  // The mode two folders changed apart agree on: the stricter of the two
  // (the permission bits both allow), the owner still able to list and
  // enter it, the same on every device. A folder made private on one device
  // stays private.
  int32_t MergedFolderMode() const;
  // Whether the local file is gone from the path when this part runs: it
  // was moved aside by the part this one requires (set_target_moved_aside),
  // unless that part found the version already kept as a copy.
  bool TargetMovedAside() const;
  bool MoveRemoteAside();

  // tmp_path_ as a path relative to the tree root; false (logged) when it
  // does not lie below the root.
  bool TmpRelative(std::string* out) const;
  // Notes the change stamp of the file just moved into place (placed, as
  // read through its folder right after the move) when it is the source's
  // version (its length and time), so that the row written with
  // it describes the file as a scan would: the watcher then finds nothing
  // to record for what the sync placed. A file that is already another by
  // then, or whose stamp could be shared by a change made in the same tick
  // as the move (no change_ns), gets kUnsettledStamp: the watcher reads it
  // again, its content included.
  void NotePlaced(const OsFileStat& placed);

  // What a conflict row needs: few operations are conflicts, so it stands
  // apart from the operation, made when the row change is appended.
  struct ConflictAside {
    // The path, and the row that held it when appended (id -1: none).
    std::string path;
    int32_t row_id = -1;
    int64_t row_usn = -1;
    // The version set aside is one this tree already holds under the
    // conflict path, as the row there describes it.
    bool reuse = false;
    std::unique_ptr<FileStat> expected;
  };
  // The conflict state, made on first use; Conflict() const reads it, or
  // the state of no conflict when there is none.
  ConflictAside& MutableConflict();
  const ConflictAside& Conflict() const;

  // Members are ordered by size: a large pull holds one operation per file
  // until its walk ends.
  const char* class_name_;
  int32_t mask_;
  SyncRowChange row_;
  SyncDiskStep disk_;
  int32_t change_floor_ = -1;
  bool target_moved_aside_ = false;
  bool tmp_stamped_ = false;
  bool applied_ = false;
  bool count_as_change_ = false;
  std::string case_of_;
  // The folder to remove was kept (KeepFolderAgainstRemoval).
  bool kept_folder_ = false;
  // The new file was kept as a copy beside a name differing only in case
  // (PlaceBesideCaseTwin): the row at its path says it removed here.
  bool twin_aside_ = false;
  // Where the steps ahead of Evaluate stand (see CanStepAhead).
  enum Ahead : uint8_t { kNotAhead, kRowChecked, kAheadDone, kAheadFailed };
  Ahead ahead_ = kNotAhead;
  std::function<void()> ahead_wait_;
  const FileStat* target_ = nullptr;
  const FileStat* source_ = nullptr;
  PlacedRows* placed_ = nullptr;
  std::unique_ptr<FileStat> own_target_;
  std::unique_ptr<FileStat> own_source_;
  std::unique_ptr<std::string> fetch_path_;
  std::unique_ptr<SyncFile> then_;
  const FileStat* tmp_expected_ = nullptr;
  // What the check before a replacing disk step saw of the file there,
  // until that step holds the file to it.
  std::unique_ptr<OsFileStat> checked_;
  // The change stamp of the file this operation placed (0: none).
  int64_t placed_change_ns_ = 0;
  int64_t placed_inode_ = 0;
  // Its modification time as the disk shows it (coarser on some disks).
  int64_t placed_mtime_ = 0;
  // The row operation appended last, until NotePlacedWritten reads it.
  const ContentOperation* row_op_ = nullptr;
  const SyncFile* only_after_ = nullptr;
  const SyncFile* requires_ = nullptr;
  std::unique_ptr<ConflictAside> conflict_;
  // Shared with the other operations of the pair (see SetTreeRoot).
  std::shared_ptr<const std::string> tree_root_;
  std::shared_ptr<const Uri> tree_uri_;
  std::string tmp_path_;
};

// Intermediate bases: the row change is fixed, the leaf gives the disk step.
class SyncFileInsert : public SyncFile {
 public:
  SyncFileInsert(int32_t mask, const char* name, SyncDiskStep disk)
      : SyncFile(mask, name, SYNC_ROW_INSERT, disk) {}
};
class SyncFileUpdate : public SyncFile {
 public:
  SyncFileUpdate(int32_t mask, const char* name, SyncDiskStep disk)
      : SyncFile(mask, name, SYNC_ROW_UPDATE, disk) {}
};
class SyncFileUpdateVclock : public SyncFile {
 public:
  SyncFileUpdateVclock(int32_t mask, const char* name)
      : SyncFile(mask, name, SYNC_ROW_MERGE_CLOCK, SYNC_DISK_NONE) {}
};

// Leaf classes, named target kind first (Fr removed file, Fn file, Dr
// removed folder, Dn folder), then the source kind.
#define YT_SYNC_FILE_LEAF(cls, base, mask, disk)              \
  class cls : public base {                                  \
   public:                                                   \
    cls() : base(mask, #cls, disk) {}                        \
                                                             \
   protected:                                                \
    cls(int32_t m, const char* name) : base(m, name, disk) {} \
  };
#define YT_SYNC_FILE_VCLOCK(cls, mask)                   \
  class cls : public SyncFileUpdateVclock {              \
   public:                                               \
    cls() : SyncFileUpdateVclock(mask, #cls) {}          \
                                                         \
   protected:                                            \
    cls(int32_t m, const char* name) : SyncFileUpdateVclock(m, name) {} \
  };
#define YT_SYNC_FILE_DERIVED(cls, base, mask) \
  class cls : public base {                   \
   public:                                    \
    cls() : base(mask, #cls) {}               \
  };

YT_SYNC_FILE_LEAF(SyncFileFrInsert, SyncFileInsert, 0, SYNC_DISK_NONE)
YT_SYNC_FILE_LEAF(SyncFileFnInsertMeta, SyncFileInsert, 1, SYNC_DISK_META)
YT_SYNC_FILE_LEAF(SyncFileDrInsert, SyncFileInsert, 2, SYNC_DISK_NONE)
YT_SYNC_FILE_LEAF(SyncFileDnInsert, SyncFileInsert, 3, SYNC_DISK_MKDIR)
YT_SYNC_FILE_LEAF(SyncFileFnInsertData, SyncFileInsert, 65, SYNC_DISK_DATA)
YT_SYNC_FILE_LEAF(SyncFileFrFrUpdate, SyncFileUpdate, 16, SYNC_DISK_NONE)
YT_SYNC_FILE_LEAF(SyncFileFrFnUpdateMeta, SyncFileUpdate, 17, SYNC_DISK_META)
YT_SYNC_FILE_LEAF(SyncFileFrDrUpdate, SyncFileUpdate, 18, SYNC_DISK_NONE)
YT_SYNC_FILE_LEAF(SyncFileFrDnUpdate, SyncFileUpdate, 19, SYNC_DISK_MKDIR)
YT_SYNC_FILE_LEAF(SyncFileFnFrUpdate, SyncFileUpdate, 20, SYNC_DISK_RM_FILE)
YT_SYNC_FILE_DERIVED(SyncFileFnFnUpdateMeta, SyncFileFrFnUpdateMeta, 21)
YT_SYNC_FILE_DERIVED(SyncFileFnDrUpdate, SyncFileFnFrUpdate, 22)
YT_SYNC_FILE_LEAF(SyncFileFnDnUpdate, SyncFileUpdate, 23, SYNC_DISK_RM_FILE_MKDIR)
YT_SYNC_FILE_LEAF(SyncFileDrFrUpdate, SyncFileUpdate, 24, SYNC_DISK_NONE)
YT_SYNC_FILE_DERIVED(SyncFileDrFnUpdateMeta, SyncFileFrFnUpdateMeta, 25)
YT_SYNC_FILE_LEAF(SyncFileDrDrUpdate, SyncFileUpdate, 26, SYNC_DISK_NONE)
YT_SYNC_FILE_DERIVED(SyncFileDrDnUpdate, SyncFileFrDnUpdate, 27)
YT_SYNC_FILE_LEAF(SyncFileDnFrUpdate, SyncFileUpdate, 28, SYNC_DISK_RM_DIR)
YT_SYNC_FILE_DERIVED(SyncFileDnDrUpdate, SyncFileDnFrUpdate, 30)
YT_SYNC_FILE_LEAF(SyncFileDnDnUpdate, SyncFileUpdate, 31, SYNC_DISK_FOLDER_MODE)
YT_SYNC_FILE_LEAF(SyncFileFrFnUpdateData, SyncFileUpdate, 81, SYNC_DISK_DATA)
// The old file is replaced in one rename; it is not deleted first.
YT_SYNC_FILE_LEAF(SyncFileFnFnUpdateData, SyncFileUpdate, 85, SYNC_DISK_DATA)
YT_SYNC_FILE_DERIVED(SyncFileDrFnUpdateData, SyncFileFrFnUpdateData, 89)
YT_SYNC_FILE_LEAF(SyncFileDnFnUpdate, SyncFileUpdate, 93, SYNC_DISK_RM_DIR_DATA)
YT_SYNC_FILE_VCLOCK(SyncFileFrFrConflict, 32)
YT_SYNC_FILE_VCLOCK(SyncFileFrDrConflict, 34)
YT_SYNC_FILE_DERIVED(SyncFileFrDnConflict, SyncFileFrDnUpdate, 35)
YT_SYNC_FILE_VCLOCK(SyncFileFnFrConflict, 36)
YT_SYNC_FILE_VCLOCK(SyncFileFnDrConflict, 38)
YT_SYNC_FILE_VCLOCK(SyncFileDrFrConflict, 40)
YT_SYNC_FILE_VCLOCK(SyncFileDrDrConflict, 42)
YT_SYNC_FILE_DERIVED(SyncFileDrDnConflict, SyncFileFrDnUpdate, 43)
YT_SYNC_FILE_VCLOCK(SyncFileDnFrConflict, 44)
YT_SYNC_FILE_VCLOCK(SyncFileDnDrConflict, 46)
// Two folders whose modes changed apart: both devices take the OR of the two
// modes, as for two files of the same content, so that they agree.
class SyncFileDnDnConflict : public SyncFile {
 public:
  SyncFileDnDnConflict()
      : SyncFile(47, "SyncFileDnDnConflict", SYNC_ROW_MERGE_META, SYNC_DISK_FOLDER_MODE) {}
};
YT_SYNC_FILE_DERIVED(SyncFileFrFnConflict, SyncFileFrFnUpdateData, 97)
YT_SYNC_FILE_DERIVED(SyncFileDrFnConflict, SyncFileFrFnUpdateData, 105)

// Two normal files with the same content: one file with the merged meta.
class SyncFileFnFnConflictMeta : public SyncFile {
 public:
  SyncFileFnFnConflictMeta()
      : SyncFile(37, "SyncFileFnFnConflictMeta", SYNC_ROW_MERGE_META, SYNC_DISK_MERGE_META) {}
};

// Parts of the composites.
class SyncFileFnFnConflictDataMvLocalOnLocal : public SyncFile {
 public:
  SyncFileFnFnConflictDataMvLocalOnLocal(int32_t mask = 101,
                                         const char* name = "SyncFileFnFnConflictDataMvLocalOnLocal")
      : SyncFile(mask, name, SYNC_ROW_CONFLICT, SYNC_DISK_MOVE_LOCAL_ASIDE) {}
};
class SyncFileFnFnConflictDataMvLocalOnRemote : public SyncFileUpdate {
 public:
  SyncFileFnFnConflictDataMvLocalOnRemote()
      : SyncFileUpdate(101, "SyncFileFnFnConflictDataMvLocalOnRemote", SYNC_DISK_DATA) {}
};
YT_SYNC_FILE_VCLOCK(SyncFileFnFnConflictDataMvRemoteOnLocal, 101)
class SyncFileFnFnConflictDataMvRemoteOnRemote : public SyncFile {
 public:
  SyncFileFnFnConflictDataMvRemoteOnRemote(
      int32_t mask = 101, const char* name = "SyncFileFnFnConflictDataMvRemoteOnRemote")
      : SyncFile(mask, name, SYNC_ROW_CONFLICT, SYNC_DISK_MOVE_REMOTE_ASIDE) {}
};
class SyncFileFnDnConflictOnLocal : public SyncFileFnFnConflictDataMvLocalOnLocal {
 public:
  SyncFileFnDnConflictOnLocal()
      : SyncFileFnFnConflictDataMvLocalOnLocal(39, "SyncFileFnDnConflictOnLocal") {}
};
class SyncFileFnDnConflictOnRemote : public SyncFileFrDnUpdate {
 public:
  SyncFileFnDnConflictOnRemote() : SyncFileFrDnUpdate(39, "SyncFileFnDnConflictOnRemote") {}
};
YT_SYNC_FILE_VCLOCK(SyncFileDnFnConflictOnLocal, 109)
class SyncFileDnFnConflictOnRemote : public SyncFileFnFnConflictDataMvRemoteOnRemote {
 public:
  SyncFileDnFnConflictOnRemote()
      : SyncFileFnFnConflictDataMvRemoteOnRemote(109, "SyncFileDnFnConflictOnRemote") {}
};

#undef YT_SYNC_FILE_LEAF
#undef YT_SYNC_FILE_VCLOCK
#undef YT_SYNC_FILE_DERIVED

// Two operations that act as one: the OnLocal part deals with the local
// (target) file and its row, the OnRemote part with the remote version.
// Their rows are queued OnLocal first. A composite is never itself the
// condition of an operation.
class SyncFileComposite : public SyncFile {
 public:
  // remote_first: the remote version is stored aside, and its part is queued
  // first; the local part then only merges the clock, and only when the
  // remote version was kept. Otherwise the local part (which moves the
  // local file aside) is queued first and the remote part requires it.
  SyncFileComposite(int32_t mask, const char* name, SyncFile* on_local, SyncFile* on_remote,
                    bool remote_first = false);
  void AppendOperation(OperationList* list, const char* tmp_dir) override;
  void SetTarget(const FileStat* target) override;
  void SetSource(const FileStat* source) override;
  void SetTreeRoot(const std::string& root) override;
  void SetTreeUri(const Uri& uri) override;
  SyncFile* on_local() const { return on_local_.get(); }
  SyncFile* on_remote() const { return on_remote_.get(); }

 private:
  std::unique_ptr<SyncFile> on_local_;
  std::unique_ptr<SyncFile> on_remote_;
  bool remote_first_;
};

// A local file against a remote folder: the file is moved aside and the
// folder created.
class SyncFileFnDnConflict : public SyncFileComposite {
 public:
  SyncFileFnDnConflict();
};
// Two files with different content, the local one moved aside.
class SyncFileFnFnConflictDataMvLocal : public SyncFileComposite {
 public:
  SyncFileFnFnConflictDataMvLocal();
};
// Two files with different content, the remote one stored aside.
class SyncFileFnFnConflictDataMvRemote : public SyncFileComposite {
 public:
  SyncFileFnFnConflictDataMvRemote();
};
// A local folder against a remote file: the folder stays, the remote file is
// stored under a conflict name.
class SyncFileDnFnConflict : public SyncFileComposite {
 public:
  SyncFileDnFnConflict();
};

// The removal half of a rename: the old path's row takes the removed state;
// the file itself is moved by the other half.
class SyncFileFnFrUpdateRenameFrom : public SyncFileUpdate {
 public:
  explicit SyncFileFnFrUpdateRenameFrom(const SyncFile& removal);
};

// Marks each new folder of news whose removal in removals (the same sync)
// is of a folder that differs from it only in case
// (SyncFile::set_case_of): the other device renamed that folder so. The
// two lists may be one.
void NoteFoldersRenamedInCase(const std::vector<std::unique_ptr<SyncFile>>& removals,
                              const std::vector<std::unique_ptr<SyncFile>>& news);

// A rename pair: the existing local file at the old path plays the part of
// the downloaded data of the insertion at the new path.
class SyncFileRename : public SyncFile {
 public:
  // Takes both.
  SyncFileRename(SyncFile* from, SyncFile* to);
  void AppendOperation(OperationList* list, const char* tmp_dir) override;
  void SetTreeRoot(const std::string& root) override;
  SyncFile* from() const { return from_.get(); }
  SyncFile* to() const { return to_.get(); }
  // The checker may replace or drop a half.
  std::unique_ptr<SyncFile>* mutable_from() { return &from_; }
  std::unique_ptr<SyncFile>* mutable_to() { return &to_; }
  // The pair is a move of a local version that exists nowhere else: when
  // it cannot be made as a whole, neither half is carried out on its own
  // (the removal half alone would delete it).
  void set_whole_only() { whole_only_ = true; }
  bool whole_only() const { return whole_only_; }

 private:
  std::unique_ptr<SyncFile> from_;
  std::unique_ptr<SyncFile> to_;
  bool whole_only_ = false;
};

// How the local record of a path stands to the remote one: the order of
// their clocks (VClockOrder), except that equal clocks over different states
// (kind, status, or the content of a normal file) are concurrent: two
// devices that both changed the path never take each other's version as
// the one they already hold.
int32_t CompareVersions(const FileStat& local, const FileStat& remote);

// Whether, in a content conflict of two normal files, the local version
// keeps the path and the remote one is stored under a conflict name. The
// rule reads only the two contents, so every device that meets the same
// pair chooses alike, whichever side it is on and whatever the clocks grew
// to by earlier merges: the version with the larger sha1 keeps the path.
// Among several versions met in any order the same one ends at the path:
// a version set aside is never chosen for it later.
bool LocalVersionKeepsPath(const FileStat& local, const FileStat& remote);

// The operation for a mask, owned by the caller; null (logged as
// "Invalid SyncMask(%x)") for a mask without one. For a content conflict of
// two normal files (101) local and remote choose by LocalVersionKeepsPath
// which one is moved aside (null records: the local one); other masks do
// not read them.
SyncFile* NewSyncFile(int32_t mask, const FileStat* local, const FileStat* remote);
// Whether NewSyncFile knows the mask.
bool IsSyncFileMask(int32_t mask);

// Moves the local file at path to its first free conflict name (never over
// an existing entry). Logged; false on failure.
bool RenameLocalFileToConflict(const std::string& tree_root, const std::string& path);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_SYNC_FILE_H_
