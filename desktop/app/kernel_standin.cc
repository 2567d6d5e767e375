// Stands in for the synchronisation kernel while the program is built
// without one: the first start asks for the pass phrase, Initialize is
// remembered for this process only, Startup then succeeds, and every other
// operation answers as a kernel that has not started. Nothing is written.
#include <mutex>
#include <string>

#include "kernel/facade/yaltor_kernel.h"
#include "kernel/runtime/log.h"

namespace yt {
namespace {

// Two flags hold the whole state: Initialize sets initialized_, Startup needs it and sets
// started_, and Shutdown clears started_. The remaining operations read neither flag, so they give
// the same answer before and after a successful Startup.
class StandInKernel : public IYaltorKernel {
 public:
  // Only app_data is looked at, and only for being present; the name, the pass phrase and the
  // backup root are dropped. Calling it again before Startup simply succeeds again.
  err_t Initialize(const char* app_data, const char* /*username*/, const char* /*passwd*/,
                   const char* /*backup_root*/) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Tested before the path, so a running kernel answers ERR_GENERAL even when app_data is null.
    if (started_) return ERR_GENERAL;
    if (!app_data || !*app_data) return ERR_INVALID_PATH;
    initialized_ = true;
    return ERR_SUCCESS;
  }
  // The listener is not kept, so it receives no events from this class. A second call while
  // started succeeds as well and changes nothing.
  err_t Startup(const char* /*app_data*/, int32_t /*discover_port*/, IEventListener* /*listener*/,
                const char* /*tree_root_prefix*/) override {
    std::lock_guard<std::mutex> guard(lock_);
    // A new process always begins here with the flag unset, whatever an earlier run did, because
    // Initialize leaves nothing on disk. The caller must call Initialize and then Startup once
    // more.
    if (!initialized_) {
      YT_LOGE("%s", "This build has no synchronisation kernel; nothing is stored");
      return ERR_READ_CONFIG;
    }
    started_ = true;
    return ERR_SUCCESS;
  }
  void Shutdown() override {
    std::lock_guard<std::mutex> guard(lock_);
    // A Shutdown without a Startup, or a second one in a row, is logged and otherwise ignored.
    if (!started_) {
      YT_LOGE("%s", "You can not call Shutdown before call startup");
      return;
    }
    // initialized_ stays set, so Startup can follow directly, and Initialize is accepted again
    // too.
    started_ = false;
  }
  // Needs no started kernel and logs nothing, unlike the getters below.
  int32_t GetVersion() override { return 1; }

