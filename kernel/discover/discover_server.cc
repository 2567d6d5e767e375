/*
 * Finds other devices by info hash, with DHT searches and LAN broadcasts over one UDP socket, and
 * asks newly found peers of its own hashes for device information. Initialize binds the socket and
 * must come before Startup, which arms the timers and the read event; Shutdown stops these and
 * CleanUp releases socket and data source. OnReadEvent feeds datagrams to the DHT node, which
 * reports through OnDhtEvent, and Record files the peers in memory and in the database. The tables
 * have no lock, so calls such as ErasePeer and SetForeground pass their work to the event loop.
 */
#include "kernel/discover/discover_server.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_resolver.h"
#include "kernel/discover/dht_node.h"
#include "kernel/discover/super_nodes.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/proto/wire.h"
#include "kernel/rows/account_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/message/message.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {

// Key for LAN peers whose info hash is not one of ours. Its 8 characters give 16 hex digits, so it
// cannot collide with the 40 digits of a real hash, and DoErase cannot reach it because
// DecodeHashHex wants exactly 40.
const char kStrangerKey[] = "STRANGER";

namespace {

constexpr int kAnnounceMs = 18000;
constexpr int kBroadcastMs = 10000;
// The sweep runs every 360 seconds and removes peers not heard from for more than 360 seconds. A
// peer last heard just after one sweep therefore survives the next and goes with the one after, so
// it can stay for nearly 12 minutes.
constexpr int kExpireMs = 360000;
constexpr int64_t kPeerExpireSeconds = 360;
constexpr size_t kMaxDatagram = 2048;

// Posts 354 on a PUSH socket of its own to the router's inner fronter.
class PushRequestSink : public IDeviceInfoRequestSink {
 public:
  PushRequestSink() {
    // Without a context the sink still exists but has no socket, and Post then drops its requests
    // silently after this one log line.
    if (GetZmqContext() == nullptr) {
      YT_LOGE("no messaging context; device-information requests are not sent");
      return;
    }
    socket_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUSH, 0));
    socket_->Connect("inproc://inner_pull_fronter");
  }
  void Post(const MsgIssueDeviceInfoRequest& request) override {
    if (socket_ == nullptr) return;
    MsgHead head;
    head.set_version(kMsgVersion);
    head.set_code(MC_ISSUE_DEVICE_INFO_REQUEST);
    head.set_level(EL_NONE);
    head.set_uuid(Config::GetDeviceUuid());
    ZmqMsg head_frame(head);
    ZmqMsg body_frame(request);
    // ZMQ_SNDMORE ties head and body into one message. ZMQ_DONTWAIT keeps a full queue from
    // blocking the event loop; the request is then lost and only logged.
    if (head_frame.SendTo(socket_.get(), ZMQ_SNDMORE | ZMQ_DONTWAIT) != ERR_SUCCESS ||
        body_frame.SendTo(socket_.get(), ZMQ_DONTWAIT) != ERR_SUCCESS)
      YT_LOGE("posting a device-information request failed");
  }

 private:
  std::unique_ptr<ZmqSocket> socket_;
};

bool IsMulticast(const std::string& group) {
  struct in_addr a;
  if (inet_pton(AF_INET, group.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 28) == 14;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  HexEncode('x', bytes, &out);
  return out;
}

// Turns exactly 40 hex digits into the 20 raw bytes used as key of peers_. Length and digits are
// checked first, so malformed text from a request ends here. The cast matters because isxdigit is
// undefined for negative char values.
bool DecodeHashHex(const std::string& hex, std::string* out) {
  if (hex.size() != 40) return false;
  for (char c : hex)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  out->clear();
  return HexDecode(hex, out) == 20;
}

}  // namespace

// One periodic job on the loop: runs, then re-arms itself.
class DiscoverServer::Job : public ITimerEventDelegate {
 public:
  Job(DiscoverServer* server, void (DiscoverServer::*run)(), int period_ms)
      : server_(server), run_(run), period_ms_(period_ms), timer_(this, false) {}
  void Start(ILibEventBase* base) {
    base_ = base;
    // A delay of 0 makes the first run happen as soon as the loop turns, not one period later.
    timer_.Add(base, 0);
  }
  // The timer is armed again after the job has returned, so the period counts from the end of one
  // run to the start of the next and a slow job cannot overlap itself.
  void OnTimer(TimerEvent*) override {
    (server_->*run_)();
    timer_.Add(base_, period_ms_);
  }

