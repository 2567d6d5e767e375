// A device of the account whose key this device has not pinned (stored
// before devices had keys), that shows another key than the pinned one (its
// key file lost, its data folder restored), or that the user forgot, against
// kernels in processes of their own at addresses of their own: its key is
// taken only at the user's yes, it waits in the list with words of its own
// meanwhile, an address never stands in for it, and neither side takes the
// other for having left the account.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/rows/waiting_devices.h"

namespace yt {
namespace kernel_test {
namespace {

std::string PinnedOn(const Device& on, const std::string& uuid) {
  return OnDatabase(on, "SELECT public_key FROM DeviceKey WHERE uuid = '" + uuid + "';");
}

std::string IsMineOn(Device& on, const std::string& uuid) {
  const std::vector<std::string> row = DeviceRowOn(on, uuid);
  return row.empty() ? "" : row[3];
}

std::string IdOn(Device& on, const std::string& uuid) {
  const std::vector<std::string> row = DeviceRowOn(on, uuid);
  return row.empty() ? "" : row[0];
}

bool FileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

// The bytes of a key as the DeviceKey table holds it (hex).
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Copies a folder with all it holds.
void CopyHome(const std::string& from, const std::string& to) {
  const std::string cmd = "cp -a '" + from + "' '" + to + "'";
  ASSERT_EQ(0, system(cmd.c_str()));
}

// A stored device of the account without a pinned key (as after an update
// from a build without keys) that shows its key is not taken at its word:
// it waits for the user, as a known device with its first key, whether it
// speaks from the address it is known at or, once it is away, another
// process with its uuid and data speaks from an address of its own (new
// devices are taken without asking here). The user's yes pins its key and
// the two sync again.
TEST_F(EndToEnd, AKnownDevicesFirstKeyIsPinnedOnlyAtTheUsersYes) {
  Device& a = LaunchAt("a", "127.0.0.51");
  Device& b = LaunchAt("b", "127.0.0.52");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});
  ASSERT_FALSE(PinnedOn(a, b.uuid).empty());

  ASSERT_EQ(0, a.host->Quit());
  OnDatabase(a, "DELETE FROM DeviceKey WHERE uuid = '" + b.uuid + "';");
  Start(&a);
  Meet(a, b);
  const std::string first_key = ":" + b.address + ":1:";
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", b.uuid + ":"); })) << a.Ask("waiting");
  EXPECT_TRUE(PinnedOn(a, b.uuid).empty());
  EXPECT_EQ("1", IsMineOn(a, b.uuid));

  // B goes away; a copy of its data without its key file, at an address of
  // its own, is not taken for B there either.
  ASSERT_EQ(0, b.host->Quit());
  Device& c = Add("c", kAccount, 0, 0);
  c.address = "127.0.0.53";
  ASSERT_EQ(0, rmdir(c.root.c_str()));
  CopyHome(b.home, c.home);
  CopyHome(b.root, c.root);
  ASSERT_EQ(0, unlink((c.home + "/device.key").c_str()));
  // Its copy of B's folder is its own, so B's stays as B left it.
  OnDatabase(c, "UPDATE Tree SET root = replace(root, '" + b.root + "', '" + c.root + "');");
  Start(&c);
  ASSERT_EQ(b.uuid, c.uuid);
  ASSERT_EQ("ok", a.Ask("add-device " + c.address + " " + std::to_string(c.route)));
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", ":" + c.address + ":1:"); }))
      << a.Ask("waiting") << a.Ask("addresses");
  EXPECT_FALSE(Lists(a, "addresses", c.address)) << a.Ask("addresses");
  EXPECT_TRUE(PinnedOn(a, b.uuid).empty());
  ASSERT_EQ(0, c.host->Quit());

  // B is back; the user takes its key, and the two sync again.
  Start(&b);
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", first_key); })) << a.Ask("waiting");
  ASSERT_EQ("ok", a.Ask("accept-device " + b.uuid + " " + b.address));
  EXPECT_FALSE(PinnedOn(a, b.uuid).empty());
  Write(b.root + "/later.txt", "written on b");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}, {"/later.txt", "written on b"}},
                   {&a, &b});
}

