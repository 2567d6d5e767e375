/*
 * Paints one button class in several styles, from plain picture buttons and check boxes to an
 * animated toggle and a clickable path bar. The mouse and focus handlers only set flags and ask
 * for a redraw; OnPaint then picks the painter for style_kind_ and composes everything off screen.
 * Pictures are counted references from CSkinManager, held in slots that are refilled by the
 * setters and emptied by ReleaseAll. The path bar also depends on painting for its input, because
 * PaintPath computes the item rectangles that later clicks and moves are tested against.
 */
#include "desktop/skin/ya_button.h"

namespace {

// Rejects an empty slot as well as an image that holds no pixels.
bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }

const UINT kTextFlags = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS;

}  // namespace

CYaButton::CYaButton() = default;

CYaButton::~CYaButton() { ReleaseAll(); }

// Id 0 yields null from GetImage, so passing it simply empties the slot.
void CYaButton::Replace(CSkinImage*& slot, UINT id, const char* type) {
  CSkinManager::Instance().ReleaseImage(slot);
  slot = CSkinManager::Instance().GetImage(id, type);
}

// Works on the addresses of the slots so that ReleaseImage can null them. OnDestroy and the
// destructor both come here, and the second pass finds nothing left to release.
void CYaButton::ReleaseAll() {
  CSkinManager& m = CSkinManager::Instance();
  for (CSkinImage** slot :
       {&normal_img_, &hover_img_, &pressed_img_, &focused_img_, &disabled_img_,
        &unchecked_hover_, &unchecked_normal_, &checked_hover_, &checked_normal_, &icon_,
        &hot_icon_, &separator_img_, &second_path_img_}) {
    m.ReleaseImage(*slot);
  }
}

// Hover, pressed and focused fall back to the normal id when theirs is 0, and each slot takes its
// own reference: with only normal given, the count of that id rises by 4, matching the four
// releases above. When normal is 0 there is no fallback, so TRUE requires the other three ids to
// be given and loaded.
BOOL CYaButton::SetStateImages(UINT normal, UINT hover, UINT pressed, UINT focused,
                               const char* type, const RECT* margins) {
  CSkinManager& m = CSkinManager::Instance();
  m.ReleaseImage(normal_img_);
  m.ReleaseImage(hover_img_);
  m.ReleaseImage(pressed_img_);
  m.ReleaseImage(focused_img_);
  if (normal != 0) {
    normal_img_ = m.GetImage(normal, type);
    hover_img_ = m.GetImage(hover ? hover : normal, type);
    pressed_img_ = m.GetImage(pressed ? pressed : normal, type);
    focused_img_ = m.GetImage(focused ? focused : normal, type);
  } else {
    if (hover) hover_img_ = m.GetImage(hover, type);
    if (pressed) pressed_img_ = m.GetImage(pressed, type);
    if (focused) focused_img_ = m.GetImage(focused, type);
  }
  for (CSkinImage* img : {normal_img_, hover_img_, pressed_img_, focused_img_}) {
    // Margins live in the shared image, so they also apply to other holders of the same id.
    if (img) img->SetMargins(margins);
  }
  return (normal == 0 || normal_img_) && hover_img_ && pressed_img_ && focused_img_;
}

BOOL CYaButton::SetDisabledIcon(UINT id, const char* type, const RECT* margins) {
  Replace(disabled_img_, id, type);
  if (disabled_img_) disabled_img_->SetMargins(margins);
  return id != 0 && disabled_img_ != nullptr;
}

BOOL CYaButton::SetCheckImages(UINT unchecked_normal, UINT unchecked_hover, UINT checked_normal,
                               UINT checked_hover, const char* type) {
  Replace(unchecked_normal_, unchecked_normal, type);
  Replace(unchecked_hover_, unchecked_hover, type);
  Replace(checked_normal_, checked_normal, type);
  Replace(checked_hover_, checked_hover, type);
  return unchecked_normal_ && unchecked_hover_ && checked_normal_ && checked_hover_;
}

