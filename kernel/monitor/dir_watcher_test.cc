#include "kernel/monitor/dir_watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/runtime/os_file.h"
#include "kernel/runtime/test_support.h"

namespace yt {

// Reaches into the watcher to stall its reader, as a busy system would.
class DirWatcherTestPeer {
 public:
  static std::unique_lock<std::mutex> HoldLock(CDirectoryChangeWatcher* w) {
    return std::unique_lock<std::mutex>(w->mu_);
  }
  // How many folders the watcher holds a watch on.
  static size_t Watched(CDirectoryChangeWatcher* w) {
    std::lock_guard<std::mutex> hold(w->mu_);
    return w->wds_.size();
  }
};

namespace {

// Generous wait for an expected notification.
constexpr int kWaitMs = 10000;

class RecordingHandler : public CDirectoryChangeHandler {
 public:
  explicit RecordingHandler(bool* destroyed = nullptr) : destroyed_(destroyed) {}

  void FileAdded(const std::string& p) override { Add("added " + p); }
  void FileRemoved(const std::string& p) override { Add("removed " + p); }
  void FileModified(const std::string& p) override { Add("modified " + p); }
  void FileRenamed(const std::string& a, const std::string& b) override {
    Add("renamed " + a + " -> " + b);
  }
  void ReadError(int error, const std::string& dir) override {
    Add("error " + std::to_string(error) + " " + dir);
  }
  void WatchStarted(int error, const std::string& dir) override {
    Add("started " + std::to_string(error) + " " + dir);
  }
  void WatchStopped(const std::string& dir) override { Add("stopped " + dir); }

  // Waits until the line has been seen; true when it came.
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return Has(line); });
  }
  bool Seen(const std::string& line) {
    std::lock_guard<std::mutex> hold(mu_);
    return Has(line);
  }
  // True when any line mentions the text.
  bool Mentions(const std::string& text) {
    std::lock_guard<std::mutex> hold(mu_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }

 protected:
  ~RecordingHandler() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

 private:
  bool Has(const std::string& line) {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool* destroyed_;
};

class DirWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = "/tmp/yt_watch_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&base_[0]));
    root_ = base_ + "/tree";
    outside_ = base_ + "/outside";
    ASSERT_EQ(0, OsCreateDirectory(root_, false));
    ASSERT_EQ(0, OsCreateDirectory(outside_, false));
    handler_ = new RecordingHandler;
  }
  void TearDown() override {
    watcher_.StopAll();
    handler_->Release();
    OsDeleteDirectories(base_, true);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& path, const std::string& data) {
    OsFile f;
    ASSERT_EQ(0, f.Open(path, "wb")) << path;
    ASSERT_EQ(static_cast<int64_t>(data.size()), f.Write(data));
  }
  void Start(const char* exclude = ".yaltor.meta;.yttm*") {
    ASSERT_EQ(0, watcher_.StartWatch(root_, CHANGE_ALL, handler_, true, nullptr, exclude));
    ASSERT_TRUE(handler_->WaitFor("started 0 " + root_));
  }
  // A change that is surely reported after everything done before it.
  void Barrier(const std::string& name) {
    Put(P(name), "x");
    ASSERT_TRUE(handler_->WaitFor("added " + P(name)));
  }

  std::string base_, root_, outside_;
  CDirectoryChangeWatcher watcher_{false, FILTER_FILE_NAME_ONLY};
  RecordingHandler* handler_;
};

TEST(MatchWildcardTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {".yttm*", ".yttm", true},         {".yttm*", ".yttm12345", true},
      {".yttm*", "x.yttm", false},       {".yttm*", ".YTTM", false},
      {".yaltor.meta", ".yaltor.meta", true}, {".yaltor.meta", ".yaltor.metax", false},
      {"a?c", "abc", true},              {"a?c", "ac", false},
      {"*.txt", "notes.txt", true},      {"*.txt", "notes.txt.bak", false},
      {"a*b*c", "axxbyyc", true},        {"a*b*c", "axxbyy", false},
      {"*", "", true},                   {"", "", true}, {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.match, MatchWildcard(c.pattern, c.text)) << c.pattern << " vs " << c.text;
  }
}

