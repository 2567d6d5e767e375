/*
 * Implements the main window, the small box that asks what closing should do, and a label drawn
 * over the dialog skin. Commands, notifications, timer ticks and private messages enter the window
 * through OnCommand, OnNotify, OnTimer and WindowProc, and what needs a dialog goes out through
 * the functions in actions_. A timer asks the kernel for waiting devices and share invitations and
 * puts them to the user. Update checks and downloads run on one worker thread, which stores its
 * text in members and posts a message; the window joins the thread before it passes the result on.
 * Ending the program stops that worker first, then detaches the listener, removes the tray icon
 * and hides the window.
 */
#include "desktop/app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QPointer>
#include <QUrl>

#include <vector>

#include "desktop/app/auto_updater.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/feedback_dialog.h"
#include "desktop/app/page_common.h"
#include "desktop/app/settings_dialog.h"
#include "desktop/app/update_dialog.h"
#include "desktop/app/settings.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/skin/res/strings.h"
#include "desktop/skin/ya_message_box.h"
#include "kernel/runtime/log.h"

namespace {

const COLORREF kBorder = 0xF08A14;

// Puts arg in place of the first %s only; a later %s stays as it is, and a format without one
// comes back unchanged, so arg is then dropped. "v%s" with "1.2" gives "v1.2". The text is
// spliced, not passed to printf, so other percent signs in it do no harm.
std::string Format(const std::string& format, const std::string& arg) {
  std::string out;
  const size_t at = format.find("%s");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + arg + format.substr(at + 2);
}

// The same splice for the first %d: "%d files" with 3 gives "3 files".
std::string FormatCount(const std::string& format, int count) {
  const size_t at = format.find("%d");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + std::to_string(count) + format.substr(at + 2);
}

// A shown top-level window with this title.
CWnd* FindTopLevelWindow(const std::string& title) {
  // Hidden windows do not count, so a dialog that was closed but not yet deleted does not block
  // opening a new one. OnCommand relies on the title matching the very string resource it looks
  // up.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    CWnd* wnd = dynamic_cast<CWnd*>(w);
    if (wnd && wnd->isVisible() && wnd->GetWindowText() == title) return wnd;
  }
  return nullptr;
}

// Takes four consecutive image ids from first_image on: 212 stands for 212 to 215, 208 for 208 to
// 211. The button is created at the origin; PlaceCaptionButtons moves it to its corner later.
void SetupCaptionButton(CYaButton& b, CYaDialog* parent, UINT id, UINT first_image) {
  b.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 0, 24, 24), parent, id);
  b.SetStateImages(first_image, first_image + 1, first_image + 2, first_image + 3, "PNG");
  b.SetParentDC(parent->GetMemDC());
  b.SetSize(24, 24);
}

}  // namespace

// ---------------------------------------------------------------- label

void CYaLabel::SetWindowText(const std::string& text) {
  CStatic::SetWindowText(text);
  Invalidate();
}

// Layers are composed in mem in a fixed order: white, then the parent's background over it, then
// the text in transparent mode so that the background shows between the letters. A label without a
// font of its own takes the skin's default one.
void CYaLabel::OnPaint() {
  CPaintDC dc(this);
  CRect rc;
  GetClientRect(&rc);
  CMemoryDC mem(&dc, rc, FALSE);
  mem.FillSolidRect(rc, 0xFFFFFF);
  DrawParentBackground(this, &mem);
  mem.SetBkMode(TRANSPARENT);
  mem.SetTextColor(color_);
  CFont* font = GetFont();
  mem.SelectObject(font ? font : CSkinManager::Instance().GetDefaultFont());
  mem.DrawText(GetWindowText(), &rc, DT_WORDBREAK | DT_NOPREFIX);
}

// ---------------------------------------------------------------- close box

void CYaCloseBox::RegisterTemplate() {
  // Each constructor calls this, so a second registration of the same id has to be skipped.
  if (FindDialogTemplate(kTemplate)) return;
  const DWORD item = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  // The item positions here are placeholders: OnInitDialog moves all six controls to pixel
  // positions. The ids must match those bound in DoDataExchange.
  RegisterDialogTemplate(DialogTemplate{
      kTemplate,
      WS_POPUP | WS_SYSMENU,
      227,
      107,
      "",
      {
          {kOk, "BUTTON", "确定", 100, 80, 50, 14, item},
          {kCancel, "BUTTON", "取消", 160, 80, 50, 14, item},
          {kHide, "BUTTON", "最小化到系统托盘，不退出程序", 53, 47, 128, 10, item},
          {kExit, "BUTTON", "退出程序", 53, 60, 48, 10, item},
          {kRemind, "BUTTON", "不再提醒", 7, 88, 53, 10, item | BS_AUTOCHECKBOX},
          {1059, "STATIC", "您点击了关闭按钮，您需要:", 0, 0, 140, 10, WS_CHILD | WS_VISIBLE},
      }});
}

CYaCloseBox::CYaCloseBox(int preselected, CWnd* parent)
    : CYaDialog(kTemplate, parent), selected_(preselected) {
  RegisterTemplate();
}

