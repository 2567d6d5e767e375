/*
 * Writes settings through the content resolver and rebuilds the main database for a fresh device.
 * A save judges success by the row id or count the resolver returns, and those that also update
 * Config do so after that check, so a failed save leaves memory as it was. Some settings are rows
 * of the Config table, while this device's name and its route and data ports are columns of the
 * Device row with id 0, which must exist first. The reset works in the other order: it empties the
 * database, sets Config, then builds the device rows from it.
 */
#include "kernel/rows/account_rows.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/proto/peer_input.h"
#include "kernel/proto/values.h"
#include "kernel/rows/row_hooks.h"
#include "kernel/runtime/cipher.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/values/device.h"
#include "kernel/values/sync_util.h"

namespace yt {

namespace {

// kConflictReplace makes a later save of the same name take the place of the earlier row. A
// negative result means failure.
int32_t InsertConfigRow(const char* name, const std::string& value) {
  ContentValues v;
  v.PutString("name", name, false);
  v.PutStdString("value", value, false);
  return GetContentResolver()->Insert(ConfigUri(), v, kConflictReplace);
}

// Returns the number of rows changed. Callers want exactly 1; 0 means there is no local device row
// yet.
int32_t UpdateLocalDevice(const char* column, int32_t value) {
  ContentValues v;
  v.PutInt(column, value);
  return GetContentResolver()->Update(DeviceUri(), v, "%s = %d", "id", 0);
}

// Empty on failure, which the reset turns into "localhost".
std::string HostName() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) return std::string();
  // POSIX does not promise a terminator when the name is cut to fit, so one is forced.
  buf[sizeof(buf) - 1] = '\0';
  return buf;
}

}  // namespace

