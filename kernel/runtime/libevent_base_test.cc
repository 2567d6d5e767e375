/*
 * Drives a LibEventBase through start, stop and restart, and checks where, when and how often
 * dispatched work runs on it. Work is posted from the test thread or helper threads, runs on the
 * loop thread, and leaves its traces in captured variables. The test reads those after a
 * synchronous dispatch, a signal, a join or Shutdown has put the two threads in order. Captured
 * locals live on the test's stack, so the loop must be done with them before the test returns. The
 * tests about stopping use a pair of OsEvents to hold the loop inside one callback, so that work
 * is known to be queued behind it.
 */
#include "kernel/runtime/libevent_base.h"

#include <event2/event.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_time.h"

namespace yt {
namespace {

// An upper bound for waits that normally end at once: a stuck loop then shows up as a failed check
// instead of a hanging test.
const int64_t kGenerousMs = 10000;

// The tid is taken inside Add, so it names the thread that made the call, not the one that reads
// the log.
struct Call {
  std::string what;
  uint32_t tid;
};

// Records the calls of the servers it is handed, in order.
class CallLog {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({what, OsGetThreadId()});
  }
  // Empties the log as it reads it, so the next Take returns only the calls made since. This is
  // how a test separates the start calls from the stop calls.
  std::vector<Call> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Call> out;
    out.swap(calls_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// One run of the loop leaves three entries per server: the start, the outcome of the dispatch
// tried inside Startup, and the stop.
class RecordingServer : public ILibEventVirtualServer {
 public:
  RecordingServer(const std::string& name, CallLog* log) : name_(name), log_(log) {}
  int Startup(ILibEventBase* base) override {
    log_->Add(name_ + " start");
    // The loop thread must never wait for itself.
    bool ran = false;
    // The code and the flag are logged together, because a 39 alone would not show that the
    // closure stayed unrun.
    err_t rc = base->DispatchSync([&ran]() -> err_t {
      ran = true;
      return ERR_SUCCESS;
    });
    log_->Add(StringOf(rc) + (ran ? " ran" : " refused"));
    return 0;
  }
  int Shutdown(ILibEventBase* base) override {
    log_->Add(name_ + " stop");
    return 0;
  }

 private:
  static std::string StringOf(err_t rc) { return std::to_string(static_cast<int>(rc)); }
  std::string name_;
  CallLog* log_;
};

// Asks the loop itself by running work on it, so it needs a running loop and a caller on another
// thread. If the dispatch is refused, the check fails and 0 comes back.
uint32_t LoopThreadId(LibEventBase* base) {
  std::atomic<uint32_t> tid{0};
  EXPECT_EQ(ERR_SUCCESS, base->DispatchSync([&tid]() -> err_t {
    tid = OsGetThreadId();
    return ERR_SUCCESS;
  }));
  return tid;
}

TEST(LibEventBaseTest, DispatchOnlyWhileRunningAndRestart) {
  LibEventBase base;
  bool ran = false;
  auto work = [&ran]() -> err_t {
    ran = true;
    return ERR_TAR;
  };
  EXPECT_EQ(ERR_LIBEVENT, base.DispatchSync(work));
  EXPECT_FALSE(ran);
  EXPECT_EQ(0, base.Shutdown());  // never started
  EXPECT_EQ(nullptr, base.GetEventBase());

  // The second round starts the same object again, which shows that Shutdown leaves it fit for
  // another Startup.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ERR_SUCCESS, base.Startup());
    EXPECT_NE(nullptr, base.GetEventBase());
    EXPECT_NE(nullptr, base.GetEvdnsBase());
    ran = false;
    EXPECT_EQ(ERR_TAR, base.DispatchSync(work));
    EXPECT_TRUE(ran);
    EXPECT_NE(OsGetThreadId(), LoopThreadId(&base));
    std::string thread_name;
    base.DispatchSync([&thread_name]() -> err_t {
      // Linux limits a thread name to 16 bytes with its terminator, so this buffer holds any name.
      char name[16] = {0};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      thread_name = name;
      return ERR_SUCCESS;
    });
    EXPECT_EQ("libevent", thread_name);
    EXPECT_EQ(0, base.Shutdown());
    EXPECT_EQ(nullptr, base.GetEventBase());
    ran = false;
    EXPECT_EQ(ERR_LIBEVENT, base.DispatchSync(work));
    EXPECT_FALSE(ran);
  }
}

TEST(LibEventBaseTest, ServersStartAndStopOnLoopThreadInRegistrationOrder) {
  CallLog log;
  RecordingServer a("a", &log);
  RecordingServer b("b", &log);
  LibEventBase base;
  base.RegisterVirtualServer(&a);
  base.RegisterVirtualServer(&b);
  base.RegisterVirtualServer(&a);  // kept once

  ASSERT_EQ(ERR_SUCCESS, base.Startup());
  // Both have started by the time Startup returns.
  std::vector<Call> started = log.Take();
  // Fetched while the loop still runs; after Shutdown the dispatch would be refused and there
  // would be no id to compare with.
  uint32_t loop_tid = LoopThreadId(&base);
  // Two servers with two entries each; a second registration of a that counted would make six. The
  // assertion stops the test before the indexing below can run past the end.
  ASSERT_EQ(4u, started.size());
  EXPECT_EQ("a start", started[0].what);
  EXPECT_EQ("39 refused", started[1].what);
  EXPECT_EQ("b start", started[2].what);
  EXPECT_EQ("39 refused", started[3].what);

  EXPECT_EQ(0, base.Shutdown());
  std::vector<Call> stopped = log.Take();
  ASSERT_EQ(2u, stopped.size());
  EXPECT_EQ("a stop", stopped[0].what);
  EXPECT_EQ("b stop", stopped[1].what);
  for (const Call& c : started) EXPECT_EQ(loop_tid, c.tid) << c.what;
  for (const Call& c : stopped) EXPECT_EQ(loop_tid, c.tid) << c.what;

  // Unregistered servers are left alone on the next run.
  base.UnregisterVirtualServer(&a);
  ASSERT_EQ(ERR_SUCCESS, base.Startup());
  EXPECT_EQ(0, base.Shutdown());
  std::vector<Call> second = log.Take();
  // Only b is left: its start, its refused dispatch at index 1, and its stop at index 2.
  ASSERT_EQ(3u, second.size());
  EXPECT_EQ("b start", second[0].what);
  EXPECT_EQ("b stop", second[2].what);
}

TEST(LibEventBaseTest, ConcurrentDispatchSyncEachGetsItsOwnResultOneAtATime) {
  LibEventBase base;
  ASSERT_EQ(ERR_SUCCESS, base.Startup());
  uint32_t loop_tid = LoopThreadId(&base);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> off_loop{0};
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the test reads them after the joins, so no lock is
  // needed.
  std::vector<err_t> results(10, ERR_GENERAL);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      results[i] = base.DispatchSync([&, i]() -> err_t {
        // fetch_add returns the value before the addition, so anything but 0 means another closure
        // was still inside. The yield below gives such an overlap a better chance to show.
        if (inside.fetch_add(1) != 0) overlaps++;
        if (OsGetThreadId() != loop_tid) off_loop++;
        std::this_thread::yield();
        inside.fetch_sub(1);
        // A different code per thread: thread 3 must get 43 back, so swapped results would be
        // noticed. The codes start above 39, so a refusal cannot pass for one of them.
        return static_cast<err_t>(40 + i);
      });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(40 + i, results[i]) << i;
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(0, off_loop.load());
  EXPECT_EQ(0, base.Shutdown());
}

TEST(LibEventBaseTest, DispatchAsyncRunsOnceOnTheLoopAfterItsDelay) {
  LibEventBase base;
  ASSERT_EQ(ERR_SUCCESS, base.Startup());
  uint32_t loop_tid = LoopThreadId(&base);

  // A loop with nothing but asynchronous work stays alive between posts.
  OsEvent first;
  first.Initialize(false);
  base.DispatchAsync([&first] { first.Signal(); });
  ASSERT_EQ(0, first.Wait(kGenerousMs));
  EXPECT_EQ(ERR_SUCCESS, base.DispatchSync([]() -> err_t { return ERR_SUCCESS; }));

  struct Record {
    OsEvent done;
    std::atomic<int> runs{0};
    std::atomic<uint32_t> tid{0};
    std::atomic<int64_t> ran_at{0};
  } rec;
  rec.done.Initialize(false);
  // Read before posting, so the time the post itself takes can only lengthen the measured span.
  int64_t posted_at = OsMonotonicMs();
  // The second field is in microseconds, so this is 300 ms; the check below accepts 290 ms and
  // more.
  struct timeval delay = {0, 300 * 1000};
  base.DispatchAsync(
      [](void* arg) {
        auto* r = static_cast<Record*>(arg);
        r->ran_at = OsMonotonicMs();
        r->tid = OsGetThreadId();
        r->runs++;
        // Signalled last, since the test thread reads the other fields as soon as this wakes it.
        r->done.Signal();
      },
      &rec, &delay);
  ASSERT_EQ(0, rec.done.Wait(kGenerousMs));
  // The loop keeps time on the coarse monotonic clock, which may lag the
  // precise one by a tick: allow that much, never a real early run.
  EXPECT_GE(rec.ran_at - posted_at, 300 - 10);
  EXPECT_EQ(loop_tid, rec.tid.load());
  // Still exactly once after another turn of the loop.
  EXPECT_EQ(ERR_SUCCESS, base.DispatchSync([]() -> err_t { return ERR_SUCCESS; }));
  EXPECT_EQ(1, rec.runs.load());

  // Work still waiting for its delay when the loop stops is dropped unrun,
  // and what it held is released.
  auto held = std::make_shared<int>(7);
  bool late_ran = false;
  // An hour, far longer than the test runs, so Shutdown is sure to find the work still waiting.
  base.DispatchAsync([held, &late_ran] { late_ran = true; }, 3600 * 1000);
  // One reference is the test's own, the other sits in the queued closure. The count falls back to
  // 1 only when that closure is destroyed.
  EXPECT_EQ(2, held.use_count());
  EXPECT_EQ(0, base.Shutdown());
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(1, held.use_count());

  // After the loop is gone, posting is refused without leaking the closure.
  base.DispatchAsync([held] {});
  EXPECT_EQ(1, held.use_count());
}

TEST(LibEventBaseTest, StoppingWithWorkQueuedAnswersEveryWaiter) {
  LibEventBase base;
  ASSERT_EQ(ERR_SUCCESS, base.Startup());

  // Hold the loop inside one piece of work, queue synchronous work behind it,
  // then let that piece end the loop.
  OsEvent inside, release;
  inside.Initialize(false);
  release.Initialize(false);
  base.DispatchAsync([&] {
    inside.Signal();
    release.Wait(kGenerousMs);
    // libevent leaves the loop once the current callback returns, so the synchronous work queued
    // meanwhile is not taken.
    event_base_loopbreak(base.GetEventBase());
  });
  ASSERT_EQ(0, inside.Wait(kGenerousMs));

  const int kWaiters = 5;
  std::atomic<int> ran{0};
  // Preset to success, so a slot that never received its answer fails the comparison with
  // ERR_LIBEVENT.
  std::vector<err_t> results(kWaiters, ERR_SUCCESS);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      results[i] = base.DispatchSync([&ran]() -> err_t {
        ran++;
        return ERR_SUCCESS;
      });
    });
  }
  int64_t deadline = OsMonotonicMs() + kGenerousMs;
  // The loop is held, so the count can only grow here. Releasing before all five are queued would
  // weaken the test: a late caller is refused at once with the same ERR_LIBEVENT and never waits
  // in the queue.
  while (base.PendingCount() < static_cast<size_t>(kWaiters) && OsMonotonicMs() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(static_cast<size_t>(kWaiters), base.PendingCount());
  release.Signal();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(ERR_LIBEVENT, results[i]) << i;
  EXPECT_EQ(0, ran.load());
  // The loop has already ended by itself; Shutdown must still return 0.
  EXPECT_EQ(0, base.Shutdown());
  EXPECT_EQ(0u, base.PendingCount());
}

