/*
 * Runs the settings window: a frame with a row list at the left, three child pages and the buttons
 * OK, Cancel and Apply. The pages hold a setting twice, as edited and as a base last known to be
 * stored; Changed compares the two, and the frame enables Apply from the answers. ApplyAll lets
 * the pages store their differences in turn, to the settings key, the autostart entry or the
 * kernel, and move their bases along. Constructors register templates and strings, while
 * OnInitDialog fills the controls. The flags set_up_ and showing_ hold handlers back while the
 * program itself changes controls.
 */
#include "desktop/app/settings_dialog.h"

#include <sys/stat.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpressionValidator>

#include "desktop/app/event_listener.h"
#include "desktop/app/feedback_dialog.h"
#include "desktop/app/settings.h"
#include "desktop/app/page_common.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/app/update_dialog.h"
#include "desktop/app/wizard.h"
#include "desktop/skin/res/strings.h"
#include "desktop/skin/ya_message_box.h"

namespace {

// A COLORREF holds blue, green and red from the high byte to the low one, so 0x0000FF is pure red,
// and 0xAE7F35 further down has blue 0xAE and red 0x35.
const COLORREF kRed = 0x0000FF;
const COLORREF kGrey = 0x666666;
// The rows start at 34, 71 and 108. DrawSkin paints and OnLButtonDown hit-tests with the same two
// constants, so both follow a change here.
const int kRowHeight = 37;
const int kRowTop = 34;
// The index is the row number passed to SelectRow, so the order has to match the pages shown
// there.
const char* const kRowNames[] = {"常规", "网络", "高级"};

// LoadResString finds these by number: 320 is the window title, 332 to 334 serve the pass phrase
// hint, 343 to 345 the port checks, and 373 a refused pass phrase. They are registered in the
// CDialogSet constructor, before a page can ask for them.
void RegisterSettingsStrings() {
  SetResStrings({
      {320, "设置"},
      {332, "含有非法字符(同步口令可以使用英文字母与数字的组合)"},
      {333, "口令长度过短"},
      {334, "具有相同口令的设备可以互相发现和同步"},
      {343, "端口重复"},
      {344, "非法端口(1024-65535)"},
      {345, "请检查端口设置"},
      {354, "请选择目录:"},
      {373, "同步口令设置失败！"},
  });
}

// Both kinds get the kCheck style, so radio changes the images alone. That one of two radios is on
// has to be arranged by the page, see CSetPage0::UpdateRadios.
void SetupCheck(CYaButton& b, CYaDialog* page, bool radio) {
  b.SetStyle(CYaButton::kCheck);
  if (radio) {
    b.SetCheckImages(336, 335, 338, 337, "PNG");
  } else {
    b.SetCheckImages(340, 339, 342, 341, "PNG");
  }
  b.SetParentDC(page->GetMemDC());
}

void SetupEdit(CYaEdit& e, CYaDialog* page) {
  const RECT margins{3, 3, 3, 3};
  e.SetNormalBorderImage(316, "PNG", &margins);
  e.SetFocusBorderImage(315, "PNG", &margins);
  e.SetParentDC(page->GetMemDC());
}

void SetupLabel(CYaLabel& l, CYaDialog* page, COLORREF color) {
  l.SetParentDC(page->GetMemDC());
  l.SetColor(color);
}

void SetupPushButton(CYaTextButton& b, CYaDialog* parent) {
  b.SetStateImages(354, 353, 355, 0, "PNG");
  b.SetParentDC(parent->GetMemDC());
  b.SetTextColors(0xFFFFFF, 0xFFFFFF);
}

void DrawPageBackground(CDC* dc, int cx, int cy) { dc->FillSolidRect(0, 0, cx, cy, 0xFFFFFF); }

}  // namespace

// ---------------------------------------------------------------- General

