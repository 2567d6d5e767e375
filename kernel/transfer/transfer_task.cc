/*
 * Drives one client request over a libevent bufferevent. Start hands the task to the server;
 * Connect then resolves the host, and OnDnsEvent opens the connection. The connect event sends the
 * head through OnWrite, later write callbacks and deferred steps send the body in paced portions,
 * and OnRead or an end of stream parses the reply. write_state_ and read_state_ record how far
 * each direction has come. The endings meet in OnFinished, which stores result_ and signals the
 * event Wait blocks on.
 */
#include "kernel/transfer/transfer_task.h"

#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/transfer/transfer_server.h"

namespace yt {

// Neither output is touched unless the whole uri is accepted.
bool SplitTransferUri(const std::string& uri, std::string* host, int32_t* port) {
  static const char kScheme[] = "tcp://";
  if (uri.compare(0, sizeof(kScheme) - 1, kScheme) != 0) return false;
  std::string rest = uri.substr(sizeof(kScheme) - 1);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) return false;
  std::string port_text = rest.substr(colon + 1);
  // Five digits keep value at 99999 or less, so the sum below cannot overflow. Leading zeros
  // count: "00080" gives 80, "000080" is refused.
  if (port_text.size() > 5) return false;
  int32_t value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *host = rest.substr(0, colon);
  *port = value;
  return true;
}

// A deferred step of the request body. The task owns it; the loop holds only
// a weak reference, so a step whose task is gone does nothing.
class TransferTask::AsyncWrite {
 public:
  explicit AsyncWrite(TransferTask* task) : task_(task) {}
  void Run() {
    TransferTask* task = task_;
    // The reset has to precede OnWrite, which queues a further step only while pending_write_ is
    // null.
    task->pending_write_.reset();  // destroys this object
    if (task->bev_ != nullptr) task->OnWrite(task->bev_);
  }

 private:
  TransferTask* task_;
};

TransferTask::TransferTask(TransferServer2* server, const std::string& uri, int32_t local_tree_id,
                           const std::string& remote_tree_uuid)
    : uri_(uri), server_(server), local_tree_id_(local_tree_id),
      remote_tree_uuid_(remote_tree_uuid) {
  finished_event_.Initialize(false);
}

TransferTask::~TransferTask() {
  if (server_ != nullptr) server_->ForgetTask(task_id_);
  dns_.reset();
  // Still set only if the task goes away without OnFinished having freed the connection.
  if (bev_ != nullptr) bufferevent_free(bev_);
  finished_event_.CleanUp();
}

ITreeAgent* TransferTask::tree_agent() const {
  return server_ != nullptr ? server_->GetTreeAgent() : nullptr;
}

err_t TransferTask::Run() {
  err_t r = Start();
  // After a failed Start nothing would signal the event, so Wait is skipped.
  return r != ERR_SUCCESS ? r : Wait();
}

err_t TransferTask::Start() {
  if (server_ == nullptr) return ERR_GENERAL;
  server_->StartTask(this);
  return ERR_SUCCESS;
}

err_t TransferTask::Wait() {
  finished_event_.Wait();
  return result_;
}

void TransferTask::Connect() {
  std::string host;
  int32_t port = 0;
  if (!SplitTransferUri(uri_, &host, &port)) {
    YT_LOGE("Invalid transfer uri: %s", uri_.c_str());
    Fail(ERR_LIBEVENT);
    return;
  }
  struct evutil_addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  dns_.reset(new DnsEvent(this, host, std::to_string(port), &hints));
  // A numeric host answers before Resolve returns.
  dns_->Resolve(server_->GetEventBase());
}

