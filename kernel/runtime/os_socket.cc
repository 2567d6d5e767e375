/*
 * Wraps the platform's IPv4 TCP and UDP sockets, name resolution, address formatting, random bytes
 * and readiness polling in small calls that mostly report failure as -1 with the reason in errno.
 * A socket object keeps its descriptor and its URI: Bind parses the URI strictly as a numeric
 * address, while Connect resolves it through OsAddrInfo and tries each result in turn. The
 * process-wide source address, guarded by a mutex, is applied to a TCP socket just before its
 * first IPv4 connection attempt. The later functions work on bare descriptors that stay the
 * caller's to close.
 */
#include "kernel/runtime/os_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <openssl/rand.h>
#include <linux/tcp.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/runtime/log.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

// The host and port of "scheme://host:port". The port must be 0 to 65535
// written in decimal; the host "*" (or any host when any_host is set) is
// every local address, else a dotted IPv4 address.
bool ParseBindUri(const std::string& uri, bool any_host, struct sockaddr_in* sa) {
  size_t a = uri.find(':');
  size_t b = a == std::string::npos ? a : uri.find(':', a + 1);
  if (b == std::string::npos || uri.compare(a, 3, "://") != 0 || a + 3 > b) {
    errno = EINVAL;
    return false;
  }
  std::string port_text = uri.substr(b + 1);
  // At most five digits and nothing else, so strtol cannot overflow or meet a sign or a space;
  // 65536 to 99999 still pass here and are caught by the range check below.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  long port = strtol(port_text.c_str(), nullptr, 10);
  if (port > 65535) {
    errno = EINVAL;
    return false;
  }
  std::string host = uri.substr(a + 3, b - (a + 3));
  memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  if (any_host || host == "*") {
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// -1 can stand for an unknown word because the SHUT_ constants are not negative. Callers turn it
// into EINVAL without touching the socket.
int ShutdownHow(const std::string& how) {
  if (how == "r") return SHUT_RD;
  if (how == "w") return SHUT_WR;
  if (how == "rw") return SHUT_RDWR;
  return -1;
}

// An address already in use gets its own result, so a caller can tell it from other failures
// without reading errno.
int BindResult(int fd, const struct sockaddr_in& sa) {
  if (bind(fd, reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa)) == 0) return 0;
  return errno == EADDRINUSE ? kOsAddrInUse : -1;
}

}  // namespace

// ---- TCP --------------------------------------------------------------------

OsTcpSocket::OsTcpSocket(const std::string& uri)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), uri_(uri) {}

OsTcpSocket::~OsTcpSocket() {
  if (fd_ >= 0) close(fd_);
}

int OsTcpSocket::Listen(int backlog) { return listen(fd_, backlog); }

