/*
 * Shows one synced folder with its devices and, on the creator's device, lets the user change or
 * end what others may do with it. CDeviceManage is the frame; its page_ asks the kernel for a
 * SyncInfo and spreads it over labels, the list of own devices and CYaListShare for the others.
 * Load does this once, and kernel events then lead to Refresh, which refills the lists only when
 * needed. Clicks travel from the list through OnNotify to OnOtherClick, and from its menu to
 * OnCommand. others_top_ and scroll_ tie the layout and the painting together.
 */
#include "desktop/app/device_manage.h"

#include <QKeyEvent>

#include "desktop/app/event_listener.h"
#include "desktop/app/page_common.h"
#include "desktop/app/share_dialog.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/skin/ya_menu.h"
#include "kernel/runtime/log.h"

#undef YT_SOURCE_FILE
#define YT_SOURCE_FILE "DeviceManage.cpp"

namespace {
bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }
const UINT kLine = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
// Must equal the height CDeviceManage::OnInitDialog gives page_, because the scroll range is
// computed from it.
const int kPageHeight = 380;

// 0 means no picture: SetRowImage then stores a null image, and FillMine skips the image call.
UINT DeviceImage(int32_t type) {
  if (type == 1 || type == 2) return 404;
  if (type == 3 || type == 4) return 405;
  return 0;
}

const char* PermText(int32_t perm) {
  switch (perm) {
    case 1: return "只读";
    case 2: return "只写";
    case 3: return "读写";
    default: return "";
  }
}

// Permissions 4 and 5 are the ones WriteFolderInfo shows as disconnected; such shares stay out of
// the list.
bool Listed(const yt::ShareDeviceInfo& s) { return s.sync_perm != 4 && s.sync_perm != 5; }
// A device that waits for a user's yes says whose: this device's user's, or
// its own user's to this device.
std::string NameWithYes(const yt::DeviceInfo& d) {
  if (d.is_unconfirmed) return d.name + "（等待你的同意）";
  if (d.awaits_its_users_yes) return d.name + "（等待它的用户同意本机）";
  return d.name;
}

}  // namespace

// ---------------------------------------------------------------- list

CYaListShare::~CYaListShare() { ReleaseAll(); }

// Hands back every image obtained from CSkinManager, per row and shared. Both the destructor and
// OnDestroy come here.
void CYaListShare::ReleaseAll() {
  CSkinManager& m = CSkinManager::Instance();
  for (CSkinImage*& img : images_) m.ReleaseImage(img);
  images_.clear();
  m.ReleaseImage(drop_);
  m.ReleaseImage(link_);
  m.ReleaseImage(link_hover_);
}

BOOL CYaListShare::SetRowImage(int row, UINT id) {
  if (row < 0) return FALSE;
  CSkinManager& m = CSkinManager::Instance();
  // images_ and hover_ grow together, so a row with an image slot has a hover flag as well.
  // Setting row 2 on an empty list makes three slots, the first two null.
  if (static_cast<size_t>(row) >= images_.size()) {
    images_.resize(static_cast<size_t>(row) + 1, nullptr);
    hover_.resize(static_cast<size_t>(row) + 1, 0);
  }
  m.ReleaseImage(images_[static_cast<size_t>(row)]);
  images_[static_cast<size_t>(row)] = id ? m.GetImage(id, "PNG") : nullptr;
  hover_[static_cast<size_t>(row)] = 0;
  // FALSE also for id 0, where having no image is what was asked for.
  return images_[static_cast<size_t>(row)] != nullptr;
}

BOOL CYaListShare::SetDropImage(UINT id) {
  CSkinManager::Instance().ReleaseImage(drop_);
  drop_ = CSkinManager::Instance().GetImage(id, "PNG");
  return drop_ != nullptr;
}

