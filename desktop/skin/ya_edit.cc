/*
 * Skins a text box and the closed face of a combo box with images borrowed from CSkinManager. In
 * both controls the first mouse move starts leave tracking and sets the hover flag, the leave
 * message clears it, and the repaint picks the image from that flag. The text box also shows a cue
 * by putting it into the real window text, so cue_mode_ decides whether that text is input, which
 * colour it gets and whether the password mask is on. Both controls give their images back on
 * destroy and again in the destructor, which relies on ReleaseImage clearing the pointer it is
 * handed.
 */
#include "desktop/skin/ya_edit.h"

#include <QLineEdit>

namespace {

bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }

// The old image goes back before the new one is looked up, so an unknown id leaves the slot empty
// and not on the old picture.
BOOL Replace(CSkinImage*& slot, UINT id, const char* type, const RECT* margins) {
  CSkinManager::Instance().ReleaseImage(slot);
  slot = CSkinManager::Instance().GetImage(id, type);
  if (slot) slot->SetMargins(margins);
  return slot != nullptr;
}

}  // namespace

// ---------------------------------------------------------------- edit

CYaEdit::~CYaEdit() { ReleaseAll(); }

void CYaEdit::ReleaseAll() {
  CSkinManager::Instance().ReleaseImage(normal_border_);
  CSkinManager::Instance().ReleaseImage(hover_border_);
}

BOOL CYaEdit::SetNormalBorderImage(UINT id, const char* type, const RECT* margins) {
  return Replace(normal_border_, id, type, margins);
}

// Despite the name, this image is chosen by the mouse: OnNcPaint uses it while the pointer is over
// the field, and keyboard focus has no say.
BOOL CYaEdit::SetFocusBorderImage(UINT id, const char* type, const RECT* margins) {
  return Replace(hover_border_, id, type, margins);
}

void CYaEdit::SetCueText(const std::string& text) {
  cue_text_ = text;
  // With the caret in the field the new cue is just stored; it appears the next time the field is
  // left empty.
  if (cue_mode_ && !FieldHasFocus()) CEdit::SetWindowText(cue_text_);
}

void CYaEdit::ShowCueText(BOOL show) {
  // BOOL is an int, so both sides are reduced to true or false first. Returning early also
  // protects the saved mask: a second call with TRUE would read back the 0 set by the first and
  // lose it.
  if ((show != FALSE) == (cue_mode_ != FALSE)) return;
  if (show) {
    saved_password_char_ = static_cast<wchar_t>(SendMessage(EM_GETPASSWORDCHAR));
    // Without a mask character the cue is readable in a password field too.
    SendMessage(EM_SETPASSWORDCHAR, 0);
    cue_mode_ = TRUE;
    CEdit::SetWindowText(cue_text_);
  } else {
    // The mask returns before the user can type, so no input is shown in plain text.
    SendMessage(EM_SETPASSWORDCHAR, static_cast<WPARAM>(saved_password_char_));
    cue_mode_ = FALSE;
    CEdit::SetWindowText(std::string());
  }
  // CtlColor chooses by cue_mode_, which has just changed.
  RefreshColor();
}

void CYaEdit::SetPasswordChar(wchar_t ch) {
  saved_password_char_ = ch;
  SendMessage(EM_SETPASSWORDCHAR, static_cast<WPARAM>(ch));
}

void CYaEdit::CtlColor(CDC* dc) {
  dc->SetTextColor(cue_mode_ ? normal_text_color_ : dark_text_color_);
}

void CYaEdit::OnNcPaint() {
  CRect rc;
  GetClientRect(&rc);  // the whole window: the field lies inside it
  CPaintDC dc(this);
  CMemoryDC mem(&dc, rc, FALSE);
  DrawParentBackground(this, &mem);
  // A missing hover image falls back to the normal border, so the frame does not vanish under the
  // mouse.
  CSkinImage* border = (hovered_ && Usable(hover_border_)) ? hover_border_ : normal_border_;
  if (Usable(border)) border->DrawNineGridInRect(&mem, rc);
}

void CYaEdit::OnKillFocus(CWnd* next) {
  CEdit::OnKillFocus(next);
  // Leaving the field after typing "a" keeps "a"; leaving it empty brings the cue back, provided
  // one is set.
  if (!cue_mode_ && GetWindowText().empty() && !cue_text_.empty()) ShowCueText(TRUE);
  RedrawWindow(nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ERASENOW | RDW_FRAME);
}

void CYaEdit::OnSetFocus(CWnd* old) {
  CEdit::OnSetFocus(old);
  if (cue_mode_) ShowCueText(FALSE);
  RedrawWindow(nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ERASENOW | RDW_FRAME);
}

