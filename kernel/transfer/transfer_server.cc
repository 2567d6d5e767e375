#include "kernel/transfer/transfer_server.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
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

}  // namespace

TransferServer2::TransferServer2() {}

// The listener belongs to the loop's event base and is freed by Shutdown on
// the loop thread; at process exit the base may already be gone.
TransferServer2::~TransferServer2() {}

err_t TransferServer2::Initialize(int32_t data_port, ITreeAgent* agent, int32_t unused) {
  port_.store(data_port);
  agent_ = agent;
  return ERR_SUCCESS;
}

err_t TransferServer2::CleanUp() { return ERR_SUCCESS; }

int TransferServer2::Startup(ILibEventBase* base) {
  base_ = base;
  return CreateListener(port_.load());
}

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
  return ERR_SUCCESS;
}

err_t TransferServer2::SetPort(int32_t port) {
  if (port < 1 || port > 65535) return ERR_INVALID_PORT;
  if (base_ == nullptr) return ERR_LIBEVENT;
  return base_->DispatchSync([this, port]() { return CreateListener(port); });
}

void TransferServer2::OnAccept(struct evconnlistener* listener, evutil_socket_t fd,
                               struct sockaddr* addr, int addr_len) {
  int size = TransferTask::kSocketBufferSize;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    YT_LOGE("Set socket recv buf length(256K) fail: %s", OsGetLastErr());
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
    YT_LOGE("Set socket send buf length(256K) fail: %s", OsGetLastErr());
  }
  struct event_base* eb = base_ != nullptr ? base_->GetEventBase() : nullptr;
  struct bufferevent* bev =
      eb != nullptr ? bufferevent_socket_new(eb, fd, BEV_OPT_CLOSE_ON_FREE) : nullptr;
  if (bev == nullptr) {
    YT_LOGE("Error constructing bufferevent!");
    close(fd);
    return;
  }
  int32_t id = NextId();
  auto conn = std::make_shared<TransferConnection>(bev, id, this);
  SetBufferEventDelegate(bev, conn.get());
  bufferevent_setwatermark(bev, EV_READ, 0, TransferTask::kReadHighWatermark);
  if (idle_timeout_s() > 0) {
    struct timeval tv = {idle_timeout_s(), 0};
    bufferevent_set_timeouts(bev, &tv, &tv);
  }
  bufferevent_enable(bev, EV_READ);
  connections_[id] = conn;
}

void TransferServer2::RegisterTask(TransferTask* task) {
  task->set_task_id(NextId());
  MutexAuto lock(&created_mutex_);
  created_[task->task_id()] = task;
}

void TransferServer2::ForgetTask(int32_t id) {
  MutexAuto lock(&created_mutex_);
  created_.erase(id);
}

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

err_t TransferServer2::StartTask(TransferTask* task) {
  if (base_ == nullptr) {
    YT_LOGE("Transfer server not started, task %d not run", task->task_id());
    task->OnFinished(nullptr, ERR_LIBEVENT);
    return ERR_SUCCESS;
  }
  auto guard = std::make_shared<StartGuard>(task);
  base_->DispatchAsync([this, task, guard]() {
    guard->set_ran();
    StartOnLoop(task);
  });
  return ERR_SUCCESS;
}

void TransferServer2::StartOnLoop(TransferTask* task) {
  if (task->cancel_requested()) {
    task->OnFinished(nullptr, ERR_TASK_CANCELED);
    return;
  }
  tasks_[task->task_id()] = task;
  task->Connect();
}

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
  return ERR_SUCCESS;
}

void TransferServer2::RemoveConnection(int32_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // The connection may be the caller: keep it alive until the caller returns.
  std::shared_ptr<TransferConnection> keep = it->second;
  connections_.erase(it);
  base_->DispatchAsync([keep]() {});
}

void TransferServer2::RemoveTask(int32_t id) { tasks_.erase(id); }

ITransferServer* GetTransferServer() {
  static TransferServer2 server;
  return &server;
}

}  // namespace yt