BOOL CYaButton::SetIcon(UINT id, const char* type, BOOL icon_first) {
  Replace(icon_, id, type);
  icon_first_ = icon_first;
  return icon_ != nullptr;
}

BOOL CYaButton::SetHotIcon(UINT id, const char* type) {
  Replace(hot_icon_, id, type);
  return hot_icon_ != nullptr;
}

// The animated style borrows two state slots: normal_img_ holds the still picture and pressed_img_
// the GIF. An id of 0 empties its slot and does not count as a failure.
BOOL CYaButton::SetGifImages(UINT still, UINT gif, const char* still_type) {
  Replace(normal_img_, still, still_type);
  Replace(pressed_img_, gif, "GIF");
  return !((still && !normal_img_) || (gif && !pressed_img_));
}

BOOL CYaButton::SetPathImages(UINT separator, UINT second, const char* type) {
  Replace(separator_img_, separator, type);
  Replace(second_path_img_, second, type);
  // Only the separator decides the result; the second picture may be absent.
  return separator_img_ != nullptr;
}

void CYaButton::SetSize(int cx, int cy) {
  SetWindowPos(nullptr, 0, 0, cx, cy, SWP_NOMOVE | SWP_NOZORDER);
}

void CYaButton::Enable(BOOL enable) {
  Redraw();
  EnableWindow(enable);
}

LRESULT CYaButton::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == BM_SETCHECK || msg == BM_SETSTATE) Redraw();
  return CButton::DefWindowProc(msg, wp, lp);
}

// ---------------------------------------------------------------- painting

void CYaButton::OnPaint() {
  CPaintDC dc(this);
  CRect rc;
  GetClientRect(&rc);
  // Declared after the paint DC and therefore destroyed before it, so the finished picture is
  // copied while the paint DC is still valid.
  CMemoryDC mem(&dc, rc, FALSE);
  // Has to come first: the bitmap does not start with the target's pixels, and the painters draw
  // on top of this background.
  DrawParentBackground(this, &mem);
  switch (style_kind_) {
    case kCheck:
    case kCheck2:
      PaintCheck(&mem, rc);
      break;
    case kPicture:
      PaintPicture(&mem, rc);
      break;
    case kAnimated:
      PaintAnimated(&mem, rc);
      break;
    case kPath:
      PaintPath(&mem, rc);
      break;
    default:
      PaintPlain(&mem, rc);
      break;
  }
}

void CYaButton::PaintPlain(CDC* dc, const CRect& rc) {
  if (!IsWindowEnabled() && Usable(disabled_img_)) disabled_img_->DrawInRect(dc, rc);
  // Pressed wins over hovered, and hovered over focused.
  CSkinImage* state = pressed_ ? pressed_img_
                      : hovered_ ? hover_img_
                      : show_focused_ ? focused_img_
                                      : normal_img_;
  if (Usable(state)) state->DrawInRect(dc, rc);
  CRect content = rc;
  // Shifts icon and text by one pixel while the button is held, but not the background.
  if (pressed_) content.OffsetRect(1, 1);
  const std::string text = GetWindowText();
  const COLORREF color = (pressed_ || hovered_) ? hot_text_color_ : dark_text_color_;
  dc->SetBkMode(TRANSPARENT);
  if (Usable(icon_) && !text.empty()) {
    dc->SelectObject(reinterpret_cast<CFont*>(SendMessage(WM_GETFONT)));
    CRect measure(0, 0, 0, 0);
    // DT_CALCRECT draws nothing and only stores the text size in measure.
    dc->DrawText(text, &measure, DT_SINGLELINE | DT_CALCRECT);
    CRect box;
    // Icon, a 3-pixel gap and the text are centred as one block. An icon of 16 and a text of 40 in
    // a width of 100 make 59, so the block starts at 21, the icon ends at 37 and the text runs
    // from 40 to 80.
    CenterRect(content, icon_->GetWidth() + measure.Width() + 3, icon_->GetHeight(), &box);
    icon_->DrawScaled(dc, box.left, box.top, icon_->GetWidth(), icon_->GetHeight());
    CRect tr(box.left + icon_->GetWidth() + 3, content.top,
             box.left + icon_->GetWidth() + 3 + measure.Width(), content.bottom);
    dc->SetTextColor(color);
    dc->DrawText(text, &tr, kTextFlags);
  } else if (Usable(icon_)) {
    CRect box;
    CenterRect(content, icon_->GetWidth(), icon_->GetHeight(), &box);
    icon_->Draw(dc, box.left, box.top);
  } else if (!text.empty()) {
    dc->SelectObject(font_);
    dc->SetTextColor(IsWindowEnabled() ? color : 0x9F9F9F);
    dc->DrawText(text, &content, kTextFlags | DT_CENTER);
  }
}