void CSetPage0::RegisterTemplate() {
  // Each construction of the page comes through here, so a template that is already registered is
  // kept.
  if (FindDialogTemplate(kTemplate)) return;
  const DWORD item = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  const DWORD text = WS_CHILD | WS_VISIBLE;
  // Positions are 0 because OnInitDialog places the controls itself. IDC_WARNING lacks WS_VISIBLE,
  // so it starts hidden.
  RegisterDialogTemplate(DialogTemplate{
      kTemplate, WS_CHILD, 300, 240, "",
      {
          {1060, "STATIC", "同步口令:", 0, 0, 40, 12, text},
          {IDC_ACCOUNT, "EDIT", "", 0, 0, 150, 14, item | ES_PASSWORD | ES_AUTOHSCROLL},
          {IDC_SHOW_CHARS, "BUTTON", "显示字符", 0, 0, 50, 12, item | BS_AUTOCHECKBOX},
          {IDC_HINT, "STATIC", "具有相同口令的设备可以互相发现和同步", 0, 0, 250, 12, text},
          {1061, "STATIC", "设备名称:", 0, 0, 40, 12, text},
          {IDC_DEVICE, "EDIT", "", 0, 0, 150, 14, item | ES_AUTOHSCROLL},
          {IDC_AUTOSTART, "BUTTON", "开机启动", 0, 0, 60, 12, item | BS_AUTOCHECKBOX},
          {IDC_WARNING, "STATIC", "请检查程序是否被360等程序阻止", 0, 0, 150, 12, WS_CHILD},
          {IDC_BALLOON, "BUTTON", "文件更新后显示气泡提醒", 0, 0, 120, 12, item | BS_AUTOCHECKBOX},
          {IDC_FIXED, "BUTTON", "当关闭主界面时：", 0, 0, 90, 12, item | BS_AUTOCHECKBOX},
          {IDC_HIDE, "BUTTON", "最小化到系统托盘，不退出程序", 0, 0, 140, 12, item},
          {IDC_EXIT, "BUTTON", "退出程序", 0, 0, 60, 12, item},
          {IDC_CONFIRM_DEVICES, "BUTTON", "新设备加入本账号前须经我同意", 0, 0, 140, 12,
           item | BS_AUTOCHECKBOX},
      }});
}

CSetPage0::CSetPage0(CDialogSet* frame, CWnd* main_window)
    : CYaDialog(kTemplate, frame), frame_(frame), main_window_(main_window) {
  // The base class was given only the template's id; the template itself must be there by the time
  // CDialogSet::OnInitDialog creates the page.
  RegisterTemplate();
  CStartupRunEx run;
  // Open has to come before IsSet, which gives false on an object that was not opened. Value and
  // base start equal, so the page starts unchanged.
  autostart_on_ = autostart_base_ = run.Open() && run.IsSet();
}

void CSetPage0::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_ACCOUNT, account_edit_);
  DDX_Control(dx, IDC_DEVICE, device_edit_);
  DDX_Control(dx, IDC_SHOW_CHARS, show_chars_);
  DDX_Control(dx, IDC_AUTOSTART, autostart_);
  DDX_Control(dx, IDC_BALLOON, balloon_);
  DDX_Control(dx, IDC_FIXED, fixed_);
  DDX_Control(dx, IDC_HIDE, hide_);
  DDX_Control(dx, IDC_EXIT, exit_);
  DDX_Control(dx, IDC_CONFIRM_DEVICES, confirm_);
  DDX_Control(dx, IDC_HINT, hint_);
  DDX_Control(dx, IDC_WARNING, warning_);
  DDX_Control(dx, 1060, account_label_);
  // Ids are matched within one template: 1061 is this label here, a port label in CSetPage1 and
  // the folder label in CSetPage2.
  DDX_Control(dx, 1061, device_label_);
}

