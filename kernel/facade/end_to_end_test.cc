// Real folders kept identical by kernels in separate processes: edits both
// ways, and every kind of change between two devices of one account.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <ios>
#include <string>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

// The road of one edit: a file saved on A is seen by A's monitor, indexed,
// announced and sent to B; an edit on B travels back the same way.
TEST_F(EndToEnd, OneEditTravelsBothWays) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  Write(a.root + "/note.txt", "first words");
  ExpectEverywhere({{"/note.txt", "first words"}}, {&a, &b});
  Write(b.root + "/note.txt", "second words");
  ExpectEverywhere({{"/note.txt", "second words"}}, {&a, &b});
}

// A file pushed to the other device arrives with its mode and its time.
TEST_F(EndToEnd, APushedFileKeepsItsModeAndTime) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  ExpectEverywhere({}, {&a, &b});
  const std::string from = a.root + "/run.sh";
  Write(from, "#!/bin/sh\necho hi\n");
  ASSERT_EQ(0, chmod(from.c_str(), 0750));
  struct timespec times[2] = {{978307200, 0}, {978307200, 250000000}};  // 2001-01-01
  ASSERT_EQ(0, utimensat(AT_FDCWD, from.c_str(), times, 0));
  ExpectEverywhere({{"/run.sh", "#!/bin/sh\necho hi\n"}}, {&a, &b});
  struct stat sa = {}, sb = {};
  ASSERT_EQ(0, lstat(from.c_str(), &sa));
  EXPECT_TRUE(WaitUntil([&] {
    return lstat((b.root + "/run.sh").c_str(), &sb) == 0 && (sb.st_mode & 07777) == 0750 &&
           sb.st_mtim.tv_sec == sa.st_mtim.tv_sec &&
           sb.st_mtim.tv_nsec / 1000000 == sa.st_mtim.tv_nsec / 1000000;
  })) << "mode " << std::oct << (sb.st_mode & 07777) << std::dec << ", time " << sb.st_mtim.tv_sec
      << "." << sb.st_mtim.tv_nsec;
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void MakeFolder(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path; }

// Two devices of one account: new files and folders, edits, a folder renamed
// and moved (moved on the peer, not sent again), deletions, and a file
// replaced by a folder of the same name.
TEST_F(EndToEnd, TwoDevicesOfOneAccountFollowEveryKindOfChange) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  MakeFolder(a.root + "/projects");
  MakeFolder(a.root + "/projects/alpha");
  Write(a.root + "/projects/alpha/plan.txt", "plan v1");
  Write(a.root + "/projects/alpha/data.bin", std::string(200000, 'd'));
  MakeFolder(a.root + "/archive");
  Write(a.root + "/top.txt", "top");
  Write(a.root + "/gone.txt", "to be deleted");
  Snapshot want = {{"/projects", "/"},
                   {"/projects/alpha", "/"},
                   {"/projects/alpha/plan.txt", "plan v1"},
                   {"/projects/alpha/data.bin", std::string(200000, 'd')},
                   {"/archive", "/"},
                   {"/top.txt", "top"},
                   {"/gone.txt", "to be deleted"}};
  ExpectEverywhere(want, {&a, &b});

  // B edits and deletes; A renames and moves a folder.
  ino_t data_on_a = Inode(a.root + "/projects/alpha/data.bin");
  ino_t data_on_b = Inode(b.root + "/projects/alpha/data.bin");
  Write(b.root + "/projects/alpha/plan.txt", "plan v2, longer");
  ASSERT_EQ(0, unlink((b.root + "/gone.txt").c_str()));
  ExpectEverywhere({{"/projects", "/"},
                    {"/projects/alpha", "/"},
                    {"/projects/alpha/plan.txt", "plan v2, longer"},
                    {"/projects/alpha/data.bin", std::string(200000, 'd')},
                    {"/archive", "/"},
                    {"/top.txt", "top"}},
                   {&a, &b});
  ASSERT_EQ(0, rename((a.root + "/projects/alpha").c_str(), (a.root + "/archive/alpha-2025").c_str()));
  // A file becomes a folder of the same name.
  ASSERT_EQ(0, unlink((a.root + "/top.txt").c_str()));
  MakeFolder(a.root + "/top.txt");
  Write(a.root + "/top.txt/inner.txt", "inner");
  want = {{"/projects", "/"},
          {"/archive", "/"},
          {"/archive/alpha-2025", "/"},
          {"/archive/alpha-2025/plan.txt", "plan v2, longer"},
          {"/archive/alpha-2025/data.bin", std::string(200000, 'd')},
          {"/top.txt", "/"},
          {"/top.txt/inner.txt", "inner"}};
  ExpectEverywhere(want, {&a, &b});
  EXPECT_EQ(data_on_a, Inode(a.root + "/archive/alpha-2025/data.bin"));
  EXPECT_EQ(data_on_b, Inode(b.root + "/archive/alpha-2025/data.bin"))
      << "the moved file was sent again instead of moved";
}

