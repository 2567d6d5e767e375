#include "kernel/sync/tree_scan.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/string_util.h"
#include "kernel/sync/job_pool.h"
#include "kernel/sync/placed_files.h"
#include "kernel/sync/root_modes.h"
#include "kernel/sync/sync_file.h"
#include "kernel/values/sync_util.h"
#include "kernel/values/tree_path.h"
#include "kernel/sync/usn.h"

namespace yt {

namespace {

std::string Trimmed(const std::string& root) {
  std::string r = root;
  TrimTreeRootSlash(&r);
  return r;
}

bool PathLess(const std::string& a, const std::string& b) { return a.compare(b) < 0; }

std::atomic<void (*)()> g_batch_hook{nullptr};
std::atomic<void (*)()> g_hashed_hook{nullptr};

// Folders, per tree, that an event's walk could not read, or that hold
// entries whose events could not be read because a folder on the way refused
// this device (a folder made 000 for a while). What arrived there was never
// seen: once an event names a folder at or
// above one of them and the folder can be read, it is walked as a folder
// that arrived. Bounded per tree (a restart walks every tree anyway).
constexpr size_t kMaxRefusedFolders = 1024;
std::mutex g_refused_mu;
std::map<std::string, std::set<std::string>>& RefusedFolders() {
  static auto* folders = new std::map<std::string, std::set<std::string>>();
  return *folders;
}

bool IsAtOrBelowFolder(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

void NoteRefusedFolder(const std::string& tree, const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_refused_mu);
  std::set<std::string>& folders = RefusedFolders()[tree];
  if (folders.size() >= kMaxRefusedFolders) return;
  folders.insert(folder);
}

// Forgets the folders at or below folder; true when there were any.
bool TakeRefusedFoldersBelow(const std::string& tree, const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_refused_mu);
  auto it = RefusedFolders().find(tree);
  if (it == RefusedFolders().end()) return false;
  bool any = false;
  for (auto f = it->second.lower_bound(folder); f != it->second.end();) {
    if (!IsAtOrBelowFolder(*f, folder)) {
      if (f->compare(0, folder.size(), folder) != 0) break;
      ++f;
      continue;
    }
    any = true;
    f = it->second.erase(f);
  }
  if (it->second.empty()) RefusedFolders().erase(it);
  return any;
}

// Walks the folder at rel beneath the root. A folder that is there but
// cannot be opened (closed to this device, or any other failure than its
// being gone or a link) is unreadable to the walk, as one below it would be:
// what it holds is unknown, and nothing below it is taken for deleted.
void WalkBeneath(const std::string& root, const std::string& rel, FsVisitor* visitor) {
  OsFsTraverser t(root, visitor);
  if (t.TraverseBeneath(rel) == 0) return;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return;
  YT_LOGW("Walk could not open %s: %s", rel.c_str(), strerror(err));
  visitor->OnUnreadable(OsJoinBeneath(root, rel), err);
}

}  // namespace

ReadFsTask::ReadFsTask(const std::string& tree_uuid, const std::string& tree_root,
                       int32_t scan_type)
    : tree_uuid_(tree_uuid),
      authority_(TreeProviderAuthority(tree_uuid)),
      tree_root_(Trimmed(tree_root)),
      file_uri_(TreeFileUri(tree_uuid)),
      scan_type_(scan_type) {
  // Run notes the root it checked; until then, the folder there now.
  StatTreeRoot(tree_root_.empty() ? "/" : tree_root_, &root_id_);
}

ReadFsTask::~ReadFsTask() {}

void SetScanBatchHookForTest(void (*hook)()) { g_batch_hook.store(hook); }
void SetScanHashedHookForTest(void (*hook)()) { g_hashed_hook.store(hook); }

bool ReadFsTask::Evaluate(ContentOperation* operation) {
  auto removal = removals_.find(operation);
  if (removal != removals_.end()) {
    int32_t status = GetContentResolver()->QueryInt(
        file_uri_, "status", 0, "%s = %d AND %s != %" PRId64, "id", removal->second.first, "usn",
        removal->second.second);
    if (status == FILE_STATUS_REMOVED) {
      ++settled_;
      return false;
    }
  }
  auto read = read_as_.find(operation);
  if (read != read_as_.end()) {
    if (!DiskStillAsRead(read->second)) {
      YT_LOGI("File(%s) changed since it was read: left to the next read",
              read->second.path.c_str());
      ++settled_;
      return false;
    }
    if (!read->second.new_usn) return true;
  }
  ContentValues* v = operation->GetContentValues();
  if (v != nullptr) v->PutInt64("usn", NextUsn());
  return true;
}

bool ReadFsTask::DiskStillAsRead(const ReadAs& read) const {
  OsFileStat st;
  int rc = OsStatBeneath(tree_root_.empty() ? "/" : tree_root_, read.path, &st);
  // Read as absent: a file or folder there now came after the read. Nothing,
  // or something no walk takes (a link, a pipe), still counts as absent.
  if (!read.present) {
    return (rc != 0 || !OsNameAsWritten(tree_root_.empty() ? "/" : tree_root_, read.path)) &&
           RootStillAsFound();
  }
  if (rc != 0) return false;
  FileStat now;
  now.FromOsStat(st, tree_root_);
  const FileStat& was = read.disk;
  if (now.type != was.type || IsAttrChanged(now.attr, was.attr)) return false;
  if (now.type != FILE_TYPE_REGULAR) return true;
  return now.length == was.length && now.mtime == was.mtime &&
         now.change_time == was.change_time && now.inode == was.inode;
}

bool ReadFsTask::RootStillAsFound() const {
  RootIdentity now;
  return StatTreeRoot(tree_root_.empty() ? "/" : tree_root_, &now) == 0 && now == root_id_;
}

void ReadFsTask::PutClock(ContentValues* v, int32_t local_vclock) {
  v->PutInt("local_vclock", local_vclock);
  if (scan_type_ == SCAN_READ_ONLY || scan_type_ == SCAN_BACKUP_TARGET) {
    v->PutBlob("remote_vclock", "", 0, true);
  }
}

int32_t ReadFsTask::ChangeCounter(int32_t row_counter) {
  // A row's counter at position 0 is this tree's: a peer's clock for a
  // path may carry a counter of this tree taken from another path's
  // history (a version moved there when a folder above it was renamed).
  // A change made here must stand above all of them, or that peer's older
  // version would look newer than it and replace it. Every counter of this
  // tree that a peer can hold was once a row's counter in this table.
  if (tree_counter_ < 0) tree_counter_ = HighestTreeCounter(file_uri_);
  return CounterAbove(row_counter, tree_counter_);
}