// B lost its key file (its data folder restored from a backup): A refuses
// it, but with a code neither side reads as leaving the account, so each is
// still the other's; A lists B as a known device with a new key, and the
// user's yes there pins the new key, after which they sync again.
TEST_F(EndToEnd, ADeviceThatLostItsKeyIsAskedAboutAndNothingIsDropped) {
  Device& a = LaunchAt("a", "127.0.0.54");
  Device& b = LaunchAt("b", "127.0.0.55");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});
  const std::string old_key = PinnedOn(a, b.uuid);
  ASSERT_FALSE(old_key.empty());

  ASSERT_EQ(0, b.host->Quit());
  ASSERT_EQ(0, unlink((b.home + "/device.key").c_str()));
  Start(&b);
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", b.uuid + ":"); })) << a.Ask("waiting");
  EXPECT_TRUE(Lists(a, "waiting", ":" + b.address + ":2:")) << a.Ask("waiting");
  // B has pushed its description and been refused (a refusal that goes on
  // the wire as a general error), not told that it is no longer the
  // account's.
  ASSERT_TRUE(WaitUntil([&] {
    return FileHas(b.log, "Recv response fail : General error") ||
           FileHas(b.log, "Recv response fail : Permission Deny");
  }));
  // A backup B makes to A is refused in the same way.
  const std::string photos = dir_ + "/b-photos";
  ASSERT_EQ(0, mkdir(photos.c_str(), 0700));
  std::istringstream made(b.Ask("create-backup photos " + photos));
  std::string ok;
  int32_t backup = -1;
  ASSERT_TRUE(made >> ok >> backup) << ok;
  ASSERT_EQ("ok", ok);
  EXPECT_EQ(0u, b.Ask("add-backup-target " + std::to_string(backup) + " " +
                      IdOn(b, a.uuid)).rfind("err", 0));
  EXPECT_FALSE(FileHas(b.log, "Recv response fail : Permission Deny"));
  EXPECT_EQ("1", IsMineOn(b, a.uuid));
  EXPECT_EQ("1", IsMineOn(a, b.uuid));
  EXPECT_EQ(old_key, PinnedOn(a, b.uuid));

  ASSERT_EQ("ok", a.Ask("accept-device " + b.uuid + " " + b.address));
  const std::string new_key = PinnedOn(a, b.uuid);
  EXPECT_FALSE(new_key.empty());
  EXPECT_NE(old_key, new_key);
  Write(b.root + "/later.txt", "written on b");
  Write(a.root + "/meanwhile.txt", "written on a");
  ExpectEverywhere({{"/hello.txt", "the owner's words"},
                    {"/later.txt", "written on b"},
                    {"/meanwhile.txt", "written on a"}},
                   {&a, &b});
}

// The user forgets B (new devices are taken without asking here). While B is
// away, a copy of its data with a key of its own speaks from B's old
// address: A pins no key for it and asks the user about it as a new device.
// B itself, back at its address, is asked about as well; the user's yes to
// the key B shows pins exactly that key, the two sync again, and B can be
// forgotten again.
TEST_F(EndToEnd, AForgottenDeviceIsANewDeviceFromItsOldAddressToo) {
  Device& a = LaunchAt("a", "127.0.0.56");
  Device& b = LaunchAt("b", "127.0.0.57");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});
  const std::string real_key = PinnedOn(a, b.uuid);
  ASSERT_FALSE(real_key.empty());
  const std::string real = KeyFingerprint(Unhex(real_key));

  ASSERT_EQ(0, b.host->Quit());
  ASSERT_EQ("ok", a.Ask("forget-device " + b.uuid));
  EXPECT_TRUE(PinnedOn(a, b.uuid).empty());
  EXPECT_EQ("0", IsMineOn(a, b.uuid));

  Device& c = Add("c", kAccount, 0, 0);
  c.address = b.address;
  ASSERT_EQ(0, rmdir(c.root.c_str()));
  CopyHome(b.home, c.home);
  CopyHome(b.root, c.root);
  ASSERT_EQ(0, unlink((c.home + "/device.key").c_str()));
  OnDatabase(c, "UPDATE Tree SET root = replace(root, '" + b.root + "', '" + c.root + "');");
  Start(&c);
  ASSERT_EQ(b.uuid, c.uuid);
  Meet(a, c);
  // A has dealt with it once it asks about it or has pinned a key for it.
  ASSERT_TRUE(WaitUntil([&] {
    return Lists(a, "waiting", b.uuid + ":") || !PinnedOn(a, b.uuid).empty();
  })) << a.Ask("waiting");
  EXPECT_TRUE(PinnedOn(a, b.uuid).empty());
  EXPECT_EQ("0", IsMineOn(a, b.uuid));
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", ":" + c.address + ":0::"); }))
      << a.Ask("waiting");
  EXPECT_FALSE(Lists(a, "waiting", real)) << a.Ask("waiting");
  ASSERT_EQ(0, c.host->Quit());

  Start(&b);
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", ":" + b.address + ":0::" + real); }))
      << a.Ask("waiting") << " wanted " << real;
  EXPECT_TRUE(PinnedOn(a, b.uuid).empty());
  ASSERT_EQ("ok", a.Ask("accept-device " + b.uuid + " " + b.address + " " + real));
  EXPECT_EQ(real_key, PinnedOn(a, b.uuid));
  EXPECT_EQ("1", IsMineOn(a, b.uuid));
  Write(b.root + "/later.txt", "written on b");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}, {"/later.txt", "written on b"}},
                   {&a, &b});
  ASSERT_EQ("ok", a.Ask("forget-device " + b.uuid));
  EXPECT_TRUE(PinnedOn(a, b.uuid).empty());
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
