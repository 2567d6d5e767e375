#include "kernel/facade/kernel.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "kernel/database/config_content.h"
#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/discover/discover_device.h"
#include "kernel/discover/discover_server.h"
#include "kernel/domain/sync.h"
#include "kernel/domain/tree.h"
#include "kernel/status/event_notifier.h"
#include "kernel/facade/kernel_util.h"
#include "kernel/status/full_trees.h"
#include "kernel/status/sync_list.h"
#include "kernel/status/tree_status.h"
#include "kernel/status/unwritable_trees.h"
#include "kernel/monitor/monitor.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/rows/account_rows.h"
#include "kernel/rows/device_keys.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/query_cache.h"
#include "kernel/rows/row_hooks.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/device_key.h"
#include "kernel/runtime/text_check.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/log.h"
#include "kernel/message/freshness.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/message/peer_requests.h"
#include "kernel/message/proof.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_fs_kind.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/sync_agent/sync_retry.h"
#include "kernel/sync/placed_files.h"
#include "kernel/sync/tree_disk.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/sync/usn.h"
#include "kernel/report/report_data_server.h"
#include "kernel/report/ui_event_server.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/updown/download.h"
#include "kernel/updown/upload.h"
#include "kernel/database/tree_provider.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/worker/kernel_row_hooks.h"
#include "kernel/worker/refresh_handler.h"
#include "kernel/worker/router.h"
#include "kernel/post/senders.h"
#include "kernel/worker/tree_change_observer.h"
#include "kernel/worker/worker.h"

