/*
 * Paints the rows of a five-column list and works out what the pointer is over. The owner appends
 * flags and counts in row order, and drawing reads them back by row index, so the vectors have to
 * be filled and emptied together with the rows. Images are borrowed from CSkinManager and have to
 * be given back when they are replaced, when the rows are cleared or when the window goes. HotSpot
 * repeats the cell geometry that DrawSubItem paints with, so a change of layout in one needs the
 * same change in the other.
 */
#include "desktop/app/ya_list_sync.h"

#include <algorithm>

#include "desktop/app/page_common.h"

namespace {
// A null pointer and an image without pixels count alike as missing, so drawing can leave out the
// picture and still place the text.
bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }
const UINT kLine = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
// The room kept free between a status text, cut with an ellipsis, and the
// link after it.
const int kStatusGap = 10;

// A status that does not fit on one line goes on as many as the row holds,
// centred as one line would be; the tool tip shows it whole.
void DrawStatus(CDC* dc, const std::string& text, CRect tr) {
  if (dc->GetTextExtent(text).cx <= tr.Width()) {
    dc->DrawText(text, &tr, kLine);
    return;
  }
  const UINT wrap = DT_WORDBREAK | DT_NOPREFIX;
  CRect need = tr;
  // DT_CALCRECT draws nothing; it only changes the rectangle to the size the wrapped text needs.
  dc->DrawText(text, &need, wrap | DT_CALCRECT);
  // Capping the height keeps the block from starting above the row. In a row of 59, a text 32 high
  // starts 13 down; one of 80 is capped to 59 and starts at the top, so its first lines are the
  // ones that stay visible.
  const int height = std::min(need.Height(), tr.Height());
  CRect lines(tr.left, tr.top + (tr.Height() - height) / 2, tr.right,
              tr.top + (tr.Height() - height) / 2 + height);
  dc->DrawText(text, &lines, wrap);
}
}  // namespace

// After OnDestroy this releases the four shared slots a second time, so it relies on ReleaseImage
// accepting a slot it has already handled.
CYaListSync::~CYaListSync() { ReleaseAllImages(); }

// A slot that holds a usable image keeps it even when another id is passed. Only a missing or
// empty image is loaded again, and the old reference is given back before the slot is overwritten.
BOOL CYaListSync::LoadOnce(CSkinImage*& slot, UINT id) {
  if (Usable(slot)) return TRUE;
  CSkinManager::Instance().ReleaseImage(slot);
  slot = CSkinManager::Instance().GetImage(id, "PNG");
  return slot != nullptr;
}

BOOL CYaListSync::SetMenuImage(UINT id) { return LoadOnce(menu_, id); }
BOOL CYaListSync::SetCreatorImage(UINT id) { return LoadOnce(creator_img_, id); }
BOOL CYaListSync::SetWarningImage(UINT id) { return LoadOnce(warning_img_, id); }
BOOL CYaListSync::SetLocalImage(UINT id) { return LoadOnce(local_img_, id); }

// Keeps at most one entry per row. The entry is stored even when no image was found, because
// column 1 draws its text only for rows with an entry once the list has any.
BOOL CYaListSync::SetDeviceImage(int row, UINT id) {
  CSkinManager& m = CSkinManager::Instance();
  for (auto& entry : device_images_) {
    if (entry.first != row) continue;
    m.ReleaseImage(entry.second);
    entry.second = m.GetImage(id, "PNG");
    return entry.second != nullptr;
  }
  CSkinImage* image = m.GetImage(id, "PNG");
  device_images_.emplace_back(row, image);
  return image != nullptr;
}

// Changes only a row that AddWarningFlag has already covered; other rows are ignored rather than
// added.
void CYaListSync::SetWarningFlag(int row, int value) {
  if (row >= 0 && row < static_cast<int>(warning_.size())) {
    warning_[static_cast<size_t>(row)] = value;
    Invalidate(FALSE);
  }
}

void CYaListSync::SetItemData(int row, intptr_t data) {
  if (row < 0) return;
  // Rows skipped over get -1, the same answer GetItemData gives for a row it does not know.
  // Setting row 3 of an empty list leaves -1 in rows 0 to 2.
  if (static_cast<size_t>(row) >= data_.size()) data_.resize(static_cast<size_t>(row) + 1, -1);
  data_[static_cast<size_t>(row)] = data;
}

intptr_t CYaListSync::GetItemData(int row) const {
  return row >= 0 && row < static_cast<int>(data_.size()) ? data_[static_cast<size_t>(row)] : -1;
}

int CYaListSync::GetLocalRowCount() const {
  int n = 0;
  // Counts the rows whose flag is not 0, whatever the value, instead of adding the values up.
  for (int flag : local_) n += flag != 0;
  return n;
}

// The first matching row wins. Searching for -1 would find the first row without a number, so -1
// is no use as an owner's value.
int CYaListSync::FindItemData(intptr_t data) const {
  for (int row = 0; row < GetItemCount(); ++row) {
    if (GetItemData(row) == data) return row;
  }
  return -1;
}

