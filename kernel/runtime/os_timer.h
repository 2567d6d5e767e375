// Periodic timers. Every OsTimer of the process is served by one shared timer
// thread (named "OsTimer"), so callbacks run one after another, never at the
// same time: a callback does short work (typically posts a request to a kernel
// thread) and returns. Deadlines are kept on the monotonic clock, so changing
// the wall clock neither delays nor hurries a timer.
#ifndef YT_KERNEL_RUNTIME_OS_TIMER_H_
#define YT_KERNEL_RUNTIME_OS_TIMER_H_

#include <cstdint>

namespace yt {

class IOnTimer {
 public:
  virtual ~IOnTimer() {}
  // Called on the timer thread.
  virtual void OnTimer() = 0;
};

class OsTimer {
 public:
  // interval_ms is both the delay of the first call and the period.
  OsTimer(int32_t interval_ms, IOnTimer* on_timer)
      : interval_ms_(interval_ms), on_timer_(on_timer) {}
  // Stops the timer (as CleanUp), so no callback reaches a destroyed owner.
  ~OsTimer();
  OsTimer(const OsTimer&) = delete;
  OsTimer& operator=(const OsTimer&) = delete;

  // Arms the timer: the first call comes one interval from now, then one
  // every interval. A timer that is already armed is stopped first and armed
  // afresh, so it never runs twice. 0; -1 when the interval is not positive,
  // there is no callback or the timer thread cannot be started (callers
  // return ERR_OS_TIMER).
  int Initialize();

  // Disarms the timer. When its callback is running on the timer thread,
  // waits until it has returned, so no callback runs after CleanUp has
  // returned. Called from the timer's own callback (or any callback, on the
  // timer thread), it disarms without waiting, since the wait would be for
  // itself; the running callback then finishes normally. Always 0; a no-op on
  // a timer that is not armed.
  //
  // The owner must not hold a lock that the callback takes while calling
  // CleanUp: the wait would never end.
  int CleanUp();

  bool IsArmed() const;

 private:
  friend class TimerQueue;

  int32_t interval_ms_;
  IOnTimer* on_timer_;
  // Key of the armed timer in the timer queue; 0 when not armed. Guarded by
  // the queue's lock.
  uint64_t key_ = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_OS_TIMER_H_
