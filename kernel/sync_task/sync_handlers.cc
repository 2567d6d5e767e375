#include "kernel/sync_task/sync_handlers.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "kernel/database/content_resolver.h"
#include "kernel/domain/sync.h"
#include "kernel/domain/tree.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/sync/job_pool.h"
#include "kernel/sync/sync_file_checker.h"
#include "kernel/sync/sync_mask.h"
#include "kernel/sync/tree_disk.h"
#include "kernel/values/tree_path.h"

namespace yt {

// ---- upload ----

SyncUploadHandler::SyncUploadHandler(const std::string& tree_uuid, const std::string& tmp_path)
    : tree_uuid_(tree_uuid), tmp_path_(tmp_path) {
  std::unique_ptr<Tree> tree = Tree::GetNormalByUuid(tree_uuid);
  if (!tree) {
    YT_LOGE("Noent Tree(%s)", tree_uuid.c_str());
    return;
  }
  if (!tree->IsLocal() || !tree->is_enabled) {
    YT_LOGE("Tree(%s) is not an enabled local tree, uploads refused", tree_uuid.c_str());
    return;
  }
  if (tree->backup_type() == TREE_BACKUP_SOURCE) {
    YT_LOGE("Tree(%s) is a backup source, uploads refused", tree_uuid.c_str());
    return;
  }
  std::unique_ptr<Sync> sync = Sync::GetById(tree->sync_id);
  if (!sync || sync->permission == SYNC_PERM_WRONLY || IsSyncPermDisconnected(sync->permission)) {
    YT_LOGE("Sync of Tree(%s) may not receive files, uploads refused", tree_uuid.c_str());
    return;
  }
  if (tree->root.empty()) {
    YT_LOGE("Tree(%s) has no root", tree_uuid.c_str());
    return;
  }
  tree->RemoveRootTailSlash();
  root_ = tree->root;
  TrimTreeRootSlash(&root_);
  valid_ = true;
}

SyncUploadHandler::~SyncUploadHandler() {
  if (!tmp_path_.empty() && OsDeleteDirectories(tmp_path_, true) != 0) {
    YT_LOGE("Delete tmp dir(%s) fail : %s", tmp_path_.c_str(), OsGetLastErr());
  }
}

bool SyncUploadHandler::HandleFile(const std::string& name, const std::string& real_path,
                                   const std::string& sha1) {
  if (!valid_) {
    YT_LOGE("Has fail in Construct");
    return false;
  }
  if (!IsSafeTreePath(name)) {
    YT_LOGE("Upload to an unsafe path refused");
    return false;
  }
  // The received file lies in the connection's folder inside the tree.
  std::string from;
  if (real_path.size() > root_.size() + 1 && real_path.compare(0, root_.size(), root_) == 0 &&
      real_path[root_.size()] == '/') {
    from = real_path.substr(root_.size());
  }
  if (from.empty() || !IsTreeDiskPath(from)) {
    YT_LOGE("Uploaded file (%s) is not below the tree root", real_path.c_str());
    return false;
  }
  const std::string target = OsJoinBeneath(root_, name);
  OsFileStat st;
  if (OsStatBeneath(root_, name, &st) != 2) {
    YT_LOGE("Upload target file (%s) exists", target.c_str());
    return false;
  }
  if (OsRenameBeneath(root_, from, name, false) != 0) {
    YT_LOGE("Rename (%s) => (%s) fail : %s", real_path.c_str(), target.c_str(), OsGetLastErr());
    return false;
  }
  return true;
}

// ---- get ----

class SyncGetHandler::Applier : public IRunnable {
 public:
  explicit Applier(SyncGetHandler* owner) : owner_(owner) {}
  int Run() override {
    owner_->Loop();
    return 0;
  }

 private:
  SyncGetHandler* owner_;
};

SyncGetHandler::SyncGetHandler(SyncFileChecker* checker, const std::string& tmp_dir,
                               const std::string& authority)
    : checker_(checker), tmp_dir_(tmp_dir), authority_(authority) {}

SyncGetHandler::~SyncGetHandler() {
  // What was handed over is applied before its operations go.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !applying_; });
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_ != nullptr) thread_->Shutdown();
}

void SyncGetHandler::AddSyncFile(std::unique_ptr<SyncFile> op) {
  if (!op || op->GetSource() == nullptr) return;
  std::string path = op->FetchPath();
  expected_[path] = std::move(op);
}