 private:
  DiscoverServer* server_;
  void (DiscoverServer::*run_)();
  int period_ms_;
  ILibEventBase* base_ = nullptr;
  TimerEvent timer_;
};

DiscoverServer* GetDiscoverServer() {
  static DiscoverServer server;
  return &server;
}

DiscoverServer::DiscoverServer(IDiscoverDataSource* source)
    : source_(source), owns_source_(false) {}

DiscoverServer::~DiscoverServer() {
  // The read event refers to the socket and to this object, and the jobs hold a plain pointer back
  // to the server, so both go before the members they use.
  DropRead();
  jobs_.clear();
  if (owns_source_) delete source_;
}

int64_t DiscoverServer::Now() const { return clock_ ? clock_() : OsTimeInS(); }

// Opens a non-blocking socket on the port and hands it over through out. On an error out and
// bound_port_ stay unchanged, so a caller can keep using its old socket. Failing to join the
// multicast group is no error: the DHT part works without it.
err_t DiscoverServer::BindPort(int32_t port, std::unique_ptr<OsUdpSocket>* out) {
  std::string uri;
  StringFormat(&uri, "udp://*:%d", port);
  std::unique_ptr<OsUdpSocket> s(new OsUdpSocket(uri));
  int rc = s->Bind();
  if (rc == kOsAddrInUse) {
    YT_LOGE("port(%d) has been used", port);
    return ERR_ADDRESS_IN_USE;
  }
  if (rc != 0) {
    YT_LOGE("new_socket_.Bind(%s) fail", uri.c_str());
    return ERR_OS_SOCKET;
  }
  if (evutil_make_socket_nonblocking(s->fd()) != 0)
    YT_LOGW("evutil_make_socket_nonblocking fail");
  if (IsMulticast(options_.broadcast_group)) {
    // One membership per local address, so every LAN hears us. A failed
    // join (an offline machine has no route) costs the LAN only.
    std::vector<sockaddr_in> v4;
    std::vector<sockaddr_in6> v6;
    OsGetIpAddresses(&v4, &v6);
    int joined = 0;
    for (const sockaddr_in& a : v4)
      joined += s->JoinMulticastGroup(options_.broadcast_group, a.sin_addr) == 0;
    // When no single address could join, one more try leaves the choice of interface to the
    // system.
    if (joined == 0 && s->JoinMulticastGroup(options_.broadcast_group) != 0)
      YT_LOGW("Enable udp broadcast fail");
  }
  *out = std::move(s);
  bound_port_ = port;
  return ERR_SUCCESS;
}

// Fills in defaults for a sink, source or node that was not set beforehand, and then binds the
// port. The clock is passed on to the node so that both reckon with the same time.
err_t DiscoverServer::Initialize(int32_t route_port) {
  if (sink_ == nullptr) {
    push_sink_.reset(new PushRequestSink());
    sink_ = push_sink_.get();
  }
  if (source_ == nullptr) {
    source_ = new DiscoverDataSource();
    owns_source_ = true;
  }
  if (node_ == nullptr) node_ = GetDhtNode();
  node_->SetAllowLoopback(options_.allow_loopback_peers);
  if (clock_) node_->SetClock(clock_);
  route_port_ = route_port;
  err_t rc = BindPort(source_->GetDiscoverPort(), &socket_);
  if (rc != ERR_SUCCESS) return rc;
  std::vector<std::string> urls;
  source_->GetSuperNodeUrls(&urls);
  // Made without a loop for now; Startup replaces it by one that has the loop.
  bootstrap_.reset(new SuperNode(urls, node_, nullptr));
  return ERR_SUCCESS;
}

