/*
 * Shows the folders and files of one sync in a browser window and moves single files to and from
 * it, with a small progress window during a transfer. The path bar holds the current folder, which
 * FolderPath() reads back; ListFolder and RefreshFolder ask the kernel for its contents and keep
 * last_listing_ in step with the rows. Downloads and uploads share one course: a kernel task is
 * started, WaitForTransfer runs the progress window modally, and a timer calls PollTransfer
 * meanwhile. The finishing flag tells a completed transfer from one that was closed early or
 * failed. After an upload the folder is polled for a while until the new file is listed.
 */
#include "desktop/app/preview.h"

#include <ctime>

#include <QTimer>

#include "desktop/app/event_listener.h"
#include "desktop/app/page_common.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/skin/ya_menu.h"
#include "kernel/runtime/log.h"

#undef YT_SOURCE_FILE
#define YT_SOURCE_FILE "PreView.cpp"

namespace {
// Both periods are shared by all browser windows and read when a timer is set, so a change leaves
// a running timer as it was.
int g_poll_ms = 1000;
int g_refresh_ms = 5000;

// Only writes to the log; the callers decide what the user sees. ListFolder empties the list,
// RefreshFolder keeps the old rows.
void LogListFailure(err_t r) {
  if (r == ERR_NONEXISTENT_SYNC) {
    YT_LOGE("UI_ERROR_SYNC_NOENT");
  } else if (r == 18) {
    YT_LOGE("UI_ERROR_TIMEOUT");
  } else if (r == 29) {
    YT_LOGE("UI_ERROR_CONTENT");
  } else {
    YT_LOGE("UI_UNKONWN");
  }
}

// Order counts: the same files in another order are a different listing. A change of is_cached
// alone also counts, so a file that has become cached gets its new mark.
bool SameListing(const std::vector<yt::FileInfo>& a, const std::vector<yt::FileInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // A changed modification time alone does not redraw the list.
    if (a[i].type != b[i].type || a[i].length != b[i].length || a[i].name != b[i].name ||
        a[i].is_cached != b[i].is_cached) {
      return false;
    }
  }
  return true;
}
}  // namespace

// ---------------------------------------------------------------- progress

CPreviewWait::CPreviewWait(CWnd* parent) : CYaDialog(kTemplate, parent) { RegisterTemplate(); }

// Runs for each window made, so a template that is already registered is left alone. It holds no
// controls; OnInitDialog creates them.
void CPreviewWait::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_POPUP, 183, 92, "请稍候", {}});
}

BOOL CPreviewWait::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText("请稍候");
  resize(275, 138);
  if (!made_) {
    picture_.LoadFromResource(nullptr, 422, "PNG");
    made_ = true;
  }
  CreateCloseButton(close_, this, 275, 421, 213, 214, 421);
  // Created with text_, because WaitForTransfer calls SetText before the window exists.
  label_.Create(text_, WS_CHILD | WS_VISIBLE, CRect(25, 45, 250, 65), this, 1141);
  label_.SetParentDC(GetMemDC());
  percent_label_.Create(FormatInt("%d%%", percent_), WS_CHILD | WS_VISIBLE, CRect(228, 65, 270, 85),
                        this, 1142);
  percent_label_.SetParentDC(GetMemDC());
  return TRUE;
}

void CPreviewWait::SetText(const std::string& text) {
  text_ = text;
  // Before OnInitDialog the label has no parent, so the text is just stored for later.
  if (label_.GetParent() == this) label_.SetWindowText(text);
}

void CPreviewWait::SetPercent(int percent) {
  percent_ = percent;
  std::string t = FormatInt("%d%%", percent);
  const size_t at = t.find("%%");
  // Gives a single sign whether or not FormatInt has already reduced the doubled one: "45%%"
  // becomes "45%", and "45%" stays.
  if (at != std::string::npos) t.replace(at, 2, "%");
  if (percent_label_.GetParent() == this) percent_label_.SetWindowText(t);
  // DrawSkin paints the bar from percent_, so a new label text alone would leave the bar behind.
  Invalidate();
}

