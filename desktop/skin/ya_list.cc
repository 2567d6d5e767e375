/*
 * Paints the report list, its header and a list box from shared skin images, drawing through
 * memory DCs. Setters take image references from CSkinManager into member slots, and OnDestroy and
 * the destructors give them back. Mouse handlers only record the hovered or clicked index and ask
 * for a repaint; the paint methods then choose pictures from that state. In the report list,
 * DrawItem lays down the row background and hands each cell to DrawSubItem, which derived classes
 * fill in.
 */
#include "desktop/skin/ya_list.h"

namespace {
// Painting tests its images here first, so one that is null or reports IsNull is left out and the
// plain background shows.
bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }
const UINT kCellText = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS;
}  // namespace

BOOL GetListCellRect(CListCtrl* list, int row, int col, int code, RECT* out) {
  if (!list || row < 0 || row >= list->GetItemCount() || col < 0 ||
      col >= list->GetHeaderCtrl()->GetItemCount()) {
    return 0;
  }
  CRect cell;
  const BOOL ok = list->GetSubItemRect(row, col, code, &cell);
  // In Win32, LVIR_BOUNDS for sub-item 0 gives the whole row, so column 0 takes its edges from the
  // header instead. Adding row_rect.left keeps the scroll offset: a header item from 0 to 120 and
  // a row starting at -30 give a cell from -30 to 90.
  if (ok && col == 0) {
    CRect row_rect;
    list->GetItemRect(row, &row_rect, LVIR_BOUNDS);
    CRect head;
    list->GetHeaderCtrl()->GetItemRect(0, &head);
    cell.left = head.left + row_rect.left;
    cell.right = head.right + row_rect.left;
  }
  if (ok) *out = cell;
  return ok;
}

// ---------------------------------------------------------------- header

CYaHeaderCtrl::~CYaHeaderCtrl() { ReleaseAll(); }

void CYaHeaderCtrl::ReleaseAll() {
  CSkinManager& m = CSkinManager::Instance();
  m.ReleaseImage(bk_);
  m.ReleaseImage(clicked_img_);
  m.ReleaseImage(divider_);
}

// The old reference is dropped before the new image is requested. If the load gives null, the slot
// ends up null, the old picture is not restored and the caller gets FALSE.
static BOOL ReplaceImage(CSkinImage*& slot, UINT id, const char* type, const RECT* margins) {
  CSkinManager::Instance().ReleaseImage(slot);
  slot = CSkinManager::Instance().GetImage(id, type);
  if (slot) slot->SetMargins(margins);
  return slot != nullptr;
}

BOOL CYaHeaderCtrl::SetBkImage(UINT id, const char* type, const RECT* margins) {
  return ReplaceImage(bk_, id, type, margins);
}

// The picture set here is the one OnPaint stretches over the clicked column; the one drawn between
// columns comes from SetExtraImage.
BOOL CYaHeaderCtrl::SetDividerImage(UINT id, const char* type, const RECT* margins) {
  return ReplaceImage(clicked_img_, id, type, margins);
}

BOOL CYaHeaderCtrl::SetExtraImage(UINT id, const char* type) {
  return ReplaceImage(divider_, id, type, nullptr);
}

// Empty divider_flags_ means that dividers are on for all columns but the last. The first call
// creates one flag per column present at that moment, so insert the columns first: if there are 3
// then, a fourth added later has no flag and gets no divider.
void CYaHeaderCtrl::SetColumnDivider(int column, BOOL on) {
  if (divider_flags_.empty()) divider_flags_.assign(static_cast<size_t>(GetItemCount()), 1);
  if (column >= 0 && column < static_cast<int>(divider_flags_.size())) {
    divider_flags_[static_cast<size_t>(column)] = on ? 1 : 0;
  }
}

