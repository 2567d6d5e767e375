// Kernels in separate processes through faults: one killed in the middle of
// a transfer, a receiver whose disk fills, a tree root that vanishes or is
// left as an empty mount point. After each, the folders converge with no
// partial file in sight and no edit lost.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/sync/test_fs/test_mount.h"

namespace yt {
namespace kernel_test {
namespace {

// Bytes that no two files share, so that nothing arrives by a rename or a
// copy of another file.
std::string Bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Files and bytes in the receiving folders of a tree: the ".yttm" folders at
// its root, where data lands before it is moved into place.
void CountInFlight(const std::string& dir, int* files, int64_t* bytes) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CountInFlight(dir + "/" + name, files, bytes);
    } else if (name != ".yaltor.meta") {
      ++*files;
      *bytes += st.st_size;
    }
  }
  closedir(d);
}

struct InFlight {
  int folders = 0;
  int files = 0;
  int64_t bytes = 0;
};

InFlight TakeInFlight(const std::string& root) {
  InFlight out;
  DIR* d = opendir(root.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, 5, ".yttm") != 0) continue;
    ++out.folders;
    CountInFlight(root + "/" + name, &out.files, &out.bytes);
  }
  closedir(d);
  return out;
}

// Polls faster than WaitUntil: a transfer on loopback is over quickly. The
// deadline is long all the same: on a busy machine the sync that starts the
// transfer may first walk thousands of rows, and two devices that start it
// at once may refuse each other a round or two.
bool WaitBriefly(const std::function<bool()>& done,
                 std::chrono::seconds deadline = std::chrono::seconds(180)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Every entry in a folder, the kernel's own included.
int EntriesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(d);
  return n;
}

class EndToEndFaults : public EndToEnd {
 protected:
  void TearDown() override {
    for (auto& d : devices_) {
      if (d->host) d->host->Kill();
    }
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    EndToEnd::TearDown();
  }

  // A small file system of its own at path; false (and why) when this
  // process may not mount one.
  bool MountSmall(const std::string& path, const std::string& size, std::string* why) {
    std::string options = "size=" + size + ",mode=0700";
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why = "mounting a tmpfs at " + path + " is not permitted here: " + strerror(errno);
      return false;
    }
    mounts_.push_back(path);
    return true;
  }
  // Fills the file system at path to its last byte with a file of the
  // test's own, whose name it answers.
  std::string Fill(const std::string& path) {
    const std::string filler = path + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_LE(0, fd) << strerror(errno);
    const std::string block(1 << 16, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (write(fd, block.data(), size) > 0) {
      }
    }
    close(fd);
    return filler;
  }
  void Resize(const std::string& path, const std::string& size) {
    std::string options = "size=" + size + ",mode=0700";
    ASSERT_EQ(0, mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT, options.c_str()))
        << strerror(errno);
  }

  // The device's answer to tree-status, once it is text, or holds it when
  // text is one of its words (asked for a sync now and then meanwhile);
  // empty when it never does.
  std::string StatusWith(Device& d, const std::string& text) {
    std::string status;
    int polls = 0;
    const bool seen = WaitUntil([&] {
      status = d.Ask("tree-status " + std::to_string(d.tree));
      // A text that begins with a space is one word of the status; any other
      // is the whole of it ("ok 0 0 0 0" is not "ok 0 0 0 0 not-compared").
      const bool word = !text.empty() && text[0] == ' ';
      if (word ? status.find(text) != std::string::npos : status == text) return true;
      if (++polls % 30 == 0) SyncNow({&d});
      return false;
    }, std::chrono::seconds(60));
    return seen ? status : std::string();
  }

  // Kill -9: the process ends at once, as in a crash or a power cut.
  void Crash(Device& d) { d.host->Kill(); }

  void SyncNow(const std::vector<Device*>& devices) {
    for (Device* d : devices) EXPECT_EQ("ok", d->Ask("sync-once " + std::to_string(d->sync)));
  }

  // Asks d for a sync of the pair and waits until one more run has ended.
  void SyncRound(Device& d) {
    int ended = LogCount(d, "End Sync(");
    SyncNow({&d});
    EXPECT_TRUE(WaitUntil([&] { return LogCount(d, "End Sync(") > ended; }))
        << d.name << " never ended a sync";
  }

  // Waits until every folder equals want. A device that has just come back,
  // or two that started a sync of the pair at the same moment, are not
  // always synced again at once: now and then one of them, in turn, is
  // asked for a sync.
  void Converge(const Snapshot& want, const std::vector<Device*>& devices) {
    for (Device* d : devices) {
      Snapshot got;
      int polls = 0;
      EXPECT_TRUE(WaitUntil([&] {
        got = Take(d->root);
        if (got == want) return true;
        if (++polls % 30 == 0) SyncNow({devices[(polls / 30) % devices.size()]});
        return false;
      }, std::chrono::seconds(180)))
          << d->name << " has\n" << Describe(got) << "wanted\n" << Describe(want);
    }
  }

  std::vector<std::string> mounts_;
};