// After a tree of a few thousand files arrived, each later change is decided
// from the rows that changed: an edit, a deletion, a rename and a new folder
// on either side still reach the other device, and so does an edit right
// after the one before it arrived.
TEST_F(EndToEnd, ChangesAfterALargeTreeArrivedStillTravel) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  Snapshot want;
  for (int d = 0; d < 40; ++d) {
    std::string folder = "/f" + std::to_string(d);
    MakeFolder(a.root + folder);
    want[folder] = "/";
    for (int f = 0; f < 50; ++f) {
      std::string path = folder + "/n" + std::to_string(f) + ".txt";
      std::string text = "file " + std::to_string(d * 50 + f);
      Write(a.root + path, text);
      want[path] = text;
    }
  }
  ExpectEverywhere(want, {&a, &b});

  Write(a.root + "/f3/n7.txt", "edited on a");
  want["/f3/n7.txt"] = "edited on a";
  ASSERT_EQ(0, unlink((b.root + "/f9/n1.txt").c_str()));
  want.erase("/f9/n1.txt");
  ASSERT_EQ(0, rename((a.root + "/f20/n5.txt").c_str(), (a.root + "/f21/moved.txt").c_str()));
  want["/f21/moved.txt"] = want["/f20/n5.txt"];
  want.erase("/f20/n5.txt");
  MakeFolder(b.root + "/new");
  Write(b.root + "/new/from-b.txt", "from b");
  want["/new"] = "/";
  want["/new/from-b.txt"] = "from b";
  ExpectEverywhere(want, {&a, &b});

  for (int i = 0; i < 3; ++i) {
    std::string text = "edit " + std::to_string(i);
    Write(a.root + "/f30/n30.txt", text);
    want["/f30/n30.txt"] = text;
    ExpectEverywhere(want, {&a, &b});
  }
}

// A folder of many files takes a while to be read the first time: its tree
// says it is scanning all along, never that nothing is left to do. Once
// read, a tree no peer's tree was compared with yet is not done either.
TEST_F(EndToEnd, AFirstScanSaysSoAndATreeNeverComparedIsNotDone) {
  Device& a = Launch("a");
  for (int d = 0; d < 100; ++d) {
    const std::string folder = a.root + "/f" + std::to_string(d);
    MakeFolder(folder);
    for (int f = 0; f < 200; ++f) Write(folder + "/n" + std::to_string(f), std::to_string(f));
  }
  std::istringstream created(a.Ask("create-sync docs"));
  std::string ok;
  ASSERT_TRUE(created >> ok >> a.sync) << ok;
  std::istringstream tree(a.Ask("create-tree " + std::to_string(a.sync) + " " + a.root));
  ASSERT_TRUE(tree >> ok >> a.tree);
  std::vector<std::string> seen;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string s = a.Ask("tree-status " + std::to_string(a.tree));
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    return s == "ok 0 0 0 0 not-compared";
  }, std::chrono::seconds(180))) << seen.back();
  bool scanning = false;
  for (const std::string& s : seen) {
    scanning = scanning || s.find(" scanning") != std::string::npos;
    EXPECT_NE("ok 0 0 0 0", s) << "the tree said it was done";
  }
  EXPECT_TRUE(scanning) << "the first scan never showed: " << seen.front();
}

