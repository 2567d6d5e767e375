#include "kernel/worker/router.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "kernel/database/tree_provider.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/worker/worker.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace {

using worker_test::Head;
using worker_test::ParseHead;
using worker_test::Readable;
using worker_test::RecvFrames;
using worker_test::SendFrames;

// The ten bytes a worker announces itself with.
const std::string kReady("READY_MSG", 10);

// A worker as the router sees it: a REQ socket on a backend.
class FakeWorker {
 public:
  explicit FakeWorker(const char* backend) : s_(GetZmqContext(), ZmqSocket::REQ, 0) {
    EXPECT_EQ(ERR_SUCCESS, s_.Connect(backend));
    SendFrames(&s_, {kReady, ""});
  }
  // [requester, empty, head, body...]; empty when nothing came.
  std::vector<std::string> Next() {
    if (!Readable(&s_, 10000)) return {};
    return RecvFrames(&s_);
  }
  MsgSyncRequest NextSync() {
    MsgSyncRequest r;
    std::vector<std::string> f = Next();
    EXPECT_EQ(4u, f.size());
    if (f.size() == 4) {
      EXPECT_EQ(MC_SYNC_REQUEST, ParseHead(f[2]).code());
      r.ParseFromString(f[3]);
    }
    return r;
  }
  int32_t NextRefresh() {
    MsgRefreshRequest r;
    std::vector<std::string> f = Next();
    EXPECT_EQ(4u, f.size());
    if (f.size() == 4) r.ParseFromString(f[3]);
    return f.size() == 4 ? r.tree_id() : -1;
  }
  void ReplySync(const MsgSyncRequest& r) {
    MsgSyncResponse body;
    body.set_local_tree_id(r.local_tree_id());
    body.set_remote_tree_id(r.remote_tree_id());
    SendFrames(&s_, {"", "", Head(MC_SYNC_RESPONSE, "w"), body.SerializeAsString()});
  }
  void ReplyRefresh(int32_t tree_id) {
    MsgRefreshResponse body;
    body.set_tree_id(tree_id);
    SendFrames(&s_, {"", "", Head(MC_REFRESH_RESPONSE, "w"), body.SerializeAsString()});
  }
  void Send(const std::vector<std::string>& frames) { SendFrames(&s_, frames); }
  // Whether a request arrives within ms.
  bool Offered(int ms) { return Readable(&s_, ms); }

 private:
  ZmqSocket s_;
};

class RouterTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    InitZmqContext();
    Config::SetDeviceUuid("00000000-0000-4000-8000-0000000000aa");
    Config::SetRoutePort(OsGetRandomTcpPort());
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind("inproc://exit"));
  }
  void TearDown() override {
    StopRouter();
    pusher_.reset();
    exit_.reset();
    CleanUpZmqContext();
    RowsTest::TearDown();
  }
  void StartRouter() {
    router_.reset(new Router());
    ASSERT_EQ(ERR_SUCCESS, router_->Startup());
  }
  void StopRouter() {
    if (router_ == nullptr) return;
    ZmqMsg bye;
    bye.SendTo(exit_.get(), 0);
    router_->Shutdown();
    router_.reset();
  }
  void Post(const char* endpoint, Message* m) {
    if (pusher_ == nullptr || pusher_endpoint_ != endpoint) {
      pusher_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUSH, 1000));
      ASSERT_EQ(ERR_SUCCESS, pusher_->Connect(endpoint));
      pusher_endpoint_ = endpoint;
    }
    ASSERT_EQ(ERR_SUCCESS, m->SendTo(pusher_.get()));
  }
  void PostSync(int32_t local, int32_t remote, bool manual) {
    SyncRequest r;
    r.body().set_local_tree_id(local);
    r.body().set_remote_tree_id(remote);
    r.body().set_is_manual(manual);
    Post(kSyncFronter, &r);
  }
  void PostRefresh(int32_t tree_id) {
    RefreshRequest r;
    r.body().set_tree_id(tree_id);
    Post(kRefreshFronter, &r);
  }
  // One router command, answered: its result.
  err_t Command(Request* request) {
    ZmqSocket req(GetZmqContext(), ZmqSocket::REQ, 0);
    EXPECT_EQ(ERR_SUCCESS, req.Connect(kRouterCmd));
    EXPECT_EQ(ERR_SUCCESS, request->SendTo(&req));
    std::vector<std::string> f = RecvFrames(&req);
    if (f.empty()) return ERR_ZMQ;
    MsgHead head = ParseHead(f[0]);
    if (head.code() == MC_ERROR) {
      MsgError e;
      e.ParseFromString(f.size() > 1 ? f[1] : "");
      return MsgErrorCodeToErr(e.errcode());
    }
    EXPECT_EQ(request->GetMsgCode() + 1, head.code());
    return ERR_SUCCESS;
  }
  err_t SetPort(int32_t port) {
    SetRoutePortRequest r;
    r.body().set_new_port(port);
    return Command(&r);
  }
  // The router serves at most one message per fronter and one command per
  // pass: after n + 1 answered commands, n posts sent before are all read.
  void Settle(int n) {
    for (int i = 0; i <= n; i++) ASSERT_EQ(ERR_SUCCESS, SetPort(Config::GetRoutePort()));
  }
  // A device's request on the route port; the reply frames (empty on none).
  std::vector<std::string> AskRoute(ZmqSocket* peer, const std::string& tag) {
    SendFrames(peer, {Head(MC_DEVICE_META_REQUEST, tag)});
    if (!Readable(peer, 10000)) return {};
    return RecvFrames(peer);
  }
  std::unique_ptr<ZmqSocket> Peer(int32_t port) {
    std::unique_ptr<ZmqSocket> s(new ZmqSocket(GetZmqContext(), ZmqSocket::REQ, 0));
    EXPECT_EQ(ERR_SUCCESS, s->Connect("tcp://127.0.0.1:" + std::to_string(port)));
    return s;
  }
  std::string StoredPort() { return One("SELECT route_port FROM Device WHERE id = 0"); }

  std::unique_ptr<ZmqSocket> exit_;
  std::unique_ptr<ZmqSocket> pusher_;
  std::string pusher_endpoint_;
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, SyncsOfOneLocalTreeMergeAndRunInRemoteOrderOnOneWorker) {
  StartRouter();
  FakeWorker w(kSyncBackend);
  PostSync(1, 2, false);
  MsgSyncRequest busy = w.NextSync();
  EXPECT_EQ(1, busy.local_tree_id());
  // The only worker is busy: three syncs of local tree 5 wait.
  PostSync(5, 9, false);
  PostSync(5, 7, true);
  PostSync(5, 8, true);
  Settle(3);
  w.ReplySync(busy);
  std::vector<std::pair<int32_t, bool>> runs;
  for (int i = 0; i < 3; i++) {
    MsgSyncRequest r = w.NextSync();
    EXPECT_EQ(5, r.local_tree_id());
    runs.emplace_back(r.remote_tree_id(), r.is_manual());
    w.ReplySync(r);
  }
  std::vector<std::pair<int32_t, bool>> want = {{9, false}, {7, true}, {8, true}};
  EXPECT_EQ(want, runs);
  // A repeat of a running pair, manual, gives exactly one more manual run.
  PostSync(5, 9, false);
  MsgSyncRequest r = w.NextSync();
  PostSync(5, 9, true);
  PostSync(5, 9, false);
  Settle(2);
  w.ReplySync(r);
  r = w.NextSync();
  EXPECT_EQ(9, r.remote_tree_id());
  EXPECT_TRUE(r.is_manual());
  w.ReplySync(r);
  // Idle again: the next request is another tree's.
  PostSync(6, 1, false);
  EXPECT_EQ(6, w.NextSync().local_tree_id());
}

