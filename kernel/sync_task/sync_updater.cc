#include "kernel/sync_task/sync_updater.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "kernel/database/content_provider.h"
#include "kernel/runtime/os_time.h"
#include "kernel/sync/placed_rows.h"
#include "kernel/sync/usn.h"

#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/domain/sync.h"
#include "kernel/domain/tree.h"
#include "kernel/status/sync_list.h"
#include "kernel/status/tree_status.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/log.h"
#include "kernel/values/device.h"

namespace yt {

namespace {

std::string TextAt(ICursor2* c, int column) {
  const char* s = c->GetString(column);
  return s != nullptr ? std::string(s) : std::string();
}

// Unsigned byte order, the order of the cursors' sort on "path".
int ComparePaths(const std::string& a, const std::string& b) { return a.compare(b); }

// What the last complete walk of a pair left for the next one. Every path
// whose rows in both trees are at or below the two numbers, and that is not
// pending, had nothing left to do when it was last decided.
struct PairWalk {
  std::string fingerprint;
  int64_t local_usn = 0;
  int64_t remote_usn = 0;
  std::vector<std::string> pending;
  // Paths counted as consistent, by hash, with their bytes; sorted. The
  // bytes are summed beside them.
  std::vector<std::pair<uint64_t, int64_t>> in_sync;
  int64_t in_sync_bytes = 0;
  int64_t full_at_ms = 0;
  // The walk left more undecided paths than it carries: the next one reads
  // every row (the numbers above still tell what changed since).
  bool overflowed = false;
};

typedef std::vector<std::pair<uint64_t, int64_t>> CountedPaths;

// Counts the decided paths (sorted by hash; bytes, or -1 for a path not
// consistent) anew in *counted and *bytes: each hash's entries are replaced
// by its decided ones. A few paths are changed in place, so an edit costs
// what it changed (a path that comes or goes moves the entries after it
// once); many, by one merge into a new list.
void CountDecided(const CountedPaths& decided, CountedPaths* counted, int64_t* bytes) {
  constexpr size_t kInPlace = 16;
  auto less = [](const std::pair<uint64_t, int64_t>& a, const std::pair<uint64_t, int64_t>& b) {
    return a.first < b.first;
  };
  if (decided.size() <= kInPlace) {
    for (size_t i = 0; i < decided.size();) {
      size_t end = i + 1;
      while (end < decided.size() && decided[end].first == decided[i].first) ++end;
      auto range = std::equal_range(counted->begin(), counted->end(), decided[i], less);
      for (auto it = range.first; it != range.second; ++it) *bytes -= it->second;
      if (range.second - range.first == 1 && end == i + 1 && decided[i].second >= 0) {
        // Still consistent: its bytes, in place.
        *range.first = decided[i];
        *bytes += decided[i].second;
        i = end;
        continue;
      }
      auto at = counted->erase(range.first, range.second);
      for (; i < end; ++i) {
        if (decided[i].second < 0) continue;
        at = counted->insert(at, decided[i]) + 1;
        *bytes += decided[i].second;
      }
    }
    return;
  }
  CountedPaths merged;
  merged.reserve(counted->size() + decided.size());
  size_t j = 0;
  for (const auto& entry : *counted) {
    while (j < decided.size() && decided[j].first < entry.first) {
      if (decided[j].second >= 0) merged.push_back(decided[j]);
      ++j;
    }
    if (j < decided.size() && decided[j].first == entry.first) continue;
    merged.push_back(entry);
  }
  for (; j < decided.size(); ++j) {
    if (decided[j].second >= 0) merged.push_back(decided[j]);
  }
  *bytes = 0;
  for (const auto& entry : merged) *bytes += entry.second;
  counted->swap(merged);
}

typedef std::pair<int32_t, int32_t> PairKey;

std::mutex g_walks_mutex;
std::map<PairKey, std::shared_ptr<std::mutex>> g_walk_locks;
std::map<PairKey, PairWalk> g_walks;

std::shared_ptr<std::mutex> WalkLockOf(const PairKey& key) {
  std::lock_guard<std::mutex> hold(g_walks_mutex);
  std::shared_ptr<std::mutex>& m = g_walk_locks[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The key a pair reads its trees' written numbers under.
int64_t UsnReaderKey(int32_t local_id, int32_t remote_id) {
  return (static_cast<int64_t>(static_cast<uint32_t>(local_id)) << 32) |
         static_cast<uint32_t>(remote_id);
}

// The lowest number written to the tree's rows since the pair's last look.
int64_t TakeLowestWritten(const std::string& tree_uuid, int64_t key) {
  std::shared_ptr<IContentProvider> p =
      GetContentResolver()->GetProvider(TreeProviderAuthority(tree_uuid));
  ContentProvider* provider = dynamic_cast<ContentProvider*>(p.get());
  if (provider == nullptr) return ContentProvider::kAllUsnWritten;
  return provider->TakeLowestUsnWritten(key);
}

uint64_t PathHash(const std::string& path) { return std::hash<std::string>()(path); }

// The paths of the tree's rows above usn, appended; false when there are
// more than room.
bool PathsAbove(const std::string& tree_uuid, int64_t usn, size_t room,
                std::vector<std::string>* out) {
  const char* cols[] = {"path"};
  Selection sel("%s > ?", "usn");
  sel.BindInt64(usn);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeFileUri(tree_uuid), cols, 1, &sel, nullptr);
  size_t n = 0;
  while (c->MoveToNext()) {
    if (++n > room) return false;
    out->push_back(TextAt(c.get(), 0));
  }
  return true;
}

}  // namespace

int64_t SyncUpdater::full_walk_period_ms = 10 * 60 * 1000;
size_t SyncUpdater::max_changed_paths = 20000;
size_t SyncUpdater::max_pending_paths = 20000;
size_t SyncUpdater::walk_chunk_rows = 4096;
size_t SyncUpdater::first_pull_rows = 512;

void SyncUpdater::ForgetWalksForTest() {
  {
    std::lock_guard<std::mutex> hold(g_walks_mutex);
    g_walks.clear();
  }
  // Tests number their rows themselves, from the same numbers each time.
  PlacedRows::ForgetAllForTest();
}

struct SyncUpdater::WalkNotes {
  // Paths with an operation, until there are too many to carry.
  std::vector<std::string> pending;
  bool too_many_pending = false;
  // Every decided path by hash, with its consistent bytes or -1.
  CountedPaths decided;
};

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
  task_.reset();
  kept_local_stats_.clear();
  kept_remote_stats_.clear();
  tree_index_map_.clear();
  task_.reset(new SyncFileTask(local_tree_.get(), remote_tree_.get(), sync_.get()));
  if (transfer != nullptr) task_->SetTransferServer(transfer);
  if (held_wait_stop_) task_->SetHeldWaitStop(held_wait_stop_);
  {
    // Before the walk: a row changed while it runs makes the next sync
    // offer what the other device refused again.
    int64_t local_usn = -1;
    int64_t remote_usn = -1;
    if (GetTreeMaxUsnFromContent(local_tree_->uuid, &local_usn) != ERR_SUCCESS ||
        GetTreeMaxUsnFromContent(remote_tree_->uuid, &remote_usn) != ERR_SUCCESS) {
      local_usn = remote_usn = -1;
    }
    task_->SetRowNumbers(local_usn, remote_usn);
  }
  pulling_early_ = false;
  walk_yielded_ = false;
  yield_walk_ = false;
  if (device != nullptr) {
    task_->SetDevice(device);
    if (host != nullptr) task_->SetHost(host);
  }
  Walk();
  if (walk_yielded_) return;
  task_->HandlePullRename();
  if (yield_check_) task_->SetFilterStop(yield_check_);
  task_->FilterPushMeta();
  if (task_->filter_stopped()) {
    walk_yielded_ = true;
    return;
  }
  task_->HandlePushRename();
  if (!last_walk_only_local_) Publish();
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
        l = static_cast<int32_t>(tree_uuids_.size()) - 1;
      } else {
        if (r < 0 && uuid == remote_tree_->uuid) r = row;
        tree_uuids_.push_back(uuid);
      }
      ++row;
    }
  }
  task_->SetTreeUuids(&tree_uuids_);
  tree_index_map_ = TreeIndexMap(l, r, static_cast<int32_t>(tree_uuids_.size()));
  task_->SetRowReader([this](bool local, const std::string& path, FileStat* out) {
    return ReadRow(local, path, out);
  });

  files_consistent_ = 0;
  bytes_consistent_ = 0;
  rows_read_ = 0;
  last_walk_full_ = true;
  last_walk_left_other_ = false;
  last_walk_only_local_ = false;
  if (only_local_above_ >= 0) {
    // Reads and keeps nothing of the pair's walks: what it decides is
    // decided again by the next walk.
    std::vector<std::string> paths;
    if (PathsAbove(local_tree_->uuid, only_local_above_, max_changed_paths, &paths)) {
      std::sort(paths.begin(), paths.end());
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      YT_LOGI("Walk(%d, %d) of %zu paths changed here", local_tree_->id, remote_tree_->id,
              paths.size());
      last_walk_full_ = false;
      last_walk_only_local_ = true;
      WalkPaths(paths);
      return;
    }
  }
  if (!incremental_) {
    WalkAll();
    files_consistent_ = task_->files_in_sync();
    bytes_consistent_ = task_->bytes_in_sync();
    return;
  }

  const PairKey key(local_tree_->id, remote_tree_->id);
  std::shared_ptr<std::mutex> walk_lock = WalkLockOf(key);
  std::lock_guard<std::mutex> hold(*walk_lock);
  PairWalk last;
  bool have_last = false;
  {
    std::lock_guard<std::mutex> walks(g_walks_mutex);
    auto it = g_walks.find(key);
    if (it != g_walks.end()) {
      last = std::move(it->second);
      have_last = true;
      g_walks.erase(it);
    }
  }
  // Taken before the numbers below and before any row is read: a row
  // committed later with a lower number is told to the next walk.
  const int64_t reader = UsnReaderKey(local_tree_->id, remote_tree_->id);
  int64_t lowest_local = TakeLowestWritten(local_tree_->uuid, reader);
  int64_t lowest_remote = TakeLowestWritten(remote_tree_->uuid, reader);
  int64_t max_local = 0;
  int64_t max_remote = 0;
  if (GetTreeMaxUsnFromContent(local_tree_->uuid, &max_local) != ERR_SUCCESS ||
      GetTreeMaxUsnFromContent(remote_tree_->uuid, &max_remote) != ERR_SUCCESS) {
    // Without the numbers nothing is kept: the next walk is full.
    WalkAll();
    files_consistent_ = task_->files_in_sync();
    bytes_consistent_ = task_->bytes_in_sync();
    return;
  }
  const std::string fingerprint = Fingerprint();
  const int64_t now = OsMonotonicMs();
  bool incremental = have_last && last.fingerprint == fingerprint &&
                     lowest_local != ContentProvider::kAllUsnWritten &&
                     lowest_remote != ContentProvider::kAllUsnWritten &&
                     max_local >= last.local_usn && max_remote >= last.remote_usn &&
                     (!full_walk_by_age_ || now - last.full_at_ms < full_walk_period_ms);
  // After a walk that left too many paths to carry, this one reads every
  // row.
  if (last.overflowed) incremental = false;
  std::vector<std::string> paths;
  // The other tree's number the next walk starts from: this walk's when it
  // decides the other tree's changes, the last one's when it leaves them.
  int64_t other_usn = max_remote;
  // This tree's changed paths whose rows a sync placed from the other tree,
  // left to the next walk when this one puts this tree's changes first.
  std::vector<std::string> placed;
  // Set when the changes are too many to read path by path but few beside
  // the trees' rows: the walk reads the changed rows of each tree in path
  // order, side by side, and each one's row in the other tree.
  bool by_changed_rows = false;
  int64_t from_local = 0;
  int64_t from_remote = 0;
  if (incremental) {
    const size_t limit = max_changed_paths;
    from_local = std::min(last.local_usn, lowest_local - 1);
    from_remote = std::min(last.remote_usn, lowest_remote - 1);
    paths = last.pending;
    const bool local_fits =
        PathsAbove(local_tree_->uuid, from_local, limit, &paths) && paths.size() <= limit;
    const size_t local_end = paths.size();
    const bool local_changed = local_fits && local_end > last.pending.size();
    const bool other_fits = local_fits &&
                            PathsAbove(remote_tree_->uuid, from_remote, limit, &paths) &&
                            paths.size() <= limit;
    const bool other_changed = !other_fits || paths.size() > local_end;
    const bool may_put_first =
        local_changed && other_changed &&
        (local_first_ == kAlways || (local_first_ == kWhenOtherTooMany && !other_fits));
    std::vector<std::string> own;
    if (may_put_first) {
      own = last.pending;
      SplitOffPlaced(from_local, &own, &placed);
    }
    if (may_put_first && own.size() > last.pending.size()) {
      // This tree's changes now, the other's by a later walk: they stay
      // above the number kept for it, and so do the rows a sync wrote here
      // as the other tree's (no change made here: a pull or a push placed
      // them as they are there), which the next walk decides with them.
      paths = std::move(own);
      other_usn = from_remote;
      last_walk_left_other_ = true;
    } else {
      placed.clear();  // decided by this walk
      if (!other_fits) {
        by_changed_rows = ChangedRowsFew(from_local, from_remote, last.pending.size());
        incremental = by_changed_rows;
        if (by_changed_rows) paths = last.pending;
      }
    }
  }

  // A walk of every row after an earlier one (the changes too many to read
  // path by path: a backlog just pulled, whose rows this tree now holds
  // too) that pulls early decides the other tree's rows changed since that
  // walk first when they are few, and pulls them at once: a large file
  // indexed there while the backlog arrived does not wait for the whole
  // backlog to be walked again. Only the order changes: every path is
  // decided once, whatever was written since and wherever.
  std::vector<std::string> first;
  if (!incremental && have_last && MayPullEarly()) {
    int64_t from = last.remote_usn;
    if (lowest_remote != ContentProvider::kAllUsnWritten) from = std::min(from, lowest_remote - 1);
    if (PathsAbove(remote_tree_->uuid, from, first_pull_rows, &first)) {
      std::sort(first.begin(), first.end());
      first.erase(std::unique(first.begin(), first.end()), first.end());
    } else {
      first.clear();
    }
  }
  if (!incremental) {
    // A full walk counts every path anew: what the last one counted goes
    // before this one builds its own (each holds an entry per file).
    CountedPaths().swap(last.in_sync);
    std::vector<std::string>().swap(last.pending);
  }
  WalkNotes notes;
  notes_ = &notes;
  bool complete;
  if (incremental) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (by_changed_rows) {
      YT_LOGI("Walk(%d, %d) of the rows changed since its last walk", local_tree_->id,
              remote_tree_->id);
      const ChangedRows changed = {from_local, from_remote, &paths};
      complete = WalkAll(&changed);
    } else {
      YT_LOGI("Walk(%d, %d) of %zu changed paths%s", local_tree_->id, remote_tree_->id,
              paths.size(), last_walk_left_other_ ? " of this tree" : "");
      complete = WalkPaths(paths, true);
    }
    last_walk_full_ = false;
  } else {
    if (first.empty()) {
      YT_LOGI("Walk(%d, %d) of every row", local_tree_->id, remote_tree_->id);
    } else {
      YT_LOGI("Walk(%d, %d) of every row, the other tree's %zu changed paths first",
              local_tree_->id, remote_tree_->id, first.size());
    }
    paths.clear();
    paths.shrink_to_fit();
    complete = WalkAll(nullptr, &first);
  }
  notes_ = nullptr;
  if (!complete) {
    // An interrupted walk decided only some paths: the next is full.
    last_walk_left_other_ = false;
    files_consistent_ = task_->files_in_sync();
    bytes_consistent_ = task_->bytes_in_sync();
    return;
  }

  PairWalk next;
  next.fingerprint = fingerprint;
  next.local_usn = max_local;
  next.remote_usn = other_usn;
  next.full_at_ms = incremental ? last.full_at_ms : now;
  next.pending = std::move(notes.pending);
  if (next.pending.size() + placed.size() > max_pending_paths) {
    notes.too_many_pending = true;  // nothing is kept: the next walk is full
  } else if (!placed.empty()) {
    next.pending.insert(next.pending.end(), placed.begin(), placed.end());
    std::sort(next.pending.begin(), next.pending.end());
    next.pending.erase(std::unique(next.pending.begin(), next.pending.end()), next.pending.end());
  }
  std::sort(notes.decided.begin(), notes.decided.end());
  if (incremental) {
    // The last figures, with every decided path counted anew.
    next.in_sync = std::move(last.in_sync);
    next.in_sync_bytes = last.in_sync_bytes;
    CountDecided(notes.decided, &next.in_sync, &next.in_sync_bytes);
  } else {
    // The consistent paths, kept in the list the walk filled: no second
    // list of the tree's size beside it.
    CountedPaths& kept = notes.decided;
    auto end = std::remove_if(kept.begin(), kept.end(),
                              [](const std::pair<uint64_t, int64_t>& e) { return e.second < 0; });
    kept.erase(end, kept.end());
    for (const auto& entry : kept) next.in_sync_bytes += entry.second;
    // The room the list grew into is given back when much of it is unused.
    if (kept.capacity() - kept.size() > kept.size() / 8) kept.shrink_to_fit();
    next.in_sync = std::move(kept);
  }
  files_consistent_ = static_cast<int32_t>(next.in_sync.size());
  bytes_consistent_ = next.in_sync_bytes;
  if (notes.too_many_pending) {
    // Only the numbers are kept: the next walk reads every row.
    next.overflowed = true;
    std::vector<std::string>().swap(next.pending);
    CountedPaths().swap(next.in_sync);
    next.in_sync_bytes = 0;
  }
  std::lock_guard<std::mutex> walks(g_walks_mutex);
  g_walks[key] = std::move(next);
}

