/*
 * Keeps the process-wide settings in one ConfigValues object and derives the dependent ones
 * whenever their source is set. Strings are copied in and out under a single lock, while numbers
 * are separate atomics read without it. The lock covers one call, so two getters in a row may
 * straddle a setter and return values from different settings. ReadConfigFromSource fills the
 * values at start-up through the same public setters, and its order matters because setting the
 * account name overwrites the token.
 */
#include "kernel/runtime/config.h"

#include <atomic>
#include <cstdlib>

#include "kernel/runtime/cipher.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_lock.h"

namespace yt {

namespace {

// The lock guards the strings only. The atomics stand alone, so a reader may see a new data port
// together with an old route port.
struct ConfigValues {
  OsMutex lock;
  std::string home_dir;
  std::string database_dir;
  std::string cache_dir;
  std::string device_name;
  std::string device_uuid;
  std::string account_name;
  std::string account_passwd;
  std::string account_key;
  std::string backup_root;
  std::string tree_root_prefix;
  std::string token;
  std::string statistic_host;
  std::string ui_event_host;
  // 200 * 1024 * 1024; held in 64 bits so that volumes of 4 GiB and more fit.
  std::atomic<int64_t> download_cache_volume{209715200};
  std::atomic<int32_t> discover_port{8848};
  std::atomic<int32_t> route_port{9527};
  std::atomic<int32_t> data_port{9525};
  std::atomic<int32_t> sync_interval{3600};
  std::atomic<bool> confirm_new_devices{true};
};

constexpr int32_t kRefreshWorkerNum = 1;
constexpr int32_t kSyncWorkerNum = 4;
constexpr int32_t kOuterWorkerNum = 2;
constexpr int32_t kInnerWorkerNum = 2;
constexpr int32_t kVersion = 14;

// Built on first use, so it exists before any static constructor of another
// unit can reach it, and never destroyed, so threads still running at exit
// never see it torn down.
ConfigValues& Values() {
  static ConfigValues* values = new ConfigValues();
  return *values;
}

// Takes a pointer to member so that one function serves the string getters. The return value is
// copied before guard releases the lock; returning a reference would let a setter change the
// string while the caller reads it.
std::string Get(const std::string ConfigValues::*field) {
  ConfigValues& v = Values();
  MutexAuto guard(&v.lock);
  return v.*field;
}

void Set(std::string ConfigValues::*field, const std::string& value) {
  ConfigValues& v = Values();
  MutexAuto guard(&v.lock);
  v.*field = value;
}

// Replaces a secret, wiping the old bytes first.
void Replace(std::string* field, const std::string& value) {
  // The wipe comes before the assignment, so value must not refer to the field itself: it would be
  // wiped before it is copied.
  WipeString(field);
  *field = value;
}

// Without an account there is no key: the key of the empty name would be one
// every device without account shares, and bodies under it would pass as the
// account's.
std::string AccountKeyOf(const std::string& name) {
  return name.empty() ? std::string() : GenCipherKey(name);
}

// Accepts what a SHA-1 digest looks like in lower-case hex: 20 bytes, 40 digits. Upper-case digits
// are refused, as the token is compared as text and not as a number.
bool IsTokenForm(const std::string& token) {
  if (token.size() != 40) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string Config::GetHomeDir() { return Get(&ConfigValues::home_dir); }
std::string Config::GetDatabaseDir() { return Get(&ConfigValues::database_dir); }
std::string Config::GetCacheDir() { return Get(&ConfigValues::cache_dir); }
std::string Config::GetDeviceName() { return Get(&ConfigValues::device_name); }
std::string Config::GetDeviceUuid() { return Get(&ConfigValues::device_uuid); }
std::string Config::GetAccountName() { return Get(&ConfigValues::account_name); }
std::string Config::GetAccountPasswd() { return Get(&ConfigValues::account_passwd); }
std::string Config::GetAccountKey() { return Get(&ConfigValues::account_key); }
std::string Config::GetBackupRoot() { return Get(&ConfigValues::backup_root); }
std::string Config::GetTreeRootPrefix() { return Get(&ConfigValues::tree_root_prefix); }
std::string Config::GetToken() { return Get(&ConfigValues::token); }
std::string Config::GetStatisticHost() { return Get(&ConfigValues::statistic_host); }
std::string Config::GetUiEventHost() { return Get(&ConfigValues::ui_event_host); }

void Config::SetHomeDir(const std::string& dir) {
  ConfigValues& v = Values();
  // One lock spans the three writes, so no reader finds the new home folder while the database or
  // cache folder still belongs to the old one.
  MutexAuto guard(&v.lock);
  v.home_dir = dir;
  v.database_dir = dir + "/Database";
  v.cache_dir = dir + "/Cache";
}

void Config::SetDeviceName(const std::string& name) { Set(&ConfigValues::device_name, name); }
void Config::SetDeviceUuid(const std::string& uuid) { Set(&ConfigValues::device_uuid, uuid); }
void Config::SetBackupRoot(const std::string& root) { Set(&ConfigValues::backup_root, root); }
void Config::SetTreeRootPrefix(const std::string& prefix) {
  Set(&ConfigValues::tree_root_prefix, prefix);
}
void Config::SetStatisticHost(const std::string& host) {
  Set(&ConfigValues::statistic_host, host);
}
void Config::SetUiEventHost(const std::string& host) { Set(&ConfigValues::ui_event_host, host); }

void Config::SetAccountName(const std::string& name) {
  ConfigValues& v = Values();
  MutexAuto guard(&v.lock);
  Replace(&v.account_name, name);
  // The key depends on the name alone and the token on name and password, so both are renewed
  // here. The token uses whatever password is set now; before one is known that is the empty
  // string, and SetToken has to follow to put the stored token in place.
  Replace(&v.account_key, AccountKeyOf(name));
  v.token = GenAccountToken(v.account_name, v.account_passwd);
}

void Config::SetAccountPasswd(const std::string& passwd) {
  ConfigValues& v = Values();
  MutexAuto guard(&v.lock);
  // The account key stays as it is, because the password has no part in it.
  Replace(&v.account_passwd, passwd);
  v.token = GenAccountToken(v.account_name, v.account_passwd);
}

void Config::SetAccount(const std::string& name, const std::string& passwd) {
  ConfigValues& v = Values();
  // Both inputs are replaced before the token is derived, all under one lock. Calling
  // SetAccountName and then SetAccountPasswd would give the same end state, but readers could
  // meanwhile get a token made from the new name and the old password.
  MutexAuto guard(&v.lock);
  Replace(&v.account_name, name);
  Replace(&v.account_passwd, passwd);
  Replace(&v.account_key, AccountKeyOf(name));
  v.token = GenAccountToken(v.account_name, v.account_passwd);
}

void Config::SetToken(const std::string& token) { Set(&ConfigValues::token, token); }

int32_t Config::GetDiscoverPort() { return Values().discover_port.load(); }
int32_t Config::GetRoutePort() { return Values().route_port.load(); }
int32_t Config::GetDataPort() { return Values().data_port.load(); }
int32_t Config::GetRefreshWorkerNum() { return kRefreshWorkerNum; }
int32_t Config::GetSyncWorkerNum() { return kSyncWorkerNum; }
int32_t Config::GetOuterWorkerNum() { return kOuterWorkerNum; }
int32_t Config::GetInnerWorkerNum() { return kInnerWorkerNum; }
int32_t Config::GetSyncInterval() { return Values().sync_interval.load(); }
int32_t Config::GetVersion() { return kVersion; }
void Config::SetDiscoverPort(int32_t port) { Values().discover_port.store(port); }
void Config::SetRoutePort(int32_t port) { Values().route_port.store(port); }
void Config::SetDataPort(int32_t port) { Values().data_port.store(port); }
void Config::SetSyncInterval(int32_t seconds) { Values().sync_interval.store(seconds); }
bool Config::GetConfirmNewDevices() { return Values().confirm_new_devices.load(); }
void Config::SetConfirmNewDevices(bool on) { Values().confirm_new_devices.store(on); }

int64_t Config::SetDownloadCacheVolume(int64_t bytes) {
  // Swap and read are one atomic step, so of two racing callers the second gets the first one's
  // value as the previous volume.
  return Values().download_cache_volume.exchange(bytes);
}

int64_t Config::GetDownloadCacheVolume() { return Values().download_cache_volume.load(); }

err_t ReadConfigFromSource(IConfigSource* source) {
  std::string name, uuid;
  int32_t data_port = 0;
  int32_t route_port = 0;
  // This comes before the first setter, so a missing device row leaves the configuration as it
  // was.
  if (!source->ReadLocalDevice(&name, &uuid, &data_port, &route_port)) return ERR_READ_CONFIG;
  Config::SetDeviceName(name);
  Config::SetDeviceUuid(uuid);
  Config::SetDataPort(data_port);
  Config::SetRoutePort(route_port);

  // These three go back to their defaults first, so a row that is absent on a later load does not
  // leave the earlier value behind. The other row values, such as discover_port, keep what they
  // had when their row is absent.
  Config::SetStatisticHost(std::string());
  Config::SetUiEventHost(std::string());
  Config::SetConfirmNewDevices(true);
  std::string row, value, token;
  while (source->NextConfigRow(&row, &value)) {
    if (row == "username") {
      Config::SetAccountName(value);
    } else if (row == "discover_port") {
      // atoi skips leading spaces and stops at the first character that is not a digit: "  120s"
      // gives 120 and "abc" gives 0, which is stored like any other number.
      Config::SetDiscoverPort(atoi(value.c_str()));
    } else if (row == "sync_interval") {
      Config::SetSyncInterval(atoi(value.c_str()));
    } else if (row == "backup_root") {
      Config::SetBackupRoot(value);
    } else if (row == "tree_root_prefix") {
      Config::SetTreeRootPrefix(value);
    } else if (row == "token") {
      // Held back until the loop ends. Rows come in no promised order, and a "username" row after
      // this one would replace the token with a derived one.
      token = value;
    } else if (row == "statistic_host") {
      Config::SetStatisticHost(value);
    } else if (row == "ui_event_host") {
      Config::SetUiEventHost(value);
    } else if (row == "confirm_new_devices") {
      // Anything but exactly "0" turns the question on, the empty text of a NULL row included.
      Config::SetConfirmNewDevices(value != "0");
    }
    // The row may have carried the token. The setters and the local token hold their own copies,
    // so the wipe does not reach them.
    WipeString(&value);
  }
  // The stored password is only a digest, so the token cannot be derived
  // again here; the account's save stored the token it derived.
  if (!token.empty()) {
    if (IsTokenForm(token)) {
      Config::SetToken(token);
    } else {
      YT_LOGW("Stored account token is malformed; keeping the derived one.");
    }
  }
  return ERR_SUCCESS;
}

}  // namespace yt
