// A device that presents the account key for the first time, against kernels
// in processes of their own, each at an address of its own: with confirming
// on it gets nothing (no sync, no rows, no description of the account) until
// the user of the other device accepts it with the host's command, and
// syncs after that. Devices that were the account's before confirming was
// turned on stay the account's.
#include <zmq.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/facade/end_to_end_wire.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/message/message.h"

namespace yt {
namespace kernel_test {
namespace {

// One find (100) at level 0 to a route port on 127.0.0.1, sent from `from`
// naming `as`: the reply's code.
int32_t FindFrom(int32_t port, const std::string& from, const std::string& as,
                 const MsgFindRequest& find) {
  MsgHead head;
  head.set_version(kMsgVersion);
  head.set_code(MC_FIND_REQUEST);
  head.set_level(EL_NONE);
  head.set_uuid(as);
  return RequestFrom(port, from, {head.SerializeAsString(), find.SerializeAsString()});
}

// Whether the text occurs at least n times in the file.
bool FileHasLine(const std::string& path, const std::string& text, int n) {
  std::ifstream in(path);
  std::string line;
  int found = 0;
  while (std::getline(in, line)) found += line.find(text) != std::string::npos ? 1 : 0;
  return found >= n;
}

TEST_F(EndToEnd, ANewDeviceOfTheAccountGetsNothingUntilTheUserAcceptsIt) {
  Device& a = Add("a", kAccount, 0, 0);
  a.address = "127.0.0.21";
  a.confirm = "on";
  Start(&a);
  Device& b = Add("b", kAccount, 0, 0);
  b.address = "127.0.0.22";
  b.confirm = "on";
  Start(&b);
  std::istringstream created(a.Ask("create-sync docs"));
  std::string ok;
  ASSERT_TRUE(created >> ok >> a.sync >> sync_uuid_) << ok;
  std::istringstream tree(a.Ask("create-tree " + std::to_string(a.sync) + " " + a.root));
  ASSERT_TRUE(tree >> ok >> a.tree);
  ASSERT_EQ("ok", a.Ask("add-favorite " + std::to_string(a.tree) + " /"));
  Write(a.root + "/hello.txt", "the owner's words");

  // Each meets the other under the account key: each waits on the other's
  // side, with its name and address, and neither is a device row there.
  ASSERT_EQ("ok", a.Ask("name device-a"));
  ASSERT_EQ("ok", b.Ask("name device-b"));
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", b.uuid + ":device-b:" + b.address); }))
      << a.Ask("waiting");
  ASSERT_TRUE(WaitUntil([&] { return Lists(b, "waiting", a.uuid + ":device-a:" + a.address); }))
      << b.Ask("waiting");
  EXPECT_FALSE(Lists(a, "devices", b.uuid)) << a.Ask("devices");
  EXPECT_FALSE(Lists(b, "devices", a.uuid)) << b.Ask("devices");
  // B's pull of A was answered (A waits on B's side), without the sync.
  EXPECT_FALSE(Lists(b, "syncs", sync_uuid_)) << b.Ask("syncs");
  // A find from B's own address for A's tree is refused.
  MsgFindRequest find;
  find.set_sync_uuid(sync_uuid_);
  find.set_local_tree_uuid("5717a46e-0000-4000-8000-0000000000d1");
  find.set_remote_tree_uuid(a.TreeUuid());
  find.set_since(0);
  find.set_limit(100);
  find.set_device_uuid(b.uuid);
  EXPECT_EQ(MC_ERROR, FindFrom(a.route, b.address, b.uuid, find));
  // Naming a device that does not wait is an error; naming one at an
  // address it did not wait at is too.
  EXPECT_EQ(0u, a.Ask("accept-device 5717a46e-0000-4000-8000-0000000000d2").rfind("err 5", 0));
  EXPECT_EQ(0u, a.Ask("accept-device " + b.uuid + " 127.0.0.99").rfind("err 5", 0));

  // The users say yes on both sides: B learns the sync and the folders
  // meet.
  ASSERT_EQ("ok", a.Ask("accept-device " + b.uuid + " " + b.address));
  ASSERT_EQ("ok", b.Ask("accept-device " + a.uuid));
  EXPECT_FALSE(Lists(a, "waiting", b.uuid));
  Join(a, b);
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});
  Write(b.root + "/later.txt", "written on b");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}, {"/later.txt", "written on b"}},
                   {&a, &b});
}

// A refused device is not listed again, and a device refused or not yet
// accepted is answered as unknown when it pushes its description.
TEST_F(EndToEnd, ARefusedDeviceIsNotListedAgain) {
  Device& a = Add("a", kAccount, 0, 0);
  a.address = "127.0.0.23";
  a.confirm = "on";
  Start(&a);
  Device& c = LaunchAt("c", "127.0.0.24");
  ASSERT_EQ("ok", a.Ask("add-device " + c.address + " " + std::to_string(c.route)));
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", c.uuid); })) << a.Ask("waiting");
  ASSERT_EQ("ok", a.Ask("refuse-device " + c.uuid));
  EXPECT_FALSE(Lists(a, "waiting", c.uuid));
  // C (confirming off) takes A and pushes its description to it; A asks C
  // again too: C stays out of A's devices and list.
  ASSERT_EQ("ok", c.Ask("add-device " + a.address + " " + std::to_string(a.route)));
  ASSERT_TRUE(WaitUntil([&] { return Lists(c, "devices", a.uuid); })) << c.Ask("devices");
  ASSERT_EQ("ok", a.Ask("add-device " + c.address + " " + std::to_string(c.route)));
  ASSERT_TRUE(WaitUntil([&] { return FileHasLine(a.log, "waits for the user", 3); }));
  EXPECT_FALSE(Lists(a, "waiting", c.uuid)) << a.Ask("waiting");
  EXPECT_FALSE(Lists(a, "devices", c.uuid)) << a.Ask("devices");
}

// Two devices of the account that met while confirming was off stay the
// account's devices when it is turned on: after a restart of both with
// confirming on, they find each other and sync without anyone's yes.
TEST_F(EndToEnd, DevicesOfTheAccountFromBeforeStayAccepted) {
  Device& a = LaunchAt("a", "127.0.0.25");
  Device& b = LaunchAt("b", "127.0.0.26");
  ShareFolder(a, b);
  Write(a.root + "/first.txt", "first");
  ExpectEverywhere({{"/first.txt", "first"}}, {&a, &b});

  ASSERT_EQ(0, a.host->Quit());
  ASSERT_EQ(0, b.host->Quit());
  a.confirm = "on";
  b.confirm = "on";
  Start(&a);
  Start(&b);
  Meet(a, b);
  Write(a.root + "/second.txt", "second");
  Write(b.root + "/third.txt", "third");
  ExpectEverywhere({{"/first.txt", "first"}, {"/second.txt", "second"}, {"/third.txt", "third"}},
                   {&a, &b});
  EXPECT_EQ("ok", a.Ask("waiting"));
  EXPECT_EQ("ok", b.Ask("waiting"));
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
