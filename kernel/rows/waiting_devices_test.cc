#include "kernel/rows/waiting_devices.h"

#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace yt {
namespace {

MsgDevice Described(int n) {
  MsgDevice d;
  char uuid[40];
  snprintf(uuid, sizeof(uuid), "5717a46e-0000-4000-8000-%012d", n);
  d.set_uuid(uuid);
  d.set_name("device " + std::to_string(n));
  d.set_type(DT_LINUX);
  d.set_route_port(9527);
  d.set_data_port(9525);
  return d;
}

class WaitingDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearWaitingDevices(); }
  void TearDown() override { ClearWaitingDevices(); }
};

// What peers can make this device hold while it waits for its user is
// bounded per address and in total; the newest stay.
TEST_F(WaitingDevicesTest, BoundedPerAddressAndInTotal) {
  for (int i = 0; i < 50; ++i) NoteWaitingDevice(Described(i), "127.0.0.9", false);
  std::vector<WaitingDevice> w = ListWaitingDevices();
  ASSERT_EQ(kMaxWaitingDevicesPerAddress, w.size());
  EXPECT_EQ(Described(49).uuid(), w.back().uuid);

  for (int i = 0; i < 50; ++i) {
    NoteWaitingDevice(Described(100 + i), ("10.0.0." + std::to_string(i + 1)).c_str(), false);
  }
  w = ListWaitingDevices();
  ASSERT_EQ(kMaxWaitingDevices, w.size());
  EXPECT_EQ(Described(149).uuid(), w.back().uuid);
  EXPECT_EQ("10.0.0.50", w.back().address);
}

// One entry per device and address; taking names the address it waited
// at; a refused device at its address is not noted again, elsewhere it is.
TEST_F(WaitingDevicesTest, TakeAndRefuseByDeviceAndAddress) {
  NoteWaitingDevice(Described(1), "127.0.0.5", false);
  NoteWaitingDevice(Described(1), "127.0.0.5", false);
  NoteWaitingDevice(Described(2), "127.0.0.6", false);
  ASSERT_EQ(2u, ListWaitingDevices().size());

  WaitingDevice got;
  EXPECT_FALSE(TakeWaitingDevice(Described(1).uuid(), "127.0.0.6", &got));
  ASSERT_TRUE(TakeWaitingDevice(Described(1).uuid(), "", &got));
  EXPECT_EQ("127.0.0.5", got.address);
  EXPECT_EQ("device 1", got.name);
  EXPECT_EQ(9527, got.route_port);
  EXPECT_FALSE(TakeWaitingDevice(Described(1).uuid(), "", &got));

  EXPECT_TRUE(RefuseWaitingDevice(Described(2).uuid(), ""));
  EXPECT_FALSE(RefuseWaitingDevice(Described(2).uuid(), ""));
  NoteWaitingDevice(Described(2), "127.0.0.6", false);
  EXPECT_TRUE(ListWaitingDevices().empty());
  NoteWaitingDevice(Described(2), "127.0.0.7", false);
  ASSERT_EQ(1u, ListWaitingDevices().size());
  EXPECT_EQ("127.0.0.7", ListWaitingDevices()[0].address);
}

// A refusal holds for a while: a device that asks again later waits anew
// for the user's answer.
TEST_F(WaitingDevicesTest, ARefusalLapsesAndTheDeviceWaitsAgain) {
  NoteWaitingDevice(Described(3), "127.0.0.8", false);
  ASSERT_TRUE(RefuseWaitingDevice(Described(3).uuid(), ""));
  NoteWaitingDevice(Described(3), "127.0.0.8", false);
  EXPECT_TRUE(ListWaitingDevices().empty()) << "asked again at once";
  SetRefusalLifetimeMs(5);
  usleep(20 * 1000);
  NoteWaitingDevice(Described(3), "127.0.0.8", false);
  ASSERT_EQ(1u, ListWaitingDevices().size());
  EXPECT_EQ(Described(3).uuid(), ListWaitingDevices()[0].uuid);
  SetRefusalLifetimeMs(kRefusalLifetimeMs);
}

