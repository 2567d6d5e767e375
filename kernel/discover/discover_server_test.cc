#include "kernel/discover/discover_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"
#include "kernel/discover/dht_message.h"
#include "kernel/discover/dht_node.h"
#include "kernel/discover/super_nodes.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/log.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/post/posted_test_support.h"

namespace yt {
namespace {

using testing_support::TempDir;

int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string Hash(const std::string& text) {
  std::string d;
  Sha1(text, &d);
  return d;
}

class RecordingSink : public IDeviceInfoRequestSink {
 public:
  void Post(const MsgIssueDeviceInfoRequest& request) override {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(request);
  }
  std::vector<MsgIssueDeviceInfoRequest> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<MsgIssueDeviceInfoRequest> requests_;
};

// The other device: everything in memory.
class FakeSource : public IDiscoverDataSource {
 public:
  FakeSource(int port, const std::string& id, const std::string& account)
      : port_(port), id_(id), account_(account) {}
  int32_t GetDiscoverPort() override { return port_; }
  void GetDhtId(std::string* out) override { *out = id_; }
  int GetSuperNodeUrls(std::vector<std::string>*) override { return 0; }
  int GetInfoHashes(std::vector<std::string>* out) override {
    out->push_back(Hash(account_));
    return 0;
  }
  int SetDiscoverPort(int32_t port) override {
    port_ = port;
    return 0;
  }
  int StorePeers(const std::string&, bool, const std::vector<DiscoverPeer>&) override { return 0; }
  void GetAccountName(std::string* out) override { *out = account_; }
  int GetShareSyncUuids(std::vector<std::string>*) override { return 0; }
  void GetConfirmedHosts(std::set<std::string>* out) override {
    out->insert(confirmed.begin(), confirmed.end());
  }
  std::set<std::string> confirmed;

 private:
  int port_;
  std::string id_;
  std::string account_;
};

// Waits (generously) until pred holds.
template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 500; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

struct Row {
  std::string hash, host;
  int port, lan, ipv6;
};

class DiscoverServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir_.path()));
    Config::SetDeviceUuid("6f1c2a10-0000-4000-8000-00000000000a");
    Config::SetAccountName("our account");
    Config::SetRoutePort(9527);
    port_a_ = FreeUdpPort();
    port_b_ = FreeUdpPort();
    Config::SetDiscoverPort(port_a_);
  }
  void TearDown() override {
    Stop();
    CleanUpContentFramework();
  }

  // A: the device under test (real data source, "DHTPeer" in SQLite).
  // B: another device whose account is b_account.
  void Start(const std::string& b_account) {
    b_source_.reset(new FakeSource(port_b_, std::string(20, 'B'), b_account));
    a_.reset(new DiscoverServer());
    b_.reset(new DiscoverServer(b_source_.get()));
    DiscoverServer::Options oa, ob;
    oa.broadcast_group = ob.broadcast_group = "127.0.0.1";
    oa.broadcast_port = port_b_;
    ob.broadcast_port = port_a_;
    oa.allow_loopback_peers = ob.allow_loopback_peers = true;
    a_->SetOptions(oa);
    b_->SetOptions(ob);
    a_->SetDhtNode(&node_a_);
    b_->SetDhtNode(&node_b_);
    if (!default_sink_) a_->SetRequestSink(&sink_a_);
    b_->SetRequestSink(&sink_b_);
    a_->SetClock([this] { return now_.load(); });
    ASSERT_EQ(a_->Initialize(9527), ERR_SUCCESS);
    ASSERT_EQ(b_->Initialize(9527), ERR_SUCCESS);
    loop_a_.RegisterVirtualServer(a_.get());
    loop_b_.RegisterVirtualServer(b_.get());
    ASSERT_EQ(loop_a_.Startup(), ERR_SUCCESS);
    ASSERT_EQ(loop_b_.Startup(), ERR_SUCCESS);
  }
  void Stop() {
    if (!a_) return;
    loop_a_.Shutdown();
    loop_b_.Shutdown();
    loop_a_.UnregisterVirtualServer(a_.get());
    loop_b_.UnregisterVirtualServer(b_.get());
    a_->CleanUp();
    b_->CleanUp();
    a_.reset();
    b_.reset();
  }
  std::map<std::string, InfoHashPeers> TableOfA() {
    std::map<std::string, InfoHashPeers> t;
    loop_a_.DispatchSync([&] {
      t = a_->GetPeerTable();
      return ERR_SUCCESS;
    });
    return t;
  }
  // The rows of "DHTPeer", or only those under one hash (raw bytes).
  std::vector<Row> Rows(const std::string& only = std::string()) {
    const char* cols[] = {"info_hash", "peer_host", "peer_port", "peer_is_lan", "peer_is_ipv6"};
    auto c = GetContentResolver()->Query(DHTPeerUri(), cols, 5, nullptr);
    std::string hex;
    HexEncode('x', only, &hex);
    std::vector<Row> rows;
    while (c->MoveToNext()) {
      Row r{c->GetString(0), c->GetString(1), c->GetInt(2), c->GetInt(3), c->GetInt(4)};
      if (only.empty() || r.hash == hex) rows.push_back(r);
    }
    return rows;
  }
  // Hands A's node callback an event as if the node raised it.
  void RaiseOnA(int event, const std::string& hash, const std::string& value) {
    loop_a_.DispatchSync([&] {
      DiscoverServer::OnDhtEvent(a_.get(), event, reinterpret_cast<const unsigned char*>(hash.data()),
                                 value.data(), value.size());
      return ERR_SUCCESS;
    });
  }

  TempDir dir_;
  int port_a_ = 0, port_b_ = 0;
  std::atomic<int64_t> now_{1700000000};
  DhtNode node_a_, node_b_;
  RecordingSink sink_a_, sink_b_;
  bool default_sink_ = false;  // A posts to the inner worker's endpoint
  std::unique_ptr<FakeSource> b_source_;
  std::unique_ptr<DiscoverServer> a_, b_;
  LibEventBase loop_a_, loop_b_;
};

