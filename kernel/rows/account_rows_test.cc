/*
 * Checks the settings writers and the reset against the fixture's main database, reading rows back
 * with plain SQL so that the stored text itself is compared. One gives a row as its columns joined
 * by "|". Config is compared as well where a save or a reset changes it. The tests rely on the
 * fixture leaving the local and placeholder devices in place, and add or delete rows where they
 * need another starting point.
 */
#include "kernel/rows/account_rows.h"

#include "kernel/database/config_content.h"
#include "kernel/database/tree_provider.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"

namespace yt {
namespace rows_test {
namespace {

class AccountRowsTest : public RowsTest {};

TEST_F(AccountRowsTest, ResetLeavesTheTwoFixedDevices) {
  EXPECT_EQ("-1|NULL|NULL|1|1", One("SELECT id, uuid, name, is_mine, status FROM Device WHERE id = -1"));
  std::string local = One("SELECT uuid, name, type, is_mine, status, backup_root, backup_dst_root "
                          "FROM Device WHERE id = 0");
  std::string name = Config::GetDeviceName();
  std::string folder = dir_ + "/Backup/" + name;
  EXPECT_EQ(Config::GetDeviceUuid() + "|" + name + "|2|1|1|" + folder + "|" + folder, local);
  EXPECT_TRUE(IsValidUuid(Config::GetDeviceUuid()));
  EXPECT_EQ(0600, testing_support::FileMode(DbPath()));
}

TEST_F(AccountRowsTest, ResetRemovesTreeDatabasesAndEveryRow) {
  std::string a = OsGenUuid();
  std::string b = OsGenUuid();
  int32_t s = AddSync(OsGenUuid(), 1, 0, 3);
  AddTree(a, s, 0);
  AddTree(b, s, 5);
  // The reset deletes a tree's database through its registered provider, so both providers are
  // created and registered here first.
  for (const std::string& u : {a, b}) {
    auto tree = std::make_shared<TreeProvider>(u);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
  }
  ASSERT_EQ(ERR_SUCCESS, SaveDiscoverPort(8848));
  ASSERT_EQ(ERR_SUCCESS, ClearDatabase());
  EXPECT_FALSE(testing_support::FileExists(Config::GetDatabaseDir() + "/" + a + ".db"));
  EXPECT_FALSE(testing_support::FileExists(Config::GetDatabaseDir() + "/" + b + ".db"));
  // The local device is inserted before the placeholder; sorting the ids keeps the expected text
  // independent of that order.
  EXPECT_EQ("-1,0", One("SELECT GROUP_CONCAT(id) FROM (SELECT id FROM Device ORDER BY id)"));
  // The discover port saved above is the Config row that has to be gone.
  EXPECT_EQ("0|0|0", One("SELECT (SELECT COUNT(*) FROM Sync), (SELECT COUNT(*) FROM Tree), "
                         "(SELECT COUNT(*) FROM Config)"));
}

TEST_F(AccountRowsTest, ResetWithoutBackupRootFailsWithTheDatabaseEmptied) {
  Config::SetBackupRoot("");
  AddSync(OsGenUuid(), 1, 0, 3);
  // The backup folder is made only after the clear, so this failure comes late: the Sync row is
  // gone and neither device row is back.
  EXPECT_EQ(ERR_READ_CONFIG, ClearDatabase());
  EXPECT_EQ("0|0", One("SELECT (SELECT COUNT(*) FROM Sync), (SELECT COUNT(*) FROM Device)"));
}

TEST_F(AccountRowsTest, ResetWithAHostNameUnfitForAFolderNamesTheDeviceLocalhost) {
  // One name is empty, one means the parent folder and one holds a slash. The Sync row added in
  // each round shows that the database was really cleared again.
  for (const char* host : {"", "..", "a/b"}) {
    AddSync(OsGenUuid(), 1, 0, 3);
    ASSERT_EQ(ERR_SUCCESS, ClearDatabaseWithHostName(host)) << host;
    std::string folder = dir_ + "/Backup/localhost";
    EXPECT_EQ("localhost|" + folder + "|0", One("SELECT name, backup_root, (SELECT COUNT(*) FROM "
                                               "Sync) FROM Device WHERE id = 0")) << host;
    EXPECT_EQ("localhost", Config::GetDeviceName());
  }
  ASSERT_EQ(ERR_SUCCESS, ClearDatabaseWithHostName("box"));
  EXPECT_EQ("box", One("SELECT name FROM Device WHERE id = 0"));
}

TEST_F(AccountRowsTest, AccountStoresNameAndDigestOnly) {
  const std::string passphrase = "correct horse 'battery' %s";
  ASSERT_EQ(ERR_SUCCESS, SaveAccount("user name", passphrase));
  std::string digest;
  Sha1Hex(passphrase, &digest);
  EXPECT_EQ(40u, digest.size());
  const std::string token = Config::GetToken();
  EXPECT_EQ(40u, token.size());
  EXPECT_EQ("passwd|" + digest + ",token|" + token + ",username|user name",
            One("SELECT GROUP_CONCAT(name || '|' || value) FROM (SELECT * FROM Config ORDER BY name)"));
  EXPECT_EQ("user name", Config::GetAccountName());

  // A restart reads the stored token back; it cannot be derived again from
  // the digest, and every device of the account must agree on it.
  Config::SetAccount("user name", "");
  // The token made with an empty pass phrase differs, so the match after the reload has to come
  // from the stored row.
  ASSERT_NE(token, Config::GetToken());
  ASSERT_EQ(ERR_SUCCESS, ReadConfigFromContent());
  EXPECT_EQ(token, Config::GetToken());
  EXPECT_EQ(std::string::npos, testing_support::ReadFile(DbPath()).find("horse"));
}

TEST_F(AccountRowsTest, SettingsGoToTheDatabaseThenTheConfiguration) {
  ASSERT_EQ(ERR_SUCCESS, SaveDiscoverPort(8848));
  ASSERT_EQ(ERR_SUCCESS, SaveDiscoverPort(8849));
  // Had the second save added a row instead of replacing the first, both ports would be listed
  // here.
  EXPECT_EQ("8849", One("SELECT GROUP_CONCAT(value) FROM Config WHERE name = 'discover_port'"));

  ASSERT_EQ(ERR_SUCCESS, SaveRoutePort(10001));
  ASSERT_EQ(ERR_SUCCESS, SaveDataPort(10002));
  // The quotes and the %d have to come back unchanged, which shows that the name is used neither
  // as SQL nor as a format.
  ASSERT_EQ(ERR_SUCCESS, SaveDeviceName("desk 'o' %d"));
  EXPECT_EQ("10001|10002|desk 'o' %d", One("SELECT route_port, data_port, name FROM Device WHERE id = 0"));
  EXPECT_EQ("desk 'o' %d", Config::GetDeviceName());

  ASSERT_EQ(ERR_SUCCESS, SaveTreeRootPrefix("/srv/trees"));
  EXPECT_EQ("/srv/trees", Config::GetTreeRootPrefix());
  Exec("INSERT INTO Device (uuid, name, route_port, data_port, status, type, is_mine) "
       "VALUES ('u', 'peer', 1, 1, 1, 2, 0)");
  Exec("UPDATE Device SET backup_root = 'x'");
  ASSERT_EQ(ERR_SUCCESS, SaveBackupRoot("/srv/backup"));
  EXPECT_EQ("/srv/backup", Config::GetBackupRoot());
  // The three rows are the inserted peer and devices 0 and -1. All held 'x' before, so the save
  // must have emptied each one.
  EXPECT_EQ("3", One("SELECT COUNT(*) FROM Device WHERE backup_root = ''"));
}

TEST_F(AccountRowsTest, SavesBeforeInitializeFailAndChangeNothing) {
  // With no Device rows the updates match nothing, and the count of 0 at the end shows that no
  // save inserts a row instead.
  Exec("DELETE FROM Device");
  std::string name = Config::GetDeviceName();
  EXPECT_EQ(ERR_CONTENT, SaveRoutePort(10001));
  EXPECT_EQ(ERR_CONTENT, SaveDataPort(10001));
  EXPECT_EQ(ERR_READ_CONFIG, SaveDeviceName("other"));
  EXPECT_EQ(name, Config::GetDeviceName());
  EXPECT_EQ("0", One("SELECT COUNT(*) FROM Device"));
}

}  // namespace
}  // namespace rows_test
}  // namespace yt