void ReadFsTask::InsertFile(const FileStat& d) {
  if (scan_type_ == SCAN_READ_ONLY) return;
  read_in_stamp_tick_ = false;
  std::string sha1;
  if (d.type == FILE_TYPE_REGULAR) {
    err_t err = HashFile(d, &sha1);
    if (err != ERR_SUCCESS) {
      YT_LOGE("FileSha1(%s) fail : %s", (tree_root_ + d.path).c_str(), ErrorString(err));
      return;
    }
  }
  YT_LOGI("Insert File(%s)", d.GetPath());
  InsertOperation* op = batch_.NewInsertOperation(file_uri_, 1);
  op->SetCondition(this, false);
  ContentValues* v = op->GetContentValues();
  v->PutInt("type", d.type);
  v->PutInt("status", d.status);
  v->PutInt64("mtime", d.mtime);
  v->PutInt64("length", d.length);
  v->PutStdString("sha1", sha1, true);
  v->PutInt("unix_attr", NewEntryMode(d));
  v->PutInt("win_attr", d.win_attr);
  v->PutInt("android_attr", d.android_attr);
  PutClock(v, scan_type_ == SCAN_BACKUP_TARGET ? 0 : ChangeCounter(d.local_vclock - 1));
  v->PutStdString("path", d.path, true);
  v->PutStdString("alias", d.alias, true);
  PutChangeStamp(v, d);
  FlushIfFull();
}

void ReadFsTask::PutChangeStamp(ContentValues* v, const FileStat& d) {
  if (d.type != FILE_TYPE_REGULAR || d.change_time == 0) return;
  // Such a row matches no file: the next read of this one hashes it again.
  v->PutInt64("change_time", read_in_stamp_tick_ ? SyncFile::kUnsettledStamp : d.change_time);
  v->PutInt64("inode", d.inode);
}

bool ReadFsTask::StampDiffers(const FileStat& d, const FileStat& r) {
  return d.type == FILE_TYPE_REGULAR && d.change_time != 0 &&
         (d.change_time != r.change_time || d.inode != r.inode);
}

bool ReadFsTask::ContentMayHaveChanged(const FileStat& d, const FileStat& r) {
  // A row without a stamp was read before stamps were kept: its content is
  // taken as read then, as before.
  return r.change_time != 0 && StampDiffers(d, r);
}

bool ReadFsTask::ModesKept() const {
  // A file system that keeps no modes shows its own: the row keeps the
  // version's, and the disk's is never a change made here. Asked once a
  // read: the root stays the one it began with (RootStillAsFound).
  int kept = modes_kept_.load();
  if (kept < 0) {
    kept = RootModes::Get()->Kept(tree_root_) ? 1 : 0;
    modes_kept_.store(kept);
  }
  return kept == 1;
}

int32_t ReadFsTask::NewEntryMode(const FileStat& d) const {
  if (ModesKept()) return d.unix_attr;
  // What such a disk shows is the same for every entry (often 0755 or 0700,
  // set when it was mounted), not a choice of the user's: a new entry goes
  // to the other devices with the usual modes of a new file or folder.
  return d.type == FILE_TYPE_DIRECTORY ? 0755 : 0644;
}

int32_t ReadFsTask::ChangeMask(const FileStat& d, const FileStat& r) const {
  int32_t mask = 0;
  if (d.type != r.type) mask |= 0x1;
  if (d.status != r.status) mask |= 0x2;
  if (d.type == FILE_TYPE_REGULAR) {
    // A disk that keeps coarser times shows the row's cut down: no change.
    if (IsDiskMtimeChanged(d.mtime, r.mtime)) mask |= 0x4;
    if (d.length != r.length) mask |= 0x8;
    if (IsAttrChanged(d.attr, r.attr) && ModesKept()) mask |= 0x20;  // unix_attr here
  } else if (d.type == FILE_TYPE_DIRECTORY && IsAttrChanged(d.attr, r.attr) &&
             (d.attr & 0500) == 0500 && ModesKept()) {
    // A folder's mode travels as a file's does, while this device can read
    // the folder: one it may not list (a passing 000) is left as its row
    // says, as its content is.
    mask |= 0x20;
  }
  if (d.alias != r.alias) mask |= 0x100;
  return mask;
}

bool ReadFsTask::NothingToUpdate(const FileStat& d, const FileStat& r) const {
  return !WillHash(d, &r) && ChangeMask(d, r) == 0 && !StampDiffers(d, r);
}

void ReadFsTask::UpdateFile(const FileStat& d, const FileStat& r) {
  read_in_stamp_tick_ = false;
  int32_t mask = ChangeMask(d, r);
  std::string sha1 = r.sha1;
  if (WillHash(d, &r)) {
    err_t err = HashFile(d, &sha1);
    if (err != ERR_SUCCESS) {
      YT_LOGE("Caculate file sha1 fail : %s", ErrorString(err));
      error_ = 2;
      return;
    }
    if (r.type != FILE_TYPE_REGULAR || r.status != FILE_STATUS_NORMAL || sha1 != r.sha1) {
      mask |= 0x10;
      // New bytes take the time the disk shows, however coarse.
      if (d.mtime != r.mtime) mask |= 0x4;
    }
  }
  if (mask != 0) {
    YT_LOGI("Update File(%s)", d.GetPath());
    // The row named by id and usn, as bound values: one statement text per
    // column set, which the store keeps prepared.
    UpdateOperation* op = batch_.NewUpdateOperation(file_uri_, "%s = ? AND %s = ?", "id", "usn");
    op->GetSelection()->BindInt(r.id).BindInt64(r.usn);
    op->SetCondition(this, false);
    NoteRead(op, r.path, d, true);
    if (scan_type_ == SCAN_READ_ONLY) mask = 0;
    ContentValues* v = op->GetContentValues();
    if (mask & 0x1) v->PutInt("type", d.type);
    if (mask & 0x2) v->PutInt("status", d.status);
    if (mask & 0x4) v->PutInt64("mtime", d.mtime);
    if (mask & 0x8) v->PutInt64("length", d.length);
    if (mask & 0x10) v->PutStdString("sha1", sha1, true);
    if (mask & 0x20) v->PutInt("unix_attr", d.unix_attr);
    if (mask & 0x40) v->PutInt("win_attr", d.win_attr);
    if (mask & 0x80) v->PutInt("android_attr", d.android_attr);
    PutClock(v, scan_type_ == SCAN_NORMAL ? ChangeCounter(r.local_vclock) : 0);
    if (mask & 0x100) v->PutStdString("alias", d.alias, true);
    // The content just read (or known unchanged) goes with the file's stamp;
    // a read-only tree's row keeps describing the version it had.
    if (scan_type_ != SCAN_READ_ONLY) PutChangeStamp(v, d);
  } else if (StampDiffers(d, r)) {
    // Same content under a new stamp (a rename, a change of owner, a row
    // without one): only the stamp is noted, with no new change number and
    // no new clock, so that peers hear of nothing.
    UpdateOperation* op = batch_.NewUpdateOperation(file_uri_, "%s = ? AND %s = ?", "id", "usn");
    op->GetSelection()->BindInt(r.id).BindInt64(r.usn);
    op->SetCondition(this, false);
    NoteRead(op, r.path, d, false);
    PutChangeStamp(op->GetContentValues(), d);
  }
  FlushIfFull();
}

