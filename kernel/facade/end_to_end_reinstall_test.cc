// A device of the account set up again (a new data folder, the same
// passphrase, the same address): a new device to the others. Against kernels
// in processes of their own, A's user takes it and says it replaces the old
// one: A's backup to the old one goes on to the same folder on the new one,
// and the old one is forgotten only once that is done.
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

// The live trees of sync on the device of that id, as "trees" lists them
// (id:uuid:device_id:status:root): id -> root.
std::map<std::string, std::string> TreesOn(Device& on, int32_t sync,
                                           const std::string& device_id) {
  std::map<std::string, std::string> trees;
  for (const std::vector<std::string>& f : Rows(on.Ask("trees " + std::to_string(sync)))) {
    if (f.size() == 5 && f[2] == device_id && f[3] == "1") trees[f[0]] = f[4];
  }
  return trees;
}

std::vector<std::string> RootsOn(Device& on, int32_t sync, const std::string& device_id) {
  std::vector<std::string> roots;
  for (const auto& t : TreesOn(on, sync, device_id)) roots.push_back(t.second);
  return roots;
}

TEST_F(EndToEnd, AReinstalledBackupTargetTakesTheOldOnesPlace) {
  Device& a = LaunchAt("a", "127.0.0.71");
  Device& b = Add("b", kAccount, 0, 0);
  b.address = "127.0.0.72";
  b.backup_root = dir_ + "/b-backups";
  Start(&b);
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::string> row = DeviceRowOn(a, b.uuid);
    return row.size() == 5 && row[3] == "1" && row[4] == "1";
  })) << a.Ask("devices");
  const std::string old_b = b.uuid;
  const std::string old_b_id = DeviceRowOn(a, old_b)[0];

  // A backs its photos up to B.
  const std::string photos = dir_ + "/a-photos";
  ASSERT_EQ(0, mkdir(photos.c_str(), 0700));
  Write(photos + "/first.jpg", "the first photo");
  std::istringstream made(a.Ask("create-backup photos " + photos));
  std::string ok;
  int32_t backup = -1;
  ASSERT_TRUE(made >> ok >> backup) << ok;
  // The user chose the folder on B.
  const std::string chosen = b.backup_root + "/my-photos";
  std::istringstream added(a.Ask("add-backup-target " + std::to_string(backup) + " " +
                                 old_b_id + " " + chosen));
  int32_t target = -1;
  std::string root;
  ASSERT_TRUE(added >> ok >> target >> root) << ok;
  ASSERT_EQ("ok", ok);
  ASSERT_EQ(chosen, root);
  // Backed up as changes come, as the window sets a new target.
  const std::map<std::string, std::string> source = TreesOn(a, backup, "0");
  ASSERT_EQ(1u, source.size());
  ASSERT_EQ("ok", a.Ask("sync-mode " + source.begin()->first + " " + std::to_string(target) +
                        " 0"));
  const Snapshot first = {{"/first.jpg", "the first photo"}};
  Snapshot got;
  ASSERT_TRUE(WaitUntil([&] { return (got = Take(root)) == first; })) << Describe(got);

  // B is set up again: a new data folder, the same passphrase, address,
  // ports and backup root. A, which now waits for the user's yes, lists it
  // as a new device that may be the old B.
  ASSERT_EQ("ok", a.Ask("confirm-devices on"));
  ASSERT_EQ(0, b.host->Quit());
  b.home = dir_ + "/b-home-again";
  b.confirm = "on";
  Start(&b);
  ASSERT_NE(old_b, b.uuid);
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] {
    return Lists(a, "waiting", b.uuid + ":") && Lists(a, "waiting", ":" + b.address + ":0:" + old_b);
  })) << a.Ask("waiting");
  ASSERT_EQ("ok", a.Ask("accept-device " + b.uuid + " " + b.address));

  // The new B waits for its own user's yes to A: the backup cannot be added
  // there, and A keeps the old B with its target.
  EXPECT_EQ(0u, a.Ask("replace-device " + old_b + " " + b.uuid).rfind("err", 0));
  EXPECT_EQ("1", DeviceRowOn(a, old_b)[3]);
  EXPECT_EQ(std::vector<std::string>{root}, RootsOn(a, backup, old_b_id));

  // B's user takes A; the replacement goes through: the backup's target is
  // the same folder on the new B, and the old B is forgotten.
  ASSERT_TRUE(WaitUntil([&] { return Lists(b, "waiting", a.uuid); })) << b.Ask("waiting");
  ASSERT_EQ("ok", b.Ask("accept-device " + a.uuid));
  ASSERT_EQ("ok", a.Ask("replace-device " + old_b + " " + b.uuid));
  EXPECT_EQ("0", DeviceRowOn(a, old_b)[3]);
  EXPECT_TRUE(RootsOn(a, backup, old_b_id).empty());
  EXPECT_EQ(std::vector<std::string>{root}, RootsOn(a, backup, DeviceRowOn(a, b.uuid)[0]));
  // Once done there is nothing left to replace.
  EXPECT_EQ(0u, a.Ask("replace-device " + old_b + " " + b.uuid).rfind("err 5", 0));

  // A photo added on A afterwards reaches the backup folder on the new B.
  Write(photos + "/second.jpg", "the second photo");
  const Snapshot both = {{"/first.jpg", "the first photo"}, {"/second.jpg", "the second photo"}};
  EXPECT_TRUE(WaitUntil([&] { return (got = Take(root)) == both; })) << Describe(got);
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
