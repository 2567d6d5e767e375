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
  void SetUp() override {
    ClearWaitingDevices();
    ClearYesAwaited();
  }
  void TearDown() override {
    SetKeyQuestionLifetimeMs(kKeyQuestionLifetimeMs);
    SetRefusalLifetimeMs(kRefusalLifetimeMs);
    SetYesAwaitedLifetimeMs(kYesAwaitedLifetimeMs);
    ClearWaitingDevices();
    ClearYesAwaited();
  }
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
  EXPECT_EQ(WAITING_NONE, TakeWaitingDevice(Described(1).uuid(), "127.0.0.6", "", &got));
  ASSERT_EQ(WAITING_TAKEN, TakeWaitingDevice(Described(1).uuid(), "", "", &got));
  EXPECT_EQ("127.0.0.5", got.address);
  EXPECT_EQ("device 1", got.name);
  EXPECT_EQ(9527, got.route_port);
  EXPECT_EQ(WAITING_NONE, TakeWaitingDevice(Described(1).uuid(), "", "", &got));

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
  ASSERT_EQ(WAITING_TAKEN, TakeWaitingDevice(one, "", "", &got));
  ASSERT_TRUE(RefuseWaitingDevice(two, ""));
  EXPECT_EQ(std::set<std::string>{two}, WaitingOrRefusedUuids());
  SetRefusalLifetimeMs(5);
  usleep(20 * 1000);
  EXPECT_TRUE(WaitingOrRefusedUuids().empty());
  SetRefusalLifetimeMs(kRefusalLifetimeMs);
}

// The key a new device proved stays with its entry: the same device noted
// again at the same address with another key waits as a question of its
// own, and the user's yes takes the entry of the key it names, and only
// that one.
TEST_F(WaitingDevicesTest, ANewDevicesLaterKeyNeverReplacesTheOneAskedAbout) {
  MsgDevice first = Described(7);
  first.set_public_key(std::string(32, '\x11'));
  MsgDevice later = first;
  later.set_public_key(std::string(32, '\x22'));
  later.set_name("renamed");
  NoteWaitingDevice(first, "127.0.0.5", false);
  NoteWaitingDevice(later, "127.0.0.5", false);
  std::vector<WaitingDevice> w = ListWaitingDevices();
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ(first.public_key(), w[0].public_key);
  EXPECT_EQ(later.public_key(), w[1].public_key);

  // Noted again with its own key, the first entry keeps its place.
  NoteWaitingDevice(first, "127.0.0.5", false);
  WaitingDevice got;
  EXPECT_EQ(WAITING_OTHER_KEY, TakeWaitingDevice(first.uuid(), "127.0.0.5", "", &got));
  ASSERT_EQ(WAITING_TAKEN, TakeWaitingDevice(first.uuid(), "127.0.0.5",
                                             KeyFingerprint(later.public_key()), &got));
  EXPECT_EQ(later.public_key(), got.public_key);
  EXPECT_EQ("renamed", got.name);
  ASSERT_EQ(WAITING_TAKEN, TakeWaitingDevice(first.uuid(), "127.0.0.5",
                                             KeyFingerprint(first.public_key()), &got));
  EXPECT_EQ(first.public_key(), got.public_key);
}

