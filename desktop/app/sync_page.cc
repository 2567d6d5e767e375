#include "desktop/app/sync_page.h"

#include <algorithm>
#include <cstdint>

#include <QKeyEvent>

#include "desktop/app/device_manage.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/page_common.h"
#include "desktop/app/preview.h"
#include "desktop/app/share_dialog.h"
#include "desktop/app/sync_local_dialog.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/skin/ya_menu.h"
#include "kernel/runtime/log.h"

#undef YT_SOURCE_FILE
#define YT_SOURCE_FILE "Page0.cpp"

namespace {

const char kNeverSynced[] = "本目录还未与远端进行同步";
const char kUnusable[] = "与创建者口令不一致，暂时不可用";
const char kRemoved[] = "同步文件夹被删除或取消分享";
const char kNotHere[] = "还未同步到本地";
const char kIsSyncRoot[] = "此目录已经是同步目录！";
const char kUnknown[] = "未知错误";
const UINT kSyncNowIcon = 427;
const char kEmptyHint[] = "还没有同步文件夹。点击右上角的“创建同步文件夹”，选一个文件夹开始同步。";
const char kFolderUnavailable[] = "本地目录不可用，请检查它是否被移动或删除";
const char kFolderReadOnly[] = "本地目录只读，无法同步到本机";
// The tree's database, in the data folder, refused writes (the data folder
// is full): the folder is read again once there is room.
// A transfer could not make its in-flight folder in the local folder: its
// syncs wait until something changes there or the user syncs it.
const char kCannotWrite[] = "无法写入本地目录（只读或没有权限），同步已暂停；目录有变化或点“立即同步”时再试";
// The other device cannot write into its folder (read-only, no permission,
// or its disk has no room; it does not say which): what is sent waits there.
const char kPeerCannotWrite[] = "对方设备无法写入它的目录（只读、没有权限或磁盘已满），文件在它可写后送达";
// Nothing goes between this device and another of the sync until a user
// says yes to the other: this device's user, or the other device's.
std::string WaitsForYourYes(const std::string& device) {
  return "等待你同意设备“" + device + "”，同步暂停";
}
std::string PeerWaitsForYes(const std::string& device) {
  return "设备“" + device + "”等待它的用户同意本机，同步暂停";
}
const char kIndexShort[] = "数据目录已满，本地目录的变化暂未记录；有空间后将自动重新扫描";
// Files are to be received and the folder's disk has no room for them.
const char kDiskFull[] = "本地磁盘已满，无法接收文件";
// A refresh reads the folder (the first scan, or a later one).
const char kScanning[] = "正在扫描本地目录";
// A sync reads the other device's list of files, or compares it with this
// folder's; what the last comparison found waits to be received or sent.
// The kernel counts the rows read a page (up to 10,000 rows) at a time: till
// the first page is in, and for a list with nothing new, no count is said.
const char kReadingStarted[] = "正在读取对方的文件列表";
const char kReading[] = "正在读取对方的文件列表（已读%d项）";
const char kComparing[] = "正在比较本地与对方的文件";
const char kToReceive[] = "等待接收%d个文件";
const char kUnsynced[] = "还有%d项变化等待同步";
const char kPeerSyncing[] = "对方设备正在同步本机的文件";
// Changes seen in the folder wait to be read or are read, until the sync
// that carries them reads or compares.
const char kReadingChanges[] = "正在读取本地的变化";

std::string PermissionLine(int32_t perm) {
  switch (perm) {
    case 1: return "\n只读";
    case 2: return "\n只写";
    case 3: return "\n读写";
    default: return std::string();
  }
}

}  // namespace

CPage0::CPage0(CWnd* parent) : CYaDialog(104, parent) { RegisterTemplate(); }

void CPage0::RegisterTemplate() {
  if (FindDialogTemplate(104)) return;
  RegisterDialogTemplate(DialogTemplate{104, WS_CHILD, 532, 318, "Sync Page", {}});
}