BOOL CSetPage0::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText("General");
  exit_mode_ = exit_base_ = static_cast<int>(ReadExitBehaviour());
  // Modes run from 0 to 3. Anything else in the file is shown as 2, including 4294967295, which
  // the cast turns into -1. The base is set as well, so the correction does not count as a user's
  // change.
  if (exit_mode_ < 0 || exit_mode_ > 3) exit_mode_ = exit_base_ = 2;
  balloon_on_ = balloon_base_ = ReadBalloonTip();

  SetupLabel(account_label_, this, 0x333333);
  SetupLabel(device_label_, this, 0x333333);
  SetupLabel(hint_, this, kGrey);
  SetupLabel(warning_, this, kRed);
  account_label_.MoveWindow(30, 24, 70, 20);
  SetupEdit(account_edit_, this);
  account_edit_.MoveWindow(100, 20, 220, 28);
  SetupCheck(show_chars_, this, false);
  show_chars_.MoveWindow(330, 25, 90, 18);
  hint_.MoveWindow(100, 52, 330, 18);
  device_label_.MoveWindow(30, 84, 70, 20);
  SetupEdit(device_edit_, this);
  device_edit_.MoveWindow(100, 80, 220, 28);
  SetupCheck(autostart_, this, false);
  autostart_.MoveWindow(30, 130, 100, 18);
  warning_.MoveWindow(140, 130, 260, 18);
  warning_.ShowWindow(SW_HIDE);
  SetupCheck(balloon_, this, false);
  balloon_.MoveWindow(30, 160, 220, 18);
  SetupCheck(fixed_, this, false);
  fixed_.MoveWindow(30, 190, 150, 18);
  SetupCheck(hide_, this, true);
  hide_.MoveWindow(50, 215, 240, 18);
  SetupCheck(exit_, this, true);
  exit_.MoveWindow(50, 240, 120, 18);
  SetupCheck(confirm_, this, false);
  confirm_.MoveWindow(30, 270, 260, 18);

  autostart_.SetCheck(autostart_on_ ? 1 : 0);
  balloon_.SetCheck(balloon_on_ ? 1 : 0);
  UpdateRadios();

  // Without a kernel the three values and their bases keep their initial contents.
  if (yt::IYaltorKernel* kernel = AppKernel()) {
    account_ = account_base_ = kernel->GetAccountName();
    device_ = device_base_ = kernel->GetDeviceName();
    confirm_on_ = confirm_base_ = kernel->GetConfirmNewDevices();
  }
  confirm_.SetCheck(confirm_on_ ? 1 : 0);
  // The pass phrase is masked until the user asks to see it.
  account_edit_.SetPasswordChar(L'*');
  // Remembered so that OnCommand can put the same mask back after the characters were shown.
  password_char_ = account_edit_.GetPasswordChar();
  // The fields are filled before the signals are connected. Otherwise setting the account text
  // would run ReadValues while the device field is still empty, and device_ would be lost before
  // it was shown.
  ShowValues();
  for (CYaEdit* e : {&account_edit_, &device_edit_}) {
    QObject::connect(e->Field(), &QLineEdit::textChanged, e, [this]() {
      ReadValues();
      frame_->UpdateApplyButton();
    });
  }
  return TRUE;
}

// The mode packs two choices into one number: below 2 the box is ticked, and an even number means
// hide, an odd one exit. Mode 1 shows a ticked box with "exit" chosen; mode 3 shows the same
// choice greyed under a cleared box.
void CSetPage0::UpdateRadios() {
  const bool fixed = exit_mode_ < 2;
  fixed_.SetCheck(fixed ? 1 : 0);
  hide_.SetCheck(exit_mode_ == 0 || exit_mode_ == 2 ? 1 : 0);
  exit_.SetCheck(exit_mode_ == 1 || exit_mode_ == 3 ? 1 : 0);
  hide_.EnableWindow(fixed);
  exit_.EnableWindow(fixed);
}

void CSetPage0::ReadValues() {
  account_ = account_edit_.GetWindowText();
  device_ = device_edit_.GetWindowText();
}

void CSetPage0::ShowValues() {
  account_edit_.SetWindowText(account_);
  device_edit_.SetWindowText(device_);
}

// Compares values, not edits, so typing a character and deleting it again makes the page
// unchanged.
bool CSetPage0::Changed() const {
  return account_ != account_base_ || device_ != device_base_ || autostart_on_ != autostart_base_ ||
         balloon_on_ != balloon_base_ || exit_mode_ != exit_base_ ||
         confirm_on_ != confirm_base_;
}

BOOL CSetPage0::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_AUTOSTART:
      // The member is what Changed and Apply read; the box is then set from it so that the two
      // cannot drift apart.
      autostart_on_ = !autostart_on_;
      autostart_.SetCheck(autostart_on_ ? 1 : 0);
      break;
    case IDC_BALLOON:
      balloon_on_ = !balloon_on_;
      balloon_.SetCheck(balloon_on_ ? 1 : 0);
      break;
    case IDC_CONFIRM_DEVICES:
      confirm_on_ = !confirm_on_;
      confirm_.SetCheck(confirm_on_ ? 1 : 0);
      break;
    case IDC_FIXED:
      // Adding or taking away 2 flips the box and keeps the choice under it: 1 becomes 3, and the
      // next click brings back 1.
      exit_mode_ = exit_mode_ < 2 ? exit_mode_ + 2 : exit_mode_ - 2;
      UpdateRadios();
      break;
    case IDC_HIDE:
      // Stays in the half that the mode is in, so choosing a radio does not alter the box: 1
      // becomes 0, and 3 would become 2.
      exit_mode_ = exit_mode_ < 2 ? 0 : 2;
      UpdateRadios();
      break;
    case IDC_EXIT:
      exit_mode_ = exit_mode_ < 2 ? 1 : 3;
      UpdateRadios();
      break;
    case IDC_SHOW_CHARS:
      // The state is read from the control itself, because no member mirrors this box. A mask of 0
      // shows the typed characters.
      account_edit_.SetPasswordChar(show_chars_.GetCheck() ? 0 : password_char_);
      account_edit_.Invalidate();
      // Returns before the Apply button is updated: showing characters is not a setting.
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
  frame_->UpdateApplyButton();
  return TRUE;
}

