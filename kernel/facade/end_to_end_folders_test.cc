// Three kernels in separate processes whose folders change shape while
// apart: one name a file on one device and a folder on another. Every
// device must end with the same names and bytes, every version kept, and a
// tree that cannot get there must not say it is in sync.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

class EndToEndFolders : public EndToEnd {
 protected:
  // Devices of one sync (three unless said), each at its own 127.0.0.x.
  void LaunchThree(int first_address, int count = 3) {
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < count; ++i) {
      Device& d = Add(names[i], kAccount, 0, 0);
      d.address = "127.0.0." + std::to_string(first_address + static_cast<int>(all_.size()));
      Start(&d);
      all_.push_back(&d);
    }
    ShareFolder(*all_[0], *all_[1]);
    if (count < 3) return;
    Join(*all_[0], *all_[2]);
    Meet(*all_[1], *all_[2]);
  }
  void MeetAll() {
    for (size_t i = 0; i < all_.size(); ++i) {
      for (size_t j = i + 1; j < all_.size(); ++j) Meet(*all_[i], *all_[j]);
    }
  }
  static int InFlightFolders(const std::string& root) {
    int n = 0;
    DIR* d = opendir(root.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) n += std::string(e->d_name).compare(0, 5, ".yttm") == 0;
    closedir(d);
    return n;
  }
  std::string Everything() {
    std::string out;
    for (Device* d : all_) out += d->name + " has\n" + Describe(Take(d->root));
    return out;
  }
  // Every folder alike and holding every one of the bytes.
  bool Settled(const std::set<std::string>& bytes, Snapshot* got) {
    *got = Take(all_[0]->root);
    for (Device* d : all_) {
      if (Take(d->root) != *got) return false;
    }
    std::set<std::string> held;
    for (const auto& e : *got) held.insert(e.second);
    for (const std::string& b : bytes) {
      if (held.count(b) == 0) return false;
    }
    return true;
  }
  // Asks every device to sync until every tree says there is nothing left
  // to do.
  bool AllSayInSync() {
    return WaitUntil([&] {
      bool idle = true;
      for (Device* d : all_) {
        d->Ask("sync-once " + std::to_string(d->sync));
        idle = idle && d->Ask("tree-status " + std::to_string(d->tree)) == "ok 0 0 0 0";
      }
      if (!idle) std::this_thread::sleep_for(std::chrono::seconds(1));
      return idle;
    });
  }
  std::vector<Device*> all_;
};

// While b and c are away, a makes /notes.txt a file and b makes it a folder
// holding folders and files. Once they meet, the folder and everything in
// it reach every device, the file is kept under another name the same on
// every device, and the trees settle.
TEST_F(EndToEndFolders, ANameThatIsAFileHereAndAFolderThereSettlesAlikeEverywhere) {
  LaunchThree(41);
  Device& a = *all_[0];
  Device& b = *all_[1];
  Device& c = *all_[2];
  Write(a.root + "/base.txt", "base");
  ExpectEverywhere({{"/base.txt", "base"}}, all_);

  ASSERT_EQ(0, b.host->Quit());
  ASSERT_EQ(0, c.host->Quit());
  Write(a.root + "/notes.txt", "a's notes");
  ASSERT_EQ(0, mkdir((b.root + "/notes.txt").c_str(), 0755));
  ASSERT_EQ(0, mkdir((b.root + "/notes.txt/Report2").c_str(), 0755));
  ASSERT_EQ(0, mkdir((b.root + "/notes.txt/Report2/deeper").c_str(), 0755));
  Write(b.root + "/notes.txt/Report2/r.txt", "b's report");
  Write(b.root + "/notes.txt/Report2/deeper/d.txt", "b's deeper file");
  Write(b.root + "/notes.txt/top.txt", "b's top file");
  ASSERT_TRUE(WaitUntil([&] {
    return a.Ask("files " + a.TreeUuid()).find("/notes.txt:1:") != std::string::npos;
  }));
  Start(&b);
  Start(&c);
  MeetAll();

  const std::set<std::string> bytes = {"base", "a's notes", "b's report", "b's deeper file",
                                       "b's top file"};
  Snapshot got;
  ASSERT_TRUE(WaitUntil([&] { return Settled(bytes, &got); }, std::chrono::seconds(120)))
      << Everything();
  EXPECT_EQ("/", got["/notes.txt"]) << Describe(got);
  EXPECT_EQ("b's report", got["/notes.txt/Report2/r.txt"]) << Describe(got);
  EXPECT_TRUE(AllSayInSync()) << Everything();
  // An edit made afterwards in the folder reaches every device.
  Write(c.root + "/notes.txt/Report2/r.txt", "c's edit of the report");
  got["/notes.txt/Report2/r.txt"] = "c's edit of the report";
  ExpectEverywhere(got, all_);
  EXPECT_TRUE(AllSayInSync()) << Everything();
}