BOOL CPage0::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText("Sync Page");
  top_bar_.LoadFromResource(nullptr, 347, "PNG");
  empty_.LoadFromResource(nullptr, 379, "PNG");

  CreateTopBarButton(create_, this, "创建同步文件夹", IDC_CREATE);
  const RECT margins{3, 3, 3, 3};
  sync_all_.Create("立即同步", WS_CHILD | WS_VISIBLE, CRect(44, 4, 138, 34), this, IDC_SYNC_ALL);
  sync_all_.SetStateImages(0, 350, 350, 0, "PNG", &margins);
  sync_all_.SetIcon(291, "PNG");
  sync_all_.SetStyle(CYaButton::kPicture);
  sync_all_.SetParentDC(GetMemDC());
  sync_all_.SetNormalTextColor(RGB(15, 88, 149));
  sync_all_.SetTextColor(RGB(15, 88, 149));

  list_.CreateWnd(this, CRect(0, 38, 798, 491), IDC_LIST, WS_CHILD | WS_VISIBLE);
  list_.InsertColumn(0, "文件", 0, 330);
  list_.InsertColumn(1, "设备", 0, 128);
  list_.InsertColumn(2, "同步状态", 0, 249);
  list_.InsertColumn(3, "", 0, 29);
  list_.InsertColumn(4, "", 0, 45);
  StyleListHeader(list_);
  const RECT two{2, 2, 2, 2};
  list_.SetAltRowImage(248, "PNG", &two);
  list_.SetCreatorImage(408);
  list_.SetMenuImage(363);
  list_.SetWarningImage(364);
  list_.SetLocalImage(425);
  list_.SetRowHeight(59);
  list_.SetTextMode(0);

  UpdateSyncList(QueryAll());
  return TRUE;
}

void CPage0::DrawSkin(CDC* dc, int cx, int cy) {
  DrawPageGround(dc, cx, cy, top_bar_, empty_, list_.GetItemCount() == 0,
                 empty_hint_.empty() ? std::string(kEmptyHint) : empty_hint_);
}

void CPage0::keyPressEvent(QKeyEvent* event) {
  // The page never closes on Esc or Enter.
  if (IsClosingKey(event)) {
    event->accept();
    return;
  }
  CYaDialog::keyPressEvent(event);
}

std::vector<yt::SyncInfo> CPage0::QueryAll() {
  std::vector<yt::SyncInfo> list;
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel || kernel->QuerySyncInfo(&list) != 0) list.clear();
  return list;
}

void CPage0::Rebuild() { UpdateSyncList(QueryAll()); }

// ---------------------------------------------------------------- texts

std::string CPage0::FormatLastSync(int64_t t, time_t now) {
  if (t < 0) return std::string();
  const uint64_t diff = static_cast<uint64_t>(static_cast<int64_t>(now) - t);
  if (diff <= 59) return "同步完成于刚刚";
  if (diff <= 3599) return FormatInt("同步完成于%d分钟前", static_cast<long long>(diff / 60));
  if (diff <= 86399) return FormatInt("同步完成于%d小时前", static_cast<long long>(diff / 3600));
  if (diff <= 2591999) return FormatInt("同步完成于%d日前", static_cast<long long>(diff / 86400));
  const time_t when = static_cast<time_t>(t);
  struct tm local;
  localtime_r(&when, &local);
  return FormatInt(FormatInt("同步完成于%d月%d日", local.tm_mon + 1), local.tm_mday);
}

std::string CPage0::FormatTransferStatus(const yt::TreeStatus& s) {
  std::string text;
  // The rate and the time left only once something moves: before the first
  // bytes (a large sync still deciding) they would read zero.
  auto part = [&](const char* format, int32_t files, int64_t bytes, int64_t speed) {
    std::string t = FormatText(FormatInt(format, files), FormatSize(bytes));
    if (speed <= 0) return t;
    t += FormatText(" [%s:", FormatSpeed(static_cast<double>(speed)));
    const int64_t left_s = std::min<int64_t>(bytes / speed, UINT32_MAX);
    return t + FormatRemainingTime(static_cast<uint32_t>(left_s)) + "]";
  };
  if (s.num_file_to_upload > 0) {
    text += part("上传%d个文件,剩余%s", s.num_file_to_upload, s.num_byte_to_upload, s.speed_upload);
  }
  if (s.num_byte_to_download > 0) {
    if (!text.empty()) text += " ";
    text += part("下载%d个文件,剩余%s", s.num_file_to_download, s.num_byte_to_download,
                 s.speed_download);
  }
  if (text.empty() && s.scanning) text = kScanning;
  return text;
}

