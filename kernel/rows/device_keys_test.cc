#include "kernel/rows/device_keys.h"

#include <sys/time.h>

#include <cstdio>
#include <vector>

#include "kernel/rows/device_rows.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/runtime/device_key.h"

namespace yt {
namespace rows_test {
namespace {

const std::string kKey1(kPublicKeySize, '\x11');
const std::string kKey2(kPublicKeySize, '\x22');
constexpr uint64_t kSecond = 1000 * 1000;

uint64_t Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * kSecond + static_cast<uint64_t>(tv.tv_usec);
}

class DeviceKeysTest : public RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    ResetProofCounters();
    ClearWaitingDevices();
  }
  void TearDown() override {
    ClearProvenDevice();
    ClearWaitingDevices();
    RowsTest::TearDown();
  }
  std::string Ports(const std::string& uuid) {
    return One("SELECT name, route_port FROM Device WHERE uuid = '" + uuid + "'");
  }
  std::string Addresses(const std::string& uuid) {
    std::string all;
    for (const std::string& ip : Rows("SELECT ip FROM DeviceIP WHERE device_id = (SELECT id FROM "
                                      "Device WHERE uuid = '" + uuid + "') ORDER BY ip")) {
      all += ip + " ";
    }
    return all;
  }
};

TEST_F(DeviceKeysTest, AKeyIsPinnedOnceAndThisDeviceIsItsOwnKey) {
  const std::string uuid = OsGenUuid();
  EXPECT_EQ("", GetPinnedKey(uuid));
  EXPECT_TRUE(PinDeviceKey(uuid, kKey1));
  EXPECT_FALSE(PinDeviceKey(uuid, kKey2));
  EXPECT_TRUE(PinDeviceKey(uuid, kKey1));
  EXPECT_EQ(kKey1, GetPinnedKey(uuid));
  EXPECT_FALSE(PinDeviceKey("not-a-uuid", kKey1));
  EXPECT_FALSE(PinDeviceKey(OsGenUuid(), "short"));
  // A key of small order matches some signature of anything.
  EXPECT_FALSE(PinDeviceKey(OsGenUuid(), std::string(kPublicKeySize, '\0')));
  ASSERT_FALSE(DeviceKey::PublicKey().empty());
  EXPECT_EQ(DeviceKey::PublicKey(), GetPinnedKey(Config::GetDeviceUuid()));
  EXPECT_FALSE(PinDeviceKey(Config::GetDeviceUuid(), kKey1));
}

TEST_F(DeviceKeysTest, EachCounterIsTakenOnceWithinAWindowAndPerKey) {
  const std::string uuid = OsGenUuid();
  ASSERT_TRUE(PinDeviceKey(uuid, kKey1));
  const uint64_t t = Now();
  EXPECT_TRUE(TakeProofCounter(uuid, kKey1, t));
  EXPECT_FALSE(TakeProofCounter(uuid, kKey1, t));  // played again
  EXPECT_TRUE(TakeProofCounter(uuid, kKey1, t - 30 * kSecond));  // sent at once, came later
  EXPECT_FALSE(TakeProofCounter(uuid, kKey1, t - 30 * kSecond));
  EXPECT_TRUE(TakeProofCounter(uuid, kKey1, t + 300 * kSecond));
  EXPECT_FALSE(TakeProofCounter(uuid, kKey1, t + 10 * kSecond));  // far below the highest
  // Another key's counters are its own: a stranger's proofs in the device's
  // name use up nothing of the device's.
  EXPECT_TRUE(TakeProofCounter(uuid, kKey2, t + 1000 * kSecond));
  EXPECT_TRUE(TakeProofCounter(uuid, kKey1, t + 301 * kSecond));
}

