// Single files fetched from and sent to another device outside a sync, with
// kernels in separate processes on 127.0.0.1: A holds a sync folder; B, a
// device of the same account, knows the sync but has no folder of it, and
// downloads A's files and uploads its own into A's folder, polling each run
// as the desktop does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Bytes that differ from one position to the next, so a shifted or mixed-up
// part shows.
std::string Pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// One polled state of a run: "status total left speed error".
struct RunState {
  int32_t status = 0;
  int64_t total = 0, left = 0, speed = 0;
  int32_t error = 0;
};

class UpDownRuns : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    Device& a = Launch("a");
    Device& b = Launch("b");
    a_ = &a;
    b_ = &b;
    root_ = a.root;
    ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0700));
    Write(root_ + "/docs/small.txt", "small file");
    big_ = Pattern(3 * 1024 * 1024 + 17, 'b');
    Write(root_ + "/docs/big.bin", big_);
    ASSERT_EQ(0, chmod((root_ + "/docs/big.bin").c_str(), 0755));
    // B learns A, the sync and A's tree, and keeps no folder of the sync.
    ShareFolder(a, b, false);
    tree_uuid_ = a.TreeUuid();
    ASSERT_FALSE(tree_uuid_.empty());
    WaitIndexed("/docs/big.bin", true);
    std::string trees;
    ASSERT_TRUE(WaitUntil([&] {
      trees = b.Ask("trees " + std::to_string(b.sync));
      return trees.find(tree_uuid_) != std::string::npos;
    })) << trees;
    b_sync_ = b.sync;
  }

  // Until A's index has (or no longer has) a live row for path.
  void WaitIndexed(const std::string& path, bool present) {
    std::string files;
    ASSERT_TRUE(WaitUntil([&] {
      files = a_->Ask("files " + tree_uuid_);
      return (files.find(" " + path + ":") != std::string::npos) == present;
    })) << files;
  }

  // "download"/"upload" on B; the run's task id.
  int32_t Start(const std::string& command) {
    std::istringstream in(b_->Ask(command));
    std::string ok;
    int32_t task = -1;
    in >> ok >> task;
    EXPECT_EQ("ok", ok) << command;
    if (ok == "ok" && command.compare(0, 8, "download") == 0) in >> last_target_;
    return task;
  }

  bool Poll(const std::string& kind, int32_t task, RunState* st) {
    std::istringstream in(b_->Ask(kind + "-status " + std::to_string(task)));
    std::string ok;
    in >> ok >> st->status >> st->total >> st->left >> st->speed >> st->error;
    return ok == "ok";
  }

  // Polls once a short while until the run ends, as the desktop does, and
  // checks every state seen on the way: the status never goes back and the
  // bytes left never grow.
  RunState Finish(const std::string& kind, int32_t task) {
    RunState st, last;
    EXPECT_TRUE(WaitUntil(
        [&] {
          if (!Poll(kind, task, &st)) return true;
          EXPECT_GE(st.status, last.status);
          if (st.status == 2) {
            EXPECT_LE(st.left, st.total);
            EXPECT_GE(st.speed, 0);
            if (last.status == 2) {
              EXPECT_LE(st.left, last.left);
            }
          }
          last = st;
          return st.status >= 3;
        },
        std::chrono::seconds(120)))
        << kind << " " << task << " never ended";
    EXPECT_EQ("ok", b_->Ask(kind + "-stop " + std::to_string(task)));
    RunState gone;
    EXPECT_FALSE(Poll(kind, task, &gone)) << "a stopped run still answers";
    return st;
  }

  std::string root_;
  std::string big_;
  std::string tree_uuid_;
  std::string last_target_;
  int32_t b_sync_ = -1;
  Device* a_ = nullptr;
  Device* b_ = nullptr;
};

// A download into the cache, one into a chosen path and an upload, each
// polled to its end; the files arrive whole, without execute bits, and the
// cache copy is found again without a transfer.
TEST_F(UpDownRuns, DownloadAndUploadRunToTheEnd) {
  std::string sync = std::to_string(b_sync_);
  int32_t task = Start("download " + sync + " /docs/big.bin");
  RunState st = Finish("download", task);
  ASSERT_EQ(3, st.status) << "error " << st.error;
  EXPECT_EQ(static_cast<int64_t>(big_.size()), st.total);
  EXPECT_EQ(0, st.left);
  EXPECT_EQ(0, st.speed);
  EXPECT_NE(std::string::npos, last_target_.find(b_->home + "/Cache/")) << last_target_;
  EXPECT_TRUE(Read(last_target_) == big_);
  struct stat info;
  ASSERT_EQ(0, stat(last_target_.c_str(), &info));
  EXPECT_EQ(0u, info.st_mode & 0111) << "a downloaded file got execute bits";
  struct stat source;
  ASSERT_EQ(0, stat((root_ + "/docs/big.bin").c_str(), &source));
  EXPECT_EQ(source.st_mtim.tv_sec, info.st_mtim.tv_sec);

  // The same file again: found in the cache, nothing moves.
  task = Start("download " + sync + " /docs/big.bin");
  st = Finish("download", task);
  EXPECT_EQ(3, st.status);
  EXPECT_EQ(0, st.total) << "a cached file was fetched again";

  std::string chosen = dir_ + "/b-picked/small-copy.txt";
  task = Start("download " + sync + " /docs/small.txt " + chosen);
  EXPECT_EQ(3, Finish("download", task).status);
  EXPECT_EQ("small file", Read(chosen));
  EXPECT_EQ(std::vector<std::string>{"small-copy.txt"}, Names(dir_ + "/b-picked"));

  std::string local = dir_ + "/b-note.txt";
  Write(local, "sent from b");
  task = Start("upload " + sync + " /docs/from-b.txt " + local);
  st = Finish("upload", task);
  EXPECT_EQ(3, st.status) << "error " << st.error;
  EXPECT_EQ(11, st.total);
  EXPECT_TRUE(WaitUntil([&] { return Read(root_ + "/docs/from-b.txt") == "sent from b"; }));
}