BOOL CYaListShare::SetLinkImages(UINT normal, UINT hover) {
  CSkinManager& m = CSkinManager::Instance();
  m.ReleaseImage(link_);
  m.ReleaseImage(link_hover_);
  link_ = m.GetImage(normal, "PNG");
  link_hover_ = m.GetImage(hover, "PNG");
  return link_ && link_hover_;
}

void CYaListShare::Clear() {
  for (CSkinImage*& img : images_) CSkinManager::Instance().ReleaseImage(img);
  // The per-row vectors are emptied together with the rows; otherwise new rows would take over ids
  // and images of old ones.
  images_.clear();
  hover_.clear();
  data_.clear();
  DeleteAllRows();
}

void CYaListShare::SetItemData(int row, int32_t data) {
  if (row < 0) return;
  // Gaps are filled with -1, the same answer GetItemData gives for a row without data.
  if (static_cast<size_t>(row) >= data_.size()) data_.resize(static_cast<size_t>(row) + 1, -1);
  data_[static_cast<size_t>(row)] = data;
}

int32_t CYaListShare::GetItemData(int row) const {
  return row >= 0 && row < static_cast<int>(data_.size()) ? data_[static_cast<size_t>(row)] : -1;
}

bool CYaListShare::IsLinkHovered(int row) const {
  return row >= 0 && row < static_cast<int>(hover_.size()) && hover_[static_cast<size_t>(row)];
}

// Walks the header's columns and compares the x position only; the caller supplies the row. The
// right edge is exclusive, so a point on the border belongs to the next column. -1 when no column
// fits.
int CYaListShare::ColumnAt(int row, CPoint point) {
  for (int col = 0; col < GetHeaderCtrl()->GetItemCount(); ++col) {
    CRect cell;
    if (!GetListCellRect(this, row, col, LVIR_BOUNDS, &cell)) break;
    if (point.x >= cell.left && point.x < cell.right) return col;
  }
  return -1;
}

// The cell's text is also its state: the exact strings decide about the arrow, the link icon and,
// in IsHandAt and OnOtherClick, whether a click does something. Changing one of these labels means
// changing it in all of these places and where FillOthers sets it.
void CYaListShare::DrawSubItem(CDC* dc, int row, int col, const CRect& cell) {
  const std::string text = GetItemText(row, col);
  if (text.empty()) return;
  dc->SelectObject(CSkinManager::Instance().GetDefaultFont());
  if (col == 0) {
    CSkinImage* img = row < static_cast<int>(images_.size()) ? images_[static_cast<size_t>(row)] : nullptr;
    int x = cell.left;
    if (Usable(img)) {
      img->Draw(dc, x, cell.top + (cell.Height() - img->GetHeight()) / 2);
      x += img->GetWidth();
    }
    dc->SetTextColor(0x000000);
    // Text starts 20 after the picture, or 20 after the cell's edge when there is none.
    CRect tr(x + 20, cell.top, cell.right, cell.bottom);
    dc->DrawText(text, &tr, kLine);
  } else if (col == 1) {
    dc->SetTextColor(0x000000);
    CRect tr = cell;
    dc->DrawText(text, &tr, kLine);
    if ((text == "读写" || text == "只读") && Usable(drop_)) {
      const CSize size = dc->GetTextExtent(text);
      // The arrow sits 5 behind the measured text, so it follows the width of the current
      // permission.
      drop_->Draw(dc, cell.left + size.cx + 5, cell.top + (cell.Height() - drop_->GetHeight()) / 2);
    }
  } else if (col == 2) {
    if (text == "断开") {
      const bool hot = IsLinkHovered(row);
      CSkinImage* icon = hot ? link_hover_ : link_;
      // Centres the 18 high icon: in a row 40 high, 11 remain above it.
      if (Usable(icon)) icon->DrawScaled(dc, cell.left, cell.top + (cell.Height() - 18) / 2, 18, 18);
      dc->SetTextColor(hot ? RGB(242, 70, 90) : 0x000000);
      CRect tr(cell.left + 23, cell.top, cell.right, cell.bottom);
      dc->DrawText(text, &tr, kLine);
    } else {
      dc->SetTextColor(0x000000);
      CRect tr = cell;
      dc->DrawText(text, &tr, kLine);
    }
  }
}

