// From a change on disk to its row: the watcher sees it, the monitor merges
// and reports it, the event scan re-reads the reported paths and writes the
// tree database. The inner worker's part is played by the test: it takes
// each report off the router's socket and runs the event scan on it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "kernel/monitor/fs_monitor.h"
#include "kernel/monitor/monitor.h"
#include "kernel/monitor/report_request.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"
#include "kernel/sync/sync_decision.h"
#include "kernel/values/test_store.h"
#include "kernel/sync/tree_scan.h"

namespace yt {
namespace {

const char kUuid[] = "5f0e2a3c-0000-4000-8000-0000000000c1";
const int32_t kTreeId = 1;

// Lost changes ask for a refresh; the test runs it as the refresh worker
// would.
class CountingIssuer : public IRefreshIssuer {
 public:
  // Only counts the request. PumpUntil sees the higher count on the test's thread and runs the
  // RefreshTask itself, so the scan never runs inside the issuer's call.
  err_t IssueRefreshAll() override {
    ++calls;
    return ERR_SUCCESS;
  }
  err_t IssueRefreshOfRoot(const std::string&) override { return IssueRefreshAll(); }
  std::atomic<int> calls{0};
};

// A temporary folder for trees with many entries: in memory where the
// system offers it, so that making and removing them stays cheap.
std::string MakeTreeBase() {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm/yt_chain_XXXXXX"
                                                   : "/tmp/yt_chain_XXXXXX";
  // mkdtemp replaces the X's inside base itself, so base then holds the real folder name. An empty
  // string stands for failure, which SetUp asserts against.
  return mkdtemp(&base[0]) != nullptr ? base : std::string();
}

// Watches one real folder, root_, as the tree kUuid, with the test holding the receiving end of
// the reports and the sending end of the exit messages. Tests change the disk, then call
// PumpUntil, since no row changes unless it runs the scans.
class ChainTest : public sync_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    base_ = MakeTreeBase();
    ASSERT_FALSE(base_.empty());
    root_ = base_ + "/tree";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
    AddTreeDatabase(kUuid);
    ReplaceLiveTrees({kTreeId}, nullptr, nullptr);
    InitZmqContext();
    // Both endpoints are bound before the monitor starts, so that a report or an exit message has
    // its socket from the first moment.
    router_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PULL, 0));
    ASSERT_EQ(ERR_SUCCESS, router_->Bind(kInnerPullFronterEndpoint));
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind(kExitEndpoint));
    monitor_.SetRefreshIssuer(&issuer_);
    ASSERT_EQ(ERR_SUCCESS, monitor_.Startup());
    ASSERT_EQ(ERR_SUCCESS, monitor_.AddWatchDir(root_));
  }
  void TearDown() override {
    std::atomic<bool> done{false};
    // A PUB socket drops what it sends while a subscriber is not connected yet, so a single exit
    // message could be missed and Shutdown could wait on. It is repeated every 20 ms until
    // Shutdown has returned.
    std::thread publisher([&] {
      while (!done) {
        ZmqMsg empty;
        empty.SendTo(exit_.get(), 0);
        usleep(20000);
      }
    });
    monitor_.Shutdown();
    done = true;
    // From here on only this thread uses exit_. The publisher must have ended before the socket is
    // unbound and closed, as ZeroMQ sockets must not be shared between threads at once.
    publisher.join();
    // Closing a ZeroMQ socket may free its endpoint only later. Unbinding first lets the SetUp of
    // the next test bind the same names.
    zmq_unbind(router_->GetHandle(), kInnerPullFronterEndpoint);
    zmq_unbind(exit_->GetHandle(), kExitEndpoint);
    router_.reset();
    exit_.reset();
    ReplaceLiveTrees({}, nullptr, nullptr);
    ASSERT_EQ(0, system(("rm -rf '" + base_ + "'").c_str()));
    StoreTest::TearDown();
  }

  void Write(const std::string& rel, const std::string& data) {
    // rel starts with a slash. Mode "w" truncates, so a second Write to the same path replaces the
    // content.
    FILE* f = fopen((root_ + rel).c_str(), "we");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(data.size(), fwrite(data.data(), 1, data.size(), f));
    fclose(f);
  }
  // Every row of the tree by its path below root_, rows of removed files included: the tests read
  // their status and counter here.
  std::map<std::string, FileStat> Rows() {
    std::map<std::string, FileStat> rows;
    auto c = GetContentResolver()->QueryBySelection(TreeFileUri(kUuid), kFileColumns,
                                                    kFileColumnCountWithVClock, nullptr, "path");
    while (c->MoveToNext()) {
      FileStat f;
      f.FromCursorWithVClock(c.get());
      rows[f.path] = f;
    }
    return rows;
  }
  // Counts rows in normal status only, so a delete lowers this number while the row stays visible
  // in Rows().
  int32_t CountRows() {
    return GetContentResolver()->QueryInt(TreeFileUri(kUuid), "COUNT(*)", 0, "%s = %d", "status",
                                          FILE_STATUS_NORMAL);
  }
  // Runs the event scan on every report the monitor sends until done holds,
  // or a generous time has passed.
  bool PumpUntil(const std::function<bool()>& done, int64_t timeout_ms = 60000) {
    int64_t end = OsMonotonicMs() + timeout_ms;
    while (OsMonotonicMs() < end) {
      zmq_pollitem_t item = {router_->GetHandle(), 0, ZMQ_POLLIN, 0};
      // The wait ends after 500 ms even without a report, so that refresh requests and done are
      // still looked at when the monitor is silent.
      if (zmq_poll(&item, 1, 500) == 1) {
        MonitorReportEventRequest report;
        if (report.RecvFrom(router_.get()) != ERR_SUCCESS) continue;
        EXPECT_EQ(root_, report.msg().tree_root());
        FsEventTask task(kUuid, kTreeId, SCAN_NORMAL, report.msg(), IsIgnoredEntry);
        EXPECT_EQ(0, task.Run());
        ++reports_;
      }
      if (issuer_.calls > refreshes_) {
        // Noted before the scan runs: a request arriving during it leaves calls higher and brings
        // another scan. Requests that came together share one: with calls at 3 and refreshes_ at
        // 0, one scan runs and refreshes_ becomes 3.
        refreshes_ = issuer_.calls;
        RefreshTask task(kUuid, root_, kTreeId, SCAN_NORMAL, IsIgnoredEntry);
        EXPECT_EQ(0, task.Run());
      }
      if (done()) return true;
    }
    return false;
  }

  std::string base_, root_;
  std::unique_ptr<ZmqSocket> router_, exit_;
  FsMonitor fs_;
  CountingIssuer issuer_;
  // Declared after fs_ and issuer_, whose addresses it is given, so that it is destroyed before
  // them.
  Monitor monitor_{&fs_};
  int reports_ = 0;
  int refreshes_ = 0;
};

