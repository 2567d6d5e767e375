// What the discovery service needs from the configuration and the store: the
// discover port, the DHT node id, the super-node URLs, the info hashes this
// device announces and recognises, and the writing of found peers into
// "DHTPeer".
//
// An info hash is the raw 20-byte SHA-1 of the account name, or of the uuid
// of a shared sync taken up here. The list follows the "Sync" and "Tree"
// tables through an observer.
#ifndef YT_KERNEL_DISCOVER_DISCOVER_DATA_SOURCE_H_
#define YT_KERNEL_DISCOVER_DISCOVER_DATA_SOURCE_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/runtime/os_lock.h"

namespace yt {

// A peer found through the DHT or on the local network.
struct DiscoverPeer {
  std::string host;      // address text
  int32_t port = 0;      // route port
  int64_t time = 0;      // last seen, seconds
  bool is_lan = false;   // heard on the local network
};

class IDiscoverDataSource {
 public:
  virtual ~IDiscoverDataSource() {}
  virtual int32_t GetDiscoverPort() = 0;
  // The 20-byte node id.
  virtual void GetDhtId(std::string* out) = 0;
  // Appends the super-node URLs ("udp://host:port"); none by default. 0.
  virtual int GetSuperNodeUrls(std::vector<std::string>* out) = 0;
  // Appends a copy of the info-hash list, account hash first. 0.
  virtual int GetInfoHashes(std::vector<std::string>* out) = 0;
  virtual int SetDiscoverPort(int32_t port) = 0;
  // Writes the peers with a valid port under the hash (lower-case hex) in one
  // batch, replacing equal rows. 0, or -1 when the batch failed.
  virtual int StorePeers(const std::string& info_hash_hex, bool is_ipv6,
                         const std::vector<DiscoverPeer>& peers) = 0;
  virtual void GetAccountName(std::string* out) = 0;
  // Appends the uuids of the shared syncs (type 3, status 1) created here or
  // holding a live tree of this device. 0, -1 on a failed query.
  virtual int GetShareSyncUuids(std::vector<std::string>* out) = 0;
  // Adds the addresses at which a device answered a device-information
  // request (the stored device addresses). None by default.
  virtual void GetConfirmedHosts(std::set<std::string>* out) { (void)out; }
};

// The super-node URLs, a setting of the system. Empty by default, which
// leaves the DHT without bootstrap contacts.
void SetSuperNodeUrls(const std::vector<std::string>& urls);
std::vector<std::string> GetSuperNodeUrlSetting();

// 1024 <= port <= 65535.
inline bool IsValidDiscoverPeerPort(int32_t port) { return port >= 1024 && port <= 65535; }

class DiscoverDataSource : public IDiscoverDataSource, public ContentObserver {
 public:
  // Empties "DHTPeer", computes the info hashes and observes "Sync".
  DiscoverDataSource();
  ~DiscoverDataSource() override;
  DiscoverDataSource(const DiscoverDataSource&) = delete;
  DiscoverDataSource& operator=(const DiscoverDataSource&) = delete;

  int32_t GetDiscoverPort() override;
  void GetDhtId(std::string* out) override;
  int GetSuperNodeUrls(std::vector<std::string>* out) override;
  int GetInfoHashes(std::vector<std::string>* out) override;
  int SetDiscoverPort(int32_t port) override;
  int StorePeers(const std::string& info_hash_hex, bool is_ipv6,
                 const std::vector<DiscoverPeer>& peers) override;
  void GetAccountName(std::string* out) override;
  int GetShareSyncUuids(std::vector<std::string>* out) override;
  void GetConfirmedHosts(std::set<std::string>* out) override;

  // A change of the "Sync" table: recomputes the info hashes.
  void OnHandleChange(void* argument) override;

 private:
  void ComputeInfoHashes();

  OsMutex mutex_;
  std::vector<std::string> info_hashes_;
};

}  // namespace yt

#endif  // YT_KERNEL_DISCOVER_DISCOVER_DATA_SOURCE_H_