namespace yt {

namespace {

const char kExitPublisherEndpoint[] = "inproc://exit";
constexpr int kHeapArenas = 2;

bool TakesUnsignedFreshness(const std::string& uuid) {
  return IsValidUuid(uuid) && GetPinnedKey(uuid).empty();
}

// Whether the file system of the data folder has no room left: a write the
// start-up could not make then does not stop it (the trees' indexes are
// marked short by the writes they are refused, and read again once there
// is room).
bool DataFolderIsFull(const std::string& home) {
  int64_t free_bytes = 0;
  if (OsFolderFreeBytes(home, &free_bytes) != 0 || free_bytes > 0) return false;
  YT_LOGE("The data folder %s is full", home.c_str());
  return true;
}

// What a start-up step that failed answers: that the data folder's disk is
// full when it has no room to speak of (the databases can be neither made
// nor written there), so that the user is told what to do; else ret.
constexpr int64_t kDataDiskShortBytes = 1 << 20;
err_t StartFailure(const std::string& home, err_t ret) {
  if (ret == ERR_SUCCESS || ret == ERR_DATA_DISK_FULL) return ret;
  int64_t free_bytes = 0;
  if (OsFolderFreeBytes(home, &free_bytes) != 0 || free_bytes >= kDataDiskShortBytes) return ret;
  YT_LOGE("The disk of the data folder %s is full (%s): the kernel starts once there is room",
          home.c_str(), ErrorString(ret));
  return ERR_DATA_DISK_FULL;
}

// The query cache's records come from the sync objects (a backup's device
// marked while the user has not taken its key); its two calls go to the
// desktop through the event relay.
class KernelQueryCacheSource : public IQueryCacheSource {
 public:
  void LoadSyncInfos(std::vector<SyncInfo>* out) override {
    // Whose yes each device of a sync waits for, as its device list says.
    const std::set<std::string> unconfirmed = WaitingOrRefusedUuids();
    const std::set<std::string> awaiting = YesAwaitedByUuids();
    std::map<int32_t, std::string> uuids;  // device id -> uuid
    auto mark = [&](DeviceInfo* d) {
      if (d->id <= 0) return;
      auto it = uuids.find(d->id);
      if (it == uuids.end()) {
        std::unique_ptr<Device> row = Device::GetById(d->id);
        it = uuids.emplace(d->id, row != nullptr ? row->uuid : std::string()).first;
      }
      d->is_unconfirmed = unconfirmed.count(it->second) > 0;
      d->awaits_its_users_yes = awaiting.count(it->second) > 0;
    };
    std::vector<std::unique_ptr<Sync>> syncs;
    Sync::ListNonBackup(&syncs);
    for (const std::unique_ptr<Sync>& s : syncs) {
      SyncInfo info;
      if (!s->ToSyncInfo(&info)) continue;
      if (!unconfirmed.empty() || !awaiting.empty()) {
        mark(&info.creator);
        for (TreeInfo& t : info.trees) mark(&t.device);
        for (ShareDeviceInfo& d : info.share_devices) mark(&d.device);
      }
      out->push_back(std::move(info));
    }
  }
  void LoadBackupInfos(std::vector<BackupInfo>* out) override {
    std::set<int32_t> unconfirmed;
    for (const std::string& uuid : WaitingOrRefusedUuids()) {
      std::unique_ptr<Device> d = GetDeviceByUuid(uuid);
      if (d != nullptr && d->id > 0) unconfirmed.insert(d->id);
    }
    std::vector<std::unique_ptr<Backup>> backups;
    Backup::ListAll(&backups);
    for (const std::unique_ptr<Backup>& b : backups) {
      BackupInfo info;
      if (!b->ToBackupInfo(&info)) continue;
      info.src_tree.device.is_unconfirmed = unconfirmed.count(info.src_tree.device.id) > 0;
      for (TreeInfo& t : info.target_trees) {
        t.device.is_unconfirmed = unconfirmed.count(t.device.id) > 0;
      }
      out->push_back(std::move(info));
    }
  }
  void NotifySyncModify() override { EventNotifier::NotifySyncModify(); }
  void NotifyBackupModify() override { EventNotifier::NotifyBackupModify(); }
};

KernelQueryCacheSource* QueryCacheSource() {
  static KernelQueryCacheSource* source = new KernelQueryCacheSource();
  return source;
}

// Creates the home folder (and its parents) private to this user.
void MakeHomeDir(const std::string& dir) {
  if (!OsDirExists(dir)) {
    if (OsCreateDirectory(dir, false) != 0) {
      YT_LOGE("Create home_dir(%s) fail : %s", dir.c_str(), OsGetLastErr());
      return;
    }
  }
  chmod(dir.c_str(), 0700);
}

// False when the home folder holds a device key that cannot be read or used
// (a link, a damaged file): the kernel does not start then, rather than run
// without the key its devices know it by, or make a new one over it.
bool DeviceKeyUsable(const std::string& home) {
  if (DeviceKey::Ready() || !DeviceKey::Unreadable()) return true;
  YT_LOGE("The device key file in %s cannot be read: the kernel does not start. Put the "
          "device.key of this device back, or move it away to take a new key",
          home.c_str());
  return false;
}

// Free ports tried for the data listener before a start gives up.
constexpr int kDataPortTries = 5;

// Takes a free port for data, kept in the store for the next start.
err_t MoveDataPort() {
  const int free_port = OsGetRandomTcpPort();
  if (free_port < 0) {
    YT_LOGE("OsGetRandomTcpPort() fail : %s", OsGetLastErr());
    return ERR_OS_SOCKET;
  }
  if (free_port == Config::GetDataPort()) return ERR_SUCCESS;
  const err_t ret = SaveDataPort(free_port);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("SaveDataPort() fail.");
    return ret;
  }
  YT_LOGW("Data port %d taken: data is listened for on %d", Config::GetDataPort(), free_port);
  Config::SetDataPort(free_port);
  return ERR_SUCCESS;
}

// The desktop hears of changes seen in a folder at once, as of a sync that
// starts, and that they are over once none is left: the folder's row says
// what is under way from the first change, not only once the changes are
// read. Each start is ended by one finish of the same sync, whichever way
// the monitor's two threads call.
void OnFolderChanges(const std::string& root, bool under_way) {
  static std::mutex* mu = new std::mutex();
  static auto* started = new std::map<std::string, std::pair<int32_t, int32_t>>();  // sync, count
  std::lock_guard<std::mutex> hold(*mu);
  auto it = started->find(root);
  if (!under_way) {
    if (it == started->end()) return;
    EventNotifier::NotifySyncFinish(it->second.first);
    if (--it->second.second == 0) started->erase(it);
    return;
  }
  if (it == started->end()) {
    const char* cols[] = {"sync_id"};
    Selection sel("%s = ? AND %s = %d AND %s = %d", "root", "device_id", 0, "status", TREE_NORMAL);
    sel.BindString(root);
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(TreeUri(), cols, 1, &sel, nullptr);
    if (!c->MoveToNext()) return;
    it = started->emplace(root, std::make_pair(c->GetInt(0), 0)).first;
  }
  ++it->second.second;
  EventNotifier::NotifySyncStart(it->second.first);
}

}  // namespace

YaltorKernel* YaltorKernel::GetInstance() {
  static YaltorKernel* kernel = new YaltorKernel();
  return kernel;
}

IYaltorKernel* GetYaltorKernel(const char* name) {
  if (name == nullptr || strcmp(name, "actual") != 0) return nullptr;
  return YaltorKernel::GetInstance();
}

YaltorKernel::YaltorKernel()
    : device_info_callback_(this, &YaltorKernel::DeviceInfoTick),
      device_info_timer_(kDeviceInfoTimerMs, &device_info_callback_),
      refresh_callback_(this, &YaltorKernel::RefreshTick),
      refresh_timer_(kRefreshTimerMs, &refresh_callback_),
      sync_callback_(this, &YaltorKernel::SyncTick),
      sync_timer_(kSyncTimerMs, &sync_callback_),
      device_ip_check_callback_(this, &YaltorKernel::DeviceIpCheckTick),
      device_ip_check_timer_(kDeviceIpCheckTimerMs, &device_ip_check_callback_),
      background_callback_(this, &YaltorKernel::BackgroundTick),
      background_timer_(kBackgroundTimerMs, &background_callback_) {}

YaltorKernel::~YaltorKernel() {}

