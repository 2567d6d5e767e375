#include "kernel/sync_agent/sync_handler.h"

#include "kernel/status/unwritable_trees.h"

#include <algorithm>
#include <cinttypes>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/domain/sync.h"
#include "kernel/domain/tree.h"
#include "kernel/status/full_trees.h"
#include "kernel/status/event_notifier.h"
#include "kernel/status/tree_status.h"
#include "kernel/rows/device_meta.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/log.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/os_time.h"
#include "kernel/sync_agent/sync_retry.h"
#include "kernel/sync_task/sync_file_task.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/sync/usn.h"
#include "kernel/values/file_stat.h"
#include "kernel/worker/issue_request.h"
#include "kernel/worker/worker.h"

namespace yt {

namespace {

ITransferServer* g_test_transfer = nullptr;
SyncRetry* g_test_retry = nullptr;

// The addresses of a device, in row order.
std::vector<std::string> DeviceAddresses(int32_t device_id) {
  std::vector<std::string> out;
  const char* cols[] = {"ip"};
  Selection sel("%s = %d", "device_id", device_id);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(DeviceIPUri(), cols, 1, &sel, "id");
  while (c->MoveToNext()) {
    const char* ip = c->GetString(0);
    if (ip != nullptr && *ip != '\0') out.push_back(ip);
  }
  return out;
}

// Stores one page of the other tree's rows (on a thread of its own, while
// the next page is asked for).
class PageStore : public IRunnable {
 public:
  PageStore(int32_t sync_id, const std::string& tree_uuid, MsgRemoteMeta* page)
      : sync_id_(sync_id), tree_uuid_(tree_uuid) {
    page_.Swap(page);
  }
  int Run() override {
    result_ = StoreFindResponse(sync_id_, tree_uuid_, page_);
    return 0;
  }
  const MsgRemoteMeta& page() const { return page_; }
  err_t result() const { return result_; }

