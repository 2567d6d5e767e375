// For the end-to-end tests that speak to a kernel's route port themselves,
// as a stranger or a replaying peer would: whole multi-part messages out and
// in, and one request from a chosen 127.0.0.x address.
#ifndef YT_KERNEL_FACADE_END_TO_END_WIRE_H_
#define YT_KERNEL_FACADE_END_TO_END_WIRE_H_

#include <zmq.h>

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace kernel_test
}  // namespace yt

#endif  // YT_KERNEL_FACADE_END_TO_END_WIRE_H_
