// Descriptions built on one device's database and stored into another's:
// the exchange two devices make, each with its own main database, its own
// tree databases and its own identity. The content framework is process-wide,
// so the test switches between the two devices.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"
#include "kernel/rows/account_rows.h"
#include "kernel/rows/device_meta.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/os_socket.h"

namespace yt {
namespace rows_test {
namespace {

MsgDevice Peer(const std::string& uuid, const std::string& name) {
  MsgDevice d;
  d.set_uuid(uuid);
  d.set_name(name);
  d.set_data_port(9525);
  d.set_route_port(9527);
  d.set_type(DT_LINUX);
  return d;
}

struct Side {
  std::string home;
  std::string uuid;
  std::string name;
};

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_trip_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // The two devices join without a user's yes.
    Config::SetConfirmNewDevices(false);
    SetRowHooks(&hooks_);
    a_.home = dir_ + "/a";
    b_.home = dir_ + "/b";
    for (Side* s : {&a_, &b_}) {
      Config::SetHomeDir(s->home);
      Config::SetBackupRoot(s->home + "/Backup");
      ASSERT_EQ(ERR_SUCCESS, InitContentFramework(Config::GetDatabaseDir()));
      ASSERT_EQ(ERR_SUCCESS, ClearDatabaseWithHostName(s == &a_ ? "alpha" : "beta"));
      s->uuid = Config::GetDeviceUuid();
      s->name = Config::GetDeviceName();
      CleanUpContentFramework();
    }
    current_ = nullptr;
  }
  void TearDown() override {
    Config::SetConfirmNewDevices(true);
    if (current_ != nullptr) CleanUpContentFramework();
    SetRowHooks(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }

  void Become(Side* s) {
    if (current_ == s) return;
    if (current_ != nullptr) CleanUpContentFramework();
    Config::SetHomeDir(s->home);
    Config::SetBackupRoot(s->home + "/Backup");
    Config::SetDeviceUuid(s->uuid);
    Config::SetDeviceName(s->name);
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(Config::GetDatabaseDir()));
    current_ = s;
  }

  // What `from` sends to its own device `to` in a periodic push: its syncs,
  // then its backups as they concern `to`.
  std::string OwnPush(Side* from, Side* to) {
    Become(from);
    int32_t to_id = DeviceId(to);
    MsgDevice msg;
    FillDeviceInfoWithSyncs(&msg);
    FillLocalBackupRoot(&msg);
    FillDeviceInfoWithBackups(&msg, to_id);
    return msg.SerializeAsString();
  }
  // What `from` sends to `to`, a device of another account: the syncs the
  // two share.
  std::string ForeignPush(Side* from, Side* to) {
    Become(from);
    MsgDevice msg;
    FillLocalDeviceMeta(&msg);
    FillDeviceInfoWithShareSyncs(&msg, DeviceId(to));
    return msg.SerializeAsString();
  }
  // Stores a description on `to`; returns the sender's row id there.
  int32_t Store(Side* to, const std::string& bytes, bool is_mine) {
    Become(to);
    MsgDevice msg;
    EXPECT_TRUE(msg.ParseFromString(bytes));
    return StoreDeviceIntoDatabase(msg, "127.0.0.2", is_mine, false, false);
  }
  // The row id of a device on the current side; -1 when unknown.
  int32_t DeviceId(Side* of) {
    std::unique_ptr<Device> d = GetDeviceByUuid(of->uuid);
    return d != nullptr ? d->id : -1;
  }

  std::string Db() const { return Config::GetDatabaseDir() + "/Yaltor.db"; }
  std::string One(const std::string& sql) {
    std::vector<std::string> r = testing_support::RawRows(Db(), sql);
    return r.empty() ? "<none>" : r[0];
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(testing_support::RawExec(Db(), sql)); }
  int32_t Insert(const Uri& uri, const ContentValues& v) {
    int32_t id = GetContentResolver()->Insert(uri, v, 0);
    EXPECT_GT(id, 0);
    return id;
  }
  int32_t AddSync(const std::string& uuid, int32_t type, int32_t creator) {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutString("name", "photos", false);
    v.PutInt64("last_sync", -1);
    v.PutInt("type", type);
    v.PutInt("status", 1);
    v.PutInt("device_id", creator);
    v.PutInt("permission", 3);
    v.PutInt("restore_share_perm", -1);
    return Insert(SyncUri(), v);
  }
  int32_t AddTree(const std::string& uuid, int32_t sync_id, int32_t device_id, int32_t backup_type,
                  const std::string& root) {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutStdString("root", root, true);
    v.PutInt("device_id", device_id);
    v.PutInt("sync_id", sync_id);
    v.PutInt("status", 1);
    v.PutInt64("last_find", -1);
    v.PutInt("backup_type", backup_type);
    return Insert(TreeUri(), v);
  }
  bool TreeDbExists(const std::string& uuid) {
    return testing_support::FileExists(Config::GetDatabaseDir() + "/" + uuid + ".db");
  }

