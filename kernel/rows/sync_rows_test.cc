/*
 * Checks the rows left behind after whole peer messages have gone through StoreDeviceIntoDatabase;
 * the last test calls the single-row functions directly. The other cases put devices, syncs and
 * trees in place, build a message, store it and read the tables back as text, with columns joined
 * by a bar. Recording hooks show which syncs were refreshed and which local trees were stopped.
 * Expected numbers are stored values: permission 1 is read-only, 3 read-write, 4 deleted by the
 * creator, 5 owner-left and 6 disconnected.
 */
#include "kernel/rows/sync_rows.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/rows/device_rows.h"
#include "kernel/rows/rows_test_support.h"

namespace yt {
namespace rows_test {
namespace {

class SyncRowsTest : public RowsTest {
 protected:
  // Gives type, status, creator, permission and restore permission as one string. The uuid goes
  // straight into the SQL text, which works because generated uuids hold no quotes.
  std::string SyncCols(const std::string& uuid) {
    return One("SELECT type, status, device_id, permission, restore_share_perm FROM Sync WHERE uuid = '" +
               uuid + "'");
  }
};

TEST_F(SyncRowsTest, NewSyncsFollowOwnershipAndInvitation) {
  std::string mine_sync = OsGenUuid();
  MsgDevice mine = Peer(OsGenUuid());
  AddMsgSync(&mine, mine_sync, ST_NORMAL);
  AddMsgSync(&mine, OsGenUuid(), ST_NORMAL, false)->set_perm(SP_RDWR);  // not normal: ignored
  AddMsgSync(&mine, OsGenUuid(), ST_NORMAL)->set_perm(SP_CREATOR_DELETE);  // ignored
  StoreDeviceIntoDatabase(mine, nullptr, true, false, false);
  // Normal type, normal status, creator unknown because the message names none, read-write, and
  // owner-left as the value to restore. The count below shows that the other two syncs left no
  // row.
  EXPECT_EQ("1|1|-1|3|5", SyncCols(mine_sync));
  EXPECT_EQ("1", One("SELECT COUNT(*) FROM Sync"));

  MsgDevice foreign = Peer(OsGenUuid());
  std::string offered = OsGenUuid();
  AddMsgSync(&foreign, offered, ST_SHARED)->set_perm(SP_RDONLY);
  StoreDeviceIntoDatabase(foreign, nullptr, false, false, false);
  EXPECT_EQ("<none>", SyncCols(offered));  // no invitation, no account
  // The same message is stored a second time; only the last argument differs, and it lets the
  // read-only share in.
  StoreDeviceIntoDatabase(foreign, nullptr, false, false, true);
  // The offered permission 1 is taken over. The insert of a share sets no restore value, so that
  // stays -1.
  EXPECT_EQ("3|1|-1|1|-1", SyncCols(offered));
}

TEST_F(SyncRowsTest, AccountCreatorRestoresReadWrite) {
  MsgDevice creator = Peer(OsGenUuid());
  int32_t c = StoreDeviceIntoDatabase(creator, nullptr, true, false, false);
  std::string disconnected = OsGenUuid();
  std::string readonly = OsGenUuid();
  int32_t ro = AddSync(readonly, 1, c, 1);
  // Permission 6 is disconnected, while the row above is read-only. Neither message carries a
  // permission: the change comes from the creator being a device of the account.
  AddSync(disconnected, 1, c, 6);
  AddMsgSync(&creator, disconnected, ST_NORMAL);
  AddMsgSync(&creator, readonly, ST_NORMAL);
  StoreDeviceIntoDatabase(creator, nullptr, true, false, false);
  EXPECT_EQ("1|1|" + std::to_string(c) + "|3|5", SyncCols(disconnected));
  EXPECT_EQ("1|1|" + std::to_string(c) + "|3|1", SyncCols(readonly));
  // Only the formerly read-only sync asks for a refresh; leaving the disconnected state does not.
  EXPECT_EQ(std::vector<int32_t>{ro}, hooks_.refreshed);
}

TEST_F(SyncRowsTest, ForeignCreatorPermissionChanges) {
  MsgDevice creator = Peer(OsGenUuid());
  int32_t c = StoreDeviceIntoDatabase(creator, nullptr, false, false, false);
  std::string uuid = OsGenUuid();
  int32_t s = AddSync(uuid, 3, c, 1);
  int32_t local = AddTree(OsGenUuid(), s, 0);
  // Points at the sync inside the creator message, so the permission set further down alters what
  // the second store sends.
  MsgSync* m = AddMsgSync(&creator, uuid, ST_SHARED);
  m->set_perm(SP_RDWR);
  StoreDeviceIntoDatabase(creator, nullptr, false, false, false);
  EXPECT_EQ("3", One("SELECT permission FROM Sync WHERE id = " + std::to_string(s)));
  EXPECT_EQ(std::vector<int32_t>{s}, hooks_.refreshed);  // after the batch: now writable

  m->set_perm(SP_DISCONNECT);
  StoreDeviceIntoDatabase(creator, nullptr, false, false, false);
  EXPECT_EQ("6", One("SELECT permission FROM Sync WHERE id = " + std::to_string(s)));
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE id = " + std::to_string(local)));
  EXPECT_EQ(std::vector<int32_t>{local}, hooks_.stopped);
}

// Stopping a removed local tree's watch waits for the watcher's thread, and
// that thread may be reading the main database (a refresh of every tree after
// lost events): the stop must come when this thread holds no database.
class ReadOnAnotherThreadHooks : public RecordingHooks {
 public:
  // A std::thread destroyed while still joinable ends the program, so leftover readers are joined
  // before readers_ goes.
  ~ReadOnAnotherThreadHooks() override { Join(); }
  void OnLocalTreeRemoved(int32_t tree_id, const std::string& root) override {
    RecordingHooks::OnLocalTreeRemoved(tree_id, root);
    // Shared ownership, because the reader may finish after this function has given up waiting and
    // returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Joined only after the store: a reader blocked by a batch this thread
    // holds ends once the batch is over.
    readers_.emplace_back([done, tree_id] {
      GetContentResolver()->QueryInt(TreeUri(), "id", -1, "%s = %d", "id", tree_id);
      *done = true;
    });
    // Far longer than a read takes, even on a loaded machine.
    for (int i = 0; i < 30000 && !*done; ++i) {
      // One millisecond a turn for 30000 turns gives the reader at least thirty seconds before it
      // counts as blocked.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!*done) ++reads_blocked;
  }
  void Join() {
    // Clearing after the join lets the test call this after each store and the destructor once
    // more; joining the same thread twice would be an error.
    for (std::thread& t : readers_) t.join();
    readers_.clear();
  }
  int reads_blocked = 0;

 private:
  std::vector<std::thread> readers_;
};

TEST_F(SyncRowsTest, ARemovedLocalTreeIsStoppedOutsideTheBatchThatRemovesIt) {
  ReadOnAnotherThreadHooks hooks;
  SetRowHooks(&hooks);
  // The creator disconnects the share: every tree of the sync goes.
  MsgDevice creator = Peer(OsGenUuid());
  int32_t c = StoreDeviceIntoDatabase(creator, nullptr, false, false, false);
  std::string uuid = OsGenUuid();
  int32_t s = AddSync(uuid, 3, c, 3);
  int32_t local = AddTree(OsGenUuid(), s, 0);
  AddMsgSync(&creator, uuid, ST_SHARED)->set_perm(SP_DISCONNECT);
  StoreDeviceIntoDatabase(creator, nullptr, false, false, false);
  hooks.Join();
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE id = " + std::to_string(local)));
  EXPECT_EQ(std::vector<int32_t>{local}, hooks.stopped);
  EXPECT_EQ(0, hooks.reads_blocked);

  // The source of a backup removes the target tree held here.
  MsgDevice source = Peer(OsGenUuid());
  int32_t src = StoreDeviceIntoDatabase(source, nullptr, true, false, false);
  std::string backup = OsGenUuid();
  std::string dst = OsGenUuid();
  int32_t bk = AddSync(backup, 2, src, 3);
  int32_t dst_id = AddTree(dst, bk, 0, 1, 2, dir_ + "/Backup/docs");
  // Here the sync itself is still reported as normal, and only its target tree as removed.
  AddMsgTree(AddMsgSync(&source, backup, ST_BACKUP), dst, dir_ + "/Backup/docs", false);
  StoreDeviceIntoDatabase(source, nullptr, true, false, false);
  hooks.Join();
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE id = " + std::to_string(dst_id)));
  EXPECT_EQ((std::vector<int32_t>{local, dst_id}), hooks.stopped);
  EXPECT_EQ(0, hooks.reads_blocked);
  // The fixture's hooks go back in before the local object is destroyed; otherwise the registered
  // pointer would dangle.
  SetRowHooks(&hooks_);
}

TEST_F(SyncRowsTest, MemberLeavingASyncSharedFromHere) {
  MsgDevice member = Peer(OsGenUuid());
  int32_t m = StoreDeviceIntoDatabase(member, nullptr, false, false, false);
  std::string uuid = OsGenUuid();
  int32_t s = AddSync(uuid, 3, 0, 3);
  int32_t theirs = AddTree(OsGenUuid(), s, m);
  int32_t ours = AddTree(OsGenUuid(), s, 0);
  // The grant makes the member read-write. The report below, with its normal flag off, is how the
  // member leaves.
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(m, s, 3));
  AddMsgSync(&member, uuid, ST_SHARED, false);
  StoreDeviceIntoDatabase(member, nullptr, false, false, false);
  EXPECT_EQ("0", One("SELECT COUNT(*) FROM ShareSync"));
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE id = " + std::to_string(theirs)));
  // The condition selects trees by sync and member, so this device's own tree survives.
  EXPECT_EQ("1", One("SELECT status FROM Tree WHERE id = " + std::to_string(ours)));
  EXPECT_EQ("3|1", One("SELECT type, status FROM Sync WHERE id = " + std::to_string(s)));
}

TEST_F(SyncRowsTest, OnlyTheRightReportersDisconnectOrFlipSyncs) {
  MsgDevice creator = Peer(OsGenUuid());
  int32_t c = StoreDeviceIntoDatabase(creator, nullptr, false, false, false);
  MsgDevice stranger = Peer(OsGenUuid());
  StoreDeviceIntoDatabase(stranger, nullptr, false, false, false);
  std::string shared = OsGenUuid();
  int32_t s = AddSync(shared, 3, c, 3);
  int32_t local = AddTree(OsGenUuid(), s, 0);
  std::string ours = OsGenUuid();
  int32_t o = AddSync(ours, 1, 0, 3);
  int32_t our_tree = AddTree(OsGenUuid(), o, 0);

  // A device that did not create the sync cannot mark it creator-deleted,
  // and nobody turns a sync into a removed backup.
  AddMsgSync(&stranger, shared, ST_SHARED)->set_perm(SP_CREATOR_DELETE);
  // The stored type is normal, while the message calls the sync a removed backup; neither type nor
  // status may follow it.
  AddMsgSync(&stranger, ours, ST_BACKUP, false);
  StoreDeviceIntoDatabase(stranger, nullptr, false, false, false);
  EXPECT_EQ("3", One("SELECT permission FROM Sync WHERE id = " + std::to_string(s)));
  EXPECT_EQ("1|1", One("SELECT type, status FROM Sync WHERE id = " + std::to_string(o)));
  EXPECT_EQ("1", One("SELECT status FROM Tree WHERE id = " + std::to_string(local)));
  EXPECT_EQ("1", One("SELECT status FROM Tree WHERE id = " + std::to_string(our_tree)));

  // The creator deleting its sync disconnects it here.
  AddMsgSync(&creator, shared, ST_SHARED, false);
  StoreDeviceIntoDatabase(creator, nullptr, false, false, false);
  // The message carries no permission: the creator's report with the normal flag off is itself
  // turned into permission 4.
  EXPECT_EQ("4", One("SELECT permission FROM Sync WHERE id = " + std::to_string(s)));
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE id = " + std::to_string(local)));
}

TEST_F(SyncRowsTest, BackupsCreatedHereFollowTheAccount) {
  MsgDevice target = Peer(OsGenUuid());
  StoreDeviceIntoDatabase(target, nullptr, true, false, false);
  std::string uuid = OsGenUuid();
  int32_t b = AddSync(uuid, 2, 0, 3);
  int32_t src = AddTree(OsGenUuid(), b, 0, 1, 1);
  MsgSync* m = AddMsgSync(&target, uuid, ST_BACKUP);
  m->set_name("renamed backup");
  StoreDeviceIntoDatabase(target, nullptr, true, false, false);
  EXPECT_EQ("renamed backup|1|2", One("SELECT name, status, type FROM Sync WHERE id = " + std::to_string(b)));
  // The same message goes out again with only the normal flag changed. The removal also takes the
  // source tree held here.
  m->set_is_normal(false);
  StoreDeviceIntoDatabase(target, nullptr, true, false, false);
  EXPECT_EQ("2", One("SELECT status FROM Sync WHERE id = " + std::to_string(b)));
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE id = " + std::to_string(src)));
}

TEST_F(SyncRowsTest, TreesFromPeersAndBackupModes) {
  // The source device of a backup reports its tree and the schedule of
  // this device's target tree.
  MsgDevice source = Peer(OsGenUuid());
  int32_t d = StoreDeviceIntoDatabase(source, nullptr, true, false, false);
  std::string uuid = OsGenUuid();
  int32_t b = AddSync(uuid, 2, d, 3);
  std::string src_uuid = OsGenUuid();
  std::string dst_uuid = OsGenUuid();
  // The target tree has to exist first, since modes are matched to it by uuid; the source tree
  // comes with the message itself.
  int32_t dst = AddTree(dst_uuid, b, 0, 1, 2);
  MsgSync* m = AddMsgSync(&source, uuid, ST_BACKUP);
  AddMsgTree(m, src_uuid, "/home/u/docs");
  AddMsgTree(m, OsGenUuid(), "/gone", false);  // unknown and removed: ignored
  MsgBackupSyncMode* mode = m->add_sync_mode();
  mode->set_uuid(dst_uuid);
  mode->set_mode(SM_TIMER);
  mode->set_sync_time(3600);
  StoreDeviceIntoDatabase(source, nullptr, true, false, false);
  EXPECT_EQ("1|1|" + std::to_string(d) + "|/home/u/docs",
            One("SELECT status, backup_type, device_id, root FROM Tree WHERE uuid = '" + src_uuid + "'"));
  // The target added above and the reported source make two; the tree under /gone adds none.
  EXPECT_EQ("2", One("SELECT COUNT(*) FROM Tree"));
  EXPECT_TRUE(testing_support::FileExists(Config::GetDatabaseDir() + "/" + src_uuid + ".db"));
  int32_t src = std::stoi(One("SELECT id FROM Tree WHERE uuid = '" + src_uuid + "'"));
  int32_t got_mode = -1, got_time = -1;
  // The target is the local side and the source the remote one. The backup type matters only
  // without a row, when the mode would be 1, so reading 2 proves that the timer mode was stored.
  QuerySyncMode(dst, 1, src, &got_mode, &got_time);
  EXPECT_EQ(2, got_mode);
  EXPECT_EQ(3600, got_time);

  // Another device claiming that tree changes nothing.
  MsgDevice claimer = Peer(OsGenUuid());
  AddMsgTree(AddMsgSync(&claimer, uuid, ST_BACKUP), src_uuid, "/elsewhere");
  StoreDeviceIntoDatabase(claimer, nullptr, true, false, false);
  EXPECT_EQ("/home/u/docs", One("SELECT root FROM Tree WHERE uuid = '" + src_uuid + "'"));
}

TEST_F(SyncRowsTest, SingleRowOperations) {
  // Unusual starting values show which outputs are written: the mode is overwritten by each query,
  // while the time keeps 77.
  int32_t mode = -5, time = 77;
  QuerySyncMode(1, 1, 2, &mode, &time);
  EXPECT_EQ(1, mode);
  EXPECT_EQ(77, time);
  QuerySyncMode(1, 0, 2, &mode, &time);
  EXPECT_EQ(0, mode);
  ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(1, 2, 1, 50));
  QuerySyncMode(1, 0, 2, &mode, &time);
  EXPECT_EQ(1, mode);
  EXPECT_EQ(77, time);  // only the timed mode reports its time
  ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(1, 2, 2, 50));
  EXPECT_EQ("1", One("SELECT COUNT(*) FROM SyncMode"));

