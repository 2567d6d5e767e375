/*
 * Accepts data-port connections for the event loop, limits how many stay open, and starts, tracks
 * and cancels outgoing transfer tasks. An accepted socket becomes a connection held in
 * connections_ until it finishes, runs late, is dropped to make room or is canceled. A task is
 * first recorded in created_, under a mutex, and enters tasks_ once its start step runs on the
 * loop. Calls that may come from other threads post their work to the loop, where connections_ and
 * tasks_ are changed. The pair functions record which address holds a pair of trees, so that GETs
 * can share a hold and a holder that kept another out must yield later.
 */
#include "kernel/transfer/transfer_server.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/transfer/tar_get_task.h"
#include "kernel/transfer/tar_put_task.h"
#include "kernel/transfer/transfer_connection.h"
#include "kernel/transfer/transfer_task.h"
#include "kernel/transfer/tree_agent.h"
#include "kernel/transfer/updown_task.h"

namespace yt {

namespace {

// Ends a task whose start never reached the loop, so its starter does not
// wait for ever. Owned by the posted start step; dropped with it.
class StartGuard {
 public:
  // The task is held as a bare pointer, so it has to stay alive until the start step has run or
  // been dropped.
  explicit StartGuard(TransferTask* task) : task_(task) {}
  ~StartGuard() {
    if (!ran_) {
      YT_LOGE("Transfer task %d could not be started", task_->task_id());
      task_->OnFinished(nullptr, ERR_LIBEVENT);
    }
  }
  void set_ran() { ran_ = true; }

