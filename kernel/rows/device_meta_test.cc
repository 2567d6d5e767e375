#include "kernel/rows/device_meta.h"

#include "kernel/database/tree_provider.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/sync_rows.h"

namespace yt {
namespace rows_test {
namespace {

class DeviceMetaTest : public RowsTest {
 protected:
  std::string TreeDb(const std::string& uuid) { return Config::GetDatabaseDir() + "/" + uuid + ".db"; }
  void OpenTree(const std::string& uuid) {
    auto tree = std::make_shared<TreeProvider>(uuid);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
  }
  static MsgStat* AddStat(MsgRemoteMeta* m, const std::string& path, int64_t usn,
                          std::vector<int32_t> clock) {
    MsgStat* s = m->add_stats();
    s->set_path(path);
    s->set_type(FT_REG);
    s->set_status(FS_NORMAL);
    s->set_mtime(1000);
    s->set_length(10);
    s->set_usn(usn);
    s->set_sha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    s->set_unix_attr(0644);
    for (int32_t c : clock) s->add_vclock(c);
    return s;
  }
};

TEST_F(DeviceMetaTest, DescriptionOfThisDevice) {
  MsgDevice self;
  FillDeviceInfoWithSyncs(&self);
  EXPECT_EQ(Config::GetDeviceUuid(), self.uuid());
  EXPECT_EQ(DT_LINUX, self.type());
  EXPECT_EQ(0, self.syncs_size());

  int32_t foreign = StoreDeviceIntoDatabase(Peer(OsGenUuid()), nullptr, false, false, false);
  int32_t ours = AddSync(OsGenUuid(), 1, 0, 3);
  std::string local_tree = OsGenUuid();
  AddTree(local_tree, ours, 0, 1, 0, "/home/me/docs");
  AddTree(OsGenUuid(), ours, foreign);  // not ours: not described
  AddSync(OsGenUuid(), 3, foreign, 1);
  AddSync(OsGenUuid(), 3, foreign, 6);  // disconnected: left out
  AddSync(OsGenUuid(), 1, 99, 3);       // unknown creator: left out
  self.Clear();
  FillDeviceInfoWithSyncs(&self);
  ASSERT_EQ(2, self.syncs_size());
  const MsgSync& a = self.syncs(0);
  EXPECT_TRUE(a.is_normal());
  EXPECT_EQ(Config::GetDeviceUuid(), a.creator().uuid());
  ASSERT_EQ(1, a.trees_size());
  EXPECT_EQ(local_tree, a.trees(0).uuid());
  EXPECT_EQ("/home/me/docs", a.trees(0).root());
  const MsgSync& b = self.syncs(1);
  EXPECT_FALSE(b.is_normal());  // created outside the account
  EXPECT_EQ(SP_RDONLY, b.perm());
  EXPECT_EQ(ST_SHARED, b.type());
}

TEST_F(DeviceMetaTest, BackupsAndSharesForOneDevice) {
  int32_t target = StoreDeviceIntoDatabase(Peer(OsGenUuid()), nullptr, true, false, false);
  int32_t b = AddSync(OsGenUuid(), 2, 0, 3);
  int32_t src = AddTree(OsGenUuid(), b, 0, 1, 1);
  std::string dst_uuid = OsGenUuid();
  int32_t dst = AddTree(dst_uuid, b, target, 1, 2);
  ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(src, dst, 2, 60));
  MsgDevice msg;
  FillDeviceInfoWithBackups(&msg, target);
  ASSERT_EQ(1, msg.syncs_size());
  EXPECT_EQ(0, msg.syncs(0).trees_size());
  ASSERT_EQ(1, msg.syncs(0).sync_mode_size());
  EXPECT_EQ(dst_uuid, msg.syncs(0).sync_mode(0).uuid());
  EXPECT_EQ(SM_TIMER, msg.syncs(0).sync_mode(0).mode());
  EXPECT_EQ(60, msg.syncs(0).sync_mode(0).sync_time());

