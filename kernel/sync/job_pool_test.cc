#include "kernel/sync/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace yt {
namespace {

// Every job of a window runs exactly once, whatever the number of helpers,
// also when two callers hand over windows at the same time.
TEST(JobPoolTest, EveryJobRunsOnceAndCallersTakeTurns) {
  for (int helpers : {0, 1, 3}) {
    SCOPED_TRACE(helpers);
    JobPool pool(helpers, "JobPoolTest");
    constexpr size_t kJobs = 2000;
    std::vector<std::atomic<int>> a(kJobs), b(kJobs);
    auto run = [&pool](std::vector<std::atomic<int>>* counts) {
      for (int round = 0; round < 20; ++round) {
        pool.RunAll(counts->size(), [counts](size_t i) { (*counts)[i].fetch_add(1); });
      }
    };
    std::thread other(run, &b);
    run(&a);
    other.join();
    for (size_t i = 0; i < kJobs; ++i) {
      ASSERT_EQ(20, a[i].load()) << i;
      ASSERT_EQ(20, b[i].load()) << i;
    }
    pool.RunAll(0, [](size_t) { FAIL() << "no job to run"; });
  }
}

// A started window runs on the helpers while its caller goes on: a job
// waited for has run, every job runs once, and another caller's window
// waits for its turn until the started one ends.
TEST(JobPoolTest, AStartedWindowRunsBesideItsCaller) {
  for (int helpers : {0, 1, 2}) {
    SCOPED_TRACE(helpers);
    JobPool pool(helpers, "JobPoolTest");
    constexpr size_t kJobs = 300;
    for (int round = 0; round < 10; ++round) {
      std::vector<std::atomic<int>> counts(kJobs);
      const std::function<void(size_t)> job = [&counts](size_t i) { counts[i].fetch_add(1); };
      std::atomic<bool> other_ran{false};
      pool.Start(kJobs, job);
      std::thread other([&] { pool.RunAll(2, [&](size_t) { other_ran = true; }); });
      // From the last job back, so that a wait that does not wait shows.
      for (size_t i = kJobs; i-- > 0;) {
        pool.WaitFor(i);
        EXPECT_EQ(1, counts[i].load()) << i;
      }
      pool.WaitAll();
      EXPECT_FALSE(other_ran.load());
      pool.End();
      other.join();
      EXPECT_TRUE(other_ran.load());
      for (size_t i = 0; i < kJobs; ++i) EXPECT_EQ(1, counts[i].load()) << i;
    }
  }
}

// Jobs of a started window may wait for what the caller does after Start:
// without helpers too, they run only once the caller waits for them.
TEST(JobPoolTest, AStartedWindowWaitsForWhatItsCallerDoesNext) {
  for (int helpers : {0, 1}) {
    SCOPED_TRACE(helpers);
    JobPool pool(helpers, "JobPoolTest");
    std::mutex mutex;
    std::condition_variable cv;
    size_t ready = 0;
    std::vector<int> ran(8, 0);
    const std::function<void(size_t)> job = [&](size_t i) {
      std::unique_lock<std::mutex> hold(mutex);
      cv.wait(hold, [&] { return ready > i; });
      ran[i] = 1;
    };
    pool.Start(ran.size(), job);
    for (size_t i = 0; i < ran.size(); ++i) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        ready = i + 1;
      }
      cv.notify_all();
    }
    pool.WaitFor(3);
    {
      std::lock_guard<std::mutex> hold(mutex);
      EXPECT_EQ(1, ran[3]);
    }
    pool.End();
    for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(1, ran[i]) << i;
  }
}

}  // namespace
}  // namespace yt