std::string SyncUpdater::Fingerprint() const {
  std::string f;
  for (const std::string& uuid : tree_uuids_) f += uuid + ",";
  for (int32_t i : tree_index_map_) f += std::to_string(i) + ",";
  f += "|" + std::to_string(sync_->permission) + "|" + local_tree_->root + "|" +
       std::to_string(local_tree_->backup_type()) + "|" +
       std::to_string(remote_tree_->backup_type()) + "|";
  std::vector<std::string> chosen;
  f += std::to_string(SyncList::ListPaths(local_tree_->id, &chosen)) + "|";
  for (const std::string& path : chosen) f += path + "\n";
  return f;
}

void SyncUpdater::Decide(std::unique_ptr<FileStat>* local, std::unique_ptr<FileStat>* remote) {
  const FileStat* any = *local ? local->get() : remote->get();
  if (!SyncList::IsInSyncList(local_tree_->id, any->path)) return;
  const int32_t files = task_->files_in_sync();
  const int64_t bytes = task_->bytes_in_sync();
  const int32_t waiting = task_->files_waiting();
  bool kept = task_->AddSyncFile(local->get(), remote->get());
  if (notes_ != nullptr) {
    int64_t counted = task_->files_in_sync() != files ? task_->bytes_in_sync() - bytes : -1;
    notes_->decided.emplace_back(PathHash(any->path), counted);
    // A path waiting for the other device is decided again by the next
    // walk, as one with an operation is, so that it is counted until then.
    const bool again = kept || task_->files_waiting() != waiting;
    if (again && !notes_->too_many_pending) {
      if (notes_->pending.size() < max_pending_paths) {
        notes_->pending.push_back(any->path);
      } else {
        notes_->too_many_pending = true;
        std::vector<std::string>().swap(notes_->pending);
      }
    }
  }
  if (!kept) return;
  // A pulled new file's record goes with its operation, which is done
  // long before the pass ends when the file arrives early: a pull of
  // many files does not hold every record at once.
  SyncFile* new_pull = task_->TakeNewPull();
  if (new_pull != nullptr && !*local && *remote) {
    new_pull->AdoptSource(std::move(*remote));
    return;
  }
  if (*local) kept_local_stats_.push_back(std::move(*local));
  if (*remote) kept_remote_stats_.push_back(std::move(*remote));
}

