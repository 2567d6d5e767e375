#include "kernel/message/request_dispatcher.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/runtime/cipher.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/device_key.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/message/message.h"
#include "kernel/message/message_test_support.h"
#include "kernel/message/freshness.h"
#include "kernel/message/proof.h"

namespace yt {
namespace {

const char kUuid[] = "0d6a3c8e-5b1f-4a7e-9c2d-3e4f5a6b7c8d";

class DeviceShowRequest : public EmptyMessage<Request, MC_REMOTE_DEVICE_SHOW_REQUEST> {};
class DeviceShowResponse : public EmptyMessage<Response, MC_REMOTE_DEVICE_SHOW_RESPONSE> {};

using message_test::Seal;
using message_test::SendFrames;
using message_test::Serialised;

std::string Head(int version, MsgCode code, MsgEncryptLevel level) {
  return message_test::HeadFrame(version, code, level, kUuid);
}

std::string RefreshBody(int tree_id) {
  MsgRefreshRequest body;
  body.set_tree_id(tree_id);
  return Serialised(body);
}

// Answers a refresh request with its tree id, at the level it came in; a
// negative id is refused as a missing tree.
class RefreshEcho : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override {
    ++calls;
    if (body_.tree_id() < 0) return ERR_NONEXISTENT_TREE;
    RefreshResponse reply;
    reply.body().set_tree_id(body_.tree_id());
    return head.level() == EL_ENCRYPT_WITH_ACCOUNT ? reply.SendEncryptedTo(socket)
                                                   : reply.SendTo(socket);
  }
  std::atomic<int> calls{0};

 private:
  MsgRefreshRequest body_;
};

class ShowHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return nullptr; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override {
    DeviceShowResponse reply;
    return head.level() == EL_ENCRYPT_WITH_ACCOUNT ? reply.SendEncryptedTo(socket)
                                                   : reply.SendTo(socket);
  }
};

// A serving device: a ROUTER socket with its handler table, served on a
// thread of its own.
class Server {
 public:
  Server(ZmqContext* ctx, const std::string& endpoint, HeadCheck head_check = nullptr)
      : socket_(ctx, ZmqSocket::ROUTER, 0), head_check_(head_check) {
    EXPECT_EQ(ERR_SUCCESS, socket_.Bind(endpoint));
    char buf[256];
    size_t len = sizeof(buf);
    zmq_getsockopt(socket_.GetHandle(), ZMQ_LAST_ENDPOINT, buf, &len);
    endpoint_ = buf;
    handlers_[MC_REFRESH_REQUEST] = &refresh;
    handlers_[MC_REMOTE_DEVICE_SHOW_REQUEST] = &show_;
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  const std::string& endpoint() const { return endpoint_; }
  RefreshEcho refresh;

 private:
  void Serve() {
    while (!stop_) {
      zmq_pollitem_t item = {socket_.GetHandle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 20) <= 0) continue;
      RequestDispatcher dispatcher(&handlers_, true, head_check_);
      dispatcher.RecvAndHandle(&socket_, this);
    }
  }
  ZmqSocket socket_;
  HeadCheck head_check_;
  ShowHandler show_;
  MessageHandlerMap handlers_;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config::SetDeviceUuid(kUuid);
    Config::SetAccountName("shared account");
  }
};

TEST_F(DispatcherTest, RoundTripsInProcessAndBetweenDevices) {
  ZmqContext local, remote;
  struct Transport {
    const char* what;
    ZmqContext* server_ctx;
    const char* bind;
  } transports[] = {
      {"inproc", &local, "inproc://serve"},
      {"tcp between two contexts", &remote, "tcp://127.0.0.1:*"},
  };
  for (const Transport& t : transports) {
    Server server(t.server_ctx, t.bind);
    ZmqSocket client(&local, ZmqSocket::REQ, 0);
    ASSERT_EQ(ERR_SUCCESS, client.Connect(server.endpoint()));
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(t.what) + (encrypted ? ", level 2" : ", level 0"));
      MsgEncryptLevel level = encrypted ? EL_ENCRYPT_WITH_ACCOUNT : EL_NONE;
      RefreshRequest request;
      request.body().set_tree_id(encrypted ? 22 : 20);
      ASSERT_EQ(ERR_SUCCESS, encrypted ? request.SendEncryptedTo(&client)
                                       : request.SendTo(&client));
      RefreshResponse reply;
      std::string uuid;
      ASSERT_EQ(ERR_SUCCESS, reply.RecvFromWithTimeout(&client, level, 10000, &uuid));
      EXPECT_EQ(request.body().tree_id(), reply.body().tree_id());
      EXPECT_EQ(kUuid, uuid);

      DeviceShowRequest show;
      ASSERT_EQ(ERR_SUCCESS, encrypted ? show.SendEncryptedTo(&client) : show.SendTo(&client));
      DeviceShowResponse shown;
      ASSERT_EQ(ERR_SUCCESS, shown.RecvFromWithTimeout(&client, level, 10000, nullptr));
    }
  }
}