std::string CPage0::FormatProgress(const yt::TreeStatus& s) {
  const std::string moving = FormatTransferStatus(s);
  if (!moving.empty()) return moving;
  if (s.reading) return s.num_row_read > 0 ? FormatInt(kReading, s.num_row_read) : kReadingStarted;
  if (s.comparing) return kComparing;
  // From the first change seen here until its sync says what it does.
  if (s.local_changes) return kReadingChanges;
  // Done here, while the other device still reads or fetches from here.
  if (s.peer_syncing && s.num_file_to_receive == 0) return kPeerSyncing;
  if (s.done) return std::string();
  if (s.num_file_to_receive > 0) return FormatInt(kToReceive, s.num_file_to_receive);
  if (s.num_file_unsynced > 0) return FormatInt(kUnsynced, s.num_file_unsynced);
  return std::string();
}

bool CPage0::SyncListChanged(const std::vector<yt::SyncInfo>& a, const std::vector<yt::SyncInfo>& b) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    const yt::SyncInfo& x = a[i];
    const yt::SyncInfo& y = b[i];
    if (x.sync_id != y.sync_id || x.is_share_recipient != y.is_share_recipient ||
        x.sync_perm != y.sync_perm || x.creator.id != y.creator.id ||
        x.trees.size() != y.trees.size() || x.share_devices.size() != y.share_devices.size() ||
        HasLocalTree(x) != HasLocalTree(y)) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- rows

void CPage0::AppendRow(const yt::SyncInfo& sync, bool local) {
  const int row = list_.GetItemCount();
  const bool shared_in = sync.is_share_recipient;
  std::string name = sync.name;
  if (shared_in) name += PermissionLine(sync.sync_perm);
  list_.InsertRow(row, name);
  list_.SetItemImage(row, 0, shared_in ? 328 : 326, 0, "PNG");

  int devices = 0;
  std::string status, action;
  int warning = 0;
  if (local) {
    status = FormatLastSync(sync.last_sync);
    if (status.empty()) status = kNeverSynced;
    if (sync.creator.id != 0) {
      devices = static_cast<int>(sync.trees.size()) - 1;
    } else {
      for (const yt::TreeInfo& tree : sync.trees) {
        if (tree.device.is_mine && !tree.is_local) ++devices;
      }
      for (const yt::ShareDeviceInfo& share : sync.share_devices) {
        if (share.sync_perm != 4 && share.sync_perm != 5) ++devices;
      }
    }
    action = "打开";
  } else {
    devices = static_cast<int>(sync.trees.size());
    status = kNotHere;
    action = "同步";
  }
  if (sync.sync_perm == 4 || sync.sync_perm == 5) {
    status = sync.sync_perm == 4 ? kUnusable : kRemoved;
    action = "删除";
    warning = 1;
  }
  list_.AddCreatorFlag(local && sync.creator.id == 0 ? 1 : 0);
  list_.AddDeviceCount(devices);
  list_.AddWarningFlag(warning);
  list_.AddLocalFlag(local ? 1 : 0);
  list_.SetItemText(row, 1, FormatInt("%d个设备", devices));
  list_.SetDeviceImage(row, devices > 0 ? 296 : 297);
  list_.SetItemText(row, 2, status);
  list_.SetItemText(row, 3, action);
  list_.SetItemData(row, sync.sync_id);
  list_.SetRowFlag(row, local ? 1 : 0);
}

std::vector<const yt::SyncInfo*> CPage0::RowOrder(const std::vector<yt::SyncInfo>& syncs) const {
  // Rows already shown keep their order: a sync that becomes local (or stops
  // being) changes its row, never its place, so the row under the pointer
  // is still the one the user saw. New syncs come after them, those with a
  // folder here first; a fresh list thus starts with the local ones.
  std::vector<const yt::SyncInfo*> rows;
  std::vector<bool> placed(syncs.size(), false);
  for (int32_t id : order_) {
    for (size_t i = 0; i < syncs.size(); ++i) {
      if (placed[i] || syncs[i].sync_id != id) continue;
      rows.push_back(&syncs[i]);
      placed[i] = true;
      break;
    }
  }
  for (bool local : {true, false}) {
    for (size_t i = 0; i < syncs.size(); ++i) {
      if (!placed[i] && HasLocalTree(syncs[i]) == local) rows.push_back(&syncs[i]);
    }
  }
  return rows;
}

