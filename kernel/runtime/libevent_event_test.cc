/*
 * Exercises the libevent wrappers against a live loop: timers, DNS lookups, a listener with
 * buffered connections, the size of read callbacks, and the socket half-close helper, which needs
 * no loop. The test thread starts the loop, hands closures to the loop thread through OnLoop, and
 * blocks on an OsEvent that a delegate signals from there. Delegates note what they were told in
 * their own fields or in a record, and the plain fields are read after such a wait or on the loop
 * thread itself. Timers put on the loop and bufferevents are freed on the loop thread before
 * TearDown stops it.
 */
#include "kernel/runtime/libevent_event.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_lock.h"

namespace yt {
namespace {

// Upper bound in milliseconds for a wait that should succeed. A wait ends once its event is
// signalled, so the large value costs time just when something has failed.
const int64_t kGenerousMs = 10000;

// Keeps the text of logged lines. LogFunc calls the sink on whichever thread logs, here also the
// loop thread, while the test thread asks Has, hence the mutex.
class CapturingLogger : public ILogger {
 public:
  void Log(int level, const char* file, int line, const char* time, uint32_t tid,
           const char* text, int len) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(text, len);
  }
  // Matches a whole line, not a part of one: a line to which LogFunc has added its "(3 similar
  // lines left out)" note is not found by its plain text.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l == text) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A loop that runs for the length of one test.
class LoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that has stopped the loop itself makes this the second Shutdown on the same base.
    base_.Shutdown();
    SetLogger(nullptr);
  }
  // Runs fn on the loop thread and waits for it.
  void OnLoop(std::function<void()> fn) {
    // Capturing fn by reference holds because DispatchSync returns after the closure has run. A
    // failed assertion here leaves OnLoop, not the test that called it.
    ASSERT_EQ(ERR_SUCCESS, base_.DispatchSync([&fn]() -> err_t {
      fn();
      return ERR_SUCCESS;
    }));
  }
  LibEventBase base_;
};

class CountingTimer : public ITimerEventDelegate {
 public:
  explicit CountingTimer(int signal_at) : signal_at_(signal_at) { fired.Initialize(false); }
  void OnTimer(TimerEvent* timer) override {
    // Equality signals once, at the chosen firing: with signal_at 3, firings 1 and 2 just count, 3
    // signals, and 4 onwards just count again. The count is atomic because the loop thread raises
    // it while the test thread reads it.
    if (++count == signal_at_) fired.Signal();
  }
  std::atomic<int> count{0};
  OsEvent fired;

 private:
  int signal_at_;
};

TEST_F(LoopTest, TimersFireOnceRepeatOrNever) {
  ASSERT_EQ(ERR_SUCCESS, base_.Startup());
  CountingTimer once(1), repeating(3), never(1);
  // Timers are destroyed on the loop thread, before the loop goes.
  auto once_event = std::make_unique<TimerEvent>(&once, false);
  auto repeating_event = std::make_unique<TimerEvent>(&repeating, true);
  auto never_event = std::make_unique<TimerEvent>(&never, true);
  OnLoop([&] {
    EXPECT_EQ(0, once_event->Add(&base_, 5));
    EXPECT_EQ(0, repeating_event->Add(&base_, 20));
    // A negative interval is accepted with 0 but must not fire, even for a repeating timer.
    EXPECT_EQ(0, never_event->Add(&base_, -1));
  });
  ASSERT_EQ(0, repeating.fired.Wait(kGenerousMs));
  // The repeating timer has fired three times over what the one-shot needed
  // for its single firing. Destroying a timer takes it off the loop.
  int repeats_at_destroy = 0;
  OnLoop([&] {
    EXPECT_EQ(1, once.count.load());
    EXPECT_EQ(0, never.count.load());
    // Read in the same closure that destroys the timer. Firings run on this thread too, so none
    // can slip in between the reading and the reset.
    repeats_at_destroy = repeating.count.load();
    once_event.reset();
    repeating_event.reset();
    never_event.reset();
  });
  // Several intervals later it still has not fired again.
  OsEvent later;
  later.Initialize(false);
  // 100 ms spans five of the 20 ms intervals, so a timer still on the loop would have raised the
  // count by then.
  base_.DispatchAsync([&later] { later.Signal(); }, 100);
  ASSERT_EQ(0, later.Wait(kGenerousMs));
  EXPECT_EQ(repeats_at_destroy, repeating.count.load());
}

