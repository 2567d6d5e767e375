/*
 * Runs a skinned modal dialog that asks for a sync passphrase and closes with IDOK only once the
 * text passes the check. The constructor registers the template, DoDataExchange ties its control
 * ids to members, and OnInitDialog then skins and places those members. The Finish button and the
 * Enter key both lead to OnFinish, which validates, stores the text in passphrase_ and adjusts the
 * startup shortcut and update setting. The edit's hint mode is the shared state to watch: it means
 * nothing has been typed, and both validation and masking depend on it.
 */
#include "desktop/app/wizard.h"

#include <QKeyEvent>

#include "desktop/app/page_common.h"
#include "desktop/app/settings.h"
#include "desktop/skin/res/strings.h"

const char kAccountPassword[] = "";

// Characters are tested before length, so "ab!" reports bad characters although it is also too
// short. "abc1234" (7) is too short and "abc12345" (8) passes. Bytes outside ASCII match none of
// the ranges and are rejected.
PassphraseCheck CheckPassphrase(const std::string& text, bool nothing_typed) {
  if (nothing_typed) return kPassphraseTooShort;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return kPassphraseBadCharacters;
  }
  return text.size() <= 7 ? kPassphraseTooShort : kPassphraseOk;
}

void CWizardSetUp::RegisterTemplate() {
  // Each construction calls this, so an already registered template is left alone.
  if (FindDialogTemplate(kTemplate)) return;
  const DWORD item = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  const DWORD text = WS_CHILD | WS_VISIBLE;
  RegisterDialogTemplate(DialogTemplate{
      kTemplate,
      WS_POPUP | WS_SYSMENU,
      287,
      179,
      "",
      {
          {IDCANCEL, "BUTTON", "取消", 0, 0, 50, 17, WS_CHILD},
          {kBack, "BUTTON", "上一步", 0, 0, 50, 17, WS_CHILD},
          {kFinish, "BUTTON", "完成", 0, 0, 50, 17, item},
          {kEdit, "EDIT", "", 0, 0, 200, 17, item | ES_PASSWORD | ES_AUTOHSCROLL},
          {kShowChars, "BUTTON", "显示字符", 0, 0, 57, 12, item | BS_AUTOCHECKBOX},
          {kAutoStart, "BUTTON", "开机启动", 0, 0, 50, 12, WS_CHILD | BS_AUTOCHECKBOX},
          {1060, "STATIC", "同步口令:", 0, 0, 40, 12, text},
          {1061, "STATIC", "请设置一个同步口令，只有具有相同口令的设备才能互相发现和同步", 0, 0,
           250, 24, text},
          {kTooShort, "STATIC", "口令长度至少8位", 0, 0, 120, 12, WS_CHILD},
          {kBadChars, "STATIC", "请输入字母与数字的组合", 0, 0, 120, 12, WS_CHILD},
      }});
}

CWizardSetUp::CWizardSetUp(CWnd* parent) : CYaDialog(kTemplate, parent) { RegisterTemplate(); }

void CWizardSetUp::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, IDCANCEL, cancel_);
  DDX_Control(dx, kBack, back_);
  DDX_Control(dx, kFinish, finish_);
  DDX_Control(dx, kEdit, edit_);
  DDX_Control(dx, kShowChars, show_chars_);
  DDX_Control(dx, kAutoStart, auto_start_);
  DDX_Control(dx, 1060, prompt_);
  DDX_Control(dx, 1061, explain_);
  DDX_Control(dx, kTooShort, too_short_);
  DDX_Control(dx, kBadChars, bad_chars_);
}