int DiscoverServer::Startup(ILibEventBase* base) {
  base_ = base;
  std::string id;
  source_->GetDhtId(&id);
  // The node needs an id of exactly kDhtIdLen bytes. The length is tested first because Init gets
  // a bare pointer and could not notice a shorter string.
  if (id.size() != kDhtIdLen ||
      node_->Init(socket_ != nullptr ? socket_->fd() : -1, -1,
                  reinterpret_cast<const unsigned char*>(id.data()), kDhtVersionTag) < 0) {
    YT_LOGE("dht_init() fail.");
    return ERR_GENERAL;
  }
  // The super nodes need the loop this server runs on.
  std::vector<std::string> urls;
  source_->GetSuperNodeUrls(&urls);
  bootstrap_.reset(new SuperNode(urls, node_, base));
  bootstrap_->ResolveNext();
  jobs_.clear();
  jobs_.emplace_back(new Job(this, &DiscoverServer::Announce, kAnnounceMs));
  jobs_.emplace_back(new Job(this, &DiscoverServer::Broadcast, kBroadcastMs));
  jobs_.emplace_back(new Job(this, &DiscoverServer::Expire, kExpireMs));
  for (auto& job : jobs_) job->Start(base);
  std::mt19937 rng(static_cast<uint32_t>(OsTimeInS()));
  // The first wake-up comes after a random 0 to 999999 microseconds, which keeps tv_usec below one
  // second as a timeval requires.
  ArmRead(0, rng() % 1000000);
  return 0;
}

int DiscoverServer::Shutdown(ILibEventBase* base) {
  (void)base;
  // Stops what Startup began but leaves socket_, source_ and the sink alone; those belong to
  // Initialize and are released by CleanUp.
  DropRead();
  jobs_.clear();
  bootstrap_.reset();
  if (node_ != nullptr && node_->IsStarted()) node_->Stop();
  peers_.clear();
  announce_marks_.clear();
  announce_said_.clear();
  return 0;
}

err_t DiscoverServer::CleanUp() {
  DropRead();
  bootstrap_.reset();
  if (socket_ != nullptr) {
    socket_->Shutdown("rw");
    socket_.reset();
  }
  if (owns_source_) {
    delete source_;
    source_ = nullptr;
    owns_source_ = false;
  }
  // sink_ may point to the object owned by push_sink_, so both are cleared together and no
  // dangling pointer is left for RequestDeviceInfo.
  push_sink_.reset();
  sink_ = nullptr;
  return ERR_SUCCESS;
}

// Arms a one-shot event that fires on a datagram or after the given time, whichever comes first.
// It replaces an earlier event, so at most one is pending. Without a socket, as in the background,
// nothing is armed.
void DiscoverServer::ArmRead(int64_t seconds, int64_t micros) {
  DropRead();
  if (socket_ == nullptr || base_ == nullptr || base_->GetEventBase() == nullptr) return;
  // EV_PERSIST is left out, so OnReadEvent has to call ArmRead again each time or the node would
  // get no more turns.
  read_event_ = event_new(base_->GetEventBase(), socket_->fd(), EV_READ,
                          &DiscoverServer::OnReadEvent, this);
  if (read_event_ == nullptr) {
    YT_LOGE("cannot make the discover read event");
    return;
  }
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(micros);
  event_add(read_event_, &tv);
}

void DiscoverServer::DropRead() {
  if (read_event_ != nullptr) {
    event_free(read_event_);
    read_event_ = nullptr;
  }
}

void DiscoverServer::OnReadEvent(int fd, short flags, void* arg) {
  (void)fd;
  DiscoverServer* self = static_cast<DiscoverServer*>(arg);
  // Step overwrites this with the seconds until the node wants its next turn. The 1 remains when
  // Step is not reached, for example after a failed receive or an oversized datagram.
  int64_t sleep = 1;
  if ((flags & EV_READ) != 0 && self->socket_ != nullptr) {
    std::string data, from;
    int n = self->socket_->RecvFrom(&data, 0, &from);
    if (n < 0) {
      YT_LOGW("udp_socket_ receive message failed.");
    } else if (n > 0 && data.size() <= kMaxDatagram) {
      std::vector<unsigned char> buf(data.begin(), data.end());
      // The DHT parser expects a zero byte after the data. It is not part of the length passed on,
      // which remains data.size().
      buf.push_back(0);
      struct sockaddr_storage ss;
      std::memset(&ss, 0, sizeof(ss));
      std::memcpy(&ss, from.data(), std::min(from.size(), sizeof(ss)));
      self->node_->Step(buf.data(), data.size(), reinterpret_cast<sockaddr*>(&ss),
                        static_cast<socklen_t>(from.size()), &sleep, &DiscoverServer::OnDhtEvent,
                        self);
    }
  } else {
    // The timeout ran out with no datagram: the node still gets its turn for periodic work such as
    // continuing searches.
    self->node_->Step(nullptr, 0, nullptr, 0, &sleep, &DiscoverServer::OnDhtEvent, self);
  }
  self->ArmRead(sleep, 0);
}

