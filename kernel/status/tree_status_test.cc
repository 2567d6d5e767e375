#include "kernel/status/tree_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/database/test_support.h"

namespace yt {
namespace {

using testing_support::LogCapture;

// The tests tick by hand; the real tick would race with them.
constexpr int32_t kNoTick = 3600 * 1000;

TEST(FormatTest, RatesSizesAndDurations) {
  struct Rate {
    double x;
    const char* text;
  } rates[] = {{0, "0.0B/s"},
               {1023, "1023.0B/s"},
               {1536, "1.5KB/s"},
               {1024.0 * 1024, "1.0MB/s"},
               {3.0 * 1024 * 1024 * 1024, "3.0GB/s"},
               {2048.0 * 1024 * 1024 * 1024, "2.0TB/s"}};
  for (const Rate& r : rates) EXPECT_EQ(FormatRate(r.x), r.text) << r.x;
  struct Size {
    int64_t n;
    const char* text;
  } sizes[] = {{-5, "-5"},        {0, "0"},          {1023, "1023"},
               {1024, "1.0K"},    {1536, "1.5K"},    {int64_t{5} << 20, "5.0M"},
               {int64_t{1} << 30, "1.0G"}, {int64_t{3} << 40, "3.0T"}};
  for (const Size& s : sizes) EXPECT_EQ(FormatSize(s.n), s.text) << s.n;
  struct Duration {
    int32_t s;
    const char* text;
  } durations[] = {{-1, ""},         {0, "0s"},       {59, "59s"},      {61, "1m1s"},
                   {3599, "59m59s"}, {3661, "1h1m"}, {86399, "23h59m"}, {90000, "1d1h"}};
  for (const Duration& d : durations) EXPECT_EQ(FormatDuration(d.s), d.text) << d.s;
}

TEST(TreeManagerTest, CountersFollowTasksAndComeBackToZero) {
  TreeManager m(kNoTick);
  TreeStatus all;
  ASSERT_EQ(ERR_SUCCESS, m.QueryTreeStatus(-1, &all));
  EXPECT_EQ(all.tree_id, -1);
  EXPECT_EQ(all.num_file_to_download + all.num_file_to_upload + all.num_file_to_index, 0);
  EXPECT_FALSE(all.is_transferring);

  m.BeginTask(1, 7, TASK_DOWNLOAD, 3, 300);
  m.BeginTask(1, 8, TASK_UPLOAD, 2, 50);
  m.BeginTask(2, -1, TASK_INDEX, 10, 0);
  EXPECT_EQ(m.TimerUsers(), 3);

  std::shared_ptr<ITreeStat> t1 = m.GetTreeStat(1);
  std::shared_ptr<ITreePairStat> p17 = m.GetTreePairStat(1, 7);
  t1->OnFileTransferred(TASK_DOWNLOAD, 1);
  t1->OnByteTransferred(TASK_DOWNLOAD, 100);
  p17->OnFileTransferred(TASK_DOWNLOAD, 1);
  p17->OnByteTransferred(TASK_DOWNLOAD, 100);
  p17->SetCurrentFile(TASK_DOWNLOAD, "/a");
  m.GetTreeStat(2)->OnFileIndexed(4);

  TreeStatus s;
  m.QueryTreeStatus(1, &s);
  EXPECT_EQ(s.tree_id, 1);
  EXPECT_EQ(s.num_file_to_download, 2);
  EXPECT_EQ(s.num_byte_to_download, 200);
  EXPECT_EQ(s.num_file_to_upload, 2);
  EXPECT_EQ(s.num_byte_to_upload, 50);
  EXPECT_TRUE(s.is_transferring);
  m.QueryTreeStatus(2, &s);
  EXPECT_EQ(s.num_file_to_index, 6);
  m.QueryTreeStatus(-1, &all);
  EXPECT_EQ(all.num_file_to_index, 6);
  EXPECT_EQ(all.num_file_to_download, 2);
  m.QueryTreeStatus(99, &s);
  EXPECT_EQ(s.tree_id, 99);
  EXPECT_EQ(s.num_byte_to_download, 0);
  EXPECT_FALSE(s.is_transferring);

  TreePairStatus ps;
  m.QueryTreePairStatus(1, 7, &ps);
  EXPECT_EQ(ps.num_file_downloading, 2);
  EXPECT_EQ(ps.num_byte_downloading, 200);
  EXPECT_EQ(ps.download_file, "/a");
  EXPECT_TRUE(ps.is_transferring);
  // Indexing makes no pair.
  m.QueryTreePairStatus(2, -1, &ps);
  EXPECT_EQ(ps.local_tree_id, 2);
  EXPECT_EQ(ps.remote_tree_id, -1);
  EXPECT_FALSE(ps.is_transferring);

  // The speed tick, then the ends hand back what was left.
  m.OnTimer();
  m.QueryTreeStatus(1, &s);
  EXPECT_EQ(s.speed_download, 100);
  m.QueryTreePairStatus(1, 7, &ps);
  EXPECT_EQ(ps.speed_download, 100);
  m.EndTask(1, 7, TASK_DOWNLOAD, 2, 200);
  m.EndTask(1, 8, TASK_UPLOAD, 2, 50);
  // The index task still keeps the tick alive.
  EXPECT_EQ(m.TimerUsers(), 1);
  m.QueryTreeStatus(1, &s);
  EXPECT_EQ(s.speed_download, 100);
  m.EndTask(2, -1, TASK_INDEX, 6, 0);
  EXPECT_EQ(m.TimerUsers(), 0);
  m.QueryTreeStatus(-1, &all);
  EXPECT_EQ(all.num_file_to_download + all.num_file_to_upload + all.num_file_to_index, 0);
  EXPECT_EQ(all.num_byte_to_download + all.num_byte_to_upload, 0);
  EXPECT_EQ(all.speed_download, 0);  // the last end stops the speeds at once
  EXPECT_FALSE(all.is_transferring);
  m.QueryTreePairStatus(1, 7, &ps);
  EXPECT_EQ(ps.num_file_downloading, 0);
  EXPECT_EQ(ps.speed_download, 0);
  EXPECT_EQ(ps.download_file, "");
}

TEST(TreeManagerTest, ComparisonTotalsAreStoredAsGiven) {
  TreeManager m(kNoTick);
  std::shared_ptr<ITreePairStat> p = m.GetTreePairStat(3, 4);
  SyncPairCounts c;
  c.files_to_upload = 1;
  c.files_to_download = 2;
  c.files_consistent = 3;
  c.bytes_to_upload = 10;
  c.bytes_to_download = 20;
  c.bytes_consistent = 30;
  p->SetCounts(c);
  TreePairStatus s;
  m.QueryTreePairStatus(3, 4, &s);
  EXPECT_EQ(s.num_file_to_upload, 1);
  EXPECT_EQ(s.num_file_to_download, 2);
  EXPECT_EQ(s.num_file_consistent, 3);
  EXPECT_EQ(s.num_byte_to_upload, 10);
  EXPECT_EQ(s.num_byte_to_download, 20);
  EXPECT_EQ(s.num_byte_consistent, 30);
}

// The last comparison of the pair found n changes still to make.
void Unsynced(TreeManager& m, int32_t local_tree, int32_t remote_tree, int32_t n) {
  SyncPairCounts c;
  c.files_unsynced = n;
  m.GetTreePairStat(local_tree, remote_tree)->SetCounts(c);
}

// A tree is out of sync while the last comparison with any of its peers
// found something to do; the tree's status sums its own pairs only.
TEST(TreeManagerTest, ChangesStillToMakeAreSummedOverTheTreesPairs) {
  TreeManager m(kNoTick);
  Unsynced(m, 1, 5, 3);
  Unsynced(m, 1, 6, 2);
  Unsynced(m, 2, 5, 4);
  TreeStatus s;
  m.QueryTreeStatus(1, &s);
  EXPECT_EQ(s.num_file_unsynced, 5);
  m.QueryTreeStatus(2, &s);
  EXPECT_EQ(s.num_file_unsynced, 4);
  m.QueryTreeStatus(-1, &s);
  EXPECT_EQ(s.num_file_unsynced, 9);
  // The next comparison that finds nothing clears its pair.
  Unsynced(m, 1, 5, 0);
  Unsynced(m, 1, 6, 0);
  m.QueryTreeStatus(1, &s);
  EXPECT_EQ(s.num_file_unsynced, 0);
}

// A pair that is gone (its remote tree removed or disabled, the sync left)
// is never compared again: what its last comparison found no longer counts
// among its tree's changes, nor among what the tree has to receive.
TEST(TreeManagerTest, APairThatIsGoneNoLongerCounts) {
  TreeManager m(kNoTick);
  Unsynced(m, 1, 5, 3);
  SyncPairCounts c;
  c.files_unsynced = 7;
  c.files_to_download = 7;
  c.bytes_to_download = 700;
  m.GetTreePairStat(1, 6)->SetCounts(c);
  int32_t files = 0;
  int64_t bytes = 0;
  bool compared = false;
  m.PendingReceive(1, &files, &bytes, &compared);
  EXPECT_EQ(7, files);
  EXPECT_EQ(700, bytes);
  EXPECT_TRUE(compared);

  m.KeepOnlyPairs({{1, 5}, {2, 5}});
  TreeStatus s;
  m.QueryTreeStatus(1, &s);
  EXPECT_EQ(3, s.num_file_unsynced);
  m.PendingReceive(1, &files, &bytes, &compared);
  EXPECT_EQ(0, files);
  EXPECT_EQ(0, bytes);
  EXPECT_TRUE(compared) << "the pair left is compared";
  m.PendingReceive(2, &files, &bytes, &compared);
  EXPECT_FALSE(compared) << "a pair never compared";
}

// A tree reads as scanning while any refresh of it runs, and only its own.
TEST(TreeManagerTest, ATreeIsScanningWhileARefreshOfItRuns) {
  TreeManager m(kNoTick);
  TreeStatus s;
  m.BeginScan(1);
  m.BeginScan(1);
  m.QueryTreeStatus(1, &s);
  EXPECT_TRUE(s.scanning);
  m.QueryTreeStatus(2, &s);
  EXPECT_FALSE(s.scanning);
  m.EndScan(1);
  m.QueryTreeStatus(1, &s);
  EXPECT_TRUE(s.scanning) << "one of two refreshes still runs";
  m.EndScan(1);
  m.EndScan(1);
  m.QueryTreeStatus(1, &s);
  EXPECT_FALSE(s.scanning);
  m.BeginScan(1);
  m.QueryTreeStatus(1, &s);
  EXPECT_TRUE(s.scanning) << "an extra end is not held against the next refresh";
}

// A tree reads as reading a peer's rows, with the rows read so far, while
// any such read runs, and as comparing while a comparison runs; the count
// starts again once every read has ended.
TEST(TreeManagerTest, ATreeShowsReadsOfAPeersRowsAndComparisons) {
  TreeManager m(kNoTick);
  TreeStatus s;
  m.BeginRead(1);
  m.AddRowsRead(1, 10000);
  m.BeginRead(1);
  m.AddRowsRead(1, 500);
  m.QueryTreeStatus(1, &s);
  EXPECT_TRUE(s.reading);
  EXPECT_EQ(10500, s.num_row_read);
  EXPECT_FALSE(s.comparing);
  m.QueryTreeStatus(2, &s);
  EXPECT_FALSE(s.reading);
  m.EndRead(1);
  m.BeginCompare(1);
  m.QueryTreeStatus(1, &s);
  EXPECT_TRUE(s.reading) << "one of two reads still runs";
  EXPECT_EQ(10500, s.num_row_read);
  EXPECT_TRUE(s.comparing);
  m.EndRead(1);
  m.EndRead(1);
  m.EndCompare(1);
  m.QueryTreeStatus(1, &s);
  EXPECT_FALSE(s.reading);
  EXPECT_FALSE(s.comparing);
  m.BeginRead(1);
  m.QueryTreeStatus(1, &s);
  EXPECT_TRUE(s.reading) << "an extra end is not held against the next read";
  EXPECT_EQ(0, s.num_row_read) << "the next read counts its own rows";
}

// A sync asked for after a change of the tree's rows is awaited until a
// sync of the tree reads or compares, or one that began after the ask
// ends; a run that began before the ask answers only what came before it.
TEST(TreeManagerTest, AnAskedSyncIsAwaitedUntilASyncOfTheTreeSaysWhatItDoesOrEnds) {
  struct Case {
    const char* what;
    std::function<void(TreeManager*)> then;
    bool awaited;
  };
  const Case cases[] = {
      {"nothing ran", [](TreeManager*) {}, true},
      {"a sync reads", [](TreeManager* m) { m->BeginRead(1); }, false},
      {"a sync compares", [](TreeManager* m) { m->BeginCompare(1); }, false},
      {"a run that began after the ask ends",
       [](TreeManager* m) { m->EndSyncRun(1, m->BeginSyncRun(1)); }, false},
      {"another tree's sync reads", [](TreeManager* m) { m->BeginRead(2); }, true},
      {"a run that began before the ask ends",
       [](TreeManager* m) { m->EndSyncRun(1, 0); }, true},
  };
  for (const Case& c : cases) {
    TreeManager m(kNoTick);
    EXPECT_FALSE(m.SyncAsked(1));
    m.AskSync(1);
    c.then(&m);
    EXPECT_EQ(c.awaited, m.SyncAsked(1)) << c.what;
  }
  // What was answered is never taken back: a run that ends after a later
  // run answered more changes nothing, and answers no ask made after it.
  TreeManager m(kNoTick);
  m.AskSync(1);
  const int64_t first = m.BeginSyncRun(1);
  m.AskSync(1);
  const int64_t second = m.BeginSyncRun(1);
  m.EndSyncRun(1, second);
  m.EndSyncRun(1, first);
  EXPECT_FALSE(m.SyncAsked(1));
  m.AskSync(1);
  m.EndSyncRun(1, first);
  EXPECT_TRUE(m.SyncAsked(1));
}

std::vector<std::string> Names(const std::vector<TransferFileStatus>& list) {
  std::vector<std::string> out;
  for (const TransferFileStatus& s : list) {
    out.push_back(s.local_path + ":" + std::to_string(s.status));
  }
  return out;
}

TEST(TreeManagerTest, TransferListQueriesActiveFilesFirst) {
  TreeManager m(kNoTick);
  std::vector<TransferFileStatus> list = {TransferFileStatus()};
  m.QueryTransferList(5, &list, 0, -1);
  EXPECT_EQ(list.size(), 1u);  // no list: left as it was

  m.BeginTask(5, 8, TASK_UPLOAD, 3, 30);
  m.BeginTask(5, 9, TASK_DOWNLOAD, 2, 20);
  std::shared_ptr<ITransferList> l = m.GetTransferList(5);
  l->AddFile("u1", "r/u1", "/u1", 10, 8);
  l->AddFile("u2", "r/u2", "/u2", 10, 8);
  l->AddFile("u3", "r/u3", "/u3", 10, 8);
  l->AddFile("d2", "r/d2", "/d2", 10, 9);
  l->AddFile("d1", "r/d1", "/d1", 10, 9);
  {
    LogCapture log;
    l->AddFile("x", "r/x", "/x", 10, 77);  // no task with that remote
    EXPECT_EQ(log.Count(LOG_ERROR), 1);
  }
  l->OnByteTransferred(TASK_UPLOAD, 4, 8, "/u2");
  l->OnByteTransferred(TASK_DOWNLOAD, 4, 9, "/d2");

  // Codes for the desktop: 0 downloading, 1 uploading, 2 and 3 waiting.
  m.QueryTransferList(5, &list, 0, -1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"u2:1", "d2:0", "u1:2", "u3:2", "d1:3"}));
  EXPECT_EQ(list[0].num_byte_left, 6);
  EXPECT_EQ(list[0].num_byte_total, 10);
  m.QueryTransferList(5, &list, 2, 3);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"u1:2", "u3:2", "d1:3"}));
  m.QueryTransferList(5, &list, 1, 2);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"d2:0", "u1:2"}));
  m.QueryTransferList(5, &list, 0, 0);
  EXPECT_TRUE(list.empty());

  // A done file leaves the list. A second task of a remote begun while the
  // first runs (a pull's GETs side by side) keeps the first's files, and
  // they end without an error; the records go with the last task's end.
  l->OnFileTransferred(TASK_UPLOAD, 8, "/u2");
  l->OnFileSkipped(TASK_UPLOAD, 8, "/u3");
  m.QueryTransferList(5, &list, 0, -1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"d2:0", "u1:2", "d1:3"}));
  m.BeginTask(5, 9, TASK_DOWNLOAD, 1, 1);
  l->AddFile("d3", "r/d3", "/d3", 10, 9);
  m.QueryTransferList(5, &list, 0, -1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"d2:0", "u1:2", "d1:3", "d3:3"}));
  m.EndTask(5, 9, TASK_DOWNLOAD, 0, 0);
  {
    LogCapture log;
    l->OnFileTransferred(TASK_DOWNLOAD, 9, "/d1");
    EXPECT_EQ(log.Count(LOG_ERROR), 0);
  }
  m.QueryTransferList(5, &list, 0, -1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"d2:0", "u1:2", "d3:3"}));
  m.EndTask(5, 9, TASK_DOWNLOAD, 0, 0);
  m.EndTask(5, 8, TASK_UPLOAD, 0, 0);
  {
    LogCapture log;
    m.EndTask(5, 9, TASK_DOWNLOAD, 0, 0);  // no task of that remote is left
    EXPECT_EQ(log.Count(LOG_ERROR), 1);
  }
  m.QueryTransferList(5, &list, 0, -1);
  EXPECT_TRUE(list.empty());
  // The next task of a remote starts its list afresh.
  m.BeginTask(5, 9, TASK_DOWNLOAD, 1, 1);
  l->AddFile("d4", "r/d4", "/d4", 10, 9);
  m.QueryTransferList(5, &list, 0, -1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"d4:3"}));
  m.EndTask(5, 9, TASK_DOWNLOAD, 0, 0);
}

