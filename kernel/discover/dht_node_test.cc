#include "kernel/discover/dht_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace yt {
namespace {

std::string Id(unsigned char first, unsigned char last = 0) {
  std::string id(20, '\x11');
  id[0] = static_cast<char>(first);
  id[19] = static_cast<char>(last);
  return id;
}
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

int UdpOnLoopback(struct sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(*addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0)
    return -1;
  return fd;
}

struct Event {
  int code;
  std::string id;
  std::string data;
};

// One node of the small network: a real UDP socket on 127.0.0.1 and the
// events it raised.
struct TestNode {
  explicit TestNode(const std::string& id_text, int64_t* clock) : id(id_text) {
    fd = UdpOnLoopback(&addr);
    node.SetAllowLoopback(true);
    node.SetClock([clock] { return *clock; });
  }
  ~TestNode() {
    if (node.IsStarted()) node.Stop();
    if (fd >= 0) close(fd);
  }
  static void Callback(void* closure, int event, const unsigned char* hash, const void* data,
                       size_t len) {
    static_cast<TestNode*>(closure)->events.push_back(
        {event, std::string(reinterpret_cast<const char*>(hash), 20),
         std::string(static_cast<const char*>(data) ? static_cast<const char*>(data) : "", len)});
  }
  int Count(int code) const {
    int n = 0;
    for (const Event& e : events) n += e.code == code;
    return n;
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }

  std::string id;
  int fd = -1;
  struct sockaddr_in addr;
  DhtNode node;
  std::vector<Event> events;
};

class DhtNetTest : public ::testing::Test {
 protected:
  TestNode* Add(const std::string& id) {
    nodes_.emplace_back(new TestNode(id, &now_));
    TestNode* n = nodes_.back().get();
    EXPECT_GE(n->fd, 0);
    EXPECT_EQ(n->node.Init(n->fd, -1, U(id), kDhtVersionTag), 1);
    return n;
  }
  // Delivers datagrams until the network is quiet for a while.
  void Pump() {
    for (int idle = 0; idle < 5;) {
      std::vector<pollfd> fds;
      for (auto& n : nodes_) fds.push_back({n->fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) {
        idle++;
        continue;
      }
      idle = 0;
      for (size_t i = 0; i < fds.size(); i++) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        unsigned char buf[2049];
        sockaddr_storage from;
        socklen_t fromlen = sizeof(from);
        ssize_t got = recvfrom(fds[i].fd, buf, 2048, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromlen);
        if (got <= 0) continue;
        buf[got] = 0;
        int64_t sleep = 0;
        TestNode* n = nodes_[i].get();
        n->node.Step(buf, got, reinterpret_cast<sockaddr*>(&from), fromlen, &sleep,
                     &TestNode::Callback, n);
      }
    }
  }
  // Runs every node's timer work after the clock moved on.
  void Tick(int seconds) {
    now_ += seconds;
    for (auto& n : nodes_) {
      int64_t sleep = 0;
      n->node.Step(nullptr, 0, nullptr, 0, &sleep, &TestNode::Callback, n.get());
    }
    Pump();
  }

