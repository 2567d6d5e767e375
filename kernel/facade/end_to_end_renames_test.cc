// A folder renamed on one device while another device, away at the time,
// changes what the folder holds. The folder ends under its new name on every
// device with the other device's changes inside it: the old name does not
// come back, nothing is lost, and no copy is made of a file that only one
// device changed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

struct FolderRenameCase {
  const char* name;
  // Which device is stopped while the two act: the one that renames (its
  // start-up scan finds the rename), or the one that changes the file (its
  // start-up scan finds the change).
  bool renamer_away;
  // What the other device does inside the old folder.
  // kNewFolderAlsoThere: a folder of the same name is made under the new
  // name on the renaming device too.
  enum { kEdit, kNewFile, kNewFolder, kNewFolderAlsoThere, kBothEdit } change;
};
void PrintTo(const FolderRenameCase& c, std::ostream* os) { *os << c.name; }

class FolderRenamedWhileAway : public EndToEnd,
                               public ::testing::WithParamInterface<FolderRenameCase> {
 protected:
  // Asks both devices to sync until every folder equals want.
  void Converge(const Snapshot& want, const std::vector<Device*>& devices) {
    for (Device* d : devices) {
      Snapshot got;
      int polls = 0;
      EXPECT_TRUE(WaitUntil([&] {
        got = Take(d->root);
        if (got == want) return true;
        if (++polls % 30 == 0) {
          for (Device* s : devices) s->Ask("sync-once " + std::to_string(s->sync));
        }
        return false;
      }, std::chrono::seconds(120)))
          << d->name << " has\n" << Describe(got) << "wanted\n" << Describe(want);
    }
  }
};

