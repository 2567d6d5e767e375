/*
 * Keeps live numbers about running syncs: what is left to index and transfer, the current speeds
 * and the files under way. TreeManager holds them per tree, per pair of trees and per local tree's
 * transfer list, creates them on first use and hands out shared pointers for progress reports.
 * BeginTask adds a task's totals, reports take from them and EndTask takes off the rest. While
 * tasks are counted, a timer turns the bytes of each tick into speeds and log lines. Locks nest in
 * one order: timer_mutex_, the manager's mutex_, then that of a pair or list.
 */
#include "kernel/status/tree_status.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>

#include "kernel/runtime/log.h"

namespace yt {

// ---------------------------------------------------------------------------
// TreeStat

void TreeStat::OnFileIndexed(int32_t n) { num_file_to_index -= n; }

// The counts hold what is still left, so finished files are subtracted. TreeStat takes no lock
// here: reports come in without the manager's mutex_.
void TreeStat::OnFileTransferred(int32_t kind, int32_t n) {
  if (kind == TASK_UPLOAD) num_file_uploading -= n;
  if (kind == TASK_DOWNLOAD) num_file_downloading -= n;
}

// A skipped file is no longer waiting either, so it leaves the count just as a transferred one
// does.
void TreeStat::OnFileSkipped(int32_t kind, int32_t n) { OnFileTransferred(kind, n); }

// Feeds two numbers: the bytes left, and the bytes since the last tick, which OnTimer turns into
// the speed.
void TreeStat::OnByteTransferred(int32_t kind, int64_t n) {
  if (kind == TASK_UPLOAD) {
    num_byte_uploading -= n;
    byte_uploaded_this_second += n;
  } else if (kind == TASK_DOWNLOAD) {
    num_byte_downloading -= n;
    byte_downloaded_this_second += n;
  }
}

// Skipped bytes leave the remaining total but stay out of this second's bytes, as nothing was sent
// and the speed would look too high.
void TreeStat::OnByteSkipped(int32_t kind, int64_t n) {
  if (kind == TASK_UPLOAD) num_byte_uploading -= n;
  if (kind == TASK_DOWNLOAD) num_byte_downloading -= n;
}

// Adds to the counts and does not set them, so tasks of one tree that overlap are summed.
void TreeStat::BeginTask(int32_t kind, int32_t files, int64_t bytes) {
  if (kind == TASK_UPLOAD) {
    num_file_uploading += files;
    num_byte_uploading += bytes;
  } else if (kind == TASK_DOWNLOAD) {
    num_file_downloading += files;
    num_byte_downloading += bytes;
  } else if (kind == TASK_INDEX) {
    num_file_to_index += files;
  }
  is_transferring = true;
}

// files and bytes must be what the progress reports have not yet taken off. A task begun with 10
// files, of which 7 were transferred and 1 skipped, has to end with 2 to bring its share back to
// 0.
void TreeStat::EndTask(int32_t kind, int32_t files, int64_t bytes) {
  if (kind == TASK_UPLOAD) {
    num_file_uploading -= files;
    num_byte_uploading -= bytes;
  } else if (kind == TASK_DOWNLOAD) {
    num_file_downloading -= files;
    num_byte_downloading -= bytes;
  } else if (kind == TASK_INDEX) {
    num_file_to_index -= files;
  }
  is_transferring = false;
}

// ---------------------------------------------------------------------------
// TreePairStat

void TreePairStat::OnFileTransferred(int32_t kind, int32_t n) {
  // Reports arrive while Fill, Tick and the manager's queries read the same fields, so each method
  // of the pair takes its mutex. Two of the fields are strings, which cannot be copied while
  // another thread assigns them.
  MutexAuto lock(&mutex_);
  if (kind == TASK_UPLOAD) num_file_uploading_ -= n;
  if (kind == TASK_DOWNLOAD) num_file_downloading_ -= n;
}

void TreePairStat::OnFileSkipped(int32_t kind, int32_t n) { OnFileTransferred(kind, n); }

// One name is kept per direction: a later file overwrites the earlier one, and EndTask clears the
// name of its own direction.
void TreePairStat::SetCurrentFile(int32_t kind, const std::string& path) {
  MutexAuto lock(&mutex_);
  if (kind == TASK_UPLOAD) upload_file_ = path;
  if (kind == TASK_DOWNLOAD) download_file_ = path;
}

void TreePairStat::OnByteTransferred(int32_t kind, int64_t n) {
  MutexAuto lock(&mutex_);
  if (kind == TASK_UPLOAD) {
    num_byte_uploading_ -= n;
    byte_uploaded_this_second_ += n;
  } else if (kind == TASK_DOWNLOAD) {
    num_byte_downloading_ -= n;
    byte_downloaded_this_second_ += n;
  }
}

void TreePairStat::OnByteSkipped(int32_t kind, int64_t n) {
  MutexAuto lock(&mutex_);
  if (kind == TASK_UPLOAD) num_byte_uploading_ -= n;
  if (kind == TASK_DOWNLOAD) num_byte_downloading_ -= n;
}

// There is no branch for TASK_INDEX, because TreeManager passes only the other kinds on to a pair.
void TreePairStat::BeginTask(int32_t kind, int32_t files, int64_t bytes) {
  MutexAuto lock(&mutex_);
  if (kind == TASK_UPLOAD) {
    num_file_uploading_ += files;
    num_byte_uploading_ += bytes;
  } else if (kind == TASK_DOWNLOAD) {
    num_file_downloading_ += files;
    num_byte_downloading_ += bytes;
  }
  is_transferring_ = true;
}

void TreePairStat::EndTask(int32_t kind, int32_t files, int64_t bytes) {
  MutexAuto lock(&mutex_);
  if (kind == TASK_UPLOAD) {
    num_file_uploading_ -= files;
    num_byte_uploading_ -= bytes;
    upload_file_.clear();
  } else if (kind == TASK_DOWNLOAD) {
    num_file_downloading_ -= files;
    num_byte_downloading_ -= bytes;
    download_file_.clear();
  }
  is_transferring_ = false;
}

// compared_ stays set from the first call on, so a reader can tell counts of zero after a compare
// from counts that were never filled in.
void TreePairStat::SetCounts(const SyncPairCounts& counts) {
  MutexAuto lock(&mutex_);
  counts_ = counts;
  compared_ = true;
}

SyncPairCounts TreePairStat::Counts(bool* compared) {
  MutexAuto lock(&mutex_);
  *compared = compared_;
  return counts_;
}

int32_t TreePairStat::NumFileUnsynced() {
  MutexAuto lock(&mutex_);
  return counts_.files_unsynced;
}

// Copies two kinds of numbers under one lock: the to_download and to_upload fields come from the
// last SetCounts, the downloading and uploading ones from the tasks now running.
void TreePairStat::Fill(TreePairStatus* s) {
  MutexAuto lock(&mutex_);
  s->num_file_to_download = counts_.files_to_download;
  s->num_file_to_upload = counts_.files_to_upload;
  s->num_byte_to_download = counts_.bytes_to_download;
  s->num_byte_to_upload = counts_.bytes_to_upload;
  s->num_file_consistent = counts_.files_consistent;
  s->num_byte_consistent = counts_.bytes_consistent;
  s->num_file_downloading = num_file_downloading_;
  s->num_file_uploading = num_file_uploading_;
  s->num_byte_downloading = num_byte_downloading_;
  s->num_byte_uploading = num_byte_uploading_;
  s->speed_download = speed_download_;
  s->speed_upload = speed_upload_;
  s->download_file = download_file_;
  s->upload_file = upload_file_;
  s->is_transferring = is_transferring_;
}

void TreePairStat::Tick() {
  MutexAuto lock(&mutex_);
  speed_upload_ = byte_uploaded_this_second_;
  speed_download_ = byte_downloaded_this_second_;
  byte_uploaded_this_second_ = 0;
  byte_downloaded_this_second_ = 0;
}

// For when the timer stops: without another Tick the last speeds would stay on show.
void TreePairStat::ZeroSpeeds() {
  MutexAuto lock(&mutex_);
  speed_upload_ = 0;
  speed_download_ = 0;
}

// ---------------------------------------------------------------------------
// TransferList

void TransferList::RemoveRecord(int32_t remote_tree_id, const std::string& path) {
  // Taken here, so the two callers below must not hold it.
  MutexAuto lock(&mutex_);
  auto it = records_.find(remote_tree_id);
  if (it == records_.end()) {
    // The ends of files reported after their task ended (the reports
    // arrive a little after the task's end): said once, not once per file.
    if (FirstUnknownProgress(remote_tree_id, std::string())) YT_LOGI("Tree has transfer end!.");
    return;
  }
  // The remote tree is known but the path is not: the file was never added with AddFile, or its
  // end has already been reported.
  if (it->second.erase(path) == 0) YT_LOGE("Transfer list has no file: %s", path.c_str());
}

void TransferList::OnFileTransferred(int32_t kind, int32_t remote_tree_id,
                                     const std::string& path) {
  RemoveRecord(remote_tree_id, path);
}

void TransferList::OnFileSkipped(int32_t kind, int32_t remote_tree_id, const std::string& path) {
  RemoveRecord(remote_tree_id, path);
}

void TransferList::OnByteTransferred(int32_t kind, int64_t n, int32_t remote_tree_id,
                                     const std::string& path) {
  MutexAuto lock(&mutex_);
  auto it = records_.find(remote_tree_id);
  if (it == records_.end()) {
    if (FirstUnknownProgress(remote_tree_id, std::string())) YT_LOGI("Tree has transfer end!");
    return;
  }
  auto rec = it->second.find(path);
  if (rec == it->second.end()) {
    if (FirstUnknownProgress(remote_tree_id, path)) {
      YT_LOGI("File(%s) has been transfered.", path.c_str());
    }
    return;
  }
  // The first bytes move the record out of its waiting state. Query and Tick compare this value
  // with UPLOADING and DOWNLOADING, so the task kinds have to share their numbers.
  rec->second.status = kind;
  rec->second.num_byte_left -= n;
  rec->second.byte_this_second += n;
}

void TransferList::OnByteSkipped(int32_t kind, int64_t n, int32_t remote_tree_id,
                                 const std::string& path) {
  MutexAuto lock(&mutex_);
  auto it = records_.find(remote_tree_id);
  if (it == records_.end()) {
    if (FirstUnknownProgress(remote_tree_id, std::string())) YT_LOGI("Tree has transfer end!");
    return;
  }
  auto rec = it->second.find(path);
  if (rec == it->second.end()) {
    if (FirstUnknownProgress(remote_tree_id, path)) YT_LOGI("File(%s) has been skiped.", path.c_str());
    return;
  }
  // Neither the status nor byte_this_second changes: a file that only skips bytes still counts as
  // waiting and shows no speed.
  rec->second.num_byte_left -= n;
}

// BeginTask for the remote tree must come first, since it creates both the records and the waiting
// state used here; otherwise the file is logged and dropped.
void TransferList::AddFile(const std::string& local_path, const std::string& remote_path,
                           const std::string& path, int64_t size, int32_t remote_tree_id) {
  MutexAuto lock(&mutex_);
  auto state = states_.find(remote_tree_id);
  auto records = records_.find(remote_tree_id);
  if (state == states_.end() || records == records_.end()) {
    YT_LOGE("Has no record of %d", remote_tree_id);
    return;
  }
  Record& r = records->second[path];
  // Adding a path again starts its record over, so no speed or byte count of an earlier round is
  // carried along.
  r = Record();
  r.local_path = local_path;
  r.remote_path = remote_path;
  r.num_byte_total = size;
  r.num_byte_left = size;
  r.status = state->second;
}

// Called with mutex_ held. Only the last unknown path of each remote tree is remembered, so a run
// of reports for one file is logged once, while reports that alternate between two files are
// logged each time. Callers pass an empty path when the remote tree itself has no records.
bool TransferList::FirstUnknownProgress(int32_t remote_tree_id, const std::string& path) {
  auto last = unknown_progress_.find(remote_tree_id);
  if (last != unknown_progress_.end() && last->second == path) return false;
  unknown_progress_[remote_tree_id] = path;
  return true;
}

void TransferList::BeginTask(int32_t kind, int32_t remote_tree_id) {
  MutexAuto lock(&mutex_);
  // The first task of a remote tree starts its list afresh; one begun
  // while another runs adds to it.
  if (running_[remote_tree_id]++ == 0) {
    unknown_progress_.erase(remote_tree_id);
    records_[remote_tree_id].clear();
  }
  // Files added from now on start in this state; records already in the list keep theirs.
  states_[remote_tree_id] = kind == TASK_UPLOAD ? WAIT_UPLOAD : WAIT_DOWNLOAD;
  // One entry per task, not per remote tree, so a remote tree with two tasks stands here twice and
  // stays listed until both have ended.
  order_.push_back(remote_tree_id);
}

void TransferList::EndTask(int32_t kind, int32_t remote_tree_id) {
  MutexAuto lock(&mutex_);
  auto running = running_.find(remote_tree_id);
  if (running == running_.end()) {
    YT_LOGE("Has no record of %d", remote_tree_id);
  } else if (--running->second == 0) {
    // The last task of the remote tree: its records go with it.
    running_.erase(running);
    records_.erase(remote_tree_id);
    states_.erase(remote_tree_id);
  }
  // Takes out the oldest entry only. With remote trees 5, 7, 5 in the order, the end of a task of
  // 5 leaves 7, 5, so the files of 7 are now listed first.
  auto it = std::find(order_.begin(), order_.end(), remote_tree_id);
  if (it != order_.end()) order_.erase(it);
}

// The remote trees in the order their tasks began, each once. Takes no lock itself: Query and Tick
// call it with mutex_ held.
std::vector<int32_t> TransferList::Remotes() const {
  std::vector<int32_t> out;
  std::set<int32_t> seen;
  for (int32_t id : order_) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Lists the active files of all remote trees first, then the waiting ones, and counts offset and
// max across both passes. With 2 active and 3 waiting files, offset 1 and max 3 give the second
// active file and two waiting ones. A negative max means no limit.
void TransferList::Query(std::vector<TransferFileStatus>* out, int32_t offset, int32_t max) {
  MutexAuto lock(&mutex_);
  std::vector<int32_t> remotes = Remotes();
  for (int pass = 0; pass < 2; pass++) {
    for (int32_t remote : remotes) {
      auto it = records_.find(remote);
      if (it == records_.end()) {
        YT_LOGE("Transfer list records is not disunity!");
        break;
      }
      for (const auto& entry : it->second) {
        const Record& r = entry.second;
        bool active = r.status == UPLOADING || r.status == DOWNLOADING;
        // Pass 0 keeps only active records and pass 1 only the others, so no record is listed
        // twice.
        if (active != (pass == 0)) continue;
        if (offset > 0) {
          offset--;
          continue;
        }
        // Compares with the size of the whole vector, so anything already in it would use up part
        // of max.
        if (max >= 0 && static_cast<int32_t>(out->size()) >= max) return;
        TransferFileStatus s;
        s.local_path = r.local_path;
        s.remote_path = r.remote_path;
        s.num_byte_total = r.num_byte_total;
        s.num_byte_left = r.num_byte_left;
        s.speed = r.speed;
        switch (r.status) {
          case DOWNLOADING: s.status = TRANSFER_DOWNLOADING; break;
          case UPLOADING: s.status = TRANSFER_UPLOADING; break;
          case WAIT_UPLOAD: s.status = TRANSFER_WAIT_UPLOAD; break;
          default: s.status = TRANSFER_WAIT_DOWNLOAD; break;
        }
        out->push_back(s);
      }
    }
  }
}

// Works in two rounds: first each record's bytes become its speed and the counter restarts, then
// the files that moved are logged. Files with no speed or nothing left are passed over to keep the
// log short.
void TransferList::Tick() {
  MutexAuto lock(&mutex_);
  for (auto& remote : records_) {
    for (auto& entry : remote.second) {
      entry.second.speed = entry.second.byte_this_second;
      entry.second.byte_this_second = 0;
    }
  }
  for (int32_t remote : Remotes()) {
    auto it = records_.find(remote);
    if (it == records_.end()) {
      YT_LOGE("Transfer list records is not disunity!");
      return;
    }
    for (const auto& entry : it->second) {
      const Record& r = entry.second;
      if ((r.status != UPLOADING && r.status != DOWNLOADING) || r.speed == 0 ||
          r.num_byte_left == 0) {
        continue;
      }
      std::string left = FormatSize(r.num_byte_left);
      std::string rate = FormatRate(static_cast<double>(r.speed));
      if (r.status == UPLOADING) {
        YT_LOGI("uploading file %s ==> %s, left %s bytes[%s]", r.local_path.c_str(),
                r.remote_path.c_str(), left.c_str(), rate.c_str());
      } else {
        YT_LOGI("downloading file %s <== %s, left %s bytes[%s]", r.local_path.c_str(),
                r.remote_path.c_str(), left.c_str(), rate.c_str());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// TreeManager

TreeManager* TreeManager::GetInstance() {
  static TreeManager* manager = new TreeManager();  // used until the process ends
  return manager;
}

TreeManager::TreeManager(int32_t tick_ms) : tick_ms_(tick_ms) {}

// timer_mutex_ is held during CleanUp, but OnTimer takes only mutex_, so a tick already under way
// can still finish.
TreeManager::~TreeManager() {
  MutexAuto lock(&timer_mutex_);
  if (timer_ != nullptr) timer_->CleanUp();
}

int32_t TreeManager::TimerUsers() {
  MutexAuto lock(&timer_mutex_);
  return timer_users_;
}

// The first user creates the timer and later ones are only counted. When Initialize fails, the
// count stays 0 and timer_ is left unset, so the next task tries again.
err_t TreeManager::StartupTimer() {
  MutexAuto lock(&timer_mutex_);
  if (timer_users_ == 0) {
    auto timer = std::make_unique<OsTimer>(tick_ms_, this);
    if (timer->Initialize() != 0) {
      YT_LOGE("Timer init fail: %s", ErrorString(ERR_OS_TIMER));
      return ERR_OS_TIMER;
    }
    timer_ = std::move(timer);
  }
  timer_users_++;
  return ERR_SUCCESS;
}

// Must be called without mutex_, which it takes itself. The timer is cleaned up before that,
// because a tick under way needs mutex_ to end.
err_t TreeManager::ShutdownTimer() {
  MutexAuto lock(&timer_mutex_);
  // A task whose start-up failed was never counted.
  if (timer_users_ == 0) return ERR_SUCCESS;
  if (--timer_users_ > 0) return ERR_SUCCESS;
  err_t ret = ERR_SUCCESS;
  if (timer_ != nullptr && timer_->CleanUp() != 0) {
    YT_LOGE("Timer cleanup fail: %s", ErrorString(ERR_OS_TIMER));
    ret = ERR_OS_TIMER;
  }
  timer_.reset();
  MutexAuto main_lock(&mutex_);
  // No tick will come to bring the speeds down, so they are set to 0 here; otherwise an idle tree
  // would go on showing its last rate.
  for (auto& t : trees_) {
    t.second->speed_upload = 0;
    t.second->speed_download = 0;
  }
  for (auto& p : pairs_) p.second->ZeroSpeeds();
  return ret;
}

// The three Locked helpers need mutex_ held by the caller. Each takes a reference to the map slot,
// so a new object assigned to it is stored for later calls.
std::shared_ptr<TreeStat> TreeManager::TreeStatLocked(int32_t tree_id) {
  std::shared_ptr<TreeStat>& s = trees_[tree_id];
  if (s == nullptr) s = std::make_shared<TreeStat>();
  return s;
}

std::shared_ptr<TreePairStat> TreeManager::PairStatLocked(int32_t local_tree_id,
                                                          int32_t remote_tree_id) {
  std::shared_ptr<TreePairStat>& s = pairs_[{local_tree_id, remote_tree_id}];
  if (s == nullptr) s = std::make_shared<TreePairStat>();
  return s;
}

std::shared_ptr<TransferList> TreeManager::TransferListLocked(int32_t local_tree_id) {
  std::shared_ptr<TransferList>& l = lists_[local_tree_id];
  if (l == nullptr) l = std::make_shared<TransferList>();
  return l;
}

// The shared pointer outlives the lock, so progress can be reported through it without holding
// mutex_.
std::shared_ptr<ITreeStat> TreeManager::GetTreeStat(int32_t tree_id) {
  MutexAuto lock(&mutex_);
  return TreeStatLocked(tree_id);
}

std::shared_ptr<ITreePairStat> TreeManager::GetTreePairStat(int32_t local_tree_id,
                                                            int32_t remote_tree_id) {
  MutexAuto lock(&mutex_);
  return PairStatLocked(local_tree_id, remote_tree_id);
}

std::shared_ptr<ITransferList> TreeManager::GetTransferList(int32_t local_tree_id) {
  MutexAuto lock(&mutex_);
  return TransferListLocked(local_tree_id);
}

// Each Get call takes and releases mutex_, so it is free again when StartupTimer takes
// timer_mutex_. The timer's result is dropped: without ticks the counts still work and only the
// speeds stand still.
void TreeManager::BeginTask(int32_t local_tree_id, int32_t remote_tree_id, int32_t kind,
                            int32_t files, int64_t bytes) {
  GetTreeStat(local_tree_id)->BeginTask(kind, files, bytes);
  if (kind != TASK_INDEX) {
    GetTreePairStat(local_tree_id, remote_tree_id)->BeginTask(kind, files, bytes);
    GetTransferList(local_tree_id)->BeginTask(kind, remote_tree_id);
  }
  StartupTimer();
}

void TreeManager::EndTask(int32_t local_tree_id, int32_t remote_tree_id, int32_t kind,
                          int32_t files, int64_t bytes) {
  // Comes before the lock: ShutdownTimer takes mutex_ itself, and taking timer_mutex_ under mutex_
  // would turn the lock order round.
  ShutdownTimer();
  MutexAuto lock(&mutex_);
  // Uses find and not the Locked helpers, so the end of a task never creates statistics for a tree
  // that has none.
  auto tree = trees_.find(local_tree_id);
  if (tree != trees_.end()) tree->second->EndTask(kind, files, bytes);
  if (kind == TASK_INDEX) return;
  auto pair = pairs_.find({local_tree_id, remote_tree_id});
  if (pair != pairs_.end()) pair->second->EndTask(kind, files, bytes);
  auto list = lists_.find(local_tree_id);
  if (list != lists_.end()) {
    list->second->EndTask(kind, remote_tree_id);
  } else {
    YT_LOGE("Has no tree(%d) records", local_tree_id);
  }
}

namespace {

// Adds to the status and does not overwrite it, so one status can gather many trees; each flag
// becomes true when it is true for at least one of them.
void AddTreeStat(const TreeStat& t, TreeStatus* s) {
  s->num_file_to_index += t.num_file_to_index;
  s->num_file_to_download += t.num_file_downloading;
  s->num_byte_to_download += t.num_byte_downloading;
  s->speed_download += t.speed_download;
  s->num_file_to_upload += t.num_file_uploading;
  s->num_byte_to_upload += t.num_byte_uploading;
  s->speed_upload += t.speed_upload;
  s->is_transferring = s->is_transferring || t.is_transferring;
  s->scanning = s->scanning || t.num_scans.load() > 0;
  s->reading = s->reading || t.num_reads.load() > 0;
  s->num_row_read += t.num_row_read;
  s->comparing = s->comparing || t.num_compares.load() > 0;
}

}  // namespace

// A tree_id of -1 asks for the sum over all trees. An unknown tree is no error: it gets a fresh
// status with only its id filled in.
err_t TreeManager::QueryTreeStatus(int32_t tree_id, TreeStatus* status) {
  MutexAuto lock(&mutex_);
  *status = TreeStatus();
  status->tree_id = tree_id;
  if (tree_id == -1) {
    for (const auto& t : trees_) AddTreeStat(*t.second, status);
  } else {
    auto it = trees_.find(tree_id);
    if (it != trees_.end()) AddTreeStat(*it->second, status);
  }
  for (const auto& p : pairs_) {
    if (tree_id == -1 || p.first.first == tree_id) {
      status->num_file_unsynced += p.second->NumFileUnsynced();
    }
  }
  return ERR_SUCCESS;
}

// The member pointer picks the counter to raise. These are counts and not flags, because runs may
// overlap: after two begins and one end the tree is still scanning.
void TreeManager::Begin(int32_t tree_id, std::atomic<int32_t> TreeStat::*running) {
  MutexAuto lock(&mutex_);
  ++(TreeStatLocked(tree_id).get()->*running);
}

// Returns how many are still running, or -1 when there was nothing to end. In that case the
// counter is left alone, so a stray End cannot take it below 0.
int32_t TreeManager::End(int32_t tree_id, std::atomic<int32_t> TreeStat::*running) {
  MutexAuto lock(&mutex_);
  auto it = trees_.find(tree_id);
  if (it == trees_.end() || (it->second.get()->*running).load() <= 0) return -1;
  const int32_t left = --(it->second.get()->*running);
  // The count of rows read is of the reads running now: it starts again
  // with the next.
  if (left == 0 && running == &TreeStat::num_reads) it->second->num_row_read = 0;
  return left;
}

void TreeManager::BeginScan(int32_t tree_id) { Begin(tree_id, &TreeStat::num_scans); }
void TreeManager::EndScan(int32_t tree_id) { End(tree_id, &TreeStat::num_scans); }
void TreeManager::EndRead(int32_t tree_id) { End(tree_id, &TreeStat::num_reads); }
void TreeManager::EndCompare(int32_t tree_id) { End(tree_id, &TreeStat::num_compares); }

namespace {

// Under the manager's lock. The answered count moves up only: a run that
// began before a later ask does not take that ask back.
void Answer(TreeStat* t, int64_t asked) {
  if (t->syncs_answered.load() < asked) t->syncs_answered = asked;
}

}  // namespace

// A sync that reads or compares says so itself: every ask so far is its.
void TreeManager::BeginRead(int32_t tree_id) {
  MutexAuto lock(&mutex_);
  TreeStat* t = TreeStatLocked(tree_id).get();
  ++t->num_reads;
  Answer(t, t->syncs_asked.load());
}

void TreeManager::BeginCompare(int32_t tree_id) {
  MutexAuto lock(&mutex_);
  TreeStat* t = TreeStatLocked(tree_id).get();
  ++t->num_compares;
  Answer(t, t->syncs_asked.load());
}

void TreeManager::AskSync(int32_t tree_id) {
  MutexAuto lock(&mutex_);
  ++TreeStatLocked(tree_id)->syncs_asked;
}

// Returns the number of asks this run will answer; the caller hands it back to EndSyncRun. If 3
// asks were made when the run began and a fourth comes during it, EndSyncRun records 3 and
// SyncAsked still says true, as 4 > 3.
int64_t TreeManager::BeginSyncRun(int32_t tree_id) {
  MutexAuto lock(&mutex_);
  return TreeStatLocked(tree_id)->syncs_asked.load();
}

void TreeManager::EndSyncRun(int32_t tree_id, int64_t asked) {
  MutexAuto lock(&mutex_);
  auto it = trees_.find(tree_id);
  if (it != trees_.end()) Answer(it->second.get(), asked);
}

bool TreeManager::SyncAsked(int32_t tree_id) {
  MutexAuto lock(&mutex_);
  auto it = trees_.find(tree_id);
  return it != trees_.end() && it->second->syncs_asked.load() > it->second->syncs_answered.load();
}

void TreeManager::AddRowsRead(int32_t tree_id, int32_t count) {
  MutexAuto lock(&mutex_);
  TreeStatLocked(tree_id)->num_row_read += count;
}

// Erases only the manager's reference. A holder of an erased pair can go on reporting to it, but
// queries no longer see it, and the next GetTreePairStat makes a new one.
void TreeManager::KeepOnlyPairs(const std::set<std::pair<int32_t, int32_t>>& live) {
  MutexAuto lock(&mutex_);
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    if (live.count(it->first) == 0) {
      it = pairs_.erase(it);
    } else {
      ++it;
    }
  }
}

// compared is true once at least one pair of the tree has been compared. Totals of 0 with compared
// false therefore mean that nothing is known yet, not that nothing is left.
void TreeManager::PendingReceive(int32_t tree_id, int32_t* files, int64_t* bytes,
                                 bool* compared) {
  MutexAuto lock(&mutex_);
  *files = 0;
  *bytes = 0;
  *compared = false;
  for (const auto& p : pairs_) {
    if (p.first.first != tree_id) continue;
    bool pair_compared = false;
    const SyncPairCounts c = p.second->Counts(&pair_compared);
    *compared = *compared || pair_compared;
    *files += c.files_to_download;
    *bytes += c.bytes_to_download;
  }
}

// Gives -1 when no pair has a file to receive. A negative size from a pair means none and is
// passed over: 500, -1 and 200 give 200. A size of 0 counts as a real file.
int64_t TreeManager::SmallestToReceive(int32_t tree_id) {
  MutexAuto lock(&mutex_);
  int64_t smallest = -1;
  for (const auto& p : pairs_) {
    if (p.first.first != tree_id) continue;
    bool compared = false;
    const int64_t s = p.second->Counts(&compared).smallest_to_download;
    if (s >= 0 && (smallest < 0 || s < smallest)) smallest = s;
  }
  return smallest;
}

err_t TreeManager::QueryTreePairStatus(int32_t local_tree_id, int32_t remote_tree_id,
                                       TreePairStatus* status) {
  MutexAuto lock(&mutex_);
  *status = TreePairStatus();
  status->local_tree_id = local_tree_id;
  status->remote_tree_id = remote_tree_id;
  auto it = pairs_.find({local_tree_id, remote_tree_id});
  if (it != pairs_.end()) it->second->Fill(status);
  return ERR_SUCCESS;
}

err_t TreeManager::QueryTransferList(int32_t tree_id, std::vector<TransferFileStatus>* list,
                                     int32_t offset, int32_t max) {
  MutexAuto lock(&mutex_);
  auto it = lists_.find(tree_id);
  if (it == lists_.end()) return ERR_SUCCESS;
  // Query counts what the vector already holds against max, so it has to start empty.
  list->clear();
  if (max == 0) return ERR_SUCCESS;
  it->second->Query(list, offset, max);
  return ERR_SUCCESS;
}

// Speeds are the bytes since the previous tick, so they are true rates only with a tick of one
// second. A full log line reads "Indexing 3 files,uploading 2 files, left 1.5M bytes[ 512.0KB/s,
// etc: 3s ]", where 1572864 bytes left at 524288 a second make the 3s.
void TreeManager::OnTimer() {
  MutexAuto lock(&mutex_);
  for (auto& entry : trees_) {
    TreeStat& t = *entry.second;
    // exchange reads and clears in one step, so bytes reported by another thread in between fall
    // into the next tick and are not lost.
    t.speed_upload = t.byte_uploaded_this_second.exchange(0);
    t.speed_download = t.byte_downloaded_this_second.exchange(0);
    std::string line;
    char buf[256];
    if (t.num_file_to_index != 0) {
      snprintf(buf, sizeof(buf), "Indexing %d files", t.num_file_to_index.load());
      line += buf;
    }
    // Copies the numbers, as reports can change the counts at any moment; the test for speed 0 and
    // the division below then use the same value.
    struct Way {
      int32_t files;
      int64_t bytes;
      int64_t speed;
      const char* verb;
    } ways[] = {{t.num_file_uploading, t.num_byte_uploading, t.speed_upload, "uploading"},
                {t.num_file_downloading, t.num_byte_downloading, t.speed_download,
                 "downloading"}};
    for (const Way& w : ways) {
      if (w.files == 0) continue;
      if (!line.empty()) line += ",";
      snprintf(buf, sizeof(buf), "%s %d files, left %s bytes", w.verb, w.files,
               FormatSize(w.bytes).c_str());
      line += buf;
      if (w.speed != 0) {
        // The quotient is cut to INT32_MAX before the cast, since a huge rest at a tiny speed does
        // not fit 32 bits: 2^40 bytes at 1 byte a second are shown as "24855d3h".
        snprintf(buf, sizeof(buf), "[ %s, etc: %s ]",
                 FormatRate(static_cast<double>(w.speed)).c_str(),
                 FormatDuration(static_cast<int32_t>(
                                    std::min<int64_t>(w.bytes / w.speed, INT32_MAX)))
                     .c_str());
        line += buf;
      }
    }
    if (!line.empty()) YT_LOGI("%s", line.c_str());
  }
  for (auto& p : pairs_) p.second->Tick();
  for (auto& l : lists_) l.second->Tick();
}

// ---------------------------------------------------------------------------
// Formatters

namespace {

// format must hold exactly one conversion for a double. Text longer than the buffer is cut off by
// snprintf.
std::string Printf(const char* format, double value) {
  char buf[64];
  snprintf(buf, sizeof(buf), format, value);
  return buf;
}

}  // namespace

// Divides by 1024 until the value is below it: 1536 gives "1.5KB/s". TB is the last unit, so
// larger rates just get a larger number.
std::string FormatRate(double x) {
  if (x < 1024) return Printf("%.1lfB/s", x);
  x /= 1024;
  if (x < 1024) return Printf("%.1lfKB/s", x);
  x /= 1024;
  if (x < 1024) return Printf("%.1lfMB/s", x);
  x /= 1024;
  if (x < 1024) return Printf("%.1lfGB/s", x);
  return Printf("%.1lfTB/s", x / 1024);
}

// Below 1024 the plain number is returned with no unit and no decimal, so 1023 gives "1023" and
// 1024 gives "1.0K". Negative numbers take this way too.
std::string FormatSize(int64_t n) {
  if (n < 1024) return std::to_string(n);
  double x = static_cast<double>(n) / 1024;
  if (x < 1024) return Printf("%.1lfK", x);
  x /= 1024;
  if (x < 1024) return Printf("%.1lfM", x);
  x /= 1024;
  if (x < 1024) return Printf("%.1lfG", x);
  return Printf("%.1lfT", x / 1024);
}

// Shows at most the two largest units and drops the rest without rounding: 3725 seconds give
// "1h2m", 90061 give "1d1h".
std::string FormatDuration(int32_t s) {
  char buf[64];
  // OnTimer can pass a negative time when more bytes were reported than the task announced; the
  // text is then empty.
  if (s < 0) return std::string();
  if (s < 60) {
    snprintf(buf, sizeof(buf), "%ds", s);
  } else if (s < 3600) {
    snprintf(buf, sizeof(buf), "%dm%ds", s / 60, s % 60);
  } else if (s < 86400) {
    snprintf(buf, sizeof(buf), "%dh%dm", s / 3600, (s % 3600) / 60);
  } else {
    snprintf(buf, sizeof(buf), "%dd%dh", s / 86400, (s % 86400) / 3600);
  }
  return buf;
}

}  // namespace yt
