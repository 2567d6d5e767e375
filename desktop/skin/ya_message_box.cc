/*
 * Implements a skinned modal message box and an overlay that paints a list's vertical scroll bar
 * from bitmaps. The box's constructor registers the dialog template, OnInitDialog skins the
 * controls and shows those the button type asks for, OnSize places them, and OnCommand ends the
 * dialog with the pressed button's id. DrawSkin paints the rest and enlarges the window when the
 * text doesn't fit. The overlay is tied to its list by AttachTo, moved by UpdatePosition, and
 * reads the list's current scroll state again at each paint.
 */
#include "desktop/skin/ya_message_box.h"

#include "desktop/skin/res/strings.h"

void CYaMessageBox::RegisterTemplate() {
  // Each box's constructor comes through here, so later calls must find the template and leave it
  // alone.
  if (FindDialogTemplate(kTemplate)) return;
  const DWORD item = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  RegisterDialogTemplate(DialogTemplate{
      kTemplate,
      WS_POPUP | WS_SYSMENU,
      254,
      151,
      "",
      {
          {kOk, "BUTTON", "确定", 24, 118, 50, 14, item},
          {kYes, "BUTTON", "是", 91, 118, 50, 14, item},
          {kNo, "BUTTON", "否", 157, 118, 50, 14, item},
          {kRemind, "BUTTON", "不再提醒", 24, 100, 48, 10, item | BS_AUTOCHECKBOX},
      }});
}

CYaMessageBox::CYaMessageBox(CWnd* parent)
    : CYaMessageBox(std::string(), FALSE, std::string(), 0, parent) {}

CYaMessageBox::CYaMessageBox(const std::string& text, const std::string& caption,
                             int button_type, CWnd* parent)
    : CYaMessageBox(text, FALSE, caption, button_type, parent) {}

CYaMessageBox::CYaMessageBox(const std::string& text, BOOL show_remind,
                             const std::string& caption, int button_type, CWnd* parent)
    : CYaDialog(kTemplate, parent),
      text_(text),
      caption_(caption.empty() ? LoadResString(367) : caption),
      button_type_(button_type),
      show_remind_(show_remind) {
  RegisterTemplate();
}

void CYaMessageBox::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, kOk, ok_);
  DDX_Control(dx, kYes, yes_);
  DDX_Control(dx, kNo, no_);
  DDX_Control(dx, kRemind, remind_);
  DDX_Check(dx, kRemind, remind_checked_);
}

BOOL CYaMessageBox::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText(caption_);
  header_.LoadFromResource(nullptr, 284, "PNG");
  small_icon_.LoadFromResource(nullptr, 344, "PNG");
  large_icon_.LoadFromResource(nullptr, IconImage(), "PNG");
  SetWindowPos(nullptr, 0, 0, 340, 150, SWP_NOMOVE | SWP_NOZORDER);

  close_.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 0, 0, 0), this, IDCANCEL);
  close_.SetStateImages(212, 213, 214, 215, "PNG");
  close_.SetStyle(CYaButton::kPlain);
  close_.SetParentDC(GetMemDC());
  close_.SetSize(24, 24);
  CRect client;
  GetClientRect(&client);
  close_.SetWindowPos(nullptr, client.Width() - 24, 1, 0, 0, SWP_NOSIZE | SWP_NOZORDER);

  // All three buttons start hidden; the button type then decides which become visible.
  for (CYaButton* b : {&ok_, &yes_, &no_}) {
    b->SetStateImages(354, 353, 355, 0, "PNG");
    b->SetStyle(CYaButton::kPlain);
    b->SetParentDC(GetMemDC());
    b->SetSize(80, 28);
    b->ShowWindow(SW_HIDE);
  }
  remind_.SetCheckImages(340, 339, 342, 341, "PNG");
  remind_.SetStyle(CYaButton::kCheck2);
  remind_.SetParentDC(GetMemDC());
  remind_.SetSize(80, 16);
  remind_.ShowWindow(SW_HIDE);

  // An id set before opening takes precedence; otherwise the default is kOk for type 0 and kYes
  // for other types.
  SetDefID(default_id_ ? default_id_ : button_type_ == 0 ? kOk : kYes);
  if (button_type_ == 0) {
    ok_.ShowWindow(SW_SHOW);
  } else {
    yes_.ShowWindow(SW_SHOW);
    no_.ShowWindow(SW_SHOW);
  }
  if (show_remind_) remind_.ShowWindow(SW_SHOW);
  // Lays the buttons out explicitly now that they are attached and skinned, without depending on a
  // further size message.
  OnSize(0, client.Width(), client.Height());
  return TRUE;
}

