#include "kernel/runtime/libevent_event.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"

namespace yt {

// ---------------------------------------------------------------------------
// TimerEvent

TimerEvent::TimerEvent(ITimerEventDelegate* delegate, bool persist)
    : persist_(persist), delegate_(delegate) {}

TimerEvent::~TimerEvent() {
  if (event_ != nullptr) event_free(event_);
}

void TimerEvent::Callback(evutil_socket_t fd, short flags, void* arg) {
  auto* self = static_cast<TimerEvent*>(arg);
  if (self->delegate_ != nullptr) self->delegate_->OnTimer(self);
}

int TimerEvent::Add(ILibEventBase* base, int interval_ms) {
  struct event_base* eb = base != nullptr ? base->GetEventBase() : nullptr;
  if (eb == nullptr) {
    YT_LOGE("timer not added: the event loop is not running");
    return -1;
  }
  if (event_ != nullptr) {
    // Added again: the earlier timer goes, so it cannot fire on its own.
    event_free(event_);
    event_ = nullptr;
  }
  event_ = event_new(eb, -1, persist_ ? EV_PERSIST : 0, &TimerEvent::Callback, this);
  if (event_ == nullptr) {
    YT_LOGE("timer not added: event_new failed");
    return -1;
  }
  int rc;
  if (interval_ms < 0) {
    rc = event_add(event_, nullptr);
  } else {
    struct timeval tv = {interval_ms / 1000, (interval_ms % 1000) * 1000};
    rc = event_add(event_, &tv);
  }
  if (rc != 0) YT_LOGE("timer not added: event_add failed");
  return rc;
}

// ---------------------------------------------------------------------------
// DnsEvent

// What libevent's callback argument points at. It outlives its DnsEvent when
// the object is destroyed with the lookup pending: the answer (or the cancel)
// then arrives here, finds no owner, and is thrown away.
struct DnsEvent::Lookup {
  DnsEvent* owner;
  struct evdns_getaddrinfo_request* request;
  bool cancelled;
};

DnsEvent::DnsEvent(IDnsEventDelegate* delegate, const std::string& host,
                   const std::string& service, const struct evutil_addrinfo* hints)
    : delegate_(delegate), host_(host), service_(service) {
  std::memset(&hints_, 0, sizeof(hints_));
  if (hints != nullptr) {
    hints_.ai_flags = hints->ai_flags;
    hints_.ai_family = hints->ai_family;
    hints_.ai_socktype = hints->ai_socktype;
    hints_.ai_protocol = hints->ai_protocol;
  } else {
    hints_.ai_family = AF_UNSPEC;
  }
}

DnsEvent::~DnsEvent() {
  if (lookup_ == nullptr) return;
  Lookup* lookup = lookup_;
  lookup_ = nullptr;
  lookup->owner = nullptr;
  if (!lookup->cancelled && lookup->request != nullptr) {
    lookup->cancelled = true;
    evdns_getaddrinfo_cancel(lookup->request);
  }
}

void DnsEvent::OnResolved(int result, struct evutil_addrinfo* addrs, void* arg) {
  auto* lookup = static_cast<Lookup*>(arg);
  DnsEvent* owner = lookup->owner;
  delete lookup;
  if (owner == nullptr) {
    if (addrs != nullptr) evutil_freeaddrinfo(addrs);
    return;
  }
  owner->lookup_ = nullptr;
  if (owner->delegate_ != nullptr) {
    // May destroy owner.
    owner->delegate_->OnDnsEvent(result, addrs);
  } else if (addrs != nullptr) {
    evutil_freeaddrinfo(addrs);
  }
}

void DnsEvent::Resolve(ILibEventBase* base) {
  if (lookup_ != nullptr) {
    YT_LOGW("lookup of \"%s\" already pending", host_.c_str());
    return;
  }
  struct evdns_base* dns = base != nullptr ? base->GetEvdnsBase() : nullptr;
  if (dns == nullptr) {
    YT_LOGE("lookup of \"%s\" failed: the event loop is not running", host_.c_str());
    if (delegate_ != nullptr) delegate_->OnDnsEvent(EVUTIL_EAI_FAIL, nullptr);
    return;
  }
  auto* lookup = new Lookup{this, nullptr, false};
  lookup_ = lookup;
  struct evdns_getaddrinfo_request* request =
      evdns_getaddrinfo(dns, host_.empty() ? nullptr : host_.c_str(),
                        service_.empty() ? nullptr : service_.c_str(), &hints_,
                        &DnsEvent::OnResolved, lookup);
  if (request == nullptr) {
    // Already answered: lookup is gone and the delegate may have destroyed us.
    YT_LOGI("evdns_getaddrinfo returned immediately");
    return;
  }
  lookup->request = request;
}

void DnsEvent::Cancel() {
  if (lookup_ == nullptr || lookup_->cancelled || lookup_->request == nullptr) return;
  lookup_->cancelled = true;
  // The callback comes with EVUTIL_EAI_CANCEL, now or from the loop.
  evdns_getaddrinfo_cancel(lookup_->request);
}

// ---------------------------------------------------------------------------
// Buffered connections and listeners

namespace {

// libevent reads a socket at most 4096 bytes per read callback, so a fast
// peer would cost a callback, a read and a parse step per 4 KiB. Before a
// delegate sees its input, the input is topped up with what the socket
// already holds, up to the read high-water mark (kLargeStep without one).
constexpr size_t kLargeStep = 1 << 20;

void TopUpInput(struct bufferevent* bev) {
  // Only a bufferevent straight on its socket: a filter's input is not the
  // socket's bytes.
  if (bufferevent_get_underlying(bev) != nullptr) return;
  evutil_socket_t fd = bufferevent_getfd(bev);
  if (fd < 0) return;
  struct evbuffer* in = bufferevent_get_input(bev);
  size_t have = evbuffer_get_length(in);
  size_t high = 0;
  bufferevent_getwatermark(bev, EV_READ, nullptr, &high);
  size_t limit = high != 0 ? high : kLargeStep;
  if (have >= limit) return;
  // Only bytes the socket reports as waiting: this read never meets the end
  // of the stream or an error, which libevent's own next read reports.
  int ready = 0;
  if (ioctl(fd, FIONREAD, &ready) != 0 || ready <= 0) return;
  size_t want = limit - have;
  if (static_cast<size_t>(ready) < want) want = static_cast<size_t>(ready);
  // A socket bufferevent keeps the end of its input frozen outside its own
  // reads (it thaws it around each one): while frozen, no space can be
  // reserved there.
  struct InputThaw {
    explicit InputThaw(struct evbuffer* b) : buf(b) { evbuffer_unfreeze(buf, 0); }
    ~InputThaw() { evbuffer_freeze(buf, 0); }
    struct evbuffer* buf;
  } thaw(in);
  struct evbuffer_iovec vec[2];
  int n = evbuffer_reserve_space(in, static_cast<ev_ssize_t>(want), vec, 2);
  if (n <= 0) return;
  size_t left = want;
  for (int i = 0; i < n; ++i) {
    if (vec[i].iov_len > left) vec[i].iov_len = left;
    left -= vec[i].iov_len;
  }
  ssize_t got;
  do {
    got = readv(fd, reinterpret_cast<struct iovec*>(vec), n);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return;
  size_t rest = static_cast<size_t>(got);
  int used = 0;
  for (; used < n && rest > 0; ++used) {
    if (vec[used].iov_len > rest) vec[used].iov_len = rest;
    rest -= vec[used].iov_len;
  }
  evbuffer_commit_space(in, vec, used);
}

void BevRead(struct bufferevent* bev, void* arg) {
  TopUpInput(bev);
  static_cast<IBufferEventDelegate*>(arg)->OnRead(bev);
}

void BevWrite(struct bufferevent* bev, void* arg) {
  static_cast<IBufferEventDelegate*>(arg)->OnWrite(bev);
}

void BevEvent(struct bufferevent* bev, short events, void* arg) {
  static_cast<IBufferEventDelegate*>(arg)->OnEvent(bev, events);
}

void ListenerAccept(struct evconnlistener* listener, evutil_socket_t fd, struct sockaddr* addr,
                    int addr_len, void* arg) {
  static_cast<IListenEventDelegate*>(arg)->OnAccept(listener, fd, addr, addr_len);
}

// Without this callback libevent writes every failed accept to stderr and
// retries at once.
void ListenerError(struct evconnlistener* listener, void* arg) {
  int err = EVUTIL_SOCKET_ERROR();
  static_cast<IListenEventDelegate*>(arg)->OnAcceptError(listener, err);
}

}  // namespace

void SetBufferEventDelegate(struct bufferevent* bev, IBufferEventDelegate* delegate) {
  if (delegate == nullptr) {
    bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
  } else {
    bufferevent_setcb(bev, &BevRead, &BevWrite, &BevEvent, delegate);
    // Output leaves in large writes too (libevent's default is 16 KiB).
    bufferevent_set_max_single_write(bev, kLargeStep);
  }
}

struct bufferevent* NewConnectingBufferEvent(ILibEventBase* base, IBufferEventDelegate* delegate,
                                             const struct sockaddr* addr, int addr_len) {
  struct event_base* eb = base != nullptr ? base->GetEventBase() : nullptr;
  if (eb == nullptr || addr == nullptr) {
    YT_LOGE("connect: the event loop is not running");
    return nullptr;
  }
  // libevent would make the socket itself, but without close-on-exec.
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    YT_LOGE("connect: socket failed: %s", strerror(errno));
    return nullptr;
  }
  if (addr->sa_family == AF_INET && OsBindSourceAddress(fd) != 0) {
    YT_LOGE("connect: binding the source address failed: %s", strerror(errno));
    close(fd);
    return nullptr;
  }
  struct bufferevent* bev = bufferevent_socket_new(eb, fd, BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) {
    YT_LOGE("connect: bufferevent_socket_new failed");
    close(fd);
    return nullptr;
  }
  SetBufferEventDelegate(bev, delegate);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  if (bufferevent_socket_connect(bev, addr, addr_len) != 0) {
    YT_LOGE("connect: bufferevent_socket_connect failed");
    bufferevent_free(bev);
    return nullptr;
  }
  return bev;
}

struct evconnlistener* NewListenEvent(ILibEventBase* base, IListenEventDelegate* delegate,
                                      const struct sockaddr* addr, int addr_len, int backlog) {
  struct event_base* eb = base != nullptr ? base->GetEventBase() : nullptr;
  if (eb == nullptr || delegate == nullptr) {
    YT_LOGE("listen: the event loop is not running");
    return nullptr;
  }
  struct evconnlistener* listener = evconnlistener_new_bind(
      eb, &ListenerAccept, delegate,
      LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, backlog, addr, addr_len);
  if (listener == nullptr) {
    YT_LOGE("listen: evconnlistener_new_bind failed: %s", strerror(errno));
    return nullptr;
  }
  evconnlistener_set_error_cb(listener, &ListenerError);
  return listener;
}

int ShutdownSocket(evutil_socket_t fd, const char* how) {
  int direction;
  if (how != nullptr && std::strcmp(how, "r") == 0) {
    direction = SHUT_RD;
  } else if (how != nullptr && std::strcmp(how, "w") == 0) {
    direction = SHUT_WR;
  } else if (how != nullptr && std::strcmp(how, "rw") == 0) {
    direction = SHUT_RDWR;
  } else {
    YT_LOGW("ShutdownSocket: unknown direction \"%s\"", how != nullptr ? how : "");
    return -1;
  }
  int rc = shutdown(fd, direction);
  if (rc != 0) YT_LOGW("ShutdownSocket(%d, %s) failed: %s", static_cast<int>(fd), how, strerror(errno));
  return rc;
}

}  // namespace yt
