/*
 * Runs the context, socket, frame and envelope wrappers against real ZeroMQ sockets, in-process or
 * over TCP on the loopback address. Contexts are declared before their sockets, because destroying
 * a context waits for its sockets to close and locals are destroyed in reverse order. An
 * in-process endpoint is known only inside its own context, so those tests give both ends the same
 * one. Where a frame may be late or dropped, the tests poll with a time limit.
 */
#include "kernel/runtime/zmq_wrapper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "kernel/runtime/os_socket.h"

namespace yt {
namespace {

// Lists the process's open descriptors without the one opendir itself uses, which is gone on
// return. The set is empty when the folder cannot be opened.
std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  int self = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    // "." and ".." are no numbers; atoi would turn them into descriptor 0.
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd != self) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

// Two sockets on 127.0.0.1 need a port nobody uses: bind to port 0 is not
// offered by the wrapper, so ask ZeroMQ for a wildcard port and read it back.
std::string BindAnyTcp(ZmqSocket* s) {
  EXPECT_EQ(ERR_SUCCESS, s->Bind("tcp://127.0.0.1:*"));
  char buf[256];
  size_t len = sizeof(buf);
  EXPECT_EQ(0, zmq_getsockopt(s->GetHandle(), ZMQ_LAST_ENDPOINT, buf, &len));
  // ZeroMQ ends the endpoint text with a zero byte, and it names the real port in place of the
  // '*'.
  return std::string(buf);
}

TEST(ZmqContextTest, ProcessWideContextLifecycle) {
  // Holds only while no earlier test in the process has left a context behind.
  ASSERT_EQ(nullptr, GetZmqContext());
  InitZmqContext();
  ZmqContext* first = GetZmqContext();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(4, zmq_ctx_get(first->GetHandle(), ZMQ_IO_THREADS));
  // A second call keeps the existing context, so pointers handed out before stay valid.
  InitZmqContext();
  EXPECT_EQ(first, GetZmqContext());
  CleanUpZmqContext();
  EXPECT_EQ(nullptr, GetZmqContext());
  CleanUpZmqContext();
}

TEST(ZmqSocketTest, BindFailuresAndFrameLimit) {
  ZmqContext ctx;
  ZmqSocket a(&ctx, ZmqSocket::PULL, 0);
  std::string endpoint = BindAnyTcp(&a);
  int64_t limit = 0;
  size_t len = sizeof(limit);
  ASSERT_EQ(0, zmq_getsockopt(a.GetHandle(), ZMQ_MAXMSGSIZE, &limit, &len));
  // Nobody called SetMaxMsgSize here: Bind set the limit itself for the TCP endpoint, 67108864 +
  // 16 = 67108880 bytes.
  EXPECT_EQ(kMaxTcpFrameSize, limit);

  ZmqSocket b(&ctx, ZmqSocket::PULL, 0);
  EXPECT_EQ(ERR_ADDRESS_IN_USE, b.Bind(endpoint));
  EXPECT_EQ(ERR_ZMQ, b.Bind("nonsense://x"));
  EXPECT_EQ(ERR_ZMQ, b.Connect("tcp://"));

  // In-process sockets keep ZeroMQ's default (no limit).
  ZmqSocket c(&ctx, ZmqSocket::PULL, 0);
  ASSERT_EQ(ERR_SUCCESS, c.Bind("inproc://limit"));
  ASSERT_EQ(0, zmq_getsockopt(c.GetHandle(), ZMQ_MAXMSGSIZE, &limit, &len));
  EXPECT_EQ(-1, limit);

  // A socket that failed to be created fails every operation with 17.
  ZmqSocket dead(nullptr, ZmqSocket::PUSH, 0);
  EXPECT_EQ(nullptr, dead.GetHandle());
  // The endpoint exists, as c is bound to it, so the null handle alone makes this fail.
  EXPECT_EQ(ERR_ZMQ, dead.Connect("inproc://limit"));
  ZmqMsg m(std::string("x"));
  EXPECT_EQ(ERR_ZMQ, m.SendTo(&dead, 0));
}

TEST(ZmqSocketTest, OversizedFrameDropsTheConnectionNotTheReceiver) {
  ZmqContext server_ctx, client_ctx;
  ZmqSocket pull(&server_ctx, ZmqSocket::PULL, 0);
  // Must come before the bind, as the limit applies to later connections. Having been set by hand,
  // it is not replaced by kMaxTcpFrameSize in Bind.
  ASSERT_EQ(ERR_SUCCESS, pull.SetMaxMsgSize(1000));
  std::string endpoint = BindAnyTcp(&pull);
  ZmqSocket push(&client_ctx, ZmqSocket::PUSH, 0);
  ASSERT_EQ(ERR_SUCCESS, push.Connect(endpoint));
  std::string big(2000, 'B');
  ZmqMsg huge(big.data(), big.size());
  // Success only means the frame was queued; the receiver's limit acts later, on the connection.
  ASSERT_EQ(ERR_SUCCESS, huge.SendTo(&push, 0));
  // The sender reconnects; keep offering a small frame until one arrives.
  bool got_small = false;
  for (int i = 0; i < 100 && !got_small; ++i) {
    ZmqMsg small(std::string("ping"));
    small.SendTo(&push, ZMQ_DONTWAIT);  // may find no connection yet
    zmq_pollitem_t item = {pull.GetHandle(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 200) > 0) {
      ZmqMsg in;
      ASSERT_EQ(ERR_SUCCESS, in.RecvFrom(&pull));
      // "ping" and its zero byte. The 2000 byte frame must not come out first.
      ASSERT_EQ(5u, in.Size());
      got_small = true;
    }
  }
  EXPECT_TRUE(got_small);
}

// With a source address set, a TCP connect leaves from it: the receiving
// side reads that address off the frames; without, the system's choice.
TEST(ZmqSocketTest, ConnectsLeaveFromTheSourceAddressWhenOneIsSet) {
  ZmqContext server_ctx, client_ctx;
  ZmqSocket router(&server_ctx, ZmqSocket::ROUTER, 0);
  std::string endpoint = BindAnyTcp(&router);
  // The source address is process-wide, so the empty one comes last and clears it for later tests.
  for (const char* source : {"127.0.0.7", ""}) {
    ASSERT_TRUE(OsSetSourceAddress(source));
    // A new socket each round: Connect reads the source address, and a REQ socket may not send
    // again before it has a reply.
    ZmqSocket req(&client_ctx, ZmqSocket::REQ, 0);
    ASSERT_EQ(ERR_SUCCESS, req.Connect(endpoint));
    ZmqMsg ping(std::string("ping"));
    ASSERT_EQ(ERR_SUCCESS, ping.SendTo(&req, 0));
    // Three frames arrive for the one sent: the ROUTER socket puts the sender's identity in front,
    // and the REQ socket an empty delimiter.
    ZmqMsg identity, empty, body;
    ASSERT_EQ(ERR_SUCCESS, identity.RecvFrom(&router));
    ASSERT_EQ(ERR_SUCCESS, empty.RecvFrom(&router));
    ASSERT_EQ(ERR_SUCCESS, body.RecvFrom(&router));
    const char* peer = zmq_msg_gets(body.Raw(), "Peer-Address");
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ(*source ? source : "127.0.0.1", std::string(peer));
  }
  EXPECT_FALSE(OsSetSourceAddress("not-an-address"));
  // The refused address changed nothing; the setting is still the last round's empty one.
  EXPECT_EQ("", OsGetSourceAddress());
}

TEST(ZmqSocketTest, SubReceivesWithoutSubscribing) {
  ZmqContext ctx;
  ZmqSocket pub(&ctx, ZmqSocket::PUB, 0);
  ASSERT_EQ(ERR_SUCCESS, pub.Bind("inproc://pub"));
  ZmqSocket sub(&ctx, ZmqSocket::SUB, 0);
  ASSERT_EQ(ERR_SUCCESS, sub.Connect("inproc://pub"));
  // The subscription travels asynchronously; publish until it is seen.
  bool got = false;
  // A PUB socket drops what nobody has subscribed to, so early rounds may be lost. 100 rounds of
  // 50 ms limit the wait to about 5 seconds.
  for (int i = 0; i < 100 && !got; ++i) {
    ZmqMsg out(std::string("news"));
    ASSERT_EQ(ERR_SUCCESS, out.SendTo(&pub, 0));
    zmq_pollitem_t item = {sub.GetHandle(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 50) > 0) {
      ZmqMsg in;
      ASSERT_EQ(ERR_SUCCESS, in.RecvFrom(&sub));
      EXPECT_STREQ("news", static_cast<const char*>(in.Data()));
      got = true;
    }
  }
  EXPECT_TRUE(got);
}

TEST(ZmqMsgTest, FramesAndEnvelopes) {
  ZmqContext ctx;
  ZmqSocket pull(&ctx, ZmqSocket::PULL, 0);
  ASSERT_EQ(ERR_SUCCESS, pull.Bind("inproc://frames"));
  ZmqSocket push(&ctx, ZmqSocket::PUSH, 0);
  ASSERT_EQ(ERR_SUCCESS, push.Connect("inproc://frames"));

  google::protobuf::StringValue value;
  value.set_value("schema body");
  ZmqMsg schema(value);
  EXPECT_EQ(value.ByteSizeLong(), schema.Size());

  ZmqIdentify ready(kReadyMsg);
  // With ZMQ_SNDMORE on the delimiter the body joins the same message: identity, empty frame,
  // body.
  ASSERT_EQ(ERR_SUCCESS, ready.SendTo(&push, ZMQ_SNDMORE));
  ASSERT_EQ(ERR_SUCCESS, schema.SendTo(&push, 0));
  EXPECT_EQ(0u, schema.Size());  // the content went with the send

  ZmqMsg f1, f2, f3;
  ASSERT_EQ(ERR_SUCCESS, f1.RecvFrom(&pull));
  // Nine letters and the terminating zero.
  EXPECT_EQ(10u, f1.Size());
  EXPECT_TRUE(f1.HasMore());
  ASSERT_EQ(ERR_SUCCESS, f2.RecvFrom(&pull));
  EXPECT_EQ(0u, f2.Size());
  ASSERT_EQ(ERR_SUCCESS, f3.RecvFrom(&pull));
  EXPECT_FALSE(f3.HasMore());
  google::protobuf::StringValue back;
  ASSERT_TRUE(back.ParseFromArray(f3.Data(), static_cast<int>(f3.Size())));
  EXPECT_EQ("schema body", back.value());

  ZmqMsg copy;
  // The source frame keeps its content, unlike after a send.
  copy.CopyFrom(&f3);
  EXPECT_EQ(f3.Size(), copy.Size());
}

// Signals delivered to the sending thread all the while: every frame of
// every message still arrives, in order, each message whole. (A send checks
// its socket's commands about once a millisecond, where a signal can cut
// it short; the sender pauses that long between messages.)
TEST(ZmqMsgTest, SignalsDoNotLoseFramesOfMessagesSent) {
  ZmqContext ctx;
  ZmqSocket pull(&ctx, ZmqSocket::PULL, 0);
  ASSERT_EQ(ERR_SUCCESS, pull.Bind("inproc://signalled"));
  struct sigaction quiet {};
  struct sigaction before {};
  // The handler does nothing but must exist, as SIGUSR2 ends the process by default. Without
  // SA_RESTART in the flags, an interrupted call returns EINTR instead of being resumed by the
  // system.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &quiet, &before));
  const int kMessages = 1500;
  // 0 before the sender is ready, then its thread id, and -1 when it has sent everything: this
  // starts and stops the interrupter.
  std::atomic<pid_t> sender_tid{0};
  std::atomic<int> failed{0};
  std::thread sender([&] {
    // Made in the thread that uses it, since a ZeroMQ socket must not be used by several threads
    // at once.
    ZmqSocket push(&ctx, ZmqSocket::PUSH, 0);
    EXPECT_EQ(ERR_SUCCESS, push.Connect("inproc://signalled"));
    sender_tid = static_cast<pid_t>(syscall(SYS_gettid));
    for (int i = 0; i < kMessages; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(1100));
      for (int f = 0; f < 3; ++f) {
        const std::string text = std::to_string(i) + "." + std::to_string(f);
        // Pointer and size, not the text constructor, so no zero byte gets into the compared
        // texts.
        ZmqMsg frame(text.data(), text.size());
        if (frame.SendTo(&push, f < 2 ? ZMQ_SNDMORE : 0) != ERR_SUCCESS) ++failed;
      }
    }
    sender_tid = -1;
  });
  std::thread interrupter([&] {
    while (sender_tid.load() == 0) std::this_thread::yield();
    for (pid_t tid; (tid = sender_tid.load()) > 0;) {
      // Aimed at the sending thread; a signal to the whole process could be taken by another one.
      syscall(SYS_tgkill, getpid(), tid, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::microseconds(5));
    }
  });
  int whole = 0;
  for (int i = 0; i < kMessages; ++i) {
    std::string got;
    for (int f = 0; f < 3; ++f) {
      zmq_pollitem_t item = {pull.GetHandle(), 0, ZMQ_POLLIN, 0};
      // Ten seconds without a frame count as a loss, so the test fails instead of blocking in
      // RecvFrom.
      if (zmq_poll(&item, 1, 10000) <= 0) break;
      ZmqMsg frame;
      if (frame.RecvFrom(&pull) != ERR_SUCCESS) break;
      // The mark records where messages end: message 7 must read "7.0+7.1+7.2|", so a lost,
      // swapped or wrongly grouped frame changes the text.
      got += std::string(static_cast<const char*>(frame.Data()), frame.Size()) +
             (frame.HasMore() ? "+" : "|");
    }
    const std::string want = std::to_string(i) + ".0+" + std::to_string(i) + ".1+" +
                             std::to_string(i) + ".2|";
    if (got != want) break;
    ++whole;
  }
  // Both threads must be done before the old handler returns, or a late signal could meet the
  // default action and end the process.
  sender.join();
  interrupter.join();
  sigaction(SIGUSR2, &before, nullptr);
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(kMessages, whole);
}