  // The getters that return text have no way to report an error, so they answer with an empty
  // string. For CFeedBack::OnSubmit that would mean a URL with an empty device part.
  std::string GetDeviceUuid() override {
    NotStarted("GetDeviceUuid");
    return std::string();
  }
  std::string GetDeviceName() override {
    NotStarted("GetDeviceName");
    return std::string();
  }
  // Operations returning err_t log their name and answer ERR_NOT_STARTUP; their arguments are not
  // checked, so a null name gives the same result as a good one.
  err_t SetDeviceName(const char* /*name*/) override {
    NotStarted("SetDeviceName");
    return ERR_NOT_STARTUP;
  }
  std::string GetAccountName() override {
    NotStarted("GetAccountName");
    return std::string();
  }
  err_t SetAccount(const char* /*username*/, const char* /*passwd*/) override {
    NotStarted("SetAccount");
    return ERR_NOT_STARTUP;
  }
  // Number getters return 1 as a filler. It is neither a port in use nor an error code, and a
  // caller cannot tell it from a real value; only the log shows the difference.
  int32_t GetDiscoverPort() override {
    NotStarted("GetDiscoverPort");
    return 1;
  }
  int32_t GetRoutePort() override {
    NotStarted("GetRoutePort");
    return 1;
  }
  int32_t GetDataPort() override {
    NotStarted("GetDataPort");
    return 1;
  }
  // The port is discarded: after SetDiscoverPort(9000) the getter still returns 1.
  err_t SetDiscoverPort(int32_t /*port*/) override {
    NotStarted("SetDiscoverPort");
    return ERR_NOT_STARTUP;
  }
  err_t SetRoutePort(int32_t /*port*/) override {
    NotStarted("SetRoutePort");
    return ERR_NOT_STARTUP;
  }
  err_t SetDataPort(int32_t /*port*/) override {
    NotStarted("SetDataPort");
    return ERR_NOT_STARTUP;
  }
  int32_t GetTransferThreadCount() override {
    NotStarted("GetTransferThreadCount");
    return 1;
  }
  err_t SetTransferThreadCount(int32_t /*count*/) override {
    NotStarted("SetTransferThreadCount");
    return ERR_NOT_STARTUP;
  }
  // The same filler 1 is returned for both limits, so it must not be read as a configured rate.
  int64_t GetUploadLimit() override {
    NotStarted("GetUploadLimit");
    return 1;
  }
  int64_t GetDownloadLimit() override {
    NotStarted("GetDownloadLimit");
    return 1;
  }
  err_t SetUploadLimit(int64_t /*limit*/) override {
    NotStarted("SetUploadLimit");
    return ERR_NOT_STARTUP;
  }
  err_t SetDownloadLimit(int64_t /*limit*/) override {
    NotStarted("SetDownloadLimit");
    return ERR_NOT_STARTUP;
  }
  int32_t GetSyncInterval() override {
    NotStarted("GetSyncInterval");
    return 1;
  }
  err_t SetSyncInterval(int32_t /*seconds*/) override {
    NotStarted("SetSyncInterval");
    return ERR_NOT_STARTUP;
  }
  // The info structure is not written. Callers have to test the result before reading it, as it
  // still holds whatever they put there.
  err_t QuerySyncInfo(int32_t /*sync_id*/, SyncInfo* /*info*/) override {
    NotStarted("QuerySyncInfo");
    return ERR_NOT_STARTUP;
  }
  // The vector is not even cleared, so entries from an earlier use remain. This overload logs the
  // same name as the one above, and the log does not tell which was called.
  err_t QuerySyncInfo(std::vector<SyncInfo>* /*infos*/) override {
    NotStarted("QuerySyncInfo");
    return ERR_NOT_STARTUP;
  }
  err_t CreateSync(const char* /*name*/, SyncInfo* /*info*/) override {
    NotStarted("CreateSync");
    return ERR_NOT_STARTUP;
  }
  err_t DestroySync(int32_t /*sync_id*/) override {
    NotStarted("DestroySync");
    return ERR_NOT_STARTUP;
  }
  // The blob is not parsed, so a malformed one is answered just like a valid one.
  err_t ImportSync(const std::string& /*blob*/, SyncInfo* /*info*/) override {
    NotStarted("ImportSync");
    return ERR_NOT_STARTUP;
  }
  err_t ExportSync(int32_t /*sync_id*/, std::string* /*blob*/) override {
    NotStarted("ExportSync");
    return ERR_NOT_STARTUP;
  }
  err_t CreateTree(int32_t /*sync_id*/, const char* /*root*/, TreeInfo* /*info*/) override {
    NotStarted("CreateTree");
    return ERR_NOT_STARTUP;
  }
  err_t DestroyTree(int32_t /*tree_id*/) override {
    NotStarted("DestroyTree");
    return ERR_NOT_STARTUP;
  }
  err_t QueryTreeInfo(int32_t /*tree_id*/, TreeInfo* /*info*/) override {
    NotStarted("QueryTreeInfo");
    return ERR_NOT_STARTUP;
  }
  err_t SetTreeRoot(int32_t /*tree_id*/, const char* /*root*/) override {
    NotStarted("SetTreeRoot");
    return ERR_NOT_STARTUP;
  }
  err_t AddFavorite(int32_t /*tree_id*/, const char* /*path*/) override {
    NotStarted("AddFavorite");
    return ERR_NOT_STARTUP;
  }
  err_t DelFavorite(int32_t /*tree_id*/, const char* /*path*/) override {
    NotStarted("DelFavorite");
    return ERR_NOT_STARTUP;
  }
  // Returns a number rather than an err_t, hence the filler 1 instead of ERR_NOT_STARTUP; a caller
  // that tests for non-zero sees a favourite.
  int32_t IsFavorite(int32_t /*tree_id*/, const char* /*path*/) override {
    NotStarted("IsFavorite");
    return 1;
  }
  // Answers true for any tree id, even though AddFavorite stores nothing.
  bool HasFavorite(int32_t /*tree_id*/) override {
    NotStarted("HasFavorite");
    return true;
  }
  err_t SyncOnce(int32_t /*sync_id*/) override {
    NotStarted("SyncOnce");
    return ERR_NOT_STARTUP;
  }
  err_t QueryTreeStatus(int32_t /*tree_id*/, TreeStatus* /*status*/) override {
    NotStarted("QueryTreeStatus");
    return ERR_NOT_STARTUP;
  }
  err_t QueryTreePairStatus(int32_t /*local_tree_id*/, int32_t /*remote_tree_id*/, TreePairStatus* /*status*/) override {
    NotStarted("QueryTreePairStatus");
    return ERR_NOT_STARTUP;
  }
  // offset and max_count are ignored and the list is left as passed in, so a caller that pages
  // through results has to stop on the error, not on an empty list.
  err_t QueryTransferList(int32_t /*tree_id*/, std::vector<TransferFileStatus>* /*list*/, int32_t /*offset*/, int32_t /*max_count*/) override {
    NotStarted("QueryTransferList");
    return ERR_NOT_STARTUP;
  }
  // No discover id is handed out, so the caller has none to pass to GetDiscoveredDevice or
  // ShutdownDiscoverDevice.
  err_t StartupDiscoverDevice(int32_t /*sync_id*/, int32_t* /*discover_id*/) override {
    NotStarted("StartupDiscoverDevice");
    return ERR_NOT_STARTUP;
  }
  err_t GetDiscoveredDevice(int32_t /*discover_id*/, DiscoverDeviceResult* /*result*/) override {
    NotStarted("GetDiscoveredDevice");
    return ERR_NOT_STARTUP;
  }
  err_t ShutdownDiscoverDevice(int32_t /*discover_id*/) override {
    NotStarted("ShutdownDiscoverDevice");
    return ERR_NOT_STARTUP;
  }
  err_t ShareSync(int32_t /*discover_id*/, int32_t /*device_id*/, int32_t /*perm*/) override {
    NotStarted("ShareSync");
    return ERR_NOT_STARTUP;
  }
  err_t DisconnectShareSyncDevice(int32_t /*device_id*/, int32_t /*sync_id*/) override {
    NotStarted("DisconnectShareSyncDevice");
    return ERR_NOT_STARTUP;
  }
  err_t DisconnectShareSync(int32_t /*sync_id*/) override {
    NotStarted("DisconnectShareSync");
    return ERR_NOT_STARTUP;
  }
  err_t SetShareSyncPerm(int32_t /*device_id*/, int32_t /*sync_id*/, int32_t /*perm*/) override {
    NotStarted("SetShareSyncPerm");
    return ERR_NOT_STARTUP;
  }
  // perm keeps the caller's value, which must not be mistaken for a permission that was read.
  err_t GetShareSyncPerm(int32_t /*device_id*/, int32_t /*sync_id*/, int32_t* /*perm*/) override {
    NotStarted("GetShareSyncPerm");
    return ERR_NOT_STARTUP;
  }
  err_t ListSync(int32_t /*sync_id*/, const std::string& /*path*/, std::vector<FileInfo>* /*files*/) override {
    NotStarted("ListSync");
    return ERR_NOT_STARTUP;
  }
  // Neither target_path nor task_id is set, and no file is created.
  err_t StartupDownload(int32_t /*sync_id*/, const std::string& /*relative_path*/, std::string* /*target_path*/, int32_t* /*task_id*/) override {
    NotStarted("StartupDownload");
    return ERR_NOT_STARTUP;
  }
  err_t ShutdownDownload(int32_t /*task_id*/) override {
    NotStarted("ShutdownDownload");
    return ERR_NOT_STARTUP;
  }
  err_t QueryDownloadStatus(int32_t /*task_id*/, UpDownloadStatus* /*status*/) override {
    NotStarted("QueryDownloadStatus");
    return ERR_NOT_STARTUP;
  }
  err_t SetDownloadCacheVolume(int64_t /*bytes*/) override {
    NotStarted("SetDownloadCacheVolume");
    return ERR_NOT_STARTUP;
  }
  // Follows the number getters: 1 whatever SetDownloadCacheVolume was given.
  int64_t GetDownloadCacheVolume() override {
    NotStarted("GetDownloadCacheVolume");
    return 1;
  }
  err_t CleanUpDownloadCache() override {
    NotStarted("CleanUpDownloadCache");
    return ERR_NOT_STARTUP;
  }
  int64_t GetDownloadCacheAmount() override {
    NotStarted("GetDownloadCacheAmount");
    return 1;
  }
  // The source file is not opened, so a path that does not exist goes unnoticed here.
  err_t StartupUpload(int32_t /*sync_id*/, const std::string& /*relative_path*/, const std::string& /*source_path*/, int32_t* /*task_id*/) override {
    NotStarted("StartupUpload");
    return ERR_NOT_STARTUP;
  }
  err_t ShutdownUpload(int32_t /*task_id*/) override {
    NotStarted("ShutdownUpload");
    return ERR_NOT_STARTUP;
  }
  err_t QueryUploadStatus(int32_t /*task_id*/, UpDownloadStatus* /*status*/) override {
    NotStarted("QueryUploadStatus");
    return ERR_NOT_STARTUP;
  }
  err_t SetBackground() override {
    NotStarted("SetBackground");
    return ERR_NOT_STARTUP;
  }
  err_t SetForeground() override {
    NotStarted("SetForeground");
    return ERR_NOT_STARTUP;
  }
  err_t QueryBackupInfo(int32_t /*backup_id*/, BackupInfo* /*info*/) override {
    NotStarted("QueryBackupInfo");
    return ERR_NOT_STARTUP;
  }
  err_t QueryBackupInfo(std::vector<BackupInfo>* /*infos*/) override {
    NotStarted("QueryBackupInfo");
    return ERR_NOT_STARTUP;
  }
  err_t CreateBackup(const char* /*name*/, const char* /*root*/, BackupInfo* /*info*/) override {
    NotStarted("CreateBackup");
    return ERR_NOT_STARTUP;
  }
  err_t DestroyBackup(int32_t /*backup_id*/) override {
    NotStarted("DestroyBackup");
    return ERR_NOT_STARTUP;
  }
  // This spelling and the one in AddBackupTargetDevice are two separate virtual methods of the
  // interface. Each needs its own override, and each logs its own spelling.
  err_t AddBackupTragetDevice(int32_t /*backup_id*/, int32_t /*device_id*/, TreeInfo* /*info*/, const char* /*backup_root*/) override {
    NotStarted("AddBackupTragetDevice");
    return ERR_NOT_STARTUP;
  }
  err_t DelBackupDevice(int32_t /*backup_id*/, int32_t /*device_id*/) override {
    NotStarted("DelBackupDevice");
    return ERR_NOT_STARTUP;
  }
  err_t AddBackupTargetDevice(int32_t /*backup_id*/, int32_t /*device_id*/, TreeInfo* /*info*/, const char* /*backup_root*/) override {
    NotStarted("AddBackupTargetDevice");
    return ERR_NOT_STARTUP;
  }
  // Takes a tree id where the overload above takes a backup and a device. Both log the same name.
  err_t DelBackupDevice(int32_t /*dst_tree_id*/) override {
    NotStarted("DelBackupDevice");
    return ERR_NOT_STARTUP;
  }
  err_t ListBackupTargetDevice(int32_t /*backup_id*/, std::vector<DeviceInfo>* /*devices*/) override {
    NotStarted("ListBackupTargetDevice");
    return ERR_NOT_STARTUP;
  }
  err_t EnableSync(int32_t /*tree_id*/) override {
    NotStarted("EnableSync");
    return ERR_NOT_STARTUP;
  }
  err_t DisableSync(int32_t /*tree_id*/) override {
    NotStarted("DisableSync");
    return ERR_NOT_STARTUP;
  }
  // Stays empty even when Initialize was given a backup root, since that argument is not stored.
  std::string GetBackupRoot() override {
    NotStarted("GetBackupRoot");
    return std::string();
  }
  err_t SetBackupRoot(const char* /*root*/) override {
    NotStarted("SetBackupRoot");
    return ERR_NOT_STARTUP;
  }
  err_t SetSyncMode(int32_t /*local_tree_id*/, int32_t /*remote_tree_id*/, int32_t /*mode*/, int32_t /*sync_time*/) override {
    NotStarted("SetSyncMode");
    return ERR_NOT_STARTUP;
  }
  // Both outputs stay untouched, so mode and sync_time are meaningful only if the caller set them.
  err_t GetSyncMode(int32_t /*local_tree_id*/, int32_t /*remote_tree_id*/, int32_t* /*mode*/, int32_t* /*sync_time*/) override {
    NotStarted("GetSyncMode");
    return ERR_NOT_STARTUP;
  }
  err_t SetLocalDeviceAsCreator(int32_t /*sync_id*/) override {
    NotStarted("SetLocalDeviceAsCreator");
    return ERR_NOT_STARTUP;
  }

 private:
  // Only writes the log line; each caller picks its own return value. The wording is fixed, so the
  // line also appears after a successful Startup and does not prove that the call was missed. It
  // is static because it uses no state.
  static void NotStarted(const char* name) {
    YT_LOGE("You can not call %s before call startup", name);
  }

  // Guards the two flags below and is taken by Initialize, Startup and Shutdown. The other methods
  // touch no member, so they run without it.
  std::mutex lock_;
  // Goes from false to true once and is not cleared again, not even by Shutdown.
  bool initialized_ = false;
  // Can be true only while initialized_ is true, because Startup checks that flag first.
  bool started_ = false;
};

}  // namespace

// The caller gets a pointer to a shared object and must not delete it.
IYaltorKernel* GetYaltorKernel(const char* name) {
  // Built on the first call, whatever the name, and kept until the process ends. All callers share
  // its flags, so an Initialize made through one pointer counts for the others.
  static StandInKernel kernel;
  // Null is tested first because a std::string must not be built from a null pointer. The match is
  // exact: "Actual" or an empty name gives nullptr.
  if (!name || std::string(name) != "actual") return nullptr;
  return &kernel;
}

}  // namespace yt