void CPreviewWait::DrawSkin(CDC* dc, int cx, int cy) {
  dc->FillSolidRect(0, 0, cx, cy, 0xFFFFFF);
  if (!picture_.IsNull()) picture_.Draw(dc, 124, 20);
  DrawBorder(dc, cx, cy, RGB(20, 138, 240));
  // The progress bar: 197 by 12 at (25, 70).
  dc->DrawFrame(CRect(25, 70, 222, 82), 1, RGB(200, 200, 200));
  // The inside of the frame is 195 wide, so 40 percent gives 195 * 40 / 100 = 78 pixels.
  // Multiplying first keeps the integer division from giving 0, and the clamp keeps the bar inside
  // its frame.
  dc->FillSolidRect(26, 71, 195 * std::max(0, std::min(percent_, 100)) / 100, 10, RGB(20, 138, 240));
}

// ---------------------------------------------------------------- browser

CPreView::CPreView(int32_t sync_id, CWnd* parent)
    : CYaDialog(kTemplate, parent), sync_id_(sync_id) {
  RegisterTemplate();
}

void CPreView::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_POPUP, 453, 312, "浏览文件", {}});
}

void CPreView::SetPollPeriod(int ms) { g_poll_ms = ms; }

// OnInitDialog sets the refresh timer, so this has to be called before the window is created to
// have an effect on it.
void CPreView::SetRefreshPeriod(int ms) { g_refresh_ms = ms; }

BOOL CPreView::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText("浏览文件");
  resize(680, 480);
  title_bar_.LoadFromResource(nullptr, 356, "PNG");
  title_icon_.LoadFromResource(nullptr, 410, "PNG");
  CreateCloseButton(close_, this, 680);

  levels_.CreateWnd(this, CRect(0, 0, 150, 25), IDC_LEVELS, WS_CHILD);
  levels_.ShowWindow(SW_HIDE);
  const RECT two{2, 2, 2, 2};
  levels_.SetHoverImage(247, "PNG", &two);
  levels_.SetStyle(1);
  levels_.SetParentDC(GetMemDC());
  levels_.SetItemHeightEx(25);

  list_.CreateWnd(this, CRect(1, 80, 679, 435), IDC_FILES, WS_CHILD | WS_VISIBLE);
  list_.InsertColumn(0, "文件名称", 0, 346);
  list_.InsertColumn(1, "大小", 0, 70);
  list_.InsertColumn(2, "最后修改时间", 0, 188);
  list_.InsertColumn(3, "", 0, 29);
  list_.InsertColumn(4, "", 0, 45);
  StyleListHeader(list_);
  list_.SetRowHeight(30);
  list_.SetTextMode(1);
  list_.SetCreatorImage(425);
  list_.SetMenuImage(363);

  count_.Create("", WS_CHILD | WS_VISIBLE, CRect(25, 452, 200, 470), this, IDC_COUNT);
  count_.SetParentDC(GetMemDC());

  yt::IYaltorKernel* kernel = AppKernel();
  yt::SyncInfo sync;
  // Without a kernel, or when the query fails, known is false and the upload button stays hidden.
  const bool known = kernel && kernel->QuerySyncInfo(sync_id_, &sync) == 0;
  path_.Create("", WS_CHILD | WS_VISIBLE, CRect(70, 41, 570, 71), this, IDC_PATH);
  path_.SetIcon(415, "PNG");
  path_.SetPathImages(417, 416, "PNG");
  path_.SetStyle(CYaButton::kPath);
  path_.SetFrameColor(RGB(235, 235, 235));
  path_.SetParentDC(GetMemDC());
  // The sync's name is the root item of the path. A count of 1 therefore means the root folder,
  // and the code for the up button tests for fewer than 2.
  path_.PushPathItem(sync.name);
  // The list and the count label must exist by now, since FillList writes to both.
  ListFolder("/");
  upload_allowed_ = known && sync.sync_perm == 3;

  up_.Create("", WS_CHILD | WS_VISIBLE, CRect(20, 42, 44, 66), this, IDC_UP);
  up_.SetIcon(412, "PNG");
  up_.SetDisabledIcon(411, "PNG");
  up_.SetStyle(CYaButton::kPicture);
  up_.SetParentDC(GetMemDC());
  up_.Enable(FALSE);
  upload_.Create("上传", WS_CHILD | (upload_allowed_ ? DWORD(WS_VISIBLE) : DWORD(0)), CRect(590, 42, 665, 66),
                 this, IDC_UPLOAD);
  upload_.ShowWindow(upload_allowed_ ? SW_SHOW : SW_HIDE);
  upload_.SetIcon(414, "PNG");
  upload_.SetHotIcon(413, "PNG");
  upload_.SetStyle(CYaButton::kPicture);
  upload_.SetParentDC(GetMemDC());
  upload_.SetNormalTextColor(RGB(51, 147, 208));
  upload_.SetTextColor(RGB(32, 102, 144));

  SetTimer(kRefreshTimer, static_cast<UINT>(g_refresh_ms));
  return TRUE;
}

