/*
 * Checks that counts announced to the tree manager are taken back exactly, and that transfer-list
 * reports reach the list on the event loop, in order and with few wakes. The fixture owns a tree
 * manager, a loop and a queue on that loop; the list tests use a manager of their own that hands
 * out a recording list. A report goes from the monitor's held group to the queue and from there to
 * the loop thread. A test that reads the list therefore ends the monitor first and then flushes
 * the queue, or else polls until the list has caught up.
 */
#include "kernel/sync_task/task_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/database/test_support.h"
#include "kernel/status/event_notifier.h"
#include "kernel/values/test_store.h"

namespace yt {
namespace {

constexpr int32_t kNoTick = 3600 * 1000;

// Starts and finishes share one vector, so a test compares their order and pairing as well as
// their ids.
class RecordingListener : public IEventListener {
 public:
  void NotifySyncStart(int32_t id) override { calls.push_back("start " + std::to_string(id)); }
  void NotifySyncFinish(int32_t id) override { calls.push_back("finish " + std::to_string(id)); }
  std::vector<std::string> calls;
};

class TaskMonitorTest : public sync_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The notifier is shared by the process and gets a bare pointer to a fixture member, so
    // TearDown has to take it back before the fixture dies.
    EventNotifier::SetListener(&listener_);
    ASSERT_EQ(ERR_SUCCESS, base_.Startup());
  }
  void TearDown() override {
    // The loop stops before anything else goes: queue_ is declared after base_ and so destroyed
    // before it, and a late drain must not run on a queue that is gone.
    base_.Shutdown();
    EventNotifier::SetListener(nullptr);
    StoreTest::TearDown();
  }
  TreeStatus Tree(int32_t id) {
    TreeStatus s;
    manager_.QueryTreeStatus(id, &s);
    return s;
  }
  TreePairStatus Pair(int32_t local, int32_t remote) {
    TreePairStatus s;
    manager_.QueryTreePairStatus(local, remote, &s);
    return s;
  }

  RecordingListener listener_;
  TreeManager manager_{kNoTick};
  LibEventBase base_;
  TransferListQueue queue_{&base_};
};

// The first monitor reports nothing, so its destructor must give back all 3 files and 300 bytes.
// The second finishes one file and skips another: 3 - 1 - 1 = 1 file and 300 - 100 - 100 = 100
// bytes are left, and only those may be given back, or the two settled files would be counted
// twice.
TEST_F(TaskMonitorTest, WhatIsNotDoneComesBackExactlyOnce) {
  int32_t local = AddTreeRow("l", 4, 0);
  {
    TaskMonitor idle(local, 9, TASK_DOWNLOAD, 3, 300, &manager_, &queue_);
    EXPECT_EQ(idle.sync_id(), 4);
    EXPECT_EQ(Tree(local).num_file_to_download, 3);
    EXPECT_EQ(Pair(local, 9).num_byte_downloading, 300);
  }
  EXPECT_EQ(Tree(local).num_file_to_download, 0);
  EXPECT_EQ(Tree(local).num_byte_to_download, 0);
  EXPECT_EQ(Pair(local, 9).num_byte_downloading, 0);

  {
    TaskMonitor m(local, 9, TASK_UPLOAD, 3, 300, &manager_, &queue_);
    m.OnFileWillTransfer("/a");
    m.OnByteTransferred(100);
    m.OnFileTransferred(1);
    m.OnFileWillTransfer("/b");
    m.OnByteSkipped(100);
    m.OnFileSkipped(1);
    EXPECT_EQ(Tree(local).num_file_to_upload, 1);
    EXPECT_EQ(Tree(local).num_byte_to_upload, 100);
    EXPECT_EQ(Pair(local, 9).upload_file, "/b");
  }
  TreeStatus t = Tree(local);
  TreePairStatus p = Pair(local, 9);
  EXPECT_EQ(t.num_file_to_upload, 0);
  EXPECT_EQ(t.num_byte_to_upload, 0);
  EXPECT_EQ(p.num_file_uploading, 0);
  EXPECT_EQ(p.num_byte_uploading, 0);
  EXPECT_EQ(p.upload_file, "");
  EXPECT_FALSE(p.is_transferring);
  EXPECT_EQ(manager_.TimerUsers(), 0);
  // Each monitor brings its own start and finish, with the sync id 4 that the tree row was given.
  EXPECT_EQ(listener_.calls,
            (std::vector<std::string>{"start 4", "finish 4", "start 4", "finish 4"}));
}

// Tree 77 has no row, so the sync id stays -1. The finish must still follow the start, or a
// listener that pairs them would see a sync that never ends.
TEST_F(TaskMonitorTest, AMonitorOfADeletedTreeStillPairsItsNotifications) {
  testing_support::LogCapture log;
  {
    TaskMonitor m(77, 9, TASK_DOWNLOAD, 1, 1, &manager_, &queue_);
    EXPECT_EQ(m.sync_id(), -1);
  }
  EXPECT_EQ(listener_.calls, (std::vector<std::string>{"start -1", "finish -1"}));
  bool logged = false;
  // Other lines may be logged as well, so one exact match among them is enough.
  for (const auto& l : log.Lines()) logged |= l.text == "Nonexistent tree(tree_id:77)";
  EXPECT_TRUE(logged);
}