// Each bad request is answered with its error reply, the handler is not
// called, and the next request on the same connection is served normally.
TEST_F(DispatcherTest, BadRequestsAreAnsweredAndServingGoesOn) {
  ZmqContext device_a, device_b;
  Server server(&device_b, "tcp://127.0.0.1:*");
  ZmqSocket client(&device_a, ZmqSocket::REQ, 0);
  ASSERT_EQ(ERR_SUCCESS, client.Connect(server.endpoint()));
  const std::string body = RefreshBody(4);
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    err_t expect;
  } cases[] = {
      {"unknown code", {Head(1, MC_SYNC_REQUEST, EL_NONE), body}, ERR_INVALID_MESSAGE},
      {"unparsable head", {"\x0a\xff\xff", body}, ERR_INVALID_MESSAGE},
      {"version 2", {Head(2, MC_REFRESH_REQUEST, EL_NONE), body}, ERR_VERSION_INCOMPATIBLE},
      {"body for a kind without", {Head(1, MC_REMOTE_DEVICE_SHOW_REQUEST, EL_NONE), body},
       ERR_INVALID_MESSAGE},
      {"no body for a kind with", {Head(1, MC_REFRESH_REQUEST, EL_NONE)}, ERR_INVALID_MESSAGE},
      {"three frames", {Head(1, MC_REFRESH_REQUEST, EL_NONE), body, body}, ERR_INVALID_MESSAGE},
      {"another account's key",
       {Head(1, MC_REFRESH_REQUEST, EL_ENCRYPT_WITH_ACCOUNT), Seal(body, "other account")},
       ERR_PERMISSION_DENY},
      {"level 2 body that is not ciphertext",
       {Head(1, MC_REFRESH_REQUEST, EL_ENCRYPT_WITH_ACCOUNT), body}, ERR_PERMISSION_DENY},
      {"body missing its required field", {Head(1, MC_REFRESH_REQUEST, EL_NONE), ""},
       ERR_INVALID_MESSAGE},
      {"handler refuses", {Head(1, MC_REFRESH_REQUEST, EL_NONE), RefreshBody(-1)},
       ERR_NONEXISTENT_TREE},
  };
  int expected_calls = 0;
  for (const Case& c : cases) {
    SendFrames(&client, c.frames);
    RefreshResponse reply;
    EXPECT_EQ(c.expect, reply.RecvFromPlainTimeout(&client, 10000, nullptr)) << c.what;
    if (c.expect == ERR_NONEXISTENT_TREE) ++expected_calls;

    // Level 2 under the account's key is decrypted and served.
    SendFrames(&client, {Head(1, MC_REFRESH_REQUEST, EL_ENCRYPT_WITH_ACCOUNT),
                         Seal(body, "shared account")});
    ASSERT_EQ(ERR_SUCCESS, reply.RecvFromEncryptedTimeout(&client, 10000, nullptr)) << c.what;
    EXPECT_EQ(4, reply.body().tree_id());
    ++expected_calls;
  }
  EXPECT_EQ(expected_calls, server.refresh.calls.load());
}

// What the head check below says of the request's proof.
std::atomic<HeadVerdict> g_verdict{kHeadNotTaken};
HeadVerdict TakesProofAsTold(MsgHead*, const std::string&) { return g_verdict.load(); }

const char kAsker[] = "5e1d2c3b-4a59-4687-9786-a5b4c3d2e1f0";

// The head of a request of kAsker's with its proof.
MsgHead ProvedHead(MsgCode code, MsgEncryptLevel level, const std::string& proof) {
  MsgHead head;
  head.set_version(kMsgVersion);
  head.set_code(code);
  head.set_level(level);
  head.set_uuid(kAsker);
  head.set_proof(proof);
  return head;
}