TEST_F(RouterTest, ASecondPairOfABusyTreeWaitsThoughAnotherWorkerIsFree) {
  StartRouter();
  FakeWorker a(kSyncBackend);
  FakeWorker b(kSyncBackend);
  // Both workers take work: two trees run side by side.
  PostSync(6, 1, false);
  PostSync(7, 1, false);
  MsgSyncRequest ra = a.NextSync();
  MsgSyncRequest rb = b.NextSync();
  EXPECT_NE(ra.local_tree_id(), rb.local_tree_id());
  a.ReplySync(ra);
  b.ReplySync(rb);
  Settle(2);

  // Tree 1 runs on one of them; its second pair waits though the other is free.
  PostSync(1, 2, false);
  FakeWorker* busy = nullptr;
  for (int i = 0; i < 100 && busy == nullptr; i++) {
    if (a.Offered(100)) busy = &a;
    else if (b.Offered(100)) busy = &b;
  }
  ASSERT_NE(nullptr, busy);
  FakeWorker* free = busy == &a ? &b : &a;
  MsgSyncRequest first = busy->NextSync();
  EXPECT_EQ(2, first.remote_tree_id());
  PostSync(1, 3, false);
  Settle(1);
  EXPECT_FALSE(free->Offered(500));
  // The free worker does take another tree meanwhile.
  PostSync(8, 1, false);
  MsgSyncRequest other = free->NextSync();
  EXPECT_EQ(8, other.local_tree_id());
  // Once the first pair ends, the second runs.
  busy->ReplySync(first);
  MsgSyncRequest second = busy->NextSync();
  EXPECT_EQ(1, second.local_tree_id());
  EXPECT_EQ(3, second.remote_tree_id());
  busy->ReplySync(second);
  free->ReplySync(other);
}

TEST_F(RouterTest, RefreshRepeatsCollapseAndWaitingRequestsRunNewestFirst) {
  StartRouter();
  FakeWorker w(kRefreshBackend);
  PostRefresh(3);
  ASSERT_EQ(3, w.NextRefresh());
  for (int i = 0; i < 10; i++) PostRefresh(3);
  PostRefresh(10);
  PostRefresh(11);
  PostRefresh(12);
  Settle(13);
  w.ReplyRefresh(3);
  // The ten repeats give one more run, on the same worker, before anything
  // that waits; then the waiting trees, last come first.
  std::vector<int32_t> order;
  for (int i = 0; i < 4; i++) {
    int32_t t = w.NextRefresh();
    order.push_back(t);
    w.ReplyRefresh(t);
  }
  EXPECT_EQ((std::vector<int32_t>{3, 12, 11, 10}), order);
  PostRefresh(4);
  EXPECT_EQ(4, w.NextRefresh());
}

