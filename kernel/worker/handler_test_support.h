// Asking handlers over a real socket pair as another device would: the
// request leaves a REQ socket under a chosen device uuid (and, when asked,
// under the account key), a ROUTER socket hands it to the handler table, and
// the reply comes back. Also a device on 127.0.0.1 that keeps every request
// it receives.
#ifndef YT_KERNEL_WORKER_HANDLER_TEST_SUPPORT_H_
#define YT_KERNEL_WORKER_HANDLER_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/monitor/monitor.h"
#include "kernel/runtime/config.h"
#include "kernel/message/message.h"
#include "kernel/message/proof.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace handler_test {

class Harness {
 public:
  explicit Harness(const char* endpoint) : Harness(endpoint, endpoint) {}
  // The client connects to connect (a TCP one may name the address it
  // leaves from: "tcp://127.0.0.9:0;127.0.0.1:port"), the server binds bind.
  Harness(const std::string& bind, const std::string& connect)
      : server_(GetZmqContext(), ZmqSocket::ROUTER, 0),
        client_(GetZmqContext(), ZmqSocket::REQ, 0),
        endpoint_(bind) {
    EXPECT_EQ(ERR_SUCCESS, server_.Bind(bind));
    EXPECT_EQ(ERR_SUCCESS, client_.Connect(connect));
  }
  ~Harness() { zmq_unbind(server_.GetHandle(), endpoint_.c_str()); }

  // Takes ownership.
  void Add(MsgCode code, MessageHandler* handler) {
    owned_.emplace_back(handler);
    handlers_[code] = handler;
  }

  // The handler's result (the wire carries only some codes); a reply is
  // expected at `level` whenever the handler succeeded.
  err_t Ask(Request* request, Response* response, const std::string& as, bool encrypted,
            MsgEncryptLevel level = EL_NONE) {
    const std::string self = Config::GetDeviceUuid();
    Config::SetDeviceUuid(as);
    err_t sent = encrypted ? request->SendEncryptedTo(&client_) : request->SendTo(&client_);
    Config::SetDeviceUuid(self);
    EXPECT_EQ(ERR_SUCCESS, sent);
    RequestDispatcher dispatcher(&handlers_, true);
    err_t handled = dispatcher.RecvAndHandle(&server_, nullptr);
    err_t received = response->RecvFrom(&client_, level, nullptr);
    if (handled == ERR_SUCCESS) {
      EXPECT_EQ(ERR_SUCCESS, received);
    }
    return handled;
  }

  // As Ask, but the request goes as a device sends it to another one: with
  // a proof made by this process's key in the name of `as`, naming
  // recipient ("" for none); the serving side checks each head with check.
  err_t AskProved(Request* request, Response* response, const std::string& as,
                  const std::string& recipient, bool encrypted, HeadCheck check,
                  MsgEncryptLevel level = EL_NONE) {
    const std::string self = Config::GetDeviceUuid();
    for (int round = 0;; round++) {
      Config::SetDeviceUuid(as);
      std::string sent_proof;
      err_t sent = request->SendRequestTo(&client_, encrypted, recipient, &sent_proof);
      Config::SetDeviceUuid(self);
      EXPECT_EQ(ERR_SUCCESS, sent);
      EXPECT_FALSE(sent_proof.empty());
      RequestDispatcher dispatcher(&handlers_, true, check);
      err_t handled = dispatcher.RecvAndHandle(&server_, nullptr);
      std::string answered;
      err_t received = response->RecvFrom(&client_, level, &answered);
      // As a device asks: a refusal of a run or time this device no longer
      // takes (the first request to it) goes again once, with what it showed.
      if (round == 0 && AsksToGoAgain(*response, answered, sent_proof)) continue;
      if (handled == ERR_SUCCESS) {
        EXPECT_EQ(ERR_SUCCESS, received);
      }
      return handled;
    }
  }

 private:
  ZmqSocket server_;
  ZmqSocket client_;
  std::string endpoint_;
  MessageHandlerMap handlers_;
  std::vector<std::unique_ptr<MessageHandler>> owned_;
};

// A device's route port on 127.0.0.1 that keeps the head and body frame of
// every request and answers each with the empty reply of its kind.
class CapturePeer {
 public:
  struct Got {
    MsgHead head;
    std::string body;
  };

  // host: an address of 127.0.0.0/8 (one device per address).
  CapturePeer(const std::string& uuid, const std::string& host)
      : uuid_(uuid),
        route_([this](ZmqSocket* s, const std::vector<std::string>& in) { Serve(s, in); },
               host) {}
  int port() const { return route_.port(); }
  std::vector<Got> got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  void Serve(ZmqSocket* socket, const std::vector<std::string>& in) {
    Got g;
    g.head = worker_test::ParseHead(in[2]);
    if (in.size() > 3) g.body = in[3];
    {
      std::lock_guard<std::mutex> l(mu_);
      got_.push_back(g);
    }
    MsgCode reply = static_cast<MsgCode>(g.head.code() + 1);
    worker_test::SendFrames(socket, {in[0], "", worker_test::Head(reply, uuid_, g.head.level())});
  }

  std::string uuid_;
  std::mutex mu_;
  std::vector<Got> got_;
  worker_test::RoutePort route_;
};

// The monitor thread for as long as the object lives (new local trees are
// watched), stopped through the kernel's exit publisher.
class MonitorRunning {
 public:
  MonitorRunning() : exit_(GetZmqContext(), ZmqSocket::PUB, 0) {
    EXPECT_EQ(ERR_SUCCESS, exit_.Bind(kExitEndpoint));
    EXPECT_EQ(ERR_SUCCESS, Monitor::GetInstance()->Startup());
  }
  ~MonitorRunning() {
    std::atomic<bool> done{false};
    std::thread publisher([&] {
      while (!done) {
        ZmqMsg empty;
        empty.SendTo(&exit_, 0);
        usleep(20000);
      }
    });
    Monitor::GetInstance()->Shutdown();
    done = true;
    publisher.join();
    zmq_unbind(exit_.GetHandle(), kExitEndpoint);
  }

 private:
  ZmqSocket exit_;
};

}  // namespace handler_test
}  // namespace yt

#endif  // YT_KERNEL_WORKER_HANDLER_TEST_SUPPORT_H_