TEST_F(DirWatcherTest, BadArgumentsAndPaths) {
  EXPECT_EQ(EINVAL, watcher_.StartWatch("", CHANGE_ALL, handler_, true, nullptr, nullptr));
  EXPECT_EQ(EINVAL, watcher_.StartWatch(root_, 0, handler_, true, nullptr, nullptr));
  EXPECT_EQ(EINVAL, watcher_.StartWatch(root_, CHANGE_ALL, nullptr, true, nullptr, nullptr));
  EXPECT_EQ(ENOTDIR, watcher_.StartWatch(P("missing"), CHANGE_ALL, handler_, true, nullptr,
                                         nullptr));
  Put(P("file"), "x");
  EXPECT_EQ(ENOTDIR, watcher_.StartWatch(P("file"), CHANGE_ALL, handler_, true, nullptr, nullptr));
  EXPECT_FALSE(watcher_.IsWatched(P("file")));
  EXPECT_FALSE(watcher_.StopWatch(root_));
  EXPECT_FALSE(watcher_.StopAll());
}

TEST_F(DirWatcherTest, FileChangesInOneFolderAndAcrossFolders) {
  ASSERT_EQ(0, OsCreateDirectory(P("a"), false));
  ASSERT_EQ(0, OsCreateDirectory(P("b"), false));
  Start();
  EXPECT_TRUE(watcher_.IsWatched(root_));
  EXPECT_TRUE(watcher_.IsWatched(root_ + "/"));

  Put(P("a/one.txt"), "1");
  EXPECT_TRUE(handler_->WaitFor("added " + P("a/one.txt")));
  EXPECT_TRUE(handler_->WaitFor("modified " + P("a/one.txt")));

  ASSERT_EQ(0, rename(P("a/one.txt").c_str(), P("a/two.txt").c_str()));
  EXPECT_TRUE(handler_->WaitFor("renamed " + P("a/one.txt") + " -> " + P("a/two.txt")));
  ASSERT_EQ(0, rename(P("a/two.txt").c_str(), P("b/two.txt").c_str()));
  EXPECT_TRUE(handler_->WaitFor("renamed " + P("a/two.txt") + " -> " + P("b/two.txt")));

  ASSERT_EQ(0, chmod(P("b/two.txt").c_str(), 0600));
  ASSERT_EQ(0, unlink(P("b/two.txt").c_str()));
  EXPECT_TRUE(handler_->WaitFor("removed " + P("b/two.txt")));
  EXPECT_TRUE(handler_->Seen("modified " + P("b/two.txt")));
}

TEST_F(DirWatcherTest, NewNestedFoldersAreWatchedAndTheirContentReported) {
  Start();
  // Folders and files made faster than a watch can be added: each is
  // reported by its event or by the listing of its new parent.
  ASSERT_EQ(0, OsCreateDirectory(P("n1/n2/n3"), false));
  Put(P("n1/n2/n3/deep.txt"), "d");
  Put(P("n1/top.txt"), "t");
  for (const char* rel : {"n1", "n1/n2", "n1/n2/n3", "n1/n2/n3/deep.txt", "n1/top.txt"}) {
    EXPECT_TRUE(handler_->WaitFor("added " + P(rel))) << rel;
  }
  // Later changes deep inside are seen through the new watches.
  Barrier("sync1");
  Put(P("n1/n2/n3/later.txt"), "l");
  EXPECT_TRUE(handler_->WaitFor("added " + P("n1/n2/n3/later.txt")));
}

TEST_F(DirWatcherTest, RenamedFolderKeepsReportingUnderItsNewName) {
  ASSERT_EQ(0, OsCreateDirectory(P("old/sub"), false));
  Start();
  ASSERT_EQ(0, rename(P("old").c_str(), P("new").c_str()));
  EXPECT_TRUE(handler_->WaitFor("renamed " + P("old") + " -> " + P("new")));
  Put(P("new/sub/f.txt"), "f");
  EXPECT_TRUE(handler_->WaitFor("added " + P("new/sub/f.txt")));
  EXPECT_FALSE(handler_->Mentions(P("old/sub/f.txt")));
}