 private:
  TransferTask* task_;
  bool ran_ = false;
};

// Successive accept failures rest for 100, 200, 400, 800, 1600 and then 2000 ms each; an accepted
// connection starts the row again.
constexpr int32_t kFirstAcceptPauseMs = 100;
constexpr int32_t kLastAcceptPauseMs = 2000;

// The connection cap that leaves room under the descriptor limit: each
// connection may hold its socket and one open file, and the rest of the
// process keeps a share of its own.
int32_t DescriptorBoundedCap(int32_t wanted) {
  // With a limit of 96, a quarter (24) is reserved and (96 - 24) / 2 gives 36 connections. From
  // 256 upwards the reserve stays at 64, so 1024 gives 480. The result is at least 1 even under a
  // tiny limit, unless the caller wanted fewer, and an unreadable or infinite limit leaves the
  // wanted number as it is.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  int64_t limit = static_cast<int64_t>(rl.rlim_cur);
  int64_t reserve = limit / 4 < 64 ? limit / 4 : 64;
  int64_t cap = (limit - reserve) / 2;
  if (cap < 1) cap = 1;
  return cap < wanted ? static_cast<int32_t>(cap) : wanted;
}

// Gives the IPv4 address in host order, or 0 for another family or a sockaddr too short to read.
// Peers without an IPv4 address therefore count as one address in MakeRoom.
uint32_t PeerAddress(const struct sockaddr* addr, int addr_len) {
  if (addr == nullptr || addr->sa_family != AF_INET ||
      addr_len < static_cast<int>(sizeof(sockaddr_in)))
    return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
}

// The inverse of PeerAddress for log lines; 0 prints as 0.0.0.0.
std::string AddressText(uint32_t addr) {
  struct in_addr a;
  a.s_addr = htonl(addr);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

}  // namespace

TransferServer2::TransferServer2() {}

// The listener belongs to the loop's event base and is freed by Shutdown on
// the loop thread; at process exit the base may already be gone.
TransferServer2::~TransferServer2() {}

// Only records the port and the agent; listening begins in Startup. The agent is used later from
// loop steps, so it must outlive them.
err_t TransferServer2::Initialize(int32_t data_port, ITreeAgent* agent, int32_t unused) {
  port_.store(data_port);
  agent_ = agent;
  return ERR_SUCCESS;
}

err_t TransferServer2::CleanUp() { return ERR_SUCCESS; }

// Runs when the loop takes the server in. The connection cap is worked out here from the limits
// and the descriptor limit of this moment. A check timer that fails to start is only logged, while
// a listener that fails makes the whole start fail.
int TransferServer2::Startup(ILibEventBase* base) {
  base_ = base;
  max_connections_ = DescriptorBoundedCap(limits_.max_connections);
  accept_pause_ms_ = 0;
  check_timer_.reset(new TimerEvent(this, true));
  resume_timer_.reset(new TimerEvent(this, false));
  if (check_timer_->Add(base_, limits_.check_interval_ms > 0 ? limits_.check_interval_ms : 1000) != 0)
    YT_LOGE("Data-port connection checks could not be started");
  return CreateListener(port_.load());
}

void TransferServer2::OnTimer(TimerEvent* timer) {
  if (timer == check_timer_.get()) {
    CheckConnections();
    return;
  }
  // The listener may have been freed or replaced during the pause, so the current one is looked up
  // here instead of being remembered by the timer.
  if (timer == resume_timer_.get() && listener_ != nullptr) evconnlistener_enable(listener_);
}

// A failed accept leaves the waiting connection in the kernel's queue, so the listener would
// report the same error again at once. Either descriptors are freed here or the listener is
// switched off for a while, which keeps the loop from spinning.
void TransferServer2::OnAcceptError(struct evconnlistener* listener, int err) {
  // Out of descriptors below the cap: the two oldest connections that have
  // not sent their head give their descriptors up (one for the socket, one
  // for the file it may open), and accepting goes on.
  if ((err == EMFILE || err == ENFILE) && DropOldestWithoutHead(false, 0)) {
    // The result is ignored: one dropped connection is already enough for accepting to go on.
    DropOldestWithoutHead(false, 0);
    return;
  }
  accept_pause_ms_ = accept_pause_ms_ == 0 ? kFirstAcceptPauseMs
                                           : (accept_pause_ms_ * 2 > kLastAcceptPauseMs
                                                  ? kLastAcceptPauseMs
                                                  : accept_pause_ms_ * 2);
  YT_LOGE("Data port cannot accept (%s); it rests for %d ms", strerror(err), accept_pause_ms_);
  evconnlistener_disable(listener);
  // Without a running timer nothing would switch the listener on again, so it is enabled right
  // away.
  if (resume_timer_ == nullptr || resume_timer_->Add(base_, accept_pause_ms_) != 0) {
    evconnlistener_enable(listener);
  }
}

// The entry leaves the map before Finish runs, so a RemoveConnection call made from there finds
// nothing and returns. The local shared pointer keeps the object alive until Finish is done.
void TransferServer2::DropConnection(int32_t id, err_t result) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  std::shared_ptr<TransferConnection> conn = it->second;
  connections_.erase(it);
  conn->Finish(conn->connection(), result);
}

// Tells whether a new connection from addr may stay, dropping one headless connection if a cap is
// reached. When the address is at its own cap, only a connection of that address may go, even if
// the server is full too, so a peer cannot push out others to exceed its share. A max_per_address
// of 0 or less switches that cap off.
bool TransferServer2::MakeRoom(uint32_t addr) {
  int32_t same = 0;
  for (auto& entry : connections_) same += entry.second->peer_address() == addr;
  bool address_full = limits_.max_per_address > 0 && same >= limits_.max_per_address;
  bool server_full = static_cast<int32_t>(connections_.size()) >= max_connections_;
  if (!address_full && !server_full) return true;
  return DropOldestWithoutHead(address_full, addr);
}

bool TransferServer2::DropOldestWithoutHead(bool only_addr, uint32_t addr) {
  // A connection that has not even sent its head is worth least; the
  // oldest of them goes (of the given address only when asked).
  std::shared_ptr<TransferConnection> victim;
  for (auto& entry : connections_) {
    TransferConnection* c = entry.second.get();
    if (!c->waiting_for_head() || (only_addr && c->peer_address() != addr)) continue;
    if (victim == nullptr || c->accepted_ms() < victim->accepted_ms()) victim = entry.second;
  }
  // Every candidate has sent its head and is being served, so nothing is dropped and the newcomer
  // is refused.
  if (victim == nullptr) return false;
  YT_LOGW("Data-port connection from %s without a head dropped to make room",
          AddressText(victim->peer_address()).c_str());
  DropConnection(victim->id(), ERR_LIBEVENT);
  return true;
}

// Late connections are collected first and dropped afterwards, because DropConnection erases from
// the map being walked. CheckProgress also moves each connection's progress window on, so it is
// called once per connection in a pass.
void TransferServer2::CheckConnections() {
  int64_t now = OsMonotonicMs();
  std::vector<std::pair<int32_t, const char*>> late;
  for (auto& entry : connections_) {
    TransferConnection* c = entry.second.get();
    const char* why = c->CheckProgress(now, limits_);
    if (why != nullptr) late.emplace_back(entry.first, why);
  }
  for (auto& item : late) {
    // Ending an earlier one may have removed this one too, so it is looked up again by id.
    auto it = connections_.find(item.first);
    if (it == connections_.end()) continue;
    YT_LOGW("Data-port connection from %s closed: %s",
            AddressText(it->second->peer_address()).c_str(), item.second);
    DropConnection(item.first, ERR_TIMEOUT);
  }
}

// The new listener is made before the old one is freed: if that fails, the old listener, port_ and
// listening_ stay as they were and the server keeps serving.
err_t TransferServer2::CreateListener(int32_t port) {
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  struct evconnlistener* listener =
      NewListenEvent(base_, this, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
  if (listener == nullptr) {
    YT_LOGE("Could not create a listener!");
    return ERR_LIBEVENT;
  }
  if (listener_ != nullptr) evconnlistener_free(listener_);
  listener_ = listener;
  port_.store(port);
  listening_.store(true);
  return ERR_SUCCESS;
}

// Waits for the loop to swap the listener, so the caller gets the real outcome. Before Startup
// there is no loop to ask and the call fails.
err_t TransferServer2::SetPort(int32_t port) {
  if (port < 1 || port > 65535) return ERR_INVALID_PORT;
  if (base_ == nullptr) return ERR_LIBEVENT;
  return base_->DispatchSync([this, port]() { return CreateListener(port); });
}

void TransferServer2::OnAccept(struct evconnlistener* listener, evutil_socket_t fd,
                               struct sockaddr* addr, int addr_len) {
  // A successful accept ends the back-off, even if the connection is then refused.
  accept_pause_ms_ = 0;
  uint32_t peer = PeerAddress(addr, addr_len);
  if (!MakeRoom(peer)) {
    // Refused at once: the peer sees the connection closed.
    YT_LOGW("Data-port connection from %s refused: %zu connections open",
            AddressText(peer).c_str(), connections_.size());
    close(fd);
    return;
  }
  // Buffer sizes only affect speed, so a failure is logged and the connection goes on.
  int size = TransferTask::kSocketBufferSize;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    YT_LOGE("Set socket recv buf length(256K) fail: %s", OsGetLastErr());
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
    YT_LOGE("Set socket send buf length(256K) fail: %s", OsGetLastErr());
  }
  struct event_base* eb = base_ != nullptr ? base_->GetEventBase() : nullptr;
  // From here on freeing the bufferevent closes fd; on the failure paths before that, fd has to be
  // closed by hand.
  struct bufferevent* bev =
      eb != nullptr ? bufferevent_socket_new(eb, fd, BEV_OPT_CLOSE_ON_FREE) : nullptr;
  if (bev == nullptr) {
    YT_LOGE("Error constructing bufferevent!");
    close(fd);
    return;
  }
  int32_t id = NextId();
  auto conn = std::make_shared<TransferConnection>(bev, id, this);
  conn->set_peer(peer, OsMonotonicMs());
  // The delegate is a bare pointer; the shared pointer stored in connections_ below is what keeps
  // the connection alive for the callbacks.
  SetBufferEventDelegate(bev, conn.get());
  // Reading pauses once this much input is waiting, which bounds the memory a fast sender can use.
  bufferevent_setwatermark(bev, EV_READ, 0, TransferTask::kReadHighWatermark);
  if (idle_timeout_s() > 0) {
    struct timeval tv = {idle_timeout_s(), 0};
    bufferevent_set_timeouts(bev, &tv, &tv);
  }
  bufferevent_enable(bev, EV_READ);
  connections_[id] = conn;
}

// The id comes from the same counter as connection ids. From this point CancelTask can reach the
// task, even before it is started.
void TransferServer2::RegisterTask(TransferTask* task) {
  task->set_task_id(NextId());
  MutexAuto lock(&created_mutex_);
  created_[task->task_id()] = task;
}

void TransferServer2::ForgetTask(int32_t id) {
  MutexAuto lock(&created_mutex_);
  created_.erase(id);
}

// Creates and registers the task without connecting; StartTask does that. The other three Create
// functions work the same way with their own task class.
IGetTask* TransferServer2::CreateGetTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                         const std::string& unused_kind,
                                         const std::string& remote_tree_uuid,
                                         const std::string& uri) {
  auto* task = new TarGetTask2(monitor, this, local_tree_id, remote_tree_uuid, uri);
  RegisterTask(task);
  return task;
}