// Starts one search per info hash and announces our route port with it. announce_marks_ holds 1
// while a search is under way, and the search-done event sets it back to 0, so the 18 second timer
// does not start a second search for the same hash.
void DiscoverServer::Announce() {
  if (!node_->IsStarted()) return;
  std::vector<sockaddr_in> v4;
  std::vector<sockaddr_in6> v6;
  OsGetIpAddresses(&v4, &v6);
  std::string addrs;
  // Packs the local IPv4 addresses as raw 4 byte groups in network order; two addresses make 8
  // bytes.
  for (const sockaddr_in& a : v4) addrs.append(reinterpret_cast<const char*>(&a.sin_addr), 4);
  std::vector<std::string> hashes;
  source_->GetInfoHashes(&hashes);
  for (const std::string& hash : hashes) {
    int& mark = announce_marks_[hash];
    if (mark != 0) continue;
    // Set before the call, so that a done event raised inside Search is not overwritten
    // afterwards.
    mark = 1;
    const bool announced =
        node_->Search(reinterpret_cast<const unsigned char*>(hash.data()), Config::GetRoutePort(),
                      AF_INET, reinterpret_cast<const unsigned char*>(addrs.data()),
                      addrs.size(), &DiscoverServer::OnDhtEvent, this) == 1;
    auto said = announce_said_.find(hash);
    // Logs only when the outcome for this hash differs from the last one, otherwise the timer
    // would repeat the line for each search.
    if (said != announce_said_.end() && said->second == announced) continue;
    announce_said_[hash] = announced;
    if (announced) {
      YT_LOGI("DHT Announce %s", Hex(hash).c_str());
    } else {
      YT_LOGE("dht_search failed.");
    }
  }
}

// Sends each info hash to the LAN group, once per local address for multicast: 2 hashes and 3
// addresses make 6 datagrams. For a plain broadcast address the list holds a single zero address,
// which skips the choice of interface and sends once.
void DiscoverServer::Broadcast() {
  if (!node_->IsStarted() || socket_ == nullptr) return;
  int port = options_.broadcast_port != 0 ? options_.broadcast_port : bound_port_;
  struct sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, options_.broadcast_group.c_str(), &to.sin_addr) != 1) {
    YT_LOGE("bad broadcast address %s", options_.broadcast_group.c_str());
    return;
  }
  std::vector<std::string> hashes;
  source_->GetInfoHashes(&hashes);
  int32_t route_port = Config::GetRoutePort();
  // Sent from the discover socket itself, so replies come back to it; for a
  // multicast group once through each local IPv4 address.
  std::vector<sockaddr_in> v4;
  if (IsMulticast(options_.broadcast_group)) {
    std::vector<sockaddr_in6> v6;
    OsGetIpAddresses(&v4, &v6);
  } else {
    sockaddr_in any;
    std::memset(&any, 0, sizeof(any));
    v4.push_back(any);
  }
  for (const std::string& hash : hashes) {
    for (const sockaddr_in& a : v4) {
      // Selects the interface for the next multicast send. If that fails the address is skipped,
      // since the datagram would leave through the interface chosen before.
      if (a.sin_addr.s_addr != 0 &&
          setsockopt(socket_->fd(), IPPROTO_IP, IP_MULTICAST_IF, &a.sin_addr,
                     sizeof(a.sin_addr)) != 0) {
        YT_LOGW("setsockopt failed!");
        continue;
      }
      node_->SendBroadcast(reinterpret_cast<const unsigned char*>(hash.data()), route_port,
                           reinterpret_cast<sockaddr*>(&to), sizeof(to), socket_->fd());
    }
  }
}

