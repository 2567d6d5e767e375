// The DHT node: a Kademlia node of the mainline DHT with this system's
// additions (announcements carry the device's own addresses, and the LAN
// messages "broadcast" and "broadcast_repley" are handed to the owner).
//
// The node owns no thread and no timer. Its owner hands it every datagram
// received on the discover port and calls Step again when the delay it
// returned has passed, all on one thread. It runs with an IPv4 socket only:
// there is no IPv6 routing table, IPv6 searches are refused, and IPv6 peers
// reach the owner only as values in replies.
//
// Diagnostics go to the debug stream (OsDebugPrint), which is silent unless
// the environment asks for it.
#ifndef YT_KERNEL_DISCOVER_DHT_NODE_H_
#define YT_KERNEL_DISCOVER_DHT_NODE_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/discover/dht_message.h"

namespace yt {

// Callback events.
enum DhtEvent : int {
  DHT_EVENT_VALUES = 1,          // IPv4 values of a search (6 bytes each)
  DHT_EVENT_VALUES6 = 2,         // IPv6 values of a search (18 bytes each)
  DHT_EVENT_SEARCH_DONE = 3,     // an IPv4 search is done
  DHT_EVENT_SEARCH_DONE6 = 4,    // an IPv6 search is done
  DHT_EVENT_LAN_PEER = 5,        // broadcast or reply from an IPv4 sender: one 6-byte value
  DHT_EVENT_LAN_PEER6 = 6,       // the same from an IPv6 sender: one 18-byte value
  DHT_EVENT_BROADCAST = 7,       // a "broadcast" arrived: data is the sender's sockaddr
};

// closure, event, 20-byte id (the search target or the message's info hash),
// data and its length.
typedef void (*DhtCallback)(void* closure, int event, const unsigned char* info_hash,
                            const void* data, size_t data_len);

// Local limits, lower than the protocol allows so that no peer can make the
// node hold much memory.
constexpr size_t kDhtMaxStoredHashes = 1024;
constexpr size_t kDhtMaxPeersPerHash = 256;
// Addresses taken from one announcement's "hostaddrs".
constexpr size_t kDhtMaxHostaddrsTaken = 8;
constexpr size_t kDhtMaxSearches = 1024;
constexpr size_t kDhtSearchNodes = 14;
// Values taken from one "get_peers" reply.
constexpr size_t kDhtMaxValuesTaken = 50;
// Rate budgets: each is a bucket of at most Burst messages refilled at
// PerSecond. DHT queries, pings and the LAN messages have budgets of their
// own, so a flood of one kind does not starve the others, and every sender
// address has one more that all its messages (replies too) draw on.
constexpr int kDhtQueryBurst = 400;
constexpr int kDhtQueryPerSecond = 100;
constexpr int kDhtPingBurst = 200;
constexpr int kDhtPingPerSecond = 50;
constexpr int kDhtLanBurst = 200;
constexpr int kDhtLanPerSecond = 50;
constexpr int kDhtAddressBurst = 100;
constexpr int kDhtAddressPerSecond = 20;
// Sender addresses whose budgets are remembered at once.
constexpr size_t kDhtAddressBudgets = 4096;
constexpr size_t kDhtBucketSize = 8;

class DhtNode {
 public:
  DhtNode();
  ~DhtNode();
  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  // Seconds since 1970; the system clock unless replaced (tests).
  void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // Accept peers on 127/8. Off by default: loopback senders cannot be peers.
  void SetAllowLoopback(bool allow) { allow_loopback_ = allow; }
  // Replaces sending on the socket (tests): every datagram the node would
  // send goes to the hook, whose result stands for sendto's.
  using SendHook = std::function<int(const std::string& msg, const struct sockaddr* to,
                                     socklen_t tolen)>;
  void SetSendHook(SendHook hook) { send_hook_ = std::move(hook); }