TEST(LibEventBaseTest, ShutdownAnswersWorkWaitingBehindABusyLoop) {
  // Shutdown itself, asked while work is queued: every waiter returns, with
  // the work's result or with 39, and Shutdown does not hang.
  LibEventBase base;
  ASSERT_EQ(ERR_SUCCESS, base.Startup());
  OsEvent inside, release;
  inside.Initialize(false);
  release.Initialize(false);
  // Unlike the test above, this work does not break the loop; ending it is left to Shutdown.
  base.DispatchAsync([&] {
    inside.Signal();
    release.Wait(kGenerousMs);
  });
  ASSERT_EQ(0, inside.Wait(kGenerousMs));
  err_t result = ERR_GENERAL;
  std::thread waiter([&] { result = base.DispatchSync([]() -> err_t { return ERR_TAR; }); });
  int64_t deadline = OsMonotonicMs() + kGenerousMs;
  while (base.PendingCount() < 1 && OsMonotonicMs() < deadline) std::this_thread::yield();
  // Shutdown waits for the loop's thread, which is held until release is signalled, so it needs a
  // thread of its own. Nothing orders it against the signal or the queued work, which is why both
  // results are accepted below.
  std::thread stopper([&] { base.Shutdown(); });
  release.Signal();
  stopper.join();
  waiter.join();
  EXPECT_TRUE(result == ERR_TAR || result == ERR_LIBEVENT) << result;
}

TEST(LibEventBaseTest, TwoProcessLoopsAreDistinct) {
  EXPECT_NE(GetLibEventBase(), GetTaskMonitorEventBase());
  EXPECT_EQ(GetLibEventBase(), GetLibEventBase());
  // Only this loop is started; the other one is merely compared by address.
  ASSERT_EQ(ERR_SUCCESS, GetTaskMonitorEventBase()->Startup());
  EXPECT_EQ(ERR_SUCCESS, GetTaskMonitorEventBase()->DispatchSync([]() -> err_t {
    return ERR_SUCCESS;
  }));
  // The object outlives the test, so its thread would otherwise run on into later tests.
  EXPECT_EQ(0, GetTaskMonitorEventBase()->Shutdown());
}

}  // namespace
}  // namespace yt
