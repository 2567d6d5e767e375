/*
 * Exercises OsTimer against the real shared timer thread, with real sleeps. Callbacks report
 * through atomics and a locked record, the tests poll these until enough calls have come, then
 * disarm and check that the counts stay still. Each callback object is declared before its timers,
 * so the timers are destroyed, and thereby stopped, first, even when an ASSERT leaves a test
 * early.
 */
#include "kernel/runtime/os_timer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_time.h"

namespace yt {
namespace {

// Polls about once a millisecond, so it gives up only after at least 20 seconds; the result is
// that of one last check. A slow machine delays a test rather than failing it.
bool WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Shared record of every callback: who fired, on which thread, and whether
// two callbacks ever ran at once.
struct Record {
  // Guards the three containers below; the atomics work outside it, so that the lock does not
  // itself serialize callbacks and hide an overlap.
  std::mutex mu;
  std::vector<std::string> fired;
  std::set<uint32_t> tids;
  std::set<std::string> thread_names;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  std::vector<std::string> Fired() {
    std::lock_guard<std::mutex> l(mu);
    return fired;
  }
};

class RecordingCallback : public IOnTimer {
 public:
  RecordingCallback(const std::string& name, Record* record) : name_(name), record_(record) {}
  void OnTimer() override {
    // fetch_add returns the count before the addition, so anything but 0 means another callback
    // has not yet left.
    if (record_->inside.fetch_add(1) != 0) record_->overlapped = true;
    char thread_name[32] = {0};
    pthread_getname_np(pthread_self(), thread_name, sizeof(thread_name));
    {
      std::lock_guard<std::mutex> l(record_->mu);
      record_->fired.push_back(name_);
      record_->tids.insert(OsGetThreadId());
      record_->thread_names.insert(thread_name);
    }
    Pause(2);  // widen the window in which an overlap would show
    // Counted after the record is written, so a test that sees the call also finds its entry.
    ++calls;
    record_->inside.fetch_sub(1);
  }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  Record* record_;
};

TEST(OsTimerTest, CallbacksRunInDeadlineOrderOnOneThreadWithoutOverlap) {
  Record record;
  RecordingCallback slow("slow", &record), fast("fast", &record), mid("mid", &record);
  // Armed out of order; the first calls must come by deadline.
  OsTimer t_slow(450, &slow), t_fast(150, &fast), t_mid(300, &mid);
  ASSERT_EQ(0, t_slow.Initialize());
  ASSERT_EQ(0, t_fast.Initialize());
  ASSERT_EQ(0, t_mid.Initialize());
  // The second slow call is due about 900 ms after arming, well past mid's first deadline at 300
  // ms, so mid needs no condition of its own.
  ASSERT_TRUE(WaitUntil([&] { return slow.calls >= 2 && fast.calls >= 4; }));
  // Once the three CleanUp calls have returned no callback is running or will run, so the record's
  // sets can be read below without the lock.
  t_slow.CleanUp();
  t_fast.CleanUp();
  t_mid.CleanUp();

  std::vector<std::string> first;
  for (const std::string& name : record.Fired()) {
    bool seen = false;
    // Keeps only the first appearance of each name: fast, fast, mid, fast, slow becomes fast, mid,
    // slow.
    for (const std::string& f : first) seen = seen || f == name;
    if (!seen) first.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"fast", "mid", "slow"}), first);
  EXPECT_EQ(1u, record.tids.size()) << "callbacks ran on more than one thread";
  EXPECT_EQ(0u, record.tids.count(OsGetThreadId()));
  EXPECT_EQ((std::set<std::string>{"OsTimer"}), record.thread_names);
  EXPECT_FALSE(record.overlapped);
}

// Blocks inside its callback until released.
class BlockingCallback : public IOnTimer {
 public:
  BlockingCallback() {
    entered.Initialize(false);
    release.Initialize(false);
  }
  ~BlockingCallback() override {
    entered.CleanUp();
    release.CleanUp();
  }
  // Holds up the whole timer thread between the two events; calls goes up only after the release,
  // so a count of 0 means the callback has not finished.
  void OnTimer() override {
    entered.Signal();
    release.Wait();
    ++calls;
  }
  OsEvent entered;
  OsEvent release;
  std::atomic<int> calls{0};
};