void CYaCloseBox::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, kOk, ok_);
  DDX_Control(dx, kCancel, cancel_);
  DDX_Control(dx, kHide, hide_);
  DDX_Control(dx, kExit, exit_);
  DDX_Control(dx, kRemind, remind_);
  DDX_Control(dx, 1059, question_text_);
}

// The base call comes first, because the lines below work on member controls that DoDataExchange
// binds to the template's items. The saved choice is applied last, when both option buttons have
// their check style and images.
BOOL CYaCloseBox::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetDefID(kOk);
  SetWindowText("关闭雅拓");
  header_.LoadFromResource(nullptr, 356, "PNG");
  icon_.LoadFromResource(nullptr, 344, "PNG");
  question_.LoadFromResource(nullptr, 324, "PNG");
  // The size is set before the client area is measured, since the buttons are placed from its
  // right and bottom edges. With a client width of 340, OK runs from x 144 to 224 and Cancel from
  // 244 to 324.
  SetWindowPos(nullptr, 0, 0, 340, 160, SWP_NOMOVE | SWP_NOZORDER);
  CRect client;
  GetClientRect(&client);
  const int cx = client.Width();
  const int cy = client.Height();

  CreateCloseButton(close_, this, cx, 212, 213, 214, 215, 1);

  for (CYaTextButton* b : {&ok_, &cancel_}) {
    b->SetStateImages(354, 353, 355, 0, "PNG");
    b->SetParentDC(GetMemDC());
    b->SetTextColors(0xFFFFFF, 0xFFFFFF);
  }
  ok_.MoveWindow(cx - 196, cy - 40, 80, 28);
  cancel_.MoveWindow(cx - 96, cy - 40, 80, 28);
  for (CYaButton* b : {&hide_, &exit_}) {
    b->SetStyle(CYaButton::kCheck);
    b->SetCheckImages(336, 335, 338, 337, "PNG");
    b->SetParentDC(GetMemDC());
  }
  hide_.MoveWindow(80, 70, 192, 16);
  exit_.MoveWindow(80, 90, 72, 16);
  remind_.SetStyle(CYaButton::kCheck);
  remind_.SetCheckImages(340, 339, 342, 341, "PNG");
  remind_.SetParentDC(GetMemDC());
  remind_.MoveWindow(10, cy - 28, 80, 16);
  question_text_.SetParentDC(GetMemDC());
  question_text_.MoveWindow(80, 50, 220, 16);
  Select(selected_);
  return TRUE;
}

// Keeps the two options exclusive: 0 checks hide, 1 checks exit, and any other value clears both.
// With neither chosen, the OK button does nothing and the box stays open.
void CYaCloseBox::Select(int option) {
  selected_ = option;
  hide_.SetCheck(option == 0 ? 1 : 0);
  exit_.SetCheck(option == 1 ? 1 : 0);
}

void CYaCloseBox::DrawSkin(CDC* dc, int cx, int cy) {
  header_.DrawInRect(dc, CRect(1, 1, cx - 2, 29));
  icon_.DrawScaled(dc, 10, 5, 20, 20);
  question_.DrawScaled(dc, 25, 50, 36, 36);
  DrawBorder(dc, cx, cy, kBorder);
  dc->SetBkMode(TRANSPARENT);
  dc->SelectObject(CSkinManager::Instance().GetLargeFont());
  // DT_CALCRECT makes the first DrawText measure only: r grows from empty to the size of the
  // caption, is moved to (33, 5), just right of the icon that ends at x 30, and the second call
  // draws into it.
  const std::string caption = LoadResString(367);
  CRect r(0, 0, 0, 0);
  dc->DrawText(caption, &r, DT_SINGLELINE | DT_CALCRECT);
  r.OffsetRect(33, 5);
  dc->SetTextColor(0xFFFFFF);
  dc->DrawText(caption, &r, DT_SINGLELINE | DT_VCENTER);
}

BOOL CYaCloseBox::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case kHide:
      Select(0);
      return TRUE;
    case kExit:
      Select(1);
      return TRUE;
    // dwExit stores the choice and whether to ask again: 0 hides and 1 ends without asking, 2 asks
    // with hide preselected, 3 asks with exit preselected. OnCloseButton reads these values back,
    // so both places must agree. The result code is kCancel for hide and kOk for end, whatever
    // button names they share.
    case kOk: {
      const bool remind = remind_.GetCheck() != 0;
      CRegisterKey key;
      if (selected_ == 0) {
        key.WriteDword("dwExit", remind ? 0 : 2);
        EndDialog(kCancel);
      } else if (selected_ == 1) {
        key.WriteDword("dwExit", remind ? 1 : 3);
        EndDialog(kOk);
      }
      return TRUE;
    }
    // The Cancel button has the id kCancel, but that code already means "hide" as a result. So
    // cancelling ends with IDCANCEL, which OnCloseButton matches to neither choice, and nothing is
    // written to the registry key.
    case kCancel:
    case IDCANCEL:
      EndDialog(IDCANCEL);
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

