/*
 * Draws a row of tabs through a memory surface and turns mouse input into hover and selection
 * changes. GetTabRect derives a tab's place from the origin plus the widths and gaps before it,
 * and both painting and hit testing use it, so they agree on the geometry. The mouse handlers
 * update hovered_ or selected_ and invalidate; OnPaint then reads both to choose pictures and text
 * colours. Pictures come from the shared CSkinManager and go back to it when replaced or in
 * ReleaseAll. Add the tabs before calling SetItemSize, which sizes only those already there.
 */
#include "desktop/skin/ya_tab.h"

namespace {
// OnPaint asks this before drawing, so a picture that was not set or holds no image is left out.
bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }
}  // namespace

CYaTabCtrl::~CYaTabCtrl() { ReleaseAll(); }

void CYaTabCtrl::ReleaseAll() {
  CSkinManager& m = CSkinManager::Instance();
  m.ReleaseImage(strip_);
  m.ReleaseImage(tab_normal_);
  m.ReleaseImage(tab_hover_);
  m.ReleaseImage(tab_selected_);
  for (Tab* t : tabs_) {
    m.ReleaseImage(t->icon);
    m.ReleaseImage(t->selected_icon);
    m.ReleaseImage(t->badge);
    delete t;
  }
  // Emptying the list lets the destructor run this again after OnDestroy without deleting a tab
  // twice.
  tabs_.clear();
}

int CYaTabCtrl::AddItem(int id) {
  tabs_.push_back(new Tab{id, std::string()});
  InsertItem(id, std::string());
  // Callers pass this position, not id, as the index of the other methods.
  return static_cast<int>(tabs_.size()) - 1;
}

void CYaTabCtrl::SetItemText(int index, const std::string& text) {
  if (Valid(index)) tabs_[static_cast<size_t>(index)]->text = text;
}

void CYaTabCtrl::SetItemParam(int index, int gap) {
  if (Valid(index)) tabs_[static_cast<size_t>(index)]->gap = gap;
}

LRESULT CYaTabCtrl::SetItemSize(CSize tab_size, CSize system_size) {
  for (Tab* t : tabs_) {
    t->width = tab_size.cx;
    t->height = tab_size.cy;
    // The area grows by one system width per tab: three tabs at 135 take the right edge from 0 to
    // 405. Drawing and hit testing use tab_size instead.
    tab_area_.right += system_size.cx;
  }
  tab_area_.bottom += system_size.cy;
  return SendMessage(TCM_SETITEMSIZE, 0, MAKELPARAM(system_size.cx, system_size.cy));
}

BOOL CYaTabCtrl::SetBkImage(UINT id, const char* type, const RECT* margins) {
  CSkinManager::Instance().ReleaseImage(strip_);
  strip_ = CSkinManager::Instance().GetImage(id, type);
  if (strip_) strip_->SetMargins(margins);
  return strip_ != nullptr;
}

BOOL CYaTabCtrl::SetItemBkImages(UINT normal, UINT hover, UINT selected, const char* type,
                                 const RECT* margins) {
  CSkinManager& m = CSkinManager::Instance();
  bool all = true;
  struct Slot {
    CSkinImage** slot;
    UINT id;
  };
  const Slot entries[] = {{&tab_normal_, normal}, {&tab_hover_, hover}, {&tab_selected_, selected}};
  for (const Slot& s : entries) {
    // A zero id keeps the slot's present picture but still makes the result false.
    if (s.id == 0) {
      all = false;
      continue;
    }
    m.ReleaseImage(*s.slot);
    *s.slot = m.GetImage(s.id, type);
    if (*s.slot) {
      (*s.slot)->SetMargins(margins);
    } else {
      all = false;
    }
  }
  return all;
}

BOOL CYaTabCtrl::SetItemIcons(int index, UINT icon, UINT selected_icon, const char* type) {
  if (!Valid(index)) return FALSE;
  Tab* t = tabs_[static_cast<size_t>(index)];
  CSkinManager& m = CSkinManager::Instance();
  m.ReleaseImage(t->icon);
  m.ReleaseImage(t->selected_icon);
  t->icon = m.GetImage(icon, type);
  // Without a selected icon the plain one is requested again, so each field has its own GetImage
  // call to match its own ReleaseImage.
  t->selected_icon = m.GetImage(selected_icon ? selected_icon : icon, type);
  return (icon == 0 || t->icon) && t->selected_icon;
}

BOOL CYaTabCtrl::SetItemImage(int index, UINT id, const char* type) {
  if (!Valid(index)) return FALSE;
  Tab* t = tabs_[static_cast<size_t>(index)];
  CSkinManager::Instance().ReleaseImage(t->badge);
  t->badge = CSkinManager::Instance().GetImage(id, type);
  return id == 0 || t->badge;
}

void CYaTabCtrl::SetCurSelItem(int index) {
  // Sends no TCN_SELCHANGE and checks no range: painting only compares the value with tab
  // positions, so an index without a tab highlights nothing.
  selected_ = index;
  Invalidate();
}

// The index must be valid, as it is used unchecked. A gap follows its own tab: with origin 10 and
// tab 0 at width 100 and gap 20, tab 1 starts at 130.
CRect CYaTabCtrl::GetTabRect(int index) const {
  int x = origin_x_;
  for (int i = 0; i < index; ++i) {
    x += tabs_[static_cast<size_t>(i)]->width + tabs_[static_cast<size_t>(i)]->gap;
  }
  const Tab* t = tabs_[static_cast<size_t>(index)];
  return CRect(x, origin_y_, x + t->width, origin_y_ + t->height);
}

