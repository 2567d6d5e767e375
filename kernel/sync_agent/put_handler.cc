/*
 * Turns a push from a peer's tree into changes of the local tree. The meta entry has to come
 * first: it is checked against the pair the connection holds, its records are compared with the
 * local rows, and what needs no file bytes is applied at once. Operations that need bytes wait in
 * expected_, keyed by path, until their file arrives with the right sha1, then move to pending_
 * and are applied in batches. The destructor applies the last batch, so the received files must
 * still be in tmp_dir_ when the handler goes. A cancelled pair or a lowered right drops whatever
 * has not been applied yet.
 */
#include "kernel/sync_agent/put_handler.h"

#include <algorithm>

#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/domain/sync.h"
#include "kernel/domain/tree.h"
#include "kernel/status/event_notifier.h"
#include "kernel/status/sync_list.h"
#include "kernel/proto/peer_input.h"
#include "kernel/rows/device_meta.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/text_check.h"
#include "kernel/sync/folder_rename.h"
#include "kernel/sync/placed_rows.h"
#include "kernel/sync/sync_decision.h"
#include "kernel/sync/sync_mask.h"
#include "kernel/values/tree_path.h"
#include "kernel/transfer/request_body.h"

namespace yt {

namespace {

bool IsNormalFileKind(int32_t kind) { return SyncKindIsNormal(kind) && !SyncKindIsDir(kind); }

// Tells whether an operation needs the file's bytes, which decides if it waits for an entry of the
// stream or can be applied from its record alone.
bool HasData(const SyncFile& op) { return (op.GetMask() & SYNC_MASK_DATA) != 0; }

}  // namespace

// Receives what the rename matcher held once every record is decided.
class SyncPutHandler::RenameCollector : public RenameHandler {
 public:
  explicit RenameCollector(SyncPutHandler* owner) : owner_(owner) {}
  // The collector takes back ownership of the raw pointers: AddSyncFile released them to the
  // matcher, so each callback must store its operation in an owning container.
  void OnRename(SyncFile* removal, SyncFile* insertion) override {
    std::unique_ptr<SyncFileRename> pair(new SyncFileRename(removal, insertion));
    pair->SetTreeRoot(owner_->local_root_);
    YT_LOGI("Add SyncTaskRename(path_from = (%s), path_to = (%s)", removal->GetPath(),
            insertion->GetPath());
    owner_->renames_.push_back(std::move(pair));
  }
  void OnRemove(SyncFile* operation) override {
    YT_LOGI("Add SyncTask(path = (%s), sync_mask = %s)", operation->GetPath(),
            SyncMaskToString(operation->GetMask()));
    owner_->removals_.emplace_back(operation);
  }
  void OnInsert(SyncFile* operation) override {
    YT_LOGI("Add SyncTask(path = (%s), sync_mask = %s)", operation->GetPath(),
            SyncMaskToString(operation->GetMask()));
    // The key is the source path, the same name HandleWrittenFile looks up when the file's entry
    // arrives.
    owner_->expected_[operation->GetSource()->path].reset(operation);
  }