// Owns addrs and frees it on every path. Only the first address is tried; the others are no
// fallback.
void TransferTask::OnDnsEvent(int result, struct evutil_addrinfo* addrs) {
  if (finished()) {
    if (addrs != nullptr) evutil_freeaddrinfo(addrs);
    return;
  }
  if (result != 0 || addrs == nullptr) {
    YT_LOGE("Got an error on the connection: %s\n", evutil_gai_strerror(result));
    if (addrs != nullptr) evutil_freeaddrinfo(addrs);
    Fail(ERR_LIBEVENT);
    return;
  }
  bufferevent* bev = NewConnectingBufferEvent(server_->GetEventBase(), this, addrs->ai_addr,
                                              static_cast<int>(addrs->ai_addrlen));
  evutil_freeaddrinfo(addrs);
  if (bev == nullptr) {
    YT_LOGE("Error constructing bufferevent!");
    Fail(ERR_LIBEVENT);
    return;
  }
  bev_ = bev;
  // Reading pauses while 131072 bytes lie unparsed, so a slow reply parser holds the peer back
  // instead of growing the buffer.
  bufferevent_setwatermark(bev_, EV_READ, 0, kReadHighWatermark);
  // The write callback comes once the output has drained to 32768 bytes, so the body is refilled
  // before the socket runs dry.
  bufferevent_setwatermark(bev_, EV_WRITE, kWriteLowWatermark, 0);
  // Until the request is sent the peer has nothing to say: only a stalled
  // write counts.
  SetIdleTimeouts(false);
}

// A null read timeout switches that direction off, while the write timeout applies in both modes.
// A limit of zero or less sets no timeouts.
void TransferTask::SetIdleTimeouts(bool reading) {
  int32_t seconds = server_->idle_timeout_s();
  if (bev_ == nullptr || seconds <= 0) return;
  struct timeval tv = {seconds, 0};
  bufferevent_set_timeouts(bev_, reading ? &tv : nullptr, &tv);
}

void TransferTask::Fail(err_t result) {
  read_state_ = 3;
  if (write_state_ != 2) write_state_ = 3;
  // Leave the server first: the starter may run on as soon as OnFinished signals.
  server_->RemoveTask(task_id_);
  OnFinished(bev_, result);
}

void TransferTask::OnFinished(bufferevent* bev, err_t result) {
  if (finished_.exchange(true)) return;
  // Drops the only lasting reference, so a step still queued on the loop finds its weak pointer
  // expired.
  pending_write_.reset();
  dns_.reset();
  if (bev_ != nullptr) {
    bufferevent_free(bev_);
    bev_ = nullptr;
  }
  // Any status but 200 is a refusal, whatever the body said.
  if (result == ERR_SUCCESS && reply_head_.state == 2 && reply_head_.status != 200) {
    result = ERR_HTTP_RETURN;
  }
  result_ = result;
  // Wait reads result_ once woken, so it must be stored before this.
  finished_event_.Signal();
}

void TransferTask::WriteRequest(bufferevent* bev) {
  if (write_state_ == 0) {
    write_state_ = 1;
    WriteRequestHead(bev);
  } else if (write_state_ == 1) {
    // Several small steps to a turn, up to the pacing mark.
    evbuffer* out = bufferevent_get_output(bev);
    err_t rc;
    for (int steps = 1;; ++steps) {
      rc = WriteRequestBody(bev);
      if (rc != ERR_AGAIN) break;
      // Checked after the step, so the output can pass the mark by one step: 65000 bytes plus a
      // step of 10000 stops at 75000. The state stays 1 and OnWrite arranges the next turn.
      if (steps >= kStepsPerTurn || evbuffer_get_length(out) >= kPaceLimit) return;
    }
    write_state_ = rc == ERR_SUCCESS ? 2 : 3;
    // With the mark at 0 the write callback waits for an empty output, which is what OnWrite needs
    // before the half-close.
    bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
    if (write_state_ == 2) SetIdleTimeouts(true);
  }
}