bool CSetPage0::CheckPassphrase() {
  // The leading :: picks the free function; without it the name would mean this method, which
  // takes no arguments.
  const PassphraseCheck check = ::CheckPassphrase(account_, false);
  if (check != kPassphraseOk) {
    hint_error_ = true;
    hint_.SetWindowText(LoadResString(check == kPassphraseBadCharacters ? 332 : 333));
    hint_.SetColor(kRed);
    return false;
  }
  // Puts the ordinary hint back after an earlier refusal, which had replaced both its text and its
  // colour.
  hint_error_ = false;
  hint_.SetWindowText(LoadResString(334));
  hint_.SetColor(kGrey);
  if (account_ != account_base_) {
    // The same password as the set-up wizard, so every device of the
    // account derives one token.
    if (yt::IYaltorKernel* kernel = AppKernel()) kernel->SetAccount(account_.c_str(), kAccountPassword);
    account_base_ = account_;
  }
  return true;
}

bool CSetPage0::Apply() {
  // Takes the texts straight from the fields, so what is stored is what is on screen now.
  ReadValues();
  if (autostart_on_ != autostart_base_) {
    CStartupShortcut shortcut;
    if (shortcut.Exists()) shortcut.Delete();
    CStartupRunEx run;
    if (!run.Open()) {
      QMessageBox::warning(this, ToQ(LoadResString(318)), ToQ("无法打开注册表！"));
    } else {
      const bool ok = autostart_on_ ? run.Set() : run.Remove();
      warning_.ShowWindow(ok ? SW_HIDE : SW_SHOW);
      autostart_base_ = autostart_on_;
    }
  }
  CRegisterKey key;
  if (exit_mode_ != exit_base_) {
    key.WriteDword("dwExit", static_cast<uint32_t>(exit_mode_));
    // The base moves as soon as its value has been handed on. If a later step of Apply fails, the
    // next attempt skips what is already done.
    exit_base_ = exit_mode_;
  }
  if (balloon_on_ != balloon_base_) {
    key.WriteDword("dwBallonTip", balloon_on_ ? 1 : 0);
    balloon_base_ = balloon_on_;
    // The main window is told at once and gets the new state in the last argument, 1 or 0. The
    // pointer may be null, in which case the value is just stored.
    if (main_window_) main_window_->PostMessage(WM_YT_BALLOON_SETTING, 0, balloon_on_ ? 1 : 0);
  }
  if (confirm_on_ != confirm_base_) {
    yt::IYaltorKernel* kernel = AppKernel();
    // A missing kernel counts as a refusal. The base then stays, so the change remains pending and
    // is tried again by the next Apply.
    if (!kernel || kernel->SetConfirmNewDevices(confirm_on_) != yt::ERR_SUCCESS) {
      frame_->Actions().message("无法保存新设备确认的设置，请稍后再试。", this);
      return false;
    }
    confirm_base_ = confirm_on_;
  }
  if (device_ != device_base_) {
    // Refused before the kernel is asked. The settings above are stored by now, while the pass
    // phrase has not been tried yet.
    if (device_.empty()) {
      frame_->Actions().message("设备名称不能为空！", this);
      return false;
    }
    if (yt::IYaltorKernel* kernel = AppKernel()) kernel->SetDeviceName(device_.c_str());
    device_base_ = device_;
  }
  // An unchanged pass phrase is not checked, so one that would fail the rules does not block the
  // other settings.
  if (account_ == account_base_) return true;
  if (CheckPassphrase()) {
    ShowValues();
    return true;
  }
  frame_->Actions().message(LoadResString(373), this);
  return false;
}

void CSetPage0::DrawSkin(CDC* dc, int cx, int cy) { DrawPageBackground(dc, cx, cy); }

// ---------------------------------------------------------------- Network