// Runs that fail: each ends with its error code and leaves nothing behind at
// the target.
TEST_F(UpDownRuns, FailedRunsReportTheirErrorAndLeaveNoFile) {
  std::string sync = std::to_string(b_sync_);
  std::string picked = dir_ + "/b-picked";
  ASSERT_EQ(0, mkdir(picked.c_str(), 0700));
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string command;
    int32_t error;
    std::function<void()> undo;
  };
  std::vector<Case> cases = {
      {"source vanished",
       [&] {
         ASSERT_EQ(0, unlink((root_ + "/docs/small.txt").c_str()));
         WaitIndexed("/docs/small.txt", false);
       },
       "download " + sync + " /docs/small.txt " + picked + "/small.txt", 18, [] {}},
      {"checksum mismatch",
       [&] {
         // Other bytes of the same length and modification time take the
         // file's place at once: A's index keeps the old SHA-1 while the
         // disk serves the new bytes.
         std::string path = root_ + "/docs/big.bin";
         std::string other = dir_ + "/other.bin";
         struct stat st;
         ASSERT_EQ(0, stat(path.c_str(), &st));
         Write(other, Pattern(big_.size(), 'x'));
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(0, utimensat(AT_FDCWD, other.c_str(), times, 0));
         ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
       },
       "download " + sync + " /docs/big.bin " + picked + "/big.bin", 22,
       [&] {
         Write(root_ + "/docs/big.bin", big_);
       }},
      {"target exists", [&] { Write(dir_ + "/b-other.bin", "other bytes"); },
       "upload " + sync + " /docs/big.bin " + dir_ + "/b-other.bin", 70, [] {}},
      {"disk full", [&] { ASSERT_EQ("ok", b_->Ask("file-size-limit 2097152")); },
       "download " + sync + " /docs/big.bin " + picked + "/full.bin", 22,
       [&] { ASSERT_EQ("ok", b_->Ask("file-size-limit -1")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    int32_t task = Start(c.command);
    RunState st = Finish(c.command.substr(0, c.command.find(' ')), task);
    EXPECT_EQ(4, st.status);
    EXPECT_EQ(c.error, st.error);
    c.undo();
    EXPECT_TRUE(Names(picked).empty()) << Names(picked).front();
  }
  // A's file was not replaced by the refused upload.
  EXPECT_TRUE(Read(root_ + "/docs/big.bin") == big_);
}

// A run whose only source does not answer is stopped while it looks for
// one: it ends within the current wait slice, well before the round's 5 s.
// A run whose transfer has begun reports a speed, which falls to 0 when its
// source falls silent; stopped then, it leaves no part file.
TEST_F(UpDownRuns, StopEndsARunWhileItLooksAndWhileItTransfers) {
  ASSERT_EQ(0, kill(a_->host->pid(), SIGSTOP));
  int32_t task = Start("download " + std::to_string(b_sync_) + " /docs/small.txt");
  RunState st;
  ASSERT_TRUE(Poll("download", task, &st));
  EXPECT_EQ(1, st.status);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ("ok", b_->Ask("download-stop " + std::to_string(task)));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  EXPECT_FALSE(Poll("download", task, &st));
  ASSERT_EQ(0, kill(a_->host->pid(), SIGCONT));

  // Stopped while its transfer runs: the task is cancelled and the part
  // file it wrote goes. (On a machine quick enough to finish first, the run
  // is simply done.)
  std::string huge = Pattern(48 * 1024 * 1024, 'h');
  Write(root_ + "/docs/huge.bin", huge);
  WaitIndexed("/docs/huge.bin", true);
  std::string picked = dir_ + "/b-picked";
  task = Start("download " + std::to_string(b_sync_) + " /docs/huge.bin " + picked + "/huge.bin");
  // Bytes flow and a speed is seen...
  ASSERT_TRUE(WaitUntil([&] {
    return Poll("download", task, &st) &&
           (st.status >= 3 || (st.status == 2 && st.left < st.total && st.speed > 0));
  }));
  ASSERT_EQ(0, kill(a_->host->pid(), SIGSTOP));
  ASSERT_TRUE(Poll("download", task, &st));
  if (st.status == 2) {
    // ...until the source falls silent: the sampled speed drops to 0 (or
    // the bytes already under way were the last, and the run is done).
    EXPECT_TRUE(WaitUntil([&] {
      return Poll("download", task, &st) && (st.speed == 0 || st.status >= 3);
    }));
  }
  if (st.status == 2) {
    EXPECT_EQ("ok", b_->Ask("download-stop " + std::to_string(task)));
    EXPECT_TRUE(Names(picked).empty()) << Names(picked).front();
  }
  ASSERT_EQ(0, kill(a_->host->pid(), SIGCONT));
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