TEST_F(DirWatcherTest, MovesInAndOutOfTheTree) {
  ASSERT_EQ(0, OsCreateDirectory(outside_ + "/in/inner", false));
  Put(outside_ + "/in/inner/x.txt", "x");
  Put(outside_ + "/file.txt", "f");
  ASSERT_EQ(0, OsCreateDirectory(P("leaving"), false));
  Start();

  // Moved in from an unwatched place: added, content listed, then watched.
  ASSERT_EQ(0, rename((outside_ + "/file.txt").c_str(), P("file.txt").c_str()));
  EXPECT_TRUE(handler_->WaitFor("added " + P("file.txt")));
  ASSERT_EQ(0, rename((outside_ + "/in").c_str(), P("in").c_str()));
  EXPECT_TRUE(handler_->WaitFor("added " + P("in")));
  EXPECT_TRUE(handler_->WaitFor("added " + P("in/inner/x.txt")));
  Put(P("in/inner/y.txt"), "y");
  EXPECT_TRUE(handler_->WaitFor("added " + P("in/inner/y.txt")));

  // Moved out: removed, and no longer watched.
  ASSERT_EQ(0, rename(P("leaving").c_str(), (outside_ + "/left").c_str()));
  EXPECT_TRUE(handler_->WaitFor("removed " + P("leaving")));
  Put(outside_ + "/left/after.txt", "a");
  Barrier("sync2");
  EXPECT_FALSE(handler_->Mentions("after.txt"));
}

TEST_F(DirWatcherTest, ExcludedNamesAreNeitherWatchedNorReported) {
  ASSERT_EQ(0, OsCreateDirectory(P(".yttm"), false));
  ASSERT_EQ(0, OsCreateDirectory(P("docs"), false));
  Start();
  Put(P(".yttm/part1"), "p");
  Put(P("docs/.yaltor.meta"), "m");
  Put(P(".yttmtmp"), "t");
  ASSERT_EQ(0, OsCreateDirectory(P(".yttm12345/deep"), false));
  Put(P(".yttm12345/deep/f"), "f");
  // A finished file moved out of the in-flight folder shows up as added.
  ASSERT_EQ(0, rename(P(".yttm/part1").c_str(), P("docs/a.txt").c_str()));
  EXPECT_TRUE(handler_->WaitFor("added " + P("docs/a.txt")));
  Barrier("sync3");
  EXPECT_FALSE(handler_->Mentions(".yttm")) << ::testing::PrintToString(handler_->Lines());
  EXPECT_FALSE(handler_->Mentions(".yaltor.meta"));
}

TEST_F(DirWatcherTest, SymbolicLinksAreNotFollowed) {
  ASSERT_EQ(0, symlink(outside_.c_str(), P("link").c_str()));
  Start();
  Put(outside_ + "/secret.txt", "s");
  ASSERT_EQ(0, symlink(outside_.c_str(), P("link2").c_str()));
  EXPECT_TRUE(handler_->WaitFor("added " + P("link2")));
  Put(outside_ + "/secret2.txt", "s");
  Barrier("sync4");
  EXPECT_FALSE(handler_->Mentions("secret"));
}

TEST_F(DirWatcherTest, RemovedRootEndsTheWatch) {
  ASSERT_EQ(0, OsCreateDirectory(P("sub"), false));
  Start();
  ASSERT_EQ(0, OsDeleteDirectories(root_, true));
  EXPECT_TRUE(handler_->WaitFor("error " + std::to_string(ENOENT) + " " + root_));
  EXPECT_TRUE(handler_->WaitFor("stopped " + root_));
  // Nothing of the watch is told after its end: the folder removed and the
  // error were read before it.
  const std::vector<std::string> lines = handler_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("stopped " + root_, lines.back()) << ::testing::PrintToString(lines);
  for (int i = 0; i < 1000 && watcher_.IsWatched(root_); ++i) usleep(10000);
  EXPECT_FALSE(watcher_.IsWatched(root_));
  // The folder may come back and be watched again.
  ASSERT_EQ(0, OsCreateDirectory(root_, false));
  ASSERT_EQ(0, watcher_.StartWatch(root_, CHANGE_ALL, handler_, true, nullptr, nullptr));
  Put(P("back.txt"), "b");
  EXPECT_TRUE(handler_->WaitFor("added " + P("back.txt")));
}

