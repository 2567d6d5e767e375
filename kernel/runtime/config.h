// The process-wide configuration values. Text values are read as copies
// under one lock; numbers are atomics. Setting a value here does not store
// it: the content store saves a value and then sets it here. The setters keep
// the derived values in step: the database and cache folders follow the home
// folder, the account key and token follow the account name and password.
#ifndef YT_KERNEL_RUNTIME_CONFIG_H_
#define YT_KERNEL_RUNTIME_CONFIG_H_

#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"

namespace yt {

class Config {
 public:
  static std::string GetHomeDir();
  static std::string GetDatabaseDir();  // home + "/Database"
  static std::string GetCacheDir();     // home + "/Cache"
  static std::string GetDeviceName();
  static std::string GetDeviceUuid();
  static std::string GetAccountName();
  static std::string GetAccountPasswd();
  static std::string GetAccountKey();  // 16 bytes, empty without account
  static std::string GetBackupRoot();
  static std::string GetTreeRootPrefix();
  static std::string GetToken();  // 40 hex characters, empty without account
  // The maker's report servers: "host" or "host:port", empty (the default)
  // turns the report off.
  static std::string GetStatisticHost();
  static std::string GetUiEventHost();

  // Replaces home, database and cache folders together.
  static void SetHomeDir(const std::string& dir);
  static void SetDeviceName(const std::string& name);
  static void SetDeviceUuid(const std::string& uuid);
  // Also derives the key (none for the empty name), and the token from the
  // current password.
  static void SetAccountName(const std::string& name);
  // Also derives the token from the current name.
  static void SetAccountPasswd(const std::string& passwd);
  // Sets the name and the password, key and token derived once from both.
  static void SetAccount(const std::string& name, const std::string& passwd);
  // Replaces the token alone with the one stored with the account (loaded at
  // start-up, when the password itself is not known).
  static void SetToken(const std::string& token);
  static void SetBackupRoot(const std::string& root);
  static void SetTreeRootPrefix(const std::string& prefix);
  static void SetStatisticHost(const std::string& host);
  static void SetUiEventHost(const std::string& host);

  static int32_t GetDiscoverPort();
  static int32_t GetRoutePort();
  static int32_t GetDataPort();
  static int32_t GetRefreshWorkerNum();
  static int32_t GetSyncWorkerNum();
  static int32_t GetOuterWorkerNum();
  static int32_t GetInnerWorkerNum();
  static int32_t GetSyncInterval();
  static int32_t GetVersion();
  static void SetDiscoverPort(int32_t port);
  static void SetRoutePort(int32_t port);
  static void SetDataPort(int32_t port);
  static void SetSyncInterval(int32_t seconds);
  // Whether a device that presents the account key for the first time waits
  // for the user's yes before it is taken as one of the account's (on unless
  // the "confirm_new_devices" row says "0").
  static bool GetConfirmNewDevices();
  static void SetConfirmNewDevices(bool on);

  // Swaps in a new download-cache volume and returns the previous one.
  static int64_t SetDownloadCacheVolume(int64_t bytes);
  static int64_t GetDownloadCacheVolume();
};

// Where the durable configuration is read from at start-up: the local device's
// row and the Config rows of the main database.
class IConfigSource {
 public:
  virtual ~IConfigSource() {}
  // The local device's row (id 0); false when there is none.
  virtual bool ReadLocalDevice(std::string* name, std::string* uuid, int32_t* data_port,
                               int32_t* route_port) = 0;
  // Starts over the Config rows; each Next gives one row's name and value (a
  // NULL value as the empty text) until it returns false.
  virtual bool NextConfigRow(std::string* name, std::string* value) = 0;
};

// Loads the durable values from source: 0, or ERR_READ_CONFIG (nothing
// changed) when the local device row is missing. Config rows "username",
// "discover_port", "sync_interval", "backup_root", "tree_root_prefix",
// "token", "statistic_host", "ui_event_host" and "confirm_new_devices" are applied (the two hosts
// are empty unless their row is there); other rows are skipped.
err_t ReadConfigFromSource(IConfigSource* source);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_CONFIG_H_
