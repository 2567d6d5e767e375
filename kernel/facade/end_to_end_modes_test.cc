// Kernels in separate processes, run with an ordinary user's rights (as
// root every folder could be written): folders a user keeps read-only on
// the receiving device still take the changes made on the other device.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/runtime/test_support.h"

namespace yt {
namespace kernel_test {
namespace {

constexpr uid_t kOrdinaryUser = 65534;

class EndToEndModes : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (geteuid() != 0) return;
    // The hosts and every disk step of the test run as the ordinary user,
    // from a copy of the host where the build lies out of that user's reach.
    if (HostProcess::ProgramFor(kOrdinaryUser).empty()) {
      GTEST_SKIP() << "the user " << kOrdinaryUser << " may run neither "
                   << HostProcess::program() << " nor a copy of it under /tmp";
    }
    ASSERT_EQ(0, chown(dir_.c_str(), kOrdinaryUser, kOrdinaryUser));
  }
  Device& LaunchOrdinary(const std::string& name) {
    Device& d = Add(name, kAccount, 0, 0);
    if (geteuid() == 0) {
      d.user = kOrdinaryUser;
      EXPECT_EQ(0, chown(d.root.c_str(), kOrdinaryUser, kOrdinaryUser));
    }
    Start(&d);
    return d;
  }
  // Runs the disk steps as the ordinary user; a failed step names itself.
  void AsUser(const std::function<int()>& steps) { ASSERT_EQ(0, test::AsOrdinaryUser(steps)); }
  static int Put(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (f == nullptr) return 1;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok ? 0 : 1;
  }
  static int Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
};

// A folder at 0555 on the receiver: a new file, an edit, a delete and a
// rename made on the sender all land in it, the folder keeps its mode, and
// the renamed-away name never comes back on the sender.
TEST_F(EndToEndModes, ReadOnlyFolderOnTheReceiverTakesEveryChange) {
  Device& a = LaunchOrdinary("a");
  Device& b = LaunchOrdinary("b");
  ShareFolder(a, b);
  const std::string ra = a.root + "/ro", rb = b.root + "/ro";
  AsUser([&] {
    if (mkdir(ra.c_str(), 0755) != 0) return 1;
    return Put(ra + "/edit.txt", "first") + Put(ra + "/gone.txt", "bye") +
           Put(ra + "/old.txt", "moving");
  });
  ExpectEverywhere({{"/ro", "/"},
                    {"/ro/edit.txt", "first"},
                    {"/ro/gone.txt", "bye"},
                    {"/ro/old.txt", "moving"}},
                   {&a, &b});
  AsUser([&] { return chmod(rb.c_str(), 0555); });

  AsUser([&] {
    if (Put(ra + "/new.txt", "new here") != 0) return 1;
    if (Put(ra + "/edit.txt", "second, longer") != 0) return 2;
    if (unlink((ra + "/gone.txt").c_str()) != 0) return 3;
    return rename((ra + "/old.txt").c_str(), (ra + "/renamed.txt").c_str()) == 0 ? 0 : 4;
  });
  const Snapshot want = {{"/ro", "/"},
                         {"/ro/edit.txt", "second, longer"},
                         {"/ro/new.txt", "new here"},
                         {"/ro/renamed.txt", "moving"}};
  ExpectEverywhere(want, {&b, &a});
  EXPECT_EQ(0555, Mode(rb));
  // Another round of syncs in both directions changes nothing.
  ASSERT_EQ("ok", a.Ask("sync-once " + std::to_string(a.sync)));
  ASSERT_EQ("ok", b.Ask("sync-once " + std::to_string(b.sync)));
  AsUser([&] { return Put(a.root + "/last.txt", "last"); });
  Snapshot last = want;
  last["/last.txt"] = "last";
  ExpectEverywhere(last, {&b, &a});
  EXPECT_EQ(0555, Mode(rb));
}

// A read-only folder whose mode the receiving kernel may not change (it
// belongs to another user): the changes cannot land there and are tried
// again, but nothing comes back: the name renamed away on the sender stays
// gone there, and the receiver keeps what it had.
TEST_F(EndToEndModes, FolderTheReceiverMayNotWriteNeverSendsOldNamesBack) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the receiver's folder to another user than the kernel's";
  }
  Device& a = LaunchOrdinary("a");
  Device& b = LaunchOrdinary("b");
  ShareFolder(a, b);
  const std::string ra = a.root + "/ro", rb = b.root + "/ro";
  AsUser([&] {
    if (mkdir(ra.c_str(), 0755) != 0) return 1;
    return Put(ra + "/old.txt", "moving") + Put(ra + "/kept.txt", "kept");
  });
  const Snapshot before = {{"/ro", "/"}, {"/ro/old.txt", "moving"}, {"/ro/kept.txt", "kept"}};
  ExpectEverywhere(before, {&a, &b});
  ASSERT_EQ(0, chown(rb.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(rb.c_str(), 0555));

  AsUser([&] {
    if (rename((ra + "/old.txt").c_str(), (ra + "/renamed.txt").c_str()) != 0) return 1;
    return Put(ra + "/new.txt", "new here");
  });
  const Snapshot on_a = {{"/ro", "/"},
                         {"/ro/renamed.txt", "moving"},
                         {"/ro/kept.txt", "kept"},
                         {"/ro/new.txt", "new here"}};
  ExpectEverywhere(on_a, {&a});
  // The receiver meets the refusal, then both sides sync again a few times.
  ASSERT_TRUE(WaitUntil([&] { return LogCount(b, "Permission denied") > 0; }))
      << "the receiver never tried to apply the changes";
  auto rounds = [&] {
    for (int round = 0; round < 3; ++round) {
      int seen = LogCount(b, "Permission denied");
      EXPECT_EQ("ok", a.Ask("sync-once " + std::to_string(a.sync)));
      EXPECT_EQ("ok", b.Ask("sync-once " + std::to_string(b.sync)));
      EXPECT_TRUE(WaitUntil([&] { return LogCount(b, "Permission denied") > seen; }));
    }
  };
  rounds();
  EXPECT_EQ(on_a, Take(a.root)) << Describe(Take(a.root));
  EXPECT_EQ(before, Take(b.root)) << Describe(Take(b.root));
}