TEST(TimerEventTest, AddWithoutARunningLoopFails) {
  // This base is never started, so Add has to refuse with -1.
  LibEventBase base;
  CountingTimer t(1);
  TimerEvent timer(&t, false);
  EXPECT_EQ(-1, timer.Add(&base, 10));
}

// What a lookup reported. The address fields are plain: the delegate writes them before the
// atomics and the signal, so they may be read once calls has gone up or done has been waited for.
struct DnsRecord {
  DnsRecord() { done.Initialize(false); }
  std::atomic<int> calls{0};
  // Starts at 1 so that a lookup that never called back is not taken for a success, which is 0.
  std::atomic<int> result{1};
  std::string first_address;
  int first_port = 0;
  OsEvent done;
};

class RecordingResolver : public IDnsEventDelegate {
 public:
  explicit RecordingResolver(DnsRecord* rec) : rec_(rec) {}
  void OnDnsEvent(int result, struct evutil_addrinfo* addrs) override {
    // Looks at the first entry of the list alone, and at that one just when it is IPv4, since the
    // cast below fits no other family.
    if (addrs != nullptr && addrs->ai_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {0};
      auto* sin = reinterpret_cast<struct sockaddr_in*>(addrs->ai_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
      rec_->first_address = text;
      rec_->first_port = ntohs(sin->sin_port);
    }
    // The list belongs to the callback, which frees it after the address has been copied out as
    // text. A failed lookup may bring no list.
    if (addrs != nullptr) evutil_freeaddrinfo(addrs);
    rec_->result = result;
    rec_->calls++;
    // Signalled last, so whoever wakes up finds the result and the count in place.
    rec_->done.Signal();
  }

 private:
  DnsRecord* rec_;
};

// With the family fixed to IPv4, evdns sends one A query per lookup. An open family would add an
// AAAA query, and QueryArrived could then take a leftover datagram of one lookup for the query of
// the next.
struct evutil_addrinfo Ipv4StreamHints() {
  struct evutil_addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  return hints;
}

TEST_F(LoopTest, LocalhostResolvesAtOnceEvenWithoutResolverConfiguration) {
  CapturingLogger log;
  SetLogger(&log);
  // The path leads nowhere, so Startup has to succeed without a resolver configuration, and the
  // answer for localhost cannot come from a name server.
  base_.SetResolvConfPath("/nonexistent/resolv.conf");
  ASSERT_EQ(ERR_SUCCESS, base_.Startup());
  DnsRecord rec;
  RecordingResolver delegate(&rec);
  struct evutil_addrinfo hints = Ipv4StreamHints();
  DnsEvent lookup(&delegate, "localhost", "8080", &hints);
  bool answered_before_return = false;
  OnLoop([&] {
    lookup.Resolve(&base_);
    // Checked in the same closure, straight after Resolve. No other loop work can run in between,
    // so a count of 1 means the delegate was called from inside Resolve.
    answered_before_return = rec.calls.load() == 1;
    EXPECT_FALSE(lookup.IsPending());
  });
  EXPECT_TRUE(answered_before_return);
  EXPECT_EQ(0, rec.result.load());
  EXPECT_EQ("127.0.0.1", rec.first_address);
  EXPECT_EQ(8080, rec.first_port);
  EXPECT_TRUE(log.Has("evdns_getaddrinfo returned immediately"));
}

// A name server that never answers, reachable only through the resolver
// configuration the loop is given.
class SilentNameServerTest : public LoopTest {
 protected:
  void SetUp() override {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one. getsockname then reads it back for
    // the configuration file.
    ASSERT_EQ(0, bind(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)));
    socklen_t len = sizeof(sin);
    ASSERT_EQ(0, getsockname(fd_, reinterpret_cast<struct sockaddr*>(&sin), &len));
    char dir_template[] = "/tmp/yt_evdns_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    dir_ = dir_template;
    conf_ = dir_ + "/resolv.conf";
    FILE* f = fopen(conf_.c_str(), "we");
    ASSERT_NE(nullptr, f);
    // The 30 second timeout outlasts each 10 second wait of the test. A lookup is thus still
    // pending when the test acts on it, and no resend puts a second datagram into the socket
    // meanwhile.
    fprintf(f, "nameserver 127.0.0.1:%d\noptions timeout:30 attempts:1\n", ntohs(sin.sin_port));
    fclose(f);
    base_.SetResolvConfPath(conf_);
    ASSERT_EQ(ERR_SUCCESS, base_.Startup());
  }
  void TearDown() override {
    // The loop stops before its name server's socket goes. This also runs after a SetUp that
    // failed half way, where fd_ may still be -1. The file is removed first because rmdir takes
    // empty directories only.
    LoopTest::TearDown();
    if (fd_ >= 0) close(fd_);
    unlink(conf_.c_str());
    rmdir(dir_.c_str());
  }
  // True once a query has reached the silent server.
  bool QueryArrived() {
    struct pollfd p = {fd_, POLLIN, 0};
    // Waits on the test thread, which leaves the loop free to send the query.
    if (poll(&p, 1, static_cast<int>(kGenerousMs)) != 1) return false;
    char buf[512];
    // Receiving takes the datagram out of the socket, so the next call waits for the next lookup's
    // query.
    return recv(fd_, buf, sizeof(buf), 0) > 0;
  }
  int fd_ = -1;
  std::string dir_;
  std::string conf_;
};