bool ReadFsTask::WillHash(const FileStat& d, const FileStat* r) const {
  if (d.type != FILE_TYPE_REGULAR) return false;
  if (r == nullptr) return scan_type_ != SCAN_READ_ONLY;
  return r->type != FILE_TYPE_REGULAR || r->status == FILE_STATUS_REMOVED ||
         (d.mtime != r->mtime && IsDiskMtimeChanged(d.mtime, r->mtime)) ||
         d.length != r->length || ContentMayHaveChanged(d, *r);
}

err_t ReadFsTask::HashFile(const FileStat& d, std::string* sha1) {
  const FileHashPool::Job* known = known_hash_;
  known_hash_ = nullptr;
  int64_t read_ns = 0;
  err_t err;
  if (known != nullptr && known->path == tree_root_ + d.path) {
    if (known->result == ERR_SUCCESS) *sha1 = known->sha1;
    read_ns = known->read_ns;
    err = known->result;
  } else {
    read_ns = OsRealtimeNs();
    err = FileSha1Beneath(tree_root_.empty() ? "/" : tree_root_, d.path, sha1);
  }
  if (void (*hook)() = g_hashed_hook.load()) hook();
  read_in_stamp_tick_ = d.change_time > 0 && !OsStampOlderThan(d.change_time, read_ns);
  return err;
}

void ReadFsTask::RemoveFile(const FileStat& r) {
  if (r.status == FILE_STATUS_REMOVED) return;
  // The walk or event that found the path missing may be older than the
  // row: a transfer that placed the file and wrote its row since then (in a
  // folder it made, whose creation event is read while it fills it) has
  // not had it deleted. What is on disk now, of the row's kind, stays.
  // On a file system that folds case, the look-up finds the entry under
  // another case too (renamed so, or another name that is one with it):
  // only a name as written keeps the row.
  OsFileStat now;
  const std::string& root = tree_root_.empty() ? std::string("/") : tree_root_;
  if (OsStatBeneath(root, r.path, &now) == 0 &&
      (now.type == OS_FILE_DIRECTORY) == (r.type == FILE_TYPE_DIRECTORY) &&
      OsNameAsWritten(root, r.path)) {
    YT_LOGI("Keep File(%s): on disk again since it was looked for", r.GetPath());
    return;
  }
  YT_LOGI("Remove File(%s)", r.GetPath());
  UpdateOperation* op = batch_.NewUpdateOperation(file_uri_, "%s = ? AND %s = ?", "id", "usn");
  op->GetSelection()->BindInt(r.id).BindInt64(r.usn);
  op->SetCondition(this, false);
  ContentValues* v = op->GetContentValues();
  v->PutInt("status", FILE_STATUS_REMOVED);
  PutClock(v, scan_type_ == SCAN_NORMAL ? ChangeCounter(r.local_vclock) : 0);
  removals_[op] = std::make_pair(r.id, r.usn);
  ReadAs& read = read_as_[op];
  read.path = r.path;
  FlushIfFull();
}

void ReadFsTask::FlushIfFull() {
  if (batch_.GetCount() < kScanBatchSize) return;
  ApplyBatch();
}

void ReadFsTask::ApplyBatch() {
  int32_t queued = batch_.GetCount();
  if (queued == 0) return;
  settled_ = 0;
  int32_t applied = GetContentResolver()->ApplyBatch(authority_, &batch_);
  if (applied + settled_ != queued) {
    YT_LOGE("ApplyBatch(%s) applied %d of %d", authority_.c_str(), applied, queued - settled_);
    error_ = 2;
  }
  batch_.Clear();
  removals_.clear();
  read_as_.clear();
  ++batches_applied_;
  if (void (*hook)() = g_batch_hook.load()) hook();
}

void ReadFsTask::NoteRead(const ContentOperation* op, const std::string& path,
                          const FileStat& disk, bool new_usn) {
  ReadAs& read = read_as_[op];
  read.path = path;
  read.present = true;
  read.disk = disk;
  read.new_usn = new_usn;
}

FsVisitor::FsVisitor(const std::string& root, int32_t tree_id, ScanIgnoreFunc ignore)
    : root_(Trimmed(root)), tree_id_(tree_id), ignore_(ignore) {}

int FsVisitor::Visit(const OsFileStat& st) {
  if (IsAborted() || IsTreeAborted(tree_id_)) {
    aborted_ = true;
    return -1;
  }
  if (log_each_) LogVisit(st);
  std::unique_ptr<FileStat> f(new FileStat());
  f->FromOsStat(st, root_);
  if (settled_test_ && settled_test_(*f)) {
    settled_.push_back(std::move(f->path));
    return 0;
  }
  files_.push_back(std::move(f));
  return 0;
}

void FsVisitor::LogVisit(const OsFileStat& st) { YT_LOGI("Visit file (%s)", st.path.c_str()); }

void FsVisitor::Absorb(FsVisitor* other) {
  files_.reserve(files_.size() + other->files_.size());
  for (auto& f : other->files_) files_.push_back(std::move(f));
  other->files_.clear();
  settled_.reserve(settled_.size() + other->settled_.size());
  for (auto& path : other->settled_) settled_.push_back(std::move(path));
  other->settled_.clear();
  unreadable_.insert(other->unreadable_.begin(), other->unreadable_.end());
  other->unreadable_.clear();
  aborted_ = aborted_ || other->aborted_;
}

