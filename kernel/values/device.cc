/*
 * Builds Device records from database rows or from this device's configuration, and converts them
 * for the desktop and the wire. Lookups by id go through GetBy and FromCursor, except id 0, which
 * InitLocalDevice fills without a query. DiffersFrom compares a received description with a
 * record, and the last two functions work without a record.
 */
#include "kernel/values/device.h"

#include <cstdarg>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/proto/peer_input.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/values/sync_util.h"

namespace yt {

// FromCursor reads by position, so index 7 must stay status and index 8 backup_dst_root. A change
// of order or count has to be made there and in GetBy's query too.
const char* const kDeviceColumns[10] = {"id",   "uuid",    "name",   "route_port",      "data_port",
                                        "type", "is_mine", "status", "backup_dst_root", "version"};

std::unique_ptr<Device> Device::GetBy(const char* where_format, ...) {
  va_list ap;
  va_start(ap, where_format);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryV(DeviceUri(), kDeviceColumns, 10, where_format, ap);
  va_end(ap);
  // The cursor starts before the first row, so this step is needed before reading; further matches
  // are ignored.
  if (!c->MoveToNext()) return nullptr;
  std::unique_ptr<Device> device(new Device());
  device->FromCursor(c.get());
  return device;
}

std::unique_ptr<Device> Device::GetById(int32_t id) {
  if (id == 0) {
    std::unique_ptr<Device> device(new Device());
    device->InitLocalDevice(0);
    return device;
  }
  return GetBy("%s = %d", "id", id);
}

std::unique_ptr<Device> Device::GetOnlineById(int32_t id) {
  // This device has no online state to look up: it always counts as online.
  if (id == 0) return GetById(0);
  return GetBy("%s = %d AND %s = %d", "id", id, "status", 1);
}

// Leaves backup_root as it was, which is empty for a new Device.
void Device::InitLocalDevice(int32_t local_id) {
  id = local_id;
  uuid = Config::GetDeviceUuid();
  name = Config::GetDeviceName();
  route_port = Config::GetRoutePort();
  data_port = Config::GetDataPort();
  type = GetPlatform();
  is_mine = true;
  is_online = true;
  version = Config::GetVersion();
}

void Device::FromCursor(ICursor2* c) {
  id = c->GetInt(0);
  // A NULL column arrives as a null pointer, which std::string must not be built from.
  const char* s = c->GetString(1);
  uuid = s != nullptr ? s : "";
  s = c->GetString(2);
  name = s != nullptr ? s : "";
  route_port = c->GetInt(3);
  data_port = c->GetInt(4);
  type = c->GetInt(5);
  is_mine = c->GetBool(6);
  is_online = c->GetInt(7) == 1;
  s = c->GetString(8);
  if (s != nullptr) backup_root = s;  // NULL keeps the previous text
  version = c->GetInt(9);
}

void Device::ToDeviceInfo(DeviceInfo* info) const {
  info->id = id;
  info->name = name;
  // The platform code reaches the desktop's type in two steps, by way of the wire's type.
  info->type = MsgDeviceTypeToDeviceType(PlatformToMsgDeviceType(type));
  info->is_mine = is_mine;
  info->is_backup = false;
  info->is_online = is_online;
  info->is_shared = false;
  info->backup_root = backup_root;
  info->version = version;
}

void Device::ToMsgDevice(MsgDevice* msg) const {
  msg->set_type(PlatformToMsgDeviceType(type));
  msg->set_name(name);
  msg->set_uuid(uuid);
  msg->set_route_port(route_port);
  msg->set_data_port(data_port);
  msg->set_version(version);
}

bool Device::DiffersFrom(const MsgDevice& msg) const {
  if (msg.name() != name) return true;
  // The record holds a platform code, so the wire type is mapped back before comparing.
  if (MsgDeviceTypeToPlatform(msg.type()) != type) return true;
  // An absent version is no difference: with 3 stored, a message without one matches, while one
  // carrying 4 differs.
  if (msg.has_version() && msg.version() != version) return true;
  if (msg.data_port() != data_port) return true;
  if (msg.route_port() != route_port) return true;
  if (msg.has_backup_root() && msg.backup_root() != backup_root) return true;
  return false;
}

bool IsMyDevice(int32_t device_id) {
  // The default of 0 makes an unknown device count as not mine.
  return GetContentResolver()->QueryInt(DeviceUri(), "is_mine", 0, "%s = %d", "id", device_id) != 0;
}

// The root is checked first, so a missing root hides a bad name. Root "/backup" and name "laptop"
// give "/backup/laptop"; the folder itself is not created here.
err_t GenDeviceRootForBackup(const std::string& name, std::string* out) {
  std::string root = Config::GetBackupRoot();
  if (root.empty()) {
    YT_LOGE("Config::backup_root is empty");
    return ERR_READ_CONFIG;
  }
  // Device names come from peers: one plain component, never a way out of
  // the backup root.
  if (!IsSafePathComponent(name)) {
    YT_LOGE("Device name unfit for a backup folder: %s", name.c_str());
    return ERR_INVALID_PATH;
  }
  *out = root + "/" + name;
  return ERR_SUCCESS;
}

}  // namespace yt
