/*
 * Runs the socket, address, uuid and error-text functions against the real system, mostly over
 * loopback. Listeners bind port 0 so that the system picks a free port; LocalPort reads it back
 * from the descriptor and Uri puts it into the text the next socket is built from. Peers are
 * threads of this process or sockets on the test's own thread. The address rules are checked by
 * tables whose failure messages name the row.
 */
#include "kernel/runtime/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"

namespace yt {
namespace {

// The bound port in host order, or -1 when getsockname fails. The descriptor must be an IPv4
// socket, since the result is read as a sockaddr_in.
int LocalPort(int fd) {
  struct sockaddr_in sa;
  socklen_t len = sizeof(sa);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

std::string Uri(const char* scheme, const char* host, int port) {
  std::string uri;
  StringFormat(&uri, "%s://%s:%d", scheme, host, port);
  return uri;
}

TEST(OsTcpSocketTest, ListenerAcceptsAndExchangesBytes) {
  OsTcpSocket server("tcp://127.0.0.1:0");
  ASSERT_EQ(0, server.Bind());
  ASSERT_EQ(0, server.Listen(4));
  int port = LocalPort(server.fd());
  ASSERT_GT(port, 0);
  EXPECT_TRUE(fcntl(server.fd(), F_GETFD) & FD_CLOEXEC);

  // The client thread writes both without a lock; they may be read here only after client.join().
  int client_port = -1;
  std::string client_got;
  std::thread client([&] {
    OsTcpSocket c(Uri("tcp", "127.0.0.1", port));
    if (c.Connect() != 0) return;
    client_port = LocalPort(c.fd());
    // The explicit length keeps the zero byte and the four letters after it; without it the string
    // would end at "hello".
    std::string hello("hello\0tail", 10);
    c.Send(hello, 0);
    char buf[16];
    // MSG_WAITALL holds the call until all 16 bytes are there or the stream ends, so one receive
    // is enough.
    int64_t n = c.Recv(buf, sizeof(buf), MSG_WAITALL);
    if (n > 0) client_got.assign(buf, static_cast<size_t>(n));
  });

  std::unique_ptr<OsTcpSocket> conn;
  ASSERT_EQ(0, server.Accept(&conn));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(fcntl(conn->fd(), F_GETFD) & FD_CLOEXEC);
  std::string text;
  std::string got;
  // TCP may hand the ten bytes over in pieces. Each pass asks only for what is missing: after 4
  // bytes, for 6.
  while (got.size() < 10) {
    char buf[16];
    int64_t n = conn->Recv(buf, 10 - got.size(), 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(std::string("hello\0tail", 10), got);
  EXPECT_EQ(16, conn->Send(std::string(16, 'r'), 0));
  EXPECT_EQ(0, conn->Shutdown("w"));
  client.join();
  EXPECT_EQ(std::string(16, 'r'), client_got);
  // The accepted socket's uri carries the client's own port, not the one the listener is bound to.
  EXPECT_EQ(Uri("tcp", "127.0.0.1", client_port), conn->uri());

  // The text form of Recv stops at the first zero byte but counts everything.
  std::thread again([&] {
    OsTcpSocket c(Uri("tcp", "127.0.0.1", port));
    if (c.Connect() == 0) c.Send(std::string("ab\0cd", 5), 0);
  });
  ASSERT_EQ(0, server.Accept(&conn));
  // The join comes first so that the client has sent and closed. This receive asks for up to 512
  // bytes with MSG_WAITALL, and only the end of the stream lets it return with 5.
  again.join();
  int64_t n = conn->Recv(&text, MSG_WAITALL);
  EXPECT_EQ(5, n);
  EXPECT_EQ("ab", text);
}

TEST(OsAddressTest, SameAddressAcrossItsTexts) {
  // Addresses are compared by value, so letter case, a spelled-out zero group and the IPv4-mapped
  // form make no difference. Two empty texts are equal as strings but name no address, hence
  // false.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"fe80::1", "FE80:0::1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "", false},
      {"", "", false},
      {"127.0.0.1", "127.0.0.1x", false},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.same, OsSameIpAddress(c.a, c.b)) << c.a << " " << c.b;
}

TEST(OsTcpSocketTest, ConnectLeavesFromTheSourceAddress) {
  OsTcpSocket server("tcp://127.0.0.1:0");
  ASSERT_EQ(0, server.Bind());
  ASSERT_EQ(0, server.Listen(4));
  int port = LocalPort(server.fd());
  ASSERT_TRUE(OsSetSourceAddress("127.0.0.9"));
  OsTcpSocket client(Uri("tcp", "127.0.0.1", port));
  int rc = client.Connect();
  ASSERT_TRUE(OsSetSourceAddress(""));
  ASSERT_EQ(0, rc);
  std::unique_ptr<OsTcpSocket> conn;
  ASSERT_EQ(0, server.Accept(&conn));
  EXPECT_EQ(0u, conn->uri().find("tcp://127.0.0.9:")) << conn->uri();
}

TEST(OsTcpSocketTest, PortInUseIsReported) {
  OsTcpSocket holder("tcp://*:0");
  ASSERT_EQ(0, holder.Bind());
  int port = LocalPort(holder.fd());
  {
    // The holder has bound but does not listen. Linux lets two such sockets share a port when both
    // set SO_REUSEADDR, so this check would fail if Bind set that option.
    OsTcpSocket second(Uri("tcp", "*", port));
    EXPECT_EQ(kOsAddrInUse, second.Bind());
  }
  OsUdpSocket udp_holder("udp://*:0");
  ASSERT_EQ(0, udp_holder.Bind());
  int udp_port = LocalPort(udp_holder.fd());
  OsUdpSocket udp_second(Uri("udp", "*", udp_port));
  EXPECT_EQ(kOsAddrInUse, udp_second.Bind());

  // Free again once the holder is gone.
  int port2;
  {
    OsTcpSocket holder2("tcp://*:0");
    ASSERT_EQ(0, holder2.Bind());
    port2 = LocalPort(holder2.fd());
    OsTcpSocket taken(Uri("tcp", "*", port2));
    EXPECT_EQ(kOsAddrInUse, taken.Bind());
  }
  // No connection was ever made on port2, so no TIME_WAIT state keeps it taken after the holder
  // closes.
  OsTcpSocket after(Uri("tcp", "*", port2));
  EXPECT_EQ(0, after.Bind());
}

TEST(OsTcpSocketTest, MalformedUrisAndShutdownTexts) {
  // The constructor has no result, so a bad uri shows in Bind. The rows cover an empty, too large,
  // non-numeric and negative port, a host name in place of a dotted address, and broken
  // separators.
  for (const char* uri : {"tcp://*:", "tcp://*:70000", "tcp://*:12a", "tcp://host.name:1",
                          "tcp:/*:1", "nonsense", "tcp://*:-1"}) {
    OsTcpSocket s(uri);
    EXPECT_EQ(-1, s.Bind()) << uri;
    EXPECT_EQ(EINVAL, errno) << uri;
  }
  OsTcpSocket s("tcp://127.0.0.1:0");
  for (const char* how : {"", "x", "R", "rwx", "wr"}) {
    // The loop above left EINVAL behind; without the reset that old value could satisfy the check.
    errno = 0;
    EXPECT_EQ(-1, s.Shutdown(how)) << how;
    EXPECT_EQ(EINVAL, errno);  // refused here, not by the system (ENOTCONN)
  }
}

TEST(OsUdpSocketTest, ReceivesDatagramWithSender) {
  OsUdpSocket rx("udp://*:0");
  ASSERT_EQ(0, rx.Bind());
  int port = LocalPort(rx.fd());
  // A plain descriptor sends, because OsUdpSocket has no send operation.
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string payload(3000, 'p');  // longer than one receive takes
  ASSERT_EQ(3000, sendto(tx, payload.data(), payload.size(), 0,
                         reinterpret_cast<struct sockaddr*>(&to), sizeof(to)));
  std::string data, from, text;
  // The system drops the part of a datagram that does not fit: 3000 - 2048 = 952 bytes are lost.
  // That is why the later MSG_DONTWAIT receive finds nothing instead of the rest.
  EXPECT_EQ(2048, rx.RecvFrom(&data, 0, &from));
  EXPECT_EQ(std::string(2048, 'p'), data);
  EXPECT_EQ(sizeof(struct sockaddr_in), from.size());
  EXPECT_EQ(0, OsSockAddrToString(from, &text));
  EXPECT_EQ("127.0.0.1", text);
  close(tx);

  data = "old";
  EXPECT_EQ(-1, rx.RecvFrom(&data, MSG_DONTWAIT, nullptr));
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(-1, rx.JoinMulticastGroup("not-an-address"));
}

TEST(OsAddressTest, AdapterFilterTable) {
  auto v4 = [](const char* ip) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
  };
  auto v6 = [](const char* ip) {
    struct sockaddr_in6 sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &sa.sin6_addr);
    return sa;
  };
  const unsigned up = IFF_UP | IFF_RUNNING;
  struct Case {
    unsigned flags;
    bool is_v6;
    const char* ip;
    bool listed;
  } cases[] = {
      {up, false, "192.168.1.20", true},
      {up, false, "10.0.0.1", true},
      {up, false, "169.254.3.4", false},
      {up, false, "169.253.3.4", true},
      {IFF_UP, false, "192.168.1.20", false},             // not running
      {IFF_RUNNING, false, "192.168.1.20", false},        // not up
      {up | IFF_LOOPBACK, false, "127.0.0.1", false},
      {up, true, "2a01:4f8::1", true},
      {up, true, "fe80::1", false},
      {up, true, "febf::1", false},
      {up, true, "fec0::1", true},
      {up, true, "2001:0::5", false},                    // Teredo
      {up, true, "2001:db8::1", true},
      {up | IFF_LOOPBACK, true, "::1", false},
  };
  for (const Case& c : cases) {
    bool got;
    if (c.is_v6) {
      struct sockaddr_in6 sa = v6(c.ip);
      got = OsIsListedAdapterAddress(c.flags, reinterpret_cast<struct sockaddr*>(&sa));
    } else {
      struct sockaddr_in sa = v4(c.ip);
      got = OsIsListedAdapterAddress(c.flags, reinterpret_cast<struct sockaddr*>(&sa));
    }
    EXPECT_EQ(c.listed, got) << c.ip << " flags " << c.flags;
  }
  EXPECT_FALSE(OsIsListedAdapterAddress(up, nullptr));
  struct sockaddr other;
  memset(&other, 0, sizeof(other));
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(OsIsListedAdapterAddress(up, &other));

  std::vector<struct sockaddr_in> l4;
  std::vector<struct sockaddr_in6> l6;
  ASSERT_EQ(0, OsGetIpAddresses(&l4, &l6));
  // The list depends on the computer and may be empty, so only the absence of loopback and
  // link-local entries is checked.
  for (auto& sa : l4) {
    std::string text;
    ASSERT_EQ(0, OsSockAddrToString(reinterpret_cast<struct sockaddr*>(&sa), &text));
    EXPECT_NE(0u, text.find("127.")) << text;
    EXPECT_NE(0u, text.find("169.254.")) << text;
  }
}

TEST(OsAddressTest, AddressText) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8848);
  inet_pton(AF_INET, "192.168.1.20", &sa.sin_addr);
  std::string text;
  EXPECT_EQ(0, OsSockAddrToString(reinterpret_cast<struct sockaddr*>(&sa), &text));
  EXPECT_EQ("192.168.1.20", text);
  EXPECT_EQ(htons(8848), sa.sin_port);