void CYaCloseBox::OnLButtonDown(UINT flags, CPoint point) {
  CRect client;
  GetClientRect(&client);
  // Only the top 30 and bottom 34 pixels drag the box; at a client height of 160 that is y below
  // 30 or from 126 on. Posting a caption click makes a window without a real caption move as if it
  // had one.
  if (point.y < 30 || point.y >= client.Height() - 34) {
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
  }
  CYaDialog::OnLButtonDown(flags, point);
}

// ---------------------------------------------------------------- worker

int UpdateWorkerPost(int mode, int code) {
  // A result of -1 keeps StartWorker from posting. Code 7, up to date, therefore becomes -1 for an
  // automatic check but 1 for a user's check, while another nonzero code gives -1 and 2.
  switch (mode) {
    case kAutoCheck:
      return code == 0 ? 0 : -1;
    case kUserCheck:
      return code == 0 ? 0 : (code == 7 ? 1 : 2);
    case kUpdate:
      return code == 0 ? 0 : 1;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------- main window

void CYaltorDlg::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{
      kTemplate,
      WS_POPUP | WS_SYSMENU,
      533,
      366,
      "",
      {
          {IDC_SETTINGS, "BUTTON", "设置", 0, 0, 10, 10, WS_CHILD | WS_VISIBLE},
          {IDC_INDICATOR, "BUTTON", "", 0, 0, 10, 10, WS_CHILD},
          {IDC_FEEDBACK, "BUTTON", "内测反馈通道 ", 0, 0, 10, 10, WS_CHILD | WS_VISIBLE},
          {IDC_TABS, "SysTabControl32", "", 0, 0, 10, 10, WS_CHILD | WS_VISIBLE},
      }});
}

// Fills actions_ with functions that open the real dialogs, each running modally, so a call
// returns once its dialog is closed. Those that need the server or the key read the member when
// they run, so the setters may be called after construction.
CYaltorDlg::CYaltorDlg(CEventListener* listener, CWnd* parent)
    : CYaDialog(kTemplate, parent), listener_(listener) {
  RegisterTemplate();
  actions_.message = [](const std::string& text, CWnd* owner) {
    CYaMessageBox box(text, "", 0, owner);
    box.DoModal();
  };
  actions_.ask = [](const std::string& text, CWnd* owner) {
    CYaMessageBox box(text, "", 1, owner);
    box.SetDefaultButton(CYaMessageBox::kNo);
    return box.DoModal() == CYaMessageBox::kYes;
  };
  actions_.ask_to_give_up = [](const std::string& text, CWnd* owner) {
    CYaMessageBox box(text, "", 1, owner);
    box.SetDefaultButton(CYaMessageBox::kNo);
    return box.DoModal() == CYaMessageBox::kYes;
  };
  actions_.close_box = [](int preselected, CWnd* owner) {
    CYaCloseBox box(preselected, owner);
    return static_cast<int>(box.DoModal());
  };
  actions_.settings = [this](CWnd* owner) {
    CDialogSet dialog(this, owner);
    dialog.Actions().update_dialog = [this](CWnd* from) {
      CCheckUpDate check(this, CCheckUpDate::kChecking, 0, "", "", from);
      check.SetReleaseKey(release_key_);
      check.DoModal();
    };
    dialog.Actions().feedback = [this](CWnd* from) {
      CFeedBack feedback(feedback_server_, from);
      feedback.DoModal();
    };
    dialog.DoModal();
  };
  actions_.feedback = [this](CWnd* owner) {
    CFeedBack feedback(feedback_server_, owner);
    feedback.DoModal();
  };
  actions_.update_dialog = [this](CWnd* owner, int state, int result) {
    // The texts are copied before the dialog runs: the worker may write
    // them again meanwhile.
    // A download result reopens the window ready to install: the version
    // goes on to the updater without its last part, as after a check.
    CCheckUpDate check(this, state, result,
                       state == 2 ? CutLastVersionPart(offered_version_) : offered_version_,
                       state == 2 ? package_path_ : "", owner);
    check.SetReleaseKey(release_key_);
    check.DoModal();
  };
  actions_.open_url = [](const std::string& url) {
    if (!url.empty()) QDesktopServices::openUrl(QUrl(ToQ(url)));
  };
}

// Both steps may already have been done by DestroyMainWindow; the join then returns at once. They
// are repeated here for a window deleted without that call.
CYaltorDlg::~CYaltorDlg() {
  if (listener_) listener_->DetachWindows();
  JoinWorker();
}

void CYaltorDlg::JoinWorker() {
  // Blocks until the thread ends. It has to run before worker_ is assigned again or destroyed,
  // because a std::thread that is still joinable then calls std::terminate.
  if (worker_.joinable()) worker_.join();
}

void CYaltorDlg::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_SETTINGS, settings_);
  DDX_Control(dx, IDC_INDICATOR, indicator_);
  DDX_Control(dx, IDC_TABS, tabs_);
  DDX_Control(dx, IDC_FEEDBACK, feedback_);
}

