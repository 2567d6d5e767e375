#include "kernel/runtime/zmq_wrapper.h"

#include <arpa/inet.h>
#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <cstring>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"

namespace yt {

const char kReadyMsg[] = "READY_MSG";

namespace {

ZmqContext* g_context = nullptr;

// A frame's bytes pass from the sending thread to the receiving one through
// the messaging library's own queues, which ThreadSanitizer does not see (the
// library is not built with it): each send and receive is told to it as the
// hand-over it is, so the reader of a frame is not taken for racing with its
// writer.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void HandOver(zmq_msg_t* msg) { __tsan_release(zmq_msg_data(msg)); }
void TakeOver(zmq_msg_t* msg) { __tsan_acquire(zmq_msg_data(msg)); }
#else
void HandOver(zmq_msg_t*) {}
void TakeOver(zmq_msg_t*) {}
#endif

const char* ZmqErrorText() { return zmq_strerror(zmq_errno()); }

bool IsTcpEndpoint(const char* endpoint) {
  return endpoint != nullptr && strncmp(endpoint, "tcp://", 6) == 0;
}

}  // namespace

ZmqContext::ZmqContext() : ctx_(zmq_ctx_new()) {
  if (ctx_ == nullptr) YT_LOGE("zmq_ctx_new() fail : %s", ZmqErrorText());
}

ZmqContext::~ZmqContext() {
  if (ctx_ != nullptr) zmq_ctx_destroy(ctx_);
}

void InitZmqContext() {
  if (g_context != nullptr) return;
  g_context = new ZmqContext();
  if (g_context->GetHandle() != nullptr &&
      zmq_ctx_set(g_context->GetHandle(), ZMQ_IO_THREADS, 4) != 0) {
    YT_LOGE("zmq_ctx_set(ZMQ_IO_THREADS) fail : %s", ZmqErrorText());
  }
}

ZmqContext* GetZmqContext() { return g_context; }

void CleanUpZmqContext() {
  if (g_context == nullptr) return;
  delete g_context;
  g_context = nullptr;
}

ZmqSocket::ZmqSocket(ZmqContext* context, int kind, int linger_ms) : socket_(nullptr) {
  void* ctx = context != nullptr ? context->GetHandle() : nullptr;
  if (ctx == nullptr) {
    YT_LOGE("zmq_socket() fail : %s", zmq_strerror(EFAULT));
    return;
  }
  socket_ = zmq_socket(ctx, kind);
  if (socket_ == nullptr) {
    YT_LOGE("zmq_socket() fail : %s", ZmqErrorText());
    return;
  }
  if (kind == ZMQ_SUB && zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0) != 0) {
    YT_LOGE("zmq_setsockopt(ZMQ_SUBSCRIBE) fail : %s", ZmqErrorText());
  }
  int linger = linger_ms;
  if (zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger)) != 0) {
    YT_LOGE("zmq_setsockopt(ZMQ_LINGER) fail : %s", ZmqErrorText());
  }
}

ZmqSocket::~ZmqSocket() {
  if (socket_ != nullptr) zmq_close(socket_);
}

err_t ZmqSocket::SetMaxMsgSize(int64_t bytes) {
  if (zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &bytes, sizeof(bytes)) != 0) {
    YT_LOGE("zmq_setsockopt(ZMQ_MAXMSGSIZE) fail : %s", ZmqErrorText());
    return ERR_ZMQ;
  }
  limit_set_ = true;
  return ERR_SUCCESS;
}

err_t ZmqSocket::LimitForTcp(const char* endpoint) {
  if (!IsTcpEndpoint(endpoint) || limit_set_ || socket_ == nullptr) return ERR_SUCCESS;
  return SetMaxMsgSize(kMaxTcpFrameSize);
}

err_t ZmqSocket::Bind(const char* endpoint) {
  err_t ret = LimitForTcp(endpoint);
  if (ret != ERR_SUCCESS) return ret;
  if (zmq_bind(socket_, endpoint) != 0) {
    int e = zmq_errno();
    YT_LOGE("zmq_bind(%s) fail : %s", endpoint != nullptr ? endpoint : "", zmq_strerror(e));
    return e == EADDRINUSE ? ERR_ADDRESS_IN_USE : ERR_ZMQ;
  }
  return ERR_SUCCESS;
}

err_t ZmqSocket::Connect(const char* endpoint) {
  err_t ret = LimitForTcp(endpoint);
  if (ret != ERR_SUCCESS) return ret;
  // A TCP connection to an IPv4 peer leaves from the process's source
  // address when one is set ("tcp://source:0;peer:port").
  std::string sourced;
  const std::string source = OsGetSourceAddress();
  if (!source.empty() && IsTcpEndpoint(endpoint) && strchr(endpoint, ';') == nullptr) {
    std::string host(endpoint + 6);
    size_t colon = host.rfind(':');
    struct in_addr a;
    if (colon != std::string::npos &&
        inet_pton(AF_INET, host.substr(0, colon).c_str(), &a) == 1) {
      sourced = "tcp://" + source + ":0;" + host;
      endpoint = sourced.c_str();
    }
  }
  if (zmq_connect(socket_, endpoint) != 0) {
    YT_LOGE("zmq_connect(%s) fail : %s", endpoint != nullptr ? endpoint : "", ZmqErrorText());
    return ERR_ZMQ;
  }
  return ERR_SUCCESS;
}

