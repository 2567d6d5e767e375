#include "kernel/rows/waiting_devices.h"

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

}  // namespace
}  // namespace yt