BOOL CYaltorDlg::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText(LoadResString(318));
  setWindowIcon(QIcon(QPixmap::fromImage(QImage(":/skin/PNG/128"))));
  header_.LoadFromResource(nullptr, 284, "PNG");
  logo_.LoadFromResource(nullptr, 283, "PNG");
  SetWindowPos(nullptr, 0, 0, 800, 600, SWP_NOMOVE | SWP_NOZORDER);

  SetupCaptionButton(close_, this, IDC_CLOSE, 212);
  SetupCaptionButton(minimize_, this, IDC_MINIMIZE, 208);
  // Set only once the caption buttons exist: SetWindowPos above can already cause OnSize, which
  // must not move buttons that have not been created.
  initialised_ = true;

  indicator_.SetGifImages(204, 249, "PNG");
  indicator_.SetStyle(CYaButton::kAnimated);
  indicator_.SetParentDC(GetMemDC());
  indicator_.MoveWindow(10, 573, 24, 24);
  indicator_.ShowWindow(SW_HIDE);

  const RECT margins{3, 3, 3, 3};
  settings_.SetStateImages(207, 206, 206, 0, "PNG", &margins);
  settings_.SetIcon(205, "PNG");
  settings_.SetParentDC(GetMemDC());
  settings_.SetNormalTextColor(0x333333);
  settings_.SetTextColor(0xF08A14);
  settings_.MoveWindow(700, 574, 80, 22);

  feedback_.SetParentDC(GetMemDC());
  feedback_.SetTextColors(kBorder, 0xC06A0E);
  feedback_.MoveWindow(600, 574, 100, 22);

  tabs_.AddItem(0);
  tabs_.AddItem(1);
  tabs_.SetItemSize(CSize(80, 80), CSize(205, 80));
  tabs_.SetTextLayout(1);
  tabs_.SetItemIcons(0, 345, 375, "PNG");
  tabs_.SetItemText(0, LoadResString(347));
  tabs_.SetItemIcons(1, 346, 374, "PNG");
  tabs_.SetItemText(1, LoadResString(348));
  const RECT tab_margins{2, 2, 2, 2};
  tabs_.SetItemBkImages(0, 381, 380, "PNG", &tab_margins);
  tabs_.SetItemOrigin(245, 0);
  tabs_.SetDragWindow(this);
  tabs_.SetParentDC(GetMemDC());
  tabs_.YaDialogBase::SetFont(CSkinManager::Instance().GetLargeFont());
  // The tab strip is 570 high and leaves the last 30 pixels for the footer. The pages start at y
  // 80, under the tab items, and end at 80 + 490 = 570; starting at x 1 with a width of 798 keeps
  // the border free on both sides.
  tabs_.MoveWindow(0, 0, 800, 570);
  tabs_.SetCurSelItem(0);

  sync_page_.Create(104, &tabs_);
  backup_page_.Create(105, &tabs_);
  // The listener is optional. When there is one, it gets the pages only after both have been
  // created.
  if (listener_) {
    listener_->SetMainWindow(this);
    listener_->AttachPages(&sync_page_, &backup_page_);
  }
  sync_page_.MoveWindow(1, 80, 798, 490);
  backup_page_.MoveWindow(1, 80, 798, 490);
  // Visibility is set by hand to match item 0, selected above before the pages existed; later
  // changes go through OnTabChange.
  sync_page_.ShowWindow(SW_SHOW);
  backup_page_.ShowWindow(SW_HIDE);

  CRect client;
  GetClientRect(&client);
  PlaceCaptionButtons(client.Width());
  version_text_ = GetVersionText();
  // StartWorker takes the client and base URL as they are now, so SetAutoUpdate, SetUpdateClient
  // and SetUpdateBaseUrl must be called before the dialog is initialised to affect this first
  // check.
  if (auto_update_) StartWorker(kAutoCheck);
  balloon_tips_ = ReadBalloonTip();
  SetTimer(kWaitingDevicesTimer, kWaitingDevicesMs);
  return TRUE;
}

