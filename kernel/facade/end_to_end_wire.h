// For the end-to-end tests that speak to a kernel's route port themselves,
// as a stranger or a replaying peer would: whole multi-part messages out and
// in, and one request from a chosen 127.0.0.x address.
#ifndef YT_KERNEL_FACADE_END_TO_END_WIRE_H_
#define YT_KERNEL_FACADE_END_TO_END_WIRE_H_

#include <zmq.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/message/message.h"
#include "kernel/proto/kernel.pb.h"

namespace yt {
namespace kernel_test {

using Frames = std::vector<std::string>;

inline Frames ReceiveAll(void* socket) {
  Frames frames;
  for (;;) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, socket, 0) < 0) {
      zmq_msg_close(&m);
      break;
    }
    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
    const bool more = zmq_msg_more(&m);
    zmq_msg_close(&m);
    if (!more) break;
  }
  return frames;
}

inline void SendAll(void* socket, const Frames& frames) {
  for (size_t i = 0; i < frames.size(); i++) {
    zmq_send(socket, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
  }
}

// Sends the frames of a request as they are to the route port on 127.0.0.1
// from `from`: the code of the reply's head (MC_ERROR for a refusal), -1
// without one within a minute. error, when given, gets a refusal's code.
inline int32_t RequestFrom(int32_t port, const std::string& from, const Frames& request,
                           int32_t* error = nullptr) {
  int32_t code = -1;
  void* ctx = zmq_ctx_new();
  void* s = zmq_socket(ctx, ZMQ_REQ);
  int linger = 0;
  zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof(linger));
  const std::string endpoint = "tcp://" + from + ":0;127.0.0.1:" + std::to_string(port);
  if (zmq_connect(s, endpoint.c_str()) == 0) {
    SendAll(s, request);
    zmq_pollitem_t item = {s, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 60000) > 0) {
      Frames reply = ReceiveAll(s);
      MsgHead head;
      if (!reply.empty() && head.ParseFromString(reply[0])) code = head.code();
      MsgError refusal;
      if (error != nullptr && code == MC_ERROR && reply.size() > 1 &&
          refusal.ParseFromString(reply[1])) {
        *error = refusal.errcode();
      }
    }
  }
  zmq_close(s);
  zmq_ctx_term(ctx);
  return code;
}

// A stranger's route port at `at`:`port` (port 0: any) that keeps the head
// and body frames of every request `keep` picks and answers each request
// with an error.
class RequestCollector {
 public:
  RequestCollector(const std::string& at, int32_t port,
                   std::function<bool(const MsgHead&)> keep)
      : keep_(std::move(keep)) {
    ctx_ = zmq_ctx_new();
    socket_ = zmq_socket(ctx_, ZMQ_ROUTER);
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
    const std::string endpoint = "tcp://" + at + ":" + std::to_string(port);
    if (zmq_bind(socket_, endpoint.c_str()) == 0) {
      char bound[256];
      size_t size = sizeof(bound);
      zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &size);
      const std::string text(bound);
      port_ = atoi(text.substr(text.rfind(':') + 1).c_str());
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~RequestCollector() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    zmq_close(socket_);
    zmq_ctx_term(ctx_);
  }
  bool bound() const { return port_ > 0; }
  int32_t port() const { return port_; }
  std::vector<Frames> kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }

 private:
  void Serve() {
    while (!stop_) {
      zmq_pollitem_t item = {socket_, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 100) <= 0) continue;
      Frames frames = ReceiveAll(socket_);
      // [peer, "", head, body...]
      if (frames.size() < 3) continue;
      MsgHead head;
      if (head.ParseFromString(frames[2]) && keep_(head)) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.emplace_back(frames.begin() + 2, frames.end());
      }
      MsgHead reply;
      reply.set_version(kMsgVersion);
      reply.set_code(MC_ERROR);
      reply.set_level(EL_NONE);
      reply.set_uuid("");
      MsgError error;
      error.set_errcode(YE_GENERAL);
      SendAll(socket_, {frames[0], std::string(), reply.SerializeAsString(),
                        error.SerializeAsString()});
    }
  }

  std::function<bool(const MsgHead&)> keep_;
  void* ctx_ = nullptr;
  void* socket_ = nullptr;
  int32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Frames> kept_;
  std::thread thread_;
};

}  // namespace kernel_test
}  // namespace yt

#endif  // YT_KERNEL_FACADE_END_TO_END_WIRE_H_
