// A scripted kernel for the desktop's tests: start-up answers come from a
// queue, calls are recorded, the sync list and backup root are plain data.
#ifndef YT_DESKTOP_APP_FAKE_KERNEL_H_
#define YT_DESKTOP_APP_FAKE_KERNEL_H_

#include <deque>
#include <string>
#include <vector>

#include "kernel/facade/yaltor_kernel.h"

namespace yt {

// A test fills the public fields, hands the object to the code under test, then reads back what
// was recorded. Most other overrides are stubs that return success, zero or an empty string and
// leave their output arguments unwritten, so a caller must not rely on those after a success. The
// fields have no lock; a test using several threads has to order its own access.
class FakeKernel : public IYaltorKernel {
 public:
  // Holds its own copies of the strings, so a test can inspect them after the caller's buffers are
  // gone.
  struct InitCall {
    std::string app_data, username, passwd, backup_root;
  };

  // Each Startup call takes one result from the front. With one error queued, the first call fails
  // with it and the second succeeds, which is enough to script a retry.
  std::deque<err_t> startup_results;  // 0 once empty
  err_t initialize_result = ERR_SUCCESS;
  // Takes precedence over initialize_result while it has entries. With {e1, e2} queued, the first
  // two calls return e1 and e2, and the third returns initialize_result.
  std::deque<err_t> initialize_results;  // initialize_result once empty
  std::vector<InitCall> init_calls;
  // Only Initialize, Startup, Shutdown, the list form of QuerySyncInfo and SetBackupRoot add a
  // name here. The absence of any other operation proves nothing about whether it was called.
  std::vector<std::string> calls;     // operation names in order
  // Null until Startup runs; afterwards a test can raise kernel events through it. It is not
  // owned, and Shutdown does not reset it.
  IEventListener* listener = nullptr;
  std::vector<SyncInfo> syncs;
  std::string backup_root;

