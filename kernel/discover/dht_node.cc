/*
 * Runs one DHT node on IPv4: a routing table, searches for peers, storage for announced peers, and
 * the limits on incoming traffic. Init must succeed first; then the owner calls Step with each
 * datagram, or with none once the returned sleep time is over. Step filters and parses the
 * datagram, HandleMessage updates the tables and answers, and the due timers then run. Search
 * starts a lookup whose results arrive through the callback, mostly from later Steps. Replies find
 * their request by the transaction id, whose prefix, search number and nonce are set when sending.
 * Nothing here takes a lock, so calls must not overlap.
 */
#include "kernel/discover/dht_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"

#define DHT_DEBUG(...) OsDebugPrint(__VA_ARGS__)

namespace yt {

namespace {

// Seconds, like the other times here: 62 * 60 = 3720. It is measured from a search's last step,
// not from its start.
constexpr int64_t kSearchExpireTime = 62 * 60;
// A value costs 8 bytes on the wire, "6:" plus six bytes, so 50 of them add at most 400 bytes to a
// reply.
constexpr size_t kMaxValuesSent = 50;
// Tokens of this length or longer are not kept, so 39 bytes is the longest that can be sent back
// in an announce.
constexpr size_t kMaxSearchToken = 40;
// Random bytes after the search number in the transaction id of a
// "get_peers" or "announce_peer".
constexpr size_t kNonceLen = 4;

// Position of the lowest set bit counted from the most significant bit of
// the first byte; -1 for an all-zero id.
int LowBit(const unsigned char* id) {
  int i;
  for (i = 19; i >= 0; i--)
    if (id[i] != 0) break;
  if (i < 0) return -1;
  int j;
  for (j = 7; j >= 0; j--)
    if ((id[i] & (0x80 >> j)) != 0) break;
  // With id[1] = 0x20 as the last non-zero byte, i is 1 and j is 2, which gives 10. SplitBucket
  // and BucketMaintenance use this as the depth of a bucket's lower bound.
  return 8 * i + j;
}

// Which of id1 and id2 is closer to id: -1 id1, 1 id2, 0 equal.
int XorCmp(const unsigned char* id1, const unsigned char* id2, const unsigned char* ref) {
  for (int i = 0; i < 20; i++) {
    if (id1[i] == id2[i]) continue;
    // The first byte in which the ids differ decides, as in comparing two big-endian numbers. With
    // ref 0x10, id1 0x11 and id2 0x30 the distances are 0x01 and 0x20, so id1 is closer and the
    // result is -1.
    unsigned char xor1 = id1[i] ^ ref[i];
    unsigned char xor2 = id2[i] ^ ref[i];
    return xor1 < xor2 ? -1 : 1;
  }
  return 0;
}

bool IdEq(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, 20) == 0; }

bool IsZeroId(const unsigned char* id) {
  static const unsigned char zero[20] = {};
  return IdEq(id, zero);
}

// Four bytes: the prefix, then the number low byte first. 263 (0x0107) with "gp" gives g, p, 07,
// 01. TidMatch reads it back in the same order, so the two must change together.
std::string MakeTid(const char* prefix, uint16_t seqno) {
  std::string tid(prefix, 2);
  tid.push_back(static_cast<char>(seqno & 0xFF));
  tid.push_back(static_cast<char>((seqno >> 8) & 0xFF));
  return tid;
}

// A search's transaction id: prefix, search number, then a random nonce
// that only the node asked has seen.
std::string MakeSearchTid(const char* prefix, uint16_t seqno, const std::string& nonce) {
  return MakeTid(prefix, seqno) + nonce;
}

// Tests the prefix and a minimum length, not the exact one: search ids carry a nonce after the
// fourth byte, and AskedNode compares that part. The seqno pointer may be null when the number
// does not matter.
bool TidMatch(const std::string& tid, const char* prefix, uint16_t* seqno) {
  if (tid.size() < 4 || tid[0] != prefix[0] || tid[1] != prefix[1]) return false;
  if (seqno != nullptr) {
    *seqno = static_cast<uint16_t>(static_cast<unsigned char>(tid[2]) |
                                   (static_cast<unsigned char>(tid[3]) << 8));
  }
  return true;
}

// Compares family, port and address field by field, because the structures also hold padding that
// may differ for the same endpoint. The lengths are checked before the casts, so a truncated
// address matches nothing.
bool SameAddress(const struct sockaddr_storage& a, socklen_t alen, const struct sockaddr* b,
                 socklen_t blen) {
  if (a.ss_family != b->sa_family) return false;
  if (b->sa_family == AF_INET) {
    if (alen < sizeof(sockaddr_in) || blen < sizeof(sockaddr_in)) return false;
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (b->sa_family == AF_INET6) {
    if (alen < sizeof(sockaddr_in6) || blen < sizeof(sockaddr_in6)) return false;
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// The length is clamped to the destination and the rest is zeroed, so no bytes of an earlier,
// longer address stay behind when a slot is reused.
void CopyAddress(struct sockaddr_storage* dst, socklen_t* dstlen, const struct sockaddr* sa,
                 socklen_t salen) {
  socklen_t n = std::min<socklen_t>(salen, sizeof(*dst));
  std::memset(dst, 0, sizeof(*dst));
  std::memcpy(dst, sa, n);
  *dstlen = n;
}

// A negative descriptor counts as success, which lets Init and ResetSocket run without a socket.
int MakeNonBlocking(int fd) {
  if (fd < 0) return 0;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Hashes a, b and c back to back with MD5 and writes exactly outlen bytes. The 8 bytes asked for
// by Token are the first half of the 16-byte digest; a longer request would be filled up with
// zeros.
void dht_token_digest(unsigned char* out, size_t outlen, const void* a, size_t alen,
                      const void* b, size_t blen, const void* c, size_t clen) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a, alen) == 1 && EVP_DigestUpdate(ctx, b, blen) == 1 &&
            EVP_DigestUpdate(ctx, c, clen) == 1 && EVP_DigestFinal_ex(ctx, md, &mdlen) == 1;
  // Reached on success and failure alike. OpenSSL accepts a null context here, so a failed
  // allocation needs no branch of its own.
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    YT_LOGE("token digest failed");
    mdlen = 0;
  }
  size_t n = std::min<size_t>(outlen, mdlen);
  std::memcpy(out, md, n);
  if (outlen > n) std::memset(out + n, 0, outlen - n);
}

// Returns count, or -1 when the generator fails and buf must not be used. Callers have to test for
// a negative result.
int dht_fill_random(void* buf, size_t count) {
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(count)) != 1) {
    YT_LOGE("random generator failed");
    return -1;
  }
  return static_cast<int>(count);
}

// The node is built on the first call and shared by later callers. It still needs Init before Step
// or Search will work.
DhtNode* GetDhtNode() {
  static DhtNode node;
  return &node;
}

DhtNode::DhtNode() {
  std::memset(myid_, 0, sizeof(myid_));
  std::memset(secret_, 0, sizeof(secret_));
  std::memset(oldsecret_, 0, sizeof(oldsecret_));
  std::memset(blacklist_, 0, sizeof(blacklist_));
  // A length of 0 marks a blacklist slot as free; IsBlacklisted skips such slots without looking
  // at the address.
  std::memset(blacklist_len_, 0, sizeof(blacklist_len_));
}

DhtNode::~DhtNode() {}

// Whole seconds. The timers in this code read the time through here, so setting clock_ moves them
// together.
int64_t DhtNode::Now() const { return clock_ ? clock_() : OsTimeInS(); }