// a renames /proj to /proj2 while b, apart from it, edits /proj/a.txt, adds
// /proj/new.txt or a folder with a file (also one that a made under the new
// name with a file of its own: the two merge), or edits a.txt as a did too.
// Once they meet, both hold /proj2 with b's change in it, and /proj is gone.
// A file changed on both devices keeps both versions: a's under the name,
// b's beside it.
TEST_P(FolderRenamedWhileAway, EndsUnderTheNewNameWithTheOtherDevicesChange) {
  const FolderRenameCase& c = GetParam();
  Device& a = LaunchAt("a", "127.0.0.61");
  Device& b = LaunchAt("b", "127.0.0.62");
  ShareFolder(a, b);
  ASSERT_EQ(0, mkdir((a.root + "/proj").c_str(), 0755));
  Write(a.root + "/proj/a.txt", "a, first version");
  Write(a.root + "/proj/b.txt", "b, left alone");
  Write(a.root + "/proj/c.txt", "c, left alone too");
  Write(a.root + "/top.txt", "outside the folder");
  ExpectEverywhere({{"/proj", "/"},
                    {"/proj/a.txt", "a, first version"},
                    {"/proj/b.txt", "b, left alone"},
                    {"/proj/c.txt", "c, left alone too"},
                    {"/top.txt", "outside the folder"}},
                   {&a, &b});

  Device& away = c.renamer_away ? a : b;
  ASSERT_EQ(0, away.host->Quit());
  ASSERT_EQ(0, rename((a.root + "/proj").c_str(), (a.root + "/proj2").c_str()));
  Snapshot want = {{"/proj2", "/"},
                   {"/proj2/a.txt", "a, first version"},
                   {"/proj2/b.txt", "b, left alone"},
                   {"/proj2/c.txt", "c, left alone too"},
                   {"/top.txt", "outside the folder"}};
  switch (c.change) {
    case FolderRenameCase::kEdit:
      Write(b.root + "/proj/a.txt", "a, as b edited it");
      want["/proj2/a.txt"] = "a, as b edited it";
      break;
    case FolderRenameCase::kNewFile:
      Write(b.root + "/proj/new.txt", "new on b");
      want["/proj2/new.txt"] = "new on b";
      break;
    case FolderRenameCase::kNewFolder:
      ASSERT_EQ(0, mkdir((b.root + "/proj/sub").c_str(), 0755));
      Write(b.root + "/proj/sub/new.txt", "new on b");
      want["/proj2/sub"] = "/";
      want["/proj2/sub/new.txt"] = "new on b";
      break;
    case FolderRenameCase::kNewFolderAlsoThere:
      ASSERT_EQ(0, mkdir((a.root + "/proj2/sub").c_str(), 0755));
      Write(a.root + "/proj2/sub/mine.txt", "new on a");
      ASSERT_EQ(0, mkdir((b.root + "/proj/sub").c_str(), 0755));
      ASSERT_EQ(0, mkdir((b.root + "/proj/sub/deep").c_str(), 0755));
      Write(b.root + "/proj/sub/new.txt", "new on b");
      Write(b.root + "/proj/sub/deep/d.txt", "deep on b");
      want["/proj2/sub"] = "/";
      want["/proj2/sub/mine.txt"] = "new on a";
      want["/proj2/sub/new.txt"] = "new on b";
      want["/proj2/sub/deep"] = "/";
      want["/proj2/sub/deep/d.txt"] = "deep on b";
      break;
    case FolderRenameCase::kBothEdit:
      Write(a.root + "/proj2/a.txt", "a, as a edited it");
      Write(b.root + "/proj/a.txt", "a, as b edited it");
      want["/proj2/a.txt"] = "a, as a edited it";
      want[CopyOf("/proj2/a.txt", "a, as b edited it")] = "a, as b edited it";
      break;
  }
  // The device still running has indexed its own act before the other
  // comes back.
  Device& running = c.renamer_away ? b : a;
  auto indexed = [&] {
    const std::string files = running.Ask("files " + running.TreeUuid());
    auto has = [&](const std::string& path, const std::string& bytes) {
      return files.find(path + ":1:" + std::to_string(bytes.size()) + ":") != std::string::npos;
    };
    if (c.renamer_away) {
      switch (c.change) {
        case FolderRenameCase::kNewFile:
          return has("/proj/new.txt", "new on b");
        case FolderRenameCase::kNewFolder:
        case FolderRenameCase::kNewFolderAlsoThere:
          return has("/proj/sub/new.txt", "new on b") &&
                 (c.change == FolderRenameCase::kNewFolder ||
                  has("/proj/sub/deep/d.txt", "deep on b"));
        default:
          return has("/proj/a.txt", "a, as b edited it");
      }
    }
    return files.find("/proj/a.txt:") == std::string::npos &&
           has("/proj2/a.txt", Take(a.root)["/proj2/a.txt"]) &&
           has("/proj2/c.txt", "c, left alone too") &&
           (c.change != FolderRenameCase::kNewFolderAlsoThere ||
            has("/proj2/sub/mine.txt", "new on a"));
  };
  ASSERT_TRUE(WaitUntil(indexed)) << running.Ask("files " + running.TreeUuid());
  Start(&away);
  Meet(a, b);

  Converge(want, {&a, &b});
  if (HasFailure()) return;
  // Settled: a later round changes nothing, and an edit in the folder
  // still travels.
  for (Device* d : {&a, &b}) d->Ask("sync-once " + std::to_string(d->sync));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(want, Take(a.root)) << Describe(Take(a.root));
  EXPECT_EQ(want, Take(b.root)) << Describe(Take(b.root));
  Write(a.root + "/proj2/b.txt", "b, edited afterwards");
  want["/proj2/b.txt"] = "b, edited afterwards";
  Converge(want, {&a, &b});
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderRenamedWhileAway,
    ::testing::Values(
        FolderRenameCase{"EditWhileTheRenamerIsAway", true, FolderRenameCase::kEdit},
        FolderRenameCase{"EditMadeAwayFromTheRenamer", false, FolderRenameCase::kEdit},
        FolderRenameCase{"NewFileWhileTheRenamerIsAway", true, FolderRenameCase::kNewFile},
        FolderRenameCase{"NewFileMadeAwayFromTheRenamer", false, FolderRenameCase::kNewFile},
        FolderRenameCase{"NewFolderWhileTheRenamerIsAway", true, FolderRenameCase::kNewFolder},
        FolderRenameCase{"NewFolderMadeAwayFromTheRenamer", false, FolderRenameCase::kNewFolder},
        FolderRenameCase{"NewFolderAlsoUnderTheNewNameWhileTheRenamerIsAway", true,
                         FolderRenameCase::kNewFolderAlsoThere},
        FolderRenameCase{"NewFolderAlsoUnderTheNewNameMadeAwayFromTheRenamer", false,
                         FolderRenameCase::kNewFolderAlsoThere},
        FolderRenameCase{"BothEditTheFile", false, FolderRenameCase::kBothEdit}),
    [](const ::testing::TestParamInfo<FolderRenameCase>& info) { return info.param.name; });

