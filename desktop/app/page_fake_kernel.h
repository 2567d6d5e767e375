// The scripted kernel of the page and dialog tests: results by operation
// name, every changing call written down with its arguments, and plain data
// for what the pages read.
#ifndef YT_DESKTOP_APP_PAGE_FAKE_KERNEL_H_
#define YT_DESKTOP_APP_PAGE_FAKE_KERNEL_H_

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop/app/fake_kernel.h"

namespace yt {

// Answers kernel calls from fields a test sets beforehand and keeps a log it reads afterwards. A
// typical changing call appends a line to log, copies the prepared result out and returns the
// error that results holds for the operation. Because of this order a refused call is still logged
// and its out parameter still filled. The tree status queries ignore results and need an entry in
// their map, while polled states come from queues that Next and GetDiscoveredDevice step through.
class PageFakeKernel : public FakeKernel {
 public:
  using FakeKernel::DelBackupDevice;
  // Keys are the exact strings passed to R, such as "QuerySyncInfo1" for the query by id; a key
  // that no method asks for has no effect. The Shutdown calls, DestroyBackup, DelBackupDevice and
  // SetLocalDeviceAsCreator succeed whatever stands here.
  std::map<std::string, err_t> results;  // 0 when absent
  std::vector<std::string> log;          // "Op arg arg ..."
  std::vector<BackupInfo> backups;
  std::vector<DeviceInfo> backup_targets;
  TreeInfo new_tree;                     // what CreateTree and AddBackupTragetDevice return
  SyncInfo new_sync;                     // what CreateSync returns
  BackupInfo new_backup;                 // what CreateBackup returns
  std::map<int32_t, TreeStatus> tree_status;
  std::vector<DeviceInfo> awaiting_yes;   // what QueryDevicesAwaitingYes lists
  std::map<std::pair<int32_t, int32_t>, TreePairStatus> pair_status;
  std::map<std::string, std::vector<FileInfo>> listings;  // by path
  std::deque<UpDownloadStatus> download_states;  // the last one repeats
  std::deque<UpDownloadStatus> upload_states;
  std::string download_target;           // target a cache download reports
  std::function<void()> before_download_status;  // called as each download status is asked for
  std::deque<DiscoverDeviceResult> discover_results;  // the last one repeats
  int32_t next_discover_id = 40;
  int32_t mode = 0, mode_time = -1;

  err_t R(const std::string& op) const {
    auto it = results.find(op);
    return it == results.end() ? ERR_SUCCESS : it->second;
  }
  static std::string S(long long v) { return std::to_string(v); }