  int64_t now_ = 1700000000;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

TEST_F(DhtNetTest, PingAnnounceAndGetPeersAcrossThreeNodes) {
  TestNode* a = Add(Id(0x10));
  TestNode* b = Add(Id(0x80));
  TestNode* c = Add(Id(0x20));
  // A and C learn B from a ping; B learns them from the query.
  ASSERT_GT(a->node.SendPing(b->sa(), sizeof(b->addr)), 0);
  ASSERT_GT(c->node.SendPing(b->sa(), sizeof(b->addr)), 0);
  Pump();
  EXPECT_TRUE(a->node.HasNode(U(b->id)));
  EXPECT_TRUE(b->node.HasNode(U(a->id)));
  EXPECT_TRUE(b->node.HasNode(U(c->id)));

  // A announces hash H with port 9527 and two own public addresses.
  const std::string hash = Id(0x81, 7);
  const unsigned char hostaddrs[] = {1, 0, 0, 1, 1, 0, 0, 2};
  ASSERT_EQ(a->node.Search(U(hash), 9527, AF_INET, hostaddrs, sizeof(hostaddrs),
                           &TestNode::Callback, a), 1);
  Pump();       // get_peers and its reply carrying B's token
  Tick(30);     // next step: announce_peer with the token
  Tick(30);     // the acknowledgement finishes the search
  EXPECT_EQ(a->Count(DHT_EVENT_SEARCH_DONE), 1);
  // The sender and both announced addresses, each with the port.
  EXPECT_EQ(b->node.StoredPeerCount(U(hash)), 3u);

  // C looks the hash up and gets the three values.
  ASSERT_EQ(c->node.Search(U(hash), 0, AF_INET, nullptr, 0, &TestNode::Callback, c), 1);
  Pump();
  ASSERT_EQ(c->Count(DHT_EVENT_VALUES), 1);
  const Event& v = c->events[0].code == DHT_EVENT_VALUES ? c->events[0] : c->events[1];
  EXPECT_EQ(v.id, hash);
  ASSERT_EQ(v.data.size(), 18u);
  EXPECT_NE(v.data.find(std::string("\x01\x00\x00\x02\x25\x37", 6)), std::string::npos);
  EXPECT_NE(v.data.find(std::string("\x7f\x00\x00\x01\x25\x37", 6)), std::string::npos);
  Tick(30);
  EXPECT_EQ(c->Count(DHT_EVENT_SEARCH_DONE), 1);
}

TEST_F(DhtNetTest, SearchOnEmptyTableIsDoneAtOnceAndIpv6IsRefused) {
  TestNode* a = Add(Id(0x10));
  ASSERT_EQ(a->node.Search(U(Id(0x90)), 9527, AF_INET, nullptr, 0, &TestNode::Callback, a), 1);
  EXPECT_EQ(a->Count(DHT_EVENT_SEARCH_DONE), 1);
  errno = 0;
  EXPECT_EQ(a->node.Search(U(Id(0x90)), 9527, AF_INET6, nullptr, 0, &TestNode::Callback, a), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  // A second start is refused.
  errno = 0;
  EXPECT_EQ(a->node.Init(a->fd, -1, U(a->id), nullptr), -1);
  EXPECT_EQ(errno, EBUSY);
}

// A raw peer that speaks to the node under test with hand-made messages.
class DhtPeerTest : public DhtNetTest {
 protected:
  void SetUp() override {
    node_ = Add(std::string(20, '\0').replace(0, 1, "\x01"));
    peer_fd_ = UdpOnLoopback(&peer_addr_);
    ASSERT_GE(peer_fd_, 0);
  }
  void TearDown() override { close(peer_fd_); }

  // Hands msg to the node as if it came from addr.
  void Deliver(const std::string& msg, const sockaddr_in& from) {
    std::string buf = msg;
    buf.push_back('\0');
    int64_t sleep = 0;
    node_->node.Step(U(buf), msg.size(), reinterpret_cast<const sockaddr*>(&from), sizeof(from),
                     &sleep, &TestNode::Callback, node_);
  }
  // Everything the node sent to the raw peer so far.
  // Loopback delivery is done when sendto returns, so no wait is needed.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    char buf[2048];
    for (;;) {
      pollfd p = {peer_fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      ssize_t got = recv(peer_fd_, buf, sizeof(buf), 0);
      if (got <= 0) break;
      out.emplace_back(buf, got);
    }
    return out;
  }
  // The replies and errors among them (the node's own maintenance queries
  // may reach the peer too).
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (const std::string& m : Received())
      if (m.find("1:y1:q") == std::string::npos) out.push_back(m);
    return out;
  }
  sockaddr_in PeerAddr(int last_octet_port_offset) {
    sockaddr_in a = peer_addr_;
    a.sin_port = htons(static_cast<uint16_t>(ntohs(peer_addr_.sin_port) + last_octet_port_offset));
    return a;
  }

  TestNode* node_ = nullptr;
  int peer_fd_ = -1;
  sockaddr_in peer_addr_;
};

TEST_F(DhtPeerTest, AnnounceNeedsATokenOfTheCurrentOrPreviousSecret) {
  const std::string hash = Id(0x42);
  const std::string peer_id = Id(0x99);
  DhtMessageWriter w(U(peer_id), kDhtVersionTag);
  std::string msg;
  struct Case {
    const char* what;
    std::string token;
    bool accepted;
  };
  std::string fresh = node_->node.MakeToken(reinterpret_cast<sockaddr*>(&peer_addr_), false);
  std::vector<Case> cases = {
      {"no token", "", false},
      {"wrong token", "12345678", false},
      {"short token", fresh.substr(0, 7), false},
      {"current token", fresh, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(w.AnnouncePeer(std::string("ap\0\0", 4), U(hash), 9527, "", c.token, &msg), 0);
    Deliver(msg, peer_addr_);
    std::vector<std::string> got = Answers();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].find("Announce_peer with wrong token") == std::string::npos, c.accepted)
        << c.what;
  }
  EXPECT_EQ(node_->node.StoredPeerCount(U(hash)), 1u);

