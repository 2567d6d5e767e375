#include "kernel/transfer/updown/updown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace yt {
namespace {

std::atomic<int64_t> g_now{0};
int64_t FakeClock() { return g_now.load(); }

// Speed is bytes moved between two samples over the time between them; a
// sample in the same millisecond as the last keeps the speed it had, and a
// stopped monitor reports 0.
TEST(UpDownloadMonitorTest, SpeedFollowsTheSamples) {
  g_now = 1000;
  UpDownloadMonitor monitor(10000, &FakeClock);
  int64_t total = 0, left = 0, speed = -1;
  // The first bytes take a sample at once; still the same millisecond.
  monitor.OnByteTransferred(100);
  monitor.GetProgress(&total, &left, &speed);
  EXPECT_EQ(10000, total);
  EXPECT_EQ(9900, left);
  EXPECT_EQ(0, speed);

  g_now = 1500;
  monitor.OnByteTransferred(400);
  monitor.Sample();  // 500 bytes in 500 ms
  monitor.GetProgress(&total, &left, &speed);
  EXPECT_EQ(9500, left);
  EXPECT_EQ(1000, speed);

  monitor.OnByteTransferred(3000);
  monitor.Sample();  // same millisecond: no new speed
  monitor.GetProgress(&total, &left, &speed);
  EXPECT_EQ(6500, left);
  EXPECT_EQ(1000, speed);

  g_now = 3500;
  monitor.Sample();  // 3000 bytes in 2000 ms
  monitor.GetProgress(&total, &left, &speed);
  EXPECT_EQ(1500, speed);

  monitor.Stop();
  monitor.GetProgress(&total, &left, &speed);
  EXPECT_EQ(6500, left);
  EXPECT_EQ(0, speed);
}

// A run that only waits to be stopped.
class IdleRun : public UpDownloadThread {
 public:
  IdleRun() : UpDownloadThread("Idle", 1, "sync", "/a") {}
  ~IdleRun() override { Stop(); }
  int Run() override {
    while (!IsAborted()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  }
  err_t ExecuteTransferTask() override { return ERR_SUCCESS; }
  bool AcceptSource(IssueFindFileRequest* request) override { return false; }
};

TEST(UpDownloadTest, RunsAreNumberedFromZeroAndKnownUntilShutDown) {
  UpDownload runs;
  UpDownloadStatus status;
  EXPECT_EQ(ERR_NONEXISTENT_DOWNLOAD_TASK_ID, runs.QueryStatus(0, &status));
  EXPECT_EQ(ERR_NONEXISTENT_DOWNLOAD_TASK_ID, runs.ShutdownTask(0));
  int32_t first = -1, second = -1;
  ASSERT_EQ(ERR_SUCCESS, runs.StartThread(new IdleRun(), &first));
  ASSERT_EQ(ERR_SUCCESS, runs.StartThread(new IdleRun(), &second));
  EXPECT_EQ(0, first);
  EXPECT_EQ(1, second);
  ASSERT_EQ(ERR_SUCCESS, runs.QueryStatus(1, &status));
  EXPECT_EQ(UP_DOWNLOAD_PREPARE, status.status);
  EXPECT_EQ(ERR_SUCCESS, runs.ShutdownTask(0));
  EXPECT_EQ(ERR_NONEXISTENT_DOWNLOAD_TASK_ID, runs.QueryStatus(0, &status));
  runs.ShutdownAll();
  EXPECT_EQ(ERR_NONEXISTENT_DOWNLOAD_TASK_ID, runs.QueryStatus(1, &status));
  int32_t again = -1;
  ASSERT_EQ(ERR_SUCCESS, runs.StartThread(new IdleRun(), &again));
  EXPECT_EQ(0, again);
}

}  // namespace
}  // namespace yt
