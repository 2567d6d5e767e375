#include "kernel/monitor/monitor.h"

#include "kernel/monitor/report_request.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_time.h"
#include "kernel/sync/placed_files.h"
#include "kernel/values/tree_path.h"

namespace yt {

const char kMonitorListenerEndpoint[] = "inproc://monitor_listener";
const char kInnerPullFronterEndpoint[] = "inproc://inner_pull_fronter";
const char kExitEndpoint[] = "inproc://exit";

int32_t FsEventKindToReportType(int32_t kind) {
  switch (kind) {
    case FS_EVENT_CREATED: return ET_CREATE;
    case FS_EVENT_ATTRIB: return ET_ATTRIB;
    case FS_EVENT_MODIFIED: return ET_MODIFY;
    case FS_EVENT_DELETED: return ET_DELETE;
    case FS_EVENT_MOVED_FROM: return ET_MOVE_FROM;
    case FS_EVENT_MOVED_TO: return ET_MOVE_TO;
    default: return 0;
  }
}

namespace {

// True when a message can be queued on the socket without waiting: a PUSH
// socket blocks while its peer is missing or not reading, and neither the
// notification thread nor the monitor thread may hang on that.
bool CanSend(ZmqSocket* socket) {
  zmq_pollitem_t item = {socket->GetHandle(), 0, ZMQ_POLLOUT, 0};
  return zmq_poll(&item, 1, 0) == 1 && (item.revents & ZMQ_POLLOUT) != 0;
}

bool HasInput(ZmqSocket* socket) {
  zmq_pollitem_t item = {socket->GetHandle(), 0, ZMQ_POLLIN, 0};
  return zmq_poll(&item, 1, 0) == 1 && (item.revents & ZMQ_POLLIN) != 0;
}

// A high-water mark; set before the socket binds or connects.
void SetQueueBound(ZmqSocket* socket, int option, int32_t bound) {
  int value = bound;
  if (zmq_setsockopt(socket->GetHandle(), option, &value, sizeof value) != 0) {
    YT_LOGW("Set the report queue bound fail : %s", zmq_strerror(zmq_errno()));
  }
}

// The bound is one of events; a report carries up to kReportBatch.
int32_t ReportsInBound(int32_t events) {
  int32_t reports = events / Reporter::kReportBatch;
  return reports > 0 ? reports : 1;
}

}  // namespace

// ---- reporter -----------------------------------------------------------------

Reporter::~Reporter() {
  Flush();
  delete push_;
}

void Reporter::Connect() {
  if (push_ != nullptr) return;
  ZmqContext* ctx = GetZmqContext();
  if (ctx == nullptr) {
    YT_LOGE("Reporter connect fail : no messaging context");
    return;
  }
  push_ = new ZmqSocket(ctx, ZmqSocket::PUSH, 0);
  SetQueueBound(push_, ZMQ_SNDHWM, ReportsInBound(queue_bound_));
  push_->Connect(kMonitorListenerEndpoint);
}

int32_t Reporter::ReportEvent(const std::string& tree_root, const FsReportEvent& event) {
  size_t n = tree_root.size() - (IsRootPath(tree_root) ? 1 : 0);
  std::string relative = event.path.size() > n ? event.path.substr(n) : std::string();
  if (IsIgnoredTopLevelPath(relative)) return 0;
  int32_t type = FsEventKindToReportType(event.kind);
  if (type == 0) {
    YT_LOGW("Drop an event of unknown kind %d on %s", event.kind, event.path.c_str());
    return 0;
  }
  if (push_ == nullptr) {
    YT_LOGE("Drop the event on %s : reporter not connected", event.path.c_str());
    return 0;
  }
  if (pending_ != nullptr && pending_root_ != tree_root) Flush();
  if (pending_ == nullptr) {
    pending_.reset(new MonitorReportEventRequest());
    pending_->GetMsg()->set_tree_root(tree_root);
    pending_root_ = tree_root;
  }
  MsgReportEvent* e = pending_->GetMsg()->add_events();
  e->set_path(event.path);
  e->set_type(static_cast<MsgReportEventType>(type));
  if (pending_->msg().events_size() >= kReportBatch) Flush();
  return 0;
}

void Reporter::Flush() {
  if (pending_ == nullptr || push_ == nullptr) return;
  std::unique_ptr<MonitorReportEventRequest> report = std::move(pending_);
  if (!CanSend(push_)) {
    // The changes are lost here; the monitor thread has the tree read
    // again once the burst is over.
    if (!dropping_) {
      dropping_ = true;
      YT_LOGW("Monitor is %d events behind: drop %d events of %s", queue_bound_,
              report->msg().events_size(), pending_root_.c_str());
    }
    std::lock_guard<std::mutex> hold(lost_mu_);
    lost_roots_.insert(pending_root_);
    return;
  }
  dropping_ = false;
  report->SendTo(push_);
}

std::set<std::string> Reporter::TakeLostRoots() {
  std::set<std::string> out;
  std::lock_guard<std::mutex> hold(lost_mu_);
  out.swap(lost_roots_);
  return out;
}

int32_t Reporter::RefreshAll() {
  if (issuer_ == nullptr) {
    YT_LOGW("RefreshAll: nobody to ask for a refresh");
    return 0;
  }
  err_t ret = issuer_->IssueRefreshAll();
  if (ret != ERR_SUCCESS) YT_LOGW("IssueRefreshAll fail : %s", ErrorString(ret));
  return 0;
}

void Reporter::RootWatchEnded(const std::string& tree_root) {
  if (monitor_ != nullptr) monitor_->SetRootGone(tree_root, true);
}

// ---- monitor --------------------------------------------------------------------

Monitor* Monitor::GetInstance() {
  static Monitor monitor(GetFsMonitor());
  return &monitor;
}

Monitor::Monitor(IFsMonitor* fs_monitor) : OsThread("Monitor"), fs_monitor_(fs_monitor) {}

Monitor::~Monitor() {
  if (started_) {
    YT_LOGE("Monitor destroyed while running");
    return;
  }
  delete listener_;
  delete pusher_;
  delete exit_;
  delete reporter_;
}

err_t Monitor::Startup() {
  std::lock_guard<std::mutex> hold(mu_);
  if (started_) return ERR_SUCCESS;
  ZmqContext* ctx = GetZmqContext();
  if (ctx == nullptr) {
    YT_LOGE("Startup monitor fail : no messaging context");
    return ERR_ZMQ;
  }
  // Bind and connect failures are logged by the sockets; the thread runs
  // regardless and simply hears nothing.
  if (listener_ == nullptr) {
    listener_ = new ZmqSocket(ctx, ZmqSocket::PULL, 0);
    SetQueueBound(listener_, ZMQ_RCVHWM, ReportsInBound(queue_bound_));
    listener_->Bind(kMonitorListenerEndpoint);
  }
  if (pusher_ == nullptr) {
    pusher_ = new ZmqSocket(ctx, ZmqSocket::PUSH, 0);
    pusher_->Connect(kInnerPullFronterEndpoint);
  }
  if (exit_ == nullptr) {
    exit_ = new ZmqSocket(ctx, ZmqSocket::SUB, 0);
    exit_->Connect(kExitEndpoint);
  }
  if (reporter_ == nullptr) {
    reporter_ = new Reporter(issuer_, queue_bound_);
    reporter_->set_monitor(this);
    reporter_->Connect();
  }
  if (fs_monitor_->Startup(reporter_) != 0) {
    YT_LOGE("Startup fs_monitor fail.");
    return ERR_OS_THREAD;
  }
  if (OsThread::Startup() != 0) {
    YT_LOGE("Startup thread fail.");
    fs_monitor_->Shutdown();
    return ERR_OS_THREAD;
  }
  started_ = true;
  return ERR_SUCCESS;
}

void Monitor::Shutdown() {
  std::lock_guard<std::mutex> hold(mu_);
  if (!started_) return;
  fs_monitor_->Shutdown();
  OsThread::Shutdown();
  // Unbinding now, not when the closed socket is reaped, frees the endpoint
  // for a start-up that follows at once.
  zmq_unbind(listener_->GetHandle(), kMonitorListenerEndpoint);
  delete listener_;
  delete exit_;
  delete pusher_;
  delete reporter_;
  listener_ = exit_ = pusher_ = nullptr;
  reporter_ = nullptr;
  events_.clear();
  lost_roots_.clear();
  {
    std::lock_guard<std::mutex> gone(gone_mu_);
    gone_roots_.clear();
  }
  UpdateChanges([](std::map<std::string, Changes>* changes) { changes->clear(); });
  started_ = false;
}

err_t Monitor::AddWatchDir(const std::string& tree_root) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!started_) {
    YT_LOGE("Monitor has not startup.");
    return ERR_NOT_STARTUP;
  }
  return fs_monitor_->AddWatchDir(tree_root) != 0 ? ERR_MONITOR : ERR_SUCCESS;
}