  // Accepted after one rotation, refused after two.
  node_->node.RotateSecrets();
  ASSERT_EQ(w.AnnouncePeer(std::string("ap\0\0", 4), U(hash), 9527, "", fresh, &msg), 0);
  Deliver(msg, peer_addr_);
  std::vector<std::string> got = Answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("1:y1:e"), std::string::npos);
  node_->node.RotateSecrets();
  Deliver(msg, peer_addr_);
  got = Answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Announce_peer with wrong token"), std::string::npos);

  // Port 0 is refused even with a good token.
  fresh = node_->node.MakeToken(reinterpret_cast<sockaddr*>(&peer_addr_), false);
  ASSERT_EQ(w.AnnouncePeer(std::string("ap\0\0", 4), U(hash), 0, "", fresh, &msg), 0);
  Deliver(msg, peer_addr_);
  got = Answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Announce_peer with forbidden port number"), std::string::npos);
}

TEST_F(DhtPeerTest, HostaddrsAreCappedAndUnroutableOnesDropped) {
  const std::string hash = Id(0x43);
  DhtMessageWriter w(U(Id(0x98)), kDhtVersionTag);
  std::string addrs;
  auto add = [&](unsigned a, unsigned b, unsigned c, unsigned d) {
    addrs += {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
              static_cast<char>(d)};
  };
  // Martian, private, shared and link-local claims; then the sender's own
  // address, which it may claim; then more public ones than are taken.
  add(0, 1, 2, 3);
  add(240, 0, 0, 1);
  add(10, 1, 0, 1);
  add(192, 168, 1, 7);
  add(172, 16, 0, 9);
  add(100, 64, 0, 1);
  add(169, 254, 1, 1);
  add(127, 0, 0, 1);
  for (unsigned i = 1; i <= 12; i++) add(1, 2, 3, i);
  std::string token = node_->node.MakeToken(reinterpret_cast<sockaddr*>(&peer_addr_), false);
  std::string msg;
  ASSERT_EQ(w.AnnouncePeer(std::string("ap\0\0", 4), U(hash), 9527, addrs, token, &msg), 0);
  Deliver(msg, peer_addr_);
  std::vector<std::string> want = {std::string("\x7f\x00\x00\x01\x25\x37", 6)};
  for (unsigned i = 1; i <= kDhtMaxHostaddrsTaken - 1; i++)
    want.push_back(std::string("\x01\x02\x03", 3) + static_cast<char>(i) + "\x25\x37");
  EXPECT_EQ(node_->node.StoredPeers(U(hash)), want);
}

TEST_F(DhtPeerTest, NinthNodeOfAFarBucketBecomesTheCachedCandidate) {
  // Own id 0x01...; ids 0x80.. all fall in the far half once it is split.
  std::string msg;
  for (int i = 0; i < 9; i++) {
    DhtMessageWriter w(U(Id(0x80, static_cast<unsigned char>(i))), kDhtVersionTag);
    ASSERT_EQ(w.Ping(std::string("pn\0\0", 4), &msg), 0);
    Deliver(msg, PeerAddr(i));
  }
  int good = 0, cached = 0;
  EXPECT_EQ(node_->node.NodeCount(&good, &cached), 8);
  EXPECT_EQ(node_->node.BucketCount(), 2);
  EXPECT_EQ(cached, 1);
  EXPECT_FALSE(node_->node.HasNode(U(Id(0x80, 8))));
}

TEST_F(DhtPeerTest, BadNodeLengthBlacklistsTheSender) {
  const std::string peer_id = Id(0x77);
  std::string reply = "d1:rd2:id20:" + peer_id + "5:nodes27:" + std::string(27, 'x') +
                      "e1:t4:" + std::string("fn\0\0", 4) + "1:y1:re";
  Deliver(reply, peer_addr_);
  EXPECT_TRUE(node_->node.IsBlacklisted(reinterpret_cast<sockaddr*>(&peer_addr_),
                                        sizeof(peer_addr_)));
  // A ping from there is ignored and nothing goes back.
  DhtMessageWriter w(U(peer_id), kDhtVersionTag);
  std::string msg;
  ASSERT_EQ(w.Ping(std::string("pn\0\0", 4), &msg), 0);
  Deliver(msg, peer_addr_);
  EXPECT_TRUE(Received().empty());
  EXPECT_FALSE(node_->node.HasNode(U(peer_id)));
  errno = 0;
  EXPECT_EQ(node_->node.SendPing(reinterpret_cast<sockaddr*>(&peer_addr_), sizeof(peer_addr_)),
            -1);
  EXPECT_EQ(errno, EPERM);
}