TEST_F(RouterTest, RouteShutdownDropsTheReplyInFlightAndStartupServesAgain) {
  StartRouter();
  ASSERT_TRUE(router_ != nullptr);
  FakeWorker outer(kOuterBackend);
  std::unique_ptr<ZmqSocket> peer = Peer(Config::GetRoutePort());
  SendFrames(peer.get(), {Head(MC_DEVICE_META_REQUEST, "first")});
  std::vector<std::string> got = outer.Next();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("first", ParseHead(got[2]).uuid());

  RouteShutdownRequest stop;
  ASSERT_EQ(ERR_SUCCESS, Command(&stop));
  ASSERT_EQ(ERR_SUCCESS, Command(&stop));  // already shut: still success
  outer.Send({got[0], "", Head(MC_DEVICE_META_RESPONSE, "lost")});
  Settle(1);
  EXPECT_FALSE(Readable(peer.get(), 0));

  RouteStartupRequest start;
  ASSERT_EQ(ERR_SUCCESS, Command(&start));
  // The outer worker went back to the ready list: it serves a new device.
  std::unique_ptr<ZmqSocket> again = Peer(Config::GetRoutePort());
  SendFrames(again.get(), {Head(MC_DEVICE_META_REQUEST, "second")});
  got = outer.Next();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("second", ParseHead(got[2]).uuid());
  outer.Send({got[0], "", Head(MC_DEVICE_META_RESPONSE, "answer")});
  ASSERT_TRUE(Readable(again.get(), 10000));
  std::vector<std::string> reply = RecvFrames(again.get());
  ASSERT_EQ(1u, reply.size());
  EXPECT_EQ("answer", ParseHead(reply[0]).uuid());
}

TEST_F(RouterTest, TakenPortIsReplacedAndSavedAndPortChangesMoveTheRoute) {
  int32_t taken = Config::GetRoutePort();
  ZmqSocket squatter(GetZmqContext(), ZmqSocket::ROUTER, 0);
  ASSERT_EQ(ERR_SUCCESS, squatter.Bind("tcp://*:" + std::to_string(taken)));
  StartRouter();
  int32_t port = Config::GetRoutePort();
  EXPECT_NE(taken, port);
  EXPECT_EQ(std::to_string(port), StoredPort());
  FakeWorker outer(kOuterBackend);
  std::unique_ptr<ZmqSocket> peer = Peer(port);
  SendFrames(peer.get(), {Head(MC_DEVICE_META_REQUEST, "a")});
  std::vector<std::string> got = outer.Next();
  ASSERT_EQ(3u, got.size());
  outer.Send({got[0], "", Head(MC_DEVICE_META_RESPONSE, "b")});
  EXPECT_EQ(1u, RecvFrames(peer.get()).size());

  // Moving to a taken or impossible port fails and keeps the route.
  EXPECT_EQ(ERR_ADDRESS_IN_USE, SetPort(taken));
  EXPECT_NE(ERR_SUCCESS, SetPort(70000));
  EXPECT_EQ(port, Config::GetRoutePort());
  EXPECT_EQ(std::to_string(port), StoredPort());
  // Moving to a free port saves it.
  int32_t next = OsGetRandomTcpPort();
  ASSERT_EQ(ERR_SUCCESS, SetPort(next));
  EXPECT_EQ(next, Config::GetRoutePort());
  EXPECT_EQ(std::to_string(next), StoredPort());
  std::vector<std::string> reply;
  std::unique_ptr<ZmqSocket> moved = Peer(next);
  SendFrames(moved.get(), {Head(MC_DEVICE_META_REQUEST, "c")});
  got = outer.Next();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("c", ParseHead(got[2]).uuid());
  outer.Send({got[0], "", Head(MC_DEVICE_META_RESPONSE, "d")});
  EXPECT_EQ(1u, RecvFrames(moved.get()).size());
}

TEST_F(RouterTest, PostedInnerRequestsReachAnIdleInnerWorkerAndTheirRepliesAreDropped) {
  StartRouter();
  // Posted before any inner worker exists: it waits in the fronter.
  RefreshRequest posted;
  posted.body().set_tree_id(1);
  Post(kInnerPullFronter, &posted);
  FakeWorker inner(kInnerBackend);
  for (int32_t tree : {1, 2}) {
    std::vector<std::string> got = inner.Next();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("", got[0]);  // no requester waits for the answer
    MsgRefreshRequest body;
    ASSERT_TRUE(body.ParseFromString(got[3]));
    EXPECT_EQ(tree, body.tree_id());
    // The reply goes nowhere, and the worker is idle again.
    inner.Send({"", "", Head(MC_REFRESH_RESPONSE, "w")});
    if (tree == 1) {
      RefreshRequest next;
      next.body().set_tree_id(2);
      Post(kInnerPullFronter, &next);
    }
  }
}