TEST_F(SilentNameServerTest, DestroyedLookupNeverCallsBackAndCancelReportsCancel) {
  struct evutil_addrinfo hints = Ipv4StreamHints();

  // Destroyed while pending: the delegate never hears of it.
  DnsRecord destroyed_rec;
  RecordingResolver destroyed_delegate(&destroyed_rec);
  // On the heap, so that it can be deleted on the loop thread in mid-lookup while its delegate and
  // record live on.
  DnsEvent* doomed = new DnsEvent(&destroyed_delegate, "peer.invalid", "80", &hints);
  OnLoop([&] {
    doomed->Resolve(&base_);
    EXPECT_TRUE(doomed->IsPending());
  });
  ASSERT_TRUE(QueryArrived());
  OnLoop([&] { delete doomed; });

  // Cancelled while pending: the delegate hears the cancel code.
  DnsRecord cancelled_rec;
  RecordingResolver cancelled_delegate(&cancelled_rec);
  DnsEvent cancelled(&cancelled_delegate, "other.invalid", "80", &hints);
  OnLoop([&] { cancelled.Resolve(&base_); });
  ASSERT_TRUE(QueryArrived());
  OnLoop([&] { cancelled.Cancel(); });
  // Waits for the report, so the test holds whether the delegate is called inside Cancel or on a
  // later turn of the loop.
  ASSERT_EQ(0, cancelled_rec.done.Wait(kGenerousMs));
  EXPECT_EQ(EVUTIL_EAI_CANCEL, cancelled_rec.result.load());
  EXPECT_EQ(1, cancelled_rec.calls.load());
  OnLoop([&] { EXPECT_FALSE(cancelled.IsPending()); });

  // Still pending when the loop stops: failed, not left hanging.
  DnsRecord stopped_rec;
  RecordingResolver stopped_delegate(&stopped_rec);
  DnsEvent stopped(&stopped_delegate, "third.invalid", "80", &hints);
  OnLoop([&] { stopped.Resolve(&base_); });
  ASSERT_TRUE(QueryArrived());
  base_.Shutdown();
  // No wait here: the failure has to be delivered by the time Shutdown returns.
  EXPECT_EQ(1, stopped_rec.calls.load());
  EXPECT_NE(0, stopped_rec.result.load());
  EXPECT_FALSE(stopped.IsPending());

  // Checked last, with the loop stopped, so that a late callback for the deleted lookup would have
  // been counted.
  EXPECT_EQ(0, destroyed_rec.calls.load());
}