err_t SaveDiscoverPort(int32_t port) {
  std::string value;
  StringFormat(&value, "%d", port);
  if (InsertConfigRow("discover_port", value) < 0) {
    YT_LOGE("Save Discover port to Content fail");
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

err_t SaveRoutePort(int32_t port) {
  if (UpdateLocalDevice("route_port", port) != 1) {
    YT_LOGE("Save Route port to Content fail");
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

err_t SaveDataPort(int32_t port) {
  if (UpdateLocalDevice("data_port", port) != 1) {
    YT_LOGE("Save Data port to Content fail");
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

err_t SaveAccount(const std::string& name, const std::string& passwd) {
  std::string digest;
  Sha1Hex(passwd, &digest);
  // The token is stored as derived here: the stored password is only a
  // digest, so a restart could not derive the same token again.
  const std::string token = GenAccountToken(name, passwd);
  ContentValues rows[3];
  rows[0].PutString("name", "username", false);
  rows[0].PutStdString("value", name, false);
  rows[1].PutString("name", "passwd", false);
  rows[1].PutStdString("value", digest, false);
  rows[2].PutString("name", "token", false);
  rows[2].PutStdString("value", token, false);
  // All three rows must go in; with fewer, Config keeps the old account.
  if (GetContentResolver()->BulkInsert(ConfigUri(), rows, 3, kConflictReplace) != 3) {
    YT_LOGE("Insert username and passwd into Provider fail. Maybe you have not initialized database.");
    return ERR_CONTENT;
  }
  Config::SetAccount(name, passwd);
  return ERR_SUCCESS;
}

err_t SaveBackupRoot(const std::string& root) {
  if (InsertConfigRow("backup_root", root) <= 0) {
    YT_LOGE("Insert Backup Root into Provider fail. Maybe you have not initialized database.");
    return ERR_CONTENT;
  }
  // Every device folder lay under the old root.
  ContentValues v;
  v.PutString("backup_root", "", false);
  // A null selection reaches every Device row. The count is not looked at, so having no devices
  // yet is not a failure.
  GetContentResolver()->Update(DeviceUri(), v, nullptr);
  Config::SetBackupRoot(root);
  return ERR_SUCCESS;
}

err_t SaveTreeRootPrefix(const std::string& prefix) {
  if (InsertConfigRow("tree_root_prefix", prefix) <= 0) {
    YT_LOGE("Insert tree_root_prefix into Provider fail. Maybe you have not initialized database.");
    return ERR_CONTENT;
  }
  Config::SetTreeRootPrefix(prefix);
  return ERR_SUCCESS;
}

err_t SaveDeviceName(const std::string& name) {
  ContentValues v;
  v.PutStdString("name", name, false);
  if (GetContentResolver()->Update(DeviceUri(), v, "%s = %d", "id", 0) != 1) {
    YT_LOGE("Call SetDeviceName() before Initialize.");
    return ERR_READ_CONFIG;
  }
  Config::SetDeviceName(name);
  return ERR_SUCCESS;
}

err_t ClearDatabase() { return ClearDatabaseWithHostName(HostName()); }

err_t ClearDatabaseWithHostName(const std::string& host_name) {
  // The device name becomes a folder name under the backup root of every
  // device that holds a backup of this one.
  const std::string name = IsSafePathComponent(host_name) ? host_name : "localhost";
  IRowHooks* hooks = GetRowHooks();
  hooks->AbortUninit();
  hooks->ClearSyncListCache();

  ContentResolver* r = GetContentResolver();
  struct Row {
    std::string uuid;
    std::string root;
    int32_t device_id;
  };
  std::vector<Row> trees;
  {
    const char* cols[] = {"uuid", "root", "device_id", "id"};
    // The tree list has to be read before the main database is cleared, since its rows name the
    // databases to delete. Copying the rows lets the cursor close before any provider is removed.
    std::unique_ptr<ICursor2> c = r->Query(TreeUri(), cols, 4, "%s = %d", "status", 1);
    while (c->MoveToNext()) {
      const char* uuid = c->GetString(0);
      const char* root = c->GetString(1);
      trees.push_back({uuid != nullptr ? uuid : "", root != nullptr ? root : "", c->GetInt(2)});
    }
  }
  for (const Row& t : trees) {
    if (t.device_id == 0) {
      err_t err = hooks->DelWatchDir(t.root);
      // ERR_NOT_STARTUP does not stop the reset. Any other error ends it here, with the main
      // database not yet cleared but the providers of earlier trees already handled.
      if (err != ERR_SUCCESS && err != ERR_NOT_STARTUP) {
        YT_LOGE("DelWatchDir(%s) fail : %s", t.root.c_str(), ErrorString(err));
        return err;
      }
    }
    if (!r->DelProvider(TreeProviderAuthority(t.uuid), true)) {
      YT_LOGW("DelProvider(%s) fail.", t.uuid.c_str());
    }
  }

  r->Clear(MainDatabaseUri());
  hooks->AbortInit();

  Config::SetDeviceName(name);
  // Every reset that gets this far gives the device a new uuid. It is set before the local row is
  // built, which reads it back from Config.
  Config::SetDeviceUuid(OsGenUuid());

  ContentValues local;
  local.PutInt("id", 0);
  local.PutStdString("name", name, false);
  std::string uuid = Config::GetDeviceUuid();
  local.PutStdString("uuid", uuid, false);
  local.PutInt("route_port", Config::GetRoutePort());
  local.PutInt("data_port", Config::GetDataPort());
  local.PutInt("type", GetPlatform());
  local.PutInt("is_mine", 1);
  local.PutInt("status", 1);
  std::string backup_dir;
  if (!IsMobilePlatform(GetPlatform())) {
    // Failing here leaves the main database emptied and without device rows, while Config already
    // has the new name and uuid. Mobile platforms skip this step and leave both backup columns
    // unset.
    err_t err = GenDeviceRootForBackup(name, &backup_dir);
    if (err != ERR_SUCCESS) {
      YT_LOGE("CreateDeviceRootForBackup for Local Device fail: %s", ErrorString(err));
      return err;
    }
    local.PutStdString("backup_root", backup_dir, false);
    local.PutStdString("backup_dst_root", backup_dir, false);
  }
  int64_t row_id = -1;
  // The id must come out as 0, because UpdateLocalDevice and SaveDeviceName find the local device
  // by it.
  if (r->InsertRow(DeviceUri(), local, kConflictReplace, &row_id) != kInsertDone || row_id != 0) {
    YT_LOGE("Insert Local Device into Database fail.");
    return ERR_READ_CONFIG;
  }

  // row_id holds 0 from the local row when this second insert starts, so a -1 afterwards was set
  // by this insert.
  ContentValues null_device;
  null_device.PutInt("id", -1);
  null_device.PutString("name", "NULL", false);
  null_device.PutString("uuid", "NULL", false);
  null_device.PutInt("route_port", 0);
  null_device.PutInt("data_port", 0);
  null_device.PutInt("type", GetPlatform());
  null_device.PutInt("is_mine", 1);
  null_device.PutInt("status", 1);
  // The placeholder's own id is -1, which is also the resolver's failure
  // value: tell the two apart by the insert's outcome.
  if (r->InsertRow(DeviceUri(), null_device, kConflictReplace, &row_id) != kInsertDone ||
      row_id != -1) {
    YT_LOGE("Insert Null Device into Database fail.");
    return ERR_READ_CONFIG;
  }
  return ERR_SUCCESS;
}

}  // namespace yt