// A serving device with a key of its own (made in a data folder of the
// test's).
class DispatcherWithKeyTest : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    std::string t = ::testing::TempDir() + "dispatcherXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&t[0]));
    home_ = t;
    saved_home_ = Config::GetHomeDir();
    Config::SetHomeDir(home_);
    DeviceKey::Reset();
    ASSERT_TRUE(DeviceKey::Ready());
  }
  void TearDown() override {
    Config::SetHomeDir(saved_home_);
    DeviceKey::Reset();
    ASSERT_EQ(0, system(("rm -rf '" + home_ + "'").c_str()));
  }
  std::string home_;
  std::string saved_home_;
};

// A refusal proves itself to the requester exactly when the head check took
// the request's proof: a refusal drawn with a request its signer did not
// make as it came (another body, a replay) proves nothing. A body that does
// not decrypt under the account key is checked and answered alike.
TEST_F(DispatcherWithKeyTest, ARefusalCarriesThisDevicesProofOnlyForARequestProofTaken) {
  ZmqContext device_a, device_b;
  Server server(&device_b, "tcp://127.0.0.1:*", &TakesProofAsTold);
  ZmqSocket client(&device_a, ZmqSocket::REQ, 0);
  ASSERT_EQ(ERR_SUCCESS, client.Connect(server.endpoint()));
  struct Case {
    const char* what;
    MsgEncryptLevel level;
    std::string body;
    err_t want;
  } cases[] = {
      {"the handler refuses", EL_NONE, RefreshBody(-1), ERR_NONEXISTENT_TREE},
      {"another account's key", EL_ENCRYPT_WITH_ACCOUNT, Seal(RefreshBody(4), "other account"),
       ERR_PERMISSION_DENY},
  };
  // Requests to this device sign its run and clock; one that names none
  // (nothing heard of the device yet) is what a stale one looks like.
  const char kUnheard[] = "6e1d2c3b-4a59-4687-9786-a5b4c3d2e1f0";
  NoteFreshValue(kUuid, OwnRunId(), OwnFreshClock());
  for (const Case& c : cases) {
    for (HeadVerdict verdict : {kHeadTaken, kHeadNotTaken, kHeadStale}) {
      const bool taken = verdict != kHeadNotTaken;
      const bool stale = verdict == kHeadStale;
      SCOPED_TRACE(std::string(c.what) + (stale ? ", stale" : taken ? ", taken" : ", not taken"));
      g_verdict = verdict;
      const char* to = stale ? kUnheard : kUuid;
      const std::string proof =
          MakeRequestProof(MC_REFRESH_REQUEST, c.level, kAsker, to, Sha256(c.body));
      ASSERT_FALSE(proof.empty());
      SendFrames(&client, {Serialised(ProvedHead(MC_REFRESH_REQUEST, c.level, proof)), c.body});
      RefreshResponse reply;
      std::string uuid;
      // A stale request is refused before anything looks at it, whatever
      // it asks.
      EXPECT_EQ(stale ? ERR_GENERAL : c.want, reply.RecvFromPlainTimeout(&client, 10000, &uuid));
      EXPECT_TRUE(reply.refusal());
      EXPECT_EQ(taken ? DeviceKey::PublicKey() : std::string(),
                ProvenAnswerKey(reply, uuid, proof));
      // Only the refusal of a stale request asks to go again, and then the
      // asker knows what to sign with.
      EXPECT_EQ(stale, AsksToGoAgain(reply, uuid, proof));
      // Proved for that one request only.
      const std::string other =
          MakeRequestProof(MC_REFRESH_REQUEST, c.level, kAsker, to, Sha256(c.body));
      EXPECT_EQ("", ProvenAnswerKey(reply, uuid, other));
    }
  }
  // A request without a proof is refused as it always was: no proof.
  g_verdict = kHeadTaken;
  SendFrames(&client, {Head(1, MC_REFRESH_REQUEST, EL_NONE), RefreshBody(-1)});
  RefreshResponse reply;
  EXPECT_EQ(ERR_NONEXISTENT_TREE, reply.RecvFromPlainTimeout(&client, 10000, nullptr));
  EXPECT_EQ("", reply.proof());
}