 private:
  SyncPutHandler* owner_;
};

SyncPutHandler::SyncPutHandler(const std::string& tmp_dir, const std::string& tree_uuid,
                               const std::string& peer_tree_uuid, bool pair_locked)
    : tmp_dir_(tmp_dir),
      tree_uuid_(tree_uuid),
      peer_tree_uuid_(peer_tree_uuid),
      pair_locked_(pair_locked),
      file_uri_("", "", "") {}

// Without an accepted meta file there is nothing to finish. Otherwise the files still in pending_
// are applied here, since HandleWrittenFile flushes only when a batch is over its limit.
SyncPutHandler::~SyncPutHandler() {
  if (!meta_parsed_) return;
  if (Aborted()) {
    YT_LOGW("Push into tree(%s) ends after its pair was cancelled; the rest is dropped",
            tree_uuid_.c_str());
    return;
  }
  FlushData();
  // error_ is never reset in this code, so one failed batch or a lowered right anywhere in the
  // push keeps the sync time from moving, even if later batches succeed.
  if (error_ == ERR_SUCCESS) UpdateLastSyncTime(local_tree_->sync_id);
  EventNotifier::NotifyFilesUpdated(total_);
}

// Reads remote_tree_ whenever local_tree_ is set. That holds because ParseMetaFile resets
// local_tree_ on each failure after loading it, and calls this only once both trees are loaded.
bool SyncPutHandler::Aborted() const {
  return IsAborted() ||
         (local_tree_ != nullptr && IsTreePairAborted(local_tree_->id, remote_tree_->id));
}

// Reads the sync and the sender's right afresh, as either may change while a long push is under
// way. Once lowered the answer sticks: a right given back later does not revive this push, and
// error_ is set so the destructor records no sync time.
bool SyncPutHandler::RightLowered() {
  if (right_lowered_) return true;
  right_checked_ms_ = OsMonotonicMs();
  if (local_tree_ == nullptr || remote_tree_ == nullptr) return false;
  std::unique_ptr<Sync> sync = Sync::GetById(local_tree_->sync_id);
  if (sync != nullptr && sync->permission != SYNC_PERM_WRONLY &&
      !IsSyncPermDisconnected(sync->permission) &&
      MayDeviceSendToSync(remote_tree_->device_id, sync->id)) {
    return false;
  }
  YT_LOGW("Device(%d) may no longer send into sync(%d): the rest of its push is dropped",
          remote_tree_->device_id, local_tree_->sync_id);
  right_lowered_ = true;
  error_ = ERR_PERMISSION_DENY;
  return true;
}

// Works only between the meta file and the arrival of the file itself, because HandleWrittenFile
// takes the entry out of expected_.
bool SyncPutHandler::GetFileMeta(const std::string& name, int32_t* mode, int64_t* mtime) {
  if (!meta_parsed_ || name == kPushMetaName) return false;
  auto it = expected_.find(name);
  return it != expected_.end() && it->second != nullptr && it->second->TmpMeta(mode, mtime);
}

bool SyncPutHandler::HandleFile(const std::string& name, const std::string& real_path,
                                const std::string& sha1) {
  return HandleWrittenFile(name, real_path, sha1, false);
}

// Accepts one entry of the stream: the meta file once, then only files that a decided operation is
// waiting for. False means the entry was refused.
bool SyncPutHandler::HandleWrittenFile(const std::string& name, const std::string& /*real_path*/,
                                       const std::string& sha1, bool stamped) {
  if (name == kPushMetaName) {
    if (meta_seen_) {
      YT_LOGE("Second meta file of a push refused");
      return false;
    }
    // Set before parsing, so a meta file that fails cannot be followed by a second try on the same
    // connection.
    meta_seen_ = true;
    err_t rc = ParseMetaFile();
    if (rc != ERR_SUCCESS) {
      YT_LOGE("ParseMetaFile fail");
      return false;
    }
    meta_parsed_ = true;
    return true;
  }
  // Until the meta file is accepted, every other name counts as unexpected.
  auto it = meta_parsed_ ? expected_.find(name) : expected_.end();
  if (it == expected_.end()) {
    YT_LOGW("Handle File(%s) not in SyncFiles", name.c_str());
    return false;
  }
  // The operation leaves expected_ before the hash is compared, so a name is taken at most once
  // per push: after a mismatch, a second entry of that name is refused as unexpected.
  std::unique_ptr<SyncFile> op = std::move(it->second);
  expected_.erase(it);
  // The bytes must be those the record describes; otherwise the row would be stored with a sha1
  // that its file does not have.
  if (sha1 != op->GetSource()->sha1) {
    YT_LOGI("Download file(%s) sha1(%s) diff from sha1(%s) in last find", name.c_str(),
            sha1.c_str(), op->GetSource()->sha1.c_str());
    return false;
  }
  if (Aborted()) return false;
  // The right is read from the database only when kRightCheckMs has passed since the last reading,
  // which spares a query per file. FlushData reads it again before each batch whatever the time.
  if (right_lowered_ ||
      (OsMonotonicMs() - right_checked_ms_ >= kRightCheckMs && RightLowered())) {
    return false;
  }
  op->set_tmp_stamped(stamped);
  pending_.push_back(std::move(op));
  if (pending_.size() > kDataBatchLimit) FlushData();
  return true;
}

// Checks the meta file from cheap to costly and changes nothing until the pair, the uuids, both
// trees, the sync and the sender's right have passed. Each failure after local_tree_ is loaded
// resets it, which Aborted and RightLowered rely on.
err_t SyncPutHandler::ParseMetaFile() {
  if (!ReadPushMetaFile(tmp_dir_ + kPushMetaName, &meta_)) return ERR_OS_IO;
  // Only the pair this connection named and holds may be changed.
  if (!pair_locked_ || meta_.local_tree_uuid() != tree_uuid_ ||
      meta_.remote_tree_uuid() != peer_tree_uuid_) {
    YT_LOGE("Push meta names a tree pair the connection does not hold, refused");
    return ERR_PERMISSION_DENY;
  }
  if (!IsValidUuid(meta_.local_tree_uuid()) || !IsValidUuid(meta_.remote_tree_uuid()) ||
      !HasValidUuids(meta_.remote_meta())) {
    YT_LOGE("Push meta with a malformed uuid refused");
    return ERR_INVALID_MESSAGE;
  }
  local_tree_ = Tree::GetNormalByUuid(meta_.local_tree_uuid());
  if (local_tree_ == nullptr || !local_tree_->IsLocal()) {
    local_tree_.reset();
    YT_LOGE("Tree(%s) does not exist", meta_.local_tree_uuid().c_str());
    return ERR_NONEXISTENT_TREE;
  }
  remote_tree_ = Tree::GetNormalByUuid(meta_.remote_tree_uuid());
  if (remote_tree_ == nullptr) {
    local_tree_.reset();
    YT_LOGE("Tree(%s) does not exist", meta_.remote_tree_uuid().c_str());
    return ERR_NONEXISTENT_TREE;
  }
  if (local_tree_->sync_id != remote_tree_->sync_id) {
    YT_LOGE("Tree(%s) and Tree(%s) has different sync->id()", meta_.local_tree_uuid().c_str(),
            meta_.remote_tree_uuid().c_str());
    local_tree_.reset();
    return ERR_SYNC_DIR_MISMATCH;
  }
  sync_ = Sync::GetById(local_tree_->sync_id);
  if (sync_ == nullptr || sync_->permission == SYNC_PERM_WRONLY ||
      IsSyncPermDisconnected(sync_->permission)) {
    YT_LOGE("Noent Sync(%d)", local_tree_->sync_id);
    local_tree_.reset();
    return ERR_NONEXISTENT_SYNC;
  }
  if (!MayDeviceSendToSync(remote_tree_->device_id, sync_->id)) {
    YT_LOGE("Device(%d) may not send into sync(%d), push refused", remote_tree_->device_id,
            sync_->id);
    local_tree_.reset();
    return ERR_PERMISSION_DENY;
  }
  if (Aborted()) {
    YT_LOGW("Push into an aborted tree pair(%d, %d) refused", local_tree_->id, remote_tree_->id);
    local_tree_.reset();
    return ERR_TASK_CANCELED;
  }
  local_root_ = local_tree_->root;
  TrimTreeRootSlash(&local_root_);
  file_uri_ = TreeFileUri(meta_.local_tree_uuid());
  authority_ = TreeProviderAuthority(meta_.local_tree_uuid());

  SyncTreeInfo local_info{local_tree_->uuid, local_root_, local_tree_->backup_type()};
  SyncTreeInfo remote_info{remote_tree_->uuid, std::string(), remote_tree_->backup_type()};
  checker_.reset(new SyncFileChecker(local_info, remote_info, sync_->permission));
  // Folder renames are followed only where changes may flow both ways: not in a read-only sync,
  // and not when either tree is a backup.
  if (sync_->permission != SYNC_PERM_RDONLY && local_info.backup_type == TREE_BACKUP_NONE &&
      remote_info.backup_type == TREE_BACKUP_NONE) {
    folder_renames_.reset(new FolderRenames(file_uri_));
    folder_renames_->SetKeptElsewhere(
        [this](const std::string& folder) { return PushKeepsFolder(folder); });
  }

  // Must run before HandleRemoteChanges, which walks the remote_stats_ that this fills.
  err_t rc = StoreNewUuids();
  if (rc != ERR_SUCCESS) {
    local_tree_.reset();
    return rc;
  }
  HandleRemoteChanges();
  // These operations have been tried by now, or dropped by an abort. Those in expected_ stay for
  // the files to come, and so do remote_stats_ and local_stats_, whose records the operations were
  // given pointers to.
  removals_.clear();
  meta_ops_.clear();
  renames_.clear();
  return ERR_SUCCESS;
}

// Stores the peer's uuids first, because that yields the clock map and length needed to convert
// the version clock of each pushed record.
err_t SyncPutHandler::StoreNewUuids() {
  err_t rc = StoreRemoteUuids(local_tree_->sync_id, meta_.local_tree_uuid(), meta_.remote_meta(),
                              &clock_map_, &clock_length_);
  if (rc != ERR_SUCCESS) return ERR_GENERAL;
  remote_stats_.reserve(static_cast<size_t>(meta_.remote_meta().stats_size()));
  for (const MsgStat& m : meta_.remote_meta().stats()) {
    std::unique_ptr<FileStat> stat(new FileStat);
    stat->FromMsgStat(m, clock_map_, clock_length_);
    remote_stats_.push_back(std::move(stat));
  }
  // The records live on as remote_stats_; the parsed copy is given back
  // now rather than held through the whole transfer (clearing alone would
  // keep every record's memory for reuse).
  google::protobuf::RepeatedPtrField<MsgStat>().Swap(meta_.mutable_remote_meta()->mutable_stats());
  return ERR_SUCCESS;
}

// Decides every pushed record against its local row, then applies what needs no bytes. A bad
// record is skipped alone and does not fail the push.
void SyncPutHandler::HandleRemoteChanges() {
  std::set<std::string> seen;
  for (const std::unique_ptr<FileStat>& r : remote_stats_) {
    if (!IsSafeTreePath(r->path)) {
      YT_LOGW("Push record with an unsafe path skipped");
      continue;
    }
    // The first record of a path wins. A second one would replace the operation already waiting
    // under that path in expected_.
    if (!seen.insert(r->path).second) {
      YT_LOGW("Push record of path(%s) repeated, skipped", r->path.c_str());
      continue;
    }
    if (!SyncList::IsInSyncList(local_tree_->id, r->path)) continue;
    Selection sel("%s = ?", "path");
    sel.BindString(r->path);
    std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
        file_uri_, kFileSyncColumns, kFileSyncColumnCount, &sel, nullptr);
    if (c->MoveToNext()) {
      std::unique_ptr<FileStat> l(new FileStat);
      l->FromCursorWithVClockAndStamp(c.get());
      // The local row is kept only if an operation was made, as that operation points to it.
      if (AddSyncFile(l.get(), r.get())) local_stats_.push_back(std::move(l));
    } else {
      AddSyncFile(nullptr, r.get());
    }
  }
  RenameCollector collector(this);
  // Only after the last record, since the other half of a rename may stand anywhere in the push.
  matcher_.Flush(&collector);
  // Descending path order puts content before its folder: "/docs/a.txt" sorts above "/docs", so
  // the file is removed first and the folder is empty when its turn comes.
  std::sort(removals_.begin(), removals_.end(),
            [](const std::unique_ptr<SyncFile>& a, const std::unique_ptr<SyncFile>& b) {
              return std::string(a->GetPath()) > std::string(b->GetPath());
            });
  // New folders first, so a rename finds its destination; removals last, so
  // a folder whose content was renamed out of it is empty when it goes.
  NoteFoldersRenamedInCase(removals_, meta_ops_);
  ApplyMetaOps();
  ApplyRenames();
  // Emptied so that the second ApplyMetaOps runs the removals alone and does not repeat the
  // operations applied before the renames.
  meta_ops_.clear();
  for (std::unique_ptr<SyncFile>& op : removals_) meta_ops_.push_back(std::move(op));
  removals_.clear();
  ApplyMetaOps();
}