ZmqMsg::ZmqMsg() { zmq_msg_init(&msg_); }

ZmqMsg::ZmqMsg(const google::protobuf::MessageLite& message) {
  size_t size = message.ByteSizeLong();
  if (zmq_msg_init_size(&msg_, size) != 0) {
    YT_LOGE("zmq_msg_init_size(%zu) fail : %s", size, ZmqErrorText());
    zmq_msg_init(&msg_);
    return;
  }
  // Partial: a message missing a required field still goes out as it is and
  // the receiver refuses it; serialising must never abort the process.
  if (size > 0 && !message.SerializePartialToArray(zmq_msg_data(&msg_), static_cast<int>(size))) {
    YT_LOGE("Serialize message fail.");
    zmq_msg_close(&msg_);
    zmq_msg_init(&msg_);
  }
}

ZmqMsg::ZmqMsg(const std::string& text) {
  if (zmq_msg_init_size(&msg_, text.size() + 1) != 0) {
    YT_LOGE("zmq_msg_init_size(%zu) fail : %s", text.size() + 1, ZmqErrorText());
    zmq_msg_init(&msg_);
    return;
  }
  memcpy(zmq_msg_data(&msg_), text.c_str(), text.size() + 1);
}

ZmqMsg::ZmqMsg(const void* data, size_t size) {
  if (zmq_msg_init_size(&msg_, size) != 0) {
    YT_LOGE("zmq_msg_init_size(%zu) fail : %s", size, ZmqErrorText());
    zmq_msg_init(&msg_);
    return;
  }
  if (size > 0) memcpy(zmq_msg_data(&msg_), data, size);
}

ZmqMsg::~ZmqMsg() { zmq_msg_close(&msg_); }

err_t ZmqMsg::SendTo(ZmqSocket* socket, int flags) {
  HandOver(&msg_);
  for (;;) {
    if (zmq_msg_send(&msg_, socket->GetHandle(), flags) >= 0) return ERR_SUCCESS;
    // A signal delivered to this thread sent nothing: the frame is still
    // whole and is sent again, so that a message never loses a frame in the
    // middle.
    if (zmq_errno() != EINTR) break;
  }
  YT_LOGE("zmq_msg_send() fail:%s", ZmqErrorText());
  return ERR_ZMQ;
}

err_t ZmqMsg::RecvFrom(ZmqSocket* socket) {
  for (;;) {
    if (zmq_msg_recv(&msg_, socket->GetHandle(), 0) >= 0) {
      TakeOver(&msg_);
      return ERR_SUCCESS;
    }
    // A signal delivered to this thread is not a failure of the socket.
    if (zmq_errno() != EINTR) break;
  }
  YT_LOGE("zmq_msg_recv() fail : %s", ZmqErrorText());
  return ERR_ZMQ;
}

size_t ZmqMsg::Size() { return zmq_msg_size(&msg_); }

void* ZmqMsg::Data() { return zmq_msg_data(&msg_); }

bool ZmqMsg::HasMore() { return zmq_msg_more(&msg_) != 0; }

void ZmqMsg::CopyFrom(ZmqMsg* other) { zmq_msg_copy(&msg_, &other->msg_); }

void ZmqMsg::Rebuild(void* data, size_t size, zmq_free_fn* release) {
  zmq_msg_close(&msg_);
  if (zmq_msg_init_data(&msg_, data, size, release, nullptr) != 0) {
    // Only fails on allocation; the frame must stay valid and the buffer
    // must not leak.
    YT_LOGE("zmq_msg_init_data() fail : %s", ZmqErrorText());
    if (release != nullptr) release(data, nullptr);
    zmq_msg_init(&msg_);
  }
}

ZmqIdentify::ZmqIdentify() {}

ZmqIdentify::ZmqIdentify(const std::string& identity) : identity_(identity) {}

ZmqIdentify::~ZmqIdentify() {}

err_t ZmqIdentify::SendTo(ZmqSocket* socket, int flags) {
  err_t ret = identity_.SendTo(socket, ZMQ_SNDMORE);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Send identify fail : %s", ErrorString(ret));
    return ret;
  }
  ZmqMsg empty;
  ret = empty.SendTo(socket, flags);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Send empty msg fail : %s", ErrorString(ret));
    return ret;
  }
  return ERR_SUCCESS;
}

err_t ZmqIdentify::RecvFrom(ZmqSocket* socket) {
  has_more_ = false;
  err_t ret = identity_.RecvFrom(socket);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Recv identify fail : %s", ErrorString(ret));
    return ret;
  }
  if (!identity_.HasMore()) {
    // Reading on would take the first frame of the next message.
    YT_LOGE("Recv empty msg fail : %s", ErrorString(ERR_INVALID_MESSAGE));
    return ERR_INVALID_MESSAGE;
  }
  ZmqMsg delimiter;
  ret = delimiter.RecvFrom(socket);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Recv empty msg fail : %s", ErrorString(ret));
    return ret;
  }
  has_more_ = delimiter.HasMore();
  return ERR_SUCCESS;
}

bool ZmqIdentify::IsReadyMsg() {
  return identity_.Size() == sizeof(kReadyMsg) &&
         memcmp(identity_.Data(), kReadyMsg, sizeof(kReadyMsg)) == 0;
}

}  // namespace yt