// ---- kill -9 in the middle of a transfer ---------------------------------

struct KillCase {
  const char* name;
  bool kill_sender;
  bool many_small;  // many small files, else one large one
  // Files of one GET: the small files then come in forty GETs, several
  // at once (the kernel's own size, one GET, when 0).
  int32_t files_per_transfer = 0;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillMidTransfer : public EndToEndFaults,
                        public ::testing::WithParamInterface<KillCase> {};

// A (the sender) holds new data; B (the receiver) is killed, or A is, while
// the data is on its way: one large file, or thousands of small ones. While
// one is down both sides are edited; after the restart both folders hold
// everything, neither ever shows a partial file, and the killed one's
// in-flight data is gone.
TEST_P(KillMidTransfer, BothConvergeAfterRestartAndNoEditIsLost) {
  const KillCase& c = GetParam();
  Device& a = Add("a", kAccount, 0, 0);
  Device& b = Add("b", kAccount, 0, 0);
  for (Device* d : {&a, &b}) {
    d->files_per_transfer = c.files_per_transfer;
    Start(d);
  }
  Snapshot want;
  const int kFolders = 10, kPerFolder = 400;
  if (c.many_small) {
    for (int f = 0; f < kFolders; ++f) {
      std::string folder = "/set" + std::to_string(f);
      ASSERT_EQ(0, mkdir((a.root + folder).c_str(), 0700));
      want[folder] = "/";
      for (int i = 0; i < kPerFolder; ++i) {
        std::string path = folder + "/file" + std::to_string(i) + ".txt";
        want[path] = "small file " + std::to_string(f) + "/" + std::to_string(i);
        Write(a.root + path, want[path]);
      }
    }
  } else {
    want["/large.bin"] = Bytes(96 << 20, 7);
    Write(a.root + "/large.bin", want["/large.bin"]);
  }
  ShareFolder(a, b);

  // The kill lands while data is in B's receiving folder, before all of it
  // is in place.
  const int64_t total_files = c.many_small ? kFolders * kPerFolder : 1;
  InFlight seen;
  int polls = 0;
  ASSERT_TRUE(WaitBriefly([&] {
    seen = TakeInFlight(b.root);
    if (++polls % 1500 == 0) SyncNow({&b});
    return c.many_small ? seen.files >= 50 : seen.bytes >= (4 << 20);
  })) << "no data reached b";
  Device& killed = c.kill_sender ? a : b;
  Device& alive = c.kill_sender ? b : a;
  Crash(killed);
  Snapshot partial = Take(b.root);
  int64_t arrived = 0;
  for (const auto& e : partial) {
    if (e.second == "/") continue;
    ++arrived;
    ASSERT_EQ(1u, want.count(e.first)) << e.first;
    EXPECT_EQ(want[e.first].size(), e.second.size()) << e.first << " is partial in b's folder";
    EXPECT_EQ(want[e.first], e.second) << e.first;
  }
  EXPECT_LT(arrived, total_files) << "the kill came after the transfer ended";

  // Edits on both sides while one is down: none may be lost.
  Write(killed.root + "/while-down.txt", "written while the kernel was down");
  Write(alive.root + "/while-apart.txt", "written on the device that stayed up");
  want["/while-down.txt"] = "written while the kernel was down";
  want["/while-apart.txt"] = "written on the device that stayed up";
  Start(&killed);
  Meet(killed, alive);
  Converge(want, {&a, &b});
  // A transfer may still be ending (or begin again for the last rows) when
  // the folders first match: its receiving folder goes when it ends.
  EXPECT_TRUE(WaitUntil([&] { return TakeInFlight(alive.root).folders == 0; }))
      << "a receiving folder stayed behind";
  EXPECT_TRUE(WaitUntil([&] { return TakeInFlight(killed.root).folders == 0; }))
      << "a receiving folder stayed behind on the killed";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KillMidTransfer,
    ::testing::Values(KillCase{"ReceiverInLargeFile", false, false},
                      KillCase{"SenderInLargeFile", true, false},
                      KillCase{"ReceiverInManySmallFiles", false, true},
                      KillCase{"SenderInManySmallFiles", true, true},
                      KillCase{"ReceiverInManyGets", false, true, 100},
                      KillCase{"SenderInManyGets", true, true, 100}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// ---- a receiver whose disk fills ------------------------------------------

// B's folder lies on a file system too small for what A sends: B reports 22
// for the transfer, keeps no partial file, and once there is room again both
// folders converge.
TEST_F(EndToEndFaults, ReceiverWithAFullDiskConvergesOnceSpaceIsBack) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  std::string why;
  if (!MountSmall(b.root, "4m", &why)) GTEST_SKIP() << why;
  Snapshot want = {{"/small.txt", "fits"}, {"/large.bin", Bytes(6 << 20, 3)}};
  for (const auto& e : want) Write(a.root + e.first, e.second);
  ShareFolder(a, b);
  int polls = 0;
  ASSERT_TRUE(WaitUntil([&] {
    if (++polls % 30 == 0) SyncNow({&b});
    return LogHas(b, "Disk has no space to write data.");
  })) << "b never ran out of space";
  // Nothing partial in sight, and the receiving folder gives its room back.
  Snapshot got;
  EXPECT_TRUE(WaitUntil([&] {
    got = Take(b.root);
    return TakeInFlight(b.root).folders == 0;
  })) << "the failed transfer's receiving folder stayed behind";
  EXPECT_EQ(0u, got.count("/large.bin")) << Describe(got);
  // b's status says why it does not go on, and that something is left.
  const std::string blocked = StatusWith(b, " blocked:disk-full");
  EXPECT_NE("", blocked) << "b never said its disk was full";
  EXPECT_NE(0u, blocked.find("ok 0 0 0 0 ")) << "b said nothing was left: " << blocked;

  Resize(b.root, "64m");
  Converge(want, {&a, &b});
  // Alike, both trees are done: nothing left to make, nothing blocks them.
  for (Device* d : {&a, &b}) EXPECT_EQ("ok 0 0 0 0", StatusWith(*d, "ok 0 0 0 0")) << d->name;
}

// B's folder fills after the two have converged, and A's new files, sent
// to B as they are made, cannot land there: B says its disk is full, with
// no one asking for a sync, and once there is room again it receives them
// by itself well before the periodic sync.
TEST_F(EndToEndFaults, ReceiverWhoseFolderFillsSaysSoAndCatchesUpOnceSpaceIsBack) {
  Device& a = Launch("a");
  Device& b = Add("b", kAccount, 0, 0);
  // B's folder lies one level below the top of its file system, where the
  // test's filler goes.
  const std::string disk = dir_ + "/b-disk";
  ASSERT_EQ(0, mkdir(disk.c_str(), 0700));
  std::string why;
  if (!MountSmall(disk, "4m", &why)) GTEST_SKIP() << why;
  b.root = disk + "/folder";
  ASSERT_EQ(0, mkdir(b.root.c_str(), 0700));
  Start(&b);
  Snapshot want = {{"/before.txt", "before"}};
  Write(a.root + "/before.txt", "before");
  ShareFolder(a, b);
  Converge(want, {&a, &b});

  const std::string filler = Fill(disk);
  for (int i = 0; i < 17; ++i) {
    const std::string name = "/new" + std::to_string(i) + ".bin";
    want[name] = Bytes(20000 + i, 100 + i);
    Write(a.root + name, want[name]);
  }
  std::string status;
  EXPECT_TRUE(WaitUntil([&] {
    status = b.Ask("tree-status " + std::to_string(b.tree));
    return status.find(" blocked:disk-full") != std::string::npos;
  }, std::chrono::seconds(120))) << "b never said its disk is full: " << status;
  // The sender's tree says that the other device cannot take the files,
  // rather than nothing or that it never synced.
  EXPECT_TRUE(WaitUntil([&] {
    status = a.Ask("tree-status " + std::to_string(a.tree));
    return status.find(" blocked:peer-not-writable") != std::string::npos;
  }, std::chrono::seconds(120))) << "a never said that b cannot take its files: " << status;

  // Room comes back only once A has stopped sending: its files wait for
  // B's word that it takes them again.
  EXPECT_TRUE(WaitUntil([&] { return LogHas(a, "files wait until it takes them again"); },
                        std::chrono::seconds(180)))
      << "a never stopped its pushes";
  ASSERT_EQ(0, unlink(filler.c_str()));
  Snapshot got;
  EXPECT_TRUE(WaitUntil([&] {
    got = Take(b.root);
    return got == want;
  }, std::chrono::seconds(240))) << "b has\n" << Describe(got) << "wanted\n" << Describe(want);
  EXPECT_EQ("ok 0 0 0 0", StatusWith(b, "ok 0 0 0 0"));
  EXPECT_EQ("ok 0 0 0 0", StatusWith(a, "ok 0 0 0 0")) << "a still says b cannot take files";
}

// B's folder fills, and a file of A's larger than the room that comes back
// waits for it. A sends it once: B says that its folder takes no writes, and
// A's later syncs leave the file where it is instead of sending it again
// and again to be thrown away. B's look for room does not start a sync
// while the room is less than the file; once there is room for it, both
// sides go on by themselves.
TEST_F(EndToEndFaults, FileThatCannotFitWaitsForRoomInsteadOfBeingSentAgain) {
  Device& a = Launch("a");
  Device& b = Add("b", kAccount, 0, 0);
  const std::string disk = dir_ + "/b-disk";
  ASSERT_EQ(0, mkdir(disk.c_str(), 0700));
  std::string why;
  if (!MountSmall(disk, "8m", &why)) GTEST_SKIP() << why;
  b.root = disk + "/folder";
  ASSERT_EQ(0, mkdir(b.root.c_str(), 0700));
  Start(&b);
  Snapshot want = {{"/before.txt", "before"}};
  Write(a.root + "/before.txt", "before");
  ShareFolder(a, b);
  Converge(want, {&a, &b});

  const std::string filler = Fill(disk);
  want["/large.bin"] = Bytes(3 << 20, 21);
  Write(a.root + "/large.bin", want["/large.bin"]);
  EXPECT_NE("", StatusWith(b, " blocked:disk-full")) << "b never said its disk is full";
  std::string status;
  ASSERT_TRUE(WaitUntil([&] {
    status = a.Ask("tree-status " + std::to_string(a.tree));
    return status.find(" blocked:peer-not-writable") != std::string::npos;
  }, std::chrono::seconds(120))) << "a never heard that b takes no writes: " << status;

  // A's syncs while B stays full send the file no more.
  const int sent = LogCount(a, "PutTask execute fail");
  for (int i = 0; i < 3; ++i) SyncRound(a);
  EXPECT_EQ(sent, LogCount(a, "PutTask execute fail")) << "a sent the file again";
  EXPECT_TRUE(LogHas(a, "files wait until it takes them again"));

  // B's own sync meanwhile (as its periodic one) finds what it has to
  // receive. Then some room comes, more than a byte or a small file needs,
  // less than the file that waits: B's look for room leaves it.
  SyncRound(b);
  struct stat st;
  ASSERT_EQ(0, stat(filler.c_str(), &st));
  ASSERT_EQ(0, truncate(filler.c_str(), st.st_size - (3 << 19)));
  const int again = LogCount(b, "has room again");
  ASSERT_EQ("ok", b.Ask("room-check"));
  EXPECT_EQ(again, LogCount(b, "has room again")) << "b synced again for 1.5 MiB of room";
  EXPECT_NE(std::string::npos,
            b.Ask("tree-status " + std::to_string(b.tree)).find(" blocked:disk-full"));

  // Room for it: B looks, and both go on with no one asking for a sync.
  ASSERT_EQ(0, unlink(filler.c_str()));
  ASSERT_EQ("ok", b.Ask("room-check"));
  EXPECT_LT(again, LogCount(b, "has room again"));
  Snapshot got;
  EXPECT_TRUE(WaitUntil([&] {
    got = Take(b.root);
    return got == want;
  }, std::chrono::seconds(180))) << "b has\n" << Describe(got) << "wanted\n" << Describe(want);
  EXPECT_EQ("ok 0 0 0 0", StatusWith(b, "ok 0 0 0 0"));
  EXPECT_EQ("ok 0 0 0 0", StatusWith(a, "ok 0 0 0 0"));
}

// B's folder lies on a file system that reports no sizes (0 blocks, none
// free, as fusefat and some network file systems do). Files arriving there
// are not taken for a full disk: B's status never says disk-full while
// they come, and they land. When the disk below does fill, the refused
// write says so, and B's look for room, told nothing by the file system,
// tries again by itself.
TEST_F(EndToEndFaults, RootWhoseFileSystemReportsNoSizesIsNotTakenForFull) {
  Device& a = Launch("a");
  Device& b = Add("b", kAccount, 0, 0);
  const std::string disk = dir_ + "/b-disk";
  ASSERT_EQ(0, mkdir(disk.c_str(), 0700));
  // A disk of its own, for the second part; the first needs none.
  std::string small_why;
  const bool small = MountSmall(disk, "96m", &small_why);
  const std::string backing = disk + "/folder";
  ASSERT_EQ(0, mkdir(backing.c_str(), 0700));
  yt::test_fs::TestMount mount;
  const std::string why = mount.Mount(backing, b.root, {"--no-sizes"});
  if (!why.empty()) GTEST_SKIP() << why;
  Start(&b);
  Snapshot want = {{"/large.bin", Bytes(48 << 20, 5)}};
  Write(a.root + "/large.bin", want["/large.bin"]);
  ShareFolder(a, b);

  // A is stopped while the file is on its way: B has it to receive, and
  // says so, for as long as the test looks.
  int polls = 0;
  ASSERT_TRUE(WaitBriefly([&] {
    if (++polls % 1500 == 0) SyncNow({&b});
    return TakeInFlight(b.root).bytes >= (1 << 20);
  })) << "no data reached b";
  ASSERT_EQ(0, kill(a.host->pid(), SIGSTOP));
  const std::string receiving = StatusWith(b, " receive:");
  EXPECT_NE("", receiving) << "b never said it has a file to receive";
  EXPECT_EQ(std::string::npos, receiving.find("disk-full")) << receiving;
  ASSERT_EQ(0, kill(a.host->pid(), SIGCONT));

  Converge(want, {&a, &b});
  EXPECT_EQ("ok 0 0 0 0", StatusWith(b, "ok 0 0 0 0"));
  if (!small) GTEST_SKIP() << "the disk below cannot be filled: " << small_why;

  const std::string filler = Fill(disk);
  want["/after.bin"] = Bytes(1 << 20, 6);
  Write(a.root + "/after.bin", want["/after.bin"]);
  EXPECT_NE("", StatusWith(b, " blocked:disk-full")) << "b never said its disk is full";
  ASSERT_EQ(0, unlink(filler.c_str()));
  ASSERT_EQ("ok", b.Ask("room-check"));
  EXPECT_TRUE(LogHas(b, "tells nothing of its room")) << "b's look for room never tried again";
  Snapshot got;
  EXPECT_TRUE(WaitUntil([&] {
    got = Take(b.root);
    return got == want;
  }, std::chrono::seconds(180))) << "b has\n" << Describe(got) << "wanted\n" << Describe(want);
  b.host->Kill();
}

// ---- a full data folder ----------------------------------------------------

// The first start of a kernel whose data folder lies on a full disk says in
// words that the disk is full (no database can be made there), and the
// start once there is room goes through: the device works as any other.
TEST_F(EndToEndFaults, FirstStartOnAFullDataDiskSaysSoAndStartsOnceThereIsRoom) {
  Device& a = Add("a", kAccount, 0, 0);
  ASSERT_EQ(0, mkdir(a.home.c_str(), 0700));
  std::string why;
  if (!MountSmall(a.home, "4m", &why)) GTEST_SKIP() << why;
  const std::string filler = Fill(a.home);
  {
    HostProcess host(a.home, a.passphrase,
                     {"--route-port", std::to_string(a.route), "--data-port",
                      std::to_string(a.data), "--broadcast-port", "0"},
                     a.log, a.discover);
    EXPECT_EQ("err 71 The disk of the data folder is full", host.ReadLine());
  }
  EXPECT_TRUE(LogHas(a, "The disk of the data folder"));

  ASSERT_EQ(0, unlink(filler.c_str()));
  Start(&a);
  if (HasFatalFailure()) return;
  Device& b = Launch("b");
  Snapshot want = {{"/first.txt", "written on a"}};
  Write(a.root + "/first.txt", "written on a");
  ShareFolder(a, b);
  Converge(want, {&a, &b});
}

// A's data folder (its home, where its databases live) fills while A runs,
// or while it is stopped (A then starts with it full): new files in A's
// folder cannot be indexed. A runs all the same and says its index is short,
// and once there is room again it reads its folder anew by itself, without
// a restart, and B receives every file.
struct FullHomeCase {
  const char* name;
  bool while_down;
};
void PrintTo(const FullHomeCase& c, std::ostream* os) { *os << c.name; }

class FullDataFolder : public EndToEndFaults,
                       public ::testing::WithParamInterface<FullHomeCase> {};

TEST_P(FullDataFolder, IndexShortIsSaidAndCaughtUpOnceSpaceIsBack) {
  const FullHomeCase& c = GetParam();
  Device& a = Add("a", kAccount, 0, 0);
  ASSERT_EQ(0, mkdir(a.home.c_str(), 0700));
  std::string why;
  if (!MountSmall(a.home, "16m", &why)) GTEST_SKIP() << why;
  Start(&a);
  Device& b = Launch("b");
  Snapshot want = {{"/before.txt", "before"}};
  Write(a.root + "/before.txt", "before");
  ShareFolder(a, b);
  Converge(want, {&a, &b});

  if (c.while_down) ASSERT_EQ(0, a.host->Quit());
  const std::string filler = Fill(a.home);
  for (int i = 0; i < 50; ++i) {
    const std::string name = "/new" + std::to_string(i) + ".txt";
    want[name] = Bytes(100 + i, i);
    Write(a.root + name, want[name]);
  }
  if (c.while_down) {
    Start(&a);
    if (HasFatalFailure()) return;
  }
  EXPECT_NE("", StatusWith(a, " blocked:index-short")) << "a never said its index is short";

  ASSERT_EQ(0, unlink(filler.c_str()));
  Converge(want, {&a, &b});
  EXPECT_EQ("ok 0 0 0 0", StatusWith(a, "ok 0 0 0 0"));
}

// A device whose data folder is full still serves the account's devices: a
// request acts without anything written first, so a device that was away
// receives what was made meanwhile.
TEST_F(EndToEndFaults, AFullDataFolderStillServesItsFilesToTheAccountsDevices) {
  Device& a = Add("a", kAccount, 0, 0);
  ASSERT_EQ(0, mkdir(a.home.c_str(), 0700));
  std::string why;
  if (!MountSmall(a.home, "16m", &why)) GTEST_SKIP() << why;
  Start(&a);
  Device& b = Launch("b");
  Snapshot want = {{"/before.txt", "before"}};
  Write(a.root + "/before.txt", "before");
  ShareFolder(a, b);
  Converge(want, {&a, &b});
  ASSERT_EQ(0, b.host->Quit());
  for (int i = 0; i < 20; ++i) {
    const std::string name = "/kept" + std::to_string(i) + ".txt";
    want[name] = Bytes(200 + i, i);
    Write(a.root + name, want[name]);
  }
  ASSERT_TRUE(WaitUntil([&] { return a.Ask("file-count " + a.TreeUuid()) == "ok 21"; }));
  Fill(a.home);
  Start(&b);
  ExpectEverywhere(want, {&b});
}

INSTANTIATE_TEST_SUITE_P(Faults, FullDataFolder,
                         ::testing::Values(FullHomeCase{"WhileRunning", false},
                                           FullHomeCase{"AtStart", true}),
                         [](const ::testing::TestParamInfo<FullHomeCase>& info) {
                           return info.param.name;
                         });

// ---- a tree root that vanishes --------------------------------------------

// A's folder goes away, while A runs or while it is stopped: it is moved
// off, or the file system mounted there goes and leaves an empty mount
// point. A refuses to take that for deleted files, so B keeps every file,
// and B's edits meanwhile are kept too. When the folder is back, both
// converge on everything and A's edits travel again.
struct VanishCase {
  const char* name;
  bool unmount;     // else the folder is moved away
  bool while_down;  // it goes while A is stopped, and A starts without it
};
void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class VanishedRoot : public EndToEndFaults, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(VanishedRoot, DeletesNothingOnThePeer) {
  const VanishCase& c = GetParam();
  Device& a = Launch("a");
  Device& b = Launch("b");
  std::string why;
  if (c.unmount && !MountSmall(a.root, "16m", &why)) GTEST_SKIP() << why;
  Snapshot want = {{"/one.txt", "one"}, {"/sub", "/"}, {"/sub/two.txt", "two"}};
  ASSERT_EQ(0, mkdir((a.root + "/sub").c_str(), 0700));
  Write(a.root + "/one.txt", "one");
  Write(a.root + "/sub/two.txt", "two");
  ShareFolder(a, b);
  Converge(want, {&a, &b});

  const std::string away = a.root + "-away";
  if (c.while_down) ASSERT_EQ(0, a.host->Quit());
  if (c.unmount) {
    ASSERT_EQ(0, umount2(a.root.c_str(), MNT_DETACH)) << strerror(errno);
    mounts_.clear();
  } else {
    ASSERT_EQ(0, rename(a.root.c_str(), away.c_str()));
  }
  if (c.while_down) {
    Start(&a);
    Meet(a, b);
  }
  EXPECT_TRUE(WaitUntil([&] { return LogHas(a, "is not available"); }, std::chrono::seconds(30)))
      << "a never refused its missing or empty folder";
  EXPECT_NE("", StatusWith(a, " blocked:root-missing")) << "a never said its folder was missing";
  Write(b.root + "/from-b.txt", "written on b while a's folder was away");
  want["/from-b.txt"] = "written on b while a's folder was away";
  const std::string b_tree = b.TreeUuid();
  ASSERT_TRUE(WaitUntil([&] {
    return b.Ask("files " + b_tree).find("/from-b.txt:") != std::string::npos;
  })) << "b never indexed its new file";
  // A sync each way while the folder is away: b keeps every file.
  SyncRound(a);
  SyncRound(b);
  ExpectEverywhere(want, {&b});
  // Nothing landed where the folder was: the folder under the mount, or one
  // made anew, would be taken for the tree once the real one is back.
  struct stat st;
  if (c.unmount) {
    EXPECT_EQ(0, EntriesIn(a.root)) << "a wrote into the empty mount point";
  } else {
    EXPECT_NE(0, lstat(a.root.c_str(), &st)) << "a made its missing folder anew";
  }
  if (HasFailure()) return;

  if (c.unmount) {
    ASSERT_TRUE(MountSmall(a.root, "16m", &why)) << why;
    ASSERT_EQ(0, mkdir((a.root + "/sub").c_str(), 0700));
    Write(a.root + "/one.txt", "one");
    Write(a.root + "/sub/two.txt", "two");
  } else {
    ASSERT_EQ(0, rename(away.c_str(), a.root.c_str()));
  }
  Converge(want, {&a, &b});
  // A notices that its folder is back, with no restart and no help: its own
  // edits travel again.
  Write(a.root + "/back.txt", "written on a once its folder was back");
  want["/back.txt"] = "written on a once its folder was back";
  Converge(want, {&a, &b});
  for (Device* d : {&a, &b}) EXPECT_EQ("ok 0 0 0 0", StatusWith(*d, "ok 0 0 0 0")) << d->name;
}

INSTANTIATE_TEST_SUITE_P(Faults, VanishedRoot,
                         ::testing::Values(VanishCase{"MovedAway", false, false},
                                           VanishCase{"LeftAsEmptyMountPoint", true, false},
                                           VanishCase{"MovedAwayWhileDown", false, true},
                                           VanishCase{"EmptyMountPointAtStart", true, true}),
                         [](const ::testing::TestParamInfo<VanishCase>& info) {
                           return info.param.name;
                         });

// A's folder is moved away and back while its kernel is stopped. Once it
// runs again it learns that the watch of its folder ended, finds the folder
// back, and watches it anew at once: an edit made then is indexed and
// travels with no restart and no wait for the periodic refresh.
TEST_F(EndToEndFaults, RootMovedAwayAndBackWhileTheKernelIsStoppedIsWatchedAgain) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  Snapshot want = {{"/one.txt", "one"}};
  Write(a.root + "/one.txt", "one");
  ShareFolder(a, b);
  Converge(want, {&a, &b});

  ASSERT_EQ(0, kill(a.host->pid(), SIGSTOP));
  const std::string away = a.root + "-away";
  ASSERT_EQ(0, rename(a.root.c_str(), away.c_str()));
  ASSERT_EQ(0, rename(away.c_str(), a.root.c_str()));
  ASSERT_EQ(0, kill(a.host->pid(), SIGCONT));
  ASSERT_TRUE(WaitUntil([&] { return LogHas(a, "is gone"); })) << "a never saw its folder go";
  ASSERT_TRUE(WaitUntil([&] { return LogHas(a, "is back"); })) << "a never watched its folder again";
  Write(a.root + "/after.txt", "written once the folder was back");
  want["/after.txt"] = "written once the folder was back";
  const std::string tree = a.TreeUuid();
  EXPECT_TRUE(WaitUntil([&] {
    return a.Ask("files " + tree).find("/after.txt:") != std::string::npos;
  })) << "a's edit is not seen";
  Converge(want, {&a, &b});
}

// A's folder is moved away and back while A runs. The refresh that finds it
// back reads it in full, here with a large file changed meanwhile to hash;
// files written one after another all through that read, and after, are
// each indexed and travel: the folder is watched again before it is read,
// so nothing written between the read and the watch is missed.
TEST_F(EndToEndFaults, EditsWhileARootThatCameBackIsReadAgainAreIndexed) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  Snapshot want = {{"/one.txt", "one"}, {"/large.bin", Bytes(64 << 20, 1)}};
  Write(a.root + "/one.txt", want["/one.txt"]);
  Write(a.root + "/large.bin", want["/large.bin"]);
  ShareFolder(a, b);
  Converge(want, {&a, &b});