  // 1, or -1 with errno: EBUSY when started, or the failure of making the
  // socket non-blocking or drawing the secret. s6 must be -1 (IPv4 only).
  int Init(int s4, int s6, const unsigned char id[kDhtIdLen], const unsigned char* version);
  // 1; -1 with EINVAL when not started.
  int Stop();
  // 0, or -1 when a socket cannot be made non-blocking (sockets unchanged).
  int ResetSocket(int s4, int s6);
  // 1 when the search runs; -1 with EAFNOSUPPORT (no table of that family)
  // or ENOSPC (no slot).
  int Search(const unsigned char id[kDhtIdLen], int port, int af, const unsigned char* hostaddrs,
             size_t hostaddrs_len, DhtCallback callback, void* closure);
  int SendPing(const struct sockaddr* sa, socklen_t salen);
  // buf[buflen] must be a NUL byte (else -1 with EINVAL); buf may be null
  // for a call without datagram. *tosleep gets the seconds until the next
  // call. 1.
  int Step(const unsigned char* buf, size_t buflen, const struct sockaddr* from, socklen_t fromlen,
           int64_t* tosleep, DhtCallback callback, void* closure);
  // On the given socket; the result of sendto, or -1 with ENOSPC.
  int SendBroadcast(const unsigned char info_hash[kDhtIdLen], int port, const struct sockaddr* sa,
                    socklen_t salen, int s);
  // On the node's own socket.
  int SendBroadcastReply(const unsigned char info_hash[kDhtIdLen], int port,
                         const struct sockaddr* sa, socklen_t salen);

  bool IsStarted() const { return started_; }

  // Inspection, for tests and diagnostics.
  int BucketCount() const { return static_cast<int>(buckets_.size()); }
  // Nodes in the table; *good gets the good ones, *cached the buckets with
  // a cached candidate.
  int NodeCount(int* good, int* cached) const;
  bool HasNode(const unsigned char id[kDhtIdLen]) const;
  size_t StoredPeerCount(const unsigned char info_hash[kDhtIdLen]) const;
  size_t StoredHashCount() const { return storage_.size(); }
  // The stored peers of a hash as compact values (address, port).
  std::vector<std::string> StoredPeers(const unsigned char info_hash[kDhtIdLen]) const;
  bool IsBlacklisted(const struct sockaddr* sa, socklen_t salen) const;
  // A token for the given querier with the current secret (tests).
  std::string MakeToken(const struct sockaddr* sa, bool old) const;
  // Rotates the secrets at once (tests).
  void RotateSecrets();

 private:
  struct Node {
    unsigned char id[kDhtIdLen];
    struct sockaddr_storage ss;
    socklen_t sslen = 0;
    int64_t time = 0;
    int64_t reply_time = 0;
    int64_t pinged_time = 0;
    int pinged = 0;
  };
  struct Bucket {
    unsigned char first[kDhtIdLen];
    int64_t time = 0;
    std::vector<Node> nodes;
    struct sockaddr_storage cached;
    socklen_t cachedlen = 0;
  };
  struct SearchNode {
    unsigned char id[kDhtIdLen];
    struct sockaddr_storage ss;
    socklen_t sslen = 0;
    int64_t request_time = 0;
    int64_t reply_time = 0;
    int pinged = 0;
    std::string token;
    // The random part of the transaction id of the last query sent to it;
    // a reply must carry it back.
    std::string nonce;
    bool replied = false;
    bool acked = false;
  };
  struct SearchState {
    uint16_t tid = 0;
    int af = AF_INET;
    int64_t step_time = 0;
    unsigned char id[kDhtIdLen];
    int port = 0;
    std::string hostaddrs;
    bool done = false;
    std::vector<SearchNode> nodes;
  };
  struct Peer {
    int64_t time = 0;
    unsigned char ip[16];
    int len = 0;
    uint16_t port = 0;
  };

