// Kernels in separate processes, one of whose folders lies on a file system
// where names that differ only in case are one name (a memory card's, a
// stick's, a folder with case folding): the tests' FUSE file system folding
// case over a backing folder. Names that are two on the other device never
// take each other's place there, every version reaches every device, and a
// rename that changes only case is a rename on both sides.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/sync/test_fs/test_mount.h"

namespace yt {
namespace kernel_test {
namespace {

// A FAT32 image shown at a folder through fusefat, for the life of the
// object.
class FatMount {
 public:
  ~FatMount() {
    if (pid_ <= 0) return;
    const std::string cmd = (geteuid() == 0 ? "umount -l '" : "fusermount -u -z '") + at_ +
                            "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // "" when mounted, else why it cannot be.
  std::string Mount(const std::string& image, const std::string& at) {
    if (access("/usr/bin/fusefat", X_OK) != 0) return "no fusefat on this machine";
    if (access("/sbin/mkfs.fat", X_OK) != 0 && access("/usr/sbin/mkfs.fat", X_OK) != 0) {
      return "no mkfs.fat on this machine";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    const std::string make = "truncate -s 64M '" + image + "' && PATH=$PATH:/sbin:/usr/sbin " +
                             "mkfs.fat -F 32 '" + image + "' >/dev/null 2>&1";
    if (system(make.c_str()) != 0) return "mkfs.fat failed";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execl("/usr/bin/fusefat", "fusefat", "-f", "-s", "-o", "rw+", image.c_str(), at.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return "fork failed";
    at_ = at;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      struct statfs sf;
      if (statfs(at.c_str(), &sf) == 0 && sf.f_type == 0x65735546) return "";
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "the FUSE mount was refused (a container without the right to mount?)";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "the fusefat mount did not come up in 30 s";
  }

 private:
  pid_t pid_ = -1;
  std::string at_;
};

class EndToEndCase : public EndToEnd {
 protected:
  void TearDown() override {
    // The kernels let go of the mounts before they go, and the mounts
    // before the folders are removed.
    for (auto& d : devices_) {
      if (d->host) d->host->Kill();
    }
    mounts_.clear();
    fat_.reset();
    EndToEnd::TearDown();
  }

  // A device whose folder folds case; "" when it runs, else why it cannot.
  std::string LaunchFolding(const std::string& name, Device** out) {
    Device& d = Add(name, kAccount, 0, 0);
    const std::string backing = dir_ + "/" + name + "-backing";
    if (mkdir(backing.c_str(), 0700) != 0) return "cannot make " + backing;
    mounts_.emplace_back(new test_fs::TestMount);
    const std::string why = mounts_.back()->Mount(backing, d.root, {"--fold-case"});
    if (!why.empty()) return why;
    Start(&d);
    *out = &d;
    return "";
  }

  // A device whose folder is a FAT32 image's top folder.
  std::string LaunchOnFat(const std::string& name, Device** out) {
    Device& d = Add(name, kAccount, 0, 0);
    fat_.reset(new FatMount);
    const std::string why = fat_->Mount(dir_ + "/" + name + ".img", d.root);
    if (!why.empty()) return why;
    Start(&d);
    *out = &d;
    return "";
  }

  void SyncBoth(Device& a, Device& b) {
    ASSERT_EQ("ok", a.Ask("sync-once " + std::to_string(a.sync)));
    ASSERT_EQ("ok", b.Ask("sync-once " + std::to_string(b.sync)));
  }

  // Waits until both folders are the same, then returns what they hold.
  Snapshot Settled(Device& a, Device& b) {
    Snapshot sa, sb;
    EXPECT_TRUE(WaitUntil([&] {
      sa = Take(a.root);
      sb = Take(b.root);
      return sa == sb;
    })) << a.name << " has\n" << Describe(sa) << b.name << " has\n" << Describe(sb);
    return sb;
  }

  std::vector<std::unique_ptr<test_fs::TestMount>> mounts_;
  std::unique_ptr<FatMount> fat_;
};

// B holds names that differ only in case, files and folders, each with its
// own bytes; A's folder folds case and gets them all in one pull. No file
// takes another's place, in A's in-flight folder or in place, and none
// comes back to B as A's edit: of two files, the one that cannot keep its
// name is kept on both devices as the copy named after its version. Of
// two folders, the one A cannot make waits, with what it holds, as A's
// status says, and B keeps it.
TEST_F(EndToEndCase, NamesThatDifferOnlyInCaseReceivedTogetherKeepEveryVersion) {
  Device& b = Launch("b");
  ASSERT_EQ(0, mkdir((b.root + "/A").c_str(), 0755));
  ASSERT_EQ(0, mkdir((b.root + "/a").c_str(), 0755));
  Write(b.root + "/README.txt", "upper case");
  Write(b.root + "/Readme.txt", "mixed case");
  Write(b.root + "/A/x.txt", "in the upper folder");
  Write(b.root + "/a/X.txt", "in the lower folder");
  Device* a = nullptr;
  const std::string why = LaunchFolding("a", &a);
  if (!why.empty()) GTEST_SKIP() << why;
  ShareFolder(b, *a);

  // Both arrive in one pull, in byte order: "/A" and "README.txt" first.
  const Snapshot both = {{"/A", "/"},
                         {"/A/x.txt", "in the upper folder"},
                         {"/README.txt", "upper case"},
                         {CopyOf("/Readme.txt", "mixed case"), "mixed case"}};
  Snapshot on_b = both;
  on_b["/a"] = "/";
  on_b["/a/X.txt"] = "in the lower folder";
  ExpectEverywhere(both, {a});
  ExpectEverywhere(on_b, {&b});
  // A's status says that two entries wait for a name they cannot have.
  std::string status;
  EXPECT_TRUE(WaitUntil([&] {
    status = a->Ask("tree-status " + std::to_string(a->tree));
    return status.find(" case-twins:2") != std::string::npos;
  })) << status;
  // More rounds change nothing.
  SyncBoth(*a, b);
  SyncBoth(*a, b);
  ExpectEverywhere(both, {a});
  ExpectEverywhere(on_b, {&b});
}

// A name of B's that differs only in case from one A holds already, sorting
// before it or after it, lands on A as the copy named after its version,
// and B then holds that copy under the same name.
TEST_F(EndToEndCase, ANameThatDiffersOnlyInCaseFromOneThereLandsAsItsCopy) {
  Device& b = Launch("b");
  Device* a = nullptr;
  const std::string why = LaunchFolding("a", &a);
  if (!why.empty()) GTEST_SKIP() << why;
  ShareFolder(b, *a);
  Write(b.root + "/b.txt", "lower b");
  Write(b.root + "/C.txt", "upper C");
  ExpectEverywhere({{"/b.txt", "lower b"}, {"/C.txt", "upper C"}}, {a, &b});

  // "B.txt" sorts before "b.txt", "c.txt" after "C.txt".
  Write(b.root + "/B.txt", "upper B");
  Write(b.root + "/c.txt", "lower c");
  const Snapshot want = {{"/b.txt", "lower b"},
                         {CopyOf("/B.txt", "upper B"), "upper B"},
                         {"/C.txt", "upper C"},
                         {CopyOf("/c.txt", "lower c"), "lower c"}};
  ExpectEverywhere(want, {a, &b});
  SyncBoth(*a, b);
  EXPECT_EQ(want, Settled(*a, b));
}

// A rename that changes only case, of a file and of a folder, made on the
// folding side reaches the other device as a rename, and one made there
// reaches the folding side and stays.
TEST_F(EndToEndCase, ARenameThatChangesOnlyCaseIsARenameOnBothSides) {
  Device& b = Launch("b");
  Device* a = nullptr;
  const std::string why = LaunchFolding("a", &a);
  if (!why.empty()) GTEST_SKIP() << why;
  ShareFolder(b, *a);
  ASSERT_EQ(0, mkdir((b.root + "/dir1").c_str(), 0755));
  Write(b.root + "/dir1/f.txt", "inside");
  Write(b.root + "/note.txt", "a note");
  ExpectEverywhere({{"/dir1", "/"}, {"/dir1/f.txt", "inside"}, {"/note.txt", "a note"}},
                   {a, &b});

  ASSERT_EQ(0, rename((a->root + "/note.txt").c_str(), (a->root + "/Note.txt").c_str()));
  ASSERT_EQ(0, rename((a->root + "/dir1").c_str(), (a->root + "/Dir1").c_str()));
  ExpectEverywhere({{"/Dir1", "/"}, {"/Dir1/f.txt", "inside"}, {"/Note.txt", "a note"}},
                   {&b, a});

  ASSERT_EQ(0, rename((b.root + "/Note.txt").c_str(), (b.root + "/NOTE.txt").c_str()));
  ASSERT_EQ(0, rename((b.root + "/Dir1").c_str(), (b.root + "/DIR1").c_str()));
  const Snapshot want = {{"/DIR1", "/"}, {"/DIR1/f.txt", "inside"}, {"/NOTE.txt", "a note"}};
  ExpectEverywhere(want, {a, &b});
  SyncBoth(*a, b);
  SyncBoth(*a, b);
  EXPECT_EQ(want, Settled(*a, b));
}

// The same on a real FAT32 file system: two names of B's that differ only
// in case, received together on a FAT32 stick, each keep their version.
TEST_F(EndToEndCase, NamesThatDifferOnlyInCaseOnAFat32StickKeepEveryVersion) {
  Device& b = Launch("b");
  Write(b.root + "/README.txt", "upper case");
  Write(b.root + "/Readme.txt", "mixed case");
  Device* a = nullptr;
  const std::string why = LaunchOnFat("a", &a);
  if (!why.empty()) GTEST_SKIP() << why;
  ShareFolder(b, *a);
  const Snapshot want = {{"/README.txt", "upper case"},
                         {CopyOf("/Readme.txt", "mixed case"), "mixed case"}};
  ExpectEverywhere(want, {a, &b});
  SyncBoth(*a, b);
  EXPECT_EQ(want, Settled(*a, b));
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
