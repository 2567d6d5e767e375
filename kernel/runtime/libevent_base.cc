/*
 * Runs a libevent loop on a thread of its own and lets other threads hand it work. Startup creates
 * the thread and waits until Run has built the event base, the resolver and two user events and
 * started the registered servers; Shutdown triggers the exit event, and the loop thread then tears
 * everything down itself. Synchronous work queues in pending_ and is drained by the dispatch event
 * while its caller waits; asynchronous work gets a one-shot timer per block, tracked in async_.
 * One mutex guards both queues.
 */
#include "kernel/runtime/libevent_base.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <mutex>
#include <new>
#include <utility>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_time.h"

namespace yt {

namespace {

const char kDefaultResolvConf[] = "/etc/resolv.conf";
const char kNotRunning[] = "event base not init or has destrory, %s ignored";

// libevent's locking must be switched on once, before the first event base.
void UseLibeventThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (evthread_use_pthreads() != 0) YT_LOGE("evthread_use_pthreads failed");
  });
}

err_t RunClosure(void* arg) { return (*static_cast<std::function<err_t()>*>(arg))(); }

// A negative delay counts as none. 1500 ms gives 1 s and 500000 microseconds, which keeps the
// second field below one million.
struct timeval DelayOf(int delay_ms) {
  if (delay_ms < 0) delay_ms = 0;
  struct timeval tv = {delay_ms / 1000, (delay_ms % 1000) * 1000};
  return tv;
}

}  // namespace

// ---------------------------------------------------------------------------
// ILibEventBase conveniences

err_t ILibEventBase::DispatchSync(std::function<err_t()> func) {
  // func lives in this call's frame, so the pointer form must not return while the work may still
  // run.
  return DispatchSync(&RunClosure, &func);
}

void ILibEventBase::DispatchAsync(std::function<void()> func, int delay_ms) {
  // A loop that drops the work unrun also loses this closure; LibEventBase
  // overrides this with a form that frees it.
  auto* heap = new std::function<void()>(std::move(func));
  struct timeval tv = DelayOf(delay_ms);
  DispatchAsync(
      [](void* arg) {
        auto* f = static_cast<std::function<void()>*>(arg);
        (*f)();
        delete f;
      },
      heap, &tv);
}

// ---------------------------------------------------------------------------
// UserEvent

UserEvent::UserEvent(IUserEventDelegate* delegate, const std::string& name, bool persist)
    : delegate_(delegate), name_(name), persist_(persist) {}

UserEvent::~UserEvent() {
  if (event_ != nullptr) event_free(event_);
}

void UserEvent::Callback(int fd, short flags, void* arg) {
  auto* self = static_cast<UserEvent*>(arg);
  if (self->delegate_ != nullptr) self->delegate_->OnUserEvent(self, flags);
}

// The event has no descriptor (-1), so it fires only through Activate or its timeout; a negative
// timeout_ms means no timeout. A second Add is refused, as it would lose the first event.
int UserEvent::Add(ILibEventBase* base, int timeout_ms) {
  struct event_base* eb = base != nullptr ? base->GetEventBase() : nullptr;
  if (eb == nullptr || event_ != nullptr) {
    YT_LOGE("user event \"%s\": no event base, or added twice", name_.c_str());
    return -1;
  }
  short what = EV_TIMEOUT | EV_READ | EV_WRITE;
  if (persist_) what |= EV_PERSIST;
  event_ = event_new(eb, -1, what, &UserEvent::Callback, this);
  if (event_ == nullptr) {
    YT_LOGE("user event \"%s\": event_new failed", name_.c_str());
    return -1;
  }
  if (timeout_ms < 0) return event_add(event_, nullptr);
  struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return event_add(event_, &tv);
}

void UserEvent::Activate(int flags) {
  if (event_ != nullptr) event_active(event_, flags, 0);
}

// ---------------------------------------------------------------------------
// SyncBlock / AsyncBlock

SyncBlock::SyncBlock(SyncDispatchFunc func, void* arg) : func_(func), arg_(arg) {}

SyncBlock::~SyncBlock() { done_.CleanUp(); }

int SyncBlock::Initialize() { return done_.Initialize(false); }

int SyncBlock::Run() {
  // The result is stored before the signal, because the waiter reads it as soon as it wakes.
  result_ = func_(arg_);
  done_.Signal();
  return 0;
}

void SyncBlock::Fail(err_t result) {
  result_ = result;
  done_.Signal();
}