bool FsVisitor::IsIgnored(const std::string& path) {
  return ignore_ != nullptr && ignore_(path);
}

void FsVisitor::OnUnreadable(const std::string& path, int err) {
  std::string rel = path.size() > root_.size() ? path.substr(root_.size()) : std::string("/");
  unreadable_.insert(rel);
}

bool FsVisitor::IsBelowUnreadable(const std::string& path) const {
  if (unreadable_.empty()) return false;
  if (unreadable_.count("/") != 0) return true;
  // The path itself and each folder above it.
  for (size_t end = path.size(); end != std::string::npos && end > 0;
       end = path.rfind('/', end - 1)) {
    if (unreadable_.count(path.substr(0, end)) != 0) return true;
  }
  return false;
}

int32_t FsVisitor::UnreadableCount() const {
  int32_t n = 0;
  for (const std::string& path : unreadable_) {
    bool below = false;
    for (size_t end = path.rfind('/'); end != std::string::npos && end > 0 && !below;
         end = path.rfind('/', end - 1)) {
      below = unreadable_.count(path.substr(0, end)) != 0;
    }
    if (!below) ++n;
  }
  return n;
}

void FsVisitor::Sort() {
  std::sort(files_.begin(), files_.end(),
            [](const std::unique_ptr<FileStat>& a, const std::unique_ptr<FileStat>& b) {
              return PathLess(a->path, b->path);
            });
}

namespace {

// A window closes at this many steps, or once this many files wait for a
// digest: enough to keep every hashing thread busy, little to hold.
constexpr size_t kWindowSteps = 4096;
constexpr size_t kWindowHashes = 256;

}  // namespace

RefreshTask::RefreshTask(const std::string& tree_uuid, const std::string& tree_root,
                         int32_t tree_id, int32_t scan_type, ScanIgnoreFunc ignore)
    : ReadFsTask(tree_uuid, tree_root, scan_type),
      tree_id_(tree_id),
      ignore_(ignore),
      visitor_(tree_root, tree_id, ignore),
      pool_(FileHashPool::HelpersFor(JobPool::Cores())) {}

bool RefreshTask::RunWindow(std::vector<Step>* window) {
  pool_.HashAll(&jobs_);
  for (Step& step : *window) {
    if (IsAborted() || IsTreeAborted(tree_id_)) return false;
    SetKnownHash(step.job >= 0 ? &jobs_[step.job] : nullptr);
    switch (step.kind) {
      case Step::kInsert: InsertFile(*step.disk); break;
      case Step::kUpdate: UpdateFile(*step.disk, step.row); break;
      case Step::kRemove: RemoveFile(step.row); break;
      case Step::kKeep: break;  // never queued
    }
    SetKnownHash(nullptr);
  }
  window->clear();
  jobs_.clear();
  return true;
}

namespace {

// The Config row that remembers which folder a tree's root is: the device
// and inode of the folder at the root path when a refresh last took it, and
// that path. Kernels that do not know the row pass over it.
std::string RootIdentityName(const std::string& tree_uuid) { return "root_identity:" + tree_uuid; }

}  // namespace

bool ReadRootIdentity(const std::string& tree_uuid, const std::string& tree_root,
                      RootIdentity* out) {
  std::string value;
  Selection sel("name = ?");
  sel.BindString(RootIdentityName(tree_uuid));
  if (!GetContentResolver()->QueryStringBySelection(ConfigUri(), "value", &value, &sel)) {
    return false;
  }
  // "<device> <inode> <root>"
  long long device = 0;
  unsigned long long inode = 0;
  int used = 0;
  if (sscanf(value.c_str(), "%lld %llu %n", &device, &inode, &used) != 2 || used <= 0) {
    YT_LOGW("Stored identity of tree %s's root is malformed: taken as unknown",
            tree_uuid.c_str());
    return false;
  }
  if (value.compare(used, std::string::npos, Trimmed(tree_root)) != 0) return false;
  out->device = static_cast<int64_t>(device);
  out->inode = static_cast<uint64_t>(inode);
  return true;
}

bool WriteRootIdentity(const std::string& tree_uuid, const std::string& tree_root,
                       const RootIdentity& id) {
  std::string value;
  StringFormat(&value, "%lld %llu ", static_cast<long long>(id.device),
               static_cast<unsigned long long>(id.inode));
  value += Trimmed(tree_root);
  ContentValues v;
  v.PutStdString("name", RootIdentityName(tree_uuid), true);
  v.PutStdString("value", value, true);
  if (GetContentResolver()->Insert(ConfigUri(), v, kConflictReplace) < 0) {
    YT_LOGE("Store identity of tree %s's root fail", tree_uuid.c_str());
    return false;
  }
  return true;
}

void ForgetRootIdentity(const std::string& tree_uuid) {
  Selection sel("name = ?");
  sel.BindString(RootIdentityName(tree_uuid));
  if (GetContentResolver()->DeleteBySelection(ConfigUri(), &sel) < 0) {
    YT_LOGW("Drop identity of tree %s's root fail", tree_uuid.c_str());
  }
}