// Only x is compared; the caller has to know already that the point lies in the row. The right
// edge is excluded, so a point on a border belongs to the column on its right.
int CYaClickList::ColumnAt(int row, CPoint point) {
  for (int col = 0; col < GetHeaderCtrl()->GetItemCount(); ++col) {
    CRect cell;
    if (!GetListCellRect(this, row, col, LVIR_BOUNDS, &cell)) break;
    if (point.x >= cell.left && point.x < cell.right) return col;
  }
  return -1;
}

void CYaListSync::ReleaseDeviceImages() {
  for (auto& entry : device_images_) CSkinManager::Instance().ReleaseImage(entry.second);
  // Without this the same pointers would be released again by the next Clear or by the destructor.
  device_images_.clear();
}

void CYaListSync::ReleaseAllImages() {
  ReleaseDeviceImages();
  CSkinManager& m = CSkinManager::Instance();
  m.ReleaseImage(menu_);
  m.ReleaseImage(creator_img_);
  m.ReleaseImage(warning_img_);
  m.ReleaseImage(local_img_);
}

// The flags are matched to rows by index alone: any left over would be read for the next rows
// filled in. The menu and badge images are shared by the rows and stay loaded.
void CYaListSync::Clear() {
  ReleaseDeviceImages();
  creator_.clear();
  warning_.clear();
  devices_.clear();
  local_.clear();
  data_.clear();
  row_values_.clear();
  DeleteAllRows();
}

// Looks in the images of column 0, which are keyed by row. On null, DrawSubItem still reserves 32
// by 32 pixels.
CSkinImage* CYaListSync::RowIcon(int row) const {
  for (const RowImage& r : row_images_[0]) {
    if (r.key == row) return r.main;
  }
  return nullptr;
}

