/*
 * Lists the backups this device has an end of and runs the commands given on a row. ReloadList
 * queries the kernel, and AppendRow adds a list row and a BackupRowData at the same index of
 * rows_, which leads from a click, command or event back to its backup. Kernel events come through
 * WindowProc: busy and idle ones drive busy_ and the status texts, and a changed list rebuilds the
 * rows. Menu commands act on selected_, so it must be set before the menu opens. The list draws
 * its own cells and gives its pictures back to CSkinManager.
 */
#include "desktop/app/backup_page.h"

#include <algorithm>

#include <QKeyEvent>

#include "desktop/app/backup_set.h"
#include "desktop/app/create_backup.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/page_common.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/skin/ya_menu.h"
#include "kernel/runtime/log.h"

#undef YT_SOURCE_FILE
#define YT_SOURCE_FILE "Page1.cpp"

namespace {
bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }
// DT_NOPREFIX keeps an "&" in a folder or device name as a plain character instead of an underline
// mark.
const UINT kLine = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
const char kBroken[] = "该备份文件出现异常";

// A row's status: what keeps the backup from going on, wrapped over as many
// lines as the row holds, and under it, in grey, the last backup's time. The
// tool tip shows the whole of it.
void DrawBackupStatus(CDC* dc, const std::string& text, const CRect& tr) {
  // RowStatus puts a line break between the reason and the time. Without one, nl is npos,
  // substr(0, npos) takes the whole text as head, and tail stays empty.
  const size_t nl = text.find('\n');
  const std::string head = text.substr(0, nl);
  const std::string tail = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  if (tail.empty() && dc->GetTextExtent(head).cx <= tr.Width()) {
    CRect one = tr;
    dc->DrawText(head, &one, kLine);
    return;
  }
  // At least 1, because the height divides below.
  const int line = std::max(1, dc->GetTextHeight());
  const int tail_height = tail.empty() ? 0 : line;
  CRect need = tr;
  // DT_CALCRECT draws nothing; it only grows need to the height the wrapped head would take at
  // this width.
  dc->DrawText(head, &need, DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
  // Whole lines only: a line cut through its letters reads as a fault.
  const int room = std::max(line, (tr.Height() - tail_height) / line * line);
  // With lines of 16 in a cell 59 high and a tail, room is (59 - 16) / 16 * 16 = 32. A head that
  // needs 48 is held to 32, and the block of 48 then starts (59 - 48) / 2 = 5 below the cell's
  // top.
  const int head_height = std::min(need.Height(), room);
  const int top = tr.top + std::max(0, (tr.Height() - head_height - tail_height) / 2);
  CRect lines(tr.left, top, tr.right, top + head_height);
  dc->DrawText(head, &lines, DT_WORDBREAK | DT_NOPREFIX);
  if (tail.empty()) return;
  const COLORREF old = dc->SetTextColor(RGB(102, 102, 102));
  CRect last(tr.left, lines.bottom, tr.right, lines.bottom + tail_height);
  dc->DrawText(tail, &last, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
  dc->SetTextColor(old);
}
}  // namespace

// ---------------------------------------------------------------- list

CYaListBackup::~CYaListBackup() { ReleaseAll(); }

// Linear search by row number; nullptr means the row has no picture, which the drawing code tests
// through Usable.
CSkinImage* CYaListBackup::Find(const Images& list, int row) {
  for (const auto& e : list) {
    if (e.first == row) return e.second;
  }
  return nullptr;
}

// Id 0 is turned down and leaves the row's present picture in place. Otherwise a picture already
// held for the row is released before its successor is fetched. The list holds what GetImage
// returned until SetImage, Clear or ReleaseAll gives it back, and FALSE means the fetch gave
// nothing.
BOOL CYaListBackup::SetImage(Images& list, int row, UINT id) {
  if (id == 0) return FALSE;
  CSkinManager& m = CSkinManager::Instance();
  for (auto& e : list) {
    if (e.first == row && e.second) {
      m.ReleaseImage(e.second);
      e.second = m.GetImage(id, "PNG");
      return e.second != nullptr;
    }
  }
  CSkinImage* image = m.GetImage(id, "PNG");
  list.emplace_back(row, image);
  return image != nullptr;
}

BOOL CYaListBackup::SetArrowImage(int row, UINT id) { return SetImage(arrows_, row, id); }
BOOL CYaListBackup::SetPeerIcon(int row, UINT id) { return SetImage(peers_, row, id); }

BOOL CYaListBackup::SetMenuImage(UINT id) {
  CSkinManager::Instance().ReleaseImage(menu_);
  menu_ = CSkinManager::Instance().GetImage(id, "PNG");
  return menu_ != nullptr;
}

// Runs from OnDestroy and again from the destructor; emptying the vectors leaves the second run no
// row pictures to release twice.
void CYaListBackup::ReleaseAll() {
  CSkinManager& m = CSkinManager::Instance();
  for (auto& e : arrows_) m.ReleaseImage(e.second);
  for (auto& e : peers_) m.ReleaseImage(e.second);
  arrows_.clear();
  peers_.clear();
  m.ReleaseImage(menu_);
}

// Keeps menu_, unlike ReleaseAll: ReloadList calls this on each rebuild, while the page sets the
// menu picture just once, in OnInitDialog. Row pictures have to go together with the rows, since
// they are keyed by row number and would otherwise turn up on the new rows.
void CYaListBackup::Clear() {
  CSkinManager& m = CSkinManager::Instance();
  for (auto& e : arrows_) m.ReleaseImage(e.second);
  for (auto& e : peers_) m.ReleaseImage(e.second);
  arrows_.clear();
  peers_.clear();
  DeleteAllRows();
}

// The hand shows over the whole open cell but only over the first 15 pixels of the menu cell,
// where the menu picture is drawn from the left edge.
bool CYaListBackup::IsHandAt(CPoint point) {
  const int row = HitTest(point);
  if (row < 0) return false;
  CRect c3, c4;
  GetListCellRect(this, row, 3, LVIR_BOUNDS, &c3);
  GetListCellRect(this, row, 4, LVIR_BOUNDS, &c4);
  return c3.PtInRect(point) || CRect(c4.left, c4.top, c4.left + 15, c4.bottom).PtInRect(point);
}

// Columns 0 and 1 combine pictures from the skin manager with text, 2 is the status, 3 a fixed
// link text, and 4 the menu picture shared by the rows. A picture that is missing or failed to
// load is skipped and takes no width, so the text moves into its place.
void CYaListBackup::DrawSubItem(CDC* dc, int row, int col, const CRect& cell) {
  const std::string text = GetItemText(row, col);
  if (col == 0) {
    CSkinImage* icon = nullptr;
    for (const RowImage& r : row_images_[0]) {
      if (r.key == row) icon = r.main;
    }
    CRect row_rect;
    GetItemRect(row, &row_rect, LVIR_BOUNDS);
    // The icon is placed from the left and the arrow from the right, and the name gets what
    // remains. In a cell from 0 to 271 with an icon 32 wide and an arrow 20 wide, the icon starts
    // at 44, the arrow at 271 - 5 - 20 = 246, and the text runs from 94 to 228.
    int left = row_rect.left + 44;
    if (Usable(icon)) {
      icon->Draw(dc, left, cell.top + (cell.Height() - icon->GetHeight()) / 2);
      left += icon->GetWidth();
    }
    int right = cell.right - 5;
    CSkinImage* arrow = ArrowImage(row);
    if (Usable(arrow)) {
      right -= arrow->GetWidth();
      arrow->Draw(dc, right, cell.top + (cell.Height() - arrow->GetHeight()) / 2);
    }
    CRect tr(left + 18, cell.top, right - 18, cell.bottom);
    dc->DrawText(text, &tr, kLine);
  } else if (col == 1) {
    int left = cell.left + 8;
    CSkinImage* peer = PeerIcon(row);
    if (Usable(peer)) {
      peer->Draw(dc, left, cell.top + (cell.Height() - peer->GetHeight()) / 2);
      left += peer->GetWidth();
    }
    const size_t nl = text.find('\n');
    // The folder name sits at the bottom of the upper half and the device name at the top of the
    // lower half, so the two lines meet in the middle of the cell. AppendRow joins them with a
    // line break.
    const int mid = cell.top + cell.Height() / 2;
    CRect top(left + 9, cell.top, cell.right - 18, mid);
    dc->DrawText(text.substr(0, nl), &top, DT_SINGLELINE | DT_BOTTOM | DT_END_ELLIPSIS | DT_NOPREFIX);
    if (nl != std::string::npos) {
      // SetTextColor hands back the former colour, which is restored below so that the grey does
      // not carry over into what is drawn next on the same dc.
      const COLORREF old = dc->SetTextColor(RGB(102, 102, 102));
      CRect bottom(left + 9, mid, cell.right - 18, cell.bottom);
      dc->DrawText(text.substr(nl + 1), &bottom, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
      dc->SetTextColor(old);
    }
  } else if (col == 2) {
    DrawBackupStatus(dc, text, CRect(cell.left + 8, cell.top, cell.right - 4, cell.bottom));
  } else if (col == 3) {
    const COLORREF old = dc->SetTextColor(RGB(0, 119, 192));
    CRect tr = cell;
    dc->DrawText("打开", &tr, kLine);
    dc->SetTextColor(old);
  } else if (col == 4 && Usable(menu_)) {
    menu_->Draw(dc, cell.left, cell.top + (cell.Height() - menu_->GetHeight()) / 2);
  }
}

// Gives an empty string off the rows and outside column 2; OnMouseMove passes that on too, which
// removes the tool tip left from a status cell.
std::string CYaListBackup::TipAt(CPoint point) {
  const int row = HitTest(point);
  if (row < 0) return std::string();
  CRect status;
  GetListCellRect(this, row, 2, LVIR_BOUNDS, &status);
  return status.PtInRect(point) ? GetItemText(row, 2) : std::string();
}

void CYaListBackup::OnMouseMove(UINT flags, CPoint point) {
  setCursor(IsHandAt(point) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // The status may be cut to its cell: the pointer over it shows it whole.
  setToolTip(ToQ(TipAt(point)));
  CYaClickList::OnMouseMove(flags, point);
}

void CYaListBackup::OnDestroy() {
  CYaClickList::OnDestroy();
  ReleaseAll();
}

// ---------------------------------------------------------------- page

CPage1::CPage1(CWnd* parent) : CYaDialog(105, parent) { RegisterTemplate(); }

CPage1::~CPage1() { FreeRows(); }

void CPage1::RegisterTemplate() {
  // Each constructor call comes through here, so an already registered template is left alone.
  if (FindDialogTemplate(105)) return;
  RegisterDialogTemplate(DialogTemplate{105, WS_CHILD, 532, 318, "BackUp Page", {}});
}

BOOL CPage1::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText("BackUp Page");
  top_bar_.LoadFromResource(nullptr, 347, "PNG");
  empty_.LoadFromResource(nullptr, 190, "PNG");
  CreateTopBarButton(create_, this, "创建备份文件夹", IDC_CREATE);
  const RECT three{3, 3, 3, 3};
  delete_hidden_.Create("删除备份", WS_CHILD, CRect(44, 4, 138, 38), this, IDC_DELETE_HIDDEN);
  delete_hidden_.ShowWindow(SW_HIDE);
  delete_hidden_.SetStateImages(0, 350, 350, 0, "PNG", &three);
  delete_hidden_.SetIcon(330, "PNG");
  delete_hidden_.SetHotIcon(331, "PNG");
  delete_hidden_.SetStyle(CYaButton::kPicture);
  delete_hidden_.SetTextColor(RGB(255, 85, 85));

  list_.CreateWnd(this, CRect(0, 38, 798, 491), IDC_LIST, WS_CHILD | WS_VISIBLE);
  list_.InsertColumn(0, "本机文件", 0, 271);
  list_.InsertColumn(1, "备份路径", 0, 252);
  list_.InsertColumn(2, "备份信息", 0, 201);
  list_.InsertColumn(3, "", 0, 29);
  list_.InsertColumn(4, "", 0, 45);
  StyleListHeader(list_);
  const RECT two{2, 2, 2, 2};
  list_.SetAltRowImage(248, "PNG", &two);
  list_.SetRowHeight(59);
  list_.SetMenuImage(363);
  // Has to come after the columns are inserted: it fills cells in columns 0 to 2 and sets the
  // width of header item 1.
  ReloadList();
  return TRUE;
}

void CPage1::DrawSkin(CDC* dc, int cx, int cy) {
  // The hint for an empty page depends on the row count at the time of painting, which is why
  // ReloadList ends with Invalidate.
  DrawPageGround(dc, cx, cy, top_bar_, empty_, list_.GetItemCount() == 0,
                 "还没有备份。点击右上角的“创建备份文件夹”，选要备份的文件夹和备份到的设备。");
}

void CPage1::keyPressEvent(QKeyEvent* event) {
  // The page never closes on Esc or Enter.
  if (IsClosingKey(event)) {
    // An accepted key event is not passed on to the parent widget by Qt.
    event->accept();
    return;
  }
  CYaDialog::keyPressEvent(event);
}

// No kernel and a failed query both give an empty list, and whatever a failed call may have
// written is dropped. Callers therefore cannot tell a failure from having no backups.
std::vector<yt::BackupInfo> CPage1::QueryAll() {
  std::vector<yt::BackupInfo> list;
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel || kernel->QueryBackupInfo(&list) != 0) list.clear();
  return list;
}

// An empty result stands for "no backup yet", and RowStatus and OnConfigure choose their fallback
// text by it. Negative times give it; 0 is still formatted as a real time. The time is local, and
// the hour is not padded: five past nine in the morning reads 9:05.
std::string CPage1::FormatLastBackup(int64_t t) {
  if (t < 0) return std::string();
  const time_t when = static_cast<time_t>(t);
  struct tm local;
  if (!localtime_r(&when, &local)) return std::string();
  char buf[96];
  snprintf(buf, sizeof(buf), "最新备份于:%d-%02d-%02d %d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return buf;
}

std::string CPage1::RowStatus(const yt::BackupInfo& backup, const yt::TreeInfo& target,
                              bool source_here) {
  // The order of the tests is the priority: a disabled target hides everything else, an
  // unconfirmed device is named before an offline one, and the plain time appears only when
  // nothing holds the backup up.
  if (!target.is_sync_enabled) return kBroken;
  const std::string last = FormatLastBackup(backup.last_sync);
  // A backup whose other device cannot be reached, or shows a key the user
  // has not taken (waiting for the yes, or refused), says so: its last time
  // alone would read as if all went on.
  const yt::DeviceInfo& other = source_here ? target.device : backup.src_tree.device;
  // The line break is what DrawBackupStatus splits on to draw the time in grey below the reason.
  const std::string since = last.empty() ? "" : "\n" + last;
  if (other.is_unconfirmed) return "设备“" + other.name + "”的身份待确认，备份暂停" + since;
  if (!other.is_online) return "连不上设备“" + other.name + "”，备份暂停" + since;
  if (!last.empty()) return last;
  return source_here ? "本地目录尚未备份到远端" : "远端目录还没有备份到本地";
}

// Returns nullptr for an index out of range, including the -1 of an empty selection. The pointer
// belongs to rows_ and is good only until FreeRows deletes the records.
const BackupRowData* CPage1::Row(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<size_t>(row)] : nullptr;
}

void CPage1::FreeRows() {
  for (BackupRowData* r : rows_) delete r;
  rows_.clear();
}

// The list row and the rows_ entry must be added together, since Row and FindRow treat their
// indexes as one. Column 0 shows the end on this device and column 1 the other end, so the source
// and target trees swap places with source_here. The ids in BackupRowData follow the same rule:
// the local tree comes first, whichever role it plays.
void CPage1::AppendRow(const yt::BackupInfo& backup, const yt::TreeInfo& target, bool source_here) {
  const int row = list_.GetItemCount();
  const yt::TreeInfo& src = backup.src_tree;
  // A device whose key the user has not taken is shown as one out of reach.
  auto going = [](const yt::DeviceInfo& d) { return d.is_online && !d.is_unconfirmed; };
  list_.InsertRow(row, "");
  if (source_here) {
    list_.SetItemImage(row, 0, 326, 0, "PNG");
    list_.SetItemText(row, 0, LastComponent(src.root));
    list_.SetArrowImage(row, going(target.device) ? 369 : 367);
    list_.SetItemText(row, 1, LastComponent(target.root) + "\n" + target.device.name);
    list_.SetPeerIcon(row, going(target.device) ? 362 : 370);
    rows_.push_back(new BackupRowData{1, backup.backup_id, src.tree_id, target.tree_id, target.device.id});
  } else {
    list_.SetItemImage(row, 0, 362, 0, "PNG");
    list_.SetItemText(row, 0, LastComponent(target.root));
    list_.SetArrowImage(row, going(src.device) ? 368 : 366);
    list_.SetItemText(row, 1, LastComponent(src.root) + "\n" + src.device.name);
    list_.SetPeerIcon(row, going(src.device) ? 326 : 327);
    rows_.push_back(new BackupRowData{0, backup.backup_id, target.tree_id, src.tree_id, src.device.id});
  }
  list_.SetItemText(row, 2, RowStatus(backup, target, source_here));
}

void CPage1::ReloadList() {
  // Records, selection and list rows are dropped together before the query; a selection kept
  // across the rebuild could point at a different backup.
  FreeRows();
  selected_ = -1;
  list_.Clear();
  const std::vector<yt::BackupInfo> backups = QueryAll();
  for (const yt::BackupInfo& b : backups) {
    for (const yt::TreeInfo& target : b.target_trees) {
      // When source and target are both on this device the first branch wins, so the pair gets one
      // row, with the source as its local tree. A pair with neither end here gets none.
      if (b.src_tree.is_local) {
        AppendRow(b, target, true);
      } else if (target.is_local) {
        AppendRow(b, target, false);
      }
    }
  }
  // A backup left without a target by a wizard that ended early goes,
  // unless the wizard is still open.
  yt::IYaltorKernel* kernel = AppKernel();
  // Walks the copy fetched above, so destroying a backup in the kernel does not disturb the loop.
  for (const yt::BackupInfo& b : backups) {
    if (kernel && b.src_tree.is_local && b.target_trees.empty() && !FindTopWindow("创建备份")) {
      kernel->DestroyBackup(b.backup_id);
    }
  }
  const int n = list_.GetItemCount();
  // The list is 453 pixels high and a row 59: seven rows take 413, eight take 472 and no longer
  // fit. From eight on, this column gives up 17 pixels, which brings the columns from 798 down to
  // 781.
  list_.GetHeaderCtrl()->SetItemWidth(1, n < 8 ? 252 : 235);
  list_.ShowWindow(n > 0 ? SW_SHOW : SW_HIDE);
  Invalidate();
}

// Matches on the tree pair because one backup with several targets has several rows. The order of
// the arguments matters: the tree on this device comes first, as AppendRow stored it. Returns -1
// if there is no such row.
int CPage1::FindRow(int32_t local_tree_id, int32_t remote_tree_id) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i]->local_tree_id == local_tree_id && rows_[i]->remote_tree_id == remote_tree_id) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// ---------------------------------------------------------------- events

