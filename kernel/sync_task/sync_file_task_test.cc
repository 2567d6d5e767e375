#include "kernel/sync_task/sync_file_task.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <cstring>
#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"
#include "kernel/values/sync_util.h"
#include "kernel/sync/placed_rows.h"
#include "kernel/sync_task/task_test_support.h"

namespace yt {
namespace {

using sync_task_test::Exists;
using sync_task_test::ReadFile;
using sync_task_test::Snapshot;
using sync_task_test::WriteFile;

const char kSync[] = "51515151-0000-4000-8000-000000000000";
const char kA[] = "a1a1a1a1-0000-4000-8000-000000000001";
const char kB[] = "b2b2b2b2-0000-4000-8000-000000000002";
const char kC[] = "c3c3c3c3-0000-4000-8000-000000000003";

// What arrived in one push: entry names in stream order, and the meta.
struct Pushed {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  MsgPushSyncMeta meta;
};

class RecordingPutHandler : public IPutHandler {
 public:
  RecordingPutHandler(std::mutex* mu, std::vector<Pushed>* out) : mu_(mu), out_(out) {}
  ~RecordingPutHandler() override {
    std::lock_guard<std::mutex> lock(*mu_);
    out_->push_back(pushed_);
  }
  bool HandleFile(const std::string& name, const std::string& real_path,
                  const std::string&) override {
    pushed_.names.push_back(name);
    pushed_.contents.push_back(ReadFile(real_path));
    if (name == kPushMetaEntry) pushed_.meta.ParseFromString(pushed_.contents.back());
    return true;
  }

 private:
  std::mutex* mu_;
  std::vector<Pushed>* out_;
  Pushed pushed_;
};

class SyncFileTaskTest : public sync_task_test::TaskTest {
 protected:
  void Pair(int32_t permission = 3) {
    sync_ = AddSync(kSync, permission);
    a_ = AddLocalTree(kA, sync_, "a");
    b_ = AddLocalTree(kB, sync_, "b");
    ra_ = roots_[a_];
    rb_ = roots_[b_];
  }
  void RecordPushes() {
    agent_.put_handler_factory = [this](const std::string&) {
      return new RecordingPutHandler(&mu_, &pushes_);
    };
  }
  std::vector<Pushed> Pushes() {
    std::lock_guard<std::mutex> lock(mu_);
    return pushes_;
  }
  // Scans both trees and syncs both ways, then scans again.
  void Round() {
    ASSERT_EQ(0, Refresh(a_));
    ASSERT_EQ(0, Refresh(b_));
    EXPECT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
    EXPECT_EQ(ERR_SUCCESS, SyncOnce(b_, a_));
    ASSERT_EQ(0, Refresh(a_));
    ASSERT_EQ(0, Refresh(b_));
  }
  // Waits until n pushes have ended on the receiving side.
  std::vector<Pushed> WaitPushes(size_t n) {
    for (int i = 0; i < 1000 && Pushes().size() < n; ++i) usleep(5000);
    return Pushes();
  }
  // Names at the root of a tree that begin with ".yttm".
  std::vector<std::string> InFlight(const std::string& root) {
    std::vector<std::string> out;
    DIR* d = opendir(root.c_str());
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) {
      if (strncmp(e->d_name, ".yttm", 5) == 0) out.push_back(e->d_name);
    }
    closedir(d);
    return out;
  }