void CYaMessageBox::OnSize(UINT type, int cx, int cy) {
  CYaDialog::OnSize(type, cx, cy);
  // A size change can arrive before the controls are attached to this dialog, so nothing is moved
  // until all four are its children.
  if (ok_.GetParent() != this || yes_.GetParent() != this || no_.GetParent() != this ||
      remind_.GetParent() != this) {
    return;
  }
  // kOk and kNo share one place because they are never shown together. In a 340 by 150 client area
  // that is x 244, y 110, with kYes at x 148, leaving a 16-pixel gap.
  ok_.MoveWindow(cx - 96, cy - 40, 80, 28);
  yes_.MoveWindow(cx - 192, cy - 40, 80, 28);
  no_.MoveWindow(cx - 96, cy - 40, 80, 28);
  remind_.MoveWindow(10, cy - 25, 80, 16);
}

void CYaMessageBox::DrawSkin(CDC* dc, int cx, int cy) {
  header_.DrawInRect(dc, CRect(1, 1, cx - 2, 29));
  small_icon_.DrawScaled(dc, 10, 5, 20, 20);
  large_icon_.DrawScaled(dc, 25, 50, 36, 36);
  // Colour values hold red in the lowest byte, so 0xF08A14 is red 0x14, green 0x8A, blue 0xF0.
  DrawBorder(dc, cx, cy, 0xF08A14);

  dc->SetBkMode(TRANSPARENT);
  dc->SelectObject(large_font_);
  CRect caption(0, 0, 0, 0);
  // This first call only measures the caption; the resulting rectangle is then shifted clear of
  // the small icon, which ends at x 30.
  dc->DrawText(caption_, &caption, DT_SINGLELINE | DT_CALCRECT);
  caption.OffsetRect(33, 5);
  dc->SetTextColor(0xFFFFFF);
  dc->DrawText(caption_, &caption, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);

  dc->SelectObject(font_);
  dc->SetTextColor(0x000000);
  CRect box(80, 55, 320, cy - 50);
  CRect need = box;
  dc->DrawText(text_, &need, DT_WORDBREAK | DT_CALCRECT);
  // The 50 added here is the margin subtracted for the box above, so the next paint has enough
  // room and growth stops. At height 150 the box ends at 100; text reaching 175 sets the height to
  // 225, and the box then ends at 175.
  if (need.bottom > box.bottom) {
    SetWindowPos(nullptr, 0, 0, 340, need.bottom + 50, SWP_NOMOVE | SWP_NOZORDER);
    Invalidate();
  }
  dc->DrawText(text_, &box, DT_WORDBREAK);
}

BOOL CYaMessageBox::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case kOk:
    case kYes:
    case kNo:
      EndDialog(LOWORD(wp));
      return TRUE;
    case kRemind:
      // The flag is kept in step by flipping it on each click, so the answer can still be read
      // after the dialog has closed.
      remind_checked_ = remind_checked_ ? 0 : 1;
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

void CYaMessageBox::OnLButtonDown(UINT flags, CPoint point) {
  CRect client;
  GetClientRect(&client);
  // The top 30 and bottom 34 pixels act as a title bar for dragging: at height 150, y below 30 or
  // from 116 on.
  if (point.y < 30 || point.y >= client.Height() - 34) {
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
  }
  CYaDialog::OnLButtonDown(flags, point);
}

// ---------------------------------------------------------------- scroll bar

BOOL CYaScrollBar::AttachTo(CWnd* target, int orientation, BOOL scaling) {
  if (!target || (orientation != 0 && orientation != 1)) return FALSE;
  CWnd* parent = target->GetParent();
  if (!parent) return FALSE;
  target_ = target;
  orientation_ = orientation;
  scaling_ = scaling;
  // Keeps the list from painting over the overlay, which is its sibling and not its child.
  target->ModifyStyle(0, WS_CLIPSIBLINGS);
  // The overlay starts with no area; UpdatePosition gives it its real place.
  return Create("", WS_CHILD | WS_VISIBLE | SS_GRAYFRAME, CRect(0, 0, 0, 0), parent, 0xFFFF);
}