LRESULT CPage1::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_YT_KERNEL_EVENT) {
    OnKernelEvent(wp, lp);
    return 0;
  }
  return CYaDialog::WindowProc(msg, wp, lp);
}

void CPage1::OnKernelEvent(WPARAM wp, LPARAM lp) {
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  // For the busy and idle events lp carries the backup's id.
  const int32_t id = static_cast<int32_t>(lp);
  if (wp == kEventSyncBusy) {
    yt::BackupInfo info;
    if (kernel->QueryBackupInfo(id, &info) == ERR_NONEXISTENT_SYNC) return;
    busy_.SetBusy(id);
  } else if (wp == kEventSyncIdle) {
    yt::BackupInfo info;
    if (kernel->QueryBackupInfo(id, &info) == ERR_NONEXISTENT_SYNC) return;
    busy_.SetIdle(id);
    for (const yt::TreeInfo& target : info.target_trees) {
      int row = -1;
      if (info.src_tree.is_local) {
        row = FindRow(info.src_tree.tree_id, target.tree_id);
      } else if (target.is_local) {
        row = FindRow(target.tree_id, info.src_tree.tree_id);
      }
      // Puts the resting status back over the transfer text that OnStatusTimer wrote while the
      // backup was busy.
      if (row >= 0) list_.SetItemText(row, 2, RowStatus(info, target, info.src_tree.is_local));
    }
    list_.Invalidate(FALSE);
  } else if (wp == kEventListChanged) {
    // Apart from the first fill in OnInitDialog, this event is what makes the page rebuild its
    // rows.
    ReloadList();
  }
}

