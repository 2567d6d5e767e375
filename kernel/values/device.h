// One Device row in memory, its loaders and its conversions to the desktop's
// record and to the wire. The platform-code mappings are in
// kernel/proto/values.h.
#ifndef YT_KERNEL_VALUES_DEVICE_H_
#define YT_KERNEL_VALUES_DEVICE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/values/records.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/proto/values.h"
#include "kernel/runtime/error.h"

namespace yt {

class ICursor2;

class Device {
 public:
  Device() = default;

  // The first Device row matching the where clause (system literals only:
  // column names and numbers), or null. Device columns are read in the
  // order of kDeviceColumns.
  static std::unique_ptr<Device> GetBy(const char* where_format, ...)
      __attribute__((format(printf, 1, 2)));
  // Id 0 is this device, built from the configuration without touching the
  // database; any other id is read from its row (null when there is none).
  static std::unique_ptr<Device> GetById(int32_t id);
  // As GetById, but a device whose row is not online gives null.
  static std::unique_ptr<Device> GetOnlineById(int32_t id);

  // Fills the record from the current row of a cursor over kDeviceColumns.
  void FromCursor(ICursor2* cursor);
  // Fills the record with this device: configured uuid, name and ports, the
  // local platform, mine and online, the protocol version.
  void InitLocalDevice(int32_t local_id);

  void ToDeviceInfo(DeviceInfo* info) const;
  // Sets type, name, uuid, route_port, data_port and version (never
  // backup_root; callers that announce one add it).
  void ToMsgDevice(MsgDevice* msg) const;
  // Whether a received description differs in name, type, version (when
  // sent), data port, route port or backup root (when sent). The uuid is not
  // compared.
  bool DiffersFrom(const MsgDevice& msg) const;

  int32_t id = -1;         // 0 is this device
  std::string uuid;
  std::string name;
  int32_t route_port = 0;
  int32_t data_port = 0;
  int32_t type = 0;        // platform code
  bool is_mine = false;
  bool is_online = false;  // status column 1
  std::string backup_root; // column backup_dst_root
  int32_t version = 0;
};

// The ten Device columns Device::FromCursor reads, in order.
extern const char* const kDeviceColumns[10];

// Whether the Device row of device_id exists and belongs to this account.
bool IsMyDevice(int32_t device_id);

// The folder a backup target named name gets under the configured backup
// root: "<backup root>/<name>". ERR_READ_CONFIG, *out untouched, when no
// backup root is configured; ERR_INVALID_PATH, *out untouched, when the name
// (often a peer's device name) is not one plain path component.
err_t GenDeviceRootForBackup(const std::string& name, std::string* out);

}  // namespace yt

#endif  // YT_KERNEL_VALUES_DEVICE_H_