IDownloadTask* TransferServer2::CreateDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                                   const std::string& unused_kind,
                                                   const std::string& remote_tree_uuid,
                                                   const std::string& uri) {
  auto* task = new DownloadTask2(monitor, this, local_tree_id, remote_tree_uuid, uri);
  RegisterTask(task);
  return task;
}

IPutTask* TransferServer2::CreatePutTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                         const std::string& unused_kind,
                                         const std::string& remote_tree_uuid,
                                         const std::string& uri) {
  auto* task = new TarPutTask2(monitor, this, local_tree_id, remote_tree_uuid, uri);
  RegisterTask(task);
  return task;
}

IUploadTask* TransferServer2::CreateUploadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                               const std::string& unused_kind,
                                               const std::string& remote_tree_uuid,
                                               const std::string& uri) {
  auto* task = new UploadTask2(monitor, this, local_tree_id, remote_tree_uuid, uri);
  RegisterTask(task);
  return task;
}

// Returns success even when the task cannot run: the failure is reported through OnFinished, which
// may then be called on the caller's thread before this returns.
err_t TransferServer2::StartTask(TransferTask* task) {
  if (base_ == nullptr) {
    YT_LOGE("Transfer server not started, task %d not run", task->task_id());
    task->OnFinished(nullptr, ERR_LIBEVENT);
    return ERR_SUCCESS;
  }
  // Shared, so that all copies of the posted step use one ran_ flag and the guard acts only when
  // the last copy goes.
  auto guard = std::make_shared<StartGuard>(task);
  base_->DispatchAsync([this, task, guard]() {
    // Set before the start, since StartOnLoop may itself finish the task and the guard must not
    // finish it a second time.
    guard->set_ran();
    StartOnLoop(task);
  });
  return ERR_SUCCESS;
}