// Tells where a click could have an effect: permissions and links count, while the creator mark,
// the too-old mark, the name column and empty cells do not.
bool CYaListShare::IsHandAt(CPoint point) {
  const int row = HitTest(point);
  if (row < 0) return false;
  const int col = ColumnAt(row, point);
  const std::string text = col >= 0 ? GetItemText(row, col) : std::string();
  if (col == 1) return !text.empty() && text != "创建者";
  if (col == 2) return !text.empty() && text != "版本过低";
  return false;
}

void CYaListShare::OnMouseMove(UINT flags, CPoint point) {
  setCursor(IsHandAt(point) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  const int row = HitTest(point);
  // All rows are checked, so the row the pointer has left loses its flag in the same pass.
  // Repainting is requested only when a flag changes, not on every movement.
  for (size_t i = 0; i < hover_.size(); ++i) {
    const int r = static_cast<int>(i);
    const bool over = r == row && ColumnAt(r, point) == 2 && IsHandAt(point);
    if (hover_[i] != (over ? 1 : 0)) {
      hover_[i] = over ? 1 : 0;
      Invalidate(FALSE);
    }
  }
  CYaListCtrl::OnMouseMove(flags, point);
}

void CYaListShare::OnLButtonDown(UINT flags, CPoint point) {
  // Stored before the base class handles the press, so a click notification sent from there
  // already finds the new point in LastClick.
  last_click_ = point;
  CYaListCtrl::OnLButtonDown(flags, point);
}

void CYaListShare::OnDestroy() {
  CYaListCtrl::OnDestroy();
  ReleaseAll();
}

// ---------------------------------------------------------------- page

CDeviceManagePage::CDeviceManagePage(int32_t sync_id, CWnd* dialog, CWnd* parent)
    : CYaDialog(kTemplate, parent), sync_id_(sync_id), dialog_(dialog) {
  RegisterTemplate();
}

void CDeviceManagePage::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_CHILD, 349, 254, "YaDevicePageDlg", {}});
}

