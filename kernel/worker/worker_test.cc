#include "kernel/worker/worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/database/tree_provider.h"
#include "kernel/message/freshness.h"
#include "kernel/message/peer_requests.h"
#include "kernel/message/proof.h"
#include "kernel/rows/device_keys.h"
#include "kernel/runtime/device_key.h"
#include "kernel/status/event_notifier.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/worker/refresh_handler.h"
#include "kernel/worker/router.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace {

using worker_test::Head;
using worker_test::ParseHead;
using worker_test::Readable;
using worker_test::RecvFrames;
using worker_test::SendFrames;

class Listener : public IEventListener {
 public:
  void NotifySyncStart(int32_t id) override { events.push_back("start " + std::to_string(id)); }
  void NotifySyncFinish(int32_t id) override { events.push_back("finish " + std::to_string(id)); }
  std::vector<std::string> events;
};

// A refresh worker against a plain ROUTER socket standing in for the router.
class RefreshWorkerTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    InitZmqContext();
    backend_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::ROUTER, 0));
    ASSERT_EQ(ERR_SUCCESS, backend_->Bind(kRefreshBackend));
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind("inproc://exit"));
    worker_.reset(new RefreshWorker());
    ASSERT_EQ(ERR_SUCCESS, worker_->Startup());
    ASSERT_TRUE(Readable(backend_.get(), 10000));
    ready_ = RecvFrames(backend_.get());
    EventNotifier::SetListener(&listener_);
  }
  void TearDown() override {
    EventNotifier::SetListener(nullptr);
    ZmqMsg bye;
    bye.SendTo(exit_.get(), 0);
    worker_->Shutdown();
    worker_.reset();
    backend_.reset();
    exit_.reset();
    ReplaceLiveTrees({}, nullptr, nullptr);
    CleanUpZmqContext();
    RowsTest::TearDown();
  }
  // Sends one request as the router does; the reply's head and body.
  std::pair<MsgHead, std::string> Ask(MsgCode code, const std::string& body) {
    std::vector<std::string> out = {ready_[0], "", "", "", Head(code, "k")};
    if (!body.empty()) out.push_back(body);
    SendFrames(backend_.get(), out);
    EXPECT_TRUE(Readable(backend_.get(), 20000));
    std::vector<std::string> in = RecvFrames(backend_.get());
    EXPECT_GE(in.size(), 5u);
    if (in.size() < 5) return {};
    EXPECT_EQ(ready_[0], in[0]);
    return {ParseHead(in[4]), in.size() > 5 ? in[5] : ""};
  }
  // The tree id the 301 reply names, or -1.
  int32_t Refresh(int32_t tree_id) {
    MsgRefreshRequest r;
    r.set_tree_id(tree_id);
    std::pair<MsgHead, std::string> reply = Ask(MC_REFRESH_REQUEST, r.SerializeAsString());
    EXPECT_EQ(MC_REFRESH_RESPONSE, reply.first.code());
    MsgRefreshResponse resp;
    if (!resp.ParseFromString(reply.second)) return -1;
    return resp.tree_id();
  }
  // A normal sync created here with one live local tree rooted in a fresh
  // folder holding one file.
  int32_t AddLiveTree(const std::string& uuid) {
    sync_id_ = AddSync("bbbbbbbb-0000-4000-8000-000000000001", 1, 0, 3);
    root_ = dir_ + "/" + uuid;
    EXPECT_EQ(0, system(("mkdir -p '" + root_ + "' && echo hi > '" + root_ + "/a.txt'").c_str()));
    int32_t id = AddTree(uuid, sync_id_, 0, 1, 0, root_);
    auto tree = std::make_shared<TreeProvider>(uuid);
    EXPECT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
    ReplaceLiveTrees({id}, nullptr, nullptr);
    return id;
  }
  std::string FileStatus(const std::string& uuid, const std::string& path) {
    std::vector<std::string> rows =
        testing_support::RawRows(Config::GetDatabaseDir() + "/" + uuid + ".db",
                                 "SELECT status FROM File WHERE path = '" + path + "'");
    return rows.size() == 1 ? rows[0] : "<none>";
  }

  std::unique_ptr<ZmqSocket> backend_;
  std::unique_ptr<ZmqSocket> exit_;
  std::unique_ptr<RefreshWorker> worker_;
  std::vector<std::string> ready_;
  Listener listener_;
  int32_t sync_id_ = -1;
  std::string root_;
};

