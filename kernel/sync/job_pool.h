// Runs a window of independent jobs on a few threads at once: the caller
// hands over the window, works on it too, and gets it back once every job
// has run.
#ifndef YT_KERNEL_SYNC_JOB_POOL_H_
#define YT_KERNEL_SYNC_JOB_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace yt {

class OsWorkerThread;

class JobPool {
 public:
  // helpers: threads besides the caller's own, named name (started on the
  // first window of more than one job; 0 runs everything on the caller).
  JobPool(int helpers, const char* name);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Runs job(i) for every i below count, each once, on the caller and the
  // helpers; returns when all have run. Callers take turns.
  void RunAll(size_t count, const std::function<void(size_t)>& job);

  // Helpers for a machine of this many cores: a few, never more than 3.
  static int HelpersFor(int cores);
  // The cores of this machine (1 when unknown).
  static int Cores();

 private:
  class Helper;
  struct Window {
    size_t count;
    const std::function<void(size_t)>* job;
  };
  void Start();
  // Runs jobs of the window until none is left.
  void Drain(const Window& window);
  void HelperLoop();

  const int helpers_wanted_;
  const char* const name_;
  // One window at a time.
  std::mutex turn_;
  std::vector<std::unique_ptr<OsWorkerThread>> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const Window* window_ = nullptr;  // the current window
  uint64_t generation_ = 0;
  std::atomic<size_t> next_{0};
  size_t finished_ = 0;
  int busy_helpers_ = 0;
  bool stopping_ = false;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_JOB_POOL_H_
