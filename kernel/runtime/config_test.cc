/*
 * Checks the defaults, the values derived from home folder and account, reads that race the
 * setters, and loading through a fake IConfigSource. Config is process-wide and has no reset, so
 * what one test sets is still there for the next one in the same process. The expectations of
 * default or empty values therefore need a process in which no earlier test has changed them. For
 * example, the racing test ends with route port 1999 and account "alpha", while the test without a
 * device expects 9527 and no account.
 */
#include "kernel/runtime/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/runtime/cipher.h"

namespace yt {
namespace {

TEST(ConfigTest, Defaults) {
  EXPECT_EQ("", Config::GetHomeDir());
  EXPECT_EQ("", Config::GetDatabaseDir());
  EXPECT_EQ("", Config::GetAccountKey());
  EXPECT_EQ("", Config::GetToken());
  EXPECT_EQ(8848, Config::GetDiscoverPort());
  EXPECT_EQ(9527, Config::GetRoutePort());
  EXPECT_EQ(9525, Config::GetDataPort());
  EXPECT_EQ(1, Config::GetRefreshWorkerNum());
  EXPECT_EQ(4, Config::GetSyncWorkerNum());
  EXPECT_EQ(2, Config::GetOuterWorkerNum());
  EXPECT_EQ(2, Config::GetInnerWorkerNum());
  EXPECT_EQ(3600, Config::GetSyncInterval());
  EXPECT_EQ(14, Config::GetVersion());
  // Each call returns the volume before it: the default, then 1000. The last value, 5 * 2^32 =
  // 21474836480, would be cut off in a 32-bit field.
  EXPECT_EQ(209715200, Config::SetDownloadCacheVolume(1000));
  EXPECT_EQ(1000, Config::SetDownloadCacheVolume(int64_t{5} << 32));
  EXPECT_EQ(int64_t{5} << 32, Config::GetDownloadCacheVolume());
}

TEST(ConfigTest, DerivedValuesFollowTheirSources) {
  Config::SetHomeDir("/h1");
  EXPECT_EQ("/h1/Database", Config::GetDatabaseDir());
  EXPECT_EQ("/h1/Cache", Config::GetCacheDir());
  Config::SetHomeDir("/h2");
  EXPECT_EQ("/h2", Config::GetHomeDir());
  EXPECT_EQ("/h2/Database", Config::GetDatabaseDir());
  EXPECT_EQ("/h2/Cache", Config::GetCacheDir());

  Config::SetAccountName("acct");
  std::string key = Config::GetAccountKey();
  std::string token = Config::GetToken();
  EXPECT_EQ(GenCipherKey("acct"), key);
  // No password has been set yet, so the token comes from the name and an empty password.
  EXPECT_EQ(GenAccountToken("acct", ""), token);
  // Setting the same name again must give the same key and token, since nothing but name and
  // password goes into them.
  Config::SetAccountName("acct");
  EXPECT_EQ(key, Config::GetAccountKey());
  EXPECT_EQ(token, Config::GetToken());
  Config::SetAccountPasswd("pw");
  // A new password changes the token but leaves the key, which comes from the name.
  EXPECT_EQ(key, Config::GetAccountKey());
  EXPECT_EQ(GenAccountToken("acct", "pw"), Config::GetToken());
  Config::SetAccountName("");
  EXPECT_EQ("", Config::GetAccountKey());  // no account, no key
  Config::SetAccount("other", "pw2");
  EXPECT_EQ(GenCipherKey("other"), Config::GetAccountKey());
  EXPECT_EQ(GenAccountToken("other", "pw2"), Config::GetToken());
}

// Readers racing the setters only ever see whole values that belong to one
// of the two settings.
TEST(ConfigTest, SettersAndReadersUnderTheLock) {
  const std::string keys[2] = {GenCipherKey("alpha"), GenCipherKey("beta")};
  // Made with an empty password, so the test relies on none being set in this process.
  const std::string tokens[2] = {GenAccountToken("alpha", ""), GenAccountToken("beta", "")};
  Config::SetAccountName("alpha");
  Config::SetHomeDir("/a");
  std::atomic<bool> stop{false};
  // Readers only count mismatches here; the check comes once, after the threads have ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string k = Config::GetAccountKey();
        std::string t = Config::GetToken();
        std::string d = Config::GetDatabaseDir();
        // Key and token come from two separate calls and may belong to different accounts, so each
        // is compared on its own. A check that they match each other would fail now and then.
        if (k != keys[0] && k != keys[1]) ++bad;
        if (t != tokens[0] && t != tokens[1]) ++bad;
        if (d != "/a/Database" && d != "/bb/Database") ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    Config::SetAccountName(i % 2 ? "alpha" : "beta");
    // The two folders differ in length, so a string caught halfway through an assignment would
    // match neither expected path.
    Config::SetHomeDir(i % 2 ? "/a" : "/bb");
    Config::SetRoutePort(i);
  }
  // The flag must be set before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, bad.load());
}

// Fill in has_device and rows before the load. next_ only moves forward and is not rewound, so one
// object serves one load.
class FakeSource : public IConfigSource {
 public:
  bool has_device = true;
  std::vector<std::pair<std::string, std::string>> rows;