  int32_t live = AddSync(OsGenUuid(), 1, 0, 2);
  int32_t removed = AddSync(OsGenUuid(), 1, 0, 3, 2);
  int32_t perm = 0;
  EXPECT_EQ(ERR_SUCCESS, GetShareSyncPerm(0, live, &perm));
  EXPECT_EQ(2, perm);
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, GetShareSyncPerm(0, removed, &perm));
  // The sync exists, but device 5 has no grant for it yet, so the error differs from the one for a
  // missing sync.
  EXPECT_EQ(ERR_SHARE_SYNC_NOENT, GetShareSyncPerm(5, live, &perm));
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(5, live, 1));
  EXPECT_EQ(ERR_SUCCESS, GetShareSyncPerm(5, live, nullptr));
  EXPECT_TRUE(IsSyncOwnedByDevice(live, 0));
  EXPECT_FALSE(IsSyncOwnedByDevice(removed, 0));

  UpdateLastSyncTime(live);
  UpdateLastSyncTime(removed);
  // Both syncs were passed to the update, but only the live one matches its status test, so the
  // removed one keeps -1.
  EXPECT_NE("-1", One("SELECT last_sync FROM Sync WHERE id = " + std::to_string(live)));
  EXPECT_EQ("-1", One("SELECT last_sync FROM Sync WHERE id = " + std::to_string(removed)));
}

}  // namespace
}  // namespace rows_test
}  // namespace yt
