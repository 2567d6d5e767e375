/*
 * Two table tests check the ignore rules on plain strings; the fixture tests run a real FsMonitor
 * on a temporary folder and look at what reaches a FakeReporter. That reporter turns each call
 * into a text line, such as "0 " and a path for a creation, and guards the lines with a mutex
 * because they arrive on the watcher's thread. Tests that expect silence first wait for a later
 * event, since an empty list alone could mean that nothing had arrived yet.
 */
#include "kernel/monitor/fs_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/runtime/os_file.h"

namespace yt {
namespace {

// The rows pin the limits of the rules: only ".yttm" is a prefix, case counts, and only the last
// component is looked at, so "/t/.yttm/part1" passes here although its folder is ignored.
TEST(IgnoreRulesTest, Names) {
  struct Case {
    const char* path;
    bool ignored_name;
    bool meta;
  } cases[] = {
      {"/t/.yttm", true, false},
      {"/t/.yttmx", true, false},
      {"/t/.yttm12345", true, false},
      {".yttm", true, false},
      {"/t/x.yttm", false, false},
      {"/t/.YTTM", false, false},
      {"/t/$RECYCLE.BIN", true, false},
      {"/t/RECYCLER", true, false},
      {"/t/recycler", false, false},
      {"/t/RECYCLERx", false, false},
      {"/t/.thumbnails", true, false},
      {"/t/System Volume Information", true, false},
      {"/t/.yaltor.meta", false, true},
      {"/t/.yaltor.meta.bak", false, false},
      {"/t/.yttm/part1", false, false},
      {"/t/docs/a.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ignored_name, IsIgnoredName(c.path)) << c.path;
    EXPECT_EQ(c.meta, IsMetaName(c.path)) << c.path;
    EXPECT_EQ(c.ignored_name || c.meta, IsIgnoredEntry(c.path)) << c.path;
  }
}

// The two columns differ where an ignored name lies deeper, and for "/.yaltor.meta": the top-level
// check does not know the meta name, the any-depth check does.
TEST(IgnoreRulesTest, TopLevelAndAnyDepth) {
  struct Case {
    const char* rel;
    bool top;
    bool any;
  } cases[] = {
      {"/.yttm", true, true},
      {"/.yttm/part", true, true},
      {"/.yttm12345/a/b", true, true},
      {"/.thumbnails", true, true},
      {"/.thumbnails/x.png", true, true},
      {"/.thumbnailsx/x.png", false, false},
      {"/RECYCLER/a", true, true},
      {"/docs/.thumbnails/x.png", false, true},
      {"/docs/.yttm/x", false, true},
      {"/docs/.yaltor.meta", false, true},
      {"/.yaltor.meta", false, true},
      {"/docs/a.txt", false, false},
      {"/", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.top, IsIgnoredTopLevelPath(c.rel)) << c.rel;
    EXPECT_EQ(c.any, HasIgnoredComponent(c.rel)) << c.rel;
  }
}

class FakeReporter : public IFsReporter {
 public:
  bool IsIgnored(const std::string& path) override { return IsIgnoredEntry(path); }
  int32_t ReportEvent(const std::string& root, const FsReportEvent& e) override {
    Add(std::to_string(e.kind) + " " + e.path);
    if (root != root_) Add("root " + root);
    return 0;
  }
  void LookupTree(const std::string&) override {}
  int32_t RefreshAll() override {
    Add("refresh");
    return 0;
  }

  // Searches all lines gathered so far, so an event that came before the call counts too and the
  // order of events is not checked. Gives up with false after 10 seconds.
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::seconds(10), [&] {
      for (const std::string& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  // Looks once, without waiting, so a false result means something only after a WaitFor on a later
  // change.
  bool Mentions(const std::string& text) {
    std::lock_guard<std::mutex> hold(mu_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Set before the first watch starts, because ReportEvent reads it without the lock.
  std::string root_;

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class FsMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = "/tmp/yt_fsmon_XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
    ASSERT_NE(nullptr, mkdtemp(&base_[0]));
    root_ = base_ + "/tree";
    ASSERT_EQ(0, OsCreateDirectory(root_, false));
    reporter_.root_ = root_;
    ASSERT_EQ(0, monitor_.Startup(&reporter_));
  }
  void TearDown() override {
    // Stopped before the folder is deleted, so that the cleanup is not itself watched as a lost
    // root.
    monitor_.Shutdown();
    OsDeleteDirectories(base_, true);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel) {
    OsFile f;
    ASSERT_EQ(0, f.Open(P(rel), "wb"));
    ASSERT_EQ(1, f.Write("x"));
  }

  std::string base_, root_;
  FakeReporter reporter_;
  // Declared after reporter_ and so destroyed before it: the handlers hold a bare pointer to the
  // reporter.
  FsMonitor monitor_;
};

TEST_F(FsMonitorTest, ChangesBecomeEventsOfTheirKind) {
  ASSERT_EQ(0, OsCreateDirectory(P("docs"), false));
  ASSERT_EQ(0, monitor_.AddWatchDir(root_));
  Put("docs/a.txt");
  EXPECT_TRUE(reporter_.WaitFor("0 " + P("docs/a.txt")));
  EXPECT_TRUE(reporter_.WaitFor("2 " + P("docs/a.txt")));
  ASSERT_EQ(0, rename(P("docs/a.txt").c_str(), P("b.txt").c_str()));
  EXPECT_TRUE(reporter_.WaitFor("4 " + P("docs/a.txt")));
  EXPECT_TRUE(reporter_.WaitFor("5 " + P("b.txt")));
  ASSERT_EQ(0, unlink(P("b.txt").c_str()));
  EXPECT_TRUE(reporter_.WaitFor("3 " + P("b.txt")));
  // Kind 1 is FS_EVENT_ATTRIB. No path in this test contains a space, so "1 " can match only a
  // kind.
  EXPECT_FALSE(reporter_.Mentions("1 "));
}

TEST_F(FsMonitorTest, IgnoredEntriesAreNotReportedAtAnyDepth) {
  // docs does not exist yet, so this call has to make the parent as well.
  ASSERT_EQ(0, OsCreateDirectory(P("docs/.thumbnails"), false));
  ASSERT_EQ(0, OsCreateDirectory(P(".yttm"), false));
  ASSERT_EQ(0, monitor_.AddWatchDir(root_));
  Put("docs/.thumbnails/x.png");
  Put(".yaltor.meta");
  Put("docs/.yaltor.meta");
  Put(".yttm/part1");
  ASSERT_EQ(0, OsCreateDirectory(P("RECYCLER"), false));
  ASSERT_EQ(0, OsCreateDirectory(P("recycler"), false));
  // A file a sync moves from the in-flight folder into place is one event.
  ASSERT_EQ(0, rename(P(".yttm/part1").c_str(), P("docs/a.txt").c_str()));
  // Expected as a creation, not as kind 5: the watch excludes ".yttm*", so there is no old name to
  // pair the arrival with.
  EXPECT_TRUE(reporter_.WaitFor("0 " + P("docs/a.txt")));
  EXPECT_TRUE(reporter_.WaitFor("0 " + P("recycler")));
  // Made last as a barrier: once its event is in, the checks below cover the changes made before
  // it.
  Put("last.txt");
  EXPECT_TRUE(reporter_.WaitFor("0 " + P("last.txt")));
  EXPECT_FALSE(reporter_.Mentions("thumbnails"));
  EXPECT_FALSE(reporter_.Mentions("yaltor.meta"));
  EXPECT_FALSE(reporter_.Mentions(".yttm"));
  EXPECT_FALSE(reporter_.Mentions("RECYCLER"));
}

TEST_F(FsMonitorTest, MissingFolderAndRemovedRoot) {
  // The failed watch is only logged, so the answer is still 0.
  EXPECT_EQ(0, monitor_.AddWatchDir(base_ + "/missing"));
  ASSERT_EQ(0, monitor_.AddWatchDir(root_));
  ASSERT_EQ(0, OsDeleteDirectories(root_, true));
  // The lost root asks for a full refresh, where the missing folder is seen.
  EXPECT_TRUE(reporter_.WaitFor("refresh"));
}

TEST_F(FsMonitorTest, UnwatchedRootReportsNothing) {
  ASSERT_EQ(0, monitor_.AddWatchDir(root_));
  ASSERT_EQ(0, monitor_.DelWatchDir(root_));
  Put("after.txt");
  // Another watched folder's event comes after anything of the first.
  std::string other = base_ + "/other";
  ASSERT_EQ(0, OsCreateDirectory(other, false));
  ASSERT_EQ(0, monitor_.AddWatchDir(other));
  OsFile f;
  ASSERT_EQ(0, f.Open(other + "/barrier", "wb"));
  // This root is not root_, so the reporter also adds a "root" line, which no check here minds.
  EXPECT_TRUE(reporter_.WaitFor("0 " + other + "/barrier"));
  EXPECT_FALSE(reporter_.Mentions("after.txt"));
}

}  // namespace
}  // namespace yt