// Captures what the node sends instead of letting it reach the network, so
// that peers at any address can be played.
struct Outbox {
  struct Sent {
    std::string msg;
    sockaddr_in to;
  };
  std::vector<Sent> sent;
  DhtNode::SendHook Hook() {
    return [this](const std::string& msg, const sockaddr* to, socklen_t len) {
      Sent s;
      s.msg = msg;
      std::memcpy(&s.to, to, sizeof(s.to));
      sent.push_back(s);
      return static_cast<int>(msg.size());
    };
  }
  // Replies (not queries) sent in all.
  int Replies() {
    int n = 0;
    for (const Sent& s : sent) n += s.msg.find("1:y1:r") != std::string::npos;
    return n;
  }
  // Replies sent to addr.
  int RepliesTo(const sockaddr_in& addr) {
    int n = 0;
    for (const Sent& s : sent)
      n += s.to.sin_addr.s_addr == addr.sin_addr.s_addr && s.to.sin_port == addr.sin_port &&
           s.msg.find("1:y1:r") != std::string::npos;
    return n;
  }
};

sockaddr_in At(unsigned a, unsigned b, unsigned c, unsigned d, int port) {
  sockaddr_in s;
  std::memset(&s, 0, sizeof(s));
  s.sin_family = AF_INET;
  s.sin_port = htons(static_cast<uint16_t>(port));
  s.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
  return s;
}

TEST_F(DhtPeerTest, EachSenderAndEachKindOfMessageHasItsOwnBudget) {
  Outbox out;
  node_->node.SetSendHook(out.Hook());
  DhtMessageWriter w(U(Id(0x66)), kDhtVersionTag);
  std::string ping, get_peers, broadcast;
  ASSERT_EQ(w.Ping(std::string("pn\0\0", 4), &ping), 0);
  ASSERT_EQ(w.GetPeers(std::string("gp\0\0", 4), U(Id(0x42)), &get_peers), 0);
  ASSERT_EQ(w.Broadcast(U(Id(0x55)), DhtSwapPort(9527), &broadcast), 0);

  // One sender alone gets its own budget and no more.
  sockaddr_in loud = At(1, 1, 1, 1, 6881);
  for (int i = 0; i < kDhtAddressBurst + 50; i++) Deliver(ping, loud);
  EXPECT_EQ(out.RepliesTo(loud), kDhtAddressBurst);

  // A flood of get_peers from 500 senders drains the query budget...
  int before = out.Replies();
  for (int i = 0; i < 3000; i++)
    Deliver(get_peers, At(2, 0, static_cast<unsigned>(i % 500) / 250, i % 250 + 1, 6881));
  EXPECT_EQ(out.Replies() - before, kDhtQueryBurst);
  // ...but pings and the LAN messages are still answered.
  sockaddr_in pinger = At(3, 3, 3, 3, 6881);
  Deliver(ping, pinger);
  EXPECT_EQ(out.RepliesTo(pinger), 1);
  size_t events = node_->events.size();
  Deliver(broadcast, At(4, 4, 4, 4, 8848));
  ASSERT_EQ(node_->events.size(), events + 2);
  EXPECT_EQ(node_->events[events].code, DHT_EVENT_BROADCAST);

  // The query budget refills with time.
  now_ += 1;
  sockaddr_in later = At(5, 5, 5, 5, 6881);
  Deliver(get_peers, later);
  EXPECT_EQ(out.RepliesTo(later), 1);
}

