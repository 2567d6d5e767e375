#include "kernel/post/senders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/monitor/monitor.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/runtime/config.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/post/discover_calls.h"
#include "kernel/post/posted_test_support.h"

namespace yt {
namespace {

using posted_test::Endpoint;
using posted_test::Got;
using posted_test::Refresh;
using posted_test::Sync;

class SendersTest : public posted_test::PostedTest {
 protected:
  // Clears is_enabled but leaves status alone, so the tree still counts as normal and the two
  // conditions can be tested apart.
  void Disable(int32_t tree) {
    Exec("UPDATE Tree SET is_enabled = 0 WHERE id = " + std::to_string(tree));
  }
};

TEST_F(SendersTest, InnerPullRequestsCarryTheirBodies) {
  Endpoint inner(kInnerPullFronter);
  IssuePushDeviceMeta(-1);
  IssuePushDeviceMeta(4);
  IssuePushSyncInfo(3, -1);
  IssuePushSyncInfo(3, 7);
  IssuePushTreeInfo(9);
  IssuePushDeviceInfo(5);
  // Here -1 is sent as a plain value, giving "device_id: -1", whereas IssuePushDeviceMeta(-1)
  // gives an empty body.
  IssuePushDeviceInfo(-1);
  IssueTokenChanged("old account");
  std::vector<Got> want = {
      {MC_ISSUE_PUSH_DEVICE_META_REQUEST, ""},
      {MC_ISSUE_PUSH_DEVICE_META_REQUEST, "device_id: 4"},
      {MC_ISSUE_PUSH_SYNC_INFO_REQUEST, "sync_id: 3"},
      {MC_ISSUE_PUSH_SYNC_INFO_REQUEST, "sync_id: 3 device_id: 7"},
      {MC_ISSUE_PUSH_TREE_INFO_REQUEST, "tree_id: 9"},
      {MC_ISSUE_PUSH_DEVICE_INFO_REQUEST, "device_id: 5"},
      {MC_ISSUE_PUSH_DEVICE_INFO_REQUEST, "device_id: -1"},
      {MC_ISSUE_TOKEN_CHANGED_REQUEST, "origin_token: \"old account\""},
  };
  // One socket per call, so arrival order between calls is not promised.
  std::vector<Got> got = inner.Drain(kInnerPullFronter);
  // The wanted requests all differ, so equal sizes plus finding each one below also rule out
  // extras and duplicates.
  ASSERT_EQ(got.size(), want.size());
  for (const Got& w : want) {
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
  }
}

TEST_F(SendersTest, SyncFanOutFollowsTheTreeRows) {
  int32_t peer = AddDevice("peer-1");
  int32_t other_peer = AddDevice("peer-2");
  int32_t s = AddSync("sync-a", 1, 0, 3);
  int32_t t = AddSync("sync-b", 1, 0, 3);
  int32_t l1 = AddTree("l1", s, 0);
  int32_t l2 = AddTree("l2", s, 0);
  int32_t l_off = AddTree("l-off", s, 0);
  Disable(l_off);
  // Trees made with this 2 are expected in no list at all, unlike the disabled ones, which drop
  // out only where a sender tests is_enabled.
  int32_t l_gone = AddTree("l-gone", s, 0, 2);
  int32_t r1 = AddTree("r1", s, peer);
  int32_t r2 = AddTree("r2", s, other_peer);
  int32_t r_gone = AddTree("r-gone", s, peer, 2);
  int32_t r_off = AddTree("r-off", s, peer);
  Disable(r_off);
  int32_t t_remote = AddTree("t-remote", t, peer);  // a sync without local trees
  (void)r_gone;

  Endpoint sync(kSyncFronter);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<Got> want;
  };
  // For WithDevice, the peer's normal trees are r1, r_off and t_remote. The first two each pair
  // with the enabled local trees l1 and l2, which gives four requests; t_remote gives none, as its
  // sync has no local tree.
  const std::vector<Case> cases = {
      {"IssueSync", [&] { IssueSync(l1, r1); }, {Sync(l1, r1)}},
      {"WithRemoteTree", [&] { IssueSyncWithRemoteTree(s, r1); }, {Sync(l1, r1), Sync(l2, r1)}},
      {"WithRemoteTree, no local tree", [&] { IssueSyncWithRemoteTree(t, t_remote); }, {}},
      // Disabled others still count: their own side drops the pair.
      {"OfLocalTree",
       [&] { IssueSyncOfLocalTree(s, l1); },
       {Sync(l1, l2), Sync(l1, l_off), Sync(l1, r1), Sync(l1, r2), Sync(l1, r_off)}},
      {"OfLocalTree, disabled", [&] { IssueSyncOfLocalTree(s, l_off); }, {}},
      {"OfLocalTree, removed", [&] { IssueSyncOfLocalTree(s, l_gone); }, {}},
      {"OfLocalTree, wrong sync", [&] { IssueSyncOfLocalTree(t, l1); }, {}},
      {"WithDevice",
       [&] { IssueSyncWithDevice(peer); },
       {Sync(l1, r1), Sync(l2, r1), Sync(l1, r_off), Sync(l2, r_off)}},
      {"WithDevice, no trees", [&] { IssueSyncWithDevice(99); }, {}},
  };
  auto by_body = [](const Got& a, const Got& b) { return a.body < b.body; };
  // Copied by value, because the table is const and the wanted list is sorted in place.
  for (Case c : cases) {
    c.call();
    // Requests of one socket keep their order; those of several sockets
    // (IssueSyncWithDevice) interleave.
    std::vector<Got> got = sync.Drain(kSyncFronter);
    std::sort(got.begin(), got.end(), by_body);
    // Sorted as text like the received list, since text order can differ from id order: tree 10
    // comes before tree 9.
    std::sort(c.want.begin(), c.want.end(), by_body);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(SendersTest, RefreshFanOutFollowsTheTreeRows) {
  int32_t peer = AddDevice("peer-1");
  int32_t s = AddSync("sync-a", 1, 0, 3);
  int32_t t = AddSync("sync-b", 1, 0, 3);
  Endpoint refresh(kRefreshFronter);
  IssueRefreshAll();
  // Drain also expects its own marker to arrive, so an empty list means that nothing was posted,
  // not that the endpoint was deaf.
  EXPECT_TRUE(refresh.Drain(kRefreshFronter).empty()) << "no local trees";

  int32_t l1 = AddTree("l1", s, 0);
  int32_t l_off = AddTree("l-off", s, 0);
  Disable(l_off);
  AddTree("l-gone", s, 0, 2);
  int32_t r1 = AddTree("r1", s, peer);
  int32_t l2 = AddTree("l2", t, 0);

  IssueRefresh(l1);
  EXPECT_EQ(refresh.Drain(kRefreshFronter), std::vector<Got>{Refresh(l1)});
  // Picks by device across syncs: l2 of the other sync is in and the peer's r1 is out. The list is
  // compared unsorted, because one socket delivers in id order.
  IssueRefreshAll();
  EXPECT_EQ(refresh.Drain(kRefreshFronter),
            (std::vector<Got>{Refresh(l1), Refresh(l_off), Refresh(l2)}));
  // Picks by sync across devices, so now r1 is in and l2 is out.
  IssueRefreshOfSync(s);
  EXPECT_EQ(refresh.Drain(kRefreshFronter),
            (std::vector<Got>{Refresh(l1), Refresh(l_off), Refresh(r1)}));

  // The monitor names a tree by the root it watches: only that local tree.
  int32_t at_root = AddTree("l-root", t, 0, 1, 0, "/home/u/it's here");
  // The same root on another device, so only the device condition keeps this tree out. The
  // apostrophe checks that the path is bound as a value.
  AddTree("r-root", t, peer, 1, 0, "/home/u/it's here");
  GetMonitorRefreshIssuer()->IssueRefreshOfRoot("/home/u/it's here");
  EXPECT_EQ(refresh.Drain(kRefreshFronter), std::vector<Got>{Refresh(at_root)});
  GetMonitorRefreshIssuer()->IssueRefreshOfRoot("/nowhere");
  EXPECT_TRUE(refresh.Drain(kRefreshFronter).empty());
}

TEST_F(SendersTest, NoPostIsLost) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  Endpoint refresh(kRefreshFronter);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++) {
    posters.emplace_back([t] {
      // Gives every post an id of its own: thread 0 sends 0 to 2499 and thread 3 sends 7500 to
      // 9999. Each call opens a socket, 10000 in all.
      for (int i = 0; i < kPerThread; i++) IssueRefresh(t * kPerThread + i);
    });
  }
  std::set<std::string> seen;
  Got got;
  // Reads while the threads are still posting. The loop ends at 10000 distinct bodies, or when
  // Next gives up after 5 s, in which case the size check below fails.
  while (seen.size() < static_cast<size_t>(kThreads * kPerThread) && refresh.Next(&got)) {
    seen.insert(got.body);
  }
  // Destroying a thread that is still joinable would terminate the process.
  for (std::thread& p : posters) p.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

// Answers route commands the way the router does, on its own thread.
class FakeRouterCmd {
 public:
  FakeRouterCmd() {
    // The socket is bound and the handlers are registered before the thread starts; from then on
    // only the thread uses them, as a ZeroMQ socket must not be used by two threads at once.
    socket_ = std::make_unique<ZmqSocket>(GetZmqContext(), ZmqSocket::ROUTER, 0);
    EXPECT_EQ(ERR_SUCCESS, socket_->Bind(kRouterCmd));
    handlers_[MC_ROUTE_STARTUP_REQUEST] = &startup_;
    handlers_[MC_ROUTE_SHUTDOWN_REQUEST] = &shutdown_;
    thread_ = std::thread([this] {
      RequestDispatcher dispatcher(&handlers_, true);
      zmq_pollitem_t item = {socket_->GetHandle(), 0, ZMQ_POLLIN, 0};
      while (!stop_) {
        // The 20 ms poll limits how long the destructor waits for the thread to notice stop_.
        if (zmq_poll(&item, 1, 20) > 0) dispatcher.RecvAndHandle(socket_.get(), this);
      }
    });
  }
  ~FakeRouterCmd() {
    // The thread must end before the members go, since it uses the socket, the handler map and
    // both handlers.
    stop_ = true;
    thread_.join();
  }
  std::atomic<int> startups{0};
  std::atomic<int> shutdowns{0};
  // Set by the test while the thread runs. Any value but ERR_SUCCESS is what the sender is
  // expected to return.
  std::atomic<err_t> answer{ERR_SUCCESS};

