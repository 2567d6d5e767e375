#include "kernel/worker/issue_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/message/proof.h"
#include "kernel/rows/device_keys.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/device_key.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace {

using worker_test::FakePeer;
using worker_test::Readable;
using worker_test::RoutePort;

class IssueRequestTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    InitZmqContext();
    Config::SetDeviceUuid("00000000-0000-4000-8000-0000000000aa");
  }
  void TearDown() override {
    SetAborted(false);
    CleanUpZmqContext();
    DeviceKey::Reset();
    RowsTest::TearDown();
  }

  int32_t AddDevice(const std::string& uuid, bool is_mine) {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutString("name", "d", false);
    v.PutInt("route_port", 9527);
    v.PutInt("data_port", 9525);
    v.PutInt("status", 1);
    v.PutInt("type", 2);
    v.PutInt("is_mine", is_mine ? 1 : 0);
    int32_t id = GetContentResolver()->Insert(DeviceUri(), v, 0);
    EXPECT_GT(id, 0);
    return id;
  }
  void AddIp(int32_t device_id, const std::string& ip, int64_t silent_since = -1) {
    Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) VALUES (" +
         std::to_string(device_id) + ", '" + ip + "', 0, " + std::to_string(silent_since) + ")");
  }
  std::string SilentSince(const std::string& ip) {
    return One("SELECT earliest_no_response_time FROM DeviceIP WHERE ip = '" + ip + "'");
  }
  static std::string MetaBody(const std::string& uuid) {
    MsgDeviceMetaResponse r;
    *r.mutable_device() = Peer(uuid, "name of " + uuid);
    r.set_token(std::string(40, 'b'));
    return r.SerializeAsString();
  }
};

TEST_F(IssueRequestTest, SilentAddressGivesNothingAtTheDeadlineAndIsMarkedSilentOnce) {
  int32_t dev = AddDevice("dev-a", true);
  AddIp(dev, "127.0.0.2");
  // Nothing listens on that port: the request never answers.
  int port = OsGetRandomTcpPort();
  for (int round = 0; round < 2; round++) {
    IssueRequests set(300, GetIssueRequestsKernelAbort());
    set.Issue(new IssuePushDeviceInfoReq(dev, "dev-a", "127.0.0.2", port, false));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, set.RecvNextResponse());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(1, set.MarkNoResponse());
    if (round == 0) {
      EXPECT_NE("-1", SilentSince("127.0.0.2"));
      // Pretend the silence began long ago: a second failure keeps that time.
      Exec("UPDATE DeviceIP SET earliest_no_response_time = 1000");
    } else {
      EXPECT_EQ("1000", SilentSince("127.0.0.2"));
    }
  }
}

TEST_F(IssueRequestTest, AnswersComeInSetOrderAndMarkTheAddressAnswering) {
  int32_t dev = AddDevice("dev-a", true);
  AddIp(dev, "127.0.0.1", 1000);
  // Requests without an expected uuid: whoever answers is taken.
  FakePeer first(FakePeer::ANSWER, "dev-x", MetaBody("dev-x"));
  FakePeer second(FakePeer::ANSWER, "dev-y", MetaBody("dev-y"));
  IssueRequestsOf<IssueDeviceMetaReq> set(5000, GetIssueRequestsKernelAbort());
  set.Issue(new IssueDeviceMetaReq("127.0.0.1", second.port(), false));
  set.Issue(new IssueDeviceMetaReq("127.0.0.1", first.port(), false));
  EXPECT_EQ("[127.0.0.1:" + std::to_string(second.port()) + ", 127.0.0.1:" +
                std::to_string(first.port()) + "]",
            set.ToString());
  // Both replies wait before the first collection.
  ASSERT_TRUE(Readable(set.at(0)->socket(), 5000));
  ASSERT_TRUE(Readable(set.at(1)->socket(), 5000));
  IssueDeviceMetaReq* a = set.RecvNextResponse();
  IssueDeviceMetaReq* b = set.RecvNextResponse();
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(ERR_SUCCESS, a->error());
  EXPECT_EQ("dev-y", a->answered_uuid());
  EXPECT_EQ("name of dev-y", a->response().body().device().name());
  EXPECT_EQ("dev-x", b->answered_uuid());
  EXPECT_EQ(nullptr, set.RecvNextResponse());
  EXPECT_EQ(EL_NONE, first.last_head().level());
  EXPECT_EQ(MC_DEVICE_META_REQUEST, first.last_head().code());
  // An answer on an address makes it answering again.
  EXPECT_EQ("-1", SilentSince("127.0.0.1"));
}