void TransferServer2::StartOnLoop(TransferTask* task) {
  // Catches a cancel that came before this step, when the task was not yet in tasks_ for the
  // cancel step to find.
  if (task->cancel_requested()) {
    task->OnFinished(nullptr, ERR_TASK_CANCELED);
    return;
  }
  tasks_[task->task_id()] = task;
  task->Connect();
}

// Works in two ways, because the task may or may not have started. The flag stops one whose start
// step is still to run, and the posted step ends one already in tasks_. An unknown id is no error.
// The mutex is held during RequestCancel so that ForgetTask cannot remove the entry meanwhile.
err_t TransferServer2::CancelTask(int32_t task_id) {
  {
    MutexAuto lock(&created_mutex_);
    auto it = created_.find(task_id);
    if (it != created_.end()) it->second->RequestCancel();
  }
  if (base_ == nullptr) return ERR_SUCCESS;
  base_->DispatchAsync([this, task_id]() {
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return;
    TransferTask* task = it->second;
    tasks_.erase(it);
    task->OnFinished(task->connection(), ERR_TASK_CANCELED);
  });
  return ERR_SUCCESS;
}

// Ends the tasks and connections that have the tree on either side. Matches are taken out of the
// maps first and finished after the walk, since finishing may call RemoveTask or RemoveConnection
// and upset the iterators.
err_t TransferServer2::CancelTree(int32_t tree_id) {
  if (base_ == nullptr) return ERR_SUCCESS;
  base_->DispatchAsync([this, tree_id]() {
    std::vector<TransferTask*> ended;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      TransferTask* task = it->second;
      bool match = task->local_tree_id() == tree_id;
      if (!match && agent_ != nullptr && !task->remote_tree_uuid().empty()) {
        match = agent_->GetTreeId(task->remote_tree_uuid()) == tree_id;
      }
      if (match) {
        ended.push_back(task);
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    for (TransferTask* task : ended) task->OnFinished(task->connection(), ERR_TASK_CANCELED);
    std::vector<std::shared_ptr<TransferConnection>> closed;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second->server_tree_id() == tree_id || it->second->client_tree_id() == tree_id) {
        closed.push_back(it->second);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& conn : closed) conn->Finish(conn->connection(), ERR_TASK_CANCELED);
  });
  return ERR_SUCCESS;
}