// Regular files under root, the kernel's own left out.
int FilesUnder(const std::string& root) {
  int n = 0;
  DIR* d = opendir(root.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || Internal(name)) continue;
    struct stat st;
    if (lstat((root + "/" + name).c_str(), &st) != 0) continue;
    n += S_ISDIR(st.st_mode) ? FilesUnder(root + "/" + name) : 1;
  }
  closedir(d);
  return n;
}

// A device that joins a sync of many files reads the other device's list,
// compares it with its folder and receives the files in many transfers. All
// along, until the last file is in place, its tree never says it is done,
// and once it has compared it says how many files it is to receive.
TEST_F(EndToEnd, AFirstBigSyncSaysWhatItDoesUntilTheLastFileIsIn) {
  Device& a = Launch("a");
  const int kFiles = 1200;
  for (int d = 0; d < 40; ++d) {
    const std::string folder = a.root + "/f" + std::to_string(d);
    MakeFolder(folder);
    for (int f = 0; f < kFiles / 40; ++f) {
      Write(folder + "/n" + std::to_string(f), std::string(100, 'a' + f % 26));
    }
  }
  Device& b = Add("b", kAccount, 0, 0);
  b.files_per_transfer = 20;
  Start(&b);
  ShareFolder(a, b);
  std::vector<std::string> seen;
  bool said_done = false;
  bool said_receive = false;
  ASSERT_TRUE(WaitUntil([&] {
    // Asked as often as it answers: a phase of a moment is seen too.
    for (int i = 0; i < 50; ++i) {
      // Files only come: when some are missing after the answer, they were
      // missing when it was given.
      const std::string s = b.Ask("tree-status " + std::to_string(b.tree));
      if (FilesUnder(b.root) == kFiles) return true;
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      said_done = said_done || s == "ok 0 0 0 0";
      said_receive = said_receive || s.find(" receive:") != std::string::npos;
    }
    return false;
  }, std::chrono::seconds(240)));
  std::string all;
  for (const std::string& s : seen) all += s + "\n";
  EXPECT_FALSE(said_done) << "said it was done with files missing:\n" << all;
  EXPECT_TRUE(said_receive) << "never said it had files to receive:\n" << all;
  EXPECT_TRUE(WaitUntil([&] {
    return b.Ask("tree-status " + std::to_string(b.tree)) == "ok 0 0 0 0";
  })) << "never done once every file was in";
}

// One device's answers to tree-status, each kept once in a row, with the
// milliseconds since the first.
struct StatusTrail {
  std::vector<std::string> seen;
  std::vector<int64_t> at_ms;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  // Answers said done ("ok 0 0 0 0") after the first that did not.
  int done_after_busy = 0;
  bool busy = false;
  void Add(const std::string& s) {
    if (s != "ok 0 0 0 0") busy = true;
    if (s == "ok 0 0 0 0" && busy) ++done_after_busy;
    if (!seen.empty() && seen.back() == s) return;
    seen.push_back(s);
    at_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count());
  }
  std::string Text() const {
    std::string all;
    for (size_t i = 0; i < seen.size(); ++i) {
      all += std::to_string(at_ms[i]) + " ms: " + seen[i] + "\n";
    }
    return all;
  }
};

