#include "kernel/monitor/monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/monitor/report_request.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/sync/placed_files.h"

namespace yt {
namespace {

MsgMonitorReportEventRequest OneEvent(const std::string& root, const std::string& path,
                                      MsgReportEventType type) {
  MsgMonitorReportEventRequest r;
  r.set_tree_root(root);
  MsgReportEvent* e = r.add_events();
  e->set_path(path);
  e->set_type(type);
  return r;
}

// "root: path=type path=type" for each report.
std::vector<std::string> Describe(const std::vector<MsgMonitorReportEventRequest>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) {
    std::string s = r.tree_root() + ":";
    for (const auto& e : r.events()) s += " " + e.path() + "=" + std::to_string(e.type());
    out.push_back(s);
  }
  return out;
}

class NullFsMonitor : public IFsMonitor {
 public:
  int32_t Startup(IFsReporter*) override { return 0; }
  int32_t Shutdown() override { return 0; }
  int32_t AddWatchDir(const std::string&) override { return 0; }
  int32_t DelWatchDir(const std::string&) override { return 0; }
};

TEST(MonitorTableTest, MergeAndHoldBack) {
  NullFsMonitor fs;
  struct Step {
    const char* root;
    const char* path;
    MsgReportEventType type;
    int64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t flush_at;
    bool held;
    std::vector<std::string> sent;
  } cases[] = {
      {"burst of writes is held while recent",
       {{"/t", "/t/f", ET_CREATE, 0}, {"/t", "/t/f", ET_MODIFY, 500}, {"/t", "/t/f", ET_MODIFY, 1950}},
       2000, true, {}},
      {"quiet write goes out as its last type",
       {{"/t", "/t/f", ET_CREATE, 0}, {"/t", "/t/f", ET_MODIFY, 500}},
       2000, false, {"/t: /t/f=2"}},
      {"create then delete is one delete",
       {{"/t", "/t/f", ET_CREATE, 0}, {"/t", "/t/f", ET_DELETE, 10}}, 2000, false, {"/t: /t/f=3"}},
      {"a recent delete is not held",
       {{"/t", "/t/f", ET_CREATE, 1950}, {"/t", "/t/f", ET_DELETE, 1960}}, 2000, false,
       {"/t: /t/f=3"}},
      {"one report per root, paths in byte order",
       {{"/b", "/b/z", ET_DELETE, 0}, {"/a", "/a/x", ET_MOVE_TO, 0}, {"/b", "/b/a", ET_MOVE_FROM, 0},
        {"/b", "/b/B", ET_MODIFY, 0}},
       2000, false, {"/a: /a/x=6", "/b: /b/B=2 /b/a=5 /b/z=3"}},
      {"held root does not stop a later root",
       {{"/a", "/a/x", ET_MODIFY, 1990}, {"/b", "/b/y", ET_CREATE, 100}}, 2000, true,
       {"/b: /b/y=1"}},
      {"an event from the future counts as recent",
       {{"/t", "/t/f", ET_MODIFY, 3000}}, 2000, true, {}},
      // A folder that arrived is walked; touching it after must not make it
      // a read of the folder alone.
      {"a move-in stays one when touched after",
       {{"/t", "/t/d", ET_MOVE_FROM, 0}, {"/t", "/t/d", ET_MOVE_TO, 10},
        {"/t", "/t/d", ET_ATTRIB, 20}, {"/t", "/t/e", ET_MOVE_TO, 30},
        {"/t", "/t/e", ET_MODIFY, 40}},
       2000, false, {"/t: /t/d=6 /t/e=6"}},
      {"a creation stays one when its attributes change",
       {{"/t", "/t/d", ET_CREATE, 0}, {"/t", "/t/d", ET_ATTRIB, 20}}, 2000, false, {"/t: /t/d=1"}},
      {"what comes after a touch still counts",
       {{"/t", "/t/d", ET_MOVE_TO, 0}, {"/t", "/t/d", ET_ATTRIB, 10},
        {"/t", "/t/d", ET_MOVE_FROM, 20}, {"/t", "/t/f", ET_ATTRIB, 20}},
       2000, false, {"/t: /t/d=5 /t/f=4"}},
  };
  for (const Case& c : cases) {
    Monitor m(&fs);
    for (const Step& s : c.steps) m.AddEvents(OneEvent(s.root, s.path, s.type), s.at);
    std::vector<MsgMonitorReportEventRequest> reports;
    EXPECT_EQ(c.held, m.TakeDue(c.flush_at, &reports)) << c.name;
    EXPECT_EQ(c.sent, Describe(reports)) << c.name;
    // Whatever was held goes out at a later flush; nothing is sent twice.
    reports.clear();
    EXPECT_FALSE(m.TakeDue(c.flush_at + 10000, &reports)) << c.name;
    EXPECT_EQ(c.held ? 1u : 0u, reports.size()) << c.name;
  }
}

TEST(MonitorTableTest, HeldFileGoesOutOnceQuiet) {
  NullFsMonitor fs;
  Monitor m(&fs);
  m.AddEvents(OneEvent("/t", "/t/f", ET_CREATE), 0);
  m.AddEvents(OneEvent("/t", "/t/f", ET_MODIFY), 500);
  m.AddEvents(OneEvent("/t", "/t/f", ET_MODIFY), 1950);
  std::vector<MsgMonitorReportEventRequest> reports;
  EXPECT_TRUE(m.TakeDue(2001, &reports));
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(m.TakeDue(4001, &reports));
  EXPECT_EQ(std::vector<std::string>{"/t: /t/f=2"}, Describe(reports));
}

// A file a pull placed brings an event of its own; while the file is still
// exactly as noted it goes to no worker. Anything done to it after is
// reported as before, and so is its removal.
TEST(MonitorTableTest, AFilePlacedByAPullIsNotReportedUntilItChanges) {
  NullFsMonitor fs;
  char tmpl[] = "/tmp/yt_monitor_placed_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string root = tmpl;
  FILE* f = fopen((root + "/placed.txt").c_str(), "we");
  ASSERT_NE(nullptr, f);
  fputs("from the peer", f);
  fclose(f);
  OsFileStat st;
  ASSERT_EQ(0, OsStatBeneath(root, "/placed.txt", &st));
  PlacedFiles::Get()->Clear();
  PlacedFiles::Get()->Note(root + "/placed.txt", st.inode, st.change_ns, st.length, st.mtime);

  Monitor m(&fs);
  std::vector<MsgMonitorReportEventRequest> reports;
  for (MsgReportEventType type : {ET_CREATE, ET_MOVE_TO, ET_MODIFY, ET_ATTRIB}) {
    m.AddEvents(OneEvent(root, root + "/placed.txt", type), 0);
    EXPECT_FALSE(m.TakeDue(2000, &reports)) << type;
    EXPECT_TRUE(reports.empty()) << type;
  }
  // Another path of the tree goes out as ever.
  m.AddEvents(OneEvent(root, root + "/other.txt", ET_CREATE), 0);
  m.TakeDue(2000, &reports);
  EXPECT_EQ(std::vector<std::string>{root + ": " + root + "/other.txt=1"}, Describe(reports));

  reports.clear();
  ASSERT_EQ(0, chmod((root + "/placed.txt").c_str(), 0600));
  m.AddEvents(OneEvent(root, root + "/placed.txt", ET_ATTRIB), 0);
  m.TakeDue(2000, &reports);
  EXPECT_EQ(std::vector<std::string>{root + ": " + root + "/placed.txt=4"}, Describe(reports));

  reports.clear();
  ASSERT_EQ(0, OsStatBeneath(root, "/placed.txt", &st));
  PlacedFiles::Get()->Note(root + "/placed.txt", st.inode, st.change_ns, st.length, st.mtime);
  ASSERT_EQ(0, unlink((root + "/placed.txt").c_str()));
  m.AddEvents(OneEvent(root, root + "/placed.txt", ET_DELETE), 0);
  m.TakeDue(2000, &reports);
  EXPECT_EQ(std::vector<std::string>{root + ": " + root + "/placed.txt=3"}, Describe(reports));
  PlacedFiles::Get()->Clear();
  rmdir(root.c_str());
}

TEST(MonitorTableTest, TreeThatLostEventsIsRefreshedOnceItsBurstIsOver) {
  NullFsMonitor fs;
  Monitor m(&fs);
  std::vector<std::string> refresh;
  m.AddEvents(OneEvent("/a", "/a/f", ET_CREATE), 0);
  // Reports still waiting to be read: the burst goes on.
  EXPECT_TRUE(m.TakeLostTrees({"/a", "/b"}, true, &refresh));
  EXPECT_TRUE(refresh.empty());
  // Nothing waits; /a still has a file held back, /b is quiet.
  EXPECT_TRUE(m.TakeLostTrees({}, false, &refresh));
  EXPECT_EQ(std::vector<std::string>{"/b"}, refresh);
  std::vector<MsgMonitorReportEventRequest> reports;
  m.TakeDue(5000, &reports);
  refresh.clear();
  EXPECT_FALSE(m.TakeLostTrees({}, false, &refresh));
  EXPECT_EQ(std::vector<std::string>{"/a"}, refresh);
  // Each loss asks once.
  refresh.clear();
  EXPECT_FALSE(m.TakeLostTrees({}, false, &refresh));
  EXPECT_TRUE(refresh.empty());
}

// A tree's changes are under way from its first event, before any flush;
// another tree's are not. The hook hears the turn once.
TEST(MonitorTableTest, ATreesChangesAreUnderWayFromItsFirstEvent) {
  NullFsMonitor fs;
  Monitor monitor(&fs);
  std::vector<std::string> turns;
  monitor.SetChangesHook([&](const std::string& root, bool under_way) {
    turns.push_back(root + (under_way ? " on" : " off"));
  });
  EXPECT_FALSE(monitor.HasChangesOf("/r"));
  monitor.AddEvents(OneEvent("/r", "/r/a", ET_CREATE), 0);
  monitor.AddEvents(OneEvent("/r", "/r/b", ET_DELETE), 1);
  EXPECT_TRUE(monitor.HasChangesOf("/r"));
  EXPECT_FALSE(monitor.HasChangesOf("/s"));
  // No report of it was handed on: a stray handled one ends nothing.
  monitor.ReportHandled("/r");
  EXPECT_TRUE(monitor.HasChangesOf("/r"));
  EXPECT_EQ(std::vector<std::string>{"/r on"}, turns);
}

TEST(MonitorTest, WatchRequestsBeforeStartup) {
  NullFsMonitor fs;
  Monitor m(&fs);
  EXPECT_EQ(ERR_NOT_STARTUP, m.AddWatchDir("/tmp"));
  EXPECT_EQ(ERR_NOT_STARTUP, m.DelWatchDir("/tmp"));
}

// Whether a report is waiting on the socket (a short look).
bool HasInputNow(ZmqSocket* socket) {
  zmq_pollitem_t item = {socket->GetHandle(), 0, ZMQ_POLLIN, 0};
  return zmq_poll(&item, 1, 100) == 1;
}

// Waits (generously: a loaded machine with sanitizers can be slow to merge a
// burst) for one report on a socket.
bool Receive(ZmqSocket* socket, MonitorReportEventRequest* report) {
  zmq_pollitem_t item = {socket->GetHandle(), 0, ZMQ_POLLIN, 0};
  if (zmq_poll(&item, 1, 60000) != 1) return false;
  return report->RecvFrom(socket) == ERR_SUCCESS;
}

TEST(ReporterTest, DropsIgnoredTopLevelFoldersOnly) {
  InitZmqContext();
  ZmqSocket listener(GetZmqContext(), ZmqSocket::PULL, 0);
  ASSERT_EQ(ERR_SUCCESS, listener.Bind(kMonitorListenerEndpoint));
  Reporter reporter(nullptr);
  reporter.Connect();
  struct Case {
    const char* root;
    int32_t kind;
    const char* path;
    bool sent;
    MsgReportEventType type;
  } cases[] = {
      {"/t", FS_EVENT_CREATED, "/t/.yttm/part", false, ET_CREATE},
      {"/t", FS_EVENT_MODIFIED, "/t/.yttm12345", false, ET_MODIFY},
      {"/", FS_EVENT_DELETED, "/.yttm/x", false, ET_DELETE},
      {"/t", 9, "/t/unknown-kind", false, ET_CREATE},
      {"/t", FS_EVENT_MODIFIED, "/t/docs/.thumbnails/x", true, ET_MODIFY},
      {"/t", FS_EVENT_CREATED, "/t/a", true, ET_CREATE},
      {"/t", FS_EVENT_ATTRIB, "/t/a", true, ET_ATTRIB},
      {"/t", FS_EVENT_DELETED, "/t/a", true, ET_DELETE},
      {"/t", FS_EVENT_MOVED_FROM, "/t/a", true, ET_MOVE_FROM},
      {"/t", FS_EVENT_MOVED_TO, "/t/b", true, ET_MOVE_TO},
      {"/", FS_EVENT_CREATED, "/docs", true, ET_CREATE},
  };
  for (const Case& c : cases) {
    FsReportEvent e;
    e.kind = c.kind;
    e.path = c.path;
    EXPECT_EQ(0, reporter.ReportEvent(c.root, e));
  }
  reporter.Flush();
  // The events of one tree in a row share a report; another tree's starts
  // a new one.
  MonitorReportEventRequest report;
  int at = 0;
  for (const Case& c : cases) {
    if (!c.sent) continue;
    if (at == report.msg().events_size()) {
      ASSERT_TRUE(Receive(&listener, &report)) << c.path;
      at = 0;
    }
    EXPECT_EQ(c.root, report.msg().tree_root()) << c.path;
    EXPECT_EQ(c.path, report.msg().events(at).path());
    EXPECT_EQ(c.type, report.msg().events(at).type());
    ++at;
  }
  EXPECT_EQ(at, report.msg().events_size());
  EXPECT_FALSE(HasInputNow(&listener));
  zmq_unbind(listener.GetHandle(), kMonitorListenerEndpoint);
}

class CountingIssuer : public IRefreshIssuer {
 public:
  err_t IssueRefreshAll() override {
    ++calls;
    return ERR_SUCCESS;
  }
  err_t IssueRefreshOfRoot(const std::string&) override {
    ++root_calls;
    return ERR_SUCCESS;
  }
  std::atomic<int> calls{0};
  std::atomic<int> root_calls{0};
};

TEST(ReporterTest, ABurstWaitsForASlowMonitorAndAFullQueueNotesTheTree) {
  InitZmqContext();
  CountingIssuer issuer;
  ZmqSocket listener(GetZmqContext(), ZmqSocket::PULL, 0);
  // As the monitor's own listener, it queues a bounded number of reports.
  int queued = 10;
  ASSERT_EQ(0, zmq_setsockopt(listener.GetHandle(), ZMQ_RCVHWM, &queued, sizeof queued));
  ASSERT_EQ(ERR_SUCCESS, listener.Bind(kMonitorListenerEndpoint));
  {
    // 10,000 events while nobody reads: all of them arrive later.
    Reporter reporter(&issuer);
    reporter.Connect();
    FsReportEvent e;
    e.kind = FS_EVENT_CREATED;
    for (int i = 0; i < 10000; ++i) {
      e.path = "/t/f" + std::to_string(i);
      reporter.ReportEvent("/t", e);
    }
    reporter.Flush();
    MonitorReportEventRequest report;
    int at = 0;
    for (int i = 0; i < 10000; ++i) {
      if (at == report.msg().events_size()) {
        ASSERT_TRUE(Receive(&listener, &report)) << i;
        ASSERT_LE(report.msg().events_size(), Reporter::kReportBatch);
        at = 0;
      }
      ASSERT_EQ("/t/f" + std::to_string(i), report.msg().events(at++).path());
    }
    EXPECT_TRUE(reporter.TakeLostRoots().empty());
  }
  {
    // Past the bound the events of the tree are dropped and the tree is
    // noted, without asking for any refresh in the middle of the burst.
    Reporter reporter(&issuer, 10);
    reporter.Connect();
    FsReportEvent e;
    e.kind = FS_EVENT_MODIFIED;
    for (int i = 0; i < 30000; ++i) {
      e.path = "/u/f" + std::to_string(i);
      reporter.ReportEvent("/u", e);
    }
    reporter.Flush();
    EXPECT_EQ(std::set<std::string>{"/u"}, reporter.TakeLostRoots());
    EXPECT_TRUE(reporter.TakeLostRoots().empty());
  }
  EXPECT_EQ(0, issuer.calls.load());
  EXPECT_EQ(0, issuer.root_calls.load());
  zmq_unbind(listener.GetHandle(), kMonitorListenerEndpoint);
}

class MonitorThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitZmqContext();
    // In memory where the system offers it: the burst test makes and
    // removes many files.
    base_ = access("/dev/shm", W_OK) == 0 ? "/dev/shm/yt_monitor_XXXXXX" : "/tmp/yt_monitor_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&base_[0]));
    root_ = base_ + "/tree";
    ASSERT_EQ(0, OsCreateDirectory(root_ + "/sub", false));
    router_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PULL, 0));
    ASSERT_EQ(ERR_SUCCESS, router_->Bind(kInnerPullFronterEndpoint));
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind(kExitEndpoint));
  }
  void TearDown() override {
    Stop();
    // Free the endpoints at once for the next test of this process.
    zmq_unbind(router_->GetHandle(), kInnerPullFronterEndpoint);
    zmq_unbind(exit_->GetHandle(), kExitEndpoint);
    router_.reset();
    exit_.reset();
    OsDeleteDirectories(base_, true);
  }
  // The kernel publishes its exit message before it stops the monitor; a
  // subscription may still be on its way, so it is repeated until the thread
  // has ended.
  void Stop() {
    std::atomic<bool> done{false};
    std::thread publisher([&] {
      while (!done) {
        ZmqMsg empty;
        empty.SendTo(exit_.get(), 0);
        usleep(20000);
      }
    });
    monitor_.Shutdown();
    done = true;
    publisher.join();
  }
  void Put(const std::string& rel) {
    OsFile f;
    ASSERT_EQ(0, f.Open(root_ + "/" + rel, "wb"));
    ASSERT_EQ(4, f.Write("data"));
  }
  // Collects reports until every wanted path has come with its type.
  void Expect(std::map<std::string, MsgReportEventType> wanted) {
    while (!wanted.empty()) {
      MonitorReportEventRequest report;
      ASSERT_TRUE(Receive(router_.get(), &report)) << "still waiting for " << wanted.begin()->first;
      EXPECT_EQ(root_, report.msg().tree_root());
      std::string last;
      for (const MsgReportEvent& e : report.msg().events()) {
        EXPECT_LT(last, e.path());
        EXPECT_EQ(std::string::npos, e.path().find("/.yttm")) << e.path();
        last = e.path();
        auto it = wanted.find(e.path());
        if (it != wanted.end() && it->second == e.type()) wanted.erase(it);
      }
    }
  }

  std::string base_, root_;
  std::unique_ptr<ZmqSocket> router_, exit_;
  FsMonitor fs_;
  CountingIssuer issuer_;
  Monitor monitor_{&fs_};
};

