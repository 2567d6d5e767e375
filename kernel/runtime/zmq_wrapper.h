// Owning wrappers around ZeroMQ: the one process-wide context, sockets,
// frames and the router envelope. Every ZeroMQ failure is logged once and
// returned as ERR_ZMQ (ERR_ADDRESS_IN_USE for an endpoint already bound), so
// callers deal in err_t only.
#ifndef YT_KERNEL_RUNTIME_ZMQ_WRAPPER_H_
#define YT_KERNEL_RUNTIME_ZMQ_WRAPPER_H_

#include <zmq.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace yt {

// Largest frame a socket bound or connected on TCP accepts: the largest body
// the schema parser takes (64 MiB) plus one cipher block of padding. A peer
// that sends more is disconnected by ZeroMQ before the frame is buffered.
constexpr int64_t kMaxTcpFrameSize = (int64_t{64} << 20) + 16;

class ZmqContext {
 public:
  ZmqContext();
  // Waits until every socket of the context has been closed.
  ~ZmqContext();
  ZmqContext(const ZmqContext&) = delete;
  ZmqContext& operator=(const ZmqContext&) = delete;

  void* GetHandle() const { return ctx_; }

 private:
  void* ctx_;
};

// Creates the process-wide context with 4 I/O threads; does nothing when it
// exists. Called by the kernel's start-up before any socket is created.
void InitZmqContext();
// The process-wide context, or null before InitZmqContext and after
// CleanUpZmqContext.
ZmqContext* GetZmqContext();
// Destroys the process-wide context; every socket must be closed first.
void CleanUpZmqContext();

class ZmqSocket {
 public:
  // Socket kinds the kernel uses (ZeroMQ's own numbers).
  enum Kind { PUB = ZMQ_PUB, SUB = ZMQ_SUB, REQ = ZMQ_REQ, ROUTER = ZMQ_ROUTER,
              PULL = ZMQ_PULL, PUSH = ZMQ_PUSH };

  // A SUB socket subscribes to everything. linger_ms is 0 for every kernel
  // socket except the one that announces the device's exit. On failure the
  // handle stays null (logged) and every later operation fails with ERR_ZMQ.
  ZmqSocket(ZmqContext* context, int kind, int linger_ms);
  ~ZmqSocket();
  ZmqSocket(const ZmqSocket&) = delete;
  ZmqSocket& operator=(const ZmqSocket&) = delete;

  // A TCP endpoint also limits incoming frames to kMaxTcpFrameSize.
  // ERR_ADDRESS_IN_USE when the address is taken, ERR_ZMQ on other failures.
  err_t Bind(const char* endpoint);
  err_t Bind(const std::string& endpoint) { return Bind(endpoint.c_str()); }
  // A TCP endpoint also limits incoming frames to kMaxTcpFrameSize.
  err_t Connect(const char* endpoint);
  err_t Connect(const std::string& endpoint) { return Connect(endpoint.c_str()); }
  // Sets ZMQ_MAXMSGSIZE (-1 for no limit); applies to connections made after.
  err_t SetMaxMsgSize(int64_t bytes);

  // The raw handle, for zmq_poll items; null when creation failed.
  void* GetHandle() const { return socket_; }

 private:
  err_t LimitForTcp(const char* endpoint);

  void* socket_;
  bool limit_set_ = false;
};

// One frame. Always initialised while the object lives.
class ZmqMsg {
 public:
  ZmqMsg();
  // Exactly the message's encoded bytes.
  explicit ZmqMsg(const google::protobuf::MessageLite& message);
  // The text's bytes followed by one zero byte.
  explicit ZmqMsg(const std::string& text);
  // Exactly these bytes.
  ZmqMsg(const void* data, size_t size);
  virtual ~ZmqMsg();
  ZmqMsg(const ZmqMsg&) = delete;
  ZmqMsg& operator=(const ZmqMsg&) = delete;

  // flags: 0 or ZMQ_SNDMORE. After a successful send the frame is empty. A
  // send interrupted by a signal (nothing sent) is made again.
  virtual err_t SendTo(ZmqSocket* socket, int flags);
  // Blocks until a frame arrives.
  virtual err_t RecvFrom(ZmqSocket* socket);

  size_t Size();
  void* Data();
  // True when another frame of the same message follows this received frame.
  bool HasMore();
  void CopyFrom(ZmqMsg* other);
  // Drops the current content and takes ownership of data; release is called
  // with (data, null) when the last reference to it goes.
  void Rebuild(void* data, size_t size, zmq_free_fn* release);

  zmq_msg_t* Raw() { return &msg_; }

 private:
  zmq_msg_t msg_;
};

// The router envelope: an identity frame followed by an empty delimiter
// frame, which is not stored.
class ZmqIdentify {
 public:
  ZmqIdentify();
  // The identity frame is the text plus its terminating zero.
  explicit ZmqIdentify(const std::string& identity);
  virtual ~ZmqIdentify();
  ZmqIdentify(const ZmqIdentify&) = delete;
  ZmqIdentify& operator=(const ZmqIdentify&) = delete;

  // Sends the identity with ZMQ_SNDMORE, then the delimiter with flags.
  virtual err_t SendTo(ZmqSocket* socket, int flags);
  // Receives the identity and the delimiter. A message that ends with its
  // identity frame gives ERR_INVALID_MESSAGE without reading further.
  virtual err_t RecvFrom(ZmqSocket* socket);

  // True exactly when the identity frame is "READY_MSG" and its zero byte.
  bool IsReadyMsg();
  // After RecvFrom: true when the last envelope frame read has more frames
  // behind it.
  bool HasMore() const { return has_more_; }
  ZmqMsg* Identity() { return &identity_; }

 private:
  ZmqMsg identity_;
  bool has_more_ = false;
};

// The text a worker sends as its identity to announce it is ready.
extern const char kReadyMsg[];

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_ZMQ_WRAPPER_H_