TEST_F(RouterTest, RefreshWorkerIndexesPostedTreesThroughTheRouter) {
  const std::string uuid = "aaaaaaaa-0000-4000-8000-000000000002";
  const std::string root = dir_ + "/tree";
  ASSERT_EQ(0, system(("mkdir '" + root + "' && echo hi > '" + root + "/one'").c_str()));
  int32_t tree = AddTree(uuid, AddSync("bbbbbbbb-0000-4000-8000-000000000002", 1, 0, 3), 0, 1,
                         0, root);
  auto provider = std::make_shared<TreeProvider>(uuid);
  ASSERT_EQ(ERR_SUCCESS, provider->OnCreate(Config::GetDatabaseDir()));
  GetContentResolver()->AddProvider(provider);
  ReplaceLiveTrees({tree}, nullptr, nullptr);
  StartRouter();
  RefreshWorker worker;
  ASSERT_EQ(ERR_SUCCESS, worker.Startup());
  auto indexed = [&](const std::string& path) {
    for (int i = 0; i < 6000; i++) {
      if (testing_support::RawRows(Config::GetDatabaseDir() + "/" + uuid + ".db",
                                   "SELECT id FROM File WHERE path = '" + path + "'")
              .size() == 1) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  PostRefresh(tree);
  EXPECT_TRUE(indexed("/one"));
  // The reply released the tree: a later refresh runs again.
  ASSERT_EQ(0, system(("echo hi > '" + root + "/two'").c_str()));
  PostRefresh(tree);
  EXPECT_TRUE(indexed("/two"));
  StopRouter();
  worker.Shutdown();
  ReplaceLiveTrees({}, nullptr, nullptr);
}

TEST_F(RouterTest, FailedStartupLeavesTheRouteClosedSoTheNextStartupRetries) {
  Router router;
  // ZeroMQ would wrap this to port 4464; it is refused instead.
  Config::SetRoutePort(70000);
  EXPECT_EQ(ERR_INVALID_PORT, router.RouteStartup());
  EXPECT_FALSE(router.IsRouteOpen());
  int32_t port = OsGetRandomTcpPort();
  Config::SetRoutePort(port);
  EXPECT_EQ(ERR_SUCCESS, router.RouteStartup());
  EXPECT_TRUE(router.IsRouteOpen());
  EXPECT_EQ(port, Config::GetRoutePort());
}

// A peer that opens a ZeroMQ connection from the given 127.0.0.x, finishes
// the handshake by hand and then sends nothing: what an idle or hostile
// device holds of the route port.
class SilentPeer {
 public:
  SilentPeer(const char* from, int32_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(0, connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    std::string greeting("\xff\0\0\0\0\0\0\0\0\x7f\x03\x00NULL", 16);
    greeting.resize(64, '\0');
    const std::string body = std::string("\x05READY\x0bSocket-Type\0\0\0\x06" "DEALER", 28);
    const std::string ready = std::string("\x04", 1) + static_cast<char>(body.size()) + body;
    const std::string all = greeting + ready;
    EXPECT_EQ(static_cast<ssize_t>(all.size()), send(fd_, all.data(), all.size(), MSG_NOSIGNAL));
  }
  ~SilentPeer() { close(fd_); }
  // One frame of size bytes (the whole of it when fill), never the last of
  // its message when more. False once the route has ended the connection.
  bool SendFrame(uint64_t size, bool more, bool fill = true) {
    std::string head(1, static_cast<char>(0x02 | (more ? 0x01 : 0)));
    for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    if (send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      return false;
    }
    const std::string chunk(1 << 20, 'm');
    uint64_t left = fill ? size : chunk.size();
    while (left > 0) {
      const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
      const ssize_t sent = send(fd_, chunk.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      left -= static_cast<uint64_t>(sent);
    }
    return true;
  }
  // True once the route ended the connection, waiting at most ms.
  bool Closed(int ms) {
    if (closed_) return true;
    const int64_t end = OsMonotonicMs() + ms;
    do {
      pollfd p{fd_, POLLIN, 0};
      const int64_t left = end - OsMonotonicMs();
      if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) continue;
      char buf[256];
      if (recv(fd_, buf, sizeof(buf), 0) <= 0) return closed_ = true;
    } while (OsMonotonicMs() < end);
    return false;
  }

 private:
  int fd_;
  bool closed_ = false;
};

TEST_F(RouterTest, RouteConnectionsAreCappedPerAddressAndInAllAndIdleOnesEnd) {
  RouteGuard::Limits limits;
  limits.max_connections = 6;
  limits.max_per_address = 3;
  limits.check_interval_ms = 50;
  RouteGuard::SetLimits(limits);
  StartRouter();
  FakeWorker outer(kOuterBackend);
  const int32_t port = Config::GetRoutePort();
  auto count_closed = [](std::vector<std::unique_ptr<SilentPeer>>* peers, size_t want) {
    size_t closed = 0;
    const int64_t end = OsMonotonicMs() + 30000;
    while (closed < want && OsMonotonicMs() < end) {
      closed = 0;
      for (auto& p : *peers) closed += p->Closed(10) ? 1 : 0;
    }
    // Give a wrong extra cut the time to show.
    for (auto& p : *peers) p->Closed(200);
    closed = 0;
    for (auto& p : *peers) closed += p->Closed(0) ? 1 : 0;
    return closed;
  };
  // A device connected before the flood.
  std::unique_ptr<ZmqSocket> device(new ZmqSocket(GetZmqContext(), ZmqSocket::REQ, 0));
  ASSERT_EQ(ERR_SUCCESS,
            device->Connect("tcp://127.0.0.3:0;127.0.0.1:" + std::to_string(port)));
  auto ask = [&](const std::string& tag) {
    SendFrames(device.get(), {Head(MC_DEVICE_META_REQUEST, tag)});
    std::vector<std::string> got = outer.Next();
    ASSERT_EQ(3u, got.size());
    outer.Send({got[0], "", Head(MC_DEVICE_META_RESPONSE, tag)});
    ASSERT_TRUE(Readable(device.get(), 10000));
    EXPECT_EQ(tag, ParseHead(RecvFrames(device.get())[0]).uuid());
  };
  ask("before");
  // One address keeps 3 of its 10; a second one passes the total by one,
  // and one of the silent ones goes, never the device that asked.
  std::vector<std::unique_ptr<SilentPeer>> silent;
  for (int i = 0; i < 10; ++i) silent.emplace_back(new SilentPeer("127.0.0.1", port));
  EXPECT_EQ(7u, count_closed(&silent, 7));
  for (int i = 0; i < 3; ++i) silent.emplace_back(new SilentPeer("127.0.0.2", port));
  EXPECT_EQ(8u, count_closed(&silent, 8));
  // The device is still served.
  ask("after");
  StopRouter();

  // Connections that bring no request end after the idle time-out.
  limits.idle_timeout_ms = 500;
  RouteGuard::SetLimits(limits);
  StartRouter();
  std::vector<std::unique_ptr<SilentPeer>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(new SilentPeer("127.0.0.4", Config::GetRoutePort()));
  }
  EXPECT_EQ(2u, count_closed(&idle, 2));
  RouteGuard::SetLimits(RouteGuard::Limits());
}

// A hostile device in a process of its own: from the given 127.0.0.x it
// opens a ZeroMQ connection, sends frames of frame_size bytes that never
// finish their message, as fast as the route takes them, until it has tried
// frames of them or the route ends the connection. It then tells how many
// bytes it sent, and whether the route ended the connection within hold_ms.
// The child only makes system calls: every buffer is made before the fork.
class UnfinishedSender {
 public:
  UnfinishedSender(const char* from, int32_t port, uint64_t frame_size, int frames, int hold_ms) {
    std::string greeting("\xff\0\0\0\0\0\0\0\0\x7f\x03\x00NULL", 16);
    greeting.resize(64, '\0');
    const std::string body = std::string("\x05READY\x0bSocket-Type\0\0\0\x06" "DEALER", 28);
    const std::string hello = greeting + std::string("\x04", 1) + static_cast<char>(body.size()) + body;
    std::string head(1, '\x03');
    for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((frame_size >> (8 * i)) & 0xff));
    const std::string chunk(1 << 20, 'm');
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in route{};
    route.sin_family = AF_INET;
    route.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &route.sin_addr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(out[0]);
      uint64_t sent = 0;
      char closed = 0;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A route port that stops taking this connection's bytes without
      // closing it (a loaded machine can leave a cut connection half open)
      // also ends the flood: what counts is that no more is taken.
      timeval stall{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&route), sizeof(route)) != 0 ||
          send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        _exit(2);
      }
      bool ok = true;
      for (int i = 0; i < frames && ok; ++i) {
        ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        if (ok) sent += head.size();
        for (uint64_t left = frame_size; left > 0 && ok;) {
          const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
          const ssize_t got = send(fd, chunk.data(), n, MSG_NOSIGNAL);
          ok = got > 0;
          if (ok) left -= static_cast<uint64_t>(got), sent += static_cast<uint64_t>(got);
        }
      }
      if (write(out[1], &sent, sizeof(sent)) != sizeof(sent)) _exit(1);
      char buf[256];
      for (int waited = 0; waited < hold_ms && closed == 0; waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && recv(fd, buf, sizeof(buf), 0) <= 0) closed = 1;
      }
      if (!ok) closed = 1;
      if (write(out[1], &closed, 1) != 1) _exit(1);
      _exit(0);
    }
    close(out[1]);
    from_ = out[0];
  }
  ~UnfinishedSender() {
    close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The bytes sent, once the sender stopped (waiting at most 60 s); -1 when
  // it never said.
  int64_t Sent() {
    if (sent_ < 0) {
      uint64_t n = 0;
      if (Read(&n, sizeof(n))) sent_ = static_cast<int64_t>(n);
    }
    return sent_;
  }
  // Whether the route ended the connection within the sender's hold time.
  bool Closed() {
    Sent();
    char flag = 0;
    return Read(&flag, 1) && flag == 1;
  }

 private:
  bool Read(void* buf, size_t n) {
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return false;
    return read(from_, buf, n) == static_cast<ssize_t>(n);
  }
  pid_t pid_ = -1;
  int from_ = -1;
  int64_t sent_ = -1;
};

