// Discover-port datagrams from arbitrary bytes: the reader must stay inside
// the datagram and its field caps, and whatever it accepts must be what a
// writer could echo.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/discover/dht_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;  // a datagram is never larger
  // The receive buffer keeps one NUL byte after the datagram.
  std::vector<unsigned char> buf(data, data + size);
  buf.push_back(0);
  yt::DhtMessage m;
  int kind = yt::ReceiveDhtMessage(buf.data(), size, &m);
  if (m.tid.size() >= yt::kDhtMaxTid || m.hostaddrs.size() >= yt::kDhtMaxHostaddrs ||
      m.token.size() >= yt::kDhtMaxToken || m.nodes.size() >= yt::kDhtMaxNodes ||
      m.nodes6.size() >= yt::kDhtMaxNodes6 || m.values.size() > yt::kDhtMaxValues ||
      m.values6.size() > yt::kDhtMaxValues || m.values.size() % 6 != 0 ||
      m.values6.size() % 18 != 0 || m.port < 0 || m.port > 65535 || m.want > 3) {
    abort();
  }
  if (kind == yt::DHT_UNPARSEABLE) return 0;

  // Echo the fields back through the writer and read them again.
  yt::DhtMessageWriter w(m.id, yt::kDhtVersionTag);
  std::string out;
  int rc = -1;
  switch (kind) {
    case yt::DHT_ANNOUNCE_PEER:
      rc = w.AnnouncePeer(m.tid, m.info_hash, m.port, m.hostaddrs, m.token, &out);
      break;
    case yt::DHT_GET_PEERS:
      rc = w.GetPeers(m.tid, m.info_hash, &out);
      break;
    case yt::DHT_BROADCAST:
      rc = w.Broadcast(m.info_hash, m.port, &out);
      break;
    default:
      rc = w.Ping(m.tid, &out);
      break;
  }
  if (rc != 0) return 0;
  yt::DhtMessage again;
  int kind2 = yt::ParseDhtMessage(reinterpret_cast<const unsigned char*>(out.c_str()), out.size(),
                                  &again);
  // Raw fields may hold patterns of their own, so the echo need not parse;
  // when it does, the sender id comes first and must survive.
  if (kind2 != yt::DHT_UNPARSEABLE && std::memcmp(again.id, m.id, yt::kDhtIdLen) != 0) abort();
  return 0;
}