// Tells FolderRenames whether the push itself holds a folder that is removed here, with a record
// that outweighs the removal. The map of pushed folders is built on the first call and points into
// remote_stats_, which must not change afterwards.
bool SyncPutHandler::PushKeepsFolder(const std::string& folder) {
  if (!pushed_folders_read_) {
    pushed_folders_read_ = true;
    for (const std::unique_ptr<FileStat>& r : remote_stats_) {
      if (r->type == FILE_TYPE_DIRECTORY) pushed_folders_.emplace(r->path, r.get());
    }
  }
  auto pushed = pushed_folders_.find(folder);
  if (pushed == pushed_folders_.end()) return false;
  Selection sel("%s = ?", "path");
  sel.BindString(folder);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      file_uri_, kFileColumns, kFileColumnCountWithVClock, &sel, nullptr);
  if (!c->MoveToNext()) return false;
  FileStat removed;
  removed.FromCursorWithVClock(c.get());
  return FolderKeptAgainstRemoval(*pushed->second, removed);
}

// Makes the operation for one record and queues it. True means an operation was kept, so the
// caller must keep the local row alive; false means the record changes nothing here.
bool SyncPutHandler::AddSyncFile(const FileStat* local, const FileStat* remote) {
  int32_t mask = 0;
  SetSyncMaskTypes(local, remote, &mask);
  int32_t backup_type = local_tree_->backup_type();
  if (IsSkippedByBackup(local, remote, mask, backup_type) ||
      IsBackupSrcInsert(local, remote, mask, backup_type)) {
    return false;
  }
  // With no local row the pushed record counts as newer. Otherwise an older local row is updated,
  // a concurrent one is a conflict, and an equal or newer one ends the matter.
  const int32_t order = local != nullptr ? CompareVersions(*local, *remote) : VCLOCK_OLDER;
  if (local != nullptr) {
    switch (order) {
      case VCLOCK_OLDER:
        mask |= SYNC_MASK_UPDATE;
        break;
      case VCLOCK_CONCURRENT:
        mask |= SYNC_MASK_CONFLICT;
        break;
      default:
        YT_LOGI("Vclock equal or local Greater.");
        return false;
    }
  }
  // A file pushed into a folder renamed here is moved under the new name
  // by the device that pushed it, as its next sync reads the rename, or
  // placed there by the next sync of this device.
  if (folder_renames_ && LeftToFolderRename(local, *remote, order, folder_renames_.get())) {
    return false;
  }
  // Bytes are needed for a normal file unless the local row is a normal file with the same sha1. A
  // push that changes only the mtime is thus applied from its record, while a file replacing a
  // folder waits for its data.
  if (IsNormalFileKind(SyncMaskSource(mask)) &&
      !(local != nullptr && IsNormalFileKind(SyncMaskTarget(mask)) && local->sha1 == remote->sha1)) {
    mask |= SYNC_MASK_DATA;
  }
  std::unique_ptr<SyncFile> op(NewSyncFile(mask, local, remote));
  if (op == nullptr) return false;
  op->SetTreeRoot(local_root_);
  op->SetTarget(local);
  op->SetSource(remote);
  op->SetTreeUri(file_uri_);
  if (placed_ == nullptr && remote_tree_ != nullptr) {
    placed_ = PlacedRows::Of(local_tree_->uuid, remote_tree_->uuid);
  }
  op->SetPlacedRows(placed_);
  // When Add returns true the matcher holds the operation, and RenameCollector takes it back at
  // the flush. Releasing it any earlier would leak it when Add declines.
  if (matcher_.Add(op.get())) {
    op.release();
    return true;
  }
  YT_LOGI("Add SyncTask(path = (%s), sync_mask = %s)", remote->GetPath(), SyncMaskToString(mask));
  if (HasData(*op)) {
    expected_[remote->path] = std::move(op);
  } else if (remote->IsRemoved()) {
    removals_.push_back(std::move(op));
  } else {
    meta_ops_.push_back(std::move(op));
  }
  return true;
}

