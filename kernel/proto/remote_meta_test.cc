#include "kernel/proto/remote_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/proto/kernel.pb.h"

namespace yt {
namespace {

std::vector<int32_t> Clock(const MsgStat& stat) {
  return std::vector<int32_t>(stat.vclock().begin(), stat.vclock().end());
}

TEST(RemoteMetaTest, RecordClockFromRowColumns) {
  // Counters 7 and -2 little-endian, then a partial counter.
  const unsigned char blob[] = {7, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 9, 9};
  MsgStat stat;
  stat.add_vclock(99);  // replaced, not appended to
  SetMsgStatVClock(5, blob, sizeof(blob), 10, &stat);
  EXPECT_EQ((std::vector<int32_t>{5, 7, -2}), Clock(stat));
  // Never more entries than uuids travel.
  SetMsgStatVClock(5, blob, sizeof(blob), 2, &stat);
  EXPECT_EQ((std::vector<int32_t>{5, 7}), Clock(stat));
  SetMsgStatVClock(5, blob, sizeof(blob), 1, &stat);
  EXPECT_EQ((std::vector<int32_t>{5}), Clock(stat));
  SetMsgStatVClock(5, blob, sizeof(blob), 0, &stat);
  EXPECT_EQ(0, stat.vclock_size());
  SetMsgStatVClock(5, nullptr, 0, 3, &stat);
  EXPECT_EQ((std::vector<int32_t>{5}), Clock(stat));
}

TEST(RemoteMetaTest, MapsUuidsOntoReceiverOrder) {
  // The receiver's own tree is b (position 0); the sender's record belongs
  // to a, which the receiver already knows at position 2.
  const std::vector<std::string> local = {"b", "c", "a"};
  MsgRemoteMeta meta;
  for (const char* u : {"a", "x", "b", "x", "y"}) meta.add_uuids(u);
  std::vector<int32_t> map = {42};
  std::vector<std::string> added = {"stale"};
  MapRemoteUuids(local, meta, &map, &added);
  // x and y are new: appended once each, in first-seen order.
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), added);
  EXPECT_EQ((std::vector<int32_t>{2, 3, 0, 3, 4}), map);

  MsgRemoteMeta empty;
  MapRemoteUuids(local, empty, &map, &added);
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(added.empty());
}

}  // namespace
}  // namespace yt