std::string WaitingDeviceQuestion(const yt::WaitingDeviceInfo& device) {
  const char* kind = device.type == yt::DEVICE_KIND_WINDOWS        ? "Windows"
                     : device.type == yt::DEVICE_KIND_LINUX_OR_MAC ? "Linux/Mac"
                     : device.type == yt::DEVICE_KIND_ANDROID      ? "Android"
                     : device.type == yt::DEVICE_KIND_IOS          ? "iOS"
                                                                   : "未知系统";
  // The fingerprint of the key it shows: the user's yes takes that key
  // and no other.
  const std::string key = device.key_fingerprint.empty()
                              ? std::string()
                              : "，密钥指纹 " + device.key_fingerprint;
  // This description of the device opens each variant of the question. A missing address is shown
  // as unknown, while a missing fingerprint is left out altogether.
  const std::string who = "设备“" + device.name + "”（" + kind + "，地址 " +
                          (device.address.empty() ? std::string("未知") : device.address) + key +
                          "）";
  // The three kinds for a known device return their own text. Any other value falls out of the
  // switch and is asked about as a new device.
  switch (device.kind) {
    case yt::WAITING_DEVICE_FIRST_KEY:
      return "已知" + who +
             "第一次出示设备密钥。接受后本机只认这把密钥；若这时它不该出现，请拒绝。接受吗？";
    case yt::WAITING_DEVICE_NEW_KEY:
      return "已知" + who +
             "出示了一把新的设备密钥，与本机记住的不同（它可能丢失了密钥、恢复了数据目录或重新安"
             "装过）。接受新密钥后，与它的同步和备份照常继续；不认识这次变化就不要接受。接受新密"
             "钥吗？";
    case yt::WAITING_DEVICE_NO_KEY:
      return "已知" + who +
             "没有出示设备密钥，可能换回了不带密钥的旧版本（不受支持，请升级它）。接受后本机只凭"
             "地址认它。接受吗？";
    default:
      break;
  }
  // Asked on both sides when a device joins: the other one may be the new
  // device or the one that was here first.
  std::string text = who + "使用与本机相同的同步口令，要与本机互相同步。";
  // A non-empty replaces_uuid adds this hint, and after a yes it also makes AskAboutWaitingDevices
  // offer the replacement.
  if (!device.replaces_uuid.empty()) {
    text += "本机认识一台同名、同地址的设备，这可能是重新安装后的它。";
  }
  return text + "接受后它可读写你的所有同步文件夹。接受吗？";
}

// What is asked when the user did not take a device's new key: whether the
// known one goes.
std::string ForgetDeviceQuestion(const yt::WaitingDeviceInfo& device) {
  return "要忘记原来的设备“" + device.name +
         "”吗？忘记后它不再属于你的账户，本机上它的同步与备份记录被移除（文件不受影响）；它再"
         "出现时就是一台新设备。";
}

std::string ReplaceDeviceQuestion(const yt::WaitingDeviceInfo& device) {
  return "要用它替换原来的设备“" + device.name +
         "”吗？替换后，本机备份到原来那台设备的文件夹改为备份到它上面的同一目录，然后忘记原来的"
         "设备（文件不受影响）。同步文件夹请在它上面重新加入。";
}

std::string ReplaceFailedQuestion(const yt::WaitingDeviceInfo& device, yt::err_t error) {
  // A refusal reaches this device as a general error.
  const std::string why = error == yt::ERR_TIMEOUT
                              ? "连不上它"
                              : "它没有接受本机的备份（它可能还在等它的用户确认本机）";
  return "无法用设备“" + device.name + "”替换原来的设备：" + why +
         "。原来的设备保留，什么都没有丢失。要重试吗？";
}

void CYaltorDlg::OnTimer(UINT_PTR id) {
  if (id == kWaitingDevicesTimer) AskAboutWaitingDevices();
}

void CYaltorDlg::AskAboutWaitingDevices() {
  yt::IYaltorKernel* kernel = AppKernel();
  // A question runs its own event loop, in which the timer keeps firing; asking_ makes those
  // nested calls return instead of stacking up questions.
  if (kernel == nullptr || asking_ || !actions_.ask) return;
  std::vector<yt::WaitingDeviceInfo> waiting;
  // On failure asked_devices_ stays as it was, and the next tick tries again.
  if (kernel->QueryWaitingDevices(&waiting) != yt::ERR_SUCCESS) return;
  asking_ = true;
  // A device that keeps asking, from one address or several, is one
  // question while it is listed; one answered and listed again later (it
  // asked again after a refusal lapsed) is asked about again. A device is
  // asked about once for each kind of question (new, first key, new key)
  // and each key it shows.
  auto key = [](const yt::WaitingDeviceInfo& d) {
    return d.uuid + "/" + std::to_string(d.kind) + "/" + d.key_fingerprint;
  };
  // Keeps the keys that were asked about and are still listed. With A and B asked and B and C
  // waiting, the set becomes B alone: C is asked about below, and A will be asked about again if
  // it returns.
  std::set<std::string> listed;
  for (const yt::WaitingDeviceInfo& d : waiting) {
    if (asked_devices_.count(key(d)) != 0) listed.insert(key(d));
  }
  asked_devices_.swap(listed);
  for (const yt::WaitingDeviceInfo& d : waiting) {
    // The key is inserted before the question is put, and a failed insert means it was there
    // already. A device listed at two addresses with the same kind and fingerprint is thus asked
    // about once, with the first entry's address.
    if (!asked_devices_.insert(key(d)).second) continue;
    const bool yes = actions_.ask(WaitingDeviceQuestion(d), this);
    // A known device whose new key the user does not take may be forgotten
    // instead of refused; a new one may take the place of the known device
    // it may be, until that is done or the user stops trying.
    yt::err_t ret;
    if (yes) {
      ret = kernel->AcceptWaitingDevice(d.uuid, d.address, d.key_fingerprint);
      if (ret == yt::ERR_SUCCESS && !d.replaces_uuid.empty() &&
          actions_.ask(ReplaceDeviceQuestion(d), this)) {
        // Reached only when the device was accepted and the user agreed to the replacement. Each
        // failure asks whether to retry, and a no leaves the loop with ret still ERR_SUCCESS, so
        // the acceptance stands and no error about it is shown.
        for (;;) {
          const yt::err_t replaced = kernel->ReplaceDevice(d.replaces_uuid, d.uuid);
          if (replaced == yt::ERR_SUCCESS ||
              !actions_.ask(ReplaceFailedQuestion(d, replaced), this)) {
            break;
          }
        }
      }
    } else if (d.kind != yt::WAITING_DEVICE_NEW && actions_.ask(ForgetDeviceQuestion(d), this)) {
      ret = kernel->ForgetDevice(d.uuid);
    } else {
      ret = kernel->RefuseWaitingDevice(d.uuid, std::string());
    }
    if (ret == yt::ERR_UNTRUSTED && yes && actions_.message) {
      // It shows another key by now: the one the user saw is not taken.
      actions_.message("设备“" + d.name +
                           "”出示的密钥已经不是你刚才看到的那一把，本机没有接受任何密钥。"
                           "它若仍在等待，会带着现在的密钥指纹再问你。",
                       this);
    } else if (ret != yt::ERR_SUCCESS && yes && actions_.message) {
      actions_.message("无法接受这台设备，请稍后再试。", this);
      // Forgetting the key lets the next tick ask again if the device is still waiting. The case
      // above needs no erase, since another fingerprint makes another key.
      asked_devices_.erase(key(d));
    }
  }
  // Runs while asking_ is still set, so the invitation question is guarded against nested ticks
  // too. Nothing between setting and clearing the flag may return early, or no question would be
  // put again.
  AskAboutInvitations();
  asking_ = false;
}