bool YaltorKernel::Started(const char* name) {
  if (started_.load()) return true;
  YT_LOGE("You can not call %s before call startup", name);
  return false;
}

void YaltorKernel::SetClockForTest(std::function<int64_t()> now_s) {
  std::lock_guard<std::mutex> hold(clock_mutex_);
  clock_ = std::move(now_s);
}

int64_t YaltorKernel::NowS() {
  std::lock_guard<std::mutex> hold(clock_mutex_);
  return clock_ ? clock_() : OsTimeInS();
}

bool YaltorKernel::IsTimerArmedForTest(int which) const {
  switch (which) {
    case 0: return device_info_timer_.IsArmed();
    case 1: return refresh_timer_.IsArmed();
    case 2: return sync_timer_.IsArmed();
    case 3: return device_ip_check_timer_.IsArmed();
    default: return background_timer_.IsArmed();
  }
}

std::function<void(int32_t port)> YaltorKernel::after_data_port_check_for_test;

err_t YaltorKernel::InitContentOnce() {
  if (content_ready_) return ERR_SUCCESS;
  err_t ret = InitContentFramework(Config::GetDatabaseDir());
  if (ret == ERR_SUCCESS) content_ready_ = true;
  return ret;
}

err_t YaltorKernel::Initialize(const char* app_data, const char* username, const char* passwd,
                               const char* backup_root) {
  OsRwLockWriteGuard hold(&lock_);
  if (started_.load()) {
    YT_LOGE("You can not call Initialize after call startup");
    return ERR_GENERAL;
  }
  std::string home;
  if (!CheckAbsolutePath(app_data, &home)) {
    YT_LOGE("Invalid path of app_data(%s)", app_data != nullptr ? app_data : "");
    return ERR_INVALID_PATH;
  }
  std::string backup;
  if (backup_root != nullptr && !CheckAbsolutePath(backup_root, &backup)) {
    YT_LOGE("Invalid path of backup_root(%s)", backup_root);
    return ERR_INVALID_PATH;
  }
  Config::SetHomeDir(home);
  MakeHomeDir(home);
  if (!DeviceKeyUsable(home)) return ERR_PRIVATE_KEY;
  if (!OsDirExists(home)) {
    YT_LOGE("AppData(%s) does not exist", home.c_str());
    return ERR_NONEXISTENT_DIRECTORY;
  }
  err_t ret = InitContentOnce();
  if (ret != ERR_SUCCESS) {
    YT_LOGE("InitContentFramework fail : %s", ErrorString(ret));
    return StartFailure(home, ret);
  }
  if (backup_root != nullptr) {
    // A root not made yet is made when another device first backs up here.
    if (OsExists(backup) && !OsDirExists(backup)) {
      YT_LOGE("BackupRoot(%s) is not a folder", backup.c_str());
      return ERR_NONEXISTENT_DIRECTORY;
    }
    ret = SaveBackupRoot(backup);
    if (ret != ERR_SUCCESS) {
      YT_LOGE("SaveBackupRoot fail : %s", ErrorString(ret));
      return StartFailure(home, ret);
    }
  }
  ret = ClearDatabase();
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Clear Database : %s", ErrorString(ret));
    return StartFailure(home, ret);
  }
  // The clear empties the Config table too: write the backup root's row
  // again so the next start-up finds it (the local device row already
  // holds its folder).
  if (backup_root != nullptr && !WriteConfigRow("backup_root", backup)) {
    YT_LOGE("SaveBackupRoot fail : %s", ErrorString(ERR_CONTENT));
    return StartFailure(home, ERR_CONTENT);
  }
  ret = SaveAccount(username != nullptr ? username : "", passwd != nullptr ? passwd : "");
  if (ret != ERR_SUCCESS) {
    YT_LOGE("SaveAccount fail.");
    return StartFailure(home, ret);
  }
  return ERR_SUCCESS;
}

err_t YaltorKernel::Startup(const char* app_data, int32_t discover_port,
                            IEventListener* listener, const char* tree_root_prefix) {
  OsRwLockWriteGuard hold(&lock_);
  YT_LOGI("Start Startup");
  if (started_.load()) {
    // Everything already runs: a second start-up starts nothing.
    YT_LOGW("Startup refused: the kernel is already started");
    return ERR_SUCCESS;
  }
  EventNotifier::SetListener(listener);
  err_t ret = StartupIntern(app_data, discover_port, tree_root_prefix);
  if (ret != ERR_SUCCESS) {
    ShutdownIntern();
    return ret;
  }
  started_ = true;
  YT_LOGI("End Startup");
  return ERR_SUCCESS;
}