BOOL CDeviceManagePage::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText("YaDevicePageDlg");
  auto label = [&](CYaLabel& l, const char* text, UINT id, const CRect& r, COLORREF color) {
    l.Create(text, WS_CHILD | WS_VISIBLE, r, this, id);
    l.SetParentDC(GetMemDC());
    l.SetColor(color);
  };
  const COLORREF blue = RGB(66, 152, 204), grey = RGB(102, 102, 102);
  label(info_title_, "文件夹信息", 1127, CRect(0, 0, 100, 20), blue);
  label(name_, "", 1119, CRect(80, 28, 380, 46), 0);
  label(creator_text_, "", 1123, CRect(80, 50, 380, 68), 0);
  label(place_, "", 1124, CRect(80, 72, 380, 90), 0);
  label(role_, "", 1133, CRect(400, 28, 510, 46), blue);
  label(mine_title_, "我的设备", 1128, CRect(0, 120, 100, 140), blue);
  label(no_mine_, "（无）", 1134, CRect(12, 143, 200, 160), grey);
  label(others_title_, "其它设备", 1129, CRect(0, 160, 100, 180), blue);
  label(no_others_, "（无）", 1135, CRect(12, 183, 200, 200), grey);
  for (CYaLabel* l : {&info_title_, &mine_title_, &others_title_, &no_mine_, &no_others_}) {
    // The large font is set on the headings and the two empty-list notes; the other labels keep
    // theirs.
    l->CWnd::SetFont(CSkinManager::Instance().GetLargeFont());
  }
  delete_.Create("删除同步目录", WS_CHILD | WS_VISIBLE, CRect(400, 60, 500, 88), this, IDC_DELETE);
  delete_.SetIcon(403, "PNG");
  delete_.SetHotIcon(402, "PNG");
  delete_.SetStyle(CYaButton::kPicture);
  delete_.SetParentDC(GetMemDC());
  delete_.SetTextColors(RGB(242, 65, 85), RGB(166, 42, 41));
  set_creator_.Create("设置为创建者", WS_CHILD, CRect(400, 60, 480, 88), this, IDC_SET_CREATOR);
  // Shares its corner with delete_, so only one of the two is meant to be visible; Load picks
  // which.
  set_creator_.ShowWindow(SW_HIDE);
  set_creator_.SetStateImages(354, 353, 355, 354, "PNG");
  set_creator_.SetParentDC(GetMemDC());
  set_creator_.SetNormalTextColor(0xFFFFFF);
  set_creator_.SetTextColor(0xFFFFFF);
  // Both lists start with zero height; FillMine and FillOthers size them by their row count.
  mine_.CreateWnd(this, CRect(12, 140, 473, 140), IDC_MINE, WS_CHILD | WS_VISIBLE);
  mine_.SetStyle(0);
  mine_.SetItemHeightEx(40);
  others_.CreateWnd(this, CRect(12, 180, 473, 180), IDC_OTHERS, WS_CHILD | WS_VISIBLE);
  // The three widths add up to 461, the width of the list from 12 to 473.
  others_.InsertColumn(0, "", 0, 344);
  others_.InsertColumn(1, "", 0, 58);
  others_.InsertColumn(2, "", 0, 59);
  // The header is flattened but still exists, and ColumnAt reads the number of columns from it.
  others_.header_.SetHeight(0);
  others_.SetDropImage(391);
  others_.SetLinkImages(168, 333);
  others_.SetRowHeight(40);
  Load();
  return TRUE;
}

// Painted parts are no child widgets, so ScrollTo cannot move them; each y has scroll_ subtracted
// here instead.
void CDeviceManagePage::DrawSkin(CDC* dc, int cx, int cy) {
  dc->FillSolidRect(0, 0, cx, cy, 0xFFFFFF);
  CSkinImage picture;
  picture.LoadFromResource(nullptr, shared_in_ ? 401 : 400, "PNG");
  picture.Draw(dc, 12, 30 - scroll_);
  const COLORREF line = RGB(223, 223, 223);
  dc->DrawLine(80, 10 - scroll_, 480, 10 - scroll_, 1, line);
  dc->DrawLine(80, 130 - scroll_, 480, 130 - scroll_, 1, line);
  dc->DrawLine(80, others_top_ + 10 - scroll_, 480, others_top_ + 10 - scroll_, 1, line);
}

// Uses the same filter and order as FillMine, and OtherIds does the same for FillOthers. If they
// differed, Refresh would find a change each time and refill the lists for nothing.
std::vector<int32_t> CDeviceManagePage::MineIds(const yt::SyncInfo& sync) const {
  std::vector<int32_t> ids;
  for (const yt::TreeInfo& tree : sync.trees) {
    if (tree.device.is_mine && !tree.is_local) ids.push_back(tree.device.id);
  }
  return ids;
}

std::vector<int32_t> CDeviceManagePage::OtherIds(const yt::SyncInfo& sync) const {
  std::vector<int32_t> ids;
  if (creator_) {
    for (const yt::ShareDeviceInfo& s : sync.share_devices) {
      if (Listed(s)) ids.push_back(s.device.id);
    }
  } else {
    for (const yt::TreeInfo& tree : sync.trees) {
      if (!tree.device.is_mine) ids.push_back(tree.device.id);
    }
  }
  return ids;
}

