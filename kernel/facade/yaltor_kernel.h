// The one door through which the desktop reaches the synchronisation kernel.
//
// Every operation is synchronous and returns an err_t (0 success) or a value;
// output records are caller-owned and filled by copy. Initialize, Startup and
// Shutdown exclude every other operation; before Startup has succeeded every
// other operation logs "You can not call <name> before call startup" and
// returns its not-started value (1, an empty text, or the 64-bit value 1).
// Texts passed in are zero-terminated UTF-8; paths use '/'.
#ifndef YT_KERNEL_FACADE_YALTOR_KERNEL_H_
#define YT_KERNEL_FACADE_YALTOR_KERNEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/status/event_listener.h"
#include "kernel/values/records.h"
#include "kernel/runtime/error.h"

namespace yt {

// The operations keep this order: it is the interface's slot order.
class IYaltorKernel {
 public:
  virtual ~IYaltorKernel() {}

  // Start and stop.
  virtual err_t Initialize(const char* app_data, const char* username, const char* passwd,
                           const char* backup_root) = 0;
  // discover_port -1 keeps the stored port; tree_root_prefix may be null.
  virtual err_t Startup(const char* app_data, int32_t discover_port, IEventListener* listener,
                        const char* tree_root_prefix) = 0;
  virtual void Shutdown() = 0;

  // Device, account, ports and settings.
  virtual std::string GetDeviceUuid() = 0;
  virtual std::string GetDeviceName() = 0;
  virtual err_t SetDeviceName(const char* name) = 0;
  virtual std::string GetAccountName() = 0;
  virtual err_t SetAccount(const char* username, const char* passwd) = 0;
  virtual int32_t GetDiscoverPort() = 0;
  virtual int32_t GetRoutePort() = 0;
  virtual int32_t GetDataPort() = 0;
  virtual err_t SetDiscoverPort(int32_t port) = 0;
  virtual err_t SetRoutePort(int32_t port) = 0;
  virtual err_t SetDataPort(int32_t port) = 0;
  virtual int32_t GetTransferThreadCount() = 0;
  virtual err_t SetTransferThreadCount(int32_t count) = 0;
  virtual int64_t GetUploadLimit() = 0;
  virtual int64_t GetDownloadLimit() = 0;
  virtual err_t SetUploadLimit(int64_t limit) = 0;
  virtual err_t SetDownloadLimit(int64_t limit) = 0;
  virtual int32_t GetSyncInterval() = 0;
  virtual err_t SetSyncInterval(int32_t seconds) = 0;

  // Syncs, trees and favourites.
  virtual err_t QuerySyncInfo(int32_t sync_id, SyncInfo* info) = 0;
  virtual err_t QuerySyncInfo(std::vector<SyncInfo>* infos) = 0;
  virtual err_t CreateSync(const char* name, SyncInfo* info) = 0;
  virtual err_t DestroySync(int32_t sync_id) = 0;
  virtual err_t ImportSync(const std::string& blob, SyncInfo* info) = 0;
  virtual err_t ExportSync(int32_t sync_id, std::string* blob) = 0;
  virtual err_t CreateTree(int32_t sync_id, const char* root, TreeInfo* info) = 0;
  virtual err_t DestroyTree(int32_t tree_id) = 0;
  virtual err_t QueryTreeInfo(int32_t tree_id, TreeInfo* info) = 0;
  virtual err_t SetTreeRoot(int32_t tree_id, const char* root) = 0;
  virtual err_t AddFavorite(int32_t tree_id, const char* path) = 0;
  virtual err_t DelFavorite(int32_t tree_id, const char* path) = 0;
  // 1 the path is chosen, 2 it lies inside a chosen folder, 0 otherwise.
  virtual int32_t IsFavorite(int32_t tree_id, const char* path) = 0;
  virtual bool HasFavorite(int32_t tree_id) = 0;
  virtual err_t SyncOnce(int32_t sync_id) = 0;

  // Status, discovery, sharing, downloads and uploads.
  virtual err_t QueryTreeStatus(int32_t tree_id, TreeStatus* status) = 0;
  virtual err_t QueryTreePairStatus(int32_t local_tree_id, int32_t remote_tree_id,
                                    TreePairStatus* status) = 0;
  virtual err_t QueryTransferList(int32_t tree_id, std::vector<TransferFileStatus>* list,
                                  int32_t offset, int32_t max_count) = 0;
  virtual err_t StartupDiscoverDevice(int32_t sync_id, int32_t* discover_id) = 0;
  virtual err_t GetDiscoveredDevice(int32_t discover_id, DiscoverDeviceResult* result) = 0;
  virtual err_t ShutdownDiscoverDevice(int32_t discover_id) = 0;
  virtual err_t ShareSync(int32_t discover_id, int32_t device_id, int32_t perm) = 0;
  virtual err_t DisconnectShareSyncDevice(int32_t device_id, int32_t sync_id) = 0;
  virtual err_t DisconnectShareSync(int32_t sync_id) = 0;
  virtual err_t SetShareSyncPerm(int32_t device_id, int32_t sync_id, int32_t perm) = 0;
  virtual err_t GetShareSyncPerm(int32_t device_id, int32_t sync_id, int32_t* perm) = 0;
  virtual err_t ListSync(int32_t sync_id, const std::string& path,
                         std::vector<FileInfo>* files) = 0;
  virtual err_t StartupDownload(int32_t sync_id, const std::string& relative_path,
                                std::string* target_path, int32_t* task_id) = 0;
  virtual err_t ShutdownDownload(int32_t task_id) = 0;
  virtual err_t QueryDownloadStatus(int32_t task_id, UpDownloadStatus* status) = 0;
  virtual err_t SetDownloadCacheVolume(int64_t bytes) = 0;
  virtual int64_t GetDownloadCacheVolume() = 0;
  virtual err_t CleanUpDownloadCache() = 0;
  virtual int64_t GetDownloadCacheAmount() = 0;
  virtual err_t StartupUpload(int32_t sync_id, const std::string& relative_path,
                              const std::string& source_path, int32_t* task_id) = 0;
  virtual err_t ShutdownUpload(int32_t task_id) = 0;
  virtual err_t QueryUploadStatus(int32_t task_id, UpDownloadStatus* status) = 0;