  int32_t sync_ = -1, a_ = -1, b_ = -1;
  std::string ra_, rb_;
  std::mutex mu_;
  std::vector<Pushed> pushes_;
};

TEST_F(SyncFileTaskTest, MetaPullsApplyInBatchesOf502) {
  struct Case {
    int folders;
    std::vector<size_t> batches;
  } cases[] = {
      {500, {500}}, {501, {501}}, {502, {502}}, {1005, {502, 502, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    std::string s = "5151515" + std::to_string(n) + "-0000-4000-8000-000000000000";
    std::string ua = "a1a1a1a" + std::to_string(n) + "-0000-4000-8000-000000000001";
    std::string ub = "b2b2b2b" + std::to_string(n) + "-0000-4000-8000-000000000002";
    int32_t sync = AddSync(s, 3);
    int32_t a = AddLocalTree(ua, sync, "a" + std::to_string(n));
    int32_t b = AddLocalTree(ub, sync, "b" + std::to_string(n));
    for (int i = 0; i < c.folders; ++i) {
      ASSERT_EQ(0, mkdir((roots_[b] + "/d" + std::to_string(i)).c_str(), 0755));
    }
    ASSERT_EQ(0, Refresh(b));
    SyncUpdater updater(a, b);
    ASSERT_TRUE(updater.Initialize());
    updater.ComputeSyncFileTask(nullptr, nullptr);
    updater.task()->PullMeta();
    EXPECT_EQ(ERR_SUCCESS, updater.task()->result()) << c.folders;
    EXPECT_EQ(c.batches, updater.task()->meta_batches()) << c.folders;
    EXPECT_EQ(static_cast<size_t>(c.folders), Snapshot(roots_[a]).size()) << c.folders;
  }
}

TEST_F(SyncFileTaskTest, TheOtherTreeFiltersWhatIsPushed) {
  Pair();
  StartPorts();
  RecordPushes();
  ASSERT_EQ(ERR_SUCCESS, SyncList::DelPath(b_, "/"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(b_, "/a"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(b_, "/c"));
  for (const char* p : {"/a", "/b", "/c"}) WriteFile(ra_ + p, p);
  ASSERT_EQ(0, Refresh(a_));

  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  EXPECT_EQ(1, responder_.requests.load());
  // New files wait in the rename matcher, which hands them on by content.
  std::vector<std::string> up;
  for (auto& op : updater.task()->upload) up.push_back(op->GetSource()->path);
  std::sort(up.begin(), up.end());
  EXPECT_EQ((std::vector<std::string>{"/a", "/c"}), up);
  EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
  std::vector<Pushed> pushes = WaitPushes(1);
  ASSERT_EQ(1u, pushes.size());
  ASSERT_EQ(3u, pushes[0].names.size());
  EXPECT_EQ("/.yaltor.meta", pushes[0].names[0]);
  std::sort(pushes[0].names.begin(), pushes[0].names.end());
  EXPECT_EQ((std::vector<std::string>{"/.yaltor.meta", "/a", "/c"}), pushes[0].names);

  // A refusal leaves nothing to push and is no failure.
  responder_.refuse_with = ERR_PERMISSION_DENY;
  SyncUpdater refused(a_, b_);
  ASSERT_TRUE(refused.Initialize());
  refused.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  EXPECT_TRUE(refused.task()->upload.empty());
  EXPECT_EQ(ERR_SUCCESS, refused.task()->Run());
  // Any other failure of the round trip fails the sync; nothing is pushed.
  responder_.refuse_with = ERR_GENERAL;
  SyncUpdater failed(a_, b_);
  ASSERT_TRUE(failed.Initialize());
  failed.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  EXPECT_TRUE(failed.task()->upload.empty());
  EXPECT_EQ(ERR_GENERAL, failed.task()->Run());
  EXPECT_EQ(1u, Pushes().size());
}

TEST_F(SyncFileTaskTest, PushSendsItsDescriptionFirstAndOnlyUnchangedFiles) {
  Pair();
  StartPorts();
  RecordPushes();
  WriteFile(ra_ + "/gone.txt", "soon deleted");
  WriteFile(ra_ + "/keep.txt", "keeps the root from looking like an empty mount point");
  WriteFile(ra_ + "/.yaltor.meta", "a user's file of that name");
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(ERR_SUCCESS, SyncOnce(b_, a_));  // b pulls gone.txt
  ASSERT_EQ(0, Refresh(b_));
  ASSERT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));  // nothing to push: no PUT
  EXPECT_TRUE(Pushes().empty());

  // Only a deletion: the stream holds just the description.
  ASSERT_EQ(0, unlink((ra_ + "/gone.txt").c_str()));
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
  std::vector<Pushed> pushes = WaitPushes(1);
  ASSERT_EQ(1u, pushes.size());
  EXPECT_EQ((std::vector<std::string>{"/.yaltor.meta"}), pushes[0].names);
  const MsgPushSyncMeta& meta = pushes[0].meta;
  EXPECT_EQ(kB, meta.local_tree_uuid());
  EXPECT_EQ(kA, meta.remote_tree_uuid());
  ASSERT_EQ(2, meta.remote_meta().uuids_size());
  EXPECT_EQ(kA, meta.remote_meta().uuids(0));
  ASSERT_EQ(1, meta.remote_meta().stats_size());
  EXPECT_EQ("/gone.txt", meta.remote_meta().stats(0).path());
  EXPECT_EQ(FS_REMOVE, meta.remote_meta().stats(0).status());

  // New files: one edited after the scan is neither sent nor described.
  WriteFile(ra_ + "/new.txt", "new");
  WriteFile(ra_ + "/edited.txt", "as scanned");
  ASSERT_EQ(0, Refresh(a_));
  WriteFile(ra_ + "/edited.txt", "edited after the scan, and longer");
  ASSERT_EQ(0, OsSetMtime(ra_ + "/edited.txt", 1000));
  ASSERT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
  pushes = WaitPushes(2);
  ASSERT_EQ(2u, pushes.size());
  EXPECT_EQ((std::vector<std::string>{"/.yaltor.meta", "/new.txt"}), pushes[1].names);
  EXPECT_EQ("new", pushes[1].contents[1]);
  std::vector<std::string> described;
  for (const MsgStat& st : pushes[1].meta.remote_meta().stats()) described.push_back(st.path());
  EXPECT_EQ((std::vector<std::string>{"/gone.txt", "/new.txt"}), described);

  // The description never touched the user's file of that name, and no
  // in-flight folder is left.
  EXPECT_EQ("a user's file of that name", ReadFile(ra_ + "/.yaltor.meta"));
  EXPECT_TRUE(InFlight(ra_).empty());
  EXPECT_TRUE(InFlight(rb_).empty());
}

// Moves a tree root away as the push's description arrives on the other
// side, in the middle of the push.
class MovingRootPutHandler : public RecordingPutHandler {
 public:
  MovingRootPutHandler(std::mutex* mu, std::vector<Pushed>* out, std::string root,
                       std::string away)
      : RecordingPutHandler(mu, out), root_(std::move(root)), away_(std::move(away)) {}
  bool HandleFile(const std::string& name, const std::string& real_path,
                  const std::string& sha1) override {
    if (name == kPushMetaEntry) EXPECT_EQ(0, rename(root_.c_str(), away_.c_str()));
    return RecordingPutHandler::HandleFile(name, real_path, sha1);
  }

 private:
  std::string root_;
  std::string away_;
};

// The folder that held the push's description goes with the push even when
// the root was moved away meanwhile: nothing of it is found once the root
// is back.
TEST_F(SyncFileTaskTest, APushLeavesNoFolderInARootMovedAwayAndBack) {
  Pair();
  StartPorts();
  const std::string away = dir_ + "/a_away";
  agent_.put_handler_factory = [&](const std::string&) {
    return new MovingRootPutHandler(&mu_, &pushes_, ra_, away);
  };
  WriteFile(ra_ + "/new.txt", "new");
  ASSERT_EQ(0, Refresh(a_));
  SyncOnce(a_, b_);
  ASSERT_EQ(1u, WaitPushes(1).size());
  ASSERT_TRUE(Exists(away));
  ASSERT_EQ(0, rename(away.c_str(), ra_.c_str()));
  EXPECT_TRUE(InFlight(ra_).empty());
  EXPECT_EQ("new", ReadFile(ra_ + "/new.txt"));
}

// Where a root is moved to right after an in-flight folder was made in it
// (MoveRootAway), and what it was.
std::string g_root_from;
std::string g_root_to;

void MoveRootAway(const std::string& made) {
  if (g_root_to.empty() || made.compare(0, g_root_from.size() + 1, g_root_from + "/") != 0) {
    return;
  }
  EXPECT_EQ(0, rename(g_root_from.c_str(), g_root_to.c_str()));
  g_root_to.clear();
}

// The root moved away right after a pull made its in-flight folder there:
// the folder still goes with the pull, and nothing of it is found once the
// root is back.
TEST_F(SyncFileTaskTest, APullLeavesNoFolderInARootMovedAwayAndBack) {
  Pair();
  StartPorts();
  WriteFile(rb_ + "/new.txt", "from b");
  ASSERT_EQ(0, Refresh(b_));
  ASSERT_EQ(0, Refresh(a_));
  const std::string away = dir_ + "/a_away";
  g_root_from = ra_;
  g_root_to = away;
  internal::SetAfterTempMadeForTest(MoveRootAway);
  SyncOnce(a_, b_);
  internal::SetAfterTempMadeForTest(nullptr);
  ASSERT_TRUE(g_root_to.empty());
  ASSERT_EQ(0, rename(away.c_str(), ra_.c_str()));
  EXPECT_TRUE(InFlight(ra_).empty());
}

// Transfers of two files and filter requests of four records.
struct SmallParts {
  SmallParts() {
    SyncFileTask::files_per_transfer = 2;
    SyncFileTask::filter_records_per_request = 4;
  }
  ~SmallParts() {
    SyncFileTask::files_per_transfer = 4096;
    SyncFileTask::filter_records_per_request = 8192;
  }
};

// A large push is filtered and sent in parts, each part a PUT with its own
// description: the meta-only changes (a new folder) travel in the first,
// every file exactly once.
TEST_F(SyncFileTaskTest, ALargePushGoesOutInParts) {
  SmallParts small;
  Pair();
  StartPorts();
  RecordPushes();
  ASSERT_EQ(0, mkdir((ra_ + "/d").c_str(), 0755));
  std::vector<std::string> files;
  for (int i = 1; i <= 5; ++i) {
    files.push_back("/d/" + std::to_string(i));
    WriteFile(ra_ + files.back(), "content " + std::to_string(i));
  }
  ASSERT_EQ(0, Refresh(a_));
  int32_t asked = responder_.requests.load();
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  EXPECT_EQ(asked + 2, responder_.requests.load());  // six records, four per request
  EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());

  std::vector<Pushed> pushes = WaitPushes(3);
  ASSERT_EQ(3u, pushes.size());
  std::vector<std::string> sent;
  for (size_t p = 0; p < pushes.size(); ++p) {
    ASSERT_FALSE(pushes[p].names.empty());
    EXPECT_EQ("/.yaltor.meta", pushes[p].names[0]);
    EXPECT_EQ(p < 2 ? 3u : 2u, pushes[p].names.size()) << p;
    sent.insert(sent.end(), pushes[p].names.begin() + 1, pushes[p].names.end());
    bool has_folder = false;
    for (const MsgStat& st : pushes[p].meta.remote_meta().stats()) has_folder |= st.path() == "/d";
    EXPECT_EQ(p == 0, has_folder) << p;
    EXPECT_EQ(static_cast<int>(pushes[p].names.size()) - 1 + (p == 0 ? 1 : 0),
              pushes[p].meta.remote_meta().stats_size()) << p;
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(files, sent);
}

// A folder the other device removed still holds a file no row here knows
// of: the folder is kept (its row outlives the removal), and the pull and
// the push of the same sync still run.
TEST_F(SyncFileTaskTest, AFolderKeptAgainstARemovalDoesNotStopTheOthers) {
  Pair();
  StartPorts();
  RecordPushes();
  ASSERT_EQ(0, mkdir((rb_ + "/dir").c_str(), 0755));
  ASSERT_EQ(0, Refresh(b_));
  ASSERT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));  // a pulls /dir
  ASSERT_TRUE(Exists(ra_ + "/dir"));
  ASSERT_EQ(0, Refresh(a_));
  // b removes the folder; a holds an unindexed file in it meanwhile.
  ASSERT_EQ(0, rmdir((rb_ + "/dir").c_str()));
  WriteFile(rb_ + "/pulled.txt", "from b");
  ASSERT_EQ(0, Refresh(b_));
  WriteFile(ra_ + "/pushed.txt", "from a");
  ASSERT_EQ(0, Refresh(a_));
  WriteFile(ra_ + "/dir/late.txt", "written after the scan");

  EXPECT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
  EXPECT_EQ("written after the scan", ReadFile(ra_ + "/dir/late.txt"));
  EXPECT_EQ("from b", ReadFile(ra_ + "/pulled.txt"));
  std::vector<Pushed> pushes = WaitPushes(1);
  ASSERT_EQ(1u, pushes.size());
  EXPECT_EQ("/pushed.txt", pushes[0].names.back());
}

// What the other device refused (a link where the files need a folder) is
// not offered again while neither tree changes: the pair says it is not in
// sync, and a row change on either side has it asked again.
TEST_F(SyncFileTaskTest, RefusedChangesAreNotOfferedAgainUntilATreeChanges) {
  Pair();
  StartPorts();
  ASSERT_EQ(0, mkdir((ra_ + "/x").c_str(), 0755));
  WriteFile(ra_ + "/x/1.txt", "one");
  WriteFile(ra_ + "/x/2.txt", "two");
  ASSERT_EQ(0, Refresh(a_));
  responder_.RefusePaths({"/x/1.txt", "/x/2.txt"});
  const std::vector<std::string> both = {"/x/1.txt", "/x/2.txt"};
  auto sync = [&](std::vector<std::string>* asked) {
    SyncUpdater updater(a_, b_);
    EXPECT_TRUE(updater.Initialize());
    updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
    EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
    std::vector<std::string> all = responder_.TakeAsked();
    asked->clear();
    for (const std::string& p : all) {
      if (p.compare(0, 3, "/x/") == 0) asked->push_back(p);
    }
    return updater.counts().files_unsynced;
  };
  std::vector<std::string> asked;
  // Asked while b takes the folder; then asked no more.
  for (int round = 0; round < 3; ++round) sync(&asked);
  EXPECT_LE(2, sync(&asked));
  EXPECT_TRUE(asked.empty());
  EXPECT_LE(2, sync(&asked));
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(Exists(rb_ + "/x/1.txt"));
  // Nor for ever: a refusal can end without a row change.
  SyncFileTask::refused_hold_ms = 0;
  sync(&asked);
  SyncFileTask::refused_hold_ms = 5 * 60 * 1000;
  EXPECT_EQ(both, asked);
  sync(&asked);
  EXPECT_TRUE(asked.empty());

  // A change of either tree: asked again, once.
  for (const std::string& changed : {ra_ + "/other.txt", rb_ + "/else.txt"}) {
    SCOPED_TRACE(changed);
    WriteFile(changed, "new");
    ASSERT_EQ(0, Refresh(changed.compare(0, ra_.size(), ra_) == 0 ? a_ : b_));
    sync(&asked);
    EXPECT_EQ(both, asked);
    for (int round = 0; round < 2; ++round) sync(&asked);
    EXPECT_TRUE(asked.empty());
  }
  // Once the other device takes them, they go.
  responder_.RefusePaths({});
  WriteFile(ra_ + "/x/3.txt", "three");
  ASSERT_EQ(0, Refresh(a_));
  sync(&asked);
  EXPECT_EQ("one", ReadFile(rb_ + "/x/1.txt"));
  EXPECT_EQ("three", ReadFile(rb_ + "/x/3.txt"));
}

// Lines logged about the entries of a test, and their count.
class PathLog : public ILogger {
 public:
  explicit PathLog(std::vector<std::string> names) : names_(std::move(names)) { SetLogger(this); }
  ~PathLog() override { SetLogger(nullptr); }
  void Log(int level, const char*, int, const char*, uint32_t, const char* text,
           int len) override {
    const std::string line(text, static_cast<size_t>(len));
    // The walk names every decision it makes, in every round, at info.
    if (level == LOG_INFO && line.find("not consistent") == std::string::npos) return;
    for (const std::string& name : names_) {
      if (line.find(name) == std::string::npos) continue;
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back(line);
      return;
    }
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  std::vector<std::string> names_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Where this tree has a link in place of a folder (or of a file), or a
// pipe where a folder is needed, the other tree's files there cannot be
// pulled. They are not tried again in every round while neither tree
// changes (nor for ever), the pair says it is not in sync, the refusal is
// logged the 1st, 2nd, 4th... time only, and once the link is gone they
// arrive. Nothing lands where the link points.
TEST_F(SyncFileTaskTest, PullsBelowALinkHereAreNotTriedInEveryRound) {
  Pair();
  StartPorts();
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  WriteFile(outside + "/o.txt", "outside");
  ASSERT_EQ(0, mkdir((rb_ + "/lnk_dir").c_str(), 0755));
  ASSERT_EQ(0, mkdir((rb_ + "/lnk_dir/sub").c_str(), 0755));
  ASSERT_EQ(0, mkdir((rb_ + "/fifo_dir").c_str(), 0755));
  WriteFile(rb_ + "/lnk_dir/1.txt", "one");
  WriteFile(rb_ + "/lnk_dir/sub/2.txt", "two");
  WriteFile(rb_ + "/fifo_dir/3.txt", "three");
  WriteFile(rb_ + "/lnk_file", "four");
  WriteFile(rb_ + "/ok.txt", "ok");
  ASSERT_EQ(0, Refresh(b_));
  WriteFile(ra_ + "/keep.txt", "k");
  ASSERT_EQ(0, symlink(outside.c_str(), (ra_ + "/lnk_dir").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (ra_ + "/lnk_file").c_str()));
  ASSERT_EQ(0, mkfifo((ra_ + "/fifo_dir").c_str(), 0600));
  ASSERT_EQ(0, Refresh(a_));
  // b has a's file: the rounds below push nothing.
  ASSERT_EQ(ERR_SUCCESS, SyncOnce(b_, a_));
  ASSERT_EQ(0, Refresh(b_));
  // 2 folders, 3 files below them and one file in a link's place.
  constexpr int kBlocked = 6;

  PathLog log({"/lnk_", "/fifo_"});
  auto pull = [&] {
    SyncUpdater updater(a_, b_);
    EXPECT_TRUE(updater.Initialize());
    updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
    EXPECT_LE(kBlocked, updater.counts().files_unsynced);
    updater.task()->Run();
    return log.Take().size();
  };
  EXPECT_LT(0u, pull());
  EXPECT_EQ("ok", ReadFile(ra_ + "/ok.txt"));
  // Nor fetched again and again (a pipe is no folder to put a file in).
  const int32_t sent = agent_.counts.files.load();
  for (int round = 0; round < 4; ++round) EXPECT_EQ(0u, pull()) << round;
  EXPECT_EQ(sent, agent_.counts.files.load());

  // A row change on either side: tried again, logged the 2nd and the 4th
  // time, not the 3rd.
  for (int change = 2; change <= 4; ++change) {
    SCOPED_TRACE(change);
    WriteFile(rb_ + "/more" + std::to_string(change), "more");
    ASSERT_EQ(0, Refresh(b_));
    const size_t lines = pull();
    if (change == 3) {
      EXPECT_EQ(0u, lines);
    } else {
      EXPECT_LT(0u, lines);
    }
    EXPECT_EQ(0u, pull());
  }
  EXPECT_EQ((std::map<std::string, std::string>{{"/o.txt", "outside"}}), Snapshot(outside));

  // A pair that would remember more than its share, or more than all pairs
  // together may, remembers none: its pulls are tried in every round again
  // (and logged the 8th, then the 16th time).
  for (size_t* bound :
       {&SyncFileTask::max_refused_pulls_per_pair, &SyncFileTask::max_refused_pulls}) {
    const size_t was = *bound;
    *bound = 2;
    size_t lines = 0;
    for (int round = 0; round < 10 && lines == 0; ++round) lines += pull();
    *bound = was;
    EXPECT_LT(0u, lines);
  }

  // The user removes the link and the pipe (no row changes): after the
  // hold, the files arrive.
  for (const char* gone : {"/lnk_dir", "/lnk_file", "/fifo_dir"}) {
    ASSERT_EQ(0, unlink((ra_ + gone).c_str()));
  }
  SyncFileTask::refused_hold_ms = 0;
  pull();
  SyncFileTask::refused_hold_ms = 5 * 60 * 1000;
  EXPECT_EQ("one", ReadFile(ra_ + "/lnk_dir/1.txt"));
  EXPECT_EQ("two", ReadFile(ra_ + "/lnk_dir/sub/2.txt"));
  EXPECT_EQ("three", ReadFile(ra_ + "/fifo_dir/3.txt"));
  EXPECT_EQ("four", ReadFile(ra_ + "/lnk_file"));
  EXPECT_EQ((std::map<std::string, std::string>{{"/o.txt", "outside"}}), Snapshot(outside));
}

class ConvergeTest : public SyncFileTaskTest {
 protected:
  void SetUp() override {
    SyncFileTaskTest::SetUp();
    StartPorts();
  }
  void ExpectSame() {
    auto a = Snapshot(ra_);
    auto b = Snapshot(rb_);
    EXPECT_EQ(a, b);
  }
  // Scans both trees, then one walk of a with b that pulls early (reading
  // only the changes since the pair's last walk when incremental) and its
  // run: the GETs started before the run into *early, all of them into
  // *all; *full: whether the walk read every row.
  void WalkPullingEarly(bool incremental, int64_t* early, int64_t* all, bool* full = nullptr);
};

TEST_F(ConvergeTest, TwoTreesConvergeThroughEveryKindOfChange) {
  Pair();
  // New files and folders on both sides.
  ASSERT_EQ(0, OsCreateDirectory(ra_ + "/docs/deep", false));
  WriteFile(ra_ + "/docs/deep/a.txt", "a from a");
  WriteFile(ra_ + "/top.txt", "top");
  ASSERT_EQ(0, OsCreateDirectory(rb_ + "/empty", false));
  ASSERT_EQ(0, OsCreateDirectory(rb_ + "/pics", false));
  WriteFile(rb_ + "/pics/p.bin", std::string(300000, 'p'));
  // One sync of the pair moves both ways: a's side is pushed and applied by
  // b's push receiver, b's side is pulled.
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  EXPECT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
  ExpectSame();
  Round();
  ExpectSame();
  EXPECT_EQ("a from a", ReadFile(rb_ + "/docs/deep/a.txt"));
  EXPECT_EQ(std::string(300000, 'p'), ReadFile(ra_ + "/pics/p.bin"));

  // Edits both ways.
  WriteFile(ra_ + "/top.txt", "top, edited in a");
  WriteFile(rb_ + "/docs/deep/a.txt", "a, edited in b");
  Round();
  ExpectSame();
  EXPECT_EQ("top, edited in a", ReadFile(rb_ + "/top.txt"));
  EXPECT_EQ("a, edited in b", ReadFile(ra_ + "/docs/deep/a.txt"));

  // A rename moves the file on the other side; nothing is sent again.
  struct stat before, after;
  ASSERT_EQ(0, stat((rb_ + "/pics/p.bin").c_str(), &before));
  ASSERT_EQ(0, OsCreateDirectory(ra_ + "/moved", false));
  ASSERT_EQ(0, rename((ra_ + "/pics/p.bin").c_str(), (ra_ + "/moved/p2.bin").c_str()));
  int32_t sent = agent_.counts.files.load();
  Round();
  ExpectSame();
  ASSERT_EQ(0, stat((rb_ + "/moved/p2.bin").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(sent, agent_.counts.files.load());

  // Deletions: a whole folder with its content, and a single file.
  ASSERT_EQ(0, OsDeleteDirectories(ra_ + "/docs", true));
  ASSERT_EQ(0, unlink((rb_ + "/top.txt").c_str()));
  Round();
  ExpectSame();
  EXPECT_FALSE(Exists(rb_ + "/docs"));
  EXPECT_FALSE(Exists(ra_ + "/top.txt"));
}

// A large pull comes in parts, one GET each, and brings every file.
TEST_F(ConvergeTest, ALargePullComesInParts) {
  SmallParts small;
  Pair();
  ASSERT_EQ(0, OsCreateDirectory(rb_ + "/d", false));
  for (int i = 1; i <= 5; ++i) WriteFile(rb_ + "/d/" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  int32_t served = agent_.counts.monitors.load();
  EXPECT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
  EXPECT_EQ(served + 3, agent_.counts.monitors.load());
  ExpectSame();
  EXPECT_EQ("5", ReadFile(ra_ + "/d/5"));
}

// Each finished GET of a pull may hand the heap's free pages back, but not
// more often than the period allows, for all pulls together: the walk over
// the heap would cost every part of a large pull.
TEST_F(ConvergeTest, APullHandsTheFreeHeapBackAtMostOncePerPeriod) {
  SmallParts small;
  const int64_t period = SyncFileTask::heap_return_period_ms;
  struct Case {
    int64_t period_ms;
    int64_t most;
    int64_t least;
  } cases[] = {{0, 3, 3}, {3600 * 1000, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period_ms);
    TearDown();
    SetUp();
    Pair();
    ASSERT_EQ(0, OsCreateDirectory(rb_ + "/d", false));
    for (int i = 1; i <= 5; ++i) WriteFile(rb_ + "/d/" + std::to_string(i), std::to_string(i));
    ASSERT_EQ(0, Refresh(a_));
    ASSERT_EQ(0, Refresh(b_));
    SyncFileTask::heap_return_period_ms = c.period_ms;
    const int64_t before = SyncFileTask::heap_returns();
    EXPECT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
    const int64_t returns = SyncFileTask::heap_returns() - before;
    SyncFileTask::heap_return_period_ms = period;
    EXPECT_LE(returns, c.most);
    EXPECT_GE(returns, c.least);
    ExpectSame();
  }
}

// The data port as a task sees it, over the real one: records when each GET
// starts and when the task waits for it, and how many run at once.
class GetOrder : public ITransferServer {
 public:
  explicit GetOrder(ITransferServer* real) : real_(real) {}

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> hold(mu_);
    return log_;
  }
  int32_t most_at_once() {
    std::lock_guard<std::mutex> hold(mu_);
    return most_;
  }

  int Startup(ILibEventBase*) override { return 0; }
  int Shutdown(ILibEventBase*) override { return 0; }
  err_t Initialize(int32_t, ITreeAgent*, int32_t) override { return ERR_GENERAL; }
  err_t CleanUp() override { return ERR_SUCCESS; }
  IGetTask* CreateGetTask(ITaskMonitor* monitor, int32_t local_tree_id, const std::string& kind,
                          const std::string& remote_tree_uuid, const std::string& uri) override {
    IGetTask* get = real_->CreateGetTask(monitor, local_tree_id, kind, remote_tree_uuid, uri);
    if (get == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(mu_);
    return new Get(this, get, ++made_);
  }
  IDownloadTask* CreateDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                    const std::string& kind, const std::string& remote_tree_uuid,
                                    const std::string& uri) override {
    return real_->CreateDownloadTask(monitor, local_tree_id, kind, remote_tree_uuid, uri);
  }
  IPutTask* CreatePutTask(ITaskMonitor* monitor, int32_t local_tree_id, const std::string& kind,
                          const std::string& remote_tree_uuid, const std::string& uri) override {
    return real_->CreatePutTask(monitor, local_tree_id, kind, remote_tree_uuid, uri);
  }
  IUploadTask* CreateUploadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                const std::string& kind, const std::string& remote_tree_uuid,
                                const std::string& uri) override {
    return real_->CreateUploadTask(monitor, local_tree_id, kind, remote_tree_uuid, uri);
  }
  ITreeAgent* GetTreeAgent() override { return real_->GetTreeAgent(); }
  err_t CancelTask(int32_t id) override { return real_->CancelTask(id); }
  err_t CancelTree(int32_t id) override { return real_->CancelTree(id); }
  err_t Reserved(int32_t value) override { return ERR_GENERAL; }
  err_t SetPort(int32_t port) override { return ERR_GENERAL; }
  ILibEventBase* GetEventBase() override { return real_->GetEventBase(); }
  err_t StartTask(TransferTask* task) override { return real_->StartTask(task); }

 private:
  class Get : public IGetTask {
   public:
    Get(GetOrder* owner, IGetTask* real, int32_t n) : owner_(owner), real_(real), n_(n) {}
    int32_t GetTaskId() override { return real_->GetTaskId(); }
    void SetGetHandler(IGetHandler* handler) override { real_->SetGetHandler(handler); }
    err_t AppendFile(const std::string& path, int64_t size) override {
      owner_->Note("file " + std::to_string(n_) + " " + path, 0);
      return real_->AppendFile(path, size);
    }
    err_t Execute(const std::string& dir) override {
      err_t r = Start(dir);
      return r != ERR_SUCCESS ? r : Wait();
    }
    err_t Start(const std::string& dir) override {
      owner_->Note("start " + std::to_string(n_), 1);
      return real_->Start(dir);
    }
    err_t Wait() override {
      owner_->Note("wait " + std::to_string(n_), 0);
      err_t r = real_->Wait();
      owner_->Note("done " + std::to_string(n_), -1);
      return r;
    }

   private:
    GetOrder* owner_;
    std::unique_ptr<IGetTask> real_;
    int32_t n_;
  };

  void Note(const std::string& what, int32_t change) {
    std::lock_guard<std::mutex> hold(mu_);
    log_.push_back(what);
    running_ += change;
    most_ = std::max(most_, running_);
  }

  ITransferServer* real_;
  std::mutex mu_;
  std::vector<std::string> log_;
  int32_t made_ = 0;
  int32_t running_ = 0;
  int32_t most_ = 0;
};

void ConvergeTest::WalkPullingEarly(bool incremental, int64_t* early, int64_t* all, bool* full) {
  auto starts = [](const std::vector<std::string>& log) {
    return std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.compare(0, 6, "start ") == 0;
    });
  };
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  GetOrder order(&server_);
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.set_incremental(incremental);
  updater.set_early_pull(true);
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &order);
  if (full != nullptr) *full = updater.last_walk_full();
  *early = starts(order.log());
  EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
  *all = starts(order.log());
}

// A pull of many parts keeps GETs going while it waits for the first: the
// second starts before the first is waited for, never more run at once than
// allowed, and one run brings every file, each in a folder made before it.
class PipelinedPull : public ConvergeTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    ConvergeTest::SetUp();
    kept_ = SyncFileTask::gets_in_flight;
    SyncFileTask::gets_in_flight = GetParam();
  }
  void TearDown() override {
    SyncFileTask::gets_in_flight = kept_;
    ConvergeTest::TearDown();
  }
  size_t kept_ = 0;
};