void CPreView::DrawSkin(CDC* dc, int cx, int cy) {
  DrawDialogFrame(dc, cx, cy, title_bar_, title_icon_, CRect(0, 0, 36, 33), "在线浏览");
  dc->DrawLine(1, cy - 36, cx - 2, cy - 36, 1, RGB(243, 243, 243));
}

// Turns milliseconds since the epoch into local time: 1700000000000 gives "2023-11-14 22:13" in
// UTC. The division truncates toward zero, so the result is empty from -1000 downwards.
std::string CPreView::FormatTime(int64_t mtime_ms) {
  const int64_t seconds = mtime_ms / 1000;
  if (seconds < 0) return std::string();
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (!localtime_r(&t, &local)) return std::string();
  char buf[64];
  snprintf(buf, sizeof(buf), "%d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min);
  return buf;
}

// Turns the path bar's text into the form the kernel is asked with: "\a\b\" becomes "/a/b", and an
// empty text or a lone "\" becomes "/".
std::string CPreView::FolderPath() {
  std::string p = path_.GetPathText();
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p.empty() ? std::string("/") : p;
}

std::string CPreView::FileRelativePath(const std::string& name) {
  const std::string folder = FolderPath();
  // The root is dropped before joining so that no double slash arises: "x" gives "/x" in the root
  // and "/a/x" in "/a".
  return (folder == "/" ? std::string() : folder) + "/" + name;
}

// Used when the user moves to another folder. On failure the list is emptied, so that rows of the
// previous folder do not stand under the new path.
void CPreView::ListFolder(const std::string& path) {
  std::vector<yt::FileInfo> files;
  yt::IYaltorKernel* kernel = AppKernel();
  const err_t r = kernel ? kernel->ListSync(sync_id_, path, &files) : err_t(ERR_NONEXISTENT_SYNC);
  if (r != 0) {
    LogListFailure(r);
    files.clear();
  }
  FillList(files);
  // Must follow each fill: RefreshFolder compares against this copy and ListingHas searches it.
  last_listing_ = files;
}

void CPreView::FillList(const std::vector<yt::FileInfo>& files) {
  list_.Clear();
  auto add = [&](const yt::FileInfo& f, bool folder) {
    const int row = list_.GetItemCount();
    list_.InsertRow(row, f.name);
    list_.SetItemImage(row, 0, folder ? 419 : 418, 0, "PNG");
    list_.AddCreatorFlag(f.is_cached ? 1 : 0);
    list_.SetItemText(row, 1, folder ? std::string("-") : FormatSize(f.length));
    list_.AddWarningFlag(0);
    list_.SetItemText(row, 2, FormatTime(f.mtime));
    list_.SetItemText(row, 3, "打开");
    list_.SetRowFlag(row, 1);
    // StartDownload reads this back: 1 marks a file whose contents were cached when it was listed.
    list_.SetItemData(row, folder ? 0 : (f.is_cached ? 1 : 0));
  };
  for (const yt::FileInfo& f : files) {
    if (f.type != 0) add(f, true);
  }
  // Taken between the two passes, this is the border between the kinds: with 2 folders and 3 files
  // it is 2, and the files are rows 2 to 4. Opening, the row menu and downloading depend on it.
  folder_rows_ = list_.GetItemCount();
  for (const yt::FileInfo& f : files) {
    if (f.type != 1) add(f, false);
  }
  const int n = list_.GetItemCount();
  // The columns add up to 678 pixels, the list's full width. From the eleventh row of 30 pixels
  // the rows and the header outgrow the list's height of 355, and this column gives up 17 pixels
  // at the right.
  list_.GetHeaderCtrl()->SetItemWidth(2, n <= 10 ? 188 : 171);
  count_.SetWindowText(FormatInt("%d项", n));
  list_.Invalidate();
}

// Runs from the timer and after transfers. Unlike ListFolder it keeps the rows when the kernel
// fails, and it does not rebuild the list when nothing shown has changed.
void CPreView::RefreshFolder() {
  if (path_.GetPathItemCount() == 0) return;
  std::vector<yt::FileInfo> files;
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  const err_t r = kernel->ListSync(sync_id_, FolderPath(), &files);
  if (r != 0) {
    LogListFailure(r);
    return;
  }
  if (SameListing(files, last_listing_)) return;
  FillList(files);
  last_listing_ = files;
}

void CPreView::EnterFolder(int row) {
  const std::string name = list_.GetItemText(row, 0);
  // Must come before the push, as it joins the name to the current folder: for "a" in the root it
  // gives "/a", after the push it would give "/a/a".
  const std::string path = FileRelativePath(name);
  path_.PushPathItem(name);
  ListFolder(path);
  up_.Enable(TRUE);
}

void CPreView::OnUp() {
  if (path_.GetPathItemCount() < 2) return;
  path_.PopPathItems(1);
  // The item has already been popped, so FolderPath() now names the parent.
  ListFolder(FolderPath());
  if (path_.GetPathItemCount() < 2) up_.Enable(FALSE);
}

void CPreView::OnPathBar() {
  // A click on the collapsed part of the bar opens the box of levels. Otherwise path_ is taken to
  // hold the chosen folder already, and that folder is listed.
  if (path_.IsPathClicked()) {
    ShowLevels();
    return;
  }
  HideLevels();
  ListFolder(FolderPath());
  up_.Enable(path_.GetPathItemCount() >= 2);
}

// Fills the box with one row for each part of the clicked path: "a\b" gives two rows and a height
// of 50. Empty parts are skipped and not counted in n, so the height fits the rows.
void CPreView::ShowLevels() {
  levels_.ResetContent();
  const std::string hidden = path_.GetClickedPath();
  size_t start = 0;
  int n = 0;
  while (start < hidden.size()) {
    size_t end = hidden.find('\\', start);
    if (end == std::string::npos) end = hidden.size();
    const std::string level = hidden.substr(start, end - start);
    if (!level.empty()) {
      levels_.AddString(level);
      levels_.AddItemImage(415, "PNG");
      ++n;
    }
    start = end + 1;
  }
  CRect bar;
  path_.GetWindowRect(&bar);
  // GetWindowRect gives screen coordinates, but the box is a child of this dialog and is placed in
  // the dialog's own.
  ScreenToClient(&bar);
  levels_.MoveWindow(bar.left + path_.GetPathClickOffset(), bar.bottom, 150, 25 * n);
  levels_.ShowWindow(SW_SHOW);
  levels_.raise();
}

void CPreView::HideLevels() {
  if (levels_.IsWindowVisible()) levels_.ShowWindow(SW_HIDE);
  path_.ClearPathClick();
}

void CPreView::OnLevelChosen(int index) {
  if (index < 0 || index >= levels_.GetCount()) return;
  // Row i keeps i + 2 items, the root and the levels down to the chosen one: with 5 items, row 1
  // pops 2 and leaves 3.
  path_.PopPathItems(path_.GetPathItemCount() - index - 2);
  HideLevels();
  ListFolder(FolderPath());
  up_.Enable(path_.GetPathItemCount() >= 2);
}

void CPreView::OnLButtonDown(UINT flags, CPoint point) {
  if (levels_.IsWindowVisible()) HideLevels();
  CYaDialog::OnLButtonDown(flags, point);
}

LRESULT CPreView::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_YT_LIST_CLICK) {
    OnLevelChosen(static_cast<int>(wp));
    return 0;
  }
  if (msg == WM_LBUTTONDOWN && levels_.IsWindowVisible()) HideLevels();
  return CYaDialog::WindowProc(msg, wp, lp);
}