err_t YaltorKernel::StartupIntern(const char* app_data, int32_t discover_port,
                                  const char* tree_root_prefix) {
  // Peers' connections, databases and folder watches all take descriptors:
  // the whole allowance the system grants, not the customary first share.
  OsRaiseDescriptorLimit();
  // Two heap arenas serve all the kernel's threads (each thread keeps its
  // own cache of small blocks in front of them): with one arena per busy
  // thread, each held on to the peak its thread once reached.
  OsLimitHeapArenas(kHeapArenas);
  InitZmqContext();
  if (GetZmqContext() == nullptr) return ERR_ZMQ;
  if (router_ != nullptr) return ERR_SUCCESS;
  std::string home;
  if (!CheckAbsolutePath(app_data, &home)) {
    YT_LOGE("Invalid path of app_data(%s)", app_data != nullptr ? app_data : "");
    return ERR_INVALID_PATH;
  }
  Config::SetHomeDir(home);
  MakeHomeDir(home);
  if (!DeviceKeyUsable(home)) return ERR_PRIVATE_KEY;
  {
    std::lock_guard<std::mutex> sleep_hold(sleep_mutex_);
    sleep_cut_ = false;
  }
  background_ = false;
  err_t ret = InitContentOnce();
  if (ret != ERR_SUCCESS) {
    YT_LOGE("InitContentFramework fail : %s", ErrorString(ret));
    return StartFailure(home, ret);
  }
  SetRowHooks(KernelRowHooks::GetInstance());
  // A new run: whatever was signed for the last one counts no more.
  StartFreshRun();
  ResetProofCounters();
  // A device of which no key is pinned here is believed where it is
  // reached; without a key of its own its answers show its run and clock
  // unsigned, and only so can a request to it be signed fresh.
  SetUnsignedFreshnessTaken(&TakesUnsignedFreshness);
  ResetDeviceStatusOnStartup();
  ret = ReadConfigFromContent();
  if (ret == ERR_READ_CONFIG) {
    // No local device stored yet: a first start, which the caller answers
    // by initialising the store; not a fault. The discover port is one for
    // the whole computer: held (another user's copy runs), the start after
    // the set-up would fail on it, so it is said before the user sets up.
    const int32_t port = discover_port != -1 ? discover_port : Config::GetDiscoverPort();
    const err_t held = CheckPort(port, false);
    if (held != ERR_SUCCESS) return held;
    YT_LOGI("No configuration stored yet");
    return ret;
  }
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Read config from content fail : %s", ErrorString(ret));
    return StartFailure(home, ret);
  }
  if (tree_root_prefix != nullptr && Config::GetTreeRootPrefix() != tree_root_prefix) {
    ret = UpdateTreeRoot(tree_root_prefix);
    if (ret != ERR_SUCCESS) return ret;
    ret = SaveTreeRootPrefix(tree_root_prefix);
    if (ret != ERR_SUCCESS) {
      YT_LOGE("SaveTreeRootPrefix fail : %s", ErrorString(ret));
      return ret;
    }
  }
  ret = InitUsnFromContent();
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Get Max Usn from content fail : %s", ErrorString(ret));
    return ret;
  }
  if (discover_port != -1) {
    ret = CheckPort(discover_port, false);
    if (ret != ERR_SUCCESS) return ret;
    ret = SaveDiscoverPort(discover_port);
    if (ret != ERR_SUCCESS && DataFolderIsFull(home)) {
      // The port is used all the same; it is saved at a later start.
      YT_LOGW("SaveDiscoverPort fail: the data folder is full");
    } else if (ret != ERR_SUCCESS) {
      YT_LOGE("SaveDiscoverPort fail.");
      return ret;
    }
    Config::SetDiscoverPort(discover_port);
  }
  int32_t data_port = Config::GetDataPort();
  if (CheckPort(data_port, true) != ERR_SUCCESS) {
    ret = MoveDataPort();
    if (ret != ERR_SUCCESS) return ret;
  }
  if (after_data_port_check_for_test) after_data_port_check_for_test(Config::GetDataPort());
  if (exit_publisher_ == nullptr) {
    exit_publisher_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    exit_publisher_->Bind(kExitPublisherEndpoint);
  }
  InstallTreeChangeObserver(GetTransferServer());
  // A tree database that refused writes (a full disk) and takes them again:
  // its tree is read again, which writes the rows it is short of.
  SetTreeWritableAgainHook([](const std::string& uuid) {
    TreeRow row;
    if (GetZmqContext() != nullptr && GetTreeRowByUuid(uuid, &row) && row.IsLocal() &&
        row.IsNormal()) {
      IssueRefresh(row.id);
    }
  });
  // A local folder that took no write is looked at until it takes writes
  // again; then its syncs go on at once, without waiting for a change in it.
  UnwritableTrees::SetLookHooks(
      [](int32_t tree_id) {
        TreeRow row;
        return GetTreeRowById(tree_id, &row) && OsFolderWritable(row.root);
      },
      [](int32_t tree_id) {
        TreeRow row;
        if (GetZmqContext() != nullptr && GetTreeRowById(tree_id, &row) && row.IsLocal()) {
          YT_LOGI("Tree(%d) takes writes again: its syncs go on", tree_id);
          IssueSyncOfLocalTree(row.sync_id, tree_id);
        }
      });
  // The other devices hear at once that a folder here takes no writes (it
  // refuses them, or its disk has no room for what comes), or takes them
  // again: their rows say so.
  auto tell_others = [] {
    if (GetZmqContext() != nullptr) IssuePushDeviceInfoToAll();
  };
  UnwritableTrees::SetChangeHook(tell_others);
  FullTrees::SetChangeHook(tell_others);
  // Another device's folder takes writes again (it had no room, or refused
  // them): what waits here to be sent to it goes now.
  UnwritableTrees::SetRemoteAgainHook([](const std::string& uuid) {
    TreeRow row;
    if (GetZmqContext() != nullptr && GetTreeRowByUuid(uuid, &row) && !row.IsLocal() &&
        row.IsNormal()) {
      YT_LOGI("Tree(%s) takes writes again: what waits for it goes", uuid.c_str());
      IssueSyncOfSync(row.sync_id, false);
    }
  });
  AbortInit();
  QueryCache::GetInstance()->SetSource(QueryCacheSource());
  ret = QueryCache::GetInstance()->Startup();
  if (ret != ERR_SUCCESS) {
    YT_LOGE("QueryCache::Startup fail: %s", ErrorString(ret));
    return ret;
  }
  // The download cache outlives the process on disk: the download service
  // rebuilds its list from the cache folder.
  if (!GetDownload()->Initialize()) {
    YT_LOGE("Init Download fail");
    return ERR_GENERAL;
  }
  router_.reset(new Router());
  ret = router_->Startup();
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Startup Router fail : %s", ErrorString(ret));
    return ret;
  }
  Monitor::GetInstance()->SetRefreshIssuer(GetMonitorRefreshIssuer());
  Monitor::GetInstance()->SetChangesHook(OnFolderChanges);
  ret = Monitor::GetInstance()->Startup();
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Startup MonitorListener fail : %s", ErrorString(ret));
    return ret;
  }
  SetDiscoverCalls(GetDiscoverServer());
  ApplyDiscoverEnvironment();
  ret = GetDiscoverServer()->Initialize(Config::GetRoutePort());
  if (ret != ERR_SUCCESS) return ret;
  RemoveLeftInFlightData();
  GetTransferServer()->Initialize(Config::GetDataPort(), GetKernelTreeAgent(), 0);
  GetTaskMonitorEventBase()->Startup();
  LibEventBase* base = GetLibEventBase();
  base->RegisterVirtualServer(GetTransferServer());
  base->RegisterVirtualServer(GetReportDataServer());
  base->RegisterVirtualServer(GetUiEventServer());
  base->RegisterVirtualServer(GetDiscoverServer());
  base->Startup();
  // The data port was free when checked above, but another program may have
  // taken it before the listener was made: it moves to a free port then, as
  // a port taken before the start does. A kernel that cannot listen for
  // data at all does not start.
  for (int tries = 0; !GetTransferServer()->Listening(); ++tries) {
    if (tries == kDataPortTries) {
      YT_LOGE("No data port could be listened on");
      return ERR_ADDRESS_IN_USE;
    }
    ret = MoveDataPort();
    if (ret != ERR_SUCCESS) return ret;
    GetTransferServer()->SetPort(Config::GetDataPort());
  }
  for (int32_t i = 0; i < Config::GetRefreshWorkerNum(); ++i) {
    refresh_workers_.emplace_back(new RefreshWorker());
    refresh_workers_.back()->Startup();
  }
  for (int32_t i = 0; i < Config::GetSyncWorkerNum(); ++i) {
    sync_workers_.emplace_back(NewKernelSyncWorker());
    sync_workers_.back()->Startup();
  }
  for (int32_t i = 0; i < Config::GetOuterWorkerNum(); ++i) {
    outer_workers_.emplace_back(NewKernelOuterWorker());
    outer_workers_.back()->Startup();
  }
  for (int32_t i = 0; i < Config::GetInnerWorkerNum(); ++i) {
    inner_workers_.emplace_back(NewKernelInnerWorker());
    inner_workers_.back()->Startup();
  }
  ret = InitAllTreesModules();
  if (ret != ERR_SUCCESS) {
    YT_LOGE("InitAllTreesModules fail: %s", ErrorString(ret));
    return ret;
  }
  DeviceInfoTick();
  if (device_info_timer_.Initialize() != 0) {
    YT_LOGE("Initialize device_info_timer fail : %s", OsGetLastErr());
    return ERR_OS_TIMER;
  }
  RefreshTick();
  if (refresh_timer_.Initialize() != 0) {
    YT_LOGE("Initialize refresh_timer fail : %s", OsGetLastErr());
    return ERR_OS_TIMER;
  }
  SyncTick();
  if (sync_timer_.Initialize() != 0) {
    YT_LOGE("Initialize sync_timer fail : %s", OsGetLastErr());
    return ERR_OS_TIMER;
  }
  if (device_ip_check_timer_.Initialize() != 0) {
    YT_LOGE("Initialize device_ip_check_timer fail : %s", OsGetLastErr());
    return ERR_OS_TIMER;
  }
  return ERR_SUCCESS;
}