// Callback of the DHT node; closure is the server. Peer lists come as packed entries of 6 bytes
// for IPv4 (4 address, 2 port) or 18 for IPv6 (16 address, 2 port), which is the value_len given
// to Record.
void DiscoverServer::OnDhtEvent(void* closure, int event, const unsigned char* info_hash,
                                const void* data, size_t data_len) {
  DiscoverServer* self = static_cast<DiscoverServer*>(closure);
  std::string hash(reinterpret_cast<const char*>(info_hash), kDhtIdLen);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  switch (event) {
    case DHT_EVENT_VALUES:
      self->Record(hash, bytes, data_len, 6, false);
      break;
    case DHT_EVENT_VALUES6:
      self->Record(hash, bytes, data_len, 18, false);
      break;
    case DHT_EVENT_SEARCH_DONE:
    case DHT_EVENT_SEARCH_DONE6: {
      auto it = self->announce_marks_.find(hash);
      // Lets the next Announce search for this hash again. A hash without a mark is ignored and
      // not added.
      if (it != self->announce_marks_.end()) it->second = 0;
      break;
    }
    case DHT_EVENT_LAN_PEER:
    case DHT_EVENT_LAN_PEER6: {
      std::vector<std::string> hashes;
      self->source_->GetInfoHashes(&hashes);
      // LAN peers of unknown hashes are kept too, under the stranger key. They get stored, but
      // Record sends them no device-information request.
      bool ours = std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
      self->Record(ours ? hash : std::string(kStrangerKey), bytes, data_len,
                   event == DHT_EVENT_LAN_PEER ? 6 : 18, true);
      break;
    }
    case DHT_EVENT_BROADCAST: {
      std::vector<std::string> hashes;
      self->source_->GetInfoHashes(&hashes);
      // Answers only for a hash we have ourselves; data is the address of the asker, not a peer
      // list as in the other events.
      if (std::find(hashes.begin(), hashes.end(), hash) != hashes.end()) {
        self->node_->SendBroadcastReply(info_hash, Config::GetRoutePort(),
                                        static_cast<const sockaddr*>(data),
                                        static_cast<socklen_t>(data_len));
      }
      break;
    }
    default:
      break;
  }
}