TEST_F(DiscoverServerTest, BroadcastOfTheAccountIsAnsweredRecordedAndAskedOnce) {
  Start("our account");
  // Both sides broadcast at start; wait for both to hear each other.
  ASSERT_TRUE(WaitFor([&] { return sink_a_.Requests().size() == 1 && sink_b_.Requests().size() == 1; }));
  a_->BroadcastNow();
  b_->BroadcastNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<MsgIssueDeviceInfoRequest> reqs = sink_a_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].uri().host(), "127.0.0.1");
  EXPECT_EQ(reqs[0].uri().port(), 9527);
  EXPECT_FALSE(reqs[0].uri().is_ipv6());
  EXPECT_FALSE(reqs[0].has_sync_uuid());

  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  std::string hex;
  HexEncode('x', Hash("our account"), &hex);
  EXPECT_EQ(rows[0].hash, hex);
  EXPECT_EQ(rows[0].host, "127.0.0.1");
  EXPECT_EQ(rows[0].port, 9527);
  EXPECT_EQ(rows[0].lan, 1);
  EXPECT_EQ(rows[0].ipv6, 0);

  // Silent for more than 360 s: gone from memory and from the table.
  now_ += 361;
  a_->ExpireNow();
  ASSERT_TRUE(WaitFor([&] { return Rows().empty(); }));
  EXPECT_TRUE(TableOfA().at(Hash("our account")).ipv4.empty());
}

// Lines of the log whose text holds what is looked for.
class CountingLogger : public ILogger {
 public:
  explicit CountingLogger(const std::string& text) : text_(text) {}
  void Log(int, const char*, int, const char*, uint32_t, const char* text, int len) override {
    if (std::string(text, len).find(text_) != std::string::npos) ++count;
  }
  std::atomic<int> count{0};

 private:
  std::string text_;
};

// An idle device announces its hashes again whenever a search has ended:
// that it announces is said once, not in every round.
TEST_F(DiscoverServerTest, AnnouncesAreSaidOnceNotInEveryRound) {
  CountingLogger said("DHT Announce");
  SetLogger(&said);
  Start("our account");
  // Each device announces at its start (B is of the same account).
  ASSERT_TRUE(WaitFor([&] { return said.count.load() >= 2; }));
  const std::string hash = Hash("our account");  // A's only one: no sync is shared
  for (int round = 0; round < 4; ++round) {
    RaiseOnA(DHT_EVENT_SEARCH_DONE, hash, "");
    a_->AnnounceNow();
    // The announce has run once a closure queued after it has, and the loop
    // has taken one more turn.
    std::atomic<bool> after{false};
    loop_a_.DispatchAsync([&after] { after = true; });
    ASSERT_TRUE(WaitFor([&] { return after.load(); }));
    loop_a_.DispatchSync([] { return ERR_SUCCESS; });
  }
  Stop();
  SetLogger(nullptr);
  EXPECT_EQ(2, said.count.load());
}