TEST(ZmqIdentifyTest, ReadyMessageRecognition) {
  // The literal is 10 bytes with its own zero. The second row lacks that zero, and the third has
  // the right size but a wrong last byte.
  struct Case {
    std::string bytes;
    bool ready;
  } cases[] = {
      {std::string("READY_MSG", 10), true},
      {std::string("READY_MSG", 9), false},
      {std::string("READY_MSGX", 10), false},
      {std::string(), false},
  };
  ZmqContext ctx;
  ZmqSocket pull(&ctx, ZmqSocket::PULL, 0);
  ASSERT_EQ(ERR_SUCCESS, pull.Bind("inproc://ready"));
  ZmqSocket push(&ctx, ZmqSocket::PUSH, 0);
  ASSERT_EQ(ERR_SUCCESS, push.Connect("inproc://ready"));
  for (const Case& c : cases) {
    // Built from raw bytes, since ZmqIdentify would add a zero byte and the 9 byte row could not
    // be sent.
    ZmqMsg id(c.bytes.data(), c.bytes.size());
    ZmqMsg empty;
    ASSERT_EQ(ERR_SUCCESS, id.SendTo(&push, ZMQ_SNDMORE));
    ASSERT_EQ(ERR_SUCCESS, empty.SendTo(&push, 0));
    ZmqIdentify got;
    ASSERT_EQ(ERR_SUCCESS, got.RecvFrom(&pull));
    EXPECT_EQ(c.ready, got.IsReadyMsg()) << c.bytes.size();
    // The delimiter was the last frame, so no body follows.
    EXPECT_FALSE(got.HasMore());
  }
  // An envelope cut short after the identity must not swallow the next
  // message's first frame.
  ZmqMsg lone(std::string("id"));
  ASSERT_EQ(ERR_SUCCESS, lone.SendTo(&push, 0));
  ZmqMsg next(std::string("next"));
  ASSERT_EQ(ERR_SUCCESS, next.SendTo(&push, 0));
  ZmqIdentify cut;
  // "id" was sent without ZMQ_SNDMORE, so RecvFrom must stop there and not read a delimiter.
  EXPECT_EQ(ERR_INVALID_MESSAGE, cut.RecvFrom(&pull));
  ZmqMsg after;
  ASSERT_EQ(ERR_SUCCESS, after.RecvFrom(&pull));
  EXPECT_STREQ("next", static_cast<const char*>(after.Data()));
}

