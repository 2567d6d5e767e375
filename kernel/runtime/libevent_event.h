// Events on a LibEventBase loop and the delegate interfaces through which the
// loop reports back: timers, asynchronous name lookups, buffered connections
// and connection listeners. Objects may be made on any thread; adding,
// resolving, cancelling, destroying and every delegate call happen on the
// loop thread. None of these objects takes a lock.
#ifndef YT_KERNEL_RUNTIME_LIBEVENT_EVENT_H_
#define YT_KERNEL_RUNTIME_LIBEVENT_EVENT_H_

#include <event2/util.h>
#include <sys/socket.h>

#include <string>

#include "kernel/runtime/libevent_base.h"

struct bufferevent;
struct evconnlistener;
struct evdns_getaddrinfo_request;

namespace yt {

class TimerEvent;

class ITimerEventDelegate {
 public:
  virtual ~ITimerEventDelegate() {}
  virtual void OnTimer(TimerEvent* timer) = 0;
};

class IDnsEventDelegate {
 public:
  virtual ~IDnsEventDelegate() {}
  // result: 0 or an EVUTIL_EAI_* code (EVUTIL_EAI_CANCEL after Cancel).
  // addrs: the answers, none on error; the delegate owns them and frees them
  // with evutil_freeaddrinfo.
  virtual void OnDnsEvent(int result, struct evutil_addrinfo* addrs) = 0;
};

class IBufferEventDelegate {
 public:
  virtual ~IBufferEventDelegate() {}
  virtual void OnRead(struct bufferevent* bev) = 0;
  virtual void OnWrite(struct bufferevent* bev) = 0;
  // events: BEV_EVENT_* (connected, end of file, error, time-out, with
  // reading or writing).
  virtual void OnEvent(struct bufferevent* bev, short events) = 0;
};

class IListenEventDelegate {
 public:
  virtual ~IListenEventDelegate() {}
  // fd is the accepted socket (non-blocking, close-on-exec); the delegate
  // owns it.
  virtual void OnAccept(struct evconnlistener* listener, evutil_socket_t fd,
                        struct sockaddr* addr, int addr_len) = 0;
  // accept() failed with err (descriptors or memory ran out). The listener
  // stays enabled: a delegate that does nothing sees the error again at
  // once, so it should pause the listener for a while.
  virtual void OnAcceptError(struct evconnlistener* listener, int err) {}
};

// A one-shot or persistent timer. Destroying it takes it off the loop.
class TimerEvent {
 public:
  TimerEvent(ITimerEventDelegate* delegate, bool persist);
  virtual ~TimerEvent();
  TimerEvent(const TimerEvent&) = delete;
  TimerEvent& operator=(const TimerEvent&) = delete;

  // Fires after interval_ms (a persistent timer: every interval_ms until
  // destroyed); -1 adds it without a time-out, so it never fires. 0 or -1
  // when the event could not be made or added.
  virtual int Add(ILibEventBase* base, int interval_ms);

 private:
  static void Callback(evutil_socket_t fd, short flags, void* arg);

  bool persist_;
  struct event* event_ = nullptr;
  ITimerEventDelegate* delegate_;
};

// One asynchronous getaddrinfo through the loop's resolver. Destroying the
// object cancels a pending lookup; its delegate is then never called.
class DnsEvent {
 public:
  // service: a port number or service name (may be empty); hints may be null.
  DnsEvent(IDnsEventDelegate* delegate, const std::string& host, const std::string& service,
           const struct evutil_addrinfo* hints);
  virtual ~DnsEvent();
  DnsEvent(const DnsEvent&) = delete;
  DnsEvent& operator=(const DnsEvent&) = delete;

  // The delegate hears EVUTIL_EAI_CANCEL (now or from the loop shortly).
  virtual void Cancel();
  // Starts the lookup. A lookup that completes at once (a numeric address, a
  // name from the hosts file, an immediate failure) calls the delegate before
  // this returns; the delegate may then destroy this object.
  virtual void Resolve(ILibEventBase* base);

  bool IsPending() const { return lookup_ != nullptr; }

 private:
  struct Lookup;
  static void OnResolved(int result, struct evutil_addrinfo* addrs, void* arg);

  IDnsEventDelegate* delegate_;
  std::string host_;
  std::string service_;
  struct evutil_addrinfo hints_;
  Lookup* lookup_ = nullptr;  // none when no lookup is pending
};

// Points the bufferevent's read, write and event callbacks at the delegate
// (null clears them).
void SetBufferEventDelegate(struct bufferevent* bev, IBufferEventDelegate* delegate);

// A buffered connection to addr: a close-on-exec socket owned by the
// bufferevent, connecting; the delegate hears BEV_EVENT_CONNECTED or an
// error. Reading and writing are enabled. None on failure.
struct bufferevent* NewConnectingBufferEvent(ILibEventBase* base, IBufferEventDelegate* delegate,
                                             const struct sockaddr* addr, int addr_len);

// A listener bound to addr (address reuse on, close-on-exec) whose accepted
// connections go to the delegate. backlog -1 is libevent's default. None on
// failure. Free with evconnlistener_free.
struct evconnlistener* NewListenEvent(ILibEventBase* base, IListenEventDelegate* delegate,
                                      const struct sockaddr* addr, int addr_len,
                                      int backlog = -1);

// Half- or fully closes a socket: "r" receiving, "w" sending, "rw" both.
// shutdown's result; -1 without a system call for any other text.
int ShutdownSocket(evutil_socket_t fd, const char* how);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_LIBEVENT_EVENT_H_