// Writes one line for each invitation after the count. AskAboutInvitations calls this only when at
// least one is new, so the list is not empty there.
std::string InvitationsQuestion(const std::vector<yt::InvitationInfo>& invitations) {
  std::string text = "有 " + std::to_string(invitations.size()) + " 个共享邀请等待你的回应：\n";
  for (const yt::InvitationInfo& i : invitations) {
    text += "“" + i.name + "”，来自设备“" + i.creator.name + "”（地址 " +
            (i.address.empty() ? std::string("未知") : i.address) + "）\n";
  }
  text += "要加入，请在同步列表中为它选择本地目录；未加入的邀请一小时后自动失效。\n"
          "只拒绝其中一个，请点同步列表中它那一行的菜单“拒绝邀请”。\n"
          "要现在全部拒绝吗？拒绝后共享者会得知。";
  return text;
}

void CYaltorDlg::AskAboutInvitations() {
  yt::IYaltorKernel* kernel = AppKernel();
  std::vector<yt::InvitationInfo> invitations;
  if (kernel->QueryInvitations(&invitations) != yt::ERR_SUCCESS) return;
  // Only those still waiting are remembered: one refused and sent again
  // waits anew, and is shown again.
  std::set<std::string> waiting;
  // One unseen invitation is enough to show them all. With a and b shown before and b and c
  // waiting now, c makes the list fresh and the question names both; if a merely goes away,
  // nothing is asked.
  bool fresh = false;
  for (const yt::InvitationInfo& i : invitations) {
    waiting.insert(i.uuid);
    fresh = fresh || shown_invitations_.count(i.uuid) == 0;
  }
  shown_invitations_.swap(waiting);
  if (!fresh) return;
  if (!actions_.ask_to_give_up(InvitationsQuestion(invitations), this)) return;
  // Those shown, not any that came while the question was open; one taken
  // up or gone meanwhile is no failure.
  bool failed = false;
  for (const yt::InvitationInfo& i : invitations) {
    const yt::err_t ret = kernel->RefuseInvitations(i.sync_id);
    if (ret == yt::ERR_SUCCESS || ret == yt::ERR_NONEXISTENT_SYNC) continue;
    failed = true;
    // An invitation that could not be refused counts as unseen again, so the question returns on a
    // later tick if it still waits.
    shown_invitations_.erase(i.uuid);
  }
  if (failed && actions_.message) actions_.message("无法拒绝这些邀请，请稍后再试。", this);
}

// Places the buttons from the right edge: at a width of 800, close starts at x 776 and minimise at
// 752.
void CYaltorDlg::PlaceCaptionButtons(int cx) {
  close_.MoveWindow(cx - 24, 0, 24, 24);
  minimize_.MoveWindow(cx - 24 - 24, 0, 24, 24);
  Invalidate();
}

void CYaltorDlg::OnSize(UINT type, int cx, int cy) {
  CYaDialog::OnSize(type, cx, cy);
  if (initialised_) PlaceCaptionButtons(cx);
}

void CYaltorDlg::OnLButtonDown(UINT flags, CPoint point) {
  // Every click that reaches the window itself drags it, not just one in the header as in the
  // close box.
  PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
  CYaDialog::OnLButtonDown(flags, point);
}