// All three hold the folder /notes.txt; while b and c are away, a deletes
// it and makes /notes.txt a file, and b adds a folder and a file inside it.
// What b added is never lost to a's delete: the folder with b's files stays
// on every device, a's file is kept under another name, and all settle.
TEST_F(EndToEndFolders, AFolderMadeAFileWhileAnotherDeviceAddsInsideItKeepsBoth) {
  LaunchThree(44);
  Device& a = *all_[0];
  Device& b = *all_[1];
  Device& c = *all_[2];
  ASSERT_EQ(0, mkdir((a.root + "/notes.txt").c_str(), 0755));
  Write(a.root + "/notes.txt/old.txt", "old");
  ExpectEverywhere({{"/notes.txt", "/"}, {"/notes.txt/old.txt", "old"}}, all_);

  ASSERT_EQ(0, b.host->Quit());
  ASSERT_EQ(0, c.host->Quit());
  ASSERT_EQ(0, system(("rm -r '" + a.root + "/notes.txt'").c_str()));
  Write(a.root + "/notes.txt", "a's notes");
  ASSERT_EQ(0, mkdir((b.root + "/notes.txt/Report2").c_str(), 0755));
  Write(b.root + "/notes.txt/Report2/r.txt", "b's report");
  ASSERT_TRUE(WaitUntil([&] {
    return a.Ask("files " + a.TreeUuid()).find("/notes.txt:1:") != std::string::npos;
  }));
  Start(&b);
  Start(&c);
  MeetAll();

  Snapshot got;
  ASSERT_TRUE(WaitUntil([&] { return Settled({"a's notes", "b's report"}, &got); },
                        std::chrono::seconds(120)))
      << Everything();
  EXPECT_EQ("b's report", got["/notes.txt/Report2/r.txt"]) << Describe(got);
  EXPECT_TRUE(AllSayInSync()) << Everything();
  EXPECT_EQ(got, Take(a.root)) << Everything();
}

// While b and c are away, a deletes the folder /p (with a folder in it),
// b moves its folder /q into /p, and c makes an empty folder in /p/sub.
// What b and c put there is not a's to delete: every device ends with the
// same folders, /p/q with its file and /p/sub/empty among them, and no
// folder left on one device only.
TEST_F(EndToEndFolders, FoldersMovedOrMadeIntoAFolderDeletedElsewhereEndAlike) {
  LaunchThree(53);
  Device& a = *all_[0];
  Device& b = *all_[1];
  Device& c = *all_[2];
  for (const char* d : {"/p", "/p/sub", "/q"}) ASSERT_EQ(0, mkdir((a.root + d).c_str(), 0755));
  Write(a.root + "/p/sub/old.txt", "old");
  Write(a.root + "/q/q.txt", "q");
  ExpectEverywhere({{"/p", "/"}, {"/p/sub", "/"}, {"/p/sub/old.txt", "old"}, {"/q", "/"},
                    {"/q/q.txt", "q"}},
                   all_);

  ASSERT_EQ(0, b.host->Quit());
  ASSERT_EQ(0, c.host->Quit());
  ASSERT_EQ(0, system(("rm -r '" + a.root + "/p'").c_str()));
  ASSERT_EQ(0, rename((b.root + "/q").c_str(), (b.root + "/p/q").c_str()));
  ASSERT_EQ(0, mkdir((c.root + "/p/sub/empty").c_str(), 0755));
  ASSERT_TRUE(WaitUntil([&] {
    return a.Ask("files " + a.TreeUuid()).find("/p/sub/old.txt:") == std::string::npos;
  }));
  Start(&b);
  Start(&c);
  MeetAll();

  Snapshot got;
  ASSERT_TRUE(WaitUntil([&] { return Settled({"q"}, &got); }, std::chrono::seconds(120)))
      << Everything();
  EXPECT_EQ("q", got["/p/q/q.txt"]) << Describe(got);
  EXPECT_EQ("/", got["/p/sub/empty"]) << Describe(got);
  EXPECT_TRUE(AllSayInSync()) << Everything();
  EXPECT_EQ(got, Take(a.root)) << Everything();
  EXPECT_EQ(got, Take(b.root)) << Everything();
  EXPECT_EQ(got, Take(c.root)) << Everything();
}

int ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A folder's mode changed after it was made travels like a file's: every
// device ends with the folder at the new mode, and a change back as well.
TEST_F(EndToEndFolders, AFoldersModeChangedLaterReachesEveryDevice) {
  LaunchThree(47);
  Device& a = *all_[0];
  Device& b = *all_[1];
  Device& c = *all_[2];
  ASSERT_EQ(0, mkdir((a.root + "/private").c_str(), 0755));
  ASSERT_EQ(0, mkdir((a.root + "/shared").c_str(), 0755));
  Write(a.root + "/private/p.txt", "p");
  const Snapshot want = {{"/private", "/"}, {"/private/p.txt", "p"}, {"/shared", "/"}};
  ExpectEverywhere(want, all_);
  for (const char* folder : {"/private", "/shared"}) {
    ASSERT_EQ(0755, ModeOf(b.root + folder));
  }

  ASSERT_EQ(0, chmod((a.root + "/private").c_str(), 0700));
  ASSERT_EQ(0, chmod((b.root + "/shared").c_str(), 0555));
  for (Device* d : all_) {
    EXPECT_TRUE(WaitUntil([&] {
      return ModeOf(d->root + "/private") == 0700 && ModeOf(d->root + "/shared") == 0555;
    })) << d->name << ": " << std::oct << ModeOf(d->root + "/private") << " "
        << ModeOf(d->root + "/shared");
  }
  ASSERT_EQ(0, chmod((c.root + "/shared").c_str(), 0750));
  for (Device* d : all_) {
    EXPECT_TRUE(WaitUntil([&] { return ModeOf(d->root + "/shared") == 0750; }))
        << d->name << ": " << std::oct << ModeOf(d->root + "/shared");
  }
  // A file added to the folder later still arrives everywhere.
  Write(c.root + "/shared/s.txt", "s");
  Snapshot more = want;
  more["/shared/s.txt"] = "s";
  ExpectEverywhere(more, all_);
  EXPECT_TRUE(AllSayInSync()) << Everything();
}

// A folder's mode changed on two devices while apart: every device ends
// with the stricter of the two (the bits both allow), its owner still able
// to list it, so that a folder made private on one device stays private.
TEST_F(EndToEndFolders, AFoldersModeChangedApartTakesTheStricterModeEverywhere) {
  LaunchThree(84, 2);
  Device& a = *all_[0];
  Device& b = *all_[1];
  const struct {
    const char* folder;
    int on_a, on_b, want;
  } cases[] = {{"/private", 0700, 0775, 0700},
               {"/team", 0750, 0705, 0700},
               {"/open", 0775, 0757, 0755},
               {"/shut", 0500, 0705, 0500}};
  Snapshot want;
  for (const auto& c : cases) {
    ASSERT_EQ(0, mkdir((a.root + c.folder).c_str(), 0755));
    ASSERT_EQ(0, chmod((a.root + c.folder).c_str(), 0755));
    Write(a.root + c.folder + "/f.txt", c.folder);
    want[c.folder] = "/";
    want[std::string(c.folder) + "/f.txt"] = c.folder;
  }
  ExpectEverywhere(want, all_);
  for (const auto& c : cases) ASSERT_EQ(0755, ModeOf(b.root + c.folder)) << c.folder;

  ASSERT_EQ(0, b.host->Quit());
  std::vector<int> updates;
  for (const auto& c : cases) {
    updates.push_back(LogCount(a, std::string("Update File(") + c.folder + ")"));
    ASSERT_EQ(0, chmod((a.root + c.folder).c_str(), static_cast<mode_t>(c.on_a)));
    ASSERT_EQ(0, chmod((b.root + c.folder).c_str(), static_cast<mode_t>(c.on_b)));
  }
  // a has read its own changes before b comes back with its own.
  for (size_t i = 0; i < updates.size(); ++i) {
    ASSERT_TRUE(WaitUntil([&] {
      return LogCount(a, std::string("Update File(") + cases[i].folder + ")") > updates[i];
    })) << cases[i].folder;
  }
  Start(&b);
  MeetAll();
  for (Device* d : all_) {
    for (const auto& c : cases) {
      EXPECT_TRUE(WaitUntil([&] {
        for (Device* s : all_) s->Ask("sync-once " + std::to_string(s->sync));
        return ModeOf(d->root + c.folder) == c.want;
      })) << d->name << " " << c.folder << ": " << std::oct << ModeOf(d->root + c.folder);
    }
  }
  ExpectEverywhere(want, all_);
}

