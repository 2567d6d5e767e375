// The event-loop host. A LibEventBase runs one libevent loop on a thread of
// its own named "libevent" and hosts the servers that live on that loop.
// Everything that touches the loop's event base runs on that thread; other
// threads hand work to it with DispatchSync (waits for the result) and
// DispatchAsync (fire and forget, optionally delayed).
//
// The process has two loops: GetLibEventBase carries the transfer
// connections, discovery and the report servers; GetTaskMonitorEventBase
// carries transfer-progress callbacks.
#ifndef YT_KERNEL_RUNTIME_LIBEVENT_BASE_H_
#define YT_KERNEL_RUNTIME_LIBEVENT_BASE_H_

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/runtime/error.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_thread.h"

struct event;
struct event_base;
struct evdns_base;

namespace yt {

class ILibEventBase;

// A server hosted by a loop. Startup runs on the loop thread before the loop
// serves any dispatch; Shutdown runs on the loop thread after the loop has
// been broken, while the event base still exists. Servers cancel their own
// name lookups and free their events in Shutdown. Results are not looked at.
class ILibEventVirtualServer {
 public:
  virtual ~ILibEventVirtualServer() {}
  virtual int Startup(ILibEventBase* base) = 0;
  virtual int Shutdown(ILibEventBase* base) = 0;
};

typedef err_t (*SyncDispatchFunc)(void* arg);
typedef void (*AsyncDispatchFunc)(void* arg);

class ILibEventBase {
 public:
  virtual ~ILibEventBase() {}
  // Only while the loop is stopped.
  virtual void RegisterVirtualServer(ILibEventVirtualServer* server) = 0;
  virtual void UnregisterVirtualServer(ILibEventVirtualServer* server) = 0;
  virtual err_t Startup() = 0;
  virtual int Shutdown() = 0;
  // Runs func(arg) on the loop thread and returns its result. 39 at once when
  // the loop is not running or when called on the loop thread itself; 39 also
  // when the loop stops before the work ran.
  virtual err_t DispatchSync(SyncDispatchFunc func, void* arg) = 0;
  // Runs func(arg) once on the loop thread, after delay (null: at once).
  // Dropped unrun (with a warning) when the loop is not running, or when the
  // loop stops before the work ran.
  virtual void DispatchAsync(AsyncDispatchFunc func, void* arg,
                             const struct timeval* delay = nullptr) = 0;
  // None while the loop is not set up. Use on the loop thread only.
  virtual struct event_base* GetEventBase() = 0;
  virtual struct evdns_base* GetEvdnsBase() = 0;

  // Conveniences over the two dispatch calls for callers with a closure.
  err_t DispatchSync(std::function<err_t()> func);
  virtual void DispatchAsync(std::function<void()> func, int delay_ms = 0);
};

class UserEvent;

class IUserEventDelegate {
 public:
  virtual ~IUserEventDelegate() {}
  virtual void OnUserEvent(UserEvent* event, short flags) = 0;
};

// A named event other threads activate to wake a loop. Add and destruction
// happen on the loop thread; Activate may be called from any thread while the
// event exists.
class UserEvent {
 public:
  // A persistent event stays added after it fired, so it can be activated
  // again any number of times.
  UserEvent(IUserEventDelegate* delegate, const std::string& name, bool persist = false);
  ~UserEvent();
  UserEvent(const UserEvent&) = delete;
  UserEvent& operator=(const UserEvent&) = delete;

  // timeout_ms -1: no time-out. Returns event_add's result, -1 when the event
  // could not be made or the loop has no event base.
  int Add(ILibEventBase* base, int timeout_ms);
  void Activate(int flags);
  const std::string& name() const { return name_; }

 private:
  static void Callback(int fd, short flags, void* arg);

  struct event* event_ = nullptr;
  IUserEventDelegate* delegate_;
  std::string name_;
  bool persist_;
};

// One synchronous dispatch, shared by the waiting thread and the loop.
class SyncBlock : public IRunnable {
 public:
  SyncBlock(SyncDispatchFunc func, void* arg);
  ~SyncBlock() override;
  // 0, or -1 when the completion event could not be made.
  int Initialize();
  int Run() override;
  // Completes the block without running it.
  void Fail(err_t result);
  int Wait();
  err_t result() const { return result_; }

