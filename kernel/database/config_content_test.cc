/*
 * Runs the configuration load against a real content framework in a temporary directory, first
 * with no device row and then with one device and three settings. The rows go in through the
 * resolver, and the results are read back from the static getters of Config.
 */
#include "kernel/database/config_content.h"

#include <gtest/gtest.h>

#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"

namespace yt {
namespace {

TEST(ConfigContentTest, LoadsLocalDeviceAndConfigRows) {
  testing_support::TempDir dir;
  ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir.path()));
  ContentResolver* r = GetContentResolver();
  EXPECT_EQ(ERR_READ_CONFIG, ReadConfigFromContent());

  ContentValues dev;
  // Must be 0, the id ReadLocalDevice selects.
  dev.PutInt("id", 0);
  dev.PutString("uuid", "0f8fad5b-d9cb-469f-a165-70867728950e", false);
  dev.PutString("name", "desk", false);
  // The two ports differ, so swapping the columns would fail the checks below.
  dev.PutInt("route_port", 9600);
  dev.PutInt("data_port", 9601);
  dev.PutInt("status", 1);
  dev.PutInt("type", 2);
  dev.PutInt("is_mine", 1);
  // Starts at a value other than 0, so the check after the insert proves that InsertRow stored the
  // row id.
  int64_t id = 99;
  ASSERT_EQ(kInsertDone, r->InsertRow(DeviceUri(), dev, kConflictAbort, &id));
  EXPECT_EQ(0, id);
  for (auto [n, v] : {std::pair<const char*, const char*>{"discover_port", "8900"},
                      {"sync_interval", "120"},
                      {"tree_root_prefix", "/srv"}}) {
    ContentValues c;
    c.PutString("name", n, false);
    c.PutString("value", v, false);
    ASSERT_GT(r->Insert(ConfigUri(), c, kConflictAbort), 0);
  }
  EXPECT_EQ(ERR_SUCCESS, ReadConfigFromContent());
  EXPECT_EQ("desk", Config::GetDeviceName());
  EXPECT_EQ("0f8fad5b-d9cb-469f-a165-70867728950e", Config::GetDeviceUuid());
  EXPECT_EQ(9600, Config::GetRoutePort());
  EXPECT_EQ(9601, Config::GetDataPort());
  EXPECT_EQ(8900, Config::GetDiscoverPort());
  EXPECT_EQ(120, Config::GetSyncInterval());
  EXPECT_EQ("/srv", Config::GetTreeRootPrefix());
  CleanUpContentFramework();
}

}  // namespace
}  // namespace yt