// Builds a text that changes when a device starts or stops waiting for consent, which the ids
// alone do not show. Device 7 unconfirmed and device 9 with neither flag give "7u 9 ".
std::string CDeviceManagePage::YesNotes(const yt::SyncInfo& sync) {
  std::string notes;
  auto note = [&](const yt::DeviceInfo& d) {
    notes += std::to_string(d.id) + (d.is_unconfirmed ? "u" : "") +
             (d.awaits_its_users_yes ? "a" : "") + " ";
  };
  for (const yt::TreeInfo& tree : sync.trees) note(tree.device);
  for (const yt::ShareDeviceInfo& s : sync.share_devices) note(s.device);
  return notes;
}

// Writes the labels only and leaves the lists alone, so Refresh can call it for every event.
// creator_ must be decided first, because it outranks the permission in the role text.
void CDeviceManagePage::WriteFolderInfo(const yt::SyncInfo& sync) {
  shared_in_ = sync.is_share_recipient;
  name_.SetWindowText(FormatText("目录名称: %s", sync.name));
  creator_text_.SetWindowText(sync.creator.id == -1
                                  ? std::string("由旧版雅拓创建，您可以设置本机为创建者")
                                  : FormatText("创 建 者 : %s", sync.creator.name));
  std::string place;
  if (sync.sync_perm == 4) {
    place = "与创建者口令不一致，暂时不可用";
  } else if (sync.sync_perm == 5) {
    place = "同步文件夹被删除或取消分享";
  } else {
    // The default for a folder without a local tree; the first local tree found replaces it.
    place = "还未同步到本地";
    for (const yt::TreeInfo& tree : sync.trees) {
      if (tree.is_local) {
        place = FormatText("本机目录: %s", tree.root);
        break;
      }
    }
  }
  place_.SetWindowText(place);
  place_.setToolTip(ToQ(place));
  std::string role;
  if (creator_) {
    role = "创建者";
  } else if (sync.sync_perm == 4 || sync.sync_perm == 5) {
    role = "已断开";
  } else {
    role = PermText(sync.sync_perm);
  }
  role_.SetWindowText(role);
  Invalidate();
}

void CDeviceManagePage::FillMine(const yt::SyncInfo& sync) {
  mine_.ResetContent();
  mine_ids_.clear();
  for (const yt::TreeInfo& tree : sync.trees) {
    if (!tree.device.is_mine || tree.is_local) continue;
    mine_.AddString(NameWithYes(tree.device) + "\n" + tree.root);
    if (const UINT img = DeviceImage(tree.device.type)) mine_.AddItemImage(img, "PNG");
    mine_ids_.push_back(tree.device.id);
  }
  const int n = mine_.GetCount();
  no_mine_.ShowWindow(n == 0 ? SW_SHOW : SW_HIDE);
  // Rows are 40 high. Two devices make the list 80 high and put others_top_ at 240; with none it
  // is 160, just below the empty-list note.
  mine_.MoveWindow(12, 140 - scroll_, 461, 40 * n);
  others_top_ = 160 + 40 * n;
  others_title_.MoveWindow(0, others_top_ - scroll_, 100, 20);
}