// Progress of a file that has no record (done, or never listed) comes block
// by block: it is logged once per file, not once per block; files that end
// after their task did, once for the task.
TEST(TreeManagerTest, ProgressWithoutARecordIsLoggedOncePerFile) {
  TreeManager m(kNoTick);
  m.BeginTask(7, 3, TASK_DOWNLOAD, 1, 1 << 20);
  std::shared_ptr<ITransferList> l = m.GetTransferList(7);
  l->AddFile("/home/u/big", "/peer/big", "/big", 1 << 20, 3);
  l->OnFileTransferred(TASK_DOWNLOAD, 3, "/big");
  LogCapture log;
  for (int i = 0; i < 100; ++i) l->OnByteTransferred(TASK_DOWNLOAD, 4096, 3, "/big");
  for (int i = 0; i < 100; ++i) l->OnByteSkipped(TASK_DOWNLOAD, 4096, 3, "/other");
  for (int i = 0; i < 100; ++i) l->OnByteTransferred(TASK_DOWNLOAD, 4096, 4, "/big");  // no task
  // Many files ended after their task did: one line, not one each.
  for (int i = 0; i < 100; ++i) l->OnFileTransferred(TASK_DOWNLOAD, 5, "/f" + std::to_string(i));
  std::vector<std::string> lines;
  for (const auto& line : log.Lines()) lines.push_back(line.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"File(/big) has been transfered.",
                                             "File(/other) has been skiped.",
                                             "Tree has transfer end!", "Tree has transfer end!."}));
  m.EndTask(7, 3, TASK_DOWNLOAD, 0, 0);
}

TEST(TreeManagerTest, TickLogsProgressLines) {
  TreeManager m(kNoTick);
  m.BeginTask(6, 2, TASK_UPLOAD, 2, 2048);
  m.BeginTask(6, -1, TASK_INDEX, 5, 0);
  m.GetTransferList(6)->AddFile("/home/u/a", "/peer/a", "/a", 2048, 2);
  m.GetTreeStat(6)->OnByteTransferred(TASK_UPLOAD, 1024);
  m.GetTransferList(6)->OnByteTransferred(TASK_UPLOAD, 1024, 2, "/a");
  LogCapture log;
  m.OnTimer();
  std::vector<std::string> lines;
  for (const auto& l : log.Lines()) lines.push_back(l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Indexing 5 files,uploading 2 files, left 1.0K bytes[ 1.0KB/s, etc: 1s ]",
                       "uploading file /home/u/a ==> /peer/a, left 1.0K bytes[1.0KB/s]"}));
  m.EndTask(6, 2, TASK_UPLOAD, 2, 1024);
  m.EndTask(6, -1, TASK_INDEX, 5, 0);
}

}  // namespace
}  // namespace yt