// Files packed peers under a hash in three steps: update the table in memory, store what is new or
// has become a LAN peer, and ask new peers for their device information. Known peers just get a
// new time, without a write to the database. New keys are refused once kMaxPeerTableKeys exist.
void DiscoverServer::Record(const std::string& key, const unsigned char* values, size_t len,
                            size_t value_len, bool is_lan) {
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeerTableKeys) return;
    InfoHashPeers entry;
    entry.hex = Hex(key);
    it = peers_.emplace(key, entry).first;
  }
  bool is_ipv6 = value_len == 18;
  auto& table = is_ipv6 ? it->second.ipv6 : it->second.ipv4;
  std::vector<DiscoverPeer> changed, fresh;
  int64_t now = Now();
  // A trailing piece shorter than one entry is ignored: 14 bytes of IPv4 data give entries at 0
  // and 6, and 12 + 6 is past the end.
  for (size_t off = 0; off + value_len <= len; off += value_len) {
    std::string value(reinterpret_cast<const char*>(values + off), value_len);
    // The port is in network byte order in the last two bytes: 0x25 and 0x37 give 37 * 256 + 55 =
    // 9527.
    int32_t port = (values[off + value_len - 2] << 8) | values[off + value_len - 1];
    auto known = table.find(value);
    if (known != table.end()) {
      known->second.time = now;
      // The LAN mark is only ever raised here. A peer first found by a search and then heard on
      // the LAN is stored again, but is not asked a second time.
      if (is_lan && !known->second.is_lan) {
        known->second.is_lan = true;
        changed.push_back(known->second);
      }
      continue;
    }
    // A peer we could not store or ask is not kept.
    if (!IsValidDiscoverPeerPort(port)) continue;
    // One host gets a few ports at most.
    const size_t addr_len = value_len - 2;
    // Compares the address bytes without the port, so it counts the ports already kept for this
    // host. This stops one address from filling the table with port numbers.
    size_t same_host = 0;
    for (auto& entry : table)
      same_host += entry.first.compare(0, addr_len, value, 0, addr_len) == 0;
    if (same_host >= kMaxPeersPerHost) continue;
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(is_ipv6 ? AF_INET6 : AF_INET, values + off, text, sizeof(text)) == nullptr) {
      YT_LOGW(is_ipv6 ? "transform ipv6 addr to str failed." : "transform ipv4 addr to str failed.");
      continue;
    }
    if (table.size() >= kMaxPeersPerInfoHash) {
      // A full table makes room: the least confirmed peer heard from longest
      // ago leaves, unless it ranks above the newcomer.
      if (confirmed_at_ < 0 || now - confirmed_at_ >= 5) {
        confirmed_.clear();
        source_->GetConfirmedHosts(&confirmed_);
        confirmed_at_ = now;
      }
      // Confirmed hosts rank 2, other LAN peers 1, the rest 0.
      auto rank = [this](const DiscoverPeer& p) {
        return confirmed_.count(p.host) != 0 ? 2 : (p.is_lan ? 1 : 0);
      };
      DiscoverPeer newcomer;
      newcomer.host = text;
      newcomer.is_lan = is_lan;
      auto least = table.end();
      for (auto p = table.begin(); p != table.end(); ++p) {
        if (least == table.end() || rank(p->second) < rank(least->second) ||
            (rank(p->second) == rank(least->second) && p->second.time < least->second.time))
          least = p;
      }
      // At equal rank the older peer gives way. A LAN newcomer thus pushes out the oldest rank 0
      // peer, while a rank 0 newcomer is dropped when the lowest rank in the table is 1.
      if (least == table.end() || rank(least->second) > rank(newcomer)) continue;
      // The row is deleted first, since it is found by the host and port of the entry that the
      // erase destroys.
      ForgetPeer(it->second.hex, least->second, is_ipv6);
      table.erase(least);
    }
    DiscoverPeer peer;
    peer.host = text;
    peer.port = port;
    peer.time = now;
    peer.is_lan = is_lan;
    if (!is_ipv6) YT_LOGI("Found DHTPeer %s", peer.host.c_str());
    // Entered at once and not after the loop, so a repeat later in the same packet is recognized
    // as known.
    table[value] = peer;
    fresh.push_back(peer);
  }
  if (!changed.empty() || !fresh.empty()) {
    std::vector<DiscoverPeer> all = changed;
    all.insert(all.end(), fresh.begin(), fresh.end());
    source_->StorePeers(it->second.hex, is_ipv6, all);
  }
  // Only new peers are asked. Strangers are left out because their hash belongs to neither the
  // account nor a sync of ours.
  if (fresh.empty() || key == kStrangerKey) return;
  std::string account, account_hash;
  source_->GetAccountName(&account);
  Sha1(account, &account_hash);
  // The key is a digest and cannot be turned back into a name, so the account name and then each
  // shared sync uuid is hashed and compared. An account match asks without a sync uuid; a sync
  // match sends its uuid along.
  if (key == account_hash) {
    for (const DiscoverPeer& p : fresh) RequestDeviceInfo(p, is_ipv6, nullptr);
    return;
  }
  std::vector<std::string> uuids;
  if (source_->GetShareSyncUuids(&uuids) != 0) {
    YT_LOGE("GetShareSynce failed.");
    return;
  }
  for (const std::string& uuid : uuids) {
    std::string digest;
    Sha1(uuid, &digest);
    if (digest != key) continue;
    for (const DiscoverPeer& p : fresh) RequestDeviceInfo(p, is_ipv6, &uuid);
  }
}

