// Runs a window of independent jobs on a few threads at once: the caller
// hands over the window, works on it too, and gets it back once every job
// has run. Or the caller starts a window on the helpers alone and goes on
// with its own work, waiting for a job only once it needs what it did.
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

  // Starts job(i) for every i below count on the helpers and returns at
  // once (without helpers, each job runs on the caller once it waits for
  // it, so a job may wait for what the caller does after Start). The
  // window is the caller's until End, which the same thread must call
  // before job goes; RunAll and Start of other callers wait for it
  // meanwhile.
  void Start(size_t count, const std::function<void(size_t)>& job);
  // Waits until job i of the started window has run.
  void WaitFor(size_t i);
  // Waits until every job of the started window has run.
  void WaitAll();
  // Waits as WaitAll, then gives the turn to the next window.
  void End();

  // Helpers for a machine of this many cores: a few, never more than 3.
  static int HelpersFor(int cores);
  // The cores of this machine (1 when unknown).
  static int Cores();

 private:
  class Helper;
  struct Window {
    size_t count;
    const std::function<void(size_t)>* job;
    // Set for a started window: which jobs have run (under mutex_).
    std::vector<char>* ran;
  };
  void StartThreads();
  // Opens the window: helpers are woken for it.
  void Open(const Window* window);
  // Waits until every job of the open window has run and no helper still
  // looks at it, then closes it.
  void Close(std::unique_lock<std::mutex>* hold);
  // Runs jobs of the window until none is left.
  void Drain(const Window& window);
  // Without helpers: runs the started window's jobs below end that have not
  // run, here.
  void RunHere(size_t end);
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
  // The started window, while its caller holds the turn.
  Window started_{0, nullptr, nullptr};
  std::vector<char> ran_;
  bool has_started_ = false;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_JOB_POOL_H_