BOOL CPreView::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
  ListClick click;
  // Notifications that are not clicks in the file list go on to the base class.
  if (!ReadListClick(lp, IDC_FILES, list_, &click)) return CYaDialog::OnNotify(wp, lp, result);
  if (levels_.IsWindowVisible()) HideLevels();
  if (click.twice) {
    OnDoubleClick(click.row);
  } else {
    OnCellClick(click.row, click.col);
  }
  if (result) *result = 0;
  return TRUE;
}

void CPreView::OnCellClick(int row, int col) {
  if (row < 0 || row >= list_.GetItemCount()) return;
  const std::string name = list_.GetItemText(row, 0);
  if (name.empty()) return;
  if (col == 3) {
    OpenRow(row);
  } else if (col == 4 && row >= folder_rows_) {
    // The menu's command carries no row, so the row has to be stored before the menu opens;
    // OnDownloadTo reads it.
    clicked_row_ = row;
    CRect cell;
    GetListCellRect(&list_, row, 4, LVIR_BOUNDS, &cell);
    list_.ClientToScreen(&cell);
    CYaMenu menu;
    menu.CreatePopupMenu();
    menu.AppendItem(ID_DOWNLOAD, "下载", 423, 0, MF_STRING);
    Hooks().track_menu(menu, cell.left + 14, cell.top + cell.Height() / 2, this);
  }
}