// Removes the stored row of one peer. The family is part of the condition, so the IPv4 and IPv6
// tables do not delete each other's rows.
void DiscoverServer::ForgetPeer(const std::string& hex, const DiscoverPeer& peer, bool is_ipv6) {
  ContentResolver* resolver = GetContentResolver();
  if (resolver == nullptr) return;
  Selection sel("%s = ? AND %s = ? AND %s = ? AND %s = ?", "info_hash", "peer_host", "peer_port",
                "peer_is_ipv6");
  sel.BindString(hex).BindString(peer.host).BindInt(peer.port).BindInt(is_ipv6 ? 1 : 0);
  resolver->DeleteBySelection(DHTPeerUri(), &sel);
}

void DiscoverServer::RequestDeviceInfo(const DiscoverPeer& peer, bool is_ipv6,
                                       const std::string* sync_uuid) {
  if (sink_ == nullptr) return;
  YT_LOGI("Send IssueDeviceInfoRequest(%s:%d)", peer.host.c_str(), peer.port);
  MsgIssueDeviceInfoRequest request;
  request.mutable_uri()->set_host(peer.host);
  request.mutable_uri()->set_port(peer.port);
  request.mutable_uri()->set_is_ipv6(is_ipv6);
  if (sync_uuid != nullptr) request.set_sync_uuid(*sync_uuid);
  sink_->Post(request);
}

// Removes peers whose last sign of life is older than the limit, from memory at once and from the
// database in one batch at the end. With a time of 1000 and a limit of 360 seconds, a peer heard
// at 640 stays and one heard at 639 goes.
void DiscoverServer::Expire() {
  int64_t limit = Now() - kPeerExpireSeconds;
  OperationList batch;
  for (auto& entry : peers_) {
    // The loop index is also the peer_is_ipv6 value of the row: 0 for IPv4, 1 for IPv6.
    for (int family = 0; family < 2; family++) {
      auto& table = family == 0 ? entry.second.ipv4 : entry.second.ipv6;
      for (auto it = table.begin(); it != table.end();) {
        if (it->second.time >= limit) {
          ++it;
          continue;
        }
        YT_LOGI("Node(%s) has expired", it->second.host.c_str());
        DeleteOperation* op = batch.NewDeleteOperation(
            DHTPeerUri(), "%s = ? AND %s = ? AND %s = ? AND %s = ?", "info_hash", "peer_host",
            "peer_port", "peer_is_ipv6");
        // Binds the values before the erase below, which destroys the host and port they are read
        // from.
        op->GetSelection()->BindString(entry.second.hex).BindString(it->second.host)
            .BindInt(it->second.port).BindInt(family);
        it = table.erase(it);
      }
    }
  }
  GetContentResolver()->ApplyBatch(kMainAuthority, &batch);
}

// Forgets the peers of one hash, either the whole set or those listed. A hash not in peers_ is
// ignored, without touching the database. A peer erased here counts as new when it is next heard,
// so it is stored and asked again.
void DiscoverServer::DoErase(const MsgDiscoverPeerEraseRequest& request) {
  std::string hash;
  if (!DecodeHashHex(request.info_hash_hex(), &hash)) {
    YT_LOGW("erase request with a malformed info hash");
    return;
  }
  auto it = peers_.find(hash);
  if (it == peers_.end()) return;
  if (request.erase_all()) {
    it->second.ipv4.clear();
    it->second.ipv6.clear();
    Selection sel("%s = ?", "info_hash");
    sel.BindString(it->second.hex);
    GetContentResolver()->DeleteBySelection(DHTPeerUri(), &sel);
    return;
  }
  OperationList batch;
  for (const MsgUri& uri : request.peers()) {
    // The row is deleted by hash, host and port even when the table in memory does not have the
    // peer.
    DeleteOperation* op = batch.NewDeleteOperation(DHTPeerUri(), "%s = ? AND %s = ? AND %s = ?",
                                                   "info_hash", "peer_host", "peer_port");
    op->GetSelection()->BindString(it->second.hex).BindString(uri.host()).BindInt(uri.port());
    auto& table = uri.is_ipv6() ? it->second.ipv6 : it->second.ipv4;
    for (auto p = table.begin(); p != table.end(); ++p) {
      if (p->second.host == uri.host() && p->second.port == uri.port()) {
        table.erase(p);
        break;
      }
    }
  }
  GetContentResolver()->ApplyBatch(kMainAuthority, &batch);
}