TEST_F(DiscoverServerTest, StrangersAreRecordedButNeitherAnsweredNorAsked) {
  Start("another account");
  ASSERT_TRUE(WaitFor([&] { return TableOfA().count(kStrangerKey) == 1; }));
  a_->BroadcastNow();
  b_->BroadcastNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(sink_a_.Requests().empty());
  EXPECT_TRUE(sink_b_.Requests().empty());
  auto table = TableOfA();
  EXPECT_EQ(table.count(Hash("our account")), 0u);  // B never answered us
  ASSERT_EQ(table.at(kStrangerKey).ipv4.size(), 1u);
  std::string hex;
  HexEncode('x', std::string(kStrangerKey), &hex);
  EXPECT_EQ(table.at(kStrangerKey).hex, hex);
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].hash, hex);
}

TEST_F(DiscoverServerTest, DhtPeerHeardOnTheLanIsUpgradedWithoutASecondRequest) {
  Start("another account");
  const std::string account = Hash("our account");
  const std::string value("\x0a\x00\x00\x07\x25\x37", 6);  // 10.0.0.7:9527
  RaiseOnA(DHT_EVENT_VALUES, account, value);
  ASSERT_EQ(Rows(account).size(), 1u);
  EXPECT_EQ(Rows(account)[0].lan, 0);
  RaiseOnA(DHT_EVENT_LAN_PEER, account, value);
  std::vector<Row> rows = Rows(account);
  ASSERT_EQ(rows.size(), 2u);  // the LAN flag is part of the row key
  EXPECT_EQ(rows[0].lan + rows[1].lan, 1);
  std::vector<MsgIssueDeviceInfoRequest> reqs = sink_a_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].uri().host(), "10.0.0.7");

  // A port no device serves on is neither kept nor asked.
  RaiseOnA(DHT_EVENT_VALUES, account, std::string("\x0a\x00\x00\x08\x00\x50", 6));
  EXPECT_EQ(sink_a_.Requests().size(), 1u);
  EXPECT_EQ(TableOfA().at(account).ipv4.size(), 1u);
}

// Without a sink of its own the server posts to the inner worker, whose
// dispatcher must take the request as one of the kernel's own.
TEST_F(DiscoverServerTest, DefaultSinkPostsARequestTheInnerWorkerAccepts) {
  InitZmqContext();
  {
    posted_test::Endpoint inner(kInnerPullFronter);
    default_sink_ = true;
    Start("another account");
    RaiseOnA(DHT_EVENT_LAN_PEER, Hash("our account"), std::string("\x0a\x00\x00\x07\x25\x37", 6));
    posted_test::Got got;
    ASSERT_TRUE(inner.Next(&got));
    EXPECT_EQ(got.code, MC_ISSUE_DEVICE_INFO_REQUEST);
    EXPECT_EQ(got.body, "uri { host: \"10.0.0.7\" port: 9527 is_ipv6: false }");
    Stop();
  }
  CleanUpZmqContext();
}

TEST_F(DiscoverServerTest, PeerOfASharedSyncIsAskedWithTheSyncUuid) {
  const char* uuid = "5a5a5a5a-0000-4000-8000-000000000001";
  ContentValues v;
  v.PutString("uuid", uuid, false);
  v.PutString("name", "shared", false);
  v.PutInt64("last_sync", 0);
  v.PutInt("type", 3);
  v.PutInt("status", 1);
  ASSERT_GT(GetContentResolver()->Insert(SyncUri(), v, 0), 0);
  Start("another account");
  RaiseOnA(DHT_EVENT_VALUES, Hash(uuid), std::string("\x0a\x00\x00\x09\x25\x37", 6));
  std::vector<MsgIssueDeviceInfoRequest> reqs = sink_a_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sync_uuid(), uuid);
}