void CYaEdit::OnMouseMove(UINT flags, CPoint point) {
  // Windows reports a leave once per request, so tracking is asked for again on each entry. The
  // flag limits that, and the redraw, to the first move.
  if (!tracking_) {
    TrackMouseLeave(this);
    tracking_ = true;
    hovered_ = TRUE;
    RedrawWindow(nullptr, RDW_FRAME);
  }
  CEdit::OnMouseMove(flags, point);
}

LRESULT CYaEdit::OnMouseLeave() {
  tracking_ = false;
  hovered_ = FALSE;
  RedrawWindow(nullptr, RDW_FRAME);
  return 1;
}

void CYaEdit::OnLButtonDown(UINT flags, CPoint point) {
  mouse_down_ = true;
  CEdit::OnLButtonDown(flags, point);
}

void CYaEdit::OnLButtonUp(UINT flags, CPoint point) {
  if (mouse_down_) {
    mouse_down_ = false;
    RedrawWindow(nullptr, RDW_ERASE | RDW_VALIDATE | RDW_NOERASE | RDW_FRAME);
  }
  CEdit::OnLButtonUp(flags, point);
}

void CYaEdit::OnDestroy() {
  ReleaseAll();
  CEdit::OnDestroy();
}

// ---------------------------------------------------------------- combo box

CYaComboBox::~CYaComboBox() { ReleaseAll(); }

void CYaComboBox::ReleaseAll() {
  CSkinManager& m = CSkinManager::Instance();
  m.ReleaseImage(normal_);
  m.ReleaseImage(second_);
  m.ReleaseImage(hot_);
  m.ReleaseImage(arrow_);
}

BOOL CYaComboBox::SetImages(UINT normal, UINT second, UINT hot, const char* type,
                            const RECT* margins) {
  // Returns before anything is released, so a call with three zeros keeps the current images.
  if (normal == 0 && second == 0 && hot == 0) return FALSE;
  CSkinManager& m = CSkinManager::Instance();
  // A zero id leaves its slot unassigned below, so these calls also have to clear the pointers.
  m.ReleaseImage(normal_);
  m.ReleaseImage(second_);
  m.ReleaseImage(hot_);
  if (normal) normal_ = m.GetImage(normal, type);
  if (second) second_ = m.GetImage(second, type);
  if (hot) hot_ = m.GetImage(hot, type);
  for (CSkinImage* img : {normal_, second_, hot_}) {
    if (img) img->SetMargins(margins);
  }
  // One loaded image is enough for TRUE, even if another id failed.
  return normal_ || second_ || hot_;
}

BOOL CYaComboBox::SetArrowImage(UINT id, const char* type) {
  return Replace(arrow_, id, type, nullptr);
}

void CYaComboBox::OnPaint() {
  CPaintDC dc(this);
  CRect r;
  GetClientRect(&r);
  CMemoryDC mem(&dc, r, FALSE);
  DrawParentBackground(this, &mem);
  // An open list keeps the hot face after the pointer has left the control.
  CSkinImage* face = (hovered_ || SendMessage(CB_GETDROPPEDSTATE)) ? hot_ : normal_;
  if (Usable(face)) face->DrawNineGridInRect(&mem, r);
  CRect text = r;
  text.DeflateRect(4, 3, 4, 3);
  if (Usable(arrow_)) {
    const int w = arrow_->GetWidth();
    const int h = arrow_->GetHeight();
    // For a 100 by 24 face and a 9 by 6 arrow, this gives x 88 to 97 and y 9 to 15; the text then
    // ends at x = 85.
    const CRect a(r.right - 3 - w, r.top + (r.Height() - h) / 2, r.right - 3,
                  r.top + (r.Height() - h) / 2 + h);
    arrow_->DrawNineGridInRect(&mem, a);
    text.right = a.left - 3;
  }
  mem.SelectObject(font_);
  mem.SetBkMode(TRANSPARENT);
  mem.SetTextColor(dark_text_color_);
  // DT_VCENTER takes effect only together with DT_SINGLELINE.
  mem.DrawText(GetWindowText(), &text, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
}

void CYaComboBox::OnMouseMove(UINT flags, CPoint point) {
  if (!tracking_) {
    TrackMouseLeave(this);
    tracking_ = TRUE;
    hovered_ = TRUE;
    Invalidate();
  }
  CComboBox::OnMouseMove(flags, point);
}

LRESULT CYaComboBox::OnMouseLeave() {
  tracking_ = FALSE;
  hovered_ = FALSE;
  Invalidate();
  return 0;
}

void CYaComboBox::OnDestroy() {
  ReleaseAll();
  CComboBox::OnDestroy();
}