void CPage1::OnTimer(UINT_PTR id) {
  if (id == kStatusTimer) OnStatusTimer();
}

// Overwrites the status cell of the pairs that are transferring right now and leaves the others as
// they are.
void CPage1::OnStatusTimer() {
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  for (const yt::BackupInfo& b : QueryAll()) {
    for (const yt::TreeInfo& target : b.target_trees) {
      const bool here = b.src_tree.is_local;
      const int32_t local = here ? b.src_tree.tree_id : target.tree_id;
      const int32_t remote = here ? target.tree_id : b.src_tree.tree_id;
      yt::TreePairStatus status;
      // A pair that cannot be queried is skipped like an idle one, so its last text stays.
      if (kernel->QueryTreePairStatus(local, remote, &status) != 0 || !status.is_transferring) continue;
      std::string text;
      // Sending is tested first, so a pair with files going both ways shows the sending text. With
      // no file name in either direction the text stays empty and the cell is not touched.
      if (!status.upload_file.empty()) {
        text = "正在备份文件...";
      } else if (!status.download_file.empty()) {
        text = "正在接收文件...";
      }
      const int row = FindRow(local, remote);
      if (!text.empty() && row >= 0) list_.SetItemText(row, 2, text);
    }
  }
  list_.Invalidate(FALSE);
}

