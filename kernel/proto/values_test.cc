/*
 * Runs the value conversions against tables of inputs and expected results, usually one table for
 * the stored-to-message direction and one for the way back. The table loops stream the input after
 * the expectation, so a failure names the row that broke. The out-of-range rows pin down the
 * default branches, which decide what an unexpected number from the store or a peer turns into. A
 * new stored value or enumeration value needs a row in both directions.
 */
#include "kernel/proto/values.h"

#include <gtest/gtest.h>

namespace yt {
namespace {

// Each table covers every stored value in range plus out-of-range ones, and
// every enumeration value plus undeclared ones; every result must be a
// declared value of its enumeration.

TEST(ValuesTest, Platform) {
  EXPECT_EQ(2, GetPlatform());
  EXPECT_EQ(DT_LINUX, PlatformToMsgDeviceType(GetPlatform()));

  const struct {
    int32_t stored;
    MsgDeviceType sent;
  } to_msg[] = {{1, DT_MAC}, {2, DT_LINUX}, {3, DT_WINDOWS}, {4, DT_ANDROID},
                {5, DT_IOS}, {6, DT_IOS},   {0, DT_IOS},     {-1, DT_IOS}};
  for (const auto& c : to_msg) {
    EXPECT_EQ(c.sent, PlatformToMsgDeviceType(c.stored)) << c.stored;
  }
  const struct {
    int received;
    int32_t platform;
    // One row checks both conversions of a received type, because their numbers are easy to
    // confuse: DT_LINUX is platform 2 but device type 4.
    int32_t device_type;
  } from_msg[] = {{DT_LINUX, 2, 4}, {DT_ANDROID, 4, 1}, {DT_WINDOWS, 3, 3}, {DT_MAC, 1, 4},
                  {DT_IOS, 5, 2},   {0, 5, 2},          {6, 5, 2},          {-1, 5, 2}};
  for (const auto& c : from_msg) {
    EXPECT_EQ(c.platform, MsgDeviceTypeToPlatform(c.received)) << c.received;
    EXPECT_EQ(c.device_type, MsgDeviceTypeToDeviceType(c.received)) << c.received;
  }
  // Stored platforms 1..5 survive the round trip.
  for (int32_t p = 1; p <= 5; p++) {
    // This holds only for 1 to 5. A stored 6 would go out as DT_IOS and come back as 5.
    EXPECT_EQ(p, MsgDeviceTypeToPlatform(PlatformToMsgDeviceType(p)));
  }
}

TEST(ValuesTest, SyncType) {
  const struct {
    int32_t stored;
    MsgSyncType sent;
  } to_msg[] = {{1, ST_NORMAL}, {2, ST_BACKUP}, {3, ST_SHARED}, {0, ST_SHARED}, {4, ST_SHARED},
                {-1, ST_SHARED}};
  for (const auto& c : to_msg) EXPECT_EQ(c.sent, SyncTypeToMsgSyncType(c.stored)) << c.stored;
  // The row {3, 1} guards against a stored number being passed on unconverted: 3 is shared in the
  // store but undeclared in the message, so it falls to normal.
  const struct {
    int received;
    int32_t stored;
  } from_msg[] = {{ST_NORMAL, 1}, {ST_BACKUP, 2}, {ST_SHARED, 3}, {3, 1}, {-1, 1}};
  for (const auto& c : from_msg) {
    EXPECT_EQ(c.stored, MsgSyncTypeToSyncType(c.received)) << c.received;
  }
}

TEST(ValuesTest, SyncPerm) {
  const struct {
    int32_t stored;
    MsgSyncPerm sent;
  } to_msg[] = {{1, SP_RDONLY},        {2, SP_WRONLY},        {3, SP_RDWR},
                {4, SP_CREATOR_DELETE}, {5, SP_DISCONNECT},    {6, SP_DISCONNECT},
                {0, SP_CREATOR_DELETE}, {7, SP_CREATOR_DELETE}, {-1, SP_CREATOR_DELETE}};
  for (const auto& c : to_msg) EXPECT_EQ(c.sent, SyncPermToMsgSyncPerm(c.stored)) << c.stored;
  // No row expects 5, since both stored disconnect codes go out as SP_DISCONNECT and that comes
  // back as 6.
  const struct {
    int received;
    int32_t stored;
  } from_msg[] = {{SP_RDONLY, 1},        {SP_WRONLY, 2}, {SP_RDWR, 3}, {SP_DISCONNECT, 6},
                  {SP_CREATOR_DELETE, 4}, {0, 4},        {6, 4},       {-1, 4}};
  for (const auto& c : from_msg) {
    EXPECT_EQ(c.stored, MsgSyncPermToSyncPerm(c.received)) << c.received;
  }
}

// In the row {4, 9}, the undeclared 9 maps to 4 first and therefore equals the stored 4, so
// nothing changed. Comparing the raw numbers would report a change.
TEST(ValuesTest, SyncPermChanged) {
  const struct {
    int32_t stored;
    int reported;
    bool changed;
  } cases[] = {
      {1, SP_RDONLY, false},     {1, SP_RDWR, true},          {3, SP_RDWR, false},
      {6, SP_DISCONNECT, false}, {4, SP_CREATOR_DELETE, false}, {4, 9, false},
      // A stored 5 (left with the creator's account) holds only against a
      // reported disconnect.
      {5, SP_DISCONNECT, false}, {5, SP_RDWR, true},          {5, SP_CREATOR_DELETE, true},
      {2, SP_DISCONNECT, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.changed, IsSyncPermChanged(c.stored, c.reported))
        << c.stored << " " << c.reported;
  }
}

// Manual and timed have swapped numbers on the two sides, so a cast in place of the conversion
// would turn one into the other while automatic still looked right.
TEST(ValuesTest, SyncMode) {
  // Stored 0 auto, 1 manual, 2 timed against SM_AUTO 0, SM_TIMER 1, SM_MANUAL 2.
  const struct {
    int32_t stored;
    MsgSyncMode sent;
  } to_msg[] = {{0, SM_AUTO}, {1, SM_MANUAL}, {2, SM_TIMER}, {3, SM_MANUAL}, {-1, SM_MANUAL}};
  for (const auto& c : to_msg) EXPECT_EQ(c.sent, SyncModeToMsgSyncMode(c.stored)) << c.stored;
  const struct {
    int received;
    int32_t stored;
  } from_msg[] = {{SM_AUTO, 0}, {SM_TIMER, 2}, {SM_MANUAL, 1}, {3, 1}, {-1, 1}};
  for (const auto& c : from_msg) {
    EXPECT_EQ(c.stored, MsgSyncModeToSyncMode(c.received)) << c.received;
  }
}

// An unexpected number falls to opposite sides for status: stored 0 or 3 goes out as FS_REMOVE,
// while a received 7 is stored as 1, existing. For type, both directions fall back to a regular
// file.
TEST(ValuesTest, FileTypeAndStatus) {
  const struct {
    int32_t stored;
    MsgFileType sent;
  } types[] = {{1, FT_REG}, {2, FT_DIR}, {0, FT_REG}, {3, FT_REG}};
  for (const auto& c : types) EXPECT_EQ(c.sent, FileTypeToMsgFileType(c.stored)) << c.stored;
  EXPECT_EQ(2, MsgFileTypeToFileType(FT_DIR));
  EXPECT_EQ(1, MsgFileTypeToFileType(FT_REG));
  EXPECT_EQ(1, MsgFileTypeToFileType(5));

  const struct {
    int32_t stored;
    MsgFileStatus sent;
  } statuses[] = {{1, FS_NORMAL}, {2, FS_REMOVE}, {0, FS_REMOVE}, {3, FS_REMOVE}};
  for (const auto& c : statuses) {
    EXPECT_EQ(c.sent, FileStatusToMsgFileStatus(c.stored)) << c.stored;
  }
  EXPECT_EQ(2, MsgFileStatusToFileStatus(FS_REMOVE));
  EXPECT_EQ(1, MsgFileStatusToFileStatus(FS_NORMAL));
  EXPECT_EQ(1, MsgFileStatusToFileStatus(7));
}

}  // namespace
}  // namespace yt