err_t Monitor::DelWatchDir(const std::string& tree_root) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!started_) {
    YT_LOGI("Monitor has not startup.");
    return ERR_NOT_STARTUP;
  }
  return fs_monitor_->DelWatchDir(tree_root) != 0 ? ERR_MONITOR : ERR_SUCCESS;
}

int32_t Monitor::UnwatchedFolders(const std::string& tree_root) {
  // Without the life-cycle lock, which a watch being started holds for its
  // whole walk: the watcher answers under its own lock, 0 once stopped.
  return fs_monitor_->UnwatchedFolders(tree_root);
}

void Monitor::SetRootGone(const std::string& tree_root, bool gone) {
  std::lock_guard<std::mutex> hold(gone_mu_);
  if (gone) {
    gone_roots_.insert(tree_root);
  } else {
    gone_roots_.erase(tree_root);
  }
}

bool Monitor::IsRootGone(const std::string& tree_root) {
  std::lock_guard<std::mutex> hold(gone_mu_);
  return gone_roots_.count(tree_root) != 0;
}

bool Monitor::HasChangesOf(const std::string& tree_root) {
  std::lock_guard<std::mutex> hold(changes_mu_);
  return changes_.count(tree_root) != 0;
}

void Monitor::ReportHandled(const std::string& tree_root) {
  UpdateChanges([&](std::map<std::string, Changes>* changes) {
    auto it = changes->find(tree_root);
    if (it != changes->end() && it->second.handed > 0) --it->second.handed;
  });
}

