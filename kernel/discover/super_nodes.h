// Bootstrap lookups: resolves each super-node URL in turn on the first event
// loop and pings every IPv4 address found, so the DHT node learns its first
// contacts. The URLs are a setting whose default is empty, which makes this
// do nothing.
#ifndef YT_KERNEL_DISCOVER_SUPER_NODES_H_
#define YT_KERNEL_DISCOVER_SUPER_NODES_H_

#include <memory>
#include <string>
#include <vector>

#include "kernel/runtime/libevent_event.h"

namespace yt {

class DhtNode;

class SuperNode : public IDnsEventDelegate {
 public:
  // Copies the URLs; no lookup starts. node and base default to the
  // process-wide ones.
  explicit SuperNode(const std::vector<std::string>& urls, DhtNode* node = nullptr,
                     ILibEventBase* base = nullptr);
  ~SuperNode() override;
  SuperNode(const SuperNode&) = delete;
  SuperNode& operator=(const SuperNode&) = delete;

  // Starts the lookup of the next URL, if any is left. On the loop thread.
  void ResolveNext();
  void OnDnsEvent(int result, struct evutil_addrinfo* addrs) override;

 private:
  std::vector<std::string> urls_;
  size_t next_ = 0;
  std::unique_ptr<DnsEvent> lookup_;
  DhtNode* node_;
  ILibEventBase* base_;
};

}  // namespace yt

#endif  // YT_KERNEL_DISCOVER_SUPER_NODES_H_
