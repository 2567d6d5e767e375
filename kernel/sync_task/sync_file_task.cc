#include "kernel/sync_task/sync_file_task.h"

#include "kernel/status/unwritable_trees.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kernel/status/case_twins.h"
#include "kernel/status/refused_paths.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/domain/sync.h"
#include "kernel/domain/tree.h"
#include "kernel/status/event_notifier.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/log.h"
#include "kernel/message/peer_requests.h"
#include "kernel/message/proof.h"
#include "kernel/rows/device_keys.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/values/device.h"
#include "kernel/sync/sync_mask.h"
#include "kernel/sync_task/sync_handlers.h"
#include "kernel/sync_task/task_monitor.h"
#include "kernel/sync/usn.h"
#include "kernel/values/tree_path.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {

const char kPushMetaEntry[] = "/.yaltor.meta";

namespace {

const char kPullMode[] = "SYNC_FILE_TASK_MODE_PULL";
const char kPushMode[] = "SYNC_FILE_TASK_MODE_PUSH";
// Prefix of the private in-flight folders under a tree root; the watcher
// and the scans ignore every name that begins with it.
const char kTmpPrefix[] = ".yttm";

SyncTreeInfo InfoOf(const Tree* tree, bool with_root) {
  SyncTreeInfo info;
  info.uuid = tree->uuid;
  if (with_root) {
    info.root = tree->root;
    TrimTreeRootSlash(&info.root);
  }
  info.backup_type = tree->backup_type();
  return info;
}

// The path an operation is about, as the task's log lines name it.
const char* LogPath(const SyncFile* op) { return op->GetPath(); }

class PullRenameHandler : public RenameHandler {
 public:
  PullRenameHandler(SyncFileTask* task, const std::string& root) : task_(task), root_(root) {}
  // One line for all the changes handed over, not one per file: a pull of
  // many files would spend more on its log than on its decisions.
  ~PullRenameHandler() override {
    if (inserts_ + removals_ == 0) return;
    YT_LOGI("Add SyncTasks into (%s): %zu to fetch or change, %zu to remove, sync_mode = %s",
            root_.c_str(), inserts_, removals_, kPullMode);
  }
  void OnRemove(SyncFile* op) override {
    ++removals_;
    task_->pull_removal.emplace_back(op);
  }
  void OnInsert(SyncFile* op) override {
    ++inserts_;
    task_->download.emplace_back(op);
  }
  void OnRename(SyncFile* from, SyncFile* to) override {
    YT_LOGI("Add SyncTaskRename(path_from = (%s), path_to = (%s), sync_mode = %s", LogPath(from),
            LogPath(to), kPullMode);
    std::unique_ptr<SyncFileRename> pair(new SyncFileRename(from, to));
    pair->SetTreeRoot(root_);
    task_->renames.push_back(std::move(pair));
  }