TEST_F(MonitorThreadTest, ChangesReachTheRouterMergedPerTree) {
  monitor_.SetRefreshIssuer(&issuer_);
  ASSERT_EQ(ERR_SUCCESS, monitor_.Startup());
  ASSERT_EQ(ERR_SUCCESS, monitor_.Startup());
  ASSERT_EQ(ERR_SUCCESS, monitor_.AddWatchDir(root_));
  Put("a.txt");
  Put("sub/b.txt");
  ASSERT_EQ(0, OsCreateDirectory(root_ + "/.yttm", false));
  Put(".yttm/ignored");
  // A new file is created, then written: its last event is a modify.
  Expect({{root_ + "/a.txt", ET_MODIFY}, {root_ + "/sub/b.txt", ET_MODIFY}});

  ASSERT_EQ(0, rename((root_ + "/a.txt").c_str(), (root_ + "/sub/c.txt").c_str()));
  ASSERT_EQ(0, unlink((root_ + "/sub/b.txt").c_str()));
  Expect({{root_ + "/a.txt", ET_MOVE_FROM},
          {root_ + "/sub/c.txt", ET_MOVE_TO},
          {root_ + "/sub/b.txt", ET_DELETE}});

  // A root that goes away asks for a refresh of every tree.
  ASSERT_EQ(0, OsDeleteDirectories(root_, true));
  for (int i = 0; i < 1000 && issuer_.calls == 0; ++i) usleep(10000);
  EXPECT_LE(1, issuer_.calls.load());
}

