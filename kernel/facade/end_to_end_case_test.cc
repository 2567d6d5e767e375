// Kernels in separate processes, one of whose folders lies on a file system
// where names that differ only in case are one name (a memory card's, a
// stick's, a folder with case folding): the tests' FUSE file system folding
// case over a backing folder. Names that are two on the other device never
// take each other's place there, every version reaches every device, and a
// rename that changes only case is a rename on both sides.
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/sync/test_fs/test_mount.h"

namespace yt {
namespace kernel_test {
namespace {

class EndToEndCase : public EndToEnd {
 protected:
  void TearDown() override {
    // The kernels let go of the mounts before they go, and the mounts
    // before the folders are removed.
    for (auto& d : devices_) {
      if (d->host) d->host->Kill();
    }
    mounts_.clear();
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
};

// Whether two of the snapshot's names would be one name where case folds.
bool HasFoldedPair(const Snapshot& s) {
  std::map<std::string, std::string> seen;
  for (const auto& e : s) {
    std::string folded = e.first;
    for (char& c : folded) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!seen.emplace(folded, e.first).second) return true;
  }
  return false;
}

// B holds names that differ only in case, files and folders, each with its
// own bytes; A's folder folds case and gets them all in one pull. Both end
// with the same names and bytes, and every version is kept under a name
// that A can hold beside the others: none overwrites another in A's
// in-flight folder or in place, and none comes back to B as A's edit.
TEST_F(EndToEndCase, NamesThatDifferOnlyInCaseReceivedTogetherKeepEveryVersion) {
  Device& b = Launch("b");
  const std::map<std::string, std::string> versions = {{"/Readme.txt", "mixed case"},
                                                       {"/README.txt", "upper case"},
                                                       {"/a/X.txt", "in the lower folder"},
                                                       {"/A/x.txt", "in the upper folder"}};
  ASSERT_EQ(0, mkdir((b.root + "/a").c_str(), 0755));
  ASSERT_EQ(0, mkdir((b.root + "/A").c_str(), 0755));
  for (const auto& v : versions) Write(b.root + v.first, v.second);
  Device* a = nullptr;
  const std::string why = LaunchFolding("a", &a);
  if (!why.empty()) GTEST_SKIP() << why;
  ShareFolder(b, *a);

  Snapshot end;
  ASSERT_TRUE(WaitUntil([&] {
    Snapshot sa = Take(a->root), sb = Take(b.root);
    if (sa != sb) return false;
    std::multiset<std::string> bytes;
    for (const auto& e : sb) {
      if (e.second != "/") bytes.insert(e.second);
    }
    for (const auto& v : versions) {
      if (bytes.count(v.second) != 1) return false;
    }
    end = sb;
    return bytes.size() == versions.size() && !HasFoldedPair(sb);
  })) << "a has\n" << Describe(Take(a->root)) << "b has\n" << Describe(Take(b.root));
  // Each version that could not keep its name is the copy named after it.
  for (const auto& e : end) {
    if (e.second == "/") continue;
    bool named = false;
    for (const auto& v : versions) {
      if (v.second != e.second) continue;
      named = strcasecmp(e.first.c_str(), v.first.c_str()) == 0 ||
              strcasecmp(e.first.c_str(), CopyOf(v.first, v.second).c_str()) == 0;
    }
    EXPECT_TRUE(named) << e.first << " holds \"" << e.second << "\"";
  }
  // More rounds change nothing.
  SyncBoth(*a, b);
  SyncBoth(*a, b);
  EXPECT_EQ(end, Settled(*a, b));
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

}  // namespace
}  // namespace kernel_test
}  // namespace yt