// Returns 1 on success and -1 on failure, with EBUSY if the node already runs. The tables are
// emptied, so nothing of an earlier run survives. A negative s4 is accepted, but the routing table
// then has no bucket, and with that NewNode stores nothing and Search refuses.
int DhtNode::Init(int s4, int s6, const unsigned char id[kDhtIdLen],
                  const unsigned char* version) {
  if (started_) {
    errno = EBUSY;
    return -1;
  }
  if (s6 >= 0) {
    YT_LOGW("the DHT node runs on IPv4 only; the IPv6 socket is not used");
  }
  if (MakeNonBlocking(s4) < 0) {
    YT_LOGE("cannot make the DHT socket non-blocking: %s", OsGetLastErr());
    return -1;
  }
  uint32_t seed = 0;
  if (dht_fill_random(&seed, sizeof(seed)) < 0) return -1;
  rng_.seed(seed);
  int64_t now = Now();
  s4_ = s4;
  // The id must be in place before the writer is built from it on the next line, since it goes
  // into the messages as the sender.
  std::memcpy(myid_, id, kDhtIdLen);
  writer_.reset(new DhtMessageWriter(myid_, version));
  searches_.clear();
  storage_.clear();
  buckets_.clear();
  if (s4 >= 0) {
    Bucket b;
    // A bucket stores just its lower bound; the next bucket's bound ends it. One bucket starting
    // at zero therefore covers the whole id space until it is split.
    std::memset(b.first, 0, sizeof(b.first));
    buckets_.push_back(b);
  }
  mybucket_grow_time_ = now;
  // Due within 0 to 2 seconds, so that table maintenance starts almost at once.
  confirm_nodes_time_ = now + rng_() % 3;
  search_id_ = static_cast<uint16_t>(rng_() & 0xFFFF);
  // Zero means that no search is waiting for a step; Step tests for this before looking at the
  // searches.
  search_time_ = 0;
  next_blacklisted_ = 0;
  std::memset(blacklist_len_, 0, sizeof(blacklist_len_));
  // The three shared budgets start full, so a burst is accepted right after the start.
  query_bucket_ = RateBucket{kDhtQueryBurst, now};
  ping_bucket_ = RateBucket{kDhtPingBurst, now};
  lan_bucket_ = RateBucket{kDhtLanBurst, now};
  address_buckets_.clear();
  std::memset(secret_, 0, sizeof(secret_));
  std::memset(oldsecret_, 0, sizeof(oldsecret_));
  std::memcpy(oldsecret_, secret_, sizeof(secret_));
  // Without a random secret there can be no tokens, so the node does not start. The writer, bucket
  // and socket set above are taken back, and started_ is still false, so Init can be called again.
  if (dht_fill_random(secret_, sizeof(secret_)) < 0) {
    writer_.reset();
    buckets_.clear();
    s4_ = -1;
    return -1;
  }
  // 900 to 2699 seconds from now. The random part keeps the moment of rotation from being fixed.
  rotate_secrets_time_ = now + 900 + rng_() % 1800;
  expire_stuff_time_ = now + 120 + rng_() % 240;
  started_ = true;
  return 1;
}

// Forgets the socket without closing it; the descriptor stays the caller's to close. Routing
// table, stored peers and searches are lost, and a second call fails with EINVAL.
int DhtNode::Stop() {
  if (!started_) {
    errno = EINVAL;
    return -1;
  }
  started_ = false;
  s4_ = -1;
  buckets_.clear();
  storage_.clear();
  searches_.clear();
  writer_.reset();
  return 1;
}

// Changes the descriptor and leaves the routing table and running searches as they are, for
// instance after a network change. The old descriptor is not closed here, and on failure it stays
// in use.
int DhtNode::ResetSocket(int s4, int s6) {
  (void)s6;
  if (MakeNonBlocking(s4) < 0) {
    YT_LOGE("cannot make the DHT socket non-blocking: %s", OsGetLastErr());
    return -1;
  }
  s4_ = s4;
  return 0;
}

bool DhtNode::IsMartian(const struct sockaddr* sa) const {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
    // Port 0, addresses starting with 0, loopback unless allowed, and multicast or reserved ones
    // from 224 up cannot be a node. Private ranges pass, so nodes on the local network can enter
    // the table.
    return sin->sin_port == 0 || a[0] == 0 || (a[0] == 127 && !allow_loopback_) || a[0] >= 224;
  }
  if (sa->sa_family == AF_INET6) {
    static const unsigned char zeroes[16] = {};
    static const unsigned char v4prefix[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
    // Refuses port 0, multicast (FF), link-local (FE80 to FEBF, by the top two bits of the second
    // byte), the unspecified and loopback addresses, and IPv4 addresses mapped into IPv6.
    return sin6->sin6_port == 0 || a[0] == 0xFF || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) ||
           (std::memcmp(a, zeroes, 15) == 0 && (a[15] == 0 || a[15] == 1)) ||
           std::memcmp(a, v4prefix, 12) == 0;
  }
  return true;
}

// Takes four raw address bytes in network order. It is stricter than IsMartian, adding private,
// shared, link-local, test and documentation ranges, and is applied to addresses a node reports,
// not to the source of a datagram. The masks pick ranges: for 172 a second byte of 31 gives 31 &
// 0xF0 = 16 and is refused, while 32 passes.
bool DhtNode::IsUnroutable(const unsigned char* a) const {
  if (a[0] == 127) return !allow_loopback_;
  return a[0] == 0 || a[0] == 10 || a[0] >= 224 || (a[0] == 100 && (a[1] & 0xC0) == 64) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 192 && a[1] == 0 && a[2] == 0) ||
         (a[0] == 192 && a[1] == 0 && a[2] == 2) || (a[0] == 198 && (a[1] & 0xFE) == 18) ||
         (a[0] == 198 && a[1] == 51 && a[2] == 100) || (a[0] == 203 && a[1] == 0 && a[2] == 113);
}

bool DhtNode::IsBlacklisted(const struct sockaddr* sa, socklen_t salen) const {
  for (int i = 0; i < 10; i++) {
    if (blacklist_len_[i] > 0 && SameAddress(blacklist_[i], blacklist_len_[i], sa, salen))
      return true;
  }
  return false;
}

// Good means at most two unanswered queries, a reply within two hours and a message of some kind
// within 15 minutes. Other nodes are told of good nodes alone, and a full bucket of good nodes is
// what allows our own bucket to split.
bool DhtNode::NodeIsGood(const Node& n) const {
  int64_t now = Now();
  return n.pinged <= 2 && n.reply_time >= now - 7200 && n.time >= now - 900;
}

// Relies on the buckets being sorted by lower bound: the last one whose bound is not above the id
// holds it. The first bucket starts at zero, so a non-empty table has an answer for any id; -1
// means an empty table.
int DhtNode::FindBucket(const unsigned char* id) const {
  if (buckets_.empty()) return -1;
  int found = 0;
  for (size_t i = 1; i < buckets_.size(); i++) {
    if (std::memcmp(buckets_[i].first, id, 20) <= 0)
      found = static_cast<int>(i);
    else
      break;
  }
  return found;
}

// b must be a valid index. The upper bound is the next bucket's first id, itself excluded; the
// last bucket has none.
bool DhtNode::InBucket(const unsigned char* id, int b) const {
  if (std::memcmp(buckets_[b].first, id, 20) > 0) return false;
  if (b + 1 < static_cast<int>(buckets_.size()) && std::memcmp(id, buckets_[b + 1].first, 20) >= 0)
    return false;
  return true;
}

// The pointer leads into the bucket's vector and is good until that bucket gains or loses nodes,
// or is split.
DhtNode::Node* DhtNode::FindNode(const unsigned char* id) {
  int b = FindBucket(id);
  if (b < 0) return nullptr;
  for (Node& n : buckets_[b].nodes)
    if (IdEq(n.id, id)) return &n;
  return nullptr;
}

void DhtNode::SendCachedPing(int b) {
  Bucket& bucket = buckets_[b];
  if (bucket.cachedlen == 0) return;
  DHT_DEBUG("Sending ping to cached node.");
  struct sockaddr_storage ss = bucket.cached;
  socklen_t len = bucket.cachedlen;
  // The slot is emptied before sending, so a candidate is tried once. It enters the table only if
  // it answers and NewNode finds room for it then.
  bucket.cachedlen = 0;
  SendPing(reinterpret_cast<const sockaddr*>(&ss), len);
}

// Counts one more unanswered query; a reply sets the count back to zero in NewNode. From the third
// on, the candidate waiting in bucket b is pinged, as this node may soon be replaced.
void DhtNode::Pinged(Node* n, int b) {
  n->pinged++;
  n->pinged_time = Now();
  if (n->pinged >= 3 && b >= 0) SendCachedPing(b);
}

// Lets queries sent for a search count against the node's routing entry too. Search nodes that are
// not in the table are passed over.
void DhtNode::PingedNode(const unsigned char* id) {
  int b = FindBucket(id);
  if (b < 0) return;
  for (Node& n : buckets_[b].nodes) {
    if (IdEq(n.id, id)) {
      Pinged(&n, b);
      return;
    }
  }
}