// How many events the system queues for one watcher before it drops them.
int MaxQueuedEvents() {
  int n = 0;
  FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "re");
  if (f != nullptr) {
    if (fscanf(f, "%d", &n) != 1) n = 0;
    fclose(f);
  }
  return n > 0 ? n : 16384;
}

TEST_F(MonitorThreadTest, BurstOfCreatesLosesNothing) {
  monitor_.SetRefreshIssuer(&issuer_);
  ASSERT_EQ(ERR_SUCCESS, monitor_.Startup());
  ASSERT_EQ(ERR_SUCCESS, monitor_.AddWatchDir(root_));
  // Each file gives two events (create, close). A batch fills at most half
  // of the system's queue, and the next starts once the batch has been
  // reported: a watch thread starved by a loaded machine then cannot
  // overflow the queue, which would rightly lose events and ask for a
  // refresh.
  const int kFiles = 10000;
  const int batch = std::max(1, std::min(kFiles, MaxQueuedEvents() / 4));
  for (int start = 0; start < kFiles; start += batch) {
    std::set<std::string> wanted;
    for (int i = start; i < std::min(kFiles, start + batch); ++i) {
      std::string path = root_ + "/sub/f" + std::to_string(i);
      FILE* f = fopen(path.c_str(), "we");
      ASSERT_NE(nullptr, f);
      fclose(f);
      wanted.insert(path);
    }
    while (!wanted.empty()) {
      MonitorReportEventRequest report;
      ASSERT_TRUE(Receive(router_.get(), &report))
          << wanted.size() << " paths never reported; refreshes asked: " << issuer_.calls.load();
      for (const MsgReportEvent& e : report.msg().events()) wanted.erase(e.path());
    }
  }
  EXPECT_EQ(0, issuer_.calls.load());
  EXPECT_EQ(0, issuer_.root_calls.load());
}