// What a run took is not taken again by the next, whether the run was
// stopped or killed between any two requests.
TEST_F(DeviceKeysTest, WhatWasTakenStaysTakenAfterARestartOrACrash) {
  for (const bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "stopped" : "killed");
    const std::string uuid = OsGenUuid();
    ASSERT_TRUE(PinDeviceKey(uuid, kKey1));
    const uint64_t t = Now();
    std::vector<uint64_t> taken;
    for (uint64_t step : {0, 1, 500, 1500, 2500, 4000}) {
      const uint64_t c = t + step * kSecond / 1000;
      ASSERT_TRUE(TakeProofCounter(uuid, kKey1, c));
      taken.push_back(c);
    }
    if (clean) {
      SaveProofCounters();
      EXPECT_FALSE(TakeProofCounter(uuid, kKey1, t + 8 * kSecond)) << "taken after the stop";
    }
    ResetProofCounters();  // as a new run of the process
    for (uint64_t c : taken) EXPECT_FALSE(TakeProofCounter(uuid, kKey1, c)) << c - t;
    EXPECT_FALSE(TakeProofCounter(uuid, kKey1, t - kSecond));
    // The device's next requests count; after a stop at once.
    EXPECT_EQ(clean, TakeProofCounter(uuid, kKey1, taken.back() + 1));
    EXPECT_TRUE(TakeProofCounter(uuid, kKey1, taken.back() + 10 * kSecond));
  }
}

// Proofs made for an earlier run, or collected while this device was away
// and never delivered, are not taken once they are older than the window on
// this device's clock, for a pinned key and for one pinned for nobody.
TEST_F(DeviceKeysTest, AKeyFirstHeardFromInARunTakesNothingOlderThanTheWindow) {
  const std::string pinned = OsGenUuid();
  ASSERT_TRUE(PinDeviceKey(pinned, kKey1));
  const std::string loose = OsGenUuid();
  const uint64_t t = Now();
  EXPECT_FALSE(TakeProofCounter(pinned, kKey1, t - 180 * kSecond));
  EXPECT_FALSE(TakeProofCounter(loose, kKey2, t - 180 * kSecond));
  EXPECT_TRUE(TakeProofCounter(pinned, kKey1, t - 60 * kSecond));
  EXPECT_TRUE(TakeProofCounter(loose, kKey2, t - 60 * kSecond));
  // A clock ahead of this device's is no reason to refuse.
  EXPECT_TRUE(TakeProofCounter(OsGenUuid(), kKey1, t + 3600 * kSecond));
}

// The proof that made a device known is not taken a second time once its
// key is pinned, in this run or the next.
TEST_F(DeviceKeysTest, CountersTakenBeforeAPinStayTaken) {
  const std::string uuid = OsGenUuid();
  const uint64_t t = Now();
  ASSERT_TRUE(TakeProofCounter(uuid, kKey1, t));
  ASSERT_TRUE(TakeProofCounter(uuid, kKey1, t + kSecond));
  ASSERT_TRUE(PinDeviceKey(uuid, kKey1));
  EXPECT_FALSE(TakeProofCounter(uuid, kKey1, t));
  EXPECT_FALSE(TakeProofCounter(uuid, kKey1, t + kSecond));
  ResetProofCounters();
  EXPECT_FALSE(TakeProofCounter(uuid, kKey1, t));
  EXPECT_FALSE(TakeProofCounter(uuid, kKey1, t + kSecond));
  EXPECT_TRUE(TakeProofCounter(uuid, kKey1, t + 10 * kSecond));
}

// Fresh keys by the thousand push out only keys pinned for nobody, the least
// recently used first: never this device's own counters nor a pinned
// device's.
TEST_F(DeviceKeysTest, AFloodOfFreshKeysPushesOutNoCounterThatMatters) {
  const std::string own = Config::GetDeviceUuid();
  const std::string own_key = DeviceKey::PublicKey();
  const std::string pinned = OsGenUuid();
  ASSERT_TRUE(PinDeviceKey(pinned, kKey1));
  // Sorted first, as a table ordered by name would push it out first.
  const std::string busy = "00000000-0000-4000-8000-000000000000";
  const uint64_t t = Now();
  const uint64_t own_counter = DeviceKey::NextCounter();
  ASSERT_TRUE(TakeProofCounter(own, own_key, own_counter));
  ASSERT_TRUE(TakeProofCounter(pinned, kKey1, t));
  ASSERT_TRUE(TakeProofCounter(busy, kKey2, t));
  for (int i = 0; i < 4200; i++) {
    char uuid[40];
    snprintf(uuid, sizeof(uuid), "ffffffff-ffff-4fff-8fff-%012d", i);
    ASSERT_TRUE(TakeProofCounter(uuid, kKey2, t + i));
    if (i % 1000 == 0) {
      ASSERT_TRUE(TakeProofCounter(busy, kKey2, t + 1 + i));
    }
  }
  EXPECT_FALSE(TakeProofCounter(own, own_key, own_counter));
  EXPECT_FALSE(TakeProofCounter(pinned, kKey1, t));
  EXPECT_FALSE(TakeProofCounter(busy, kKey2, t));
  // Nor are this device's proofs of an earlier run.
  EXPECT_FALSE(TakeProofCounter(own, own_key, DeviceKey::CounterAtLoad()));
}