bool SyncUpdater::ReadRow(bool local, const std::string& path, FileStat* out) {
  Selection sel("%s = ?", "path");
  sel.BindString(path);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      TreeFileUri(local ? local_tree_->uuid : remote_tree_->uuid),
      local ? kFileSyncColumns : kFileColumns,
      local ? kFileSyncColumnCount : kFileColumnCountWithVClock, &sel, nullptr);
  if (!c->MoveToNext()) return false;
  *out = FileStat();
  if (local) {
    out->FromCursorWithVClockAndStamp(c.get());
  } else {
    out->FromCursorMapped(c.get(), tree_index_map_, static_cast<int32_t>(tree_uuids_.size()));
  }
  return true;
}

bool SyncUpdater::WalkPaths(const std::vector<std::string>& paths, bool may_pull_early) {
  const int32_t n = static_cast<int32_t>(tree_uuids_.size());
  const Uri local_uri = TreeFileUri(local_tree_->uuid);
  const Uri remote_uri = TreeFileUri(remote_tree_->uuid);
  // The walk holds the pair: every so many paths it asks whether to give
  // way (the other device's pull was refused meanwhile), and ends there
  // as a walk of every row does at a pause.
  const size_t check_every = std::min<size_t>(walk_chunk_rows, 256);
  size_t since_check = 0;
  // Thousands of changed paths (a folder moved in on the other device) take
  // as long to decide as a walk of every row of that size: the files they
  // pull start arriving as that walk's do.
  pulling_early_ = may_pull_early && MayPullEarly();
  size_t since_pause = 0;
  size_t pause_after = FirstPauseAfter();
  for (const std::string& path : paths) {
    if (IsAborted() || IsTreePairAborted(local_tree_->id, remote_tree_->id)) return false;
    if (yield_check_ && ++since_check > check_every) {
      since_check = 0;
      if (yield_check_()) {
        walk_yielded_ = true;
        return false;
      }
    }
    if (pulling_early_ && ++since_pause > pause_after) {
      since_pause = 0;
      pause_after = walk_chunk_rows;
      if (!PullAtPause()) return false;
    }
    Selection sel("%s = ?", "path");
    sel.BindString(path);
    std::unique_ptr<FileStat> local_stat;
    std::unique_ptr<FileStat> remote_stat;
    {
      std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
          local_uri, kFileSyncColumns, kFileSyncColumnCount, &sel, nullptr);
      if (c->MoveToNext()) {
        local_stat.reset(new FileStat);
        local_stat->FromCursorWithVClockAndStamp(c.get());
        ++rows_read_;
      }
    }
    {
      std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
          remote_uri, kFileColumns, kFileColumnCountWithVClock, &sel, nullptr);
      if (c->MoveToNext()) {
        remote_stat.reset(new FileStat);
        remote_stat->FromCursorMapped(c.get(), tree_index_map_, n);
        ++rows_read_;
      }
    }
    if (!local_stat && !remote_stat) continue;
    Decide(&local_stat, &remote_stat);
  }
  return true;
}