void CYaHeaderCtrl::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  CMemoryDC mem(&dc, client, FALSE);
  mem.FillSolidRect(client, 0xFFFFFF);
  if (Usable(bk_)) bk_->DrawNineGridInRect(&mem, client);
  CRect clicked;
  // clicked_ starts at 0, so the first column is highlighted even before a click.
  if (Usable(clicked_img_) && GetItemRect(clicked_, &clicked)) {
    clicked_img_->DrawNineGridInRect(&mem, clicked);
  }
  mem.SelectObject(font_);
  mem.SetBkMode(TRANSPARENT);
  mem.SetTextColor(normal_text_color_);
  const int n = GetItemCount();
  for (int i = 0; i < n; ++i) {
    CRect r;
    GetItemRect(i, &r);
    r.bottom = client.bottom;
    std::string text = GetItemText(i).substr(0, 64);
    const bool divider_on = divider_flags_.empty() ||
                            (i < static_cast<int>(divider_flags_.size()) &&
                             divider_flags_[static_cast<size_t>(i)] != 0);
    // The divider sits inside its column, at the bottom right: for a column ending at 120, an
    // image 2 pixels wide starts at 118.
    if (i != n - 1 && divider_on && Usable(divider_)) {
      divider_->Draw(&mem, r.right - divider_->GetWidth(), r.bottom - divider_->GetHeight());
    }
    // The first column's text is indented further than the others: a column from 0 to 120 has its
    // text between 44 and 117.
    r.DeflateRect(i == 0 ? 44 : 8, 2, 3, 1);
    mem.DrawText(text, &r, kCellText | DT_LEFT);
  }
}

void CYaHeaderCtrl::OnLButtonDown(UINT flags, CPoint point) {
  for (int i = 0; i < GetItemCount(); ++i) {
    CRect r;
    GetItemRect(i, &r);
    // The left edge belongs to the column and the right edge to the next one. A press beyond the
    // last column matches nothing and leaves clicked_ as it was.
    if (point.x >= r.left && point.x < r.right) clicked_ = i;
  }
  pressed_ = TRUE;
  Invalidate();
  CHeaderCtrl::OnLButtonDown(flags, point);
}

void CYaHeaderCtrl::OnLButtonUp(UINT flags, CPoint point) {
  pressed_ = FALSE;
  Invalidate();
  CHeaderCtrl::OnLButtonUp(flags, point);
}

void CYaHeaderCtrl::OnDestroy() {
  ReleaseAll();
  CHeaderCtrl::OnDestroy();
}

// ---------------------------------------------------------------- list

CYaListCtrl::CYaListCtrl() { ReplaceHeader(&header_); }

CYaListCtrl::~CYaListCtrl() {
  ReleaseRowImages();
  CSkinManager::Instance().ReleaseImage(hover_row_);
  CSkinManager::Instance().ReleaseImage(alt_row_);
}

// The scroll bar and the tooltip attach to this control's window, so they are set up here and not
// in the constructor, which runs before the window exists.
void CYaListCtrl::PreSubclassWindow() {
  CListCtrl::PreSubclassWindow();
  ReplaceHeader(&header_);
  scroll_bar_.AttachTo(this, 1, FALSE);
  tooltip_.Create(this);
  tooltip_.AddTool(this, std::string());
}

BOOL CYaListCtrl::SetHoverRowImage(UINT id, const char* type, const RECT* margins) {
  return ReplaceImage(hover_row_, id, type, margins);
}

BOOL CYaListCtrl::SetAltRowImage(UINT id, const char* type, const RECT* margins) {
  return ReplaceImage(alt_row_, id, type, margins);
}

// Kind 4 is a single image for the whole list, and key is ignored for it. The other kinds, 0 to 5,
// index row_images_ and keep entries by key: a second call with the same key replaces the pictures
// in place instead of adding an entry. An entry without a main image is passed over, and a new one
// is appended.
BOOL CYaListCtrl::SetItemImage(int key, int kind, UINT main_id, UINT second_id,
                               const char* type) {
  CSkinManager& m = CSkinManager::Instance();
  if (kind < 0 || kind > 5) return FALSE;
  if (kind == 4) {
    m.ReleaseImage(kind4_image_);
    kind4_image_ = m.GetImage(main_id, type);
    return TRUE;
  }
  for (RowImage& r : row_images_[kind]) {
    if (r.key != key || !r.main) continue;
    m.ReleaseImage(r.main);
    r.main = m.GetImage(main_id, type);
    if (r.second) {
      r.flags = 0;
      m.ReleaseImage(r.second);
      if (second_id) r.second = m.GetImage(second_id, type);
    }
    return TRUE;
  }
  row_images_[kind].push_back(
      RowImage{key, 0, m.GetImage(main_id, type), second_id ? m.GetImage(second_id, type) : nullptr});
  return TRUE;
}

void CYaListCtrl::SetRowHeight(int height) {
  row_height_ = height;
  // This message makes an owner-drawn list ask MeasureItem for its row height again. A height of 0
  // or less leaves the control's own height in force.
  SendMessage(WM_WINDOWPOSCHANGED, 0, 0);
}