// ---------------------------------------------------------------- clicks

BOOL CPage1::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
  ListClick click;
  // Anything but a click in this page's list goes to the base class.
  if (!ReadListClick(lp, IDC_LIST, list_, &click)) return CYaDialog::OnNotify(wp, lp, result);
  if (click.twice) {
    OnDoubleClick(click.row);
  } else {
    OnCellClick(click.row, click.col);
  }
  if (result) *result = 0;
  return TRUE;
}

void CPage1::OnCellClick(int row, int col) {
  if (row < 0 || row >= list_.GetItemCount()) {
    selected_ = -1;
    return;
  }
  if (col == 3) {
    OpenRowFolder(row);
  } else if (col == 4) {
    // The cell's rectangle is in list coordinates; ShowRowMenu converts it to place the menu
    // beside the picture.
    CRect cell;
    GetListCellRect(&list_, row, 4, LVIR_BOUNDS, &cell);
    ShowRowMenu(row, cell);
  }
}

void CPage1::OnDoubleClick(int row) {
  if (row >= 0 && row < list_.GetItemCount()) OpenRowFolder(row);
}

void CPage1::OpenRowFolder(int row) {
  const BackupRowData* data = Row(row);
  if (!data) return;
  for (const yt::BackupInfo& b : QueryAll()) {
    // Looks the backup up again by id, so the folder opened is the one the kernel holds now and
    // not the one from when the row was made. If the backup is gone, nothing opens.
    if (b.backup_id != data->backup_id) continue;
    std::string path;
    if (b.src_tree.is_local) {
      path = b.src_tree.root;
    } else {
      for (const yt::TreeInfo& t : b.target_trees) {
        if (t.is_local) path = t.root;
      }
    }
    OpenLocalFolder(path);
    return;
  }
}