TEST_F(DirWatcherTest, StopAndRestartReleaseHandlersAndWatches) {
  bool first_gone = false;
  RecordingHandler* first = new RecordingHandler(&first_gone);
  ASSERT_EQ(0, watcher_.StartWatch(root_, CHANGE_ALL, first, true, nullptr, nullptr));
  first->Release();  // the watch holds the only reference now
  EXPECT_FALSE(first_gone);

  // Watching the same folder again replaces the first watch.
  Start();
  EXPECT_TRUE(first_gone);

  ASSERT_EQ(0, OsCreateDirectory(outside_, false));
  RecordingHandler* other = new RecordingHandler;
  ASSERT_EQ(0, watcher_.StartWatch(outside_, CHANGE_ALL, other, false, nullptr, nullptr));
  EXPECT_TRUE(watcher_.StopWatch(outside_));
  EXPECT_TRUE(other->Seen("stopped " + outside_));
  EXPECT_FALSE(watcher_.IsWatched(outside_));
  other->Release();

  EXPECT_TRUE(watcher_.StopAll());
  EXPECT_TRUE(handler_->Seen("stopped " + root_));
  EXPECT_FALSE(watcher_.StopAll());

  // A stopped watcher starts afresh.
  Start();
  Put(P("again.txt"), "a");
  EXPECT_TRUE(handler_->WaitFor("added " + P("again.txt")));
}

TEST_F(DirWatcherTest, WatchOfOneFolderOnlyWhenNotRecursive) {
  ASSERT_EQ(0, OsCreateDirectory(P("sub"), false));
  ASSERT_EQ(0, watcher_.StartWatch(root_, CHANGE_ALL, handler_, false, nullptr, nullptr));
  Put(P("sub/inner.txt"), "i");
  Barrier("top.txt");
  EXPECT_FALSE(handler_->Mentions("inner.txt"));
}

}  // namespace
}  // namespace yt

namespace yt {
namespace {

// Counts the distinct paths reported as added or modified.
class PathSetHandler : public CDirectoryChangeHandler {
 public:
  void FileAdded(const std::string& p) override { Add(p); }
  void FileModified(const std::string& p) override { Add(p); }
  void ReadError(int error, const std::string&) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (error == EOVERFLOW) ++overflows_;
  }
  bool WaitForAll(const std::vector<std::string>& wanted, int timeout_ms) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      for (const std::string& w : wanted) {
        if (paths_.count(w) == 0) return false;
      }
      return true;
    });
  }
  size_t Missing(const std::vector<std::string>& wanted) {
    std::lock_guard<std::mutex> hold(mu_);
    size_t n = 0;
    for (const std::string& w : wanted) n += paths_.count(w) == 0 ? 1 : 0;
    return n;
  }
  int overflows() {
    std::lock_guard<std::mutex> hold(mu_);
    return overflows_;
  }

 protected:
  ~PathSetHandler() override = default;

 private:
  void Add(const std::string& p) {
    std::lock_guard<std::mutex> hold(mu_);
    paths_.insert(p);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> paths_;
  int overflows_ = 0;
};

TEST_F(DirWatcherTest, StartingAWatchOnABigTreeLeavesTheWatcherFreeMeanwhile) {
  Start();
  const std::string big = base_ + "/big";
  const int kFolders = 1000;
  for (int i = 0; i < kFolders; ++i) {
    ASSERT_EQ(0, OsCreateDirectory(big + "/d" + std::to_string(i / 50) + "/e" + std::to_string(i),
                                   false));
  }
  const size_t before = DirWatcherTestPeer::Watched(&watcher_);
  const size_t after = before + 1 + kFolders + kFolders / 50;
  PathSetHandler* h = new PathSetHandler;
  std::atomic<bool> done{false};
  std::thread starter([&] {
    EXPECT_EQ(0, watcher_.StartWatch(big, CHANGE_ALL, h, true, nullptr, nullptr));
    done = true;
  });
  // While the folders of the new watch are being added, the watcher's lock
  // is free in between: the watch count is seen halfway.
  bool seen_halfway = false;
  while (!done && !seen_halfway) {
    size_t n = DirWatcherTestPeer::Watched(&watcher_);
    seen_halfway = n > before && n < after;
  }
  starter.join();
  EXPECT_TRUE(seen_halfway);
  EXPECT_EQ(after, DirWatcherTestPeer::Watched(&watcher_));
  Barrier("still-reported");
  watcher_.StopAll();
  h->Release();
}

