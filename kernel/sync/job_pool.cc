/*
 * Runs windows of indexed jobs: Open publishes a window under mutex_, Drain claims its indexes
 * from next_, and Close waits until nobody uses it. RunAll drains on the calling thread too, while
 * Start leaves the jobs to the helpers, or to RunHere when there are no threads. turn_ is held for
 * the whole window, so next_ and finished_ count for one window at a time.
 */
#include "kernel/sync/job_pool.h"

#include <thread>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_thread.h"

namespace yt {

class JobPool::Helper : public IRunnable {
 public:
  explicit Helper(JobPool* pool) : pool_(pool) {}
  int Run() override {
    pool_->HelperLoop();
    return 0;
  }

 private:
  JobPool* pool_;
};

JobPool::JobPool(int helpers, const char* name)
    : helpers_wanted_(helpers < 0 ? 0 : helpers), name_(name) {}

JobPool::~JobPool() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t->Shutdown();
}

int JobPool::HelpersFor(int cores) {
  // One core is left for the caller: 1 core gives 0 helpers, 2 give 1, 8 give 3.
  int n = cores - 1;
  if (n > 3) n = 3;
  return n < 0 ? 0 : n;
}

int JobPool::Cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void JobPool::StartThreads() {
  for (int i = 0; i < helpers_wanted_; ++i) {
    std::unique_ptr<OsWorkerThread> t(new OsWorkerThread(name_, new Helper(this), true));
    if (t->Startup() != 0) {
      YT_LOGW("Start thread fail: %s jobs run on %zu threads", name_, threads_.size() + 1);
      break;
    }
    threads_.push_back(std::move(t));
  }
}

void JobPool::Drain(const Window& window) {
  size_t done = 0;
  // Each fetch_add claims one index, so no two threads run the same job; a claim at or past count
  // ends the loop.
  for (size_t i = next_.fetch_add(1); i < window.count; i = next_.fetch_add(1)) {
    (*window.job)(i);
    if (window.ran != nullptr) {
      // A waiter may want this very job: told at once.
      std::lock_guard<std::mutex> hold(mutex_);
      (*window.ran)[i] = 1;
      ++finished_;
      done_.notify_all();
      continue;
    }
    ++done;
  }
  if (done == 0) return;
  std::lock_guard<std::mutex> hold(mutex_);
  finished_ += done;
  if (finished_ == window.count) done_.notify_all();
}

void JobPool::HelperLoop() {
  uint64_t seen = 0;
  for (;;) {
    const Window* window;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      // Remembering the generation keeps a helper that finished early from entering the same
      // window again.
      seen = generation_;
      // Woken after the window was already finished: nothing to do.
      if (window_ == nullptr) continue;
      window = window_;
      // Counted under the lock that read window_, so Close cannot miss a helper about to drain.
      ++busy_helpers_;
    }
    Drain(*window);
    std::lock_guard<std::mutex> hold(mutex_);
    if (--busy_helpers_ == 0) done_.notify_all();
  }
}

void JobPool::Open(const Window* window) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    window_ = window;
    next_.store(0);
    finished_ = 0;
    ++generation_;
  }
  // A single RunAll job is left to the caller, but a started window needs a helper even for one
  // job.
  if (window->count > 1 || window->ran != nullptr) wake_.notify_all();
}

void JobPool::Close(std::unique_lock<std::mutex>* hold) {
  const size_t count = window_->count;
  // Finished jobs are not enough: a helper still in Drain could claim an index from next_ after
  // the next Open resets it, and run the old job with it.
  done_.wait(*hold, [&] { return finished_ == count && busy_helpers_ == 0; });
  window_ = nullptr;
}

void JobPool::RunAll(size_t count, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  std::lock_guard<std::mutex> turn(turn_);
  if (count > 1 && threads_.empty() && helpers_wanted_ > 0) StartThreads();
  const Window window{count, &job, nullptr};
  Open(&window);
  Drain(window);
  // Every job has run, and no helper still looks at this window.
  std::unique_lock<std::mutex> hold(mutex_);
  Close(&hold);
}

void JobPool::Start(size_t count, const std::function<void(size_t)>& job) {
  // Stays locked after the return; End unlocks it, and a mutex must be unlocked by the thread that
  // locked it.
  turn_.lock();
  if (threads_.empty() && helpers_wanted_ > 0) StartThreads();
  has_started_ = true;
  ran_.assign(count, 0);
  started_ = Window{count, &job, &ran_};
  Open(&started_);
}

void JobPool::RunHere(size_t end) {
  if (!has_started_ || !threads_.empty()) return;
  for (size_t i = next_.load(); i < end && i < started_.count; i = next_.load()) {
    next_.store(i + 1);
    (*started_.job)(i);
    std::lock_guard<std::mutex> hold(mutex_);
    ran_[i] = 1;
    ++finished_;
  }
}

void JobPool::WaitFor(size_t i) {
  // Without helpers, WaitFor(3) on a fresh window runs jobs 0 to 3 here and leaves the later ones.
  RunHere(i + 1);
  std::unique_lock<std::mutex> hold(mutex_);
  if (!has_started_ || i >= ran_.size()) return;
  done_.wait(hold, [&] { return ran_[i] != 0; });
}

void JobPool::WaitAll() {
  RunHere(started_.count);
  std::unique_lock<std::mutex> hold(mutex_);
  if (!has_started_) return;
  done_.wait(hold, [&] { return finished_ == started_.count; });
}

void JobPool::End() {
  RunHere(started_.count);
  {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!has_started_) return;
    Close(&hold);
    has_started_ = false;
  }
  turn_.unlock();
}

}  // namespace yt