int StatTreeRoot(const std::string& tree_root, RootIdentity* out) {
  std::string root = Trimmed(tree_root);
  if (root.empty()) root = "/";
  struct stat sb;
  if (stat(root.c_str(), &sb) != 0) return -1;
  if (!S_ISDIR(sb.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  out->device = static_cast<int64_t>(sb.st_dev);
  out->inode = static_cast<uint64_t>(sb.st_ino);
  return 0;
}

bool RefreshTask::RootUsable(RootIdentity* now, bool* recorded, bool* changed) {
  const std::string root = tree_root_.empty() ? "/" : tree_root_;
  if (StatTreeRoot(root, now) != 0) {
    YT_LOGE("Tree root %s cannot be read (%s): no row changes", root.c_str(),
            OsGetLastErr());
    return false;
  }
  RootIdentity known;
  *recorded = ReadRootIdentity(tree_uuid_, tree_root_, &known);
  *changed = *recorded && !(known == *now);
  return true;
}

bool RefreshTask::AllLiveRowsFound() {
  std::unordered_set<std::string> found;
  for (const std::unique_ptr<FileStat>& f : visitor_.files()) found.insert(f->path);
  const char* const cols[] = {"path"};
  Selection live("status = ?");
  live.BindInt(FILE_STATUS_NORMAL);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(file_uri_, cols, 1, &live, nullptr);
  while (c->MoveToNext()) {
    const char* path = c->GetString(0);
    std::string p = path != nullptr ? path : "";
    if (found.count(p) == 0 && !visitor_.IsBelowUnreadable(p)) return false;
  }
  return true;
}

int32_t RefreshTask::Run() {
  RootIdentity identity;
  bool recorded = false;
  bool changed = false;
  root_unavailable_ = true;
  root_replaced_ = false;
  if (!RootUsable(&identity, &recorded, &changed)) return kScanTreeUnavailable;
  NoteRoot(identity);
  // An empty trimmed root is the file-system root. The folders are listed
  // on the hashing threads' count of threads at once: a walk of an
  // unchanged tree is mostly waiting on stats.
  {
    std::vector<std::unique_ptr<FsVisitor>> helpers;
    std::vector<IFsVisitor*> visitors{&visitor_};
    for (int i = 0; i < FileHashPool::HelpersFor(JobPool::Cores()); ++i) {
      helpers.emplace_back(new FsVisitor(tree_root_, tree_id_, ignore_));
      visitors.push_back(helpers.back().get());
    }
    for (IFsVisitor* v : visitors) static_cast<FsVisitor*>(v)->set_log_each(false);
    OsFsTraverser traverser(tree_root_.empty() ? "/" : tree_root_, nullptr);
    if (traverser.TraverseParallel(visitors) != 0) {
      YT_LOGE("Tree root %s cannot be read (%s): no row changes",
              tree_root_.empty() ? "/" : tree_root_.c_str(), OsGetLastErr());
      return kScanTreeUnavailable;
    }
    for (auto& h : helpers) visitor_.Absorb(h.get());
    YT_LOGI("Walk of %s found %zu entries", tree_root_.empty() ? "/" : tree_root_.c_str(),
            visitor_.files().size());
  }
  // A partial list would take everything not yet walked for deleted.
  if (visitor_.aborted()) {
    root_unavailable_ = false;
    return 0;
  }
  visitor_.Sort();
  std::vector<std::unique_ptr<FileStat>>& list = visitor_.files();
  size_t next = 0;
  if (list.empty() && !visitor_.has_unreadable()) {
    Selection live("status = ?");
    live.BindInt(FILE_STATUS_NORMAL);
    if (GetContentResolver()->QueryIntBySelection(file_uri_, "count(*)", 0, &live) > 0) {
      YT_LOGE("Tree root %s is empty but the tree has files: no row changes",
              tree_root_.c_str());
      return kScanTreeUnavailable;
    }
  }
  if (changed) {
    // Another folder at the root path: the tree's own disk mounted again, or
    // a copy the user put in its place, shows every file the tree has;
    // anything else (a folder made anew where the root was, the folder
    // under a mount that went, another disk) is not the tree.
    if (!AllLiveRowsFound()) {
      YT_LOGE("Tree root %s is another folder than before and lacks files of the tree: no "
              "row changes",
              tree_root_.c_str());
      return kScanTreeUnavailable;
    }
    YT_LOGW("Tree root %s is another folder than before, with every file of the tree: taken",
            tree_root_.c_str());
    root_replaced_ = true;
  }
  root_unavailable_ = false;
  // The folder taken is the tree's root from now on, across restarts.
  if (!recorded || changed) WriteRootIdentity(tree_uuid_, tree_root_, identity);

  std::unique_ptr<ICursor2> cursor = GetContentResolver()->QueryBySelection(
      file_uri_, kFileScanColumns, kFileScanColumnCount, nullptr, "path");
  FileStat r;
  bool has_row = cursor->MoveToNext();
  if (has_row) r.FromCursorForScan(cursor.get());

  // The merge decides each step at once; the steps are queued a window at a
  // time, after the window's files have been hashed side by side.
  std::vector<Step> window;
  for (;;) {
    bool list_done = next >= list.size();
    if (!has_row && list_done) {
      if (!RunWindow(&window)) return 0;
      ApplyBatch();
      // Read now, while nobody waits for it: the next edit's scan then reads
      // only the rows written after this walk.
      HighestTreeCounter(file_uri_);
      if (error_ == 0 && visitor_.has_unreadable()) {
        YT_LOGE("Parts of tree %s could not be read: their rows stay as they were",
                tree_root_.c_str());
        return kScanTreeUnavailable;
      }
      return error_;
    }
    if (IsAborted() || IsTreeAborted(tree_id_)) return 0;
    bool advance_list = false;
    bool advance_row = false;
    Step step;
    if (list_done) {
      // Rows below a folder that could not be read stay as they are.
      step.kind = visitor_.IsBelowUnreadable(r.path) ? Step::kKeep : Step::kRemove;
      advance_row = true;
    } else if (!has_row) {
      step.kind = visitor_.IsBelowUnreadable(list[next]->path) ? Step::kKeep : Step::kInsert;
      advance_list = true;
    } else {
      int c = list[next]->path.compare(r.path);
      if (c == 0) {
        // Most rows of a tree match the disk: those are passed over here,
        // without a step.
        step.kind = NothingToUpdate(*list[next], r) ? Step::kKeep : Step::kUpdate;
        advance_list = advance_row = true;
      } else if (c < 0) {
        // A folder that could not be read gets no row, which would make it,
        // empty, on the other devices.
        step.kind = visitor_.IsBelowUnreadable(list[next]->path) ? Step::kKeep : Step::kInsert;
        advance_list = true;
      } else {
        // Rows below a folder that could not be read stay as they are.
        step.kind = visitor_.IsBelowUnreadable(r.path) ? Step::kKeep : Step::kRemove;
        advance_row = true;
      }
    }
    const bool kept = step.kind == Step::kKeep;
    if (advance_list) {
      if (kept) {
        list[next++].reset();
      } else {
        step.disk = std::move(list[next++]);
      }
    }
    if (advance_row && !kept) step.row = std::move(r);
    if ((step.kind == Step::kInsert || step.kind == Step::kUpdate) &&
        WillHash(*step.disk, step.kind == Step::kUpdate ? &step.row : nullptr)) {
      step.job = static_cast<int32_t>(jobs_.size());
      jobs_.emplace_back();
      jobs_.back().path = tree_root_ + step.disk->path;
      jobs_.back().alias = step.disk->alias;
      jobs_.back().root = tree_root_.empty() ? "/" : tree_root_;
      jobs_.back().rel = step.disk->path;
    }
    if (step.kind != Step::kKeep) window.push_back(std::move(step));
    if (window.size() >= kWindowSteps || jobs_.size() >= kWindowHashes) {
      if (!RunWindow(&window)) return 0;
    }
    if (advance_row) {
      has_row = cursor->MoveToNext();
      if (has_row) {
        // The cursor fills every field it reads; the others stay as a new
        // record's unless the row went into a step.
        if (!kept) r = FileStat();
        r.FromCursorForScan(cursor.get());
      }
    }
  }
}

FsEventTask::FsEventTask(const std::string& tree_uuid, int32_t tree_id, int32_t scan_type,
                         const MsgMonitorReportEventRequest& request, ScanIgnoreFunc ignore)
    : ReadFsTask(tree_uuid, request.tree_root(), scan_type),
      tree_id_(tree_id),
      request_(new MsgMonitorReportEventRequest(request)),
      ignore_(ignore) {
  // Only paths that lie below the tree root are looked at; anything else
  // would read (and change rows for) another place.
  auto* events = request_->mutable_events();
  int kept = 0;
  for (int i = 0; i < events->size(); ++i) {
    if (!IsUnderRoot(events->Get(i).path())) {
      YT_LOGW("Event path outside tree root %s dropped", tree_root_.c_str());
      continue;
    }
    if (kept != i) events->SwapElements(kept, i);
    ++kept;
  }
  while (events->size() > kept) events->RemoveLast();
}

bool FsEventTask::IsUnderRoot(const std::string& abs) const {
  if (abs.size() <= tree_root_.size() || abs.compare(0, tree_root_.size(), tree_root_) != 0) {
    return false;
  }
  return OsIsBeneathPath(abs.substr(tree_root_.size()));
}

FsEventTask::~FsEventTask() {}

int64_t FsEventTask::aside_bytes = 16 << 20;

std::string FsEventTask::Relative(const std::string& abs) const {
  if (abs.size() < tree_root_.size()) return std::string();
  return abs.substr(tree_root_.size());
}

namespace {

// The walk below folders created since the last report: folders are named as
// such in the log.
class CreatedDirVisitor : public FsVisitor {
 public:
  using FsVisitor::FsVisitor;

 protected:
  void LogVisit(const OsFileStat& st) override {
    if (st.type == OS_FILE_DIRECTORY) {
      YT_LOGI("Visit dirctory(%s)", st.path.c_str());
    } else {
      FsVisitor::LogVisit(st);
    }
  }
};

}  // namespace

int32_t FsEventTask::Run() {
  FsVisitor moved(tree_root_, tree_id_, ignore_);
  CreatedDirVisitor created(tree_root_, tree_id_, ignore_);
  // A file a pull or a push placed, left as its row says, needs no row
  // lookup; it still counts as found below.
  PlacedFiles* placed = PlacedFiles::Get();
  for (FsVisitor* walk : {static_cast<FsVisitor*>(&moved), static_cast<FsVisitor*>(&created)}) {
    walk->set_settled_test(
        [this, placed](const FileStat& f) { return placed->Unchanged(tree_root_ + f.path, f); });
  }
  // Every disk step below is taken beneath the root and never through a
  // link: a link renamed or made inside the tree (to a folder outside it,
  // say) must not bring what it points at into the rows.
  const std::string root = tree_root_.empty() ? "/" : tree_root_;
  // Events are read against the folder at the root path: when that is gone
  // or is another folder than the tree's, what they name is not the tree's
  // and nothing is changed (the refresh that follows a lost root decides).
  RootIdentity now, known;
  if (StatTreeRoot(root, &now) != 0 ||
      (ReadRootIdentity(tree_uuid_, tree_root_, &known) && !(known == now))) {
    YT_LOGW("Tree root %s is missing or another folder than before: its events are dropped",
            root.c_str());
    return kScanTreeUnavailable;
  }
  NoteRoot(now);
  // The folders of the events are reached through held descriptors rather
  // than walked from the root for each event, with the same checks.
  OsBeneathScope scope(root);
  // Each event's path is looked at once: what the first pass found is what
  // the second one acts on. A change made after it brings its own event.
  struct Seen {
    bool done = false;
    int rc = 0;
    int err = 0;
    OsFileStat st;
  };
  std::vector<Seen> seen(static_cast<size_t>(request_->events_size()));
  auto stat_event = [&](size_t i, const std::string& rel) -> Seen& {
    Seen& s = seen[i];
    if (!s.done) {
      s.rc = OsStatBeneath(root, rel, &s.st);
      s.err = errno;
      s.done = true;
    }
    return s;
  };
  std::vector<std::string> created_dirs;  // relative, each ending in '/'
  // Folders that arrived at a path: what lies below them now is all there
  // is. A folder moved or made where another of the same name was (renamed
  // away, or replaced, within one report) leaves none of the old one's rows.
  std::vector<std::pair<std::string, const FsVisitor*>> arrived_dirs;
  for (size_t i = 0; i < seen.size(); ++i) {
    const MsgReportEvent& e = request_->events(static_cast<int>(i));
    if (IsAborted() || IsTreeAborted(tree_id_)) return 0;
    std::string rel = Relative(e.path());
    if (!OsIsBeneathPath(rel)) continue;
    if (e.type() == ET_MOVE_FROM || e.type() == ET_DELETE) continue;
    const Seen& at = stat_event(i, rel);
    if (at.rc != 0 || at.st.type != OS_FILE_DIRECTORY) continue;
    if (e.type() != ET_MOVE_TO && e.type() != ET_CREATE) {
      // A folder that refused this device before and can be read again.
      if (!TakeRefusedFoldersBelow(tree_uuid_, rel)) continue;
      YT_LOGI("Folder(%s) can be read again: walked", rel.c_str());
      created_dirs.push_back(rel + "/");
      arrived_dirs.emplace_back(rel, &created);
    } else if (e.type() == ET_MOVE_TO) {
      WalkBeneath(root, rel, &moved);
      arrived_dirs.emplace_back(rel, &moved);
    } else {
      created_dirs.push_back(rel + "/");
      arrived_dirs.emplace_back(rel, &created);
    }
  }
  std::sort(created_dirs.begin(), created_dirs.end(), PathLess);
  for (size_t i = 0; i < created_dirs.size(); ++i) {
    const std::string& d = created_dirs[i];
    WalkBeneath(root, d.substr(0, d.size() - 1), &created);
    // Entries below d were walked with it.
    while (i + 1 < created_dirs.size() && created_dirs[i + 1].compare(0, d.size(), d) == 0) ++i;
  }
  if (moved.aborted() || created.aborted()) return 0;
  // What the walks could not read is walked once it can be.
  for (const FsVisitor* walk : {static_cast<const FsVisitor*>(&moved),
                                static_cast<const FsVisitor*>(&created)}) {
    for (const std::string& folder : walk->unreadable()) NoteRefusedFolder(tree_uuid_, folder);
  }
  // A folder made closed gets no row; one moved in closed keeps its row at
  // its new name.
  not_read_ = created.unreadable();
  // The long files the walks found that are to be read are read on helpers
  // from now on; each is handled after every other file, with the digest
  // read for it.
  std::vector<const FileStat*> long_files;
  for (FsVisitor* walk : {static_cast<FsVisitor*>(&moved), static_cast<FsVisitor*>(&created)}) {
    for (const std::unique_ptr<FileStat>& f : walk->files()) {
      if (f->type != FILE_TYPE_REGULAR || f->length < aside_bytes) continue;
      Selection sel("path = ?");
      sel.BindString(f->path);
      std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
          file_uri_, kFileScanColumns, kFileScanColumnCount, &sel, nullptr);
      FileStat row;
      const bool has_row = c->MoveToNext();
      if (has_row) row.FromCursorForScan(c.get());
      if (WillHash(*f, has_row ? &row : nullptr)) long_files.push_back(f.get());
    }
  }
  std::vector<FileHashPool::Job> long_jobs(long_files.size());
  for (size_t k = 0; k < long_files.size(); ++k) {
    long_jobs[k].path = tree_root_ + long_files[k]->path;
    long_jobs[k].alias = long_files[k]->alias;
    long_jobs[k].root = root;
    long_jobs[k].rel = long_files[k]->path;
  }
  JobPool long_pool(
      long_files.empty() ? 0 : std::max(1, FileHashPool::HelpersFor(JobPool::Cores())),
      "Sha1Worker");
  const std::function<void(size_t)> hash_long = [&long_jobs](size_t k) {
    FileHashPool::HashOne(&long_jobs[k]);
  };
  // Every return below waits for the reads under way.
  struct EndReads {
    JobPool* pool;
    ~EndReads() { pool->End(); }
  } end_reads{&long_pool};
  long_pool.Start(long_jobs.size(), hash_long);
  size_t next_long = 0;
  for (FsVisitor* walk : {static_cast<FsVisitor*>(&moved), static_cast<FsVisitor*>(&created)}) {
    std::vector<std::unique_ptr<FileStat>>& files = walk->files();
    for (size_t i = 0; i < files.size(); ++i) {
      if (i % kRowsAhead == 0) {
        std::vector<std::string> paths;
        for (size_t k = i; k < files.size() && k < i + kRowsAhead; ++k) {
          paths.push_back(files[k]->path);
        }
        ReadRowsAhead(std::move(paths));
      }
      if (next_long < long_files.size() && long_files[next_long] == files[i].get()) {
        ++next_long;
        continue;
      }
      HandlePath(files[i]->path, files[i].get());
    }
  }
  for (size_t k = 0; k < long_files.size(); ++k) {
    if (IsAborted() || IsTreeAborted(tree_id_)) return 0;
    long_pool.WaitFor(k);
    SetKnownHash(&long_jobs[k]);
    HandlePath(long_files[k]->path, long_files[k]);
    SetKnownHash(nullptr);
  }
  ahead_.clear();
  // Everything the walks found, each read after the first pass looked at
  // the events: a path that also has an event of its own (a file made in a
  // folder that was made since the last report) is read once, by the walk.
  std::vector<std::string> found;
  for (FsVisitor* walk : {static_cast<FsVisitor*>(&moved), static_cast<FsVisitor*>(&created)}) {
    for (auto& f : walk->files()) found.push_back(f->path);
    for (auto& path : walk->settled()) found.push_back(std::move(path));
    std::vector<std::string>().swap(walk->settled());
  }
  std::sort(found.begin(), found.end());
  for (const auto& d : arrived_dirs) RemoveChildrenNotFound(d.first, found, *d.second);

  size_t ahead_end = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const MsgReportEvent& e = request_->events(static_cast<int>(i));
    if (IsAborted() || IsTreeAborted(tree_id_)) return 0;
    if (i >= ahead_end) {
      ahead_end = std::min(seen.size(), i + kRowsAhead);
      ReadRowsAhead(static_cast<int>(i), static_cast<int>(ahead_end), found);
    }
    std::string rel = Relative(e.path());
    if (rel.empty() || rel[0] != '/') continue;
    // Read by a walk above, later than the first pass read it. A removal
    // is still looked at: what a walk found there may be gone by now.
    if (e.type() != ET_MOVE_FROM && e.type() != ET_DELETE &&
        std::binary_search(found.begin(), found.end(), rel)) {
      continue;
    }
    const Seen& at = stat_event(i, rel);
    const OsFileStat& st = at.st;
    const int rc = at.rc;
    const int err = at.err;
    // A link at the path or on the way to it: the walk takes no link, so a
    // folder or file a link replaced is gone from the tree, as a full walk
    // would find it; nothing is read through the link.
    const bool link = rc != 0 && rc != 2 && err == ELOOP;
    // A name moved or deleted that a look-up still finds: on a file system
    // that folds case that is the entry under another case (a rename that
    // changed only case) or another name one with it. Gone as written.
    const bool gone = e.type() == ET_MOVE_FROM || e.type() == ET_DELETE;
    const bool elsewhere = gone && rc == 0 && !OsNameAsWritten(root, rel);
    if (gone || link) {
      Selection sel("path = ?");
      sel.BindString(rel);
      int32_t type =
          GetContentResolver()->QueryIntBySelection(file_uri_, "type", 0, &sel);
      if (type == FILE_TYPE_DIRECTORY) RemoveChildren(rel);
    }
    if (rc == 2 || link || elsewhere) {
      HandlePath(rel, nullptr);
    } else if (rc == 0) {
      if (ignore_ != nullptr && ignore_(e.path())) continue;
      if (placed->Unchanged(tree_root_ + rel, st)) continue;
      FileStat disk;
      disk.FromOsStat(st, tree_root_);
      HandlePath(rel, &disk);
    } else {
      YT_LOGE("OsStat(%s) fail : %s", e.path().c_str(), strerror(err));
      if (err == EACCES || err == EPERM) {
        std::string folder = rel.substr(0, rel.rfind('/'));
        NoteRefusedFolder(tree_uuid_, folder.empty() ? std::string("/") : folder);
      }
    }
  }
  if (IsAborted() || IsTreeAborted(tree_id_)) return 0;
  ReadOtherNames();
  ApplyBatch();
  return error_;
}