TEST_F(MonitorThreadTest, UnwatchedTreeAndRestart) {
  ASSERT_EQ(ERR_SUCCESS, monitor_.Startup());
  ASSERT_EQ(ERR_SUCCESS, monitor_.AddWatchDir(root_));
  ASSERT_EQ(ERR_SUCCESS, monitor_.DelWatchDir(root_));
  Stop();
  EXPECT_EQ(ERR_NOT_STARTUP, monitor_.AddWatchDir(root_));
  // A second start-up makes its sockets anew and works as the first.
  ASSERT_EQ(ERR_SUCCESS, monitor_.Startup());
  ASSERT_EQ(ERR_SUCCESS, monitor_.AddWatchDir(root_));
  Put("again.txt");
  Expect({{root_ + "/again.txt", ET_MODIFY}});
}

TEST_F(MonitorThreadTest, ReportsWaitForARouterThatIsNotThere) {
  zmq_unbind(router_->GetHandle(), kInnerPullFronterEndpoint);
  router_.reset();
  ASSERT_EQ(ERR_SUCCESS, monitor_.Startup());
  ASSERT_EQ(ERR_SUCCESS, monitor_.AddWatchDir(root_));
  Put("early.txt");
  // Let a flush or two find no router; the thread must neither block nor
  // forget the change.
  usleep(3 * 1000 * 1000);
  router_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PULL, 0));
  ASSERT_EQ(ERR_SUCCESS, router_->Bind(kInnerPullFronterEndpoint));
  Expect({{root_ + "/early.txt", ET_MODIFY}});
}

