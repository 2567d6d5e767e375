/*
 * Turns DHT messages into bencoded bytes and back. On the way out, a writer method creates a
 * BoundedBuilder over the caller's string, appends the pieces in wire order and ends in Finish,
 * which alone reports whether everything fitted. On the way in, ParseDhtMessage resets the
 * DhtMessage, fills its fields through independent pattern searches and classifies the datagram
 * last. ReceiveDhtMessage wraps that parse and turns errors and messages without a usable sender
 * id into DHT_UNPARSEABLE. The texts written by the writer and the patterns searched by the reader
 * must be changed together.
 */
#include "kernel/discover/dht_message.h"

#include <cerrno>
#include <cstring>

#include "kernel/runtime/log.h"

namespace yt {

// Four raw bytes including the trailing zero, so it has to be copied by length and not as a C
// string.
const unsigned char kDhtVersionTag[4] = {'Y', 'A', 'L', 0};
const char kDhtErrGetPeersNoHash[] = "Get_peers with no info_hash";
const char kDhtErrAnnounceNoHash[] = "Announce_peer with no info_hash";
const char kDhtErrAnnounceWrongToken[] = "Announce_peer with wrong token";
const char kDhtErrAnnounceBadPort[] = "Announce_peer with forbidden port number";

namespace {

// Appends to a string that may not grow past a fixed size; the first append
// that does not fit marks the message failed.
class BoundedBuilder {
 public:
  // Clearing here means out must not be the same string as any input of the message: a tid passed
  // as out would be empty before it is written.
  BoundedBuilder(std::string* out, size_t cap) : out_(out), cap_(cap) { out_->clear(); }

  void Text(const char* text) { Bytes(text, std::strlen(text)); }
  void Bytes(const void* data, size_t n) {
    // Once one piece has been refused, later pieces are refused too, even short ones that would
    // fit; otherwise the result would have a hole in the middle.
    if (failed_) return;
    // The size never exceeds cap_, so the subtraction cannot wrap, and comparing against the
    // remaining room avoids an overflowing sum. A piece that fills the buffer exactly is accepted.
    if (n > cap_ - out_->size()) {
      failed_ = true;
      return;
    }
    out_->append(static_cast<const char*>(data), n);
  }
  void Bytes(const std::string& s) { Bytes(s.data(), s.size()); }
  void Number(long long v) {
    // A long long takes at most 20 characters with its sign, so the text is never cut and n is its
    // true length.
    char buf[32];
    int n = std::snprintf(buf, sizeof(buf), "%lld", v);
    Bytes(buf, static_cast<size_t>(n));
  }
  // "<length>:<bytes>"
  void String(const std::string& s) {
    // "ab" becomes "2:ab" and an empty string becomes "0:".
    Number(static_cast<long long>(s.size()));
    Text(":");
    Bytes(s);
  }
  int Finish() {
    // A partial message is wiped, so a caller that ignores the result is left with an empty string
    // rather than a broken datagram.
    if (failed_) {
      out_->clear();
      errno = ENOSPC;
      return -1;
    }
    return 0;
  }