TEST_F(DhtPeerTest, OnlyTheNodeAskedCanAnswerASearch) {
  Outbox out;
  node_->node.SetSendHook(out.Hook());
  // The node knows one other node (the raw peer), so a search asks it.
  const std::string peer_id = Id(0x42, 7);
  DhtMessageWriter peer(U(peer_id), kDhtVersionTag);
  std::string msg;
  ASSERT_EQ(peer.Ping(std::string("pn\0\0", 4), &msg), 0);
  Deliver(msg, peer_addr_);
  const std::string hash = Id(0x42);
  ASSERT_EQ(node_->node.Search(U(hash), 0, AF_INET, nullptr, 0, &TestNode::Callback, node_), 1);
  std::string tid;
  for (const Outbox::Sent& s : out.sent) {
    DhtMessage m;
    std::string buf = s.msg + '\0';
    if (ParseDhtMessage(U(buf), s.msg.size(), &m) == DHT_GET_PEERS &&
        s.to.sin_port == peer_addr_.sin_port)
      tid = m.tid;
  }
  ASSERT_EQ(tid.size(), 8u);
  ASSERT_EQ(tid.compare(0, 2, "gp"), 0);

  auto reply = [&](const std::string& t, const std::vector<std::string>& values) {
    std::string r;
    EXPECT_EQ(peer.NodesPeers(t, "", "", "tok", &values, &r), 0);
    return r;
  };
  const std::string remote(std::string("\x01\x02\x03\x04\x13\x88", 6));  // 1.2.3.4:5000
  auto values_events = [&] { return node_->Count(DHT_EVENT_VALUES); };

  // From another port, with a guessed nonce, or with the bare search number
  // of the old form: nothing is taken.
  Deliver(reply(tid, {remote}), PeerAddr(1));
  std::string guessed = tid;
  guessed[7] = static_cast<char>(guessed[7] ^ 1);
  Deliver(reply(guessed, {remote}), peer_addr_);
  Deliver(reply(tid.substr(0, 4), {remote}), peer_addr_);
  EXPECT_EQ(values_events(), 0);

  // The real answer is taken, without values at private addresses other
  // than the sender's own.
  const std::string hidden(std::string("\x0a\x00\x00\x01\x13\x88", 6));  // 10.0.0.1:5000
  const std::string own(std::string("\x7f\x00\x00\x01\x17\x70", 6));     // 127.0.0.1:6000
  Deliver(reply(tid, {remote, hidden, own}), peer_addr_);
  ASSERT_EQ(values_events(), 1);
  EXPECT_EQ(node_->events.back().data, remote + own);
}

TEST_F(DhtPeerTest, BroadcastsRaiseEventsAndSelfIsIgnored) {
  const std::string hash = Id(0x55);
  DhtMessageWriter w(U(Id(0x65)), kDhtVersionTag);
  std::string msg;
  ASSERT_EQ(w.Broadcast(U(hash), DhtSwapPort(9527), &msg), 0);
  Deliver(msg, peer_addr_);
  ASSERT_EQ(node_->events.size(), 2u);
  EXPECT_EQ(node_->events[0].code, DHT_EVENT_BROADCAST);
  EXPECT_EQ(node_->events[1].code, DHT_EVENT_LAN_PEER);
  EXPECT_EQ(node_->events[1].id, hash);
  // The sender's address and the route port in network byte order.
  EXPECT_EQ(node_->events[1].data, std::string("\x7f\x00\x00\x01\x25\x37", 6));
  EXPECT_FALSE(node_->node.HasNode(U(Id(0x65))));

  ASSERT_EQ(w.BroadcastReply(U(hash), DhtSwapPort(9527), &msg), 0);
  Deliver(msg, peer_addr_);
  ASSERT_EQ(node_->events.size(), 3u);
  EXPECT_EQ(node_->events[2].code, DHT_EVENT_LAN_PEER);

  // Our own broadcast, looped back, changes nothing.
  DhtMessageWriter self(U(node_->id), kDhtVersionTag);
  ASSERT_EQ(self.Broadcast(U(hash), DhtSwapPort(9527), &msg), 0);
  Deliver(msg, peer_addr_);
  EXPECT_EQ(node_->events.size(), 3u);
}

TEST_F(DhtPeerTest, UnterminatedDatagramIsRefused) {
  DhtMessageWriter w(U(Id(0x65)), kDhtVersionTag);
  std::string msg;
  ASSERT_EQ(w.Ping(std::string("pn\0\0", 4), &msg), 0);
  std::string buf = msg + "x";
  int64_t sleep = 0;
  errno = 0;
  EXPECT_EQ(node_->node.Step(U(buf), msg.size(), reinterpret_cast<const sockaddr*>(&peer_addr_),
                             sizeof(peer_addr_), &sleep, nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(Received().empty());
}

TEST(DhtTokenDigestTest, CopiesAtMostSixteenBytesAndZeroFills) {
  unsigned char out[20];
  std::memset(out, 0xAA, sizeof(out));
  dht_token_digest(out, sizeof(out), "a", 1, "b", 1, "c", 1);
  // MD5("abc")
  const unsigned char md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(out, md5, 16), 0);
  EXPECT_EQ(out[16], 0);
  EXPECT_EQ(out[19], 0);
  unsigned char eight[8];
  dht_token_digest(eight, sizeof(eight), "ab", 2, "", 0, "c", 1);
  EXPECT_EQ(std::memcmp(eight, md5, 8), 0);
}

}  // namespace
}  // namespace yt