// The box takes its size from the unchecked picture, or 15 by 15 without one, so the text start
// does not move when the state changes.
void CYaButton::PaintCheck(CDC* dc, const CRect& rc) {
  int bw = 15;
  int bh = 15;
  if (Usable(unchecked_normal_)) {
    bw = unchecked_normal_->GetWidth();
    bh = unchecked_normal_->GetHeight();
  }
  // rc is the client rectangle and starts at 0, so the vertical offset needs no rc.top. A 15-pixel
  // box in a height of 20 runs from 2 to 17.
  const CRect box(rc.left, (rc.Height() - bh) / 2, rc.left + bw, (rc.Height() - bh) / 2 + bh);
  const bool checked = SendMessage(BM_GETCHECK) == 1;
  CSkinImage* img = hovered_ ? (checked ? checked_hover_ : unchecked_hover_)
                             : (checked ? checked_normal_ : unchecked_normal_);
  if (Usable(img)) img->DrawInRect(dc, box);
  CRect tr(box.right + 5, rc.top, rc.right, rc.bottom);
  dc->SelectObject(font_);
  dc->SetBkMode(TRANSPARENT);
  if (!IsWindowEnabled()) dc->SetTextColor(0x666666);
  dc->DrawText(GetWindowText(), &tr, kTextFlags | DT_LEFT);
}

void CYaButton::PaintPicture(CDC* dc, const CRect& rc) {
  CSkinImage* picture = icon_;
  if (IsWindowEnabled()) {
    CSkinImage* back = normal_img_;
    if (pressed_) {
      back = pressed_img_;
      picture = hot_icon_;
    } else if (hovered_) {
      back = hover_img_;
      picture = hot_icon_;
    }
    if (Usable(back)) back->DrawNineGridInRect(dc, rc);
  } else {
    picture = disabled_img_;
  }
  // A missing hot or disabled picture falls back to the ordinary icon.
  if (!Usable(picture)) picture = icon_;
  CRect content = rc;
  if (pressed_) content.OffsetRect(1, 1);
  const std::string text = GetWindowText();
  dc->SetBkMode(TRANSPARENT);
  if (Usable(picture) && !text.empty()) {
    CFont font;
    font.CreatePointFont(95, CSkinManager::FontFace());
    dc->SelectObject(&font);
    // A size of 0 means the picture's own size.
    const int iw = icon_cx_ ? icon_cx_ : picture->GetWidth();
    const int ih = icon_cy_ ? icon_cy_ : picture->GetHeight();
    const int tw = dc->GetTextExtent(text).cx;
    CRect box;
    // Both orders share one centred block. With an icon of 20, a text of 50 and a width of 100,
    // the block runs from 13 to 88: icon first puts the text at 38 to 88, icon last puts it at 13
    // to 63 and the icon at 68.
    CenterRect(content, iw + tw + 5, ih, &box);
    CRect tr;
    if (icon_first_) {
      picture->DrawScaled(dc, box.left, box.top, iw, ih);
      tr = CRect(box.left + iw + 5, content.top, box.right, content.bottom);
    } else {
      picture->DrawScaled(dc, box.right - iw, box.top, iw, ih);
      tr = CRect(box.left, content.top, box.right - iw - 5, content.bottom);
    }
    dc->SetTextColor((pressed_ || hovered_) ? hot_text_color_ : normal_text_color_);
    dc->DrawText(text, &tr, kTextFlags | DT_CENTER);
    // The font is local to this block while the DC lives on, so it must not stay selected.
    dc->SelectObject(static_cast<CFont*>(nullptr));
  } else if (Usable(picture)) {
    const int iw = icon_cx_ ? icon_cx_ : picture->GetWidth();
    const int ih = icon_cy_ ? icon_cy_ : picture->GetHeight();
    CRect box;
    CenterRect(content, iw, ih, &box);
    picture->DrawInRect(dc, box);
  } else if (!text.empty()) {
    CRect tr = content;
    tr.DeflateRect(2, 0);
    dc->SelectObject(reinterpret_cast<CFont*>(SendMessage(WM_GETFONT)));
    dc->SetTextColor((pressed_ || hovered_) ? hot_text_color_ : normal_text_color_);
    dc->DrawText(text, &tr, kTextFlags | DT_CENTER);
  }
}