bool SyncUpdater::ChangedRowsFew(int64_t from_local, int64_t from_remote, size_t pending) {
  // A changed row is read from a cursor sorted for the walk, and its path's
  // row in the other tree by that path: together about as much as ten rows
  // of a walk of every row read side by side (measured at 100,000 rows a
  // tree).
  constexpr int64_t kLookupCost = 10;
  auto count = [](const std::string& uuid, const int64_t* above) {
    Selection sel("%s > ?", "usn");
    if (above != nullptr) sel.BindInt64(*above);
    return GetContentResolver()->QueryInt64BySelection(TreeFileUri(uuid), "count(*)", -1,
                                                       above != nullptr ? &sel : nullptr);
  };
  const int64_t counts[] = {count(local_tree_->uuid, nullptr), count(remote_tree_->uuid, nullptr),
                            count(local_tree_->uuid, &from_local),
                            count(remote_tree_->uuid, &from_remote)};
  for (int64_t c : counts) {
    if (c < 0) return false;
  }
  const int64_t changed = counts[2] + counts[3] + static_cast<int64_t>(pending);
  return changed * kLookupCost <= counts[0] + counts[1];
}

bool SyncUpdater::WalkAll(const ChangedRows* changed, const std::vector<std::string>* first) {
  const int32_t n = static_cast<int32_t>(tree_uuids_.size());
  std::unique_ptr<ICursor2> local_cursor;
  std::unique_ptr<ICursor2> remote_cursor;
  std::unique_ptr<FileStat> local_stat;
  std::unique_ptr<FileStat> remote_stat;
  // The local rows come with their change stamps (see IsFileConsistent).
  // After a pause, a cursor goes on after the row it read last; one that
  // had come to its end stays closed. A walk of the changed rows reads on
  // each side only the rows above the side's number.
  auto open = [changed](const std::string& uuid, bool local, const FileStat* after) {
    Selection sel;
    if (changed != nullptr) {
      sel.SetWhere(after != nullptr ? "%s > ? AND %s > ?" : "%s > ?", "usn", "path");
      sel.BindInt64(local ? changed->local_usn : changed->remote_usn);
    } else if (after != nullptr) {
      sel.SetWhere("%s > ?", "path");
    }
    if (after != nullptr) sel.BindString(after->path);
    return GetContentResolver()->QueryBySelection(
        TreeFileUri(uuid), local ? kFileSyncColumns : kFileColumns,
        local ? kFileSyncColumnCount : kFileColumnCountWithVClock,
        sel.GetWhere() != nullptr ? &sel : nullptr, "path");
  };
  auto open_both = [&](bool first) {
    const bool local_open = first || local_stat;
    const bool remote_open = first || remote_stat;
    if (local_tree_->id < remote_tree_->id) {
      if (local_open) local_cursor = open(local_tree_->uuid, true, local_stat.get());
      if (remote_open) remote_cursor = open(remote_tree_->uuid, false, remote_stat.get());
    } else {
      if (remote_open) remote_cursor = open(remote_tree_->uuid, false, remote_stat.get());
      if (local_open) local_cursor = open(local_tree_->uuid, true, local_stat.get());
    }
  };
  static const std::vector<std::string> kNoPaths;
  const std::vector<std::string>& ahead =
      first != nullptr && changed == nullptr ? *first : kNoPaths;
  pulling_early_ = MayPullEarly();
  // A path's row on one side, read by path (a path decided first, or one
  // whose row changed on the other side only).
  auto look_up = [&](bool local, const std::string& path) {
    std::unique_ptr<FileStat> row(new FileStat);
    if (!ReadRow(local, path, row.get())) return std::unique_ptr<FileStat>();
    ++rows_read_;
    return row;
  };
  if (!ahead.empty()) {
    // Decided before any cursor is open, and pulled at once: the walk of
    // the rest passes over them.
    for (const std::string& at : ahead) {
      if (IsAborted() || IsTreePairAborted(local_tree_->id, remote_tree_->id)) return false;
      std::unique_ptr<FileStat> local_row = look_up(true, at);
      std::unique_ptr<FileStat> remote_row = look_up(false, at);
      if (local_row || remote_row) Decide(&local_row, &remote_row);
    }
    if (pulling_early_ && HasPulls() && !PullAtPause()) return false;
  }
  open_both(true);

  auto next_local = [&]() {
    local_stat.reset();
    if (local_cursor && local_cursor->MoveToNext()) {
      local_stat.reset(new FileStat);
      local_stat->FromCursorWithVClockAndStamp(local_cursor.get());
      ++rows_read_;
    }
  };
  auto next_remote = [&]() {
    remote_stat.reset();
    if (remote_cursor && remote_cursor->MoveToNext()) {
      remote_stat.reset(new FileStat);
      remote_stat->FromCursorMapped(remote_cursor.get(), tree_index_map_, n);
      ++rows_read_;
    }
  };
  next_local();
  next_remote();
  // The paths the last walk left to decide again, in path order.
  const std::vector<std::string>& pending = changed != nullptr ? *changed->pending : kNoPaths;
  size_t next_pending = 0;
  const int32_t local_id = local_tree_->id;
  const int32_t remote_id = remote_tree_->id;
  std::unique_ptr<FileStat> none;
  size_t since_pause = 0;
  size_t pause_after = FirstPauseAfter();
  while (local_stat || remote_stat || next_pending < pending.size()) {
    if (IsAborted() || IsTreePairAborted(local_id, remote_id)) return false;
    if ((walk_pause_ || pulling_early_) && ++since_pause > pause_after) {
      since_pause = 0;
      pause_after = walk_chunk_rows;
      local_cursor.reset();
      remote_cursor.reset();
      if (walk_pause_) walk_pause_();
      if (yield_walk_) {
        walk_yielded_ = true;
        return false;
      }
      if (pulling_early_) {
        if (!PullAtPause()) return false;
      }
      open_both(false);
    }
    // The lowest path of the rows at hand and the pending paths.
    const std::string* path = nullptr;
    if (local_stat) path = &local_stat->path;
    if (remote_stat && (path == nullptr || ComparePaths(remote_stat->path, *path) < 0)) {
      path = &remote_stat->path;
    }
    if (next_pending < pending.size() &&
        (path == nullptr || ComparePaths(pending[next_pending], *path) < 0)) {
      path = &pending[next_pending];
    }
    const bool local_here = local_stat && local_stat->path == *path;
    const bool remote_here = remote_stat && remote_stat->path == *path;
    if (next_pending < pending.size() && pending[next_pending] == *path) ++next_pending;
    if (changed == nullptr && !ahead.empty() &&
        std::binary_search(ahead.begin(), ahead.end(), *path)) {
      // Decided first.
    } else if (changed == nullptr) {
      // Every row of both trees is at hand.
      if (local_here && remote_here) {
        Decide(&local_stat, &remote_stat);
      } else if (local_here) {
        Decide(&local_stat, &none);
      } else {
        Decide(&none, &remote_stat);
      }
    } else {
      const std::string at = *path;
      std::unique_ptr<FileStat> local_row = local_here ? std::move(local_stat) : look_up(true, at);
      std::unique_ptr<FileStat> remote_row =
          remote_here ? std::move(remote_stat) : look_up(false, at);
      if (local_row || remote_row) Decide(&local_row, &remote_row);
    }
    if (local_here) next_local();
    if (remote_here) next_remote();
  }
  return true;
}