TEST_P(PipelinedPull, OneRunBringsEveryPartWithSeveralGetsGoing) {
  SmallParts small;
  const size_t in_flight = GetParam();
  Pair();
  // Twelve files over new folders at several depths: six GETs.
  const std::vector<std::string> folders = {"/n", "/n/m", "/n/m/k", "/o"};
  for (const std::string& folder : folders) {
    ASSERT_EQ(0, OsCreateDirectory(rb_ + folder, false));
  }
  for (int i = 0; i < 3; ++i) {
    for (const std::string& folder : folders) {
      std::string path = folder + "/f" + std::to_string(i);
      WriteFile(rb_ + path, path);
    }
  }
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  GetOrder order(&server_);
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &order);
  EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
  ExpectSame();
  EXPECT_EQ("/n/m/k/f2", ReadFile(ra_ + "/n/m/k/f2"));
  EXPECT_TRUE(InFlight(ra_).empty());

  std::vector<std::string> log = order.log();
  EXPECT_EQ(6, std::count_if(log.begin(), log.end(), [](const std::string& line) {
              return line.compare(0, 6, "start ") == 0;
            }));
  auto at = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  EXPECT_EQ(static_cast<int32_t>(in_flight), order.most_at_once());
  if (in_flight > 1) {
    EXPECT_LT(at("start 2"), at("wait 1"));
  }
}