TEST_F(DirWatcherTest, FoldersMadeWhileTheQueueOverflowsAreWatched) {
  long queue = 0;
  FILE* limit = fopen("/proc/sys/fs/inotify/max_queued_events", "re");
  ASSERT_NE(nullptr, limit);
  ASSERT_EQ(1, fscanf(limit, "%ld", &queue));
  fclose(limit);
  if (queue > 1000000) GTEST_SKIP() << "inotify queue too large to overflow here";

  PathSetHandler* h = new PathSetHandler;
  ASSERT_EQ(0, watcher_.StartWatch(root_, CHANGE_ALL, h, true, nullptr, nullptr));
  const int kFolders = 300;
  {
    // The reader is stalled: writes that alternate between two files fill
    // the queue (identical neighbours would be merged), then the folders
    // are made, and their creation is lost to the overflow.
    std::unique_lock<std::mutex> stalled = DirWatcherTestPeer::HoldLock(&watcher_);
    FILE* a = fopen(P("a").c_str(), "we");
    FILE* b = fopen(P("b").c_str(), "we");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    for (long i = 0; i < queue + 4000; ++i) {
      FILE* f = i % 2 == 0 ? a : b;
      ASSERT_EQ(1u, fwrite("x", 1, 1, f));
      ASSERT_EQ(0, fflush(f));
    }
    fclose(a);
    fclose(b);
    for (int i = 0; i < kFolders; ++i) {
      ASSERT_EQ(0, mkdir(P("d" + std::to_string(i)).c_str(), 0700));
      ASSERT_EQ(0, mkdir(P("d" + std::to_string(i) + "/inner").c_str(), 0700));
    }
  }
  std::vector<std::string> files;
  for (int i = 0; i < kFolders; ++i) {
    files.push_back(P("d" + std::to_string(i) + "/inner/f"));
    FILE* f = fopen(files.back().c_str(), "we");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  EXPECT_TRUE(h->WaitForAll(files, kWaitMs)) << h->Missing(files) << " files never reported";
  EXPECT_LE(1, h->overflows());
  watcher_.StopAll();
  h->Release();
}

}  // namespace
}  // namespace yt