void YaltorKernel::Shutdown() {
  OsRwLockWriteGuard hold(&lock_);
  if (!started_.load()) {
    YT_LOGE("You can not call Shutdown before call startup");
    return;
  }
  ShutdownIntern();
}

void YaltorKernel::ShutdownIntern() {
  if (exit_publisher_ != nullptr) {
    ZmqMsg empty;
    empty.SendTo(exit_publisher_.get(), 0);
  }
  SetAborted();
  WakeBackgroundSleep();
  // Runs outside the trees end first, while the loop can still cancel
  // their transfers.
  GetDownload()->CleanUp();
  GetUpload()->CleanUp();
  sync_timer_.CleanUp();
  refresh_timer_.CleanUp();
  device_info_timer_.CleanUp();
  device_ip_check_timer_.CleanUp();
  background_timer_.CleanUp();
  SyncRetry::GetInstance()->Cancel();
  UnwritableTrees::SetLookHooks(nullptr, nullptr);
  UnwritableTrees::SetChangeHook(nullptr);
  UnwritableTrees::SetRemoteAgainHook(nullptr);
  FullTrees::SetChangeHook(nullptr);
  GetLibEventBase()->Shutdown();
  GetTaskMonitorEventBase()->Shutdown();
  for (std::vector<std::unique_ptr<Worker>>* kind :
       {&inner_workers_, &outer_workers_, &sync_workers_, &refresh_workers_}) {
    for (std::unique_ptr<Worker>& w : *kind) w->Shutdown();
    kind->clear();
  }
  LibEventBase* base = GetLibEventBase();
  base->UnregisterVirtualServer(GetTransferServer());
  base->UnregisterVirtualServer(GetUiEventServer());
  base->UnregisterVirtualServer(GetReportDataServer());
  base->UnregisterVirtualServer(GetDiscoverServer());
  GetTransferServer()->CleanUp();
  GetDiscoverServer()->CleanUp();
  SetDiscoverCalls(nullptr);
  QueryCache::GetInstance()->Shutdown();
  Monitor::GetInstance()->Shutdown();
  if (router_ != nullptr) {
    router_->Shutdown();
    router_.reset();
  }
  exit_publisher_.reset();
  if (content_ready_) {
    AnnounceExit();
  }
  // The live sets follow the Tree table only while the kernel runs.
  AbortUninit();
  ClearTreeFileObservers();
  SyncList::ClearCache();
  if (content_ready_) {
    CleanUpContentFramework();
    content_ready_ = false;
  }
  SetRowHooks(nullptr);
  EventNotifier::SetListener(nullptr);
  GetDiscoverDeviceHandler()->ShutdownAll();
  CleanUpZmqContext();
  background_ = false;
  started_ = false;
}