void DhtNode::Blacklist(const struct sockaddr* sa, socklen_t salen) {
  DHT_DEBUG("Blacklisting broken node.");
  // Its routing entry and search entries go as well.
  for (Bucket& bucket : buckets_) {
    for (Node& n : bucket.nodes) {
      if (SameAddress(n.ss, n.sslen, sa, salen)) {
        // Three makes the entry count as dead: it is no longer good, and NewNode may give its
        // place away after 15 seconds. The entry itself stays until then.
        n.pinged = 3;
        n.pinged_time = Now();
      }
    }
  }
  for (SearchState& sr : searches_) {
    // Erasing moves the search's nodes, so a SearchNode pointer taken before Blacklist must not be
    // used after it.
    sr.nodes.erase(std::remove_if(sr.nodes.begin(), sr.nodes.end(),
                                  [&](const SearchNode& n) {
                                    return SameAddress(n.ss, n.sslen, sa, salen);
                                  }),
                   sr.nodes.end());
  }
  // The ten slots form a ring, so the eleventh address pushes out the first. A blacklisted node is
  // thus forgotten in time.
  CopyAddress(&blacklist_[next_blacklisted_], &blacklist_len_[next_blacklisted_], sa, salen);
  next_blacklisted_ = (next_blacklisted_ + 1) % 10;
}

bool DhtNode::SplitBucket(int b) {
  int bit1 = LowBit(buckets_[b].first);
  int bit2 = b + 1 < static_cast<int>(buckets_.size()) ? LowBit(buckets_[b + 1].first) : -1;
  // The new bound sets the first bit below the depth of this bucket. A lone bucket at zero has
  // depths -1 and -1, so bit is 0 and the new bucket starts at 0x80. Splitting that one gives bit
  // 1 and 0xC0. Looking at the next bound as well matters for the lower half: at zero with 0x80
  // next, bit is 1 and the bound 0x40.
  int bit = std::max(bit1, bit2) + 1;
  // At 160 there are no id bits left to split on; NewNode then gives up on the node.
  if (bit >= 160) return false;
  Bucket nb;
  std::memcpy(nb.first, buckets_[b].first, 20);
  nb.first[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
  nb.time = buckets_[b].time;
  SendCachedPing(b);
  std::vector<Node> nodes;
  nodes.swap(buckets_[b].nodes);
  // The new bucket must be in the list before the nodes are spread, because FindBucket chooses
  // between the halves by their bounds. Inserting invalidates references into buckets_, so this
  // code goes by index.
  buckets_.insert(buckets_.begin() + b + 1, nb);
  for (const Node& n : nodes) {
    int nbk = FindBucket(n.id);
    buckets_[nbk].nodes.push_back(n);
  }
  return true;
}

// Adds or refreshes a node. confirm tells how we know it: 0 from another node's list, 1 because it
// sent us a message, 2 because it answered us. A known id is refreshed; a new one takes a dead
// node's place, else waits in the cache or causes a split if the bucket is full, else is added.
// IPv6 addresses, our own id, martians and blacklisted addresses are ignored.
void DhtNode::NewNode(const unsigned char* id, const struct sockaddr* sa, socklen_t salen,
                      int confirm) {
  if (sa->sa_family != AF_INET || buckets_.empty()) return;
  if (IdEq(id, myid_)) return;
  if (IsMartian(sa) || IsBlacklisted(sa, salen)) return;
  int64_t now = Now();
  int b = FindBucket(id);
  bool mybucket = InBucket(myid_, b);
  Bucket& bucket = buckets_[b];
  if (confirm == 2) bucket.time = now;

  for (Node& n : bucket.nodes) {
    if (!IdEq(n.id, id)) continue;
    // Hearsay may change the address only of a node not heard from for 15 minutes; otherwise a
    // stranger's list could redirect a live entry.
    if (confirm > 0 || n.time < now - 15 * 60) CopyAddress(&n.ss, &n.sslen, sa, salen);
    if (confirm > 0) n.time = now;
    if (confirm >= 2) {
      n.reply_time = now;
      n.pinged = 0;
      n.pinged_time = 0;
    }
    return;
  }

  // Marks that our own neighbourhood got a new candidate. Step runs NeighbourhoodMaintenance while
  // this is at most 150 seconds old.
  if (mybucket) mybucket_grow_time_ = now;

  for (Node& n : bucket.nodes) {
    // Three unanswered queries and 15 seconds since the last, so that a late answer still has a
    // chance to save the entry.
    if (n.pinged >= 3 && n.pinged_time < now - 15) {
      std::memcpy(n.id, id, 20);
      CopyAddress(&n.ss, &n.sslen, sa, salen);
      // Zero means never heard from directly, so a node known by hearsay is not good until it
      // talks to us.
      n.time = confirm > 0 ? now : 0;
      n.reply_time = confirm >= 2 ? now : 0;
      n.pinged_time = 0;
      n.pinged = 0;
      return;
    }
  }

  if (bucket.nodes.size() >= kDhtBucketSize) {
    bool dubious = false;
    for (Node& n : bucket.nodes) {
      if (!NodeIsGood(n)) {
        dubious = true;
        // Pings one doubtful node per call, and the same one at most once in 15 seconds, so a
        // stream of new nodes does not turn into a stream of pings.
        if (n.pinged_time < now - 15) {
          DHT_DEBUG("Sending ping to dubious node.");
          struct sockaddr_storage ss = n.ss;
          socklen_t len = n.sslen;
          n.pinged++;
          n.pinged_time = now;
          SendPing(reinterpret_cast<const sockaddr*>(&ss), len);
          break;
        }
      }
    }
    // Only the bucket holding our own id is split, which keeps the table detailed near us and
    // coarse far away. Doubtful nodes hold the split back, as one of them may make room, except
    // while there is a single bucket.
    if (mybucket && (!dubious || buckets_.size() == 1)) {
      DHT_DEBUG("Splitting.");
      // The half meant for the new node may be full as well, so the insertion starts over. It ends
      // because a split goes one bit deeper until SplitBucket returns false.
      if (SplitBucket(b)) NewNode(id, sa, salen, confirm);
      return;
    }
    Bucket& full = buckets_[b];
    // One candidate is kept per bucket. A node that contacted us replaces the one waiting; hearsay
    // only fills an empty slot.
    if (confirm > 0 || full.cachedlen == 0) CopyAddress(&full.cached, &full.cachedlen, sa, salen);
    return;
  }

  Node n;
  std::memcpy(n.id, id, 20);
  CopyAddress(&n.ss, &n.sslen, sa, salen);
  n.time = confirm > 0 ? now : 0;
  n.reply_time = confirm >= 2 ? now : 0;
  bucket.nodes.insert(bucket.nodes.begin(), n);
}

// Removes nodes after four unanswered queries; at three they are merely replaceable. Where a place
// became free, the waiting candidate is pinged so that its answer can fill it.
void DhtNode::ExpireBuckets() {
  for (size_t b = 0; b < buckets_.size(); b++) {
    auto& nodes = buckets_[b].nodes;
    size_t before = nodes.size();
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                               [](const Node& n) { return n.pinged >= 4; }),
                nodes.end());
    if (nodes.size() != before) SendCachedPing(static_cast<int>(b));
  }
}

int DhtNode::RandomBucketNode(int b, Node** out) {
  *out = nullptr;
  auto& nodes = buckets_[b].nodes;
  if (nodes.empty()) return -1;
  *out = &nodes[rng_() % nodes.size()];
  return b;
}

bool DhtNode::SendFindNodeToBucketNode(int b, const unsigned char* target, const char* what) {
  int q = b;
  int count = static_cast<int>(buckets_.size());
  // Mostly asks a node of bucket b, but one time in eight, or if b is empty, one of the next
  // bucket. The previous bucket gets its turn in the same way below. This keeps an empty bucket
  // from stalling its own refresh.
  if (q + 1 < count && (buckets_[q].nodes.empty() || (rng_() & 7) == 0)) q = q + 1;
  if (buckets_[q].nodes.empty() || (rng_() & 7) == 0) {
    if (b > 0 && !buckets_[b - 1].nodes.empty()) q = b - 1;
  }
  Node* n = nullptr;
  RandomBucketNode(q, &n);
  if (n == nullptr) return false;
  DHT_DEBUG("Sending find_node for %s maintenance.", what);
  std::string msg;
  struct sockaddr_storage ss = n->ss;
  socklen_t len = n->sslen;
  // The address was copied above because Pinged may itself send a ping. The query counts as
  // unanswered from now on, even if sending fails.
  Pinged(n, q);
  if (writer_->FindNode(MakeTid("fn", 0), target, 0, &msg) == 0)
    Send(msg, reinterpret_cast<const sockaddr*>(&ss), len);
  return true;
}