  // Background mode: fewer timers while the window is away.
  virtual err_t SetBackground() = 0;
  virtual err_t SetForeground() = 0;

  // Backups.
  virtual err_t QueryBackupInfo(int32_t backup_id, BackupInfo* info) = 0;
  virtual err_t QueryBackupInfo(std::vector<BackupInfo>* infos) = 0;
  virtual err_t CreateBackup(const char* name, const char* root, BackupInfo* info) = 0;
  virtual err_t DestroyBackup(int32_t backup_id) = 0;
  // The historical spelling is kept; AddBackupTargetDevice forwards to it.
  virtual err_t AddBackupTragetDevice(int32_t backup_id, int32_t device_id, TreeInfo* info,
                                      const char* backup_root) = 0;
  virtual err_t DelBackupDevice(int32_t backup_id, int32_t device_id) = 0;
  virtual err_t AddBackupTargetDevice(int32_t backup_id, int32_t device_id, TreeInfo* info,
                                      const char* backup_root) = 0;
  // By the target tree.
  virtual err_t DelBackupDevice(int32_t dst_tree_id) = 0;
  virtual err_t ListBackupTargetDevice(int32_t backup_id, std::vector<DeviceInfo>* devices) = 0;

  // Enabling, sync modes, creator and version.
  virtual err_t EnableSync(int32_t tree_id) = 0;
  virtual err_t DisableSync(int32_t tree_id) = 0;
  virtual std::string GetBackupRoot() = 0;
  virtual err_t SetBackupRoot(const char* root) = 0;
  virtual err_t SetSyncMode(int32_t local_tree_id, int32_t remote_tree_id, int32_t mode,
                            int32_t sync_time) = 0;
  virtual err_t GetSyncMode(int32_t local_tree_id, int32_t remote_tree_id, int32_t* mode,
                            int32_t* sync_time) = 0;
  virtual err_t SetLocalDeviceAsCreator(int32_t sync_id) = 0;
  virtual int32_t GetVersion() = 0;

  // New devices of the account, and questions about the account's own
  // devices that show another key (or none, or their first). While
  // confirming is on (the default), a device that presents the account key
  // for the first time is no device of the account until the user accepts
  // it here; refused, it is not listed again for a while. Accept and refuse
  // name the device by uuid and the address it was listed with (any address
  // when empty); accept names as well the fingerprint of the key it was
  // listed with (empty for none), and takes exactly that key: 35 when the
  // device waits with another key by now (nothing is taken), 5 when no
  // such device waits.
  virtual err_t QueryWaitingDevices(std::vector<WaitingDeviceInfo>* /*devices*/) {
    return ERR_NOT_STARTUP;
  }
  virtual err_t AcceptWaitingDevice(const std::string& /*uuid*/, const std::string& /*address*/,
                                    const std::string& /*key_fingerprint*/) {
    return ERR_NOT_STARTUP;
  }
  virtual err_t RefuseWaitingDevice(const std::string& /*uuid*/, const std::string& /*address*/) {
    return ERR_NOT_STARTUP;
  }
  // The other way round: the account's devices that refused this device
  // lately because their own user has not said yes to it yet (as their
  // refusals said; id, name and type of each).
  virtual err_t QueryDevicesAwaitingYes(std::vector<DeviceInfo>* /*devices*/) {
    return ERR_NOT_STARTUP;
  }
  // The user forgets one of the account's devices (one that shows a new key,
  // or that was set up again under a new uuid): it is the account's no
  // longer, its trees here are dropped and its key is no longer pinned; it
  // is asked about as a new device when it comes again. 5 when no such
  // device of the account is stored.
  virtual err_t ForgetDevice(const std::string& /*uuid*/) { return ERR_NOT_STARTUP; }
  // The user says the device new_uuid (taken into the account) is the
  // account's device old_uuid set up again: every backup of this device with
  // a target on the old one gets a target on the new one at the same root
  // there (pushed to it, as a target is added), and then the old one is
  // forgotten. When a target cannot be added (the device out of reach or
  // refusing) its error is returned and the old device stays, so that the
  // user can try again; targets added by then stay. 5 when either is not a
  // stored device of the account.
  virtual err_t ReplaceDevice(const std::string& /*old_uuid*/,
                              const std::string& /*new_uuid*/) {
    return ERR_NOT_STARTUP;
  }
  // Share invitations that wait for the user, oldest first. Refusing one
  // (by its sync id, or all of them with -1) ends it as an expired one ends:
  // an invitation of it sent again waits anew. 7 when the sync id names
  // no waiting invitation.
  virtual err_t QueryInvitations(std::vector<InvitationInfo>* /*invitations*/) {
    return ERR_NOT_STARTUP;
  }
  virtual err_t RefuseInvitations(int32_t /*sync_id*/) { return ERR_NOT_STARTUP; }
  virtual bool GetConfirmNewDevices() { return true; }
  virtual err_t SetConfirmNewDevices(bool /*on*/) { return ERR_NOT_STARTUP; }
};

// "actual" gives the process's one kernel; every other name gives null. The
// caller never deletes it.
IYaltorKernel* GetYaltorKernel(const char* name);

}  // namespace yt

#endif  // YT_KERNEL_FACADE_YALTOR_KERNEL_H_
