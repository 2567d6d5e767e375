// The discovery service on the first event loop: owns the UDP socket on the
// discover port, drives the DHT node through it, announces this device's
// info hashes every 18 s, sends a LAN "broadcast" for each every 10 s,
// answers the broadcasts of devices of the account or of a shared sync,
// keeps the peers found (forgetting those silent for 360 s), writes them to
// "DHTPeer" and asks the inner worker (request 354) to fetch the device
// description of every new peer of the account or of a shared sync.
#ifndef YT_KERNEL_DISCOVER_DISCOVER_SERVER_H_
#define YT_KERNEL_DISCOVER_DISCOVER_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/discover/discover_data_source.h"
#include "kernel/runtime/libevent_event.h"
#include "kernel/post/discover_calls.h"

struct event;

namespace yt {

class DhtNode;
class MsgDiscoverPeerEraseRequest;
class MsgIssueDeviceInfoRequest;
class OsUdpSocket;
class SuperNode;
class ZmqSocket;

// Where the device-information requests (354) go.
class IDeviceInfoRequestSink {
 public:
  virtual ~IDeviceInfoRequestSink() {}
  virtual void Post(const MsgIssueDeviceInfoRequest& request) = 0;
};

// The peers found under one info hash (or under "STRANGER").
struct InfoHashPeers {
  std::string hex;                                // lower-case hex of the key
  std::map<std::string, DiscoverPeer> ipv4;       // by 6-byte compact value
  std::map<std::string, DiscoverPeer> ipv6;       // by 18-byte compact value
};

// Peers kept per key and family. A newcomer to a full table takes the place
// of the least confirmed peer (found through the DHT, then heard on the LAN,
// then known to have answered a device-information request), the one heard
// from longest ago among equals, when that one ranks no higher than itself.
constexpr size_t kMaxPeersPerInfoHash = 256;
// Peers one address may hold under one key (by claiming several ports), so
// that one host cannot fill a key's table.
constexpr size_t kMaxPeersPerHost = 4;
// Keys kept in the peer table ("STRANGER" included).
constexpr size_t kMaxPeerTableKeys = 1024;
extern const char kStrangerKey[];  // "STRANGER"

// The kernel's senders reach it as IDiscoverCalls.
class IDiscoverServer : public ILibEventVirtualServer, public IDiscoverCalls {
 public:
  virtual err_t Initialize(int32_t route_port) = 0;
  virtual err_t CleanUp() = 0;
  virtual void SetForeground() = 0;
  virtual void SetBackground() = 0;
  virtual void BroadcastNow() = 0;
  virtual void AnnounceNow() = 0;
  virtual void ErasePeer(const MsgDiscoverPeerEraseRequest& request) = 0;
  virtual err_t SetDiscoverPort(int32_t port) = 0;
};

class DiscoverServer : public IDiscoverServer {
 public:
  // Settings that tests and unusual networks change; the defaults are what
  // every device of the family uses.
  struct Options {
    // Where LAN broadcasts go. A non-multicast address is sent to once,
    // without joining a group.
    std::string broadcast_group = "224.0.0.88";
    int broadcast_port = 0;  // 0: the discover port
    bool allow_loopback_peers = false;
  };

  // source: null to make (and own) a DiscoverDataSource at Initialize.
  explicit DiscoverServer(IDiscoverDataSource* source = nullptr);
  ~DiscoverServer() override;
  DiscoverServer(const DiscoverServer&) = delete;
  DiscoverServer& operator=(const DiscoverServer&) = delete;

  // Before Initialize.
  void SetOptions(const Options& options) { options_ = options; }
  void SetDhtNode(DhtNode* node) { node_ = node; }
  // Null (the default) posts on a PUSH socket to "inproc://inner_pull_fronter".
  void SetRequestSink(IDeviceInfoRequestSink* sink) { sink_ = sink; }
  void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  int Startup(ILibEventBase* base) override;
  int Shutdown(ILibEventBase* base) override;
  err_t Initialize(int32_t route_port) override;
  err_t CleanUp() override;
  void SetForeground() override;
  void SetBackground() override;
  void BroadcastNow() override;
  void AnnounceNow() override;
  void ErasePeer(const MsgDiscoverPeerEraseRequest& request) override;
  err_t SetDiscoverPort(int32_t port) override;
  // Posts one expiry run (the periodic one runs every 360 s).
  void ExpireNow();

  // Copies of the peer table, for tests and diagnostics; on the loop thread.
  std::map<std::string, InfoHashPeers> GetPeerTable() const { return peers_; }
  int32_t GetBoundPort() const { return bound_port_; }

  // The node's callback.
  static void OnDhtEvent(void* closure, int event, const unsigned char* info_hash,
                         const void* data, size_t data_len);

 private:
  class Job;
  friend class Job;

  int64_t Now() const;
  err_t BindPort(int32_t port, std::unique_ptr<OsUdpSocket>* out);
  void ArmRead(int64_t seconds, int64_t micros);
  void DropRead();
  static void OnReadEvent(int fd, short flags, void* arg);
  void Announce();
  void Broadcast();
  void Expire();
  void DoErase(const MsgDiscoverPeerEraseRequest& request);
  void Record(const std::string& key, const unsigned char* values, size_t len, size_t value_len,
              bool is_lan);
  void RequestDeviceInfo(const DiscoverPeer& peer, bool is_ipv6, const std::string* sync_uuid);
  // Drops a peer's "DHTPeer" row.
  void ForgetPeer(const std::string& hex, const DiscoverPeer& peer, bool is_ipv6);
  void GoForeground();
  void GoBackground();
  err_t ChangePort(int32_t port);

  Options options_;
  IDiscoverDataSource* source_;
  bool owns_source_;
  DhtNode* node_ = nullptr;
  IDeviceInfoRequestSink* sink_ = nullptr;
  std::unique_ptr<IDeviceInfoRequestSink> push_sink_;
  std::function<int64_t()> clock_;
  ILibEventBase* base_ = nullptr;
  std::unique_ptr<OsUdpSocket> socket_;
  int32_t bound_port_ = 0;
  int32_t route_port_ = 0;
  struct event* read_event_ = nullptr;
  std::map<std::string, InfoHashPeers> peers_;
  // The hosts known to have answered a device-information request, read
  // again when older than a few seconds; only a full table needs them.
  std::set<std::string> confirmed_;
  int64_t confirmed_at_ = -1;
  std::map<std::string, int> announce_marks_;
  // Whether the last announce of a hash that was logged went through: an
  // idle device announces in every round, and says so only when it changes.
  std::map<std::string, bool> announce_said_;
  std::unique_ptr<SuperNode> bootstrap_;
  std::vector<std::unique_ptr<Job>> jobs_;
};

DiscoverServer* GetDiscoverServer();

}  // namespace yt

#endif  // YT_KERNEL_DISCOVER_DISCOVER_SERVER_H_
