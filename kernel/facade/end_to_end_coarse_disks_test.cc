// Kernels in separate processes, one or both of whose folders lie on the
// tests' FUSE file system made to look like a memory card's: stamps of two
// seconds, modes that cannot be changed, one mode shown for everything.
// What such a folder receives is never sent back as a change of its own,
// and its modes never travel as changes; an edit made there still does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/runtime/test_support.h"
#include "kernel/sync/test_fs/test_mount.h"

namespace yt {
namespace kernel_test {
namespace {

struct CoarseCase {
  const char* name;
  std::vector<std::string> a_options;  // none: an ordinary folder
  std::vector<std::string> b_options;
};
void PrintTo(const CoarseCase& c, std::ostream* os) { *os << c.name; }

class CoarseDisks : public EndToEnd, public ::testing::WithParamInterface<CoarseCase> {
 protected:
  void TearDown() override {
    for (auto& d : devices_) {
      if (d->host) d->host->Kill();
    }
    mounts_.clear();
    EndToEnd::TearDown();
  }

  // A device whose folder is shown through the test file system with
  // options (an ordinary folder when there are none); "" or why it cannot be.
  std::string AddOn(const std::string& name, const std::vector<std::string>& options,
                    Device** out) {
    Device& d = Add(name, kAccount, 0, 0);
    *out = &d;
    if (options.empty()) return "";
    const std::string backing = dir_ + "/" + name + "-backing";
    if (mkdir(backing.c_str(), 0700) != 0) return "cannot make " + backing;
    mounts_.emplace_back(new test_fs::TestMount);
    return mounts_.back()->Mount(backing, d.root, options);
  }