// Must run after FillMine, which sets others_top_. The creator sees the shares with permission and
// disconnect columns, while others see the trees of foreign devices with the creator marked.
void CDeviceManagePage::FillOthers(const yt::SyncInfo& sync) {
  others_.Clear();
  // Row numbers mean nothing after a refill, so a menu command that arrives later finds no row to
  // change.
  clicked_row_ = -1;
  auto add = [&](const yt::DeviceInfo& d) {
    const int row = others_.GetItemCount();
    others_.InsertRow(row, NameWithYes(d));
    others_.SetRowImage(row, DeviceImage(d.type));
    others_.SetItemData(row, d.id);
    return row;
  };
  if (creator_) {
    for (const yt::ShareDeviceInfo& s : sync.share_devices) {
      if (!Listed(s)) continue;
      const int row = add(s.device);
      // A device reporting version 0 gets no permission text and a too-old mark instead of the
      // link, which makes the row inert.
      if (s.device.version != 0) {
        others_.SetItemText(row, 1, PermText(s.sync_perm));
        others_.SetItemText(row, 2, "断开");
      } else {
        others_.SetItemText(row, 2, "版本过低");
      }
    }
  } else {
    for (const yt::TreeInfo& tree : sync.trees) {
      if (tree.device.is_mine) continue;
      const int row = add(tree.device);
      if (tree.device.id == sync.creator.id) others_.SetItemText(row, 1, "创建者");
    }
  }
  const int n = others_.GetItemCount();
  no_others_.MoveWindow(12, others_top_ + 23 - scroll_, 200, 17);
  no_others_.ShowWindow(n == 0 ? SW_SHOW : SW_HIDE);
  others_.MoveWindow(12, others_top_ + 20 - scroll_, 461, 40 * n);
  // With others_top_ at 240 and five rows the content is 240 + 200 + 20 = 460 high, which leaves
  // 80 to scroll.
  content_height_ = others_top_ + n * 40 + 20;
  scroll_max_ = content_height_ > kPageHeight ? content_height_ - kPageHeight : 0;
  if (content_height_ > kPageHeight) ScrollTo(0);
  Invalidate();
}

void CDeviceManagePage::Load() {
  yt::SyncInfo sync;
  yt::IYaltorKernel* kernel = AppKernel();
  // A sync the kernel cannot describe is shown as not made here, with
  // nothing that could change it.
  if (!kernel || kernel->QuerySyncInfo(sync_id_, &sync) != 0) sync.creator.id = -2;
  CDeviceManage* dialog = dynamic_cast<CDeviceManage*>(dialog_);
  if (sync.creator.id != 0) {
    creator_ = false;
    delete_.ShowWindow(SW_HIDE);
    if (dialog) dialog->ShowShareButton(false);
    set_creator_.ShowWindow(sync.creator.id == -1 ? SW_SHOW : SW_HIDE);
  } else {
    creator_ = true;
  }
  WriteFolderInfo(sync);
  FillMine(sync);
  FillOthers(sync);
}

// Brings the page up to date after an event. The lists are rebuilt when forced, when mine_ids_ is
// empty, or when ids or consent notes differ; otherwise they keep their rows and the scroll
// position.
void CDeviceManagePage::Refresh(bool force) {
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  yt::SyncInfo sync;
  const err_t r = kernel->QuerySyncInfo(sync_id_, &sync);
  if (r == ERR_NONEXISTENT_SYNC) {
    // Posted, not sent, so this call can finish before the dialog starts to close.
    if (dialog_) dialog_->PostMessage(WM_CLOSE);
    return;
  }
  // Any other failure keeps what is on display.
  if (r != 0) return;
  WriteFolderInfo(sync);
  std::vector<int32_t> others;
  for (int row = 0; row < others_.GetItemCount(); ++row) others.push_back(others_.GetItemData(row));
  if (force || mine_ids_.empty() || mine_ids_ != MineIds(sync) || others != OtherIds(sync) ||
      yes_notes_ != YesNotes(sync)) {
    yes_notes_ = YesNotes(sync);
    FillMine(sync);
    FillOthers(sync);
  }
}

void CDeviceManagePage::ScrollTo(int position) {
  // Clamped first, so a request beyond either end moves only as far as there is content.
  position = std::max(0, std::min(position, scroll_max_));
  const int delta = position - scroll_;
  if (delta == 0) return;
  scroll_ = position;
  for (QObject* child : children()) {
    // Every child widget moves by the same distance: going from 0 to 40 takes a list at y 140 to
    // 100. A control placed later must therefore subtract scroll_ itself.
    if (QWidget* w = qobject_cast<QWidget*>(child)) w->move(w->x(), w->y() - delta);
  }
  Invalidate();
}

