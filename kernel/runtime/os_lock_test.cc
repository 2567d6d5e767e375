/*
 * Exercises the mutex, reader/writer lock and event from several threads at once and checks who
 * gets in, and when. Ordering is proved in two ways: threads append to a shared Journal whose
 * final sequence is compared, or an atomic records that a thread got through. A condition that
 * must come true is polled with WaitUntil, while LetOthersRun gives a forbidden step time to
 * happen before the test asserts that it has not. Threads are joined before their results are
 * finally compared.
 */
#include "kernel/runtime/os_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yt {
namespace {

// Polls pred until it holds or a generous limit passes.
bool WaitUntil(const std::function<bool()>& pred) {
  // 10000 rounds of at least 1 ms each give pred ten seconds or more.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

// Gives a thread that is about to block a moment to get there. Only ever used
// where a slow thread cannot make the test fail, just miss a fault.
void LetOthersRun() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// An ordered record shared by a test's threads. An entry added while a lock is held shows that
// lock's order, and Get returns a copy, so the caller compares it without holding mu_.
class Journal {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    entries_.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(OsMutexTest, ReentrantForOwnerAndFreeOnlyAfterEqualReleases) {
  OsMutex mu;
  mu.Acquire();
  mu.Acquire();  // would deadlock on a plain mutex
  std::atomic<bool> other_got_it{false};
  std::thread other([&] {
    MutexAuto hold(&mu);
    other_got_it = true;
  });
  // The owner's count goes from 2 to 1, so the other thread must still be blocked in MutexAuto.
  mu.Release();
  LetOthersRun();
  EXPECT_FALSE(other_got_it) << "mutex free after one of two releases";
  mu.Release();
  other.join();
  EXPECT_TRUE(other_got_it);
  // Initialize and CleanUp leave a usable mutex behind.
  EXPECT_EQ(0, mu.CleanUp());
  EXPECT_EQ(0, mu.Initialize());
  { MutexAuto hold(&mu); }
}

TEST(OsRwLockTest, ReadersShareTheLock) {
  OsRwLock lock;
  OsRwLockReadGuard first(&lock);
  std::atomic<bool> second_in{false};
  // The second reader needs a thread of its own, since one thread must not take the lock shared
  // twice.
  std::thread t([&] {
    OsRwLockReadGuard second(&lock);
    second_in = true;
  });
  t.join();  // would hang if readers excluded each other
  EXPECT_TRUE(second_in);
}

TEST(OsRwLockTest, ReaderArrivingWhileWriterWaitsGoesAfterTheWriter) {
  OsRwLock lock;
  Journal journal;
  lock.AcquireRdLock();  // the reader already inside

  std::thread writer([&] {
    OsRwLockWriteGuard w(&lock);
    journal.Add("writer");
  });
  // The writer has to be queued before the late reader starts; otherwise that reader could rightly
  // enter first and the expected order would not hold.
  ASSERT_TRUE(WaitUntil([&] { return lock.WaitingWriters() == 1; }));

  std::thread late_reader([&] {
    OsRwLockReadGuard r(&lock);
    journal.Add("late reader");
  });
  LetOthersRun();
  EXPECT_TRUE(journal.Get().empty()) << "late reader overtook the waiting writer";

  // Logged while the read lock is still held, so neither waiting thread can have written its entry
  // yet.
  journal.Add("first reader leaves");
  lock.ReleaseRdLock();
  writer.join();
  late_reader.join();
  EXPECT_EQ((std::vector<std::string>{"first reader leaves", "writer", "late reader"}),
            journal.Get());
}

TEST(OsRwLockTest, WriterExcludesWriterAndReaders) {
  OsRwLock lock;
  // Four writers add 2000 each, so the total is 8000; two writers inside together could lose an
  // increment and leave it lower.
  int counter = 0;  // unguarded except by the lock under test
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        OsRwLockWriteGuard w(&lock);
        ++counter;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        OsRwLockReadGuard r(&lock);
        int a = counter;
        int b = counter;
        EXPECT_EQ(a, b);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(8000, counter);
}

TEST(OsRwLockTest, DestructionWaitsForReaderInside) {
  auto* lock = new OsRwLock;
  Journal journal;
  OsEvent go;
  go.Initialize(false);
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    lock->AcquireRdLock();
    reader_in = true;
    go.Wait();
    // Logged before the release, so "destroyed" can only follow it if the destructor really
    // waited.
    journal.Add("reader released");
    lock->ReleaseRdLock();
  });
  ASSERT_TRUE(WaitUntil([&] { return reader_in.load(); }));
  std::thread destroyer([&] {
    delete lock;
    journal.Add("destroyed");
  });
  LetOthersRun();
  EXPECT_TRUE(journal.Get().empty()) << "lock destroyed under a reader";
  go.Signal();
  reader.join();
  destroyer.join();
  EXPECT_EQ((std::vector<std::string>{"reader released", "destroyed"}), journal.Get());
  go.CleanUp();
}

TEST(OsEventTest, SignalledBeforeWaitStaysSignalled) {
  OsEvent ev;
  ASSERT_EQ(0, ev.Initialize(false));
  // A zero time-out only looks at the state, which is not signalled yet.
  EXPECT_EQ(-1, ev.Wait(0));
  EXPECT_EQ(0, ev.Signal());
  EXPECT_EQ(0, ev.Wait());
  EXPECT_EQ(0, ev.Wait());  // no reset: every later wait returns at once
  EXPECT_EQ(0, ev.Wait(0));
  EXPECT_EQ(0, ev.CleanUp());
}

TEST(OsEventTest, InitiallySignalledAndReinitialised) {
  OsEvent ev;
  ASSERT_EQ(0, ev.Initialize(true));
  EXPECT_EQ(0, ev.Wait());
  ev.CleanUp();
  // The new Initialize must also drop the signalled state left by the first one, or the wait below
  // would return 0.
  ASSERT_EQ(0, ev.Initialize(false));
  EXPECT_EQ(-1, ev.Wait(10));
  ev.CleanUp();
}

TEST(OsEventTest, UninitialisedOrCleanedUpEventFails) {
  OsEvent ev;
  EXPECT_EQ(-1, ev.Wait());
  EXPECT_EQ(-1, ev.Wait(10));
  EXPECT_EQ(-1, ev.Signal());
  ev.Initialize(true);
  ev.CleanUp();
  EXPECT_EQ(-1, ev.Wait());
  EXPECT_EQ(-1, ev.Signal());
}

TEST(OsEventTest, SignalWakesEveryWaiter) {
  OsEvent ev;
  ev.Initialize(false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (ev.Wait() == 0) ++woken;
    });
  }
  // Ten minutes is far beyond the test's length, so a result of 0 here means the signal arrived.
  // With the three untimed waiters that makes four.
  std::thread timed([&] {
    if (ev.Wait(600000) == 0) ++woken;
  });
  LetOthersRun();
  EXPECT_EQ(0, woken.load());
  ev.Signal();
  for (auto& t : waiters) t.join();
  timed.join();
  EXPECT_EQ(4, woken.load());
  ev.CleanUp();
}

}  // namespace
}  // namespace yt