  const std::string away = a.root + "-away";
  ASSERT_EQ(0, rename(a.root.c_str(), away.c_str()));
  ASSERT_TRUE(WaitUntil([&] { return LogHas(a, "is not available"); }))
      << "a never saw its folder go";
  want["/large.bin"] = Bytes(64 << 20, 2);
  Write(away + "/large.bin", want["/large.bin"]);
  const int reads = LogCount(a, "End RefreshTask(");
  ASSERT_EQ(0, rename(away.c_str(), a.root.c_str()));
  int written = 0;
  auto write_one = [&] {
    std::string path = "/later" + std::to_string(written++) + ".txt";
    want[path] = "written on a " + path;
    Write(a.root + path, want[path]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (LogCount(a, "End RefreshTask(") == reads && std::chrono::steady_clock::now() < end) {
    write_one();
  }
  for (int i = 0; i < 5; ++i) write_one();
  Converge(want, {&a, &b});
}

// ---- names that are not UTF-8 ---------------------------------------------

// A file whose name is not UTF-8 (Latin-1 "café") travels like any other,
// and stays on both devices through a restart (whose full walk reads the
// whole tree again) and through a rename of the folder that holds it.
TEST_F(EndToEndFaults, NamesThatAreNotUtf8StayThroughARestartAndAFolderRename) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  const std::string odd = "caf\xe9.txt";
  ASSERT_EQ(0, mkdir((a.root + "/docs").c_str(), 0700));
  Write(a.root + "/docs/" + odd, "a Latin-1 name");
  Write(a.root + "/docs/plain.txt", "plain");
  Snapshot want = {{"/docs", "/"}, {"/docs/" + odd, "a Latin-1 name"}, {"/docs/plain.txt", "plain"}};
  Converge(want, {&a, &b});

  for (Device* d : {&b, &a}) {
    SCOPED_TRACE(d->name + " restarted");
    Device& peer = d == &a ? b : a;
    int refreshed = LogCount(*d, "End RefreshTask(");
    ASSERT_EQ(0, d->host->Quit());
    Start(d);
    Meet(*d, peer);
    ASSERT_TRUE(WaitUntil([&] { return LogCount(*d, "End RefreshTask(") > refreshed; }))
        << d->name << " never read its tree again";
    SyncRound(*d);
    SyncRound(peer);
    EXPECT_EQ(want, Take(a.root)) << Describe(Take(a.root));
    EXPECT_EQ(want, Take(b.root)) << Describe(Take(b.root));
  }

  ASSERT_EQ(0, rename((a.root + "/docs").c_str(), (a.root + "/papers").c_str()));
  want = {{"/papers", "/"}, {"/papers/" + odd, "a Latin-1 name"}, {"/papers/plain.txt", "plain"}};
  Converge(want, {&a, &b});
  Write(b.root + "/papers/" + odd, "edited on b");
  want["/papers/" + odd] = "edited on b";
  Converge(want, {&a, &b});
}

// ---- a tree root moved away or replaced -----------------------------------

// B's folder is renamed away (a user tidying folders) while B receives new
// files from A. B makes no folder in its place, so nothing there is taken
// for the tree emptied, and A keeps every file. Once the folder is back,
// both hold everything.
TEST_F(EndToEndFaults, RootMovedAwayDuringADownloadIsNotMadeAnew) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  Snapshot want;
  ASSERT_EQ(0, mkdir((a.root + "/set").c_str(), 0700));
  want["/set"] = "/";
  for (int i = 0; i < 40; ++i) {
    std::string path = (i < 10 ? "/set/f" : "/old") + std::to_string(i) + ".txt";
    want[path] = "kept " + std::to_string(i);
    Write(a.root + path, want[path]);
  }
  ShareFolder(a, b);
  Converge(want, {&a, &b});
  const Snapshot before = want;