 private:
  std::string* out_;
  size_t cap_;
  bool failed_ = false;
};

// First occurrence of needle in [data, data + size), or -1.
long Find(const unsigned char* data, size_t size, const char* needle) {
  size_t n = std::strlen(needle);
  // The search goes by length, so zero bytes inside ids or addresses do not stop it.
  const void* p = memmem(data, size, needle, n);
  return p == nullptr ? -1 : static_cast<const unsigned char*>(p) - data;
}

// Strict decimal at data[pos]: at least one digit, no sign, no leading zero
// (except "0" itself), value at most 1e9. On success *end is the index after
// the last digit.
bool ReadNumber(const unsigned char* data, size_t size, size_t pos, long* value, size_t* end) {
  if (pos >= size || data[pos] < '0' || data[pos] > '9') return false;
  // "0" followed by a non-digit passes, while "05" is refused.
  if (data[pos] == '0' && pos + 1 < size && data[pos + 1] >= '0' && data[pos + 1] <= '9') {
    return false;
  }
  long v = 0;
  size_t i = pos;
  for (; i < size && data[i] >= '0' && data[i] <= '9'; ++i) {
    v = v * 10 + (data[i] - '0');
    // Tested after each digit, so a long run of digits is refused as soon as it passes the bound:
    // 1000000001 fails at its tenth digit.
    if (v > 1000000000L) return false;
  }
  *value = v;
  *end = i;
  return true;
}

// A "<length>:<bytes>" string right after a key found at key_end. 1: taken;
// 0: absent or length outside (0, limit); -1: runs past the end.
int ReadString(const unsigned char* data, size_t size, size_t key_end, size_t limit,
               std::string* out) {
  long len = 0;
  size_t colon = 0;
  if (!ReadNumber(data, size, key_end, &len, &colon)) return 0;
  // The limit is exclusive: with kDhtMaxTid at 16, a tid of 15 bytes is taken and one of 16 is
  // treated as absent, leaving the output string unchanged.
  if (colon >= size || data[colon] != ':' || len <= 0 || static_cast<size_t>(len) >= limit) {
    return 0;
  }
  // colon is below size here, so the right side cannot wrap. With size 10 and the colon at index
  // 5, four bytes remain and a length of 5 gives -1.
  if (static_cast<size_t>(len) > size - colon - 1) return -1;
  out->assign(reinterpret_cast<const char*>(data + colon + 1), static_cast<size_t>(len));
  return 1;
}

// 20 raw bytes after a key; false when they run past the end.
bool ReadId(const unsigned char* data, size_t size, const char* key, unsigned char* out) {
  long at = Find(data, size, key);
  // A missing key is not a failure; out keeps the zeros it got when the message was reset.
  if (at < 0) return true;
  size_t start = static_cast<size_t>(at) + std::strlen(key);
  // The match lies inside the data, so start is at most size and the subtraction cannot wrap.
  if (kDhtIdLen > size - start) return false;
  std::memcpy(out, data + start, kDhtIdLen);
  return true;
}

// Folds the three results of ReadString into two: only a string running past the end gives false.
// An absent or unusable field gives true and leaves out as it was.
bool ReadStringField(const unsigned char* data, size_t size, const char* key, size_t limit,
                     std::string* out) {
  long at = Find(data, size, key);
  if (at < 0) return true;
  return ReadString(data, size, static_cast<size_t>(at) + std::strlen(key), limit, out) >= 0;
}

int Kind(const unsigned char* data, size_t size) {
  // Must be tested before the plain reply, because a broadcast reply also contains "1:y1:r" and
  // would otherwise be returned as DHT_REPLY.
  if (Find(data, size, "e1:q16:broadcast_repley") >= 0) return DHT_BROADCAST_REPLY;
  if (Find(data, size, "1:y1:r") >= 0) return DHT_REPLY;
  if (Find(data, size, "1:y1:e") >= 0) return DHT_ERROR;
  // Query names count only when the message is marked as a query, so a name found in some other
  // message does not select a kind.
  if (Find(data, size, "1:y1:q") < 0) return DHT_UNPARSEABLE;
  if (Find(data, size, "1:q4:ping") >= 0) return DHT_PING;
  if (Find(data, size, "1:q9:find_node") >= 0) return DHT_FIND_NODE;
  if (Find(data, size, "1:q9:get_peers") >= 0) return DHT_GET_PEERS;
  if (Find(data, size, "1:q13:announce_peer") >= 0) return DHT_ANNOUNCE_PEER;
  if (Find(data, size, "1:q9:broadcast") >= 0) return DHT_BROADCAST;
  return DHT_UNPARSEABLE;
}

int Truncated() {
  YT_LOGW("Truncated message.");
  return DHT_UNPARSEABLE;
}

// How a message opens: "d1:ad" (a query's arguments) or "d1:rd" (a reply's
// values), then the sender's id.
void Open(BoundedBuilder* b, const char* head, const unsigned char* id) {
  // The head leaves two dictionaries open. The caller closes the inner one with an "e" after its
  // arguments, and the "e" ending the tail closes the outer one.
  b->Text(head);
  b->Text("2:id20:");
  b->Bytes(id, kDhtIdLen);
}

// The sender's version, when it has one (version null: none).
void Version(BoundedBuilder* b, const unsigned char* version) {
  if (version == nullptr) return;
  b->Text("1:v4:");
  b->Bytes(version, 4);
}

// How every message but the LAN ones ends: the transaction id, the version,
// then tail ("1:y1:qe", "1:y1:re" or "1:y1:ee": the kind and the end).
int Close(BoundedBuilder* b, const std::string& tid, const unsigned char* version,
          const char* tail) {
  b->Text("1:t");
  b->String(tid);
  Version(b, version);
  b->Text(tail);
  return b->Finish();
}

}  // namespace

DhtMessageWriter::DhtMessageWriter(const unsigned char id[kDhtIdLen],
                                   const unsigned char* version) {
  // Both inputs are copied, so the caller's buffers need not outlive the writer.
  std::memcpy(id_, id, kDhtIdLen);
  has_version_ = version != nullptr;
  std::memset(version_, 0, sizeof(version_));
  if (has_version_) std::memcpy(version_, version, sizeof(version_));
}

// With a 2-byte tid and a version the result is 65 bytes: 32 up to the end of the id, 10 for the
// query name, 7 for the tid, 9 for the version and 7 for the tail.
int DhtMessageWriter::Ping(const std::string& tid, std::string* out) const {
  BoundedBuilder b(out, kDhtSmallMessage);
  Open(&b, "d1:ad", id_);
  b.Text("e1:q4:ping");
  return Close(&b, tid, version(), "1:y1:qe");
}

int DhtMessageWriter::Pong(const std::string& tid, std::string* out) const {
  BoundedBuilder b(out, kDhtSmallMessage);
  Open(&b, "d1:rd", id_);
  b.Text("e");
  return Close(&b, tid, version(), "1:y1:re");
}

int DhtMessageWriter::FindNode(const std::string& tid, const unsigned char target[kDhtIdLen],
                               int want, std::string* out) const {
  BoundedBuilder b(out, kDhtSmallMessage);
  Open(&b, "d1:ad", id_);
  b.Text("6:target20:");
  b.Bytes(target, kDhtIdLen);
  // Both bits set give "4:wantl2:n42:n6e".
  if (want > 0) {
    b.Text("4:wantl");
    if (want & kDhtWant4) b.Text("2:n4");
    if (want & kDhtWant6) b.Text("2:n6");
    b.Text("e");
  }
  b.Text("e1:q9:find_node");
  return Close(&b, tid, version(), "1:y1:qe");
}

int DhtMessageWriter::GetPeers(const std::string& tid, const unsigned char info_hash[kDhtIdLen],
                               std::string* out) const {
  BoundedBuilder b(out, kDhtSmallMessage);
  Open(&b, "d1:ad", id_);
  b.Text("9:info_hash20:");
  b.Bytes(info_hash, kDhtIdLen);
  b.Text("e1:q9:get_peers");
  return Close(&b, tid, version(), "1:y1:qe");
}

int DhtMessageWriter::AnnouncePeer(const std::string& tid,
                                   const unsigned char info_hash[kDhtIdLen], int port,
                                   const std::string& hostaddrs, const std::string& token,
                                   std::string* out) const {
  BoundedBuilder b(out, kDhtSmallMessage);
  Open(&b, "d1:ad", id_);
  b.Text("9:info_hash20:");
  b.Bytes(info_hash, kDhtIdLen);
  b.Text("4:porti");
  b.Number(static_cast<unsigned>(port));
  // The leading "e" ends the integer opened by "porti", not a dictionary.
  b.Text("e9:hostaddrs");
  b.String(hostaddrs.size() > kDhtMaxHostaddrs ? hostaddrs.substr(0, kDhtMaxHostaddrs)
                                               : hostaddrs);
  b.Text("5:token");
  b.String(token);
  b.Text("e1:q13:announce_peer");
  return Close(&b, tid, version(), "1:y1:qe");
}

int DhtMessageWriter::NodesPeers(const std::string& tid, const std::string& nodes,
                                 const std::string& nodes6, const std::string& token,
                                 const std::vector<std::string>* values,
                                 std::string* out) const {
  // Nothing is trimmed to fit: if nodes, token and values together exceed the large buffer, the
  // whole reply fails, so the caller has to limit the number of values.
  BoundedBuilder b(out, kDhtLargeMessage);
  Open(&b, "d1:rd", id_);
  if (!nodes.empty()) {
    b.Text("5:nodes");
    b.String(nodes);
  }
  if (!nodes6.empty()) {
    b.Text("6:nodes6");
    b.String(nodes6);
  }
  if (!token.empty()) {
    b.Text("5:token");
    b.String(token);
  }
  if (values != nullptr) {
    b.Text("6:valuesl");
    // The length prefixes count towards the buffer: a 6-byte value takes 8 bytes and an 18-byte
    // value takes 21.
    for (const std::string& v : *values) b.String(v);
    b.Text("e");
  }
  b.Text("e");
  return Close(&b, tid, version(), "1:y1:re");
}

int DhtMessageWriter::Error(const std::string& tid, int code, const std::string& message,
                            std::string* out) const {
  BoundedBuilder b(out, kDhtSmallMessage);
  // An error carries a list instead of a dictionary, so Open is not used and no sender id is sent.
  // Code 203 with kDhtErrGetPeersNoHash starts "d1:eli203e27:Get_peers with no info_hash".
  b.Text("d1:eli");
  b.Number(code);
  b.Text("e");
  b.String(message);
  b.Text("e");
  return Close(&b, tid, version(), "1:y1:ee");
}

// Skips Close because LAN messages have no transaction id. The arguments are written under "a" for
// the reply as well; only the query name and the kind letter tell the two apart.
int DhtMessageWriter::LanMessage(const unsigned char info_hash[kDhtIdLen], int swapped_port,
                                 const char* query, const char* kind,
                                 std::string* out) const {
  BoundedBuilder b(out, kDhtSmallMessage);
  Open(&b, "d1:ad", id_);
  b.Text("9:info_hash20:");
  b.Bytes(info_hash, kDhtIdLen);
  b.Text("4:porti");
  b.Number(static_cast<unsigned>(swapped_port));
  // The first "e" ends the port number and the second the arguments. The query text must bring its
  // own length prefix, as in "9:broadcast".
  b.Text("ee1:q");
  b.Text(query);
  Version(&b, version());
  b.Text(kind);
  return b.Finish();
}

int DhtMessageWriter::Broadcast(const unsigned char info_hash[kDhtIdLen], int swapped_port,
                                std::string* out) const {
  return LanMessage(info_hash, swapped_port, "9:broadcast", "1:y1:qe", out);
}

int DhtMessageWriter::BroadcastReply(const unsigned char info_hash[kDhtIdLen], int swapped_port,
                                     std::string* out) const {
  // The spelling is part of the wire format: Kind searches for exactly these 16 letters, so
  // correcting it on one side would break recognition.
  return LanMessage(info_hash, swapped_port, "16:broadcast_repley", "1:y1:re", out);
}


// Fields found before a refusal stay in *msg, but msg->kind is set only at the very end and so
// remains DHT_UNPARSEABLE for a refused datagram.
int ParseDhtMessage(const unsigned char* data, size_t size, DhtMessage* msg) {
  *msg = DhtMessage();
  // Reads one byte beyond size, so the receive buffer needs room for a terminator after the
  // largest datagram.
  if (data[size] != '\0') {
    YT_LOGW("Unterminated message.");
    errno = EINVAL;
    return DHT_UNPARSEABLE;
  }

  long at = Find(data, size, "1:t");
  if (at >= 0 && ReadString(data, size, static_cast<size_t>(at) + 3, kDhtMaxTid, &msg->tid) < 0) {
    return Truncated();
  }
  if (!ReadId(data, size, "2:id20:", msg->id)) return Truncated();
  if (!ReadId(data, size, "9:info_hash20:", msg->info_hash)) return Truncated();

  at = Find(data, size, "porti");
  if (at >= 0) {
    long port = 0;
    size_t end = 0;
    // The closing "e" is required and the range is 1 to 65535; anything else leaves port at 0
    // without refusing the datagram. The number is stored as sent, so route port 6881 broadcast in
    // swapped form arrives here as 57626.
    if (ReadNumber(data, size, static_cast<size_t>(at) + 5, &port, &end) && end < size &&
        data[end] == 'e' && port > 0 && port < 0x10000) {
      msg->port = static_cast<int>(port);
    }
  }

  if (!ReadStringField(data, size, "9:hostaddrs", kDhtMaxHostaddrs, &msg->hostaddrs) ||
      !ReadId(data, size, "6:target20:", msg->target) ||
      !ReadStringField(data, size, "5:token", kDhtMaxToken, &msg->token) ||
      !ReadStringField(data, size, "5:nodes", kDhtMaxNodes, &msg->nodes) ||
      !ReadStringField(data, size, "6:nodes6", kDhtMaxNodes6, &msg->nodes6)) {
    return Truncated();
  }

  at = Find(data, size, "6:valuesl");
  if (at >= 0) {
    // Skips the 9 characters of "6:valuesl" to reach the first item.
    size_t i = static_cast<size_t>(at) + 9;
    for (;;) {
      long len = 0;
      size_t colon = 0;
      if (!ReadNumber(data, size, i, &len, &colon) || colon >= size || data[colon] != ':' ||
          len <= 0) {
        break;
      }
      if (static_cast<size_t>(len) > size - colon - 1) return Truncated();
      const char* item = reinterpret_cast<const char*>(data + colon + 1);
      // Advances past the item whatever its length, so an item of unexpected size is logged and
      // skipped while the following ones are still read.
      i = colon + 1 + static_cast<size_t>(len);
      if (len == 6) {
        // Items beyond the cap are dropped whole, so the string stays a multiple of 6 bytes: at
        // most 341 items, or 2046 bytes. The 18-byte list stops at 113 items, or 2034 bytes.
        if (msg->values.size() + 6 <= kDhtMaxValues) msg->values.append(item, 6);
      } else if (len == 18) {
        if (msg->values6.size() + 18 <= kDhtMaxValues) msg->values6.append(item, 18);
      } else {
        YT_LOGI("Received weird value -- %d bytes.", static_cast<int>(len));
      }
    }
    if (i >= size || data[i] != 'e') YT_LOGI("eek... unexpected end for values.");
  }

  at = Find(data, size, "4:wantl");
  if (at >= 0) {
    size_t i = static_cast<size_t>(at) + 7;
    // From here on 0 means a list was present but named no known family, while -1 still means
    // there was no list.
    msg->want = 0;
    // Only one-digit lengths from 1 to 9 are read, and a byte must follow the string. This also
    // keeps the two-byte comparisons below inside the datagram.
    while (i + 1 < size && data[i] > '0' && data[i] <= '9' && data[i + 1] == ':' &&
           i + 2 + static_cast<size_t>(data[i] - '0') < size) {
      size_t len = static_cast<size_t>(data[i] - '0');
      if (len == 2 && std::memcmp(data + i + 2, "n4", 2) == 0) {
        msg->want |= kDhtWant4;
      } else if (len == 2 && std::memcmp(data + i + 2, "n6", 2) == 0) {
        msg->want |= kDhtWant6;
      } else {
        YT_LOGI("eek... unexpected want flag (%c)", data[i]);
      }
      i += 2 + len;
    }
    if (i >= size || data[i] != 'e') YT_LOGI("eek... unexpected end for want.");
  }

  msg->kind = Kind(data, size);
  return msg->kind;
}

// Callers must act on the returned kind and not on msg->kind, which still holds the parsed kind
// when an error message or a zero id is dropped here.
int ReceiveDhtMessage(const unsigned char* data, size_t size, DhtMessage* msg) {
  static const unsigned char kZeroId[kDhtIdLen] = {};
  int kind = ParseDhtMessage(data, size, msg);
  // A datagram with no id at all is caught by the same comparison, since parsing leaves the id
  // zeroed.
  if (kind == DHT_UNPARSEABLE || kind == DHT_ERROR ||
      std::memcmp(msg->id, kZeroId, kDhtIdLen) == 0) {
    YT_LOGI("Unparseable message: %s", DhtPrintable(data, size).c_str());
    return DHT_UNPARSEABLE;
  }
  return kind;
}

std::string DhtPrintable(const unsigned char* data, size_t size) {
  std::string out(reinterpret_cast<const char*>(data), size);
  for (char& c : out) {
    // Zero bytes are replaced too, so the text can be logged through c_str() without being cut
    // short, and each character keeps the offset of its byte.
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  }
  return out;
}

}  // namespace yt