INSTANTIATE_TEST_SUITE_P(GetsInFlight, PipelinedPull, ::testing::Values(1, 3));

// A GET also ends once its files hold bytes_per_get bytes, so that large
// files come over several GETs at once; every file still arrives once.
TEST_F(ConvergeTest, APullOfLargeFilesGoesOverSeveralGets) {
  const int64_t kept = SyncFileTask::bytes_per_get;
  struct {
    int64_t bytes_per_get;
    int gets;
  } cases[] = {{16, 3}, {32, 2}, {1 << 28, 1}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes_per_get);
    if (round == 0) Pair();
    // Three new files of 16 bytes each.
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      names.push_back("/r" + std::to_string(round) + "-" + std::to_string(i));
      WriteFile(rb_ + names.back(), std::string(15, 'a' + i) + std::to_string(round));
    }
    ASSERT_EQ(0, Refresh(a_));
    ASSERT_EQ(0, Refresh(b_));
    GetOrder order(&server_);
    SyncUpdater updater(a_, b_);
    ASSERT_TRUE(updater.Initialize());
    updater.ComputeSyncFileTask(&device_, "127.0.0.1", &order);
    SyncFileTask::bytes_per_get = c.bytes_per_get;
    EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
    SyncFileTask::bytes_per_get = kept;
    std::vector<std::string> log = order.log();
    EXPECT_EQ(c.gets, std::count_if(log.begin(), log.end(), [](const std::string& line) {
                return line.compare(0, 6, "start ") == 0;
              }));
    for (const std::string& name : names) EXPECT_EQ(ReadFile(rb_ + name), ReadFile(ra_ + name));
    EXPECT_TRUE(InFlight(ra_).empty());
    ++round;
  }
  ExpectSame();
}

// A long file goes in a GET of its own, so that the short files around it
// are put in place without waiting for all of it; and while every GET slot
// is taken, the pull waits for a GET of short files first, not for the long
// one that may run for seconds.
TEST_F(ConvergeTest, ALongFileGoesInAGetOfItsOwnThatIsWaitedForLast) {
  SmallParts small;  // two files a GET
  struct Kept {
    int64_t own = SyncFileTask::own_get_bytes;
    size_t in_flight = SyncFileTask::gets_in_flight;
    ~Kept() {
      SyncFileTask::own_get_bytes = own;
      SyncFileTask::gets_in_flight = in_flight;
    }
  } kept;
  Pair();
  // The long file comes first, short ones before and after it in a run of
  // one folder.
  const std::vector<std::string> names = {"/a0", "/b-long", "/c0", "/c1", "/c2", "/c3"};
  for (const std::string& name : names) {
    WriteFile(rb_ + name, name == "/b-long" ? std::string(4000, 'L') : name);
  }
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  GetOrder order(&server_);
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &order);
  SyncFileTask::own_get_bytes = 1000;
  SyncFileTask::gets_in_flight = 2;
  EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
  for (const std::string& name : names) EXPECT_EQ(ReadFile(rb_ + name), ReadFile(ra_ + name));
  EXPECT_TRUE(InFlight(ra_).empty());
  // Which GET each file went in, and the files of each GET.
  const std::vector<std::string> log = order.log();
  std::map<std::string, std::vector<std::string>> gets;
  std::string long_get;
  for (const std::string& line : log) {
    if (line.compare(0, 5, "file ") != 0) continue;
    const size_t space = line.find(' ', 5);
    const std::string get = line.substr(5, space - 5);
    gets[get].push_back(line.substr(space + 1));
    if (line.substr(space + 1) == "/b-long") long_get = get;
  }
  ASSERT_FALSE(long_get.empty());
  EXPECT_EQ(std::vector<std::string>{"/b-long"}, gets[long_get]);
  // The GET started after the long one, with two slots, waited for before it.
  auto at = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  const int32_t next = atoi(long_get.c_str()) + 1;
  ASSERT_LT(at("wait " + std::to_string(next)), static_cast<ptrdiff_t>(log.size()));
  EXPECT_LT(at("wait " + std::to_string(next)), at("wait " + long_get));
  ExpectSame();
}

