/*
 * Draws an icon-view list from its own records, each holding a caption, state flags and up to four
 * skin images. A record's key is matched against the item index, so callers insert an item, then
 * give it images, then its text. Mouse handlers find the item under the pointer, update the flags
 * in the records and invalidate; OnPaint turns the flags into pictures. Records hold references
 * from CSkinManager, which are released when the images are replaced, the list is emptied or the
 * window goes away.
 */
#include "desktop/skin/ya_list_icon.h"

namespace {
bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }
const UINT kLine = DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_END_ELLIPSIS;
}  // namespace

CYaListIcon::~CYaListIcon() {
  for (Record& r : records_) ReleaseRecord(r);
  CSkinManager::Instance().ReleaseImage(caption_icon_);
}

void CYaListIcon::PreSubclassWindow() {
  scroll_bar_.AttachTo(this, 1, FALSE);
  CListCtrl::PreSubclassWindow();
}

// The slot is 40 pixels larger than the image each way, leaving room for the caption: 80 by 28
// gives slots of 120 by 68. If the picture cannot be loaded, the image list stays empty and the
// call still succeeds.
BOOL CYaListIcon::InitImageList(int cx, int cy) {
  if (!image_list_.Create(cx, cy, 0, 5, 1)) return FALSE;
  CSkinImage app_icon;
  if (app_icon.LoadFromResource(nullptr, 128, "PNG")) {
    QImage img(cx, cy, QImage::Format_ARGB32_Premultiplied);
    CDC dc(&img);
    app_icon.DrawScaled(&dc, 0, 0, cx, cy);
    image_list_.Add(img);
  }
  // The image list sets the icon-view item size.
  SetIconSpacing(cx + 40, cy + 40);
  return TRUE;
}

void CYaListIcon::ReleaseRecord(Record& r) {
  CSkinManager& m = CSkinManager::Instance();
  m.ReleaseImage(r.normal);
  m.ReleaseImage(r.hover);
  m.ReleaseImage(r.selected_img);
  m.ReleaseImage(r.fourth);
}