void CPage0::UpdateSyncList(const std::vector<yt::SyncInfo>& syncs) {
  // Rows are found by their sync, never by their place: the highlighted row
  // stays on its sync, and the top row at the top, when a sync above goes.
  const intptr_t hovered = list_.GetItemData(list_.hovered_row_);
  const intptr_t top = list_.GetItemData(list_.GetTopIndex());
  const std::vector<const yt::SyncInfo*> rows = RowOrder(syncs);
  list_.Clear();
  last_times_.clear();
  order_.clear();
  for (const yt::SyncInfo* sync : rows) {
    last_times_[sync->sync_id] = sync->last_sync;
    order_.push_back(sync->sync_id);
    AppendRow(*sync, HasLocalTree(*sync));
  }
  shown_ = syncs;
  list_.ShowWindow(list_.GetItemCount() > 0 ? SW_SHOW : SW_HIDE);
  list_.GetHeaderCtrl()->SetItemWidth(2, list_.GetItemCount() < 8 ? 266 : 249);
  if (hovered != -1) list_.hovered_row_ = list_.FindItemData(hovered);
  const int top_row = top != -1 ? list_.FindItemData(top) : -1;
  if (top_row > 0) list_.Scroll(CSize(0, top_row * list_.GetRowHeight()));
  problem_rows_.clear();
  ArmAgeTimer();
  ShowFolderProblems();
  YT_LOGI("update list ok");
  Invalidate();
}

void CPage0::UpdateEmptyHint() {
  // A device set up again has no folders until another device of the
  // account takes it: the empty page says whose yes it waits for.
  std::string names;
  std::vector<yt::DeviceInfo> awaiting;
  yt::IYaltorKernel* kernel = AppKernel();
  if (kernel != nullptr && kernel->QueryDevicesAwaitingYes(&awaiting) == 0) {
    for (const yt::DeviceInfo& d : awaiting) {
      if (!d.is_mine) continue;
      names += (names.empty() ? "设备“" : "、“") + d.name + "”";
    }
  }
  const char* whose = awaiting.size() > 1 ? "等待各自的用户同意本机" : "等待它的用户同意本机";
  const std::string hint =
      names.empty() ? std::string() : names + whose + "，同意后本账号的同步文件夹会出现在这里";
  if (hint == empty_hint_) return;
  empty_hint_ = hint;
  Invalidate();
}

bool CPage0::QueryLocalStatus(const yt::SyncInfo& sync, yt::TreeStatus* status, bool* known) {
  const int32_t tree = GetLocalTreeId(sync);
  yt::IYaltorKernel* kernel = AppKernel();
  *known = false;
  if (tree == -1 || !kernel || sync.sync_perm == 4 || sync.sync_perm == 5) return false;
  *known = kernel->QueryTreeStatus(tree, status) == 0;
  return true;
}

std::string CPage0::LocalFolderProblem(const yt::SyncInfo& sync, const yt::TreeStatus& status,
                                       bool known) {
  if (known && status.refresh_state == yt::ERR_OS_IO) return kFolderUnavailable;
  if (status.refresh_state == yt::ERR_SQLITE) return kIndexShort;
  if (status.refresh_state == yt::ERR_GET_TMP_DIR) return kCannotWrite;
  if (status.blocked == yt::TREE_BLOCKED_DISK_FULL) return kDiskFull;
  if (status.blocked == yt::TREE_BLOCKED_NOT_WRITABLE) return kFolderReadOnly;
  if (status.blocked == yt::TREE_BLOCKED_PEER_NOT_WRITABLE) return kPeerCannotWrite;
  if (status.blocked == yt::TREE_BLOCKED_WAITS_FOR_YOUR_YES) {
    return WaitsForYourYes(status.blocked_device_name);
  }
  if (status.blocked == yt::TREE_BLOCKED_PEER_WAITS_FOR_YES) {
    return PeerWaitsForYes(status.blocked_device_name);
  }
  // A device that receives must be able to write into its folder.
  if (sync.sync_perm != 2) {
    for (const yt::TreeInfo& t : sync.trees) {
      if (t.is_local && IsDirectory(t.root) && !Hooks().folder_writable(t.root)) {
        return kFolderReadOnly;
      }
    }
  }
  return std::string();
}

