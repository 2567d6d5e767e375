// A real main database under a temporary folder, reset the way a first
// initialisation does it, plus helpers to read rows back and to build
// descriptions the way a peer sends them.
#ifndef YT_KERNEL_ROWS_ROWS_TEST_SUPPORT_H_
#define YT_KERNEL_ROWS_ROWS_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/rows/account_rows.h"
#include "kernel/rows/row_hooks.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/os_socket.h"

namespace yt {
namespace rows_test {

// Records what the row operations asked of the rest of the kernel.
class RecordingHooks : public IRowHooks {
 public:
  void IssueRefreshOfSync(int32_t sync_id) override { refreshed.push_back(sync_id); }
  void IssueDiscoverPeerErase(int32_t device_id) override { erased.push_back(device_id); }
  void OnLocalTreeRemoved(int32_t tree_id, const std::string&) override {
    stopped.push_back(tree_id);
  }
  void OnDeviceOnline(int32_t device_id) override { online.push_back(device_id); }
  std::vector<int32_t> refreshed;
  std::vector<int32_t> online;
  std::vector<int32_t> erased;
  std::vector<int32_t> stopped;
};

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_rows_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // The data folder lies beside the test's folders: trees are never
    // inside it.
    Config::SetHomeDir(dir_ + "/.data");
    Config::SetBackupRoot(dir_ + "/Backup");
    // Devices of the account join without the user's yes here; the tests of
    // that yes turn it on.
    Config::SetConfirmNewDevices(false);
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(Config::GetDatabaseDir()));
    SetRowHooks(&hooks_);
    ASSERT_EQ(ERR_SUCCESS, ClearDatabase());
  }
  void TearDown() override {
    Config::SetConfirmNewDevices(true);
    SetRowHooks(nullptr);
    CleanUpContentFramework();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }

  std::string DbPath() const { return Config::GetDatabaseDir() + "/Yaltor.db"; }
  std::vector<std::string> Rows(const std::string& sql) {
    return testing_support::RawRows(DbPath(), sql);
  }
  std::string One(const std::string& sql) {
    std::vector<std::string> r = Rows(sql);
    return r.empty() ? "<none>" : r[0];
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(testing_support::RawExec(DbPath(), sql)); }

  // A Sync row; returns its id.
  int32_t AddSync(const std::string& uuid, int32_t type, int32_t creator, int32_t perm,
                  int32_t status = 1, int32_t restore = -1) {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutString("name", "s", false);
    v.PutInt64("last_sync", -1);
    v.PutInt("type", type);
    v.PutInt("status", status);
    v.PutInt("device_id", creator);
    v.PutInt("permission", perm);
    v.PutInt("restore_share_perm", restore);
    int32_t id = GetContentResolver()->Insert(SyncUri(), v, 0);
    EXPECT_GT(id, 0);
    return id;
  }
  // A Tree row; returns its id.
  int32_t AddTree(const std::string& uuid, int32_t sync_id, int32_t device_id, int32_t status = 1,
                  int32_t backup_type = 0, const std::string& root = "/r") {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutStdString("root", root, true);
    v.PutInt("device_id", device_id);
    v.PutInt("sync_id", sync_id);
    v.PutInt("status", status);
    v.PutInt64("last_find", -1);
    v.PutInt("backup_type", backup_type);
    int32_t id = GetContentResolver()->Insert(TreeUri(), v, 0);
    EXPECT_GT(id, 0);
    return id;
  }

  static MsgDevice Peer(const std::string& uuid, const std::string& name = "peer") {
    MsgDevice d;
    d.set_uuid(uuid);
    d.set_name(name);
    d.set_data_port(9525);
    d.set_route_port(9527);
    d.set_type(DT_LINUX);
    return d;
  }
  static MsgSync* AddMsgSync(MsgDevice* d, const std::string& uuid, MsgSyncType type,
                             bool normal = true) {
    MsgSync* s = d->add_syncs();
    s->set_uuid(uuid);
    s->set_name("shared things");
    s->set_type(type);
    s->set_is_normal(normal);
    return s;
  }
  static void AddMsgTree(MsgSync* s, const std::string& uuid, const std::string& root,
                         bool normal = true) {
    MsgTree* t = s->add_trees();
    t->set_uuid(uuid);
    t->set_root(root);
    t->set_is_normal(normal);
  }

  std::string dir_;
  RecordingHooks hooks_;
};

}  // namespace rows_test
}  // namespace yt

#endif  // YT_KERNEL_ROWS_ROWS_TEST_SUPPORT_H_