bool SyncGetHandler::GetFileMeta(const std::string& name, int32_t* mode, int64_t* mtime) {
  auto it = expected_.find(name);
  return it != expected_.end() && it->second->TmpMeta(mode, mtime);
}

bool SyncGetHandler::HandleFile(const std::string& name, const std::string& sha1) {
  return HandleWrittenFile(name, sha1, false);
}

bool SyncGetHandler::HandleWrittenFile(const std::string& name, const std::string& sha1,
                                       bool stamped) {
  auto it = expected_.find(name);
  if (it == expected_.end()) {
    YT_LOGW("Handle File(%s) not in SyncFiles, this should not happend", name.c_str());
    return false;
  }
  std::unique_ptr<SyncFile> op = std::move(it->second);
  expected_.erase(it);
  const std::string& want = op->GetSource()->sha1;
  if (sha1 != want) {
    YT_LOGI("Download file(%s) sha1(%s) diff from sha1(%s) in last find", name.c_str(),
            sha1.c_str(), want.c_str());
    return false;
  }
  op->set_tmp_stamped(stamped);
  pending_.push_back(std::move(op));
  if (pending_.size() > kBatchLimit) {
    ++handed_over_;
    HandOver();
  }
  return true;
}

void SyncGetHandler::TakeNotArrived(std::vector<std::unique_ptr<SyncFile>>* out) {
  for (auto& entry : expected_) {
    if (entry.second) out->push_back(std::move(entry.second));
  }
  expected_.clear();
}

void SyncGetHandler::Flush() {
  HandOver();
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !applying_; });
}

void SyncGetHandler::HandOver() {
  if (pending_.empty()) return;
  Batch batch;
  batch.swap(pending_);
  if (thread_ == nullptr && !no_thread_) {
    thread_.reset(new OsWorkerThread("SyncGetApply", new Applier(this), true));
    if (thread_->Startup() != 0) {
      YT_LOGW("Start thread fail: received files are applied on the loop thread");
      thread_.reset();
      no_thread_ = true;
    }
  }
  if (no_thread_) {
    // Nothing was ever queued: the order holds.
    Apply(&batch, 1);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(std::move(batch));
  }
  work_.notify_one();
}

void SyncGetHandler::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    // Batches that queued up while the one before was applied go in one
    // transaction, in the order they filled: one commit, and one set of
    // held folders, for all of them.
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    int32_t parts = 1;
    while (!queue_.empty() && batch.size() + queue_.front().size() <= kMergeLimit) {
      Batch& next = queue_.front();
      batch.insert(batch.end(), std::make_move_iterator(next.begin()),
                   std::make_move_iterator(next.end()));
      queue_.pop_front();
      ++parts;
    }
    applying_ = true;
    lock.unlock();
    Apply(&batch, parts);
    // The operations were the batch's conditions: they go only after it ran.
    batch.clear();
    lock.lock();
    applying_ = false;
    idle_.notify_all();
  }
}