void CYaScrollBar::UpdatePosition() {
  if (!target_ || !GetParent()) return;
  SCROLLBARINFO info{};
  // A hidden list, or one without a scroll bar, must not leave the overlay standing alone.
  if (target_->isHidden() || !target_->GetScrollBarInfo(&info)) {
    ShowWindow(SW_HIDE);
    return;
  }
  CRect bar(info.rcScrollBar);
  // The bar's rectangle is in screen coordinates, while a child window is placed in its parent's
  // client coordinates.
  GetParent()->ScreenToClient(&bar);
  // SetWindowPos is told to leave the stacking order alone, so lowering the list and raising the
  // overlay is what puts the overlay on top.
  target_->lower();
  SetWindowPos(nullptr, bar.left, bar.top, bar.Width(), bar.Height(),
               SWP_NOZORDER | SWP_SHOWWINDOW);
  raise();
  // Scrolling can move the thumb while the bar's rectangle stays the same, so a repaint is
  // requested every time.
  Invalidate();
}

namespace {

struct ScrollBitmaps {
  CBitmap up, down, track, thumb_top, thumb_mid, thumb_bottom, grip;
  ScrollBitmaps() {
    up.LoadBitmap(259);
    down.LoadBitmap(258);
    track.LoadBitmap(264);
    thumb_top.LoadBitmap(263);
    thumb_mid.LoadBitmap(261);
    thumb_bottom.LoadBitmap(260);
    grip.LoadBitmap(262);
  }
};

void Stretch(CDC* dc, CBitmap& bmp, int x, int y, int cx, int cy) {
  // Empty sizes do occur: a thumb of 12 pixels or less leaves no height for its middle piece.
  if (bmp.IsNull() || cx <= 0 || cy <= 0) return;
  CDC src;
  src.SelectObject(&bmp);
  const CSize s = bmp.GetSize();
  dc->StretchBlt(x, y, cx, cy, &src, 0, 0, s.cx, s.cy);
}

}  // namespace

void CYaScrollBar::OnPaint() {
  CPaintDC dc(this);
  if (!target_ || orientation_ != 1) return;
  SCROLLBARINFO info{};
  if (!target_->GetScrollBarInfo(&info)) return;
  // Loaded at the first paint that gets this far and then shared by all overlays.
  static ScrollBitmaps bitmaps;
  const CRect bar(info.rcScrollBar);
  const int bw = bar.Width();
  const int bh = bar.Height();
  CRect client;
  GetClientRect(&client);
  CMemoryDC mem(&dc, client, FALSE);
  int aw = GetSystemMetrics(SM_CXVSCROLL);
  int ah = GetSystemMetrics(SM_CYVSCROLL);
  // On a short bar the arrows shrink so they don't overlap: with height 21 and arrows of 15, each
  // becomes 10 and one track row remains.
  if (bh < 2 * ah + 1) ah = (bh - 1) / 2;
  Stretch(&mem, bitmaps.up, 0, 0, aw, ah);
  Stretch(&mem, bitmaps.down, 0, bh - ah, aw, ah);
  Stretch(&mem, bitmaps.track, 0, ah, bw, bh - 2 * ah);
  if (bh > 45) {
    const int top = info.xyThumbTop;
    const int bottom = info.xyThumbBottom;
    const int lw = info.dxyLineButton;
    // The thumb is two 6-pixel caps with a stretched middle, then the grip over its centre. For a
    // thumb from 15 to 60 the middle is 33 high and the grip starts at 34. The track has to be
    // drawn before these pieces, since it would cover them.
    Stretch(&mem, bitmaps.thumb_top, 0, top, lw, 6);
    Stretch(&mem, bitmaps.thumb_mid, 0, top + 6, lw, bottom - top - 12);
    Stretch(&mem, bitmaps.thumb_bottom, 0, bottom - 6, lw, 6);
    Stretch(&mem, bitmaps.grip, 0, (top + bottom) / 2 - 3, lw, 6);
  }
}
