/*
 * Starts real threads through OsThread and OsWorkerThread and checks their names, ids, exit codes,
 * restarts and the deletion of runnables. Bodies record what they see in fields or counters, and
 * the test reads plain fields only after Shutdown has joined the thread. Where a body has to stay
 * running it blocks on an OsEvent, and a 50 ms pause gives a premature return time to show.
 */
#include "kernel/runtime/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_time.h"

namespace yt {
namespace {

std::string CurrentThreadName() {
  // Linux needs room for 16 bytes here. The zeroed buffer makes a failed call read as an empty
  // name.
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// The name as /proc shows it. The entry goes away with the thread, so the running thread has to
// read it itself; a missing entry gives an empty text.
std::string CommOfTask(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string line;
  std::getline(in, line);
  return line;
}

// Records what its body sees of itself, then waits for leave (when given).
class ProbeThread : public OsThread {
 public:
  explicit ProbeThread(const std::string& name, OsEvent* leave = nullptr)
      : OsThread(name), leave_(leave) {}
  int Run() override {
    seen_name = CurrentThreadName();
    seen_comm = CommOfTask(OsGetThreadId());
    seen_tid = OsGetThreadId();
    if (leave_ != nullptr) leave_->Wait();
    // Set after the wait, so a Shutdown that returns too early finds it still false.
    ended = true;
    return 7;
  }
  std::string seen_name;
  std::string seen_comm;
  uint32_t seen_tid = 0;
  std::atomic<bool> ended{false};

 private:
  OsEvent* leave_;
};

TEST(OsThreadTest, NamedBeforeBodyRuns) {
  // A new thread takes over its creator's name, so the unnamed case must show the name of the
  // thread running this test.
  const std::string inherited = CurrentThreadName();
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"Router", "Router"},
      {"DiscoverDeivce", "DiscoverDeivce"},
      {"AVeryLongThreadName", "AVeryLongThread"},  // the system keeps 15 bytes
      {"", inherited},                               // not named at all
  };
  for (const Case& c : cases) {
    ProbeThread t(c.name);
    ASSERT_EQ(0, t.Startup()) << c.name;
    EXPECT_NE(0u, t.thread_id());
    EXPECT_EQ(0, t.Shutdown());
    EXPECT_EQ(c.expected, t.seen_name) << c.name;
    EXPECT_EQ(c.expected, t.seen_comm) << c.name;
    // Joining does not clear the id, so it can still be compared after Shutdown.
    EXPECT_EQ(t.seen_tid, t.thread_id()) << c.name;
    EXPECT_NE(OsGetThreadId(), t.thread_id());
  }
}

TEST(OsThreadTest, ShutdownWaitsForTheBodyAndIsIdempotent) {
  OsEvent leave;
  leave.Initialize(false);
  ProbeThread t("Probe", &leave);
  EXPECT_EQ(0, t.Shutdown()) << "never started";
  EXPECT_FALSE(t.started());

  ASSERT_EQ(0, t.Startup());
  EXPECT_TRUE(t.started());
  // Start refuses before it changes any field, so the running thread's id and name stay as they
  // were.
  EXPECT_EQ(-1, t.Startup()) << "second start of a running thread";
  // Shutdown blocks this thread, so the signal has to come from another one.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    leave.Signal();
  });
  EXPECT_EQ(0, t.Shutdown());
  EXPECT_TRUE(t.ended) << "Shutdown returned before the body";
  EXPECT_FALSE(t.started());
  EXPECT_EQ(7, t.exit_code());
  EXPECT_EQ(0, t.Shutdown()) << "second Shutdown";
  releaser.join();

  // A shut-down thread object can run again.
  t.ended = false;
  ASSERT_EQ(0, t.Startup());
  EXPECT_EQ(0, t.Shutdown());
  EXPECT_TRUE(t.ended);
  leave.CleanUp();
}

