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
  int n = cores - 1;
  if (n > 3) n = 3;
  return n < 0 ? 0 : n;
}

int JobPool::Cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void JobPool::Start() {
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
  for (size_t i = next_.fetch_add(1); i < window.count; i = next_.fetch_add(1)) {
    (*window.job)(i);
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
      seen = generation_;
      // Woken after the window was already finished: nothing to do.
      if (window_ == nullptr) continue;
      window = window_;
      ++busy_helpers_;
    }
    Drain(*window);
    std::lock_guard<std::mutex> hold(mutex_);
    if (--busy_helpers_ == 0) done_.notify_all();
  }
}

void JobPool::RunAll(size_t count, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  std::lock_guard<std::mutex> turn(turn_);
  if (count > 1 && threads_.empty() && helpers_wanted_ > 0) Start();
  const Window window{count, &job};
  {
    std::lock_guard<std::mutex> hold(mutex_);
    window_ = &window;
    next_.store(0);
    finished_ = 0;
    ++generation_;
  }
  if (count > 1) wake_.notify_all();
  Drain(window);
  // Every job has run, and no helper still looks at this window.
  std::unique_lock<std::mutex> hold(mutex_);
  done_.wait(hold, [&] { return finished_ == count && busy_helpers_ == 0; });
  window_ = nullptr;
}

}  // namespace yt