// A hostile device in a process of its own: from the given 127.0.0.x it
// opens a ZeroMQ connection and sends one-byte requests without pause,
// never reading, until a send fails or stalls for stall_ms (the route
// stopped taking its bytes and never ended the connection). It then tells
// whether its sends failed and whether a read ends (0 or an error) within
// 5 s. The child only makes system calls.
class StalledFlooder {
 public:
  StalledFlooder(const char* from, int32_t port, int stall_ms) {
    std::string greeting("\xff\0\0\0\0\0\0\0\0\x7f\x03\x00NULL", 16);
    greeting.resize(64, '\0');
    const std::string body = std::string("\x05READY\x0bSocket-Type\0\0\0\x06" "DEALER", 28);
    const std::string hello = greeting + std::string("\x04", 1) + static_cast<char>(body.size()) + body;
    // A burst of whole messages as a device's requests come: an empty
    // delimiter and one byte.
    std::string burst;
    for (int i = 0; i < 4096; ++i) burst += std::string("\x01\x00\x00\x01q", 5);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in route{};
    route.sin_family = AF_INET;
    route.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &route.sin_addr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(out[0]);
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval stall{stall_ms / 1000, (stall_ms % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&route), sizeof(route)) != 0 ||
          send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        _exit(2);
      }
      // Messages go only after the route's greeting and READY came, as a
      // ZeroMQ peer sends them; before, they break the handshake.
      unsigned char in[512];
      size_t got = 0;
      while (got < 66 || got < 66 + size_t{in[65]}) {
        const ssize_t n = recv(fd, in + got, sizeof(in) - got, 0);
        if (n <= 0) _exit(3);
        got += static_cast<size_t>(n);
      }
      char result[2] = {0, 0};
      for (;;) {
        const ssize_t sent = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (sent > 0) continue;
        result[0] = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? 1 : 0;
        break;
      }
      char buf[4096];
      for (int waited = 0; waited < 5000 && result[1] == 0; waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && recv(fd, buf, sizeof(buf), 0) <= 0) result[1] = 1;
      }
      if (write(out[1], result, 2) != 2) _exit(1);
      _exit(0);
    }
    close(out[1]);
    from_ = out[0];
  }
  ~StalledFlooder() {
    close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Whether its sends failed (true) or stalled, and whether its read then
  // ended; false, false when it never said within 60 s.
  std::pair<bool, bool> Ended() {
    char result[2] = {0, 0};
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0 || read(from_, result, 2) != 2) return {false, false};
    return {result[0] == 1, result[1] == 1};
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
};

