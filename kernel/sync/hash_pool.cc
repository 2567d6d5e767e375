#include "kernel/sync/hash_pool.h"

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/string_util.h"

namespace yt {

class FileHashPool::Helper : public IRunnable {
 public:
  explicit Helper(FileHashPool* pool) : pool_(pool) {}
  int Run() override {
    pool_->HelperLoop();
    return 0;
  }

 private:
  FileHashPool* pool_;
};

FileHashPool::FileHashPool(int helpers) : helpers_wanted_(helpers < 0 ? 0 : helpers) {}

FileHashPool::~FileHashPool() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t->Shutdown();
}

int FileHashPool::HelpersFor(int cores) {
  int n = cores - 1;
  if (n > 3) n = 3;
  return n < 0 ? 0 : n;
}

void FileHashPool::Start() {
  for (int i = 0; i < helpers_wanted_; ++i) {
    std::unique_ptr<OsWorkerThread> t(new OsWorkerThread("Sha1Worker", new Helper(this), true));
    if (t->Startup() != 0) {
      YT_LOGW("Start thread fail: files are hashed on %zu threads", threads_.size() + 1);
      break;
    }
    threads_.push_back(std::move(t));
  }
}

void FileHashPool::Drain(std::vector<Job>* window) {
  std::vector<Job>& jobs = *window;
  size_t done = 0;
  for (size_t i = next_.fetch_add(1); i < jobs.size(); i = next_.fetch_add(1)) {
    Job& job = jobs[i];
    job.read_ns = OsRealtimeNs();
    job.result = job.root.empty() ? FileSha1(job.path, job.alias, &job.sha1)
                                  : FileSha1Beneath(job.root, job.rel, &job.sha1);
    ++done;
  }
  if (done == 0) return;
  std::lock_guard<std::mutex> hold(mutex_);
  finished_ += done;
  if (finished_ == jobs.size()) done_.notify_all();
}

void FileHashPool::HelperLoop() {
  uint64_t seen = 0;
  for (;;) {
    std::vector<Job>* window;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      // Woken after the window was already finished: nothing to do.
      if (jobs_ == nullptr) continue;
      window = jobs_;
      ++busy_helpers_;
    }
    Drain(window);
    std::lock_guard<std::mutex> hold(mutex_);
    if (--busy_helpers_ == 0) done_.notify_all();
  }
}

void FileHashPool::HashAll(std::vector<Job>* jobs) {
  if (jobs->empty()) return;
  if (jobs->size() > 1 && threads_.empty() && helpers_wanted_ > 0) Start();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    jobs_ = jobs;
    next_.store(0);
    finished_ = 0;
    ++generation_;
  }
  if (jobs->size() > 1) wake_.notify_all();
  Drain(jobs);
  // Every job is done, and no helper still looks at this window.
  std::unique_lock<std::mutex> hold(mutex_);
  done_.wait(hold, [&] { return finished_ == jobs->size() && busy_helpers_ == 0; });
  jobs_ = nullptr;
}

}  // namespace yt
