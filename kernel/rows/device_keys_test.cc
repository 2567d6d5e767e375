#include "kernel/rows/device_keys.h"

#include <cstdio>
#include <vector>

#include "kernel/rows/device_rows.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/message/freshness.h"
#include "kernel/runtime/device_key.h"
#include "kernel/runtime/os_time.h"

namespace yt {
namespace rows_test {
namespace {

const std::string kKey1(kPublicKeySize, '\x11');
const std::string kKey2(kPublicKeySize, '\x22');
constexpr uint64_t kSecond = 1000 * 1000;

// This device's clock, on which requests to it are counted.
uint64_t Now() { return static_cast<uint64_t>(OwnFreshClock()); }

ProofFreshness Take(const std::string& uuid, const std::string& key, uint64_t counter) {
  return TakeProofCounter(uuid, key, OwnRunId(), counter);
}

class DeviceKeysTest : public RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    StartFreshRun();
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

// Each counter is taken once, only under this run and near this device's own
// clock; the calendar of this computer (or any other) plays no part.
TEST_F(DeviceKeysTest, EachCounterIsTakenOnceWhileFreshByThisDevicesOwnClock) {
  const std::string uuid = OsGenUuid();
  ASSERT_TRUE(PinDeviceKey(uuid, kKey1));
  const std::string loose = OsGenUuid();
  for (const int64_t wall_offset : {0ll, 7200ll, -300ll}) {
    SCOPED_TRACE(wall_offset);
    OsSetWallClockOffset(wall_offset);
    const uint64_t t = Now() + (wall_offset + 300) * 10;  // apart for each round
    const struct {
      const char* what;
      const std::string& uuid;
      const std::string& key;
      uint64_t run;
      uint64_t counter;
      ProofFreshness want;
    } cases[] = {
        {"fresh", uuid, kKey1, OwnRunId(), t, kProofFresh},
        {"played again", uuid, kKey1, OwnRunId(), t, kProofReplayed},
        {"sent at once, came later", uuid, kKey1, OwnRunId(), t - 30 * kSecond, kProofFresh},
        {"again", uuid, kKey1, OwnRunId(), t - 30 * kSecond, kProofReplayed},
        {"a little ahead", uuid, kKey1, OwnRunId(), t + 5 * kSecond, kProofFresh},
        {"older than the window", uuid, kKey1, OwnRunId(), t - 70 * kSecond, kProofStale},
        {"far ahead", uuid, kKey1, OwnRunId(), t + 30 * kSecond, kProofStale},
        {"another run", uuid, kKey1, OwnRunId() + 1, t + 1, kProofStale},
        {"no run", uuid, kKey1, 0, t + 2, kProofStale},
        // Another key's counters are its own: a stranger's proofs in the
        // device's name use up nothing of the device's.
        {"another key", uuid, kKey2, OwnRunId(), t + 3, kProofFresh},
        {"the device's own", uuid, kKey1, OwnRunId(), t + 3, kProofFresh},
        {"a key pinned for nobody", loose, kKey2, OwnRunId(), t, kProofFresh},
        {"its replay", loose, kKey2, OwnRunId(), t, kProofReplayed},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(c.want, TakeProofCounter(c.uuid, c.key, c.run, c.counter)) << c.what;
    }
  }
  OsSetWallClockOffset(0);
  // Nothing was written before the requests acted: a full data disk takes
  // requests as any other.
  EXPECT_EQ("0", One("SELECT counter FROM DeviceKey WHERE uuid = '" + uuid + "'"));
}

// A restart (or this device's absence) makes whatever was signed for the run
// before it worthless: requests collected meanwhile are never taken.
TEST_F(DeviceKeysTest, WhatWasSignedForAnEarlierRunIsNeverTaken) {
  const std::string uuid = OsGenUuid();
  ASSERT_TRUE(PinDeviceKey(uuid, kKey1));
  const uint64_t old_run = OwnRunId();
  const uint64_t t = Now();
  ASSERT_EQ(kProofFresh, Take(uuid, kKey1, t));
  const uint64_t collected = t + 1;  // signed, never delivered
  StartFreshRun();  // as a new run of the process
  ResetProofCounters();
  EXPECT_NE(old_run, OwnRunId());
  EXPECT_EQ(kProofStale, TakeProofCounter(uuid, kKey1, old_run, collected));
  EXPECT_EQ(kProofStale, TakeProofCounter(OsGenUuid(), kKey2, old_run, collected));
  // The device's next requests, under this run, count at once.
  EXPECT_EQ(kProofFresh, Take(uuid, kKey1, Now()));
}

// The proof that made a device known is not taken a second time once its
// key is pinned.
TEST_F(DeviceKeysTest, CountersTakenBeforeAPinStayTaken) {
  const std::string uuid = OsGenUuid();
  const uint64_t t = Now();
  ASSERT_EQ(kProofFresh, Take(uuid, kKey1, t));
  ASSERT_EQ(kProofFresh, Take(uuid, kKey1, t + kSecond));
  ASSERT_TRUE(PinDeviceKey(uuid, kKey1));
  EXPECT_EQ(kProofReplayed, Take(uuid, kKey1, t));
  EXPECT_EQ(kProofReplayed, Take(uuid, kKey1, t + kSecond));
  EXPECT_EQ(kProofFresh, Take(uuid, kKey1, t + 2 * kSecond));
}

// Fresh keys by the thousand push out only keys pinned for nobody, the least
// recently used first: never this device's own counters nor a pinned
// device's; and what a key pushed out took is still not taken again.
TEST_F(DeviceKeysTest, AFloodOfFreshKeysPushesOutNoCounterThatMatters) {
  const std::string own = Config::GetDeviceUuid();
  const std::string own_key = DeviceKey::PublicKey();
  const std::string pinned = OsGenUuid();
  ASSERT_TRUE(PinDeviceKey(pinned, kKey1));
  // Sorted first, as a table ordered by name would push it out first.
  const std::string busy = "00000000-0000-4000-8000-000000000000";
  const std::string newcomer = "11111111-0000-4000-8000-000000000000";
  const uint64_t t = Now();
  ASSERT_EQ(kProofFresh, Take(own, own_key, t));
  ASSERT_EQ(kProofFresh, Take(pinned, kKey1, t));
  ASSERT_EQ(kProofFresh, Take(busy, kKey2, t));
  ASSERT_EQ(kProofFresh, Take(newcomer, kKey1, t + 2));
  for (int i = 0; i < 4200; i++) {
    char uuid[40];
    snprintf(uuid, sizeof(uuid), "ffffffff-ffff-4fff-8fff-%012d", i);
    ASSERT_EQ(kProofFresh, Take(uuid, kKey2, t + 10 + 2 * i));
    if (i % 1000 == 0) {
      ASSERT_EQ(kProofFresh, Take(busy, kKey2, t + 11 + 2 * i));
    }
  }
  EXPECT_EQ(kProofReplayed, Take(own, own_key, t));
  EXPECT_EQ(kProofReplayed, Take(pinned, kKey1, t));
  EXPECT_EQ(kProofReplayed, Take(busy, kKey2, t));
  // The new device's counters were pushed out by the flood: its request
  // played again is still refused.
  EXPECT_NE(kProofFresh, Take(newcomer, kKey1, t + 2));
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
