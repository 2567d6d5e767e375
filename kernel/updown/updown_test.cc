#include "kernel/updown/updown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/runtime/config.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/transfer/download_cache.h"
#include "kernel/transfer/test_tree_agent.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/transfer_test_support.h"
#include "kernel/updown/download.h"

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

using namespace test;  // NOLINT

constexpr char kSync[] = "5e5e5e5e-1111-4222-8333-444444444444";

// A download run whose find-file round is over: Choose leaves what the round
// leaves once the device at uri has answered for the file.
class ChosenRun : public DownloadThread {
 public:
  ChosenRun(ITransferServer* server, const std::string& target, bool cache_mode)
      : DownloadThread(1, kSync, "/docs/f.bin", target, cache_mode) {
    set_transfer_server(server);
  }
  bool Choose(const std::string& uri, int64_t length, int64_t mtime) {
    IssueFindFileRequest answered(1, "", "127.0.0.1", 1, kTreeB, 1);
    MsgStat* st = answered.response().body().mutable_stat();
    st->set_path("/docs/f.bin");
    st->set_type(FT_REG);
    st->set_status(FS_NORMAL);
    st->set_mtime(mtime);
    st->set_length(length);
    if (!AcceptSource(&answered)) return false;
    length_ = length;
    remote_tree_uuid_ = kTreeB;
    uri_ = uri;
    return true;
  }
};

// A download task whose AppendFile first runs a hook: the moment after the
// run has made its task and before the task starts.
class HookedDownloadTask : public IDownloadTask {
 public:
  HookedDownloadTask(IDownloadTask* task, std::function<void()> hook)
      : task_(task), hook_(std::move(hook)) {}
  int32_t GetTaskId() override { return task_->GetTaskId(); }
  err_t AppendFile(const std::string& remote_path, const std::string& target_path,
                   int64_t size) override {
    hook_();
    return task_->AppendFile(remote_path, target_path, size);
  }
  void SetExpectedSha1(const std::string& sha1) override { task_->SetExpectedSha1(sha1); }
  void SetTargetRoot(const std::string& root) override { task_->SetTargetRoot(root); }
  void SetTargetMtime(int64_t mtime) override { task_->SetTargetMtime(mtime); }
  err_t Execute() override { return task_->Execute(); }

 private:
  std::unique_ptr<IDownloadTask> task_;
  std::function<void()> hook_;
};

class HookedServer : public TransferServer2 {
 public:
  IDownloadTask* CreateDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                    const std::string& kind, const std::string& remote_tree_uuid,
                                    const std::string& uri) override {
    ++created;
    IDownloadTask* task =
        TransferServer2::CreateDownloadTask(monitor, local_tree_id, kind, remote_tree_uuid, uri);
    return after_create ? new HookedDownloadTask(task, after_create) : task;
  }
  std::function<void()> after_create;
  std::atomic<int> created{0};
};

// Serves the files of its trees; receives nothing.
class ServingAgent : public TestTreeAgent {
 public:
  class QuietMonitor : public ITaskMonitor {
   public:
    void OnFileTransferred(int32_t) override {}
    void OnFileSkipped(int32_t) override {}
    void OnByteTransferred(int64_t) override {}
    void OnByteSkipped(int64_t) override {}
    void OnFileWillTransfer(const std::string&) override {}
    void AppendFile(const std::string&, const std::string&, const std::string&,
                    int64_t) override {}
  };
  IPutHandler* NewPutHandler(const std::string&, const std::string&, const std::string&,
                             bool) override {
    return nullptr;
  }
  IPutHandler* NewUploadHandler(const std::string&, const std::string&) override {
    return nullptr;
  }
  ITaskMonitor* NewTaskMonitor(bool, const std::string&, const std::string&, int32_t,
                               int64_t) override {
    return new QuietMonitor();
  }
};

// Download runs against a data port on 127.0.0.1 serving tree B, with the
// process's download cache under a temporary home folder.
class DownloadRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OsIgnoreSigpipe();
    char tmpl[] = "/tmp/yt_updown_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    root_ = dir_ + "/tree";
    ASSERT_EQ(0, OsCreateDirectory(root_ + "/docs", false));
    data_ = Pattern(20000, 5);
    WriteFile(root_ + "/docs/f.bin", data_);
    agent_.AddTree(kTreeB, 2, root_);
    int port = OsGetRandomTcpPort();
    ASSERT_GT(port, 0);
    server_.Initialize(port, &agent_, 0);
    loop_.RegisterVirtualServer(&server_);
    ASSERT_EQ(ERR_SUCCESS, loop_.Startup());
    started_ = true;
    uri_ = "tcp://127.0.0.1:" + std::to_string(port);
    Config::SetHomeDir(dir_ + "/home");
    DownloadCache::GetInstance()->Initialize();
    ASSERT_TRUE(GenDownloadCachePath(kSync, "/docs/f.bin", &cached_));
  }
  void TearDown() override {
    if (started_) {
      loop_.Shutdown();
      loop_.UnregisterVirtualServer(&server_);
    }
    DownloadCache::GetInstance()->CleanUp();
    if (!dir_.empty()) OsDeleteDirectories(dir_, true);
  }
  std::string dir_, root_, uri_, data_, cached_;
  ServingAgent agent_;
  HookedServer server_;
  LibEventBase loop_;
  bool started_ = false;
};