TEST_F(DeviceKeysTest, ADescriptionOfAPinnedDeviceAppliesOnlyUnderItsProof) {
  const std::string uuid = OsGenUuid();
  MsgDevice real = Peer(uuid, "real");
  real.set_route_port(1000);
  {
    ScopedProvenDevice proven(uuid, kKey1);
    ASSERT_GT(StoreDeviceIntoDatabase(real, "10.0.0.2", true, false, false), 0);
  }
  EXPECT_EQ(kKey1, GetPinnedKey(uuid));  // a new device is pinned at its first description

  MsgDevice claim = Peer(uuid, "claimer");
  claim.set_route_port(2000);
  AddMsgSync(&claim, OsGenUuid(), ST_NORMAL);
  for (const std::string& key : {std::string(), kKey2}) {
    ScopedProvenDevice proven(uuid, key);
    StoreDeviceIntoDatabase(claim, "10.0.0.66", true, false, false);
  }
  EXPECT_EQ("real|1000", Ports(uuid));
  EXPECT_EQ("10.0.0.2 ", Addresses(uuid));
  EXPECT_EQ("<none>", One("SELECT id FROM Sync"));

  // The device itself, from a new address, is reached there.
  {
    ScopedProvenDevice proven(uuid, kKey1);
    StoreDeviceIntoDatabase(claim, "10.0.0.3", true, false, false);
  }
  EXPECT_EQ("claimer|2000", Ports(uuid));
  EXPECT_EQ("10.0.0.2 10.0.0.3 ", Addresses(uuid));
}

// One of the account's devices stored before devices had keys: the first key
// it proves, from any address, waits for the user's yes (nothing of the
// description is applied meanwhile); the latest claim is the one asked
// about, and the yes pins exactly the key shown. A device of another
// account from before keys is pinned at its first proof from an address it
// is known at.
TEST_F(DeviceKeysTest, AKnownDevicesFirstKeyIsPinnedOnlyAtTheUsersYes) {
  Config::SetConfirmNewDevices(false);
  const std::string uuid = OsGenUuid();
  ASSERT_GT(StoreDeviceIntoDatabase(Peer(uuid), "10.0.0.2", true, false, false), 0);
  EXPECT_EQ("", GetPinnedKey(uuid));
  for (const char* at : {"10.0.0.2", "10.0.0.66"}) {
    ScopedProvenDevice proven(uuid, at[7] == '2' ? kKey1 : kKey2);
    EXPECT_EQ(kDeviceWaitsForUser,
              StoreDeviceIntoDatabase(Peer(uuid, "renamed"), at, true, false, false));
  }
  EXPECT_EQ("", GetPinnedKey(uuid));
  EXPECT_EQ("peer", GetDeviceByUuid(uuid)->name);
  ASSERT_EQ(1u, ListWaitingDevices().size());
  EXPECT_EQ(WAITING_FIRST_KEY, ListWaitingDevices()[0].kind);
  EXPECT_EQ(kKey2, ListWaitingDevices()[0].public_key);
  EXPECT_EQ(kWaitsWithAnotherKey, AcceptWaitingDeviceIntoDatabase(uuid, "", KeyFingerprint(kKey1),
                                                                  nullptr, nullptr, nullptr));
  EXPECT_EQ("", GetPinnedKey(uuid));
  ASSERT_GT(AcceptWaitingDeviceIntoDatabase(uuid, "10.0.0.66", KeyFingerprint(kKey2), nullptr,
                                            nullptr, nullptr),
            0);
  EXPECT_EQ(kKey2, GetPinnedKey(uuid));

  const std::string other = OsGenUuid();
  ASSERT_GT(StoreDeviceIntoDatabase(Peer(other), "10.0.0.3", false, false, false), 0);
  {
    ScopedProvenDevice proven(other, kKey2);
    StoreDeviceIntoDatabase(Peer(other), "10.0.0.67", false, false, false);
  }
  EXPECT_EQ("", GetPinnedKey(other));
  {
    ScopedProvenDevice proven(other, kKey2);
    StoreDeviceIntoDatabase(Peer(other), "10.0.0.3", false, false, false);
  }
  EXPECT_EQ(kKey2, GetPinnedKey(other));
}