// The worker that answers other devices, against a plain ROUTER socket
// standing in for the router.
class OuterWorkerTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    StartFreshRun();
    ResetProofCounters();
    InitZmqContext();
    backend_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::ROUTER, 0));
    ASSERT_EQ(ERR_SUCCESS, backend_->Bind(kOuterBackend));
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind("inproc://exit"));
    worker_.reset(new OuterWorker());
    ASSERT_EQ(ERR_SUCCESS, worker_->Startup());
    ASSERT_TRUE(Readable(backend_.get(), 10000));
    ready_ = RecvFrames(backend_.get());
  }
  void TearDown() override {
    ZmqMsg bye;
    bye.SendTo(exit_.get(), 0);
    worker_->Shutdown();
    worker_.reset();
    backend_.reset();
    exit_.reset();
    CleanUpZmqContext();
    RowsTest::TearDown();
  }
  // Sends head and body as the router does; the reply's head and body.
  std::pair<MsgHead, std::string> Ask(const MsgHead& head, const std::string& body) {
    SendFrames(backend_.get(), {ready_[0], "", "", "", head.SerializeAsString(), body});
    EXPECT_TRUE(Readable(backend_.get(), 20000));
    std::vector<std::string> in = RecvFrames(backend_.get());
    EXPECT_GE(in.size(), 6u);
    if (in.size() < 6) return {};
    return {ParseHead(in[4]), in[5]};
  }
  std::unique_ptr<ZmqSocket> backend_;
  std::unique_ptr<ZmqSocket> exit_;
  std::unique_ptr<OuterWorker> worker_;
  std::vector<std::string> ready_;
};

// A refusal acts for this device like any answer: it carries the answer
// proof, so that the asking device can tell it from anyone's; and one of a
// request signed for an earlier run of this device shows the current one.
TEST_F(OuterWorkerTest, RefusalsOfAProvedRequestCarryTheAnswerProof) {
  const std::string asker = "5e1d2c3b-4a59-4687-9786-a5b4c3d2e1f0";
  // The asker's key is this process's own.
  ASSERT_TRUE(PinDeviceKey(asker, DeviceKey::PublicKey()));
  FindRequest find;
  find.body().set_remote_tree_uuid("6e1d2c3b-4a59-4687-9786-a5b4c3d2e1f0");  // no such tree
  find.body().set_device_uuid(asker);
  find.body().set_sync_uuid("7e1d2c3b-4a59-4687-9786-a5b4c3d2e1f0");
  find.body().set_since(0);
  find.body().set_limit(10);
  const std::string body = find.GetMsg()->SerializeAsString();
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "signed for an earlier run" : "fresh");
    MsgHead head;
    head.set_version(kMsgVersion);
    head.set_code(MC_FIND_REQUEST);
    head.set_level(EL_NONE);
    const std::string self = Config::GetDeviceUuid();
    // The asker heard this device's run and clock in an answer.
    NoteFreshValue(self, OwnRunId(), OwnFreshClock());
    Config::SetDeviceUuid(asker);
    head.set_uuid(asker);
    head.set_proof(MakeRequestProof(MC_FIND_REQUEST, EL_NONE, asker, self, Sha256(body)));
    Config::SetDeviceUuid(self);
    ASSERT_FALSE(head.proof().empty());
    if (stale) StartFreshRun();
    std::pair<MsgHead, std::string> reply = Ask(head, body);
    EXPECT_EQ(MC_ERROR, reply.first.code());
    Proof proof;
    ASSERT_TRUE(ParseProof(reply.first.proof(), &proof)) << "a refusal without the proof";
    EXPECT_TRUE(CheckAnswerProof(proof, MC_ERROR, EL_NONE, self, head.proof(),
                                 Sha256(reply.second)));
    EXPECT_EQ(OwnRunId(), proof.run);
    Proof sent;
    ASSERT_TRUE(ParseProof(head.proof(), &sent));
    EXPECT_EQ(!stale, IsFreshFor(sent.run, sent.counter, proof.run,
                                 static_cast<int64_t>(proof.counter)));
  }
}