// A folder of many files is moved into the synced folder at once. From the
// moment A's kernel hears of it, A's tree says its changes are being read,
// and then what its sync does, never that it is done; B learns of them
// only when A's sync first asks it, and from then on never says it is done
// until the last file is in. Both say done once everything is in place.
TEST_F(EndToEnd, FilesMovedInAreSaidUnderWayOnBothSidesUntilTheLastIsIn) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  Write(a.root + "/seed", "s");
  ExpectEverywhere({{"/seed", "s"}}, {&a, &b});
  auto status = [](Device& d) { return d.Ask("tree-status " + std::to_string(d.tree)); };
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(WaitUntil([&] { return status(*d) == "ok 0 0 0 0"; })) << d->name;
  }
  const std::string stage = dir_ + "/stage";
  MakeFolder(stage);
  MakeFolder(stage + "/moved");
  const int kFolders = 20, kPer = 100;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = stage + "/moved/d" + std::to_string(d);
    MakeFolder(folder);
    for (int f = 0; f < kPer; ++f) Write(folder + "/n" + std::to_string(f), std::to_string(f));
  }
  StatusTrail on_a, on_b;
  ASSERT_EQ(0, rename((stage + "/moved").c_str(), (a.root + "/moved").c_str()));
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < 50; ++i) {
      // Files only come: when some are missing after the answers, they
      // were missing when the answers were given.
      const std::string sa = status(a);
      const std::string sb = status(b);
      if (FilesUnder(b.root) == kFolders * kPer + 1) return true;
      on_a.Add(sa);
      on_b.Add(sb);
    }
    return false;
  }, std::chrono::seconds(240))) << FilesUnder(b.root) << " files on b";
  // Until A's kernel has heard of the move it may still say it is done;
  // its first word after that is of the changes it reads.
  ASSERT_FALSE(on_a.seen.empty());
  size_t first = on_a.seen.front() == "ok 0 0 0 0" ? 1 : 0;
  ASSERT_LT(first, on_a.seen.size()) << on_a.Text();
  EXPECT_NE(std::string::npos, on_a.seen[first].find(" changes")) << on_a.Text();
  EXPECT_EQ(0, on_a.done_after_busy) << "a said it was done with files missing on b:\n"
                                     << on_a.Text();
  EXPECT_EQ(0, on_b.done_after_busy) << "b said it was done with files missing:\n"
                                     << on_b.Text();
  for (Device* d : {&a, &b}) {
    EXPECT_TRUE(WaitUntil([&] { return status(*d) == "ok 0 0 0 0"; }))
        << d->name << " never done once every file was in: " << status(*d);
  }
}

// A moves many files into the synced folder at once and pushes them in
// many parts. Between two parts the pair is free on B for a moment, and B's
// own sync of the pair (it saw the files come) takes it or finds it held by
// the next part. Neither may cost the transfer its pace: a sync of B held
// off by A's parts is tried again after each, without using up its tries,
// and one that meets A's sync pulls on while A gives way, rather than both
// giving up and waiting for a later try or the next periodic sync.
TEST_F(EndToEnd, ASyncMetByEachPartOfALongPushFollowsItWithoutGivingUp) {
  Device& a = Add("a", kAccount, 0, 0);
  a.files_per_transfer = 20;
  Start(&a);
  Device& b = Launch("b");
  ShareFolder(a, b);
  Write(a.root + "/seed", "s");
  ExpectEverywhere({{"/seed", "s"}}, {&a, &b});
  const std::string stage = dir_ + "/stage";
  MakeFolder(stage);
  const int kFolders = 40, kPer = 100;
  for (int d = 0; d < kFolders; ++d) {
    MakeFolder(stage + "/d" + std::to_string(d));
    for (int f = 0; f < kPer; ++f) {
      Write(stage + "/d" + std::to_string(d) + "/n" + std::to_string(f), std::to_string(d * f));
    }
  }
  for (int d = 0; d < kFolders; ++d) {
    const std::string name = "/d" + std::to_string(d);
    ASSERT_EQ(0, rename((stage + name).c_str(), (a.root + name).c_str()));
  }
  ASSERT_TRUE(WaitUntil([&] { return FilesUnder(b.root) == kFolders * kPer + 1; },
                        std::chrono::seconds(240)))
      << FilesUnder(b.root) << " files on b";
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(0, LogCount(*d, "left to the next sync")) << d->name << " gave a sync up";
  }
  // B's sync was held off by A's parts, and met A's sync at most once.
  EXPECT_EQ(0, LogCount(b, "refused: try 2 ")) << "b's sync used up its tries on a's parts";
  EXPECT_EQ(Take(a.root), Take(b.root));
}