bool DhtNode::BucketMaintenance() {
  int64_t now = Now();
  for (size_t b = 0; b < buckets_.size(); b++) {
    // A bucket's time moves only when a node in its range answers us, so an idle bucket stays due
    // and is tried again at later maintenance.
    if (buckets_[b].time >= now - 600) continue;
    unsigned char target[20];
    int bit1 = LowBit(buckets_[b].first);
    int bit2 = b + 1 < buckets_.size() ? LowBit(buckets_[b + 1].first) : -1;
    int bit = std::max(bit1, bit2) + 1;
    if (bit >= 160) {
      std::memcpy(target, buckets_[b].first, 20);
    } else {
      std::memcpy(target, buckets_[b].first, bit / 8);
      // Keeps the first bit bits of the bound and makes the rest random, so the target falls into
      // this bucket. For bit 3 the mask 0xFF00 >> 3 is 0x1FE0, of which the low byte 0xE0 keeps
      // three bits, and 0xFF >> 3 = 0x1F fills the other five.
      target[bit / 8] = static_cast<unsigned char>(buckets_[b].first[bit / 8] & (0xFF00 >> (bit % 8)));
      target[bit / 8] |= static_cast<unsigned char>(rng_() & (0xFF >> (bit % 8)));
      for (int i = bit / 8 + 1; i < 20; i++) target[i] = static_cast<unsigned char>(rng_() & 0xFF);
    }
    // One query per call; the result tells Step to come back sooner for the remaining buckets.
    if (SendFindNodeToBucketNode(static_cast<int>(b), target, "bucket")) return true;
  }
  return false;
}

bool DhtNode::NeighbourhoodMaintenance() {
  int b = FindBucket(myid_);
  if (b < 0) return false;
  unsigned char target[20];
  std::memcpy(target, myid_, 19);
  // A target that differs from our id in the last byte at most makes the node asked return the
  // nodes closest to us.
  target[19] = static_cast<unsigned char>(rng_() & 0xFF);
  SendFindNodeToBucketNode(b, target, "neighborhood");
  return true;
}

// Both pointers may be null. cached counts buckets with a waiting candidate; those candidates are
// not part of the total.
int DhtNode::NodeCount(int* good, int* cached) const {
  int total = 0, g = 0, c = 0;
  for (const Bucket& b : buckets_) {
    for (const Node& n : b.nodes) {
      total++;
      if (NodeIsGood(n)) g++;
    }
    if (b.cachedlen > 0) c++;
  }
  if (good != nullptr) *good = g;
  if (cached != nullptr) *cached = c;
  return total;
}

bool DhtNode::HasNode(const unsigned char id[kDhtIdLen]) const {
  for (const Bucket& b : buckets_)
    for (const Node& n : b.nodes)
      if (IdEq(n.id, id)) return true;
  return false;
}

// Searches.

DhtNode::SearchState* DhtNode::FindSearch(uint16_t tid, int af) {
  for (SearchState& sr : searches_)
    if (sr.tid == tid && sr.af == af) return &sr;
  return nullptr;
}

DhtNode::SearchNode* DhtNode::AskedNode(SearchState* sr, const struct sockaddr* from,
                                        socklen_t fromlen, const std::string& nonce) {
  if (sr == nullptr || nonce.size() != kNonceLen) return nullptr;
  for (SearchNode& n : sr->nodes) {
    // A request_time of 0 means that no query is open. Handling a reply sets it to zero, so a
    // repeated copy of the same reply finds no match.
    if (n.nonce == nonce && n.request_time != 0 && SameAddress(n.ss, n.sslen, from, fromlen))
      return &n;
  }
  return nullptr;
}

std::string DhtNode::NewNonce() {
  std::string nonce(kNonceLen, '\0');
  if (dht_fill_random(&nonce[0], nonce.size()) < 0) {
    // Never a predictable nonce: this query simply cannot be answered.
    for (char& c : nonce) c = static_cast<char>(rng_());
  }
  return nonce;
}

// One string per peer: the address bytes and then the port, high byte first, so six bytes for
// IPv4. The list is empty for an unknown hash.
std::vector<std::string> DhtNode::StoredPeers(const unsigned char info_hash[kDhtIdLen]) const {
  std::vector<std::string> out;
  auto it = storage_.find(std::string(reinterpret_cast<const char*>(info_hash), 20));
  if (it == storage_.end()) return out;
  for (const Peer& p : it->second) {
    std::string v(reinterpret_cast<const char*>(p.ip), p.len);
    v.push_back(static_cast<char>(p.port >> 8));
    v.push_back(static_cast<char>(p.port & 0xFF));
    out.push_back(v);
  }
  return out;
}

// Keeps the search's nodes sorted by distance to the target, the closest first and at most
// kDhtSearchNodes of them. Returns null if the node is farther than a full list reaches or has the
// wrong family. The insertion moves nodes, so older SearchNode pointers are stale afterwards.
DhtNode::SearchNode* DhtNode::InsertSearchNode(const unsigned char* id, const struct sockaddr* sa,
                                               socklen_t salen, SearchState* sr, bool replied,
                                               const std::string* token) {
  if (sa->sa_family != sr->af) {
    DHT_DEBUG("Attempted to insert node in the wrong family.");
    return nullptr;
  }
  size_t i;
  bool found = false;
  for (i = 0; i < sr->nodes.size(); i++) {
    if (IdEq(id, sr->nodes[i].id)) {
      found = true;
      break;
    }
    // The list is sorted and equal distance means equal id, so once a farther node is met the id
    // cannot follow later, and this is its place.
    if (XorCmp(id, sr->nodes[i].id, sr->id) < 0) break;
  }
  if (!found) {
    if (i >= kDhtSearchNodes) return nullptr;
    SearchNode n;
    std::memcpy(n.id, id, 20);
    sr->nodes.insert(sr->nodes.begin() + i, n);
    // i is below the limit here, so the node that drops out is the farthest one and not the one
    // just added.
    if (sr->nodes.size() > kDhtSearchNodes) sr->nodes.pop_back();
  }
  SearchNode* n = &sr->nodes[i];
  CopyAddress(&n->ss, &n->sslen, sa, salen);
  // Closes the open query: with request_time at 0 its nonce no longer matches in AskedNode, and
  // the attempts are forgiven.
  if (replied) {
    n->replied = true;
    n->reply_time = Now();
    n->request_time = 0;
    n->pinged = 0;
  }
  // A missing token leaves an earlier one in place, so hearing of a node again does not cost us
  // the right to announce to it.
  if (token != nullptr && !token->empty()) {
    if (token->size() >= kMaxSearchToken)
      DHT_DEBUG("Eek!  Overlong token.");
    else
      n->token = *token;
  }
  return n;
}

// Sends one get_peers to n, or to a node it picks itself if n is null. A node qualifies with fewer
// than three attempts, no reply yet and 15 seconds since the last query. Returns 1 if it made an
// attempt and 0 otherwise, so SearchStep can add up the results.
int DhtNode::SearchSendGetPeers(SearchState* sr, SearchNode* n) {
  int64_t now = Now();
  if (n == nullptr) {
    for (auto it = sr->nodes.rbegin(); it != sr->nodes.rend(); ++it) {
      if (it->pinged < 3 && !it->replied && it->request_time < now - 15) n = &*it;
      if (n != nullptr) break;
    }
  }
  if (n == nullptr || n->pinged >= 3 || n->replied || n->request_time >= now - 15) return 0;
  DHT_DEBUG("Sending get_peers.");
  std::string msg;
  // A new nonce for each attempt; a late reply to the previous attempt then no longer matches.
  n->nonce = NewNonce();
  if (writer_->GetPeers(MakeSearchTid("gp", sr->tid, n->nonce), sr->id, &msg) == 0)
    Send(msg, reinterpret_cast<const sockaddr*>(&n->ss), n->sslen);
  n->pinged++;
  n->request_time = now;
  PingedNode(n->id);
  return 1;
}