void SyncUpdater::SplitOffPlaced(int64_t from_local, std::vector<std::string>* own,
                                 std::vector<std::string>* placed) const {
  PlacedRows* noted = PlacedRows::Of(local_tree_->uuid, remote_tree_->uuid);
  const char* cols[] = {"path", "usn"};
  Selection sel("%s > ?", "usn");
  sel.BindInt64(from_local);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      TreeFileUri(local_tree_->uuid), cols, 2, &sel, nullptr);
  while (c->MoveToNext()) {
    const bool was_placed = noted != nullptr && noted->Noted(c->GetInt64(1));
    (was_placed ? placed : own)->push_back(TextAt(c.get(), 0));
  }
}

bool SyncUpdater::MayPullEarly() const {
  // A pulled removal could pair with a pulled new file of the same content
  // into a move: only a walk that can decide none pulls early.
  return early_pull_ && !task_->data_address().empty() && !OtherTreeHoldsRemoval();
}

size_t SyncUpdater::FirstPauseAfter() const {
  // The first GETs go after a few rows: the transfer starts while the
  // walk has barely begun, and later pauses come with enough files each.
  return pulling_early_ ? std::min(walk_chunk_rows, first_pull_rows) : walk_chunk_rows;
}

bool SyncUpdater::PullAtPause() {
  task_->PullEarly();
  // Files the other device does not take yet are held here with their
  // records: past the budget the walk waits, or ends (its task is not run,
  // and the next walk decides the rest).
  if (task_->WaitForHeldPulls()) return true;
  if (!IsAborted() && !IsTreePairAborted(local_tree_->id, remote_tree_->id)) walk_yielded_ = true;
  return false;
}

