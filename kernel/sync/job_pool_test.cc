#include "kernel/sync/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace yt