// Server side: accepts one connection and answers each read with
// "pong:<data>"; when the client has closed its sending side, says "bye".
class EchoServer : public IListenEventDelegate, public IBufferEventDelegate {
 public:
  explicit EchoServer(ILibEventBase* base) : base_(base) {}
  // On the loop thread.
  void Close() {
    // Null when no connection was accepted or Close has already run. Freeing also closes the
    // accepted socket, because of BEV_OPT_CLOSE_ON_FREE.
    if (bev_ != nullptr) bufferevent_free(bev_);
    bev_ = nullptr;
  }
  void OnAccept(struct evconnlistener* listener, evutil_socket_t fd, struct sockaddr* addr,
                int addr_len) override {
    // The family is tested first, as sin_addr may be read through the cast for an IPv4 address
    // only.
    accepted_from_loopback = addr->sa_family == AF_INET &&
                             reinterpret_cast<struct sockaddr_in*>(addr)->sin_addr.s_addr ==
                                 htonl(INADDR_LOOPBACK);
    bev_ = bufferevent_socket_new(base_->GetEventBase(), fd, BEV_OPT_CLOSE_ON_FREE);
    SetBufferEventDelegate(bev_, this);
    // A new bufferevent does not read until EV_READ is enabled.
    bufferevent_enable(bev_, EV_READ | EV_WRITE);
  }
  void OnRead(struct bufferevent* bev) override {
    char buf[256];
    size_t n = bufferevent_read(bev, buf, sizeof(buf));
    std::string reply = "pong:" + std::string(buf, n);
    bufferevent_write(bev, reply.data(), reply.size());
  }
  void OnWrite(struct bufferevent* bev) override {}
  void OnEvent(struct bufferevent* bev, short events) override {
    // The end of file covers the client's sending direction alone. The other direction is still
    // open, so these three bytes reach it.
    if (events & BEV_EVENT_EOF) bufferevent_write(bev, "bye", 3);
  }
  bool accepted_from_loopback = false;

 private:
  ILibEventBase* base_;
  struct bufferevent* bev_ = nullptr;
};

// Client side: says "ping" once connected, half-closes after the answer, and
// collects everything it reads until the server's "bye".
class PingClient : public IBufferEventDelegate {
 public:
  PingClient() { done.Initialize(false); }
  // Adds to received before comparing, because a stream may split the answer over several
  // callbacks. "bye" cannot arrive along with "pong:ping": the server sends it after the
  // half-close made here, which waits for exactly those nine bytes.
  void OnRead(struct bufferevent* bev) override {
    char buf[256];
    size_t n = bufferevent_read(bev, buf, sizeof(buf));
    received.append(buf, n);
    if (received == "pong:ping") {
      half_close_rc = ShutdownSocket(bufferevent_getfd(bev), "w");
    }
    if (received == "pong:pingbye") done.Signal();
  }
  void OnWrite(struct bufferevent* bev) override {}
  void OnEvent(struct bufferevent* bev, short events) override {
    if (events & BEV_EVENT_CONNECTED) {
      bufferevent_write(bev, "ping", 4);
    } else if (events & (BEV_EVENT_ERROR | BEV_EVENT_EOF)) {
      // A broken connection ends the wait too, so the test fails on the received text at once and
      // does not sit out the ten seconds.
      done.Signal();
    }
  }
  std::string received;
  // Neither 0 nor -1, the two results ShutdownSocket gives, so a half-close that never happened
  // shows up.
  int half_close_rc = 1;
  OsEvent done;
};