BOOL CDeviceManagePage::OnMouseWheel(UINT, short delta, CPoint) {
  // One wheel notch is 120 and moves the page by 40, one row; turning the wheel forward gives a
  // positive delta and scrolls up.
  ScrollTo(scroll_ - delta / 120 * 40);
  return TRUE;
}

LRESULT CDeviceManagePage::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_YT_KERNEL_EVENT) {
    Refresh();
    return 0;
  }
  return CYaDialog::WindowProc(msg, wp, lp);
}

void CDeviceManagePage::keyPressEvent(QKeyEvent* event) {
  // These keys are not passed to CYaDialog, because the page is embedded in a dialog and has no
  // accept or cancel of its own.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    return;
  }
  CYaDialog::keyPressEvent(event);
}

BOOL CDeviceManagePage::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
  const NMHDR* nm = reinterpret_cast<const NMHDR*>(lp);
  if (nm && nm->idFrom == IDC_OTHERS && nm->code == NM_CLICK) {
    // Row and column are worked out again from the stored point, as the notification is only
    // checked for its sender and code.
    const CPoint point = others_.LastClick();
    const int row = others_.HitTest(point);
    OnOtherClick(row, row >= 0 ? others_.ColumnAt(row, point) : -1);
    return TRUE;
  }
  return CYaDialog::OnNotify(wp, lp, result);
}

void CDeviceManagePage::OnOtherClick(int row, int col) {
  // Only the creator may change shares; for everyone else the list is just for reading.
  if (!creator_ || row < 0 || row >= others_.GetItemCount()) return;
  const std::string text = others_.GetItemText(row, col);
  if (text.empty() || text == "版本过低") return;
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  if (col == 1) {
    // The menu's commands come back through OnCommand without a row, so it is remembered here.
    clicked_row_ = row;
    CRect cell;
    GetListCellRect(&others_, row, 1, LVIR_BOUNDS, &cell);
    others_.ClientToScreen(&cell);
    CYaMenu menu;
    menu.CreatePopupMenu();
    menu.AppendItem(ID_READ_WRITE, "读写", 0, 0, MF_STRING);
    menu.AppendItem(ID_READ_ONLY, "只读", 0, 0, MF_STRING);
    Hooks().track_menu(menu, cell.left + 4, cell.top + cell.Height() / 2 + 30, this);
  } else if (col == 2) {
    const int answer = ShowBox("确定要断开此设备的连接吗?", this, kBoxYesNo);
    // Closing the box counts as a no.
    if (answer == kAnswerNo || answer == kAnswerClosed) return;
    const err_t r = kernel->DisconnectShareSyncDevice(others_.GetItemData(row), sync_id_);
    if (r == 0) {
      yt::SyncInfo sync;
      // The list is rebuilt from the kernel's answer instead of deleting one row, which keeps
      // texts, images and ids aligned.
      if (kernel->QuerySyncInfo(sync_id_, &sync) == 0) FillOthers(sync);
    } else if (r == ERR_NONEXISTENT_SYNC) {
      ShowBox("该同步目录不存在！", this);
    } else {
      ShowBox(r == ERR_PERMISSION_DENY ? "不能删除创建者！" : "发生未知错误！", this);
    }
  }
}