// A question about one of the account's devices holds one place, whatever
// address and key each claim comes with: the latest claim stands in it. The
// user's yes takes it only for the key it shows now (its fingerprint given
// back in any case, with or without its dashes); a yes for the key shown
// before takes nothing and leaves the question.
TEST_F(WaitingDevicesTest, AKnownDevicesQuestionHoldsTheLatestClaimAndTheYesNamesItsKey) {
  const std::string k1(32, '\x11');
  const std::string k2(32, '\x22');
  const std::string f1 = KeyFingerprint(k1);
  const std::string f2 = KeyFingerprint(k2);
  ASSERT_EQ(19u, f1.size()) << f1;
  EXPECT_EQ('-', f1[4]);
  EXPECT_EQ('-', f1[14]);
  EXPECT_EQ(std::string::npos, f1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567-")) << f1;
  EXPECT_NE(f1, f2);
  EXPECT_EQ(f1, KeyFingerprint(k1));
  EXPECT_EQ("", KeyFingerprint(""));

  MsgDevice b = Described(20);
  b.set_public_key(k1);
  NoteWaitingDevice(b, "10.0.0.1", false, WAITING_NEW_KEY);
  b.set_public_key(k2);
  NoteWaitingDevice(b, "10.0.0.2", false, WAITING_NEW_KEY);
  std::vector<WaitingDevice> w = ListWaitingDevices();
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(k2, w[0].public_key);
  EXPECT_EQ("10.0.0.2", w[0].address);

  WaitingDevice got;
  EXPECT_EQ(WAITING_OTHER_KEY, TakeWaitingDevice(b.uuid(), "", f1, &got));
  EXPECT_EQ(1u, ListWaitingDevices().size());
  b.clear_public_key();
  NoteWaitingDevice(b, "10.0.0.3", false, WAITING_NO_KEY);
  w = ListWaitingDevices();
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(WAITING_NO_KEY, w[0].kind);
  EXPECT_EQ(WAITING_OTHER_KEY, TakeWaitingDevice(b.uuid(), "", f2, &got));
  b.set_public_key(k2);
  NoteWaitingDevice(b, "10.0.0.2", false, WAITING_NEW_KEY);
  std::string given;
  for (char c : f2) {
    if (c != '-') given += static_cast<char>(tolower(c));
  }
  ASSERT_EQ(WAITING_TAKEN, TakeWaitingDevice(b.uuid(), "", given, &got));
  EXPECT_EQ(k2, got.public_key);
  EXPECT_EQ(WAITING_NEW_KEY, got.kind);
  EXPECT_TRUE(ListWaitingDevices().empty());
}

// Claims about one of the account's devices from 20 addresses, each with a
// key of its own or none, over and over, beside new devices that fill the
// list: a new device that asks now and then is listed at every look, the
// device they name holds one place, and it is taken by nobody else.
TEST_F(WaitingDevicesTest, QuestionsAboutAKnownDeviceNeverPushOutANewDevice) {
  const MsgDevice real = Described(999999);
  MsgDevice b = Described(777777);
  for (int i = 0; i < static_cast<int>(kMaxWaitingDevices) - 1; ++i) {
    NoteWaitingDevice(Described(500 + i), ("127.0.2." + std::to_string(i + 1)).c_str(), false);
  }
  int looks = 0;
  int listed = 0;
  for (int round = 0; round < 50; ++round) {
    for (int a = 0; a < 20; ++a) {
      const std::string from = "127.0.1." + std::to_string(a + 1);
      const bool keyless = a % 2 == 0;
      if (keyless) {
        b.clear_public_key();
      } else {
        b.set_public_key(std::string(32, static_cast<char>(a + round * 20)));
      }
      NoteWaitingDevice(b, from.c_str(), false, keyless ? WAITING_NO_KEY : WAITING_NEW_KEY);
    }
    if (round % 10 == 0) NoteWaitingDevice(real, "127.0.0.200", false);
    ++looks;
    int bs = 0;
    bool seen = false;
    for (const WaitingDevice& d : ListWaitingDevices()) {
      seen = seen || d.uuid == real.uuid();
      bs += d.uuid == b.uuid() ? 1 : 0;
    }
    listed += seen ? 1 : 0;
    EXPECT_EQ(1, bs) << "round " << round;
  }
  EXPECT_EQ(looks, listed);
  const std::vector<WaitingDevice> w = ListWaitingDevices();
  EXPECT_EQ(kMaxWaitingDevices + 1, w.size());
  for (const WaitingDevice& d : w) {
    if (d.uuid == b.uuid()) {
      EXPECT_EQ(b.public_key(), d.public_key);
    }
  }
  WaitingDevice got;
  EXPECT_EQ(WAITING_TAKEN, TakeWaitingDevice(real.uuid(), "", "", &got));
}

// A question about one of the account's devices lapses a while after its
// latest claim; refused, it is not asked again from any address for a
// while.
TEST_F(WaitingDevicesTest, AKnownDevicesQuestionLapsesAndItsRefusalHoldsAtEveryAddress) {
  const MsgDevice b = Described(30);
  NoteWaitingDevice(b, "10.0.0.1", false, WAITING_NO_KEY);
  ASSERT_EQ(1u, ListWaitingDevices().size());
  SetKeyQuestionLifetimeMs(5);
  usleep(20 * 1000);
  EXPECT_TRUE(ListWaitingDevices().empty());
  EXPECT_TRUE(WaitingOrRefusedUuids().empty());
  SetKeyQuestionLifetimeMs(kKeyQuestionLifetimeMs);

  NoteWaitingDevice(b, "10.0.0.1", false, WAITING_NO_KEY);
  ASSERT_TRUE(RefuseWaitingDevice(b.uuid(), ""));
  NoteWaitingDevice(b, "10.0.0.2", false, WAITING_NO_KEY);
  EXPECT_TRUE(ListWaitingDevices().empty());
  EXPECT_EQ(std::set<std::string>{b.uuid()}, WaitingOrRefusedUuids());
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
  EXPECT_EQ(WAITING_TAKEN, TakeWaitingDevice(real.uuid(), "", "", &got));
  EXPECT_EQ("127.0.0.200", got.address);
}

// Devices that refused this one until their user says yes: bounded, the
// one refused least lately going first; a device that takes this one's
// description is dropped at once, and a note lapses.
TEST_F(WaitingDevicesTest, DevicesThatAwaitTheirUsersYesAreBoundedAndLapse) {
  for (int i = 0; i < static_cast<int>(kMaxYesAwaited) + 3; ++i) {
    NoteYesAwaitedBy(Described(i).uuid());
    usleep(1000);
  }
  // Refused again: it counts as the latest.
  NoteYesAwaitedBy(Described(3).uuid());
  NoteYesAwaitedBy(Described(100).uuid());
  std::set<std::string> awaited = YesAwaitedByUuids();
  ASSERT_EQ(kMaxYesAwaited, awaited.size());
  for (int gone : {0, 1, 2, 4}) EXPECT_EQ(0u, awaited.count(Described(gone).uuid())) << gone;
  EXPECT_EQ(1u, awaited.count(Described(3).uuid()));
  EXPECT_EQ(1u, awaited.count(Described(100).uuid()));

  DropYesAwaitedBy(Described(100).uuid());
  EXPECT_EQ(0u, YesAwaitedByUuids().count(Described(100).uuid()));

  SetYesAwaitedLifetimeMs(1);
  usleep(5000);
  EXPECT_TRUE(YesAwaitedByUuids().empty());
}

}  // namespace
}  // namespace yt
