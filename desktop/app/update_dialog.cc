/*
 * Shows the update dialog from the check through the offer and the download to the start of the
 * updater. It does not check or download itself: it posts requests with its own pointer to the
 * main window, and the answers arrive in WindowProc as messages. Each answer switches which of the
 * controls, laid out once in OnInitDialog, are visible. The mode given at construction decides
 * whether it starts with a check or directly with a result. On install the package is verified,
 * and the updater then runs as a process that does not depend on this one.
 */
#include "desktop/app/update_dialog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/app/auto_updater.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/page_common.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/skin/res/strings.h"
#include "updater/package_signature.h"

namespace {


void RegisterUpdateStrings() {
  SetResStrings({
      {309, "确定"},
      {321, "检查更新"},
      {356, "正在升级，请稍候..."},
      {357, "您的雅拓已经是最新版本！"},
      {358, "检查更新失败!"},
      {359, "请点击确定，安装新版雅拓"},
      {360, "升级失败！"},
      {361, "重试"},
      {363, "最新版本：%s"},
      {364, "当前版本：%s"},
      {365, "当前版本%s, 正在检查更新..."},
  });
}

// Replaces only the first "%s" and copies the argument as it is, so a percent sign in it has no
// effect. A format without "%s" comes back unchanged.
std::string WithArg(const std::string& format, const std::string& arg) {
  const size_t at = format.find("%s");
  return at == std::string::npos ? format : format.substr(0, at) + arg + format.substr(at + 2);
}

}  // namespace

void CYaPicture::OnPaint() {
  CPaintDC dc(this);
  CRect rc;
  GetClientRect(&rc);
  // Everything is drawn into memory first, white, then the parent's background, then the image, so
  // transparent parts of the image show the dialog behind it.
  CMemoryDC mem(&dc, rc, FALSE);
  mem.FillSolidRect(rc, 0xFFFFFF);
  DrawParentBackground(this, &mem);
  if (!image_.IsNull()) image_.DrawScaled(&mem, 0, 0, rc.Width(), rc.Height());
}

std::string CutLastVersionPart(const std::string& version) {
  const size_t dot = version.rfind('.');
  return dot == std::string::npos ? version : version.substr(0, dot);
}

// The updater is taken from the program's own folder: "/opt/x/app" gives "/opt/x/YaltorUpdate".
// The package and version follow as its two arguments.
std::vector<std::string> UpdaterArguments(const std::string& program_path,
                                          const std::string& package, const std::string& version) {
  const size_t slash = program_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : program_path.substr(0, slash);
  return {folder + "/YaltorUpdate", package, version};
}

bool StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // Built before the fork, so the child need not allocate memory. The pointers refer to argv's
  // strings, which stay alive until this function returns.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fd[2];
  if (pipe2(pipe_fd, O_CLOEXEC) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    return false;
  }
  if (child == 0) {
    // A grandchild in a session of its own runs the program, so it is
    // neither this process's child nor ended with it.
    setsid();
    const pid_t grandchild = fork();
    // The first child leaves at once, so the waitpid below returns quickly and the grandchild is
    // handed to another parent. Exit code 1 reports that the second fork failed.
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    // An ignored signal stays ignored across exec, so the default is restored for the new program.
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    const char failed = 1;
    if (write(pipe_fd[1], &failed, 1) < 0) {
    }
    _exit(127);
  }
  // The parent's copy of the write end must go before the read, or the read would never see the
  // end of the pipe.
  close(pipe_fd[1]);
  int status = 0;
  waitpid(child, &status, 0);
  char failed = 0;
  // The pipe closes at the exec (close-on-exec) or carries the failure.
  const ssize_t n = read(pipe_fd[0], &failed, 1);
  close(pipe_fd[0]);
  // No byte in the pipe means the exec took place; a failed exec sends one byte, so n is 1 and the
  // result is false. This tells only that the program started, not how it ended.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

