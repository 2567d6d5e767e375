#include "kernel/worker/router.h"

#include <zmq.h>

#include <cerrno>

#include "kernel/rows/account_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"

namespace yt {

const char kInnerFronter[] = "inproc://inner_fronter";
const char kOuterBackend[] = "inproc://outer_backend";
const char kInnerBackend[] = "inproc://inner_backend";
const char kSyncBackend[] = "inproc://sync_backend";
const char kRefreshBackend[] = "inproc://refresh_backend";

namespace {

// ZeroMQ takes a TCP port modulo 65536 without complaint; a port outside the
// range would open the route somewhere nobody expects it.
bool IsValidPort(int32_t port) { return port > 0 && port <= 65535; }

const char kRouterExit[] = "inproc://exit";

// A request between devices is [identity, empty, head, body]; a message of
// more frames is dropped whole here, so one message can never make the
// router buffer without bound on a worker's behalf.
constexpr int kMaxForwardFrames = 8;

// A request read off a fronter by the router itself: the class reads it the
// way a reply is read (version, code, level, body).
class RefreshRequestIn
    : public BodyMessage<Response, MsgRefreshRequest, MC_REFRESH_REQUEST> {};
class SyncRequestIn : public BodyMessage<Response, MsgSyncRequest, MC_SYNC_REQUEST> {};

// The bytes a frame of size bytes took on the wire: a flags byte and a
// length of one byte, or of eight past 255.
int64_t WireBytes(size_t size) {
  return static_cast<int64_t>(size) + (size > 255 ? 9 : 2);
}

// The rest of one message, read whole before any of it is passed on: a
// message goes on to one receiver with all its frames, or not at all, and
// never leaves a message begun on the socket it goes to.
class WholeMessage {
 public:
  // Reads every frame left of the message that comes next on from. False
  // when it is to be dropped: a frame could not be read, or it has more than
  // kMaxForwardFrames (it is then read to its end, and nothing of it kept).
  // note_peer: the first frame is a TCP peer's identity, whose address is
  // noted for the handlers. The address is read from the first frame that
  // carries the connection's properties: an identity frame made by the
  // router after a poll has none.
  // guard: told which connection brought the message and how many bytes of
  // it were taken (a TCP peer's only; the identity frame, made by the
  // router, came on no wire), whether it is passed on or dropped.
  bool Read(ZmqSocket* from, bool note_peer = false, RouteGuard* guard = nullptr) {
    int fd = -1;
    int64_t wire = 0;
    bool whole = true;
    bool more = true;
    for (int n = 1; more; n++) {
      std::unique_ptr<ZmqMsg> frame(new ZmqMsg());
      if (frame->RecvFrom(from) != ERR_SUCCESS) {
        // Nothing is left to read of it on a socket that fails.
        whole = false;
        break;
      }
      more = frame->HasMore();
      if (guard != nullptr) {
        if (fd < 0) fd = zmq_msg_get(frame->Raw(), ZMQ_SRCFD);
        if (n > 1) wire += WireBytes(frame->Size());
      }
      if (note_peer) {
        if (n == 1) identity_.assign(static_cast<const char*>(frame->Data()), frame->Size());
        const char* address = zmq_msg_gets(frame->Raw(), "Peer-Address");
        if (address != nullptr) {
          NotePeerAddress(identity_, address);
          note_peer = false;
        }
      }
      if (n > kMaxForwardFrames) {
        if (whole) YT_LOGW("Message of more than %d frames dropped", kMaxForwardFrames);
        whole = false;
        frames_.clear();
      }
      if (whole) frames_.push_back(std::move(frame));
    }
    if (guard != nullptr && fd >= 0) guard->NoteRequest(fd, wire, OsMonotonicMs());
    if (!whole) frames_.clear();
    return whole;
  }

  // Sends the frames read on to, the last one ending the message (which the
  // caller may have begun with an envelope).
  void SendTo(ZmqSocket* to) {
    for (size_t i = 0; i < frames_.size(); i++) {
      frames_[i]->SendTo(to, i + 1 < frames_.size() ? ZMQ_SNDMORE : 0);
    }
    frames_.clear();
  }