void CPreView::OnDoubleClick(int row) { OpenRow(row); }

void CPreView::OpenRow(int row) {
  if (row < 0 || row >= list_.GetItemCount()) return;
  const std::string name = list_.GetItemText(row, 0);
  if (name.empty()) return;
  if (row < folder_rows_) {
    EnterFolder(row);
  } else {
    open_after_download_ = true;
    clicked_row_ = row;
    // The empty target marks a download meant for opening, which lets StartDownload use a cached
    // copy at once.
    StartDownload(name, std::string());
  }
}

void CPreView::OnDownloadTo() {
  // Checked again because the refresh timer may have refilled the list since the row was stored.
  if (clicked_row_ < folder_rows_ || clicked_row_ >= list_.GetItemCount()) return;
  std::string folder;
  if (!Hooks().pick_folder(this, &folder) || folder.empty()) return;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string name = list_.GetItemText(clicked_row_, 0);
  open_after_download_ = false;
  StartDownload(name, (folder == "/" ? std::string() : folder) + "/" + name);
}

void CPreView::StartDownload(const std::string& name, const std::string& target_in) {
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  std::string target = target_in;
  int32_t task = -1;
  // The target is passed by address, and file_path_ takes whatever it holds after the call, which
  // matters when target_in is empty.
  if (kernel->StartupDownload(sync_id_, FileRelativePath(name), &target, &task) != 0) {
    ShowBox("发生未知错误", this);
    return;
  }
  download_task_ = task;
  file_path_ = target;
  // The mark dates from the last listing, so the file is also looked for on disk; if it is gone,
  // the normal wait follows.
  if (target_in.empty() && clicked_row_ >= 0 && clicked_row_ < list_.GetItemCount() &&
      list_.GetItemData(clicked_row_) == 1 && IsRegularFile(file_path_)) {
    // The cache already holds this version: open it without waiting.
    StopTransfer(kDownload);
    OpenFetchedFile(file_path_, this);
    RefreshFolder();
    return;
  }
  if (WaitForTransfer(kDownload, "正在努力下载中....")) FinishDownload();
}

