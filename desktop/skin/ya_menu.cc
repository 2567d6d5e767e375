/*
 * Builds and paints a popup menu whose items are drawn here instead of by the system. AppendItem
 * makes one heap record per item and passes its address through the menu as item data;
 * MeasureItem, DrawItem and TotalHeight cast that address back to reach the text and pictures. The
 * records therefore have to live as long as the menu's items do. The heights 24 and 3 appear in
 * both MeasureItem and TotalHeight and must stay equal, or the frame no longer fits the menu.
 */
#include "desktop/skin/ya_menu.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>

namespace {
bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }
}  // namespace

CYaMenu::CYaMenu() { frame_color_ = 0x887B70; }

CYaMenu::~CYaMenu() {
  // The menu goes first because its items still carry the addresses of the records deleted below.
  DestroyMenu();
  for (CYaMenuItem* item : records_) {
    // Only kind 0 records are CYaMenuString, so the kind has to be checked before the cast that
    // reaches the images.
    if (item->kind == 0) {
      auto* s = static_cast<CYaMenuString*>(item);
      CSkinManager::Instance().ReleaseImage(s->icon);
      CSkinManager::Instance().ReleaseImage(s->hover_icon);
    }
    delete item;
  }
}

BOOL CYaMenu::CreatePopupMenu() { return CMenu::CreatePopupMenu(); }

BOOL CYaMenu::AppendItem(UINT id, const std::string& text, UINT icon, UINT hover_icon,
                         UINT flags) {
  // A separator reports success but adds neither a record nor a menu item.
  if (flags & MF_SEPARATOR) return TRUE;
  auto* record = new CYaMenuString();
  record->text = text;
  if (icon) record->icon = CSkinManager::Instance().GetImage(icon, "PNG");
  if (hover_icon) record->hover_icon = CSkinManager::Instance().GetImage(hover_icon, "PNG");
  records_.push_back(record);
  // The vector stores pointers, so its growth never moves a record whose address the menu already
  // holds.
  AppendMenu(flags | MF_OWNERDRAW, id, reinterpret_cast<uintptr_t>(record));
  return TRUE;
}

BOOL CYaMenu::TrackPopupMenu(int x, int y, CWnd* owner) {
  return CMenu::TrackPopupMenu(TPM_RIGHTBUTTON, x, y, owner);
}

void CYaMenu::MeasureItem(LPMEASUREITEMSTRUCT mis) {
  if (mis->CtlType != ODT_MENU) return;
  const auto* item = reinterpret_cast<const CYaMenuItem*>(mis->itemData);
  if (!item || item->kind != 0) {
    mis->itemWidth = 0;
    mis->itemHeight = 3;
    return;
  }
  const auto* s = static_cast<const CYaMenuString*>(item);
  const QFont font = (font_ && font_->IsValid()) ? font_->GetQFont() : QApplication::font();
  const int text_w = QFontMetrics(font).horizontalAdvance(ToQ(s->text));
  mis->itemHeight = 24;
  // The extra width matches the text insets in DrawItem: 32 left plus 5 right with the icon
  // column, 8 plus 8 without it.
  mis->itemWidth = static_cast<UINT>(text_w + (icon_column_ ? 37 : 16));
}

int CYaMenu::TotalHeight() const {
  int h = 0;
  for (int i = 0; i < GetMenuItemCount(); ++i) {
    const auto* item = reinterpret_cast<const CYaMenuItem*>(GetItem(i).data);
    h += (item && item->kind == 0) ? 24 : 3;
  }
  return h;
}

void CYaMenu::DrawItem(LPDRAWITEMSTRUCT dis) {
  if (dis->CtlType != ODT_MENU) return;
  const CRect r(dis->rcItem);
  CMemoryDC mem(dis->hDC, r, FALSE);
  mem.FillSolidRect(CRect(r.left, r.top, 24, r.bottom), 0xFFFFFF);
  mem.FillSolidRect(CRect(24, r.top, r.right, r.bottom), 0xFFFFFF);
  const auto* item = reinterpret_cast<const CYaMenuItem*>(dis->itemData);
  const bool selected = (dis->itemState & ODS_SELECTED) != 0;
  const bool disabled = (dis->itemState & (ODS_GRAYED | ODS_DISABLED)) != 0;
  if (item && item->kind == 0) {
    const auto* s = static_cast<const CYaMenuString*>(item);
    if (selected && !disabled) {
      CRect fill = r;
      fill.DeflateRect(2, 2);
      mem.FillSolidRect(fill, 0xF2E9D5);
    }
    CSkinImage* icon = (selected && Usable(s->hover_icon)) ? s->hover_icon : s->icon;
    if (icon_column_ && Usable(icon)) {
      // A picture larger than the icon column is shrunk into it, not clipped.
      int w = icon->GetWidth(), h = icon->GetHeight();
      const int box = 16;
      if (w > box || h > box) {
        // Scales by the longer side to keep the proportions: 40 by 20 becomes 16 by 8. The minimum
        // of 1 keeps a very thin picture, such as 100 by 2, from rounding down to nothing.
        const int big = std::max(w, h);
        w = std::max(1, w * box / big);
        h = std::max(1, h * box / big);
        icon->DrawScaled(&mem, r.left + (24 - w) / 2, r.top + (r.Height() - h) / 2, w, h);
      } else {
        icon->Draw(&mem, r.left + (24 - w) / 2, r.top + (r.Height() - h) / 2);
      }
    }
    mem.SetBkMode(TRANSPARENT);
    mem.SelectObject(font_);
    // Disabled wins over selected, matching the fill above, which a disabled item doesn't get.
    mem.SetTextColor(disabled ? disabled_text_color_ : selected ? hot_text_color_ : dark_text_color_);
    if (icon_column_) {
      CRect tr(r.left + 32, r.top, r.right - 5, r.bottom);
      mem.DrawText(s->text, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOCLIP);
    } else {
      CRect tr(r.left + 8, r.top, r.right - 8, r.bottom);
      mem.DrawText(s->text, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOCLIP | DT_CENTER);
    }
  }
  // The rectangle spans the whole menu, not this item, so each item contributes just the frame
  // pixels crossing its own area and no line appears between neighbours.
  mem.DrawFrame(CRect(0, 0, r.right, TotalHeight()), 1, frame_color_);
}