BOOL CDeviceManagePage::OnCommand(WPARAM wp, LPARAM lp) {
  yt::IYaltorKernel* kernel = AppKernel();
  const UINT id = LOWORD(wp);
  switch (id) {
    case IDC_DELETE:
      if (ShowBox("删除后所有该同步目录的副本（包括分享）都将失效。确定要删除吗？", this,
                  kBoxYesNo) == kAnswerYes) {
        if (kernel) kernel->DestroySync(sync_id_);
        if (dialog_) dialog_->PostMessage(WM_CLOSE);
      }
      return TRUE;
    case IDC_SET_CREATOR:
      if (kernel) kernel->SetLocalDeviceAsCreator(sync_id_);
      set_creator_.ShowWindow(SW_HIDE);
      delete_.ShowWindow(SW_SHOW);
      if (auto* dialog = dynamic_cast<CDeviceManage*>(dialog_)) dialog->ShowShareButton(true);
      return TRUE;
    case ID_READ_WRITE:
    case ID_READ_ONLY: {
      // The row is checked again because a refresh while the menu was open may have emptied or
      // shortened the list.
      if (!kernel || clicked_row_ < 0 || clicked_row_ >= others_.GetItemCount()) return TRUE;
      // 3 and 1 are the values PermText turns into the two menu texts, so the cell afterwards
      // reads as the item chosen.
      const int32_t perm = id == ID_READ_WRITE ? 3 : 1;
      const err_t r = kernel->SetShareSyncPerm(others_.GetItemData(clicked_row_), sync_id_, perm);
      if (r == 0) {
        // The text changes only after the kernel has agreed; on an error the old permission stays
        // visible.
        others_.SetItemText(clicked_row_, 1, PermText(perm));
        others_.Invalidate(FALSE);
      } else if (r == ERR_NONEXISTENT_SYNC) {
        YT_LOGE("UI_ERROR_SYNC_NOENT");
      } else if (r == 63) {
        YT_LOGE("UI_ERROR_SHARE_SYNC_NOENT");
      }
      return TRUE;
    }
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

// ---------------------------------------------------------------- dialog

CDeviceManage::CDeviceManage(int32_t sync_id, CWnd* parent)
    : CYaDialog(kTemplate, parent), sync_id_(sync_id), page_(sync_id, this, this) {
  RegisterTemplate();
}

void CDeviceManage::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_POPUP, 373, 308, "设备管理", {}});
}

BOOL CDeviceManage::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText("设备管理");
  resize(560, 474);
  const int cx = 560, cy = 474;
  title_bar_.LoadFromResource(nullptr, 356, "PNG");
  title_icon_.LoadFromResource(nullptr, 307, "PNG");
  CreateCloseButton(close_, this, cx);
  auto push = [&](CYaTextButton& b, const char* text, UINT id, int x) {
    b.Create(text, WS_CHILD | WS_VISIBLE, CRect(x, cy - 40, x + 80, cy - 12), this, id);
    b.SetStateImages(354, 353, 355, 354, "PNG");
    b.SetParentDC(GetMemDC());
    b.SetTextColors(0xFFFFFF, 0xFFFFFF);
  };
  push(close_text_, "关闭", IDOK, cx - 96);
  push(share_, "共享", IDC_SHARE, 16);
  // Comes after share_ has been created, since loading the page may hide that button through
  // ShowShareButton.
  page_.Create(CDeviceManagePage::kTemplate, this);
  page_.MoveWindow(36, 51, 523, 380);
  page_.ShowWindow(SW_SHOW);
  if (CWnd* owner = GetOwner()) {
    CRect r;
    owner->GetWindowRect(&r);
    // Centred on the owner and then 30 lower. An owner of 1000 by 700 at (100, 100) puts the
    // dialog at (320, 243). Without an owner the position is left alone.
    move(r.left + (r.Width() - cx) / 2, r.top + (r.Height() - cy) / 2 + 30);
  }
  return TRUE;
}

void CDeviceManage::DrawSkin(CDC* dc, int cx, int cy) {
  DrawDialogFrame(dc, cx, cy, title_bar_, title_icon_, CRect(12, 8, 28, 24), "设备管理");
}

void CDeviceManage::OnShare() {
  CAddDevice share(sync_id_, this);
  Hooks().run_modal(&share);
  // Forced, since sharing may change a permission while the ids compared by Refresh stay the same.
  page_.Refresh(true);
}

BOOL CDeviceManage::OnCommand(WPARAM wp, LPARAM lp) {
  if (LOWORD(wp) == IDC_SHARE) {
    OnShare();
    return TRUE;
  }
  return CYaDialog::OnCommand(wp, lp);
}
