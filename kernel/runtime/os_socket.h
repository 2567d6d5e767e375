// Blocking IPv4 sockets addressed by uri text, name resolution, adapter
// addresses, host name, uuids, random bytes and the text of the last system
// error.
//
// Uris are "<scheme>://<host>:<port>": TCP uses "tcp://%s:%d" where the host
// "*" means every local address when binding and any other host is a dotted
// IPv4 address; UDP uses "udp://*:%d" and always binds every local address.
// Results are the system call's (0 / -1, errno set); Bind returns 100 when the
// address is in use. All descriptors are close-on-exec.
#ifndef YT_KERNEL_RUNTIME_OS_SOCKET_H_
#define YT_KERNEL_RUNTIME_OS_SOCKET_H_

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace yt {

// Bind's answer for an address that is taken.
constexpr int kOsAddrInUse = 100;

class OsTcpSocket {
 public:
  // Opens the stream socket at once; a failure shows in the next operation.
  explicit OsTcpSocket(const std::string& uri);
  virtual ~OsTcpSocket();
  OsTcpSocket(const OsTcpSocket&) = delete;
  OsTcpSocket& operator=(const OsTcpSocket&) = delete;

  virtual int Listen(int backlog);
  // 0 with *out holding the accepted connection (uri "tcp://<peer ip>:<port>");
  // -1 with *out reset.
  virtual int Accept(std::unique_ptr<OsTcpSocket>* out);
  // 0, kOsAddrInUse, or -1 (also for a uri whose host or port is malformed).
  virtual int Bind();
  // Resolves the uri and connects to the first address that answers. 0 / -1.
  virtual int Connect();
  virtual int GetSockOpt(int level, int option, void* value, socklen_t* len);
  virtual int SetSockOpt(int level, int option, const void* value, socklen_t len);
  // "r", "w" or "rw"; any other text gives -1 without touching the socket.
  virtual int Shutdown(const std::string& how);
  // One send; the count sent or -1. Never raises SIGPIPE.
  virtual int64_t Send(const std::string& text, int flags);
  virtual int64_t Send(const void* data, size_t len, int flags);
  // One receive of at most 512 bytes; *out gets them up to the first zero
  // byte (untouched on failure). Returns the count received or -1.
  virtual int64_t Recv(std::string* out, int flags);
  virtual int64_t Recv(void* buf, size_t len, int flags);

  int fd() const { return fd_; }
  const std::string& uri() const { return uri_; }

 private:
  OsTcpSocket(int fd, const std::string& uri) : fd_(fd), uri_(uri) {}

  int fd_ = -1;
  std::string uri_;
};

class OsUdpSocket {
 public:
  explicit OsUdpSocket(const std::string& uri);
  ~OsUdpSocket();
  OsUdpSocket(const OsUdpSocket&) = delete;
  OsUdpSocket& operator=(const OsUdpSocket&) = delete;

  // Every local address on the uri's port: 0, kOsAddrInUse or -1.
  int Bind();
  int Shutdown(const std::string& how);
  // Joins a multicast group (dotted text) on the default interface, or on
  // the interface with the given local IPv4 address. 0 / -1.
  int JoinMulticastGroup(const std::string& group);
  int JoinMulticastGroup(const std::string& group, const struct in_addr& iface);
  // One datagram of at most 2048 bytes into *data; *from (may be null) gets
  // the sender's raw socket address bytes. Returns the length; 0 with empty
  // data for a "port unreachable" report; -1 on failure (data emptied).
  int RecvFrom(std::string* data, int flags, std::string* from);

  int fd() const { return fd_; }
  const std::string& uri() const { return uri_; }

 private:
  int fd_ = -1;
  std::string uri_;
};

// The addresses of a uri ("scheme://host:port"), resolved at construction:
// "tcp" and "http" ask for stream addresses, anything else for datagrams.
class OsAddrInfo {
 public:
  explicit OsAddrInfo(const std::string& uri);
  ~OsAddrInfo();
  OsAddrInfo(const OsAddrInfo&) = delete;
  OsAddrInfo& operator=(const OsAddrInfo&) = delete;

  // The next address (its length in *len when given), or null at the end.
  const struct sockaddr* Next(socklen_t* len = nullptr);

 private:
  std::string uri_;
  struct addrinfo* list_ = nullptr;
  struct addrinfo* cursor_ = nullptr;
};

// A TCP port that was free a moment ago (host order), or -1.
int OsGetRandomTcpPort();

// The IPv4 address of this host that the process's outgoing TCP connections
// leave from (ZeroMQ connects, data-port connects, OsTcpSocket::Connect);
// empty lets the system choose, which is the default. A test host gives each
// device its own 127.0.0.x, so that devices on one computer are told apart
// by their addresses as devices on a network are. False for a text that is
// not a dotted IPv4 address (nothing changes).
bool OsSetSourceAddress(const std::string& ipv4);
std::string OsGetSourceAddress();
// Binds the AF_INET socket fd to the source address, port chosen by the
// system, when one is set. 0 / -1.
int OsBindSourceAddress(int fd);

// Whether two address texts (IPv4, IPv6, or IPv4 mapped into IPv6) name one
// address. Texts that are no address are never the same.
bool OsSameIpAddress(const std::string& a, const std::string& b);

// Whether an interface address belongs in the list of usable unicast
// addresses: the interface is up and running and not loopback, and the
// address is neither IPv4 link-local (169.254/16) nor IPv6 link-local
// (fe80::/10) nor Teredo (2001:0::/32). Only AF_INET and AF_INET6 pass.
bool OsIsListedAdapterAddress(unsigned int if_flags, const struct sockaddr* addr);

// Appends the usable unicast addresses of this computer's adapters, in the
// system's order. 0 / -1.
int OsGetIpAddresses(std::vector<struct sockaddr_in>* v4, std::vector<struct sockaddr_in6>* v6);

// The numeric text of an IPv4 or IPv6 address, without port; the address is
// not modified. -1 for other families. The second form takes raw socket
// address bytes (as RecvFrom gives them) and checks their length.
int OsSockAddrToString(const struct sockaddr* addr, std::string* out);
int OsSockAddrToString(const std::string& raw, std::string* out);

// 0 with the host name; -1 with *out emptied.
int OsGetHostname(std::string* out);

// A new random (version 4) uuid, 36 lower-case hex characters with dashes.
void OsGenUuid(std::string* out);
std::string OsGenUuid();

// n bytes from the kernel's random source. 0 / -1.
int OsRandomBytes(void* buf, size_t n);

// For a connected TCP socket owned elsewhere (a ZeroMQ connection): the
// peer's IP text and this end's port. 0, or -1 (errno set).
int OsGetTcpEnds(int fd, std::string* peer_ip, int* local_port);
// Ends both directions of such a socket; its owner sees the connection
// close and releases the descriptor itself. 0 / -1.
int OsShutdownSocket(int fd);
// Ends such a socket's connection at once: the peer is sent a reset, what
// either end had queued is dropped, and its owner, though it stopped reading
// it, is told of the end and releases the descriptor itself. 0 / -1.
int OsResetSocket(int fd);
// The bytes a TCP socket owned elsewhere has received from its peer so far,
// read or not yet read by its owner; -1 (errno set) when it cannot be told.
int64_t OsGetTcpBytesReceived(int fd);
// A set of sockets owned elsewhere whose new arrivals are told without
// reading them: one descriptor that is readable once data came on any of
// them since the last OsArrivalsTake (each arrival is told once, whether or
// not the owner has read it). -1 (errno set) on failure.
int OsArrivalsOpen();
// Adds fd to the set; a socket closed by its owner leaves it by itself. 0 / -1.
int OsArrivalsAdd(int arrivals, int fd);
// Appends the sockets that received data since the last call, without waiting.
void OsArrivalsTake(int arrivals, std::vector<int>* fds);
void OsArrivalsClose(int arrivals);
// Reads at most n bytes from a socket owned elsewhere (an event loop's
// connection) without waiting: the count read, 0 at the end of the stream,
// -1 with errno set (EAGAIN when nothing is there yet).
int64_t OsRecvNoWait(int fd, void* buf, size_t n);

// Text of the calling thread's errno; valid until the same thread's next call.
const char* OsGetLastErr();

// Debug output to stderr, only when the environment has YT_DEBUG_PRINT set.
// At most 1023 characters.
void OsDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_OS_SOCKET_H_