// b adds a folder holding a file and a link inside /proj while a, stopped,
// renames /proj to /proj2. b cannot take the folder with the link under the
// new name (no row describes the link, so the old folder could never go):
// it keeps /proj, newer than a's removal, and a takes /proj back with b's
// folder and file. Unless a's sync placed b's new folder and file under
// /proj2 first, as b would have moved them: then /proj/sub stays only for
// b's link. Either way both devices end alike with b's file, and a later
// round changes nothing.
TEST_F(FolderRenamedWhileAway, AFolderHoldingALinkStaysAndTheOldNameComesBack) {
  Device& a = LaunchAt("a", "127.0.0.61");
  Device& b = LaunchAt("b", "127.0.0.62");
  ShareFolder(a, b);
  ASSERT_EQ(0, mkdir((a.root + "/proj").c_str(), 0755));
  Write(a.root + "/proj/a.txt", "a, first version");
  Write(a.root + "/proj/b.txt", "b, left alone");
  Write(a.root + "/proj/c.txt", "c, left alone too");
  ExpectEverywhere({{"/proj", "/"},
                    {"/proj/a.txt", "a, first version"},
                    {"/proj/b.txt", "b, left alone"},
                    {"/proj/c.txt", "c, left alone too"}},
                   {&a, &b});

  ASSERT_EQ(0, a.host->Quit());
  ASSERT_EQ(0, rename((a.root + "/proj").c_str(), (a.root + "/proj2").c_str()));
  ASSERT_EQ(0, mkdir((b.root + "/proj/sub").c_str(), 0755));
  Write(b.root + "/proj/sub/new.txt", "new on b");
  const std::string outside = b.root + "/../link-target";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  ASSERT_EQ(0, symlink(outside.c_str(), (b.root + "/proj/sub/l").c_str()));
  ASSERT_TRUE(WaitUntil([&] {
    return b.Ask("files " + b.TreeUuid()).find("/proj/sub/new.txt:1:") != std::string::npos;
  }));
  Start(&a);
  Meet(a, b);

  const Snapshot kept = {{"/proj", "/"},
                         {"/proj/sub", "/"},
                         {"/proj/sub/new.txt", "new on b"},
                         {"/proj2", "/"},
                         {"/proj2/a.txt", "a, first version"},
                         {"/proj2/b.txt", "b, left alone"},
                         {"/proj2/c.txt", "c, left alone too"}};
  const Snapshot placed = {{"/proj", "/"},
                           {"/proj/sub", "/"},
                           {"/proj2", "/"},
                           {"/proj2/a.txt", "a, first version"},
                           {"/proj2/b.txt", "b, left alone"},
                           {"/proj2/c.txt", "c, left alone too"},
                           {"/proj2/sub", "/"},
                           {"/proj2/sub/new.txt", "new on b"}};
  // b's link is its own, left out of what it must hold.
  auto without_link = [&](Device* d) {
    Snapshot got = Take(d->root);
    if (d == &b) got.erase("/proj/sub/l");
    return got;
  };
  Snapshot got_a, got_b;
  int polls = 0;
  EXPECT_TRUE(WaitUntil([&] {
    got_a = without_link(&a);
    got_b = without_link(&b);
    if (got_a == got_b && (got_a == kept || got_a == placed)) return true;
    if (++polls % 30 == 0) {
      for (Device* s : {&a, &b}) s->Ask("sync-once " + std::to_string(s->sync));
    }
    return false;
  }, std::chrono::seconds(120)))
      << "a has\n" << Describe(got_a) << "b has\n" << Describe(got_b) << "wanted\n"
      << Describe(kept) << "or\n" << Describe(placed);
  if (HasFailure()) return;
  const Snapshot want = got_a;
  struct stat st;
  ASSERT_EQ(0, lstat((b.root + "/proj/sub/l").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  for (Device* d : {&a, &b}) d->Ask("sync-once " + std::to_string(d->sync));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(want, without_link(&a));
  EXPECT_EQ(want, without_link(&b));
  // Still in sync: an edit of b's file travels.
  const std::string file = want == kept ? "/proj/sub/new.txt" : "/proj2/sub/new.txt";
  Write(a.root + file, "edited on a");
  Snapshot edited = want;
  edited[file] = "edited on a";
  EXPECT_TRUE(WaitUntil([&] { return without_link(&b) == edited; }, std::chrono::seconds(120)))
      << Describe(without_link(&b));
}

// a renames /proj to /proj2 while b, stopped, edits /proj/a.txt, renames
// /proj/b.txt to /proj/b2.txt, and adds /proj/new.txt and a folder with a
// file. When b cannot read a's rows as it comes back (a refuses its finds),
// only a's syncs run, and b never learns of the rename: a then fetches b's
// changes into /proj2 itself, where b would have moved them, and records
// their old paths removed, so that b lets /proj go. Both end with b's
// versions under the new name and nothing under the old one, the same end
// as when both can ask. Once b can ask again, a later round changes
// nothing, and an edit still travels.
class FolderRenamedWhileOneCannotAsk : public FolderRenamedWhileAway {
 protected:
  void Run(bool refused);
};

TEST_F(FolderRenamedWhileOneCannotAsk, ChangesReachTheRenamerWhenOnlyItCanAsk) { Run(true); }
TEST_F(FolderRenamedWhileOneCannotAsk, TheSameEndWhenBothCanAsk) { Run(false); }

void FolderRenamedWhileOneCannotAsk::Run(bool refused) {
  Device& a = LaunchAt("a", "127.0.0.61");
  Device& b = LaunchAt("b", "127.0.0.62");
  ShareFolder(a, b);
  ASSERT_EQ(0, mkdir((a.root + "/proj").c_str(), 0755));
  Write(a.root + "/proj/a.txt", "a, first version");
  Write(a.root + "/proj/b.txt", "b, to be renamed on b");
  Write(a.root + "/proj/c.txt", "c, left alone");
  Write(a.root + "/top.txt", "outside the folder");
  ExpectEverywhere({{"/proj", "/"},
                    {"/proj/a.txt", "a, first version"},
                    {"/proj/b.txt", "b, to be renamed on b"},
                    {"/proj/c.txt", "c, left alone"},
                    {"/top.txt", "outside the folder"}},
                   {&a, &b});

  ASSERT_EQ(0, b.host->Quit());
  if (refused) ASSERT_EQ("ok", a.Ask("refuse-finds " + b.uuid + " 100000"));
  ASSERT_EQ(0, rename((a.root + "/proj").c_str(), (a.root + "/proj2").c_str()));
  Write(b.root + "/proj/a.txt", "a, as b edited it");
  ASSERT_EQ(0, rename((b.root + "/proj/b.txt").c_str(), (b.root + "/proj/b2.txt").c_str()));
  Write(b.root + "/proj/new.txt", "new on b");
  ASSERT_EQ(0, mkdir((b.root + "/proj/sub").c_str(), 0755));
  Write(b.root + "/proj/sub/deep.txt", "deep on b");
  // a has indexed its rename before b comes back.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string files = a.Ask("files " + a.TreeUuid());
    return files.find("/proj/a.txt:1:") == std::string::npos &&
           files.find("/proj2/c.txt:1:") != std::string::npos;
  })) << a.Ask("files " + a.TreeUuid());
  Start(&b);
  Meet(a, b);

  // b's rename inside the folder arrives as its new name; a's /proj2/b.txt,
  // which no device changed, stays beside it.
  Snapshot want = {{"/proj2", "/"},
                   {"/proj2/a.txt", "a, as b edited it"},
                   {"/proj2/b.txt", "b, to be renamed on b"},
                   {"/proj2/b2.txt", "b, to be renamed on b"},
                   {"/proj2/c.txt", "c, left alone"},
                   {"/proj2/new.txt", "new on b"},
                   {"/proj2/sub", "/"},
                   {"/proj2/sub/deep.txt", "deep on b"},
                   {"/top.txt", "outside the folder"}};
  Converge(want, {&a, &b});
  if (HasFailure()) return;
  // b never read a's rows meanwhile.
  EXPECT_EQ(refused, LogHas(a, "Find refused"));

  ASSERT_EQ("ok", a.Ask("refuse-finds " + b.uuid + " 0"));
  for (Device* d : {&a, &b}) d->Ask("sync-once " + std::to_string(d->sync));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(want, Take(a.root)) << Describe(Take(a.root));
  EXPECT_EQ(want, Take(b.root)) << Describe(Take(b.root));
  Write(b.root + "/proj2/new.txt", "new on b, edited afterwards");
  want["/proj2/new.txt"] = "new on b, edited afterwards";
  Converge(want, {&a, &b});
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