 private:
  std::vector<std::unique_ptr<ZmqMsg>> frames_;
  std::string identity_;
};

// Reads and drops the rest of a message whose last frame read was last.
void Drop(ZmqSocket* socket, ZmqIdentify* last) {
  if (!last->HasMore()) return;
  ZmqMsg frame;
  if (frame.RecvFrom(socket) != ERR_SUCCESS) return;
  DiscardMoreFrames(socket, &frame);
}

class RouteStartupHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return nullptr; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead&, void* arg) override {
    err_t ret = static_cast<Router*>(arg)->RouteStartup();
    if (ret != ERR_SUCCESS) return ret;
    RouteStartupResponse reply;
    return reply.SendTo(socket);
  }
};

class RouteShutdownHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return nullptr; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead&, void* arg) override {
    static_cast<Router*>(arg)->RouteShutdown();
    RouteShutdownResponse reply;
    return reply.SendTo(socket);
  }
};

class SetRoutePortHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead&, void* arg) override {
    int32_t port = body_.new_port();
    if (port <= 0 || port > 65535) return ERR_INVALID_PORT;
    if (port != Config::GetRoutePort()) {
      Router* router = static_cast<Router*>(arg);
      // A closed route has nothing to move: the port is only saved, and the
      // next route start-up opens it.
      err_t ret = router->IsRouteOpen() ? router->SetRoutePort(port) : ERR_SUCCESS;
      if (ret != ERR_SUCCESS) return ret;
      ret = SaveRoutePort(port);
      if (ret != ERR_SUCCESS) return ret;
    }
    // Recorded before the answer, so the waiting caller already reads it.
    Config::SetRoutePort(port);
    SetRoutePortResponse reply;
    return reply.SendTo(socket);
  }

 private:
  MsgSetRoutePortRequest body_;
};

}  // namespace

Router::Router()
    : OsThread("Router"),
      context_(GetZmqContext()),
      inner_fronter_(context_, ZmqSocket::ROUTER, 0),
      inner_pull_fronter_(context_, ZmqSocket::PULL, 0),
      sync_fronter_(context_, ZmqSocket::PULL, 0),
      refresh_fronter_(context_, ZmqSocket::PULL, 0),
      outer_backend_(context_, ZmqSocket::ROUTER, 0),
      inner_backend_(context_, ZmqSocket::ROUTER, 0),
      sync_backend_(context_, ZmqSocket::ROUTER, 0),
      refresh_backend_(context_, ZmqSocket::ROUTER, 0),
      exit_socket_(context_, ZmqSocket::SUB, 0),
      command_socket_(context_, ZmqSocket::ROUTER, 0) {
  command_handlers_[MC_ROUTE_STARTUP_REQUEST] = new RouteStartupHandler();
  command_handlers_[MC_ROUTE_SHUTDOWN_REQUEST] = new RouteShutdownHandler();
  command_handlers_[MC_SET_ROUTE_PORT_REQUEST] = new SetRoutePortHandler();
}

Router::~Router() {
  for (auto& h : command_handlers_) delete h.second;
}

err_t Router::Startup() {
  Bind();
  if (OsThread::Startup() != 0) {
    YT_LOGE("Start thread fail");
    return ERR_OS_THREAD;
  }
  return ERR_SUCCESS;
}

err_t Router::Bind() {
  err_t ret = RouteStartup();
  if (ret != ERR_SUCCESS) YT_LOGE("RouteStartup fail : %s", ErrorString(ret));
  outer_backend_.Bind(kOuterBackend);
  inner_fronter_.Bind(kInnerFronter);
  inner_pull_fronter_.Bind(kInnerPullFronter);
  inner_backend_.Bind(kInnerBackend);
  sync_fronter_.Bind(kSyncFronter);
  sync_backend_.Bind(kSyncBackend);
  refresh_fronter_.Bind(kRefreshFronter);
  refresh_backend_.Bind(kRefreshBackend);
  command_socket_.Bind(kRouterCmd);
  exit_socket_.Connect(kRouterExit);
  return ERR_SUCCESS;
}

err_t Router::Shutdown() {
  OsThread::Shutdown();
  return ERR_SUCCESS;
}