 private:
  SyncFileTask* task_;
  std::string root_;
  size_t inserts_ = 0;
  size_t removals_ = 0;
};

// Writes data to path (created exclusively, owner only). False on failure.
bool WriteNewFile(const std::string& path, const std::string& data) {
  OsFile file;
  if (file.Open(path, "wbx") != 0) return false;
  return file.Write(data) == static_cast<int64_t>(data.size());
}

// A pulled new folder: its row and the folder itself are made here.
bool MakesFolder(const SyncFile* op) {
  const FileStat* source = op->GetSource();
  return op->GetTarget() == nullptr && source != nullptr &&
         source->type == FILE_TYPE_DIRECTORY && !source->IsRemoved();
}

// The records of a pair the other device refused in its answer to the
// filter (a link or a file stands where a folder is needed there), with
// the highest row numbers of the two trees when they were refused. While
// neither tree has a row change since, they are not offered again: the
// answer would be the same, and every round would ask it and log it anew.
struct RefusedPushes {
  int64_t local_usn = -1;
  int64_t remote_usn = -1;
  // When the first of them was refused (monotonic): a refusal can end
  // without a row change (a link deleted where no row is), so after
  // refused_hold_ms they are offered again.
  int64_t since_ms = 0;
  std::set<std::string> paths;
  // Whether the records left out were told in the log since they were refused.
  bool told = false;
};
// More refused paths than this, and a pair keeps none (all are asked again).
constexpr size_t kMaxRefusedPaths = 65536;

std::mutex g_refused_mutex;
std::map<std::pair<int32_t, int32_t>, RefusedPushes> g_refused;

// The pulled paths of a pair this tree could not take (a link, a file or
// another kind of entry where they need a folder, or in their place), with
// the highest row numbers of the two trees after the run that refused them.
// While neither tree has a row change since, they are not tried again: the
// answer would be the same, and every round would look and log it anew.
struct RefusedPulls {
  int64_t local_usn = -1;
  int64_t remote_usn = -1;
  // When they were first refused (monotonic): the entry in the way can go
  // without a row change, so after refused_hold_ms they are tried again.
  int64_t since_ms = 0;
  std::unordered_set<std::string> paths;
};
std::map<std::pair<int32_t, int32_t>, RefusedPulls> g_refused_pulls;
size_t g_refused_pulls_total = 0;  // paths of every pair together

// How many runs found each entry in the way of pulls (by local tree). A
// refusal is logged the 1st, 2nd, 4th, 8th... time only, with the count.
// Kept for a bounded number of entries; more, and the counts start again.
std::map<std::string, uint64_t> g_pull_refusal_counts;
constexpr size_t kMaxPullRefusalCounts = 1024;

bool IsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A pulled new file with data: what an early pull takes.
bool GoesEarly(const SyncFile* op) {
  return op != nullptr && op->GetTarget() == nullptr && op->GetSource() != nullptr &&
         (op->GetMask() & SYNC_MASK_DATA);
}

// The folder a tree-relative path is in ("" for the root).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

size_t SyncFileTask::files_per_transfer = 4096;
size_t SyncFileTask::max_refused_pulls_per_pair = 65536;
size_t SyncFileTask::max_refused_pulls = 262144;
int64_t SyncFileTask::refused_hold_ms = 5 * 60 * 1000;
size_t SyncFileTask::max_held_pulls = 16384;
int64_t SyncFileTask::held_wait_ms = 60 * 1000;
int64_t SyncFileTask::refused_get_wait_ms = 10 * 1000;
int64_t SyncFileTask::heap_return_period_ms = 2000;

namespace {

// When the heap's free pages last went back to the system from a pull, and
// how many times they did (for tests).
std::atomic<int64_t> g_heap_returned_ms{INT64_MIN};
std::atomic<int64_t> g_heap_returns{0};

}  // namespace

int64_t SyncFileTask::heap_returns() { return g_heap_returns.load(); }

void SyncFileTask::ReturnFreeHeapNowAndThen() {
  const int64_t now = OsMonotonicMs();
  int64_t last = g_heap_returned_ms.load();
  if (last != INT64_MIN && now - last < heap_return_period_ms) return;
  // One pull of all that run at once does it.
  if (!g_heap_returned_ms.compare_exchange_strong(last, now)) return;
  OsReleaseFreeMemory();
  g_heap_returns.fetch_add(1);
}
size_t SyncFileTask::gets_in_flight = 4;
int64_t SyncFileTask::bytes_per_get = 256 << 20;
int64_t SyncFileTask::own_get_bytes = 16 << 20;
size_t SyncFileTask::filter_records_per_request = 8192;

bool DeeperPathFirst(const std::string& a, const std::string& b) {
  // std::string compares char_traits<char>, which orders bytes as unsigned.
  return a > b;
}

SyncFileTask::SyncFileTask(const Tree* local_tree, const Tree* remote_tree, const Sync* sync)
    : SyncDecisions(InfoOf(local_tree, true), InfoOf(remote_tree, false), sync->permission),
      local_tree_(local_tree),
      remote_tree_(remote_tree),
      sync_(sync),
      transfer_(GetTransferServer()),
      local_root_(InfoOf(local_tree, true).root),
      authority_(TreeProviderAuthority(local_tree->uuid)),
      checker_(InfoOf(local_tree, true), InfoOf(remote_tree, false), sync->permission) {
  // What waits for a name that is one with another here is noted anew.
  CaseTwins::Clear(local_root_);
}

void SyncFileTask::SetDevice(const Device* device) { device_ = device; }

void SyncFileTask::SetHost(const std::string& host) {
  if (device_ == nullptr) {
    YT_LOGE("SetHost(%s) without a device", host.c_str());
    return;
  }
  route_address_ = "tcp://" + host + ":" + std::to_string(device_->route_port);
  data_address_ = "tcp://" + host + ":" + std::to_string(device_->data_port);
}

void SyncFileTask::SetTreeUuids(const std::vector<std::string>* tree_uuids) {
  tree_uuids_ = tree_uuids;
}

bool SyncFileTask::Aborted() const {
  return IsAborted() || IsTreePairAborted(local_tree_->id, remote_tree_->id);
}

std::string SyncFileTask::LocalPath(const std::string& path) const { return local_root_ + path; }

std::string SyncFileTask::RemotePath(const std::string& path) const {
  std::string root = remote_tree_->root;
  TrimTreeRootSlash(&root);
  return root + path;
}

void SyncFileTask::HandlePullRename() {
  FinishWalk();
  PullRenameHandler handler(this, local_root_);
  pull_rename_matcher()->Flush(&handler);
  for (std::unique_ptr<SyncFileRename>& move : moves) renames.push_back(std::move(move));
  moves.clear();
}

void SyncFileTask::SetRowNumbers(int64_t local_usn, int64_t remote_usn) {
  local_usn_ = local_usn;
  remote_usn_ = remote_usn;
}

void SyncFileTask::FilterPushMeta() {
  refused_ = 0;
  if (device_ == nullptr || push.empty()) {
    for (std::unique_ptr<SyncFile>& op : push) RoutePush(std::move(op));
    push.clear();
    return;
  }
  const std::pair<int32_t, int32_t> key(local_tree_->id, remote_tree_->id);
  const bool numbered = local_usn_ >= 0 && remote_usn_ >= 0;
  const int64_t now = OsMonotonicMs();
  RefusedPushes refused;
  refused.since_ms = now;
  if (numbered) {
    std::lock_guard<std::mutex> hold(g_refused_mutex);
    auto it = g_refused.find(key);
    if (it != g_refused.end() && it->second.local_usn == local_usn_ &&
        it->second.remote_usn == remote_usn_ && now - it->second.since_ms < refused_hold_ms) {
      refused = it->second;
    }
  }
  refused.local_usn = local_usn_;
  refused.remote_usn = remote_usn_;
  // What was refused with the trees as they are now is not offered again.
  size_t left_out = 0;
  if (!refused.paths.empty()) {
    std::vector<std::unique_ptr<SyncFile>> ask;
    ask.reserve(push.size());
    for (std::unique_ptr<SyncFile>& op : push) {
      if (!op) continue;
      if (refused.paths.count(op->GetSource()->path) != 0) {
        ++left_out;
        continue;
      }
      ask.push_back(std::move(op));
    }
    push.swap(ask);
    if (left_out > 0 && !refused.told) {
      YT_LOGI("%zu changes the other device refused are not offered again until either tree "
              "changes",
              left_out);
      refused.told = true;
    }
  }
  // In parts, so that neither side holds every record of a large push in
  // one message; what was not asked about is not pushed.
  size_t newly = 0;
  for (size_t begin = 0; begin < push.size(); begin += filter_records_per_request) {
    if (filter_stop_ && filter_stop_()) {
      // The sync ends here: nothing is pushed, and nothing counts as refused.
      filter_stopped_ = true;
      push.clear();
      return;
    }
    const size_t end = std::min(push.size(), begin + filter_records_per_request);
    if (!FilterPushPart(begin, end)) break;
    // The records the answer left out stay here.
    for (size_t i = begin; i < end; ++i) {
      if (!push[i]) continue;
      ++newly;
      if (refused.paths.size() < kMaxRefusedPaths) refused.paths.insert(push[i]->GetSource()->path);
    }
  }
  if (newly > 0) {
    YT_LOGW("Tree(%d): %zu changes refused by the other device (a link or a file is where "
            "they need a folder); its tree cannot take them as it is",
            local_tree_->id, newly);
    refused.told = false;
  }
  refused_ = left_out + newly;
  push.clear();
  if (!numbered) return;
  std::lock_guard<std::mutex> hold(g_refused_mutex);
  if (refused.paths.empty() || refused.paths.size() >= kMaxRefusedPaths) {
    g_refused.erase(key);
  } else {
    g_refused[key] = std::move(refused);
  }
}

void SyncFileTask::ForgetRefusedForTest() {
  std::lock_guard<std::mutex> hold(g_refused_mutex);
  g_refused.clear();
  g_refused_pulls.clear();
  g_refused_pulls_total = 0;
  g_pull_refusal_counts.clear();
}

void SyncFileTask::ForgetRefusedPulls(int32_t local_tree_id) {
  std::lock_guard<std::mutex> hold(g_refused_mutex);
  for (auto it = g_refused_pulls.begin(); it != g_refused_pulls.end();) {
    if (it->first.first != local_tree_id) {
      ++it;
      continue;
    }
    g_refused_pulls_total -= it->second.paths.size();
    it = g_refused_pulls.erase(it);
  }
}

void SyncFileTask::LoadRefusedPulls() {
  remembered_pulls_.clear();
  refused_pulls_.clear();
  folder_in_the_way_.clear();
  told_in_the_way_.clear();
  const int64_t now = OsMonotonicMs();
  refused_pulls_since_ms_ = now;
  if (local_usn_ < 0 || remote_usn_ < 0) return;
  std::lock_guard<std::mutex> hold(g_refused_mutex);
  auto it = g_refused_pulls.find(std::make_pair(local_tree_->id, remote_tree_->id));
  if (it == g_refused_pulls.end() || it->second.local_usn != local_usn_ ||
      it->second.remote_usn != remote_usn_ || now - it->second.since_ms >= refused_hold_ms) {
    return;
  }
  remembered_pulls_ = it->second.paths;
  refused_pulls_since_ms_ = it->second.since_ms;
}

void SyncFileTask::StoreRefusedPulls() {
  // The numbers after this run's own row changes: they are no reason to
  // try again.
  int64_t local_usn = -1;
  int64_t remote_usn = -1;
  const bool numbered = local_usn_ >= 0 && remote_usn_ >= 0 &&
                        GetTreeMaxUsnFromContent(local_tree_->uuid, &local_usn) == ERR_SUCCESS &&
                        GetTreeMaxUsnFromContent(remote_tree_->uuid, &remote_usn) == ERR_SUCCESS;
  const std::pair<int32_t, int32_t> key(local_tree_->id, remote_tree_->id);
  std::lock_guard<std::mutex> hold(g_refused_mutex);
  auto it = g_refused_pulls.find(key);
  if (it != g_refused_pulls.end()) {
    g_refused_pulls_total -= it->second.paths.size();
    g_refused_pulls.erase(it);
  }
  if (!numbered || refused_pulls_.empty() ||
      refused_pulls_.size() > max_refused_pulls_per_pair ||
      g_refused_pulls_total + refused_pulls_.size() > max_refused_pulls) {
    return;
  }
  RefusedPulls& kept = g_refused_pulls[key];
  kept.local_usn = local_usn;
  kept.remote_usn = remote_usn;
  kept.since_ms = refused_pulls_since_ms_;
  kept.paths = refused_pulls_;
  g_refused_pulls_total += kept.paths.size();
}

std::string SyncFileTask::InTheWay(const std::string& path) {
  // A folder missing here is made by the pull; an unreadable one is left to
  // the check, which tells it: for both, nothing is in the way (""), and
  // nothing below them is looked at. kMissing marks them in the cache.
  static const char kMissing[] = "\x01";
  std::string folder = FolderOf(path);
  // The folders up to the first one known (or the root), deepest first.
  std::vector<std::string> unknown;
  std::string above;  // what the first known folder says
  while (!folder.empty()) {
    auto it = folder_in_the_way_.find(folder);
    if (it != folder_in_the_way_.end()) {
      above = it->second;
      break;
    }
    unknown.push_back(folder);
    folder = FolderOf(folder);
  }
  for (auto f = unknown.rbegin(); f != unknown.rend(); ++f) {
    std::string state = above;
    if (above.empty()) {
      OsFileStat st;
      const int r = OsStatBeneath(local_root_, *f, &st);
      if (r == 0) {
        if (st.type != OS_FILE_DIRECTORY) state = *f;
      } else if (r == 2 || errno == EACCES || errno == EPERM) {
        state = kMissing;
      } else {
        state = *f;
      }
    }
    folder_in_the_way_[*f] = state;
    above = state;
  }
  return above == kMissing ? std::string() : above;
}

void SyncFileTask::RefusePull(const std::string& path, const std::string& in_the_way) {
  refused_pulls_.insert(path);
  RefusedPaths::Note(local_tree_->id, in_the_way);
  if (!told_in_the_way_.insert(in_the_way).second) return;
  uint64_t times = 0;
  {
    std::lock_guard<std::mutex> hold(g_refused_mutex);
    const std::string key = std::to_string(local_tree_->id) + ":" + in_the_way;
    if (g_pull_refusal_counts.size() >= kMaxPullRefusalCounts &&
        g_pull_refusal_counts.count(key) == 0) {
      g_pull_refusal_counts.clear();
    }
    times = ++g_pull_refusal_counts[key];
  }
  if (!IsPowerOfTwo(times)) return;
  if (in_the_way == path) {
    YT_LOGW("Tree(%d): pull of (%s) left out: a link or another kind of entry is in its place "
            "here (%" PRIu64 " times)",
            local_tree_->id, path.c_str(), times);
  } else {
    YT_LOGW("Tree(%d): pulls below (%s) left out: it is not a folder here (%" PRIu64 " times)",
            local_tree_->id, in_the_way.c_str(), times);
  }
}

bool SyncFileTask::CheckPull(std::unique_ptr<SyncFile>* holder, bool* refused) {
  *refused = false;
  SyncFile* op = holder->get();
  if (op == nullptr) return false;
  const std::string path = op->GetPath();
  if (remembered_pulls_.count(path) != 0) {
    refused_pulls_.insert(path);
    *refused = true;
    return false;
  }
  const std::string way = InTheWay(path);
  if (!way.empty()) {
    RefusePull(path, way);
    *refused = true;
    return false;
  }
  bool in_place = false;
  if (checker_.Check(holder, &in_place) && *holder) return true;
  if (in_place) {
    RefusePull(path, path);
    *refused = true;
  }
  return false;
}

bool SyncFileTask::FilterPushPart(size_t begin, size_t end) {
  err_t outcome = ERR_SUCCESS;
  FilterPushSyncMetaResponse response;
  {
    ZmqSocket socket(GetZmqContext(), ZmqSocket::REQ, 0);
    FilterPushSyncMetaRequest request;
    request.body().set_local_tree_uuid(remote_tree_->uuid);
    for (size_t i = begin; i < end; ++i) {
      push[i]->GetSource()->ToMsgStat(request.body().add_stats());
    }
    // The other device takes the request as this device's only with its
    // proof, bound to that device.
    std::unique_ptr<Device> peer = Device::GetById(remote_tree_->device_id);
    const std::string peer_uuid = peer != nullptr ? peer->uuid : std::string();
    std::string sent_proof;
    std::string answered;
    err_t r = socket.Connect(route_address_);
    if (r == ERR_SUCCESS) r = request.SendRequestTo(&socket, false, peer_uuid, &sent_proof);
    if (r == ERR_SUCCESS) r = response.RecvFromPlainTimeout(&socket, kFilterTimeoutMs, &answered);
    if (r != ERR_SUCCESS && r != ERR_TIMEOUT && AsksToGoAgain(response, answered, sent_proof)) {
      // Signed for a run or a time of the device that no longer counts: once
      // more, with what its refusal showed.
      r = request.SendRequestTo(&socket, false, peer_uuid, &sent_proof);
      if (r == ERR_SUCCESS) r = response.RecvFromPlainTimeout(&socket, kFilterTimeoutMs, &answered);
    }
    const std::string pinned = GetPinnedKey(peer_uuid);
    if (r == ERR_SUCCESS && !pinned.empty() &&
        (answered != peer_uuid || ProvenAnswerKey(response, answered, sent_proof) != pinned)) {
      YT_LOGW("Push filter answered from (%s) without the proof of device(%s)",
              route_address_.c_str(), peer_uuid.c_str());
      r = ERR_PERMISSION_DENY;
    }
    if (r == ERR_TIMEOUT) {
      YT_LOGE("Recv response from (%s) timeout", route_address_.c_str());
      outcome = ERR_GENERAL;
    } else if (r == ERR_PERMISSION_DENY) {
      outcome = ERR_PERMISSION_DENY;
    } else if (r != ERR_SUCCESS) {
      YT_LOGE("Recv response from (%s) fail : %s", route_address_.c_str(), ErrorString(r));
      outcome = ERR_GENERAL;
    }
  }
  if (outcome == ERR_GENERAL) {
    result_ = ERR_GENERAL;
    YT_LOGE("FilterPushMeta fail : %s", ErrorString(ERR_GENERAL));
  }
  if (outcome != ERR_SUCCESS) return false;
  // The answer holds the accepted records in request order.
  size_t i = begin;
  for (const MsgStat& stat : response.body().stats()) {
    while (i < end && push[i]->GetSource()->path != stat.path()) ++i;
    if (i == end) break;
    RoutePush(std::move(push[i]));
    ++i;
  }
  return true;
}

bool SyncFileTask::ApplyOperations(const char* what) {
  int32_t queued = operations_.GetCount();
  bool ok = true;
  if (queued > 0) {
    int32_t n = GetContentResolver()->ApplyBatch(authority_, &operations_);
    if (n > 0) changed_here_ = true;
    if (n != queued) {
      YT_LOGE("%s", what);
      result_ = ERR_GENERAL;
      ok = false;
    }
  }
  operations_.Clear();
  return ok;
}

void SyncFileTask::ApplyMetaOps(std::vector<std::unique_ptr<SyncFile>>* ops, size_t from) {
  size_t begin = from;
  for (size_t i = from; i < ops->size(); ++i) {
    if (Aborted()) return;
    if (i - begin <= kMetaBatchStep && i + 1 != ops->size()) continue;
    std::vector<std::string> made;
    for (size_t k = begin; k <= i; ++k) {
      std::unique_ptr<SyncFile>& holder = (*ops)[k];
      bool refused = false;
      if (!holder || !CheckPull(&holder, &refused) || !holder) continue;
      if (holder->GetMask() & SYNC_MASK_DATA) {
        download.push_back(std::move(holder));
      } else {
        if (MakesFolder(holder.get())) made.push_back(holder->GetSource()->path);
        holder->AppendOperation(&operations_, nullptr);
      }
    }
    meta_batches_.push_back(i - begin + 1);
    if (ApplyOperations("Some PullMetaTask fail.")) {
      made_folders_.insert(made.begin(), made.end());
    }
    begin = i + 1;
  }
}

void SyncFileTask::PullMeta() {
  std::stable_sort(pull_removal.begin(), pull_removal.end(),
                   [](const std::unique_ptr<SyncFile>& a, const std::unique_ptr<SyncFile>& b) {
                     return DeeperPathFirst(a->GetSource()->path, b->GetSource()->path);
                   });
  for (std::unique_ptr<SyncFile>& op : pull_removal) pull_meta.push_back(std::move(op));
  pull_removal.clear();
  NoteFoldersRenamedInCase(pull_meta, pull_meta);

  ApplyMetaOps(&pull_meta, 0);

  size_t begin = 0;
  for (size_t i = 0; i < renames.size(); ++i) {
    if (Aborted()) return;
    if (i - begin <= kMetaBatchStep && i + 1 != renames.size()) continue;
    for (size_t k = begin; k <= i; ++k) {
      SyncFileRename* pair = renames[k].get();
      if (pair == nullptr) continue;
      if (checker_.CheckRename(pair)) {
        pair->AppendOperation(&operations_, nullptr);
        continue;
      }
      if (pair->whole_only()) {
        YT_LOGI("Move of (%s) left for a later sync",
                pair->from() != nullptr ? pair->from()->GetPath() : "");
        continue;
      }
      // Carried out one by one. A removal half on its own only marks the
      // row, so it becomes an ordinary removal of the file again.
      std::unique_ptr<SyncFile>* from = pair->mutable_from();
      if (*from && dynamic_cast<SyncFileFnFrUpdateRenameFrom*>(from->get()) != nullptr &&
          !checker_.Rebuild(from, 20)) {
        from->reset();
      }
      for (std::unique_ptr<SyncFile>* half : {from, pair->mutable_to()}) {
        if (!*half) continue;
        if ((*half)->GetMask() & SYNC_MASK_DATA) {
          download.push_back(std::move(*half));
        } else {
          (*half)->AppendOperation(&operations_, nullptr);
        }
      }
    }
    ApplyOperations("Some PullMetaTask fail.");
    begin = i + 1;
  }
}

bool SyncFileTask::InMadeFolder(const SyncFile* op, const std::string& path) const {
  if (op->GetTarget() != nullptr || made_folders_.empty()) return false;
  size_t slash = path.rfind('/');
  return slash != std::string::npos && slash > 0 &&
         made_folders_.count(path.substr(0, slash)) != 0;
}

// One GET of the pull and what it needs while it runs; the GET goes first,
// then the handler (which applies what is left), then the monitor.
struct SyncFileTask::GetPart {
  std::unique_ptr<TaskMonitor> monitor;
  std::unique_ptr<SyncGetHandler> handler;
  std::unique_ptr<IGetTask> get;
  bool started = false;
  // Started by an early pull: when it does not go through (the other
  // device's sync holds the pair there), what did not arrive goes again.
  bool early = false;
  // Holds one long file (see own_get_bytes).
  bool long_file = false;
  ~GetPart() {
    get.reset();
    handler.reset();
  }
};

// What the pull's data phase holds between its feeds: the checks go on
// while the GETs run. A GET starts as soon as files_per_transfer files (or
// bytes_per_get bytes) are checked, and up to gets_in_flight of them run at
// once, so the other device has the next list in hand before the current
// reply ends. Each path is in one GET only, and every folder the files go
// into was made before (by the meta phase, or by an early pull), so the
// GETs' batches touch different names and may go through in any order.
struct SyncFileTask::PullState {
  std::vector<std::unique_ptr<SyncFile>> data;
  int64_t data_bytes = 0;
  // Checked changes without data, applied before the next GET starts.
  std::vector<SyncFile*> meta;
  std::deque<std::unique_ptr<GetPart>> running;
  // The private in-flight folder of this pull (empty until needed).
  std::string tmp;
  // Held so that it goes even when the root was moved away meanwhile.
  OsInFlightFolder tmp_held;
  // A GET failed: only changes without data go on.
  bool stop = false;
};

void SyncFileTask::ApplyPulledMeta() {
  for (SyncFile* op : pull_->meta) op->AppendOperation(&operations_, nullptr);
  pull_->meta.clear();
  ApplyOperations("Some PullMetaTask fail when local handle");
}

void SyncFileTask::StartNextPart() {
  PullState& st = *pull_;
  ApplyPulledMeta();
  if (st.data.empty()) return;
  // A private folder of this pull, made exclusively: a leftover or
  // another transfer's folder is never reused or removed.
  if (st.tmp.empty() && !st.tmp_held.Make(local_root_, kTmpPrefix, &st.tmp)) st.tmp.clear();
  if (st.tmp.empty()) {
    const std::string why = OsGetLastErr();
    // Every pull into this folder fails alike: said once, and the tree's
    // syncs wait for a change (see UnwritableTrees).
    if (UnwritableTrees::Note(local_tree_->id)) {
      YT_LOGE("Create tmp dir(%s) fail : %s; syncs into the tree wait for a change",
              (local_root_ + "/" + kTmpPrefix).c_str(), why.c_str());
    }
    st.tmp.clear();
    result_ = ERR_OS_IO;
    st.stop = true;
    return;
  }
  UnwritableTrees::Clear(local_tree_->id);
  // With every GET slot taken, the oldest GET of short files is waited for
  // first: a long file's GET may run for seconds while the others end one
  // after the other, and their slots would stay idle meanwhile. The parts
  // touch different names and may end in any order.
  while (!st.running.empty() && st.running.size() >= std::max<size_t>(1, gets_in_flight)) {
    auto next = std::find_if(st.running.begin(), st.running.end(),
                             [](const std::unique_ptr<GetPart>& p) { return !p->long_file; });
    if (next == st.running.end()) next = st.running.begin();
    if (!FinishPart(next->get())) st.stop = true;
    st.running.erase(next);
  }
  if (st.stop || Aborted()) {
    st.stop = true;
    return;
  }
  const bool long_file = st.data.size() == 1 && st.data_bytes >= own_get_bytes;
  std::unique_ptr<GetPart> part = StartPart(&st.data, st.tmp);
  if (part) part->long_file = long_file;
  if (feeding_early_) {
    for (std::unique_ptr<SyncFile>& op : st.data) {
      if (op) retry_ops_.push_back(std::move(op));
    }
  }
  st.data.clear();
  st.data_bytes = 0;
  if (!part) {
    if (feeding_early_) {
      early_off_ = true;
    } else {
      st.stop = true;
    }
    return;
  }
  st.running.push_back(std::move(part));
}

void SyncFileTask::FeedPull(std::vector<std::unique_ptr<SyncFile>>* list, size_t from) {
  if (!pull_) pull_.reset(new PullState);
  PullState& st = *pull_;
  for (size_t i = from; i < list->size(); ++i) {
    std::unique_ptr<SyncFile>& holder = (*list)[i];
    if (Aborted()) break;
    if (!holder) continue;
    // After a failed GET only the changes without data go on.
    if (st.stop && (holder->GetMask() & SYNC_MASK_DATA)) continue;
    std::string path = holder->GetSource() != nullptr ? holder->GetSource()->path
                                                      : std::string(holder->GetPath());
    if (!InMadeFolder(holder.get(), path)) {
      bool refused = false;
      if (!CheckPull(&holder, &refused) || !holder) {
        if (!refused) YT_LOGI("file(%s) is not consistent", path.c_str());
        continue;
      }
    }
    if (holder->GetMask() & SYNC_MASK_DATA) {
      if (st.stop) continue;
      // A long file: the short ones gathered so far go first, in a GET
      // without it, and it goes in one of its own.
      if (holder->GetSource()->length >= own_get_bytes && !st.data.empty()) StartNextPart();
      if (st.stop) continue;
      st.data_bytes += st.data.emplace_back(std::move(holder))->GetSource()->length;
      if (st.data_bytes >= own_get_bytes && st.data.size() == 1) {
        StartNextPart();
        continue;
      }
      if (st.data.size() >= files_per_transfer || st.data_bytes >= bytes_per_get) {
        StartNextPart();
      }
    } else {
      st.meta.push_back(holder.get());
      if (st.meta.size() > kMetaBatchStep) ApplyPulledMeta();
    }
  }
}

void SyncFileTask::EndPull() {
  if (!pull_) return;
  PullState& st = *pull_;
  if (!Aborted()) {
    if (st.stop) st.data.clear();
    StartNextPart();
  }
  st.meta.clear();
  st.data.clear();
  while (!st.running.empty()) {
    FinishPart(st.running.front().get());
    st.running.pop_front();
  }
  operations_.Clear();
  if (!st.tmp.empty() && st.tmp_held.Remove() != 0) {
    YT_LOGE("Delete tmp dir(%s) fail : %s", st.tmp.c_str(), OsGetLastErr());
  }
  pull_.reset();
}

void SyncFileTask::PullData() {
  feeding_early_ = false;
  get_refusals_ = 0;
  FeedPull(&download, 0);
  // The files of GETs that did not go through go again: those of early
  // GETs once more at once; those the other device refused meanwhile after
  // a pause, while it gives way (its sync ends at its next look, or when
  // its own transfer of the pair meets this one's hold here), for a while.
  // Without that wait both syncs would end, each refused by the other, and
  // nothing would move until one of them tried again seconds later.
  const int64_t since = OsMonotonicMs();
  int64_t pause_ms = 50;
  while (pull_ && !Aborted()) {
    StartNextPart();
    while (!pull_->running.empty()) {
      if (!FinishPart(pull_->running.front().get())) pull_->stop = true;
      pull_->running.pop_front();
    }
    if (retry_ops_.empty() || pull_->stop) break;
    if (get_refusals_ > 0) {
      if (OsMonotonicMs() - since >= refused_get_wait_ms ||
          (held_wait_stop_ && held_wait_stop_())) {
        YT_LOGI("Execute task fail : %zu files still refused by the other device",
                retry_ops_.size());
        result_ = ERR_GENERAL;
        transfer_failed_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      pause_ms = std::min<int64_t>(pause_ms * 2, 1000);
      get_refusals_ = 0;
      if (Aborted()) break;
    }
    const size_t from = early_ops_.size();
    for (std::unique_ptr<SyncFile>& op : retry_ops_) early_ops_.push_back(std::move(op));
    retry_ops_.clear();
    FeedPull(&early_ops_, from);
  }
  EndPull();
}

bool SyncFileTask::PullEarly(size_t most) {
  if (device_ == nullptr || data_address_.empty() || Aborted()) return false;
  // Only what no row here describes yet and nothing can pair with: new
  // folders, and new files with data. The caller sees to it that no
  // removal can come (the other tree holds none), so the inserts held for
  // pairing go as they are (and are counted by HeldPulls while they wait).
  if (!pull_rename_matcher()->empty()) {
    PullRenameHandler handler(this, local_root_);
    pull_rename_matcher()->Flush(&handler);
  }
  if (pull_ && pull_->stop) return false;
  if (early_refusals_ >= kMaxEarlyRefusals) early_off_ = true;
  if (early_off_) return pull_ != nullptr;
  if (!refused_loaded_) {
    LoadRefusedPulls();
    refused_loaded_ = true;
  }
  // The files early GETs took are with their handlers: their places here
  // go, so that what the walk keeps does not grow with every file pulled.
  early_ops_.erase(std::remove(early_ops_.begin(), early_ops_.end(), nullptr), early_ops_.end());
  const size_t meta_from = early_ops_.size();
  size_t kept = 0;
  for (std::unique_ptr<SyncFile>& op : pull_meta) {
    if (op && MakesFolder(op.get())) {
      early_ops_.push_back(std::move(op));
    } else {
      pull_meta[kept++] = std::move(op);
    }
  }
  pull_meta.resize(kept);
  ApplyMetaOps(&early_ops_, meta_from);
  // The files to go: those to go again first, then the new ones.
  kept = 0;
  for (std::unique_ptr<SyncFile>& op : download) {
    if (GoesEarly(op.get())) {
      ++early_files_;
      early_bytes_ += op->GetSource()->length;
      if (early_smallest_ < 0 || op->GetSource()->length < early_smallest_) {
        early_smallest_ = op->GetSource()->length;
      }
      retry_ops_.push_back(std::move(op));
    } else {
      download[kept++] = std::move(op);
    }
  }
  download.resize(kept);
  download_looked_ = download.size();
  download_held_ = 0;
  if (retry_ops_.empty()) return pull_ != nullptr;
  const size_t data_from = early_ops_.size();
  const size_t take = std::min(most, retry_ops_.size());
  early_ops_.insert(early_ops_.end(), std::make_move_iterator(retry_ops_.begin()),
                    std::make_move_iterator(retry_ops_.begin() + take));
  retry_ops_.erase(retry_ops_.begin(), retry_ops_.begin() + take);
  feeding_early_ = true;
  FeedPull(&early_ops_, data_from);
  feeding_early_ = false;
  return true;
}

size_t SyncFileTask::HeldPulls() {
  if (download_looked_ > download.size()) download_looked_ = download_held_ = 0;
  for (; download_looked_ < download.size(); ++download_looked_) {
    if (GoesEarly(download[download_looked_].get())) ++download_held_;
  }
  return retry_ops_.size() + (pull_ ? pull_->data.size() : 0) + download_held_ +
         pull_rename_matcher()->size();
}

bool SyncFileTask::WaitForHeldPulls() {
  size_t held = HeldPulls();
  if (held > max_held_pulls && !(pull_ && pull_->stop)) {
    YT_LOGI("Tree(%d): %zu files to pull wait for the other device; the walk waits for them",
            local_tree_->id, held);
    const int64_t since = OsMonotonicMs();
    int64_t pause_ms = 50;
    for (;;) {
      // What the running GETs did not carry comes back first.
      while (pull_ && !pull_->running.empty()) {
        FinishPart(pull_->running.front().get());
        pull_->running.pop_front();
      }
      held = HeldPulls();
      if (held <= max_held_pulls || (pull_ && pull_->stop)) break;
      if (Aborted() || OsMonotonicMs() - since >= held_wait_ms ||
          (held_wait_stop_ && held_wait_stop_())) {
        YT_LOGI("Tree(%d): %zu files to pull still wait for the other device; the walk ends "
                "here, and the next one decides them again",
                local_tree_->id, held);
        return false;
      }
      // Every GET since the last round went through: the other device gave
      // way, and the held files go as at a pause. Else, after a pause, one
      // GET's worth of them asks whether it has.
      const bool through = !early_off_ && early_refusals_ == 0;
      if (!through) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        pause_ms = std::min<int64_t>(pause_ms * 2, 1000);
      }
      early_off_ = false;
      early_refusals_ = 0;
      PullEarly(through ? SIZE_MAX : std::max<size_t>(1, files_per_transfer));
    }
  }
  most_held_pulls_ = std::max(most_held_pulls_, held);
  return true;
}

std::unique_ptr<SyncFileTask::GetPart> SyncFileTask::StartPart(
    std::vector<std::unique_ptr<SyncFile>>* data, const std::string& tmp) {
  std::unique_ptr<GetPart> part(new GetPart);
  int64_t bytes = 0;
  for (const std::unique_ptr<SyncFile>& op : *data) bytes += op->GetSource()->length;
  part->monitor.reset(new TaskMonitor(local_tree_->id, remote_tree_->id, TASK_DOWNLOAD,
                                      static_cast<int32_t>(data->size()), bytes));
  for (const std::unique_ptr<SyncFile>& op : *data) {
    const FileStat* s = op->GetSource();
    part->monitor->AppendFile(LocalPath(s->path), RemotePath(op->FetchPath()), s->path, s->length);
  }
  part->handler.reset(new SyncGetHandler(&checker_, tmp, authority_));
  part->early = feeding_early_;
  if (transfer_ != nullptr) {
    part->get.reset(transfer_->CreateGetTask(part->monitor.get(), local_tree_->id, "tar",
                                             remote_tree_->uuid, data_address_));
  }
  if (!part->get) {
    YT_LOGE("Create GetTask to (%s) fail", data_address_.c_str());
    result_ = ERR_GENERAL;
    return nullptr;
  }
  part->get->SetGetHandler(part->handler.get());
  size_t added = 0;
  for (std::unique_ptr<SyncFile>& op : *data) {
    if (Aborted()) break;
    const FileStat* s = op->GetSource();
    if (part->get->AppendFile(op->FetchPath(), s->length) != ERR_SUCCESS) {
      result_ = ERR_GENERAL;
      continue;
    }
    part->handler->AddSyncFile(std::move(op));
    ++added;
  }
  if (added > 0) {
    err_t r = part->get->Start(tmp);
    if (r != ERR_SUCCESS && part->early) {
      YT_LOGI("Start task fail : %s", ErrorString(r));
      FinishPart(part.get());
      return nullptr;
    }
    if (r != ERR_SUCCESS) {
      YT_LOGI("Start task fail : %s", ErrorString(r));
      result_ = ERR_GENERAL;
      transfer_failed_ = true;
      FinishPart(part.get());
      return nullptr;
    }
    part->started = true;
  }
  return part;
}

bool SyncFileTask::FinishPart(GetPart* part) {
  bool done = true;
  bool again = false;
  if (part->started || (part->early && part->handler->expected_count() > 0)) {
    err_t r = part->started ? part->get->Wait() : ERR_GENERAL;
    part->started = false;
    if (r != ERR_SUCCESS && part->early) {
      again = true;
    } else if (r == ERR_HTTP_RETURN && part->handler->total() == 0) {
      // Refused before anything came: most likely the other device's own
      // sync of the pair holds it there. It gives way to a refused pull;
      // the files go again (see PullData).
      again = true;
      ++get_refusals_;
    } else if (r != ERR_SUCCESS) {
      YT_LOGI("Execute task fail : %s", ErrorString(r));
      result_ = ERR_GENERAL;
      transfer_failed_ = true;
      done = false;
    }
  }
  part->handler->Flush();
  // The part's records, buffers and batches are free now, scattered among
  // what the next parts hold: their pages go back to the system now and
  // then, so that a long pull's peak is what it holds, not what it held.
  ReturnFreeHeapNowAndThen();
  if (again) {
    // Most likely refused: the other device's own sync of the pair holds it
    // there, and gives way. The files that did not arrive go again.
    const size_t before = retry_ops_.size();
    part->handler->TakeNotArrived(&retry_ops_);
    if (part->early) ++early_refusals_;
    YT_LOGI("%s did not go through: %zu files go again", part->early ? "Early GET" : "GET",
            retry_ops_.size() - before);
  }
  if (part->handler->error() != ERR_SUCCESS) {
    YT_LOGE("Some Pull task handle fail");
    result_ = part->handler->error();
  }
  if (part->handler->total() > 0) {
    changed_here_ = true;
    through_ms_ = OsMonotonicMs();
    EventNotifier::NotifyFilesUpdated(part->handler->total());
  }
  part->get.reset();
  return done;
}

void SyncFileTask::Push() {
  // The changes go out in parts of at most files_per_transfer files, each one
  // PUT with its own description, so that neither side holds the records
  // of a large push at once. The meta-only changes travel with the first
  // part: new folders arrive before the files of later parts.
  size_t begin = 0;
  bool first = true;
  // The other device said that its folder takes no writes (they are
  // refused there, or its disk has no room for them): files would only be
  // sent to be thrown away there, again at every sync. They wait for its
  // word that it takes writes again, which syncs the pair anew; what
  // changes no data goes all the same.
  if (!upload.empty() && UnwritableTrees::RemoteTakesNoWrites(remote_tree_->uuid)) {
    YT_LOGI("Tree(%s) takes no writes: %zu files wait until it takes them again",
            remote_tree_->uuid.c_str(), upload.size());
    PushPart(true, 0, 0);
    return;
  }
  while (first || begin < upload.size()) {
    if (Aborted()) return;
    size_t end = std::min(upload.size(), begin + files_per_transfer);
    if (!PushPart(first, begin, end)) return;
    first = false;
    begin = end;
  }
}

bool SyncFileTask::PushPart(bool with_meta, size_t begin, size_t end) {
  push_message_.Clear();
  push_message_.set_local_tree_uuid(remote_tree_->uuid);
  push_message_.set_remote_tree_uuid(local_tree_->uuid);
  MsgRemoteMeta* meta = push_message_.mutable_remote_meta();
  if (tree_uuids_ != nullptr) {
    for (const std::string& uuid : *tree_uuids_) meta->add_uuids(uuid);
  }
  if (with_meta) {
    for (const std::unique_ptr<SyncFile>& op : push_meta) {
      if (Aborted()) return false;
      if (op) op->GetSource()->ToMsgStat(meta->add_stats());
    }
  }
  std::vector<const FileStat*> send;
  for (size_t i = begin; i < end; ++i) {
    const std::unique_ptr<SyncFile>& op = upload[i];
    if (!op) continue;
    const FileStat* s = op->GetSource();
    if (IsFileConsistent(local_root_, s->path, s)) {
      send.push_back(s);
    } else {
      YT_LOGI("file(%s) is not consistent", s->path.c_str());
    }
  }
  for (const FileStat* s : send) {
    if (Aborted()) return false;
    s->ToMsgStat(meta->add_stats());
  }
  if (meta->stats_size() == 0) return true;

  int64_t bytes = 0;
  for (const FileStat* s : send) bytes += s->length;
  std::unique_ptr<TaskMonitor> monitor(new TaskMonitor(
      local_tree_->id, remote_tree_->id, TASK_UPLOAD, static_cast<int32_t>(send.size()), bytes));
  for (const FileStat* s : send) {
    monitor->AppendFile(LocalPath(s->path), RemotePath(s->path), s->path, s->length);
  }
  std::unique_ptr<IPutTask> put;
  if (transfer_ != nullptr) {
    put.reset(transfer_->CreatePutTask(monitor.get(), local_tree_->id, "tar", remote_tree_->uuid,
                                       data_address_));
  }
  if (!put) {
    YT_LOGE("Create PutTask to (%s) fail", data_address_.c_str());
    result_ = ERR_GENERAL;
    return false;
  }

  // The description is written into a private folder of this push, never
  // at the root, where a user's file of that name could live; held, so that
  // it goes even when the root was moved away meanwhile.
  std::string dir;
  OsInFlightFolder dir_held;
  if (!dir_held.Make(local_root_, kTmpPrefix, &dir)) {
    YT_LOGE("Create Meta file fail");
    result_ = ERR_GENERAL;
    return false;
  }
  bool sent = false;
  const std::string meta_path = dir + kPushMetaEntry;
  std::string bytes_out;
  OsFileStat st;
  if (!push_message_.SerializeToString(&bytes_out) || !WriteNewFile(meta_path, bytes_out)) {
    YT_LOGE("Create Meta file fail");
    result_ = ERR_GENERAL;
  } else if (OsStat(meta_path, &st) != 0) {
    YT_LOGE("OsStat Meta file fail");
    result_ = ERR_GENERAL;
  } else if (put->AppendFile(meta_path, kPushMetaEntry, std::string(), st.length) !=
             ERR_SUCCESS) {
    YT_LOGE("Apend Meta file fail");
    result_ = ERR_GENERAL;
  } else {
    sent = true;
    // The description is in a folder of its own below the root too.
    put->SetBaseDir(local_root_);
    for (const FileStat* s : send) {
      std::string full = LocalPath(s->path);
      err_t r = put->AppendFile(full, s->path, s->alias, s->length);
      if (r != ERR_SUCCESS) {
        YT_LOGW("ApeendFile(%s) to PutTask fail : %s", full.c_str(), ErrorString(r));
        result_ = ERR_GENERAL;
      }
    }
    err_t r = put->Execute();
    if (r != ERR_SUCCESS) {
      YT_LOGE("PutTask execute fail : %s", ErrorString(r));
      result_ = ERR_GENERAL;
      transfer_failed_ = true;
      sent = false;
    } else {
      through_ms_ = OsMonotonicMs();
    }
  }
  put.reset();
  if (dir_held.Remove() != 0) {
    YT_LOGE("Delete tmp dir(%s) fail : %s", dir.c_str(), OsGetLastErr());
  }
  return sent;
}

SyncFileTask::~SyncFileTask() {
  // GETs an early pull started and no Run waited for.
  if (pull_) {
    while (!pull_->running.empty()) {
      FinishPart(pull_->running.front().get());
      pull_->running.pop_front();
    }
    if (!pull_->tmp.empty() && pull_->tmp_held.Remove() != 0) {
      YT_LOGE("Delete tmp dir(%s) fail : %s", pull_->tmp.c_str(), OsGetLastErr());
    }
    pull_.reset();
  }
  // Queued operations name objects of the lists as their conditions.
  operations_.Clear();
}

err_t SyncFileTask::Run() {
  if (!refused_loaded_) LoadRefusedPulls();
  refused_loaded_ = false;
  PullMeta();
  PullData();
  StoreRefusedPulls();
  Push();
  return result_;
}

}  // namespace yt