void CCheckUpDate::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  const DWORD item = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  const DWORD text = WS_CHILD | WS_VISIBLE;
  RegisterDialogTemplate(DialogTemplate{
      kTemplate,
      WS_POPUP | WS_SYSMENU,
      267,
      167,
      "",
      {
          {IDC_INSTALL, "BUTTON", "确定", 0, 0, 50, 17, WS_CHILD | WS_TABSTOP},
          {IDCANCEL, "BUTTON", "取消", 0, 0, 50, 17, item},
          {IDC_HEADLINE, "STATIC", "检测到雅拓新的版本：", 0, 0, 150, 12, text},
          {IDC_CURRENT, "STATIC", "IDC_OLD", 0, 0, 150, 12, text},
          {IDC_NEWEST, "STATIC", "IDC_NEW", 0, 0, 150, 12, text},
          {IDC_UPGRADE, "BUTTON", "升级", 0, 0, 50, 17, item},
          {IDC_STATUS, "STATIC", "当前版本%s, 正在检查更新...", 0, 0, 240, 12, text},
          {IDC_PICTURE, "STATIC", "", 0, 0, 32, 32, text},
      }});
}

CCheckUpDate::CCheckUpDate(CWnd* main_window, int mode, int result, const std::string& version,
                           const std::string& package, CWnd* parent)
    : CYaDialog(kTemplate, parent),
      main_window_(main_window),
      offered_version_(version),
      package_path_(package),
      result_(result),
      mode_(mode) {
  RegisterTemplate();
  RegisterUpdateStrings();
  // Tests that the updater exists and may be run before forking for it. OnInstall starts the
  // updater only through this member.
  start_updater = [](const std::vector<std::string>& argv) {
    return access(argv[0].c_str(), X_OK) == 0 && StartDetached(argv);
  };
}

void CCheckUpDate::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_INSTALL, install_);
  DDX_Control(dx, IDCANCEL, cancel_);
  DDX_Control(dx, IDC_UPGRADE, upgrade_);
  DDX_Control(dx, IDC_HEADLINE, headline_);
  DDX_Control(dx, IDC_CURRENT, current_);
  DDX_Control(dx, IDC_NEWEST, newest_);
  DDX_Control(dx, IDC_STATUS, status_);
  DDX_Control(dx, IDC_PICTURE, picture_);
}

BOOL CCheckUpDate::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetWindowText(LoadResString(321));
  caption_.LoadFromResource(nullptr, 356, "PNG");
  icon_.LoadFromResource(nullptr, 318, "PNG");
  spinner_.LoadFromResource(nullptr, 249, "GIF");
  logo_.LoadFromResource(nullptr, 182, "PNG");
  picture_.Load(182, "PNG");
  SetWindowPos(nullptr, 0, 0, 400, 250, SWP_NOMOVE | SWP_NOZORDER);
  CRect client;
  GetClientRect(&client);
  const int cx = client.Width();
  const int cy = client.Height();

  CreateCloseButton(close_, this, cx);

  // The three buttons share one place at the bottom, centred.
  for (CYaTextButton* b : {&cancel_, &upgrade_, &install_}) {
    b->SetStateImages(176, 334, 334, 0, "PNG");
    b->SetParentDC(GetMemDC());
    b->SetSize(74, 26);
    b->MoveWindow((cx - 74) / 2, cy - 50, 74, 26);
  }
  upgrade_.ShowWindow(SW_HIDE);
  install_.ShowWindow(SW_HIDE);

  for (CYaLabel* l : {&headline_, &current_, &newest_, &status_}) l->SetParentDC(GetMemDC());
  headline_.SetColor(0x333333);
  current_.SetColor(0x666666);
  newest_.SetColor(0x666666);
  status_.SetColor(0x333333);
  headline_.MoveWindow(130, 70, 240, 20);
  newest_.MoveWindow(130, 100, 240, 20);
  current_.MoveWindow(130, 125, 240, 20);
  picture_.SetParentDC(GetMemDC());
  picture_.MoveWindow(60, 80, 48, 48);
  for (CWnd* w : std::initializer_list<CWnd*>{&headline_, &newest_, &current_, &picture_}) {
    w->ShowWindow(SW_HIDE);
  }

  own_version_ = CutLastVersionPart(GetProductVersion(GetModuleFilePath()));
  current_.SetWindowText(WithArg(LoadResString(364), own_version_));
  ShowStatus(WithArg(LoadResString(365), own_version_));

  // Comes last because the result functions move and show controls that must already be set up.
  if (mode_ == kChecking) {
    StartCheck();
  } else if (mode_ == kCheckResult) {
    ShowCheckResult(result_);
  } else {
    ShowDownloadResult(result_);
  }
  return TRUE;
}