void CYaListSync::DrawSubItem(CDC* dc, int row, int col, const CRect& cell) {
  const std::string text = GetItemText(row, col);
  switch (col) {
    case 0: {
      if (GetCreatorFlag(row) && Usable(creator_img_)) {
        CRect badge;
        CenterRect(CRect(cell.left, cell.top, cell.left + 44, cell.bottom), creator_img_->GetWidth(),
                   creator_img_->GetHeight(), &badge);
        creator_img_->Draw(dc, badge.left, badge.top);
      }
      CSkinImage* icon = RowIcon(row);
      const int icon_w = Usable(icon) ? icon->GetWidth() : 32;
      const int icon_h = Usable(icon) ? icon->GetHeight() : 32;
      // The first 44 pixels belong to the creator badge even when there is none, so names line up.
      // Without an icon the text starts at 44 + 32 + 18 = 94 from the cell's left.
      const int icon_x = cell.left + 44;
      const int icon_y = cell.top + (cell.Height() - icon_h) / 2;
      if (Usable(icon)) icon->Draw(dc, icon_x, icon_y);
      if (GetLocalFlag(row) && Usable(local_img_)) local_img_->Draw(dc, icon_x + 35, icon_y + 30);
      const size_t nl = text.find('\n');
      CRect tr(icon_x + icon_w + 18, cell.top, cell.right - 18, cell.bottom);
      if (nl == std::string::npos) {
        dc->SelectObject(CSkinManager::Instance().GetLargeFont());
        dc->DrawText(text, &tr, kLine);
      } else {
        dc->SelectObject(CSkinManager::Instance().GetLargeFont());
        CRect top(tr.left, icon_y, tr.right, icon_y + icon_h / 2);
        dc->DrawText(text.substr(0, nl), &top, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
        dc->SelectObject(font_);
        const COLORREF old = dc->SetTextColor(0x666666);
        CRect bottom(tr.left, icon_y + icon_h / 2, tr.right, icon_y + icon_h);
        dc->DrawText(text.substr(nl + 1), &bottom,
                     DT_SINGLELINE | DT_BOTTOM | DT_END_ELLIPSIS | DT_NOPREFIX);
        dc->SetTextColor(old);
      }
      // The DC goes on to other cells, so the list's own font has to be back in place.
      dc->SelectObject(font_);
      break;
    }
    case 1: {
      // While no row has a device image, column 1 is plain text. After the first SetDeviceImage, a
      // row without an entry shows nothing here.
      if (device_images_.empty()) {
        CRect tr(cell.left + 8, cell.top, cell.right, cell.bottom);
        dc->DrawText(text, &tr, kLine);
        break;
      }
      for (const auto& entry : device_images_) {
        if (entry.first != row) continue;
        int x = cell.left + 9;
        if (Usable(entry.second)) {
          const int y = cell.top + (cell.Height() - entry.second->GetHeight()) / 2;
          entry.second->Draw(dc, cell.left + 8, y);
          x = cell.left + 8 + entry.second->GetWidth() + 9;
        }
        // Blue marks a count other than 0. A row without a recorded count reads as 0 and is grey.
        const COLORREF old =
            dc->SetTextColor(GetDeviceCount(row) != 0 ? RGB(28, 136, 201) : RGB(102, 102, 102));
        CRect tr(x, cell.top, cell.right - 18, cell.bottom);
        dc->DrawText(text, &tr, kLine);
        dc->SetTextColor(old);
        break;
      }
      break;
    }
    case 2: {
      if (GetWarningFlag(row)) {
        int x = cell.left + 8;
        if (Usable(warning_img_)) {
          warning_img_->Draw(dc, x, cell.top + (cell.Height() - warning_img_->GetHeight()) / 2);
          x += warning_img_->GetWidth() + 8;
        }
        const COLORREF old = dc->SetTextColor(RGB(251, 4, 4));
        DrawStatus(dc, text, CRect(x, cell.top, cell.right - kStatusGap, cell.bottom));
        dc->SetTextColor(old);
      } else {
        DrawStatus(dc, text, CRect(cell.left + 8, cell.top, cell.right - kStatusGap, cell.bottom));
      }
      break;
    }
    case 3: {
      const COLORREF old = dc->SetTextColor(RGB(0, 119, 192));
      CRect tr = cell;
      dc->DrawText(text, &tr, kLine);
      dc->SetTextColor(old);
      break;
    }
    case 4:
      if (!GetWarningFlag(row) && Usable(menu_)) {
        menu_->Draw(dc, cell.left, cell.top + (cell.Height() - menu_->GetHeight()) / 2);
      }
      break;
    default:
      break;
  }
}

// Later tests overwrite earlier ones. The tip depends on the text mode, while the hand over
// columns 3 and 4 is tested in either mode.
void CYaListSync::HotSpot(CPoint point, std::string* tip, bool* hand) {
  tip->clear();
  *hand = false;
  for (int row = 0; row < GetItemCount(); ++row) {
    CRect c0, c1, c2, c3, c4;
    if (!GetListCellRect(this, row, 0, LVIR_BOUNDS, &c0)) break;
    GetListCellRect(this, row, 1, LVIR_BOUNDS, &c1);
    GetListCellRect(this, row, 2, LVIR_BOUNDS, &c2);
    // The status whole, however the cell cuts it.
    if (text_mode_ == 0 && c2.PtInRect(point)) *tip = GetItemText(row, 2);
    GetListCellRect(this, row, 3, LVIR_BOUNDS, &c3);
    GetListCellRect(this, row, 4, LVIR_BOUNDS, &c4);
    if (text_mode_ == 0) {
      // The badge spot leaves out 5 pixels at the top and bottom of the row.
      if (GetCreatorFlag(row) &&
          CRect(c0.left, c0.top + 5, c0.left + 44, c0.bottom - 5).PtInRect(point)) {
        *tip = "创建者";
      }
      // The link spot is 90 pixels wide however long the text is.
      if (CRect(c1.left, c1.top, c1.left + 90, c1.bottom).PtInRect(point)) *hand = true;
    } else if (text_mode_ == 1) {
      if (CRect(c0.left + 60, c0.top + 3, c0.right, c0.bottom - 3).PtInRect(point)) {
        *tip = GetItemText(row, 0);
      }
    }
    if (c3.PtInRect(point)) *hand = true;
    if (CRect(c4.left, c4.top, c4.left + 15, c4.bottom).PtInRect(point)) {
      // Uses find so that moving the pointer does not add entries for rows without a value.
      auto flag = row_values_.find(row);
      if (!GetWarningFlag(row) || (flag != row_values_.end() && flag->second == 1)) *hand = true;
    }
  }
}

void CYaListSync::OnMouseMove(UINT flags, CPoint point) {
  std::string tip;
  bool hand = false;
  HotSpot(point, &tip, &hand);
  setCursor(hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setToolTip(ToQ(tip));
  CYaClickList::OnMouseMove(flags, point);
}

void CYaClickList::OnLButtonDown(UINT flags, CPoint point) {
  // Stored before the base handler runs, so that anything it notifies can already read
  // LastClick().
  last_click_ = point;
  CYaListCtrl::OnLButtonDown(flags, point);
}

void CYaClickList::OnLButtonDblClk(UINT, CPoint point) {
  last_click_ = point;
  if (CWnd* parent = GetParent()) {
    // SendMessage returns only after the parent has handled the notice, so the header can live on
    // the stack; a handler must not keep its address.
    NMHDR nm{this, static_cast<UINT_PTR>(GetDlgCtrlID()), NM_DBLCLK};
    parent->SendMessage(WM_NOTIFY, static_cast<WPARAM>(GetDlgCtrlID()),
                        reinterpret_cast<LPARAM>(&nm));
  }
}

void CYaListSync::OnLButtonDblClk(UINT flags, CPoint point) {
  // Set before the parent is notified, because the base method sends NM_DBLCLK at once.
  clicked_row_ = HitTest(point);
  CYaClickList::OnLButtonDblClk(flags, point);
}

void CYaListSync::OnDestroy() {
  CYaClickList::OnDestroy();
  ReleaseAllImages();
}
