#include "kernel/runtime/os_timer.h"

#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/runtime/log.h"

namespace yt {

// The process-wide timer thread and its queue: a min-heap of deadlines on the
// monotonic clock. Each armed timer has a key and, unless its callback is
// running, exactly one deadline in the heap. Disarming removes the key at
// once; its deadline is dropped when it reaches the top (or when such stale
// deadlines pile up).
class TimerQueue {
 public:
  static TimerQueue* Get() {
    // Never destroyed: the timer thread may still wait on it while the
    // process exits.
    static TimerQueue* queue = new TimerQueue;
    return queue;
  }

  int Arm(OsTimer* timer);
  void Disarm(OsTimer* timer);
  bool IsArmed(const OsTimer* timer) {
    std::lock_guard<std::mutex> lock(mu_);
    return timer->key_ != 0;
  }

 private:
  typedef std::chrono::steady_clock Clock;

  struct Armed {
    IOnTimer* on_timer;
    Clock::duration interval;
  };
  struct Deadline {
    Clock::time_point when;
    uint64_t seq;  // keeps equal deadlines in arming order
    uint64_t key;
  };
  struct Later {
    bool operator()(const Deadline& a, const Deadline& b) const {
      return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
  };

  void DisarmLocked(OsTimer* timer, std::unique_lock<std::mutex>* lock);
  void Push(Clock::time_point when, uint64_t key);
  void DropStale();
  int StartThreadLocked();
  void Loop();

  std::mutex mu_;
  std::condition_variable wake_;      // the timer thread waits here
  std::condition_variable finished_;  // CleanUp waits here for a callback
  std::unordered_map<uint64_t, Armed> armed_;
  std::priority_queue<Deadline, std::vector<Deadline>, Later> heap_;
  size_t stale_ = 0;  // deadlines in the heap whose key is gone
  uint64_t next_key_ = 1;
  uint64_t next_seq_ = 1;
  uint64_t running_key_ = 0;  // key whose callback runs now, or 0
  bool thread_started_ = false;
  std::thread::id thread_id_;
};

void TimerQueue::Push(Clock::time_point when, uint64_t key) {
  heap_.push(Deadline{when, next_seq_++, key});
}

void TimerQueue::DropStale() {
  std::vector<Deadline> live;
  live.reserve(heap_.size());
  while (!heap_.empty()) {
    if (armed_.count(heap_.top().key) != 0) live.push_back(heap_.top());
    heap_.pop();
  }
  heap_ = std::priority_queue<Deadline, std::vector<Deadline>, Later>(Later(), std::move(live));
  stale_ = 0;
}

int TimerQueue::StartThreadLocked() {
  if (thread_started_) return 0;
  try {
    std::thread t(&TimerQueue::Loop, this);
    thread_id_ = t.get_id();
    t.detach();
  } catch (const std::system_error& e) {
    YT_LOGE("cannot start the timer thread: %s", e.what());
    return -1;
  }
  thread_started_ = true;
  return 0;
}

int TimerQueue::Arm(OsTimer* timer) {
  if (timer->interval_ms_ <= 0 || timer->on_timer_ == nullptr) {
    YT_LOGE("timer refused: interval %d ms, callback %s", static_cast<int>(timer->interval_ms_),
            timer->on_timer_ != nullptr ? "set" : "missing");
    return -1;
  }
  std::unique_lock<std::mutex> lock(mu_);
  DisarmLocked(timer, &lock);
  if (StartThreadLocked() != 0) return -1;
  uint64_t key = next_key_++;
  Clock::duration interval = std::chrono::milliseconds(timer->interval_ms_);
  armed_[key] = Armed{timer->on_timer_, interval};
  Push(Clock::now() + interval, key);
  timer->key_ = key;
  wake_.notify_one();
  return 0;
}

void TimerQueue::Disarm(OsTimer* timer) {
  std::unique_lock<std::mutex> lock(mu_);
  DisarmLocked(timer, &lock);
}

void TimerQueue::DisarmLocked(OsTimer* timer, std::unique_lock<std::mutex>* lock) {
  uint64_t key = timer->key_;
  if (key == 0) return;
  timer->key_ = 0;
  armed_.erase(key);
  if (running_key_ != key) {
    // Its deadline stays in the heap until it surfaces or is swept.
    if (++stale_ > 64 && stale_ > heap_.size() / 2) DropStale();
    return;
  }
  // The callback is running. On the timer thread that is the caller itself
  // (callbacks never overlap), so waiting would never end.
  if (std::this_thread::get_id() == thread_id_) return;
  finished_.wait(*lock, [this, key] { return running_key_ != key; });
}

void TimerQueue::Loop() {
  prctl(PR_SET_NAME, "OsTimer", 0, 0, 0);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (heap_.empty()) {
      wake_.wait(lock);
      continue;
    }
    Deadline next = heap_.top();
    auto it = armed_.find(next.key);
    if (it == armed_.end()) {
      heap_.pop();
      if (stale_ > 0) --stale_;
      continue;
    }
    if (Clock::now() < next.when) {
      wake_.wait_until(lock, next.when);
      continue;
    }
    heap_.pop();
    Armed armed = it->second;
    running_key_ = next.key;
    lock.unlock();
    armed.on_timer->OnTimer();
    lock.lock();
    running_key_ = 0;
    finished_.notify_all();
    if (armed_.count(next.key) != 0) {
      // Keep the rhythm; after a late or long callback, skip the missed
      // calls rather than firing them back to back.
      Clock::time_point when = next.when + armed.interval;
      Clock::time_point now = Clock::now();
      if (when <= now) when = now + armed.interval;
      Push(when, next.key);
    }
  }
}

OsTimer::~OsTimer() { CleanUp(); }

int OsTimer::Initialize() { return TimerQueue::Get()->Arm(this); }

int OsTimer::CleanUp() {
  TimerQueue::Get()->Disarm(this);
  return 0;
}

bool OsTimer::IsArmed() const { return TimerQueue::Get()->IsArmed(this); }

}  // namespace yt