void YaltorKernel::AnnounceExit() {
  ZmqContext* context = GetZmqContext();
  if (context == nullptr || Config::GetDeviceUuid().empty()) return;
  const char* const cols[] = {"id", "route_port", "uuid"};
  std::unique_ptr<ICursor2> devices =
      GetContentResolver()->Query(DeviceUri(), cols, 3, "status = 1 AND is_mine = 1 AND id != 0");
  AnnounceExitRequest request;
  request.body().set_device_uuid(Config::GetDeviceUuid());
  while (devices->MoveToNext()) {
    int32_t id = devices->GetInt(0);
    int32_t port = devices->GetInt(1);
    const std::string uuid = devices->GetString(2) != nullptr ? devices->GetString(2) : "";
    const char* const ip_cols[] = {"ip"};
    std::unique_ptr<ICursor2> ips =
        GetContentResolver()->Query(DeviceIPUri(), ip_cols, 1, "device_id = %d", id);
    while (ips->MoveToNext()) {
      const char* ip = ips->GetString(0);
      if (ip == nullptr) continue;
      ZmqSocket socket(context, ZmqSocket::REQ, 1000);
      if (socket.Connect(TcpEndpoint(ip, port)) != ERR_SUCCESS) continue;
      std::string sent_proof;
      request.SendRequestTo(&socket, false, uuid, &sent_proof);
    }
  }
}