// The length a source announces is refused past any real file, before the
// cache or the task adds anything to it.
TEST_F(DownloadRunTest, AnnouncedLengthIsCapped) {
  struct Case {
    int64_t length;
    bool accepted;
  } cases[] = {{0, true}, {20000, true}, {kMaxDownloadLength, true},
               {-1, false}, {kMaxDownloadLength + 1, false}, {INT64_MAX, false}};
  for (const Case& c : cases) {
    ChosenRun run(&server_, dir_ + "/t.bin", false);
    EXPECT_EQ(c.accepted, run.Choose(uri_, c.length, 1000)) << c.length;
  }
}

// A stop that comes as the run is about to make its task ends the run with
// 2 and makes none; one that comes once the task is made and before it has
// started cancels it (40) before it connects. Either way nothing is left at
// the target, and in the cache the stale copy the run was to replace is
// gone rather than left uncounted.
TEST_F(DownloadRunTest, AbortJustBeforeTheTaskStarts) {
  struct Case {
    const char* what;
    bool after_create;
    err_t result;
    int created;
  } cases[] = {{"before the task is made", false, ERR_GENERAL, 0},
               {"once the task is made", true, ERR_TASK_CANCELED, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, OsCreateDirectory(OsDirName(cached_), false));
    WriteFile(cached_, "stale");
    DownloadCache::GetInstance()->Initialize();
    ASSERT_EQ(5, DownloadCache::GetInstance()->GetCacheAmount());
    server_.created = 0;
    ChosenRun run(&server_, cached_, true);
    // Nothing listens at this port: a task that connected would end with 39.
    ASSERT_TRUE(run.Choose("tcp://127.0.0.1:" + std::to_string(OsGetRandomTcpPort()),
                           static_cast<int64_t>(data_.size()), 1000));
    if (c.after_create) {
      server_.after_create = [&run] { run.Abort(); };
    } else {
      run.Abort();
    }
    EXPECT_EQ(c.result, run.ExecuteTransferTask());
    server_.after_create = nullptr;
    EXPECT_EQ(c.created, server_.created.load());
    EXPECT_FALSE(Exists(cached_));
    EXPECT_FALSE(Exists(OsDirName(cached_)));
    EXPECT_EQ(0, DownloadCache::GetInstance()->GetCacheAmount());
  }
}

// In cache mode a link planted inside the cache folder leads neither the
// file nor its time outside; without it the file lands in the cache with the
// source's time and is listed.
TEST_F(DownloadRunTest, CacheDownloadsStayInTheCache) {
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, OsCreateDirectory(outside, false));
  WriteFile(outside + "/f.bin", "mine");
  ASSERT_EQ(0, OsSetMtime(outside + "/f.bin", 1000000));
  const std::string docs = OsDirName(cached_);
  ASSERT_EQ(0, OsCreateDirectory(OsDirName(docs), false));
  ASSERT_EQ(0, symlink(outside.c_str(), docs.c_str()));
  const int64_t mtime = 7000000;
  {
    ChosenRun run(&server_, cached_, true);
    ASSERT_TRUE(run.Choose(uri_, static_cast<int64_t>(data_.size()), mtime));
    EXPECT_EQ(ERR_OS_IO, run.ExecuteTransferTask());
  }
  EXPECT_TRUE(ReadFile(outside + "/f.bin") == "mine") << "written through the link";
  OsFileStat st;
  ASSERT_EQ(0, OsStat(outside + "/f.bin", &st));
  EXPECT_EQ(1000000, st.mtime);
  EXPECT_EQ(0, DownloadCache::GetInstance()->GetCacheAmount());

  ASSERT_EQ(0, unlink(docs.c_str()));
  ChosenRun run(&server_, cached_, true);
  ASSERT_TRUE(run.Choose(uri_, static_cast<int64_t>(data_.size()), mtime));
  EXPECT_EQ(ERR_SUCCESS, run.ExecuteTransferTask());
  EXPECT_TRUE(ReadFile(cached_) == data_);
  ASSERT_EQ(0, OsStat(cached_, &st));
  EXPECT_EQ(mtime, st.mtime);
  EXPECT_TRUE(DownloadCache::GetInstance()->IsCached(cached_, mtime,
                                                     static_cast<int64_t>(data_.size())));
  EXPECT_EQ(static_cast<int64_t>(data_.size()), DownloadCache::GetInstance()->GetCacheAmount());
}

}  // namespace
}  // namespace yt