void FsEventTask::ReadOtherNames() {
  const std::string root = tree_root_.empty() ? "/" : tree_root_;
  for (int64_t inode : linked_inodes_) {
    std::vector<FileStat> rows;
    {
      Selection sel("inode = ? AND status = ? AND type = ?");
      sel.BindInt64(inode).BindInt(FILE_STATUS_NORMAL).BindInt(FILE_TYPE_REGULAR);
      std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
          file_uri_, kFileScanColumns, kFileScanColumnCount, &sel, "path");
      while (c->MoveToNext()) {
        rows.emplace_back();
        rows.back().FromCursorForScan(c.get());
      }
    }
    for (const FileStat& row : rows) {
      if (handled_.count(row.path) != 0) continue;
      if (ignore_ != nullptr && ignore_(tree_root_ + row.path)) continue;
      OsFileStat st;
      if (OsStatBeneath(root, row.path, &st) != 0 || st.type != OS_FILE_REGULAR ||
          st.inode != inode) {
        continue;
      }
      FileStat disk;
      disk.FromOsStat(st, tree_root_);
      YT_LOGI("File(%s) is another name of a changed file: read again", row.GetPath());
      handled_.insert(row.path);
      UpdateFile(disk, row);
    }
  }
}

void FsEventTask::ReadRowsAhead(int from, int to, const std::vector<std::string>& found) {
  std::vector<std::string> paths;
  for (int i = from; i < to; ++i) {
    std::string rel = Relative(request_->events(i).path());
    if (rel.empty() || rel[0] != '/' || std::binary_search(found.begin(), found.end(), rel)) {
      continue;
    }
    paths.push_back(std::move(rel));
  }
  ReadRowsAhead(std::move(paths));
}