std::string CPage0::LocalFolderNote(const yt::TreeStatus& status) {
  if (status.num_folder_unreadable > 0) {
    return "有" + std::to_string(status.num_folder_unreadable) +
           "个文件夹无法读取（没有权限），其中的文件不会同步；其余文件照常同步";
  }
  if (status.num_folder_unwatched > 0) {
    return "有" + std::to_string(status.num_folder_unwatched) +
           "个文件夹无法监视，其中的变化在定时扫描或点“立即同步”时同步";
  }
  if (status.num_case_twins > 0) {
    return "有" + std::to_string(status.num_case_twins) +
           "个名称与本机已有的只差大小写，本机磁盘无法同时存放，暂未同步；改名其中一个后同步";
  }
  return std::string();
}

void CPage0::ShowFolderProblems() {
  if (list_.GetItemCount() == 0) UpdateEmptyHint();
  bool progress = false;
  for (const yt::SyncInfo& sync : shown_) {
    const int row = list_.FindItemData(sync.sync_id);
    if (row < 0 || !HasLocalTree(sync)) continue;
    // The tree's status is asked once for all that the row says.
    yt::TreeStatus status;
    bool known = false;
    std::string problem;
    if (QueryLocalStatus(sync, &status, &known)) problem = LocalFolderProblem(sync, status, known);
    // A row never says the sync is done while it is not: what still runs
    // or waits takes the place of the last sync's time.
    if (problem.empty() && known) {
      problem = FormatProgress(status);
      progress = progress || !problem.empty();
    }
    // Folders the kernel cannot read or watch, while nothing else is said:
    // the rest of the folder syncs, those folders do not.
    if (problem.empty() && known) problem = LocalFolderNote(status);
    if (!problem.empty()) {
      problem_rows_.insert(sync.sync_id);
      list_.SetItemText(row, 2, problem);
    } else if (problem_rows_.erase(sync.sync_id) != 0) {
      std::string text = FormatLastSync(last_times_[sync.sync_id]);
      list_.SetItemText(row, 2, text.empty() ? kNeverSynced : text);
    }
  }
  // The texts follow the work once a second while any row shows some.
  if (progress) {
    busy_.SetBusy(kProgressRows);
  } else {
    busy_.SetIdle(kProgressRows);
  }
  list_.Invalidate(FALSE);
}

// ---------------------------------------------------------------- events

LRESULT CPage0::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_YT_KERNEL_EVENT) {
    OnKernelEvent(wp, lp);
    return 0;
  }
  if (msg == WM_YT_SYNC_LOCAL_DONE) {
    Rebuild();
    return 0;
  }
  return CYaDialog::WindowProc(msg, wp, lp);
}

void CPage0::OnKernelEvent(WPARAM wp, LPARAM lp) {
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  const int32_t id = static_cast<int32_t>(lp);
  if (wp == kEventSyncBusy) {
    yt::SyncInfo info;
    if (kernel->QuerySyncInfo(id, &info) == ERR_NONEXISTENT_SYNC) return;
    busy_.SetBusy(id);
  } else if (wp == kEventSyncIdle) {
    yt::SyncInfo info;
    if (kernel->QuerySyncInfo(id, &info) == ERR_NONEXISTENT_SYNC) return;
    busy_.SetIdle(id);
    // The time said here is the one the age timer goes on from.
    if (last_times_.count(id)) last_times_[id] = info.last_sync;
    ArmAgeTimer();
    const int row = list_.FindItemData(id);
    std::string text = FormatLastSync(info.last_sync);
    if (text.empty()) text = kNeverSynced;
    if (row >= 0 && info.sync_perm != 4 && info.sync_perm != 5) {
      list_.SetWarningFlag(row, 0);
      list_.SetItemText(row, 2, text);
      list_.Invalidate(FALSE);
    }
    ShowFolderProblems();
  } else if (wp == kEventListChanged) {
    YT_LOGI("receive event modify");
    const std::vector<yt::SyncInfo> syncs = QueryAll();
    bool rebuild = SyncListChanged(shown_, syncs);
    for (const yt::SyncInfo& sync : syncs) {
      if (!last_times_.count(sync.sync_id)) rebuild = true;
    }
    if (rebuild) {
      YT_LOGI("begin update list");
      UpdateSyncList(syncs);
    } else {
      for (const yt::SyncInfo& sync : syncs) {
        if (last_times_[sync.sync_id] == sync.last_sync) continue;
        last_times_[sync.sync_id] = sync.last_sync;
        const int row = list_.FindItemData(sync.sync_id);
        if (row < 0 || sync.sync_perm == 4 || sync.sync_perm == 5) continue;
        std::string text = FormatLastSync(sync.last_sync);
        if (text.empty()) text = kNeverSynced;
        list_.SetWarningFlag(row, 0);
        list_.SetItemText(row, 2, text);
      }
      shown_ = syncs;
      ArmAgeTimer();
      ShowFolderProblems();
    }
    if (CWnd* dialog = FindTopWindow("设备管理")) {
      if (CWnd* page = FindChildWindow(dialog, "YaDevicePageDlg")) {
        page->PostMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
      }
    }
  }
}

