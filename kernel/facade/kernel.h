// The process's one kernel behind IYaltorKernel: start-up and shutdown of
// every kernel service, the periodic timers, background mode, and the
// operations the desktop calls.
//
// Initialize, Startup and Shutdown hold the facade lock exclusively, every
// other operation shares it; before a successful Startup those operations
// log "You can not call <name> before call startup" and return their
// not-started value. Timer callbacks never take the facade lock.
#ifndef YT_KERNEL_FACADE_KERNEL_H_
#define YT_KERNEL_FACADE_KERNEL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/facade/yaltor_kernel.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_timer.h"

namespace yt {

class Router;
class Worker;
class ZmqSocket;

// Periods of the kernel's timers, in milliseconds.
constexpr int32_t kDeviceInfoTimerMs = 120000;
constexpr int32_t kRefreshTimerMs = 1800000;
constexpr int32_t kSyncTimerMs = 600000;
constexpr int32_t kDeviceIpCheckTimerMs = 120000;
constexpr int32_t kBackgroundTimerMs = 1800000;
// A device-information or sync tick this soon after the previous run does
// nothing (seconds).
constexpr int64_t kDeviceInfoGuardS = 60;
constexpr int64_t kSyncGuardS = 300;
// An address silent for longer than this is dropped by the address check.
constexpr int64_t kDeviceIpSilenceS = 360;
// How long a background wake-up keeps the kernel reachable.
constexpr int64_t kBackgroundAwakeMs = 300000;

class YaltorKernel : public IYaltorKernel {
 public:
  static YaltorKernel* GetInstance();

  err_t Initialize(const char* app_data, const char* username, const char* passwd,
                   const char* backup_root) override;
  err_t Startup(const char* app_data, int32_t discover_port, IEventListener* listener,
                const char* tree_root_prefix) override;
  void Shutdown() override;

  std::string GetDeviceUuid() override;
  std::string GetDeviceName() override;
  err_t SetDeviceName(const char* name) override;
  std::string GetAccountName() override;
  err_t SetAccount(const char* username, const char* passwd) override;
  int32_t GetDiscoverPort() override;
  int32_t GetRoutePort() override;
  int32_t GetDataPort() override;
  err_t SetDiscoverPort(int32_t port) override;
  err_t SetRoutePort(int32_t port) override;
  err_t SetDataPort(int32_t port) override;
  int32_t GetTransferThreadCount() override;
  err_t SetTransferThreadCount(int32_t count) override;
  int64_t GetUploadLimit() override;
  int64_t GetDownloadLimit() override;
  err_t SetUploadLimit(int64_t limit) override;
  err_t SetDownloadLimit(int64_t limit) override;
  int32_t GetSyncInterval() override;
  err_t SetSyncInterval(int32_t seconds) override;

  err_t QuerySyncInfo(int32_t sync_id, SyncInfo* info) override;
  err_t QuerySyncInfo(std::vector<SyncInfo>* infos) override;
  err_t CreateSync(const char* name, SyncInfo* info) override;
  err_t DestroySync(int32_t sync_id) override;
  err_t ImportSync(const std::string& blob, SyncInfo* info) override;
  err_t ExportSync(int32_t sync_id, std::string* blob) override;
  err_t CreateTree(int32_t sync_id, const char* root, TreeInfo* info) override;
  err_t DestroyTree(int32_t tree_id) override;
  err_t QueryTreeInfo(int32_t tree_id, TreeInfo* info) override;
  err_t SetTreeRoot(int32_t tree_id, const char* root) override;
  err_t AddFavorite(int32_t tree_id, const char* path) override;
  err_t DelFavorite(int32_t tree_id, const char* path) override;
  int32_t IsFavorite(int32_t tree_id, const char* path) override;
  bool HasFavorite(int32_t tree_id) override;
  err_t SyncOnce(int32_t sync_id) override;

