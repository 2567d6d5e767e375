// The kernel's synchronisation primitives and their scoped guards. Kernel
// code guards shared state with these and never calls the platform's locking
// functions itself.
#ifndef YT_KERNEL_RUNTIME_OS_LOCK_H_
#define YT_KERNEL_RUNTIME_OS_LOCK_H_

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace yt {

// A recursive mutex: the thread that holds it may acquire it again, and each
// acquisition needs its own release. The mutex lives exactly as long as the
// object; Initialize and CleanUp are kept for owners that bracket their use
// with them and change nothing (a mutex torn down while still reachable would
// be undefined behaviour on the next Acquire). Every operation returns 0.
class OsMutex {
 public:
  OsMutex();
  ~OsMutex();
  OsMutex(const OsMutex&) = delete;
  OsMutex& operator=(const OsMutex&) = delete;

  int Initialize();
  int CleanUp();
  int Acquire();
  int Release();

 private:
  pthread_mutex_t mutex_;
};

// Holds an OsMutex from construction to destruction.
class MutexAuto {
 public:
  explicit MutexAuto(OsMutex* mutex) : mutex_(mutex) { mutex_->Acquire(); }
  ~MutexAuto() { mutex_->Release(); }
  MutexAuto(const MutexAuto&) = delete;
  MutexAuto& operator=(const MutexAuto&) = delete;

 private:
  OsMutex* mutex_;
};

// A reader/writer lock that prefers writers: once a writer asks for the lock,
// readers that arrive after it wait until it has had its turn; readers already
// inside run to their release. A steady stream of readers cannot keep a writer
// out. The lock is not re-entrant: a thread that holds it shared must not take
// it shared again (a writer waiting in between would deadlock both).
// Destroying the lock waits until no reader or writer holds it.
// Every operation returns 0.
class OsRwLock {
 public:
  OsRwLock();
  ~OsRwLock();
  OsRwLock(const OsRwLock&) = delete;
  OsRwLock& operator=(const OsRwLock&) = delete;

  // Called by the constructor; resets the lock to free.
  int Initialize();
  // Called by the destructor; waits until nobody holds the lock.
  int CleanUp();

  int AcquireRdLock();
  int ReleaseRdLock();
  int AcquireWrLock();
  int ReleaseWrLock();

  // Number of writers asking for the lock and not yet inside (diagnostics).
  int WaitingWriters();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;  // readers wait here for writers to go
  std::condition_variable writers_cv_;  // writers wait here for the lock to free
  std::condition_variable idle_cv_;     // CleanUp waits here for the lock to free
  int32_t readers_ = 0;                 // readers inside
  int32_t writers_waiting_ = 0;         // writers asking, not yet inside
  bool writer_inside_ = false;
};

class OsRwLockReadGuard {
 public:
  explicit OsRwLockReadGuard(OsRwLock* lock) : lock_(lock) { lock_->AcquireRdLock(); }
  ~OsRwLockReadGuard() { lock_->ReleaseRdLock(); }
  OsRwLockReadGuard(const OsRwLockReadGuard&) = delete;
  OsRwLockReadGuard& operator=(const OsRwLockReadGuard&) = delete;

 private:
  OsRwLock* lock_;
};

class OsRwLockWriteGuard {
 public:
  explicit OsRwLockWriteGuard(OsRwLock* lock) : lock_(lock) { lock_->AcquireWrLock(); }
  ~OsRwLockWriteGuard() { lock_->ReleaseWrLock(); }
  OsRwLockWriteGuard(const OsRwLockWriteGuard&) = delete;
  OsRwLockWriteGuard& operator=(const OsRwLockWriteGuard&) = delete;

 private:
  OsRwLock* lock_;
};

// A manual-reset event without a reset: once signalled it stays signalled
// until CleanUp. The owner calls Initialize before use and CleanUp after the
// last use, while no other thread touches the event; Initialize may be called
// again after CleanUp. Wait and Signal on an event that is not initialised
// return -1.
class OsEvent {
 public:
  OsEvent() = default;
  OsEvent(const OsEvent&) = delete;
  OsEvent& operator=(const OsEvent&) = delete;

  // 0; the event starts signalled when initially_signalled is true.
  int Initialize(bool initially_signalled);
  // Waits without a time limit until the event is signalled: 0, or -1 when
  // the event is not initialised.
  int Wait();
  // Waits at most timeout_ms milliseconds (measured on a monotonic clock):
  // 0 when the event is signalled, -1 on time-out or when not initialised.
  int Wait(int64_t timeout_ms);
  // Sets the event and wakes every waiter: 0, or -1 when not initialised.
  int Signal();
  // 0. Afterwards Wait and Signal fail until the next Initialize.
  int CleanUp();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool initialized_ = false;
  bool signalled_ = false;
};

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_OS_LOCK_H_
