// A real content store under a temporary folder for the tests of this folder:
// the main database plus tree databases added on demand.
#ifndef YT_KERNEL_VALUES_TEST_STORE_H_
#define YT_KERNEL_VALUES_TEST_STORE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"

namespace yt {
namespace sync_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_sync_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir_ + "/Database"));
  }
  void TearDown() override {
    CleanUpContentFramework();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }

  // A Tree row; returns its id.
  int32_t AddTreeRow(const std::string& uuid, int32_t sync_id, int32_t device_id,
                     int32_t status = 1, bool enabled = true) {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutString("root", "/nowhere", false);
    v.PutInt("device_id", device_id);
    v.PutInt("sync_id", sync_id);
    v.PutInt("status", status);
    v.PutInt64("last_find", 0);
    v.PutInt("is_enabled", enabled ? 1 : 0);
    int32_t id = GetContentResolver()->Insert(TreeUri(), v, 0);
    EXPECT_GE(id, 0);
    return id;
  }

  // Opens the tree database of uuid and registers it.
  void AddTreeDatabase(const std::string& uuid) {
    auto tree = std::make_shared<TreeProvider>(uuid);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(dir_ + "/Database"));
    GetContentResolver()->AddProvider(tree);
  }

  // A File row with the given path and usn and otherwise plain values.
  void AddFileRow(const std::string& uuid, const std::string& path, int64_t usn) {
    ContentValues v;
    v.PutInt("type", 1);
    v.PutInt("status", 1);
    v.PutInt64("mtime", 1000);
    v.PutInt64("length", 1);
    v.PutInt64("usn", usn);
    v.PutString("sha1", "", false);
    v.PutInt("unix_attr", 0644);
    v.PutInt("android_attr", 0644);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", 1);
    v.PutStdString("path", path, true);
    EXPECT_GE(GetContentResolver()->Insert(TreeFileUri(uuid), v, 0), 0);
  }

  std::string dir_;
};

}  // namespace sync_test
}  // namespace yt

#endif  // YT_KERNEL_VALUES_TEST_STORE_H_