 private:
  err_t result_ = ERR_SUCCESS;
  OsEvent done_;
  SyncDispatchFunc func_;
  void* arg_;
};

class LibEventBase;

// One asynchronous dispatch; deleted right after it ran or when the loop that
// held it ends.
class AsyncBlock : public IRunnable {
 public:
  AsyncBlock(AsyncDispatchFunc func, void* arg) : func_(func), arg_(arg) {}
  int Run() override;

 private:
  friend class LibEventBase;
  AsyncDispatchFunc func_;
  void* arg_;
  std::function<void()> closure_;  // instead of func_ and arg_ when set
  struct event* event_ = nullptr;
  LibEventBase* owner_ = nullptr;
};

class LibEventBase : public ILibEventBase, public IRunnable, public IUserEventDelegate {
 public:
  LibEventBase();
  ~LibEventBase() override;
  LibEventBase(const LibEventBase&) = delete;
  LibEventBase& operator=(const LibEventBase&) = delete;

  using ILibEventBase::DispatchSync;

  void RegisterVirtualServer(ILibEventVirtualServer* server) override;
  void UnregisterVirtualServer(ILibEventVirtualServer* server) override;
  // 0; 19 or 26 when the ready signal cannot be made; 24 when no thread could
  // be started; 39 when the loop could not be set up. Returns after every
  // registered server's Startup has run.
  err_t Startup() override;
  // Breaks the loop and waits for its thread. Always 0.
  int Shutdown() override;
  err_t DispatchSync(SyncDispatchFunc func, void* arg) override;
  void DispatchAsync(AsyncDispatchFunc func, void* arg,
                     const struct timeval* delay = nullptr) override;
  // Frees the closure when the work is dropped.
  void DispatchAsync(std::function<void()> func, int delay_ms = 0) override;
  struct event_base* GetEventBase() override;
  struct evdns_base* GetEvdnsBase() override;

  // The loop thread's body.
  int Run() override;
  // The dispatch event ("dispatch") runs the pending work; an event named
  // "exit" breaks the loop.
  void OnUserEvent(UserEvent* event, short flags) override;

  // Settings, read at the next Startup.
  // One more name server after the system's ("1.2.3.4" or "1.2.3.4:53");
  // empty (the default) adds none.
  void SetExtraNameserver(const std::string& address);
  // The resolver configuration to read; "/etc/resolv.conf" by default. A
  // missing file leaves the loop with a local resolver and the hosts file.
  void SetResolvConfPath(const std::string& path);

  // True on this loop's own thread.
  bool IsLoopThread() const;
  // Synchronous work queued and not yet taken by the loop.
  size_t PendingCount();

 private:
  friend class AsyncBlock;
  static void OnAsyncEvent(int fd, short flags, void* arg);
  void QueueAsync(AsyncBlock* block, const struct timeval* delay);
  bool SetUpLoop();
  void TearDownLoop();

  struct event_base* event_base_ = nullptr;
  struct evdns_base* evdns_base_ = nullptr;
  OsWorkerThread* thread_ = nullptr;
  std::unique_ptr<OsEvent> ready_;
  OsMutex mutex_;
  UserEvent* dispatch_event_ = nullptr;
  UserEvent* exit_event_ = nullptr;
  std::vector<std::shared_ptr<SyncBlock>> pending_;
  std::set<AsyncBlock*> async_;
  std::vector<ILibEventVirtualServer*> servers_;
  std::atomic<uint32_t> loop_thread_id_{0};
  bool set_up_ = false;  // written by the loop thread before it signals ready_
  std::string extra_nameserver_;
  std::string resolv_conf_path_;
};

// The two process-wide loops.
LibEventBase* GetLibEventBase();
LibEventBase* GetTaskMonitorEventBase();

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_LIBEVENT_BASE_H_