  ASSERT_EQ(0, mkdir((a.root + "/new").c_str(), 0700));
  want["/new"] = "/";
  for (int i = 0; i < 3000; ++i) {
    std::string path = "/new/n" + std::to_string(i) + ".txt";
    want[path] = "new " + std::to_string(i);
    Write(a.root + path, want[path]);
  }
  int polls = 0;
  ASSERT_TRUE(WaitBriefly([&] {
    if (++polls % 1500 == 0) SyncNow({&b});
    return TakeInFlight(b.root).files >= 20;
  })) << "no data reached b";
  const std::string away = b.root + "-away";
  ASSERT_EQ(0, rename(b.root.c_str(), away.c_str()));
  // The refresh that finds the root gone may queue behind one of the
  // thousands of new files.
  EXPECT_TRUE(WaitUntil([&] { return LogHas(b, "is not available"); }, std::chrono::seconds(180)))
      << "b never noticed its folder went";
  SyncRound(b);
  SyncRound(a);
  SyncRound(b);
  struct stat st;
  EXPECT_NE(0, lstat(b.root.c_str(), &st)) << "b made its missing folder anew";
  Snapshot on_a = Take(a.root);
  for (const auto& e : before) {
    EXPECT_TRUE(on_a.count(e.first) != 0 && on_a[e.first] == e.second) << e.first << " lost on a";
  }
  if (HasFailure()) return;
  ASSERT_EQ(0, rename(away.c_str(), b.root.c_str()));
  Converge(want, {&a, &b});
  // The transfer that was cut by the move left no in-flight folder behind.
  EXPECT_TRUE(WaitUntil([&] { return TakeInFlight(b.root).folders == 0; },
                        std::chrono::seconds(60)))
      << TakeInFlight(b.root).folders << " in-flight folders left on b";
}