TEST_F(IssueRequestTest, AnotherDeviceAnsweringForgetsTheAddress) {
  int32_t dev = AddDevice("dev-a", true);
  AddIp(dev, "127.0.0.1");
  FakePeer impostor(FakePeer::ANSWER, "dev-b");
  IssueRequests set(5000, GetIssueRequestsKernelAbort());
  auto* req = new IssuePushDeviceInfoReq(dev, "dev-a", "127.0.0.1", impostor.port(), false);
  *req->request().body().mutable_device() = Peer("00000000-0000-4000-8000-0000000000aa");
  set.Issue(req);
  IssueRequest* got = set.RecvNextResponse();
  ASSERT_EQ(req, got);
  EXPECT_EQ(ERR_GENERAL, got->error());
  EXPECT_EQ("<none>", One("SELECT id FROM DeviceIP WHERE ip = '127.0.0.1'"));
}

TEST_F(IssueRequestTest, ExitFlagOrAbortEndsTheWaitWithinASecond) {
  struct Flag : IssueRequestsAbort {
    std::atomic<bool> on{false};
    bool IsAborted() override { return on.load(); }
  } own;
  FakePeer silent(FakePeer::SILENT, "dev-a");
  for (bool kernel_exit : {true, false}) {
    IssueRequests set(60000, kernel_exit ? GetIssueRequestsKernelAbort() : &own);
    set.Issue(new IssueDeviceMetaReq("127.0.0.1", silent.port(), false));
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (kernel_exit) {
        SetAborted(true);
      } else {
        own.on = true;
      }
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, set.RecvNextResponse());
    stopper.join();
    // One poll slice is a second at most; far below the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    SetAborted(false);
  }
}

TEST_F(IssueRequestTest, RefusalUnderTheAccountKeyDropsTheDeviceFromTheAccount) {
  Config::SetAccount("someone", "secret");
  FakePeer refuser(FakePeer::ERROR, "dev-a", "", YE_PERMISSION_DENY);
  // Only a refusal of an encrypted request says the device left the account.
  for (bool encrypt : {false, true}) {
    hooks_.erased.clear();
    std::string uuid = encrypt ? "dev-enc" : "dev-plain";
    int32_t dev = AddDevice(uuid, true);
    AddIp(dev, encrypt ? "127.0.0.1" : "127.0.0.3");
    IssueRequests set(5000, GetIssueRequestsKernelAbort());
    auto* req = new IssuePushDeviceInfoReq(dev, "", "127.0.0.1", refuser.port(), encrypt);
    *req->request().body().mutable_device() = Peer("00000000-0000-4000-8000-0000000000aa");
    set.Issue(req);
    IssueRequest* got = set.RecvNextResponse();
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(ERR_PERMISSION_DENY, got->error());
    EXPECT_EQ(encrypt ? EL_ENCRYPT_WITH_ACCOUNT : EL_NONE, refuser.last_head().level());
    EXPECT_EQ(encrypt ? "0" : "1",
              One("SELECT is_mine FROM Device WHERE id = " + std::to_string(dev)));
    EXPECT_EQ(encrypt ? 1u : 0u, hooks_.erased.size());
  }
}

// A device without a key is taken only where it is known: another address is
// nobody's, also while the device does not answer where it is known and new
// devices are taken without asking.
TEST_F(IssueRequestTest, AKeylessDeviceIsNeverTakenAtAnotherAddress) {
  const std::string uuid = "00000000-0000-4000-8000-0000000000b1";
  AddIp(AddDevice(uuid, true), "127.0.0.2");
  for (bool confirm : {false, true}) {
    Config::SetConfirmNewDevices(confirm);
    EXPECT_FALSE(MayTakeDeviceAt(uuid, "127.0.0.9", "")) << confirm;
    EXPECT_TRUE(MayTakeDeviceAt(uuid, "127.0.0.2", "")) << confirm;
  }
  EXPECT_TRUE(MayTakeDeviceAt("00000000-0000-4000-8000-0000000000b2", "127.0.0.9", ""));
}

