// Sync, SyncMode and ShareSync rows: how a sync description received from a
// peer becomes operations of a batch, and the small single-row operations on
// sync modes, share grants and the last sync time.
#ifndef YT_KERNEL_ROWS_SYNC_ROWS_H_
#define YT_KERNEL_ROWS_SYNC_ROWS_H_

#include <cstdint>
#include <string>

#include "kernel/database/content_operation.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/values/device.h"
#include "kernel/values/sync_perm.h"

namespace yt {

// Sync.type and Sync.status values (Sync.permission: kernel/values/sync_perm.h).
enum SyncRowType : int32_t { SYNC_TYPE_NORMAL = 1, SYNC_TYPE_BACKUP = 2, SYNC_TYPE_SHARED = 3 };
enum SyncRowStatus : int32_t { SYNC_NORMAL = 1, SYNC_REMOVED = 2 };
// SyncMode.sync_mode values.
enum SyncRowMode : int32_t { SYNC_MODE_AUTO = 0, SYNC_MODE_MANUAL = 1, SYNC_MODE_TIMER = 2 };

// One Sync row as stored.
struct SyncRow {
  int32_t id = -1;
  std::string uuid;
  std::string name;
  int64_t last_sync = -1;
  int32_t type = SYNC_TYPE_NORMAL;
  int32_t status = SYNC_NORMAL;
  int32_t device_id = 0;  // creator: 0 this device, -1 unknown
  int32_t permission = SYNC_PERM_RDWR;
  int32_t restore_share_perm = -1;

  bool is_normal() const { return status == SYNC_NORMAL; }
};

// The row with that uuid in any status (the uuid is a bound value).
bool GetSyncRowByUuidAnyStatus(const std::string& uuid, SyncRow* out);
// The row with that id in any status.
bool GetSyncRowById(int32_t id, SyncRow* out);
// Permission of the normal sync with that id; -1 (logged) when none.
int32_t GetSyncPermById(int32_t id);

// A sync this device does not know yet.
void AppendSyncInsertOperation(OperationList* batch, const Device& device, const MsgSync& msg,
                               bool is_share_sync);
// A known normal or shared sync reported by a device.
void AppendNormalSyncUpdateOperation(OperationList* batch, const Device& device,
                                     const SyncRow& stored, const MsgSync& msg,
                                     bool is_share_sync);
// A known backup reported by a device. A backup created here takes the
// reported name, kind and removal, but a report never brings back a backup
// that was destroyed here. A backup created elsewhere changes only when its
// creator reports it removed: it is removed here too, with its local trees.
void AppendBackupUpdateOpertion(OperationList* batch, const Device& device, const SyncRow& stored,
                                const MsgSync& msg);
// The sync modes a backup source reports for its target trees.
void AppendSyncModeOperations(OperationList* batch, const SyncRow& stored, const MsgSync& msg);

// The normal Sync row with that id has that creator.
bool IsSyncOwnedByDevice(int32_t sync_id, int32_t device_id);
// Mode (and for the timed mode, the time when asked) of a tree pair; without
// a row 1 for a backup pair (backup_type != 0), 0 for a sync pair, and the
// time is left as it was.
void QuerySyncMode(int32_t local_tree_id, int32_t backup_type, int32_t remote_tree_id,
                   int32_t* mode, int32_t* time);
err_t InsertSyncMode(int32_t local_tree_id, int32_t remote_tree_id, int32_t mode, int32_t time);
err_t InsertShareSync(int32_t device_id, int32_t sync_id, int32_t perm);
// Device 0: the permission of the normal sync (ERR_NONEXISTENT_SYNC without
// one); any other device: its share grant (ERR_SHARE_SYNC_NOENT without one).
err_t GetShareSyncPerm(int32_t device_id, int32_t sync_id, int32_t* perm);
void UpdateLastSyncTime(int32_t sync_id);
// Whether the device may send changes into the sync here: this device, a
// device of the account, the sync's creator, or a device the sync is shared
// with for writing (write-only or read-write).
bool MayDeviceSendToSync(int32_t device_id, int32_t sync_id);
// The same for receiving the sync's files from this device.
bool MayDeviceReadSync(int32_t device_id, int32_t sync_id);

// Removes the trees of the sync held by the device when the operation runs.
class DisconnectShareSyncInCreatorCondition : public OperationCondition {
 public:
  DisconnectShareSyncInCreatorCondition(int32_t sync_id, int32_t device_id)
      : sync_id_(sync_id), device_id_(device_id) {}
  bool Evaluate(ContentOperation* operation) override;

 private:
  int32_t sync_id_;
  int32_t device_id_;
};

// Removes every tree of the sync when the operation runs.
class DisconnectShareSyncInNotCreatorCondition : public OperationCondition {
 public:
  explicit DisconnectShareSyncInNotCreatorCondition(int32_t sync_id) : sync_id_(sync_id) {}
  bool Evaluate(ContentOperation* operation) override;

 private:
  int32_t sync_id_;
};

// Removes the sync's local trees when the operation runs.
class RemoveBackupCondition : public OperationCondition {
 public:
  explicit RemoveBackupCondition(int32_t sync_id) : sync_id_(sync_id) {}
  bool Evaluate(ContentOperation* operation) override;

 private:
  int32_t sync_id_;
};

// After the operation: a sync that became writable asks for a refresh.
class ShareSyncChangeFromPermRdonly : public OperationPostProcess {
 public:
  explicit ShareSyncChangeFromPermRdonly(int32_t sync_id) : sync_id_(sync_id) {}
  void Run() override;

 private:
  int32_t sync_id_;
};

}  // namespace yt

#endif  // YT_KERNEL_ROWS_SYNC_ROWS_H_