bool SyncUpdater::HasPulls() const {
  if (!task_) return false;
  return !task_->download.empty() || !task_->pull_meta.empty() ||
         !task_->pull_removal.empty() || !task_->renames.empty() || !task_->moves.empty() ||
         !task_->pull_rename_matcher()->empty() || task_->early_files() > 0;
}

bool SyncUpdater::HasDataPulls() const {
  if (!task_) return false;
  // An insert held for pairing with a removal may still become a download.
  return !task_->download.empty() || !task_->pull_rename_matcher()->empty() ||
         task_->early_files() > 0;
}

bool SyncUpdater::OtherTreeHoldsRemoval() const {
  return TreeHoldsRowOf(remote_tree_->uuid, FILE_STATUS_REMOVED);
}

bool SyncUpdater::TreeHoldsRowOf(const std::string& tree_uuid, int32_t status) {
  const char* cols[] = {"path"};
  Selection sel("%s = %d", "status", status);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      TreeFileUri(tree_uuid), cols, 1, &sel, "rowid LIMIT 1");
  return c->MoveToNext();
}

void SyncUpdater::Publish() {
  counts_ = SyncPairCounts();
  counts_.files_to_upload = static_cast<int32_t>(task_->upload.size());
  counts_.files_to_download =
      static_cast<int32_t>(task_->download.size()) + task_->early_files();
  counts_.files_consistent = files_consistent_;
  counts_.files_unsynced = static_cast<int32_t>(
      task_->upload.size() + task_->push_meta.size() + task_->download.size() +
      task_->pull_meta.size() + task_->pull_removal.size() + task_->renames.size() +
      task_->refused() + task_->files_waiting() + task_->early_files());
  for (const auto& op : task_->upload) {
    if (op && op->GetSource() != nullptr) counts_.bytes_to_upload += op->GetSource()->length;
  }
  counts_.bytes_to_download = task_->early_bytes();
  counts_.smallest_to_download = task_->early_smallest();
  for (const auto& op : task_->download) {
    if (!op || op->GetSource() == nullptr) continue;
    const int64_t length = op->GetSource()->length;
    counts_.bytes_to_download += length;
    if (counts_.smallest_to_download < 0 || length < counts_.smallest_to_download) {
      counts_.smallest_to_download = length;
    }
  }
  counts_.bytes_consistent = bytes_consistent_;
  std::shared_ptr<ITreePairStat> stat =
      TreeManager::GetInstance()->GetTreePairStat(local_tree_id_, remote_tree_id_);
  if (!stat) return;
  stat->SetCounts(counts_);
}

}  // namespace yt
