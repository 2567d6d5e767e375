#include "kernel/sync/sync_decision.h"

#include "kernel/database/tree_provider.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/sync/placed_rows.h"
#include "kernel/sync/rename_block.h"
#include "kernel/sync/usn.h"
#include "kernel/values/sync_util.h"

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
      permission_(permission),
      placed_(local_tree.uuid.empty() || remote_tree.uuid.empty()
                  ? nullptr
                  : PlacedRows::Of(local_tree.uuid, remote_tree.uuid)) {}

bool SyncDecisions::AddSyncFile(const FileStat* local, const FileStat* remote) {
  new_pull_ = nullptr;
  if (local == nullptr && remote == nullptr) return false;
  ReleaseHeld(local != nullptr ? local->path : remote->path);
  int32_t order = local != nullptr && remote != nullptr ? CompareVersions(*local, *remote)
                                                       : VCLOCK_NEWER;
  if (FollowsFolderRenames()) {
    const std::string& path = local != nullptr ? local->path : remote->path;
    if (move_targets_.count(path) != 0) {
      YT_LOGI("File(%s) is filled by a move of this sync", path.c_str());
      return false;
    }
    if (FollowFolderRename(local, remote, order)) return true;
    if (remote != nullptr && LeftToFolderRename(local, *remote, order, local_renames_.get())) {
      if (CarryIntoFolderRename(local, *remote, order)) return true;
      // Not in sync yet: it cannot go under the new name from here.
      files_waiting_ += 1;
      return false;
    }
  }
  if (!held_.empty() && local != nullptr && local->status == FILE_STATUS_NORMAL &&
      (order == VCLOCK_NEWER || order == VCLOCK_CONCURRENT)) {
    for (HeldFolder& h : held_) {
      if (local->path.compare(0, h.prefix.size(), h.prefix) == 0) h.keep = true;
    }
  }
  int32_t mask = 0;
  Direction dir;
  if (local == nullptr) {
    dir = DIRECTION_PULL;
  } else if (remote == nullptr) {
    dir = DIRECTION_PUSH;
  } else {
    switch (order) {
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
  s->SetPlacedRows(placed_);
  if ((mask & SYNC_MASK_UPDATE) && SyncMaskTarget(mask) == SYNC_KIND_DN &&
      SyncMaskSource(mask) != SYNC_KIND_DN) {
    HeldFolder h;
    h.prefix = std::string(s->GetPath()) + "/";
    h.op = std::move(s);
    held_.push_back(std::move(h));
    return true;
  }
  if (local == nullptr && target == nullptr && source == remote) new_pull_ = s.get();
  RoutePull(std::move(s));
  return true;
}

void SyncDecisions::SetRowReader(RowReader reader) {
  read_row_ = std::move(reader);
  local_renames_.reset(new FolderRenames(local_file_uri_));
  remote_renames_.reset(new FolderRenames(TreeFileUri(remote_tree_.uuid)));
  // A folder one tree removed and the other keeps newer is not renamed for
  // the pair, read alike from both sides.
  local_renames_->SetKeptElsewhere(
      [this](const std::string& folder) { return KeptByTree(false, folder); });
  remote_renames_->SetKeptElsewhere(
      [this](const std::string& folder) { return KeptByTree(true, folder); });
}

std::string SyncDecisions::FreeCopyPath(const std::string& moved, const std::string& sha1) const {
  for (int k = 0; k < 1000; ++k) {
    std::string name = ConflictPathForVersion(moved, sha1, k);
    FileStat row;
    OsFileStat st;
    if (name == moved || read_row_(true, name, &row) || read_row_(false, name, &row) ||
        OsStatBeneath(local_tree_.root, name, &st) != 2) {
      continue;
    }
    return IsSafeTreePath(name) ? name : std::string();
  }
  return std::string();
}

bool SyncDecisions::KeptByTree(bool local, const std::string& folder) const {
  FileStat kept;
  FileStat removed;
  return read_row_(local, folder, &kept) && read_row_(!local, folder, &removed) &&
         FolderKeptAgainstRemoval(kept, removed);
}

bool SyncDecisions::CannotFollowHere(const FileStat& local, const std::string& moved) {
  // What a folder that stays holds stays with it (paths come in byte
  // order, a folder before what it holds).
  for (const std::string& prefix : unfollowed_) {
    if (local.path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  const bool folder = local.type == FILE_TYPE_DIRECTORY;
  if (!FolderMoveBlockedOnDisk(local_tree_.root, local.path, moved, folder)) return false;
  if (folder) unfollowed_.insert(local.path + "/");
  // Kept where it is: the pass goes on as without the rename, so the old
  // folder is kept against its removal, newer than it, and the device that
  // renamed it takes it back.
  YT_LOGI("Entry(%s) cannot move to (%s) here, as a link or another entry is in the way or "
          "left in it: kept where it is",
          local.GetPath(), moved.c_str());
  return true;
}

bool SyncDecisions::FollowsFolderRenames() const {
  // A move is a change of both trees: only where both may change, and
  // never in a backup.
  return read_row_ && permission_ != SYNC_PERM_RDONLY && permission_ != SYNC_PERM_WRONLY &&
         local_tree_.backup_type == TREE_BACKUP_NONE &&
         remote_tree_.backup_type == TREE_BACKUP_NONE;
}

namespace {

bool IsNormalRegular(const FileStat& f) {
  return f.status == FILE_STATUS_NORMAL && f.type == FILE_TYPE_REGULAR;
}

}  // namespace

bool SyncDecisions::FollowFolderRename(const FileStat* local, const FileStat* remote,
                                       int32_t order) {
  if (local == nullptr || local->status != FILE_STATUS_NORMAL) return false;
  const bool folder = local->type == FILE_TYPE_DIRECTORY;
  if (!folder && (local->type != FILE_TYPE_REGULAR || local->sha1.empty())) return false;
  if (remote != nullptr && (remote->status != FILE_STATUS_REMOVED ||
                            (order != VCLOCK_NEWER && order != VCLOCK_CONCURRENT))) {
    return false;
  }
  std::string moved;
  if (!remote_renames_->NewPathOf(local->path, &moved)) return false;
  if (CannotFollowHere(*local, moved)) return false;
  if (folder) return FollowFolderRenameWithFolder(local, remote, moved);

  // What each tree holds under the new name.
  FileStat there_remote;
  FileStat there_local;
  const bool has_remote = read_row_(false, moved, &there_remote);
  const bool has_local = read_row_(true, moved, &there_local);
  // The version goes into the file under the new name when that is the
  // other tree's renamed file, unchanged since, and this version was made
  // from it; into a free name when nothing is there; else beside it.
  //
  // A version that has seen the removal (newer than it) was kept against
  // it earlier (a conflict with the removal, met through a third device),
  // which merged the removal's clock, and with it the history of what the
  // other tree moved under the new name, into this version's clock: the
  // clock no longer tells which bytes this version was made from, and it
  // stands above the other tree's file there. It goes beside that file,
  // with a history of its own, so that neither replaces the other.
  bool into = false;
  if (remote != nullptr && order == VCLOCK_NEWER) {
    into = false;
  } else if (has_remote && there_remote.status == FILE_STATUS_NORMAL) {
    into = remote != nullptr && IsNormalRegular(there_remote) &&
           there_remote.sha1 == remote->sha1 && MadeFromRemovedVersion(local->vclock, remote->vclock);
  } else {
    into = true;
  }
  if (into && has_local && there_local.status == FILE_STATUS_NORMAL) {
    // This tree already holds a file there: only the other tree's, as it
    // has it.
    into = has_remote && IsNormalRegular(there_local) && IsNormalRegular(there_remote) &&
           there_local.sha1 == there_remote.sha1 &&
           there_local.vclock.Compare(there_remote.vclock) != VCLOCK_NEWER &&
           there_local.vclock.Compare(there_remote.vclock) != VCLOCK_CONCURRENT;
  }
  if (into && has_local && there_local.type != FILE_TYPE_REGULAR &&
      there_local.status == FILE_STATUS_NORMAL) {
    into = false;
  }

  std::unique_ptr<FileStat> version(new FileStat(*local));
  version->id = -1;
  version->usn = -1;
  const FileStat* target = nullptr;
  if (into) {
    version->path = moved;
    // Newer than all either tree held under the new name, and than the
    // version itself.
    if (has_remote) version->vclock.Merge(there_remote.vclock);
    if (has_local) {
      version->vclock.Merge(there_local.vclock);
      made_records_.emplace_back(new FileStat(there_local));
      target = made_records_.back().get();
    }
    version->vclock.Set(0, CounterAbove(version->vclock.Get(0), TreeCounter()));
  } else {
    // A copy beside the other tree's file: the name its content gives it,
    // free in both trees and on disk. A new history of its own starts.
    const std::string copy = FreeCopyPath(moved, local->sha1);
    if (copy.empty()) return false;
    version->path = copy;
    version->vclock = VClock();
    version->vclock.Set(0, CounterAbove(0, TreeCounter()));
  }
  version->local_vclock = version->vclock.Get(0);

  // The old path's row records the move: removed, newer than both its own
  // version and the other tree's removal, so no device takes either back.
  const FileStat* removed_source = remote;
  if (removed_source == nullptr) {
    made_records_.emplace_back(new FileStat(*local));
    made_records_.back()->status = FILE_STATUS_REMOVED;
    removed_source = made_records_.back().get();
  }
  std::unique_ptr<SyncFile> removal(NewSyncFile(20, local, removed_source));
  if (!removal) return false;
  removal->SetTarget(local);
  removal->SetSource(removed_source);
  removal->SetTreeRoot(local_tree_.root);
  removal->SetTreeUri(local_file_uri_);
  std::unique_ptr<SyncFile> from(removal->NewRenameFrom());
  from->set_count_as_change(TreeCounter());

  int32_t mask = SYNC_MASK_DATA | (target != nullptr ? SYNC_MASK_UPDATE : 0);
  SetSyncMaskTypes(target, version.get(), &mask);
  std::unique_ptr<SyncFile> to(NewSyncFile(mask, target, version.get()));
  if (!to) return false;
  to->SetTarget(target);
  to->SetSource(version.get());
  to->SetTreeRoot(local_tree_.root);
  to->SetTreeUri(local_file_uri_);
  made_records_.push_back(std::move(version));

  YT_LOGI("Add SyncTaskRename(path_from = (%s), path_to = (%s), sync_mode = %s", local->GetPath(),
          to->GetSource()->GetPath(), "SYNC_FILE_TASK_MODE_FOLDER_RENAME");
  std::unique_ptr<SyncFileRename> pair(new SyncFileRename(from.release(), to.release()));
  pair->SetTreeRoot(local_tree_.root);
  pair->set_whole_only();
  move_targets_.insert(pair->to()->GetSource()->path);
  moves.push_back(std::move(pair));
  return true;
}

bool SyncDecisions::FollowFolderRenameWithFolder(const FileStat* local, const FileStat* remote,
                                                 const std::string& moved) {
  FileStat there_remote;
  FileStat there_local;
  const bool has_remote = read_row_(false, moved, &there_remote);
  const bool has_local = read_row_(true, moved, &there_local);
  // A file under the new name in either tree: the folder is left where it
  // is.
  for (const FileStat* there : {has_remote ? &there_remote : nullptr,
                                has_local ? &there_local : nullptr}) {
    if (there != nullptr && there->status == FILE_STATUS_NORMAL &&
        there->type != FILE_TYPE_DIRECTORY) {
      return false;
    }
  }
  // The folder is made under the new name (unless this tree has it), and
  // the old one goes once what it holds has moved out of it.
  if (!(has_local && there_local.status == FILE_STATUS_NORMAL)) {
    std::unique_ptr<FileStat> made(new FileStat(*local));
    made->id = -1;
    made->usn = -1;
    made->path = moved;
    const FileStat* target = nullptr;
    if (has_remote) made->vclock.Merge(there_remote.vclock);
    if (has_local) {
      made->vclock.Merge(there_local.vclock);
      made_records_.emplace_back(new FileStat(there_local));
      target = made_records_.back().get();
    }
    made->vclock.Set(0, CounterAbove(made->vclock.Get(0), TreeCounter()));
    made->local_vclock = made->vclock.Get(0);
    int32_t mask = target != nullptr ? SYNC_MASK_UPDATE : 0;
    SetSyncMaskTypes(target, made.get(), &mask);
    std::unique_ptr<SyncFile> make(NewSyncFile(mask, target, made.get()));
    if (!make) return false;
    make->SetTarget(target);
    make->SetSource(made.get());
    make->SetTreeRoot(local_tree_.root);
    make->SetTreeUri(local_file_uri_);
    made_records_.push_back(std::move(made));
    move_targets_.insert(moved);
    RoutePull(std::move(make));
  }
  const FileStat* removed_source = remote;
  if (removed_source == nullptr) {
    made_records_.emplace_back(new FileStat(*local));
    made_records_.back()->status = FILE_STATUS_REMOVED;
    removed_source = made_records_.back().get();
  }
  int32_t mask = SYNC_MASK_UPDATE;
  SetSyncMaskTypes(local, removed_source, &mask);
  std::unique_ptr<SyncFile> removal(NewSyncFile(mask, local, removed_source));
  if (!removal) return true;
  removal->SetTarget(local);
  removal->SetSource(removed_source);
  removal->SetTreeRoot(local_tree_.root);
  removal->SetTreeUri(local_file_uri_);
  removal->set_count_as_change(TreeCounter());
  YT_LOGI("Folder(%s) moves to (%s), as the other device renamed a folder above it",
          local->GetPath(), moved.c_str());
  RoutePull(std::move(removal));
  return true;
}

std::unique_ptr<SyncFile> SyncDecisions::OldPathRemoval(const FileStat* local,
                                                         const FileStat& remote) {
  // Newer than the other device's version and than this tree's row there.
  std::unique_ptr<FileStat> removed(new FileStat(remote));
  removed->id = -1;
  removed->usn = -1;
  removed->status = FILE_STATUS_REMOVED;
  if (local != nullptr) removed->vclock.Merge(local->vclock);
  removed->vclock.Set(0, CounterAbove(removed->vclock.Get(0), TreeCounter()));
  removed->local_vclock = removed->vclock.Get(0);
  int32_t mask = local != nullptr ? SYNC_MASK_UPDATE : 0;
  SetSyncMaskTypes(local, removed.get(), &mask);
  std::unique_ptr<SyncFile> op(NewSyncFile(mask, local, removed.get()));
  if (!op) return nullptr;
  op->SetTarget(local);
  op->SetSource(removed.get());
  op->SetTreeRoot(local_tree_.root);
  op->SetTreeUri(local_file_uri_);
  made_records_.push_back(std::move(removed));
  return op;
}

bool SyncDecisions::CarriedTo(bool local_tree, const std::string& moved, const FileStat& version,
                              std::string* path) {
  // The file under the new name, or one of the first copies beside it,
  // holding these bytes with a history that has seen this version.
  constexpr int kCopiesLooked = 16;
  for (int k = -1; k < kCopiesLooked; ++k) {
    const std::string name = k < 0 ? moved : ConflictPathForVersion(moved, version.sha1, k);
    FileStat row;
    if (!read_row_(local_tree, name, &row)) {
      if (k < 0) continue;
      return false;
    }
    const int32_t o = row.vclock.Compare(version.vclock);
    if (IsNormalRegular(row) && row.sha1 == version.sha1 &&
        (o == VCLOCK_NEWER || o == VCLOCK_EQUAL)) {
      *path = name;
      return true;
    }
  }
  return false;
}

bool SyncDecisions::CarryIntoFolderRename(const FileStat* local, const FileStat& remote,
                                          int32_t order) {
  const bool folder = remote.type == FILE_TYPE_DIRECTORY;
  if (!folder && (remote.type != FILE_TYPE_REGULAR || remote.sha1.empty())) return false;
  // A folder the other device kept against the removal, as it could not
  // move it, stays where it is: this tree takes it back there once the
  // other device keeps the folders above it too.
  if (folder && local != nullptr && FolderKeptAgainstRemoval(remote, *local)) return false;
  std::string moved;
  if (!local_renames_->NewPathOf(remote.path, &moved)) return false;
  FileStat there_local;
  FileStat there_remote;
  bool has_local = read_row_(true, moved, &there_local);
  bool has_remote = read_row_(false, moved, &there_remote);
  const bool local_there = has_local && there_local.status == FILE_STATUS_NORMAL;
  const bool remote_there = has_remote && there_remote.status == FILE_STATUS_NORMAL;

  // Once the version stands under the new name here, the old path records
  // its removal, newer than the version: the other device then deletes it
  // there, and takes what stands under the new name.
  std::string carried;
  const bool done = folder ? local_there && there_local.type == FILE_TYPE_DIRECTORY
                           : CarriedTo(true, moved, remote, &carried);
  if (done) {
    std::unique_ptr<SyncFile> op = OldPathRemoval(local, remote);
    if (!op) return false;
    YT_LOGI("Entry(%s) of the other device stands under the new name here (%s): removed at the "
            "old path",
            remote.GetPath(), folder ? moved.c_str() : carried.c_str());
    // A row change alone, never to be paired into a rename.
    pull_removal.push_back(std::move(op));
    return true;
  }

  // Else it is placed under the new name as the other device would place
  // it in following the rename, read from the same rows: a folder is made
  // there, a file goes into the file there when that is this tree's
  // renamed file, unchanged since, and the version was made from it, into
  // a free name, or else beside it as a copy named after its content.
  std::unique_ptr<FileStat> version(new FileStat(remote));
  version->id = -1;
  version->usn = -1;
  const FileStat* target = nullptr;
  bool into;
  if (folder) {
    if ((local_there && there_local.type != FILE_TYPE_DIRECTORY) ||
        (remote_there && there_remote.type != FILE_TYPE_DIRECTORY)) {
      return false;
    }
    into = true;
  } else if (local != nullptr && order == VCLOCK_OLDER) {
    into = false;
  } else if (local_there) {
    into = local != nullptr && IsNormalRegular(there_local) && there_local.sha1 == local->sha1 &&
           MadeFromRemovedVersion(remote.vclock, local->vclock);
  } else {
    into = true;
  }
  if (!folder && into && remote_there) {
    into = has_local && IsNormalRegular(there_remote) && IsNormalRegular(there_local) &&
           there_remote.sha1 == there_local.sha1 &&
           there_remote.vclock.Compare(there_local.vclock) != VCLOCK_NEWER &&
           there_remote.vclock.Compare(there_local.vclock) != VCLOCK_CONCURRENT;
  }
  if (!folder && into && remote_there && there_remote.type != FILE_TYPE_REGULAR) into = false;
  if (into) {
    version->path = moved;
    if (has_local) {
      version->vclock.Merge(there_local.vclock);
      made_records_.emplace_back(new FileStat(there_local));
      target = made_records_.back().get();
    }
    if (has_remote) version->vclock.Merge(there_remote.vclock);
    version->vclock.Set(0, CounterAbove(version->vclock.Get(0), TreeCounter()));
  } else {
    const std::string copy = FreeCopyPath(moved, remote.sha1);
    if (copy.empty()) return false;
    version->path = copy;
    version->vclock = VClock();
    version->vclock.Set(0, CounterAbove(0, TreeCounter()));
  }
  version->local_vclock = version->vclock.Get(0);
  if (move_targets_.count(version->path) != 0) return false;
  int32_t mask = (folder ? 0 : SYNC_MASK_DATA) | (target != nullptr ? SYNC_MASK_UPDATE : 0);
  SetSyncMaskTypes(target, version.get(), &mask);
  std::unique_ptr<SyncFile> op(NewSyncFile(mask, target, version.get()));
  if (!op) return false;
  op->SetTarget(target);
  op->SetSource(version.get());
  op->SetTreeRoot(local_tree_.root);
  op->SetTreeUri(local_file_uri_);
  // The data is the other device's file at its old path, which is recorded
  // removed as the version lands (in the same transaction).
  if (!folder) op->set_fetch_path(remote.path);
  std::unique_ptr<SyncFile> old_path = OldPathRemoval(local, remote);
  if (!old_path) return false;
  op->set_then(std::move(old_path));
  YT_LOGI("Entry(%s) of the other device lies in a folder renamed here: placed under (%s)",
          remote.GetPath(), version->path.c_str());
  move_targets_.insert(version->path);
  made_records_.push_back(std::move(version));
  if (folder) {
    RoutePull(std::move(op));
  } else {
    download.push_back(std::move(op));
  }
  return true;
}

int32_t SyncDecisions::TreeCounter() {
  if (tree_counter_ < 0) tree_counter_ = HighestTreeCounter(local_file_uri_);
  return tree_counter_;
}

void SyncDecisions::RoutePull(std::unique_ptr<SyncFile> s) {
  if (pull_matcher_.Add(s.get())) {
    s.release();
    return;
  }
  const int32_t mask = s->GetMask();
  const char* path = s->GetPath();
  YT_LOGI("Add SyncTask(path = (%s), sync_mask = %s, sync_mode = %s", path,
          SyncMaskToString(mask), "SYNC_FILE_TASK_MODE_PULL");
  if (mask & SYNC_MASK_DATA) {
    download.push_back(std::move(s));
  } else if (!SyncKindIsNormal(SyncMaskSource(mask))) {
    pull_removal.push_back(std::move(s));
  } else {
    pull_meta.push_back(std::move(s));
  }
}

void SyncDecisions::ReleaseHeld(const std::string& path) {
  // Paths come in byte order, where names that only begin with a folder's
  // name ("/a b", "/a.txt") sort between the folder and what it holds: a
  // folder is done once a path beyond all it holds comes.
  for (;;) {
    size_t pick = held_.size();
    for (size_t i = 0; i < held_.size(); ++i) {
      const std::string& prefix = held_[i].prefix;
      bool done = path.empty() || (path.compare(0, prefix.size(), prefix) != 0 && path > prefix);
      if (done && (pick == held_.size() || prefix.size() > held_[pick].prefix.size())) pick = i;
    }
    if (pick == held_.size()) return;
    HeldFolder h = std::move(held_[pick]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(pick));
    if (h.keep) {
      const int32_t mask = (h.op->GetMask() & ~SYNC_MASK_UPDATE) | SYNC_MASK_CONFLICT;
      const FileStat* target = h.op->GetTarget();
      const FileStat* source = h.op->GetSource();
      YT_LOGI("Folder(%s) holds what the other device has not seen: kept", h.op->GetPath());
      std::unique_ptr<SyncFile> kept(NewSyncFile(mask, target, source));
      if (!kept) continue;
      kept->SetTarget(target);
      kept->SetSource(source);
      kept->SetTreeRoot(local_tree_.root);
      kept->SetTreeUri(local_file_uri_);
      // A folder kept against a removal would otherwise hold the same clock
      // as the removal, and each side would keep its own state for ever.
      if (!SyncKindIsNormal(SyncMaskSource(mask))) kept->set_count_as_change(TreeCounter());
      h.op = std::move(kept);
    }
    RoutePull(std::move(h.op));
  }
}

void SyncDecisions::FinishWalk() { ReleaseHeld(std::string()); }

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