err_t Router::OpenRoute(int32_t port) {
  std::unique_ptr<ZmqSocket> fronter(new ZmqSocket(context_, ZmqSocket::ROUTER, 0));
  err_t ret = fronter->SetMaxMsgSize(RouteGuard::kMaxRouteFrameSize);
  if (ret != ERR_SUCCESS) return ret;
  std::string endpoint;
  StringFormat(&endpoint, "tcp://*:%d", port);
  ret = fronter->Bind(endpoint);
  if (ret != ERR_SUCCESS) return ret;
  route_guard_.reset();
  outer_fronter_ = std::move(fronter);
  route_guard_.reset(new RouteGuard(context_, outer_fronter_.get(), port));
  return ERR_SUCCESS;
}

err_t Router::RouteStartup() {
  if (outer_fronter_ != nullptr) return ERR_SUCCESS;
  int32_t port = Config::GetRoutePort();
  if (!IsValidPort(port)) {
    YT_LOGE("Bind outer_fronter(port %d) fail : %s", port, ErrorString(ERR_INVALID_PORT));
    return ERR_INVALID_PORT;
  }
  err_t ret = OpenRoute(port);
  if (ret == ERR_ADDRESS_IN_USE) {
    port = OsGetRandomTcpPort();
    if (port == -1) {
      YT_LOGE("OsGetRandomTcpPort() fail : %s", OsGetLastErr());
      return ERR_OS_SOCKET;
    }
    ret = OpenRoute(port);
  }
  if (ret != ERR_SUCCESS) {
    // Nothing is installed: the next start-up binds afresh.
    YT_LOGE("Bind outer_fronter(port %d) fail : %s", port, ErrorString(ret));
    return ret;
  }
  if (port != Config::GetRoutePort()) {
    ret = SaveRoutePort(port);
    if (ret != ERR_SUCCESS) {
      YT_LOGE("SaveRoutePort() fail.");
      return ret;
    }
    Config::SetRoutePort(port);
  }
  return ERR_SUCCESS;
}

err_t Router::RouteShutdown() {
  route_guard_.reset();
  outer_fronter_.reset();
  return ERR_SUCCESS;
}

err_t Router::SetRoutePort(int32_t port) {
  if (!IsValidPort(port)) {
    YT_LOGE("Set New OuterFronter Port(%d) fail : %s", port, ErrorString(ERR_INVALID_PORT));
    return ERR_INVALID_PORT;
  }
  err_t ret = OpenRoute(port);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Set New OuterFronter Port(%d) fail : %s", port, ErrorString(ret));
    return ret;
  }
  return ERR_SUCCESS;
}

void Router::MergeSyncRequest(SyncStatus* status, const MsgSyncRequest& request) {
  auto it = status->remotes.find(request.remote_tree_id());
  if (it == status->remotes.end()) {
    status->remotes[request.remote_tree_id()] = request.is_manual();
  } else {
    it->second = it->second || request.is_manual();
  }
}

std::shared_ptr<ZmqIdentify> Router::Pop(ReadyList* list) {
  std::shared_ptr<ZmqIdentify> worker = list->back();
  list->pop_back();
  return worker;
}

std::string Router::Key(ZmqIdentify* worker) {
  return std::string(static_cast<const char*>(worker->Identity()->Data()),
                     worker->Identity()->Size());
}