void FsEventTask::ReadRowsAhead(std::vector<std::string> paths) {
  ahead_.clear();
  // A few paths are read one by one, as HandlePath would.
  if (paths.size() < kRowsAheadAtLeast) return;
  // One statement text for every chunk, which the store keeps prepared: a
  // short chunk repeats its last path.
  static const std::string where = [] {
    std::string text = "path IN (?";
    for (size_t k = 1; k < kRowsAheadChunk; ++k) text += ",?";
    return text + ")";
  }();
  for (size_t at = 0; at < paths.size(); at += kRowsAheadChunk) {
    Selection sel("%s", where.c_str());
    for (size_t k = 0; k < kRowsAheadChunk; ++k) {
      sel.BindString(paths[std::min(at + k, paths.size() - 1)]);
    }
    std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
        file_uri_, kFileScanColumns, kFileScanColumnCount, &sel, nullptr);
    if (c == nullptr) {
      ahead_.clear();
      return;
    }
    for (size_t k = at; k < at + kRowsAheadChunk && k < paths.size(); ++k) ahead_[paths[k]];
    while (c->MoveToNext()) {
      std::unique_ptr<FileStat> row(new FileStat());
      row->FromCursorForScan(c.get());
      auto it = ahead_.find(row->path);
      if (it != ahead_.end()) it->second = std::move(row);
    }
  }
  ahead_batch_ = batches_applied_;
}