// Applies the queued rows as one batch and clears the list whatever the outcome, so a failed batch
// is not sent again with the next. With 5 queued and 3 done, applied is 3, error_ is set and the
// result is false; a negative result counts as 0 applied and skips the committed callback.
bool SyncPutHandler::ApplyList(const char* what, int32_t* applied,
                               const std::function<void()>& committed) {
  int32_t queued = list_.GetCount();
  int32_t done = queued == 0 ? 0 : GetContentResolver()->ApplyBatch(authority_, &list_);
  if (done >= 0 && committed) committed();
  list_.Clear();
  if (applied != nullptr) *applied = done < 0 ? 0 : done;
  if (done < queued) {
    YT_LOGE("%s", what);
    error_ = ERR_GENERAL;
    return false;
  }
  return true;
}

// Feeds items to append and applies them in groups, looking for an abort at each item. A group
// closes once it spans more than kMetaBatchStep: with a step of 2, ten items go as 0-3, 4-7 and
// 8-9. Groups applied before an abort stay, and a failed group does not stop the later ones.
template <class Append>
void SyncPutHandler::ApplyInBatches(size_t count, const char* what, Append append) {
  size_t begin = 0;
  for (size_t i = 0; i < count; ++i) {
    if (Aborted()) {
      list_.Clear();
      return;
    }
    if (i - begin <= kMetaBatchStep && i + 1 != count) continue;
    for (size_t k = begin; k <= i; ++k) append(k);
    ApplyList(what, nullptr);
    begin = i + 1;
  }
}