int Router::Run() {
  enum {
    SYNC_BACKEND, REFRESH_BACKEND, OUTER_BACKEND, INNER_BACKEND, SYNC_FRONTER,
    REFRESH_FRONTER, OUTER_FRONTER, INNER_FRONTER, EXIT, COMMAND, INNER_PULL, MONITOR,
    ARRIVALS, COUNT
  };
  ZmqSocket* sockets[COUNT] = {&sync_backend_,   &refresh_backend_, &outer_backend_,
                               &inner_backend_,  &sync_fronter_,    &refresh_fronter_,
                               nullptr,          &inner_fronter_,   &exit_socket_,
                               &command_socket_, &inner_pull_fronter_, nullptr, nullptr};
  for (;;) {
    sockets[OUTER_FRONTER] = outer_fronter_.get();
    zmq_pollitem_t items[COUNT];
    for (int i = 0; i < COUNT; i++) {
      items[i] = {nullptr, -1, ZMQ_POLLIN, 0};
      if (sockets[i] != nullptr) items[i].socket = sockets[i]->GetHandle();
      if (items[i].socket == nullptr) items[i].events = 0;
    }
    if (outer_ready_.empty()) items[OUTER_FRONTER].events = 0;
    if (inner_ready_.empty()) {
      items[INNER_FRONTER].events = 0;
      items[INNER_PULL].events = 0;
    }
    long timeout = -1;
    if (route_guard_ != nullptr && route_guard_->MonitorHandle() != nullptr) {
      items[MONITOR] = {route_guard_->MonitorHandle(), -1, ZMQ_POLLIN, 0};
      timeout = RouteGuard::GetLimits().check_interval_ms;
    }
    if (route_guard_ != nullptr && route_guard_->ArrivalsHandle() >= 0) {
      items[ARRIVALS] = {nullptr, route_guard_->ArrivalsHandle(), ZMQ_POLLIN, 0};
    }
    const int polled = zmq_poll(items, COUNT, timeout);
    if (route_guard_ != nullptr) {
      const int64_t now = OsMonotonicMs();
      route_guard_->HandleEvents(now);
      if ((items[ARRIVALS].revents & ZMQ_POLLIN) != 0) route_guard_->HandleArrivals();
      if (now - last_check_ms_ >= RouteGuard::GetLimits().check_interval_ms) {
        route_guard_->Check(now);
        last_check_ms_ = now;
      }
    }
    if (polled <= 0) continue;
    auto ready = [&](int i) { return (items[i].revents & ZMQ_POLLIN) != 0; };
    if (ready(SYNC_BACKEND)) HandleSyncBackend();
    if (ready(REFRESH_BACKEND)) HandleRefreshBackend();
    if (ready(OUTER_BACKEND)) HandleOuterBackend();
    if (ready(INNER_BACKEND)) HandleInnerBackend();
    if (ready(SYNC_FRONTER)) HandleSyncFronter();
    if (ready(REFRESH_FRONTER)) HandleRefreshFronter();
    // Outer readiness was polled only while an outer worker was idle, and
    // the backends above only add idle workers.
    if (ready(OUTER_FRONTER) && outer_fronter_ != nullptr) HandleOuterFronter();
    if (ready(EXIT)) return 0;
    if (ready(COMMAND)) HandleCommand();
    if (ready(INNER_FRONTER)) {
      HandleInnerFronter();
    } else if (ready(INNER_PULL)) {
      HandleInnerPullFronter();
    }
  }
}

void Router::HandleCommand() {
  RequestDispatcher dispatcher(&command_handlers_, true);
  dispatcher.RecvAndHandle(&command_socket_, this);
}

void Router::HandleOuterFronter() {
  if (outer_ready_.empty()) return;
  // The worker is taken only for a whole request.
  WholeMessage request;
  if (!request.Read(outer_fronter_.get(), true, route_guard_.get())) return;
  std::shared_ptr<ZmqIdentify> worker = Pop(&outer_ready_);
  worker->SendTo(&outer_backend_, ZMQ_SNDMORE);
  request.SendTo(&outer_backend_);
}

void Router::HandleInnerFronter() {
  if (inner_ready_.empty()) return;
  WholeMessage request;
  if (!request.Read(&inner_fronter_)) return;
  std::shared_ptr<ZmqIdentify> worker = Pop(&inner_ready_);
  worker->SendTo(&inner_backend_, ZMQ_SNDMORE);
  request.SendTo(&inner_backend_);
}

void Router::HandleInnerPullFronter() {
  if (inner_ready_.empty()) return;
  WholeMessage request;
  if (!request.Read(&inner_pull_fronter_)) return;
  std::shared_ptr<ZmqIdentify> worker = Pop(&inner_ready_);
  worker->SendTo(&inner_backend_, ZMQ_SNDMORE);
  ZmqIdentify none;
  none.SendTo(&inner_backend_, ZMQ_SNDMORE);
  request.SendTo(&inner_backend_);
}