// The maps are swapped out before anything is finished, so removal calls made meanwhile find them
// empty and cannot disturb these loops. Runs on the loop thread, as it frees the listener and the
// timers.
int TransferServer2::Shutdown(ILibEventBase* base) {
  std::unordered_map<int32_t, std::shared_ptr<TransferConnection>> connections;
  connections.swap(connections_);
  for (auto& entry : connections) entry.second->Finish(entry.second->connection(), ERR_TASK_CANCELED);
  connections.clear();
  std::unordered_map<int32_t, TransferTask*> tasks;
  tasks.swap(tasks_);
  for (auto& entry : tasks) entry.second->OnFinished(entry.second->connection(), ERR_TASK_CANCELED);
  if (listener_ != nullptr) {
    evconnlistener_free(listener_);
    listener_ = nullptr;
  }
  listening_.store(false);
  check_timer_.reset();
  resume_timer_.reset();
  return ERR_SUCCESS;
}

// False only while addr is the one that must yield this pair. If A holds the pair when B is
// refused, A is turned away until kPairYieldSeconds after that refusal, while B or a third address
// may take it. The key is ordered: (1, 2) and (2, 1) are separate pairs.
bool TransferServer2::MayTakePair(int32_t local, int32_t remote, uint32_t addr, int64_t now_ms) {
  auto it = pairs_.find(std::make_pair(local, remote));
  if (it == pairs_.end()) return true;
  const PairUse& use = it->second;
  return !(use.yield_until_ms > now_ms && use.yields == addr);
}

// Lets a GET share a hold that GETs from the same address already have. kTakeLock means there is
// nothing to share and the caller must try for the lock itself, as when a PUT holds the pair;
// kFull means the shared hold has reached max_gets_per_pair.
TransferServer2::GetJoin TransferServer2::JoinGetHold(int32_t local, int32_t remote,
                                                     uint32_t addr) {
  auto it = pairs_.find(std::make_pair(local, remote));
  if (it == pairs_.end() || !it->second.held || it->second.holder != addr ||
      !it->second.gets_only) {
    return GetJoin::kTakeLock;
  }
  if (it->second.holds >= limits_.max_gets_per_pair) return GetJoin::kFull;
  ++it->second.holds;
  return GetJoin::kJoined;
}

// Called once the lock has been won, so the count starts at 1. Another address getting its turn
// settles the debt, and the yield ends.
void TransferServer2::PairTaken(int32_t local, int32_t remote, uint32_t addr, bool get) {
  PairUse& use = pairs_[std::make_pair(local, remote)];
  use.holder = addr;
  use.held = true;
  use.holds = 1;
  use.gets_only = get;
  if (use.yields != addr) use.yield_until_ms = 0;
}

// Marks the present holder as the one to yield next time. A holder refused by its own hold owes
// nothing, and each further refusal of another address moves the end of the yield later.
void TransferServer2::PairRefused(int32_t local, int32_t remote, uint32_t addr, int64_t now_ms) {
  auto it = pairs_.find(std::make_pair(local, remote));
  if (it == pairs_.end() || !it->second.held || it->second.holder == addr) return;
  it->second.yields = it->second.holder;
  it->second.yield_until_ms = now_ms + kPairYieldSeconds * 1000;
}

// True tells the caller to give the tree lock back. With three GETs sharing a hold, the first two
// releases return false and the third returns true.
bool TransferServer2::PairReleased(int32_t local, int32_t remote, uint32_t addr) {
  auto it = pairs_.find(std::make_pair(local, remote));
  // Not recorded as held (never expected): the lock the caller took goes.
  if (it == pairs_.end() || !it->second.held || it->second.holder != addr) return true;
  if (--it->second.holds > 0) return false;
  it->second.held = false;
  it->second.holds = 0;
  // A record with a yield is kept after the release, because MayTakePair needs it when the former
  // holder comes back.
  if (it->second.yield_until_ms == 0) pairs_.erase(it);
  return true;
}

void TransferServer2::RemoveConnection(int32_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // The connection may be the caller: keep it alive until the caller returns.
  std::shared_ptr<TransferConnection> keep = it->second;
  connections_.erase(it);
  // The empty step exists only for its captured pointer, which is let go when the loop drops the
  // step.
  base_->DispatchAsync([keep]() {});
}

// Does nothing for an id already taken out, as after CancelTask or CancelTree.
void TransferServer2::RemoveTask(int32_t id) { tasks_.erase(id); }

// The one server of the process, built on the first call.
ITransferServer* GetTransferServer() {
  static TransferServer2 server;
  return &server;
}

}  // namespace yt
