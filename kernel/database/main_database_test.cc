/*
 * Exercises opening, upgrading, routing and clearing of the main database on real files in
 * temporary folders. Old files are made with raw SQL: the version 1 schema, then each later step
 * up to the wanted version, then the Version row. A ContentProvider opens the file, and raw
 * queries that bypass the provider check the tables, rows and sometimes the bytes. Most providers
 * live in an inner block or loop body, so they are gone before the file is looked at or opened
 * again. Log lines are captured where a message is part of the expected result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"

namespace yt {
namespace {

using testing_support::FileExists;
using testing_support::FileMode;
using testing_support::LogCapture;
using testing_support::RawExec;
using testing_support::RawRows;
using testing_support::ReadFile;
using testing_support::TempDir;
// One string per result row, with columns joined by '|' and SQL NULL written as NULL, as in
// "2|t2|NULL|1".
typedef std::vector<std::string> Rows;

// The stored schema as older releases left it: version 1, then what each
// later version changed. Rows are added along the way.
const char kVersion1[] =
    "CREATE TABLE Device ( id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT "
    "NULL, name TEXT NOT NULL, route_port INTEGER NOT NULL, data_port INTEGER NOT NULL, status "
    "INTEGER NOT NULL, type INTEGER NOT NULL, is_mine INTEGER NOT NULL);"
    "CREATE TABLE DeviceIP ( device_id INTEGER NOT NULL, ip TEXT NOT NULL, is_ipv6 INTEGER NOT "
    "NULL, FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE, UNIQUE(ip));"
    "CREATE TABLE Sync ( id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT NULL, "
    "name TEXT NOT NULL, last_sync INTEGER NOT NULL, type INTEGER NOT NULL, status INTEGER NOT "
    "NULL);"
    "CREATE TABLE Tree ( id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT NULL, "
    "root TEXT, device_id INTEGER, sync_id INTEGER NOT NULL, status INTEGER NOT NULL, last_find "
    "INTEGER NOT NULL);"
    "CREATE TABLE Config ( name TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE BackupTarget ( id INTEGER PRIMARY KEY, tree_id INTEGER);"
    "CREATE TABLE Version(version int);"
    "INSERT INTO Device VALUES (0, 'local', 'me', 9527, 9525, 1, 3, 1);"
    "INSERT INTO Device VALUES (1, 'peer', 'other', 9527, 9525, 2, 3, 1);"
    "INSERT INTO DeviceIP VALUES (1, '10.0.0.1', 0);"
    "INSERT INTO Sync VALUES (1, 's1', 'docs', 0, 1, 1);"
    "INSERT INTO Sync VALUES (2, 's2', 'backup', 0, 2, 1);"
    "INSERT INTO Tree VALUES (1, 't1', '/home/a', 0, 1, 1, 0);"
    "INSERT INTO Tree VALUES (2, 't2', NULL, 1, 1, 1, 0);"
    "INSERT INTO Config VALUES ('username', 'me');";

// Each key is the version its SQL leads to, and the map's ascending order is the order in which
// the steps have to run. Step 3 is empty because that version rebuilt Tree with the same columns.
// Step 5 marks tree 1 with backup_type 1 and step 6 sets it back to 0, so only a version 5 fixture
// holds a backup source.
std::map<int, std::string> VersionSteps() {
  return {
      {2,
       "CREATE TABLE NewIP ( id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL, "
       "ip TEXT NOT NULL, is_ipv6 INTEGER NOT NULL, earliest_no_response_time INTEGER NOT NULL "
       "DEFAULT -1, UNIQUE(ip));"
       "INSERT INTO NewIP (device_id, ip, is_ipv6) SELECT * FROM DeviceIP;"
       "DROP TABLE DeviceIP; ALTER TABLE NewIP RENAME TO DeviceIP;"},
      {3, ""},
      {4,
       "ALTER TABLE Device ADD COLUMN is_backup INTEGER NOT NULL DEFAULT 1;"
       "ALTER TABLE Device ADD COLUMN backup_root TEXT;"
       "ALTER TABLE Sync ADD COLUMN device_id INTEGER;"},
      {5,
       "ALTER TABLE Device DROP COLUMN is_backup;"
       "ALTER TABLE Device ADD COLUMN backup_dst_root TEXT;"
       "UPDATE Sync SET device_id = 0;"
       "ALTER TABLE Tree ADD COLUMN backup_type INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE Tree ADD COLUMN is_enabled INTEGER NOT NULL DEFAULT 1;"
       "ALTER TABLE Tree ADD COLUMN sync_mode INTEGER NOT NULL DEFAULT 0;"
       "UPDATE Tree SET backup_type = 1 WHERE id = 1;"},
      {6,
       "CREATE TABLE SyncMode ( id INTEGER PRIMARY KEY AUTOINCREMENT, local_tree_id INTEGER, "
       "remote_tree_id INTEGER, sync_mode INTEGER, sync_time INTEGER, UNIQUE(local_tree_id, "
       "remote_tree_id));"
       "ALTER TABLE Tree DROP COLUMN sync_mode; DROP TABLE BackupTarget;"
       "UPDATE Tree SET backup_type = 0;"},
      {7, "UPDATE Device SET is_mine = 0 WHERE id != 0;"},
      {8,
       "INSERT INTO Device (id, uuid, name, route_port, data_port, status, type, is_mine) "
       "VALUES (-1, 'NULL', 'NULL', 0, 0, 1, 3, 1);"
       "ALTER TABLE Sync ADD COLUMN permission INTEGER NOT NULL DEFAULT 3;"
       "ALTER TABLE Sync ADD COLUMN restore_share_perm INTEGER NOT NULL DEFAULT -1;"
       "ALTER TABLE Device ADD COLUMN version INTEGER NOT NULL DEFAULT 0;"
       "UPDATE Sync SET device_id = -1 WHERE type = 1;"},
      {9,
       "CREATE TABLE DHTPeer ( info_hash VARCHAR(40) NOT NULL, peer_host VARCHAR(40) NOT NULL, "
       "peer_port INTEGER NOT NULL, peer_is_lan INTEGER NOT NULL, peer_is_ipv6 INTEGER NOT "
       "NULL, PRIMARY KEY(info_hash, peer_host, peer_port, peer_is_lan));"
       "CREATE TABLE SyncList ( tree_id INTEGER NOT NULL, path TEXT NOT NULL, PRIMARY "
       "KEY(tree_id, path));"
       "CREATE TABLE ShareSync ( id INTEGER PRIMARY KEY AUTOINCREMENT, sync_id INTEGER, "
       "device_id INTEGER, sync_perm INTEGER, UNIQUE(sync_id, device_id));"},
  };
}

// Joins kVersion1 with every step up to the given version. Version 1 takes no step, version 4
// takes steps 2, 3 and 4. The Version row goes in last and is what makes the provider pick its
// upgrade path.
bool MakeFixture(const std::string& file, int version) {
  std::string sql = kVersion1;
  for (const auto& step : VersionSteps()) {
    if (step.first <= version) sql += step.second;
  }
  sql += "INSERT INTO Version VALUES (" + std::to_string(version) + ");";
  return RawExec(file, sql);
}

// Returns a set because column order may differ: ALTER TABLE appends, so an upgraded Device has
// version at the end, while a fresh one has it before backup_root.
std::set<std::string> Columns(const std::string& file, const std::string& table) {
  std::set<std::string> names;
  for (const std::string& row : RawRows(file, "SELECT name FROM pragma_table_info('" + table + "')"))
    names.insert(row);
  return names;
}

// Leaves out SQLite's own tables, such as sqlite_sequence, which appears as soon as a table uses
// AUTOINCREMENT.
Rows Tables(const std::string& file) {
  return RawRows(file, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                       "'sqlite_%' ORDER BY name");
}

// Has to stay in the order that ORDER BY name gives. SQLite compares bytes here, so capitals come
// before small letters and "DHTPeer" stands before "Device".
const Rows kAllTables = {"Config",    "DHTPeer", "Device",   "DeviceIP", "DeviceKey",
                         "ForgottenDevice", "ShareSync", "Sync",    "SyncList", "SyncMode",
                         "Tree",      "Version"};

TEST(MainDatabaseTest, NewFolderGetsCurrentSchemaPrivately) {
  TempDir dir;
  // Two levels are absent, so the parent folder has to be created too.
  std::string folder = dir.File("home/Database");
  {
    ContentProvider p;
    ASSERT_EQ(ERR_SUCCESS, p.OnCreate(folder));
  }
  std::string file = folder + "/Yaltor.db";
  EXPECT_EQ(0700, FileMode(folder));
  EXPECT_EQ(0600, FileMode(file));
  EXPECT_EQ(kAllTables, Tables(file));
  EXPECT_EQ(Rows{"9"}, RawRows(file, "SELECT version FROM Version"));
  // Foreign keys stay off: deleting a device leaves its addresses.
  ASSERT_TRUE(RawExec(file,
                      "INSERT INTO Device (id, uuid, name, route_port, data_port, status, type, "
                      "is_mine) VALUES (5, 'd', 'd', 1, 1, 1, 3, 0);"
                      "INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) "
                      "VALUES (5, '1.2.3.4', 0, -1);"));
  {
    ContentProvider p;
    ASSERT_EQ(ERR_SUCCESS, p.OnCreate(folder));
    // The count covers the device row alone; its address is checked below and must still be there.
    EXPECT_EQ(1, p.Delete(DeviceUri(), "id = 5"));
  }
  EXPECT_EQ(Rows{"1.2.3.4"}, RawRows(file, "SELECT ip FROM DeviceIP"));

}

TEST(MainDatabaseTest, AFileInTheFolderPlaceIsRefusedAndKept) {
  // A file of the user's where the folder, or one of its parents, should be:
  // refused with a clear error, the file as it was.
  TempDir dir;
  const std::string file = dir.File("blocked");
  ASSERT_TRUE(RawExec(file, "CREATE TABLE x(a); INSERT INTO x VALUES ('mine');"));
  const std::string before = ReadFile(file);
  // The first path is the file itself, the second would need the file to be a folder. Together
  // they cover both errno values that OnCreate treats as blocked.
  for (const std::string& folder : {file, file + "/Database"}) {
    SCOPED_TRACE(folder);
    LogCapture log;
    ContentProvider p;
    EXPECT_EQ(ERR_OS_IO, p.OnCreate(folder));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the raw database bytes.
    EXPECT_TRUE(before == ReadFile(file)) << "the file changed";
    EXPECT_EQ(Rows{"mine"}, RawRows(file, "SELECT a FROM x"));
    bool told = false;
    for (const auto& line : log.Lines()) {
      // Reason and folder must stand in the same line; two separate messages would not count.
      told |= line.text.find("a file stands in the way") != std::string::npos &&
              line.text.find(folder) != std::string::npos;
    }
    EXPECT_TRUE(told);
  }
}

// The parameter is the schema version of the file to be upgraded.
class UpgradeTest : public ::testing::TestWithParam<int> {};

TEST_P(UpgradeTest, OlderFileReachesCurrentVersionKeepingRows) {
  const int version = GetParam();
  TempDir dir;
  std::string file = dir.File("Yaltor.db");
  ASSERT_TRUE(MakeFixture(file, version));

  // A second, new database is the reference, so the column check below follows kSchema without a
  // copy of it in the test.
  TempDir fresh_dir;
  {
    ContentProvider fresh;
    ASSERT_EQ(ERR_SUCCESS, fresh.OnCreate(fresh_dir.path()));
  }
  std::string fresh_file = fresh_dir.File("Yaltor.db");

  // Capturing starts after the reference database is made, so the error count covers the upgrade
  // alone.
  LogCapture log;
  {
    ContentProvider p;
    ASSERT_EQ(ERR_SUCCESS, p.OnCreate(dir.path()));
  }
  EXPECT_EQ(0, log.Count(LOG_ERROR));
  EXPECT_EQ(Rows{"9"}, RawRows(file, "SELECT version FROM Version"));
  EXPECT_EQ(kAllTables, Tables(file));
  for (const std::string& table : kAllTables) {
    EXPECT_EQ(Columns(fresh_file, table), Columns(file, table)) << table;
  }
  // The peer started with is_mine 1 and has to end with 0, while id 0 keeps 1. Row -1 comes from
  // kUpgrade7, or from the fixture itself at version 8.
  EXPECT_EQ((Rows{"-1|NULL|1", "0|local|1", "1|peer|0"}),
            RawRows(file, "SELECT id, uuid, is_mine FROM Device ORDER BY id"));
  EXPECT_EQ(Rows{"1|10.0.0.1|-1"},
            RawRows(file, "SELECT device_id, ip, earliest_no_response_time FROM DeviceIP"));
  // Sync s1 has type 1 and moves to device -1; s2 has type 2 and stays at 0. The 3 and -1 at the
  // end are the defaults of the two added columns.
  EXPECT_EQ((Rows{"1|s1|1|-1|3|-1", "2|s2|2|0|3|-1"}),
            RawRows(file, "SELECT id, uuid, type, device_id, permission, restore_share_perm "
                          "FROM Sync ORDER BY id"));
  EXPECT_EQ((Rows{"1|t1|/home/a|1", "2|t2|NULL|1"}),
            RawRows(file, "SELECT id, uuid, root, is_enabled FROM Tree ORDER BY id"));
  // Only a version 5 file had an automatic backup source to carry over.
  EXPECT_EQ(version == 5 ? Rows{"1|2|0"} : Rows{},
            RawRows(file, "SELECT local_tree_id, remote_tree_id, sync_mode FROM SyncMode"));
  EXPECT_EQ(Rows{"username|me"}, RawRows(file, "SELECT name, value FROM Config"));
}

// Every version below the current one is listed. Raising the schema version means adding the old
// number here, a step to VersionSteps and a new value in the checks for "9".
INSTANTIATE_TEST_SUITE_P(Versions, UpgradeTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8));

// A file of the current version gains only the tables added since (without
// a new version number, which older builds would refuse), once.
TEST(MainDatabaseTest, CurrentVersionFileGainsOnlyTheAddedTablesOnce) {
  TempDir dir;
  std::string file = dir.File("Yaltor.db");
  // The steps never create DeviceKey or ForgottenDevice, so this file has the current number but
  // lacks both tables.
  ASSERT_TRUE(MakeFixture(file, 9));
  const Rows rows_before = RawRows(file, "SELECT * FROM Device ORDER BY id");
  {
    ContentProvider p;
    ASSERT_EQ(ERR_SUCCESS, p.OnCreate(dir.path()));
  }
  EXPECT_EQ(rows_before, RawRows(file, "SELECT * FROM Device ORDER BY id"));
  EXPECT_EQ(Rows{"9"}, RawRows(file, "SELECT version FROM Version"));
  EXPECT_EQ(Rows{"DeviceKey"}, RawRows(file, "SELECT name FROM sqlite_master WHERE type = "
                                             "'table' AND name = 'DeviceKey'"));
  std::string before = ReadFile(file);
  {
    ContentProvider p;
    ASSERT_EQ(ERR_SUCCESS, p.OnCreate(dir.path()));
  }
  // The second open finds every table in place and the version current, so not one byte may
  // change.
  EXPECT_EQ(before, ReadFile(file));
}

TEST(MainDatabaseTest, VersionTableWithoutRowGetsSchemaAndVersion) {
  TempDir dir;
  std::string file = dir.File("Yaltor.db");
  // Covers the has_row == false path on a file that is not empty: the existing Config table must
  // keep its row, since CREATE TABLE IF NOT EXISTS passes over it.
  ASSERT_TRUE(RawExec(file, "CREATE TABLE Version(version int);"
                            "CREATE TABLE Config ( name TEXT PRIMARY KEY, value TEXT);"
                            "INSERT INTO Config VALUES ('username', 'me');"));
  ContentProvider p;
  ASSERT_EQ(ERR_SUCCESS, p.OnCreate(dir.path()));
  EXPECT_EQ(kAllTables, Tables(file));
  EXPECT_EQ(Rows{"9"}, RawRows(file, "SELECT version FROM Version"));
  EXPECT_EQ(Rows{"username|me"}, RawRows(file, "SELECT name, value FROM Config"));
}

TEST(MainDatabaseTest, FailedUpgradeLeavesFileByteIdentical) {
  TempDir dir;
  std::string file = dir.File("Yaltor.db");
  // A version 4 file without the old backup target table: the step that
  // drops it fails after several others have run.
  ASSERT_TRUE(MakeFixture(file, 4));
  ASSERT_TRUE(RawExec(file, "DROP TABLE BackupTarget;"));
  std::string before = ReadFile(file);
  // The second attempt shows that the first failure left a file that still reads as version 4 and
  // fails in the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    LogCapture log;
    ContentProvider p;
    EXPECT_EQ(ERR_SQLITE, p.OnCreate(dir.path()));
    EXPECT_GT(log.Count(LOG_ERROR), 0);
    // Closes the database before its bytes are compared and the journal file is looked for.
    p.CloseDatabase();
    EXPECT_EQ(before, ReadFile(file)) << "attempt " << attempt;
    EXPECT_FALSE(FileExists(file + "-journal"));
  }
}

TEST(MainDatabaseTest, UriRouting) {
  TempDir dir;
  ContentProvider p;
  ASSERT_EQ(ERR_SUCCESS, p.OnCreate(dir.path()));
  // The cases cover trailing segments, names that begin with another table's name ("SyncList" is
  // not "Sync"), an empty segment and wrong case. A null table means the lookup must fail.
  const struct {
    const char* path;
    const char* table;
  } cases[] = {
      {"/Sync", "Sync"},         {"/Sync/7", "Sync"},     {"/SyncList", "SyncList"},
      {"/SyncMode", "SyncMode"}, {"/DeviceIP", "DeviceIP"}, {"/Config/x/y", "Config"},
      {"/Unknown", nullptr},     {"/", nullptr},          {"/sync", nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const char* table = p.GetTable(Uri(kContentScheme, kMainAuthority, c.path));
    if (c.table == nullptr) {
      EXPECT_EQ(nullptr, table) << c.path;
      ASSERT_EQ(1u, log.Lines().size()) << c.path;
      // GetTable logs just the segment. The path without its first slash equals it here because no
      // failing case has a second segment.
      EXPECT_EQ(std::string(c.path).substr(1), log.Lines()[0].text);
    } else {
      EXPECT_STREQ(c.table, table) << c.path;
      EXPECT_TRUE(log.Lines().empty());
    }
  }
  EXPECT_EQ("Content://ContentProvider/Device", DeviceUri().ToString());
  EXPECT_EQ("Content://ContentProvider", MainDatabaseUri().ToString());
}

TEST(MainDatabaseTest, ClearEmptiesTablesAndKeepsVersion) {
  TempDir dir;
  ContentResolver* r = GetContentResolver();
  ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir.path()));
  ContentValues v;
  v.PutString("name", "username", false);
  v.PutString("value", "me", false);
  ASSERT_GT(r->Insert(ConfigUri(), v, kConflictAbort), 0);
  EXPECT_EQ(ERR_SUCCESS, r->Clear(MainDatabaseUri()));
  EXPECT_TRUE(r->HasProvider(kMainAuthority));
  // An empty table gives 0 - 7 = -7, which cannot be mistaken for the -1 passed to QueryInt or for
  // a plain 0.
  EXPECT_EQ(-7, r->QueryInt(ConfigUri(), "count(*) - 7", -1, nullptr));
  std::string file = dir.File("Yaltor.db");
  EXPECT_EQ(kAllTables, Tables(file));
  EXPECT_EQ(Rows{"9"}, RawRows(file, "SELECT version FROM Version"));
  CleanUpContentFramework();
  // The resolver pointer is still used after the clean-up, and the call has to fail with
  // ERR_CONTENT.
  EXPECT_EQ(ERR_CONTENT, r->Clear(MainDatabaseUri()));
}

}  // namespace
}  // namespace yt