// A walk of every row that pulls early starts GETs before it ends, with
// what it decided so far, and the run brings the rest. While the other tree
// holds a removal it pulls nothing early: a pulled removal and a new file of
// one content still become a move, and nothing is sent again.
TEST_F(ConvergeTest, AWalkStartsItsPullBeforeItEndsUnlessARemovalCouldPair) {
  SmallParts small;
  struct ChunkRows {
    size_t kept = SyncUpdater::walk_chunk_rows;
    ChunkRows() { SyncUpdater::walk_chunk_rows = 3; }
    ~ChunkRows() { SyncUpdater::walk_chunk_rows = kept; }
  } chunk;
  Pair();
  for (const std::string folder : {"/n", "/o"}) {
    ASSERT_EQ(0, OsCreateDirectory(rb_ + folder, false));
    for (int i = 0; i < 3; ++i) {
      WriteFile(rb_ + folder + "/f" + std::to_string(i), folder + std::to_string(i));
    }
  }
  // Pulls (before the run, in it) of one sync of a with b.
  auto sync = [&](int64_t* early, int64_t* all) {
    WalkPullingEarly(false, early, all);
    ExpectSame();
    EXPECT_TRUE(InFlight(ra_).empty());
  };
  int64_t early = 0, all = 0;
  sync(&early, &all);
  EXPECT_GT(early, 0);
  EXPECT_EQ(3, all);
  EXPECT_EQ("/o2", ReadFile(ra_ + "/o/f2"));

  struct stat before, after;
  ASSERT_EQ(0, stat((ra_ + "/n/f0").c_str(), &before));
  ASSERT_EQ(0, rename((rb_ + "/n/f0").c_str(), (rb_ + "/o/moved").c_str()));
  int32_t sent = agent_.counts.files.load();
  sync(&early, &all);
  EXPECT_EQ(0, all);
  ASSERT_EQ(0, stat((ra_ + "/o/moved").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(sent, agent_.counts.files.load());
}

// So does a walk of the paths changed since the pair's last walk (a folder
// moved in on the other device): its GETs start before it ends.
TEST_F(ConvergeTest, AWalkOfChangedPathsStartsItsPullBeforeItEnds) {
  SmallParts small;
  struct ChunkRows {
    size_t kept = SyncUpdater::walk_chunk_rows;
    ChunkRows() { SyncUpdater::walk_chunk_rows = 3; }
    ~ChunkRows() {
      SyncUpdater::walk_chunk_rows = kept;
      SyncUpdater::ForgetWalksForTest();
    }
  } chunk;
  SyncUpdater::ForgetWalksForTest();
  Pair();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first walk, of every row" : "a walk of changed paths");
    if (round == 1) {
      for (const std::string folder : {"/n", "/o"}) {
        ASSERT_EQ(0, OsCreateDirectory(rb_ + folder, false));
        for (int i = 0; i < 3; ++i) {
          WriteFile(rb_ + folder + "/f" + std::to_string(i), folder + std::to_string(i));
        }
      }
    }
    int64_t early = 0, all = 0;
    bool full = false;
    WalkPullingEarly(true, &early, &all, &full);
    EXPECT_EQ(round == 0, full);
    if (round == 1) {
      EXPECT_GT(early, 0);
      EXPECT_EQ(3, all);
    }
    ExpectSame();
    EXPECT_TRUE(InFlight(ra_).empty());
  }
  EXPECT_EQ("/o2", ReadFile(ra_ + "/o/f2"));
}

// After a walk that left more paths than a pair carries (a backlog not
// moved yet), the walk of every row that follows pulls the other tree's few
// rows changed since before the backlog: a file indexed there while the
// backlog arrived does not wait for the whole backlog to be walked again.
TEST_F(ConvergeTest, AfterAWalkThatLeftTooManyPathsTheOtherTreesNewFileIsPulledFirst) {
  struct Limit {
    size_t kept = SyncUpdater::max_pending_paths;
    ~Limit() {
      SyncUpdater::max_pending_paths = kept;
      SyncUpdater::ForgetWalksForTest();
    }
  } limit;
  SyncUpdater::ForgetWalksForTest();
  Pair();
  ASSERT_EQ(0, OsCreateDirectory(rb_ + "/d", false));
  for (int i = 1; i <= 4; ++i) WriteFile(rb_ + "/d/" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  SyncUpdater::max_pending_paths = 2;
  {
    SyncUpdater backlog(a_, b_);
    ASSERT_TRUE(backlog.Initialize());
    backlog.set_incremental(true);
    backlog.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);  // not run
  }
  WriteFile(rb_ + "/zz", "indexed there last");
  ASSERT_EQ(0, Refresh(b_));
  GetOrder order(&server_);
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.set_incremental(true);
  updater.set_early_pull(true);
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &order);
  EXPECT_TRUE(updater.last_walk_full());
  EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
  const std::vector<std::string> log = order.log();
  auto file = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.compare(0, 5, "file ") == 0;
  });
  ASSERT_NE(log.end(), file);
  EXPECT_EQ("file 1 /zz", *file) << testing::PrintToString(log);
  // Each file goes in one GET: the walk of the rest passes over /zz.
  std::map<std::string, int> fetched;
  for (const std::string& line : log) {
    if (line.compare(0, 5, "file ") == 0) ++fetched[line.substr(line.find(' ', 5) + 1)];
  }
  EXPECT_EQ((std::map<std::string, int>{{"/d/1", 1}, {"/d/2", 1}, {"/d/3", 1}, {"/d/4", 1},
                                         {"/zz", 1}}),
            fetched);
  ExpectSame();
}