// Moves a search one step on. Until the eight closest live nodes have replied, it sends get_peers.
// After that it is done if no port was given; otherwise it announces the port to those eight until
// they have acknowledged. With no nodes at all, both tests pass at once and the search ends
// without values.
void DhtNode::SearchStep(SearchState* sr, DhtCallback callback, void* closure) {
  int64_t now = Now();
  bool all_done = true;
  int j = 0;
  for (SearchNode& n : sr->nodes) {
    if (j >= 8) break;
    // Nodes that missed three queries are passed over and do not use up one of the eight places,
    // so dead nodes cannot block the end of a search.
    if (n.pinged >= 3) continue;
    if (!n.replied) {
      all_done = false;
      break;
    }
    j++;
  }
  if (all_done) {
    if (sr->port == 0) goto done;
    bool all_acked = true;
    j = 0;
    for (SearchNode& n : sr->nodes) {
      if (j >= 8) break;
      if (n.pinged >= 3) continue;
      j++;
      // Without a token the node would refuse the announce, so it is counted as settled; otherwise
      // the search would wait for an answer that cannot come.
      if (n.token.empty()) n.acked = true;
      if (!n.acked) {
        all_acked = false;
        DHT_DEBUG("Sending announce_peer.");
        std::string msg;
        n.nonce = NewNonce();
        if (writer_->AnnouncePeer(MakeSearchTid("ap", sr->tid, n.nonce), sr->id, sr->port,
                                  sr->hostaddrs, n.token, &msg) == 0)
          Send(msg, reinterpret_cast<const sockaddr*>(&n.ss), n.sslen);
        n.pinged++;
        n.request_time = now;
        PingedNode(n.id);
      }
    }
    if (all_acked) goto done;
    sr->step_time = now;
    return;
  }
  // At most three queries per round and 15 seconds between rounds. Replies push further queries
  // between the rounds, so a lookup that gets answers moves faster than this.
  if (sr->step_time + 15 <= now) {
    j = 0;
    for (SearchNode& n : sr->nodes) {
      j += SearchSendGetPeers(sr, &n);
      if (j >= 3) break;
    }
    sr->step_time = now;
  }
  return;

done:
  sr->done = true;
  sr->step_time = now;
  if (callback != nullptr) {
    unsigned char id[20];
    // The callback gets a copy, since it may call Search and so move or reuse the entry behind sr.
    // For the same reason nothing touches sr after the call.
    std::memcpy(id, sr->id, 20);
    callback(closure, sr->af == AF_INET ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6, id,
             nullptr, 0);
  }
}

// Starts a search for id, or restarts the one already kept for it. A port of 0 only looks for
// peers; any other port is announced as well. The callback can run before this returns, for
// example when the table has no nodes. Fails with EAFNOSUPPORT if the node is not running or af is
// not IPv4, and with ENOSPC if no slot is free.
int DhtNode::Search(const unsigned char id[kDhtIdLen], int port, int af,
                    const unsigned char* hostaddrs, size_t hostaddrs_len, DhtCallback callback,
                    void* closure) {
  if (!started_ || af != AF_INET || buckets_.empty()) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int64_t now = Now();
  size_t index = searches_.size();
  for (size_t i = 0; i < searches_.size(); i++) {
    if (searches_[i].af == af && IdEq(searches_[i].id, id)) {
      index = i;
      break;
    }
  }
  if (index < searches_.size()) {
    SearchState& sr = searches_[index];
    sr.done = false;
    sr.nodes.erase(std::remove_if(sr.nodes.begin(), sr.nodes.end(),
                                  [now](const SearchNode& n) {
                                    // A restart keeps the nodes that replied within the last two
                                    // hours as its starting point, and so begins close to the
                                    // target. Their tokens are cleared below, because the other
                                    // side's secrets may have changed.
                                    return n.pinged >= 3 || n.reply_time < now - 7200;
                                  }),
                   sr.nodes.end());
    for (SearchNode& n : sr.nodes) {
      n.pinged = 0;
      n.token.clear();
      n.replied = false;
      n.acked = false;
    }
  } else {
    // The oldest done search, if any.
    size_t oldest = searches_.size();
    for (size_t i = 0; i < searches_.size(); i++) {
      if (searches_[i].done &&
          (oldest == searches_.size() || searches_[i].step_time < searches_[oldest].step_time))
        oldest = i;
    }
    // Order of choice: a finished search older than 62 minutes, a new slot, then the finished
    // search that has rested longest. Unfinished searches are never pushed out; if they fill the
    // table, the call fails.
    if (oldest < searches_.size() && searches_[oldest].step_time < now - kSearchExpireTime) {
      index = oldest;
    } else if (searches_.size() < kDhtMaxSearches) {
      searches_.emplace_back();
      index = searches_.size() - 1;
    } else if (oldest < searches_.size()) {
      index = oldest;
    } else {
      errno = ENOSPC;
      return -1;
    }
    SearchState& sr = searches_[index];
    sr = SearchState();
    // The number goes into the transaction ids and finds the search again when a reply comes. It
    // is 16 bits wide and wraps to 0 after 65535.
    sr.tid = search_id_++;
    sr.af = af;
    std::memcpy(sr.id, id, 20);
  }
  SearchState& sr = searches_[index];
  sr.port = port;
  sr.hostaddrs.clear();
  // The addresses are packed four bytes each. A length that is no multiple of four is taken as
  // garbage and ignored, and the search goes on without them.
  if (hostaddrs != nullptr && hostaddrs_len % 4 == 0) {
    sr.hostaddrs.assign(reinterpret_cast<const char*>(hostaddrs),
                        std::min(hostaddrs_len, kDhtMaxHostaddrs));
  }
  auto add_bucket = [&](int b) {
    if (b < 0 || b >= static_cast<int>(buckets_.size())) return;
    for (const Node& n : buckets_[b].nodes)
      InsertSearchNode(n.id, reinterpret_cast<const sockaddr*>(&n.ss), n.sslen, &sr, false,
                       nullptr);
  };
  int b = FindBucket(id);
  add_bucket(b);
  // The neighbouring buckets help out while the list is not full, then our own bucket. add_bucket
  // checks the index, so b + 1 and b - 1 may lie outside the table.
  if (sr.nodes.size() < kDhtSearchNodes) add_bucket(b + 1);
  if (sr.nodes.size() < kDhtSearchNodes) add_bucket(b - 1);
  if (sr.nodes.size() < kDhtSearchNodes) {
    int mine = FindBucket(myid_);
    if (mine != b) add_bucket(mine);
  }
  SearchStep(&searches_[index], callback, closure);
  // Makes the next Step look at the searches, which then works out the proper time for the
  // following round.
  search_time_ = now;
  return 1;
}

void DhtNode::ExpireSearches() {
  int64_t now = Now();
  searches_.erase(std::remove_if(searches_.begin(), searches_.end(),
                                 [now](const SearchState& sr) {
                                   // Finished or not, a search goes when it has not been stepped
                                   // for 62 minutes.
                                   return sr.step_time < now - kSearchExpireTime;
                                 }),
                  searches_.end());
}

// Storage of announced peers.

void DhtNode::StorePeer(const unsigned char* hash, const unsigned char* ip, int len,
                        uint16_t port) {
  std::string key(reinterpret_cast<const char*>(hash), 20);
  auto it = storage_.find(key);
  if (it == storage_.end()) {
    // A full store refuses new hashes instead of dropping old ones; room comes back through
    // ExpireStorage.
    if (storage_.size() >= kDhtMaxStoredHashes) return;
    it = storage_.emplace(key, std::vector<Peer>()).first;
    it->second.reserve(2);
  }
  int64_t now = Now();
  for (Peer& p : it->second) {
    // A repeated announce of the same address and port renews the time, so it neither makes a
    // duplicate nor counts against the limit per hash.
    if (p.port == port && p.len == len && std::memcmp(p.ip, ip, len) == 0) {
      p.time = now;
      return;
    }
  }
  if (it->second.size() >= kDhtMaxPeersPerHash) return;
  Peer p;
  p.time = now;
  std::memset(p.ip, 0, sizeof(p.ip));
  // len has to be 4 or 16, as the callers pass; the port is expected in host order.
  std::memcpy(p.ip, ip, len);
  p.len = len;
  p.port = port;
  it->second.push_back(p);
}

// A peer lasts 32 minutes after its last announce, so it has to announce again before that to stay
// listed. A hash without peers is removed too, because kDhtMaxStoredHashes counts hashes and not
// peers.
void DhtNode::ExpireStorage() {
  int64_t now = Now();
  for (auto it = storage_.begin(); it != storage_.end();) {
    auto& peers = it->second;
    peers.erase(std::remove_if(peers.begin(), peers.end(),
                               [now](const Peer& p) { return p.time < now - 32 * 60; }),
                peers.end());
    if (peers.empty())
      it = storage_.erase(it);
    else
      ++it;
  }
}

