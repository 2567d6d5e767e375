/*
 * Walks the URL list one lookup at a time: ResolveNext starts a DNS lookup for the URL at next_,
 * and OnDnsEvent pings the IPv4 answers and calls ResolveNext again until the list is used up.
 */
#include "kernel/discover/super_nodes.h"

#include <event2/util.h>
#include <netdb.h>

#include <cstring>

#include "kernel/discover/dht_node.h"
#include "kernel/discover/url_parser.h"
#include "kernel/runtime/log.h"

namespace yt {

SuperNode::SuperNode(const std::vector<std::string>& urls, DhtNode* node, ILibEventBase* base)
    : urls_(urls),
      node_(node != nullptr ? node : GetDhtNode()),
      base_(base != nullptr ? base : GetLibEventBase()) {}

SuperNode::~SuperNode() { lookup_.reset(); }

void SuperNode::ResolveNext() {
  if (next_ >= urls_.size()) return;
  lookup_.reset();
  UrlParser url(urls_[next_]);
  // Advanced before Resolve, because an answer arriving inside that call re-enters ResolveNext and
  // must find the following URL.
  next_++;
  struct evutil_addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = EVUTIL_AI_CANONNAME;
  lookup_.reset(new DnsEvent(this, url.GetHost(), url.GetPortText(), &hints));
  // An answer may arrive inside Resolve; the next lookup then replaces this
  // one, which the lookup allows.
  lookup_->Resolve(base_);
}

void SuperNode::OnDnsEvent(int result, struct evutil_addrinfo* addrs) {
  if (result != 0) {
    YT_LOGE("evdns_getaddrinfo error : %s", evutil_gai_strerror(result));
  } else {
    for (struct evutil_addrinfo* ai = addrs; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      node_->SendPing(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
    }
  }
  if (addrs != nullptr) evutil_freeaddrinfo(addrs);
  // A cancelled lookup ends the chain; after any other error the next URL is still tried.
  if (result == EVUTIL_EAI_CANCEL) return;
  ResolveNext();
}

}  // namespace yt