void CCheckUpDate::StartCheck() {
  // Posted, not sent, so the dialog finishes opening without waiting for the check.
  if (main_window_) main_window_->PostMessage(WM_YT_CHECK_REQUEST, 0, reinterpret_cast<LPARAM>(this));
}

void CCheckUpDate::ShowStatus(const std::string& text) {
  CRect client;
  GetClientRect(&client);
  status_.SetWindowText(text);
  // Centred under the picture.
  CRect measure(0, 0, 0, 0);
  CDC* dc = GetMemDC();
  // Used when there is no drawing context to measure with. Otherwise the label is as wide as its
  // text plus 4: in a client area 400 wide, a text of 196 gives a width of 200 and a left edge of
  // 100.
  int width = client.Width() - 40;
  if (dc) {
    dc->SelectObject(&dialog_font_);
    width = dc->GetTextExtent(text).cx + 4;
  }
  status_.MoveWindow((client.Width() - width) / 2, 150, width, 20);
  status_.ShowWindow(SW_SHOW);
}

void CCheckUpDate::CenterPicture() {
  CRect client;
  GetClientRect(&client);
  picture_.MoveWindow((client.Width() - 48) / 2, 80, 48, 48);
  picture_.ShowWindow(SW_SHOW);
}

void CCheckUpDate::ShowCheckResult(int result) {
  // A failure may carry its reason (a check result code) above the result.
  const std::string reason = UpdateFailureReason(result >> 16);
  result &= 0xFFFF;
  switch (result) {
    case 0:
      // The shortened version is stored, so OnInstall later passes the three-part form to the
      // updater.
      offered_version_ = CutLastVersionPart(offered_version_);
      newest_.SetWindowText(WithArg(LoadResString(363), offered_version_));
      picture_.MoveWindow(60, 80, 48, 48);
      picture_.ShowWindow(SW_SHOW);
      headline_.ShowWindow(SW_SHOW);
      newest_.ShowWindow(SW_SHOW);
      current_.ShowWindow(SW_SHOW);
      status_.ShowWindow(SW_HIDE);
      cancel_.ShowWindow(SW_HIDE);
      upgrade_.SetWindowText("升级");
      upgrade_.ShowWindow(SW_SHOW);
      break;
    case 1:
      ShowStatus(LoadResString(357));
      CenterPicture();
      // With nothing to install, the cancel button serves as the confirm button. It must be shown
      // again because WindowProc hides it before calling this.
      cancel_.SetWindowText(LoadResString(309));
      cancel_.ShowWindow(SW_SHOW);
      break;
    case 2:
      ShowStatus(reason.empty() ? LoadResString(358) : LoadResString(358) + " " + reason);
      CenterPicture();
      break;
    case 3:
      OnOK();
      break;
    default:
      break;
  }
  Invalidate();
}

// Zero offers the install button; any other value turns the upgrade button into a retry, whose
// click goes through OnUpgrade again and posts a new request.
void CCheckUpDate::ShowDownloadResult(int result) {
  for (CWnd* w : std::initializer_list<CWnd*>{&headline_, &newest_, &current_, &cancel_}) {
    w->ShowWindow(SW_HIDE);
  }
  CenterPicture();
  if (result == 0) {
    ShowStatus(LoadResString(359));
    upgrade_.ShowWindow(SW_HIDE);
    install_.ShowWindow(SW_SHOW);
  } else {
    ShowStatus(LoadResString(360));
    install_.ShowWindow(SW_HIDE);
    upgrade_.SetWindowText(LoadResString(361));
    upgrade_.ShowWindow(SW_SHOW);
  }
  Invalidate();
}