BOOL CWizardSetUp::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText(LoadResString(318));
  header_.LoadFromResource(nullptr, 356, "PNG");
  icon_.LoadFromResource(nullptr, 309, "PNG");
  // Resize before reading the client area, because the layout below is computed from cx and cy.
  // SWP_NOMOVE makes the two zeros irrelevant.
  SetWindowPos(nullptr, 0, 0, 430, 220, SWP_NOMOVE | SWP_NOZORDER);
  CRect client;
  GetClientRect(&client);
  const int cx = client.Width();
  const int cy = client.Height();

  CreateCloseButton(close_, this, cx, 212, 213, 214, 215, 0, 22);

  for (CYaButton* b : {&cancel_, &back_}) {
    b->SetStateImages(176, 334, 334, 0, "PNG");
    b->SetParentDC(GetMemDC());
    b->SetSize(74, 26);
    b->ShowWindow(SW_HIDE);
  }
  finish_.SetStateImages(354, 353, 355, 0, "PNG");
  finish_.SetParentDC(GetMemDC());
  finish_.SetTextColors(0xFFFFFF, 0xFFFFFF);
  // Anchored to the bottom right: the button ends 16 pixels from the right edge (96 - 80) and 12
  // from the bottom (40 - 28).
  finish_.MoveWindow(cx - 96, cy - 40, 80, 28);

  show_chars_.SetStyle(CYaButton::kCheck);
  show_chars_.SetCheckImages(340, 339, 342, 341, "PNG");
  show_chars_.SetParentDC(GetMemDC());
  show_chars_.MoveWindow(96, 94, 85, 18);
  auto_start_.SetStyle(CYaButton::kCheck);
  auto_start_.SetCheckImages(340, 339, 342, 341, "PNG");
  auto_start_.SetParentDC(GetMemDC());
  auto_start_.MoveWindow(12, cy - 30, 75, 18);
  auto_start_.SetCheck(auto_start_value_);
  auto_start_.ShowWindow(SW_HIDE);

  prompt_.SetParentDC(GetMemDC());
  prompt_.MoveWindow(24, 64, 70, 20);
  explain_.SetParentDC(GetMemDC());
  explain_.SetColor(0x666666);
  explain_.MoveWindow(24, 124, cx - 48, 40);
  too_short_.SetParentDC(GetMemDC());
  too_short_.SetColor(0x0000FF);
  too_short_.MoveWindow(200, 95, 200, 18);
  bad_chars_.SetParentDC(GetMemDC());
  bad_chars_.SetColor(0x0000FF);
  // Both messages share one place.
  bad_chars_.setGeometry(too_short_.geometry());
  too_short_.ShowWindow(SW_HIDE);
  bad_chars_.ShowWindow(SW_HIDE);

  const RECT margins{3, 3, 3, 3};
  edit_.SetNormalBorderImage(316, "PNG", &margins);
  edit_.SetFocusBorderImage(315, "PNG", &margins);
  edit_.SetParentDC(GetMemDC());
  edit_.MoveWindow(96, 60, 300, 28);
  // OnCommand restores password_char_ when the show box is unticked, so a zero here would leave
  // the text readable for good.
  if (edit_.GetPasswordChar() == 0) edit_.SetPasswordChar(L'*');
  password_char_ = edit_.GetPasswordChar();
  edit_.SetCueText("请输入不少于8个字符长度的口令");
  edit_.ShowCueText(TRUE);
  finish_.SetFocus();
  return TRUE;
}

void CWizardSetUp::DrawSkin(CDC* dc, int cx, int cy) {
  header_.DrawInRect(dc, CRect(1, 1, cx - 2, 33));
  icon_.DrawScaled(dc, 12, 8, 16, 16);
  DrawBorder(dc, cx, cy, 0xF08A14);
  dc->SetBkMode(TRANSPARENT);
  dc->SelectObject(&dialog_font_);
  dc->SetTextColor(0xFFFFFF);
  const std::string title = LoadResString(308);
  CRect r(0, 0, 0, 0);
  // DT_CALCRECT only measures: it sizes r to the title without drawing. The shift then puts the
  // text at x 36, clear of the icon, which ends at 28.
  dc->DrawText(title, &r, DT_SINGLELINE | DT_CALCRECT);
  r.OffsetRect(36, 7);
  dc->DrawText(title, &r, DT_SINGLELINE);
}

BOOL CWizardSetUp::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case kFinish:
      OnFinish();
      return TRUE;
    case kBack:
      return TRUE;
    case kShowChars: {
      // In hint mode the edit shows its hint plainly and keeps the masking
      // for when typing starts.
      if (!edit_.IsCueMode()) {
        // Character 0 turns masking off.
        edit_.SetPasswordChar(show_chars_.GetCheck() ? 0 : password_char_);
      }
      edit_.SetFocus();
      return TRUE;
    }
    case kAutoStart:
      auto_start_value_ = auto_start_value_ ? 0 : 1;
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

void CWizardSetUp::OnFinish() {
  const bool nothing_typed = edit_.IsCueMode() != FALSE;
  // In hint mode the control's text is not read, so the hint cannot be mistaken for a passphrase.
  const std::string text = nothing_typed ? std::string() : edit_.GetWindowText();
  switch (CheckPassphrase(text, nothing_typed)) {
    case kPassphraseTooShort:
      // The messages overlap, so the other one is hidden first. Returning keeps the dialog open
      // with passphrase_ unchanged.
      bad_chars_.ShowWindow(SW_HIDE);
      too_short_.ShowWindow(SW_SHOW);
      return;
    case kPassphraseBadCharacters:
      too_short_.ShowWindow(SW_HIDE);
      bad_chars_.ShowWindow(SW_SHOW);
      return;
    case kPassphraseOk:
      break;
  }
  // Reached only with accepted text; a rejected attempt changes neither the shortcut nor the
  // update setting.
  passphrase_ = text;
  CStartupShortcut shortcut;
  if (shortcut.Exists()) shortcut.Delete();
  CAutoCheckUpdate auto_update;
  if (!auto_update.IsEnabled()) auto_update.Enable();
  EndDialog(IDOK);
}

void CWizardSetUp::OnLButtonDown(UINT flags, CPoint point) {
  // Presses in the top 35 pixels are reported as caption hits, so the painted header can drag the
  // window.
  if (point.y < 35) PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
  CYaDialog::OnLButtonDown(flags, point);
}

void CWizardSetUp::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Returns without calling the base class, so Enter goes through validation and gets no further
    // key handling there.
    OnFinish();
    return;
  }
  CYaDialog::keyPressEvent(event);
}