  err_t Initialize(const char* app_data, const char* username, const char* passwd,
                   const char* root) override {
    calls.push_back("Initialize");
    // A null root is recorded as an empty string, so the two look the same to a test. The other
    // three arguments must not be null, because std::string cannot be built from a null pointer.
    init_calls.push_back({app_data, username, passwd, root ? root : ""});
    if (initialize_results.empty()) return initialize_result;
    const err_t r = initialize_results.front();
    initialize_results.pop_front();
    return r;
  }
  err_t Startup(const char* /*app_data*/, int32_t /*port*/, IEventListener* l,
                const char* /*prefix*/) override {
    calls.push_back("Startup");
    // Stored before the result is chosen, so the listener is set even when this call returns a
    // queued error.
    listener = l;
    if (startup_results.empty()) return ERR_SUCCESS;
    const err_t r = startup_results.front();
    startup_results.pop_front();
    return r;
  }
  void Shutdown() override { calls.push_back("Shutdown"); }
  err_t QuerySyncInfo(int32_t id, SyncInfo* info) override {
    // The first entry with the id wins if there are duplicates. When none matches, info keeps its
    // former content. This form leaves no entry in calls, unlike the list form.
    for (const SyncInfo& s : syncs) {
      if (s.sync_id == id) {
        *info = s;
        return ERR_SUCCESS;
      }
    }
    return ERR_NONEXISTENT_SYNC;
  }
  // Replaces whatever the vector held with a copy of syncs, so later edits to syncs show up only
  // at the next query.
  err_t QuerySyncInfo(std::vector<SyncInfo>* infos) override {
    calls.push_back("QuerySyncInfo");
    *infos = syncs;
    return ERR_SUCCESS;
  }
  std::string GetBackupRoot() override { return backup_root; }
  err_t SetBackupRoot(const char* root) override {
    calls.push_back("SetBackupRoot");
    // Copies the text, so root must not be null; GetBackupRoot returns the new value from then on.
    backup_root = root;
    return ERR_SUCCESS;
  }
  std::string GetDeviceUuid() override { return std::string(); }
  std::string GetDeviceName() override { return std::string(); }
  err_t SetDeviceName(const char*) override { return ERR_SUCCESS; }
  std::string GetAccountName() override { return std::string(); }
  err_t SetAccount(const char*, const char*) override { return ERR_SUCCESS; }
  int32_t GetDiscoverPort() override { return 0; }
  int32_t GetRoutePort() override { return 0; }
  int32_t GetDataPort() override { return 0; }
  err_t SetDiscoverPort(int32_t) override { return ERR_SUCCESS; }
  err_t SetRoutePort(int32_t) override { return ERR_SUCCESS; }
  err_t SetDataPort(int32_t) override { return ERR_SUCCESS; }
  int32_t GetTransferThreadCount() override { return 0; }
  err_t SetTransferThreadCount(int32_t) override { return ERR_SUCCESS; }
  int64_t GetUploadLimit() override { return 0; }
  int64_t GetDownloadLimit() override { return 0; }
  err_t SetUploadLimit(int64_t) override { return ERR_SUCCESS; }
  err_t SetDownloadLimit(int64_t) override { return ERR_SUCCESS; }
  int32_t GetSyncInterval() override { return 0; }
  err_t SetSyncInterval(int32_t) override { return ERR_SUCCESS; }
  // Reports success but neither fills the SyncInfo nor adds to syncs. A test that expects the new
  // sync in a later query has to append it itself.
  err_t CreateSync(const char*, SyncInfo*) override { return ERR_SUCCESS; }
  // Leaves syncs as it is, so the sync can still be queried afterwards unless the test removes it.
  err_t DestroySync(int32_t) override { return ERR_SUCCESS; }
  err_t ImportSync(const std::string&, SyncInfo*) override { return ERR_SUCCESS; }
  err_t ExportSync(int32_t, std::string*) override { return ERR_SUCCESS; }
  err_t CreateTree(int32_t, const char*, TreeInfo*) override { return ERR_SUCCESS; }
  err_t DestroyTree(int32_t) override { return ERR_SUCCESS; }
  err_t QueryTreeInfo(int32_t, TreeInfo*) override { return ERR_SUCCESS; }
  err_t SetTreeRoot(int32_t, const char*) override { return ERR_SUCCESS; }
  err_t AddFavorite(int32_t, const char*) override { return ERR_SUCCESS; }
  err_t DelFavorite(int32_t, const char*) override { return ERR_SUCCESS; }
  int32_t IsFavorite(int32_t, const char*) override { return 0; }
  bool HasFavorite(int32_t) override { return false; }
  err_t SyncOnce(int32_t) override { return ERR_SUCCESS; }
  err_t QueryTreeStatus(int32_t, TreeStatus*) override { return ERR_SUCCESS; }
  err_t QueryTreePairStatus(int32_t, int32_t, TreePairStatus*) override { return ERR_SUCCESS; }
  err_t QueryTransferList(int32_t, std::vector<TransferFileStatus>*, int32_t, int32_t) override { return ERR_SUCCESS; }
  // The output integer is not written, so a caller that goes on to use it sees its own initial
  // value.
  err_t StartupDiscoverDevice(int32_t, int32_t*) override { return ERR_SUCCESS; }
  err_t GetDiscoveredDevice(int32_t, DiscoverDeviceResult*) override { return ERR_SUCCESS; }
  err_t ShutdownDiscoverDevice(int32_t) override { return ERR_SUCCESS; }
  err_t ShareSync(int32_t, int32_t, int32_t) override { return ERR_SUCCESS; }
  err_t DisconnectShareSyncDevice(int32_t, int32_t) override { return ERR_SUCCESS; }
  err_t DisconnectShareSync(int32_t) override { return ERR_SUCCESS; }
  err_t SetShareSyncPerm(int32_t, int32_t, int32_t) override { return ERR_SUCCESS; }
  err_t GetShareSyncPerm(int32_t, int32_t, int32_t*) override { return ERR_SUCCESS; }
  err_t ListSync(int32_t, const std::string&, std::vector<FileInfo>*) override { return ERR_SUCCESS; }
  err_t StartupDownload(int32_t, const std::string&, std::string*, int32_t*) override { return ERR_SUCCESS; }
  err_t ShutdownDownload(int32_t) override { return ERR_SUCCESS; }
  err_t QueryDownloadStatus(int32_t, UpDownloadStatus*) override { return ERR_SUCCESS; }
  err_t SetDownloadCacheVolume(int64_t) override { return ERR_SUCCESS; }
  int64_t GetDownloadCacheVolume() override { return 0; }
  err_t CleanUpDownloadCache() override { return ERR_SUCCESS; }
  int64_t GetDownloadCacheAmount() override { return 0; }
  err_t StartupUpload(int32_t, const std::string&, const std::string&, int32_t*) override { return ERR_SUCCESS; }
  err_t ShutdownUpload(int32_t) override { return ERR_SUCCESS; }
  err_t QueryUploadStatus(int32_t, UpDownloadStatus*) override { return ERR_SUCCESS; }
  err_t SetBackground() override { return ERR_SUCCESS; }
  err_t SetForeground() override { return ERR_SUCCESS; }
  // Success here comes without data, whatever backups holds; only the list form below reads that
  // field.
  err_t QueryBackupInfo(int32_t, BackupInfo*) override { return ERR_SUCCESS; }
  err_t QueryBackupInfo(std::vector<BackupInfo>* infos) override {
    *infos = backups;
    return ERR_SUCCESS;
  }
  // Filled directly by the test. The override above may use it before its declaration because
  // member function bodies are compiled as if the class were complete.
  std::vector<BackupInfo> backups;
  err_t CreateBackup(const char*, const char*, BackupInfo*) override { return ERR_SUCCESS; }
  err_t DestroyBackup(int32_t) override { return ERR_SUCCESS; }
  // The interface declares this spelling as well as AddBackupTargetDevice, since override compiles
  // only against an existing virtual function. Renaming one here would break the build.
  err_t AddBackupTragetDevice(int32_t, int32_t, TreeInfo*, const char*) override { return ERR_SUCCESS; }
  err_t DelBackupDevice(int32_t, int32_t) override { return ERR_SUCCESS; }
  err_t AddBackupTargetDevice(int32_t, int32_t, TreeInfo*, const char*) override { return ERR_SUCCESS; }
  err_t DelBackupDevice(int32_t) override { return ERR_SUCCESS; }
  err_t ListBackupTargetDevice(int32_t, std::vector<DeviceInfo>*) override { return ERR_SUCCESS; }
  err_t EnableSync(int32_t) override { return ERR_SUCCESS; }
  err_t DisableSync(int32_t) override { return ERR_SUCCESS; }
  err_t SetSyncMode(int32_t, int32_t, int32_t, int32_t) override { return ERR_SUCCESS; }
  // Neither output is written, and a mode passed to SetSyncMode is not remembered.
  err_t GetSyncMode(int32_t, int32_t, int32_t*, int32_t*) override { return ERR_SUCCESS; }
  err_t SetLocalDeviceAsCreator(int32_t) override { return ERR_SUCCESS; }
  int32_t GetVersion() override { return 0; }
};

}  // namespace yt

#endif  // YT_DESKTOP_APP_FAKE_KERNEL_H_