// A tree's changes are under way from the first event the monitor thread
// hears: while it holds them (here no router takes them yet), while their
// report waits to be handled, and no longer once it is; one still waiting
// when the monitor stops ends with it. The hook hears each turn once.
TEST_F(MonitorThreadTest, ATreesChangesAreUnderWayFromTheFirstEventUntilItsReportIsHandled) {
  zmq_unbind(router_->GetHandle(), kInnerPullFronterEndpoint);
  router_.reset();
  std::mutex mu;
  std::vector<std::string> turns;
  monitor_.SetChangesHook([&](const std::string& root, bool under_way) {
    std::lock_guard<std::mutex> hold(mu);
    turns.push_back(root + (under_way ? " on" : " off"));
  });
  auto turned = [&] {
    std::lock_guard<std::mutex> hold(mu);
    return turns;
  };
  ASSERT_EQ(ERR_SUCCESS, monitor_.Startup());
  ASSERT_EQ(ERR_SUCCESS, monitor_.AddWatchDir(root_));
  EXPECT_FALSE(monitor_.HasChangesOf(root_));
  // Reports are received until the file's has come; each is handled.
  auto receive = [&](const std::string& path) {
    int reports = 0;
    for (bool seen = false; !seen;) {
      MonitorReportEventRequest report;
      if (!Receive(router_.get(), &report)) return -1;
      ++reports;
      for (const MsgReportEvent& e : report.msg().events()) seen = seen || e.path() == path;
    }
    return reports;
  };
  Put("a.txt");
  for (int i = 0; i < 6000 && !monitor_.HasChangesOf(root_); ++i) usleep(10000);
  ASSERT_TRUE(monitor_.HasChangesOf(root_)) << "the held change is not said";
  EXPECT_EQ(std::vector<std::string>{root_ + " on"}, turned());
  router_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PULL, 0));
  ASSERT_EQ(ERR_SUCCESS, router_->Bind(kInnerPullFronterEndpoint));
  const int reports = receive(root_ + "/a.txt");
  ASSERT_LT(0, reports);
  EXPECT_TRUE(monitor_.HasChangesOf(root_)) << "its report is not handled yet";
  EXPECT_FALSE(monitor_.HasChangesOf(base_)) << "another root has none";
  for (int i = 0; i < reports; ++i) monitor_.ReportHandled(root_);
  EXPECT_FALSE(monitor_.HasChangesOf(root_));
  EXPECT_EQ((std::vector<std::string>{root_ + " on", root_ + " off"}), turned());
  // A handled report more (a worker's twice) takes nothing from a later one.
  monitor_.ReportHandled(root_);
  Put("b.txt");
  ASSERT_LT(0, receive(root_ + "/b.txt"));
  EXPECT_TRUE(monitor_.HasChangesOf(root_));
  Stop();
  EXPECT_FALSE(monitor_.HasChangesOf(root_));
  EXPECT_EQ((std::vector<std::string>{root_ + " on", root_ + " off", root_ + " on", root_ + " off"}),
            turned());
}