bool FsEventTask::TakeRowAhead(const std::string& path, std::unique_ptr<FileStat>* row) {
  if (ahead_.empty()) return false;
  if (ahead_batch_ != batches_applied_) {
    ahead_.clear();
    return false;
  }
  auto it = ahead_.find(path);
  if (it == ahead_.end()) return false;
  *row = std::move(it->second);
  ahead_.erase(it);
  return true;
}

void FsEventTask::HandlePath(const std::string& path, const FileStat* disk) {
  handled_.insert(path);
  if (disk != nullptr && disk->type == FILE_TYPE_REGULAR && disk->links > 1 && disk->inode > 0) {
    linked_inodes_.insert(disk->inode);
  }
  // A folder the walk could not read and the tree has no row of gets none:
  // the row would make it, empty, on the other devices.
  const bool insert = disk != nullptr && not_read_.count(path) == 0;
  std::unique_ptr<FileStat> ahead;
  if (TakeRowAhead(path, &ahead)) {
    if (ahead != nullptr) {
      if (disk != nullptr) {
        UpdateFile(*disk, *ahead);
      } else {
        RemoveFile(*ahead);
      }
    } else if (insert) {
      InsertFile(*disk);
    }
    return;
  }
  Selection sel("path = ?");
  sel.BindString(path);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      file_uri_, kFileScanColumns, kFileScanColumnCount, &sel, nullptr);
  if (c->MoveToNext()) {
    FileStat row;
    row.FromCursorForScan(c.get());
    if (disk != nullptr) {
      UpdateFile(*disk, row);
    } else {
      RemoveFile(row);
    }
  } else if (insert) {
    InsertFile(*disk);
  }
}

void FsEventTask::RemoveChildrenNotFound(const std::string& dir,
                                         const std::vector<std::string>& found,
                                         const FsVisitor& walk) {
  RemoveChildren(dir, [&](const std::string& path) {
    return std::binary_search(found.begin(), found.end(), path) || walk.IsBelowUnreadable(path) ||
           (ignore_ != nullptr && ignore_(tree_root_ + path));
  });
}

void FsEventTask::RemoveChildren(const std::string& dir,
                                 const std::function<bool(const std::string&)>& keep) {
  // Rows strictly between "dir/" and "dir0" ('0' follows '/') in byte order.
  std::string low = dir + "/";
  std::string high = dir + "0";
  Selection sel("status = ? AND path > ? AND path < ?");
  sel.BindInt(FILE_STATUS_NORMAL).BindString(low).BindString(high);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      file_uri_, kFileColumns, kFileColumnCount, &sel, "path");
  while (c->MoveToNext()) {
    FileStat row;
    row.FromCursor(c.get());
    if (keep && keep(row.path)) continue;
    RemoveFile(row);
  }
}

}  // namespace yt