// When the device's row says the sync last completed (seconds since 1970,
// -1 never), as the desktop reads it.
int64_t LastSync(Device& d) {
  const std::string r = d.Ask("last-sync " + std::to_string(d.sync));
  return r.compare(0, 3, "ok ") == 0 ? atoll(r.c_str() + 3) : -2;
}

// A sync of the pair run by one device, one that finds nothing to move as
// the periodic one mostly does, completes for both: the other device's row
// says it completed then too, so the two rows never say different things
// at the same moment.
TEST_F(EndToEnd, BothSidesSayWhenTheirSyncLastCompleted) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  Write(a.root + "/note.txt", "words");
  ExpectEverywhere({{"/note.txt", "words"}}, {&a, &b});
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(WaitUntil([&] { return LastSync(*d) >= 0; })) << d->name << " never synced";
  }
  struct Case {
    Device* runs;
    Device* other;
  };
  for (const Case& c : {Case{&a, &b}, Case{&b, &a}}) {
    // A second of its own, so that a time recorded before cannot pass.
    const int64_t before = std::max(LastSync(a), LastSync(b));
    ASSERT_TRUE(WaitUntil([&] { return time(nullptr) > before; }));
    const int64_t asked = time(nullptr);
    ASSERT_EQ("ok", c.runs->Ask("sync-once " + std::to_string(c.runs->sync)));
    ASSERT_TRUE(WaitUntil([&] { return LastSync(*c.runs) >= asked; }))
        << c.runs->name << "'s sync never completed";
    int64_t other = -1;
    EXPECT_TRUE(WaitUntil([&] {
      other = LastSync(*c.other);
      return other >= asked;
    })) << c.other->name << " says its last sync was at " << other << ", " << c.runs->name
        << " at " << LastSync(*c.runs);
  }
}

// A host that cannot start, or that ends by itself, ends its test at once
// with the reason, instead of being asked until every deadline has passed.
// A discover port the fixture drew, taken by another program before the
// kernel bound it, is drawn again; one the test gave is not.
TEST_F(EndToEnd, AHostThatCannotStartOrEndsByItselfEndsTheTestWithTheReason) {
  // Another program holds a UDP port, as the kernel binds its discover port.
  const int held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
  socklen_t len = sizeof(at);
  ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr*>(&at), &len));
  const int32_t taken = ntohs(at.sin_port);

  Device& given = Add("given", kAccount, 0, taken);
  std::string why = "started";
  try {
    Start(&given);
  } catch (const HostEnded& e) {
    why = e.what();
  }
  EXPECT_NE(std::string::npos, why.find("given's host did not start: err 31")) << why;

  Device& drawn = Add("drawn", kAccount, 0, 0);
  drawn.discover = taken;
  Start(&drawn);
  EXPECT_NE(taken, drawn.discover);
  EXPECT_EQ("ok " + drawn.uuid, drawn.Ask("uuid"));
  close(held);

  // Ended by itself, as in a crash: the next command ends the test.
  ASSERT_EQ(0, kill(drawn.host->pid(), SIGKILL));
  why = "answered";
  try {
    drawn.Ask("uuid");
  } catch (const HostEnded& e) {
    why = e.what();
  }
  EXPECT_EQ("drawn's host was ended by signal 9 (asked \"uuid\")", why);
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