void Monitor::UpdateChanges(const std::function<void(std::map<std::string, Changes>*)>& change) {
  std::vector<std::pair<std::string, bool>> turned;
  ChangesHook hook;
  {
    std::lock_guard<std::mutex> hold(changes_mu_);
    std::set<std::string> before;
    for (const auto& c : changes_) before.insert(c.first);
    change(&changes_);
    for (auto it = changes_.begin(); it != changes_.end();) {
      if (!it->second.holding && it->second.handed == 0) {
        it = changes_.erase(it);
        continue;
      }
      if (before.erase(it->first) == 0) turned.emplace_back(it->first, true);
      ++it;
    }
    for (const std::string& root : before) turned.emplace_back(root, false);
    hook = changes_hook_;
  }
  if (!hook) return;
  for (const auto& t : turned) hook(t.first, t.second);
}

void Monitor::NoteHolding() {
  std::set<std::string> roots;
  for (const auto& root : events_) {
    if (!root.second.empty()) roots.insert(root.first);
  }
  UpdateChanges([&](std::map<std::string, Changes>* changes) {
    for (auto& c : *changes) c.second.holding = false;
    for (const std::string& root : roots) (*changes)[root].holding = true;
  });
}

void Monitor::RetryGoneRoots() {
  std::set<std::string> roots;
  {
    std::lock_guard<std::mutex> hold(gone_mu_);
    roots = gone_roots_;
  }
  if (issuer_ == nullptr) return;
  for (const std::string& root : roots) {
    err_t ret = issuer_->IssueRefreshOfRoot(root);
    if (ret != ERR_SUCCESS) YT_LOGW("IssueRefresh(%s) fail : %s", root.c_str(), ErrorString(ret));
  }
}

int Monitor::Run() {
  int64_t deadline = -1;
  int64_t retry = OsMonotonicMs() + kGoneRetryMs;
  for (;;) {
    zmq_pollitem_t items[2];
    items[0].socket = exit_->GetHandle();
    items[1].socket = listener_->GetHandle();
    for (zmq_pollitem_t& item : items) {
      item.fd = 0;
      item.events = ZMQ_POLLIN;
      item.revents = 0;
    }
    // Never asleep for long: roots that went are tried again meanwhile.
    int64_t wake = deadline >= 0 && deadline < retry ? deadline : retry;
    int64_t left = wake - OsMonotonicMs();
    long timeout = left > 0 ? static_cast<long>(left) : 0;
    if (zmq_poll(items, 2, timeout) < 0) {
      if (zmq_errno() == ETERM) {
        YT_LOGE("Monitor ends : messaging context terminated");
        return 0;
      }
      continue;
    }
    if (items[0].revents & ZMQ_POLLIN) return 0;
    if (items[1].revents & ZMQ_POLLIN) {
      int64_t now = OsMonotonicMs();
      ReceiveEvents(now);
      if (deadline < 0) deadline = now + kFlushDelayMs;
    }
    int64_t now = OsMonotonicMs();
    if (deadline >= 0 && now > deadline) {
      deadline = Flush(now) ? now + kFlushDelayMs : -1;
    }
    if (now >= retry) {
      RetryGoneRoots();
      retry = now + kGoneRetryMs;
    }
  }
}

void Monitor::ReceiveEvents(int64_t now_ms) {
  MonitorReportEventRequest request;
  request.RecvFrom(listener_);
  AddEvents(request.msg(), now_ms);
}