// While b is away its user makes a folder read-only there, and a's user
// closes it (mode 000) here: a's folder stays closed whatever b's version
// says, in every round, b keeps its own mode, and the folder's file is
// still alike on both once a's user opens it again.
TEST_F(EndToEndFolders, AFolderClosedByItsUserIsNeverOpenedByAnotherDevicesMode) {
  LaunchThree(86, 2);
  Device& a = *all_[0];
  Device& b = *all_[1];
  const std::string folder = "/closed";
  ASSERT_EQ(0, mkdir((a.root + folder).c_str(), 0755));
  ASSERT_EQ(0, chmod((a.root + folder).c_str(), 0755));
  Write(a.root + folder + "/f.txt", "inside");
  const Snapshot want = {{folder, "/"}, {folder + "/f.txt", "inside"}};
  ExpectEverywhere(want, all_);

  ASSERT_EQ(0, b.host->Quit());
  ASSERT_EQ(0, chmod((a.root + folder).c_str(), 0));
  ASSERT_EQ(0, chmod((b.root + folder).c_str(), 0555));
  Start(&b);
  MeetAll();
  // Until b's version has been met here, and some rounds after.
  const std::string met = "Folder(" + a.root + folder + ")";
  int rounds = 0;
  int opened = 0;
  EXPECT_TRUE(WaitUntil([&] {
    for (Device* s : all_) s->Ask("sync-once " + std::to_string(s->sync));
    opened = ModeOf(a.root + folder);
    return opened != 0 || (LogHas(a, met) && ++rounds >= 3);
  }));
  EXPECT_EQ(0, opened) << std::oct << opened;
  EXPECT_EQ(0555, ModeOf(b.root + folder));
  ASSERT_EQ(0, chmod((a.root + folder).c_str(), 0700));
  ExpectEverywhere(want, all_);
}

