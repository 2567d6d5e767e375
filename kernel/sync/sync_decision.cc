#include "kernel/sync/sync_decision.h"

#include "kernel/database/tree_provider.h"
#include "kernel/runtime/log.h"

namespace yt {

namespace {

enum Direction { DIRECTION_PULL, DIRECTION_PUSH };

bool IsNormalFile(int32_t kind) { return kind == SYNC_KIND_FN; }

}  // namespace

SyncDecisions::SyncDecisions(const SyncTreeInfo& local_tree, const SyncTreeInfo& remote_tree,
                             int32_t permission)
    : local_tree_(local_tree),
      remote_tree_(remote_tree),
      local_file_uri_(TreeFileUri(local_tree.uuid)),
      permission_(permission) {}

bool SyncDecisions::AddSyncFile(const FileStat* local, const FileStat* remote) {
  if (local == nullptr && remote == nullptr) return false;
  int32_t mask = 0;
  Direction dir;
  if (local == nullptr) {
    dir = DIRECTION_PULL;
  } else if (remote == nullptr) {
    dir = DIRECTION_PUSH;
  } else {
    switch (CompareVersions(*local, *remote)) {
      case VCLOCK_EQUAL:
        if (local->type == FILE_TYPE_REGULAR) {
          files_in_sync_ += 1;
          bytes_in_sync_ += local->length;
        }
        return false;
      case VCLOCK_NEWER:
        dir = DIRECTION_PUSH;
        mask |= SYNC_MASK_UPDATE;
        break;
      case VCLOCK_OLDER:
        dir = DIRECTION_PULL;
        mask |= SYNC_MASK_UPDATE;
        break;
      default:
        dir = DIRECTION_PULL;
        mask |= SYNC_MASK_CONFLICT;
        break;
    }
  }

  if ((dir == DIRECTION_PULL && permission_ == SYNC_PERM_WRONLY) ||
      (dir == DIRECTION_PUSH && permission_ == SYNC_PERM_RDONLY)) {
    return false;
  }

  const FileStat* target;
  const FileStat* source;
  int32_t bt;
  if (dir == DIRECTION_PULL) {
    target = local;
    source = remote;
    bt = local_tree_.backup_type;
  } else {
    target = remote;
    source = local;
    bt = remote_tree_.backup_type;
  }
  SetSyncMaskTypes(target, source, &mask);

  if (IsSkippedByBackup(target, source, mask, bt)) {
    if (bt == TREE_BACKUP_TARGET) {
      if (target != nullptr && SyncKindIsNormal(SyncMaskTarget(mask)) && local != nullptr &&
          local->type == FILE_TYPE_REGULAR) {
        files_in_sync_ += 1;
        bytes_in_sync_ += target->length;
      }
    } else if (SyncKindIsNormal(SyncMaskSource(mask)) && remote != nullptr &&
               remote->type == FILE_TYPE_REGULAR) {
      files_in_sync_ += 1;
      bytes_in_sync_ += source->length;
    }
    return false;
  }
  if (IsBackupSrcInsert(target, source, mask, bt)) return false;

  mask &= ~SYNC_MASK_DATA;
  if (IsNormalFile(SyncMaskSource(mask))) {
    bool same_content = target != nullptr && IsNormalFile(SyncMaskTarget(mask)) &&
                        target->sha1 == source->sha1;
    if (!same_content) mask |= SYNC_MASK_DATA;
  }

  std::unique_ptr<SyncFile> s(NewSyncFile(mask, local, remote));
  if (!s) return false;
  s->SetTarget(target);
  s->SetSource(source);

  if (dir == DIRECTION_PUSH) {
    push.push_back(std::move(s));
    return true;
  }

  s->SetTreeRoot(local_tree_.root);
  s->SetTreeUri(local_file_uri_);
  if (pull_matcher_.Add(s.get())) {
    s.release();
    return true;
  }
  const char* path = s->GetPath();
  if (mask & SYNC_MASK_DATA) {
    download.push_back(std::move(s));
  } else if (!SyncKindIsNormal(SyncMaskSource(mask))) {
    pull_removal.push_back(std::move(s));
  } else {
    pull_meta.push_back(std::move(s));
  }
  YT_LOGI("Add SyncTask(path = (%s), sync_mask = %s, sync_mode = %s", path,
          SyncMaskToString(mask), "SYNC_FILE_TASK_MODE_PULL");
  return true;
}

void SyncDecisions::RoutePush(std::unique_ptr<SyncFile> op) {
  if (!op) return;
  if (push_matcher_.Add(op.get())) {
    op.release();
    return;
  }
  if (op->GetMask() & SYNC_MASK_DATA) {
    upload.push_back(std::move(op));
  } else {
    push_meta.push_back(std::move(op));
  }
}

namespace {

class PushRenameHandler : public RenameHandler {
 public:
  explicit PushRenameHandler(SyncDecisions* d) : d_(d) {}
  void OnRename(SyncFile* removal, SyncFile* insertion) override {
    YT_LOGI("Add SyncTaskRename(path_from = (%s), path_to = (%s), sync_mode = %s",
            removal->GetPath(), insertion->GetPath(), "SYNC_FILE_TASK_MODE_PUSH");
    d_->push_meta.emplace_back(removal);
    d_->push_meta.emplace_back(insertion);
  }
  void OnRemove(SyncFile* op) override {
    YT_LOGI("Add SyncTask(path = (%s), sync_mask = %s, sync_mode = %s", op->GetPath(),
            SyncMaskToString(op->GetMask()), "SYNC_FILE_TASK_MODE_PUSH");
    d_->push_meta.emplace_back(op);
  }
  void OnInsert(SyncFile* op) override { d_->upload.emplace_back(op); }

 private:
  SyncDecisions* d_;
};

}  // namespace

void SyncDecisions::HandlePushRename() {
  PushRenameHandler handler(this);
  push_matcher_.Flush(&handler);
}

}  // namespace yt