// Hostile devices in a process of their own: count connections, each from
// an address of its own (127.0.2.1 and up), that finish the ZeroMQ
// handshake and then send nothing; each one the route ends is opened again
// after 2 ms, until the object goes. The child only makes system calls.
class ConnectionChurner {
 public:
  ConnectionChurner(int32_t port, int count) {
    std::string greeting("\xff\0\0\0\0\0\0\0\0\x7f\x03\x00NULL", 16);
    greeting.resize(64, '\0');
    const std::string body = std::string("\x05READY\x0bSocket-Type\0\0\0\x06" "DEALER", 28);
    const std::string hello = greeting + std::string("\x04", 1) + static_cast<char>(body.size()) + body;
    std::vector<sockaddr_in> from(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      from[i].sin_family = AF_INET;
      from[i].sin_addr.s_addr = htonl(0x7f000200u + static_cast<uint32_t>(i + 1));
    }
    sockaddr_in route{};
    route.sin_family = AF_INET;
    route.sin_port = htons(static_cast<uint16_t>(port));
    route.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> fds(static_cast<size_t>(count));
    pid_ = fork();
    if (pid_ != 0) return;
    auto open_one = [&](int i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&from[i]), sizeof(from[i])) != 0 ||
          connect(fd, reinterpret_cast<const sockaddr*>(&route), sizeof(route)) != 0 ||
          send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        close(fd);
        fds[i] = pollfd{-1, 0, 0};
        return;
      }
      fds[i] = pollfd{fd, POLLIN, 0};
    };
    for (int i = 0; i < count; ++i) open_one(i);
    char buf[256];
    for (;;) {
      poll(fds.data(), fds.size(), 5);
      for (int i = 0; i < count; ++i) {
        const bool gone = fds[i].fd < 0 || (fds[i].revents & (POLLHUP | POLLERR)) != 0 ||
                          ((fds[i].revents & POLLIN) != 0 && recv(fds[i].fd, buf, sizeof(buf), 0) <= 0);
        if (!gone) continue;
        if (fds[i].fd >= 0) close(fds[i].fd);
        // About 500 a second, the pace seen from strangers on a network;
        // faster, they would fill the listen queue itself, which no guard
        // of the connections ZeroMQ accepted can help.
        const timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        open_one(i);
      }
    }
  }
  ~ConnectionChurner() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(RouterTest, StrangersHoldingTheRoutePortDoNotShutOutAKnownDevice) {
  RouteGuard::Limits limits;
  limits.max_connections = 32;
  limits.check_interval_ms = 50;
  RouteGuard::SetLimits(limits);
  // A device of the account, known at 127.0.0.3.
  Exec("INSERT INTO Device (uuid, name, route_port, data_port, status, type, is_mine) "
       "VALUES ('5717a46e-0000-4000-8000-000000000003', 'mine', 1, 1, 1, 1, 1)");
  Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) "
       "SELECT id, '127.0.0.3', 0, 0 FROM Device WHERE uuid = "
       "'5717a46e-0000-4000-8000-000000000003'");
  StartRouter();
  FakeWorker outer(kOuterBackend);
  const int32_t port = Config::GetRoutePort();
  // Four times as many strangers as there is room for, each reopened as
  // soon as it is cut.
  ConnectionChurner strangers(port, 128);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Each request from a new connection of the known device is answered.
  // (The bound only tells an answer from none: the strangers' process
  // opens connections as fast as the machine lets it, and the speed under
  // that load is no figure for a test.)
  const int64_t kAnswerWithinMs = 5000;
  int answered = 0;
  const int probes = 5;
  for (int i = 0; i < probes; ++i) {
    ZmqSocket device(GetZmqContext(), ZmqSocket::REQ, 0);
    ASSERT_EQ(ERR_SUCCESS, device.Connect("tcp://127.0.0.3:0;127.0.0.1:" + std::to_string(port)));
    const std::string tag = "probe" + std::to_string(i);
    const int64_t start = OsMonotonicMs();
    SendFrames(&device, {Head(MC_DEVICE_META_REQUEST, tag)});
    std::vector<std::string> got;
    if (outer.Offered(kAnswerWithinMs)) got = outer.Next();
    if (got.size() == 3) outer.Send({got[0], "", Head(MC_DEVICE_META_RESPONSE, tag)});
    const int64_t left = kAnswerWithinMs - (OsMonotonicMs() - start);
    if (got.size() == 3 && left > 0 && Readable(&device, static_cast<int>(left)) &&
        ParseHead(RecvFrames(&device)[0]).uuid() == tag) {
      ++answered;
    }
  }
  EXPECT_EQ(probes, answered);
  RouteGuard::SetLimits(RouteGuard::Limits());
}