// Opens the socket again after GoBackground; an existing socket means there is nothing to do. The
// new one is kept only once the node has accepted it, otherwise the local pointer closes it and a
// later call can try again.
void DiscoverServer::GoForeground() {
  if (socket_ != nullptr) return;
  std::unique_ptr<OsUdpSocket> s;
  if (BindPort(source_->GetDiscoverPort(), &s) != ERR_SUCCESS) return;
  if (node_->ResetSocket(s->fd(), -1) != 0) {
    YT_LOGE("dht_reset_socket fail");
    return;
  }
  socket_ = std::move(s);
  // A zero timeout gives the node a turn on the next pass of the loop instead of waiting for a
  // datagram.
  ArmRead(0, 0);
}

void DiscoverServer::GoBackground() {
  // The event goes before the socket it watches, and the node is given -1 before the descriptor is
  // closed, so neither is left with a number the system may hand out again.
  DropRead();
  if (socket_ == nullptr) return;
  // The node keeps no usable socket: its sends fail until foreground.
  node_->ResetSocket(-1, -1);
  socket_->Shutdown("rw");
  socket_.reset();
}

// Binds the new port before giving up the old one, so a port in use leaves discovery running as it
// was. Runs on the loop, as it swaps the socket and clears the tables without a lock.
err_t DiscoverServer::ChangePort(int32_t port) {
  std::unique_ptr<OsUdpSocket> s;
  int32_t old_port = bound_port_;
  err_t rc = BindPort(port, &s);
  if (rc != ERR_SUCCESS) {
    bound_port_ = old_port;
    YT_LOGE("woker->SetDiscoverPort(%d) fail : %s", port, ErrorString(rc));
    return rc;
  }
  if (node_->ResetSocket(s->fd(), -1) != 0) {
    // BindPort has already recorded the new port, so it must be put back: Broadcast uses
    // bound_port_ as its target when no broadcast port is set.
    bound_port_ = old_port;
    YT_LOGE("dht_reset_socket fail");
    return ERR_OS_SOCKET;
  }
  DropRead();
  socket_ = std::move(s);
  // Drops the tables in memory but not the stored rows. Peers heard again then count as new and
  // are asked for their device information once more.
  peers_.clear();
  ArmRead(0, 0);
  err_t saved = SaveDiscoverPort(port);
  // A failed save is only logged; the new port is in use already and the call still succeeds.
  if (saved != ERR_SUCCESS) YT_LOGE("SaveDiscoverPort fail. %s", ErrorString(saved));
  source_->SetDiscoverPort(port);
  return ERR_SUCCESS;
}

void DiscoverServer::SetForeground() {
  // base_ is set by Startup, so before that the request is dropped. The same holds for the other
  // asynchronous calls below.
  if (base_ != nullptr) base_->DispatchAsync([this] { GoForeground(); });
}

void DiscoverServer::SetBackground() {
  if (base_ != nullptr) base_->DispatchAsync([this] { GoBackground(); });
}

void DiscoverServer::BroadcastNow() {
  if (base_ != nullptr) base_->DispatchAsync([this] { Broadcast(); });
}

void DiscoverServer::AnnounceNow() {
  if (base_ != nullptr) base_->DispatchAsync([this] { Announce(); });
}

void DiscoverServer::ExpireNow() {
  if (base_ != nullptr) base_->DispatchAsync([this] { Expire(); });
}

void DiscoverServer::ErasePeer(const MsgDiscoverPeerEraseRequest& request) {
  if (base_ == nullptr) return;
  // The work runs after this call has returned, when the caller's request may be gone, so the
  // lambda carries its own copy.
  MsgDiscoverPeerEraseRequest copy(request);
  base_->DispatchAsync([this, copy] { DoErase(copy); });
}

err_t DiscoverServer::SetDiscoverPort(int32_t port) {
  if (base_ == nullptr) return ERR_GENERAL;
  // Waits for the loop to finish the change, because the caller needs to know whether the port
  // could be bound.
  return base_->DispatchSync([this, port] { return ChangePort(port); });
}

}  // namespace yt