// A folder its user cannot read in a tree (a closed folder, a disk's
// lost+found): everything else syncs, the status says how many folders
// cannot be read and are not watched rather than that the folder is
// missing, and the closed folder is not made, empty, on the other device.
TEST_F(EndToEndModes, AFolderThatCannotBeReadIsCountedAndNotMadeElsewhere) {
  Device& a = LaunchOrdinary("a");
  Device& b = LaunchOrdinary("b");
  const std::string closed = a.root + "/closed";
  AsUser([&] {
    if (mkdir(closed.c_str(), 0755) != 0 || Put(closed + "/inside.txt", "unseen") != 0) return 1;
    if (mkdir((a.root + "/open").c_str(), 0755) != 0) return 2;
    if (Put(a.root + "/open/seen.txt", "seen") != 0) return 3;
    return chmod(closed.c_str(), 0) == 0 ? 0 : 4;
  });
  ShareFolder(a, b);
  ExpectEverywhere({{"/open", "/"}, {"/open/seen.txt", "seen"}}, {&b});
  AsUser([&] { return Put(a.root + "/later.txt", "later"); });
  ExpectEverywhere({{"/open", "/"}, {"/open/seen.txt", "seen"}, {"/later.txt", "later"}}, {&b});

  std::string status;
  EXPECT_TRUE(WaitUntil([&] {
    status = a.Ask("tree-status " + std::to_string(a.tree));
    return status.find(" unreadable:1") != std::string::npos &&
           status.find(" unwatched:1") != std::string::npos;
  }, std::chrono::seconds(60))) << status;
  EXPECT_EQ(std::string::npos, status.find("blocked")) << status;
  struct stat st;
  EXPECT_NE(0, lstat((b.root + "/closed").c_str(), &st)) << "b made the folder a cannot read";

  // The folder opened: what it holds arrives, and nothing is counted.
  AsUser([&] { return chmod(closed.c_str(), 0755); });
  ASSERT_EQ("ok", a.Ask("sync-once " + std::to_string(a.sync)));
  ExpectEverywhere({{"/open", "/"},
                    {"/open/seen.txt", "seen"},
                    {"/later.txt", "later"},
                    {"/closed", "/"},
                    {"/closed/inside.txt", "unseen"}},
                   {&b});
  EXPECT_TRUE(WaitUntil([&] {
    status = a.Ask("tree-status " + std::to_string(a.tree));
    return status.find("unreadable") == std::string::npos &&
           status.find("unwatched") == std::string::npos;
  }, std::chrono::seconds(60))) << status;
}

// A folder that takes no writes holds what waits for it, and both devices
// say so; once it takes writes again, what waited lands within moments,
// with no change in the folder and no sync asked for.
TEST_F(EndToEndModes, AFolderThatTakesWritesAgainGetsWhatWaitedWithoutBeingAsked) {
  Device& a = LaunchOrdinary("a");
  Device& b = LaunchOrdinary("b");
  ShareFolder(a, b);
  AsUser([&] { return Put(a.root + "/first.txt", "first"); });
  ExpectEverywhere({{"/first.txt", "first"}}, {&a, &b});
  AsUser([&] { return chmod(b.root.c_str(), 0555); });
  AsUser([&] { return Put(a.root + "/waiting.txt", "waited"); });
  std::string status;
  ASSERT_TRUE(WaitUntil([&] {
    status = b.Ask("tree-status " + std::to_string(b.tree));
    return status.find(" blocked:not-writable") != std::string::npos;
  })) << status;
  // The sender's tree says that the other device cannot write.
  ASSERT_TRUE(WaitUntil([&] {
    status = a.Ask("tree-status " + std::to_string(a.tree));
    return status.find(" blocked:peer-not-writable") != std::string::npos;
  })) << status;
  // The sender holds the file back until the folder takes writes again.
  ASSERT_TRUE(WaitUntil([&] { return LogHas(a, "files wait until it takes them again"); }))
      << "the sender kept trying";
  EXPECT_EQ(Snapshot({{"/first.txt", "first"}}), Take(b.root));
  AsUser([&] { return chmod(b.root.c_str(), 0755); });
  ExpectEverywhere({{"/first.txt", "first"}, {"/waiting.txt", "waited"}}, {&b});
  EXPECT_TRUE(WaitUntil([&] {
    status = a.Ask("tree-status " + std::to_string(a.tree));
    return status.find("blocked:") == std::string::npos;
  })) << status;
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