  err_t QuerySyncInfo(int32_t id, SyncInfo* info) override {
    // A scripted error returns before the base is asked, leaving *info as it was.
    if (R("QuerySyncInfo1")) return R("QuerySyncInfo1");
    return FakeKernel::QuerySyncInfo(id, info);
  }
  // Overriding the other overload alone would hide this one from callers that hold a
  // PageFakeKernel.
  err_t QuerySyncInfo(std::vector<SyncInfo>* infos) override { return FakeKernel::QuerySyncInfo(infos); }
  std::string GetDeviceName() override { return "this-pc"; }
  err_t CreateSync(const char* name, SyncInfo* info) override {
    log.push_back(std::string("CreateSync ") + name);
    *info = new_sync;
    return R("CreateSync");
  }
  err_t DestroySync(int32_t id) override {
    log.push_back("DestroySync " + S(id));
    return R("DestroySync");
  }
  std::vector<InvitationInfo> invitations;
  err_t QueryInvitations(std::vector<InvitationInfo>* out) override {
    *out = invitations;
    return R("QueryInvitations");
  }
  err_t RefuseInvitations(int32_t id) override {
    log.push_back("RefuseInvitations " + S(id));
    return R("RefuseInvitations");
  }
  err_t CreateTree(int32_t sync, const char* root, TreeInfo* info) override {
    log.push_back("CreateTree " + S(sync) + " " + root);
    *info = new_tree;
    return R("CreateTree");
  }
  err_t DestroyTree(int32_t tree) override {
    log.push_back("DestroyTree " + S(tree));
    return R("DestroyTree");
  }
  err_t SetTreeRoot(int32_t tree, const char* root) override {
    log.push_back("SetTreeRoot " + S(tree) + " " + root);
    return R("SetTreeRoot");
  }
  err_t AddFavorite(int32_t tree, const char* path) override {
    log.push_back("AddFavorite " + S(tree) + " " + path);
    return R("AddFavorite");
  }
  err_t SyncOnce(int32_t id) override {
    log.push_back("SyncOnce " + S(id));
    return R("SyncOnce");
  }
  err_t QueryDevicesAwaitingYes(std::vector<DeviceInfo>* devices) override {
    *devices = awaiting_yes;
    return R("QueryDevicesAwaitingYes");
  }
  err_t QueryTreeStatus(int32_t tree, TreeStatus* status) override {
    auto it = tree_status.find(tree);
    if (it == tree_status.end()) return ERR_NONEXISTENT_TREE;
    *status = it->second;
    return ERR_SUCCESS;
  }
  err_t QueryTreePairStatus(int32_t local, int32_t remote, TreePairStatus* status) override {
    // The key is ordered: an entry for {1, 2} does not answer a query for {2, 1}.
    auto it = pair_status.find({local, remote});
    if (it == pair_status.end()) return ERR_NONEXISTENT_TREE;
    *status = it->second;
    return ERR_SUCCESS;
  }
  err_t StartupDiscoverDevice(int32_t sync, int32_t* id) override {
    *id = next_discover_id++;
    // The first search, on sync 3, logs "StartupDiscoverDevice 3 -> 40". The id advances even when
    // the scripted result is an error.
    log.push_back("StartupDiscoverDevice " + S(sync) + " -> " + S(*id));
    return R("StartupDiscoverDevice");
  }
  err_t GetDiscoveredDevice(int32_t, DiscoverDeviceResult* result) override {
    // An empty queue ends the search at once, so a caller that polls until finished stops; the
    // other fields stay as the caller left them.
    if (discover_results.empty()) {
      result->finished = true;
      return ERR_SUCCESS;
    }
    *result = discover_results.front();
    // Keeping the last entry lets polling go on past the script: a, b yields a, b, b.
    if (discover_results.size() > 1) discover_results.pop_front();
    return ERR_SUCCESS;
  }
  err_t ShutdownDiscoverDevice(int32_t id) override {
    log.push_back("ShutdownDiscoverDevice " + S(id));
    return ERR_SUCCESS;
  }
  err_t ShareSync(int32_t discover, int32_t device, int32_t perm) override {
    log.push_back("ShareSync " + S(discover) + " " + S(device) + " " + S(perm));
    return R("ShareSync");
  }
  err_t DisconnectShareSyncDevice(int32_t device, int32_t sync) override {
    log.push_back("DisconnectShareSyncDevice " + S(device) + " " + S(sync));
    return R("DisconnectShareSyncDevice");
  }
  err_t SetShareSyncPerm(int32_t device, int32_t sync, int32_t perm) override {
    log.push_back("SetShareSyncPerm " + S(device) + " " + S(sync) + " " + S(perm));
    return R("SetShareSyncPerm");
  }
  err_t ListSync(int32_t, const std::string& path, std::vector<FileInfo>* files) override {
    log.push_back("ListSync " + path);
    // Cleared before the error check, so a failed listing leaves no entries from an earlier
    // folder. An unknown path is an empty folder, not an error.
    files->clear();
    if (R("ListSync")) return R("ListSync");
    auto it = listings.find(path);
    if (it != listings.end()) *files = it->second;
    return ERR_SUCCESS;
  }
  err_t StartupDownload(int32_t, const std::string& path, std::string* target, int32_t* task) override {
    // Logged before the default is filled in, so the line shows the target the caller passed; for
    // an empty one it ends in a space.
    log.push_back("StartupDownload " + path + " " + *target);
    // A target the caller chose is kept. The task id is fixed at 7, so stopping this download logs
    // "ShutdownDownload 7".
    if (target->empty()) *target = download_target;
    *task = 7;
    return R("StartupDownload");
  }
  err_t ShutdownDownload(int32_t task) override {
    log.push_back("ShutdownDownload " + S(task));
    return ERR_SUCCESS;
  }
  err_t QueryDownloadStatus(int32_t, UpDownloadStatus* status) override {
    // Runs before the state is taken, so a callback that changes download_states affects this very
    // answer.
    if (before_download_status) before_download_status();
    return Next(&download_states, status);
  }
  err_t StartupUpload(int32_t, const std::string& path, const std::string& source, int32_t* task) override {
    log.push_back("StartupUpload " + path + " " + source);
    *task = 8;
    return R("StartupUpload");
  }
  err_t ShutdownUpload(int32_t task) override {
    log.push_back("ShutdownUpload " + S(task));
    return ERR_SUCCESS;
  }
  err_t QueryUploadStatus(int32_t, UpDownloadStatus* status) override {
    return Next(&upload_states, status);
  }
  err_t QueryBackupInfo(int32_t id, BackupInfo* info) override {
    // With duplicate ids the first entry wins; *info is written only on a match.
    for (const BackupInfo& b : backups) {
      if (b.backup_id == id) {
        *info = b;
        return ERR_SUCCESS;
      }
    }
    return ERR_NONEXISTENT_SYNC;
  }
  err_t QueryBackupInfo(std::vector<BackupInfo>* infos) override {
    *infos = backups;
    return ERR_SUCCESS;
  }
  err_t CreateBackup(const char* name, const char* root, BackupInfo* info) override {
    log.push_back(std::string("CreateBackup ") + name + " " + root);
    *info = new_backup;
    return R("CreateBackup");
  }
  err_t DestroyBackup(int32_t id) override {
    log.push_back("DestroyBackup " + S(id));
    return ERR_SUCCESS;
  }
  err_t AddBackupTragetDevice(int32_t backup, int32_t device, TreeInfo* info, const char* root) override {
    // A null root is logged as "(default)", since appending a null pointer to a string is
    // undefined. Backup 2 and device 5 without a root give "AddBackupTragetDevice 2 5 (default)".
    log.push_back("AddBackupTragetDevice " + S(backup) + " " + S(device) + " " + (root ? root : "(default)"));
    *info = new_tree;
    return R("AddBackupTragetDevice");
  }
  err_t DelBackupDevice(int32_t tree) override {
    // This override would hide any other base overloads of the name; the using declaration at the
    // top of the class keeps them callable.
    log.push_back("DelBackupDevice " + S(tree));
    return ERR_SUCCESS;
  }
  err_t ListBackupTargetDevice(int32_t, std::vector<DeviceInfo>* devices) override {
    *devices = backup_targets;
    return R("ListBackupTargetDevice");
  }
  err_t SetSyncMode(int32_t local, int32_t remote, int32_t m, int32_t t) override {
    // Leaves mode and mode_time alone, so GetSyncMode keeps reporting the test's values after a
    // change.
    log.push_back("SetSyncMode " + S(local) + " " + S(remote) + " " + S(m) + " " + S(t));
    return R("SetSyncMode");
  }
  err_t GetSyncMode(int32_t, int32_t, int32_t* m, int32_t* t) override {
    *m = mode;
    *t = mode_time;
    return R("GetSyncMode");
  }
  err_t SetLocalDeviceAsCreator(int32_t sync) override {
    log.push_back("SetLocalDeviceAsCreator " + S(sync));
    return ERR_SUCCESS;
  }

 private:
  // Serves both transfer directions. An empty queue is success with *status unwritten, so the
  // caller sees its own initial values; otherwise the front is copied out before it may be popped.
  static err_t Next(std::deque<UpDownloadStatus>* states, UpDownloadStatus* status) {
    if (states->empty()) return ERR_SUCCESS;
    *status = states->front();
    if (states->size() > 1) states->pop_front();
    return ERR_SUCCESS;
  }
};

}  // namespace yt

#endif  // YT_DESKTOP_APP_PAGE_FAKE_KERNEL_H_