  err_t QueryTreeStatus(int32_t tree_id, TreeStatus* status) override;
  err_t QueryTreePairStatus(int32_t local_tree_id, int32_t remote_tree_id,
                            TreePairStatus* status) override;
  err_t QueryTransferList(int32_t tree_id, std::vector<TransferFileStatus>* list,
                          int32_t offset, int32_t max_count) override;
  err_t StartupDiscoverDevice(int32_t sync_id, int32_t* discover_id) override;
  err_t GetDiscoveredDevice(int32_t discover_id, DiscoverDeviceResult* result) override;
  err_t ShutdownDiscoverDevice(int32_t discover_id) override;
  err_t ShareSync(int32_t discover_id, int32_t device_id, int32_t perm) override;
  err_t DisconnectShareSyncDevice(int32_t device_id, int32_t sync_id) override;
  err_t DisconnectShareSync(int32_t sync_id) override;
  err_t SetShareSyncPerm(int32_t device_id, int32_t sync_id, int32_t perm) override;
  err_t GetShareSyncPerm(int32_t device_id, int32_t sync_id, int32_t* perm) override;
  err_t ListSync(int32_t sync_id, const std::string& path, std::vector<FileInfo>* files) override;
  err_t StartupDownload(int32_t sync_id, const std::string& relative_path,
                        std::string* target_path, int32_t* task_id) override;
  err_t ShutdownDownload(int32_t task_id) override;
  err_t QueryDownloadStatus(int32_t task_id, UpDownloadStatus* status) override;
  err_t SetDownloadCacheVolume(int64_t bytes) override;
  int64_t GetDownloadCacheVolume() override;
  err_t CleanUpDownloadCache() override;
  int64_t GetDownloadCacheAmount() override;
  err_t StartupUpload(int32_t sync_id, const std::string& relative_path,
                      const std::string& source_path, int32_t* task_id) override;
  err_t ShutdownUpload(int32_t task_id) override;
  err_t QueryUploadStatus(int32_t task_id, UpDownloadStatus* status) override;

  err_t SetBackground() override;
  err_t SetForeground() override;

  err_t QueryBackupInfo(int32_t backup_id, BackupInfo* info) override;
  err_t QueryBackupInfo(std::vector<BackupInfo>* infos) override;
  err_t CreateBackup(const char* name, const char* root, BackupInfo* info) override;
  err_t DestroyBackup(int32_t backup_id) override;
  err_t AddBackupTragetDevice(int32_t backup_id, int32_t device_id, TreeInfo* info,
                              const char* backup_root) override;
  err_t DelBackupDevice(int32_t backup_id, int32_t device_id) override;
  err_t AddBackupTargetDevice(int32_t backup_id, int32_t device_id, TreeInfo* info,
                              const char* backup_root) override;
  err_t DelBackupDevice(int32_t dst_tree_id) override;
  err_t ListBackupTargetDevice(int32_t backup_id, std::vector<DeviceInfo>* devices) override;

  err_t EnableSync(int32_t tree_id) override;
  err_t DisableSync(int32_t tree_id) override;
  std::string GetBackupRoot() override;
  err_t SetBackupRoot(const char* root) override;
  err_t SetSyncMode(int32_t local_tree_id, int32_t remote_tree_id, int32_t mode,
                    int32_t sync_time) override;
  err_t GetSyncMode(int32_t local_tree_id, int32_t remote_tree_id, int32_t* mode,
                    int32_t* sync_time) override;
  err_t SetLocalDeviceAsCreator(int32_t sync_id) override;
  int32_t GetVersion() override;
  err_t QueryWaitingDevices(std::vector<WaitingDeviceInfo>* devices) override;
  err_t AcceptWaitingDevice(const std::string& uuid, const std::string& address,
                            const std::string& key_fingerprint) override;
  err_t RefuseWaitingDevice(const std::string& uuid, const std::string& address) override;
  err_t QueryDevicesAwaitingYes(std::vector<DeviceInfo>* devices) override;
  err_t ForgetDevice(const std::string& uuid) override;
  err_t ReplaceDevice(const std::string& old_uuid, const std::string& new_uuid) override;
  err_t QueryInvitations(std::vector<InvitationInfo>* invitations) override;
  err_t RefuseInvitations(int32_t sync_id) override;
  bool GetConfirmNewDevices() override;
  err_t SetConfirmNewDevices(bool on) override;

  // Posts the sync requests of every pair of an enabled local tree with
  // another normal tree of the sync. Manual (the user's "sync now"): each
  // such local tree is refreshed first and its pairs' requests follow the
  // refresh, and the pairs' abort marks are cleared (IssueUserSyncOfSync).
  // Always 0.
  static err_t IssueSyncOfSync(int32_t sync_id, bool manual);