TEST_F(RouterTest, ACutConnectionWhoseRequestsWaitForAWorkerEndsAtTheFloodingPeer) {
  RouteGuard::Limits limits;
  limits.idle_timeout_ms = 1500;
  limits.check_interval_ms = 50;
  RouteGuard::SetLimits(limits);
  StartRouter();
  // The only outer worker takes one request and stays busy with it, so the
  // route stops reading the flood once ZeroMQ holds as many messages of it
  // as it keeps; the flooder fills the window and blocks. The connection is
  // cut as idle (no request taken since), and the flooder must learn of it:
  // its blocked send fails (rather than stalling 20 s) and its read ends,
  // where a connection only shut down left it blocked on a full window.
  FakeWorker outer(kOuterBackend);
  StalledFlooder flood("127.0.0.2", Config::GetRoutePort(), 20000);
  ASSERT_FALSE(outer.Next().empty());
  const std::pair<bool, bool> ended = flood.Ended();
  EXPECT_TRUE(ended.first);
  EXPECT_TRUE(ended.second);
  RouteGuard::SetLimits(RouteGuard::Limits());
}

TEST_F(RouterTest, UnfinishedMessagesEndTheirConnectionPastTheFrameCapOrTheirShare) {
  StartRouter();
  const int32_t port = Config::GetRoutePort();
  // A frame announced above the cap: the connection ends before its bytes
  // are taken.
  SilentPeer big("127.0.0.1", port);
  big.SendFrame(RouteGuard::kMaxRouteFrameSize + 1, true, false);
  EXPECT_TRUE(big.Closed(30000));
  // Frames under the cap, sent as fast as they go, that never finish their
  // message: the connection ends once it holds one share, give or take the
  // two ends' socket buffers, far before all of it is sent.
  const int64_t share = RouteGuard::GetLimits().unfinished_share;
  UnfinishedSender flood("127.0.0.2", port, uint64_t{1} << 20, 96, 30000);
  ASSERT_GT(flood.Sent(), 0);
  EXPECT_LT(flood.Sent(), share + (int64_t{16} << 20));
  EXPECT_TRUE(flood.Closed());
}

TEST_F(RouterTest, PastTheMemoryBudgetTheConnectionsThatHoldTheMostAreCut) {
  RouteGuard::Limits limits;
  limits.memory_budget = int64_t{6} << 20;
  RouteGuard::SetLimits(limits);
  StartRouter();
  const int32_t port = Config::GetRoutePort();
  // Three senders of 3 MiB each, within their share, one after the other:
  // while the third sends, the two that hold the most pass the budget with
  // it, and one of them is cut; the third, holding least, stays.
  const uint64_t mib = uint64_t{1} << 20;
  std::vector<std::unique_ptr<UnfinishedSender>> senders;
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const char* address : from) {
    senders.emplace_back(new UnfinishedSender(address, port, mib, 3, 3000));
    EXPECT_EQ(static_cast<int64_t>(3 * (mib + 9)), senders.back()->Sent());
  }
  int cut = 0;
  for (auto& s : senders) cut += s->Closed() ? 1 : 0;
  EXPECT_EQ(1, cut);
  EXPECT_FALSE(senders[2]->Closed());
  RouteGuard::SetLimits(RouteGuard::Limits());
}

// A request of a device that the load test sends: its tag names the device,
// the request and how many body frames follow the head; each body frame has
// a size of its own (across the one-byte and eight-byte length forms, some
// of a megabyte and more) and bytes that tell which request and frame it is.
struct TaggedRequest {
  static std::string Tag(int device, int seq, int bodies) {
    return std::to_string(device) + "." + std::to_string(seq) + "." + std::to_string(bodies);
  }
  static size_t Size(int device, int seq, int frame) {
    static const size_t sizes[] = {0, 1, 200, 253, 254, 255, 256, 300, 4000, 65536,
                                   (size_t{1} << 20) + 7, (size_t{2} << 20) + 1};
    const unsigned pick = static_cast<unsigned>(device * 7 + seq * 13 + frame * 5);
    // Large frames in about one request of five.
    const size_t n = sizeof(sizes) / sizeof(sizes[0]);
    return (seq % 5 == 2) ? sizes[pick % n] : sizes[pick % (n - 2)];
  }
  static std::string Body(const std::string& tag, int frame, size_t size) {
    const std::string unit = tag + "/" + std::to_string(frame) + ";";
    std::string out;
    out.reserve(size);
    while (out.size() < size) out += unit;
    out.resize(size);
    return out;
  }
  // Six body frames: with the identity, the empty frame and the head, more
  // than a request between devices may have.
  static bool TooLong(int seq) { return seq % 10 == 9; }
  // The request's frames as the device sends them: head, then the bodies.
  static std::vector<std::string> Frames(int device, int seq) {
    const int bodies = TooLong(seq) ? 6 : 1 + (device + seq) % 5;
    const std::string tag = Tag(device, seq, bodies);
    std::vector<std::string> frames = {Head(MC_DEVICE_META_REQUEST, tag)};
    for (int i = 0; i < bodies; ++i) frames.push_back(Body(tag, i, Size(device, seq, i)));
    return frames;
  }
  // The tag of a request as a worker got it ([requester, empty, head,
  // bodies]), or "" when it is not exactly one whole request.
  static std::string Check(const std::vector<std::string>& got) {
    if (got.size() < 4 || got[0].empty() || !got[1].empty()) return "";
    const std::string tag = ParseHead(got[2]).uuid();
    int device = -1, seq = -1, bodies = -1;
    if (sscanf(tag.c_str(), "%d.%d.%d", &device, &seq, &bodies) != 3) return "";
    if (tag != Tag(device, seq, bodies) || got.size() != static_cast<size_t>(3 + bodies)) return "";
    for (int i = 0; i < bodies; ++i) {
      if (got[3 + i] != Body(tag, i, Size(device, seq, i))) return "";
    }
    return tag;
  }
};