// Before the data port opens and any sync runs: what an earlier run was
// receiving when it ended abruptly is in-flight data no transfer will finish.
// Until its first refresh has found the root usable, no tree is synced or
// written to: the root may be gone, or an empty mount point.
void YaltorKernel::RemoveLeftInFlightData() {
  const char* const cols[] = {"id", "root", "uuid"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(TreeUri(), cols, 3, "device_id = 0 AND status = 1");
  std::vector<std::pair<std::string, std::string>> roots;
  while (c->MoveToNext()) {
    SetTreeRootGone(c->GetInt(0), true);
    const char* r = c->GetString(1);
    const char* uuid = c->GetString(2);
    if (r != nullptr && r[0] != '\0' && uuid != nullptr) roots.emplace_back(r, uuid);
  }
  c.reset();
  for (const auto& root : roots) {
    PutBackLeftCaseChanges(root.first);
    RemoveLeftInFlightFolders(root.first, TreeFileUri(root.second));
  }
}

err_t YaltorKernel::UpdateTreeRoot(const std::string& new_prefix) {
  std::string old_prefix = Config::GetTreeRootPrefix();
  // Without a stored prefix nothing says which part of a root to replace.
  if (old_prefix.empty()) return ERR_SUCCESS;
  const char* const cols[] = {"id", "root"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(TreeUri(), cols, 2, "device_id = 0 AND status = 1");
  OperationList batch;
  while (c->MoveToNext()) {
    const char* r = c->GetString(1);
    std::string root = r != nullptr ? r : "";
    std::string moved;
    if (root == old_prefix) {
      moved = new_prefix;
    } else if (root.size() > old_prefix.size() &&
               root.compare(0, old_prefix.size(), old_prefix) == 0 &&
               (root[old_prefix.size()] == '/' || old_prefix.back() == '/')) {
      moved = new_prefix + root.substr(old_prefix.size());
    } else {
      continue;
    }
    UpdateOperation* op = batch.NewUpdateOperation(TreeUri(), "id = %d", c->GetInt(0));
    op->GetContentValues()->PutStdString("root", moved, true);
  }
  c.reset();
  if (batch.GetCount() == 0) return ERR_SUCCESS;
  int32_t expected = batch.GetCount();
  if (GetContentResolver()->ApplyBatch(kMainAuthority, &batch) != expected) {
    YT_LOGE("UpdateTreeRoot fail");
    return ERR_CONTENT;
  }
  return ERR_SUCCESS;
}

// Timers.

void YaltorKernel::DeviceInfoTick() {
  int64_t now = NowS();
  int64_t last = device_info_last_run_.load();
  if (last != -1 && now >= last && now < last + kDeviceInfoGuardS) return;
  device_info_last_run_ = now;
  ZmqContext* context = GetZmqContext();
  if (context == nullptr) return;
  ZmqSocket push(context, ZmqSocket::PUSH, 0);
  if (push.Connect(kInnerPullFronter) != ERR_SUCCESS) {
    YT_LOGE("Connect to (%s) fail.", kInnerPullFronter);
    return;
  }
  IssueDeviceInfoRequest info;
  info.SendTo(&push);
  IssuePushDeviceInfoRequest push_info;
  push_info.SendTo(&push);
}

void YaltorKernel::RefreshTick() { IssueRefreshAll(); }

void YaltorKernel::SyncTick() {
  int64_t now = NowS();
  int64_t last = sync_last_run_.load();
  if (last != -1 && now >= last && now < last + kSyncGuardS) return;
  sync_last_run_ = now;
  const char* const cols[] = {"id"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(SyncUri(), cols, 1, "status = 1");
  std::vector<int32_t> ids;
  while (c->MoveToNext()) ids.push_back(c->GetInt(0));
  c.reset();
  for (int32_t id : ids) IssueSyncOfSync(id, false);
}

err_t YaltorKernel::IssueSyncOfSync(int32_t sync_id, bool manual) {
  if (manual) {
    // The user's sync reads its local trees first.
    if (GetZmqContext() != nullptr) IssueUserSyncOfSync(sync_id);
    return ERR_SUCCESS;
  }
  const char* const cols[] = {"id", "device_id", "is_enabled"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      TreeUri(), cols, 3, "sync_id = %d AND status = 1", sync_id);
  std::vector<int32_t> locals;
  std::vector<int32_t> all;
  while (c->MoveToNext()) {
    int32_t id = c->GetInt(0);
    if (c->GetInt(1) == 0) {
      if (c->GetInt(2) == 0) continue;
      locals.push_back(id);
    }
    all.push_back(id);
  }
  c.reset();
  if (locals.empty() || GetZmqContext() == nullptr) return ERR_SUCCESS;
  ZmqSocket push(GetZmqContext(), ZmqSocket::PUSH, 0);
  push.Connect(kSyncFronter);
  SyncRequest request;
  request.body().set_is_manual(false);
  for (int32_t local : locals) {
    request.body().set_local_tree_id(local);
    for (int32_t other : all) {
      if (other == local) continue;
      request.body().set_remote_tree_id(other);
      request.SendTo(&push);
    }
  }
  return ERR_SUCCESS;
}

void YaltorKernel::DeviceIpCheckTick() {
  int64_t t = NowS() - kDeviceIpSilenceS;
  GetContentResolver()->Delete(DeviceIPUri(),
                               " earliest_no_response_time != -1 AND earliest_no_response_time "
                               "< %lld",
                               static_cast<long long>(t));
  const char* const cols[] = {"id"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(DeviceUri(), cols, 1, "status = 1 AND id != 0");
  std::vector<int32_t> ids;
  while (c->MoveToNext()) ids.push_back(c->GetInt(0));
  c.reset();
  for (int32_t id : ids) SetDeviceOfflineIfNoIp(id);
  PlacedFiles::Get()->DropOlderThan(OsMonotonicMs() - PlacedFiles::kKeepMs);
  // A large sync leaves its databases' write-ahead logs as long as it made
  // them until something commits again: they go into the files here.
  GetContentResolver()->CheckpointAll();
  // Trees on file systems that may change without an event are read again.
  IssueRefreshOfTreesMissingEvents();
  IssueRefreshOfShortTrees();
  SyncTreesThatHaveRoomAgain();
  // Work outside any sync's busy period (finds served to peers and their
  // answers stored) leaves free heap too: it goes back to the system here,
  // with the pages the databases cached for the last sync.
  GetContentResolver()->ReleaseMemoryAll();
  OsReleaseFreeMemory();
}

void YaltorKernel::SyncTreesThatHaveRoomAgain() {
  std::lock_guard<std::mutex> hold(room_mutex_);
  const std::vector<int32_t> full = FullTrees::All();
  for (auto it = room_unknown_.begin(); it != room_unknown_.end();) {
    if (std::find(full.begin(), full.end(), it->first) == full.end()) {
      it = room_unknown_.erase(it);
    } else {
      ++it;
    }
  }
  for (int32_t id : full) {
    TreeRow row;
    if (!GetTreeRowById(id, &row) || !row.IsLocal() || !row.IsNormal()) {
      FullTrees::Clear(id);
      continue;
    }
    int64_t free_bytes = 0;
    if (OsFolderFreeBytes(row.root, &free_bytes) == 0) {
      // Room for a file that waits, not merely a byte: a sync started for
      // less would only have its data refused again.
      const int64_t smallest = TreeManager::GetInstance()->SmallestToReceive(id);
      const int64_t need = (smallest >= 0 ? smallest : kRoomUnknownNeed) + kRoomSlack;
      if (free_bytes < need) continue;
      YT_LOGI("Tree(%d) folder's disk has room again: its sync runs again", id);
    } else if (errno == ENOTSUP) {
      RoomUnknown& r = room_unknown_[id];
      if (--r.left > 0) continue;
      r.wait = std::min(r.wait * 2, kRoomUnknownMaxTicks);
      r.left = r.wait;
      YT_LOGI("Tree(%d) folder's file system tells nothing of its room: its sync is tried again",
              id);
    } else {
      continue;
    }
    FullTrees::Clear(id);
    IssueSyncOfSync(row.sync_id, false);
  }
}

void YaltorKernel::WakeBackgroundSleep() {
  std::lock_guard<std::mutex> hold(sleep_mutex_);
  sleep_cut_ = true;
  sleep_cv_.notify_all();
}

void YaltorKernel::BackgroundTick() {
  YT_LOGE("Start BackgroundOnTimer");
  err_t ret = IssueRouteStartup();
  if (ret != ERR_SUCCESS) {
    YT_LOGW("IssueRouteStartup fail : %s", ErrorString(ret));
  } else {
    IssueDiscoverSetForeground();
    DeviceInfoTick();
    SyncTick();
    // Stay reachable a while so syncs, answers and transfers can run; the
    // foreground and shutdown end the wait at once.
    std::unique_lock<std::mutex> hold(sleep_mutex_);
    sleep_cv_.wait_for(hold, std::chrono::milliseconds(background_awake_ms_.load()),
                       [this] { return sleep_cut_ || IsAborted(); });
    hold.unlock();
    YT_LOGE("End BackgroundOnTimer");
  }
  if (background_.load() && !IsAborted()) {
    IssueDiscoverSetBackground();
    IssueRouteShutdown();
  }
}

err_t YaltorKernel::SetBackground() {
  OsRwLockReadGuard hold(&lock_);
  if (!Started("SetBackground")) return ERR_NOT_STARTUP;
  YT_LOGI("Start SetBackground");
  {
    std::lock_guard<std::mutex> sleep_hold(sleep_mutex_);
    sleep_cut_ = false;
  }
  background_ = true;
  IssueRouteShutdown();
  IssueDiscoverSetBackground();
  device_info_timer_.CleanUp();
  sync_timer_.CleanUp();
  device_ip_check_timer_.CleanUp();
  background_timer_.Initialize();
  YT_LOGI("End SetBackground");
  return ERR_SUCCESS;
}

err_t YaltorKernel::SetForeground() {
  OsRwLockReadGuard hold(&lock_);
  if (!Started("SetBackground")) return ERR_NOT_STARTUP;
  YT_LOGI("Start SetForeground");
  background_ = false;
  WakeBackgroundSleep();
  background_timer_.CleanUp();
  IssueRouteStartup();
  IssueDiscoverSetForeground();
  DeviceInfoTick();
  // Arming an armed timer re-arms it: repeated calls never double the ticks.
  device_info_timer_.Initialize();
  SyncTick();
  sync_timer_.Initialize();
  device_ip_check_timer_.Initialize();
  YT_LOGI("End SetForeground");
  return ERR_SUCCESS;
}

}  // namespace yt