// A device is not taken by this one while it waits or was refused lately;
// once taken, or once its refusal lapsed, it is no longer one of those.
TEST_F(WaitingDevicesTest, WaitingOrRefusedUntilTakenOrTheRefusalLapses) {
  const std::string one = Described(4).uuid();
  const std::string two = Described(5).uuid();
  NoteWaitingDevice(Described(4), "127.0.0.8", false, WAITING_NEW_KEY);
  NoteWaitingDevice(Described(5), "127.0.0.9", false, WAITING_NEW_KEY);
  EXPECT_EQ((std::set<std::string>{one, two}), WaitingOrRefusedUuids());
  WaitingDevice got;
  ASSERT_TRUE(TakeWaitingDevice(one, "", &got));
  ASSERT_TRUE(RefuseWaitingDevice(two, ""));
  EXPECT_EQ(std::set<std::string>{two}, WaitingOrRefusedUuids());
  SetRefusalLifetimeMs(5);
  usleep(20 * 1000);
  EXPECT_TRUE(WaitingOrRefusedUuids().empty());
  SetRefusalLifetimeMs(kRefusalLifetimeMs);
}

// The key a device proved stays with its entry: the same device noted again
// at the same address with another key waits as a question of its
// own, and the user's yes to the first entry takes the first key.
TEST_F(WaitingDevicesTest, ALaterKeyNeverReplacesTheOneAskedAbout) {
  MsgDevice first = Described(7);
  first.set_public_key(std::string(32, '\x11'));
  MsgDevice later = first;
  later.set_public_key(std::string(32, '\x22'));
  later.set_name("renamed");
  NoteWaitingDevice(first, "127.0.0.5", false, WAITING_NEW_KEY);
  NoteWaitingDevice(later, "127.0.0.5", false, WAITING_NEW_KEY);
  std::vector<WaitingDevice> w = ListWaitingDevices();
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ(first.public_key(), w[0].public_key);
  EXPECT_EQ(WAITING_NEW_KEY, w[0].kind);
  EXPECT_EQ(later.public_key(), w[1].public_key);

  // Noted again with its own key, the first entry keeps its place.
  NoteWaitingDevice(first, "127.0.0.5", false, WAITING_NEW_KEY);
  WaitingDevice got;
  ASSERT_TRUE(TakeWaitingDevice(first.uuid(), "127.0.0.5", &got));
  EXPECT_EQ(first.public_key(), got.public_key);
  ASSERT_TRUE(TakeWaitingDevice(first.uuid(), "127.0.0.5", &got));
  EXPECT_EQ(later.public_key(), got.public_key);
  EXPECT_EQ("renamed", got.name);
}

// Strangers at 8 addresses, each presenting fresh uuids two at a time,
// keep every place of the list taken; a device that keeps asking stays
// listed throughout, and a stranger that presents its one uuid again keeps
// its place while the churning addresses lose theirs.
TEST_F(WaitingDevicesTest, AnAddressThatChurnsUuidsLosesItsPlacesFirst) {
  const MsgDevice real = Described(999999);
  const MsgDevice steady = Described(888888);
  int fresh = 0;
  int listed = 0;
  int polls = 0;
  for (int round = 0; round < 200; ++round) {
    for (int a = 0; a < 8; ++a) {
      const std::string from = "127.0.1." + std::to_string(a + 1);
      for (int k = 0; k < 2; ++k) NoteWaitingDevice(Described(fresh++), from.c_str(), false);
    }
    if (round % 10 == 0) NoteWaitingDevice(real, "127.0.0.200", false);
    if (round % 50 == 0) NoteWaitingDevice(steady, "127.0.0.201", false);
    if (round == 0) continue;
    ++polls;
    bool seen = false;
    for (const WaitingDevice& d : ListWaitingDevices()) seen = seen || d.uuid == real.uuid();
    listed += seen ? 1 : 0;
  }
  EXPECT_EQ(polls, listed);
  std::vector<WaitingDevice> w = ListWaitingDevices();
  EXPECT_EQ(kMaxWaitingDevices, w.size());
  int kept = 0;
  for (const WaitingDevice& d : w) kept += d.uuid == steady.uuid() ? 1 : 0;
  EXPECT_EQ(1, kept);
  WaitingDevice got;
  EXPECT_TRUE(TakeWaitingDevice(real.uuid(), "", &got));
  EXPECT_EQ("127.0.0.200", got.address);
}

}  // namespace
}  // namespace yt