size_t DhtNode::StoredPeerCount(const unsigned char info_hash[kDhtIdLen]) const {
  auto it = storage_.find(std::string(reinterpret_cast<const char*>(info_hash), 20));
  return it == storage_.end() ? 0 : it->second.size();
}

// Tokens.

std::string DhtNode::Token(const struct sockaddr* sa, bool old) const {
  unsigned char out[8];
  const unsigned char* secret = old ? oldsecret_ : secret_;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    // The token is computed from our secret and the asker's address and port, so nothing needs to
    // be remembered per asker. A token sent from another address or port does not match.
    dht_token_digest(out, 8, secret, 8, &sin->sin_addr, 4, &sin->sin_port, 2);
  } else if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    dht_token_digest(out, 8, secret, 8, &sin6->sin6_addr, 16, &sin6->sin6_port, 2);
  } else {
    std::memset(out, 0, sizeof(out));
  }
  return std::string(reinterpret_cast<const char*>(out), 8);
}

std::string DhtNode::MakeToken(const struct sockaddr* sa, bool old) const { return Token(sa, old); }

// Accepts tokens of the current and the previous secret. One handed out just before a rotation
// therefore works until the rotation after it, which is due at least 900 seconds later.
bool DhtNode::TokenMatch(const std::string& token, const struct sockaddr* sa) const {
  if (token.size() != 8) return false;
  return token == Token(sa, false) || token == Token(sa, true);
}

void DhtNode::RotateSecrets() {
  std::memcpy(oldsecret_, secret_, sizeof(secret_));
  if (dht_fill_random(secret_, sizeof(secret_)) < 0) {
    // Keep answering with the old secret rather than a predictable one.
    std::memcpy(secret_, oldsecret_, sizeof(secret_));
  }
  rotate_secrets_time_ = Now() + 900 + rng_() % 1800;
}

// Sending.

int DhtNode::Send(const std::string& msg, const struct sockaddr* sa, socklen_t salen) {
  if (sa == nullptr || salen == 0) {
    errno = EINVAL;
    return -1;
  }
  if (IsBlacklisted(sa, salen)) {
    DHT_DEBUG("Attempting to send to blacklisted node.");
    errno = EPERM;
    return -1;
  }
  if (sa->sa_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // A hook takes the place of the socket, so a node can run without one. The blacklist and family
  // checks above still apply to it.
  if (send_hook_) return send_hook_(msg, sa, salen);
  if (s4_ < 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // Never blocks. If the socket buffer is full this returns -1 and the datagram is lost; the
  // timers of searches and maintenance repeat what matters.
  return static_cast<int>(
      sendto(s4_, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL, sa, salen));
}

int DhtNode::SendPing(const struct sockaddr* sa, socklen_t salen) {
  if (!started_) {
    errno = EINVAL;
    return -1;
  }
  std::string msg;
  // The number is 0 because a pong is recognised by its prefix alone; pings are not matched with
  // the node they went to.
  if (writer_->Ping(MakeTid("pn", 0), &msg) < 0) return -1;
  DHT_DEBUG("Sending ping.");
  return Send(msg, sa, salen);
}

int DhtNode::SendBroadcast(const unsigned char info_hash[kDhtIdLen], int port,
                           const struct sockaddr* sa, socklen_t salen, int s) {
  if (!started_) {
    errno = EINVAL;
    return -1;
  }
  std::string msg;
  // The port goes out with its bytes swapped, 9527 as 14117, which is the form the LAN messages
  // use.
  if (writer_->Broadcast(info_hash, DhtSwapPort(static_cast<uint16_t>(port)), &msg) < 0) return -1;
  if (send_hook_) return send_hook_(msg, sa, salen);
  // Goes out through the caller's socket s and not through s4_, and without the checks made by
  // Send.
  return static_cast<int>(sendto(s, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL, sa, salen));
}

int DhtNode::SendBroadcastReply(const unsigned char info_hash[kDhtIdLen], int port,
                                const struct sockaddr* sa, socklen_t salen) {
  if (!started_) {
    errno = EINVAL;
    return -1;
  }
  std::string msg;
  if (writer_->BroadcastReply(info_hash, DhtSwapPort(static_cast<uint16_t>(port)), &msg) < 0)
    return -1;
  return Send(msg, sa, salen);
}

// Returns up to kDhtBucketSize good nodes, the closest first, packed at 26 bytes each. It looks at
// the target's bucket and the two next to it, so the result is the closest of those and not of the
// whole table. The pointers in best hold because nothing changes the table meanwhile.
std::string DhtNode::ClosestNodes(const unsigned char* target) const {
  std::vector<const Node*> best;
  auto consider = [&](int b) {
    if (b < 0 || b >= static_cast<int>(buckets_.size())) return;
    for (const Node& n : buckets_[b].nodes) {
      if (!NodeIsGood(n)) continue;
      auto pos = best.begin();
      while (pos != best.end() && XorCmp((*pos)->id, n.id, target) < 0) ++pos;
      if (pos - best.begin() >= static_cast<long>(kDhtBucketSize)) continue;
      best.insert(pos, &n);
      if (best.size() > kDhtBucketSize) best.pop_back();
    }
  };
  int b = FindBucket(target);
  consider(b);
  consider(b + 1);
  consider(b - 1);
  std::string out;
  for (const Node* n : best) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&n->ss);
    out.append(reinterpret_cast<const char*>(n->id), 20);
    // Address and port are kept in network order and go out as they are. Reading them as IPv4 is
    // right because NewNode takes no other family.
    out.append(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    out.append(reinterpret_cast<const char*>(&sin->sin_port), 2);
  }
  return out;
}

// Answers find_node and get_peers. info_hash and token are null for find_node, which leaves the
// answer with nodes alone.
int DhtNode::SendNodesPeers(const struct sockaddr* sa, socklen_t salen, const std::string& tid,
                            const unsigned char* target, const unsigned char* info_hash,
                            const std::string* token) {
  std::string nodes = ClosestNodes(target);
  DHT_DEBUG("  (%d+%d nodes.)", static_cast<int>(nodes.size() / 26), 0);
  std::vector<std::string> values;
  bool with_values = false;
  if (info_hash != nullptr) {
    auto it = storage_.find(std::string(reinterpret_cast<const char*>(info_hash), 20));
    if (it != storage_.end() && !it->second.empty()) {
      with_values = true;
      int want_len = sa->sa_family == AF_INET6 ? 16 : 4;
      const auto& peers = it->second;
      // A random start lets a hash with more than 50 peers give out different ones each time. With
      // 60 peers and start 55 the loop takes 55 to 59 and then 0 to 44, which is 50.
      size_t start = rng_() % peers.size();
      size_t i = start;
      do {
        const Peer& p = peers[i];
        // Only peers of the asker's own family are listed: 4-byte addresses over IPv4 and 16-byte
        // ones over IPv6.
        if (p.len == want_len) {
          std::string v(reinterpret_cast<const char*>(p.ip), p.len);
          v.push_back(static_cast<char>(p.port >> 8));
          v.push_back(static_cast<char>(p.port & 0xFF));
          values.push_back(v);
        }
        i = (i + 1) % peers.size();
      } while (i != start && values.size() < kMaxValuesSent);
    }
  }
  std::string msg;
  if (writer_->NodesPeers(tid, nodes, std::string(), token != nullptr ? *token : std::string(),
                          with_values ? &values : nullptr, &msg) < 0)
    return -1;
  return Send(msg, sa, salen);
}

bool DhtNode::TakeFrom(RateBucket* bucket, int burst, int per_second) {
  if (bucket->tokens == 0) {
    int64_t now = Now();
    // The bucket refills only once it is empty, by the time since its last refill. At 5 per second
    // and a burst of 20, 3 seconds give 15 tokens and 10 seconds give 50, cut to 20. A clock that
    // ran backwards counts as no time.
    int64_t fill = per_second * std::max<int64_t>(0, now - bucket->time);
    bucket->tokens = static_cast<int>(std::min<int64_t>(burst, fill));
    bucket->time = now;
  }
  if (bucket->tokens == 0) return false;
  bucket->tokens--;
  return true;
}

// Pings, LAN messages and other queries have separate budgets, so a flood of one kind does not use
// up the others.
bool DhtNode::TakeRateToken(int kind) {
  switch (kind) {
    case DHT_PING:
      return TakeFrom(&ping_bucket_, kDhtPingBurst, kDhtPingPerSecond);
    case DHT_BROADCAST:
    case DHT_BROADCAST_REPLY:
      return TakeFrom(&lan_bucket_, kDhtLanBurst, kDhtLanPerSecond);
    default:
      return TakeFrom(&query_bucket_, kDhtQueryBurst, kDhtQueryPerSecond);
  }
}

bool DhtNode::TakeAddressToken(const struct sockaddr* from) {
  std::string key;
  if (from->sa_family == AF_INET) {
    // The key is the bare address without the port, so the ports of one host share a budget. IPv4
    // and IPv6 keys differ in length and cannot collide.
    key.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(from)->sin_addr),
               4);
  } else if (from->sa_family == AF_INET6) {
    key.assign(
        reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr), 16);
  } else {
    return false;
  }
  auto it = address_buckets_.find(key);
  if (it == address_buckets_.end()) {
    if (address_buckets_.size() >= kDhtAddressBudgets) {
      // Forget the senders that have had time to refill anyway.
      int64_t now = Now();
      for (auto i = address_buckets_.begin(); i != address_buckets_.end();) {
        if (now - i->second.time >= kDhtAddressBurst / kDhtAddressPerSecond)
          i = address_buckets_.erase(i);
        else
          ++i;
      }
      // Still full, so the new sender is refused. The map thus stays within kDhtAddressBudgets
      // whatever arrives.
      if (address_buckets_.size() >= kDhtAddressBudgets) return false;
    }
    it = address_buckets_.emplace(key, RateBucket{kDhtAddressBurst, Now()}).first;
  }
  return TakeFrom(&it->second, kDhtAddressBurst, kDhtAddressPerSecond);
}