namespace yt {
namespace {

// A folder the watching user may not read, there when the watch starts or
// made later, leaves the rest of the tree watched; once it is readable it is
// watched too and everything in it is reported. Run with the rights of an
// ordinary user (as root every folder is readable); the steps return a code
// naming the first one that failed.
TEST_F(DirWatcherTest, UnreadableFoldersAreSkippedAndWatchedOnceReadable) {
  struct Case {
    const char* what;
    mode_t mode;
  } cases[] = {
      {"no rights at all", 0000},
      {"listable, not searchable", 0400},
      {"searchable, not listable", 0100},
  };
  if (geteuid() == 0) ASSERT_EQ(0, chown(base_.c_str(), 65534, 65534));
  int round = 0;
  for (const Case& c : cases) {
    const std::string root = base_ + "/case" + std::to_string(round++);
    int rc = test::AsOrdinaryUser([&]() -> int {
      auto put = [](const std::string& path) {
        OsFile f;
        return f.Open(path, "wb") == 0 && f.Write("x") == 1;
      };
      auto r = [&](const std::string& rel) { return root + "/" + rel; };
      if (OsCreateDirectory(r("open"), false) != 0 ||
          OsCreateDirectory(r("private/sub"), false) != 0 || !put(r("private/inner.txt")) ||
          !put(r("private/sub/deep.txt")) || chmod(r("private").c_str(), c.mode) != 0) {
        return 1;
      }
      CDirectoryChangeWatcher watcher(false, FILTER_FILE_NAME_ONLY);
      RecordingHandler* h = new RecordingHandler;
      int code = 0;
      if (watcher.StartWatch(root, CHANGE_ALL, h, true, nullptr, nullptr) != 0) {
        code = 10;
      } else if (!h->WaitFor("started 0 " + root)) {
        code = 11;
      } else if (watcher.UnwatchedCount(root) == 0) {
        code = 18;  // the folder passed over is told
      } else if (!put(r("open/a.txt")) || !h->WaitFor("added " + r("open/a.txt"))) {
        code = 12;  // the rest of the tree is watched
      } else if (mkdir(r("later").c_str(), c.mode) != 0 || !h->WaitFor("added " + r("later"))) {
        code = 13;  // made while the watch runs
      } else if (chmod(r("private").c_str(), 0755) != 0 || chmod(r("later").c_str(), 0755) != 0) {
        code = 14;
      } else if (!h->WaitFor("added " + r("private/inner.txt")) ||
                 !h->WaitFor("added " + r("private/sub/deep.txt"))) {
        code = 15;  // what was hidden is reported once readable
      } else if (!put(r("private/sub/new.txt")) ||
                 !h->WaitFor("added " + r("private/sub/new.txt")) ||
                 !put(r("later/m.txt")) || !h->WaitFor("added " + r("later/m.txt"))) {
        code = 16;  // and watched from then on (or walked once more)
      } else if (h->Mentions("error ")) {
        code = 17;  // a refused folder is no lost change
      } else if (watcher.UnwatchedCount(root) != 0) {
        code = 19;
      }
      watcher.StopAll();
      h->Release();
      return code;
    });
    EXPECT_EQ(0, rc) << c.what;
  }
}

// Makes each folder of the '/'-separated chain below the one before,
// reaching each by its descriptor, so the whole path may be longer than the
// system takes in one call. The last folder's descriptor, or -1.
int MakeChain(const std::string& root, const std::string& chain) {
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t at = 1; dir >= 0 && at < chain.size();) {
    size_t slash = chain.find('/', at);
    if (slash == std::string::npos) slash = chain.size();
    const std::string name = chain.substr(at, slash - at);
    int sub = -1;
    if (mkdirat(dir, name.c_str(), 0755) == 0 || errno == EEXIST) {
      sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    close(dir);
    dir = sub;
    at = slash + 1;
  }
  return dir;
}

// Folders whose paths are longer than the system takes in one call are
// watched all the same, and so is the rest of the tree: changes in them,
// and in folders made in them later, are reported by their whole paths.
TEST_F(DirWatcherTest, FoldersPastThePathLimitAreWatched) {
  std::string chain = "/deep";
  for (char c = 'A'; c < 'A' + 17; ++c) chain += "/" + std::string(250, c);
  ASSERT_GT(root_.size() + chain.size(), size_t{PATH_MAX});
  int bottom = MakeChain(root_, chain);
  ASSERT_GE(bottom, 0);
  Start();
  EXPECT_EQ(0, watcher_.UnwatchedCount(root_));
  Put(P("near.txt"), "x");
  EXPECT_TRUE(handler_->WaitFor("added " + P("near.txt")));

  int f = openat(bottom, "far.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  close(f);
  EXPECT_TRUE(handler_->WaitFor("added " + root_ + chain + "/far.txt"));
  ASSERT_EQ(0, mkdirat(bottom, "later", 0755));
  EXPECT_TRUE(handler_->WaitFor("added " + root_ + chain + "/later"));
  int later = MakeChain(root_, chain + "/later");
  ASSERT_GE(later, 0);
  f = openat(later, "inside.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  close(f);
  EXPECT_TRUE(handler_->WaitFor("added " + root_ + chain + "/later/inside.txt"));
  close(later);
  close(bottom);
  EXPECT_FALSE(handler_->Mentions("error ")) << "a long path is no lost change";
  EXPECT_EQ(0, watcher_.UnwatchedCount(root_));
}

}  // namespace
}  // namespace yt