int CPreView::ProgressOf(const yt::UpDownloadStatus& s) const {
  // Avoids a division by zero for an empty file or an unknown size. With 10 bytes in all and 4
  // left the result is 60.
  if (s.total_bytes <= 0) return 0;
  return static_cast<int>((s.total_bytes - s.bytes_left) * 100 / s.total_bytes);
}

// Hands out pointers to the members, so that the shared transfer code changes the task and flag of
// the right direction.
CPreView::Transfer CPreView::TransferOf(Direction direction) {
  if (direction == kDownload) {
    return {&download_task_, &download_finishing_, kDownloadTimer};
  }
  return {&upload_task_, &upload_finishing_, kUploadTimer};
}

// Safe to repeat: the task becomes -1 once it is shut down, so the call WaitForTransfer makes
// after a failure does nothing more.
void CPreView::StopTransfer(Direction direction) {
  const Transfer t = TransferOf(direction);
  yt::IYaltorKernel* kernel = AppKernel();
  if (*t.task == -1 || !kernel) return;
  if (direction == kDownload) {
    kernel->ShutdownDownload(*t.task);
  } else {
    kernel->ShutdownUpload(*t.task);
  }
  *t.task = -1;
}

bool CPreView::WaitForTransfer(Direction direction, const std::string& text) {
  const Transfer t = TransferOf(direction);
  *t.finishing = false;
  // Set before run_modal, which does not return until the progress window closes; the ticks that
  // drive PollTransfer arrive during that call.
  SetTimer(t.timer, static_cast<UINT>(g_poll_ms));
  wait_ = std::make_unique<CPreviewWait>(this);
  wait_->SetText(text);
  Hooks().run_modal(wait_.get());
  KillTimer(t.timer);
  // Also true when the user closes the window during the short pause after the end, so a finished
  // transfer still counts as done.
  if (*t.finishing) return true;
  // Closed before the end: the transfer is cancelled.
  StopTransfer(direction);
  return false;
}

void CPreView::PollTransfer(Direction direction) {
  const Transfer t = TransferOf(direction);
  yt::IYaltorKernel* kernel = AppKernel();
  // Ignores a tick that arrives without a progress window or a task, or after the transfer has
  // finished.
  if (!kernel || !wait_ || *t.task == -1 || *t.finishing) return;
  yt::UpDownloadStatus status;
  const int r = direction == kDownload ? kernel->QueryDownloadStatus(*t.task, &status)
                                       : kernel->QueryUploadStatus(*t.task, &status);
  if (r != 0) status.status = 1;
  switch (status.status) {
    case yt::UP_DOWNLOAD_DONE: {
      wait_->SetPercent(100);
      KillTimer(t.timer);
      StopTransfer(direction);
      // Done here so that the execute bits are gone before FinishDownload may open the file.
      if (direction == kDownload) DropExecuteBits(file_path_);
      // Let the full bar show for a moment, without blocking the window.
      *t.finishing = true;
      bool* finishing = t.finishing;
      // If the window was closed by hand during the pause, FinishDownload or FinishUpload has
      // cleared the flag and nothing is posted. With wait_ as the context object, Qt drops the
      // call once that window is destroyed.
      QTimer::singleShot(500, wait_.get(), [this, finishing]() {
        if (*finishing) wait_->PostMessage(WM_CLOSE);
      });
      break;
    }
    case yt::UP_DOWNLOAD_IN_PROGRESS:
      wait_->SetPercent(ProgressOf(status));
      break;
    case yt::UP_DOWNLOAD_FAILED:
      // The timer is stopped before the message box opens, so no tick polls behind it. The
      // finishing flag stays false, so WaitForTransfer returns false and neither finishing method
      // runs.
      KillTimer(t.timer);
      StopTransfer(direction);
      wait_->PostMessage(WM_CLOSE);
      if (direction == kDownload) {
        ShowBox("下载失败！", this);
      } else {
        ShowBox(status.error == 70 ? "文件已存在" : "上传失败！", this);
      }
      break;
    default:
      break;
  }
}