void CYaListCtrl::MeasureItem(LPMEASUREITEMSTRUCT mis) {
  if (row_height_ > 0) mis->itemHeight = static_cast<UINT>(row_height_);
}

int CYaListCtrl::InsertRow(int index, const std::string& text) {
  const int i = InsertItem(index, text);
  SetCheck(i, FALSE);
  return i;
}

void CYaListCtrl::ReleaseRowImages() {
  CSkinManager& m = CSkinManager::Instance();
  for (auto& list : row_images_) {
    for (RowImage& r : list) {
      m.ReleaseImage(r.main);
      m.ReleaseImage(r.second);
    }
    list.clear();
  }
  m.ReleaseImage(kind4_image_);
}

void CYaListCtrl::DeleteAllRows() {
  ReleaseRowImages();
  // These indexes would otherwise still name rows that are about to go.
  hovered_row_ = last_hovered_ = clicked_row_ = -1;
  DeleteAllItems();
}

void CYaListCtrl::DrawItem(LPDRAWITEMSTRUCT dis) {
  const CRect row_rect(dis->rcItem);
  const int row = static_cast<int>(dis->itemID);
  {
    CMemoryDC mem(dis->hDC, row_rect, FALSE);
    mem.SetBkMode(TRANSPARENT);
    mem.SetTextColor(dark_text_color_);
    mem.SelectObject(font_);
    mem.FillSolidRect(row_rect, bk_color_);
    // Painted before the cells, so whatever DrawSubItem draws lies on top of the hover picture.
    if (row == hovered_row_ && Usable(hover_row_)) hover_row_->DrawNineGridInRect(&mem, row_rect);
    for (int col = 0; col < GetHeaderCtrl()->GetItemCount(); ++col) {
      CRect cell;
      if (!GetListCellRect(this, row, col, LVIR_BOUNDS, &cell)) break;
      if (cell.left > cell.right) break;
      DrawSubItem(&mem, row, col, cell);
    }
  }
}

BOOL CYaListCtrl::OnEraseBkgnd(CDC* dc) {
  CRect client;
  GetClientRect(&client);
  dc->FillSolidRect(client, bk_color_);
  return TRUE;
}

void CYaListCtrl::OnMouseMove(UINT flags, CPoint point) {
  hovered_row_ = HitTest(point);
  // Moving within one row repaints nothing; the list is redrawn only when the row under the
  // pointer changes.
  if (hovered_row_ != last_hovered_) {
    last_hovered_ = hovered_row_;
    Invalidate(FALSE);
    UpdateWindow();
  }
  CListCtrl::OnMouseMove(flags, point);
}

void CYaListCtrl::OnLButtonDown(UINT flags, CPoint point) {
  clicked_row_ = HitTest(point);
  CListCtrl::OnLButtonDown(flags, point);
}

// The timer id is the row number, and killing the timer first makes it fire once. The range check
// covers rows deleted while it was running. Bit 0 of the matching kind 2 entries is cleared (flags
// 3 becomes 2), then only the cell in column 2 is redrawn.
void CYaListCtrl::OnTimer(UINT_PTR id) {
  KillTimer(id);
  const int row = static_cast<int>(id);
  if (row < 0 || row >= GetItemCount()) return;
  for (RowImage& r : row_images_[2]) {
    if (r.key == row) r.flags &= ~1;
  }
  CRect cell;
  if (GetListCellRect(this, row, 2, LVIR_BOUNDS, &cell)) InvalidateRect(&cell);
}

void CYaListCtrl::OnDestroy() {
  ReleaseRowImages();
  CSkinManager::Instance().ReleaseImage(hover_row_);
  CSkinManager::Instance().ReleaseImage(alt_row_);
  CListCtrl::OnDestroy();
}

// ---------------------------------------------------------------- list box

CListBoxEx::~CListBoxEx() { ReleaseAll(); }

void CListBoxEx::ReleaseAll() {
  CSkinManager& m = CSkinManager::Instance();
  m.ReleaseImage(hover_);
  for (CSkinImage*& img : images_) m.ReleaseImage(img);
  images_.clear();
}

BOOL CListBoxEx::SetHoverImage(UINT id, const char* type, const RECT* margins) {
  return ReplaceImage(hover_, id, type, margins);
}

// Images pair with items by order: the first one added belongs to item 0. An unusable image is
// released and takes no place, so the next one added gets that index.
BOOL CListBoxEx::AddItemImage(UINT id, const char* type) {
  CSkinImage* img = CSkinManager::Instance().GetImage(id, type);
  if (!Usable(img)) {
    CSkinManager::Instance().ReleaseImage(img);
    return FALSE;
  }
  images_.push_back(img);
  return TRUE;
}