void CSetPage1::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  const DWORD item = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  const DWORD text = WS_CHILD | WS_VISIBLE;
  // The three error labels have no text and no WS_VISIBLE; they appear when CheckPort or Apply
  // finds something to report.
  RegisterDialogTemplate(DialogTemplate{
      kTemplate, WS_CHILD, 300, 240, "",
      {
          {1061, "STATIC", "设备发现端口：", 0, 0, 60, 12, text},
          {1062, "STATIC", "服务响应端口：", 0, 0, 60, 12, text},
          {1063, "STATIC", "数据传输端口：", 0, 0, 60, 12, text},
          {IDC_DISCOVER, "EDIT", "", 0, 0, 60, 14, item},
          {IDC_ROUTE, "EDIT", "", 0, 0, 60, 14, item},
          {IDC_DATA, "EDIT", "", 0, 0, 60, 14, item},
          {IDC_DISCOVER_ERR, "STATIC", "", 0, 0, 100, 12, WS_CHILD},
          {IDC_ROUTE_ERR, "STATIC", "", 0, 0, 100, 12, WS_CHILD},
          {IDC_DATA_ERR, "STATIC", "", 0, 0, 100, 12, WS_CHILD},
      }});
}

CSetPage1::CSetPage1(CDialogSet* frame) : CYaDialog(kTemplate, frame), frame_(frame) {
  RegisterTemplate();
}

void CSetPage1::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_DISCOVER, discover_);
  DDX_Control(dx, IDC_ROUTE, route_);
  DDX_Control(dx, IDC_DATA, data_);
  DDX_Control(dx, IDC_DISCOVER_ERR, discover_err_);
  DDX_Control(dx, IDC_ROUTE_ERR, route_err_);
  DDX_Control(dx, IDC_DATA_ERR, data_err_);
  DDX_Control(dx, 1061, names_[0]);
  DDX_Control(dx, 1062, names_[1]);
  DDX_Control(dx, 1063, names_[2]);
}

BOOL CSetPage1::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText("Network");
  if (yt::IYaltorKernel* kernel = AppKernel()) {
    ports_[kDiscover] = kernel->GetDiscoverPort();
    ports_[kData] = kernel->GetDataPort();
    ports_[kRoute] = kernel->GetRoutePort();
  }
  for (int i = 0; i < 3; ++i) {
    // The base is taken from the value just loaded, so the page starts unchanged whether or not
    // there was a kernel.
    bases_[i] = ports_[i];
    SetupLabel(names_[i], this, 0x333333);
    names_[i].MoveWindow(30, 24 + 44 * i, 110, 20);
    SetupEdit(*edits_[i], this);
    edits_[i]->MoveWindow(140, 20 + 44 * i, 100, 28);
    // Nine digits at most keep the number within an int: 999999999 is below 2147483647. Values
    // above 65535 can still be typed and are left to CheckPort.
    edits_[i]->Field()->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]{0,9}"), edits_[i]->Field()));
    SetupLabel(*labels_[i], this, kRed);
    labels_[i]->MoveWindow(250, 24 + 44 * i, 180, 20);
    labels_[i]->ShowWindow(SW_HIDE);
  }
  ShowPorts();
  for (int i = 0; i < 3; ++i) {
    QObject::connect(edits_[i]->Field(), &QLineEdit::textChanged, edits_[i], [this, i]() {
      // showing_ is true while ShowPorts writes a field; without the test that write would come
      // back here as if the user had typed it.
      if (!showing_) OnPortChange(i);
    });
  }
  return TRUE;
}

void CSetPage1::ShowPorts() {
  showing_ = true;
  for (int i = 0; i < 3; ++i) {
    const std::string text = std::to_string(ports_[i]);
    // Rewriting only a differing text leaves the cursor alone during normal typing. After "07000"
    // the port is 7000 and the field becomes "7000"; an emptied field becomes "0".
    if (edits_[i]->GetWindowText() != text) edits_[i]->SetWindowText(text);
  }
  showing_ = false;
}

void CSetPage1::OnPortChange(int which) {
  // Read as a number: nothing or no number reads 0.
  const std::string text = edits_[which]->GetWindowText();
  long v = 0;
  if (!text.empty() && text.size() <= 9) v = strtol(text.c_str(), nullptr, 10);
  ports_[which] = static_cast<int>(v);
  ShowPorts();
  // Checked while typing, so the range message shows for "70" and goes away once "7000" is
  // complete, provided no other port has that number.
  CheckPort(which);
  frame_->UpdateApplyButton();
}

// The range comes first, so two fields that both hold 80 report the range and not the repetition.
// The result is shown at the given port's own label; the other two labels are not touched.
bool CSetPage1::CheckPort(int which) {
  CYaLabel& label = *labels_[which];
  const int v = ports_[which];
  if (v < 1024 || v > 65535) {
    label.SetWindowText(LoadResString(344));
    label.ShowWindow(SW_SHOW);
    return false;
  }
  // One number for all three, although discovery is UDP and the others TCP.
  for (int i = 0; i < 3; ++i) {
    if (i != which && ports_[i] == v) {
      label.SetWindowText(LoadResString(343));
      label.ShowWindow(SW_SHOW);
      return false;
    }
  }
  label.ShowWindow(SW_HIDE);
  return true;
}

