// Pieces shared by the routing tests: a fake device on 127.0.0.1 that
// answers route-port requests with a chosen uuid or error, and frame helpers
// for plain sockets standing in for workers and senders.
#ifndef YT_KERNEL_WORKER_WORKER_TEST_SUPPORT_H_
#define YT_KERNEL_WORKER_WORKER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/proto/kernel.pb.h"
#include "kernel/message/message.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {
namespace worker_test {

// Receives one whole message as its frames.
inline std::vector<std::string> RecvFrames(ZmqSocket* s) {
  std::vector<std::string> frames;
  for (;;) {
    ZmqMsg m;
    if (m.RecvFrom(s) != ERR_SUCCESS) break;
    frames.emplace_back(static_cast<const char*>(m.Data()), m.Size());
    if (!m.HasMore()) break;
  }
  return frames;
}

inline void SendFrames(ZmqSocket* s, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); i++) {
    ZmqMsg m(frames[i].data(), frames[i].size());
    ASSERT_EQ(ERR_SUCCESS, m.SendTo(s, i + 1 < frames.size() ? ZMQ_SNDMORE : 0));
  }
}

// True when a message is waiting within ms.
inline bool Readable(ZmqSocket* s, int ms) {
  zmq_pollitem_t item = {s->GetHandle(), 0, ZMQ_POLLIN, 0};
  return zmq_poll(&item, 1, ms) > 0;
}

inline std::string Head(MsgCode code, const std::string& uuid,
                        MsgEncryptLevel level = EL_NONE) {
  MsgHead h;
  h.set_version(kMsgVersion);
  h.set_code(code);
  h.set_level(level);
  h.set_uuid(uuid);
  return h.SerializeAsString();
}

inline MsgHead ParseHead(const std::string& frame) {
  MsgHead h;
  h.ParseFromString(frame);
  return h;
}

// A device's route port: a ROUTER socket on a free port of host (an address
// of 127.0.0.0/8) whose thread hands each request, as its frames (identity,
// empty, head and any body), to serve, which answers on the socket as it
// likes. Declared after everything serve uses, it stops first.
class RoutePort {
 public:
  using Serve = std::function<void(ZmqSocket* socket, const std::vector<std::string>& in)>;

  explicit RoutePort(Serve serve, const std::string& host = "127.0.0.1")
      : serve_(std::move(serve)), socket_(GetZmqContext(), ZmqSocket::ROUTER, 0) {
    EXPECT_EQ(ERR_SUCCESS, socket_.Bind("tcp://" + host + ":*"));
    char endpoint[256];
    size_t len = sizeof(endpoint);
    zmq_getsockopt(socket_.GetHandle(), ZMQ_LAST_ENDPOINT, endpoint, &len);
    port_ = atoi(strrchr(endpoint, ':') + 1);
    thread_ = std::thread([this] { Run(); });
  }
  ~RoutePort() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      if (!Readable(&socket_, 20)) continue;
      std::vector<std::string> in = RecvFrames(&socket_);
      if (in.size() < 3) continue;
      serve_(&socket_, in);
    }
  }

  Serve serve_;
  ZmqSocket socket_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A device's route port on 127.0.0.1 answering every request, with a chosen
// uuid, body or error, or not at all.
class FakePeer {
 public:
  enum Mode { ANSWER, ERROR, SILENT };

  FakePeer(Mode mode, const std::string& uuid, const std::string& body = "",
           MsgErrorCode error = YE_GENERAL)
      : mode_(mode), uuid_(uuid), body_(body), error_(error),
        route_([this](ZmqSocket* s, const std::vector<std::string>& in) { Serve(s, in); }) {}

  int port() const { return route_.port(); }
  int requests() const { return requests_.load(); }
  // The head of the last request received.
  MsgHead last_head() {
    std::lock_guard<std::mutex> l(mu_);
    return last_head_;
  }

 private:
  void Serve(ZmqSocket* socket, const std::vector<std::string>& in) {
    {
      std::lock_guard<std::mutex> l(mu_);
      last_head_ = ParseHead(in[2]);
    }
    requests_++;
    if (mode_ == SILENT) return;
    std::vector<std::string> out = {in[0], ""};
    if (mode_ == ERROR) {
      MsgError e;
      e.set_errcode(error_);
      out.push_back(Head(MC_ERROR, uuid_));
      out.push_back(e.SerializeAsString());
    } else {
      MsgCode reply = static_cast<MsgCode>(last_head().code() + 1);
      out.push_back(Head(reply, uuid_));
      if (!body_.empty()) out.push_back(body_);
    }
    SendFrames(socket, out);
  }

  Mode mode_;
  std::string uuid_;
  std::string body_;
  MsgErrorCode error_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  MsgHead last_head_;
  RoutePort route_;
};

}  // namespace worker_test
}  // namespace yt

#endif  // YT_KERNEL_WORKER_WORKER_TEST_SUPPORT_H_