// Handles at most one datagram and then runs the timers that are due; with a null buf it runs the
// timers alone. The byte at buf[buflen] is read, so it must exist and be NUL. A dropped datagram
// still returns 1; -1 means that the node is not running or the NUL is missing. tosleep may be
// null and otherwise receives seconds.
int DhtNode::Step(const unsigned char* buf, size_t buflen, const struct sockaddr* from,
                  socklen_t fromlen, int64_t* tosleep, DhtCallback callback, void* closure) {
  if (!started_) {
    errno = EINVAL;
    return -1;
  }
  int64_t now = Now();
  if (buf != nullptr && buflen > 0 && from != nullptr) {
    // The loop runs once; a break drops the datagram and goes straight on to the timers.
    do {
      if (IsMartian(from)) break;
      if (IsBlacklisted(from, fromlen)) {
        DHT_DEBUG("Received packet from blacklisted node.");
        break;
      }
      if (buf[buflen] != '\0') {
        DHT_DEBUG("Unterminated message.");
        errno = EINVAL;
        return -1;
      }
      DhtMessage m;
      int kind = ParseDhtMessage(buf, buflen, &m);
      if (kind == DHT_UNPARSEABLE || kind == DHT_ERROR || IsZeroId(m.id)) {
        DHT_DEBUG("Unparseable message: %s", DhtPrintable(buf, buflen).c_str());
        break;
      }
      if (IdEq(m.id, myid_)) {
        DHT_DEBUG("Received message from self.");
        break;
      }
      // Tested before the shared budget, so a sender over its own limit does not use up what
      // others need.
      if (!TakeAddressToken(from)) {
        DHT_DEBUG("Dropping message: its sender is over its budget.");
        break;
      }
      // Replies are left out of the shared budgets, since a burst of queries would otherwise
      // starve our own searches of their answers.
      if (kind != DHT_REPLY && !TakeRateToken(kind)) {
        DHT_DEBUG("Dropping request due to rate limiting.");
        break;
      }
      HandleMessage(kind, m, from, fromlen, callback, closure);
    } while (false);
  }

  // Read again because handling the message and its callbacks may have taken a while.
  now = Now();
  if (now >= rotate_secrets_time_) RotateSecrets();
  if (now >= expire_stuff_time_) {
    ExpireBuckets();
    ExpireStorage();
    ExpireSearches();
    expire_stuff_time_ = now + 120 + rng_() % 240;
  }
  if (search_time_ > 0 && now >= search_time_) {
    // Goes by index and asks for the size each time, because a callback from SearchStep may call
    // Search and grow the list.
    for (size_t i = 0; i < searches_.size(); i++) {
      if (!searches_[i].done && searches_[i].step_time + 5 <= now)
        SearchStep(&searches_[i], callback, closure);
    }
    search_time_ = 0;
    for (const SearchState& sr : searches_) {
      if (sr.done) continue;
      // Wakes 15 to 24 seconds after a search's last step, and the earliest of these times wins.
      // Finished searches are left out, so search_time_ stays 0 when none is active.
      int64_t tm = sr.step_time + 15 + rng_() % 10;
      if (search_time_ == 0 || tm < search_time_) search_time_ = tm;
    }
  }
  if (now >= confirm_nodes_time_) {
    bool soon = BucketMaintenance();
    if (!soon && mybucket_grow_time_ >= now - 150) soon = NeighbourhoodMaintenance();
    // The next round comes in 5 to 24 seconds after a round that found work, and in 60 to 179
    // seconds after a quiet one.
    confirm_nodes_time_ = now + (soon ? 5 + rng_() % 20 : 60 + rng_() % 120);
  }
  if (tosleep != nullptr) {
    // The sleep ends at the next maintenance or search step, whichever is first. Secret rotation
    // and expiry do not shorten it; they run in the first Step after they fall due.
    int64_t t = confirm_nodes_time_ >= now ? confirm_nodes_time_ - now : 0;
    if (search_time_ > 0) {
      if (search_time_ <= now)
        t = 0;
      else if (t > search_time_ - now)
        t = search_time_ - now;
    }
    *tosleep = t;
  }
  return 1;
}