// While b is away it replaces the folder /d by a link to a folder outside
// its tree, and a adds a file to /d. The link is never followed: nothing
// lands in the folder it points at, a keeps its new file, b says its tree
// is not in sync, the file is not sent again and again, and no in-flight
// folder is left behind.
TEST_F(EndToEndFolders, AFolderReplacedByALinkIsNeverFollowedNorFedForEver) {
  LaunchThree(50, 2);
  Device& a = *all_[0];
  Device& b = *all_[1];
  ASSERT_EQ(0, mkdir((a.root + "/d").c_str(), 0755));
  Write(a.root + "/d/f.txt", "f");
  Write(a.root + "/keep.txt", "k");
  ExpectEverywhere({{"/d", "/"}, {"/d/f.txt", "f"}, {"/keep.txt", "k"}}, all_);

  ASSERT_EQ(0, b.host->Quit());
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  Write(outside + "/o.txt", "outside");
  ASSERT_EQ(0, system(("rm -r '" + b.root + "/d'").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (b.root + "/d").c_str()));
  Write(a.root + "/d/new.txt", "new on a");
  ASSERT_TRUE(WaitUntil([&] {
    return a.Ask("files " + a.TreeUuid()).find("/d/new.txt:1:") != std::string::npos;
  }));
  Start(&b);
  MeetAll();

  // b's removal of f.txt reaches a; the new file stays there.
  const Snapshot on_a = {{"/d", "/"}, {"/d/new.txt", "new on a"}, {"/keep.txt", "k"}};
  ExpectEverywhere(on_a, {&a});
  std::string status;
  ASSERT_TRUE(WaitUntil([&] {
    b.Ask("sync-once " + std::to_string(b.sync));
    status = b.Ask("tree-status " + std::to_string(b.tree));
    return status != "ok 0 0 0 0";
  })) << status;
  auto rounds = [&] {
    for (int i = 0; i < 3; ++i) {
      for (Device* d : all_) d->Ask("sync-once " + std::to_string(d->sync));
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  };
  rounds();
  const int sent = LogCount(a, "transfer file: /d/new.txt") + LogCount(b, "transfer file: /d/new.txt");
  // b's own pull of the file is not tried (and logged) in every round
  // either: b says why a few times.
  auto tried_on_b = [&] {
    return LogCount(b, "/d/new.txt) fail") + LogCount(b, "(/d/new.txt) is not consistent");
  };
  const int tried = tried_on_b();
  rounds();
  EXPECT_EQ(sent, LogCount(a, "transfer file: /d/new.txt") +
                      LogCount(b, "transfer file: /d/new.txt"))
      << "the file is sent again in every round";
  EXPECT_EQ(tried, tried_on_b()) << "b tries to pull the file in every round";
  // Whichever of /d and /d/new.txt b refuses first names the link.
  EXPECT_LT(0, LogCount(b, "pulls below (/d) left out") + LogCount(b, "pull of (/d) left out"));
  EXPECT_EQ((Snapshot{{"/o.txt", "outside"}}), Take(outside));
  EXPECT_EQ(on_a, Take(a.root));
  struct stat st;
  ASSERT_EQ(0, lstat((b.root + "/d").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE("ok 0 0 0 0", b.Ask("tree-status " + std::to_string(b.tree)));
  EXPECT_EQ(0, InFlightFolders(a.root));
  EXPECT_EQ(0, InFlightFolders(b.root));
}

// While b is away it replaces /Alpha/sub by a link to a folder outside its
// tree, and a renames /Alpha to /alpha (only the case changes). The removal
// of /Alpha cannot take the link, which no row describes: b keeps the folder
// and its link, a takes the (now empty) folder back, and the two settle
// instead of b failing the same removal in every round.
TEST_F(EndToEndFolders, AFolderRenamedWhileAnotherDeviceMadeALinkInItSettles) {
  LaunchThree(56, 2);
  Device& a = *all_[0];
  Device& b = *all_[1];
  for (const char* d : {"/Alpha", "/Alpha/sub"}) ASSERT_EQ(0, mkdir((a.root + d).c_str(), 0755));
  Write(a.root + "/Alpha/a.txt", "a");
  Write(a.root + "/Alpha/sub/b.txt", "b");
  ExpectEverywhere({{"/Alpha", "/"}, {"/Alpha/a.txt", "a"}, {"/Alpha/sub", "/"},
                    {"/Alpha/sub/b.txt", "b"}},
                   all_);

  ASSERT_EQ(0, b.host->Quit());
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  Write(outside + "/o.txt", "outside");
  ASSERT_EQ(0, system(("rm -r '" + b.root + "/Alpha/sub'").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (b.root + "/Alpha/sub").c_str()));
  ASSERT_EQ(0, rename((a.root + "/Alpha").c_str(), (a.root + "/alpha").c_str()));
  ASSERT_TRUE(WaitUntil([&] {
    return a.Ask("files " + a.TreeUuid()).find("/alpha/sub/b.txt:") != std::string::npos;
  }));
  Start(&b);
  MeetAll();

  const Snapshot want = {{"/Alpha", "/"},    {"/alpha", "/"},     {"/alpha/a.txt", "a"},
                         {"/alpha/sub", "/"}, {"/alpha/sub/b.txt", "b"}};
  ExpectEverywhere(want, {&a});
  Snapshot on_b;
  ASSERT_TRUE(WaitUntil([&] {
    on_b = Take(b.root);
    on_b.erase("/Alpha/sub");  // the link, read through by the snapshot
    return on_b == want;
  })) << Describe(on_b);
  struct stat st;
  ASSERT_EQ(0, lstat((b.root + "/Alpha/sub").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ((Snapshot{{"/o.txt", "outside"}}), Take(outside));
  // Settled: the removal is not tried again and again.
  auto rounds = [&] {
    for (int i = 0; i < 3; ++i) {
      for (Device* d : all_) d->Ask("sync-once " + std::to_string(d->sync));
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  };
  rounds();
  const int tries = LogCount(b, "Delete Dir(");
  rounds();
  EXPECT_EQ(tries, LogCount(b, "Delete Dir(")) << "the removal is tried in every round";
  EXPECT_EQ(want, Take(a.root));
}

// The bytes of the file at rel below root, reached one name at a time, so
// that a path longer than the system's limit can be read; "" when absent.
std::string ReadNameByName(const std::string& root, const std::string& rel) {
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t at = 1;
  while (dir >= 0) {
    size_t slash = rel.find('/', at);
    const std::string name = rel.substr(at, slash == std::string::npos ? slash : slash - at);
    const int flags = slash == std::string::npos ? O_RDONLY : O_RDONLY | O_DIRECTORY;
    int next = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) return "";
    if (slash == std::string::npos) {
      std::string bytes;
      char buf[256];
      ssize_t n;
      while ((n = read(next, buf, sizeof(buf))) > 0) bytes.append(buf, static_cast<size_t>(n));
      close(next);
      return bytes;
    }
    dir = next;
    at = slash + 1;
  }
  return "";
}

// Writes bytes at rel below root (appended with append), every folder on
// the way reached one name at a time; false when any step fails.
bool WriteNameByName(const std::string& root, const std::string& rel, const std::string& bytes,
                     bool append) {
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t at = 1;
  while (dir >= 0) {
    size_t slash = rel.find('/', at);
    const std::string name = rel.substr(at, slash == std::string::npos ? slash : slash - at);
    if (slash == std::string::npos) {
      int f = openat(dir, name.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                     0644);
      close(dir);
      if (f < 0) return false;
      bool ok = write(f, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      return close(f) == 0 && ok;
    }
    int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
    at = slash + 1;
  }
  return false;
}

// A tree holding folders whose paths grow past the system's limit on one
// path when its kernel starts to watch it: the rest of the tree is watched
// all the same, and so are those folders. An edit of an ordinary file and
// one of the file at the bottom each reach the other device by their
// events, long before any periodic read of the tree would find them.
TEST_F(EndToEndFolders, FoldersPastThePathLimitLeaveTheTreeWatched) {
  for (const char* name : {"a", "b"}) {
    Device& d = Add(name, kAccount, 0, 0);
    d.address = "127.0.0." + std::to_string(111 + static_cast<int>(all_.size()));
    all_.push_back(&d);
  }
  Device& a = *all_[0];
  Device& b = *all_[1];
  std::string chain = "/deep";
  for (char c = 'A'; c < 'A' + 17; ++c) chain += "/" + std::string(250, c);
  ASSERT_GT(a.root.size() + chain.size(), size_t{PATH_MAX});
  // Each folder made below the one before, reached by its descriptor.
  int dir = open(a.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t at = 1; dir >= 0 && at < chain.size();) {
    size_t slash = chain.find('/', at);
    if (slash == std::string::npos) slash = chain.size();
    const std::string name = chain.substr(at, slash - at);
    ASSERT_EQ(0, mkdirat(dir, name.c_str(), 0755)) << name;
    int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = sub;
    at = slash + 1;
  }
  ASSERT_GE(dir, 0);
  close(dir);
  const std::string bottom = chain + "/bottom.txt";
  ASSERT_TRUE(WriteNameByName(a.root, bottom, "at the bottom", false));
  for (int i = 0; i < 10; ++i) {
    Write(a.root + "/file" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  }
  for (Device* d : all_) Start(d);
  ShareFolder(a, b);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadNameByName(b.root, bottom) == "at the bottom" &&
           ReadNameByName(b.root, "/file9.txt") == "file 9";
  })) << Everything();

  ASSERT_TRUE(WriteNameByName(a.root, "/file3.txt", ", appended", true));
  EXPECT_TRUE(WaitUntil([&] { return ReadNameByName(b.root, "/file3.txt") == "file 3, appended"; },
                        std::chrono::seconds(60)))
      << "an edit outside the long folders never reached b";
  ASSERT_TRUE(WriteNameByName(a.root, bottom, ", edited", true));
  EXPECT_TRUE(WaitUntil([&] { return ReadNameByName(b.root, bottom) == "at the bottom, edited"; },
                        std::chrono::seconds(60)))
      << "an edit at the bottom never reached b";
  EXPECT_EQ(0, LogCount(a, "Open file(")) << "a could not open a file it pushed";
  // Every folder is watched: the status says of none that it is not.
  const std::string status = a.Ask("tree-status " + std::to_string(a.tree));
  EXPECT_EQ(std::string::npos, status.find("unwatched")) << status;
}

// A folder renamed so that the paths below it grow past the system's limit
// on one path: the file at the bottom is still the tree's, on every device.
// No device takes a file it could not reach by its whole path for deleted.
TEST_F(EndToEndFolders, AFolderRenamedSoThatAPathGrowsPastTheLimitLosesNothing) {
  LaunchThree(81, 2);
  Device& a = *all_[0];
  Device& b = *all_[1];
  std::string chain;
  for (char c = 'a'; c < 'a' + 15; ++c) chain += "/" + std::string(250, c);
  const std::string file = "/keep-" + std::string(90, 'k') + ".txt";
  const std::string renamed = "/" + std::string(255, 'R');
  // Within the limit below each root before the rename, past it after.
  ASSERT_LT(a.root.size() + 2 + chain.size() + file.size(), size_t{PATH_MAX - 1});
  ASSERT_GE(renamed.size() + chain.size() + file.size(), size_t{PATH_MAX});
  std::string folder = a.root + "/d";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  for (size_t i = 0; i < 15; ++i) {
    folder += chain.substr(i * 251, 251);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  }
  Write(folder + file, "kept at the bottom");
  ASSERT_TRUE(WaitUntil([&] { return ReadNameByName(b.root, "/d" + chain + file) != ""; }));

  ASSERT_EQ(0, rename((a.root + "/d").c_str(), (a.root + renamed).c_str()));
  // b follows the rename and still holds the file, as a does.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadNameByName(b.root, renamed + chain + file) == "kept at the bottom";
  })) << Everything();
  for (int i = 0; i < 3; ++i) {
    for (Device* d : all_) d->Ask("sync-once " + std::to_string(d->sync));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  for (Device* d : all_) {
    EXPECT_EQ("kept at the bottom", ReadNameByName(d->root, renamed + chain + file)) << d->name;
    EXPECT_EQ("", ReadNameByName(d->root, "/d" + chain + file)) << d->name;
  }
}


// A chain of 35 folders made on one device while a link stands in the
// place of its top folder on the other: the other device cannot take it
// then, neither pushed nor (after a change of its own made it sync) pulled.
// Once its user removes the link (no row of either tree changes), the
// chain arrives while both run, as a restart would bring it.
class EndToEndHeldBack : public EndToEndFolders, public ::testing::WithParamInterface<bool> {};

TEST_P(EndToEndHeldBack, ADeepChainHeldBackByALinkArrivesOnceTheLinkGoes) {
  const bool pulled_too = GetParam();
  LaunchThree(pulled_too ? 95 : 91, 2);
  Device& a = *all_[0];
  Device& b = *all_[1];
  ASSERT_EQ(0, symlink("/nonexistent-target", (b.root + "/deep").c_str()));
  std::string folder = a.root + "/deep";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  for (int i = 0; i < 35; ++i) {
    folder += "/level" + std::to_string(100 + i) + "xx";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << folder;
  }
  Write(folder + "/bottom.txt", "at the bottom");
  ASSERT_TRUE(WaitUntil([&] { return LogCount(a, "refused by the other device") > 0; }))
      << Everything();
  if (pulled_too) {
    Write(b.root + "/mine.txt", "b's own");
    ASSERT_TRUE(WaitUntil([&] { return LogCount(b, "left out") > 0; })) << Everything();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(0, unlink((b.root + "/deep").c_str()));
  Snapshot got;
  EXPECT_TRUE(WaitUntil([&] {
    got = Take(b.root);
    return got == Take(a.root) && got.size() > 36;
  }, std::chrono::seconds(60))) << Everything();
}

INSTANTIATE_TEST_SUITE_P(Folders, EndToEndHeldBack, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PulledToo" : "PushedOnly");
                         });

}  // namespace
}  // namespace kernel_test
}  // namespace yt