// A device stored as another account's without a key (the creator of a sync
// another device of the account described) that answers elsewhere under the
// account key with a key of its own is taken as a device new to the account
// (its description then joins as any new device's, at the user's yes where
// asked); without the account key, without a key, or for a device stored as
// the account's own, the address still is nobody's.
TEST_F(IssueRequestTest, AForeignDeviceAnsweringUnderTheAccountKeyIsNewToTheAccount) {
  const std::string foreign = "00000000-0000-4000-8000-0000000000c1";
  const std::string mine = "00000000-0000-4000-8000-0000000000c2";
  AddDevice(foreign, false);
  AddIp(AddDevice(mine, true), "127.0.0.2");
  const std::string key(32, 'k');
  struct Case {
    const std::string* uuid;
    const std::string key;
    bool proves_account;
    bool taken;
  } cases[] = {
      {&foreign, key, true, true},
      {&foreign, "", true, false},
      {&foreign, key, false, false},
      {&mine, key, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.taken, MayTakeDeviceAt(*c.uuid, "127.0.0.9", c.key, c.proves_account))
        << *c.uuid << " key " << !c.key.empty() << " account " << c.proves_account;
  }
}

// Whoever holds the address of a device with a pinned key (the device
// gone) refuses a request under the account key, or answers at the wrong
// level: without the device's proof the device and its address stay what
// they were. A refusal under its proof, and a device
// without a key refusing, still say it left the account; a reply at the
// wrong level never does.
TEST_F(IssueRequestTest, ARefusalActsForADeviceWithAKeyOnlyUnderItsProof) {
  Config::SetAccount("someone", "secret");
  DeviceKey::Reset();
  ASSERT_TRUE(DeviceKey::Ready());
  enum Reply { REFUSE, WRONG_LEVEL };
  struct Case {
    const char* what;
    bool pinned;
    Reply reply;
    bool signed_reply;
    bool demoted;
  } cases[] = {
      {"a refusal without the device's proof", true, REFUSE, false, false},
      {"a reply at the wrong level", true, WRONG_LEVEL, false, false},
      {"a refusal under the device's proof", true, REFUSE, true, true},
      {"a device without a key refusing", false, REFUSE, false, true},
      {"a device without a key answering at the wrong level", false, WRONG_LEVEL, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hooks_.erased.clear();
    char uuid[40];
    snprintf(uuid, sizeof(uuid), "5e1d2c3b-4a59-4687-9786-a5b4c3d2e1%02d", ++n);
    const std::string address = "127.0.0." + std::to_string(20 + n);
    const int32_t dev = AddDevice(uuid, true);
    AddIp(dev, address, 1000);
    // The device's key is this process's own: the fake device signs with it.
    if (c.pinned) ASSERT_TRUE(PinDeviceKey(uuid, DeviceKey::PublicKey()));
    RoutePort route(
        [&](ZmqSocket* socket, const std::vector<std::string>& in) {
          const MsgHead head = worker_test::ParseHead(in[2]);
          std::vector<std::string> out = {in[0], ""};
          if (c.reply == WRONG_LEVEL) {
            out.push_back(worker_test::Head(MC_PUSH_DEVICE_INFO_RESPONSE, uuid, EL_NONE));
          } else {
            MsgError e;
            e.set_errcode(YE_PERMISSION_DENY);
            const std::string body = e.SerializeAsString();
            MsgHead reply = worker_test::ParseHead(worker_test::Head(MC_ERROR, uuid));
            if (c.signed_reply) {
              reply.set_proof(MakeAnswerProof(MC_ERROR, EL_NONE, uuid, head.proof(), Sha256(body)));
            }
            out.push_back(reply.SerializeAsString());
            out.push_back(body);
          }
          worker_test::SendFrames(socket, out);
        },
        address);
    IssueRequests set(10000, GetIssueRequestsKernelAbort());
    auto* req = new IssuePushDeviceInfoReq(dev, uuid, address, route.port(), true);
    *req->request().body().mutable_device() = Peer("00000000-0000-4000-8000-0000000000aa");
    set.Issue(req);
    IssueRequest* got = set.RecvNextResponse();
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(ERR_PERMISSION_DENY, got->error());
    EXPECT_EQ(c.demoted ? "0" : "1",
              One("SELECT is_mine FROM Device WHERE id = " + std::to_string(dev)));
    EXPECT_EQ(c.demoted ? 1u : 0u, hooks_.erased.size());
    // Only the device itself makes its address answering again.
    EXPECT_EQ(c.pinned && !c.demoted ? "1000" : "-1", SilentSince(address));
  }
}

}  // namespace
}  // namespace yt