TEST_F(DiscoverServerTest, ErasePeerUsesTheRequestTextsAsValuesOnly) {
  Start("another account");
  const std::string account = Hash("our account");
  RaiseOnA(DHT_EVENT_VALUES, account, std::string("\x0a\x00\x00\x07\x25\x37\x0a\x00\x00\x08\x25\x37", 12));
  ASSERT_EQ(Rows(account).size(), 2u);
  std::string hex;
  HexEncode('x', account, &hex);
  MsgDiscoverPeerEraseRequest req;
  req.set_info_hash_hex(hex);
  req.set_erase_all(false);
  MsgUri* uri = req.add_peers();
  uri->set_host("10.0.0.7' OR '1'='1");
  uri->set_port(9527);
  uri->set_is_ipv6(false);
  uri = req.add_peers();
  uri->set_host("10.0.0.8");
  uri->set_port(9527);
  uri->set_is_ipv6(false);
  a_->ErasePeer(req);
  ASSERT_TRUE(WaitFor([&] { return Rows(account).size() == 1; }));
  EXPECT_EQ(Rows(account)[0].host, "10.0.0.7");
  req.clear_peers();
  req.set_erase_all(true);
  a_->ErasePeer(req);
  ASSERT_TRUE(WaitFor([&] { return Rows(account).empty(); }));
}

TEST_F(DiscoverServerTest, OneHostCannotFillTheTableAgainstARealDevice) {
  FakeSource source(port_a_, std::string(20, 'A'), "our account");
  RecordingSink sink;
  DiscoverServer server(&source);
  server.SetRequestSink(&sink);
  server.SetClock([this] { return now_.load(); });
  const std::string hash = Hash("our account");
  const unsigned char* key = reinterpret_cast<const unsigned char*>(hash.data());
  auto value = [](unsigned a, unsigned b, unsigned c, unsigned d, int port) {
    std::string v = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d), static_cast<char>(port >> 8),
                     static_cast<char>(port & 0xFF)};
    return v;
  };
  auto lan = [&](const std::string& v) {
    DiscoverServer::OnDhtEvent(&server, DHT_EVENT_LAN_PEER, key, v.data(), v.size());
  };
  auto count_host = [&](const std::string& prefix) {
    size_t n = 0;
    std::map<std::string, InfoHashPeers> table = server.GetPeerTable();
    for (auto& p : table[hash].ipv4) n += p.first.compare(0, 4, prefix) == 0;
    return n;
  };
  // One address claims 256 ports, on the LAN and through the DHT.
  std::string dht_values;
  for (int port = 2000; port < 2256; port++) {
    lan(value(127, 0, 0, 9, port));
    dht_values += value(127, 0, 0, 9, port + 1000);
  }
  DiscoverServer::OnDhtEvent(&server, DHT_EVENT_VALUES, key, dht_values.data(),
                             dht_values.size());
  EXPECT_EQ(count_host(std::string("\x7f\x00\x00\x09", 4)), kMaxPeersPerHost);

  // Many hosts found through the DHT fill the table to the brim...
  std::string many;
  for (unsigned i = 0; i < kMaxPeersPerInfoHash; i++)
    many += value(1, 2, i / 200, i % 200 + 1, 9527);
  DiscoverServer::OnDhtEvent(&server, DHT_EVENT_VALUES, key, many.data(), many.size());
  ASSERT_EQ(server.GetPeerTable()[hash].ipv4.size(), kMaxPeersPerInfoHash);

  // ...and still a device of the account heard on the LAN is recorded and
  // asked for its description.
  size_t asked = sink.Requests().size();
  lan(value(127, 0, 0, 7, 9527));
  EXPECT_EQ(count_host(std::string("\x7f\x00\x00\x07", 4)), 1u);
  ASSERT_EQ(sink.Requests().size(), asked + 1);
  EXPECT_EQ(sink.Requests().back().uri().host(), "127.0.0.7");
  EXPECT_EQ(sink.Requests().back().uri().port(), 9527);
}