// Item images go with the items, because they are matched by index; the hover picture is kept.
void CListBoxEx::ResetContent() {
  for (CSkinImage*& img : images_) CSkinManager::Instance().ReleaseImage(img);
  images_.clear();
  CListBox::ResetContent();
}

void CListBoxEx::MeasureItem(LPMEASUREITEMSTRUCT mis) {
  mis->itemHeight = static_cast<UINT>(item_height_);
}

void CListBoxEx::DrawItem(LPDRAWITEMSTRUCT dis) {
  const int index = static_cast<int>(dis->itemID);
  // An owner-drawn list box can be asked to draw item -1 when it is empty, and there is no text or
  // image for that.
  if (index < 0) return;
  const CRect r(dis->rcItem);
  CMemoryDC mem(dis->hDC, r, FALSE);
  mem.FillSolidRect(r, 0xFFFFFF);
  mem.SelectObject(font_);
  mem.SetBkMode(TRANSPARENT);
  mem.SetTextColor(dark_text_color_);
  CSkinImage* img = index < static_cast<int>(images_.size()) ? images_[static_cast<size_t>(index)]
                                                              : nullptr;
  const std::string text = GetText(index);
  if (layout_ == 0) {
    int right = r.left;
    if (Usable(img)) {
      img->Draw(&mem, r.left, r.top + (r.Height() - img->GetHeight()) / 2);
      right = r.left + img->GetWidth();
    }
    // The wrapped text is measured first, as DT_WORDBREAK text has to be centred by hand: in a
    // 40-pixel item, text 16 high starts 12 below the top. It begins 20 pixels after the image, or
    // 20 from the left edge without one.
    CRect measure(right + 20, r.top, r.right, r.bottom);
    mem.DrawText(text, &measure, DT_WORDBREAK | DT_CALCRECT);
    const int h = measure.Height();
    CRect tr(right + 20, r.top + (r.Height() - h) / 2, r.right, r.top + (r.Height() - h) / 2 + h);
    mem.DrawText(text, &tr, DT_WORDBREAK | DT_WORD_ELLIPSIS | DT_END_ELLIPSIS);
    return;
  }
  mem.FillSolidRect(r.left, r.top, 28, r.Height(), 0xF4F2F1);
  if (index == hovered_ && Usable(hover_)) hover_->DrawNineGridInRect(&mem, r);
  const COLORREF edge = 0xFBDFC3;
  mem.DrawLine(r.left, r.top, r.left, r.bottom, 1, edge);
  mem.DrawLine(r.right - 1, r.top, r.right - 1, r.bottom, 1, edge);
  // Side edges are drawn for each item but the top only for the first and the bottom only for the
  // last, so the items together form one frame.
  if (index == 0) mem.DrawLine(r.left, r.top, r.right, r.top, 1, edge);
  if (index == GetCount() - 1) mem.DrawLine(r.left, r.bottom - 1, r.right, r.bottom - 1, 1, edge);
  if (Usable(img)) img->DrawScaled(&mem, r.left + 7, r.top + (r.Height() - 12) / 2, 14, 12);
  CRect tr(r.left + 32, r.top, r.right - 5, r.bottom);
  mem.DrawText(text, &tr, kCellText | DT_LEFT);
}

BOOL CListBoxEx::OnEraseBkgnd(CDC* dc) {
  CRect client;
  GetClientRect(&client);
  dc->FillSolidRect(client, 0xFFFFFF);
  return TRUE;
}

void CListBoxEx::OnMouseMove(UINT flags, CPoint point) {
  TrackMouseLeave(this);
  hovered_ = ItemFromPoint(point);
  Invalidate();
  CListBox::OnMouseMove(flags, point);
}

LRESULT CListBoxEx::OnMouseLeave() {
  hovered_ = -1;
  Invalidate();
  return 0;
}

void CListBoxEx::OnLButtonDown(UINT flags, CPoint point) {
  if (CWnd* parent = GetParent()) {
    // Posted, not sent, so the parent acts on the item index after this handler has returned.
    parent->PostMessage(0x50B, static_cast<WPARAM>(ItemFromPoint(point)), 0);
  }
  CListBox::OnLButtonDown(flags, point);
}

void CListBoxEx::OnDestroy() {
  ReleaseAll();
  CListBox::OnDestroy();
}
