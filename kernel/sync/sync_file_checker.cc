/*
 * Decides whether what is on disk still matches what the local rows say before a sync operation
 * touches it. The free functions compare one path with its row, from cheap metadata up to a SHA-1
 * of the bytes. Check builds on them for a single operation and CheckRename for the two halves of
 * a rename. When the permission is SYNC_PERM_RDONLY, a mismatch is repaired by accepting equal
 * content, moving the local file aside or swapping the operation for one with another mask. Such a
 * swap replaces the object inside the caller's unique_ptr, so raw pointers to the old one die with
 * it.
 */
#include "kernel/sync/sync_file_checker.h"

#include <inttypes.h>
#include <strings.h>

#include <cerrno>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/status/case_twins.h"
#include "kernel/sync/root_modes.h"
#include "kernel/sync/sync_mask.h"
#include "kernel/values/sync_util.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/sync/tree_disk.h"
#include "kernel/values/tree_path.h"

namespace yt {

// A stamp of 0 on either side means it is unknown and counts as unchanged, so callers then rely on
// time and length alone. With both known, a difference in either value is enough: equal change
// times with inodes 7 and 9 still report a change.
bool StampChanged(const OsFileStat& disk, const FileStat& row) {
  return row.change_time > 0 && disk.change_ns > 0 &&
         (disk.change_ns != row.change_time || disk.inode != row.inode);
}

// Returns true without opening the file when the stamp is unchanged. Otherwise length is compared
// before hashing, since unequal lengths already settle it. A file that cannot be hashed counts as
// changed, so a read error does not pass for a match.
bool SameContentUnderNewStamp(const std::string& tree_root, const std::string& path,
                              const OsFileStat& disk, const FileStat& row) {
  if (!StampChanged(disk, row)) return true;
  // Rewritten, or replaced, with its length and time put back (cp -p,
  // touch -r, a restore), or only renamed, linked or given another mode
  // since the row's content was read: the bytes tell which.
  const std::string full = tree_root + path;
  if (disk.length != row.length) {
    YT_LOGI("File(%s)'s length should be (%" PRId64 ") but is (%" PRId64 ")", full.c_str(),
            row.length, disk.length);
    return false;
  }
  std::string sha1;
  err_t err = FileSha1Beneath(tree_root, path, &sha1);
  if (err != ERR_SUCCESS) {
    YT_LOGE("FileSha1(%s) fail : %s", full.c_str(), ErrorString(err));
    return false;
  }
  if (sha1 != row.sha1) {
    YT_LOGI("File(%s) was rewritten with its time put back", full.c_str());
    return false;
  }
  return true;
}

// A null row or one marked removed means the path must be absent; other rows need the same type,
// and regular files also time, length, mode and content. Folders are compared by type alone. The
// seen output is filled just for a regular file that passed every test and is otherwise left
// untouched.
bool IsFileConsistent(const std::string& tree_root, const std::string& path,
                      const FileStat* e, bool* in_the_way, OsFileStat* seen) {
  std::string full = tree_root + path;
  OsFileStat s;
  int r = OsStatBeneath(tree_root, path, &s);
  // A result of 2 means nothing exists at the path, which is an answer and not an error.
  if (r != 0 && r != 2) {
    // Saved at once, because later calls may overwrite errno. Permission errors are kept out of
    // in_the_way and logged as plain failures.
    const int err = errno;
    if (in_the_way != nullptr && err != EACCES && err != EPERM) {
      *in_the_way = true;
      return false;
    }
    YT_LOGE("OsFileStat(%s) fail : %s", full.c_str(), OsGetLastErr());
    return false;
  }
  if (e != nullptr && e->status != FILE_STATUS_REMOVED) {
    if (r == 2) {
      YT_LOGI("File(%s) should not be noent but is", full.c_str());
      return false;
    }
    if (s.type != e->type) {
      YT_LOGI("File(%s)'s type should be (%d) but is (%d)", full.c_str(), e->type, s.type);
      return false;
    }
    if (s.type == OS_FILE_REGULAR) {
      if (IsDiskMtimeChanged(s.mtime, e->mtime)) {
        YT_LOGI("File(%s)'s mtime should be (%" PRId64 ") but is (%" PRId64 ")", full.c_str(),
                e->mtime, s.mtime);
        return false;
      }
      // A row placed here has no stamp until the next read of the folder,
      // and a disk of coarse times shows an edit in the same step as the
      // placement under the row's time: another length is another file.
      if (s.length != e->length) {
        YT_LOGI("File(%s)'s length should be (%" PRId64 ") but is (%" PRId64 ")", full.c_str(),
                e->length, s.length);
        return false;
      }
      // Where the file system keeps no modes the row holds the version's.
      if (IsAttrChanged(s.attr, e->attr) && RootModes::Get()->Kept(tree_root)) {
        YT_LOGI("File(%s)'s type should be (%x) but is (%x)", full.c_str(), e->attr, s.attr);
        return false;
      }
      // Comes last because it may read the whole file; the cheaper tests above have already turned
      // away most mismatches.
      if (!SameContentUnderNewStamp(tree_root, path, s, *e)) return false;
      if (seen != nullptr) *seen = s;
    }
    return true;
  }
  if (r == 2) return true;
  if (!OsNameAsWritten(tree_root, path)) {
    // Another name that is one with it on this file system (it folds
    // case): nothing is there under this one. Placing it never takes the
    // other's place (see SyncFile::PlaceBesideCaseTwin).
    YT_LOGI("File(%s) is noent: what is found there is another name on a file system that "
            "folds case",
            full.c_str());
    return true;
  }
  YT_LOGI("File(%s) should be noent but not", full.c_str());
  return false;
}

SyncFileChecker::SyncFileChecker(const SyncTreeInfo& local_tree, const SyncTreeInfo& remote_tree,
                                 int32_t permission)
    : local_tree_(local_tree),
      remote_tree_(remote_tree),
      root_(local_tree.root),
      permission_(permission) {
  // Paths are appended to root_ with no separator, so a trailing slash here would be doubled.
  TrimTreeRootSlash(&root_);
}

// Takes over the disk's metadata once the content is known to be equal, which is why length and
// hash stay as they are. Stamps that are not positive are stored as 0, the value StampChanged
// treats as unknown.
void SyncFileChecker::RefreshTargetMeta(FileStat* record, const OsFileStat& st) {
  record->status = FILE_STATUS_NORMAL;
  record->type = st.type == OS_FILE_DIRECTORY ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
  record->mtime = st.mtime;
  record->attr = st.attr;
  record->unix_attr = st.attr;
  record->change_time = st.change_ns > 0 ? st.change_ns : 0;
  record->inode = st.inode > 0 ? st.inode : 0;
}

void SyncFileChecker::SetTargetKindFromMask(FileStat* record, int32_t mask) {
  if (record == nullptr) return;
  record->status = (mask & 0x4) != 0 ? FILE_STATUS_NORMAL : FILE_STATUS_REMOVED;
  record->type = (mask & 0x8) == 0 ? FILE_TYPE_REGULAR : FILE_TYPE_DIRECTORY;
}

// Swaps the held operation for one of the given mask and moves its state across. On false the
// holder still has the old operation; on true the old one is destroyed, along with pointers into
// it.
bool SyncFileChecker::Rebuild(std::unique_ptr<SyncFile>* holder, int32_t mask) {
  SyncFile* o = holder->get();
  if (!IsSyncFileMask(mask)) {
    // A conflict rewritten into a kind no operation exists for (a file
    // source over a folder): nothing is applied for this path in this sync.
    YT_LOGI("No operation for (%s) with mask %d: left out", o->GetPath(), mask);
    return false;
  }
  std::unique_ptr<SyncFile> n(NewSyncFile(mask, o->GetTarget(), o->GetSource()));
  if (!n) return false;
  // The target is copied because the old operation is about to be destroyed.
  if (o->GetTarget() != nullptr) {
    n->SetTargetCopy(*o->GetTarget());
  } else {
    n->SetTarget(nullptr);
  }
  // A source the old operation owns has to change hands or it would die with it; one it does not
  // own is passed on as the same pointer.
  std::unique_ptr<FileStat> own_source = o->ReleaseOwnSource();
  if (own_source != nullptr) {
    n->AdoptSource(std::move(own_source));
  } else {
    n->SetSource(o->GetSource());
  }
  if (o->FetchPath() != n->FetchPath()) n->set_fetch_path(o->FetchPath());
  n->set_then(o->TakeThen());
  n->SetTreeRoot(o->GetTreeRoot());
  n->SetTreeUri(o->GetTreeUri());
  *holder = std::move(n);
  return true;
}

// Requires a target. Matching time, length and stamp are accepted without reading; otherwise the
// hash decides, and equal bytes refresh the target's metadata. The failed flag separates a file
// that could not be read from one that differs, so callers do not displace a file they know
// nothing about.
bool SyncFileChecker::SameData(SyncFile* op, const OsFileStat& st, bool* failed) {
  *failed = false;
  const FileStat* tg = op->GetTarget();
  bool same = st.mtime == tg->mtime && st.length == tg->length && !StampChanged(st, *tg);
  if (!same) {
    std::string full = root_ + op->GetPath();
    std::string sha1;
    err_t err = FileSha1Beneath(root_, op->GetPath(), &sha1);
    if (err != ERR_SUCCESS) {
      YT_LOGE("FileSha1(%s) fail : %s", full.c_str(), ErrorString(err));
      *failed = true;
      return false;
    }
    same = sha1 == tg->sha1;
  }
  if (!same) return false;
  YT_LOGI("Meta change but data not change");
  RefreshTargetMeta(op->MutableTarget(), st);
  return true;
}

// Frees the path by renaming the local file to a conflict name, then rebuilds the operation as if
// no target were there. For a mask of 16 or more whose low bits are 5 (0x1 and 0x4), clearing 0x4
// and 0x8 leaves 1.
bool SyncFileChecker::SetAside(std::unique_ptr<SyncFile>* holder, bool with_data) {
  SyncFile* o = holder->get();
  int32_t m = o->GetMask();
  int32_t mask = m;
  if (m >= 16) mask &= ~(0x4 | 0x8);
  if (with_data) {
    mask |= SYNC_MASK_DATA;
  } else {
    mask &= ~SYNC_MASK_DATA;
  }
  // Tested before the rename so that a mask without an operation leaves the disk alone; Rebuild
  // then logs it and returns false.
  if (!IsSyncFileMask(mask)) return Rebuild(holder, mask);
  if (!RenameLocalFileToConflict(root_, o->GetPath())) {
    YT_LOGE("RenameLocalFileToConflict fail");
    return false;
  }
  if (!Rebuild(holder, mask)) return false;
  // The copied target still describes the file just moved away, so its status and type are brought
  // in line with the new mask.
  SetTargetKindFromMask((*holder)->MutableTarget(), mask);
  return true;
}

// Treats the path as already holding a folder: for masks of 16 and up, low bits 7 become 15.
// Nothing on disk is changed here.
bool SyncFileChecker::AsFolder(std::unique_ptr<SyncFile>* holder) {
  int32_t mask = (*holder)->GetMask();
  if (mask >= 16) mask |= 0x4 | 0x8;
  mask &= ~SYNC_MASK_DATA;
  return Rebuild(holder, mask);
}

// Drops the target-present bit for masks of 16 and up, so low bits 5 become 1. The disk is not
// touched, and Rebuild refuses if no operation has the resulting mask.
bool SyncFileChecker::AsRemoved(std::unique_ptr<SyncFile>* holder) {
  int32_t mask = (*holder)->GetMask();
  if (mask >= 16) mask &= ~0x4;
  mask &= ~SYNC_MASK_DATA;
  return Rebuild(holder, mask);
}

// True when the operation has no disk step, no live target and a removed source, and the path
// lookup fails with ELOOP. Just the row has to change then, so the link may stay.
bool SyncFileChecker::RowOnlyOverALink(const SyncFile& op) const {
  const FileStat* tg = op.GetTarget();
  const FileStat* src = op.GetSource();
  if (op.disk_step() != SYNC_DISK_NONE || (tg != nullptr && tg->status != FILE_STATUS_REMOVED) ||
      src == nullptr || src->status != FILE_STATUS_REMOVED) {
    return false;
  }
  OsFileStat st;
  const int r = OsStatBeneath(root_, op.GetPath(), &st);
  if (r == 0 || r == 2 || errno != ELOOP) return false;
  YT_LOGI("Row of (%s) takes the other device's removal: a link there is no entry of the tree",
          op.GetPath());
  return true;
}

// Applies to operations that bring in something new. For "/A/b.txt" it looks at "/A", and for a
// new folder also at the path itself; if that folder exists under another case, the operation
// waits and the path is noted in CaseTwins. A missing folder is no obstacle.
bool SyncFileChecker::FoldsOntoAnotherFolder(const SyncFile& op) {
  const FileStat* src = op.GetSource();
  const FileStat* tg = op.GetTarget();
  if (src == nullptr || src->status == FILE_STATUS_REMOVED ||
      (tg != nullptr && tg->status != FILE_STATUS_REMOVED)) {
    return false;
  }
  const std::string path = op.GetPath();
  const bool folder = src->type == FILE_TYPE_DIRECTORY;
  const size_t slash = path.rfind('/');
  const std::string above = slash == 0 || slash == std::string::npos ? std::string()
                                                                       : path.substr(0, slash);
  // A folder renamed only in case there takes the case here (see
  // SyncFile::set_case_of): only the folder above it is looked at.
  const bool own = folder && op.case_of().empty();
  for (const std::string& f : {above, own ? path : std::string()}) {
    if (f.empty()) continue;
    {
      // The lock covers just the set and not the disk calls. Two threads may probe the same
      // folder, which is harmless as both insert the same name.
      std::lock_guard<std::mutex> hold(as_written_mutex_);
      if (as_written_.count(f) != 0) continue;
    }
    OsFileStat st;
    if (OsStatBeneath(root_, f, &st) != 0 || st.type != OS_FILE_DIRECTORY) continue;
    if (!OsNameAsWritten(root_, f)) {
      YT_LOGW("%s(%s) waits: the folder (%s) is there only under another case, on a file "
              "system where names that differ only in case are one name",
              folder ? "Folder" : "File", (root_ + path).c_str(), f.c_str());
      CaseTwins::Note(root_, path);
      return true;
    }
    constexpr size_t kMaxKept = 4096;
    std::lock_guard<std::mutex> hold(as_written_mutex_);
    // Bounds memory by starting over; a forgotten folder merely costs another probe.
    if (as_written_.size() >= kMaxKept) as_written_.clear();
    as_written_.insert(f);
  }
  return false;
}

// True means the operation now in the holder may go ahead, and it may not be the one passed in.
// Callers must fetch it from the holder again.
bool SyncFileChecker::Check(std::unique_ptr<SyncFile>* holder, bool* in_the_way) {
  SyncFile* o = holder->get();
  if (o == nullptr) return false;
  if (FoldsOntoAnotherFolder(*o)) return false;
  const std::string path = o->GetPath();
  const FileStat* tg = o->GetTarget();
  int32_t m = o->GetMask();
  bool blocked = false;
  // Without an in_the_way from the caller, blocked stays false, so the null pointer is not written
  // through below.
  if (IsFileConsistent(root_, path, tg, in_the_way != nullptr ? &blocked : nullptr)) return true;
  // Has to precede the blocked test, since a link at the path also sets blocked.
  if (RowOnlyOverALink(*o)) return true;
  if (blocked) {
    *in_the_way = true;
    return false;
  }
  // Repairs are made just for a read-only tree; elsewhere the mismatch is reported and the local
  // change left in place.
  if (permission_ != SYNC_PERM_RDONLY) return false;

  std::string full = root_ + path;
  OsFileStat s;
  if (OsStatBeneath(root_, path, &s) != 0) {
    YT_LOGE("OsFileStat(%s) fail : %s", full.c_str(), OsGetLastErr());
    return false;
  }
  bool target_is_file = (m & 0x4) != 0 && (m & 0x8) == 0;
  // Equal bytes under new metadata need no repair. A failed read ends the check before anything is
  // renamed.
  if (tg != nullptr && target_is_file && s.type == OS_FILE_REGULAR) {
    bool failed = false;
    if (SameData(o, s, &failed)) return true;
    if (failed) return false;
  }
  // The source bits choose the repair. With 0x1 set and 0x2 clear, a regular file is set aside and
  // the data bit turned on; with both set it is set aside with that bit off, or a non-regular
  // entry is taken as the folder.
  if ((m & 0x1) != 0) {
    if ((m & 0x2) == 0) {
      return s.type == OS_FILE_REGULAR ? SetAside(holder, true) : AsRemoved(holder);
    }
    return s.type == OS_FILE_REGULAR ? SetAside(holder, false) : AsFolder(holder);
  }
  return AsRemoved(holder);
}

// True just when the old name still holds the same bytes, as a move needs. Otherwise the half is
// rebuilt as removed, or emptied when the disk could not be read, and false tells the caller the
// pair cannot run as a rename.
bool SyncFileChecker::RepairRenameFrom(std::unique_ptr<SyncFile>* holder) {
  SyncFile* f = holder->get();
  std::string full = root_ + f->GetPath();
  OsFileStat s;
  if (OsStatBeneath(root_, f->GetPath(), &s) != 0) {
    YT_LOGE("OsFileStat(%s) fail : %s", full.c_str(), OsGetLastErr());
    holder->reset();
    return false;
  }
  if (s.type == OS_FILE_REGULAR && f->GetTarget() != nullptr) {
    bool failed = false;
    if (SameData(f, s, &failed)) return true;
    if (failed) {
      holder->reset();
      return false;
    }
  }
  AsRemoved(holder);
  return false;
}

// A regular file at the new name is set aside, after which the move can go ahead. Anything else
// there yields false, with the holder rebuilt as removed if such an operation exists.
bool SyncFileChecker::RepairRenameTo(std::unique_ptr<SyncFile>* holder) {
  SyncFile* g = holder->get();
  std::string full = root_ + g->GetPath();
  OsFileStat s;
  if (OsStatBeneath(root_, g->GetPath(), &s) != 0) {
    YT_LOGE("OsFileStat(%s) fail : %s", full.c_str(), OsGetLastErr());
    holder->reset();
    return false;
  }
  if (s.type == OS_FILE_REGULAR) return SetAside(holder, true);
  AsRemoved(holder);
  return false;
}

// The rename can run as one step when both halves hold. In a read-only tree both repairs are
// attempted even if the first fails, so each half is left in a state of its own; a half may then
// be empty.
bool SyncFileChecker::CheckRename(SyncFileRename* pair) {
  SyncFile* f = pair->from();
  SyncFile* g = pair->to();
  if (f == nullptr || g == nullptr) return false;
  bool a = IsFileConsistent(root_, f->GetPath(), f->GetTarget());
  bool b = IsFileConsistent(root_, g->GetPath(), g->GetTarget());
  if (a && !b && g->GetTarget() == nullptr) {
    // On a file system that folds case the new name may already be the
    // entry itself (its folder took the case the other device gave it):
    // the move is made.
    OsFileStat from, to;
    // Inode and type show it is one entry, as with "/Doc" and "/doc". The name comparison is
    // needed too, because two hard links with unrelated names also share an inode.
    b = OsStatBeneath(root_, f->GetPath(), &from) == 0 &&
        OsStatBeneath(root_, g->GetPath(), &to) == 0 && from.inode > 0 &&
        from.inode == to.inode && from.type == to.type &&
        strcasecmp(f->GetPath(), g->GetPath()) == 0;
  }
  if (permission_ != SYNC_PERM_RDONLY) return a && b;
  if (!a) {
    a = RepairRenameFrom(pair->mutable_from());
    if (!a) YT_LOGI("RenameFrom is not consistent");
  }
  if (!b) {
    b = RepairRenameTo(pair->mutable_to());
    if (!b) {
      YT_LOGI("RenameTo is not consistent");
      // The old name is sound but the move is off, so this half must stand alone: 20 is 16 plus
      // 0x4, a target file with no source bits.
      if (a && *pair->mutable_from()) Rebuild(pair->mutable_from(), 20);
    }
  }
  return a && b;
}

}  // namespace yt
