// Request and reply parsing of the message layer on arbitrary frames: no
// input may crash it, and whatever a message holds, the receiving socket must
// be left at the start of the next message (checked with a good message sent
// right behind each input).
//
// Input: one flag byte (bit 0: frames arrive behind a router envelope;
// bit 1: read as a reply instead of a request; bit 2: the reply is expected
// at level 2), then frames, each a 2-byte little-endian length and its bytes
// (a short last frame takes what is left). At most 8 frames.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/runtime/cipher.h"
#include "kernel/runtime/config.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/message/message.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace {

class Refresh : public yt::MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body; }
  yt::err_t HandleMessage(yt::ZmqSocket*, const yt::MsgHead&, void*) override {
    last = body.tree_id();
    return yt::ERR_SUCCESS;
  }
  yt::MsgRefreshRequest body;
  int last = 0;
};

class Show : public yt::MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return nullptr; }
  yt::err_t HandleMessage(yt::ZmqSocket*, const yt::MsgHead&, void*) override {
    return yt::ERR_SUCCESS;
  }
};

struct Harness {
  Harness() {
    yt::Config::SetDeviceUuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    yt::Config::SetAccountName("fuzz account");
    pull.Bind("inproc://dispatch_fuzz");
    push.Connect("inproc://dispatch_fuzz");
    handlers[yt::MC_REFRESH_REQUEST] = &refresh;
    handlers[yt::MC_REMOTE_DEVICE_SHOW_REQUEST] = &show;
  }
  void Send(const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
      yt::ZmqMsg f(frames[i].data(), frames[i].size());
      if (f.SendTo(&push, i + 1 < frames.size() ? ZMQ_SNDMORE : 0) != yt::ERR_SUCCESS) abort();
    }
  }
  static std::string Bytes(yt::ZmqMsg* m) {
    return std::string(static_cast<char*>(m->Data()), m->Size());
  }
  std::string GoodHead() {
    yt::MsgHead head;
    head.set_version(1);
    head.set_code(yt::MC_REFRESH_REQUEST);
    head.set_level(yt::EL_ENCRYPT_WITH_ACCOUNT);
    head.set_uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    yt::ZmqMsg frame(head);
    return Bytes(&frame);
  }
  std::string GoodBody() {
    yt::MsgRefreshRequest body;
    body.set_tree_id(77);
    yt::ZmqMsg plain(body), sealed;
    if (yt::Cipher(yt::Config::GetAccountKey()).Encrypt(&plain, &sealed) != yt::ERR_SUCCESS) {
      abort();
    }
    return Bytes(&sealed);
  }
  yt::ZmqContext ctx;
  yt::ZmqSocket pull{&ctx, yt::ZmqSocket::PULL, 0};
  yt::ZmqSocket push{&ctx, yt::ZmqSocket::PUSH, 0};
  Refresh refresh;
  Show show;
  yt::MessageHandlerMap handlers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  if (size == 0) return 0;
  const int flags = data[0];
  const bool with_identity = flags & 1;
  const bool as_reply = flags & 2;
  const yt::MsgEncryptLevel level = (flags & 4) ? yt::EL_ENCRYPT_WITH_ACCOUNT : yt::EL_NONE;

  std::vector<std::string> frames;
  size_t pos = 1;
  while (pos < size && frames.size() < 8) {
    size_t len = data[pos];
    if (pos + 1 < size) len |= static_cast<size_t>(data[pos + 1]) << 8;
    pos += 2;
    if (pos > size) pos = size;
    if (len > size - pos) len = size - pos;
    frames.emplace_back(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
  }
  if (frames.empty()) frames.emplace_back();
  h->Send(frames);

  if (as_reply) {
    yt::RefreshResponse reply;
    std::string uuid;
    reply.RecvFrom(&h->pull, level, &uuid);
    // The next reply must be read whole, from its first frame.
    yt::RefreshResponse good;
    good.body().set_tree_id(77);
    if ((level == yt::EL_NONE ? good.SendTo(&h->push) : good.SendEncryptedTo(&h->push)) !=
        yt::ERR_SUCCESS) {
      abort();
    }
    if (reply.RecvFrom(&h->pull, level, &uuid) != yt::ERR_SUCCESS) abort();
    if (reply.body().tree_id() != 77) abort();
    return 0;
  }

  yt::RequestDispatcher dispatcher(&h->handlers, with_identity);
  dispatcher.RecvAndHandle(&h->pull, nullptr);
  // A good level-2 request right behind must be served.
  std::vector<std::string> good;
  if (with_identity) good = {"peer", ""};
  good.push_back(h->GoodHead());
  good.push_back(h->GoodBody());
  h->Send(good);
  h->refresh.last = 0;
  if (dispatcher.RecvAndHandle(&h->pull, nullptr) != yt::ERR_SUCCESS) abort();
  if (h->refresh.last != 77) abort();
  return 0;
}