TEST(OsTimerTest, CleanUpWaitsForRunningCallbackAndStopsFurtherCalls) {
  BlockingCallback cb;
  OsTimer timer(20, &cb);
  ASSERT_EQ(0, timer.Initialize());
  ASSERT_EQ(0, cb.entered.Wait(60000));

  std::atomic<bool> cleaned{false};
  // Starts at -1 so that a value never stored differs from a CleanUp that returned with 0 calls
  // finished.
  std::atomic<int> calls_when_cleaned{-1};
  std::thread cleaner([&] {
    timer.CleanUp();
    calls_when_cleaned = cb.calls.load();
    cleaned = true;
  });
  // The cleaner has disarmed the timer and waits for the callback, however
  // late its thread started: only then is the callback let go.
  EXPECT_TRUE(WaitUntil([&] { return !timer.IsArmed(); })) << "CleanUp never disarmed the timer";
  // IsArmed turns false before CleanUp starts to wait, and the callback is still blocked here, so
  // a CleanUp that waits cannot have set the flag yet.
  EXPECT_FALSE(cleaned) << "CleanUp returned while the callback was running";
  cb.release.Signal();
  cleaner.join();
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(1, calls_when_cleaned.load()) << "CleanUp returned before the callback";
  EXPECT_EQ(1, cb.calls.load());
  EXPECT_FALSE(timer.IsArmed());

  Pause(100);  // several intervals
  EXPECT_EQ(1, cb.calls.load()) << "callback after CleanUp";
}

TEST(OsTimerTest, InitializeTwiceArmsOnceAndRestartsAfterCleanUp) {
  Record record;
  RecordingCallback cb("cb", &record);
  OsTimer timer(10, &cb);
  ASSERT_EQ(0, timer.Initialize());
  ASSERT_EQ(0, timer.Initialize());  // must not leave a second timer behind
  ASSERT_TRUE(WaitUntil([&] { return cb.calls >= 2; }));
  EXPECT_EQ(0, timer.CleanUp());
  // Read after CleanUp, when no callback can still add to it; any later rise would come from a
  // timer left armed.
  int calls = cb.calls;
  Pause(100);
  EXPECT_EQ(calls, cb.calls.load()) << "a timer kept firing after CleanUp";

  ASSERT_EQ(0, timer.Initialize());
  // The counter runs on from the first arming, so only a value above the saved one proves the
  // restart.
  ASSERT_TRUE(WaitUntil([&] { return cb.calls > calls; }));
  EXPECT_EQ(0, timer.CleanUp());
  EXPECT_EQ(0, timer.CleanUp()) << "second CleanUp";
}

// Disarms its own timer from inside the callback.
class SelfStoppingCallback : public IOnTimer {
 public:
  void OnTimer() override {
    // Runs on the timer thread, where CleanUp returns without waiting for the callback it is
    // called from. The key is gone by then, so the queue sets no further deadline once this
    // callback returns.
    timer->CleanUp();
    ++calls;
  }
  OsTimer* timer = nullptr;
  std::atomic<int> calls{0};
};

TEST(OsTimerTest, CleanUpFromOwnCallbackStopsWithoutDeadlock) {
  SelfStoppingCallback cb;
  OsTimer timer(10, &cb);
  // Set before arming, because the callback uses the pointer on the timer thread.
  cb.timer = &timer;
  ASSERT_EQ(0, timer.Initialize());
  ASSERT_TRUE(WaitUntil([&] { return cb.calls >= 1; }));
  // Ten periods of 10 ms, time enough for a wrongly repeated call to show.
  Pause(100);
  EXPECT_EQ(1, cb.calls.load());
  EXPECT_FALSE(timer.IsArmed());
}

TEST(OsTimerTest, DestroyingAnArmedTimerStopsIt) {
  Record record;
  RecordingCallback cb("cb", &record);
  {
    // The inner scope destroys the armed timer while cb and record live on, so the counter can
    // still be read afterwards.
    OsTimer timer(10, &cb);
    ASSERT_EQ(0, timer.Initialize());
    ASSERT_TRUE(WaitUntil([&] { return cb.calls >= 1; }));
  }
  int calls = cb.calls;
  Pause(100);
  EXPECT_EQ(calls, cb.calls.load());
}

TEST(OsTimerTest, RefusesUnusableTimersAndCleansUpUnarmedOnes) {
  Record record;
  RecordingCallback cb("cb", &record);
  OsTimer never(10, &cb);
  EXPECT_EQ(0, never.CleanUp());
  // Initialize refuses these before it touches the queue, so they stay unarmed and the later
  // CleanUp finds nothing to stop.
  OsTimer zero(0, &cb), negative(-5, &cb), no_callback(10, nullptr);
  EXPECT_EQ(-1, zero.Initialize());
  EXPECT_EQ(-1, negative.Initialize());
  EXPECT_EQ(-1, no_callback.Initialize());
  EXPECT_FALSE(zero.IsArmed());
  EXPECT_EQ(0, zero.CleanUp());
}

}  // namespace
}  // namespace yt
