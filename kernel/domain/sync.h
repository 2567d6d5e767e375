// Syncs: one row of the Sync table, the set of trees kept identical (or, for
// a backup, copied one way from a source tree to target trees). Kernel
// operations, workers and the query cache load them through the lookups
// below, create and remove them here, and turn them into the desktop's
// records or the description sent to other devices.
#ifndef YT_KERNEL_DOMAIN_SYNC_H_
#define YT_KERNEL_DOMAIN_SYNC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/values/records.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"

namespace yt {

class Sync {
 public:
  virtual ~Sync() {}
  // The Sync.type value this kind stands for.
  virtual int32_t type() const = 0;

  // Lookups; the caller owns what they return. "Normal" is status 1.
  static std::unique_ptr<Sync> GetById(int32_t id);
  static std::unique_ptr<Sync> GetNonBackupById(int32_t id);
  // Any status; the uuid is a bound value.
  static std::unique_ptr<Sync> GetByUuidAnyStatus(const std::string& uuid);
  // The first row matching a clause of system literals only.
  static std::unique_ptr<Sync> GetBy(const char* where_format, ...)
      __attribute__((format(printf, 1, 2)));
  static void ListNonBackup(std::vector<std::unique_ptr<Sync>>* list);

  static bool ExistsById(int32_t id);
  static int32_t GetIdByUuid(const std::string& uuid);
  // -1 (logged) when there is no normal sync with that id.
  static int32_t GetPermById(int32_t id);
  static bool IsCreatedByLocal(int32_t id);

  // Creates the row of this fresh object (or takes up the removed row of an
  // imported uuid); afterwards id and uuid are set.
  err_t Create(const std::string& name);
  // The row keeps status 2; its trees are removed and its shares cut.
  static err_t DeleteById(int32_t id);

  bool ToSyncInfo(SyncInfo* info) const;
  void ToMsgSync(MsgSync* msg) const;

  int32_t id = -1;
  std::string uuid;
  std::string name;
  int64_t last_sync = -1;
  bool is_normal = true;
  int32_t device_id = 0;
  int32_t permission = 3;
  int32_t restore_share_perm = -1;
};

class NormalSync : public Sync {
 public:
  int32_t type() const override { return 1; }
};

class ShareSync : public Sync {
 public:
  int32_t type() const override { return 3; }
};

class Backup : public Sync {
 public:
  int32_t type() const override { return 2; }

  static std::unique_ptr<Backup> GetById(int32_t id);
  static void ListAll(std::vector<std::unique_ptr<Backup>>* list);

  // A backup with its source tree at root, and a first scan of it.
  err_t Create(const std::string& name, const std::string& root);
  // True when a source tree was found.
  bool ToBackupInfo(BackupInfo* info) const;
};

// Permissions 4, 5 and 6: the sync is no longer synchronised.
bool IsSyncPermDisconnected(int32_t perm);

}  // namespace yt

#endif  // YT_KERNEL_DOMAIN_SYNC_H_