TEST_F(LoopTest, ListenerAcceptsAndBufferedConnectionsExchangeBytes) {
  ASSERT_EQ(ERR_SUCCESS, base_.Startup());
  EchoServer server(&base_);
  PingClient client;
  struct evconnlistener* listener = nullptr;
  struct bufferevent* client_bev = nullptr;
  OnLoop([&] {
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener = NewListenEvent(&base_, &server, reinterpret_cast<struct sockaddr*>(&sin),
                              sizeof(sin));
    ASSERT_NE(nullptr, listener);
    socklen_t len = sizeof(sin);
    // The listener was bound to port 0. This puts the port it was given into sin, which the client
    // then connects to.
    getsockname(evconnlistener_get_fd(listener), reinterpret_cast<struct sockaddr*>(&sin), &len);
    client_bev = NewConnectingBufferEvent(&base_, &client,
                                          reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    ASSERT_NE(nullptr, client_bev);
  });
  ASSERT_EQ(0, client.done.Wait(kGenerousMs));
  // received, half_close_rc and the server's flag are written on the loop thread without a lock,
  // so they are read there as well.
  OnLoop([&] {
    EXPECT_EQ("pong:pingbye", client.received);
    EXPECT_EQ(0, client.half_close_rc);
    EXPECT_TRUE(server.accepted_from_loopback);
    bufferevent_free(client_bev);
    server.Close();
    evconnlistener_free(listener);
  });
}

// Keeps everything it reads and the most it found in the input at once.
class CollectingReader : public IBufferEventDelegate {
 public:
  CollectingReader() { done.Initialize(false); }
  void OnRead(struct bufferevent* bev) override {
    struct evbuffer* in = bufferevent_get_input(bev);
    size_t n = evbuffer_get_length(in);
    // Measured before the input is emptied below, so largest is what one callback found and not a
    // running sum.
    if (n > largest) largest = n;
    std::string part(n, '\0');
    evbuffer_remove(in, &part[0], n);
    received += part;
    // expected must be set before the loop knows the reader: at its initial 0, the first callback
    // would signal.
    if (received.size() >= expected) done.Signal();
  }
  void OnWrite(struct bufferevent* bev) override {}
  void OnEvent(struct bufferevent* bev, short events) override {}
  size_t expected = 0;
  size_t largest = 0;
  std::string received;
  OsEvent done;
};

// libevent reads 4 KiB at a time; a delegate gets what the socket already
// holds in one callback instead, up to the read high-water mark, in order.
TEST_F(LoopTest, ReadCallbacksTakeWhatTheSocketHoldsUpToTheHighWatermark) {
  ASSERT_EQ(ERR_SUCCESS, base_.Startup());
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  std::string data(64 * 1024, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all 4 KiB blocks alike. The second term
  // shifts it: data[0] is 0, data[4096] is 16, so swapped or lost blocks are noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  // The data is in the socket before anyone reads, so the first callback can find more than one 4
  // KiB read and more than the high-water mark.
  ASSERT_EQ(static_cast<ssize_t>(data.size()), write(sv[1], data.data(), data.size()));
  CollectingReader reader;
  reader.expected = data.size();
  struct bufferevent* bev = nullptr;
  OnLoop([&] {
    bev = bufferevent_socket_new(base_.GetEventBase(), sv[0], BEV_OPT_CLOSE_ON_FREE);
    ASSERT_NE(nullptr, bev);
    SetBufferEventDelegate(bev, &reader);
    bufferevent_setwatermark(bev, EV_READ, 0, 32768);
    bufferevent_enable(bev, EV_READ);
  });
  ASSERT_EQ(0, reader.done.Wait(kGenerousMs));
  OnLoop([&] {
    EXPECT_TRUE(reader.received == data);
    // Above 4096 shows that a callback got more than one plain read; at most 32768 shows that the
    // mark held, so the 64 KiB took at least two callbacks.
    EXPECT_GT(reader.largest, 4096u);
    EXPECT_LE(reader.largest, 32768u);
    bufferevent_free(bev);
  });
  close(sv[1]);
}

// The direction must be exactly "r", "w" or "rw". Other case, other order, an empty text and null
// all give -1 and leave the connection as it was.
TEST(ShutdownSocketTest, DirectionTexts) {
  struct Case {
    const char* how;
    int rc;
  } cases[] = {{"r", 0}, {"w", 0}, {"rw", 0}, {"", -1}, {"R", -1}, {"wr", -1}, {nullptr, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how != nullptr ? c.how : "(null)");
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    EXPECT_EQ(c.rc, ShutdownSocket(sv[0], c.how));
    // Only a closed sending side shows the peer an end of file, and the peer
    // may still send back.
    bool peer_sees_eof = c.rc == 0 && std::strchr(c.how, 'w') != nullptr;
    char b = 0;
    if (peer_sees_eof) {
      EXPECT_EQ(0, recv(sv[1], &b, 1, 0));
      if (std::strcmp(c.how, "w") == 0) {
        // MSG_NOSIGNAL turns a send on a broken connection into an error, where SIGPIPE would end
        // the whole test run.
        EXPECT_EQ(1, send(sv[1], "x", 1, MSG_NOSIGNAL));
        EXPECT_EQ(1, recv(sv[0], &b, 1, 0));
      }
    } else {
      // Nothing was sent, so a blocking recv would hang. -1 means neither data nor an end of file,
      // where 0 would be the latter.
      EXPECT_EQ(-1, recv(sv[1], &b, 1, MSG_DONTWAIT));
    }
    close(sv[0]);
    close(sv[1]);
  }
}

}  // namespace
}  // namespace yt