  int64_t Now() const;
  void HandleMessage(int kind, const DhtMessage& m, const struct sockaddr* from, socklen_t fromlen,
                     DhtCallback callback, void* closure);
  bool NodeIsGood(const Node& n) const;
  bool IsMartian(const struct sockaddr* sa) const;
  // An IPv4 address that must not be handed to others as a peer unless it
  // is the sender's own: martian, private, shared, link-local or loopback.
  bool IsUnroutable(const unsigned char* ip4) const;
  // The search node of sr that was asked from this address with this nonce.
  SearchNode* AskedNode(SearchState* sr, const struct sockaddr* from, socklen_t fromlen,
                        const std::string& nonce);
  std::string NewNonce();
  struct RateBucket {
    int tokens = 0;
    int64_t time = 0;
  };
  // One message from the bucket; refills by elapsed seconds first.
  bool TakeFrom(RateBucket* bucket, int burst, int per_second);
  bool TakeAddressToken(const struct sockaddr* from);
  int FindBucket(const unsigned char* id) const;
  Node* FindNode(const unsigned char* id);
  bool InBucket(const unsigned char* id, int b) const;
  void PingedNode(const unsigned char* id);
  void Pinged(Node* n, int b);
  void SendCachedPing(int b);
  void Blacklist(const struct sockaddr* sa, socklen_t salen);
  bool SplitBucket(int b);
  void NewNode(const unsigned char* id, const struct sockaddr* sa, socklen_t salen, int confirm);
  void ExpireBuckets();
  bool BucketMaintenance();
  bool NeighbourhoodMaintenance();
  bool SendFindNodeToBucketNode(int b, const unsigned char* target, const char* what);
  int RandomBucketNode(int b, Node** out);

  SearchState* FindSearch(uint16_t tid, int af);
  SearchNode* InsertSearchNode(const unsigned char* id, const struct sockaddr* sa, socklen_t salen,
                               SearchState* sr, bool replied, const std::string* token);
  int SearchSendGetPeers(SearchState* sr, SearchNode* n);
  void SearchStep(SearchState* sr, DhtCallback callback, void* closure);
  void ExpireSearches();

  void StorePeer(const unsigned char* hash, const unsigned char* ip, int len, uint16_t port);
  void ExpireStorage();
  bool TokenMatch(const std::string& token, const struct sockaddr* sa) const;
  std::string Token(const struct sockaddr* sa, bool old) const;

  int Send(const std::string& msg, const struct sockaddr* sa, socklen_t salen);
  int SendNodesPeers(const struct sockaddr* sa, socklen_t salen, const std::string& tid,
                     const unsigned char* target, const unsigned char* info_hash,
                     const std::string* token);
  std::string ClosestNodes(const unsigned char* target) const;
  bool TakeRateToken(int kind);

  bool started_ = false;
  bool allow_loopback_ = false;
  std::function<int64_t()> clock_;
  int s4_ = -1;
  unsigned char myid_[kDhtIdLen];
  std::unique_ptr<DhtMessageWriter> writer_;
  std::vector<Bucket> buckets_;
  std::vector<SearchState> searches_;
  uint16_t search_id_ = 0;
  int64_t search_time_ = 0;
  std::map<std::string, std::vector<Peer>> storage_;
  struct sockaddr_storage blacklist_[10];
  socklen_t blacklist_len_[10];
  int next_blacklisted_ = 0;
  std::mt19937 rng_;
  unsigned char secret_[8];
  unsigned char oldsecret_[8];
  int64_t rotate_secrets_time_ = 0;
  int64_t expire_stuff_time_ = 0;
  int64_t confirm_nodes_time_ = 0;
  int64_t mybucket_grow_time_ = 0;
  RateBucket query_bucket_;
  RateBucket ping_bucket_;
  RateBucket lan_bucket_;
  std::unordered_map<std::string, RateBucket> address_buckets_;
  SendHook send_hook_;
};

// MD5 over the three buffers in order; min(outlen, 16) digest bytes go to
// out and any rest is zero-filled.
void dht_token_digest(unsigned char* out, size_t outlen, const void* a, size_t alen,
                      const void* b, size_t blen, const void* c, size_t clen);
// Fills buf from the cryptographic generator: count, or -1.
int dht_fill_random(void* buf, size_t count);

// The process-wide node of the discovery service.
DhtNode* GetDhtNode();

}  // namespace yt

#endif  // YT_KERNEL_DISCOVER_DHT_NODE_H_
