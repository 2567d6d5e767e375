// Two devices of the account that wait for a user's yes to each other (both
// moved from a build without keys, or one of them set up again), against
// kernels in processes of their own: nothing goes between them meanwhile,
// and each side's row says whose yes it waits for: the side whose user must
// answer names the device that waits for it, the side that was refused the
// device whose user has not answered yet. Once both said yes, the rows say
// nothing of it and files go both ways again.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

// Forgets the keys the stopped device pinned, as a build without keys left
// its database.
void ForgetPinnedKeys(const Device& d) {
  ASSERT_FALSE(FindDatabase(d.home).empty()) << "no database under " << d.home;
  OnDatabase(d, "DELETE FROM DeviceKey;");
}

std::string StatusOf(Device& d, int32_t tree) {
  return d.Ask("tree-status " + std::to_string(tree));
}

// Waits until the device's row for tree says what is wanted (a word of
// tree-status, "" for no blocked word at all); the last answer goes to
// *last.
bool RowSays(Device& d, int32_t tree, const std::string& word, std::string* last) {
  return WaitUntil([&] {
    *last = StatusOf(d, tree);
    if (word.empty()) return last->find("blocked:") == std::string::npos;
    return (*last + " ").find(" " + word + " ") != std::string::npos;
  });
}

TEST_F(EndToEnd, BothSidesSayWhoseYesTheyWaitFor) {
  Device& a = LaunchAt("a", "127.0.0.61");
  Device& b = LaunchAt("b", "127.0.0.62");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});
  int32_t b_tree = -1;
  for (const std::vector<std::string>& f : Rows(b.Ask("trees " + std::to_string(b.sync)))) {
    if (f.size() == 5 && f[2] == "0" && f[3] == "1") b_tree = std::stoi(f[0]);
  }
  ASSERT_NE(-1, b_tree) << b.Ask("trees " + std::to_string(b.sync));

  // Both move from a build without keys: each shows its key to the other
  // for the first time, and each waits for its user's yes to the other.
  ASSERT_EQ(0, a.host->Quit());
  ASSERT_EQ(0, b.host->Quit());
  ForgetPinnedKeys(a);
  ForgetPinnedKeys(b);
  Start(&a);
  Start(&b);
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", b.uuid + ":"); })) << a.Ask("waiting");
  ASSERT_TRUE(WaitUntil([&] { return Lists(b, "waiting", a.uuid + ":"); })) << b.Ask("waiting");
  std::string status;
  EXPECT_TRUE(RowSays(a, a.tree, "blocked:waits-for-your-yes:" + b.uuid, &status)) << status;
  EXPECT_TRUE(RowSays(b, b_tree, "blocked:waits-for-your-yes:" + a.uuid, &status)) << status;

  // A's user says yes to B. B still refuses A until its own user answers,
  // and A's row now names B as the device whose user it waits for.
  ASSERT_EQ("ok", a.Ask("accept-device " + b.uuid + " " + b.address));
  EXPECT_TRUE(RowSays(a, a.tree, "blocked:peer-waits-for-yes:" + b.uuid, &status)) << status;
  EXPECT_TRUE(RowSays(b, b_tree, "blocked:waits-for-your-yes:" + a.uuid, &status)) << status;

  // B's user says yes too: neither row says it waits, and files go again.
  ASSERT_TRUE(WaitUntil([&] { return Lists(b, "waiting", a.uuid + ":"); })) << b.Ask("waiting");
  ASSERT_EQ("ok", b.Ask("accept-device " + a.uuid + " " + a.address));
  Write(b.root + "/later.txt", "written on b");
  Write(a.root + "/meanwhile.txt", "written on a");
  ExpectEverywhere({{"/hello.txt", "the owner's words"},
                    {"/later.txt", "written on b"},
                    {"/meanwhile.txt", "written on a"}},
                   {&a, &b});
  EXPECT_TRUE(RowSays(a, a.tree, "", &status)) << status;
  EXPECT_TRUE(RowSays(b, b_tree, "", &status)) << status;
}

// B is set up again (a new data folder, the same address): to A a new
// device that may take the old B's place in the sync, whose row says so
// while A's user has not answered; once A's user took it, B refuses A until
// its own user answers, and A's row names the new B.
TEST_F(EndToEnd, AReinstalledDevicesRowsSayWhoseYesTheyWaitFor) {
  Device& a = LaunchAt("a", "127.0.0.63");
  Device& b = LaunchAt("b", "127.0.0.64");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});

  ASSERT_EQ("ok", a.Ask("confirm-devices on"));
  ASSERT_EQ(0, b.host->Quit());
  const std::string old_b = b.uuid;
  b.home = dir_ + "/b-home-again";
  b.confirm = "on";
  Start(&b);
  ASSERT_NE(old_b, b.uuid);
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", b.uuid + ":"); })) << a.Ask("waiting");
  std::string status;
  EXPECT_TRUE(RowSays(a, a.tree, "blocked:waits-for-your-yes:" + b.uuid, &status)) << status;

  ASSERT_EQ("ok", a.Ask("accept-device " + b.uuid + " " + b.address));
  EXPECT_TRUE(RowSays(a, a.tree, "blocked:peer-waits-for-yes:" + b.uuid, &status)) << status;
}

// The same, the other way round: B's user says yes to A first. B, which
// has no folders yet, lists A as the device whose user it waits for, until
// A's user says yes to B.
TEST_F(EndToEnd, AReinstalledDeviceSaysWhichDeviceWaitsForItsUsersYes) {
  Device& a = LaunchAt("a", "127.0.0.65");
  Device& b = LaunchAt("b", "127.0.0.66");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});

  ASSERT_EQ("ok", a.Ask("confirm-devices on"));
  ASSERT_EQ(0, b.host->Quit());
  b.home = dir_ + "/b-home-again";
  b.confirm = "on";
  Start(&b);
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] { return Lists(b, "waiting", a.uuid + ":"); })) << b.Ask("waiting");
  EXPECT_EQ("ok", b.Ask("awaiting"));
  ASSERT_EQ("ok", b.Ask("accept-device " + a.uuid + " " + a.address));
  const std::string a_on_b = DeviceRowOn(b, a.uuid)[0];
  ASSERT_TRUE(WaitUntil([&] { return Lists(b, "awaiting", a_on_b + ":"); })) << b.Ask("awaiting");
  std::string status;
  EXPECT_TRUE(RowSays(a, a.tree, "blocked:waits-for-your-yes:" + b.uuid, &status)) << status;

  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", b.uuid + ":"); })) << a.Ask("waiting");
  ASSERT_EQ("ok", a.Ask("accept-device " + b.uuid + " " + b.address));
  EXPECT_TRUE(WaitUntil([&] { return b.Ask("awaiting") == "ok"; })) << b.Ask("awaiting");
  EXPECT_TRUE(RowSays(a, a.tree, "", &status)) << status;
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