// A thread that destroys its own object: the destructor runs on the thread
// itself and must neither wait for itself nor leave a joinable thread behind.
class SelfDeletingThread : public OsThread {
 public:
  explicit SelfDeletingThread(OsEvent* done) : OsThread("SelfDelete"), done_(done) {}
  int Run() override {
    // The pointer is copied out first because the member is gone after the delete. The destructor
    // finds itself on its own thread and detaches it; signalling afterwards shows that it
    // returned.
    OsEvent* done = done_;
    delete this;
    done->Signal();
    return 0;
  }

 private:
  OsEvent* done_;
};

TEST(OsThreadTest, ObjectDestroyedOnItsOwnThread) {
  OsEvent done;
  done.Initialize(false);
  auto* t = new SelfDeletingThread(&done);
  ASSERT_EQ(0, t->Startup());
  // The object may be gone once Startup returns, so t is not used again. The time limit makes a
  // destructor stuck on itself fail the test instead of hanging it.
  EXPECT_EQ(0, done.Wait(60000));
  done.CleanUp();
}

class CountingRunnable : public IRunnable {
 public:
  CountingRunnable(std::atomic<int>* runs, std::atomic<int>* deletions)
      : runs_(runs), deletions_(deletions) {}
  ~CountingRunnable() override { ++*deletions_; }
  int Run() override {
    ++*runs_;
    return 42;
  }

 private:
  std::atomic<int>* runs_;
  std::atomic<int>* deletions_;
};

TEST(OsWorkerThreadTest, RunsRunnableAndDeletesItOnlyWhenOwning) {
  {
    OsWorkerThread none("NoRunnable", nullptr, false);
    ASSERT_EQ(0, none.Startup());
    EXPECT_EQ(0, none.Shutdown());
    EXPECT_EQ(0, none.exit_code());
  }

  std::atomic<int> runs{0}, deletions{0};
  {
    OsWorkerThread owner("Owner", new CountingRunnable(&runs, &deletions), true);
    ASSERT_EQ(0, owner.Startup());
    EXPECT_EQ(0, owner.Shutdown());
    EXPECT_EQ(42, owner.exit_code());
    EXPECT_EQ(1, runs.load());
    // Checked while owner still exists: the thread deletes the runnable after Run and gives up
    // ownership, so the destructor has nothing left to delete.
    EXPECT_EQ(1, deletions.load()) << "owned runnable not deleted when the thread ended";
  }
  EXPECT_EQ(1, deletions.load()) << "owned runnable deleted twice";

  runs = 0;
  deletions = 0;
  CountingRunnable mine(&runs, &deletions);
  {
    OsWorkerThread borrower("Borrower", &mine, false);
    ASSERT_EQ(0, borrower.Startup());
    EXPECT_EQ(0, borrower.Shutdown());
    EXPECT_EQ(1, runs.load());
  }
  EXPECT_EQ(0, deletions.load()) << "borrowed runnable deleted";

  // An owned runnable that never ran still goes with the thread object.
  { OsWorkerThread never("Never", new CountingRunnable(&runs, &deletions), true); }
  EXPECT_EQ(1, deletions.load());
  // Still the borrower's one run; the thread that was never started added none.
  EXPECT_EQ(1, runs.load());
}

class BlockingRunnable : public IRunnable {
 public:
  explicit BlockingRunnable(OsEvent* leave) : leave_(leave) {}
  int Run() override {
    leave_->Wait();
    return 0;
  }

 private:
  OsEvent* leave_;
};

TEST(OsWorkerThreadTest, DestructorWaitsForARunningThread) {
  OsEvent leave;
  leave.Initialize(false);
  BlockingRunnable body(&leave);
  auto* t = new OsWorkerThread("Blocked", &body, false);
  ASSERT_EQ(0, t->Startup());
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    delete t;
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The destructor joins, and the body cannot end before leave is signalled, so a slow computer
  // cannot make this check fail wrongly.
  EXPECT_FALSE(destroyed) << "destructor left the thread running";
  leave.Signal();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  leave.CleanUp();
}

}  // namespace
}  // namespace yt