bool CSetPage1::Changed() const {
  for (int i = 0; i < 3; ++i) {
    if (ports_[i] != bases_[i]) return true;
  }
  return false;
}

bool CSetPage1::Apply() {
  bool ok = true;
  // CheckPort stands to the left of && so that it runs for the remaining ports even after one has
  // failed, and each wrong field gets its message.
  for (int i = 0; i < 3; ++i) ok = CheckPort(i) && ok;
  if (!ok) {
    frame_->Actions().message(LoadResString(345), this);
    return false;
  }
  yt::IYaltorKernel* kernel = AppKernel();
  const int order[] = {kDiscover, kData, kRoute};
  for (int which : order) {
    // A port equal to its base is skipped, so the kernel is not asked to set a number it already
    // has.
    if (ports_[which] == bases_[which] || !kernel) continue;
    int r = 0;
    if (which == kDiscover) r = kernel->SetDiscoverPort(ports_[which]);
    if (which == kData) r = kernel->SetDataPort(ports_[which]);
    if (which == kRoute) r = kernel->SetRoutePort(ports_[which]);
    if (r == yt::ERR_ADDRESS_IN_USE) {
      labels_[which]->SetWindowText("端口被占用");
      labels_[which]->ShowWindow(SW_SHOW);
      // Ports earlier in the order stay changed. If discovery was accepted and data is in use, the
      // route port is not tried, and the next attempt starts again at data.
      return false;
    }
    labels_[which]->ShowWindow(SW_HIDE);
    // What the kernel took is the new baseline, so a later failure does
    // not set it again.
    bases_[which] = ports_[which];
  }
  return true;
}

void CSetPage1::DrawSkin(CDC* dc, int cx, int cy) { DrawPageBackground(dc, cx, cy); }

// ---------------------------------------------------------------- Advanced

void CSetPage2::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  const DWORD item = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  RegisterDialogTemplate(DialogTemplate{
      kTemplate, WS_CHILD, 300, 240, "",
      {
          {IDC_AUTO_UPDATE, "BUTTON", "自动更新", 0, 0, 60, 12, item | BS_AUTOCHECKBOX},
          {1061, "STATIC", "备份目录:", 0, 0, 40, 12, WS_CHILD | WS_VISIBLE},
          {IDC_FOLDER, "EDIT", "", 0, 0, 150, 14, item | ES_AUTOHSCROLL},
          {IDC_CHANGE, "BUTTON", "更改目录", 0, 0, 50, 17, item},
          {IDC_UPDATE_NOW, "BUTTON", "立即更新", 0, 0, 50, 17, item},
          {IDC_FEEDBACK, "BUTTON", "我要反馈", 0, 0, 50, 17, item},
      }});
}

CSetPage2::CSetPage2(CDialogSet* frame) : CYaDialog(kTemplate, frame), frame_(frame) {
  RegisterTemplate();
  // Read through a temporary object in the constructor, so the value is there before OnInitDialog
  // sets the box.
  auto_update_on_ = auto_update_base_ = CAutoCheckUpdate().IsEnabled();
}

void CSetPage2::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_AUTO_UPDATE, auto_update_);
  DDX_Control(dx, IDC_FOLDER, folder_edit_);
  DDX_Control(dx, IDC_CHANGE, change_);
  DDX_Control(dx, IDC_UPDATE_NOW, update_now_);
  DDX_Control(dx, IDC_FEEDBACK, feedback_);
  DDX_Control(dx, 1061, folder_label_);
}

BOOL CSetPage2::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText("Advanced");
  SetupCheck(auto_update_, this, false);
  auto_update_.MoveWindow(30, 24, 120, 18);
  auto_update_.SetCheck(auto_update_on_ ? 1 : 0);
  SetupPushButton(update_now_, this);
  update_now_.MoveWindow(160, 18, 80, 28);
  SetupLabel(folder_label_, this, 0x333333);
  folder_label_.MoveWindow(30, 74, 70, 20);
  SetupEdit(folder_edit_, this);
  folder_edit_.MoveWindow(100, 70, 240, 28);
  // The field only displays the folder. A new one comes in through IDC_CHANGE, which is why no
  // text signal is connected on this page.
  folder_edit_.Field()->setReadOnly(true);
  SetupPushButton(change_, this);
  change_.MoveWindow(350, 70, 80, 28);
  SetupPushButton(feedback_, this);
  feedback_.MoveWindow(30, 130, 80, 28);
  if (yt::IYaltorKernel* kernel = AppKernel()) folder_ = folder_base_ = kernel->GetBackupRoot();
  folder_edit_.SetWindowText(folder_);
  return TRUE;
}