TEST_F(DiscoverServerTest, LanPeersFromManyHostsMakeRoomAndADeviceThatAnsweredStays) {
  FakeSource source(port_a_, std::string(20, 'A'), "our account");
  RecordingSink sink;
  DiscoverServer server(&source);
  server.SetRequestSink(&sink);
  server.SetClock([this] { return now_.load(); });
  const std::string hash = Hash("our account");
  const unsigned char* key = reinterpret_cast<const unsigned char*>(hash.data());
  auto lan = [&](unsigned a, unsigned b, unsigned c, unsigned d) {
    const std::string v = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                           static_cast<char>(d), static_cast<char>(9527 >> 8),
                           static_cast<char>(9527 & 0xFF)};
    DiscoverServer::OnDhtEvent(&server, DHT_EVENT_LAN_PEER, key, v.data(), v.size());
  };
  auto holds = [&](const std::string& host) {
    std::map<std::string, InfoHashPeers> table = server.GetPeerTable();
    for (auto& p : table[hash].ipv4) {
      if (p.second.host == host) return true;
    }
    return false;
  };
  // Fake peers on the LAN from as many hosts as the table holds.
  for (unsigned i = 0; i < kMaxPeersPerInfoHash; i++) lan(10, 1, i / 200, i % 200 + 1);
  ASSERT_EQ(server.GetPeerTable()[hash].ipv4.size(), kMaxPeersPerInfoHash);
  // A real device still gets in and is asked.
  now_ += 10;
  size_t asked = sink.Requests().size();
  lan(127, 0, 0, 7);
  EXPECT_TRUE(holds("127.0.0.7"));
  ASSERT_EQ(sink.Requests().size(), asked + 1);
  EXPECT_EQ(sink.Requests().back().uri().host(), "127.0.0.7");
  // It answered; more fakes keep coming, from new hosts, and it stays while
  // they push each other out.
  source.confirmed.insert("127.0.0.7");
  for (unsigned i = 0; i < 2 * kMaxPeersPerInfoHash; i++) {
    now_ += 10;
    lan(10, 2, i / 200, i % 200 + 1);
  }
  EXPECT_TRUE(holds("127.0.0.7"));
  EXPECT_TRUE(holds("10.2.2.112"));
  EXPECT_EQ(server.GetPeerTable()[hash].ipv4.size(), kMaxPeersPerInfoHash);
}