// While toggled on, the GIF draws itself through the window's overlay and this method paints no
// picture. Toggled off, the animation is stopped before the still picture is drawn.
void CYaButton::PaintAnimated(CDC* dc, const CRect& rc) {
  CSkinImage* gif = pressed_img_;
  if (toggled_) {
    if (Usable(gif) && !gif->IsAnimating()) gif->StartAnimation(this, rc);
    return;
  }
  if (!normal_img_ || !Usable(gif)) return;
  gif->StopAnimation();
  normal_img_->DrawInRect(dc, rc);
}

// The 14 pixels are the 8 before the text and the 6 after it that draw_item takes off again. A
// text of 40 with a separator of 10 makes 64: text from 8 to 48, separator from 54 to 64. The path
// font must already be selected in dc.
int CYaButton::PathItemWidth(CDC* dc, int index) const {
  const int sep = Usable(separator_img_) ? separator_img_->GetWidth() : 0;
  return dc->GetTextExtent(path_items_[static_cast<size_t>(index)]).cx + sep + 14;
}

// Lays out the items and draws them in the same pass. If they do not all fit, item 0 stays, dots
// stand for the middle, and as many items as possible are kept from the end.
void CYaButton::PaintPath(CDC* dc, const CRect& r) {
  dc->RoundRect(r, 3, 3, path_frame_color_);
  int icon_w = 0;
  if (Usable(icon_)) {
    icon_w = icon_->GetWidth();
    icon_->Draw(dc, r.left + 8, r.top + (r.Height() - icon_->GetHeight()) / 2);
  }
  CRect area = r;
  area.DeflateRect(icon_w + 8, 0, 8, 0);
  const int n = static_cast<int>(path_items_.size());
  // Done before the early return so that an empty path leaves no old rectangles to click on.
  item_rects_.resize(static_cast<size_t>(n));
  if (n == 0) return;
  dc->SelectObject(font_);
  dc->SetBkMode(TRANSPARENT);
  const int sep_w = Usable(separator_img_) ? separator_img_->GetWidth() : 0;
  auto draw_separator = [&](const CRect& item) {
    if (!Usable(separator_img_)) return;
    separator_img_->Draw(dc, item.right - sep_w,
                         r.top + (r.Height() - separator_img_->GetHeight()) / 2);
  };
  auto draw_item = [&](int i) {
    CRect tr = item_rects_[static_cast<size_t>(i)];
    tr.left += 8;
    tr.right -= sep_w + 6;
    dc->SetTextColor(i == hover_item_ ? 0xC68419 : dark_text_color_);
    dc->DrawText(path_items_[static_cast<size_t>(i)], &tr, kTextFlags | DT_LEFT);
    // The last item has no separator, although its width still includes the room for one.
    if (i != n - 1) draw_separator(item_rects_[static_cast<size_t>(i)]);
  };
  std::vector<int> widths(static_cast<size_t>(n));
  int total = 0;
  for (int i = 0; i < n; ++i) {
    widths[static_cast<size_t>(i)] = PathItemWidth(dc, i);
    total += widths[static_cast<size_t>(i)];
  }
  // A total exactly equal to the width already counts as overflow.
  if (total < area.Width()) {
    overflow_ = false;
    int left = area.left;
    for (int i = 0; i < n; ++i) {
      item_rects_[static_cast<size_t>(i)] =
          CRect(left, r.top, left + widths[static_cast<size_t>(i)], r.bottom);
      left = item_rects_[static_cast<size_t>(i)].right;
      draw_item(i);
    }
    visible_tail_ = 0;
    return;
  }
  overflow_ = true;
  // Reserves 31 pixels beside item 0; the dots end 23 pixels after it. With an area of 200 and
  // widths 60, 70, 50 and 60, used starts at 91, the last item brings it to 151, and the next
  // would make 201, so the tail is 1.
  int used = widths[0] + 31;
  int tail = 0;
  for (int i = n - 1; i >= 1; --i) {
    if (used + widths[static_cast<size_t>(i)] > area.Width()) break;
    used += widths[static_cast<size_t>(i)];
    ++tail;
  }
  visible_tail_ = tail;
  // A first item wider than the bar is cut at the bar's edge, and its text then ends in an
  // ellipsis.
  item_rects_[0] = CRect(area.left, r.top, std::min(area.left + widths[0], r.right), r.bottom);
  draw_item(0);
  CRect dots(item_rects_[0].right + 8, r.top, item_rects_[0].right + 23, r.bottom);
  dc->SetTextColor(dark_text_color_);
  dc->DrawText("...", &dots, kTextFlags | DT_LEFT);
  // Hidden items must not keep the rectangles of an earlier layout.
  for (int i = 1; i < n - tail; ++i) item_rects_[static_cast<size_t>(i)].SetRectEmpty();
  int left = dots.right;
  for (int i = n - tail; i < n; ++i) {
    item_rects_[static_cast<size_t>(i)] =
        CRect(left, r.top, left + widths[static_cast<size_t>(i)], r.bottom);
    left = item_rects_[static_cast<size_t>(i)].right;
    draw_item(i);
  }
}