std::string Sha1Of(const std::string& data) {
  std::string out;
  Sha1Hex(data, &out);
  return out;
}

TEST_F(ChainTest, FileChangesReachTheirRows) {
  ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0700));
  Write("/docs/a.txt", "first");
  ASSERT_TRUE(PumpUntil([&] {
    std::map<std::string, FileStat> rows = Rows();
    auto a = rows.find("/docs/a.txt");
    // The hash is awaited too, not just the row: a scan may index the file between its creation
    // and the write of its content.
    return rows.count("/docs") == 1 && a != rows.end() && a->second.sha1 == Sha1Of("first");
  }));
  std::map<std::string, FileStat> rows = Rows();
  EXPECT_EQ(FILE_TYPE_DIRECTORY, rows["/docs"].type);
  EXPECT_EQ(1, rows["/docs/a.txt"].local_vclock);
  EXPECT_EQ(5, rows["/docs/a.txt"].length);

  Write("/docs/a.txt", "second version");
  ASSERT_TRUE(PumpUntil([&] {
    std::map<std::string, FileStat> rows = Rows();
    return rows.at("/docs/a.txt").sha1 == Sha1Of("second version");
  }));
  EXPECT_EQ(2, Rows()["/docs/a.txt"].local_vclock);

  ASSERT_EQ(0, unlink((root_ + "/docs/a.txt").c_str()));
  ASSERT_TRUE(PumpUntil([&] {
    std::map<std::string, FileStat> rows = Rows();
    return rows.at("/docs/a.txt").status == FILE_STATUS_REMOVED;
  }));
  // No refresh was asked for, so the rows above came from the event scans alone and not from the
  // full scan in PumpUntil, which could hide a missed event.
  EXPECT_EQ(0, issuer_.calls.load());
}

TEST_F(ChainTest, NestedFolderDeleteRemovesEveryRowBelow) {
  ASSERT_EQ(0, OsCreateDirectory(root_ + "/a/b/c", false));
  Write("/a/1", "1");
  Write("/a/b/2", "2");
  Write("/a/b/c/3", "3");
  Write("/keep", "k");
  const char* const nested[] = {"/a", "/a/1", "/a/b", "/a/b/2", "/a/b/c", "/a/b/c/3"};
  // Three folders and four files make 7; the root itself is not counted. After the delete only
  // /keep is left, hence 1 below.
  ASSERT_TRUE(PumpUntil([&] { return CountRows() == 7; })) << CountRows();
  ASSERT_EQ(0, OsDeleteDirectories(root_ + "/a", true));
  ASSERT_TRUE(PumpUntil([&] { return CountRows() == 1; })) << CountRows();
  std::map<std::string, FileStat> rows = Rows();
  for (const char* p : nested) {
    EXPECT_EQ(FILE_STATUS_REMOVED, rows[p].status) << p;
    EXPECT_EQ(2, rows[p].local_vclock) << p;
  }
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/keep"].status);
}