void CYaltorDlg::DrawSkin(CDC* dc, int cx, int cy) {
  header_.DrawScaled(dc, 0, 0, 800, 80);
  logo_.Draw(dc, 28, 20);
  DrawBorder(dc, cx, cy, kBorder);
  dc->FillSolidRect(1, 570, cx - 2, 1, 0xDFDFDF);
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(0x000000);
  dc->SelectObject(&dialog_font_);
  // The footer text lies below the separator line at y 570, left of the buttons that start at x
  // 600. The version is empty until OnInitDialog has read it.
  CRect r(20, 574, 140, 596);
  dc->DrawText(Format(LoadResString(346), version_text_), &r, DT_SINGLELINE | DT_VCENTER);
}

void CYaltorDlg::OnCancel() {
  // Only hides: the window, the tray icon and the kernel stay.
  hide();
}

void CYaltorDlg::closeEvent(QCloseEvent* event) {
  // The window manager's close acts like the caption's close button.
  event->ignore();
  // The event is ignored in every case, so Qt does not close the window itself; hiding or ending
  // is left to OnCloseButton. Once the window has ended, a close request does nothing.
  if (!ended_) OnCloseButton();
}

void CYaltorDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  CYaDialog::keyPressEvent(event);
}

void CYaltorDlg::OnCloseButton() {
  // Read at each click, so a choice saved by the close box applies the next time without a
  // restart.
  const uint32_t behaviour = ReadExitBehaviour();
  if (behaviour == 0) {
    OnCancel();
  } else if (behaviour == 1) {
    DestroyMainWindow();
  } else {
    // A stored 2 preselects hide; any other value that gets here, such as 3, preselects exit. An
    // answer that is neither kCancel nor kOk, including the 0 used when no close_box is set,
    // leaves the window as it is.
    const int answer = actions_.close_box ? actions_.close_box(behaviour == 2 ? 0 : 1, this) : 0;
    if (answer == CYaCloseBox::kCancel) {
      OnCancel();
    } else if (answer == CYaCloseBox::kOk) {
      DestroyMainWindow();
    }
  }
}

BOOL CYaltorDlg::DestroyMainWindow() {
  // The tray's exit, the close button and a stop request can each lead here, so the flag makes a
  // second call harmless and on_destroyed runs once.
  if (ended_) return TRUE;
  ended_ = true;
  // The worker only posts to this window, so it is stopped and waited for
  // before the window goes.
  if (update_client_) update_client_->Abort();
  JoinWorker();
  if (listener_) listener_->DetachWindows();
  tray_.DeleteIcon();
  yt::LogFunc(yt::LOG_INFO, "YaltorDlg.cpp", __LINE__, "%s", "Destroy Window Ok!");
  hide();
  if (on_destroyed) on_destroyed();
  return TRUE;
}

void CYaltorDlg::OnTabChange() {
  const int sel = tabs_.GetCurSelItem();
  sync_page_.ShowWindow(sel == 0 ? SW_SHOW : SW_HIDE);
  backup_page_.ShowWindow(sel == 1 ? SW_SHOW : SW_HIDE);
}

BOOL CYaltorDlg::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
  const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lp);
  // Only a change of selection in the tab strip is handled here; other notifications go to the
  // base class.
  if (hdr && hdr->idFrom == IDC_TABS && hdr->code == TCN_SELCHANGE) {
    OnTabChange();
    return TRUE;
  }
  return CYaDialog::OnNotify(wp, lp, result);
}

BOOL CYaltorDlg::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_SETTINGS:
      if (actions_.settings) actions_.settings(this);
      activateWindow();
      return TRUE;
    case IDC_FEEDBACK:
    case ID_TRAY_FEEDBACK:
      // One feedback window at a time.
      if (!FindTopLevelWindow(LoadResString(322)) && actions_.feedback) actions_.feedback(this);
      activateWindow();
      return TRUE;
    case IDC_CLOSE:
      OnCloseButton();
      return TRUE;
    case IDC_MINIMIZE:
      showMinimized();
      return TRUE;
    case ID_TRAY_OPEN:
      CSystemTray::RestoreWindow(this);
      return TRUE;
    case ID_TRAY_EXIT:
      DestroyMainWindow();
      return TRUE;
    case ID_TRAY_CHECK_UPDATE:
      // Works like the feedback case, with string 321 as the title. State 0 opens a fresh dialog
      // that has no result yet.
      if (!FindTopLevelWindow(LoadResString(321)) && actions_.update_dialog) {
        actions_.update_dialog(this, 0, 0);
      }
      return TRUE;
    case ID_TRAY_HELP:
      if (help_url_.empty()) {
        if (actions_.message) actions_.message("未设置帮助服务器", this);
      } else if (actions_.open_url) {
        actions_.open_url(help_url_ + "/beta/help");
      }
      return TRUE;
    case IDCANCEL:
      OnCancel();
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