void CPage0::OnTimer(UINT_PTR id) {
  if (id == kStatusTimer) OnStatusTimer();
  if (id == kAgeTimer) OnAgeTimer();
}

void CPage0::OnStatusTimer() { ShowFolderProblems(); }

void CPage0::OnAgeTimer() {
  for (const yt::SyncInfo& sync : shown_) {
    if (!HasLocalTree(sync) || sync.sync_perm == 4 || sync.sync_perm == 5) continue;
    const std::string text = FormatLastSync(last_times_[sync.sync_id]);
    const int row = list_.FindItemData(sync.sync_id);
    if (text.empty() || row < 0) continue;
    list_.SetWarningFlag(row, 0);
    list_.SetItemText(row, 2, text);
  }
  problem_rows_.clear();
  ArmAgeTimer();
  ShowFolderProblems();
}

int64_t CPage0::SecondsToNextAge(int64_t t, time_t now) {
  if (t < 0) return -1;
  const int64_t d = static_cast<int64_t>(now) - t;
  if (d < 0) return 1;
  if (d < 3600) return 60 - d % 60;
  if (d < 86400) return 3600 - d % 3600;
  if (d < 2592000) return 86400 - d % 86400;
  return -1;  // a date: it stays
}

void CPage0::ArmAgeTimer() {
  // Each row's age changes on the second it would read otherwise, not up to
  // a minute late: two devices that synced together say the same at the
  // same moment.
  const time_t now = time(nullptr);
  int64_t next = 60;
  for (const yt::SyncInfo& sync : shown_) {
    if (!HasLocalTree(sync)) continue;
    auto it = last_times_.find(sync.sync_id);
    if (it == last_times_.end()) continue;
    const int64_t s = SecondsToNextAge(it->second, now);
    if (s > 0 && s < next) next = s;
  }
  age_timer_ms_ = static_cast<UINT>(next * 1000);
  SetTimer(kAgeTimer, age_timer_ms_);
}

// ---------------------------------------------------------------- clicks

BOOL CPage0::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
  ListClick click;
  if (!ReadListClick(lp, IDC_LIST, list_, &click)) return CYaDialog::OnNotify(wp, lp, result);
  if (click.twice) {
    OnDoubleClick(click.row);
  } else {
    OnCellClick(click.row, click.col, click.point);
  }
  if (result) *result = 0;
  return TRUE;
}

void CPage0::OnCellClick(int row, int col, CPoint point) {
  if (row < 0 || row >= list_.GetItemCount()) {
    current_sync_ = -1;
    return;
  }
  current_sync_ = static_cast<int32_t>(list_.GetItemData(row));
  CRect cell;
  GetListCellRect(&list_, row, col < 0 ? 0 : col, LVIR_BOUNDS, &cell);
  switch (col) {
    case 1:
      if (point.x < cell.left + 90) RunDialog(ID_DEVICES, current_sync_);
      break;
    case 3: {
      if (list_.GetWarningFlag(row)) {
        DestroySync(current_sync_);
        break;
      }
      yt::SyncInfo sync;
      if (FindSyncInfo(current_sync_, &sync) && HasLocalTree(sync)) {
        OpenFolder(sync);
      } else {
        auto dialog = std::make_unique<CSyncLocal>(current_sync_, this, this);
        Hooks().run_modal(dialog.get());
      }
      break;
    }
    case 4:
      if (!list_.GetWarningFlag(row)) ShowRowMenu(row, cell);
      break;
    default:
      break;
  }
}