// A descriptor without FD_CLOEXEC would stay open in a program started by exec. Two contexts
// joined over TCP bring in listening and connected sockets as well as ZeroMQ's internal
// descriptors.
TEST(ZmqSocketTest, NoDescriptorLeaksAcrossExec) {
  std::set<int> before = OpenFds();
  {
    ZmqContext a, b;
    ZmqSocket server(&a, ZmqSocket::PULL, 0);
    std::string endpoint = BindAnyTcp(&server);
    ZmqSocket client(&b, ZmqSocket::PUSH, 0);
    ASSERT_EQ(ERR_SUCCESS, client.Connect(endpoint));
    ZmqMsg out(std::string("hi"));
    ASSERT_EQ(ERR_SUCCESS, out.SendTo(&client, 0));
    ZmqMsg in;
    ASSERT_EQ(ERR_SUCCESS, in.RecvFrom(&server));  // the connection is up
    int checked = 0;
    for (int fd : OpenFds()) {
      // Descriptors open before the test are not the wrapper's and are not judged.
      if (before.count(fd)) continue;
      int flags = fcntl(fd, F_GETFD);
      if (flags < 0) continue;  // closed meanwhile by an I/O thread
      EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
      ++checked;
    }
    // Without this the test would pass when no new descriptor was seen, for instance if the folder
    // could not be read.
    EXPECT_GT(checked, 0);
  }
}

}  // namespace
}  // namespace yt