  struct sockaddr_in6 sa6;
  memset(&sa6, 0, sizeof(sa6));
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(1);
  inet_pton(AF_INET6, "2001:db8::7", &sa6.sin6_addr);
  EXPECT_EQ(0, OsSockAddrToString(reinterpret_cast<struct sockaddr*>(&sa6), &text));
  EXPECT_EQ("2001:db8::7", text);

  text = "keep";
  struct sockaddr un;
  memset(&un, 0, sizeof(un));
  un.sa_family = AF_UNIX;
  EXPECT_EQ(-1, OsSockAddrToString(&un, &text));
  // The family field lies within the 20 bytes and says IPv6, whose sockaddr_in6 takes 28. The
  // length must therefore be checked against the family; 20 would be enough for a sockaddr_in.
  std::string raw(reinterpret_cast<const char*>(&sa6), 20);  // too short for its family
  EXPECT_EQ(-1, OsSockAddrToString(raw, &text));
  EXPECT_EQ(-1, OsSockAddrToString(std::string(), &text));
  EXPECT_EQ("keep", text);

  OsAddrInfo info("tcp://127.0.0.1:8848");
  socklen_t len = 0;
  const struct sockaddr* first = info.Next(&len);
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(AF_INET, first->sa_family);
  EXPECT_EQ(sizeof(struct sockaddr_in), len);
  struct sockaddr_in got;
  memcpy(&got, first, sizeof(got));
  EXPECT_EQ(htons(8848), got.sin_port);
  // One numeric address asked for as a stream gives one entry; without a socket type, getaddrinfo
  // repeats it for each type.
  EXPECT_EQ(nullptr, info.Next());
  // A failed lookup shows as an empty list.
  OsAddrInfo bad("tcp://127.0.0.1:no-such-service-name");
  EXPECT_EQ(nullptr, bad.Next());