// Tests against the layout of the last paint and returns -1 when no visible item is hit.
int CYaButton::PathItemAt(CPoint point) const {
  const int n = static_cast<int>(item_rects_.size());
  for (int i = 0; i < n; ++i) {
    if (overflow_ && i != 0 && i < n - visible_tail_) continue;
    if (item_rects_[static_cast<size_t>(i)].PtInRect(point)) return i;
  }
  return -1;
}

// ---------------------------------------------------------------- path bar

void CYaButton::PushPathItem(const std::string& text) {
  path_items_.push_back(text);
  // An empty rectangle keeps both lists equally long until the next paint computes the real one.
  item_rects_.emplace_back();
  Invalidate();
}

// Item 0 is never removed, however large n is.
void CYaButton::PopPathItems(int n) {
  if (path_items_.size() <= 1) return;
  for (int i = 0; i < n && path_items_.size() > 1; ++i) {
    path_items_.pop_back();
    if (!item_rects_.empty()) item_rects_.pop_back();
  }
  // The hovered item may just have been removed, and its index would then point past the end.
  if (hover_item_ >= static_cast<int>(path_items_.size())) hover_item_ = -1;
  Redraw();
}

const std::string& CYaButton::GetPathText() {
  path_text_ = "\\";
  for (size_t i = 1; i < path_items_.size(); ++i) path_text_ += path_items_[i] + "\\";
  return path_text_;
}

void CYaButton::ClearPathClick() {
  overflow_clicked_ = FALSE;
  Invalidate();
}