TEST_F(RouterTest, EveryRequestReachesOneWorkerWholeUnderLoadCutsAndSignals) {
  RouteGuard::Limits limits;
  // Strangers' unfinished messages pass their share soon and are cut, while
  // every whole request of a device stays within it.
  limits.unfinished_share = int64_t{4} << 20;
  limits.memory_budget = int64_t{64} << 20;
  limits.check_interval_ms = 20;
  RouteGuard::SetLimits(limits);
  testing_support::LogCapture log;
  StartRouter();
  const int32_t port = Config::GetRoutePort();
  std::atomic<bool> stop{false};

  // Workers that check each request and answer it with its tag.
  std::mutex mutex;
  std::vector<std::string> bad;
  std::map<std::string, int> delivered;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      FakeWorker worker(kOuterBackend);
      while (!stop) {
        if (!worker.Offered(50)) continue;
        std::vector<std::string> got = worker.Next();
        const std::string tag = TaggedRequest::Check(got);
        {
          std::lock_guard<std::mutex> hold(mutex);
          if (tag.empty()) {
            std::string seen = std::to_string(got.size()) + " frames:";
            for (const std::string& f : got) seen += " " + std::to_string(f.size());
            if (got.size() > 2) seen += " head " + ParseHead(got[2]).uuid();
            bad.push_back(seen);
          } else {
            ++delivered[tag];
          }
        }
        // A REQ worker answers every message, whole or not, to get the next.
        worker.Send({got.empty() ? std::string("none") : got[0], "",
                     Head(MC_DEVICE_META_RESPONSE, tag)});
      }
    });
  }

  // Strangers beside them: connections cut past their share in the middle
  // of a message, and connections that end in the middle of one.
  std::thread strangers([&] {
    for (int i = 0; !stop; ++i) {
      {
        UnfinishedSender flood(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", port, uint64_t{1} << 20, 12,
                               200);
        flood.Sent();
      }
      SilentPeer partial("127.0.0.4", port);
      partial.SendFrame(0, true);
      partial.SendFrame(300, true);
    }
  });
  // Signals that interrupt the router's thread in its calls.
  struct sigaction quiet {};
  struct sigaction before {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &quiet, &before));
  const pid_t tid = static_cast<pid_t>(router_->thread_id());
  std::thread interrupter([&] {
    while (!stop) {
      syscall(SYS_tgkill, getpid(), tid, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  // Devices, each request on a connection of its own as the kernel makes
  // them; every fourth is given up right after it is sent, and one of ten
  // is too long to be passed on.
  const int kDevices = 6;
  const int kRequests = 30;
  std::atomic<int> unanswered{0};
  std::atomic<int> waited{0};
  std::atomic<int> wrong_answers{0};
  std::set<std::string> sent_tags;
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      const std::string endpoint =
          "tcp://127.0.0." + std::to_string(10 + d) + ":0;127.0.0.1:" + std::to_string(port);
      for (int seq = 0; seq < kRequests; ++seq) {
        ZmqSocket peer(GetZmqContext(), ZmqSocket::REQ, 0);
        if (peer.Connect(endpoint) != ERR_SUCCESS) {
          ++unanswered;
          continue;
        }
        const std::vector<std::string> frames = TaggedRequest::Frames(d, seq);
        SendFrames(&peer, frames);
        const std::string tag = ParseHead(frames[0]).uuid();
        {
          std::lock_guard<std::mutex> hold(mutex);
          sent_tags.insert(tag);
        }
        if (seq % 4 == 3) continue;
        if (TaggedRequest::TooLong(seq)) {
          // Given the time to reach a worker, were it passed on.
          Readable(&peer, 1000);
          continue;
        }
        ++waited;
        if (!Readable(&peer, 30000)) {
          ++unanswered;
          continue;
        }
        std::vector<std::string> reply = RecvFrames(&peer);
        if (reply.size() != 1 || ParseHead(reply[0]).uuid() != tag) ++wrong_answers;
      }
    });
  }
  for (std::thread& t : devices) t.join();
  stop = true;
  interrupter.join();
  strangers.join();
  for (std::thread& t : workers) t.join();
  sigaction(SIGUSR2, &before, nullptr);
  RouteGuard::SetLimits(RouteGuard::Limits());

  std::lock_guard<std::mutex> hold(mutex);
  // What the router said, shown when something went wrong.
  std::string said;
  for (const testing_support::LogLine& line : log.Lines()) {
    if (line.level >= LOG_WARN && said.size() < 4000 &&
        line.text.find("cut:") == std::string::npos) {
      said += line.text + "\n";
    }
  }
  SCOPED_TRACE(said);
  EXPECT_TRUE(bad.empty()) << bad.size() << " messages not one whole request, the first: "
                           << bad.front();
  EXPECT_EQ(0, unanswered.load());
  EXPECT_EQ(0, wrong_answers.load());
  size_t too_long = 0;
  for (const auto& entry : delivered) {
    EXPECT_EQ(1, entry.second) << entry.first;
    EXPECT_EQ(1u, sent_tags.count(entry.first)) << entry.first;
    int device = 0, seq = 0;
    if (sscanf(entry.first.c_str(), "%d.%d", &device, &seq) == 2 && TaggedRequest::TooLong(seq)) {
      ++too_long;
    }
  }
  // Every request that waited for its answer was delivered, and none of
  // those too long.
  EXPECT_GE(delivered.size(), static_cast<size_t>(waited.load()));
  EXPECT_EQ(0u, too_long);
}

}  // namespace
}  // namespace yt