// A device without a key of its own (it could not write one) cannot sign
// its refusal of a request that names no run of it, yet only its run and
// clock make a request it takes: it shows them unsigned, and the asker takes
// them exactly when told to (for a device of which it pins no key).
TEST_F(DispatcherWithKeyTest, ADeviceWithoutAKeyShowsItsRunUnsignedToWhoeverMayTakeIt) {
  ZmqContext device_a, device_b;
  Server server(&device_b, "tcp://127.0.0.1:*", &TakesProofAsTold);
  ZmqSocket client(&device_a, ZmqSocket::REQ, 0);
  ASSERT_EQ(ERR_SUCCESS, client.Connect(server.endpoint()));
  g_verdict = kHeadStale;
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "not taken");
    StartFreshRun();
    bool (*takes)(const std::string&) = [](const std::string& uuid) { return uuid == kUuid; };
    bool (*takes_none)(const std::string&) = [](const std::string&) { return false; };
    SetUnsignedFreshnessTaken(taken ? takes : takes_none);
    const std::string body = RefreshBody(-1);
    // This process asks as kAsker, and serves as the device without a key.
    Config::SetDeviceUuid(kAsker);
    const std::string proof =
        MakeRequestProof(MC_REFRESH_REQUEST, EL_NONE, kAsker, kUuid, Sha256(body));
    ASSERT_FALSE(proof.empty());
    Config::SetDeviceUuid(kUuid);
    Config::SetHomeDir("");
    DeviceKey::Reset();
    SendFrames(&client, {Serialised(ProvedHead(MC_REFRESH_REQUEST, EL_NONE, proof)), body});
    RefreshResponse reply;
    std::string uuid;
    EXPECT_EQ(ERR_GENERAL, reply.RecvFromPlainTimeout(&client, 10000, &uuid));
    ASSERT_EQ(kUuid, uuid);
    EXPECT_EQ("", ProvenAnswerKey(reply, uuid, proof)) << "it proves nothing";
    EXPECT_EQ(taken, AsksToGoAgain(reply, uuid, proof));
    Config::SetHomeDir(home_);
    DeviceKey::Reset();
    Config::SetDeviceUuid(kAsker);
    Proof next;
    ASSERT_TRUE(ParseProof(
        MakeRequestProof(MC_REFRESH_REQUEST, EL_NONE, kAsker, kUuid, Sha256(body)), &next));
    Config::SetDeviceUuid(kUuid);
    EXPECT_EQ(taken ? OwnRunId() : 0u, next.run);
    if (taken) {
      EXPECT_TRUE(IsFreshFor(next.run, next.counter, OwnRunId(), OwnFreshClock()));
    }
  }
  SetUnsignedFreshnessTaken(nullptr);
}

// Kernel requests posted fire-and-forget reach a serving socket without
// envelope, empty bodies included.
TEST_F(DispatcherTest, PostedKernelRequests) {
  InitZmqContext();
  {
    ZmqSocket pull(GetZmqContext(), ZmqSocket::PULL, 0);
    ASSERT_EQ(ERR_SUCCESS, pull.Bind(kInnerPullFronter));

    class InfoHandler : public MessageHandler {
     public:
      google::protobuf::MessageLite* GetMsg() override { return &body; }
      err_t HandleMessage(ZmqSocket*, const MsgHead& head, void*) override {
        code = head.code();
        return ERR_SUCCESS;
      }
      MsgIssuePushSyncInfoRequest body;
      MsgCode code = MC_ERROR;
    } handler;
    MessageHandlerMap handlers = {{MC_ISSUE_PUSH_SYNC_INFO_REQUEST, &handler}};

    IssuePushSyncInfoRequest push;
    push.body().set_sync_id(12);
    ASSERT_EQ(ERR_SUCCESS, PostMessage(kInnerPullFronter, &push));
    RequestDispatcher dispatcher(&handlers, false);
    ASSERT_EQ(ERR_SUCCESS, dispatcher.RecvAndHandle(&pull, nullptr));
    EXPECT_EQ(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, handler.code);
    EXPECT_EQ(12, handler.body.sync_id());
    EXPECT_FALSE(handler.body.has_device_id());

    // A request no handler takes is refused without a call; the error reply
    // cannot go out on a PULL socket and is only logged.
    IssueDeviceInfoRequest info;  // every field unset: an empty body frame
    ASSERT_EQ(ERR_SUCCESS, PostMessage(kInnerPullFronter, &info));
    handler.code = MC_ERROR;
    EXPECT_EQ(ERR_INVALID_MESSAGE, dispatcher.RecvAndHandle(&pull, nullptr));
    EXPECT_EQ(MC_ERROR, handler.code);

    ASSERT_EQ(ERR_SUCCESS, PostMessage(kInnerPullFronter, &push));
    EXPECT_EQ(ERR_SUCCESS, dispatcher.RecvAndHandle(&pull, nullptr));
  }
  CleanUpZmqContext();
}

}  // namespace
}  // namespace yt
