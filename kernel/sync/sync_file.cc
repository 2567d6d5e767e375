#include "kernel/sync/sync_file.h"

#include <errno.h>
#include <inttypes.h>
#include <strings.h>

#include <map>

#include "kernel/database/content_resolver.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/status/case_twins.h"
#include "kernel/sync/placed_files.h"
#include "kernel/sync/placed_rows.h"
#include "kernel/sync/sync_file_checker.h"
#include "kernel/sync/sync_mask.h"
#include "kernel/values/sync_util.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/sync/tree_disk.h"
#include "kernel/values/tree_path.h"
#include "kernel/sync/usn.h"

namespace yt {

namespace {

bool IsNormalFileRecord(const FileStat* f) {
  return f != nullptr && f->status == FILE_STATUS_NORMAL && f->type == FILE_TYPE_REGULAR;
}

// The mode written to disk and into the row for a record of another tree.
int32_t LocalMode(const FileStat& f) {
  return MaskPeerMode(f.unix_attr, f.type == FILE_TYPE_DIRECTORY);
}

void PutClock(ContentValues* v, const VClock& clock) {
  v->PutInt("local_vclock", clock.Get(0));
  if (clock.count() > 1) {
    v->PutBlob("remote_vclock", clock.RemoteData(), static_cast<int32_t>(clock.RemoteSize()),
               true);
  }
}

void PutMeta(ContentValues* v, const FileStat& f) {
  v->PutInt("type", f.type);
  v->PutInt("status", f.status);
  v->PutInt64("mtime", f.mtime);
  v->PutInt64("length", f.length);
  v->PutStdString("sha1", f.sha1, true);
  v->PutInt("unix_attr", LocalMode(f));
  v->PutInt("win_attr", f.win_attr);
  v->PutInt("android_attr", f.android_attr);
}

// The clock of a record, or for a row read without its clock, local_vclock.
VClock ClockOf(const FileStat& f) {
  if (!f.vclock.empty()) return f.vclock;
  VClock c;
  c.Set(0, f.local_vclock);
  return c;
}

bool RowExists(const Uri& uri, const Selection& sel) {
  const char* cols[] = {"id"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(uri, cols, 1, &sel, nullptr);
  return c->MoveToNext();
}

bool RowById(const Uri& uri, int32_t id, int64_t usn) {
  Selection sel("%s = ? AND %s = ?", "id", "usn");
  sel.BindInt(id).BindInt64(usn);
  return RowExists(uri, sel);
}

bool RowAtPath(const Uri& uri, const std::string& path) {
  Selection sel("%s = ?", "path");
  sel.BindString(path);
  return RowExists(uri, sel);
}

}  // namespace

SyncFile::SyncFile(int32_t mask, const char* class_name, SyncRowChange row, SyncDiskStep disk)
    : class_name_(class_name), mask_(mask), row_(row), disk_(disk) {}

SyncFile::~SyncFile() {}

SyncFile::ConflictAside& SyncFile::MutableConflict() {
  if (conflict_ == nullptr) conflict_.reset(new ConflictAside);
  return *conflict_;
}

const SyncFile::ConflictAside& SyncFile::Conflict() const {
  static const ConflictAside kNone;
  return conflict_ != nullptr ? *conflict_ : kNone;
}

void SyncFile::SetTarget(const FileStat* target) { target_ = target; }
void SyncFile::SetSource(const FileStat* source) { source_ = source; }
// The operations of one pair share their root and table uri: each setter
// hands out the text this thread made last when it is the same, so a sync
// of many files keeps one copy of each rather than one per operation.
void SyncFile::SetTreeRoot(const std::string& root) {
  thread_local std::shared_ptr<const std::string> last;
  std::string trimmed = root;
  TrimTreeRootSlash(&trimmed);
  if (!last || *last != trimmed) last = std::make_shared<const std::string>(std::move(trimmed));
  tree_root_ = last;
}
void SyncFile::SetTreeUri(const Uri& uri) {
  thread_local std::shared_ptr<const Uri> last;
  if (!last || last->ToString() != uri.ToString()) last = std::make_shared<const Uri>(uri);
  tree_uri_ = last;
}
const std::string& SyncFile::TreeRoot() const {
  static const std::string kNone;
  return tree_root_ ? *tree_root_ : kNone;
}
const Uri& SyncFile::TreeUri() const {
  static const Uri kNone("", "", "");
  return tree_uri_ ? *tree_uri_ : kNone;
}
void SyncFile::SetTmpPath(const std::string& path) { tmp_path_ = path; }

const char* SyncFile::GetPath() const {
  if (target_ != nullptr) return target_->GetPath();
  if (source_ != nullptr) return source_->GetPath();
  return "";
}

FileStat* SyncFile::MutableTarget() {
  if (target_ == nullptr) return nullptr;
  if (own_target_.get() != target_) {
    own_target_.reset(new FileStat(*target_));
    SetTarget(own_target_.get());
  }
  return own_target_.get();
}

void SyncFile::AdoptSource(std::unique_ptr<FileStat> record) {
  own_source_ = std::move(record);
  SetSource(own_source_.get());
}

std::unique_ptr<FileStat> SyncFile::ReleaseOwnSource() {
  if (own_source_ == nullptr || own_source_.get() != source_) return nullptr;
  return std::move(own_source_);
}

const std::string& SyncFile::FetchPath() const {
  static const std::string kNone;
  if (fetch_path_ != nullptr) return *fetch_path_;
  return source_ != nullptr ? source_->path : kNone;
}

void SyncFile::SetTargetCopy(const FileStat& record) {
  own_target_.reset(new FileStat(record));
  SetTarget(own_target_.get());
}

SyncFile* SyncFile::NewRenameFrom() const { return new SyncFileFnFrUpdateRenameFrom(*this); }

void SyncFile::AppendOperation(OperationList* list, const char* tmp_dir) {
  if (tmp_dir != nullptr && source_ != nullptr) tmp_path_ = std::string(tmp_dir) + FetchPath();
  switch (row_) {
    case SYNC_ROW_INSERT:
      AppendInsert(list);
      break;
    case SYNC_ROW_UPDATE:
      AppendUpdate(list, true, false);
      break;
    case SYNC_ROW_MERGE_CLOCK:
      AppendUpdate(list, false, false);
      break;
    case SYNC_ROW_MERGE_META:
      AppendUpdate(list, false, true);
      break;
    case SYNC_ROW_CONFLICT: {
      // OnLocal parts move the target aside, OnRemote parts the source.
      const FileStat* moving = disk_ == SYNC_DISK_MOVE_LOCAL_ASIDE ? target_ : source_;
      if (moving == nullptr) {
        YT_LOGE("%s(%s) without a record to move aside", class_name_, GetPath());
        return;
      }
      AppendConflictRow(list, *moving);
      break;
    }
  }
  if (then_ != nullptr) {
    then_->set_only_after(this);
    then_->AppendOperation(list, nullptr);
  }
}

void SyncFile::AppendInsert(OperationList* list) {
  if (source_ == nullptr) return;
  InsertOperation* op = list->NewInsertOperation(TreeUri(), 1);
  op->SetCondition(this, false);
  row_op_ = op;
  ContentValues* v = op->GetContentValues();
  PutMeta(v, *source_);
  PutClock(v, ClockOf(*source_));
  v->PutStdString("path", source_->path, true);
}

void SyncFile::AppendUpdate(OperationList* list, bool meta, bool merge_meta) {
  if (target_ == nullptr || source_ == nullptr) {
    YT_LOGE("%s(%s) without a target row", class_name_, GetPath());
    return;
  }
  UpdateOperation* op = list->NewUpdateOperation(TreeUri(), "%s = %d AND %s = %" PRId64, "id",
                                                 target_->id, "usn", target_->usn);
  op->SetCondition(this, false);
  row_op_ = op;
  ContentValues* v = op->GetContentValues();
  if (meta) PutMeta(v, *source_);
  if (merge_meta && target_->type == FILE_TYPE_DIRECTORY) {
    v->PutInt("unix_attr", MergedFolderMode());
  } else if (merge_meta) {
    v->PutInt64("mtime", source_->mtime >= target_->mtime ? source_->mtime : target_->mtime);
    v->PutInt("unix_attr", MaskPeerMode(target_->unix_attr | source_->unix_attr, false));
    v->PutInt("win_attr", target_->win_attr | source_->win_attr);
    v->PutInt("android_attr", target_->android_attr | source_->android_attr);
  }
  VClock clock = ClockOf(*source_);
  clock.Merge(ClockOf(*target_));
  if (count_as_change_) {
    clock.Set(0, CounterAbove(clock.Get(0), change_floor_ >= 0 ? change_floor_
                                                               : HighestTreeCounter(TreeUri())));
  }
  PutClock(v, clock);
}

namespace {

// How many names are looked at for the copy of a version before the first
// free conflict name is taken.
constexpr int kConflictNameTries = 1000;

}  // namespace

void SyncFile::AppendConflictRow(OperationList* list, const FileStat& moving) {
  ConflictAside& conflict = MutableConflict();
  conflict.reuse = false;
  // The copy takes the name its version gives it (ConflictPathForVersion),
  // so that every device that sets the same version aside makes the same
  // copy. The version may already be held there (it reached this device
  // from another one, or this device set it aside before): that copy is
  // kept as it is and no second one is made. A local file over which the
  // remote data is written may then be replaced, since its bytes are kept
  // in that copy, as its row says.
  const bool may_reuse = disk_ == SYNC_DISK_MOVE_REMOTE_ASIDE || mask_ == 101;
  for (int k = 0;; ++k) {
    if (k == kConflictNameTries) {
      GenConflictPath(&conflict.path, TreeRoot(), moving.path);
      break;
    }
    conflict.path = ConflictPathForVersion(moving.path, moving.sha1, k);
    if (conflict.path == moving.path) continue;
    OsFileStat st;
    if (OsStatBeneath(TreeRoot(), conflict.path, &st) == 2) break;
    if (!may_reuse) continue;
    FileStat held;
    if (ReadFileRowAt(TreeUri(), conflict.path, &held) && IsNormalFileRecord(&held) &&
        IsNormalFileRecord(&moving) && held.sha1 == moving.sha1 &&
        IsFileConsistent(TreeRoot(), conflict.path, &held)) {
      conflict.reuse = true;
      break;
    }
  }
  FileStat row;
  bool has_row = ReadFileRowAt(TreeUri(), conflict.path, &row);
  conflict.expected.reset(conflict.reuse ? new FileStat(row) : nullptr);
  // A new copy starts a history of its own under its name: a fresh change
  // of this tree, newer than whatever the row there said before and than
  // every counter this tree gave (HighestTreeCounter), as a scan's change
  // is. It never takes a clock from the file's history, which could make it
  // look newer than another version that another device set aside under
  // the same name.
  ContentOperation* op;
  ContentValues* v;
  if (has_row) {
    conflict.row_id = row.id;
    conflict.row_usn = row.usn;
    UpdateOperation* up = list->NewUpdateOperation(
        TreeUri(), "%s = %d AND %s = %" PRId64, "id", conflict.row_id, "usn", conflict.row_usn);
    v = up->GetContentValues();
    if (conflict.reuse) {
      // The copy already held stays as it is, clock and all.
      v->PutInt("local_vclock", row.local_vclock);
    } else {
      PutMeta(v, moving);
      v->PutInt("local_vclock", CounterAbove(row.local_vclock, HighestTreeCounter(TreeUri())));
    }
    op = up;
  } else {
    conflict.row_id = -1;
    conflict.row_usn = -1;
    InsertOperation* ins = list->NewInsertOperation(TreeUri(), 1);
    v = ins->GetContentValues();
    PutMeta(v, moving);
    v->PutStdString("path", conflict.path, true);
    v->PutInt("local_vclock", CounterAbove(0, HighestTreeCounter(TreeUri())));
    op = ins;
  }
  op->SetCondition(this, false);
  // The moved record keeps its own modification time and content, whichever
  // side it came from.
  if (disk_ == SYNC_DISK_MOVE_LOCAL_ASIDE && !conflict.reuse) {
    v->PutInt("unix_attr", moving.unix_attr);
  }
}

bool SyncFile::CanStepAhead() const {
  return row_ == SYNC_ROW_INSERT && disk_ == SYNC_DISK_DATA && requires_ == nullptr &&
         only_after_ == nullptr && tmp_expected_ == nullptr && target_ == nullptr &&
         !target_moved_aside_;
}

void SyncFile::CheckRowAhead() { ahead_ = RowStillAsDecided() ? kRowChecked : kAheadFailed; }

void SyncFile::StepDiskAhead() {
  if (ahead_ != kRowChecked) return;
  ahead_ = CheckAndStepDisk() ? kAheadDone : kAheadFailed;
}

bool SyncFile::CheckAndStepDisk() {
  if (!DiskStillAsDecided()) return false;
  placed_change_ns_ = 0;
  kept_folder_ = false;
  twin_aside_ = false;
  return DiskStep();
}

bool SyncFile::Evaluate(ContentOperation* operation) {
  applied_ = false;
  if (ahead_wait_) {
    ahead_wait_();
    ahead_wait_ = nullptr;
  }
  const Ahead ahead = ahead_;
  ahead_ = kNotAhead;
  if (ahead == kAheadFailed || ahead == kRowChecked) return false;
  if (ahead == kNotAhead) {
    if (requires_ != nullptr && !requires_->applied()) {
      YT_LOGI("%s(%s) skipped : its other part was not applied", class_name_, GetPath());
      return false;
    }
    if (only_after_ != nullptr && !only_after_->applied()) {
      YT_LOGI("%s(%s) skipped : its other half was not applied", class_name_, GetPath());
      return false;
    }
    if (!RowStillAsDecided() || !CheckAndStepDisk()) return false;
  }
  ContentValues* v = operation->GetContentValues();
  if (v != nullptr && kept_folder_) {
    // The folder stays as this tree's row describes it, and the row stands
    // newer than the removal, so that the other devices take the folder
    // back rather than each side holding its own state for ever.
    PutMeta(v, *target_);
    v->PutInt("unix_attr", target_->unix_attr);
    PutClockAsChange(v);
  }
  if (v != nullptr && twin_aside_) {
    // The other devices then hold the version under the copy's name too.
    v->PutInt("status", FILE_STATUS_REMOVED);
    PutClockAsChange(v);
  }
  if (v != nullptr) {
    const int64_t usn = NextUsn();
    v->PutInt64("usn", usn);
    if (placed_ != nullptr && !kept_folder_ && !twin_aside_ && !count_as_change_ &&
        (row_ == SYNC_ROW_INSERT || (row_ == SYNC_ROW_UPDATE && (mask_ & SYNC_MASK_DATA)))) {
      placed_->Note(usn);
    }
  }
  if (v != nullptr && placed_change_ns_ > 0 &&
      (row_ == SYNC_ROW_INSERT || row_ == SYNC_ROW_UPDATE)) {
    v->PutInt64("change_time", placed_change_ns_);
    v->PutInt64("inode", placed_inode_);
  }
  applied_ = true;
  return true;
}

void SyncFile::PutClockAsChange(ContentValues* v) const {
  VClock clock = ClockOf(*source_);
  if (target_ != nullptr) clock.Merge(ClockOf(*target_));
  clock.Set(0, CounterAbove(clock.Get(0), HighestTreeCounter(TreeUri())));
  PutClock(v, clock);
}

bool SyncFile::RowStillAsDecided() {
  const ConflictAside& conflict = Conflict();
  const std::string path = GetPath();
  bool target_row = row_ != SYNC_ROW_INSERT &&
                    (row_ != SYNC_ROW_CONFLICT || disk_ == SYNC_DISK_MOVE_LOCAL_ASIDE);
  if (row_ == SYNC_ROW_INSERT && RowAtPath(TreeUri(), path)) {
    YT_LOGI("%s(%s) skipped : a row appeared at the path", class_name_, path.c_str());
    return false;
  }
  if (target_row) {
    if (target_ == nullptr || !RowById(TreeUri(), target_->id, target_->usn)) {
      YT_LOGI("%s(%s) skipped : the row changed since the decision", class_name_, path.c_str());
      return false;
    }
  }
  if (row_ == SYNC_ROW_CONFLICT) {
    bool same = conflict.row_id < 0 ? !RowAtPath(TreeUri(), conflict.path)
                                    : RowById(TreeUri(), conflict.row_id, conflict.row_usn);
    if (!same) {
      YT_LOGI("%s(%s) skipped : the row of (%s) changed", class_name_, path.c_str(),
              conflict.path.c_str());
      return false;
    }
  }
  return true;
}

bool SyncFile::DiskStillAsDecided() {
  const ConflictAside& conflict = Conflict();
  const std::string path = GetPath();
  if (!IsSafeTreePath(path) ||
      (row_ == SYNC_ROW_CONFLICT && !IsSafeTreePath(conflict.path))) {
    YT_LOGE("%s refuses the path (%s)", class_name_, path.c_str());
    return false;
  }
  const FileStat* expected = TargetMovedAside() ? nullptr : target_;
  switch (disk_) {
    case SYNC_DISK_NONE:
    case SYNC_DISK_MOVE_REMOTE_ASIDE:
      // Nothing at the path changes; the aside name is taken only when free.
      return true;
    case SYNC_DISK_MKDIR: {
      // A folder that is already there is kept as it is.
      if (expected == nullptr || expected->status != FILE_STATUS_NORMAL) {
        OsFileStat st;
        int r = OsStatBeneath(TreeRoot(), path, &st);
        if (r == 0 && st.type == OS_FILE_DIRECTORY && !OsNameAsWritten(TreeRoot(), path) &&
            (case_of_.empty() || !OsNameAsWritten(TreeRoot(), case_of_))) {
          // Another folder, one name with it on a file system that folds
          // case: this one waits rather than take its place.
          YT_LOGW("%s(%s) waits: a folder that differs only in case is there, on a file "
                  "system where such names are one name",
                  class_name_, path.c_str());
          CaseTwins::Note(TreeRoot(), path);
          return false;
        }
        if (r == 2 || (r == 0 && st.type == OS_FILE_DIRECTORY)) return true;
      }
      return IsFileConsistent(TreeRoot(), path, expected);
    }
    case SYNC_DISK_DATA:
      if (tmp_expected_ != nullptr) {
        std::string tmp;
        if (!TmpRelative(&tmp) || !IsFileConsistent(TreeRoot(), tmp, tmp_expected_)) {
          YT_LOGI("%s(%s) skipped : the local file to move changed", class_name_, path.c_str());
          return false;
        }
      }
      // Only a file the row says is there may be replaced, and only as the
      // row describes it; anywhere else nothing may be in the way. What the
      // check saw of it is what the replacing step holds it to.
      if (IsNormalFileRecord(expected)) {
        checked_.reset(new OsFileStat);
        return IsFileConsistent(TreeRoot(), path, expected, nullptr, checked_.get());
      }
      return true;
    case SYNC_DISK_FOLDER_MODE: {
      // Only the mode of a folder at the path changes.
      OsFileStat st;
      return OsStatBeneath(TreeRoot(), path, &st) == 0 && st.type == OS_FILE_DIRECTORY;
    }
    case SYNC_DISK_RM_FILE:
    case SYNC_DISK_RM_DIR:
    case SYNC_DISK_RM_FILE_MKDIR:
    case SYNC_DISK_RM_DIR_DATA: {
      // Already gone is as good as removed.
      OsFileStat st;
      if (OsStatBeneath(TreeRoot(), path, &st) == 2) return true;
      // A file is deleted only while it is still the one the check saw.
      if ((disk_ == SYNC_DISK_RM_FILE || disk_ == SYNC_DISK_RM_FILE_MKDIR) &&
          IsNormalFileRecord(expected)) {
        checked_.reset(new OsFileStat);
        return IsFileConsistent(TreeRoot(), path, expected, nullptr, checked_.get());
      }
      return IsFileConsistent(TreeRoot(), path, expected);
    }
    default:
      return IsFileConsistent(TreeRoot(), path, expected);
  }
}

bool SyncFile::DiskStep() {
  const std::string path = GetPath();
  const std::string full = TreeRoot() + path;
  switch (disk_) {
    case SYNC_DISK_NONE:
      return true;
    case SYNC_DISK_META:
      if (!SetRemoteMeta(path)) {
        YT_LOGE("SetRemoteMeta(%s) fail.", full.c_str());
        return false;
      }
      return true;
    case SYNC_DISK_MKDIR:
      if (!CreateRemoteDirectory(path)) {
        YT_LOGE("CreateRemoteDirectory(%s) fail.", full.c_str());
        return false;
      }
      return true;
    case SYNC_DISK_RM_FILE:
    case SYNC_DISK_RM_FILE_MKDIR:
      if (!DeleteLocalFile(path)) {
        YT_LOGE("DeleteLocalFile(%s) fail.", full.c_str());
        return false;
      }
      if (disk_ == SYNC_DISK_RM_FILE_MKDIR && !CreateRemoteDirectory(path)) {
        YT_LOGE("CreateRemoteDirectory(%s) fail.", full.c_str());
        return false;
      }
      return true;
    case SYNC_DISK_RM_DIR:
    case SYNC_DISK_RM_DIR_DATA: {
      bool not_empty = false;
      if (!DeleteLocalDirectory(path, &not_empty)) {
        if (not_empty && KeepFolderAgainstRemoval()) return true;
        YT_LOGE("DeleteLocalDirectory(%s) fail%s", full.c_str(),
                not_empty ? " : it still holds entries" : ".");
        return false;
      }
      if (disk_ == SYNC_DISK_RM_DIR) return true;
      if (!RenameTempFile(tmp_path_, path, false)) {
        YT_LOGE("RenameTempFile(%s) to (%s) fail.", tmp_path_.c_str(), full.c_str());
        return false;
      }
      return true;
    }
    case SYNC_DISK_DATA: {
      bool replace = !TargetMovedAside() && IsNormalFileRecord(target_);
      if (!RenameTempFile(tmp_path_, path, replace)) {
        YT_LOGE("RenameTempFile(%s) to (%s) fail.", tmp_path_.c_str(), full.c_str());
        return false;
      }
      return true;
    }
    case SYNC_DISK_FOLDER_MODE: {
      // The row takes the other device's mode, or with two changes apart
      // the merged one: the folder on disk too.
      if (source_ == nullptr) return false;
      const int32_t mode = row_ == SYNC_ROW_MERGE_META ? MergedFolderMode() : LocalMode(*source_);
      OsFileStat st;
      if (OsStatBeneath(TreeRoot(), path, &st) == 0 && st.type == OS_FILE_DIRECTORY &&
          st.attr == mode) {
        return true;
      }
      return KeepsClosedFolder(path, mode) || SetMode(path, mode);
    }
    case SYNC_DISK_MERGE_META:
      return MergeMeta(path);
    case SYNC_DISK_MOVE_LOCAL_ASIDE:
      return MoveLocalAside();
    case SYNC_DISK_MOVE_REMOTE_ASIDE:
      return MoveRemoteAside();
  }
  return false;
}

bool SyncFile::TmpRelative(std::string* out) const {
  const std::string& root = TreeRoot();
  if (tmp_path_.size() > root.size() + 1 && tmp_path_.compare(0, root.size(), root) == 0 &&
      tmp_path_[root.size()] == '/') {
    *out = tmp_path_.substr(root.size());
    if (IsTreeDiskPath(*out)) return true;
  }
  YT_LOGE("Temporary file (%s) is not below the tree root (%s)", tmp_path_.c_str(), root.c_str());
  return false;
}

bool SyncFile::TmpMeta(int32_t* mode, int64_t* mtime) const {
  if (source_ == nullptr) return false;
  *mode = LocalMode(*source_);
  *mtime = source_->mtime;
  return true;
}

bool SyncFile::RenameTempFile(const std::string& tmp, const std::string& path, bool replace) {
  std::string rel;
  if (source_ == nullptr || !TmpRelative(&rel)) return false;
  if (tmp_stamped_) {
    // Mode and time were set as the data was written.
  } else if (!SetMode(rel, LocalMode(*source_))) {
    return false;
  }
  if (!tmp_stamped_ && OsSetMtimeBeneath(TreeRoot(), rel, source_->mtime) != 0) {
    YT_LOGE("Set (%s) Mtime fail : %s", tmp.c_str(), OsGetLastErr());
    return false;
  }
  OsFileStat placed;
  if (replace) {
    // The file is replaced only while it is still the one the check saw:
    // an edit made since (even a moment before the step) is never lost.
    std::unique_ptr<OsFileStat> checked = std::move(checked_);
    if (checked == nullptr) {
      YT_LOGE("Rename(%s) to (%s) refused : the file there was not checked", tmp.c_str(),
              (TreeRoot() + path).c_str());
      return false;
    }
    if (OsReplaceFileBeneath(TreeRoot(), rel, path, *checked, &placed) != 0) {
      if (errno == ESTALE) {
        YT_LOGI("File(%s) changed as it was to be replaced: left as it is",
                (TreeRoot() + path).c_str());
        return false;
      }
      if (errno == EBUSY) KeepDisplaced(rel, path);
      YT_LOGE("Rename(%s) to (%s) fail : %s", tmp.c_str(), (TreeRoot() + path).c_str(),
              OsGetLastErr());
      return false;
    }
    NotePlaced(placed);
    return true;
  }
  if (OsRenameBeneath(TreeRoot(), rel, path, false, &placed) != 0) {
    if (errno == EEXIST && PlaceBesideCaseTwin(rel, path)) return true;
    YT_LOGE("Rename(%s) to (%s) fail : %s", tmp.c_str(), (TreeRoot() + path).c_str(),
            OsGetLastErr());
    return false;
  }
  NotePlaced(placed);
  return true;
}

bool SyncFile::PlaceBesideCaseTwin(const std::string& rel, const std::string& path) {
  if (disk_ != SYNC_DISK_DATA || !IsNormalFileRecord(source_)) return false;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  constexpr size_t kMaxNames = 100000;
  std::vector<std::pair<std::string, int32_t>> names;
  if (OsListDirBeneath(TreeRoot(), folder, kMaxNames, &names) != 0) return false;
  const std::string* twin = nullptr;
  for (const auto& n : names) {
    if (n.first == name) return false;
    if (n.first.size() == name.size() && strcasecmp(n.first.c_str(), name.c_str()) == 0) {
      twin = &n.first;
    }
  }
  if (twin == nullptr) return false;
  // Only the disk is asked: the step may run ahead of its row, on a thread
  // that must not wait for the rows' transaction.
  for (int k = 0; k < kConflictNameTries; ++k) {
    const std::string copy = ConflictPathForVersion(path, source_->sha1, k);
    OsFileStat st;
    if (copy == path) continue;
    const int at = OsStatBeneath(TreeRoot(), copy, &st);
    std::string sha1;
    if (at == 0 && st.type == OS_FILE_REGULAR && st.length == source_->length &&
        OsNameAsWritten(TreeRoot(), copy) &&
        FileSha1Beneath(TreeRoot(), copy, &sha1) == ERR_SUCCESS && sha1 == source_->sha1) {
      // This version is kept so already (another device did it, and it
      // came here): the received file goes with the in-flight folder.
      twin_aside_ = true;
      break;
    }
    if (at != 2) continue;
    if (OsRenameBeneath(TreeRoot(), rel, copy, false) != 0) break;
    twin_aside_ = true;
    break;
  }
  if (twin_aside_) {
    YT_LOGW("File(%s) is one name with (%s) on this file system: kept as a copy",
            (TreeRoot() + path).c_str(), twin->c_str());
  }
  return twin_aside_;
}

bool SyncFile::KeepDisplaced(const std::string& rel, const std::string& path) {
  // The local file that was written while it was replaced or deleted lies
  // at rel (where the received version was, or aside), and the path holds
  // another entry: it is kept beside it under a conflict name, which the
  // scan then records.
  std::string aside;
  GenConflictPath(&aside, TreeRoot(), path);
  if (OsRenameBeneath(TreeRoot(), rel, aside, false) != 0) {
    YT_LOGE("Rename(%s) to (%s) fail : %s", (TreeRoot() + rel).c_str(),
            (TreeRoot() + aside).c_str(), OsGetLastErr());
    return false;
  }
  YT_LOGW("File(%s) was written as it was replaced: kept as (%s)", (TreeRoot() + path).c_str(),
          (TreeRoot() + aside).c_str());
  return true;
}

void SyncFile::RemoveEmptiedInFlightFolder(const std::string& rel) {
  // The in-flight folder the kept file lay in (and the folders of its path
  // below it) goes now rather than at the next start: empty folders only,
  // from the deepest up, so nothing else that might be there is touched.
  const size_t top = rel.find('/', 1);
  if (top == std::string::npos || rel.compare(0, 6, "/.yttm") != 0 ||
      !IsTreeDiskPath(rel.substr(0, top))) {
    return;
  }
  for (size_t slash = rel.rfind('/'); slash != std::string::npos && slash >= top;
       slash = rel.rfind('/', slash - 1)) {
    if (OsDeleteDirectoryBeneath(TreeRoot(), rel.substr(0, slash)) != 0) return;
    if (slash == top) break;
  }
}

void SyncFile::NotePlaced(const OsFileStat& st) {
  placed_change_ns_ = kUnsettledStamp;
  placed_inode_ = st.inode > 0 ? st.inode : 0;
  placed_mtime_ = st.mtime;
  // A disk that keeps coarser times shows the version's cut down.
  if (source_ == nullptr || st.type != OS_FILE_REGULAR || st.length != source_->length ||
      IsDiskMtimeChanged(st.mtime, source_->mtime) || st.change_ns <= 0 || st.inode <= 0) {
    return;
  }
  placed_change_ns_ = st.change_ns;
}

void SyncFile::NotePlacedWritten() {
  const ContentOperation* row = row_op_;
  row_op_ = nullptr;
  if (!applied_ || placed_change_ns_ <= kUnsettledStamp || source_ == nullptr || row == nullptr ||
      !row->written() || (row_ != SYNC_ROW_INSERT && row_ != SYNC_ROW_UPDATE)) {
    return;
  }
  PlacedFiles::Get()->Note(TreeRoot() + GetPath(), placed_inode_, placed_change_ns_,
                           source_->length, placed_mtime_);
}

bool SyncFile::SetRemoteMeta(const std::string& path) {
  std::string full = TreeRoot() + path;
  if (source_ == nullptr) return false;
  if (OsSetMtimeBeneath(TreeRoot(), path, source_->mtime) != 0) {
    YT_LOGE("Set (%s) Mtime fail : %s", full.c_str(), OsGetLastErr());
    return false;
  }
  return SetMode(path, LocalMode(*source_));
}

bool SyncFile::SetMode(const std::string& path, int32_t mode) {
  const std::string full = TreeRoot() + path;
  if (OsChmodBeneath(TreeRoot(), path, mode) == 0) return true;
  OsFileStat st;
  if (!OsModeNotKept(errno) || OsStatBeneath(TreeRoot(), path, &st) != 0) {
    YT_LOGE("Chmod(%s) fail : %s", full.c_str(), OsGetLastErr());
    return false;
  }
  // The row keeps the version's mode: where the file system keeps none,
  // the one the disk shows is the file system's, and goes to no other
  // device (see RootModes).
  YT_LOGI("Chmod(%s) refused (%s): the file system keeps no modes, it stays %o", full.c_str(),
          OsGetLastErr(), static_cast<unsigned>(st.attr));
  return true;
}

bool SyncFile::KeepsClosedFolder(const std::string& path, int32_t mode) {
  OsFileStat st;
  if (OsStatBeneath(TreeRoot(), path, &st) != 0 || st.type != OS_FILE_DIRECTORY ||
      (st.attr & 0777) != 0 || (mode & 0777) == 0) {
    return false;
  }
  YT_LOGI("Folder(%s) was closed (mode 000) here: stays so, not given mode %o",
          (TreeRoot() + path).c_str(), static_cast<unsigned>(mode));
  return true;
}

bool SyncFile::CreateRemoteDirectory(const std::string& path) {
  OsFileStat st;
  if (!case_of_.empty() && OsStatBeneath(TreeRoot(), path, &st) == 0 &&
      st.type == OS_FILE_DIRECTORY && !OsNameAsWritten(TreeRoot(), path)) {
    // The other device renamed the folder only in case: here, where the
    // two names are one, the folder takes the new case.
    if (OsRenameBeneath(TreeRoot(), case_of_, path, false) != 0) {
      YT_LOGE("Rename Dir(%s) to (%s) fail : %s", (TreeRoot() + case_of_).c_str(),
              (TreeRoot() + path).c_str(), OsGetLastErr());
      return false;
    }
    YT_LOGI("Folder(%s) takes the case of (%s), as the other device renamed it",
            (TreeRoot() + case_of_).c_str(), path.c_str());
  }
  // A folder of that name the user made here and closed stays closed.
  if (source_ != nullptr && source_->type == FILE_TYPE_DIRECTORY &&
      KeepsClosedFolder(path, LocalMode(*source_))) {
    return true;
  }
  if (OsCreateDirectoryBeneath(TreeRoot(), path) != 0) {
    YT_LOGE("Create Dir(%s) fail : %s", (TreeRoot() + path).c_str(), OsGetLastErr());
    return false;
  }
  // The folder takes the mode its row gets, the other device's.
  return source_ == nullptr || source_->type != FILE_TYPE_DIRECTORY ||
         SetMode(path, LocalMode(*source_));
}

bool SyncFile::DeleteLocalFile(const std::string& path) {
  std::unique_ptr<OsFileStat> checked = std::move(checked_);
  if (OnlyACaseTwinAt(path)) return true;
  if (checked != nullptr) {
    // An edit made since the check (even a moment before the step) is
    // never deleted with the file.
    std::string aside;
    if (OsDeleteCheckedFileBeneath(TreeRoot(), path, *checked, &aside) == 0) return true;
    if (errno == ESTALE) {
      YT_LOGI("File(%s) changed as it was to be deleted: left as it is",
              (TreeRoot() + path).c_str());
      return false;
    }
    const int err = errno;
    if (err == EBUSY && KeepDisplaced(aside, path)) RemoveEmptiedInFlightFolder(aside);
    errno = err;
    YT_LOGE("Delete file(%s) fail : %s", (TreeRoot() + path).c_str(), OsGetLastErr());
    return false;
  }
  if (OsDeleteFileBeneath(TreeRoot(), path) != 0) {
    YT_LOGE("Delete file(%s) fail : %s", (TreeRoot() + path).c_str(), OsGetLastErr());
    return false;
  }
  return true;
}

bool SyncFile::OnlyACaseTwinAt(const std::string& path) const {
  OsFileStat st;
  if (OsStatBeneath(TreeRoot(), path, &st) != 0 || OsNameAsWritten(TreeRoot(), path)) {
    return false;
  }
  YT_LOGI("Nothing to delete at (%s): what is found there is another name on a file system "
          "that folds case",
          (TreeRoot() + path).c_str());
  return true;
}

bool SyncFile::DeleteLocalDirectory(const std::string& path, bool* not_empty) {
  if (OnlyACaseTwinAt(path)) return true;
  if (OsDeleteDirectoryBeneath(TreeRoot(), path) != 0) {
    if (not_empty != nullptr) *not_empty = errno == ENOTEMPTY || errno == EEXIST;
    YT_LOGE("Delete Dir(%s) fail : %s", (TreeRoot() + path).c_str(), OsGetLastErr());
    return false;
  }
  return true;
}

bool SyncFile::KeepFolderAgainstRemoval() {
  // Only the plain removal of a folder this tree's row describes as there.
  if (disk_ != SYNC_DISK_RM_DIR || row_ != SYNC_ROW_UPDATE || target_ == nullptr ||
      source_ == nullptr || target_->type != FILE_TYPE_DIRECTORY ||
      target_->status != FILE_STATUS_NORMAL) {
    return false;
  }
  // What a row of this tree describes as there goes its own way (a removal
  // or a move still to come in this sync); anything else keeps the folder.
  constexpr size_t kMaxNames = 4096;
  std::vector<std::pair<std::string, int32_t>> names;
  if (OsListDirBeneath(TreeRoot(), GetPath(), kMaxNames, &names) != 0) return false;
  const std::string prefix = std::string(GetPath()) + "/";
  const std::pair<std::string, int32_t>* unknown = nullptr;
  for (const auto& n : names) {
    FileStat row;
    const int32_t want = n.second == OS_FILE_REGULAR     ? FILE_TYPE_REGULAR
                         : n.second == OS_FILE_DIRECTORY ? FILE_TYPE_DIRECTORY
                                                         : -1;
    if (want < 0 || !ReadFileRowAt(TreeUri(), prefix + n.first, &row) ||
        row.status != FILE_STATUS_NORMAL || row.type != want) {
      unknown = &n;
      break;
    }
  }
  if (unknown == nullptr) return false;
  YT_LOGI("Folder(%s) holds (%s), which no row here describes: kept", GetPath(),
          unknown->first.c_str());
  kept_folder_ = true;
  return true;
}

bool SyncFile::MergeMeta(const std::string& path) {
  std::string full = TreeRoot() + path;
  if (target_ == nullptr || source_ == nullptr) return false;
  if (source_->mtime > target_->mtime &&
      OsSetMtimeBeneath(TreeRoot(), path, source_->mtime) != 0) {
    YT_LOGE("SetMtime(%s) fail : %s", full.c_str(), OsGetLastErr());
    return false;
  }
  int32_t mode = MaskPeerMode(target_->unix_attr | source_->unix_attr, false);
  return target_->attr == source_->attr || SetMode(path, mode);
}

int32_t SyncFile::MergedFolderMode() const {
  if (target_ == nullptr || source_ == nullptr) return 0;
  // A device that keeps no modes sends none (0): the other's mode stands.
  if (target_->unix_attr == 0 || source_->unix_attr == 0) {
    return MaskPeerMode(target_->unix_attr | source_->unix_attr, true);
  }
  return MaskPeerMode(target_->unix_attr & source_->unix_attr, true);
}

bool SyncFile::TargetMovedAside() const {
  // The other part found the local version already kept as a copy: the
  // local file stays at the path, to be replaced.
  return target_moved_aside_ && !(requires_ != nullptr && requires_->Conflict().reuse);
}

bool SyncFile::MoveLocalAside() {
  const ConflictAside& conflict = Conflict();
  std::string path = GetPath();
  std::string aside = TreeRoot() + conflict.path;
  if (conflict.reuse) {
    if (conflict.expected == nullptr ||
        !IsFileConsistent(TreeRoot(), conflict.path, conflict.expected.get())) {
      YT_LOGI("Conflict copy (%s) changed, not reused", aside.c_str());
      return false;
    }
    return true;
  }
  OsFileStat st;
  if (OsStatBeneath(TreeRoot(), conflict.path, &st) != 2) {
    YT_LOGI("File(%s) expected to be noent but not.", aside.c_str());
    return false;
  }
  if (OsRenameBeneath(TreeRoot(), path, conflict.path, false) != 0) {
    YT_LOGE("Rename(%s) to (%s) fail : %s", (TreeRoot() + path).c_str(), aside.c_str(),
            OsGetLastErr());
    return false;
  }
  return true;
}

bool SyncFile::MoveRemoteAside() {
  const ConflictAside& conflict = Conflict();
  std::string aside = TreeRoot() + conflict.path;
  if (conflict.reuse) {
    // The version is already there: it is kept as it is, as long as the
    // file is still the one its row describes.
    if (conflict.expected == nullptr ||
        !IsFileConsistent(TreeRoot(), conflict.path, conflict.expected.get())) {
      YT_LOGI("Conflict copy (%s) changed, not reused", aside.c_str());
      return false;
    }
    return true;
  }
  OsFileStat st;
  if (OsStatBeneath(TreeRoot(), conflict.path, &st) != 2) {
    YT_LOGI("File(%s) expected to be noent but not.", aside.c_str());
    return false;
  }
  std::string rel;
  if (source_ == nullptr || !TmpRelative(&rel)) return false;
  if (!tmp_stamped_ && OsSetMtimeBeneath(TreeRoot(), rel, source_->mtime) != 0) {
    YT_LOGE("Set (%s) Mtime fail : %s", source_->GetPath(), OsGetLastErr());
    return false;
  }
  if (!tmp_stamped_ && !SetMode(rel, LocalMode(*source_))) return false;
  if (OsRenameBeneath(TreeRoot(), rel, conflict.path, false) != 0) {
    YT_LOGE("Rename(%s) to (%s) fail : %s", tmp_path_.c_str(), aside.c_str(), OsGetLastErr());
    return false;
  }
  return true;
}

// ---- composites --------------------------------------------------------------

SyncFileComposite::SyncFileComposite(int32_t mask, const char* name, SyncFile* on_local,
                                     SyncFile* on_remote, bool remote_first)
    : SyncFile(mask, name, SYNC_ROW_UPDATE, SYNC_DISK_NONE),
      on_local_(on_local),
      on_remote_(on_remote),
      remote_first_(remote_first) {
  if (remote_first_) {
    on_local_->set_requires(on_remote_.get());
  } else {
    on_remote_->set_requires(on_local_.get());
  }
}

void SyncFileComposite::AppendOperation(OperationList* list, const char* tmp_dir) {
  if (remote_first_) on_remote_->AppendOperation(list, tmp_dir);
  on_local_->AppendOperation(list, tmp_dir);
  if (!remote_first_) on_remote_->AppendOperation(list, tmp_dir);
}

void SyncFileComposite::SetTarget(const FileStat* target) {
  on_remote_->SetTarget(target);
  on_local_->SetTarget(target);
  SyncFile::SetTarget(target);
}

void SyncFileComposite::SetSource(const FileStat* source) {
  on_local_->SetSource(source);
  on_remote_->SetSource(source);
  SyncFile::SetSource(source);
}

void SyncFileComposite::SetTreeRoot(const std::string& root) {
  on_local_->SetTreeRoot(root);
  on_remote_->SetTreeRoot(root);
  SyncFile::SetTreeRoot(root);
}

void SyncFileComposite::SetTreeUri(const Uri& uri) {
  on_local_->SetTreeUri(uri);
  on_remote_->SetTreeUri(uri);
  SyncFile::SetTreeUri(uri);
}

SyncFileFnDnConflict::SyncFileFnDnConflict()
    : SyncFileComposite(39, "SyncFileFnDnConflict", new SyncFileFnDnConflictOnLocal(),
                        new SyncFileFnDnConflictOnRemote()) {
  on_remote()->set_target_moved_aside(true);
}

SyncFileFnFnConflictDataMvLocal::SyncFileFnFnConflictDataMvLocal()
    : SyncFileComposite(101, "SyncFileFnFnConflictDataMvLocal",
                        new SyncFileFnFnConflictDataMvLocalOnLocal(),
                        new SyncFileFnFnConflictDataMvLocalOnRemote()) {
  on_remote()->set_target_moved_aside(true);
}

SyncFileFnFnConflictDataMvRemote::SyncFileFnFnConflictDataMvRemote()
    : SyncFileComposite(101, "SyncFileFnFnConflictDataMvRemote",
                        new SyncFileFnFnConflictDataMvRemoteOnLocal(),
                        new SyncFileFnFnConflictDataMvRemoteOnRemote(), true) {}

SyncFileDnFnConflict::SyncFileDnFnConflict()
    : SyncFileComposite(109, "SyncFileDnFnConflict", new SyncFileDnFnConflictOnLocal(),
                        new SyncFileDnFnConflictOnRemote(), true) {}

// ---- rename pair ---------------------------------------------------------------

SyncFileFnFrUpdateRenameFrom::SyncFileFnFrUpdateRenameFrom(const SyncFile& removal)
    : SyncFileUpdate(removal.GetMask(), "SyncFileFnFrUpdateRenameFrom", SYNC_DISK_NONE) {
  if (removal.GetTarget() != nullptr) SetTargetCopy(*removal.GetTarget());
  SetSource(removal.GetSource());
  SetTreeRoot(removal.GetTreeRoot());
  SetTreeUri(removal.GetTreeUri());
}

SyncFileRename::SyncFileRename(SyncFile* from, SyncFile* to)
    : SyncFile(kSyncMaskRename, "SyncFileRename", SYNC_ROW_UPDATE, SYNC_DISK_NONE),
      from_(from),
      to_(to) {}

void SyncFileRename::AppendOperation(OperationList* list, const char* /*tmp_dir*/) {
  if (!from_ || !to_ || from_->GetTarget() == nullptr) return;
  // The move first: when it cannot be made (a folder that refuses it), the
  // old path's row stays as it is, so the file still there is never taken
  // for a new local file and sent back to the device that renamed it.
  to_->SetTmpPath(TreeRoot() + from_->GetTarget()->path);
  to_->set_tmp_expected(from_->GetTarget());
  to_->AppendOperation(list, nullptr);
  from_->set_only_after(to_.get());
  from_->AppendOperation(list, nullptr);
}

void SyncFileRename::SetTreeRoot(const std::string& root) {
  SyncFile::SetTreeRoot(root);
  if (from_) from_->SetTreeRoot(root);
  if (to_) to_->SetTreeRoot(root);
}

// ---- factory -------------------------------------------------------------------

namespace {

SyncFile* NewSyncFileOrNull(int32_t mask, const FileStat* local, const FileStat* remote) {
  switch (mask) {
    case 0: return new SyncFileFrInsert();
    case 1: return new SyncFileFnInsertMeta();
    case 2: return new SyncFileDrInsert();
    case 3: return new SyncFileDnInsert();
    case 16: return new SyncFileFrFrUpdate();
    case 17: return new SyncFileFrFnUpdateMeta();
    case 18: return new SyncFileFrDrUpdate();
    case 19: return new SyncFileFrDnUpdate();
    case 20: return new SyncFileFnFrUpdate();
    case 21: return new SyncFileFnFnUpdateMeta();
    case 22: return new SyncFileFnDrUpdate();
    case 23: return new SyncFileFnDnUpdate();
    case 24: return new SyncFileDrFrUpdate();
    case 25: return new SyncFileDrFnUpdateMeta();
    case 26: return new SyncFileDrDrUpdate();
    case 27: return new SyncFileDrDnUpdate();
    case 28: return new SyncFileDnFrUpdate();
    case 30: return new SyncFileDnDrUpdate();
    case 31: return new SyncFileDnDnUpdate();
    case 32: return new SyncFileFrFrConflict();
    case 34: return new SyncFileFrDrConflict();
    case 35: return new SyncFileFrDnConflict();
    case 36: return new SyncFileFnFrConflict();
    case 37: return new SyncFileFnFnConflictMeta();
    case 38: return new SyncFileFnDrConflict();
    case 39: return new SyncFileFnDnConflict();
    case 40: return new SyncFileDrFrConflict();
    case 42: return new SyncFileDrDrConflict();
    case 43: return new SyncFileDrDnConflict();
    case 44: return new SyncFileDnFrConflict();
    case 46: return new SyncFileDnDrConflict();
    case 47: return new SyncFileDnDnConflict();
    case 65: return new SyncFileFnInsertData();
    case 81: return new SyncFileFrFnUpdateData();
    case 85: return new SyncFileFnFnUpdateData();
    case 89: return new SyncFileDrFnUpdateData();
    case 93: return new SyncFileDnFnUpdate();
    case 97: return new SyncFileFrFnConflict();
    case 101:
      if (local != nullptr && remote != nullptr && LocalVersionKeepsPath(*local, *remote)) {
        return new SyncFileFnFnConflictDataMvRemote();
      }
      return new SyncFileFnFnConflictDataMvLocal();
    case 105: return new SyncFileDrFnConflict();
    case 109: return new SyncFileDnFnConflict();
    default: return nullptr;
  }
}

}  // namespace

int32_t CompareVersions(const FileStat& local, const FileStat& remote) {
  int32_t order = local.vclock.Compare(remote.vclock);
  if (order != VCLOCK_EQUAL) return order;
  if (local.type != remote.type || local.status != remote.status) return VCLOCK_CONCURRENT;
  if (IsNormalFileRecord(&local) && local.sha1 != remote.sha1) return VCLOCK_CONCURRENT;
  // Two folders of one clock whose modes differ (each kept its own through a
  // change made apart) are merged, never left apart for ever. A device that
  // keeps no modes sends none.
  if (local.type == FILE_TYPE_DIRECTORY && local.status == FILE_STATUS_NORMAL &&
      local.unix_attr != 0 && remote.unix_attr != 0 &&
      MaskPeerMode(local.unix_attr, true) != MaskPeerMode(remote.unix_attr, true)) {
    return VCLOCK_CONCURRENT;
  }
  return VCLOCK_EQUAL;
}

bool LocalVersionKeepsPath(const FileStat& local, const FileStat& remote) {
  return local.sha1 > remote.sha1;
}

SyncFile* NewSyncFile(int32_t mask, const FileStat* local, const FileStat* remote) {
  SyncFile* s = NewSyncFileOrNull(mask, local, remote);
  if (s == nullptr) YT_LOGE("Invalid SyncMask(%x)", mask);
  return s;
}

bool IsSyncFileMask(int32_t mask) {
  std::unique_ptr<SyncFile> s(NewSyncFileOrNull(mask, nullptr, nullptr));
  return s != nullptr;
}

bool RenameLocalFileToConflict(const std::string& tree_root, const std::string& path) {
  std::string root = tree_root;
  TrimTreeRootSlash(&root);
  if (!IsSafeTreePath(path)) {
    YT_LOGE("RenameLocalFileToConflict refuses the path (%s)", path.c_str());
    return false;
  }
  std::string conflict;
  GenConflictPath(&conflict, root, path);
  if (OsRenameBeneath(root, path, conflict, false) != 0) {
    YT_LOGE("Rename(%s) to (%s) fail : %s", (root + path).c_str(), (root + conflict).c_str(),
            OsGetLastErr());
    return false;
  }
  return true;
}

void NoteFoldersRenamedInCase(const std::vector<std::unique_ptr<SyncFile>>& removals,
                              const std::vector<std::unique_ptr<SyncFile>>& news) {
  auto folded = [](const std::string& path) {
    std::string out = path;
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::map<std::string, std::string> removed;
  for (const std::unique_ptr<SyncFile>& op : removals) {
    const FileStat* src = op ? op->GetSource() : nullptr;
    const FileStat* tg = op ? op->GetTarget() : nullptr;
    if (src != nullptr && src->IsRemoved() && tg != nullptr && !tg->IsRemoved() &&
        tg->type == FILE_TYPE_DIRECTORY) {
      removed.emplace(folded(src->path), src->path);
    }
  }
  if (removed.empty()) return;
  for (const std::unique_ptr<SyncFile>& op : news) {
    const FileStat* src = op ? op->GetSource() : nullptr;
    const FileStat* tg = op ? op->GetTarget() : nullptr;
    if (src == nullptr || src->IsRemoved() || src->type != FILE_TYPE_DIRECTORY ||
        (tg != nullptr && !tg->IsRemoved())) {
      continue;
    }
    auto it = removed.find(folded(src->path));
    if (it != removed.end() && it->second != src->path) op->set_case_of(it->second);
  }
}

}  // namespace yt