// The rows a pull writes as the other tree's rows are noted as such (a
// walk does not count them as changes made here); a row of a file made
// here, and the row of a version kept aside in a conflict, are not.
TEST_F(ConvergeTest, RowsAPullPlacesAreNotedAsTheOtherTreesRows) {
  SyncUpdater::ForgetWalksForTest();
  Pair();
  WriteFile(ra_ + "/both", "base");
  Round();
  WriteFile(ra_ + "/both", "edited here");
  WriteFile(rb_ + "/both", "edited there, longer");
  WriteFile(rb_ + "/new", "from b");
  WriteFile(ra_ + "/mine", "made here");
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  ASSERT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
  std::map<std::string, int64_t> usns;
  {
    const char* cols[] = {"path", "usn"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(TreeFileUri(kA), cols, 2, nullptr, nullptr);
    while (c->MoveToNext()) usns[c->GetString(0)] = c->GetInt64(1);
  }
  PlacedRows* placed = PlacedRows::Of(kA, kB);
  ASSERT_NE(nullptr, placed);
  ASSERT_EQ(1u, usns.count("/new"));
  ASSERT_EQ(1u, usns.count("/mine"));
  EXPECT_TRUE(placed->Noted(usns["/new"]));
  EXPECT_FALSE(placed->Noted(usns["/mine"]));
  size_t copies = 0;
  for (const auto& row : usns) {
    if (row.first == "/" || row.first == "/new" || row.first == "/both" || row.first == "/mine") {
      continue;
    }
    ++copies;  // the conflict copy
    EXPECT_FALSE(placed->Noted(row.second)) << row.first;
  }
  EXPECT_EQ(1u, copies);
}

// Both walks send their first GETs after a few rows, long before their
// usual pause.
TEST_F(ConvergeTest, AWalkThatPullsEarlyStartsAfterItsFirstFewRows) {
  SmallParts small;
  struct Rows {
    size_t chunk = SyncUpdater::walk_chunk_rows;
    size_t first = SyncUpdater::first_pull_rows;
    Rows() {
      SyncUpdater::walk_chunk_rows = 1000;
      SyncUpdater::first_pull_rows = 3;
    }
    ~Rows() {
      SyncUpdater::walk_chunk_rows = chunk;
      SyncUpdater::first_pull_rows = first;
      SyncUpdater::ForgetWalksForTest();
    }
  } rows;
  SyncUpdater::ForgetWalksForTest();
  Pair();
  // The second folder's paths come before the first's, which the second
  // walk also reads (written here by the first).
  for (const char* folder : {"/n", "/a"}) {
    SCOPED_TRACE(folder[1] == 'n' ? "a walk of every row" : "a walk of changed paths");
    ASSERT_EQ(0, OsCreateDirectory(rb_ + folder, false));
    for (int i = 0; i < 4; ++i) {
      WriteFile(rb_ + folder + "/f" + std::to_string(i), folder + std::to_string(i));
    }
    int64_t early = 0, all = 0;
    bool full = false;
    WalkPullingEarly(true, &early, &all, &full);
    EXPECT_EQ(folder[1] == 'n', full);
    EXPECT_GT(early, 0);
    ExpectSame();
  }
}

// A walk that pulls early holds back, with their records, the new files the
// other device does not take (its own sync of the pair holds the pair there
// and refuses the GETs). Past a budget the walk decides nothing more: it
// waits for the other device, or, when that takes too long, ends and leaves
// the rest to the next walk. Either way it goes on deciding only within the
// budget, and every file arrives in the end.
TEST_F(ConvergeTest, AWalkWhoseEarlyGetsAreRefusedHoldsNoMoreThanItsBudget) {
  SmallParts small;
  constexpr size_t kBudget = 4;
  struct Limits {
    size_t chunk = SyncUpdater::walk_chunk_rows;
    size_t held = SyncFileTask::max_held_pulls;
    int64_t wait = SyncFileTask::held_wait_ms;
    Limits() {
      SyncUpdater::walk_chunk_rows = 3;
      SyncFileTask::max_held_pulls = kBudget;
    }
    ~Limits() {
      SyncUpdater::walk_chunk_rows = chunk;
      SyncFileTask::max_held_pulls = held;
      SyncFileTask::held_wait_ms = wait;
    }
  } limits;
  Pair();
  for (int f = 0; f < 4; ++f) {
    const std::string folder = rb_ + "/d" + std::to_string(f);
    ASSERT_EQ(0, OsCreateDirectory(folder, false));
    for (int i = 0; i < 10; ++i) {
      WriteFile(folder + "/f" + std::to_string(i), "file " + std::to_string(f * 10 + i));
    }
  }
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  // The other side's sync of the pair holds it: its data port refuses.
  ASSERT_TRUE(TryLock(b_, a_));
  SyncFileTask::held_wait_ms = 60 * 1000;
  {
    // It does not give way, and the walk is told to stop waiting (as when
    // the wait is over): it ends at its budget, its task not to be run.
    SyncUpdater updater(a_, b_);
    ASSERT_TRUE(updater.Initialize());
    updater.set_early_pull(true);
    int asked = 0;
    updater.set_held_wait_stop([&asked] { return ++asked == 3; });
    updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
    EXPECT_TRUE(updater.walk_yielded());
    EXPECT_EQ(3, asked);
    EXPECT_LE(updater.task()->most_held_pulls(), kBudget);
  }
  EXPECT_FALSE(Exists(ra_ + "/d3/f9"));
  // It gives way a moment later: the walk waits for it, then goes on.
  std::thread gives_way([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Unlock(b_, a_);
  });
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.set_early_pull(true);
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  gives_way.join();
  EXPECT_FALSE(updater.walk_yielded());
  EXPECT_LE(updater.task()->most_held_pulls(), kBudget);
  EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
  ExpectSame();
  EXPECT_EQ("file 39", ReadFile(ra_ + "/d3/f9"));
  EXPECT_TRUE(InFlight(ra_).empty());
}

// Two syncs of the pair met: the other device's sync holds the pair there
// and refuses this pull's GETs, until it sees the refusal and gives way. The
// pull keeps its files and goes again until then, so nothing waits for a
// later sync; a pull the other side never gives way to ends as a failed GET
// does, when its wait is over or it is told to stop (both pull, and the
// other one goes first). Either way no in-flight folder is left.
TEST_F(ConvergeTest, APullRefusedByTheOtherDevicesSyncGoesOnOnceItGivesWay) {
  SmallParts small;
  struct Wait {
    int64_t was = SyncFileTask::refused_get_wait_ms;
    ~Wait() { SyncFileTask::refused_get_wait_ms = was; }
  } wait;
  Pair();
  ASSERT_EQ(0, OsCreateDirectory(rb_ + "/d", false));
  for (int i = 1; i <= 5; ++i) WriteFile(rb_ + "/d/" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  ASSERT_TRUE(TryLock(b_, a_));
  struct Case {
    const char* what;
    int64_t wait_ms;
    bool stop;
  } cases[] = {
      {"never gives way", 300, false},
      {"told to stop", 60 * 60 * 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncFileTask::refused_get_wait_ms = c.wait_ms;
    SyncUpdater updater(a_, b_);
    ASSERT_TRUE(updater.Initialize());
    int asked = 0;
    if (c.stop) updater.set_held_wait_stop([&asked] { return ++asked == 2; });
    updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
    EXPECT_NE(ERR_SUCCESS, updater.task()->Run());
    EXPECT_TRUE(updater.task()->transfer_failed());
    if (c.stop) {
      EXPECT_EQ(2, asked);
    }
    EXPECT_FALSE(Exists(ra_ + "/d/1"));
    EXPECT_TRUE(InFlight(ra_).empty());
  }
  SyncFileTask::refused_get_wait_ms = 60 * 60 * 1000;
  std::thread gives_way([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Unlock(b_, a_);
  });
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
  gives_way.join();
  EXPECT_FALSE(updater.task()->transfer_failed());
  ExpectSame();
  EXPECT_EQ("5", ReadFile(ra_ + "/d/5"));
  EXPECT_TRUE(InFlight(ra_).empty());
}

// A task tells when its last transfer went through: the other device's own
// sync of the pair, which refuses a later one, took the pair only after
// that (its data port held the pair for the transfer). The refused sync's
// wait before its next try counts from there, not from the start of a long
// pull that went through before one refused push.
TEST_F(ConvergeTest, ARefusedPushTellsWhenThePullBeforeItWentThrough) {
  Pair();
  ASSERT_EQ(0, OsCreateDirectory(rb_ + "/d", false));
  for (int i = 1; i <= 3; ++i) WriteFile(rb_ + "/d/" + std::to_string(i), std::to_string(i));
  WriteFile(ra_ + "/mine.txt", "mine");
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  SyncFileTask* task = updater.task();
  EXPECT_EQ(-1, task->through_ms());
  const int64_t before = OsMonotonicMs();
  task->PullMeta();
  task->PullData();
  const int64_t pulled = task->through_ms();
  EXPECT_GE(pulled, before);
  EXPECT_LE(pulled, OsMonotonicMs());
  EXPECT_EQ("3", ReadFile(ra_ + "/d/3"));
  // The other device's sync takes the pair: the push is refused.
  ASSERT_TRUE(TryLock(b_, a_));
  task->Push();
  Unlock(b_, a_);
  EXPECT_TRUE(task->transfer_failed());
  EXPECT_FALSE(Exists(rb_ + "/mine.txt"));
  EXPECT_EQ(pulled, task->through_ms());
  // The push that goes through is the last one.
  SyncUpdater again(a_, b_);
  ASSERT_TRUE(again.Initialize());
  again.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  const int64_t pushing = OsMonotonicMs();
  EXPECT_EQ(ERR_SUCCESS, again.task()->Run());
  EXPECT_EQ("mine", ReadFile(rb_ + "/mine.txt"));
  EXPECT_GE(again.task()->through_ms(), pushing);
}

// Files pulled into a folder the pull itself just made are not looked for on
// disk before the GET; one the user puts there meanwhile is still never
// replaced: the look before a file is put in place finds it.
TEST_F(ConvergeTest, AFileTheUserPutsInAFolderThePullJustMadeIsKept) {
  Pair();
  ASSERT_EQ(0, OsCreateDirectory(rb_ + "/fresh", false));
  WriteFile(rb_ + "/fresh/x.txt", "x from b");
  WriteFile(rb_ + "/fresh/y.txt", "y from b");
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  SyncFileTask* task = updater.task();
  task->PullMeta();
  ASSERT_TRUE(Exists(ra_ + "/fresh"));
  WriteFile(ra_ + "/fresh/x.txt", "the user's own");
  int32_t sent = agent_.counts.files.load();
  task->PullData();
  EXPECT_EQ("the user's own", ReadFile(ra_ + "/fresh/x.txt"));
  EXPECT_EQ("y from b", ReadFile(ra_ + "/fresh/y.txt"));
  // Both were asked for: nothing was looked at before the GET.
  EXPECT_EQ(sent + 2, agent_.counts.files.load());
}

// The record of a pulled new file goes with its operation: when a file the
// user made at that path since the walk turns the operation into another
// (a sync that only pulls sets the user's file aside), the record goes on
// with the new one, and both versions are kept.
TEST_F(ConvergeTest, ANewFileMetByTheUsersOwnBeforeItsPullKeepsBoth) {
  Pair(1);
  WriteFile(rb_ + "/n.txt", "new in b");
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  SyncUpdater updater(a_, b_);
  ASSERT_TRUE(updater.Initialize());
  updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
  WriteFile(ra_ + "/n.txt", "the user's own");
  EXPECT_EQ(ERR_SUCCESS, updater.task()->Run());
  EXPECT_EQ("new in b", ReadFile(ra_ + "/n.txt"));
  std::vector<std::string> versions;
  for (auto& e : Snapshot(ra_)) versions.push_back(e.second);
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ((std::vector<std::string>{"new in b", "the user's own"}), versions);
}

TEST_F(ConvergeTest, ConflictsKeepBothVersions) {
  Pair();
  WriteFile(ra_ + "/c.txt", "base");
  Round();
  // The same file edited on both sides; a file and a folder of one name.
  WriteFile(ra_ + "/c.txt", "edited in a");
  WriteFile(rb_ + "/c.txt", "edited in b, differently");
  WriteFile(ra_ + "/clash", "a file in a");
  ASSERT_EQ(0, OsCreateDirectory(rb_ + "/clash", false));
  WriteFile(rb_ + "/clash/in.txt", "inside b's folder");
  ASSERT_EQ(0, OsCreateDirectory(ra_ + "/clash2", false));
  WriteFile(ra_ + "/clash2/in.txt", "inside a's folder");
  WriteFile(rb_ + "/clash2", "a file in b");
  Round();
  Round();
  ExpectSame();
  auto a = Snapshot(ra_);
  std::vector<std::string> versions;
  for (auto& e : a) {
    if (e.first.compare(0, 2, "/c") == 0 && e.first.find("clash") == std::string::npos) {
      versions.push_back(e.second);
    }
  }
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ((std::vector<std::string>{"edited in a", "edited in b, differently"}), versions);
  EXPECT_EQ("inside b's folder", ReadFile(ra_ + "/clash/in.txt"));
  // A file set aside for a folder takes the conflict name of its bytes.
  std::string sha1;
  Sha1Hex("a file in a", &sha1);
  EXPECT_EQ("a file in a", ReadFile(ra_ + ConflictPathForVersion("/clash", sha1, 0)));
  EXPECT_EQ("inside a's folder", ReadFile(rb_ + "/clash2/in.txt"));
  Sha1Hex("a file in b", &sha1);
  EXPECT_EQ("a file in b", ReadFile(rb_ + ConflictPathForVersion("/clash2", sha1, 0)));
}

// A file and a folder made under one name on the two devices at once: each
// device resolves the clash. Its user then closes the folder (mode 000) on
// either device while the other device's user makes it read-only there, or
// leaves it: the closed folder is never opened by the other's mode, in any
// round after.
TEST_F(ConvergeTest, AFolderClosedAfterAClashStaysClosed) {
  Pair();
  struct Case {
    bool closed_where_made;
    int there;
  };
  const Case cases[] = {{false, 0755}, {false, 0555}, {true, 0755}, {true, 0555}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.closed_where_made ? "closed where it was made"
                                                 : "closed where the file was") +
                 ", there " + std::to_string(c.there));
    const std::string name = "/clash" + std::to_string(c.closed_where_made) +
                             std::to_string(c.there);
    WriteFile(ra_ + name, "a file in a");
    ASSERT_EQ(0, OsCreateDirectory(rb_ + name, false));
    ASSERT_EQ(0, chmod((rb_ + name).c_str(), 0755));
    WriteFile(rb_ + name + "/in.txt", "inside b's folder");
    Round();
    ASSERT_TRUE(Exists(ra_ + name + "/in.txt"));
    const std::string closed = (c.closed_where_made ? rb_ : ra_) + name;
    const std::string other = (c.closed_where_made ? ra_ : rb_) + name;
    ASSERT_EQ(0, chmod(closed.c_str(), 0));
    ASSERT_EQ(0, chmod(other.c_str(), c.there));
    for (int round = 0; round < 3; ++round) {
      Round();
      struct stat sb;
      ASSERT_EQ(0, lstat(closed.c_str(), &sb));
      EXPECT_EQ(0u, sb.st_mode & 07777) << "round " << round;
    }
    // Opened again by its user, the folder's content is still alike.
    ASSERT_EQ(0, chmod(closed.c_str(), 0700));
    Round();
    EXPECT_EQ("inside b's folder", ReadFile(ra_ + name + "/in.txt"));
    EXPECT_EQ("inside b's folder", ReadFile(rb_ + name + "/in.txt"));
  }
}

// Three trees. c and a edit the same file, neither seeing the other's edit,
// and a then moves the folder that holds it. c meets the move either from a
// itself, or first through b, which took a's move: c then keeps its edit
// against the removal of the old name (which merges the removal's clock,
// and the history of a's edit, into c's), and only later follows the move.
// Either way both edits end on every device: c's goes under the new name
// beside a's, never into it.
struct EditBeforeMoveCase {
  const char* name;
  bool editor_saw_truncate;  // c's edit was made from b's truncate, not a's bytes
  bool one_scan;             // a's edit and its move are read by one scan
  bool c_syncs_with_b_first; // c meets the move first through b
};

void PrintTo(const EditBeforeMoveCase& c, std::ostream* os) { *os << c.name; }

class EditsBeforeAFolderMove : public ConvergeTest,
                               public ::testing::WithParamInterface<EditBeforeMoveCase> {
 protected:
  void SetUp() override {
    SyncUpdater::ForgetWalksForTest();
    ConvergeTest::SetUp();
  }
  void TearDown() override {
    SyncUpdater::ForgetWalksForTest();
    ConvergeTest::TearDown();
  }
  void Trio() {
    Pair();
    c_ = AddLocalTree(kC, sync_, "c");
    rc_ = roots_[c_];
  }
  void Sync(int32_t local, int32_t remote) {
    // A pass may end short (a folder still holding what moves out of it
    // in the same pass): the next round goes on.
    SyncOnce(local, remote);
  }
  void RoundOfThree() {
    for (int32_t t : {a_, b_, c_}) ASSERT_EQ(0, Refresh(t));
    for (auto p : std::vector<std::pair<int32_t, int32_t>>{
             {a_, b_}, {b_, a_}, {a_, c_}, {c_, a_}, {b_, c_}, {c_, b_}}) {
      Sync(p.first, p.second);
    }
  }
  int32_t c_ = -1;
  std::string rc_;
};

TEST_P(EditsBeforeAFolderMove, BothEditsAreKept) {
  const EditBeforeMoveCase& k = GetParam();
  Trio();
  const std::string f = "/deep3/data/d.md";
  ASSERT_EQ(0, OsCreateDirectory(ra_ + "/deep3/data", false));
  WriteFile(ra_ + f, "first bytes, made by a");
  for (const char* n : {"s1", "s2", "s3", "s4"}) {
    WriteFile(ra_ + "/deep3/data/" + n + ".md", std::string("sibling ") + n);
  }
  for (int i = 0; i < 2; ++i) RoundOfThree();
  ASSERT_EQ("first bytes, made by a", ReadFile(rc_ + f));

  // b truncates the file; a receives it.
  WriteFile(rb_ + f, "");
  ASSERT_EQ(0, Refresh(b_));
  Sync(a_, b_);
  ASSERT_EQ("", ReadFile(ra_ + f));
  if (k.editor_saw_truncate) {
    Sync(c_, b_);
    ASSERT_EQ("", ReadFile(rc_ + f));
  }
  // c and a edit it, neither seeing the other's edit.
  WriteFile(rc_ + f, "edited on c");
  ASSERT_EQ(0, Refresh(c_));
  WriteFile(ra_ + f, "edited on a");
  if (!k.one_scan) {
    ASSERT_EQ(0, Refresh(a_));
  }
  // a moves the folder.
  ASSERT_EQ(0, OsCreateDirectory(ra_ + "/report/deep3", false));
  ASSERT_EQ(0, rename((ra_ + "/deep3").c_str(), (ra_ + "/report/deep3/deep3").c_str()));
  ASSERT_EQ(0, Refresh(a_));
  if (k.c_syncs_with_b_first) {
    Sync(b_, a_);
    Sync(c_, b_);
  }
  Sync(c_, a_);
  for (int i = 0; i < 4; ++i) RoundOfThree();

  for (const std::string& root : {ra_, rb_, rc_}) {
    SCOPED_TRACE(root);
    std::vector<std::string> versions;
    for (auto& e : Snapshot(root)) {
      if (e.first.find("/d.") != std::string::npos) versions.push_back(e.second);
    }
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ((std::vector<std::string>{"edited on a", "edited on c"}), versions);
  }
  EXPECT_EQ(Snapshot(ra_), Snapshot(rb_));
  EXPECT_EQ(Snapshot(ra_), Snapshot(rc_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditsBeforeAFolderMove,
    ::testing::Values(EditBeforeMoveCase{"FromTheOlderBytes", false, false, false},
                      EditBeforeMoveCase{"FromTheTruncateOneScan", true, true, false},
                      EditBeforeMoveCase{"FromTheOlderBytesThroughB", false, false, true},
                      EditBeforeMoveCase{"FromTheTruncateThroughB", true, false, true}),
    [](const ::testing::TestParamInfo<EditBeforeMoveCase>& info) { return info.param.name; });

// The counters the sync gives rows of this tree as changes of its own (a
// conflict copy it makes, a folder it keeps against the other device's
// removal) stand above every counter the tree gave before, as a scan's
// change does: a peer may hold a version at that path that carries a
// counter of this tree from another path's history, and the copy or the
// folder must not look older than it.
TEST_F(ConvergeTest, WhatTheSyncChangesHereStandsAboveEveryCounterOfTheTree) {
  Pair();
  WriteFile(ra_ + "/c.txt", "base");
  ASSERT_EQ(0, OsCreateDirectory(ra_ + "/dir", false));
  Round();
  auto counters = [&]() {
    std::map<std::string, int32_t> out;
    const char* cols[] = {"path", "local_vclock"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(TreeFileUri(kA), cols, 2, nullptr, nullptr);
    while (c->MoveToNext()) out[c->GetString(0)] = c->GetInt(1);
    return out;
  };
  auto highest = [&]() {
    int32_t h = 0;
    for (const auto& row : counters()) h = std::max(h, row.second);
    return h;
  };
  // a edits another file again and again: its counter there runs ahead.
  for (int i = 0; i < 6; ++i) {
    WriteFile(ra_ + "/hot.txt", "edit " + std::to_string(i));
    ASSERT_EQ(0, Refresh(a_));
  }
  WriteFile(ra_ + "/c.txt", "edited in a");
  WriteFile(rb_ + "/c.txt", "edited in b, differently");
  ASSERT_EQ(0, rmdir((rb_ + "/dir").c_str()));
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  // Written after the scan: a keeps the folder against b's removal.
  WriteFile(ra_ + "/dir/late.txt", "not scanned yet");
  const int32_t before = highest();
  ASSERT_LE(6, before);
  ASSERT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));

  std::map<std::string, int32_t> after = counters();
  int copies = 0;
  for (const auto& row : after) {
    if (row.first.compare(0, 3, "/c.") != 0 || row.first == "/c.txt") continue;
    ++copies;
    EXPECT_LT(before, row.second) << row.first;
  }
  EXPECT_EQ(1, copies);
  EXPECT_TRUE(Exists(ra_ + "/dir/late.txt"));
  EXPECT_LT(before, after["/dir"]);
}

TEST_F(ConvergeTest, ARenameOntoAFileTheUserJustMadeKeepsBoth) {
  Pair();
  WriteFile(ra_ + "/x.bin", "moved content");
  Round();
  ASSERT_EQ(0, rename((ra_ + "/x.bin").c_str(), (ra_ + "/y.bin").c_str()));
  ASSERT_EQ(0, Refresh(a_));
  WriteFile(rb_ + "/y.bin", "made by b's user, not yet scanned");
  // The move cannot be made: the old file is removed as decided (its content
  // lives on at the new path in a), the user's file stays.
  EXPECT_EQ(ERR_SUCCESS, SyncOnce(b_, a_));
  EXPECT_FALSE(Exists(rb_ + "/x.bin"));
  EXPECT_EQ("made by b's user, not yet scanned", ReadFile(rb_ + "/y.bin"));
  Round();
  Round();
  ExpectSame();
  EXPECT_FALSE(Exists(ra_ + "/x.bin"));
  std::vector<std::string> versions;
  for (auto& e : Snapshot(ra_)) versions.push_back(e.second);
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ((std::vector<std::string>{"made by b's user, not yet scanned", "moved content"}),
            versions);
}

TEST_F(ConvergeTest, AFileEditedDuringTheTransferIsSyncedNextTime) {
  Pair();
  WriteFile(rb_ + "/f.txt", "as scanned");
  ASSERT_EQ(0, Refresh(b_));
  // Changed after b's rows were read: the data that arrives no longer has
  // the announced content and is not applied.
  WriteFile(rb_ + "/f.txt", "changed before it was sent");
  ASSERT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
  EXPECT_FALSE(Exists(ra_ + "/f.txt"));
  Round();
  ExpectSame();
  EXPECT_EQ("changed before it was sent", ReadFile(ra_ + "/f.txt"));
}

// A local edit that kept the file's length and put its time back (cp -p,
// touch -r), made after the last scan, just as the other device's edit of
// the same file arrives, pulled or pushed: the edit is not overwritten, and
// once it is read the two versions end as a conflict on both sides.
TEST_F(ConvergeTest, AnEditWithItsTimePutBackIsNeverOverwritten) {
  Pair();
  for (const bool pulled : {true, false}) {
    SCOPED_TRACE(pulled ? "pulled" : "pushed");
    const std::string name = pulled ? "/pulled.txt" : "/pushed.txt";
    const std::string mine = ra_ + name;
    WriteFile(mine, "first version");
    ASSERT_EQ(0, OsSetMtime(mine, 1600000000000));
    Round();
    ExpectSame();
    WriteFile(rb_ + name, "b's edit, longer than that");
    ASSERT_EQ(0, Refresh(b_));
    struct stat before;
    struct stat after;
    ASSERT_EQ(0, stat(mine.c_str(), &before));
    do {
      WriteFile(mine, "FIRST VERSION");
      ASSERT_EQ(0, OsSetMtime(mine, 1600000000000));
      ASSERT_EQ(0, stat(mine.c_str(), &after));
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec && usleep(1000) == 0);
    ASSERT_EQ(before.st_size, after.st_size);
    // a pulls b's edit, or b pushes it to a, before a's scan reads a's own.
    EXPECT_EQ(ERR_SUCCESS, pulled ? SyncOnce(a_, b_) : SyncOnce(b_, a_));
    EXPECT_EQ("FIRST VERSION", ReadFile(mine));
    Round();
    Round();
    ExpectSame();
    std::vector<std::string> versions;
    for (auto& e : Snapshot(ra_)) {
      if (e.first.compare(0, name.size() - 4, name.substr(0, name.size() - 4)) == 0) {
        versions.push_back(e.second);
      }
    }
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ((std::vector<std::string>{"FIRST VERSION", "b's edit, longer than that"}), versions);
  }
}

TEST_F(ConvergeTest, AReadOnlySyncOnlyPulls) {
  Pair(1);
  WriteFile(ra_ + "/from_a.txt", "a");
  WriteFile(rb_ + "/from_b.txt", "b");
  Round();
  ExpectSame();
  EXPECT_EQ(0, responder_.requests.load());  // never asked to push anything
  EXPECT_EQ("a", ReadFile(rb_ + "/from_a.txt"));
  EXPECT_EQ("b", ReadFile(ra_ + "/from_b.txt"));
}

TEST_F(ConvergeTest, AWriteOnlySyncOnlyPushes) {
  Pair(2);
  RecordPushes();
  WriteFile(ra_ + "/from_a.txt", "a");
  WriteFile(rb_ + "/from_b.txt", "b");
  ASSERT_EQ(0, Refresh(a_));
  ASSERT_EQ(0, Refresh(b_));
  EXPECT_EQ(ERR_SUCCESS, SyncOnce(a_, b_));
  std::vector<Pushed> pushes = WaitPushes(1);
  ASSERT_EQ(1u, pushes.size());
  EXPECT_EQ((std::vector<std::string>{"/.yaltor.meta", "/from_a.txt"}), pushes[0].names);
  EXPECT_EQ(1, responder_.requests.load());
  // Nothing comes in: b's file is not pulled.
  EXPECT_FALSE(Exists(ra_ + "/from_b.txt"));
}


// A folder removed on one device (b) while the other (a) made empty folders
// in it: what b never saw is not b's to delete. The new folders stay, the
// folder above them too, and b takes them back; a folder b had seen there
// goes with its removal, and with nothing new in it, the whole folder goes.
// A folder b had seen that holds a link on a (no row describes it, so it is
// never a's to delete) stays too, with every folder above it, and b takes
// the folders back. Whichever device syncs first, with walks of every row
// or only of what changed, both trees end alike and no round has anything
// left to do (a removal tried in every round for a folder that is never
// emptied is a loop).
struct EmptyFolderCase {
  const char* name;
  bool made_here;       // a made /p/new/deeper after b removed /p
  bool link_in_old;     // a put a link in /p/old before b removed /p
  bool remover_first;   // b's sync runs first in every round
  bool incremental;     // walks read only what changed since the last one
};

void PrintTo(const EmptyFolderCase& c, std::ostream* os) { *os << c.name; }

class EmptyFoldersBelowARemoval : public ConvergeTest,
                                  public ::testing::WithParamInterface<EmptyFolderCase> {
 protected:
  void TearDown() override {
    SyncUpdater::ForgetWalksForTest();
    ConvergeTest::TearDown();
  }
  // One sync of the pair; the pair's unsynced count of the walk.
  int32_t Sync(int32_t local, int32_t remote, bool run) {
    SyncUpdater updater(local, remote);
    EXPECT_TRUE(updater.Initialize());
    updater.set_incremental(GetParam().incremental);
    updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
    if (run) updater.task()->Run();
    return updater.counts().files_unsynced;
  }
  void SyncRound() {
    ASSERT_EQ(0, Refresh(a_));
    ASSERT_EQ(0, Refresh(b_));
    if (GetParam().remover_first) Sync(b_, a_, true);
    Sync(a_, b_, true);
    if (!GetParam().remover_first) Sync(b_, a_, true);
  }
  // Nothing left to do either way after a fresh read of both trees.
  void ExpectQuiet() {
    ASSERT_EQ(0, Refresh(a_));
    ASSERT_EQ(0, Refresh(b_));
    EXPECT_EQ(0, Sync(a_, b_, false));
    EXPECT_EQ(0, Sync(b_, a_, false));
  }
  static std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof(target));
    return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
};

TEST_P(EmptyFoldersBelowARemoval, EndAlikeAndQuiet) {
  const EmptyFolderCase& c = GetParam();
  SyncUpdater::ForgetWalksForTest();
  Pair();
  WriteFile(ra_ + "/keep.txt", "keeps the root from looking like an empty mount point");
  ASSERT_EQ(0, OsCreateDirectory(ra_ + "/p/old", false));
  for (int i = 0; i < 2; ++i) SyncRound();
  ASSERT_TRUE(Exists(rb_ + "/p/old"));
  const std::string outside = dir_ + "/outside";
  if (c.link_in_old) {
    ASSERT_EQ(0, OsCreateDirectory(outside, false));
    ASSERT_EQ(0, symlink(outside.c_str(), (ra_ + "/p/old/ln").c_str()));
    SyncRound();
  }

  ASSERT_EQ(0, OsDeleteDirectories(rb_ + "/p", true));
  if (c.made_here) {
    ASSERT_EQ(0, OsCreateDirectory(ra_ + "/p/new/deeper", false));
  }
  for (int i = 0; i < 4; ++i) SyncRound();

  auto a = Snapshot(ra_);
  a.erase("/p/old/ln");
  a.erase("/p/old/ln/");
  EXPECT_EQ(a, Snapshot(rb_));
  EXPECT_EQ(c.made_here || c.link_in_old, a.count("/p/") == 1);
  EXPECT_EQ(c.made_here, a.count("/p/new/deeper/") == 1);
  EXPECT_EQ(c.link_in_old, a.count("/p/old/") == 1);
  if (c.link_in_old) {
    EXPECT_EQ(outside, LinkTarget(ra_ + "/p/old/ln"));
  }
  ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyFoldersBelowARemoval,
    ::testing::Values(EmptyFolderCase{"MadeHereKeeperFirst", true, false, false, false},
                      EmptyFolderCase{"MadeHereRemoverFirst", true, false, true, false},
                      EmptyFolderCase{"MadeHereKeeperFirstIncremental", true, false, false, true},
                      EmptyFolderCase{"MadeHereRemoverFirstIncremental", true, false, true, true},
                      EmptyFolderCase{"SeenByTheRemover", false, false, false, true},
                      EmptyFolderCase{"SeenByTheRemoverRemoverFirst", false, false, true, true},
                      EmptyFolderCase{"LinkInASeenFolder", false, true, false, false},
                      EmptyFolderCase{"LinkInASeenFolderRemoverFirst", false, true, true, false},
                      EmptyFolderCase{"LinkInASeenFolderIncremental", false, true, false, true},
                      EmptyFolderCase{"LinkInASeenFolderRemoverFirstIncremental", false, true, true,
                                      true}),
    [](const ::testing::TestParamInfo<EmptyFolderCase>& info) { return info.param.name; });

// b renames /r to /s while a replaces /r/x/y, a folder both had, by a link:
// a cannot move /r/x under the new name (a link inside it would be left
// behind), so it keeps /r/x where it is, with /r above it, and b takes them
// back; the file b moved with the rename stays moved. Every round of the
// kind that looped in storms (the move tried again and again, the folder
// kept and its counter raised each time) is gone: nothing is left to do.
class RenamedFolderWithALink : public EmptyFoldersBelowARemoval {};

TEST_P(RenamedFolderWithALink, EndsAlikeAndQuiet) {
  SyncUpdater::ForgetWalksForTest();
  Pair();
  WriteFile(ra_ + "/keep.txt", "keeps the root from looking like an empty mount point");
  ASSERT_EQ(0, OsCreateDirectory(ra_ + "/r/x/y", false));
  WriteFile(ra_ + "/r/f.txt", "moves with the rename");
  for (int i = 0; i < 2; ++i) SyncRound();
  ASSERT_TRUE(Exists(rb_ + "/r/x/y"));

  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, OsCreateDirectory(outside, false));
  ASSERT_EQ(0, rmdir((ra_ + "/r/x/y").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (ra_ + "/r/x/y").c_str()));
  ASSERT_EQ(0, rename((rb_ + "/r").c_str(), (rb_ + "/s").c_str()));
  for (int i = 0; i < 5; ++i) SyncRound();

  auto a = Snapshot(ra_);
  a.erase("/r/x/y");
  a.erase("/r/x/y/");
  EXPECT_EQ(a, Snapshot(rb_));
  EXPECT_EQ("moves with the rename", ReadFile(rb_ + "/s/f.txt"));
  EXPECT_EQ(1u, a.count("/r/x/"));
  EXPECT_EQ(outside, LinkTarget(ra_ + "/r/x/y"));
  ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenamedFolderWithALink,
    ::testing::Values(EmptyFolderCase{"KeeperFirst", false, true, false, false},
                      EmptyFolderCase{"RenamerFirst", false, true, true, false},
                      EmptyFolderCase{"KeeperFirstIncremental", false, true, false, true},
                      EmptyFolderCase{"RenamerFirstIncremental", false, true, true, true}),
    [](const ::testing::TestParamInfo<EmptyFolderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace yt