  // The only local tree removed: described not normal, no modes.
  Exec("UPDATE Tree SET status = 2 WHERE id = " + std::to_string(src));
  msg.Clear();
  FillDeviceInfoWithBackups(&msg, target);
  ASSERT_EQ(1, msg.syncs(0).trees_size());
  EXPECT_FALSE(msg.syncs(0).trees(0).is_normal());
  EXPECT_EQ(0, msg.syncs(0).sync_mode_size());

  int32_t member = StoreDeviceIntoDatabase(Peer(OsGenUuid()), nullptr, false, false, false);
  int32_t shared = AddSync(OsGenUuid(), 3, 0, 3);
  AddTree(OsGenUuid(), shared, 0);
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(member, shared, 1));
  AddSync(OsGenUuid(), 3, member, 2);
  msg.Clear();
  FillDeviceInfoWithShareSyncs(&msg, member);
  ASSERT_EQ(2, msg.syncs_size());
  EXPECT_EQ(SP_RDONLY, msg.syncs(0).perm());
  EXPECT_EQ(1, msg.syncs(0).trees_size());
  EXPECT_EQ(SP_WRONLY, msg.syncs(1).perm());
}

TEST_F(DeviceMetaTest, FindResponseStoresRowsAndReindexesClocks) {
  int32_t s = AddSync(OsGenUuid(), 1, 0, 3);
  std::string local = OsGenUuid();
  std::string remote = OsGenUuid();
  std::string unknown = OsGenUuid();
  AddTree(local, s, 0);
  AddTree(remote, s, 5);
  OpenTree(remote);

  MsgRemoteMeta m;
  m.add_uuids(remote);
  m.add_uuids(unknown);
  m.add_uuids(local);
  AddStat(&m, "/a", 3, {7, 8, 9});
  AddStat(&m, "/it's %s", 4, {1});
  AddStat(&m, "/../escape", 5, {1});
  ASSERT_EQ(ERR_SUCCESS, StoreFindResponse(s, remote, m));
  EXPECT_EQ("3|" + std::to_string(s) + "|-1",
            One("SELECT status, sync_id, last_find FROM Tree WHERE uuid = '" + unknown + "'"));
  std::vector<std::string> rows = testing_support::RawRows(
      TreeDb(remote), "SELECT path, usn, local_vclock, hex(remote_vclock) FROM File ORDER BY path");
  ASSERT_EQ(2u, rows.size());
  // Positions here: remote 0, local 1, unknown (new) 2.
  EXPECT_EQ("/a|3|7|0900000008000000", rows[0]);
  EXPECT_EQ("/it's %s|4|1|0000000000000000", rows[1]);

  // Known uuids only: no new tree row; a row already stored is updated.
  MsgRemoteMeta again;
  again.add_uuids(remote);
  AddStat(&again, "/a", 6, {11});
  ASSERT_EQ(ERR_SUCCESS, StoreFindResponse(s, remote, again));
  EXPECT_EQ("3", One("SELECT COUNT(*) FROM Tree"));
  EXPECT_EQ("6|11", testing_support::RawRows(TreeDb(remote), "SELECT usn, local_vclock FROM File "
                                                              "WHERE path = '/a'")[0]);

  MsgRemoteMeta bad;
  bad.add_uuids("../x");
  EXPECT_EQ(ERR_INVALID_UUID, StoreFindResponse(s, remote, bad));
}

TEST_F(DeviceMetaTest, FindResponseAboveTheCapsStoresNothing) {
  int32_t s = AddSync(OsGenUuid(), 1, 0, 3);
  std::string remote = OsGenUuid();
  AddTree(remote, s, 5);
  OpenTree(remote);
  auto with_trees = [&](size_t trees, int rows) {
    MsgRemoteMeta m;
    m.add_uuids(remote);
    for (size_t i = 1; i < trees; ++i) m.add_uuids(OsGenUuid());
    for (int i = 0; i < rows; ++i) AddStat(&m, "/f" + std::to_string(i), 1, {1});
    return m;
  };
  struct Case {
    const char* what;
    MsgRemoteMeta response;
  } cases[] = {
      {"too many trees in the clocks", with_trees(kFindMaxClockTrees + 1, 1)},
      {"too many new trees", with_trees(kFindMaxNewTrees + 2, 1)},
      {"rows times trees", with_trees(kFindMaxNewTrees,
                                      static_cast<int>(kFindMaxClockCounters / kFindMaxNewTrees) + 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ERR_INVALID_MESSAGE, StoreFindResponse(s, remote, c.response)) << c.what;
    EXPECT_EQ("1", One("SELECT COUNT(*) FROM Tree")) << c.what;
    EXPECT_EQ("0", testing_support::RawRows(TreeDb(remote), "SELECT COUNT(*) FROM File")[0])
        << c.what;
  }
  // Just below the caps is stored.
  ASSERT_EQ(ERR_SUCCESS, StoreFindResponse(s, remote, with_trees(kFindMaxNewTrees + 1, 3)));
  EXPECT_EQ(std::to_string(kFindMaxNewTrees + 1), One("SELECT COUNT(*) FROM Tree"));
}

TEST_F(DeviceMetaTest, RowChangedMeanwhileKeepsTheNewerVersion) {
  // Another store wrote the row between this batch's making and its
  // writing: the copy ends with whichever of the two is newer.
  struct Case {
    int64_t meanwhile;
    const char* expected;
  } cases[] = {{9, "50|2"}, {60, "60|1"}};
  for (const Case& c : cases) {
    std::string remote = OsGenUuid();
    OpenTree(remote);
    MsgRemoteMeta m;
    m.add_uuids(remote);
    AddStat(&m, "/f", 1, {1});
    ASSERT_EQ(ERR_SUCCESS, StoreFindResponse(AddSync(OsGenUuid(), 1, 0, 3), remote, m));

    FileStat stat;
    stat.path = "/f";
    stat.usn = 50;
    stat.vclock.Set(0, 2);
    OperationList batch;
    AppendRemoteFileStatOperation(TreeFileUri(remote), stat, &batch);
    ASSERT_TRUE(testing_support::RawExec(
        TreeDb(remote), "UPDATE File SET usn = " + std::to_string(c.meanwhile)));
    EXPECT_EQ(1, GetContentResolver()->ApplyBatch(TreeProviderAuthority(remote), &batch));
    EXPECT_EQ(c.expected,
              testing_support::RawRows(TreeDb(remote), "SELECT usn, local_vclock FROM File")[0])
        << "meanwhile " << c.meanwhile;
  }
}

// A peer reads a page of its rows while it writes them: a row it changes
// in between can be read twice, the old version and then the new one. Pages
// of one pull can also be stored out of order. The copy of a row only ever
// moves to a higher usn, and the newest version read is the one kept.
TEST_F(DeviceMetaTest, CopyOfARowOnlyMovesForward) {
  struct Case {
    const char* what;
    bool stored_before;
    std::vector<std::vector<int64_t>> pages;  // usns of "/f", page by page
  } cases[] = {
      {"the path twice in one page, no copy yet", false, {{58, 139}}},
      {"the path twice in one page over an older copy", true, {{58, 139}}},
      {"an older page stored after a newer one", true, {{139}, {58}}},
      {"the newer version first in one page", false, {{139, 58}}},
  };
  for (const Case& c : cases) {
    std::string remote = OsGenUuid();
    OpenTree(remote);
    int32_t s = AddSync(OsGenUuid(), 1, 0, 3);
    if (c.stored_before) {
      MsgRemoteMeta m;
      m.add_uuids(remote);
      AddStat(&m, "/f", 20, {1});
      ASSERT_EQ(ERR_SUCCESS, StoreFindResponse(s, remote, m)) << c.what;
    }
    for (const std::vector<int64_t>& usns : c.pages) {
      MsgRemoteMeta m;
      m.add_uuids(remote);
      AddStat(&m, "/before", 10, {1});
      for (int64_t usn : usns) {
        // The newer version is the removal.
        MsgStat* st = AddStat(&m, "/f", usn, {static_cast<int32_t>(usn)});
        if (usn == 139) st->set_status(FS_REMOVE);
      }
      AddStat(&m, "/after", 140, {1});
      EXPECT_EQ(ERR_SUCCESS, StoreFindResponse(s, remote, m)) << c.what;
    }
    EXPECT_EQ((std::vector<std::string>{"/after|140|1|1", "/before|10|1|1", "/f|139|2|139"}),
              testing_support::RawRows(TreeDb(remote), "SELECT path, usn, status, local_vclock "
                                                       "FROM File ORDER BY path"))
        << c.what;
  }
}

// The next pull asks for the rows above the highest usn of the copy. Rows a
// store could not write must stay below that mark, so the next pull brings
// them again.
TEST_F(DeviceMetaTest, RowsNotStoredAreAskedForAgain) {
  struct Case {
    const char* what;
    int rows;
    int failing;  // index of the row the database refuses
  } cases[] = {{"one batch", 5, 2},
               {"in the first batch of two", kFindBatchLimit + 3, 10},
               {"in the second batch", kFindBatchLimit + 3, kFindBatchLimit + 1}};
  for (const Case& c : cases) {
    std::string remote = OsGenUuid();
    OpenTree(remote);
    const std::string db = TreeDb(remote);
    int32_t s = AddSync(OsGenUuid(), 1, 0, 3);
    const std::string bad = "/f" + std::to_string(c.failing);
    // A database that refuses one row, as a full disk or a damaged page can.
    ASSERT_TRUE(testing_support::RawExec(
        db, "CREATE TRIGGER refuse BEFORE INSERT ON File WHEN NEW.path = '" + bad +
                "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto page = [&](int64_t since) {
      MsgRemoteMeta m;
      m.add_uuids(remote);
      for (int i = 0; i < c.rows; ++i) {
        if (i + 1 > since) AddStat(&m, "/f" + std::to_string(i), i + 1, {1});
      }
      return m;
    };
    EXPECT_EQ(ERR_CONTENT, StoreFindResponse(s, remote, page(0))) << c.what;
    // The mark a pull asks from (the sync's worker reads it the same way).
    const int64_t since =
        std::stoll(testing_support::RawRows(db, "SELECT IFNULL(MAX(usn), 0) FROM File")[0]);
    EXPECT_LT(since, c.failing + 1) << c.what;
    // Whole batches in order, up to the one that failed, and nothing after.
    EXPECT_EQ(c.failing / kFindBatchLimit * kFindBatchLimit, since) << c.what;
    EXPECT_EQ(std::to_string(since),
              testing_support::RawRows(db, "SELECT COUNT(*) FROM File")[0])
        << c.what;

    // The database takes the row again: the next pull, from the mark, mends.
    ASSERT_TRUE(testing_support::RawExec(db, "DROP TRIGGER refuse"));
    ASSERT_EQ(ERR_SUCCESS, StoreFindResponse(s, remote, page(since))) << c.what;
    EXPECT_EQ(std::to_string(c.rows) + "|" + std::to_string(c.rows),
              testing_support::RawRows(db, "SELECT COUNT(*), MAX(usn) FROM File")[0])
        << c.what;
  }
}

TEST_F(DeviceMetaTest, LargeResponseCrossesTheBatchLimit) {
  std::string remote = OsGenUuid();
  OpenTree(remote);
  MsgRemoteMeta m;
  m.add_uuids(remote);
  for (int i = 0; i < kFindBatchLimit + 3; ++i) {
    AddStat(&m, "/f" + std::to_string(i), i + 1, {1});
  }
  ASSERT_EQ(ERR_SUCCESS, StoreFindResponse(AddSync(OsGenUuid(), 1, 0, 3), remote, m));
  // One tree in the clocks: no remote counters are stored.
  EXPECT_EQ(std::to_string(kFindBatchLimit + 3) + "|0", testing_support::RawRows(TreeDb(remote), "SELECT COUNT(*), "
                                               "COUNT(remote_vclock) FROM File")[0]);
}

}  // namespace
}  // namespace rows_test
}  // namespace yt