namespace {

// The folder of the operation's path ("" for one in the root).
std::string FolderOf(const SyncFile* op) {
  const std::string path = op->GetPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

void SyncGetHandler::GroupByFolder(Batch* batch) {
  // Files arrive in the order the other device sends them, which goes from
  // folder to folder and back. Applied folder by folder, each step finds the
  // two folders it moves a file between already held by the batch's scope
  // (which holds only so many) rather than opening and watching them again.
  // The operations are independent of one another (one per path, each with
  // its parts inside it), so their order within a batch is free; within a
  // folder they keep the order they arrived in.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(batch->size());
  for (size_t i = 0; i < batch->size(); ++i) {
    keys.emplace_back((*batch)[i] ? FolderOf((*batch)[i].get()) : std::string(), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::pair<std::string, size_t>& a,
                      const std::pair<std::string, size_t>& b) { return a.first < b.first; });
  Batch grouped;
  grouped.reserve(batch->size());
  for (const auto& k : keys) grouped.push_back(std::move((*batch)[k.second]));
  batch->swap(grouped);
}

namespace {

// New files a run of steps ahead holds at least (it ends only where a
// folder does): small, so that the rows of the first runs are written
// while the later ones are placed, but each run holds its folders anew.
constexpr size_t kMinRun = 64;

// Threads that place new files while the transaction's own writes their
// rows. Each move from the in-flight folder into the tree takes one lock
// of the whole file system; more threads than two mostly wait for it, and
// for each other.
JobPool* PlacePool() {
  static JobPool* pool = new JobPool(std::min(2, JobPool::HelpersFor(JobPool::Cores())),
                                     "SyncPlace");
  return pool;
}

}  // namespace

void SyncGetHandler::PlaceAhead::Begin(OperationList* list) {
  // Only the operations the batch will ask go ahead: a file the check
  // before the transaction left out is never placed. Each operation names
  // a path of its own, so the order of the steps is free; what each one did
  // is stamped on its row in the batch's order, each waiting for its own
  // run.
  std::vector<SyncFile*> others;
  std::unordered_set<const SyncFile*> seen;
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    SyncFile* op = dynamic_cast<SyncFile*>(list->GetOperation(i)->GetCondition());
    if (op == nullptr || !seen.insert(op).second) continue;
    (op->CanStepAhead() ? ahead_ : others).push_back(op);
  }
  if (ahead_.empty()) return;
  starts_.push_back(0);
  std::string folder = FolderOf(ahead_[0]);
  for (size_t i = 1; i < ahead_.size(); ++i) {
    std::string next = FolderOf(ahead_[i]);
    if (next != folder && i - starts_.back() >= kMinRun) starts_.push_back(i);
    folder.swap(next);
  }
  starts_.push_back(ahead_.size());
  const size_t runs = starts_.size() - 1;
  root_ = ahead_[0]->GetTreeRoot();
  JobPool* pool = PlacePool();
  for (size_t run = 0; run < runs; ++run) {
    for (size_t i = starts_[run]; i < starts_[run + 1]; ++i) {
      ahead_[i]->SetAheadWait([pool, run] { pool->WaitFor(run); });
    }
  }
  // The rest of the batch keeps the order it had: after every step ahead.
  for (SyncFile* op : others) op->SetAheadWait([pool] { pool->WaitAll(); });
  run_ = [this](size_t run) {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      checked_.wait(hold, [&] { return rows_checked_ > run; });
    }
    OsBeneathScope held(root_);
    for (size_t i = starts_[run]; i < starts_[run + 1]; ++i) ahead_[i]->StepDiskAhead();
  };
  started_ = true;
  pool->Start(runs, run_);
  // The rows are looked at here, on the transaction's thread, a run at a
  // time; each run is put in place once its rows are looked at. A file
  // whose row changed is left out of its run.
  for (size_t run = 0; run < runs; ++run) {
    for (size_t i = starts_[run]; i < starts_[run + 1]; ++i) ahead_[i]->CheckRowAhead();
    std::lock_guard<std::mutex> hold(mutex_);
    rows_checked_ = run + 1;
    checked_.notify_all();
  }
}

void SyncGetHandler::PlaceAhead::End() {
  if (!started_) return;
  started_ = false;
  PlacePool()->End();
}

void SyncGetHandler::Apply(Batch* batch, int32_t parts) {
  if (batch->empty()) return;
  // The batch's steps reach their folders through descriptors held for it.
  OsBeneathScope held(batch->front()->GetTreeRoot());
  GroupByFolder(batch);
  OperationList list;
  for (std::unique_ptr<SyncFile>& holder : *batch) {
    if (checker_ != nullptr && !checker_->Check(&holder)) continue;
    SyncFile* op = holder.get();
    if (op == nullptr) continue;
    op->AppendOperation(&list, (op->GetMask() & SYNC_MASK_DATA) ? tmp_dir_.c_str() : nullptr);
  }
  PlaceAhead ahead;
  list.SetBeforeApply([&] { ahead.Begin(&list); });
  list.SetAfterApply([&] { ahead.End(); });
  if (list.GetCount() > 0) {
    int32_t n = GetContentResolver()->ApplyBatch(authority_, &list);
    std::lock_guard<std::mutex> hold(mutex_);
    batch_count_ += parts;
    ++transaction_count_;
    if (n < list.GetCount()) {
      YT_LOGE("Some PullDataTask fail when local handle");
      error_ = ERR_GENERAL;
    }
    if (n > 0) total_ += n;
    // Committed: each file placed with its row written is what that row
    // says, and the watcher need not read it back.
    if (n >= 0) {
      for (std::unique_ptr<SyncFile>& op : *batch) {
        if (op) op->NotePlacedWritten();
      }
    }
  }
  // The operations were the batch's conditions: they go only after it ran.
  list.Clear();
  batch->clear();
}

}  // namespace yt
