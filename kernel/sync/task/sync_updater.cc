/*
 * Compares the file records of a local and a remote tree of the same sync and turns them into a
 * SyncFileTask plus counts. Initialize loads and checks the trees and the sync, and must succeed
 * before ComputeSyncFileTask does any work. That method creates a new task, lets Walk merge the
 * two path-sorted record lists into it, runs the rename and filter steps, and ends with Publish,
 * which reads the task's lists. The records behind the task's operations are owned here and must
 * outlive the task.
 */
#include "kernel/sync/task/sync_updater.h"

#include <cstring>

#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/facade/domain/sync.h"
#include "kernel/facade/domain/tree.h"
#include "kernel/facade/sync_list.h"
#include "kernel/facade/tree_status.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/log.h"
#include "kernel/sync/device.h"

namespace yt {

namespace {

std::string TextAt(ICursor2* c, int column) {
  const char* s = c->GetString(column);
  return s != nullptr ? std::string(s) : std::string();
}

// Unsigned byte order, the order of the cursors' sort on "path".
int ComparePaths(const std::string& a, const std::string& b) { return a.compare(b); }

}  // namespace

// Puts first_uuid in front even if the sync has no such row, then appends the other rows in id
// order. Only the first matching row is dropped, so the tree is not listed twice.
void SyncTreeOrder(int32_t sync_id, const std::string& first_uuid,
                   std::vector<std::string>* out) {
  out->clear();
  out->push_back(first_uuid);
  const char* cols[] = {"uuid"};
  Selection sel("%s = %d", "sync_id", sync_id);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(TreeUri(), cols, 1, &sel, "id");
  bool seen = false;
  while (c->MoveToNext()) {
    std::string uuid = TextAt(c.get(), 0);
    if (!seen && uuid == first_uuid) {
      seen = true;
      continue;
    }
    out->push_back(uuid);
  }
}

// Translates a position in the remote tree's order (remote first, the others by id) into one in
// the local order (local first, the others by id). l and r are the zero-based rows of the local
// and remote tree by id, and n is the number of trees. Rows A L B R C give l = 1, r = 3 and the
// map 3 1 0 2 4. If l and r are equal or either is out of range, every entry stays -1.
std::vector<int32_t> TreeIndexMap(int32_t l, int32_t r, int32_t n) {
  std::vector<int32_t> map(n > 0 ? n : 0, -1);
  if (l < 0 || r < 0 || l >= n || r >= n || l == r) return map;
  if (l < r) {
    map[0] = r;
    for (int32_t i = 1; i <= l; ++i) map[i] = i;
    map[l + 1] = 0;
    for (int32_t j = l + 2; j <= r; ++j) map[j] = j - 1;
    for (int32_t k = r + 1; k < n; ++k) map[k] = k;
  } else {
    // The remote row now precedes the local one, so moving the local tree to the front pushes it
    // back by one. Rows A R B L C give l = 3, r = 1 and the map 2 1 3 0 4.
    map[0] = r + 1;
    for (int32_t i = 1; i <= r; ++i) map[i] = i;
    for (int32_t m = r + 1; m <= l - 1; ++m) map[m] = m + 1;
    map[l] = 0;
    for (int32_t k = l + 1; k < n; ++k) map[k] = k;
  }
  return map;
}

SyncUpdater::SyncUpdater(int32_t local_tree_id, int32_t remote_tree_id)
    : local_tree_id_(local_tree_id), remote_tree_id_(remote_tree_id) {}

SyncUpdater::~SyncUpdater() {
  // The task's operations point at the kept records: it goes first.
  task_.reset();
}

bool SyncUpdater::Initialize() {
  if (local_tree_id_ == remote_tree_id_) {
    YT_LOGE("local_tree_id(%d) = remote_tree_id", local_tree_id_);
    return false;
  }
  local_tree_ = Tree::GetById(local_tree_id_);
  if (!local_tree_ || !local_tree_->IsLocal()) {
    YT_LOGE("Local Tree(%d) does not exist", local_tree_id_);
    local_tree_.reset();
    return false;
  }
  local_tree_->RemoveRootTailSlash();
  remote_tree_ = Tree::GetById(remote_tree_id_);
  if (!remote_tree_) {
    YT_LOGE("Tree(%d) does not exist", remote_tree_id_);
    return false;
  }
  if (local_tree_->sync_id != remote_tree_->sync_id) {
    YT_LOGE("sync_id(%d) of Tree(%d) != sync_id(%d) of Tree(%d)", local_tree_->sync_id,
            local_tree_id_, remote_tree_->sync_id, remote_tree_id_);
    return false;
  }
  // The sync is loaded last, so on a new object sync_ stays null when an earlier check fails. A
  // permanently disconnected sync is treated like a missing one.
  sync_ = Sync::GetById(local_tree_->sync_id);
  if (!sync_ || IsSyncPermDisconnected(sync_->permission)) {
    YT_LOGE("Sync(%d) does not exist", local_tree_->sync_id);
    sync_.reset();
    return false;
  }
  return true;
}

void SyncUpdater::ComputeSyncFileTask(const Device* device, const char* host,
                                      ITransferServer* transfer) {
  if (!local_tree_ || !remote_tree_ || !sync_) {
    YT_LOGE("ComputeSyncFileTask before a successful Initialize");
    return;
  }
  // The old task goes before the records are cleared, for the same reason as in the destructor.
  task_.reset();
  kept_local_stats_.clear();
  kept_remote_stats_.clear();
  tree_index_map_.clear();
  task_.reset(new SyncFileTask(local_tree_.get(), remote_tree_.get(), sync_.get()));
  if (transfer != nullptr) task_->SetTransferServer(transfer);
  Walk();
  if (device != nullptr) {
    task_->SetDevice(device);
    if (host != nullptr) task_->SetHost(host);
  }
  task_->HandlePullRename();
  task_->FilterPushMeta();
  task_->HandlePushRename();
  // Comes last because the counts are taken from the lists as the rename and filter steps leave
  // them.
  Publish();
}

void SyncUpdater::Walk() {
  // The ids of the sync's rows give both orders: local first here, the
  // remote tree first in the stored copy of its rows.
  tree_uuids_.clear();
  tree_uuids_.push_back(local_tree_->uuid);
  int32_t l = -1;
  int32_t r = -1;
  {
    const char* cols[] = {"uuid"};
    Selection sel("%s = %d", "sync_id", local_tree_->sync_id);
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(TreeUri(), cols, 1, &sel, "id");
    int32_t row = 0;
    while (c->MoveToNext()) {
      std::string uuid = TextAt(c.get(), 0);
      if (l < 0 && uuid == local_tree_->uuid) {
        // The local uuid was pushed up front, so the size minus one is the number of rows already
        // passed, which is the local tree's row. It is not pushed again.
        l = static_cast<int32_t>(tree_uuids_.size()) - 1;
      } else {
        if (r < 0 && uuid == remote_tree_->uuid) r = row;
        tree_uuids_.push_back(uuid);
      }
      ++row;
    }
  }
  task_->SetTreeUuids(&tree_uuids_);
  const int32_t n = static_cast<int32_t>(tree_uuids_.size());
  tree_index_map_ = TreeIndexMap(l, r, n);

  std::unique_ptr<ICursor2> local_cursor;
  std::unique_ptr<ICursor2> remote_cursor;
  auto open = [](const std::string& uuid) {
    return GetContentResolver()->QueryBySelection(TreeFileUri(uuid), kFileColumns,
                                                  kFileColumnCountWithVClock, nullptr, "path");
  };
  // Both cursors are opened in ascending tree id, whichever side is local, so the order is the
  // same when the two trees swap roles.
  if (local_tree_->id < remote_tree_->id) {
    local_cursor = open(local_tree_->uuid);
    remote_cursor = open(remote_tree_->uuid);
  } else {
    remote_cursor = open(remote_tree_->uuid);
    local_cursor = open(local_tree_->uuid);
  }

  std::unique_ptr<FileStat> local_stat;
  std::unique_ptr<FileStat> remote_stat;
  // The record is reset before the cursor moves, so a null pointer marks the end of that side.
  // Each row gets its own FileStat because the previous one may have been moved into the kept
  // list.
  auto next_local = [&]() {
    local_stat.reset();
    if (local_cursor->MoveToNext()) {
      local_stat.reset(new FileStat);
      local_stat->FromCursorWithVClock(local_cursor.get());
    }
  };
  auto next_remote = [&]() {
    remote_stat.reset();
    if (remote_cursor->MoveToNext()) {
      remote_stat.reset(new FileStat);
      // Remote records go through the index map so that both sides refer to trees by their
      // position in tree_uuids_.
      remote_stat->FromCursorMapped(remote_cursor.get(), tree_index_map_, n);
    }
  };
  next_local();
  next_remote();
  const int32_t local_id = local_tree_->id;
  const int32_t remote_id = remote_tree_->id;
  // A merge of two sorted lists: the smaller path exists on one side only, and equal paths form a
  // pair. An exhausted side counts as larger, so the rest of the other side is still handled.
  while (local_stat || remote_stat) {
    if (IsAborted() || IsTreePairAborted(local_id, remote_id)) break;
    int cmp;
    if (!remote_stat) {
      cmp = -1;
    } else if (!local_stat) {
      cmp = 1;
    } else {
      // The comparison must match the cursors' sort order, or a path present on both sides could
      // be taken for two one-sided ones.
      cmp = ComparePaths(local_stat->path, remote_stat->path);
    }
    if (cmp < 0) {
      if (SyncList::IsInSyncList(local_id, local_stat->path) &&
          task_->AddSyncFile(local_stat.get(), nullptr)) {
        // Moving the unique_ptr leaves the record at its address, so the task's pointers to it
        // hold even when the vector grows. A record for which AddSyncFile returns false is freed
        // by the next advance.
        kept_local_stats_.push_back(std::move(local_stat));
      }
      next_local();
    } else if (cmp > 0) {
      if (SyncList::IsInSyncList(local_id, remote_stat->path) &&
          task_->AddSyncFile(nullptr, remote_stat.get())) {
        kept_remote_stats_.push_back(std::move(remote_stat));
      }
      next_remote();
    } else {
      // The local tree's sync list decides for both sides. For a path outside it only the local
      // side advances, and the remote record meets the same test in the next round as a one-sided
      // path.
      if (SyncList::IsInSyncList(local_id, local_stat->path)) {
        task_->AddSyncFile(local_stat.get(), remote_stat.get());
        kept_local_stats_.push_back(std::move(local_stat));
        kept_remote_stats_.push_back(std::move(remote_stat));
        next_remote();
      }
      next_local();
    }
  }
}

void SyncUpdater::Publish() {
  // Starts from fresh counts because the byte totals below are summed up with +=.
  counts_ = SyncPairCounts();
  counts_.files_to_upload = static_cast<int32_t>(task_->upload.size());
  counts_.files_to_download = static_cast<int32_t>(task_->download.size());
  counts_.files_consistent = task_->files_in_sync();
  // Counts entries of all six lists, not just transfers: two uploads, one push_meta entry and one
  // rename make 4 unsynced but only 2 to upload.
  counts_.files_unsynced = static_cast<int32_t>(
      task_->upload.size() + task_->push_meta.size() + task_->download.size() +
      task_->pull_meta.size() + task_->pull_removal.size() + task_->renames.size());
  for (const auto& op : task_->upload) {
    if (op && op->GetSource() != nullptr) counts_.bytes_to_upload += op->GetSource()->length;
  }
  for (const auto& op : task_->download) {
    if (op && op->GetSource() != nullptr) counts_.bytes_to_download += op->GetSource()->length;
  }
  counts_.bytes_consistent = task_->bytes_in_sync();
  std::shared_ptr<ITreePairStat> stat =
      TreeManager::GetInstance()->GetTreePairStat(local_tree_id_, remote_tree_id_);
  // Without a stat object for the pair, counts_ is still filled in and only the forwarding is left
  // out.
  if (!stat) return;
  stat->SetNumFileToUpload(counts_.files_to_upload);
  stat->SetNumFileToDownload(counts_.files_to_download);
  stat->SetNumFileConsistent(counts_.files_consistent);
  stat->SetNumByteToUpload(counts_.bytes_to_upload);
  stat->SetNumByteToDownload(counts_.bytes_to_download);
  stat->SetNumByteConsistent(counts_.bytes_consistent);
  stat->SetNumFileUnsynced(counts_.files_unsynced);
}

}  // namespace yt