// Gives the x position just right of item 0 after a click on the dots, and 0 otherwise.
int CYaButton::GetPathClickOffset() const {
  if (!overflow_clicked_ || item_rects_.empty()) return 0;
  return item_rects_[0].right + 6;
}

// Joins the items hidden behind the dots. With four items and a tail of 1, these are items 1 and
// 2. When nothing is hidden the tail is 0, and all items after the first are joined.
const std::string& CYaButton::GetClickedPath() {
  clicked_path_.clear();
  const int n = static_cast<int>(path_items_.size());
  for (int i = 1; i < n - visible_tail_; ++i) {
    clicked_path_ += path_items_[static_cast<size_t>(i)] + "\\";
  }
  return clicked_path_;
}

// ---------------------------------------------------------------- input

void CYaButton::OnMouseMove(UINT flags, CPoint point) {
  if (style_kind_ == kAnimated) return;
  if (style_kind_ == kPlain || style_kind_ == kPicture) setCursor(Qt::PointingHandCursor);
  if (style_kind_ == kPath) {
    const int item = PathItemAt(point);
    // Redraws only when the pointer reaches another item, not on each move.
    if (item != hover_item_) {
      hover_item_ = item;
      Redraw();
    }
  }
  // Runs on the first move after entering. Leave tracking is requested once, and OnMouseLeave
  // clears the flag so that the next entry requests it again.
  if (!tracking_) {
    TrackMouseLeave(this);
    tracking_ = TRUE;
    hovered_ = TRUE;
    show_focused_ = FALSE;
    Redraw();
  }
  CButton::OnMouseMove(flags, point);
}

LRESULT CYaButton::OnMouseLeave() {
  tracking_ = FALSE;
  hovered_ = FALSE;
  show_focused_ = TRUE;
  if (style_kind_ == kPath) hover_item_ = -1;
  Redraw();
  return 0;
}

void CYaButton::OnLButtonDown(UINT flags, CPoint point) {
  pressed_ = TRUE;
  if (style_kind_ == kPath && !item_rects_.empty()) {
    const int n = static_cast<int>(path_items_.size());
    const CRect& first = item_rects_[0];
    // The dots are tested before the items, in a strip of 27 pixels that begins at the right edge
    // of item 0.
    if (overflow_ && point.x >= first.right && point.x < first.right + 27 &&
        point.y >= first.top && point.y < first.bottom) {
      overflow_clicked_ = TRUE;
    } else {
      const int item = PathItemAt(point);
      // Drops everything behind the clicked item so that it becomes the last: item 1 of 4 removes
      // 2. A click on the last item changes nothing.
      if (item >= 0 && item < n - 1) PopPathItems(n - 1 - item);
    }
  }
  // PaintAnimated reads this flag, so one press starts the GIF and the next one stops it.
  toggled_ = !toggled_;
  Redraw();
  CButton::OnLButtonDown(flags, point);
}

void CYaButton::OnLButtonUp(UINT flags, CPoint point) {
  if (pressed_) {
    pressed_ = FALSE;
    Redraw();
  }
  CButton::OnLButtonUp(flags, point);
}

// The second press of a double click arrives here instead of in OnLButtonDown, so the pressed look
// has to be set again. The toggle and the path stay as they are.
void CYaButton::OnLButtonDblClk(UINT flags, CPoint point) {
  pressed_ = TRUE;
  Redraw();
  CButton::OnLButtonDblClk(flags, point);
}

void CYaButton::OnSetFocus(CWnd* old) {
  CButton::OnSetFocus(old);
  show_focused_ = TRUE;
  Redraw();
}

void CYaButton::OnKillFocus(CWnd* next) {
  CButton::OnKillFocus(next);
  show_focused_ = FALSE;
  Redraw();
}

void CYaButton::OnDestroy() {
  // Done while the window still exists, so a GIF released for the last time can remove its overlay
  // from it.
  ReleaseAll();
  pressed_ = hovered_ = show_focused_ = tracking_ = FALSE;
  CButton::OnDestroy();
}