void CCheckUpDate::OnUpgrade() {
  if (main_window_) {
    main_window_->PostMessage(WM_YT_UPDATE_REQUEST, 0, reinterpret_cast<LPARAM>(this));
  }
  CenterPicture();
  ShowStatus(LoadResString(356));
  for (CWnd* w : std::initializer_list<CWnd*>{&newest_, &current_, &headline_, &upgrade_}) {
    w->ShowWindow(SW_HIDE);
  }
  // Moves the dialog out of checking mode, so DrawSkin does not draw the spinner over the progress
  // text.
  mode_ = kCheckResult;
  Invalidate();
}

void CCheckUpDate::OnInstall() {
  // The package is checked again right before it is handed on; the
  // updater checks the bytes it moves once more.
  if (package_path_.empty() || !yt::VerifyPackageFile(package_path_, release_key_)) {
    ShowDownloadResult(1);
    return;
  }
  const std::vector<std::string> argv =
      UpdaterArguments(GetModuleFilePath(), package_path_, offered_version_);
  // A missing updater closes the dialog without a word, as a declined
  // start does.
  if (start_updater) start_updater(argv);
  OnOK();
}

BOOL CCheckUpDate::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_UPGRADE:
      OnUpgrade();
      return TRUE;
    case IDC_INSTALL:
      OnInstall();
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

LRESULT CCheckUpDate::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_YT_CHECK_RESULT) {
    spinner_.StopAnimation();
    cancel_.ShowWindow(SW_HIDE);
    // Set before the result is shown, because the repaint that follows would otherwise start the
    // spinner again.
    mode_ = kCheckResult;
    // The text is copied during the call and not freed here. A null pointer keeps the version
    // given at construction.
    if (lp) offered_version_ = *reinterpret_cast<const std::string*>(lp);
    ShowCheckResult(static_cast<int>(wp));
    return 0;
  }
  if (msg == WM_YT_UPDATE_RESULT) {
    if (lp) package_path_ = *reinterpret_cast<const std::string*>(lp);
    ShowDownloadResult(static_cast<int>(wp));
    return 0;
  }
  return CYaDialog::WindowProc(msg, wp, lp);
}

void CCheckUpDate::OnLButtonDown(UINT flags, CPoint point) {
  // The window has no system title bar, so a press in the top strip is passed on as a press on a
  // caption, which lets the user drag the window. The close button and other child controls are
  // separate windows.
  if (CRect(0, 0, 397, 70).PtInRect(point)) {
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
  }
  CYaDialog::OnLButtonDown(flags, point);
}

void CCheckUpDate::DrawSkin(CDC* dc, int cx, int cy) {
  DrawCaptionFrame(dc, cx, cy, caption_, icon_, CRect(12, 8, 28, 24), &dialog_font_, LoadResString(321), DT_END_ELLIPSIS);
  if (mode_ == kChecking && !spinner_.IsNull()) {
    const int w = spinner_.GetWidth();
    const int h = spinner_.GetHeight();
    // Centres the spinner and lifts it by 20: in an area of 400 by 250, a spinner of 48 by 48
    // starts at 176, 81. The logo, 32 by 32, is centred inside it at 184, 89.
    CRect spin((cx - w) / 2, (cy - h) / 2 + 10 - 30, 0, 0);
    spin.right = spin.left + w;
    spin.bottom = spin.top + h;
    spinner_.StartAnimation(this, spin);
    logo_.DrawScaled(dc, spin.left + (w - 32) / 2, spin.top + (h - 32) / 2, 32, 32);
  }
}