void CPreView::OnDownloadTimer() { PollTransfer(kDownload); }

void CPreView::OnUploadTimer() { PollTransfer(kUpload); }

void CPreView::FinishDownload() {
  download_finishing_ = false;
  if (open_after_download_) OpenFetchedFile(file_path_, this);
  // Brings in the cached mark the file may have gained by the download.
  RefreshFolder();
}

bool CPreView::ListingHas(const std::string& name) const {
  for (const yt::FileInfo& f : last_listing_) {
    if (f.name == name) return true;
  }
  return false;
}

void CPreView::OnUpload() {
  std::string path;
  if (!Hooks().pick_file(this, &path) || path.empty() || !IsRegularFile(path)) return;
  const std::string name = LastComponent(path);
  if (name.empty()) return;
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  int32_t task = -1;
  if (kernel->StartupUpload(sync_id_, FileRelativePath(name), path, &task) != 0) {
    ShowBox("发生未知错误", this);
    return;
  }
  upload_task_ = task;
  // Name and folder are kept for the time after the wait, when FinishUpload and its timer look for
  // the file and check that the user is still in the same folder.
  awaited_name_ = name;
  awaited_folder_ = FolderPath();
  if (WaitForTransfer(kUpload, "正在努力上传中....")) FinishUpload();
}

// The kernel may list the file only some time after the transfer ends. If it is not there yet, a
// timer goes on asking until kUploadShownMs have passed, measured on the steady clock so that a
// change of the system time does not matter.
void CPreView::FinishUpload() {
  upload_finishing_ = false;
  RefreshFolder();
  if (ListingHas(awaited_name_)) return;
  awaited_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUploadShownMs);
  SetTimer(kUploadShownTimer, static_cast<UINT>(g_poll_ms));
}

void CPreView::OnUploadShownTimer() {
  // Ends the wait when the user has gone to another folder, when the periodic refresh has already
  // brought the file in, or when the time is up.
  if (FolderPath() != awaited_folder_ || ListingHas(awaited_name_) ||
      std::chrono::steady_clock::now() > awaited_until_) {
    KillTimer(kUploadShownTimer);
    return;
  }
  RefreshFolder();
  // Checked again after the refresh, so that the timer stops at once and not a tick later.
  if (ListingHas(awaited_name_)) KillTimer(kUploadShownTimer);
}

void CPreView::OnTimer(UINT_PTR id) {
  if (id == kDownloadTimer) OnDownloadTimer();
  if (id == kUploadTimer) OnUploadTimer();
  if (id == kRefreshTimer) RefreshFolder();
  if (id == kUploadShownTimer) OnUploadShownTimer();
}

BOOL CPreView::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_UP:
      // The box shows the levels of the path before the move; OnLevelChosen would count wrongly if
      // its rows outlived it.
      HideLevels();
      OnUp();
      return TRUE;
    case IDC_UPLOAD:
      OnUpload();
      return TRUE;
    case IDC_PATH:
      OnPathBar();
      return TRUE;
    case ID_DOWNLOAD:
      OnDownloadTo();
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}