// Records every transfer-list call with the thread it ran on.
class RecordingList : public ITransferList {
 public:
  explicit RecordingList(LibEventBase* base) : base_(base) {}
  void OnFileTransferred(int32_t kind, int32_t remote, const std::string& path) override {
    Add("done " + path);
  }
  void OnFileSkipped(int32_t kind, int32_t remote, const std::string& path) override {
    Add("skip " + path);
  }
  void OnByteTransferred(int32_t kind, int64_t n, int32_t remote,
                         const std::string& path) override {
    Add("bytes " + path + " " + std::to_string(n));
  }
  void OnByteSkipped(int32_t kind, int64_t n, int32_t remote, const std::string& path) override {
    Add("skipbytes " + path + " " + std::to_string(n));
  }
  void AddFile(const std::string& l, const std::string& r, const std::string& path, int64_t size,
               int32_t remote) override {
    Add("add " + path + " " + std::to_string(remote));
  }
  void BeginTask(int32_t kind, int32_t remote) override {}
  void EndTask(int32_t kind, int32_t remote) override {}

  // Returns a copy taken under the lock, because a test may poll while the loop thread is still
  // adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Tests read this without the lock, after Calls() has shown them the calls: Add counts before it
  // appends, under the same lock, so the count is up to date by then.
  int off_loop = 0;

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> l(mu_);
    // AddFile may run on whichever thread makes it. For the reports a wrong thread is only counted
    // here, and the test checks the count at its end.
    if (call.compare(0, 4, "add ") != 0 && !base_->IsLoopThread()) off_loop++;
    calls_.push_back(call);
  }
  LibEventBase* base_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Gives out the same list whatever tree is asked for. It keeps a shared pointer because a monitor
// holds the list only weakly.
class ListManager : public TreeManager {
 public:
  explicit ListManager(std::shared_ptr<ITransferList> list)
      : TreeManager(kNoTick), list_(std::move(list)) {}
  std::shared_ptr<ITransferList> GetTransferList(int32_t) override { return list_; }

 private:
  std::shared_ptr<ITransferList> list_;
};

// 67 files make 6 reports and 133 make 5, together 1067 list updates. That is far more than one
// group of 64, so the order is checked across group borders too.
TEST_F(TaskMonitorTest, TransferListUpdatesRunOnTheLoopInReportOrder) {
  auto list = std::make_shared<RecordingList>(&base_);
  ListManager manager(list);
  std::vector<std::string> want;
  {
    TaskMonitor m(1, 2, TASK_DOWNLOAD, 200, 200000, &manager, &queue_);
    for (int f = 0; f < 200; f++) {
      std::string path = "/f" + std::to_string(f);
      m.AppendFile("/l" + path, "/r" + path, path, 1000);
      want.push_back("add " + path + " 2");
    }
    for (int f = 0; f < 200; f++) {
      std::string path = "/f" + std::to_string(f);
      m.OnFileWillTransfer(path);
      for (int b = 0; b < 4; b++) {
        m.OnByteTransferred(b + 1);
        want.push_back("bytes " + path + " " + std::to_string(b + 1));
      }
      if (f % 3 == 0) {
        // The loop above reported 1 + 2 + 3 + 4 = 10 bytes, so 990 completes the file's 1000.
        m.OnByteSkipped(990);
        m.OnFileSkipped(1);
        want.push_back("skipbytes " + path + " 990");
        want.push_back("skip " + path);
      } else {
        m.OnFileTransferred(1);
        want.push_back("done " + path);
      }
    }
  }
  // The block has ended the monitor, which posted the updates it still held. A Flush inside the
  // block could miss those, as it waits only for what has been posted.
  ASSERT_EQ(ERR_SUCCESS, queue_.Flush());
  EXPECT_EQ(list->Calls(), want);
  EXPECT_EQ(list->off_loop, 0);
}

// A loop that counts the work handed to it from other threads.
class CountingBase : public LibEventBase {
 public:
  using LibEventBase::DispatchAsync;
  // Overriding one overload hides the others of that name; the using-declaration above keeps them
  // callable.
  void DispatchAsync(std::function<void()> func, int delay_ms) override {
    ++dispatched;
    LibEventBase::DispatchAsync(std::move(func), delay_ms);
  }
  std::atomic<int> dispatched{0};
};