void Monitor::AddEvents(const MsgMonitorReportEventRequest& report, int64_t now_ms) {
  for (const MsgReportEvent& e : report.events()) {
    MonitorEntry& entry = events_[report.tree_root()][e.path()];
    // A path that arrived (made, or moved in) is read in full, a folder with
    // everything below it. A write or a change of attributes that follows
    // must not turn that into a read of the path alone: the files of a
    // folder moved in and then touched would never get rows.
    bool arrived = entry.type == ET_MOVE_TO || entry.type == ET_CREATE;
    bool touched = e.type() == ET_ATTRIB || (e.type() == ET_MODIFY && entry.type == ET_MOVE_TO);
    if (!(arrived && touched)) entry.type = e.type();
    if (e.type() == ET_CREATE || e.type() == ET_MODIFY) entry.time = now_ms;
  }
  // The tree says its changes are under way from the first one seen, not
  // only once they are flushed to the workers.
  NoteHolding();
}

bool Monitor::TakeDue(int64_t now_ms, std::vector<MsgMonitorReportEventRequest>* reports) {
  bool held = false;
  PlacedFiles* placed = PlacedFiles::Get();
  for (auto& root : events_) {
    MsgMonitorReportEventRequest report;
    report.set_tree_root(root.first);
    // Read beneath the root, never through a link, as the workers read it.
    std::unique_ptr<OsBeneathScope> scope;
    const size_t n = root.first.size() - (IsRootPath(root.first) ? 1 : 0);
    for (auto it = root.second.begin(); it != root.second.end();) {
      const MonitorEntry& entry = it->second;
      if ((entry.type == ET_CREATE || entry.type == ET_MODIFY) && now_ms - entry.time <= kQuietMs) {
        held = true;
        ++it;
        continue;
      }
      if (entry.type != ET_DELETE && entry.type != ET_MOVE_FROM && it->first.size() > n &&
          it->first.compare(0, n, root.first, 0, n) == 0 && placed->Noted(it->first)) {
        // A file a pull or a push placed, still exactly as its row was
        // written: a worker reading it would find nothing to change. Only
        // a noted path is read here: most placed files carry no note.
        if (!scope) scope.reset(new OsBeneathScope(root.first));
        OsFileStat st;
        if (OsStatBeneath(root.first, it->first.substr(n), &st) == 0 &&
            placed->Unchanged(it->first, st)) {
          it = root.second.erase(it);
          continue;
        }
      }
      MsgReportEvent* e = report.add_events();
      e->set_path(it->first);
      e->set_type(static_cast<MsgReportEventType>(entry.type));
      it = root.second.erase(it);
    }
    if (report.events_size() > 0) reports->push_back(std::move(report));
  }
  return held;
}

bool Monitor::TakeLostTrees(const std::set<std::string>& lost, bool input_pending,
                            std::vector<std::string>* refresh) {
  lost_roots_.insert(lost.begin(), lost.end());
  if (lost_roots_.empty()) return false;
  if (input_pending) return true;
  for (auto it = lost_roots_.begin(); it != lost_roots_.end();) {
    auto events = events_.find(*it);
    if (events != events_.end() && !events->second.empty()) {
      ++it;  // still being written to
      continue;
    }
    refresh->push_back(*it);
    it = lost_roots_.erase(it);
  }
  return !lost_roots_.empty();
}

bool Monitor::Flush(int64_t now_ms) {
  std::vector<MsgMonitorReportEventRequest> reports;
  bool held = TakeDue(now_ms, &reports);
  for (MsgMonitorReportEventRequest& r : reports) {
    if (!CanSend(pusher_)) {
      // The router is busy or gone: keep the events for the next flush
      // rather than wait here, where the exit message would go unheard.
      AddEvents(r, now_ms);
      held = true;
      continue;
    }
    // Counted before it is sent: the worker may handle it at once.
    const std::string root = r.tree_root();
    UpdateChanges([&](std::map<std::string, Changes>* changes) { ++(*changes)[root].handed; });
    MonitorReportEventRequest request;
    request.GetMsg()->Swap(&r);
    if (request.SendTo(pusher_) != ERR_SUCCESS) ReportHandled(root);
  }
  NoteHolding();
  std::vector<std::string> refresh;
  if (TakeLostTrees(reporter_->TakeLostRoots(), HasInput(listener_), &refresh)) held = true;
  for (const std::string& root : refresh) {
    YT_LOGW("Changes of %s were lost: read the tree again", root.c_str());
    if (issuer_ == nullptr) continue;
    err_t ret = issuer_->IssueRefreshOfRoot(root);
    if (ret != ERR_SUCCESS) YT_LOGW("IssueRefresh(%s) fail : %s", root.c_str(), ErrorString(ret));
  }
  return held;
}

}  // namespace yt
