#include "desktop/app/ui_helpers.h"

#include <algorithm>

#include "desktop/app/fake_kernel.h"
#include "gtest/gtest.h"

namespace {

TEST(UiHelpers, FormatsSpeedsSizesAndTimes) {
  const struct {
    double speed;
    const char* text;
  } speeds[] = {{0, "0.0B/秒"}, {1023, "1023.0B/秒"}, {1024, "1.0KB/秒"}, {1536, "1.5KB/秒"},
                {1048576, "1.0MB/秒"}, {1099511627776.0, "1.0TB/秒"}};
  for (const auto& c : speeds) EXPECT_EQ(c.text, FormatSpeed(c.speed)) << c.speed;

  const struct {
    int64_t size;
    const char* text;
  } sizes[] = {{-5, "-5字节"}, {0, "0字节"}, {1023, "1023字节"}, {1024, "1.0KB"},
               {1536, "1.5KB"}, {5LL << 30, "5.0GB"}, {3LL << 40, "3.0TB"}};
  for (const auto& c : sizes) EXPECT_EQ(c.text, FormatSize(c.size)) << c.size;

  const struct {
    uint32_t seconds;
    const char* text;
  } times[] = {{0, "0秒"},        {59, "59秒"},        {61, "1分1秒"},
               {3599, "59分59秒"}, {3661, "1时1分"},     {86399, "23时59分"},
               {86400, "1天0时"},   {90000, "1天1时"},    {30u * 86400, "一些时间,请耐心等待"}};
  for (const auto& c : times) EXPECT_EQ(c.text, FormatRemainingTime(c.seconds)) << c.seconds;
}

TEST(UiHelpers, NamesErrorCodesAndPaths) {
  EXPECT_EQ("UI_ERROR_SYNC_NOENT", ErrorCodeName(7));
  EXPECT_EQ("UI_ERROR_NOT_SYNC_CREATOR", ErrorCodeName(65));
  EXPECT_EQ("", ErrorCodeName(1));
  EXPECT_EQ("c.txt", FileNameOfPath("/a/b/c.txt"));
  EXPECT_EQ("", FileNameOfPath("/a/b/"));
  EXPECT_EQ("", FileNameOfPath("plain"));
  const std::string version = GetVersionText();
  EXPECT_EQ(2, std::count(version.begin(), version.end(), '.')) << version;
  EXPECT_EQ("", GetProductVersion("/bin/sh"));
}

TEST(UiHelpers, LooksUpSyncsAndLocalTrees) {
  yt::FakeKernel kernel;
  yt::SyncInfo remote_only;
  remote_only.sync_id = 3;
  remote_only.trees.push_back(yt::TreeInfo{});
  remote_only.trees[0].tree_id = 30;
  remote_only.trees[0].root = "/srv/docs";
  yt::SyncInfo local = remote_only;
  local.sync_id = 4;
  local.trees.push_back(yt::TreeInfo{});
  local.trees[1].tree_id = 41;
  local.trees[1].root = "/home/u/Docs";
  local.trees[1].is_local = true;
  kernel.syncs = {remote_only, local};
  SetAppKernelForTest(&kernel);

  EXPECT_TRUE(IsLocalSyncRoot("/home/u/Docs"));
  EXPECT_FALSE(IsLocalSyncRoot("/home/u/Docs/"));
  EXPECT_FALSE(IsLocalSyncRoot("/home/u/docs"));
  EXPECT_FALSE(IsLocalSyncRoot("/srv/docs"));  // not a local tree
  yt::SyncInfo found;
  ASSERT_TRUE(FindSyncInfo(4, &found));
  EXPECT_EQ(41, GetLocalTreeId(found));
  EXPECT_EQ(-1, GetLocalTreeId(remote_only));
  EXPECT_TRUE(SyncHasLocalTree(4));
  EXPECT_FALSE(SyncHasLocalTree(3));
  EXPECT_FALSE(SyncHasLocalTree(99));
  SetAppKernelForTest(nullptr);
}

}  // namespace