// A hostile sender on the LAN at an address of its own: what its datagrams
// make A record and ask is its own address only, never one it writes in,
// and a few of its ports at most.
TEST_F(DiscoverServerTest, ALanSenderIsTakenOnlyAtTheAddressItSendsFrom) {
  Start("another account");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.77", &from.sin_addr);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_a_));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  auto send = [&](const std::string& datagram) {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  const std::string account = Hash("our account");
  const unsigned char* hash = reinterpret_cast<const unsigned char*>(account.data());
  unsigned char id[kDhtIdLen];
  std::memset(id, 0x77, sizeof(id));
  DhtMessageWriter w(id, kDhtVersionTag);

  // An announcement naming other addresses ("hostaddrs"), after the token
  // a query gave: none of them reaches A's table; and broadcasts from 40
  // ports of one address.
  std::string msg;
  ASSERT_EQ(0, w.GetPeers("g1", hash, &msg));
  send(msg);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
  char reply[2048];
  ssize_t n = recv(fd, reply, sizeof(reply) - 1, 0);
  ASSERT_GT(n, 0);
  reply[n] = '\0';
  DhtMessage parsed;
  ParseDhtMessage(reinterpret_cast<unsigned char*>(reply), static_cast<size_t>(n), &parsed);
  const std::string written = std::string("\x7f\x00\x00\x58", 4) + std::string("\x08\x08\x08\x08", 4);
  ASSERT_EQ(0, w.AnnouncePeer("a1", hash, 9527, written, parsed.token, &msg));
  send(msg);
  for (int port = 3000; port < 3040; ++port) {
    ASSERT_EQ(0, w.Broadcast(hash, DhtSwapPort(static_cast<uint16_t>(port)), &msg));
    send(msg);
  }
  ASSERT_TRUE(WaitFor([&] { return sink_a_.Requests().size() >= kMaxPeersPerHost; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(fd);

  std::vector<MsgIssueDeviceInfoRequest> asked = sink_a_.Requests();
  EXPECT_EQ(kMaxPeersPerHost, asked.size());
  for (const MsgIssueDeviceInfoRequest& r : asked) {
    EXPECT_EQ("127.0.0.77", r.uri().host());
    EXPECT_GE(r.uri().port(), 3000);
  }
  for (const Row& r : Rows(account)) EXPECT_EQ("127.0.0.77", r.host);
  EXPECT_EQ(kMaxPeersPerHost, Rows(account).size());
}

TEST_F(DiscoverServerTest, PortChangeToABusyPortKeepsTheOldSocket) {
  Start("another account");
  EXPECT_EQ(a_->SetDiscoverPort(port_b_), ERR_ADDRESS_IN_USE);
  int bound = 0;
  loop_a_.DispatchSync([&] {
    bound = a_->GetBoundPort();
    return ERR_SUCCESS;
  });
  EXPECT_EQ(bound, port_a_);
  int fresh = FreeUdpPort();
  EXPECT_EQ(a_->SetDiscoverPort(fresh), ERR_SUCCESS);
  EXPECT_EQ(Config::GetDiscoverPort(), fresh);
  std::string stored;
  ASSERT_TRUE(GetContentResolver()->QueryString(ConfigUri(), "value", &stored, "%s = 'discover_port'",
                                                "name"));
  EXPECT_EQ(stored, std::to_string(fresh));
}

// Super nodes over local sockets only: the only name server is a silent
// local socket (which keeps the tests off the network and shows every
// lookup), and a second local socket stands in for a super node.
class SuperNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    silent_ = LocalUdp(&ns_);
    conf_ = dir_.File("resolv.conf");
    FILE* f = fopen(conf_.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fprintf(f, "nameserver 127.0.0.1:%d\noptions timeout:1 attempts:1\n", ntohs(ns_.sin_port));
    fclose(f);
    peer_ = LocalUdp(&peer_addr_);
    sockaddr_in unused;
    node_fd_ = LocalUdp(&unused);
    ASSERT_EQ(node_.Init(node_fd_, -1,
                         reinterpret_cast<const unsigned char*>("NNNNNNNNNNNNNNNNNNNN"),
                         kDhtVersionTag),
              1);
    loop_.SetResolvConfPath(conf_);
    ASSERT_EQ(loop_.Startup(), ERR_SUCCESS);
  }
  void TearDown() override {
    loop_.Shutdown();
    node_.Stop();
    close(peer_);
    close(node_fd_);
    close(silent_);
  }
  static int LocalUdp(sockaddr_in* a) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::memset(a, 0, sizeof(*a));
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*a);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(a), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(a), &len);
    return fd;
  }
  std::string PeerUrl() const { return "udp://127.0.0.1:" + std::to_string(ntohs(peer_addr_.sin_port)); }
  // Runs the lookups of urls on the loop until the stand-in super node is
  // pinged; returns what it got.
  std::string Bootstrap(const std::vector<std::string>& urls) {
    std::unique_ptr<SuperNode> boot(new SuperNode(urls, &node_, &loop_));
    loop_.DispatchSync([&] {
      boot->ResolveNext();
      return ERR_SUCCESS;
    });
    pollfd p = {peer_, POLLIN, 0};
    std::string got;
    if (poll(&p, 1, 20000) == 1) {
      char buf[600];
      ssize_t n = recv(peer_, buf, sizeof(buf), 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    loop_.DispatchSync([&] {
      boot.reset();
      return ERR_SUCCESS;
    });
    return got;
  }
  // Whether a name-server query is waiting at the silent socket.
  bool LookupSent() {
    char buf[600];
    return recv(silent_, buf, sizeof(buf), MSG_DONTWAIT) > 0;
  }

  TempDir dir_;
  std::string conf_;
  sockaddr_in ns_, peer_addr_;
  int silent_ = -1, peer_ = -1, node_fd_ = -1;
  DhtNode node_;
  LibEventBase loop_;
};

// The first host does not resolve, the second (numeric) gets a ping.
TEST_F(SuperNodeTest, AnUnresolvableHostDoesNotStopTheNextOne) {
  std::string got = Bootstrap({"udp://no-such-super-node.invalid:8848", PeerUrl()});
  EXPECT_NE(got.find("1:q4:ping"), std::string::npos);
  EXPECT_TRUE(LookupSent());
}

// No URLs (the default): nothing is looked up and nobody is pinged. A
// numeric URL afterwards shows the loop did run.
TEST_F(SuperNodeTest, NoUrlsNoLookups) {
  SuperNode none({}, &node_, &loop_);
  loop_.DispatchSync([&] {
    none.ResolveNext();
    return ERR_SUCCESS;
  });
  EXPECT_NE(Bootstrap({PeerUrl()}).find("1:q4:ping"), std::string::npos);
  EXPECT_FALSE(LookupSent());
  char buf[600];
  EXPECT_LT(recv(peer_, buf, sizeof(buf), MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace yt