 private:
  int32_t sync_id_;
  std::string tree_uuid_;
  MsgRemoteMeta page_;
  err_t result_ = ERR_GENERAL;
};

}  // namespace

SyncWorkerUpdater::SyncWorkerUpdater(int32_t local_tree_id, int32_t remote_tree_id,
                                     bool is_manual)
    : SyncUpdater(local_tree_id, remote_tree_id), is_manual_(is_manual),
      transfer_(g_test_transfer) {
  // A sync decides only what changed since the pair's last walk.
  set_incremental(true);
  set_walk_pause([this] { MoveChangesMadeHere(); });
  set_yield_check([this] { return yield_to_gets_ && GivesWay(); });
  // Two syncs of the pair that both pull, each waiting for the other to
  // take its GETs, would wait for nothing: the one that does not lead the
  // pair stops waiting once the other device's GET was refused here, and
  // gives the pair up (it follows, see Run).
  set_held_wait_stop([this] {
    return !LeadsPair(local_tree()->uuid, remote_tree()->uuid) &&
           IsGetRefused(local_tree()->id, remote_tree()->id);
  });
}

bool SyncWorkerUpdater::GivesWay() {
  // The other device's sync of the pair is pulling what this one would
  // push: it goes first, and this side's changes follow with its next try.
  // A sync with data to pull never gives way, so two syncs of the pair
  // never both do (a refused GET is the other side's data to pull). One
  // that pulls only what needs no GET (a folder the other device made of
  // the files it takes from here) gives way all the same: holding the pair
  // for it would refuse that device's GETs for as long as this sync runs.
  if (HasDataPulls() || !TakeGetRefused(local_tree()->id, remote_tree()->id)) return false;
  YT_LOGI("Sync(%d, %d) gives way to the other device's pull", local_tree()->id,
          remote_tree()->id);
  other_pulls_ = true;
  return true;
}

bool SyncWorkerUpdater::leave_empty_trees_to_their_pull = true;

namespace {
// When a sync of each pair last gave way to the other device's sync; only
// the last kGaveWayForMs count. One entry per pair of this device's trees.
constexpr int64_t kGaveWayForMs = 3000;
std::mutex g_gave_way_mutex;
std::map<std::pair<int32_t, int32_t>, int64_t> g_gave_way;
}  // namespace

void SyncWorkerUpdater::NoteGaveWay(int32_t local_id, int32_t remote_id, int64_t now_ms) {
  std::lock_guard<std::mutex> hold(g_gave_way_mutex);
  for (auto it = g_gave_way.begin(); it != g_gave_way.end();) {
    it = now_ms - it->second > kGaveWayForMs ? g_gave_way.erase(it) : std::next(it);
  }
  g_gave_way[std::make_pair(local_id, remote_id)] = now_ms;
}

bool SyncWorkerUpdater::GaveWayLately(int32_t local_id, int32_t remote_id, int64_t now_ms) {
  std::lock_guard<std::mutex> hold(g_gave_way_mutex);
  auto it = g_gave_way.find(std::make_pair(local_id, remote_id));
  return it != g_gave_way.end() && now_ms - it->second <= kGaveWayForMs;
}

void SyncWorkerUpdater::ForgetGaveWayForTest() {
  std::lock_guard<std::mutex> hold(g_gave_way_mutex);
  g_gave_way.clear();
}

namespace {
std::mutex g_left_mutex;
std::set<std::pair<int32_t, int32_t>> g_left_to_pull;
}  // namespace

void SyncWorkerUpdater::ForgetEmptyTreesLeftForTest() {
  std::lock_guard<std::mutex> hold(g_left_mutex);
  g_left_to_pull.clear();
}

bool SyncWorkerUpdater::LeavesAnEmptyTreeToItsPull(bool before_walk) {
  if (!leave_empty_trees_to_their_pull) return false;
  if (!before_walk && (HasPulls() || (task()->upload.empty() && task()->push_meta.empty()))) {
    return false;
  }
  int64_t rows = 0;
  if (GetTreeMaxUsnFromContent(remote_tree()->uuid, &rows) != ERR_SUCCESS || rows != 0) {
    return false;
  }
  // Before the walk: a tree that holds no row gives it nothing to pull, and
  // a file here is something to push. The walk of every row that would
  // tell so is left out: it would only build a push of the whole tree,
  // and hold this device's answers to the other device's finds meanwhile.
  if (before_walk && !TreeHoldsRowOf(local_tree()->uuid, FILE_STATUS_NORMAL)) return false;
  {
    std::lock_guard<std::mutex> hold(g_left_mutex);
    const int32_t local_id = local_tree()->id;
    const int32_t remote_id = remote_tree()->id;
    // Left before, and the other device reads this tree's rows right now:
    // its pull has begun, and is left to go on.
    const bool pull_began =
        before_walk && OsMonotonicMs() - LastPairFoundMs(local_id, remote_id) < kFindingMs;
    if (!g_left_to_pull.insert(std::make_pair(local_id, remote_id)).second && !pull_began) {
      return false;
    }
  }
  YT_LOGI("Sync(%d, %d) leaves the other device's empty tree to its own pull", local_tree()->id,
          remote_tree()->id);
  other_pulls_ = true;
  return true;
}

void SyncWorkerUpdater::MoveChangesMadeHere() {
  if (yield_to_gets_ && GivesWay()) {
    yield_walk_ = true;
    return;
  }
  // Once the walk pulls early, the rows its GETs write here raise the
  // number; its GETs hold the pair on the other device, which would refuse
  // a push meanwhile. Changes made here then go with the next walk. Until
  // it has something to pull (a walk that finds both trees alike never
  // has), nothing of that kind runs, and they go now.
  if (walk_base_usn_ < 0 || refused_ || (pulling_early() && HasPulls())) return;
  const int64_t now = LocalMaxUsn();
  if (now <= walk_base_usn_ && unmoved_usn_ < 0) return;
  const int64_t above = unmoved_usn_ >= 0 ? std::min(unmoved_usn_, walk_base_usn_) : walk_base_usn_;
  // Each row above the number holds a number of its own: more rows than
  // a walk reads path by path, and they wait for the next walk.
  if (now - above <= static_cast<int64_t>(max_changed_paths)) {
    SyncUpdater changes(local_tree()->id, remote_tree()->id);
    if (changes.Initialize()) {
      changes.set_only_local_above(above);
      changes.ComputeSyncFileTask(remote_device_.get(), remote_ip_.c_str(), transfer_);
      if (changes.last_walk_only_local()) {
        EventNotifier::NotifySyncStart(sync()->id);
        changes.task()->Run();
        through_ms_ = std::max(through_ms_, changes.task()->through_ms());
        EventNotifier::NotifySyncFinish(sync()->id);
        // Refused (the other device's sync of the pair runs, and refuses
        // this device's transfers until it ends): with nothing to fetch so
        // far, the walk ends here and the sync goes again after that one,
        // which reads these rows meanwhile. Walking on would only hold the
        // pair here and refuse that sync's GETs in turn. One that has
        // something to fetch tries again at the next pause, and gives way
        // to that device's pull as a walk after a refused transfer does.
        unmoved_usn_ = changes.task()->transfer_failed() ? above : -1;
        if (unmoved_usn_ >= 0) {
          yield_to_gets_ = true;
          if (!HasDataPulls()) {
            YT_LOGI("Sync(%d, %d) ends: the other device's sync refused its changes",
                    local_tree()->id, remote_tree()->id);
            yield_walk_ = true;
            changes_refused_ = true;
          }
        }
      }
    }
  }
  walk_base_usn_ = now;
}

void SyncWorkerUpdater::Compute(bool moves, bool with_device) {
  // A change made here while a long walk reads every row goes out at its
  // next pause (MoveChangesMadeHere), not after the walk.
  walk_base_usn_ = moves ? LocalMaxUsn() : -1;
  // A sync that moves what it decides starts its pull while it walks.
  set_early_pull(moves && with_device);
  // So does its walk give way to the other device's refused pull; and the
  // walk that only publishes what is left after a refused transfer too:
  // the sync goes again, and holding the pair here for a walk of every
  // changed row would refuse every GET of that device meanwhile. So does
  // one after changes made here were refused at a pause or in a round of
  // their own.
  yield_to_gets_ = moves && (with_device || refused_ || unmoved_usn_ >= 0);
  TreeManager::GetInstance()->BeginCompare(local_tree()->id);
  if (with_device) {
    ComputeSyncFileTask(remote_device_.get(), remote_ip_.c_str(), transfer_);
  } else {
    ComputeSyncFileTask(nullptr, nullptr);
  }
  TreeManager::GetInstance()->EndCompare(local_tree()->id);
  // GETs the walk started early that went through.
  if (task() != nullptr) through_ms_ = std::max(through_ms_, task()->through_ms());
  set_early_pull(false);
  yield_to_gets_ = false;
  walk_base_usn_ = -1;
}

void SyncWorkerUpdater::Run() {
  if (!Initialize()) {
    YT_LOGE("SyncUpdate::Initialize fail");
    return;
  }
  remote_device_ = Device::GetOnlineById(remote_tree()->device_id);
  if (remote_device_ == nullptr) {
    YT_LOGW("Device(%d) does not exist or is offline", remote_tree()->device_id);
    return;
  }
  if (!local_tree()->is_enabled) return;
  int32_t local_id = local_tree()->id;
  int32_t remote_id = remote_tree()->id;
  // A folder that took no write lately waits for a change in it (which ends
  // the hold) or for the user's sync, not for the next try.
  if (is_manual_) {
    UnwritableTrees::Clear(local_id);
  } else if (UnwritableTrees::Holds(local_id)) {
    waits_for_write_ = true;
    return;
  }
  // The last sync of the pair here gave way to the other device's sync
  // (it pulled, or refused this one's changes) a moment ago, and that sync
  // still reads this tree's rows or fetches from here, or read the last of
  // them just now (it compares, and fetches next): it takes what changed
  // here meanwhile with its pull, and a sync here would only hold the pair
  // and refuse its GETs. This one goes after it (SyncRetry waits for that).
  // The user's own sync goes at once.
  const int64_t now_ms = OsMonotonicMs();
  if (!is_manual_ && GaveWayLately(local_id, remote_id, now_ms) &&
      (PeerSyncsPair(local_id, remote_id, now_ms) ||
       now_ms - LastPairFoundMs(local_id, remote_id) < SyncRetry::kServedQuietMs)) {
    YT_LOGI("Sync(%d, %d) waits for the other device's sync of the pair", local_id, remote_id);
    error_ = ERR_GENERAL;
    refused_ = true;
    other_pulls_ = true;
    changes_refused_ = true;
    NoteGaveWay(local_id, remote_id, now_ms);
    return;
  }
  if (!TryLock(local_id, remote_id)) {
    YT_LOGI("TryLock(%s, %s) fail", local_tree()->uuid.c_str(), remote_tree()->uuid.c_str());
    error_ = ERR_GENERAL;
    refused_ = true;
    held_here_ = true;
    return;
  }
  Sync();
  StoreLastFind();
  went_through_ = !refused_;
  // Both sides' syncs of the pair may start at once (a device that just
  // joined), each refusing the other's transfer: when the other device's
  // GET was refused here meanwhile and this one had nothing to pull, that
  // pull goes first.
  if (refused_ && !had_pulls_ && TakeGetRefused(local_id, remote_id)) other_pulls_ = true;
  // And the other way round: this sync pulls, and the other device's PUT
  // was refused here meanwhile; that device's sync waits for this pull.
  if (refused_ && had_pulls_ && TakePutRefused(local_id, remote_id)) pulls_first_ = true;
  // Both pull, or both only push: the order of the trees' uuids decides,
  // alike on both devices. The first goes again as soon as the pair is
  // free here; the other waits past that try, and its own try then waits
  // while the first one's sync fetches from here.
  if (refused_ && !other_pulls_ && !pulls_first_) {
    const bool get = TakeGetRefused(local_id, remote_id);
    const bool put = TakePutRefused(local_id, remote_id);
    if (get || put) {
      if (LeadsPair(local_tree()->uuid, remote_tree()->uuid)) {
        pulls_first_ = true;
      } else {
        follows_ = true;
      }
    }
  }
  if (error_ == ERR_SUCCESS) UpdateLastSyncTime(sync()->id);
  Unlock(local_id, remote_id);
  if (refused_ && (other_pulls_ || changes_refused_)) {
    NoteGaveWay(local_id, remote_id, OsMonotonicMs());
  }
}

void SyncWorkerUpdater::Sync() {
  const bool moves = is_manual_ || IsAutoSync();
  // A sync that moves what it decides leaves the periodic full walk to its
  // walk after the transfer: what changed goes out first. So do changes made
  // here while it pulls a long backlog of the other tree's rows: the pull
  // stops at a page, this tree's changes are decided and moved, and the
  // pull goes on; and a walk leaves a backlog too long to read path by path
  // to a later round of the same sync.
  int rounds = 0;
  bool yielding = moves;
  // The sync is busy from its first find: reading the other tree's rows is
  // part of it, and shows so.
  if (moves) EventNotifier::NotifySyncStart(sync()->id);
  // After a round, whether the next one is due; false when it is not or
  // the pair has to stop.
  auto round_done = [&]() {
    const bool side = last_walk_only_local();
    const err_t rc = task()->Run();
    through_ms_ = std::max(through_ms_, task()->through_ms());
    if (side) {
      // The other device refused the changes made here: its own sync of
      // the pair runs, and refuses this device's transfers, GETs too, until
      // it ends. This sync ends here and goes again after that one (which
      // reads these rows meanwhile): reading on would only hold the pair
      // here and refuse that sync's GETs in turn.
      unmoved_usn_ = task()->transfer_failed() ? cut_usn_ : -1;
      if (unmoved_usn_ >= 0) {
        YT_LOGI("Sync(%d, %d) ends: the other device's sync refused its changes",
                local_tree()->id, remote_tree()->id);
        refused_ = true;
        error_ = ERR_GENERAL;
        changes_refused_ = true;
      }
    } else {
      if (rc != ERR_SUCCESS) error_ = ERR_GENERAL;
      refused_ = refused_ || task()->transfer_failed();
      if (!task()->transfer_failed()) unmoved_usn_ = -1;
    }
    // A round that could not put this tree's changes first (it read
    // everything) ends the yielding: the next pull goes to its end.
    if (pull_cut_short_ && !last_walk_only_local() && !last_walk_left_other()) yielding = false;
    if (++rounds >= kMaxRounds) yielding = false;
    return !refused_ && !IsAborted() && !IsTreePairAborted(local_tree()->id, remote_tree()->id);
  };
  for (bool first = true;; first = false) {
    // Until its first walk has decided anything, a sync that moves gives
    // way to the other device's GET between two pages of the other tree's
    // rows, as its walk does at a pause: that device pulls what it would
    // push, and a long list of rows read meanwhile would hold its GETs.
    gives_way_in_find_ = first && moves;
    error_ = UpdateRemoteMeta(yielding);
    gives_way_in_find_ = false;
    if (error_ == ERR_SUCCESS &&
        (find_gave_way_ || (first && moves && LeavesAnEmptyTreeToItsPull(true)))) {
      refused_ = true;
      error_ = ERR_GENERAL;
      EventNotifier::NotifySyncFinish(sync()->id);
      return;
    }
    if (error_ != ERR_SUCCESS) {
      YT_LOGE("Update fail : %s", ErrorString(error_));
      // A tree made here is announced to the other device beside its first
      // sync, which may ask before the announcement lands: tried again
      // shortly, not left until something else asks for a sync.
      if (first && error_ == ERR_NONEXISTENT_TREE) {
        refused_ = true;
        unknown_there_ = true;
      }
      if (moves) EventNotifier::NotifySyncFinish(sync()->id);
      return;
    }
    set_full_walk_by_age(!moves);
    set_local_first(yielding ? kWhenOtherTooMany : kNever);
    set_only_local_above(pull_cut_short_ ? cut_usn_ : -1);
    Compute(moves, true);
    if (HasPulls()) had_pulls_ = true;
    set_only_local_above(-1);
    set_local_first(kNever);
    set_full_walk_by_age(true);
    if (!moves) return;
    if (walk_yielded() || GivesWay() || (first && LeavesAnEmptyTreeToItsPull(false))) {
      refused_ = true;
      error_ = ERR_GENERAL;
      EventNotifier::NotifySyncFinish(sync()->id);
      return;
    }
    const bool left = pull_cut_short_ || last_walk_left_other();
    if (!round_done() || !left) break;
  }
  EventNotifier::NotifySyncFinish(sync()->id);
  // Refused by the other device (its own sync of the pair runs) before
  // anything changed here: the walk before published what is left. Another
  // walk of every row would only hold the pair here meanwhile, and refuse
  // that device's transfers in turn.
  if (refused_ && (changes_refused_ || !task()->changed_here())) return;
  // The rows the transfer changed on the other device; a change made here
  // meanwhile goes out before the rest of them is pulled. So do rows that
  // device wrote while this sync pulled (the rest of a folder it still
  // reads in): they are pulled by another round of this sync, which holds
  // the pair already, not left to the walk for the pair's status and to a
  // sync after it that meets the other device's own sync of them.
  for (;;) {
    err_t rc = UpdateRemoteMeta(yielding && !refused_);
    if (rc != ERR_SUCCESS) {
      error_ = rc;
      YT_LOGE("Update fail : %s", ErrorString(rc));
      return;
    }
    const bool more =
        !pull_cut_short_ && !refused_ && had_pulls_ && rows_found_ > 0 && rounds < kMaxRounds;
    if (!pull_cut_short_ && !more) break;
    set_full_walk_by_age(false);
    set_only_local_above(pull_cut_short_ ? cut_usn_ : -1);
    Compute(moves, true);
    if (HasPulls()) had_pulls_ = true;
    set_only_local_above(-1);
    set_full_walk_by_age(true);
    // A walk that ended early holds part of its decisions: not run.
    if (walk_yielded()) {
      refused_ = true;
      error_ = ERR_GENERAL;
      return;
    }
    EventNotifier::NotifySyncStart(sync()->id);
    round_done();
    EventNotifier::NotifySyncFinish(sync()->id);
  }
  Compute(moves, false);
  // The walk gave way to the other device's pull: the sync goes again
  // after it, with the changes made here it could not move.
  if (walk_yielded()) {
    refused_ = true;
    error_ = ERR_GENERAL;
  }
}

int64_t SyncWorkerUpdater::LocalMaxUsn() {
  int64_t usn = -1;
  if (GetTreeMaxUsnFromContent(local_tree()->uuid, &usn) != ERR_SUCCESS) return -1;
  return usn;
}

bool SyncWorkerUpdater::IsAutoSync() {
  int32_t backup_type = local_tree()->backup_type();
  if (backup_type == 2) return false;
  int32_t mode = SYNC_MODE_AUTO;
  int32_t time = 0;
  QuerySyncMode(local_tree()->id, backup_type, remote_tree()->id, &mode, &time);
  return mode == SYNC_MODE_AUTO;
}

err_t SyncWorkerUpdater::UpdateRemoteMeta(bool yield_to_local) {
  pull_cut_short_ = false;
  find_gave_way_ = false;
  rows_found_ = 0;
  if (remote_device_->id == 0) {
    remote_ip_ = "127.0.0.1";
    return ERR_SUCCESS;
  }
  const std::string& remote_uuid = remote_tree()->uuid;
  int64_t since = 0;
  err_t rc = GetTreeMaxUsnFromContent(remote_uuid, &since);
  if (rc != ERR_SUCCESS) {
    YT_LOGE("GetTreeMaxUsnFromContent fail : %s", ErrorString(rc));
    error_ = rc;
    return rc;
  }
  MsgFindRequest find;
  find.set_sync_uuid(sync()->uuid);
  find.set_local_tree_uuid(local_tree()->uuid);
  find.set_remote_tree_uuid(remote_uuid);
  find.set_limit(kFindLimit);
  find.set_is_list_sync(false);
  bool stored = false;
  // A row written here after this number is a change made while the pull
  // runs.
  const int64_t local_usn = yield_to_local ? LocalMaxUsn() : -1;
  // Page after page goes into the same parts of the copy's file: it keeps
  // them cached until the pull ends.
  const WideTreeCache wide(remote_uuid);
  // The local tree shows that the other tree's rows are read, and how many.
  struct Reading {
    explicit Reading(int32_t id) : tree_id(id) { TreeManager::GetInstance()->BeginRead(id); }
    ~Reading() { TreeManager::GetInstance()->EndRead(tree_id); }
    int32_t tree_id;
  } reading(local_tree()->id);
  // Each page is stored while the next one is asked for and read; pages are
  // stored one after the other in the order they came, and the first store
  // that fails ends the pull before the next page is stored.
  std::unique_ptr<PageStore> storing;
  std::unique_ptr<OsWorkerThread> store_thread;
  auto stored_before = [&]() -> err_t {
    if (!storing) return ERR_SUCCESS;
    if (store_thread) store_thread->Shutdown();
    store_thread.reset();
    const err_t r = storing->result();
    storing.reset();
    if (r == ERR_SUCCESS) {
      stored = true;
    } else {
      YT_LOGE("StoreFindResponse fail :  %s", ErrorString(r));
      error_ = r;
    }
    return r;
  };
  auto end = [&](err_t r) {
    const err_t before = stored_before();
    return r != ERR_SUCCESS ? r : before;
  };
  for (;;) {
    IssueRequestsOf<IssueFindRequest> set(kIssueRequestsTimeoutMs, GetIssueRequestsKernelAbort());
    std::vector<std::string> addresses;
    if (remote_ip_.empty()) {
      addresses = DeviceAddresses(remote_device_->id);
    } else {
      addresses.push_back(remote_ip_);
    }
    for (const std::string& ip : addresses) {
      IssueFindRequest* req = new IssueFindRequest(remote_device_->uuid, ip,
                                                   remote_device_->route_port, sync()->id,
                                                   remote_uuid);
      req->request().body() = find;
      req->request().body().set_since(since);
      set.Issue(req);
    }
    IssueFindRequest* answer = set.RecvNextResponse();
    if (answer == nullptr) {
      YT_LOGE("Recv Reponse timeout: %s", set.ToString().c_str());
      set.MarkNoResponse();
      error_ = ERR_TIMEOUT;
      return end(ERR_TIMEOUT);
    }
    if (answer->error() != ERR_SUCCESS) {
      error_ = answer->error();
      YT_LOGE("Find fail : %s", ErrorString(error_));
      return end(error_);
    }
    if (remote_ip_.empty()) remote_ip_ = answer->remote_ip();
    rc = stored_before();
    if (rc != ERR_SUCCESS) return rc;
    storing.reset(new PageStore(sync()->id, remote_uuid,
                                answer->response().body().mutable_remote_meta()));
    const MsgRemoteMeta& page = storing->page();
    const int stats = page.stats_size();
    TreeManager::GetInstance()->AddRowsRead(local_tree()->id, stats);
    rows_found_ += stats;
    const int64_t next = stats > 0 ? page.stats(stats - 1).usn() : since;
    store_thread.reset(new OsWorkerThread("FindStore", storing.get(), false));
    if (store_thread->Startup() != 0) {
      store_thread.reset();
      storing->Run();
    }
    if (stats == 0) break;
    // A page must move on: a peer that answers the same rows again (or
    // older ones) would keep this worker asking for ever.
    if (next <= since) {
      YT_LOGW("Find of tree(%s) does not advance (since %" PRId64 ", last %" PRId64 ")",
              remote_uuid.c_str(), since, next);
      break;
    }
    since = next;
    if (IsAborted() || IsTreePairAborted(local_tree()->id, remote_tree()->id)) {
      error_ = ERR_TASK_CANCELED;
      return end(error_);
    }
    if (gives_way_in_find_ && GivesWay()) {
      find_gave_way_ = true;
      break;
    }
    if (local_usn >= 0 && (LocalMaxUsn() > local_usn || unmoved_usn_ >= 0)) {
      YT_LOGI("Find of tree(%s) stops at %" PRId64 ": this tree changed meanwhile",
              remote_uuid.c_str(), since);
      pull_cut_short_ = true;
      cut_usn_ = unmoved_usn_ >= 0 ? std::min(unmoved_usn_, local_usn) : local_usn;
      break;
    }
  }
  rc = stored_before();
  if (rc != ERR_SUCCESS) return rc;
  if (stored) found_at_s_ = OsTimeInS();
  return ERR_SUCCESS;
}

void SyncWorkerUpdater::StoreLastFind() {
  if (found_at_s_ < 0) return;
  ContentValues v;
  v.PutInt64("last_find", found_at_s_);
  Selection sel("%s = ?", "uuid");
  sel.BindString(remote_tree()->uuid);
  GetContentResolver()->UpdateBySelection(TreeUri(), v, &sel);
  found_at_s_ = -1;
}

err_t SyncHanlder::HandleMessage(ZmqSocket* socket, const MsgHead&, void*) {
  int32_t local_id = body_.local_tree_id();
  int32_t remote_id = body_.remote_tree_id();
  YT_LOGI("Start Sync(%d, %d)", local_id, remote_id);
  bool refused = false;
  bool held_here = false;
  bool went_through = false;
  bool other_pulls = false;
  bool pulls_first = false;
  bool follows = false;
  bool soon = false;
  bool changes_refused = false;
  const int64_t began_ms = OsMonotonicMs();
  // A run that ends without reading or comparing (the device is away, the
  // pair is held) still answers the asks made before it began: the tree's
  // changes no longer say they wait for it.
  const int64_t asked = TreeManager::GetInstance()->BeginSyncRun(local_id);
  int64_t through_ms = -1;
  {
    SyncWorkerUpdater updater(local_id, remote_id, body_.is_manual());
    updater.Run();
    refused = updater.refused();
    held_here = updater.held_here();
    went_through = updater.went_through();
    other_pulls = updater.other_pulls();
    pulls_first = updater.pulls_first();
    follows = updater.follows();
    changes_refused = updater.changes_refused();
    soon = updater.had_pulls() || updater.unknown_there() || changes_refused;
    through_ms = updater.through_ms();
  }
  TreeManager::GetInstance()->EndSyncRun(local_id, asked);
  SyncRetry* retry = g_test_retry != nullptr ? g_test_retry : SyncRetry::GetInstance();
  // A sync that could not write into its folder is not tried again soon:
  // every try would fail alike until something changes. Nor one whose
  // folder's disk had no room for what came: the housekeeping syncs it
  // again once there is room.
  if (refused && (UnwritableTrees::Holds(local_id) || FullTrees::Holds(local_id))) {
    retry->Done(local_id, remote_id);
  } else if (refused) {
    // A sync refused after a long hold of the pair waits as long before
    // its next try, so that the other side's sync can end in between; one
    // that the other device's pull met waits past that pull's own next try.
    // The hold counts from the sync's last transfer that went through: the
    // other side's sync took the pair only after it (its data port held
    // the pair for that transfer), and a long pull that went through
    // before one refused PUT says nothing of how long that sync runs.
    int64_t held_ms = held_here ? 0 : OsMonotonicMs() - std::max(began_ms, through_ms);
    // One whose changes the other device's sync refused says nothing of how
    // long that sync holds the pair: it goes again soon, though not while
    // that device fetches from here (SyncRetry waits for that).
    if (changes_refused) held_ms = 0;
    if (other_pulls) held_ms = std::max<int64_t>(held_ms, SyncRetry::kYieldToPullMs);
    // One that follows the other device's sync waits past that sync's next
    // try only, however long it held the pair itself: the other sync does
    // not meet it again.
    if (follows) held_ms = SyncRetry::kYieldToPullMs;
    // A pull the other device's sync waits for goes again as soon as the
    // pair is free here (it is: as after a hold of the pair here).
    const bool own_hold = held_here;
    if (pulls_first) held_here = true;
    retry->Refused(local_id, remote_id, body_.is_manual(), held_here, held_here ? 0 : held_ms,
                   soon && !held_here, own_hold);
  } else if (went_through) {
    retry->Done(local_id, remote_id);
  }
  YT_LOGI("End Sync(%d, %d)", local_id, remote_id);
  SyncResponse reply;
  reply.body().set_local_tree_id(local_id);
  reply.body().set_remote_tree_id(remote_id);
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

void SyncHanlder::SetTransferServerForTest(ITransferServer* server) { g_test_transfer = server; }

void SyncHanlder::SetSyncRetryForTest(SyncRetry* retry) { g_test_retry = retry; }

Worker* NewSyncWorker() {
  SyncWorker* worker = new SyncWorker();
  worker->AddHandler(MC_SYNC_REQUEST, new SyncHanlder());
  return worker;
}

}  // namespace yt