bool CSetPage2::Changed() const {
  return auto_update_on_ != auto_update_base_ || folder_ != folder_base_;
}

BOOL CSetPage2::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_AUTO_UPDATE:
      auto_update_on_ = !auto_update_on_;
      auto_update_.SetCheck(auto_update_on_ ? 1 : 0);
      frame_->UpdateApplyButton();
      return TRUE;
    case IDC_UPDATE_NOW:
      // The constructor of CDialogSet gives this action and the feedback one no default, so an
      // unset one makes the click do nothing.
      if (frame_->Actions().update_dialog) frame_->Actions().update_dialog(this);
      return TRUE;
    case IDC_FEEDBACK:
      if (frame_->Actions().feedback) frame_->Actions().feedback(this);
      return TRUE;
    case IDC_CHANGE: {
      std::string chosen;
      struct stat st;
      // The new folder is taken only when the picker reports a choice and the path exists; after a
      // cancel folder_ keeps its value. It reaches the kernel in Apply, not here.
      if (frame_->Actions().pick_folder && frame_->Actions().pick_folder(this, &chosen) &&
          stat(chosen.c_str(), &st) == 0) {
        folder_ = chosen;
        folder_edit_.SetWindowText(folder_);
      }
      frame_->UpdateApplyButton();
      return TRUE;
    }
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

bool CSetPage2::Apply() {
  if (auto_update_on_ != auto_update_base_) {
    CAutoCheckUpdate update;
    if (auto_update_on_) {
      update.Enable();
    } else {
      update.Disable();
    }
    auto_update_base_ = auto_update_on_;
  }
  if (folder_ != folder_base_) {
    yt::IYaltorKernel* kernel = AppKernel();
    if (!kernel || kernel->SetBackupRoot(folder_.c_str()) != 0) {
      frame_->Actions().message("设置备份目录失败！", this);
    } else {
      folder_base_ = folder_;
    }
  }
  return true;
}

void CSetPage2::DrawSkin(CDC* dc, int cx, int cy) { DrawPageBackground(dc, cx, cy); }

// ---------------------------------------------------------------- frame

void CDialogSet::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  const DWORD item = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  RegisterDialogTemplate(DialogTemplate{
      kTemplate, WS_POPUP | WS_SYSMENU, 363, 275, "",
      {
          {IDCANCEL, "BUTTON", "取消", 0, 0, 50, 17, item},
          {IDC_OK, "BUTTON", "确定", 0, 0, 50, 17, item},
          {IDC_APPLY, "BUTTON", "应用", 0, 0, 50, 17, item},
      }});
}

// The pages are members and receive this while the frame is still being built. Their constructors
// only pass the pointer to the base class and store it; calls through frame_ come later.
CDialogSet::CDialogSet(CWnd* main_window, CWnd* parent)
    : CYaDialog(kTemplate, parent),
      main_window_(main_window),
      page0_(this, main_window),
      page1_(this),
      page2_(this) {
  RegisterTemplate();
  RegisterSettingsStrings();
  // The pages report through this action instead of opening a box themselves, so replacing it
  // changes how their messages appear.
  actions_.message = [](const std::string& text, CWnd* owner) {
    CYaMessageBox box(text, "", 0, owner);
    box.DoModal();
  };
  actions_.pick_folder = PickFolder;
}

void CDialogSet::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, IDCANCEL, cancel_);
  DDX_Control(dx, IDC_OK, ok_);
  DDX_Control(dx, IDC_APPLY, apply_);
}