void CPage0::OnDoubleClick(int row) {
  if (row < 0 || row >= list_.GetItemCount()) return;
  const int32_t id = static_cast<int32_t>(list_.GetItemData(row));
  yt::SyncInfo sync;
  if (FindSyncInfo(id, &sync) && HasLocalTree(sync)) {
    OpenFolder(sync);
  } else {
    RunDialog(ID_PREVIEW, id);
  }
}

bool CPage0::IsWaitingInvitation(int32_t sync_id) {
  yt::IYaltorKernel* kernel = AppKernel();
  std::vector<yt::InvitationInfo> invitations;
  if (!kernel || kernel->QueryInvitations(&invitations) != yt::ERR_SUCCESS) return false;
  for (const yt::InvitationInfo& i : invitations) {
    if (i.sync_id == sync_id) return true;
  }
  return false;
}

void CPage0::ShowRowMenu(int /*row*/, const CRect& cell) {
  yt::IYaltorKernel* kernel = AppKernel();
  yt::SyncInfo sync;
  // A sync the kernel no longer knows gets no menu.
  if (!kernel || kernel->QuerySyncInfo(current_sync_, &sync) != 0) return;
  CYaMenu menu;
  menu.CreatePopupMenu();
  const bool local = HasLocalTree(sync);
  if (sync.creator.id == 0) {
    menu.AppendItem(ID_SYNC_NOW, "立即同步", kSyncNowIcon, 0, MF_STRING);
    menu.AppendItem(ID_SHARE, "共享", 399, 0, MF_STRING);
    menu.AppendItem(ID_DEVICES, "设备管理", 409, 0, MF_STRING);
    menu.AppendItem(ID_DELETE, "删除", 358, 0, MF_STRING);
  } else if (!sync.is_share_recipient) {
    if (local) {
      menu.AppendItem(ID_SYNC_NOW, "立即同步", kSyncNowIcon, 0, MF_STRING);
      menu.AppendItem(ID_DEVICES, "设备列表", 409, 0, MF_STRING);
      menu.AppendItem(ID_DISCONNECT, "断开", 398, 0, MF_STRING);
    } else {
      menu.AppendItem(ID_PREVIEW, "预览", 428, 0, MF_STRING);
      menu.AppendItem(ID_DEVICES, "设备列表", 409, 0, MF_STRING);
    }
  } else {
    if (local) {
      menu.AppendItem(ID_SYNC_NOW, "立即同步", kSyncNowIcon, 0, MF_STRING);
    } else {
      menu.AppendItem(ID_PREVIEW, "预览", 428, 0, MF_STRING);
    }
    // An invitation still waiting is refused on its own, and its sharer is
    // told; any other share is left.
    if (!local && IsWaitingInvitation(sync.sync_id)) {
      menu.AppendItem(ID_REFUSE, "拒绝邀请", 398, 0, MF_STRING);
    } else {
      menu.AppendItem(ID_DELETE, "断开", 398, 0, MF_STRING);
    }
  }
  CRect screen = cell;
  list_.ClientToScreen(&screen);
  Hooks().track_menu(menu, screen.left + 14, screen.top + screen.Height() / 2 + 5, this);
}