  // What the five timers run, callable directly (start-up, foreground and
  // the background wake-up run some of them once; tests run them all).
  void DeviceInfoTick();
  void RefreshTick();
  void RemoveLeftInFlightData();
  void SyncTick();
  void DeviceIpCheckTick();
  // Part of the housekeeping: the trees whose folder's disk had no room for
  // data (FullTrees) and has room now for what waits (the smallest file
  // left to receive, kRoomUnknownNeed when no comparison says) are synced
  // again. A file system that tells nothing of its room is tried again at
  // growing intervals: after 1, 2, 4 ... up to kRoomUnknownMaxTicks ticks.
  void SyncTreesThatHaveRoomAgain();
  static constexpr int64_t kRoomUnknownNeed = 1 << 20;
  static constexpr int64_t kRoomSlack = 64 << 10;
  static constexpr int32_t kRoomUnknownMaxTicks = 16;
  void BackgroundTick();

  // Moves the local trees' roots from the stored prefix to new_prefix: only
  // roots equal to the stored prefix or below it at a '/' change.
  err_t UpdateTreeRoot(const std::string& new_prefix);

  // Test seams. The clock gives seconds since 1970; null restores the
  // system clock. The awake time is how long a background wake-up lasts.
  void SetClockForTest(std::function<int64_t()> now_s);
  void SetBackgroundAwakeMsForTest(int64_t ms) { background_awake_ms_ = ms; }
  bool started() const { return started_.load(); }
  bool background() const { return background_.load(); }
  bool IsTimerArmedForTest(int which) const;
  // Called at start-up with the data port just found free, before the
  // listener is made on it (null: nothing).
  static std::function<void(int32_t port)> after_data_port_check_for_test;

 private:
  class TimerCallback : public IOnTimer {
   public:
    TimerCallback(YaltorKernel* kernel, void (YaltorKernel::*tick)())
        : kernel_(kernel), tick_(tick) {}
    void OnTimer() override { (kernel_->*tick_)(); }

   private:
    YaltorKernel* kernel_;
    void (YaltorKernel::*tick_)();
  };

  YaltorKernel();
  ~YaltorKernel() override;

  // The not-started check of the shared operations.
  bool Started(const char* name);
  err_t StartupIntern(const char* app_data, int32_t discover_port, const char* tree_root_prefix);
  void ShutdownIntern();
  void AnnounceExit();
  err_t InitContentOnce();
  int64_t NowS();
  err_t SetShareSyncPermIntern(int32_t device_id, int32_t sync_id, int32_t perm);
  err_t AddBackupTragetDeviceIntern(int32_t backup_id, int32_t device_id, TreeInfo* info,
                                    const char* backup_root);
  err_t DelBackupDeviceByTree(int32_t tree_id);
  void ListSyncFind(const std::string& local_tree_uuid, int32_t sync_id,
                    const std::string& sync_uuid);
  // Ends a background wake-up at once (shutdown, foreground).
  void WakeBackgroundSleep();

  OsRwLock lock_;
  std::unique_ptr<Router> router_;
  bool content_ready_ = false;
  std::unique_ptr<ZmqSocket> exit_publisher_;
  std::vector<std::unique_ptr<Worker>> refresh_workers_;
  std::vector<std::unique_ptr<Worker>> sync_workers_;
  std::vector<std::unique_ptr<Worker>> outer_workers_;
  std::vector<std::unique_ptr<Worker>> inner_workers_;

  TimerCallback device_info_callback_;
  OsTimer device_info_timer_;
  TimerCallback refresh_callback_;
  OsTimer refresh_timer_;
  TimerCallback sync_callback_;
  OsTimer sync_timer_;
  TimerCallback device_ip_check_callback_;
  OsTimer device_ip_check_timer_;
  TimerCallback background_callback_;
  OsTimer background_timer_;
  std::atomic<int64_t> device_info_last_run_{-1};
  std::atomic<int64_t> sync_last_run_{-1};
  // Full trees on a file system that tells nothing of its room: ticks left
  // before the next try, and the wait after it; under room_mutex_.
  struct RoomUnknown {
    int32_t left = 1;
    int32_t wait = 1;
  };
  std::mutex room_mutex_;
  std::map<int32_t, RoomUnknown> room_unknown_;

  std::atomic<bool> started_{false};
  std::atomic<bool> background_{false};

  std::mutex clock_mutex_;
  std::function<int64_t()> clock_;
  std::atomic<int64_t> background_awake_ms_{kBackgroundAwakeMs};
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  bool sleep_cut_ = false;  // under sleep_mutex_
};

}  // namespace yt

#endif  // YT_KERNEL_FACADE_KERNEL_H_