BOOL CDialogSet::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetDefID(IDC_OK);
  SetWindowText("设置");
  caption_.LoadFromResource(nullptr, 356, "PNG");
  icon_.LoadFromResource(nullptr, 373, "PNG");
  // The size has to be set before GetClientRect, since the buttons and pages below are placed from
  // the client area.
  SetWindowPos(nullptr, 0, 0, 544, 413, SWP_NOMOVE | SWP_NOZORDER);
  CRect client;
  GetClientRect(&client);
  const int cx = client.Width();
  const int cy = client.Height();
  CreateCloseButton(close_, this, cx);

  SetupPushButton(ok_, this);
  SetupPushButton(cancel_, this);
  SetupPushButton(apply_, this);
  // The buttons are 80 wide and stand 96 apart, which leaves gaps of 16 between them and 16 at the
  // right edge.
  ok_.MoveWindow(cx - 288, cy - 40, 80, 28);
  cancel_.MoveWindow(cx - 192, cy - 40, 80, 28);
  apply_.MoveWindow(cx - 96, cy - 40, 80, 28);
  apply_.EnableWindow(FALSE);

  page0_.Create(CSetPage0::kTemplate, this);
  page1_.Create(CSetPage1::kTemplate, this);
  page2_.Create(CSetPage2::kTemplate, this);
  for (CYaDialog* page : std::initializer_list<CYaDialog*>{&page0_, &page1_, &page2_}) {
    // The page starts right of the row list and below the caption, leaving one pixel at the right
    // and 45 at the bottom for the buttons. A client area of 544 by 413 gives a page of 446 by
    // 333.
    page->MoveWindow(97, 35, cx - 1 - 97, cy - 45 - 35);
  }
  SelectRow(0);
  // Set once the pages and buttons exist. Until then OnSize and UpdateApplyButton do not touch
  // them, although resizing and filling controls may already call both.
  set_up_ = true;
  UpdateApplyButton();
  return TRUE;
}

void CDialogSet::OnSize(UINT type, int cx, int cy) {
  CYaDialog::OnSize(type, cx, cy);
  if (set_up_) close_.MoveWindow(cx - 24, 0, 24, 24);
}

void CDialogSet::SelectRow(int row) {
  // Other row numbers are ignored, so one of the three pages stays selected.
  if (row < 0 || row > 2) return;
  selected_ = row;
  page0_.ShowWindow(row == 0 ? SW_SHOW : SW_HIDE);
  page1_.ShowWindow(row == 1 ? SW_SHOW : SW_HIDE);
  page2_.ShowWindow(row == 2 ? SW_SHOW : SW_HIDE);
  Invalidate();
}

void CDialogSet::UpdateApplyButton() {
  if (!set_up_) return;
  // Asks the pages afresh instead of remembering that something was edited, so undoing the last
  // change disables the button again.
  const bool changed = page0_.Changed() || page1_.Changed() || page2_.Changed();
  apply_.EnableWindow(changed ? TRUE : FALSE);
  apply_.PostMessage(WM_MOUSEMOVE, 0, 0);
}

// The && stops at the first page that refuses, and the pages after it are not applied. What was
// stored before the refusal stays stored, and the moved bases keep a second attempt from repeating
// it.
bool CDialogSet::ApplyAll() { return page0_.Apply() && page1_.Apply() && page2_.Apply(); }

BOOL CDialogSet::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_OK:
      // After a refusal the window stays open so that the user can correct the value.
      if (ApplyAll()) OnOK();
      return TRUE;
    case IDC_APPLY:
      if (ApplyAll()) {
        apply_.EnableWindow(FALSE);
      } else {
        // A failed attempt may have stored part of the changes, so the button's state is worked
        // out again from what is left.
        UpdateApplyButton();
      }
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

void CDialogSet::OnLButtonDown(UINT flags, CPoint point) {
  if (point.y < 35) {
    // The caption is drawn by DrawSkin, so a press in the top 35 pixels is passed on as a press on
    // a title bar.
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
  } else if (point.x >= 1 && point.x < 96 && point.y >= kRowTop) {
    // Integer division gives the row: y = 70 is 36 / 37 = 0, y = 71 is row 1, and y = 145 is 111 /
    // 37 = 3, which lies below the list and is ignored.
    const int row = (point.y - kRowTop) / kRowHeight;
    if (row < 3) SelectRow(row);
  }
  CYaDialog::OnLButtonDown(flags, point);
}

void CDialogSet::DrawSkin(CDC* dc, int cx, int cy) {
  DrawCaptionFrame(dc, cx, cy, caption_, icon_, CRect(0, 0, 36, 33), &dialog_font_, LoadResString(320));
  // From x = 1 a width of 96 ends at 97, where the pages begin, and from y = 34 a height of cy -
  // 35 leaves one pixel at the bottom.
  dc->FillSolidRect(1, kRowTop, 96, cy - 35, 0xF7F0E7);
  // Painted over the list's colour in the same white as the pages, so the selected row runs into
  // its page. SelectRow calls Invalidate to have this redrawn.
  dc->FillSolidRect(1, kRowTop + kRowHeight * selected_, 96, kRowHeight, 0xFFFFFF);
  dc->SetTextColor(0xAE7F35);
  for (int i = 0; i < 3; ++i) {
    CRect row(1, kRowTop + kRowHeight * i, 96, kRowTop + kRowHeight * (i + 1));
    dc->DrawText(kRowNames[i], &row, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  }
}