TEST_F(RefreshWorkerTest, AnnouncesItselfThenAnswersEveryRequest) {
  ASSERT_EQ(4u, ready_.size());
  EXPECT_EQ(std::string("READY_MSG\0", 10), ready_[2]);
  EXPECT_EQ("", ready_[3]);
  // A code it has no handler for gets an error reply; the worker goes on.
  EXPECT_EQ(MC_ERROR, Ask(MC_SYNC_REQUEST, "").first.code());
  // Trees it must not scan still get their 301.
  int32_t removed = AddTree("t-removed", AddSync("s1", 1, 0, 3), 0, 2);
  int32_t remote = AddTree("t-remote", AddSync("s2", 1, 0, 3), 5);
  for (int32_t id : {4242, removed, remote}) EXPECT_EQ(id, Refresh(id));
  EXPECT_TRUE(listener_.events.empty());
}

TEST_F(RefreshWorkerTest, ScansALiveTreeAndNeverTakesAnUnreadableRootForDeleted) {
  const std::string uuid = "aaaaaaaa-0000-4000-8000-000000000001";
  int32_t id = AddLiveTree(uuid);
  EXPECT_EQ(id, Refresh(id));
  EXPECT_EQ("1", FileStatus(uuid, "/a.txt"));
  EXPECT_FALSE(IsTreeUnavailable(id));
  EXPECT_EQ((std::vector<std::string>{"start " + std::to_string(sync_id_),
                                      "finish " + std::to_string(sync_id_)}),
            listener_.events);

  // Emptied (an unmounted disk leaves its mount point), then gone (moved
  // away), then another folder made in its place: the file's row, the tree
  // and its sync all stay; the tree is unavailable.
  ASSERT_EQ(0, system(("rm '" + root_ + "/a.txt'").c_str()));
  for (const char* step : {"empty", "gone", "another folder"}) {
    if (std::string(step) == "gone") {
      ASSERT_EQ(0, system(("mv '" + root_ + "' '" + root_ + ".away'").c_str()));
    } else if (std::string(step) == "another folder") {
      ASSERT_EQ(0, system(("mkdir '" + root_ + "' && echo hi > '" + root_ + "/b.txt'").c_str()));
    }
    EXPECT_EQ(id, Refresh(id)) << step;
    EXPECT_EQ("1", FileStatus(uuid, "/a.txt")) << step;
    EXPECT_TRUE(IsTreeUnavailable(id)) << step;
    EXPECT_EQ("1", One("SELECT status FROM Tree WHERE id = " + std::to_string(id))) << step;
    EXPECT_EQ("1", One("SELECT status FROM Sync WHERE id = " + std::to_string(sync_id_))) << step;
  }
  // Its own folder back again: the next refresh reads it and the tree is
  // available.
  ASSERT_EQ(0, system(("rm -r '" + root_ + "' && mv '" + root_ + ".away' '" + root_ +
                       "' && echo hi > '" + root_ + "/b.txt'").c_str()));
  EXPECT_EQ(id, Refresh(id));
  EXPECT_FALSE(IsTreeUnavailable(id));
  EXPECT_EQ("1", FileStatus(uuid, "/b.txt"));
}

}  // namespace
}  // namespace yt