void TransferTask::OnWrite(bufferevent* bev) {
  if (bev == nullptr) bev = bev_;
  if (bev == nullptr || finished()) return;
  if (write_state_ == 0 || write_state_ == 1) WriteRequest(bev);
  switch (write_state_) {
    case 3:
      Fail(ERR_LIBEVENT);
      return;
    case 2:
      if (!send_closed_ && evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
        // The half-close ends the request body for the peer.
        send_closed_ = true;
        ShutdownSocket(bufferevent_getfd(bev), "w");
      }
      return;
    case 1:
      // At most one step is queued at a time. With 40000 bytes waiting, a step goes on without a
      // write callback; at 65536 none is queued and the drain to the low mark resumes the body.
      // Deferring lets the loop serve other events in between.
      if (pending_write_ == nullptr &&
          evbuffer_get_length(bufferevent_get_output(bev)) < kPaceLimit) {
        pending_write_ = std::make_shared<AsyncWrite>(this);
        std::weak_ptr<AsyncWrite> weak = pending_write_;
        server_->GetEventBase()->DispatchAsync([weak]() {
          // The locked pointer keeps the step alive until Run returns, even though Run resets
          // pending_write_.
          std::shared_ptr<AsyncWrite> step = weak.lock();
          if (step != nullptr) step->Run();
        });
      }
      return;
    default:
      return;
  }
}

void TransferTask::OnRead(bufferevent* bev) {
  if (finished()) return;
  // Loops because one callback may bring the head and the body together, and bytes already
  // buffered might cause no further callback.
  while (read_state_ != 2 && read_state_ != 3) {
    if (read_state_ == 0) {
      err_t rc = reply_head_.Parse(bev);
      if (rc == ERR_AGAIN) return;
      if (rc == ERR_SUCCESS) {
        CreateResponseBodyParser(reply_head_.status);
        read_state_ = body_parser_ != nullptr ? 1 : 3;
      } else {
        read_state_ = 3;
      }
    } else {
      err_t rc = body_parser_->Parse(bev);
      if (rc == ERR_AGAIN) return;
      read_state_ = rc == ERR_SUCCESS ? 2 : 3;
    }
  }
  // A reply that ends early finishes the task even while the request body is still being sent.
  server_->RemoveTask(task_id_);
  OnFinished(bev, read_state_ == 2 ? ERR_SUCCESS : ERR_GENERAL);
}

void TransferTask::OnEvent(bufferevent* bev, short events) {
  if (finished()) return;
  if (events & BEV_EVENT_CONNECTED) {
    YT_LOGI("connect success.");
    int fd = bufferevent_getfd(bev);
    int size = kSocketBufferSize;
    // A refused buffer size is only logged; the transfer goes on with the system's own.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
      YT_LOGE("Set socket recv buf length(256K) fail: %s", OsGetLastErr());
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
      YT_LOGE("Set socket send buf length(256K) fail: %s", OsGetLastErr());
    }
    OnWrite(bev);
    return;
  }
  if ((events & BEV_EVENT_EOF) && (events & BEV_EVENT_READING)) {
    YT_LOGI("Connection read end has been closed.\n");
    if (read_state_ == 0) {
      if (reply_head_.ParseEof(bev) == ERR_SUCCESS) {
        CreateResponseBodyParser(reply_head_.status);
        read_state_ = body_parser_ != nullptr ? 1 : 3;
      } else {
        read_state_ = 3;
      }
    }
    // Not an else branch: the head may just have been completed above, and its body must then be
    // settled by this same event.
    if (read_state_ == 1) read_state_ = body_parser_->ParseEof(bev) == ERR_SUCCESS ? 2 : 3;
    server_->RemoveTask(task_id_);
    OnFinished(bev, read_state_ == 2 ? ERR_SUCCESS : ERR_LIBEVENT);
    return;
  }
  if ((events & BEV_EVENT_EOF) && (events & BEV_EVENT_WRITING)) {
    YT_LOGI("Connection write end has been closed.\n");
    write_state_ = 3;
    server_->RemoveTask(task_id_);
    OnFinished(bev, ERR_LIBEVENT);
    return;
  }
  if (events & BEV_EVENT_ERROR) {
    YT_LOGE("Got an error on the connection: %s\n", strerror(errno));
    Fail(ERR_LIBEVENT);
    return;
  }
  if (events & BEV_EVENT_TIMEOUT) {
    YT_LOGE("Timeouton the connection");
    Fail(ERR_LIBEVENT);
  }
}

}  // namespace yt