// Reports of many small files, made one after another, wake the list's loop
// once a drain delay, not once a report: each wake costs the reporting loop
// a system call, more than a small file's own write.
TEST_F(TaskMonitorTest, ASteadyStreamOfReportsWakesTheLoopOncePerDrainDelay) {
  CountingBase base;
  ASSERT_EQ(ERR_SUCCESS, base.Startup());
  TransferListQueue queue(&base);
  auto list = std::make_shared<RecordingList>(&base);
  ListManager manager(list);
  std::vector<std::string> want;
  const auto t0 = std::chrono::steady_clock::now();
  {
    TaskMonitor m(1, 2, TASK_DOWNLOAD, 100, 100, &manager, &queue);
    for (int f = 0; f < 100; f++) {
      std::string path = "/f" + std::to_string(f);
      m.OnFileWillTransfer(path);
      m.OnFileTransferred(1);
      want.push_back("done " + path);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - t0)
                         .count();
  ASSERT_EQ(ERR_SUCCESS, queue.Flush());
  EXPECT_EQ(list->Calls(), want);
  EXPECT_EQ(list->off_loop, 0);
  // A run of 100 ms allows 100 / 20 + 2 = 7 wakes for its 100 reports. The bound grows with the
  // measured time because a 1 ms sleep may last longer on a busy machine. The clock was read
  // before Flush, so any wake Flush adds must fit into the spare 2.
  EXPECT_LE(base.dispatched.load(), ms / TransferListQueue::kDrainDelayMs + 2) << ms << " ms";
  // Locals die in reverse order, queue before base, so the loop is stopped while the queue still
  // lives.
  base.Shutdown();
}

// Reports made while the loop does not run wait in the queue; once it runs
// again, the next report brings them along, in order, with no Flush.
TEST_F(TaskMonitorTest, ReportsMadeWhileTheLoopWasDownArriveOnceItRuns) {
  auto list = std::make_shared<RecordingList>(&base_);
  ListManager manager(list);
  TaskMonitor m(1, 2, TASK_DOWNLOAD, 2, 2, &manager, &queue_);
  base_.Shutdown();
  m.OnFileWillTransfer("/a");
  m.OnFileTransferred(1);
  ASSERT_EQ(ERR_SUCCESS, base_.Startup());
  // A drain asked for while the loop was down counts as pending for kDrainAskAgainMs; only a post
  // after that asks again. The wait is also longer than kListGroupMs, so the next report is posted
  // at once instead of being held.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(TransferListQueue::kDrainAskAgainMs + 50));
  m.OnFileWillTransfer("/b");
  m.OnFileTransferred(1);
  const std::vector<std::string> want = {"done /a", "done /b"};
  // Waits at most about ten seconds, 1000 times 10 ms, and stops as soon as the list matches.
  for (int i = 0; i < 1000 && list->Calls() != want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(list->Calls(), want);
  EXPECT_EQ(list->off_loop, 0);
}

// While the loop does not run, the queue keeps at most its bound of list
// updates, however they are grouped into closures.
TEST_F(TaskMonitorTest, WhileTheLoopIsDownTheQueueHoldsAtMostItsBoundOfUpdates) {
  auto list = std::make_shared<RecordingList>(&base_);
  ListManager manager(list);
  base_.Shutdown();
  // 65536 + 5000 = 70536 reports. In full groups of 64 they make only some 1103 closures, so a
  // bound that counted closures instead of updates would let them all through and fail the check
  // below.
  const int32_t reports = static_cast<int32_t>(TransferListQueue::kMaxQueued) + 5000;
  {
    TaskMonitor m(1, 2, TASK_DOWNLOAD, reports, 0, &manager, &queue_);
    m.OnFileWillTransfer("/f");
    for (int32_t i = 0; i < reports; i++) m.OnFileTransferred(1);
  }
  ASSERT_EQ(ERR_SUCCESS, base_.Startup());
  ASSERT_EQ(ERR_SUCCESS, queue_.Flush());
  const size_t got = list->Calls().size();
  // Which updates are dropped is left open; the test asks only that the bound holds and that
  // something arrives.
  EXPECT_LE(got, TransferListQueue::kMaxQueued);
  EXPECT_GT(got, 0u);
}

// The first progress indexes all it announced, 5 - 2 - 3 = 0, so its destructor has nothing to
// give back. The second stops at 10 - 4 = 6, and its destructor must take off exactly those 6.
TEST_F(TaskMonitorTest, IndexProgressGivesBackWhatWasNotIndexed) {
  {
    TreeIndexProgress full(3, 5, &manager_);
    EXPECT_EQ(Tree(3).num_file_to_index, 5);
    full.Advance(2);
    full.Advance(3);
    EXPECT_EQ(Tree(3).num_file_to_index, 0);
  }
  EXPECT_EQ(Tree(3).num_file_to_index, 0);
  {
    TreeIndexProgress half(3, 10, &manager_);
    half.Advance(4);
    EXPECT_EQ(Tree(3).num_file_to_index, 6);
  }
  EXPECT_EQ(Tree(3).num_file_to_index, 0);
  EXPECT_FALSE(Tree(3).is_transferring);
  EXPECT_EQ(manager_.TimerUsers(), 0);
  // Indexing leaves no pair and no transfer list behind.
  std::vector<TransferFileStatus> list = {TransferFileStatus()};
  // The vector goes in with one entry and must come out with one: for a tree that has no transfer
  // list the query is expected to add nothing.
  manager_.QueryTransferList(3, &list, 0, -1);
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace yt