 private:
  template <class Reply>
  class Answer : public MessageHandler {
   public:
    Answer(FakeRouterCmd* owner, std::atomic<int>* count) : owner_(owner), count_(count) {}
    google::protobuf::MessageLite* GetMsg() override { return nullptr; }
    err_t HandleMessage(ZmqSocket* socket, const MsgHead&, void*) override {
      // Counted before the answer goes out, so a test that has its answer already sees the new
      // count.
      ++*count_;
      err_t answer = owner_->answer.load();
      // No reply is sent here: the code is handed to the dispatcher, and the test expects it to
      // reach the sender.
      if (answer != ERR_SUCCESS) return answer;
      Reply reply;
      return reply.SendTo(socket);
    }
    FakeRouterCmd* owner_;
    std::atomic<int>* count_;
  };

  std::unique_ptr<ZmqSocket> socket_;
  MessageHandlerMap handlers_;
  // Both handlers keep pointers into this object, so it must stay where it is; its atomic members
  // already prevent copying and moving.
  Answer<RouteStartupResponse> startup_{this, &startups};
  Answer<RouteShutdownResponse> shutdown_{this, &shutdowns};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SendersTest, RouteCommandsWaitForTheRoutersAnswer) {
  FakeRouterCmd router;
  EXPECT_EQ(ERR_SUCCESS, IssueRouteStartup());
  EXPECT_EQ(ERR_SUCCESS, IssueRouteShutdown());
  EXPECT_EQ(ERR_SUCCESS, IssueRouteShutdown());
  EXPECT_EQ(router.startups.load(), 1);
  EXPECT_EQ(router.shutdowns.load(), 2);

  // Starts after the successful commands, so only the two failures below can be counted.
  testing_support::LogCapture log;
  router.answer = ERR_ADDRESS_IN_USE;
  EXPECT_EQ(ERR_ADDRESS_IN_USE, IssueRouteStartup());
  EXPECT_EQ(ERR_ADDRESS_IN_USE, IssueRouteShutdown());
  int logged = 0;
  for (const auto& l : log.Lines()) {
    // Adds 1 for a line that begins with either text; a match further along the line does not
    // count.
    logged += l.text.find("RouteStartup fail : ") == 0 || l.text.find("RouteShutdown fail : ") == 0;
  }
  EXPECT_EQ(logged, 2);
}

class RecordingDiscover : public IDiscoverCalls {
 public:
  void BroadcastNow() override { calls.push_back("broadcast"); }
  void AnnounceNow() override { calls.push_back("announce"); }
  void SetBackground() override { calls.push_back("background"); }
  void SetForeground() override { calls.push_back("foreground"); }
  void ErasePeer(const MsgDiscoverPeerEraseRequest& r) override {
    calls.push_back("erase " + r.ShortDebugString());
  }
  // Needs no lock, because the senders call the target on the caller's own thread. Requests are
  // stored as text, since the sender's request is gone once it returns.
  std::vector<std::string> calls;
};

TEST_F(SendersTest, DiscoveryCallsGoToTheInstalledService) {
  IssueBroadcast();  // nothing installed: dropped
  RecordingDiscover d;
  SetDiscoverCalls(&d);
  // Differs from the "old" passed to IssueDiscoverPeerEraseAll, so the two hashes show which name
  // each erase used.
  Config::SetAccountName("me");
  int32_t peer = AddDevice("peer-1");
  for (const char* ip : {"10.1.2.3", "fe80::1"}) {
    ContentValues v;
    v.PutInt("device_id", peer);
    v.PutString("ip", ip, false);
    v.PutInt("is_ipv6", std::string(ip).find(':') != std::string::npos);
    v.PutInt64("earliest_no_response_time", -1);
    ASSERT_GT(GetContentResolver()->Insert(DeviceIPUri(), v, 0), 0);
  }
  IssueDhtAnnounceAndBroadcast();
  IssueDiscoverSetBackground();
  IssueDiscoverSetForeground();
  IssueDiscoverPeerEraseAll("old");
  IssueDiscoverPeerErase(peer, 9527);
  // Uninstalled before d goes out of scope, so the global pointer does not outlive it.
  SetDiscoverCalls(nullptr);
  std::string old_hash, hash;
  Sha1Hex("old", &old_hash);
  Sha1Hex("me", &hash);
  EXPECT_EQ(d.calls, (std::vector<std::string>{
                         "announce", "broadcast", "background", "foreground",
                         "erase info_hash_hex: \"" + old_hash + "\" erase_all: true",
                         "erase info_hash_hex: \"" + hash +
                             "\" erase_all: false peers { host: \"10.1.2.3\" port: 9527 "
                             "is_ipv6: false } peers { host: \"fe80::1\" port: 9527 is_ipv6: "
                             "true }"}));
}

}  // namespace
}  // namespace yt