// The pointer leads into records_, so it must not be kept across a call that adds or clears
// records.
CYaListIcon::Record* CYaListIcon::FindRecord(int key) {
  for (Record& r : records_) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

// For a known key only the pictures change; caption, hover and selection stay. Id 0 means no
// picture for that state.
BOOL CYaListIcon::SetItemImages(int key, UINT normal, UINT hover, UINT selected, UINT fourth,
                                const char* type) {
  CSkinManager& m = CSkinManager::Instance();
  auto load = [&](UINT id) { return id ? m.GetImage(id, type) : nullptr; };
  if (Record* r = FindRecord(key)) {
    ReleaseRecord(*r);
    r->normal = m.GetImage(normal, type);
    r->hover = load(hover);
    r->selected_img = load(selected);
    r->fourth = load(fourth);
    return TRUE;
  }
  CSkinImage* first = m.GetImage(normal, type);
  // Checked before the other images are loaded, so a failure adds no record and holds no further
  // references.
  if (!first) return FALSE;
  records_.push_back(Record{key, 0, 0, std::string(), first, load(hover), load(selected),
                            load(fourth)});
  Invalidate();
  return TRUE;
}

BOOL CYaListIcon::SetItemText(int index, const std::string& text) {
  // The record must already exist, so SetItemImages comes first; otherwise the text is refused.
  Record* r = FindRecord(index);
  if (!r) return FALSE;
  r->caption = text;
  CListCtrl::SetItemText(index, 0, text);
  return TRUE;
}

BOOL CYaListIcon::SetTextIcon(UINT id, const char* type) {
  CSkinManager::Instance().ReleaseImage(caption_icon_);
  caption_icon_ = CSkinManager::Instance().GetImage(id, type);
  return caption_icon_ != nullptr;
}

// Looks up by position, while SetItemText goes by key. The two agree when records are added for
// keys 0, 1, 2 and so on in order.
BOOL CYaListIcon::IsItemSelected(int index) const {
  if (index < 0 || index >= static_cast<int>(records_.size())) return FALSE;
  return records_[static_cast<size_t>(index)].selected == 1;
}

BOOL CYaListIcon::DeleteAllItems() {
  selected_ = -1;
  for (Record& r : records_) ReleaseRecord(r);
  records_.clear();
  // With tracking_ off, the next mouse move asks for a leave message again.
  tracking_ = FALSE;
  hovered_ = -1;
  return CListCtrl::DeleteAllItems();
}

int CYaListIcon::ItemAt(CPoint point) const {
  for (int k = 0; k < static_cast<int>(records_.size()); ++k) {
    CRect r;
    if (GetItemRect(k, &r, LVIR_BOUNDS) && r.PtInRect(point)) return k;
  }
  return -1;
}

void CYaListIcon::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  CMemoryDC mem(&dc, client, FALSE);
  // White unless the parent's picture is laid under the items.
  mem.FillSolidRect(client, 0xFFFFFF);
  DrawParentBackground(this, &mem);
  mem.SelectObject(font_);
  mem.SetBkMode(TRANSPARENT);
  mem.SetTextColor(dark_text_color_);
  const int text_h = mem.GetTextHeight();
  for (int k = 0; k < static_cast<int>(records_.size()); ++k) {
    CRect item;
    if (!GetItemRect(k, &item, LVIR_BOUNDS)) continue;
    Record* rec = FindRecord(k);
    if (!rec) continue;
    // Selection wins over hover, so a selected item keeps its picture when the pointer comes or
    // goes. If the chosen picture is missing, pic_bottom stays at the item's top and the caption
    // moves up.
    CSkinImage* pic = rec->selected ? rec->selected_img : rec->hovered ? rec->hover : rec->normal;
    int pic_bottom = item.top;
    if (Usable(pic)) {
      CRect p(0, item.top, 0, item.top + pic->GetHeight());
      CenterRectX(item, pic->GetWidth(), &p);
      pic->DrawNineGridInRect(&mem, p);
      pic_bottom = p.bottom;
    }
    CRect line1(item.left + 4, pic_bottom + 5, item.right - 5, pic_bottom + 5 + text_h);
    const size_t nl = rec->caption.find('\n');
    if (nl == std::string::npos) {
      mem.DrawText(rec->caption, &line1, kLine);
    } else {
      mem.DrawText(rec->caption.substr(0, nl), &line1, kLine);
      const std::string second = rec->caption.substr(nl + 1);
      CRect line2(line1.left, line1.bottom + 1, line1.right, line1.bottom + 1 + text_h);
      const int iw = Usable(caption_icon_) ? caption_icon_->GetWidth() : 0;
      const int tw = mem.GetTextExtent(second).cx;
      CRect block;
      CenterRect(line2, iw + tw, line2.Height(), &block);
      // A line wider than the item starts at its left and is cut with an
      // ellipsis at its right: centred, it would start outside the item.
      if (block.left < line2.left) block = line2;
      if (iw) {
        caption_icon_->Draw(&mem, block.left,
                            line2.top + (line2.Height() - caption_icon_->GetHeight()) / 2);
      }
      // The text ends at its measured width plus one pixel or at the line's edge, whichever comes
      // first. With block.left 141, an icon of 16 and text of 60, it ends at 218 if line2.right is
      // 235; longer text stops at 235.
      CRect tr(block.left + iw, line2.top, std::min(line2.right, block.left + iw + tw + 1),
               line2.bottom);
      mem.DrawText(second, &tr, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS);
    }
  }
}

void CYaListIcon::OnMouseMove(UINT flags, CPoint point) {
  if (!tracking_) {
    TrackMouseLeave(this);
    tracking_ = TRUE;
  }
  const int item = ItemAt(point);
  // Only a change of item touches the flags, the tooltip and the screen. Off the items the index
  // is -1, which normally matches no record, so the tooltip is emptied.
  if (item != hovered_) {
    if (Record* old = FindRecord(hovered_)) old->hovered = 0;
    Record* now = FindRecord(item);
    if (now) now->hovered = 1;
    // The whole caption, as the item's lines may be cut to its width.
    setToolTip(now ? ToQ(now->caption) : QString());
    hovered_ = item;
    Invalidate();
  }
  CListCtrl::OnMouseMove(flags, point);
}

LRESULT CYaListIcon::OnMouseLeave() {
  tracking_ = FALSE;
  if (Record* old = FindRecord(hovered_)) old->hovered = 0;
  hovered_ = -1;
  setToolTip(QString());
  Invalidate();
  return 0;
}

void CYaListIcon::OnLButtonDown(UINT flags, CPoint point) {
  const int item = ItemAt(point);
  // Clearing all flags first keeps at most one item selected, and a click on empty space selects
  // none.
  for (Record& r : records_) r.selected = 0;
  if (Record* rec = FindRecord(item)) rec->selected = 1;
  selected_ = item;
  Invalidate();
  CListCtrl::OnLButtonDown(flags, point);
}

void CYaListIcon::OnDestroy() {
  for (Record& r : records_) ReleaseRecord(r);
  // With the records gone, the destructor's loop finds nothing to release a second time.
  records_.clear();
  CSkinManager::Instance().ReleaseImage(caption_icon_);
  CListCtrl::OnDestroy();
}