TEST_F(MonitorThreadTest, StopsWhileTheRouterIsGone) {
  zmq_unbind(router_->GetHandle(), kInnerPullFronterEndpoint);
  router_.reset();
  ASSERT_EQ(ERR_SUCCESS, monitor_.Startup());
  // More trees with changes than the send queue holds reports: a flush that
  // waited for room would block once the queue is full.
  const int kTrees = 1500;
  for (int i = 0; i < kTrees; ++i) {
    std::string tree = base_ + "/t" + std::to_string(i);
    ASSERT_EQ(0, OsCreateDirectory(tree, false));
    ASSERT_EQ(ERR_SUCCESS, monitor_.AddWatchDir(tree));
  }
  for (int i = 0; i < kTrees; ++i) {
    OsFile f;
    ASSERT_EQ(0, f.Open(base_ + "/t" + std::to_string(i) + "/late.txt", "wb"));
  }
  usleep(3 * 1000 * 1000);
  // The thread must still hear the exit message: a flush that waited for
  // the missing router would keep Stop from returning. Waited for on a
  // thread of its own so that a hang fails here instead of stalling the run.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    Stop();
    stopped = true;
  });
  for (int i = 0; i < 6000 && !stopped.load(); ++i) usleep(10000);
  ASSERT_TRUE(stopped.load()) << "Stop is stuck behind a flush to the missing router";
  stopper.join();
  router_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PULL, 0));
  ASSERT_EQ(ERR_SUCCESS, router_->Bind(kInnerPullFronterEndpoint));
}

}  // namespace
}  // namespace yt
