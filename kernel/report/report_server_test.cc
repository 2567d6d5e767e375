// The two report servers on a real event loop, posting to an HTTP server on
// 127.0.0.1, with the statistics drawn from a real main database, real tree
// databases and the query cache.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/database/tree_provider.h"
#include "kernel/rows/query_cache.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/test_http_server.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/report/report_data_server.h"
#include "kernel/report/ui_event_server.h"

namespace yt {
namespace {

const char kDevice[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kMineDevice[] = "11111111-1111-4111-8111-111111111111";
const char kOtherDevice[] = "22222222-2222-4222-8222-222222222222";

const char kSyncA[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kSyncB[] = "aaaaaaaa-0000-4000-8000-000000000002";
const char kBackup[] = "aaaaaaaa-0000-4000-8000-000000000003";
const char kRemoteTreeA[] = "bbbbbbbb-0000-4000-8000-000000000001";
const char kLocalTreeA[] = "bbbbbbbb-0000-4000-8000-000000000002";
const char kLocalTreeB[] = "bbbbbbbb-0000-4000-8000-000000000003";
const char kSourceTree[] = "bbbbbbbb-0000-4000-8000-000000000004";
const char kTargetMode[] = "bbbbbbbb-0000-4000-8000-000000000005";
const char kTargetPlain[] = "bbbbbbbb-0000-4000-8000-000000000006";
const char kForeignSource[] = "bbbbbbbb-0000-4000-8000-000000000007";

const char kUiPath[] = "/v1/events/0f8fad5b-d9cb-469f-a165-70867728950e/Linux/1.8.1";

// Keeps log lines in memory for the tests to search. The mutex is needed because the sender's
// thread logs while the test thread reads.
class LineSink : public ILogger {
 public:
  void Log(int, const char*, int, const char*, uint32_t, const char* text, int len) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(text, len);
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Polls every 10 ms and tests the condition before the clock, so a condition already true returns
// at once. False means that the time ran out.
template <typename F>
bool WaitFor(F done, int seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The inodes of every socket this process holds.
std::set<std::string> OpenSockets() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    char target[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminating zero, so one byte is held back for it. Entries that are not
    // links, such as . and .., fail here and are skipped.
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    // The link text has the form socket:[inode], so a newly opened socket shows up as a difference
    // between two sets.
    if (std::string(target).compare(0, 7, "socket:") == 0) out.insert(target);
  }
  closedir(d);
  return out;
}

// A file that cannot be opened gives an empty string, which the caller must check for. Trailing
// newlines go, since the report body ends without one.
std::string Golden(const std::string& name) {
  const char* root = getenv("YT_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/kernel/report/testdata/" +
                   name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The query cache's lists as the kernel's sync objects would fill them.
class ListSource : public IQueryCacheSource {
 public:
  void LoadSyncInfos(std::vector<SyncInfo>* out) override { *out = syncs; }
  void LoadBackupInfos(std::vector<BackupInfo>* out) override { *out = backups; }
  std::vector<SyncInfo> syncs;
  std::vector<BackupInfo> backups;
};

TreeInfo Tree(int32_t id, const std::string& uuid, bool local, int32_t device_id = 0) {
  TreeInfo t;
  t.tree_id = id;
  t.uuid = uuid;
  t.is_local = local;
  t.device.id = device_id;
  return t;
}

// perm counts only with shared set; otherwise creator alone decides the reported type.
SyncInfo Sync(const std::string& uuid, bool shared, int32_t perm, int32_t creator,
              std::vector<TreeInfo> trees = {}) {
  SyncInfo s;
  s.uuid = uuid;
  s.is_share_recipient = shared;
  s.sync_perm = perm;
  s.creator.id = creator;
  s.trees = std::move(trees);
  return s;
}

// Joins a loop, both report servers, an HTTP server and a query cache fed from source_. Each test
// chooses what to start: StartQueryCache where statistics are read, and a host setting to turn a
// server on.
class ReportServerTest : public rows_test::RowsTest {
 protected:
  // Both hosts start empty, so a test that wants reports has to name its server. Without a start
  // delay the first report does not wait the usual ten seconds.
  void SetUp() override {
    RowsTest::SetUp();
    SetLogger(&log_);
    Config::SetDeviceUuid(kDevice);
    Config::SetStatisticHost("");
    Config::SetUiEventHost("");
    stat_.set_start_delay_ms(0);
  }
  void TearDown() override {
    // The loop stops first, so that no server asks the query cache for data while it is being
    // taken down.
    loop_.Shutdown();
    if (cache_started_) {
      ZmqMsg bye;
      bye.SendTo(exit_.get(), 0);
      QueryCache::GetInstance()->Shutdown();
      // The cache is a singleton that outlives the fixture, so it must let go of source_; the same
      // reason applies to the logger below.
      QueryCache::GetInstance()->SetSource(nullptr);
      // A ZeroMQ context cannot finish terminating while one of its sockets is open, so the exit
      // socket goes first.
      exit_.reset();
      CleanUpZmqContext();
    }
    Config::SetStatisticHost("");
    Config::SetUiEventHost("");
    SetLogger(nullptr);
    RowsTest::TearDown();
  }

  int32_t AddDevice(const std::string& uuid) {
    Exec("INSERT INTO Device (uuid, name, route_port, data_port, status, type, is_mine) VALUES ('" +
         uuid + "', 'd', 1, 2, 1, 2, 1)");
    return std::stoi(One("SELECT id FROM Device WHERE uuid = '" + uuid + "'"));
  }
  // Registers a provider for this one tree, so that queries on its TreeFileUri find an answer. The
  // report leaves out a local tree whose database does not answer.
  void AddTreeDatabase(const std::string& uuid) {
    auto tree = std::make_shared<TreeProvider>(uuid);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
  }
  // The report's query looks at type, status and length; 1 for both type and status makes a file
  // count. The other values just fill the row.
  void AddFile(const std::string& tree, const std::string& path, int32_t type, int32_t status,
               int64_t length) {
    ContentValues v;
    v.PutInt("type", type);
    v.PutInt("status", status);
    v.PutInt64("mtime", 1000);
    v.PutInt64("length", length);
    v.PutInt64("usn", 1);
    v.PutString("sha1", "", false);
    v.PutInt("unix_attr", 0644);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", 1);
    v.PutStdString("path", path, true);
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(tree), v, 0), 0);
  }
  // The exit endpoint is bound and the source set before the cache starts. cache_started_ is set
  // last, so TearDown leaves alone a cache that did not come up.
  void StartQueryCache() {
    InitZmqContext();
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind("inproc://exit"));
    QueryCache::GetInstance()->SetSource(&source_);
    ASSERT_EQ(ERR_SUCCESS, QueryCache::GetInstance()->Startup());
    cache_started_ = true;
  }
  // Returns after work has run on the loop thread, so work may capture the test's locals by
  // reference.
  void OnLoop(std::function<void()> work) {
    ASSERT_EQ(ERR_SUCCESS, loop_.DispatchSync([&]() {
      work();
      return ERR_SUCCESS;
    }));
  }

  // Members are destroyed in reverse order: loop_ goes before the servers registered with it, and
  // log_ goes last.
  LineSink log_;
  ListSource source_;
  std::unique_ptr<ZmqSocket> exit_;
  bool cache_started_ = false;
  TestHttpServer http_;
  ReportDataServer stat_;
  UiEventServer ui_;
  LibEventBase loop_;
};

// Syncs of every kind, a backup with two targets and one of another
// device's tree: the body is the golden text, its length counted in bytes.
TEST_F(ReportServerTest, StatisticReportAtStartAndEveryPeriodMatchesTheGoldenText) {
  int32_t mine = AddDevice(kMineDevice);
  int32_t other = AddDevice(kOtherDevice);
  int32_t sync_a = AddSync(kSyncA, 1, 0, 3);
  int32_t sync_b = AddSync(kSyncB, 3, other, 1);
  int32_t backup = AddSync(kBackup, 2, 0, 3);
  int32_t remote_a = AddTree(kRemoteTreeA, sync_a, mine);
  int32_t local_a = AddTree(kLocalTreeA, sync_a, 0);
  int32_t local_b = AddTree(kLocalTreeB, sync_b, 0);
  int32_t source = AddTree(kSourceTree, backup, 0, 1, 1);
  int32_t target_mode = AddTree(kTargetMode, backup, mine, 1, 2);
  int32_t target_plain = AddTree(kTargetPlain, backup, other, 1, 2);
  int32_t foreign = AddTree(kForeignSource, backup, other, 1, 1);
  // One target gets a mode row and the other none: the stored 2 is reported as backup_mode 3, the
  // missing row as 0.
  Exec("INSERT INTO SyncMode (local_tree_id, remote_tree_id, sync_mode, sync_time) VALUES (" +
       std::to_string(source) + ", " + std::to_string(target_mode) + ", 2, 0)");
  // Remote trees get no database, since the report does not query them.
  for (const char* uuid : {kLocalTreeA, kLocalTreeB, kSourceTree}) AddTreeDatabase(uuid);
  // Only regular files that are not removed count.
  AddFile(kLocalTreeA, "/a", 1, 1, 5);
  // More than 32 bits can hold, so the sum must stay 64-bit: kLocalTreeA comes to 2 files and
  // 5000000005 bytes, without the removed file's 7.
  AddFile(kLocalTreeA, "/big", 1, 1, 5000000000LL);
  AddFile(kLocalTreeA, "/gone", 1, 2, 7);
  AddFile(kLocalTreeA, "/dir", 2, 1, 0);
  AddFile(kSourceTree, "/s", 1, 1, 3);

  // In list order the reported sync types are 5, 3, 1, 4, 2, 6 and -1, which covers each branch of
  // SyncType.
  source_.syncs = {
      // This device's only tree is the sync's second one.
      Sync(kSyncA, false, 3, 0, {Tree(remote_a, kRemoteTreeA, false, mine),
                                 Tree(local_a, kLocalTreeA, true)}),
      // Shared with this device read-only; no files yet.
      Sync(kSyncB, true, 1, other, {Tree(local_b, kLocalTreeB, true)}),
      // Made by another device of the account; a uuid from outside is escaped
      // and counted in bytes.
      Sync("m\xc3\xa9\"ine", false, 3, mine, {Tree(901, "t1", false, mine)}),
      Sync("w", true, 2, other, {Tree(902, "t2", false, other)}),
      Sync("rw", true, 3, other, {Tree(903, "t3", false, other)}),
      Sync("unusable", true, 4, other, {Tree(904, "t4", false, other)}),
      Sync("removed", true, 5, other),
  };
  BackupInfo b;
  b.backup_id = backup;
  b.src_tree = Tree(source, kSourceTree, true);
  b.target_trees = {Tree(target_mode, kTargetMode, false, mine),
                    Tree(target_plain, kTargetPlain, false, other)};
  // A source tree on another device makes BackupObject return an empty string, so this backup must
  // not appear in the report.
  BackupInfo theirs;
  theirs.src_tree = Tree(foreign, kForeignSource, false, other);
  source_.backups = {b, theirs};
  StartQueryCache();

  const std::string path = std::string("/stat/") + kDevice;
  // The reply and the host are set before the loop starts, because the server's Startup reads the
  // setting.
  http_.Set(path, 200, "ok");
  Config::SetStatisticHost("127.0.0.1:" + std::to_string(http_.port()));
  loop_.RegisterVirtualServer(&stat_);
  ASSERT_EQ(ERR_SUCCESS, loop_.Startup());
  EXPECT_TRUE(stat_.armed());
  ASSERT_TRUE(http_.WaitForRequests(1));
  TestHttpServer::Request start = http_.FullRequests()[0];
  std::string golden = Golden("statistic_report.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(golden, start.body);
  EXPECT_EQ(0u, start.head.find("POST " + path + " HTTP/1.1\r\n")) << start.head;
  EXPECT_NE(std::string::npos, start.head.find("\r\nContent-Type: text/json")) << start.head;
  // The accented letter in one sync uuid takes two bytes, so a length counted in characters would
  // come out too small.
  EXPECT_NE(std::string::npos,
            start.head.find("\r\nContent-Length: " + std::to_string(golden.size())));

  // The hourly report differs in its event alone; a refusal is logged.
  http_.Set(path, 500, "");
  // A report posted while the first is still under way would be refused.
  ASSERT_TRUE(WaitFor([&]() { return !stat_.sending(); }));
  // Stands in for an hour's wait; OnTimer ignores its argument, so null will do.
  OnLoop([&]() { stat_.OnTimer(nullptr); });
  ASSERT_TRUE(http_.WaitForRequests(2));
  std::string period = golden;
  // The 11 characters replaced are seven for the quoted name, one for the colon and three for the
  // quoted value.
  period.replace(period.find("\"event\":\"1\""), 11, "\"event\":\"2\"");
  EXPECT_EQ(period, http_.FullRequests()[1].body);
  ASSERT_TRUE(WaitFor([&]() { return log_.Has("Report data, http 500 error."); }));
}

// Calls the data source directly, with no loop or sender involved. Empty lists must still appear
// as [], and "stop" maps to 3.
TEST_F(ReportServerTest, WithoutSyncsTheListsAreEmpty) {
  StartQueryCache();
  std::string json;
  StatisticDataSource data;
  ASSERT_EQ(0, data.GetStatisticData("stop", &json));
  EXPECT_EQ(std::string("{\"device_uuid\":\"") + kDevice +
                "\",\"device_type\":\"1\",\"version\":\"1.8.1\",\"version_number\":\"14\","
                "\"event\":\"3\",\"syncs\":[],\"backups\":[]}",
            json);
}

// The default: no host, so no timer, no report, and no socket opened, even
// with events waiting.
TEST_F(ReportServerTest, EmptyHostsSendNothingAndOpenNoSocket) {
  ASSERT_EQ(ERR_SUCCESS, loop_.Startup());
  // Taken after the loop has started, so sockets opened by that start are in both sets.
  std::set<std::string> before = OpenSockets();
  OnLoop([&]() {
    stat_.Startup(&loop_);
    ui_.Startup(&loop_);
  });
  ui_.AddEvent("open", 1);
  OnLoop([&]() {
    stat_.Report("period");
    ui_.Report();
  });
  // Anything posted by the calls above has run by the time this returns.
  OnLoop([]() {});
  EXPECT_FALSE(stat_.armed());
  EXPECT_FALSE(ui_.armed());
  EXPECT_EQ(0, stat_.reports_sent());
  EXPECT_EQ(0, ui_.reports_sent());
  EXPECT_EQ(before, OpenSockets());
  // Without a host the waiting event is kept, not dropped.
  EXPECT_EQ(1u, ui_.PendingEvents().size());
  OnLoop([&]() {
    stat_.Shutdown(&loop_);
    ui_.Shutdown(&loop_);
  });
  EXPECT_TRUE(http_.Requests().empty());
}

std::vector<std::string> Names(const std::vector<UiEvent>& events) {
  std::vector<std::string> out;
  for (const UiEvent& e : events) out.push_back(e.event);
  return out;
}

// Events stay until the server confirms them, and go again in their order,
// each once, in front of newer ones.
TEST_F(ReportServerTest, UiEventsAreDroppedOnlyWhenTheServerAnswersSuccess) {
  Config::SetUiEventHost("127.0.0.1:" + std::to_string(http_.port()));
  loop_.RegisterVirtualServer(&ui_);
  ASSERT_EQ(ERR_SUCCESS, loop_.Startup());
  EXPECT_TRUE(ui_.armed());
  // An hourly run with nothing collected sends nothing.
  OnLoop([&]() { ui_.OnTimer(nullptr); });
  EXPECT_EQ(0, ui_.reports_sent());
  EXPECT_TRUE(log_.Has("report_cache_ empty"));

  ui_.AddEvent("open", 1);
  ui_.AddEvent("sync \"now\"", 2);
  ui_.AddEvent("quit", 3);
  // Status 200 alone is no confirmation: with the body "fail" all three events must stay.
  http_.Set(kUiPath, 200, "fail\n");
  OnLoop([&]() { ui_.Report(); });
  ASSERT_TRUE(http_.WaitForRequests(1));
  EXPECT_EQ(
      "[{\"event\":\"open\", \"time\":\"1\"}, {\"event\":\"sync \\\"now\\\"\", \"time\":\"2\"}, "
      "{\"event\":\"quit\", \"time\":\"3\"}]",
      http_.FullRequests()[0].body);
  EXPECT_EQ(0u, http_.FullRequests()[0].head.find(std::string("POST ") + kUiPath + " HTTP/1.1"));
  // The server can record the request before its reply has been handled, so the pending list is
  // read once sending has ended.
  ASSERT_TRUE(WaitFor([&]() { return !ui_.sending(); }));
  EXPECT_EQ((std::vector<std::string>{"open", "sync \"now\"", "quit"}), Names(ui_.PendingEvents()));

  ui_.AddEvent("later", 4);
  http_.Set(kUiPath, 200, "success\r\n");
  OnLoop([&]() { ui_.Report(); });
  ASSERT_TRUE(http_.WaitForRequests(2));
  EXPECT_EQ(
      "[{\"event\":\"open\", \"time\":\"1\"}, {\"event\":\"sync \\\"now\\\"\", \"time\":\"2\"}, "
      "{\"event\":\"quit\", \"time\":\"3\"}, {\"event\":\"later\", \"time\":\"4\"}]",
      http_.FullRequests()[1].body);
  ASSERT_TRUE(WaitFor([&]() { return !ui_.sending(); }));
  EXPECT_TRUE(ui_.PendingEvents().empty());

  // Another status keeps the events too.
  ui_.AddEvent("again", 5);
  // The reverse of the first round: the right body under the wrong status.
  http_.Set(kUiPath, 503, "success\n");
  OnLoop([&]() { ui_.Report(); });
  ASSERT_TRUE(http_.WaitForRequests(3));
  EXPECT_EQ("[{\"event\":\"again\", \"time\":\"5\"}]", http_.FullRequests()[2].body);
  ASSERT_TRUE(WaitFor([&]() { return !ui_.sending(); }));
  EXPECT_EQ(std::vector<std::string>{"again"}, Names(ui_.PendingEvents()));
}

// The rows with user@ and /x show that the setting cannot bring in other parts of a URL. Ports 0
// and 99999 fall on either side of the accepted range, 1 to 65535.
TEST(ReportUrl, HttpsOrLoopbackHostsOnly) {
  struct Case {
    const char* host;
    const char* url;
  } cases[] = {
      {"", ""},
      {"stats.example", "https://stats.example/p"},
      {"stats.example:8443", "https://stats.example:8443/p"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/p"},
      {"127.0.0.1.example", "https://127.0.0.1.example/p"},
      {"user@stats.example", ""},
      {"stats.example/x", ""},
      {"stats.example:0", ""},
      {"stats.example:99999", ""},
      {"stats.example:", ""},
      {"a b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.url, ReportUrl(c.host, "/p")) << c.host;
}

}  // namespace
}  // namespace yt
