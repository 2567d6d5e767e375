#include "kernel/sync_task/task_monitor.h"

#include <utility>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/status/event_notifier.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_time.h"

namespace yt {

TransferListQueue* TransferListQueue::GetDefault() {
  static TransferListQueue* queue = new TransferListQueue(GetTaskMonitorEventBase());
  return queue;
}

void TransferListQueue::Post(std::function<void()> update, size_t weight) {
  {
    MutexAuto lock(&mutex_);
    // Only the desktop's list of files in transfer depends on these: while
    // the loop does not run, what exceeds the bound is dropped.
    if (queued_ + weight > kMaxQueued) return;
    queued_ += weight;
    updates_.emplace_back(std::move(update), weight);
    // A drain asked for and not yet done takes this one too: a burst of
    // reports wakes the loop once, not once each. One asked for long ago
    // may have been dropped by a loop that was not running, so it is asked
    // for again.
    const int64_t now = OsMonotonicMs();
    if (drain_asked_ && now - drain_asked_ms_ < kDrainAskAgainMs) return;
    drain_asked_ = true;
    drain_asked_ms_ = now;
  }
  // Whichever drain runs first takes everything queued, in order, and any
  // other finds nothing.
  base_->DispatchAsync([this] { Drain(); }, kDrainDelayMs);
}

void TransferListQueue::Drain() {
  // Takes what is queued all at once, so that the reporting thread, which
  // queues meanwhile, meets the lock once per turn and not once per update.
  // Drains run on the loop only, one at a time: the order holds.
  std::deque<std::pair<std::function<void()>, size_t>> taken;
  for (;;) {
    {
      MutexAuto lock(&mutex_);
      if (updates_.empty()) {
        drain_asked_ = false;
        return;
      }
      taken.swap(updates_);
      queued_ = 0;
    }
    for (auto& update : taken) update.first();
    taken.clear();
  }
}

err_t TransferListQueue::Flush() {
  return base_->DispatchSync([this] {
    Drain();
    return ERR_SUCCESS;
  });
}

TaskMonitor::TaskMonitor(int32_t local_tree_id, int32_t remote_tree_id, int32_t kind,
                         int32_t files, int64_t bytes, ITreeManager* manager,
                         TransferListQueue* queue)
    : manager_(manager != nullptr ? manager : TreeManager::GetInstance()),
      queue_(queue != nullptr ? queue : TransferListQueue::GetDefault()),
      num_file_(files),
      num_byte_(bytes),
      kind_(kind),
      local_tree_id_(local_tree_id),
      remote_tree_id_(remote_tree_id) {
  manager_->BeginTask(local_tree_id, remote_tree_id, kind, files, bytes);
  tree_stat_ = manager_->GetTreeStat(local_tree_id);
  pair_stat_ = manager_->GetTreePairStat(local_tree_id, remote_tree_id);
  transfer_list_ = manager_->GetTransferList(local_tree_id);
  sync_id_ = GetContentResolver()->QueryInt(TreeUri(), "sync_id", -1, "%s = %d", "id",
                                            local_tree_id);
  if (sync_id_ == -1) YT_LOGE("Nonexistent tree(tree_id:%d)", local_tree_id);
  EventNotifier::NotifySyncStart(sync_id_);
}

TaskMonitor::~TaskMonitor() {
  PostHeld();
  manager_->EndTask(local_tree_id_, remote_tree_id_, kind_, num_file_ - num_file_done_,
                    num_byte_ - num_byte_done_);
  EventNotifier::NotifySyncFinish(sync_id_);
}

void TaskMonitor::AddToList(ListCall call, int64_t count) {
  held_.push_back(ListUpdate{call, count, current_file_});
  if (held_.size() >= kListGroup || OsMonotonicMs() - last_post_ms_ >= kListGroupMs) {
    PostHeld();
  }
}

void TaskMonitor::PostHeld() {
  last_post_ms_ = OsMonotonicMs();
  if (held_.empty()) return;
  std::weak_ptr<ITransferList> list = transfer_list_;
  const int32_t kind = kind_, remote = remote_tree_id_;
  auto updates = std::make_shared<std::vector<ListUpdate>>();
  updates->swap(held_);
  held_.reserve(kListGroup);
  const size_t weight = updates->size();
  queue_->Post([list, kind, remote, updates] {
    std::shared_ptr<ITransferList> l = list.lock();
    if (!l) return;
    for (const ListUpdate& u : *updates) {
      switch (u.call) {
        case kFileDone:
          l->OnFileTransferred(kind, remote, u.file);
          break;
        case kFileSkipped:
          l->OnFileSkipped(kind, remote, u.file);
          break;
        case kBytesDone:
          l->OnByteTransferred(kind, u.count, remote, u.file);
          break;
        case kBytesSkipped:
          l->OnByteSkipped(kind, u.count, remote, u.file);
          break;
      }
    }
  }, weight);
}

void TaskMonitor::OnFileTransferred(int32_t count) {
  num_file_done_ += count;
  if (auto s = tree_stat_.lock()) s->OnFileTransferred(kind_, count);
  if (auto s = pair_stat_.lock()) s->OnFileTransferred(kind_, count);
  AddToList(kFileDone, count);
}

void TaskMonitor::OnFileSkipped(int32_t count) {
  num_file_ -= count;
  if (auto s = tree_stat_.lock()) s->OnFileSkipped(kind_, count);
  if (auto s = pair_stat_.lock()) s->OnFileSkipped(kind_, count);
  AddToList(kFileSkipped, count);
}

void TaskMonitor::OnByteTransferred(int64_t count) {
  num_byte_done_ += count;
  if (auto s = tree_stat_.lock()) s->OnByteTransferred(kind_, count);
  if (auto s = pair_stat_.lock()) s->OnByteTransferred(kind_, count);
  AddToList(kBytesDone, count);
}

void TaskMonitor::OnByteSkipped(int64_t count) {
  num_byte_ -= count;
  if (auto s = tree_stat_.lock()) s->OnByteSkipped(kind_, count);
  if (auto s = pair_stat_.lock()) s->OnByteSkipped(kind_, count);
  AddToList(kBytesSkipped, count);
}

void TaskMonitor::OnFileWillTransfer(const std::string& name) {
  current_file_ = name;
  if (auto s = pair_stat_.lock()) s->SetCurrentFile(kind_, name);
}

void TaskMonitor::AppendFile(const std::string& local_path, const std::string& remote_path,
                             const std::string& path, int64_t length) {
  if (auto l = transfer_list_.lock()) {
    l->AddFile(local_path, remote_path, path, length, remote_tree_id_);
  }
}

TreeIndexProgress::TreeIndexProgress(int32_t tree_id, int32_t files, ITreeManager* manager)
    : manager_(manager != nullptr ? manager : TreeManager::GetInstance()),
      num_file_(files),
      tree_id_(tree_id) {
  manager_->BeginTask(tree_id, -1, TASK_INDEX, files, 0);
  tree_stat_ = manager_->GetTreeStat(tree_id);
}

TreeIndexProgress::~TreeIndexProgress() {
  manager_->EndTask(tree_id_, -1, TASK_INDEX, num_file_ - num_file_done_, 0);
}

void TreeIndexProgress::Advance(int32_t n) {
  num_file_done_ += n;
  if (auto s = tree_stat_.lock()) s->OnFileIndexed(n);
}

}  // namespace yt