  int port = OsGetRandomTcpPort();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

TEST(OsIdentityTest, UuidsHostnameAndErrorText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100000; ++i) {
    std::string u = OsGenUuid();
    ASSERT_TRUE(IsValidUuid(u)) << u;
    ASSERT_EQ(std::string::npos, u.find_first_of("ABCDEF")) << u;
    ASSERT_EQ('4', u[14]) << u;
    // Index 14 is the version digit (8 + 1 + 4 + 1 characters come before it) and 19 the variant
    // digit, whose top bits 10 allow only 8, 9, a and b.
    ASSERT_NE(std::string::npos, std::string("89ab").find(u[19])) << u;
    seen.insert(u);
  }
  EXPECT_EQ(100000u, seen.size());

  std::string host = "x";
  EXPECT_EQ(0, OsGetHostname(&host));
  EXPECT_FALSE(host.empty());

  errno = ENOENT;
  const char* mine = OsGetLastErr();
  // A copy, because mine points to text that this thread's next call may overwrite.
  std::string before = mine;
  EXPECT_EQ(strerror(ENOENT), before);
  EXPECT_EQ(ENOENT, errno);
  std::thread other([] {
    errno = EACCES;
    EXPECT_STREQ(strerror(EACCES), OsGetLastErr());
  });
  other.join();
  EXPECT_EQ(before, mine);  // another thread's call leaves this thread's text alone
  // A number with no system error behind it must still give a text.
  errno = 123456;
  EXPECT_NE(nullptr, OsGetLastErr());
}

}  // namespace
}  // namespace yt