BOOL CPage0::OnCommand(WPARAM wp, LPARAM lp) {
  const UINT id = LOWORD(wp);
  yt::IYaltorKernel* kernel = AppKernel();
  switch (id) {
    case IDC_CREATE:
      OnCreateSync();
      return TRUE;
    case IDC_SYNC_ALL:
      OnSyncAll();
      return TRUE;
    case ID_SYNC_NOW:
      if (current_sync_ != -1 && kernel) kernel->SyncOnce(current_sync_);
      return TRUE;
    case ID_SHARE:
    case ID_DEVICES:
    case ID_PREVIEW:
      if (current_sync_ != -1) RunDialog(id, current_sync_);
      return TRUE;
    case ID_DISCONNECT: {
      if (current_sync_ == -1) return TRUE;
      // The question names the sync: rows can move between the click and
      // the answer, and the answer is about this one.
      yt::SyncInfo sync;
      const bool found = FindSyncInfo(current_sync_, &sync);
      const std::string text = "确定要断开本机与“" + (found ? sync.name : std::string()) + "”的同步吗?";
      if (ShowBox(text, this, kBoxYesNo) == kAnswerYes) {
        const int32_t tree = found ? GetLocalTreeId(sync) : -1;
        if (kernel) kernel->DestroyTree(tree);
      }
      current_sync_ = -1;
      SetFocus();
      return TRUE;
    }
    case ID_REFUSE: {
      if (current_sync_ == -1) return TRUE;
      yt::SyncInfo sync;
      const bool found = FindSyncInfo(current_sync_, &sync);
      const std::string text = "拒绝“" + (found ? sync.name : std::string()) +
                               "”的共享邀请吗？拒绝后共享者会得知。";
      if (kernel && ShowBox(text, this, kBoxYesNo) == kAnswerYes) {
        // One taken up or gone meanwhile is no failure.
        const yt::err_t r = kernel->RefuseInvitations(current_sync_);
        if (r != yt::ERR_SUCCESS && r != yt::ERR_NONEXISTENT_SYNC) {
          ShowBox("无法拒绝这个邀请，请稍后再试。", this);
        }
      }
      current_sync_ = -1;
      SetFocus();
      return TRUE;
    }
    case ID_DELETE: {
      if (current_sync_ == -1) return TRUE;
      yt::SyncInfo sync;
      const bool mine = kernel && kernel->QuerySyncInfo(current_sync_, &sync) == 0 &&
                        sync.creator.id == 0;
      const std::string text =
          mine ? "删除“" + sync.name + "”后所有该同步目录的副本（包括分享）都将失效。确定要删除吗？"
               : "断开与“" + sync.name + "”的连接后，将无法与原同步目录进行同步，确定要断开连接吗？";
      if (ShowBox(text, this, kBoxYesNo) == kAnswerYes) DestroySync(current_sync_);
      current_sync_ = -1;
      SetFocus();
      return TRUE;
    }
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

void CPage0::RunDialog(UINT command, int32_t sync_id) {
  std::unique_ptr<CDialog> dialog;
  if (command == ID_SHARE) dialog = std::make_unique<CAddDevice>(sync_id, this);
  if (command == ID_DEVICES) dialog = std::make_unique<CDeviceManage>(sync_id, this);
  if (command == ID_PREVIEW) dialog = std::make_unique<CPreView>(sync_id, this);
  if (dialog) Hooks().run_modal(dialog.get());
}

void CPage0::DestroySync(int32_t id) {
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  const err_t r = kernel->DestroySync(id);
  if (r == ERR_NONEXISTENT_SYNC) {
    ShowBox("同步关系不存在", this);
  } else if (r != 0) {
    ShowBox(kUnknown, this);
  }
}

void CPage0::OpenFolder(const yt::SyncInfo& sync) {
  std::vector<std::string> roots;
  for (const yt::TreeInfo& tree : sync.trees) {
    if (tree.is_local) roots.push_back(tree.root);
  }
  if (roots.size() == 1) OpenLocalFolder(roots[0]);
}

// ---------------------------------------------------------------- buttons

void CPage0::OnCreateSync() {
  std::string path;
  if (!Hooks().pick_folder(this, &path) || path.empty()) return;
  if (!IsDirectory(path)) return;
  const err_t refused = CheckNewSyncFolder(path);
  if (refused != 0) {
    ShowBox(refused == ERR_EXISTING_TREE ? kIsSyncRoot : RefusedFolderText(refused, path), this);
    return;
  }
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  const std::string name = FolderDisplayName(path);
  yt::SyncInfo sync;
  err_t r = kernel->CreateSync(name.c_str(), &sync);
  if (r != 0) {
    ShowBox(r == ERR_EXISTING_SYNC ? "此同步名称已存在！" : kUnknown, this);
    return;
  }
  yt::TreeInfo tree;
  r = kernel->CreateTree(sync.sync_id, path.c_str(), &tree);
  if (r != 0) {
    ShowBox(r == ERR_NONEXISTENT_DIRECTORY       ? "目录不存在！"
            : r == ERR_EXISTING_TREE             ? kIsSyncRoot
            : !RefusedFolderText(r).empty()      ? RefusedFolderText(r, path)
                                                 : kUnknown,
            this);
    return;
  }
  kernel->AddFavorite(tree.tree_id, "/");
}

void CPage0::OnSyncAll() {
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  for (const yt::SyncInfo& sync : QueryAll()) {
    if (sync.trees.size() <= 1 && sync.share_devices.empty()) continue;
    if (HasLocalTree(sync)) kernel->SyncOnce(sync.sync_id);
  }
}