void DhtNode::HandleMessage(int kind, const DhtMessage& m, const struct sockaddr* from,
                            socklen_t fromlen, DhtCallback callback, void* closure) {
  static const unsigned char kZero[20] = {};
  std::string msg;
  switch (kind) {
    case DHT_REPLY: {
      // Our requests carry at least four bytes of transaction id, so a shorter one was cut by the
      // other side and could not be matched with anything.
      if (m.tid.size() < 4) {
        DHT_DEBUG("Broken node truncates transaction ids: %s", DhtPrintable(
            reinterpret_cast<const unsigned char*>(m.tid.data()), m.tid.size()).c_str());
        Blacklist(from, fromlen);
        return;
      }
      uint16_t ttid = 0;
      if (TidMatch(m.tid, "pn", nullptr)) {
        DHT_DEBUG("Pong!");
        NewNode(m.id, from, fromlen, 2);
      } else if (TidMatch(m.tid, "fn", nullptr) || TidMatch(m.tid, "gp", nullptr)) {
        bool gp = false;
        SearchState* sr = nullptr;
        if (TidMatch(m.tid, "gp", &ttid)) {
          gp = true;
          sr = FindSearch(ttid, from->sa_family);
          // Only the node asked, at the address asked, with the nonce it
          // was sent, may answer for the search.
          if (AskedNode(sr, from, fromlen, m.tid.substr(4)) == nullptr) {
            DHT_DEBUG("Reply to get_peers from a node that was not asked.");
            return;
          }
        }
        DHT_DEBUG("Nodes found (%d+%d)%s!", static_cast<int>(m.nodes.size() / 26),
                  static_cast<int>(m.nodes6.size() / 38), gp ? " for get_peers" : "");
        // Entries are 26 bytes for IPv4 and 38 for IPv6. Any remainder means a broken list, and
        // the sender is blacklisted before a single entry is taken from it.
        if (m.nodes.size() % 26 != 0 || m.nodes6.size() % 38 != 0) {
          DHT_DEBUG("Unexpected length for node info!");
          Blacklist(from, fromlen);
          return;
        }
        if (gp && sr == nullptr) {
          DHT_DEBUG("Unknown search!");
          NewNode(m.id, from, fromlen, 1);
          return;
        }
        NewNode(m.id, from, fromlen, 2);
        for (size_t i = 0; i + 26 <= m.nodes.size(); i += 26) {
          const unsigned char* ni = reinterpret_cast<const unsigned char*>(m.nodes.data()) + i;
          if (IdEq(ni, myid_)) continue;
          struct sockaddr_in sin;
          std::memset(&sin, 0, sizeof(sin));
          sin.sin_family = AF_INET;
          std::memcpy(&sin.sin_addr, ni + 20, 4);
          std::memcpy(&sin.sin_port, ni + 24, 2);
          // Known from another node's word only, hence confirm 0. The address and port bytes are
          // in network order already.
          NewNode(ni, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin), 0);
          if (sr != nullptr && sr->af == AF_INET)
            InsertSearchNode(ni, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin), sr, false,
                             nullptr);
        }
        if (sr != nullptr) {
          // The walk goes on at once with another query instead of waiting for the next timer.
          SearchSendGetPeers(sr, nullptr);
          // Marks the sender as having replied and keeps its token for the later announce. This
          // also closes the open query, so the same reply is not taken twice.
          InsertSearchNode(m.id, from, fromlen, sr, true, &m.token);
          if (!m.values.empty() || !m.values6.empty()) {
            DHT_DEBUG("Got values (%d+%d)!", static_cast<int>(m.values.size() / 6),
                      static_cast<int>(m.values6.size() / 18));
            // A copy, because the first callback may change the searches and the second still
            // needs the id.
            unsigned char id[20];
            std::memcpy(id, sr->id, 20);
            // Addresses nobody outside a private network can reach are the
            // sender's to claim only; and one reply names a bounded number.
            std::string values;
            const auto* sender = reinterpret_cast<const sockaddr_in*>(from);
            for (size_t i = 0; i + 6 <= m.values.size() && values.size() < 6 * kDhtMaxValuesTaken;
                 i += 6) {
              const unsigned char* v = reinterpret_cast<const unsigned char*>(m.values.data()) + i;
              if (IsUnroutable(v) && std::memcmp(v, &sender->sin_addr, 4) != 0) continue;
              values.append(reinterpret_cast<const char*>(v), 6);
            }
            if (callback != nullptr) {
              if (!values.empty())
                callback(closure, DHT_EVENT_VALUES, id, values.data(), values.size());
              if (!m.values6.empty())
                callback(closure, DHT_EVENT_VALUES6, id, m.values6.data(), m.values6.size());
            }
          }
        }
      } else if (TidMatch(m.tid, "ap", &ttid)) {
        DHT_DEBUG("Got reply to announce_peer.");
        SearchState* sr = FindSearch(ttid, from->sa_family);
        if (sr == nullptr) {
          DHT_DEBUG("Unknown search!");
          NewNode(m.id, from, fromlen, 1);
          return;
        }
        SearchNode* asked = AskedNode(sr, from, fromlen, m.tid.substr(4));
        if (asked == nullptr) {
          DHT_DEBUG("Reply to announce_peer from a node that was not asked.");
          return;
        }
        // Changes the routing table and not the searches, so asked still points to the right node
        // below.
        NewNode(m.id, from, fromlen, 2);
        asked->request_time = 0;
        asked->reply_time = Now();
        // SearchStep waits for this mark on the closest nodes before it reports the search as
        // done.
        asked->acked = true;
        asked->pinged = 0;
        SearchSendGetPeers(sr, nullptr);
      } else {
        DHT_DEBUG("Unexpected reply");
      }
      return;
    }
    case DHT_PING:
      DHT_DEBUG("Ping (%d)!", static_cast<int>(m.tid.size()));
      // confirm 1: the node has sent us something but has not yet answered a query of ours, so it
      // does not count as good.
      NewNode(m.id, from, fromlen, 1);
      DHT_DEBUG("Sending pong.");
      if (writer_->Pong(m.tid, &msg) == 0) Send(msg, from, fromlen);
      return;
    case DHT_FIND_NODE:
      DHT_DEBUG("Find node!");
      NewNode(m.id, from, fromlen, 1);
      SendNodesPeers(from, fromlen, m.tid, m.target, nullptr, nullptr);
      return;
    case DHT_GET_PEERS: {
      DHT_DEBUG("Get_peers!");
      NewNode(m.id, from, fromlen, 1);
      if (IdEq(m.info_hash, kZero)) {
        DHT_DEBUG("Eek!  Got get_peers with no info_hash.");
        if (writer_->Error(m.tid, kDhtErrorCode, kDhtErrGetPeersNoHash, &msg) == 0)
          Send(msg, from, fromlen);
        return;
      }
      // The asker has to send this token back in its announce_peer, from the same address and
      // port, for TokenMatch to accept it.
      std::string token = Token(from, false);
      SendNodesPeers(from, fromlen, m.tid, m.info_hash, m.info_hash, &token);
      return;
    }
    case DHT_ANNOUNCE_PEER: {
      DHT_DEBUG("Announce peer!");
      NewNode(m.id, from, fromlen, 1);
      const char* error = nullptr;
      if (IdEq(m.info_hash, kZero)) {
        error = kDhtErrAnnounceNoHash;
      } else if (!TokenMatch(m.token, from)) {
        DHT_DEBUG("Incorrect token for announce_peer.");
        error = kDhtErrAnnounceWrongToken;
      } else if (m.port == 0) {
        DHT_DEBUG("Announce_peer with forbidden port %d.", m.port);
        error = kDhtErrAnnounceBadPort;
      }
      if (error != nullptr) {
        if (writer_->Error(m.tid, kDhtErrorCode, error, &msg) == 0) Send(msg, from, fromlen);
        return;
      }
      uint16_t port = static_cast<uint16_t>(m.port);
      if (from->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(from);
        // Stores the address the datagram came from, with the port named in the message and not
        // the source port.
        StorePeer(m.info_hash, reinterpret_cast<const unsigned char*>(&sin->sin_addr), 4, port);
        size_t taken = 0;
        for (size_t i = 0; i + 4 <= m.hostaddrs.size() && taken < kDhtMaxHostaddrsTaken; i += 4) {
          struct sockaddr_in a;
          std::memset(&a, 0, sizeof(a));
          a.sin_family = AF_INET;
          // Needed for the martian test below, which refuses port 0. StorePeer takes the port in
          // host order, so it gets the unconverted value.
          a.sin_port = htons(port);
          std::memcpy(&a.sin_addr, m.hostaddrs.data() + i, 4);
          // A private or otherwise unroutable address is only the sender's
          // to claim (and that one is stored already).
          if (IsMartian(reinterpret_cast<const sockaddr*>(&a)) ||
              IsUnroutable(reinterpret_cast<const unsigned char*>(&a.sin_addr)))
            continue;
          StorePeer(m.info_hash, reinterpret_cast<const unsigned char*>(&a.sin_addr), 4, port);
          // Only accepted addresses count towards kDhtMaxHostaddrsTaken; skipped ones do not use
          // up the allowance.
          taken++;
        }
      } else if (from->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(from);
        StorePeer(m.info_hash, reinterpret_cast<const unsigned char*>(&sin6->sin6_addr), 16, port);
      }
      DHT_DEBUG("Sending peer announced.");
      // A pong doubles as the acknowledgement: it repeats the transaction id, and the announcer
      // knows it by the "ap" prefix.
      if (writer_->Pong(m.tid, &msg) == 0) Send(msg, from, fromlen);
      return;
    }
    case DHT_BROADCAST:
    case DHT_BROADCAST_REPLY: {
      DHT_DEBUG("%s", kind == DHT_BROADCAST ? "Broadcast!" : "Broadcast_reply!");
      if (callback == nullptr) return;
      unsigned char hash[20];
      std::memcpy(hash, m.info_hash, 20);
      // The data here is the sender's socket address, which a listener needs to send a reply. The
      // peer event follows in either case, so a broadcast with a callback reports the sender as a
      // peer too.
      if (kind == DHT_BROADCAST) callback(closure, DHT_EVENT_BROADCAST, hash, from, fromlen);
      unsigned char value[18];
      uint16_t port = static_cast<uint16_t>(m.port);
      if (from->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(from);
        std::memcpy(value, &sin->sin_addr, 4);
        // LAN ports arrive swapped, so low byte first restores network order: 14117 is 0x3725,
        // written as 25 37, which reads as 0x2537, port 9527. Using the high byte first here would
        // report the swapped port.
        value[4] = static_cast<unsigned char>(port & 0xFF);
        value[5] = static_cast<unsigned char>(port >> 8);
        callback(closure, DHT_EVENT_LAN_PEER, hash, value, 6);
      } else if (from->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(from);
        std::memcpy(value, &sin6->sin6_addr, 16);
        value[16] = static_cast<unsigned char>(port & 0xFF);
        value[17] = static_cast<unsigned char>(port >> 8);
        callback(closure, DHT_EVENT_LAN_PEER6, hash, value, 18);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace yt