// A's folder is replaced while A is stopped. A folder made anew in its place
// with a file or two is not the tree: A changes nothing on its account, B
// keeps every file, and when the real folder is back both converge. A full
// copy the user put in its place is the tree: taken as it is, with the
// files added to it, and A's edits travel from it.
struct ReplaceCase {
  const char* name;
  bool full_copy;
};
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplacedRoot : public EndToEndFaults, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplacedRoot, DeletesNothingOnThePeer) {
  const ReplaceCase& c = GetParam();
  Device& a = Launch("a");
  Device& b = Launch("b");
  Snapshot want = {{"/one.txt", "one"}, {"/sub", "/"}, {"/sub/two.txt", "two"}};
  ASSERT_EQ(0, mkdir((a.root + "/sub").c_str(), 0700));
  Write(a.root + "/one.txt", "one");
  Write(a.root + "/sub/two.txt", "two");
  ShareFolder(a, b);
  Converge(want, {&a, &b});

  ASSERT_EQ(0, a.host->Quit());
  const std::string away = a.root + "-away";
  const std::string other = a.root + "-other";
  if (c.full_copy) {
    ASSERT_EQ(0, system(("cp -a '" + a.root + "' '" + other + "'").c_str()));
    Write(other + "/added.txt", "added to the copy");
    want["/added.txt"] = "added to the copy";
  } else {
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    Write(other + "/stranger.txt", "not of the tree");
  }
  ASSERT_EQ(0, rename(a.root.c_str(), away.c_str()));
  ASSERT_EQ(0, rename(other.c_str(), a.root.c_str()));
  Start(&a);
  Meet(a, b);
  if (!c.full_copy) {
    EXPECT_TRUE(WaitUntil([&] { return LogHas(a, "is not available"); },
                          std::chrono::seconds(60)))
        << "a never refused the folder in its root's place";
    SyncRound(a);
    SyncRound(b);
    ExpectEverywhere(want, {&b});
    if (HasFailure()) return;
    ASSERT_EQ(0, rename(a.root.c_str(), other.c_str()));
    ASSERT_EQ(0, rename(away.c_str(), a.root.c_str()));
  }
  Converge(want, {&a, &b});
  Write(a.root + "/later.txt", "written on a afterwards");
  want["/later.txt"] = "written on a afterwards";
  Converge(want, {&a, &b});
}

INSTANTIATE_TEST_SUITE_P(Faults, ReplacedRoot,
                         ::testing::Values(ReplaceCase{"ByAFolderMadeAnew", false},
                                           ReplaceCase{"ByAFullCopy", true}),
                         [](const ::testing::TestParamInfo<ReplaceCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kernel_test
}  // namespace yt