// A device of the account whose key is pinned and that shows another key, or
// none, waits for the user (nothing applied) as one question, the latest
// claim; the yes pins the key it names in place of the old one, and a yes
// for a key that no longer waits pins nothing.
TEST_F(DeviceKeysTest, AnotherKeyOfAKnownDeviceReplacesThePinOnlyAtTheUsersYes) {
  Config::SetConfirmNewDevices(false);
  const std::string uuid = OsGenUuid();
  {
    ScopedProvenDevice proven(uuid, kKey1);
    ASSERT_GT(StoreDeviceIntoDatabase(Peer(uuid), "10.0.0.2", true, false, false), 0);
  }
  ASSERT_EQ(kKey1, GetPinnedKey(uuid));
  {
    ScopedProvenDevice proven(uuid, kKey2);
    EXPECT_EQ(kDeviceWaitsForUser,
              StoreDeviceIntoDatabase(Peer(uuid, "renamed"), "10.0.0.2", true, false, false));
  }
  EXPECT_EQ(kDeviceWaitsForUser,
            StoreDeviceIntoDatabase(Peer(uuid, "renamed"), "10.0.0.9", true, false, false));
  EXPECT_EQ("peer", GetDeviceByUuid(uuid)->name);
  std::vector<WaitingDevice> w = ListWaitingDevices();
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(WAITING_NO_KEY, w[0].kind);
  EXPECT_EQ("10.0.0.9", w[0].address);
  EXPECT_EQ(kWaitsWithAnotherKey, AcceptWaitingDeviceIntoDatabase(uuid, "", KeyFingerprint(kKey2),
                                                                  nullptr, nullptr, nullptr));
  EXPECT_EQ(kKey1, GetPinnedKey(uuid));
  {
    ScopedProvenDevice proven(uuid, kKey2);
    EXPECT_EQ(kDeviceWaitsForUser,
              StoreDeviceIntoDatabase(Peer(uuid, "renamed"), "10.0.0.2", true, false, false));
  }
  w = ListWaitingDevices();
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(WAITING_NEW_KEY, w[0].kind);
  ASSERT_GT(AcceptWaitingDeviceIntoDatabase(uuid, "10.0.0.2", KeyFingerprint(kKey2), nullptr,
                                            nullptr, nullptr),
            0);
  EXPECT_EQ(kKey2, GetPinnedKey(uuid));
  EXPECT_EQ("renamed", GetDeviceByUuid(uuid)->name);
  // Forgotten, it is the account's no longer and has no key here.
  EXPECT_TRUE(ForgetAccountDevice(uuid));
  EXPECT_EQ("", GetPinnedKey(uuid));
  EXPECT_FALSE(GetDeviceByUuid(uuid)->is_mine);
  EXPECT_TRUE(ListWaitingDevices().empty());
}

TEST_F(DeviceKeysTest, TheKeyAWaitingDeviceProvedIsPinnedAtTheUsersYes) {
  Config::SetConfirmNewDevices(true);
  const std::string proved = OsGenUuid();
  const std::string unproved = OsGenUuid();
  MsgDevice d = Peer(proved, "newcomer");
  d.set_public_key(kKey2);  // what it says is not what it proved
  {
    ScopedProvenDevice proven(proved, kKey1);
    ASSERT_EQ(kDeviceWaitsForUser, StoreDeviceIntoDatabase(d, "10.0.0.4", true, false, false));
  }
  MsgDevice u = Peer(unproved, "keyless");
  u.set_public_key(kKey2);
  ASSERT_EQ(kDeviceWaitsForUser, StoreDeviceIntoDatabase(u, "10.0.0.5", true, false, false));
  ASSERT_GT(AcceptWaitingDeviceIntoDatabase(proved, "10.0.0.4", KeyFingerprint(kKey1), nullptr,
                                            nullptr, nullptr),
            0);
  ASSERT_GT(AcceptWaitingDeviceIntoDatabase(unproved, "10.0.0.5", "", nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(kKey1, GetPinnedKey(proved));
  EXPECT_EQ("", GetPinnedKey(unproved));
}

}  // namespace
}  // namespace rows_test
}  // namespace yt