void SyncPutHandler::ApplyMetaOps() {
  ApplyInBatches(meta_ops_.size(), "Some MetaTask fail.", [this](size_t k) {
    std::unique_ptr<SyncFile>& op = meta_ops_[k];
    // Check may replace or drop the operation, so it is tested again afterwards. One that now
    // needs bytes is passed over, because no received file is at hand in this step.
    if (!checker_->Check(&op) || op == nullptr || HasData(*op)) return;
    op->AppendOperation(&list_, nullptr);
  });
}

void SyncPutHandler::ApplyRenames() {
  ApplyInBatches(renames_.size(), "Some PullMetaTask fail.", [this](size_t k) {
    SyncFileRename* pair = renames_[k].get();
    if (checker_->CheckRename(pair)) {
      pair->AppendOperation(&list_, nullptr);
      return;
    }
    // A pair that cannot be applied as a rename falls back to its two halves, each applied on its
    // own if it is still there and needs no bytes.
    for (std::unique_ptr<SyncFile>* half : {pair->mutable_from(), pair->mutable_to()}) {
      if (*half != nullptr && !HasData(**half)) (*half)->AppendOperation(&list_, nullptr);
    }
  });
}

// Applies the received files with their rows. The right is read again here because files may have
// waited in pending_ since the last check.
void SyncPutHandler::FlushData() {
  if (pending_.empty()) return;
  if (Aborted() || RightLowered()) {
    pending_.clear();
    return;
  }
  size_t begin = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    std::unique_ptr<SyncFile>& op = pending_[i];
    if (checker_->Check(&op) && op != nullptr) {
      // The temporary folder is passed only if the operation still needs bytes after Check, which
      // may have changed it.
      op->AppendOperation(&list_, HasData(*op) ? tmp_dir_.c_str() : nullptr);
    }
    // The limit counts queued rows, not files. The last file closes the batch even if Check
    // refused it, so rows queued before it are not left behind.
    if (static_cast<size_t>(list_.GetCount()) > kDataBatchLimit || i + 1 == pending_.size()) {
      int32_t applied = 0;
      // The files placed with their rows need no read back by the watcher.
      ApplyList("Some DataTask fail.", &applied, [&] {
        // Only the files of this batch are noted, from begin to i; operations that Check dropped
        // are null by now.
        for (size_t k = begin; k <= i; ++k) {
          if (pending_[k] != nullptr) pending_[k]->NotePlacedWritten();
        }
      });
      begin = i + 1;
      total_ += applied;
    }
  }
  pending_.clear();
}

}  // namespace yt