bool Router::RecvWorkerReply(ZmqSocket* backend, std::shared_ptr<ZmqIdentify>* worker,
                             ZmqIdentify* requester) {
  worker->reset(new ZmqIdentify());
  if ((*worker)->RecvFrom(backend) != ERR_SUCCESS) {
    Drop(backend, worker->get());
    return false;
  }
  if (!(*worker)->HasMore()) {
    YT_LOGW("Worker message without content");
    return false;
  }
  if (requester->RecvFrom(backend) != ERR_SUCCESS) {
    Drop(backend, requester);
    return false;
  }
  return true;
}

void Router::HandleOuterBackend() {
  std::shared_ptr<ZmqIdentify> worker;
  ZmqIdentify requester;
  bool ok = RecvWorkerReply(&outer_backend_, &worker, &requester);
  if (worker->Identity()->Size() > 0) outer_ready_.push_back(worker);
  if (!ok || requester.IsReadyMsg()) return;
  if (!requester.HasMore()) {
    // Reading on would take the next reply's frames.
    YT_LOGW("Worker reply without content");
    return;
  }
  if (outer_fronter_ == nullptr) {
    // The route was shut down meanwhile: the reply has nowhere to go.
    Drop(&outer_backend_, &requester);
    return;
  }
  WholeMessage reply;
  if (!reply.Read(&outer_backend_)) return;
  requester.SendTo(outer_fronter_.get(), ZMQ_SNDMORE);
  reply.SendTo(outer_fronter_.get());
}

void Router::HandleInnerBackend() {
  std::shared_ptr<ZmqIdentify> worker;
  ZmqIdentify requester;
  bool ok = RecvWorkerReply(&inner_backend_, &worker, &requester);
  if (worker->Identity()->Size() > 0) inner_ready_.push_back(worker);
  if (!ok || requester.IsReadyMsg()) return;
  if (!requester.HasMore()) {
    YT_LOGW("Worker reply without content");
    return;
  }
  if (requester.Identity()->Size() == 0) {
    // A posted request: nobody waits for its reply.
    Drop(&inner_backend_, &requester);
    return;
  }
  WholeMessage reply;
  if (!reply.Read(&inner_backend_)) return;
  requester.SendTo(&inner_fronter_, ZMQ_SNDMORE);
  reply.SendTo(&inner_fronter_);
}

void Router::HandTo(ZmqSocket* backend, ZmqIdentify* worker, Message* request) {
  worker->SendTo(backend, ZMQ_SNDMORE);
  ZmqIdentify none;
  none.SendTo(backend, ZMQ_SNDMORE);
  request->SendTo(backend);
}

void Router::HandRefresh(ZmqIdentify* worker, int32_t tree_id) {
  RefreshRequest request;
  request.body().set_tree_id(tree_id);
  // Sending consumes the identity frame: take the key first.
  refresh_running_[Key(worker)] = tree_id;
  HandTo(&refresh_backend_, worker, &request);
  refresh_status_[tree_id] = RUNNING;
}

void Router::HandSync(ZmqIdentify* worker, int32_t local, int32_t remote, bool manual) {
  SyncRequest request;
  request.body().set_local_tree_id(local);
  request.body().set_remote_tree_id(remote);
  request.body().set_is_manual(manual);
  sync_running_[Key(worker)] = std::make_pair(local, remote);
  HandTo(&sync_backend_, worker, &request);
}

void Router::HandleRefreshFronter() {
  RefreshRequestIn request;
  if (request.RecvFromPlain(&refresh_fronter_) != ERR_SUCCESS) return;
  int32_t tree_id = request.body().tree_id();
  auto it = refresh_status_.find(tree_id);
  if (it != refresh_status_.end() && it->second != IDLE) {
    // Running or already wanted again: one more run covers every repeat.
    it->second = WANTED;
    return;
  }
  if (refresh_ready_.empty()) {
    refresh_status_[tree_id] = WANTED;
    pending_refresh_.push_back(tree_id);
    return;
  }
  std::shared_ptr<ZmqIdentify> worker = Pop(&refresh_ready_);
  HandRefresh(worker.get(), tree_id);
}

