/*
 * Builds a mutex on pthreads, and a reader-writer lock and an event on std::mutex with condition
 * variables. The lock and the event keep their state in plain fields guarded by mu_, and sleepers
 * test those fields again on waking. The lock prefers writers, and the event stays signalled until
 * it is initialized unsignalled or cleaned up.
 */
#include "kernel/runtime/os_lock.h"

#include <chrono>

namespace yt {

// ---- OsMutex ----

OsMutex::OsMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, so the owning thread may acquire again without blocking; it must release as many
  // times as it acquired.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

OsMutex::~OsMutex() { pthread_mutex_destroy(&mutex_); }

int OsMutex::Initialize() { return 0; }

int OsMutex::CleanUp() { return 0; }

int OsMutex::Acquire() {
  pthread_mutex_lock(&mutex_);
  return 0;
}

int OsMutex::Release() {
  pthread_mutex_unlock(&mutex_);
  return 0;
}

// ---- OsRwLock ----

OsRwLock::OsRwLock() { Initialize(); }

OsRwLock::~OsRwLock() { CleanUp(); }

int OsRwLock::Initialize() {
  std::lock_guard<std::mutex> lock(mu_);
  readers_ = 0;
  writers_waiting_ = 0;
  writer_inside_ = false;
  return 0;
}

// Blocks until no reader or writer is inside and no writer waits. The destructor comes through
// here, so a thread that destroys the lock while holding it waits forever.
int OsRwLock::CleanUp() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [this] { return readers_ == 0 && !writer_inside_ && writers_waiting_ == 0; });
  return 0;
}

int OsRwLock::WaitingWriters() {
  std::lock_guard<std::mutex> lock(mu_);
  return writers_waiting_;
}

int OsRwLock::AcquireRdLock() {
  std::unique_lock<std::mutex> lock(mu_);
  // A waiting writer holds back new readers, so a thread already reading must not acquire again:
  // it would wait for the writer, which waits for it.
  readers_cv_.wait(lock, [this] { return !writer_inside_ && writers_waiting_ == 0; });
  ++readers_;
  return 0;
}

int OsRwLock::ReleaseRdLock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (readers_ > 0 && --readers_ == 0) {
    if (writers_waiting_ > 0) writers_cv_.notify_one();
    idle_cv_.notify_all();
  }
  return 0;
}

int OsRwLock::AcquireWrLock() {
  std::unique_lock<std::mutex> lock(mu_);
  // Counted before the wait to stop new readers. With two readers inside, a third now sleeps, and
  // the second release takes readers_ to 0 and wakes this writer.
  ++writers_waiting_;
  writers_cv_.wait(lock, [this] { return !writer_inside_ && readers_ == 0; });
  --writers_waiting_;
  writer_inside_ = true;
  return 0;
}

int OsRwLock::ReleaseWrLock() {
  std::lock_guard<std::mutex> lock(mu_);
  writer_inside_ = false;
  if (writers_waiting_ > 0) {
    // The next writer goes first; readers keep waiting behind it.
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
    idle_cv_.notify_all();
  }
  return 0;
}

// ---- OsEvent ----

int OsEvent::Initialize(bool initially_signalled) {
  std::lock_guard<std::mutex> lock(mu_);
  initialized_ = true;
  signalled_ = initially_signalled;
  return 0;
}

int OsEvent::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!initialized_) return -1;
  cv_.wait(lock, [this] { return signalled_ || !initialized_; });
  return signalled_ ? 0 : -1;
}

int OsEvent::Wait(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!initialized_) return -1;
  if (timeout_ms < 0) timeout_ms = 0;
  // Anything longer than this is "forever" for every caller, and keeps the
  // deadline arithmetic far from overflow.
  const int64_t kMaxWaitMs = int64_t{100} * 24 * 3600 * 1000;
  if (timeout_ms > kMaxWaitMs) timeout_ms = kMaxWaitMs;
  bool ok = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [this] { return signalled_ || !initialized_; });
  // The wait also ends with ok true when CleanUp clears initialized_, so signalled_ decides the
  // result.
  return ok && signalled_ ? 0 : -1;
}

int OsEvent::Signal() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!initialized_) return -1;
  signalled_ = true;
  cv_.notify_all();
  return 0;
}

int OsEvent::CleanUp() {
  std::lock_guard<std::mutex> lock(mu_);
  initialized_ = false;
  signalled_ = false;
  cv_.notify_all();
  return 0;
}

}  // namespace yt