  // A file with a time in the middle of an odd second, as most disks keep
  // and a memory card cannot, and the mode given where the disk keeps one.
  static void PutFile(const std::string& path, const std::string& bytes, mode_t mode) {
    Write(path, bytes);
    (void)chmod(path.c_str(), mode);
    const struct timespec times[2] = {{1700000001, 500000000}, {1700000001, 500000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  }
  static int Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  // Asks d for a sync of the pair and waits until one more run has ended.
  void SyncRound(Device& d) {
    const int ended = LogCount(d, "End Sync(");
    ASSERT_EQ("ok", d.Ask("sync-once " + std::to_string(d.sync)));
    EXPECT_TRUE(WaitUntil([&] { return LogCount(d, "End Sync(") > ended; }))
        << d.name << " never ended a sync";
  }
  // Waits until d's tree has nothing left to index or send.
  void Settled(Device& d) {
    std::string status;
    EXPECT_TRUE(WaitUntil([&] {
      status = d.Ask("tree-status " + std::to_string(d.tree));
      return status == "ok 0 0 0 0";
    })) << d.name << ": " << status;
  }

  std::vector<std::unique_ptr<test_fs::TestMount>> mounts_;
};

// A's folder holds a private folder and files of their own modes, with
// times between two seconds. B receives them, syncs again and again, and
// neither sends anything back: A pulls nothing, B updates no row, and A's
// modes stay as A's user set them, also once B has started again. An edit
// made on B then reaches A with its bytes but without B's mode, and an edit
// made on A after it lands on B.
TEST_P(CoarseDisks, WhatACardReceivesNeverComesBackAndItsModesNeverTravel) {
  const CoarseCase& c = GetParam();
  Device* pa = nullptr;
  Device* pb = nullptr;
  std::string why = AddOn("a", c.a_options, &pa);
  if (!why.empty()) GTEST_SKIP() << why;
  why = AddOn("b", c.b_options, &pb);
  if (!why.empty()) GTEST_SKIP() << why;
  Device& a = *pa;
  Device& b = *pb;
  Start(&a);
  Start(&b);
  ASSERT_EQ(0, mkdir((a.root + "/private").c_str(), 0700));
  (void)chmod((a.root + "/private").c_str(), 0700);
  PutFile(a.root + "/shared.txt", "read by all", 0644);
  PutFile(a.root + "/private/own.txt", "read by one", 0600);
  const int private_mode = Mode(a.root + "/private");
  const int shared_mode = Mode(a.root + "/shared.txt");
  const int own_mode = Mode(a.root + "/private/own.txt");
  ShareFolder(a, b);
  Snapshot want = {{"/private", "/"},
                   {"/shared.txt", "read by all"},
                   {"/private/own.txt", "read by one"}};
  ExpectEverywhere(want, {&b});
  Settled(b);
  for (int round = 0; round < 3; ++round) {
    SyncRound(b);
    SyncRound(a);
  }
  Settled(b);
  Settled(a);
  EXPECT_EQ(0, LogCount(b, "Update File(")) << "b took what it received for its own change";
  EXPECT_EQ(0, LogCount(a, "SYNC_FILE_TASK_MODE_PULL")) << "a got its own files back";
  EXPECT_EQ(private_mode, Mode(a.root + "/private"));
  EXPECT_EQ(shared_mode, Mode(a.root + "/shared.txt"));
  EXPECT_EQ(own_mode, Mode(a.root + "/private/own.txt"));
  EXPECT_EQ(want, Take(a.root)) << Describe(Take(a.root));

  // B starts again and reads its folder anew, knowing nothing of its disk
  // but what the disk shows: still nothing is a change.
  b.host->Kill();
  Start(&b);
  Settled(b);
  SyncRound(b);
  SyncRound(a);
  Settled(b);
  EXPECT_EQ(0, LogCount(b, "Update File(")) << "b took its disk's times or modes for changes";
  EXPECT_EQ(0, LogCount(a, "SYNC_FILE_TASK_MODE_PULL")) << "a got its own files back";
  EXPECT_EQ(private_mode, Mode(a.root + "/private"));
  EXPECT_EQ(shared_mode, Mode(a.root + "/shared.txt"));

  // An edit on B: its bytes reach A, B's mode does not.
  want["/shared.txt"] = "edited on b";
  Write(b.root + "/shared.txt", "edited on b");
  ExpectEverywhere(want, {&a});
  EXPECT_EQ(shared_mode, Mode(a.root + "/shared.txt"));
  EXPECT_EQ(private_mode, Mode(a.root + "/private"));
  // An edit on A after it lands on B.
  want["/private/own.txt"] = "edited on a, longer";
  PutFile(a.root + "/private/own.txt", "edited on a, longer", 0600);
  ExpectEverywhere(want, {&b});
  EXPECT_EQ(own_mode, Mode(a.root + "/private/own.txt"));
  EXPECT_EQ(private_mode, Mode(a.root + "/private"));

  // A folder and a file made on B reach A with B's modes where B's disk
  // keeps them, and with the usual modes of new entries where it shows one
  // of its own for everything.
  const auto keeps_modes = [](const std::vector<std::string>& options) {
    for (const std::string& o : options) {
      if (o.rfind("--chmod-errno=", 0) == 0) return false;
    }
    return true;
  };
  const bool b_keeps_modes = keeps_modes(c.b_options);
  ASSERT_EQ(0, mkdir((b.root + "/made-on-b").c_str(), 0750));
  (void)chmod((b.root + "/made-on-b").c_str(), 0750);
  PutFile(b.root + "/made-on-b/new.txt", "new on b", 0640);
  want["/made-on-b"] = "/";
  want["/made-on-b/new.txt"] = "new on b";
  ExpectEverywhere(want, {&a});
  if (!keeps_modes(c.a_options)) return;  // A shows one mode of its own
  EXPECT_EQ(b_keeps_modes ? 0750 : 0755, Mode(a.root + "/made-on-b"));
  EXPECT_EQ(b_keeps_modes ? 0640 : 0644, Mode(a.root + "/made-on-b/new.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Disks, CoarseDisks,
    ::testing::Values(
        CoarseCase{"TwoSecondStamps", {}, {"--two-seconds"}},
        CoarseCase{"TwoSecondStampsNoModes", {}, {"--two-seconds", "--chmod-errno=1"}},
        CoarseCase{"OneModeShown", {}, {"--chmod-errno=1", "--fixed-mode=0755"}},
        CoarseCase{"MemoryCard", {}, {"--two-seconds", "--chmod-errno=1", "--fixed-mode=0700"}},
        CoarseCase{"TwoCardsOfOtherModes",
                   {"--two-seconds", "--chmod-errno=1", "--fixed-mode=0700"},
                   {"--two-seconds", "--chmod-errno=1", "--fixed-mode=0755"}}),
    [](const ::testing::TestParamInfo<CoarseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kernel_test
}  // namespace yt