TEST_F(ChainTest, LocalRenameGivesWhatAPeersMatcherPairs) {
  Write("/a.txt", "renamed content");
  ASSERT_TRUE(PumpUntil([&] {
    std::map<std::string, FileStat> rows = Rows();
    return rows.count("/a.txt") == 1 && rows.at("/a.txt").sha1 == Sha1Of("renamed content");
  }));
  // What the other device holds: the file as it was indexed here.
  FileStat peer_a = Rows()["/a.txt"];

  ASSERT_EQ(0, rename((root_ + "/a.txt").c_str(), (root_ + "/b.txt").c_str()));
  ASSERT_TRUE(PumpUntil([&] {
    std::map<std::string, FileStat> rows = Rows();
    return rows.count("/b.txt") == 1 && rows.at("/a.txt").status == FILE_STATUS_REMOVED;
  }));
  std::map<std::string, FileStat> rows = Rows();
  const FileStat& a = rows["/a.txt"];
  const FileStat& b = rows["/b.txt"];
  // The removal is one step of the old row's counter. With /a.txt indexed at 1, its row must now
  // stand at 2, and the new row of /b.txt at 2 or more rather than starting again at 1.
  EXPECT_EQ(peer_a.local_vclock + 1, a.local_vclock);
  EXPECT_EQ(FILE_STATUS_NORMAL, b.status);
  EXPECT_EQ(peer_a.sha1, b.sha1);
  // A change made here stands above every counter this tree gave before.
  EXPECT_GT(b.local_vclock, peer_a.local_vclock);

  // The sync of this tree with the peer pairs the two into one move.
  SyncDecisions d(SyncTreeInfo{kUuid, root_, TREE_BACKUP_NONE},
                  SyncTreeInfo{"9d8e0000-0000-4000-8000-000000000001", "", TREE_BACKUP_NONE}, 3);
  // The peer still holds /a.txt as it was and knows nothing of /b.txt. The decisions are given
  // pointers to a, b and peer_a, which all outlive d.
  ASSERT_TRUE(d.AddSyncFile(&a, &peer_a));
  ASSERT_TRUE(d.AddSyncFile(&b, nullptr));
  // Routing moves each operation out of push, so the emptied entries are cleared before the
  // renames are paired.
  for (auto& op : d.push) d.RoutePush(std::move(op));
  d.push.clear();
  d.HandlePushRename();
  // Nothing to upload: the content is already at the peer under the old name, and the move is told
  // by two metadata operations, the old name first.
  EXPECT_TRUE(d.upload.empty());
  ASSERT_EQ(2u, d.push_meta.size());
  EXPECT_STREQ("SyncFileFnFrUpdateRenameFrom", d.push_meta[0]->GetClassName());
  EXPECT_STREQ("/b.txt", d.push_meta[1]->GetPath());
}

TEST_F(ChainTest, BurstOfCreatesAndFoldersLosesNothing) {
  const int kFiles = 10000;
  const int kFolders = 20000;
  // No report is taken until everything is made, so events pile up and the watch queue may
  // overflow. Refreshes are allowed here; only the final rows count.
  for (int i = 0; i < kFiles; ++i) Write("/f" + std::to_string(i), "");
  for (int i = 0; i < kFolders; ++i) {
    ASSERT_EQ(0, mkdir((root_ + "/d" + std::to_string(i)).c_str(), 0700));
  }
  // Files written into the new folders afterwards are seen as well.
  for (int i = 0; i < kFolders; i += 10) Write("/d" + std::to_string(i) + "/x", "x");
  // 10000 files, 20000 folders and a file in every tenth folder: 10000 + 20000 + 2000 = 32000
  // rows.
  const int32_t wanted = kFiles + kFolders + kFolders / 10;
  ASSERT_TRUE(PumpUntil([&] { return CountRows() == wanted; }, 180000))
      << CountRows() << " rows of " << wanted << " after " << reports_ << " reports and "
      << refreshes_ << " refreshes";
  std::map<std::string, FileStat> rows = Rows();
  // The last file and the last folder with content, where a loss at the end of the burst would
  // show.
  EXPECT_EQ(1u, rows.count("/f9999"));
  EXPECT_EQ(1u, rows.count("/d19990/x"));
}

}  // namespace
}  // namespace yt