LRESULT CYaltorDlg::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_YT_CHECK_REQUEST:
      // lParam carries the window that asks, which OnUpdateRequest remembers as the receiver of
      // the answer.
      OnUpdateRequest(kUserCheck, reinterpret_cast<CWnd*>(lp));
      return 0;
    case WM_YT_UPDATE_REQUEST:
      OnUpdateRequest(kUpdate, reinterpret_cast<CWnd*>(lp));
      return 0;
    case WM_YT_CHECK_DONE:
    case WM_YT_DOWNLOAD_DONE:
      OnWorkerDone(msg, static_cast<int>(wp));
      return 0;
    case WM_YT_KERNEL_EVENT:
      // wParam tells the kind of event and lParam the number of files; a count of zero or balloon
      // tips switched off shows nothing.
      if (wp == kEventFilesUpdated && lp > 0 && balloon_tips_) {
        ShowFilesUpdatedBalloon(static_cast<int>(lp));
      }
      return 0;
    case WM_YT_BALLOON_SETTING:
      balloon_tips_ = lp != 0;
      return 0;
    default:
      return CYaDialog::WindowProc(msg, wp, lp);
  }
}

void CYaltorDlg::ShowFilesUpdatedBalloon(int count) {
  tray_.ShowBalloonTip(FormatCount(LoadResString(377), count), LoadResString(318), 30);
}

void CYaltorDlg::StartWorker(int mode) {
  // The previous thread may have finished but not been joined, and worker_ must be joined before
  // it gets a new thread.
  JoinWorker();
  update_mode_ = mode;
  worker_running_ = true;
  // The thread works on its own copies of the client pointer and base URL, so later calls of the
  // setters do not touch a running request. The shared pointer also keeps the client alive until
  // the run ends.
  std::shared_ptr<IUpdateClient> client = update_client_;
  const std::string base = update_base_url_.empty() ? std::string()
                                                    : update_base_url_ + "/windows/1.0/x86/";
  worker_ = std::thread([this, mode, client, base]() {
    yt::LogFunc(yt::LOG_INFO, "YaltorDlg.cpp", __LINE__, "%s", "Begin Check Update");
    // Indexed by UpdateMode, so the order must follow the values 0, 1 and 2 of that enum.
    static const char* const kModes[] = {"USRCHECK", "AUTOCHECK", "UPDATE"};
    yt::LogFunc(yt::LOG_INFO, "YaltorDlg.cpp", __LINE__, "Check Update Mode: %s", kModes[mode]);
    // This code stays when there is no client or no base URL. A user's check then reports a
    // failure with this reason, while an automatic one posts nothing.
    int code = kUpdateNoServer;
    if (client && !base.empty()) {
      code = mode == kUpdate ? client->DownloadUpdate(base, &package_path_)
                             : client->CheckUpdate(base, &offered_version_);
    }
    const int post = UpdateWorkerPost(mode, code);
    yt::LogFunc(yt::LOG_INFO, "YaltorDlg.cpp", __LINE__, "%s", "End Check Update");
    // Cleared before the result is posted, so a request made in answer to the result is not turned
    // away as busy. StartWorker joins what is left of this thread first.
    worker_running_ = false;
    // A failed check carries its reason above the result for the dialog.
    const int reason = mode == kUserCheck && post == 2 ? code : 0;
    // The result is in the low 16 bits and the reason above them: a user's check that failed with
    // code 5 gives 2 | (5 << 16) = 327682, one that is up to date gives plain 1.
    if (post >= 0) {
      PostMessage(mode == kUpdate ? WM_YT_DOWNLOAD_DONE : WM_YT_CHECK_DONE, post | (reason << 16), 0);
    }
  });
}

void CYaltorDlg::OnUpdateRequest(int mode, CWnd* asker) {
  // One worker runs at a time. A dialog that asks meanwhile gets 2 for a download or 3 for a
  // check, values UpdateWorkerPost does not give for those modes, so it can tell busy from a real
  // result. The answer is posted before the message is shown.
  if (worker_running_) {
    if (asker) {
      asker->PostMessage(mode == kUpdate ? WM_YT_UPDATE_RESULT : WM_YT_CHECK_RESULT,
                         mode == kUpdate ? 2 : 3, reinterpret_cast<LPARAM>(&offered_version_));
    }
    if (actions_.message) actions_.message("正在检查更新，请稍后！", this);
    return;
  }
  // A QPointer, so it turns null if the dialog is deleted while the worker runs.
  update_dialog_ = asker;
  StartWorker(mode);
}

void CYaltorDlg::OnWorkerDone(UINT msg, int result) {
  // The thread posts just before it ends; joining it here makes sure its writes to package_path_
  // and offered_version_ are complete before they are used.
  JoinWorker();
  const bool download = msg == WM_YT_DOWNLOAD_DONE;
  // The result goes to the dialog that asked if it is still visible. If it was closed, or for an
  // automatic check without one, a new dialog opens with the result. The message carries a pointer
  // to this window's own string, not a copy.
  if (update_dialog_ && update_dialog_->isVisible()) {
    update_dialog_->PostMessage(download ? WM_YT_UPDATE_RESULT : WM_YT_CHECK_RESULT, result,
                                reinterpret_cast<LPARAM>(download ? &package_path_
                                                                  : &offered_version_));
    return;
  }
  if (actions_.update_dialog) actions_.update_dialog(this, download ? 2 : 1, result);
}