int SyncBlock::Wait() { return done_.Wait(); }

int AsyncBlock::Run() {
  if (func_ != nullptr) {
    func_(arg_);
  } else if (closure_) {
    closure_();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// LibEventBase

LibEventBase::LibEventBase() : resolv_conf_path_(kDefaultResolvConf) {}

LibEventBase::~LibEventBase() {
  if (thread_ != nullptr) Shutdown();
}

// Call this before Startup: the list has no lock of its own, and Run walks it on the loop thread.
// A server already listed is not added again.
void LibEventBase::RegisterVirtualServer(ILibEventVirtualServer* server) {
  for (ILibEventVirtualServer* s : servers_) {
    if (s == server) return;
  }
  servers_.push_back(server);
}

void LibEventBase::UnregisterVirtualServer(ILibEventVirtualServer* server) {
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    if (*it == server) {
      servers_.erase(it);
      return;
    }
  }
}

// Read only by SetUpLoop, so a change takes effect at the next Startup, not in a running loop.
void LibEventBase::SetExtraNameserver(const std::string& address) {
  MutexAuto lock(&mutex_);
  extra_nameserver_ = address;
}

void LibEventBase::SetResolvConfPath(const std::string& path) {
  MutexAuto lock(&mutex_);
  resolv_conf_path_ = path.empty() ? kDefaultResolvConf : path;
}

// 0 stands for no running loop. The id is set before set-up and cleared after tear-down, so
// callbacks in both phases count as the loop's thread.
bool LibEventBase::IsLoopThread() const {
  uint32_t id = loop_thread_id_.load(std::memory_order_acquire);
  return id != 0 && id == OsGetThreadId();
}

// Counts only synchronous blocks not yet taken by the loop, neither those being run nor
// asynchronous ones.
size_t LibEventBase::PendingCount() {
  MutexAuto lock(&mutex_);
  return pending_.size();
}

struct event_base* LibEventBase::GetEventBase() {
  MutexAuto lock(&mutex_);
  return event_base_;
}

struct evdns_base* LibEventBase::GetEvdnsBase() {
  MutexAuto lock(&mutex_);
  return evdns_base_;
}

err_t LibEventBase::Startup() {
  if (thread_ != nullptr) {
    YT_LOGW("event loop already started");
    return ERR_SUCCESS;
  }
  ready_.reset(new (std::nothrow) OsEvent());
  if (!ready_) {
    YT_LOGE("Out of memory: allocating OsEvent");
    return ERR_NEW;
  }
  if (ready_->Initialize(false) != 0) {
    YT_LOGE("failed OsEvent::Initialize()");
    return ERR_OS_EVENT;
  }
  set_up_ = false;
  thread_ = new (std::nothrow) OsWorkerThread("libevent", this, false);
  if (thread_ == nullptr || thread_->Startup() != 0) {
    YT_LOGE("start thread fail");
    delete thread_;
    thread_ = nullptr;
    return ERR_OS_THREAD;
  }
  // Run signals on failure too, or this would wait forever; set_up_ is written before the signal
  // and tells the two outcomes apart.
  ready_->Wait();
  if (!set_up_) {
    // The loop thread has logged why; it has already ended.
    thread_->Shutdown();
    delete thread_;
    thread_ = nullptr;
    return ERR_LIBEVENT;
  }
  return ERR_SUCCESS;
}

int LibEventBase::Shutdown() {
  // A loop that never started (a start-up that ended early) or that has
  // already been shut down has nothing to end.
  if (thread_ == nullptr) return 0;
  // A thread cannot wait for its own end, so thread_ stays set here and a later Shutdown from
  // another thread has to finish the job.
  if (IsLoopThread()) {
    YT_LOGE("event loop Shutdown called on its own thread; breaking without waiting");
    MutexAuto lock(&mutex_);
    if (exit_event_ != nullptr) exit_event_->Activate(EV_READ);
    return 0;
  }
  {
    MutexAuto lock(&mutex_);
    if (exit_event_ != nullptr) {
      // Activated rather than breaking directly: a break asked for before the
      // loop has begun to run would be forgotten, an active event is not.
      exit_event_->Activate(EV_READ);
    } else {
      YT_LOGW(kNotRunning, "Shutdown");
    }
  }
  if (thread_ != nullptr) {
    // The mutex is released by now because the ending loop thread needs it for TearDownLoop;
    // waiting with it held would deadlock.
    if (thread_->Shutdown() != 0) YT_LOGE("shutdown libevent worker failed");
    delete thread_;
    thread_ = nullptr;
  }
  return 0;
}

err_t LibEventBase::DispatchSync(SyncDispatchFunc func, void* arg) {
  if (IsLoopThread()) {
    // The loop could not run the work while its own thread waits for it.
    YT_LOGE("DispatchSync called on the event loop's own thread, refused");
    return ERR_LIBEVENT;
  }
  // Shared ownership, as the waiter may wake and leave while the loop thread is still inside
  // Signal.
  auto block = std::make_shared<SyncBlock>(func, arg);
  if (block->Initialize() != 0) {
    YT_LOGE("failed to init OsEvent");
    return ERR_OS_EVENT;
  }
  {
    MutexAuto lock(&mutex_);
    if (event_base_ == nullptr || dispatch_event_ == nullptr) {
      YT_LOGW("event base not init or has destrory, DispatchSync ignored");
      return ERR_LIBEVENT;
    }
    // Queued under the same lock as the check above: TearDownLoop either finds the block and fails
    // it, or has already cleared the pointers and the call is refused, so no caller is left
    // waiting.
    pending_.push_back(block);
    dispatch_event_->Activate(EV_READ);
  }
  block->Wait();
  return block->result();
}

void LibEventBase::DispatchAsync(AsyncDispatchFunc func, void* arg, const struct timeval* delay) {
  QueueAsync(new AsyncBlock(func, arg), delay);
}

void LibEventBase::DispatchAsync(std::function<void()> func, int delay_ms) {
  auto* block = new AsyncBlock(nullptr, nullptr);
  block->closure_ = std::move(func);
  struct timeval tv = DelayOf(delay_ms);
  QueueAsync(block, &tv);
}

// Takes ownership of block and deletes it when it cannot be scheduled; the caller is not told. The
// lock is held until the block is in async_, since a zero delay may fire on the loop thread at
// once and OnAsyncEvent must find it there to erase it.
void LibEventBase::QueueAsync(AsyncBlock* block, const struct timeval* delay) {
  MutexAuto lock(&mutex_);
  if (event_base_ == nullptr) {
    YT_LOGW("event base not init or has destroyed, dispatch async ignored");
    delete block;
    return;
  }
  block->owner_ = this;
  block->event_ = event_new(event_base_, -1, EV_TIMEOUT, &LibEventBase::OnAsyncEvent, block);
  struct timeval zero = {0, 0};
  if (block->event_ == nullptr || event_add(block->event_, delay != nullptr ? delay : &zero) != 0) {
    YT_LOGE("DispatchAsync: could not schedule the work");
    if (block->event_ != nullptr) event_free(block->event_);
    delete block;
    return;
  }
  async_.insert(block);
}

void LibEventBase::OnAsyncEvent(int fd, short flags, void* arg) {
  auto* block = static_cast<AsyncBlock*>(arg);
  LibEventBase* self = block->owner_;
  {
    // Removed from async_ before it is freed, so that TearDownLoop cannot free it a second time.
    MutexAuto lock(&self->mutex_);
    self->async_.erase(block);
  }
  event_free(block->event_);
  block->event_ = nullptr;
  block->Run();
  delete block;
}

// Tells the two events apart by name, so the names must match those in SetUpLoop. One firing takes
// the whole queue: three blocks queued before the loop wakes run in one call, in order, and a
// further firing finds nothing.
void LibEventBase::OnUserEvent(UserEvent* event, short flags) {
  if (event->name() == "exit") {
    event_base_loopbreak(event_base_);
    return;
  }
  std::vector<std::shared_ptr<SyncBlock>> work;
  {
    MutexAuto lock(&mutex_);
    work.swap(pending_);
  }
  // Run without the mutex: the work may itself dispatch asynchronously.
  for (auto& block : work) {
    if (block) block->Run();
  }
}

int LibEventBase::Run() {
  loop_thread_id_.store(OsGetThreadId(), std::memory_order_release);
  {
    MutexAuto lock(&mutex_);
    set_up_ = SetUpLoop();
  }
  if (!set_up_) {
    loop_thread_id_.store(0, std::memory_order_release);
    ready_->Signal();
    return ERR_LIBEVENT;
  }
  // Servers start on the loop thread before Startup is released, so its caller finds them started.
  // DispatchSync is refused inside these calls, since the loop is not free to run the work.
  for (ILibEventVirtualServer* server : servers_) server->Startup(this);
  ready_->Signal();

  // Runs until broken, even when nothing is pending.
  if (event_base_loop(event_base_, EVLOOP_NO_EXIT_ON_EMPTY) < 0) {
    YT_LOGE("event_base_loop failed");
  }

  // The base still exists here, so servers can release their events before TearDownLoop frees it.
  for (ILibEventVirtualServer* server : servers_) server->Shutdown(this);
  {
    MutexAuto lock(&mutex_);
    TearDownLoop();
  }
  loop_thread_id_.store(0, std::memory_order_release);
  return 0;
}

// Under the mutex, on the loop thread.
bool LibEventBase::SetUpLoop() {
  UseLibeventThreads();
  event_base_ = event_base_new();
  if (event_base_ == nullptr) {
    YT_LOGE("Could not initialize libevent!");
    return false;
  }
  // Name servers and the hosts file come from the resolver configuration. A
  // missing file is no failure: libevent then assumes a local resolver, and
  // the hosts file (or its built-in localhost) still answers.
  evdns_base_ = evdns_base_new(event_base_, 0);
  if (evdns_base_ == nullptr) {
    YT_LOGE("Could not initialize libevent!");
    event_base_free(event_base_);
    event_base_ = nullptr;
    return false;
  }
  // The base was created with flag 0 and has no name servers yet; they come from the configured
  // path, not from the system default.
  int parsed = evdns_base_resolv_conf_parse(evdns_base_, DNS_OPTIONS_ALL, resolv_conf_path_.c_str());
  if (parsed != 0) {
    YT_LOGW("resolver configuration \"%s\" not fully read (%d); using local defaults",
            resolv_conf_path_.c_str(), parsed);
  }
  evdns_base_set_option(evdns_base_, "randomize-case", "0");
  if (!extra_nameserver_.empty() &&
      evdns_base_nameserver_ip_add(evdns_base_, extra_nameserver_.c_str()) != 0) {
    YT_LOGW("could not add name server \"%s\"", extra_nameserver_.c_str());
  }
  // Lets other threads wake a loop that sleeps; without it their activations could sit unnoticed
  // until something else woke it.
  if (evthread_make_base_notifiable(event_base_) < 0) {
    YT_LOGE("Couldn't make base notifiable!");
  }
  dispatch_event_ = new UserEvent(this, "dispatch", true);
  exit_event_ = new UserEvent(this, "exit", true);
  // Add calls GetEventBase, which locks the mutex that Run already holds, so that mutex must allow
  // its owner to lock it again.
  if (dispatch_event_->Add(this, -1) != 0 || exit_event_->Add(this, -1) != 0) {
    YT_LOGE("Could not add the dispatch events");
    TearDownLoop();
    return false;
  }
  return true;
}

// Under the mutex, on the loop thread.
void LibEventBase::TearDownLoop() {
  // Events go before the base they belong to; deleting a null pointer is harmless, so a
  // half-finished set-up can end here too.
  delete dispatch_event_;
  dispatch_event_ = nullptr;
  delete exit_event_;
  exit_event_ = nullptr;
  auto drop_async = [this] {
    for (AsyncBlock* block : async_) {
      event_free(block->event_);
      delete block;
    }
    async_.clear();
  };
  drop_async();
  if (evdns_base_ != nullptr) {
    // Fails the lookups still pending; libevent delivers those failures (and
    // the answers of lookups cancelled just before) from the loop, so run it
    // once more without blocking to hand them to their owners.
    evdns_base_free(evdns_base_, 1);
    evdns_base_ = nullptr;
    event_base_loop(event_base_, EVLOOP_NONBLOCK);
    // The callbacks of that last pass may have queued new asynchronous work, which must go before
    // the base is freed.
    drop_async();
  }
  // Whoever still waits for synchronous work is answered, not left hanging.
  for (auto& block : pending_) {
    if (block) block->Fail(ERR_LIBEVENT);
  }
  pending_.clear();
  if (event_base_ != nullptr) {
    event_base_free(event_base_);
    event_base_ = nullptr;
  }
}

// Made at the first call and never deleted, so no destructor runs at process exit. This loop and
// the task monitor's are separate, each with its own thread and its own Startup, so slow work on
// one does not hold up the other.
LibEventBase* GetLibEventBase() {
  static LibEventBase* base = new LibEventBase();
  return base;
}

LibEventBase* GetTaskMonitorEventBase() {
  static LibEventBase* base = new LibEventBase();
  return base;
}

}  // namespace yt