void CPage1::ShowRowMenu(int row, const CRect& cell) {
  const BackupRowData* data = Row(row);
  yt::IYaltorKernel* kernel = AppKernel();
  if (!data || !kernel) return;
  yt::BackupInfo info;
  const bool known = kernel->QueryBackupInfo(data->backup_id, &info) == 0;
  CYaMenu menu;
  menu.CreatePopupMenu();
  // Backing up at once is offered only where the source is on this device. If the query failed,
  // the menu still opens with the other two items.
  if (known && info.src_tree.is_local) menu.AppendItem(ID_BACKUP_NOW, "立即备份", 396, 0, MF_STRING);
  menu.AppendItem(ID_CONFIGURE, "配置", 359, 0, MF_STRING);
  menu.AppendItem(ID_REMOVE, "删除", 358, 0, MF_STRING);
  // Set before the menu opens, because OnCommand receives only the item's id and finds the row
  // through selected_.
  selected_ = row;
  CRect screen = cell;
  list_.ClientToScreen(&screen);
  // For a cell whose screen position is left 700 and top 100, with height 59, the menu opens at
  // 714 and 100 + 29 + 5 = 134.
  Hooks().track_menu(menu, screen.left + 14, screen.top + screen.Height() / 2 + 5, this);
}

BOOL CPage1::OnCommand(WPARAM wp, LPARAM lp) {
  const UINT id = LOWORD(wp);
  yt::IYaltorKernel* kernel = AppKernel();
  // May be nullptr when no row is selected; creating a backup needs no row, and the other commands
  // check it.
  const BackupRowData* data = Row(selected_);
  switch (id) {
    case IDC_CREATE:
      OnCreateBackup();
      return TRUE;
    case ID_BACKUP_NOW:
      if (data && kernel && kernel->SyncOnce(data->backup_id) != 0) YT_LOGE("UI:Backup Once failed!");
      return TRUE;
    case ID_REMOVE:
      if (data && kernel &&
          ShowBox("确定要删除此备份吗？", this, kBoxYesNo) == kAnswerYes) {
        // The kernel is given the target's tree: the remote one when the source is here, the local
        // one when the target is.
        kernel->DelBackupDevice(data->direction == 1 ? data->remote_tree_id : data->local_tree_id);
      }
      return TRUE;
    case ID_CONFIGURE:
      if (data) OnConfigure();
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

void CPage1::OnConfigure() {
  const BackupRowData* data = Row(selected_);
  yt::IYaltorKernel* kernel = AppKernel();
  if (!data || !kernel) return;
  // A copy, so the steps below do not depend on a record that ReloadList may delete.
  const BackupRowData row = *data;
  for (const yt::BackupInfo& b : QueryAll()) {
    if (b.backup_id != row.backup_id) continue;
    const int32_t target_id = row.direction == 1 ? row.remote_tree_id : row.local_tree_id;
    // Points into the list returned by QueryAll, which lives until the loop is left; the dialog
    // runs inside the loop for that reason.
    const yt::TreeInfo* target = nullptr;
    for (const yt::TreeInfo& t : b.target_trees) {
      if (t.tree_id == target_id) target = &t;
    }
    // The target vanished since the list was built: the next event rebuilds it.
    if (!target) return;
    std::string last = FormatLastBackup(b.last_sync);
    if (last.empty()) last = "远端目录还没有备份到本地";
    const bool source_here = b.src_tree.is_local;
    const bool target_here = target->is_local;
    CBackupSet dialog(this);
    dialog.target_path = target->root;
    dialog.source_path = b.src_tree.root;
    dialog.last_backup = last;
    dialog.source_device = source_here ? "本机" : b.src_tree.device.name;
    dialog.target_device = target_here ? "本机" : target->device.name;
    // Local and remote mean this device's end and the other end, not source and target. If both
    // ends are here, the source counts as local and the target as remote, and CBackupSet::OnOk
    // relies on that.
    dialog.local_tree_id = source_here ? b.src_tree.tree_id : target->tree_id;
    dialog.remote_tree_id = source_here ? target->tree_id : b.src_tree.tree_id;
    int32_t mode = 0, time = -1;
    if (kernel->GetSyncMode(dialog.local_tree_id, dialog.remote_tree_id, &mode, &time) != 0) {
      // Both values are set back, so the dialog does not open on what a failed call left in them.
      mode = 0;
      time = -1;
    }
    dialog.mode = mode;
    dialog.time_of_day = time;
    // The backup mode can be changed only on the source's device, and the target folder only on
    // the target's.
    dialog.mode_editable = dialog.move_source_here = source_here ? 1 : 0;
    dialog.folder_movable = dialog.move_target_here = target_here ? 1 : 0;
    Hooks().run_modal(&dialog);
    return;
  }
}

void CPage1::OnCreateBackup() {
  CCreateBackup wizard(this);
  // Any result but IDOK ends here, before the wizard's paths and tree ids are read.
  if (Hooks().run_modal(&wizard) != IDOK) return;
  CBackupSet dialog(this);
  dialog.source_path = wizard.FolderPath();
  dialog.target_path = wizard.TargetPath();
  dialog.source_device = "本机";
  dialog.target_device = wizard.TargetDeviceText();
  // The wizard's source is on this device, so it takes the local place. The fields not set here
  // keep the defaults of CBackupSet.
  dialog.local_tree_id = wizard.SourceTreeId();
  dialog.remote_tree_id = wizard.TargetTreeId();
  dialog.title = "备份成功!";
  Hooks().run_modal(&dialog);
}
