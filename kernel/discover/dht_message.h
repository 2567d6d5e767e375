// Datagrams of the discover port: the DHT queries "ping", "find_node",
// "get_peers", "announce_peer" (with our "hostaddrs"), their replies and the
// error message, plus the LAN messages "broadcast" and "broadcast_repley".
//
// Writing concatenates fixed texts, decimal numbers and raw bytes into a
// bounded buffer; a message that does not fit is not produced (ENOSPC).
// Reading does not walk the bencoded structure: each field is found by its
// byte pattern anywhere in the datagram, so keys may come in any order. Every
// stated length must end inside the datagram, or the whole datagram is
// refused. Numbers are read strictly: digits only, no sign, no leading zero,
// no overflow.
#ifndef YT_KERNEL_DISCOVER_DHT_MESSAGE_H_
#define YT_KERNEL_DISCOVER_DHT_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yt {

constexpr size_t kDhtIdLen = 20;
// The version tag every device of the family writes: three letters and a NUL.
extern const unsigned char kDhtVersionTag[4];

// Buffer sizes messages are built in.
constexpr size_t kDhtSmallMessage = 512;  // queries, simple replies, errors
constexpr size_t kDhtLargeMessage = 2048;  // the reply with nodes and values

// Reader limits: a field is taken only when 0 < length < limit.
constexpr size_t kDhtMaxTid = 16;
constexpr size_t kDhtMaxHostaddrs = 512;
constexpr size_t kDhtMaxToken = 128;
constexpr size_t kDhtMaxNodes = 256;
constexpr size_t kDhtMaxNodes6 = 1024;
// Values kept per address family (bytes).
constexpr size_t kDhtMaxValues = 2048;

// The discover port carries the route port with its two bytes swapped: the
// port in network byte order read as a little-endian number. The same
// operation turns it back.
inline uint16_t DhtSwapPort(uint16_t port) {
  return static_cast<uint16_t>((port >> 8) | (port << 8));
}

// The error messages this node sends, all with one code.
constexpr int kDhtErrorCode = 203;
extern const char kDhtErrGetPeersNoHash[];      // "Get_peers with no info_hash"
extern const char kDhtErrAnnounceNoHash[];      // "Announce_peer with no info_hash"
extern const char kDhtErrAnnounceWrongToken[];  // "Announce_peer with wrong token"
extern const char kDhtErrAnnounceBadPort[];     // "Announce_peer with forbidden port number"

// Bits of DhtMessage::want.
constexpr int kDhtWant4 = 1;
constexpr int kDhtWant6 = 2;

enum DhtMessageKind : int {
  DHT_UNPARSEABLE = -1,
  DHT_REPLY = 0,
  DHT_PING = 1,
  DHT_FIND_NODE = 2,
  DHT_GET_PEERS = 3,
  DHT_ANNOUNCE_PEER = 4,
  DHT_ERROR = 5,
  DHT_BROADCAST = 6,
  DHT_BROADCAST_REPLY = 7,
};

// Everything the reader takes out of one datagram. Absent fields are empty,
// zero, or (want) -1.
struct DhtMessage {
  int kind = DHT_UNPARSEABLE;
  std::string tid;
  unsigned char id[kDhtIdLen] = {};
  unsigned char info_hash[kDhtIdLen] = {};
  unsigned char target[kDhtIdLen] = {};
  int port = 0;
  std::string hostaddrs;
  std::string token;
  std::string nodes;
  std::string nodes6;
  std::string values;   // 6-byte items back to back
  std::string values6;  // 18-byte items back to back
  int want = -1;
};

// Builds the messages this node sends, with its own id and, when given, the
// version tag. Each call replaces *out and returns 0, or returns -1 with errno
// ENOSPC (and *out empty) when the message does not fit its buffer.
class DhtMessageWriter {
 public:
  // version: 4 bytes, or null to send no version block.
  DhtMessageWriter(const unsigned char id[kDhtIdLen], const unsigned char* version);

  int Ping(const std::string& tid, std::string* out) const;
  // Also the reply to "announce_peer".
  int Pong(const std::string& tid, std::string* out) const;
  // want: kDhtWant4/kDhtWant6 bits, or 0 (or negative) for no "want" list.
  int FindNode(const std::string& tid, const unsigned char target[kDhtIdLen], int want,
               std::string* out) const;
  int GetPeers(const std::string& tid, const unsigned char info_hash[kDhtIdLen],
               std::string* out) const;
  // hostaddrs: this device's raw addresses; longer lists are cut to 512 bytes.
  int AnnouncePeer(const std::string& tid, const unsigned char info_hash[kDhtIdLen], int port,
                   const std::string& hostaddrs, const std::string& token,
                   std::string* out) const;
  // The reply to "find_node" and "get_peers". Empty nodes, nodes6 and token
  // are left out; values null leaves the list out, an empty vector writes an
  // empty list. Each value is a 6- or 18-byte compact peer.
  int NodesPeers(const std::string& tid, const std::string& nodes, const std::string& nodes6,
                 const std::string& token, const std::vector<std::string>* values,
                 std::string* out) const;
  int Error(const std::string& tid, int code, const std::string& message,
            std::string* out) const;
  // port: the route port already swapped (DhtSwapPort).
  int Broadcast(const unsigned char info_hash[kDhtIdLen], int swapped_port,
                std::string* out) const;
  int BroadcastReply(const unsigned char info_hash[kDhtIdLen], int swapped_port,
                     std::string* out) const;

 private:
  // The two LAN messages differ only in their query name and kind letter.
  int LanMessage(const unsigned char info_hash[kDhtIdLen], int swapped_port,
                 const char* query, const char* kind, std::string* out) const;

  // The version every message carries; null when there is none.
  const unsigned char* version() const { return has_version_ ? version_ : nullptr; }

  unsigned char id_[kDhtIdLen];
  bool has_version_;
  unsigned char version_[4];
};

// Reads one datagram. data[size] must be readable and hold a NUL byte: a
// datagram not followed by NUL is refused ("Unterminated message.", errno
// EINVAL). A stated length running past the end refuses the whole datagram
// ("Truncated message."). Returns the kind, DHT_UNPARSEABLE for a refused
// datagram or an unknown kind.
int ParseDhtMessage(const unsigned char* data, size_t size, DhtMessage* msg);

// ParseDhtMessage plus the drop rules: a refused datagram, an unknown kind,
// an error message or an all-zero sender id is logged "Unparseable message: "
// with the datagram's printable text and gives DHT_UNPARSEABLE. Error messages
// are therefore never acted on.
int ReceiveDhtMessage(const unsigned char* data, size_t size, DhtMessage* msg);

// The datagram with bytes outside 32..126 shown as '.', for log lines.
std::string DhtPrintable(const unsigned char* data, size_t size);

}  // namespace yt

#endif  // YT_KERNEL_DISCOVER_DHT_MESSAGE_H_