void Router::HandleRefreshBackend() {
  std::shared_ptr<ZmqIdentify> worker;
  ZmqIdentify requester;
  if (!RecvWorkerReply(&refresh_backend_, &worker, &requester)) {
    if (worker->Identity()->Size() == 0) return;
  } else if (!requester.IsReadyMsg()) {
    RefreshResponse reply;
    err_t ret = requester.HasMore() ? reply.RecvFromPlain(&refresh_backend_) : ERR_INVALID_MESSAGE;
    if (ret != ERR_SUCCESS) YT_LOGW("Refresh reply unreadable : %s", ErrorString(ret));
  }
  // The tree the worker ran is known here, whatever its reply said.
  auto running = refresh_running_.find(Key(worker.get()));
  if (running != refresh_running_.end()) {
    int32_t tree_id = running->second;
    refresh_running_.erase(running);
    int32_t& status = refresh_status_[tree_id];
    if (status == WANTED) {
      HandRefresh(worker.get(), tree_id);
      return;
    }
    status = IDLE;
  }
  if (pending_refresh_.empty()) {
    refresh_ready_.push_back(worker);
    return;
  }
  int32_t tree_id = pending_refresh_.back();
  pending_refresh_.pop_back();
  HandRefresh(worker.get(), tree_id);
}

void Router::HandleSyncFronter() {
  SyncRequestIn request;
  if (request.RecvFromPlain(&sync_fronter_) != ERR_SUCCESS) return;
  const MsgSyncRequest& body = request.body();
  auto it = sync_status_.find(body.local_tree_id());
  if (it != sync_status_.end() && it->second->state != IDLE) {
    it->second->state = WANTED;
    MergeSyncRequest(it->second.get(), body);
    return;
  }
  std::shared_ptr<SyncStatus> status(new SyncStatus());
  sync_status_[body.local_tree_id()] = status;
  if (sync_ready_.empty()) {
    status->state = WANTED;
    MergeSyncRequest(status.get(), body);
    pending_sync_.push_back(body);
    return;
  }
  std::shared_ptr<ZmqIdentify> worker = Pop(&sync_ready_);
  status->state = RUNNING;
  HandSync(worker.get(), body.local_tree_id(), body.remote_tree_id(), body.is_manual());
}

bool Router::HandPendingSync(const std::shared_ptr<ZmqIdentify>& worker) {
  if (pending_sync_.empty()) return false;
  MsgSyncRequest request = pending_sync_.back();
  pending_sync_.pop_back();
  bool manual = request.is_manual();
  std::shared_ptr<SyncStatus>& status = sync_status_[request.local_tree_id()];
  if (status == nullptr) status.reset(new SyncStatus());
  auto it = status->remotes.find(request.remote_tree_id());
  if (it != status->remotes.end()) {
    manual = it->second;
    status->remotes.erase(it);
  }
  status->state = status->remotes.empty() ? RUNNING : WANTED;
  HandSync(worker.get(), request.local_tree_id(), request.remote_tree_id(), manual);
  return true;
}

void Router::HandleSyncBackend() {
  std::shared_ptr<ZmqIdentify> worker;
  ZmqIdentify requester;
  if (!RecvWorkerReply(&sync_backend_, &worker, &requester)) {
    if (worker->Identity()->Size() == 0) return;
  } else if (!requester.IsReadyMsg()) {
    SyncResponse reply;
    err_t ret = requester.HasMore() ? reply.RecvFromPlain(&sync_backend_) : ERR_INVALID_MESSAGE;
    if (ret != ERR_SUCCESS) YT_LOGW("Sync reply unreadable : %s", ErrorString(ret));
  }
  auto running = sync_running_.find(Key(worker.get()));
  if (running != sync_running_.end()) {
    int32_t local = running->second.first;
    sync_running_.erase(running);
    std::shared_ptr<SyncStatus>& status = sync_status_[local];
    if (status == nullptr) status.reset(new SyncStatus());
    if (status->state == WANTED && !status->remotes.empty()) {
      // The same worker keeps the local tree until every remote tree asked
      // for meanwhile has had its run.
      auto first = status->remotes.begin();
      int32_t remote = first->first;
      bool manual = first->second;
      status->remotes.erase(first);
      if (status->remotes.empty()) status->state = RUNNING;
      HandSync(worker.get(), local, remote, manual);
      return;
    }
    status->state = IDLE;
  }
  if (!HandPendingSync(worker)) sync_ready_.push_back(worker);
}

}  // namespace yt