  // Each side knows the other as its own, online device.
  void Pair() {
    ASSERT_GT(Store(&b_, OwnPush(&a_, &b_), true), 0);
    ASSERT_GT(Store(&a_, OwnPush(&b_, &a_), true), 0);
  }

  std::string dir_;
  RecordingHooks hooks_;
  Side a_;
  Side b_;
  Side* current_ = nullptr;
};

TEST_F(RoundTripTest, SyncAndTreesTravelBothWays) {
  Pair();
  Become(&a_);
  std::string sync = OsGenUuid();
  std::string tree_a = OsGenUuid();
  int32_t s = AddSync(sync, 1, 0);
  AddTree(tree_a, s, 0, 0, "/home/a/photos");

  int32_t a_on_b = Store(&b_, OwnPush(&a_, &b_), true);
  ASSERT_GT(a_on_b, 0);
  EXPECT_EQ("1|1|3|5|" + std::to_string(DeviceId(&a_)),
            One("SELECT type, status, permission, restore_share_perm, device_id FROM Sync "
                "WHERE uuid = '" + sync + "'"));
  EXPECT_EQ("/home/a/photos|1|" + std::to_string(a_on_b),
            One("SELECT root, status, device_id FROM Tree WHERE uuid = '" + tree_a + "'"));
  EXPECT_TRUE(TreeDbExists(tree_a));

  // B joins with a tree of its own; A learns it from B's description.
  std::string tree_b = OsGenUuid();
  AddTree(tree_b, std::stoi(One("SELECT id FROM Sync WHERE uuid = '" + sync + "'")), 0, 0,
          "/home/b/photos");
  int32_t b_on_a = Store(&a_, OwnPush(&b_, &a_), true);
  EXPECT_EQ("/home/b/photos|1|" + std::to_string(b_on_a),
            One("SELECT root, status, device_id FROM Tree WHERE uuid = '" + tree_b + "'"));
  // A's own tree, described back by B, stays A's and unchanged.
  EXPECT_EQ("/home/a/photos|1|0",
            One("SELECT root, status, device_id FROM Tree WHERE uuid = '" + tree_a + "'"));
}

TEST_F(RoundTripTest, TreeKnownByUuidBecomesItsHoldersTree) {
  Pair();
  Become(&a_);
  std::string sync = OsGenUuid();
  std::string tree_a = OsGenUuid();
  AddTree(tree_a, AddSync(sync, 1, 0), 0, 0, "/home/a/photos");
  Store(&b_, OwnPush(&a_, &b_), true);

  // A's rows name a third tree in their clocks: B knows it by uuid only.
  std::string tree_c = OsGenUuid();
  int32_t s_on_b = std::stoi(One("SELECT id FROM Sync WHERE uuid = '" + sync + "'"));
  MsgRemoteMeta found;
  found.add_uuids(tree_a);
  found.add_uuids(tree_c);
  ASSERT_EQ(ERR_SUCCESS, StoreFindResponse(s_on_b, tree_a, found));
  EXPECT_EQ("3", One("SELECT status FROM Tree WHERE uuid = '" + tree_c + "'"));

  // Its holder, a third own device, describes it.
  std::string c_uuid = OsGenUuid();
  MsgDevice c = Peer(c_uuid, "gamma");
  MsgSync* entry = c.add_syncs();
  entry->set_uuid(sync);
  entry->set_name("photos");
  entry->set_type(ST_NORMAL);
  entry->set_is_normal(true);
  MsgTree* t = entry->add_trees();
  t->set_uuid(tree_c);
  t->set_root("/home/c/photos");
  t->set_is_normal(true);
  int32_t c_id = StoreDeviceIntoDatabase(c, "127.0.0.3", true, false, false);
  ASSERT_GT(c_id, 0);
  EXPECT_EQ("/home/c/photos|1|" + std::to_string(c_id),
            One("SELECT root, status, device_id FROM Tree WHERE uuid = '" + tree_c + "'"));
  EXPECT_TRUE(TreeDbExists(tree_c));
}

TEST_F(RoundTripTest, SourceRemovesTheTargetTreeThenDestroysTheBackup) {
  Pair();
  // A backs its folder up to B: the rows both sides hold once the backup is
  // set up.
  std::string backup = OsGenUuid();
  std::string src = OsGenUuid();
  std::string dst = OsGenUuid();
  Become(&b_);
  int32_t a_on_b = DeviceId(&a_);
  ASSERT_GT(a_on_b, 0);
  int32_t bk_b = AddSync(backup, 2, a_on_b);
  AddTree(src, bk_b, a_on_b, 1, "/home/a/docs");
  int32_t dst_id = AddTree(dst, bk_b, 0, 2, b_.home + "/Backup/alpha/docs");
  Become(&a_);
  int32_t b_on_a = DeviceId(&b_);
  int32_t bk_a = AddSync(backup, 2, 0);
  AddTree(src, bk_a, 0, 1, "/home/a/docs");
  int32_t dst_on_a = AddTree(dst, bk_a, b_on_a, 2, b_.home + "/Backup/alpha/docs");

  // A drops B as a target: B's target tree goes, the backup stays.
  Exec("UPDATE Tree SET status = 2 WHERE id = " + std::to_string(dst_on_a));
  Store(&b_, OwnPush(&a_, &b_), true);
  EXPECT_EQ("2|2", One("SELECT status, backup_type FROM Tree WHERE uuid = '" + dst + "'"));
  EXPECT_EQ("1", One("SELECT status FROM Sync WHERE uuid = '" + backup + "'"));
  EXPECT_NE(hooks_.stopped.end(), std::find(hooks_.stopped.begin(), hooks_.stopped.end(), dst_id));

  // A destroys the backup: B removes its copy of the backup too ...
  Become(&a_);
  Exec("UPDATE Sync SET status = 2 WHERE id = " + std::to_string(bk_a));
  Exec("UPDATE Tree SET status = 2 WHERE sync_id = " + std::to_string(bk_a));
  Become(&b_);
  Exec("UPDATE Tree SET status = 1 WHERE uuid = '" + dst + "'");  // as if B kept its tree
  Store(&b_, OwnPush(&a_, &b_), true);
  EXPECT_EQ("2", One("SELECT status FROM Sync WHERE uuid = '" + backup + "'"));
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE uuid = '" + dst + "'"));

  // ... and what B reports of it afterwards never brings it back on A, even
  // from a B that still held it active.
  Store(&a_, OwnPush(&b_, &a_), true);
  EXPECT_EQ("2", One("SELECT status FROM Sync WHERE uuid = '" + backup + "'"));
  Become(&b_);
  Exec("UPDATE Sync SET status = 1 WHERE uuid = '" + backup + "'");
  Store(&a_, OwnPush(&b_, &a_), true);
  EXPECT_EQ("2", One("SELECT status FROM Sync WHERE uuid = '" + backup + "'"));
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE uuid = '" + src + "'"));
}

TEST_F(RoundTripTest, CreatorOfAnotherAccountNamedByAnOwnDeviceIsNotOwn) {
  Pair();
  // A holds a sync shared with it by F, a device of another account.
  std::string f_uuid = OsGenUuid();
  std::string sync = OsGenUuid();
  Become(&a_);
  int32_t f_on_a = StoreDeviceIntoDatabase(Peer(f_uuid, "friend"), "127.0.0.4", false,
                                           false, false);
  AddTree(OsGenUuid(), AddSync(sync, 3, f_on_a), 0, 0, "/home/a/shared");

  Store(&b_, OwnPush(&a_, &b_), true);
  EXPECT_EQ("friend|0|2", One("SELECT name, is_mine, status FROM Device WHERE uuid = '" + f_uuid + "'"));
  // F's own description with proof of the account would promote it.
  StoreDeviceIntoDatabase(Peer(f_uuid, "friend"), nullptr, true, false, false);
  EXPECT_EQ("1", One("SELECT is_mine FROM Device WHERE uuid = '" + f_uuid + "'"));
}

TEST_F(RoundTripTest, DeviceLeavesTheAccountAndComesBackAsAnotherAccounts) {
  Pair();
  Become(&a_);
  std::string sync = OsGenUuid();
  std::string tree_a = OsGenUuid();
  AddTree(tree_a, AddSync(sync, 1, 0), 0, 0, "/home/a/photos");
  int32_t a_on_b = Store(&b_, OwnPush(&a_, &b_), true);
  EXPECT_EQ("3|5", One("SELECT permission, restore_share_perm FROM Sync WHERE uuid = '" + sync + "'"));

  // A announces another account: B drops it from the account.
  RestoreDeviceSharePerm(a_on_b);
  EXPECT_EQ("0|2", One("SELECT is_mine, status FROM Device WHERE id = " + std::to_string(a_on_b)));
  EXPECT_EQ("5|-1", One("SELECT permission, restore_share_perm FROM Sync WHERE uuid = '" + sync + "'"));
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE uuid = '" + tree_a + "'"));

  // A, now of another account, describes itself to B: B keeps it as a
  // foreign device and brings back none of the sync's trees.
  EXPECT_EQ(a_on_b, Store(&b_, ForeignPush(&a_, &b_), false));
  EXPECT_EQ("0|1", One("SELECT is_mine, status FROM Device WHERE id = " + std::to_string(a_on_b)));
  EXPECT_EQ("5", One("SELECT permission FROM Sync WHERE uuid = '" + sync + "'"));
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE uuid = '" + tree_a + "'"));
}

}  // namespace
}  // namespace rows_test
}  // namespace yt