int OsTcpSocket::Accept(std::unique_ptr<OsTcpSocket>* out) {
  out->reset();
  struct sockaddr_in peer;
  socklen_t len = sizeof(peer);
  int fd;
  do {
    // accept4 overwrites len with the size of the address, so each try starts from the full buffer
    // size again.
    len = sizeof(peer);
    fd = accept4(fd_, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  char ip[INET_ADDRSTRLEN] = "";
  if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
  std::string uri;
  StringFormat(&uri, "tcp://%s:%d", ip, static_cast<int>(ntohs(peer.sin_port)));
  out->reset(new OsTcpSocket(fd, uri));
  return 0;
}

int OsTcpSocket::Bind() {
  struct sockaddr_in sa;
  if (!ParseBindUri(uri_, false, &sa)) return -1;
  return BindResult(fd_, sa);
}

int OsTcpSocket::Connect() {
  OsAddrInfo addrs(uri_);
  socklen_t len = 0;
  bool bound = false;
  while (const struct sockaddr* sa = addrs.Next(&len)) {
    // The source address is bound once, before the first IPv4 attempt, because a socket that
    // already has a local address cannot be bound again. If it cannot be bound, the whole connect
    // fails instead of going out from another address.
    if (sa->sa_family == AF_INET && !bound) {
      if (OsBindSourceAddress(fd_) != 0) return -1;
      bound = true;
    }
    int rc;
    do {
      rc = connect(fd_, sa, len);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    OsDebugPrint("connet() faid: %d", errno);
  }
  return -1;
}

int OsTcpSocket::GetSockOpt(int level, int option, void* value, socklen_t* len) {
  return getsockopt(fd_, level, option, value, len);
}

int OsTcpSocket::SetSockOpt(int level, int option, const void* value, socklen_t len) {
  return setsockopt(fd_, level, option, value, len);
}

int OsTcpSocket::Shutdown(const std::string& how) {
  int h = ShutdownHow(how);
  if (h < 0) {
    errno = EINVAL;
    return -1;
  }
  return shutdown(fd_, h);
}

int64_t OsTcpSocket::Send(const std::string& text, int flags) {
  return Send(text.data(), text.size(), flags);
}

// May send fewer than len bytes; the caller must look at the result and send the rest.
// MSG_NOSIGNAL is added whatever flags are given, so a peer that has gone yields EPIPE and not
// SIGPIPE.
int64_t OsTcpSocket::Send(const void* data, size_t len, int flags) {
  ssize_t n;
  do {
    n = send(fd_, data, len, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads at most 512 bytes as text. out ends at the first NUL while the result counts all the bytes
// taken: receiving 'a', NUL, 'b' returns 3 and leaves "a". A result of 0 clears out, and an error
// leaves it as it was.
int64_t OsTcpSocket::Recv(std::string* out, int flags) {
  char buf[512];
  ssize_t n = Recv(buf, sizeof(buf), flags);
  if (n < 0) return -1;
  out->assign(buf, strnlen(buf, static_cast<size_t>(n)));
  return n;
}

int64_t OsTcpSocket::Recv(void* buf, size_t len, int flags) {
  ssize_t n;
  do {
    n = recv(fd_, buf, len, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

// ---- UDP --------------------------------------------------------------------

OsUdpSocket::OsUdpSocket(const std::string& uri)
    : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), uri_(uri) {}

OsUdpSocket::~OsUdpSocket() {
  if (fd_ >= 0) close(fd_);
}

int OsUdpSocket::Bind() {
  struct sockaddr_in sa;
  if (!ParseBindUri(uri_, true, &sa)) return -1;
  return BindResult(fd_, sa);
}

int OsUdpSocket::Shutdown(const std::string& how) {
  int h = ShutdownHow(how);
  if (h < 0) {
    errno = EINVAL;
    return -1;
  }
  return shutdown(fd_, h);
}

// With INADDR_ANY as the interface, the system chooses which one joins the group.
int OsUdpSocket::JoinMulticastGroup(const std::string& group) {
  struct in_addr any;
  any.s_addr = htonl(INADDR_ANY);
  return JoinMulticastGroup(group, any);
}

int OsUdpSocket::JoinMulticastGroup(const std::string& group, const struct in_addr& iface) {
  struct ip_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  if (inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr) != 1) {
    errno = EINVAL;
    return -1;
  }
  mreq.imr_interface = iface;
  return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0 ? 0 : -1;
}

// Receives one datagram; anything beyond 2048 bytes is cut off. from, when given, gets the raw
// bytes of the sender's address, the form that the string overload of OsSockAddrToString reads.
int OsUdpSocket::RecvFrom(std::string* data, int flags, std::string* from) {
  data->resize(2048);
  struct sockaddr_storage ss;
  socklen_t len;
  ssize_t n;
  do {
    len = sizeof(ss);
    n = recvfrom(fd_, &(*data)[0], data->size(), flags, reinterpret_cast<struct sockaddr*>(&ss),
                 &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    data->clear();
    // A refusal reported here stems from an earlier send and says nothing against further
    // receiving, so it counts as an empty read. An empty datagram also returns 0, but only that
    // one fills from.
    return errno == ECONNREFUSED ? 0 : -1;
  }
  data->resize(static_cast<size_t>(n));
  if (from != nullptr) {
    if (len > sizeof(ss)) len = sizeof(ss);
    from->assign(reinterpret_cast<const char*>(&ss), len);
  }
  return static_cast<int>(n);
}

// ---- resolution -------------------------------------------------------------

OsAddrInfo::OsAddrInfo(const std::string& uri) : uri_(uri) {
  std::string scheme;
  std::string rest = uri;
  size_t sep = uri.find("://");
  if (sep != std::string::npos) {
    scheme = uri.substr(0, sep);
    rest = uri.substr(sep + 3);
  }
  std::string host = rest;
  std::string service;
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    service = rest.substr(colon + 1);
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // Only "tcp" and "http" ask for stream addresses; another scheme, or none, gets datagram ones.
  if (scheme == "tcp" || scheme == "http") {
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
  } else {
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
  }
  const char* node = host.c_str();
  // A null node together with AI_PASSIVE makes getaddrinfo return the wildcard address, the one to
  // bind for every local interface.
  if (host.empty() || host == "*") {
    node = nullptr;
    hints.ai_flags |= AI_PASSIVE;
  }
  // c_str() would end at an embedded NUL and a shorter, different name would be looked up, so no
  // lookup is made.
  if (host.find('\0') != std::string::npos || service.find('\0') != std::string::npos) return;
  if (getaddrinfo(node, service.empty() ? nullptr : service.c_str(), &hints, &list_) != 0) {
    // getaddrinfo need not set the list when it fails; null keeps the destructor from freeing it
    // and makes Next report the end at once.
    list_ = nullptr;
  }
  cursor_ = list_;
}

OsAddrInfo::~OsAddrInfo() {
  if (list_ != nullptr) freeaddrinfo(list_);
}

// Hands out the addresses in the resolver's order, then null. The pointer leads into the list this
// object owns and is valid only while the object lives.
const struct sockaddr* OsAddrInfo::Next(socklen_t* len) {
  while (cursor_ != nullptr && cursor_->ai_addr == nullptr) cursor_ = cursor_->ai_next;
  if (cursor_ == nullptr) return nullptr;
  const struct sockaddr* sa = cursor_->ai_addr;
  if (len != nullptr) *len = cursor_->ai_addrlen;
  cursor_ = cursor_->ai_next;
  return sa;
}

// ---- addresses and identity -------------------------------------------------

namespace {

// Guards the string behind g_source_address. That string is never deleted, so threads still
// running while the process exits can read it.
std::mutex g_source_mutex;
std::string* g_source_address = new std::string();

// The 16 bytes of an IPv6 address, IPv4 mapped into it.
bool ParseAnyIp(const std::string& text, struct in6_addr* out) {
  struct in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(out, 0, sizeof(*out));
    out->s6_addr[10] = 0xff;
    out->s6_addr[11] = 0xff;
    std::memcpy(&out->s6_addr[12], &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

}  // namespace

// An empty string removes the setting. Text that is not a dotted IPv4 address returns false and
// keeps the previous one.
bool OsSetSourceAddress(const std::string& ipv4) {
  struct in_addr a;
  if (!ipv4.empty() && inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return false;
  std::lock_guard<std::mutex> lock(g_source_mutex);
  *g_source_address = ipv4;
  return true;
}

std::string OsGetSourceAddress() {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  return *g_source_address;
}

int OsBindSourceAddress(int fd) {
  // Works on a copy, so the mutex is not held during the bind.
  std::string source = OsGetSourceAddress();
  if (source.empty()) return 0;
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  // Port 0 lets the system choose the port; only the address is fixed.
  sa.sin_port = 0;
  if (inet_pton(AF_INET, source.c_str(), &sa.sin_addr) != 1) return -1;
  return bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
}

bool OsSameIpAddress(const std::string& a, const std::string& b) {
  struct in6_addr x, y;
  return ParseAnyIp(a, &x) && ParseAnyIp(b, &y) && std::memcmp(&x, &y, sizeof(x)) == 0;
}

// Binding port 0 makes the system pick a free port, which getsockname then reads back. The socket
// is closed before returning, so nothing reserves the port for the caller.
int OsGetRandomTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(sa);
  int port = -1;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  // close may change errno, so the value from a failed bind or getsockname is kept across it.
  int err = errno;
  close(fd);
  errno = err;
  return port;
}

bool OsIsListedAdapterAddress(unsigned int if_flags, const struct sockaddr* addr) {
  if (addr == nullptr) return false;
  if ((if_flags & IFF_UP) == 0 || (if_flags & IFF_RUNNING) == 0 || (if_flags & IFF_LOOPBACK) != 0) {
    return false;
  }
  if (addr->sa_family == AF_INET) {
    struct sockaddr_in sin;
    memcpy(&sin, addr, sizeof(sin));
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&sin.sin_addr);
    return !(b[0] == 169 && b[1] == 254);
  }
  if (addr->sa_family == AF_INET6) {
    struct sockaddr_in6 sin6;
    memcpy(&sin6, addr, sizeof(sin6));
    const unsigned char* b = sin6.sin6_addr.s6_addr;
    // Link-local fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf
    // match and fec0 does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;
    return true;
  }
  return false;
}

// Appends to both vectors without clearing them, so they must be empty if only the current
// addresses are wanted.
int OsGetIpAddresses(std::vector<struct sockaddr_in>* v4, std::vector<struct sockaddr_in6>* v6) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (!OsIsListedAdapterAddress(i->ifa_flags, i->ifa_addr)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      struct sockaddr_in sin;
      memcpy(&sin, i->ifa_addr, sizeof(sin));
      v4->push_back(sin);
    } else {
      struct sockaddr_in6 sin6;
      memcpy(&sin6, i->ifa_addr, sizeof(sin6));
      v6->push_back(sin6);
    }
  }
  freeifaddrs(list);
  return 0;
}

int OsSockAddrToString(const struct sockaddr* addr, std::string* out) {
  if (addr == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char text[INET6_ADDRSTRLEN];
  const char* r = nullptr;
  if (addr->sa_family == AF_INET) {
    struct sockaddr_in sin;
    memcpy(&sin, addr, sizeof(sin));
    r = inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
  } else if (addr->sa_family == AF_INET6) {
    struct sockaddr_in6 sin6;
    memcpy(&sin6, addr, sizeof(sin6));
    r = inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof(text));
  } else {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (r == nullptr) return -1;
  *out = text;
  return 0;
}

// Takes the address as raw bytes, as RecvFrom delivers it. They are copied into zeroed, properly
// aligned storage before the family is read, and the length is then checked against that family:
// 16 bytes marked AF_INET6 are refused with EINVAL, since a sockaddr_in6 needs 28.
int OsSockAddrToString(const std::string& raw, std::string* out) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  if (raw.size() < sizeof(sa_family_t) || raw.size() > sizeof(ss)) {
    errno = EINVAL;
    return -1;
  }
  memcpy(&ss, raw.data(), raw.size());
  size_t need = ss.ss_family == AF_INET    ? sizeof(struct sockaddr_in)
                : ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                           : 0;
  if (need == 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (raw.size() < need) {
    errno = EINVAL;
    return -1;
  }
  return OsSockAddrToString(reinterpret_cast<const struct sockaddr*>(&ss), out);
}

int OsGetHostname(std::string* out) {
  char buf[HOST_NAME_MAX + 2];
  // The last byte of the buffer is held back for the terminator set below, because gethostname may
  // leave a truncated name unterminated.
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    out->clear();
    return -1;
  }
  buf[sizeof(buf) - 1] = '\0';
  *out = buf;
  return 0;
}

int OsRandomBytes(void* buf, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked for; done keeps the position, so the next turn,
    // or the fallback after the loop, fills only what is left.
    ssize_t r = getrandom(p + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(r);
  }
  if (done == n) return 0;
  // No getrandom (old kernel or seccomp): OpenSSL's generator.
  return RAND_bytes(p + done, static_cast<int>(n - done)) == 1 ? 0 : -1;
}

void OsGenUuid(std::string* out) {
  unsigned char b[16];
  if (OsRandomBytes(b, sizeof(b)) != 0) {
    // Without randomness no uuid is safe to hand out.
    YT_LOGE("OsGenUuid: no random source : %s", OsGetLastErr());
    abort();
  }
  // Sets the version nibble to 4 and, in the next line, the top two bits of byte 8 to binary 10,
  // as a random uuid requires. For example e7 becomes 47 in byte 6, and ff becomes bf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  StringFormat(out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
               b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
               b[14], b[15]);
}

std::string OsGenUuid() {
  std::string out;
  OsGenUuid(&out);
  return out;
}

// Both ends must be of the same family. The outputs are written only on success. An IPv4 peer on
// an IPv6 socket is given as "::ffff:a.b.c.d", which OsSameIpAddress matches with the plain form.
int OsGetTcpEnds(int fd, std::string* peer_ip, int* local_port) {
  struct sockaddr_storage peer;
  socklen_t len = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) return -1;
  struct sockaddr_storage local;
  socklen_t local_len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &local_len) != 0) return -1;
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET && local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
    *local_port = ntohs(reinterpret_cast<struct sockaddr_in*>(&local)->sin_port);
  } else if (peer.ss_family == AF_INET6 && local.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(&peer)->sin6_addr, text,
              sizeof(text));
    *local_port = ntohs(reinterpret_cast<struct sockaddr_in6*>(&local)->sin6_port);
  } else {
    errno = EAFNOSUPPORT;
    return -1;
  }
  *peer_ip = text;
  return 0;
}

// Ends both directions but keeps the descriptor open, so its number cannot be reused while the
// owner still has it.
int OsShutdownSocket(int fd) { return shutdown(fd, SHUT_RDWR); }

int OsResetSocket(int fd) {
  // Connecting to no address ends a TCP connection the way an abort does
  // (a reset sent, both queues dropped, the socket in error), while the
  // descriptor stays its owner's; shutdown only sends a FIN, behind data
  // the peer may never take, and leaves the received bytes queued.
  struct sockaddr none;
  memset(&none, 0, sizeof(none));
  none.sa_family = AF_UNSPEC;
  if (connect(fd, &none, sizeof(none)) == 0) return 0;
  return shutdown(fd, SHUT_RDWR);
}

int64_t OsGetTcpBytesReceived(int fd) {
  struct tcp_info info;
  socklen_t len = sizeof(info);
  memset(&info, 0, sizeof(info));
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // A kernel whose tcp_info is shorter does not fill this field. Without the check, the zero from
  // memset would pass for a real count.
  if (len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
    errno = ENOTSUP;
    return -1;
  }
  return static_cast<int64_t>(info.tcpi_bytes_received);
}

int OsArrivalsOpen() { return epoll_create1(EPOLL_CLOEXEC); }

int OsArrivalsAdd(int arrivals, int fd) {
  struct epoll_event e;
  memset(&e, 0, sizeof(e));
  // Edge-triggered: a socket its owner leaves unread is told of once per
  // arrival, never over and over.
  e.events = EPOLLIN | EPOLLET;
  e.data.fd = fd;
  if (epoll_ctl(arrivals, EPOLL_CTL_ADD, fd, &e) == 0) return 0;
  if (errno != EEXIST) return -1;
  // The descriptor is already registered. Modifying it arms it afresh, so data already waiting is
  // reported once more.
  return epoll_ctl(arrivals, EPOLL_CTL_MOD, fd, &e);
}

// Appends the descriptors that became ready since they were last reported and never blocks, as the
// time-out is 0. With 130 ready it takes batches of 64, 64 and 2; a batch that is not full ends
// the loop.
void OsArrivalsTake(int arrivals, std::vector<int>* fds) {
  struct epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(arrivals, events, 64, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    // epoll also reports errors and hang-ups unasked, so a listed descriptor need not have data;
    // the read that follows tells which it is.
    for (int i = 0; i < n; ++i) fds->push_back(events[i].data.fd);
    if (n < 64) return;
  }
}

void OsArrivalsClose(int arrivals) {
  if (arrivals >= 0) close(arrivals);
}

// MSG_DONTWAIT makes this one call non-blocking whatever the descriptor's own mode. With nothing
// to read it returns -1 and EAGAIN, while 0 means the peer has closed its side.
int64_t OsRecvNoWait(int fd, void* buf, size_t n) {
  ssize_t got;
  do {
    got = recv(fd, buf, n, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The text sits in a buffer of the calling thread and lasts until that thread's next call. errno
// is put back at the end, so the caller can still test it after logging.
const char* OsGetLastErr() {
  static thread_local char buf[512];
  int err = errno;
  char tmp[512];
  // This strerror_r returns the text's address, which may be a fixed string outside tmp, so the
  // result is used and not the buffer.
  const char* text = strerror_r(err, tmp, sizeof(tmp));
  snprintf(buf, sizeof(buf), "%s", text != nullptr ? text : "");
  errno = err;
  return buf;
}

void OsDebugPrint(const char* format, ...) {
  // The environment is consulted on each call, and the variable only has to exist; even an empty
  // value turns the output on.
  if (getenv("YT_DEBUG_PRINT") == nullptr) return;
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  fprintf(stderr, "%s\n", buf);
}

}  // namespace yt