int CYaTabCtrl::TabFromPoint(CPoint point) const {
  for (int i = 0; i < GetTabCount(); ++i) {
    // PtInRect excludes the right and bottom edges, so where two tabs touch at x = 100 that pixel
    // belongs to the second.
    if (GetTabRect(i).PtInRect(point)) return i;
  }
  return -1;
}

void CYaTabCtrl::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  CMemoryDC mem(&dc, client, FALSE);
  DrawParentBackground(this, &mem);
  if (Usable(strip_)) strip_->DrawNineGridInRect(&mem, client);
  mem.SelectObject(font_);
  mem.SetBkMode(TRANSPARENT);
  const UINT flags = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS;
  for (int i = 0; i < GetTabCount(); ++i) {
    const Tab* t = tabs_[static_cast<size_t>(i)];
    const CRect r = GetTabRect(i);
    const bool selected = i == selected_;
    // Selection wins over hover, so the selected tab looks the same under the mouse.
    CSkinImage* back = selected ? tab_selected_ : (i == hovered_ ? tab_hover_ : tab_normal_);
    if (Usable(back)) back->DrawNineGridInRect(&mem, r);
    if (selected && Usable(t->badge)) t->badge->Draw(&mem, r.left + 16, r.top + 16);
    CSkinImage* picture = selected ? t->selected_icon : t->icon;
    const bool has_picture = Usable(picture);
    if (has_picture && !t->text.empty()) {
      const CSize text = mem.GetTextExtent(t->text);
      const int iw = picture->GetWidth();
      const int ih = picture->GetHeight();
      mem.SetTextColor(selected ? selected_text_color_ : text_color_);
      // Layout 0 puts the icon left of the text, 10 pixels apart: a 20-wide icon and 40-wide text
      // need a box 70 wide, with the text starting 30 into it. Other values stack them 5 pixels
      // apart.
      if (text_layout_ == 0) {
        CRect box;
        CenterRect(r, text.cx + iw + 10, ih, &box);
        picture->DrawScaled(&mem, box.left, box.top, iw, ih);
        CRect tr(box.left + iw + 10, r.top, box.left + iw + 10 + text.cx, r.bottom);
        mem.DrawText(t->text, &tr, flags);
      } else {
        CRect box;
        CenterRect(r, iw, ih + text.cy + 5, &box);
        picture->DrawScaled(&mem, box.left, box.top, iw, ih);
        CRect tr(r.left, box.top + ih + 5, r.right, box.top + ih + 5 + text.cy);
        mem.DrawText(t->text, &tr, flags | DT_CENTER);
      }
    } else if (has_picture) {
      CRect box;
      CenterRect(r, picture->GetWidth(), picture->GetHeight(), &box);
      picture->Draw(&mem, box.left, box.top);
    } else if (!t->text.empty()) {
      CRect tr = r;
      // Tabs without a usable picture take the dark colour when not selected; text beside or below
      // an icon uses text_color_.
      mem.SetTextColor(selected ? 0xFFFFFF : dark_text_color_);
      mem.DrawText(t->text, &tr, flags | DT_CENTER);
    }
  }
}

void CYaTabCtrl::OnLButtonDown(UINT flags, CPoint point) {
  SetFocus();
  const int hit = TabFromPoint(point);
  if (hit >= 0 && hit != selected_) {
    // Set before the notification, because SendMessage runs the parent's handler at once and that
    // handler may call GetCurSelItem.
    selected_ = hit;
    InvalidateRect(&tab_area_);
    if (CWnd* parent = GetParent()) {
      NMHDR nm{this, static_cast<UINT_PTR>(GetDlgCtrlID()), TCN_SELCHANGE};
      parent->SendMessage(WM_NOTIFY, static_cast<WPARAM>(GetDlgCtrlID()),
                          reinterpret_cast<LPARAM>(&nm));
    }
  }
  // Only the bar beside the tabs moves the window; a press on a tab only
  // changes the page.
  if (drag_window_ && hit < 0) {
    // HTCAPTION makes the press count as one on the title bar. Posting lets this handler finish
    // before the window acts on it.
    drag_window_->PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
  }
  CTabCtrl::OnLButtonDown(flags, point);
}

void CYaTabCtrl::OnMouseMove(UINT flags, CPoint point) {
  // One leave request serves a whole visit of the mouse; OnMouseLeave clears the flag so that the
  // next entry asks again.
  if (!tracking_) {
    TrackMouseLeave(this);
    tracking_ = TRUE;
  }
  const int hit = TabFromPoint(point);
  if (hit != hovered_) {
    hovered_ = hit;
    InvalidateRect(&tab_area_);
  }
  CTabCtrl::OnMouseMove(flags, point);
}

LRESULT CYaTabCtrl::OnMouseLeave() {
  tracking_ = FALSE;
  if (hovered_ != -1) {
    hovered_ = -1;
    Invalidate();
  }
  return 0;
}

void CYaTabCtrl::OnDestroy() {
  ReleaseAll();
  // The tabs are gone, so no index may still point at one.
  hovered_ = selected_ = -1;
  tracking_ = FALSE;
  origin_x_ = origin_y_ = 0;
  CTabCtrl::OnDestroy();
}