  bool ReadLocalDevice(std::string* name, std::string* uuid, int32_t* data_port,
                       int32_t* route_port) override {
    if (!has_device) return false;
    *name = "desk";
    *uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    *data_port = 7001;
    *route_port = 7002;
    return true;
  }
  bool NextConfigRow(std::string* name, std::string* value) override {
    if (next_ >= rows.size()) return false;
    *name = rows[next_].first;
    *value = rows[next_].second;
    ++next_;
    return true;
  }

 private:
  size_t next_ = 0;
};

TEST(ConfigTest, ReadFromSourceWithoutDeviceChangesNothing) {
  FakeSource source;
  source.has_device = false;
  source.rows = {{"username", "acct"}};
  EXPECT_EQ(ERR_READ_CONFIG, ReadConfigFromSource(&source));
  EXPECT_EQ("", Config::GetDeviceName());
  EXPECT_EQ("", Config::GetAccountName());
  // Still the default and not the 7002 a device row would bring, so no setter ran before the
  // failure.
  EXPECT_EQ(9527, Config::GetRoutePort());
}

TEST(ConfigTest, ReadFromSourceAppliesKnownRows) {
  // Config is never given this password, so a match below can only come from the stored row.
  const std::string stored_token = GenAccountToken("acct", "the password");
  FakeSource source;
  source.rows = {
      {"token", stored_token},         // applied after the account row
      {"Username", "ignored"},         // names compare exactly
      {"username", "acct"},
      {"passwd", "digest of a password"},
      {"discover_port", "abc"},        // no digits reads as 0
      {"sync_interval", "  120s"},
      {"backup_root", "/backups"},
      {"tree_root_prefix", ""},        // a NULL value arrives as empty
      {"statistic_host", "stats.example"},
      {"unknown", "x"},
  };
  // A report host without its row is off again.
  Config::SetUiEventHost("events.example");
  ASSERT_EQ(ERR_SUCCESS, ReadConfigFromSource(&source));
  EXPECT_EQ("desk", Config::GetDeviceName());
  EXPECT_EQ("0f8fad5b-d9cb-469f-a165-70867728950e", Config::GetDeviceUuid());
  EXPECT_EQ(7001, Config::GetDataPort());
  EXPECT_EQ(7002, Config::GetRoutePort());
  EXPECT_EQ("acct", Config::GetAccountName());
  EXPECT_EQ(GenCipherKey("acct"), Config::GetAccountKey());
  // Had the token been applied in row order, the later "username" row would have replaced it with
  // GenAccountToken("acct", "").
  EXPECT_EQ(stored_token, Config::GetToken());
  // The row "abc" overwrites the earlier port with 0; it is not skipped as malformed.
  EXPECT_EQ(0, Config::GetDiscoverPort());
  EXPECT_EQ(120, Config::GetSyncInterval());
  EXPECT_EQ("/backups", Config::GetBackupRoot());
  EXPECT_EQ("", Config::GetTreeRootPrefix());
  EXPECT_EQ("stats.example", Config::GetStatisticHost());
  EXPECT_EQ("", Config::GetUiEventHost());
}

TEST(ConfigTest, MalformedStoredTokenIsIgnored) {
  FakeSource source;
  source.rows = {{"username", "acct"}, {"token", "not a token"}};
  ASSERT_EQ(ERR_SUCCESS, ReadConfigFromSource(&source));
  // "not a token" has 11 characters and fails the form check, so the token that SetAccountName
  // derived with the empty password stays.
  EXPECT_EQ(GenAccountToken("acct", ""), Config::GetToken());
}

}  // namespace
}  // namespace yt
