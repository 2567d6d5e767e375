/*
 * Brings the desktop program up and takes it down again. InitInstance goes from the data folder
 * and log to the instance lock, then the kernel, and builds the main window last; the lock's name
 * comes from the folder step, and a failed step ends the start. A second start sends "show" over a
 * local socket to the one that holds the lock and then leaves. StartKernel opens the wizard only
 * when the store has no account. On the way out the window goes before the kernel is shut down.
 */
#include "desktop/app/yaltor_app.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QTimer>

#include "desktop/app/auto_updater.h"
#include "desktop/app/crash_report.h"
#include "desktop/app/page_common.h"
#include "desktop/app/settings.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/app/wizard.h"
#include "desktop/skin/res/strings.h"
#include "desktop/skin/ya_message_box.h"
#include "kernel/runtime/log.h"

namespace {

const char kSource[] = "Yaltor.cpp";

// Changes ASCII letters only and keeps the length, so a position found in the result is valid in
// the original text too.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The name becomes part of a socket's file name, so slashes and control characters turn into
// underscores. The cast to unsigned keeps the bytes of UTF-8 letters from counting as control
// characters. A user without an account entry is named by the numeric id.
std::string UserName() {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string name;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) name = pw.pw_name;
  if (name.empty()) name = std::to_string(getuid());
  for (char& c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return name.substr(0, 256);
}

std::string CrashFolder() { return CacheHome() + "/yaltor"; }

}  // namespace

// ---------------------------------------------------------------- command line

std::string AppIdFromCommandLine(const std::string& line) {
  // The last --appid counts, in upper or lower case.
  const size_t at = Lower(line).rfind("--appid");
  if (at == std::string::npos) return std::string();
  // The word right after it, so that an auto-run start ("... --appid B
  // -AutoRun") keeps its id.
  const size_t begin = line.find_first_not_of(' ', at + 7);
  // at + 7 is the place right after "--appid", where a blank is required: "--appid=B" gives no id,
  // "--appid B -AutoRun" gives "B".
  if (begin == std::string::npos || begin == at + 7) return std::string();
  const size_t end = line.find(' ', begin);
  return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool IsAutoRunCommandLine(const std::string& line) {
  // Only the last word counts, in exactly this spelling. A blank at the end of the line makes the
  // last word empty, and the answer is then no.
  const size_t blank = line.rfind(' ');
  const std::string last = blank == std::string::npos ? line : line.substr(blank + 1);
  return last == "-AutoRun";
}

bool HasRestartArgument(const std::string& line) {
  return line.find("--restart") != std::string::npos;
}

// The id names a folder under DataHome() and is part of the lock's name. So it has 1 to 64
// characters, no slash and no step to a parent folder: "a.b" passes, "a..b" and "." do not.
bool IsValidAppId(const std::string& id) {
  if (id.empty() || id.size() > 64 || id.find("..") != std::string::npos) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return id != ".";
}

// Texts 346 and 377 carry a %s and a %d placeholder, which a changed wording has to keep.
void RegisterAppStrings() {
  SetResString(308, "设置同步口令");
  SetResString(318, "雅拓");
  SetResString(321, "检查更新");
  SetResString(322, "反馈");
  SetResString(324, "雅拓启动启动失败");
  SetResString(337, "端口8848被占用，请关闭此端口，重新启动雅拓");
  SetResString(346, "版本号 %s Beta");
  SetResString(347, "我的同步");
  SetResString(348, "我的备份");
  SetResString(354, "请选择目录:");
  SetResString(367, "提示");
  SetResString(377, "%d文件已更新");
  SetResString(379,
               "网络访问被windows防火墙阻止，雅拓可能无法正常工作\n"
               "请以管理员身份运行雅拓，系统会自动尝试修复此问题！");
}

// Needs a running QApplication, because it asks the font database. The order of the list is the
// order of preference: the first installed family becomes the application font, and with none
// installed the font stays as it is.
void InstallFontSubstitutes() {
  const QStringList cjk = {"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans SC",
                           "Source Han Sans SC", "Droid Sans Fallback", "AR PL UMing CN"};
  QFont::insertSubstitutions("微软雅黑", cjk);
  QFont::insertSubstitutions("宋体", cjk);
  const QStringList families = QFontDatabase::families();
  for (const QString& family : cjk) {
    if (families.contains(family)) {
      QFont font(family);
      font.setPixelSize(12);
      QApplication::setFont(font);
      break;
    }
  }
}

// ---------------------------------------------------------------- application

static std::string JoinArgs(int argc, char** argv) {
  // Joining with blanks loses the borders between arguments: one that contains a blank looks like
  // two to the functions that read the line.
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i) line += ' ';
    line += argv[i] ? argv[i] : "";
  }
  return line;
}

CYaltorApp::CYaltorApp(int argc, char** argv) : CYaltorApp(JoinArgs(argc, argv)) {}

CYaltorApp::CYaltorApp(const std::string& command_line) : command_line_(command_line) {
  firewall.reset(new CFirewallUtil());
  // The firewall helper, the wizard and the message boxes are members set to working defaults
  // here, so a caller can put others in their place before InitInstance uses them.
  run_wizard = [](CWizardSetUp& wizard) { return static_cast<int>(wizard.DoModal()); };
  if (const char* dir = getenv("YT_SCREENSHOT_DIR")) {
    // Screenshot run for the tests: saves the wizard, then completes it.
    const std::string shots = dir;
    run_wizard = [shots](CWizardSetUp& wizard) {
      // The timer fires inside the event loop of DoModal, while the wizard still exists. With the
      // wizard as its context, it is dropped if the wizard goes first.
      QTimer::singleShot(500, &wizard, [&wizard, shots]() {
        wizard.grab().save(ToQ(shots + "/wizard.png"));
        // Nothing has been typed yet, so this click gets the refusal for the second picture. The
        // text set afterwards has 10 letters and digits, which meets the minimum of 8.
        wizard.FinishButton().Click();
        wizard.grab().save(ToQ(shots + "/wizard_refused.png"));
        wizard.Edit().ShowCueText(FALSE);
        wizard.Edit().SetWindowText("yaltor2024");
        wizard.FinishButton().Click();
      });
      return static_cast<int>(wizard.DoModal());
    };
  }
  plain_message = [](const std::string& text, const std::string& caption) {
    QMessageBox::information(nullptr, ToQ(caption), ToQ(text));
  };
  skinned_message = [](const std::string& text, bool remind) {
    CYaMessageBox box(text, remind ? TRUE : FALSE, "", 0);
    box.DoModal();
    return box.IsRemindChecked() != FALSE;
  };
  skinned_question = [](const std::string& text) {
    CYaMessageBox box(text, "", 1);
    return box.DoModal() == CYaMessageBox::kYes;
  };
}

CYaltorApp::~CYaltorApp() {
  // The window was given the address of listener_, a member, so it is destroyed explicitly while
  // the members still exist.
  main_window_.reset();
  instance_server_.reset();
  // The global logger is cleared only if it is still this one; otherwise a logger set by someone
  // else would be lost. Left in place, the pointer would outlast logger_.
  if (logger_ && yt::GetLogger() == logger_.get()) yt::SetLogger(nullptr);
}

std::string CYaltorApp::GetAppId() const { return AppIdFromCommandLine(command_line_); }

bool CYaltorApp::IsAutoRunStart() const { return IsAutoRunCommandLine(command_line_); }

// Sets data_folder_ and mutex_name_, which TakeInstance and StartKernel depend on. It fails on an
// invalid id or when the data folder cannot be made; a missing log folder does not stop the start.
bool CYaltorApp::PrepareFolders() {
  std::string id = GetAppId();
  if (id.empty()) id = "Yaltor";
  if (!IsValidAppId(id)) {
    plain_message("无效的应用标识: " + id, LoadResString(318));
    return false;
  }
  data_folder_ = DataHome() + "/" + id;
  if (!MakeFolders(data_folder_)) return false;
  SetOwnDataFolder(data_folder_);
  // Passes the id as given on the command line, which may be empty, and not the default put in its
  // place above.
  SetAutoRunAppId(GetAppId());
  // Gives access to the owner alone, also when the folder was already there with wider rights.
  chmod(data_folder_.c_str(), 0700);
  const std::string log_folder = data_folder_ + "/Log";
  MakeFolders(log_folder);
  logger_.reset(new yt::WinLogger(log_folder));
  logger_->SetEcho(yt::LOG_ERROR, true);
  yt::SetLogger(logger_.get());
  // Both the id and the user are in the name, so copies with different ids can run side by side.
  // Id "B" and user "user1" give "B-AppMutex-user1".
  mutex_name_ = id + "-AppMutex-" + UserName();
  return true;
}

bool CYaltorApp::TakeInstance() {
  if (HasRestartArgument(command_line_)) {
    // The previous instance is ending; a lock that cannot be made does not
    // stop this start.
    WaitInstanceMutex(mutex_name_);
    return true;
  }
  if (CreateInstanceMutex(mutex_name_)) return true;
  // A lock that was refused and has an owner means a running instance. Without an owner the lock
  // failed for another reason, and the user is told that the start failed.
  if (InstanceOwner(mutex_name_) > 0) {
    // Ask the running instance to come forward, then leave.
    QLocalSocket socket;
    socket.connectToServer(ToQ(InstanceFolder() + "/" + mutex_name_ + ".sock"));
    // The waits are limited to 2 seconds each, so a running instance that hangs cannot hold this
    // process for good. This start ends whether or not the message got through.
    if (socket.waitForConnected(2000)) {
      socket.write("show\n");
      socket.waitForBytesWritten(2000);
      socket.disconnectFromServer();
    }
    return false;
  }
  skinned_message(LoadResString(324), false);
  return false;
}

void CYaltorApp::ListenForOtherStarts() {
  const QString path = ToQ(InstanceFolder() + "/" + mutex_name_ + ".sock");
  // This process holds the lock, so a socket left behind is stale.
  QLocalServer::removeServer(path);
  instance_server_.reset(new QLocalServer());
  // Admits connections from the same user only. It takes effect when the socket is made, so it has
  // to come before listen.
  instance_server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A failure here is only logged: the program runs on, but a second start cannot bring its window
  // forward.
  if (!instance_server_->listen(path)) {
    YT_LOGW("Cannot listen for other starts: %s",
            instance_server_->errorString().toUtf8().constData());
    return;
  }
  QObject::connect(instance_server_.get(), &QLocalServer::newConnection, [this]() {
    // One signal can stand for several waiting connections, so the loop takes them until none is
    // left.
    while (QLocalSocket* peer = instance_server_->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, [this, peer]() {
        const QByteArray line = peer->readLine(16);
        if (line.startsWith("show")) {
          if (main_window_ && !main_window_->IsEnded()) {
            CSystemTray::RestoreWindow(main_window_.get());
          } else if (QWidget* modal = QApplication::activeModalWidget()) {
            // Still asking for the pass phrase: bring that forward.
            modal->raise();
            modal->activateWindow();
          }
        }
        // One line per connection is enough. Closing it leads to the disconnected signal, which
        // deletes the peer.
        peer->disconnectFromServer();
      });
    }
  });
}

void CYaltorApp::OfferCrashReport() {
  CRegisterKey key;
  std::string last;
  key.QueryString("lastCrashReport", &last);
  const std::string newest = NewestCrashReport(CrashFolder(), last);
  if (newest.empty()) return;
  // Stored before the message opens, so the same report is not announced again even if the program
  // ends while the box is up.
  key.WriteString("lastCrashReport", newest);
  skinned_message("雅拓出了点小问题，错误报告已写入文件！\n" + CrashFolder() + "/" + newest +
                      "\n感谢您的支持！",
                  false);
}

bool CYaltorApp::InitInstance() {
  InstallCrashHandler(CrashFolder());
  if (!PrepareFolders()) return false;
  if (!TakeInstance()) return false;
  // From here on ExitInstance goes through StopKernel, even when a later step of the start fails.
  owns_instance_ = true;
  ListenForOtherStarts();

  CRegisterKey key;
  // Ticking the box in the message stores 0, and later starts then skip the firewall call
  // altogether, because the stored value is tested first.
  if (key.ReadDword("dwCheckFireWall", 1) == 1 &&
      EnsureFirewallRule(firewall.get(), GetModuleFilePath()) == 0) {
    if (skinned_message(LoadResString(379), true)) key.WriteDword("dwCheckFireWall", 0);
  }
  RecordVersion(GetVersionText());
  OfferCrashReport();

  // Runs before the window exists, and on a first run it stays here until the wizard is closed.
  // That is why the handler for other starts also looks for a modal window.
  if (!StartKernel()) return false;

  main_window_.reset(new CYaltorDlg(&listener_));
  main_window_->SetAutoUpdate(CAutoCheckUpdate().IsEnabled());
  // The maker's services are off until their addresses are set.
  std::string url;
  if (key.QueryString("UpdateServer", &url)) main_window_->SetUpdateBaseUrl(url);
  if (key.QueryString("HelpServer", &url)) main_window_->SetHelpUrl(url);
  if (key.QueryString("FeedbackServer", &url)) main_window_->SetFeedbackServer(url);
  std::string release_key;
  key.QueryString("UpdatePublicKey", &release_key);
  main_window_->SetReleaseKey(release_key);
  main_window_->SetUpdateClient(std::make_shared<CAutoUpdater>(release_key));
  // RequestExit only destroys the window and relies on this handler to end the event loop, so it
  // is set before the window is created.
  main_window_->on_destroyed = []() { QCoreApplication::exit(0); };
  main_window_->Create(CYaltorDlg::kTemplate);
  main_window_->Tray().AddIcon(LoadResString(318), QIcon(QPixmap::fromImage(QImage(":/skin/PNG/128"))),
                               165, false);
  main_window_->Tray().SetCommandTarget(main_window_.get());
  // An auto-run start shows only the tray icon; its menu opens the window.
  if (!IsAutoRunStart()) main_window_->show();
  if (getenv("YT_SCREENSHOT_DIR")) RunAutopilot();
  return true;
}

int CYaltorApp::ExitInstance() {
  // The window goes first so that none of its code runs against a kernel that has been shut down.
  main_window_.reset();
  // A start that handed over to the running instance has nothing to stop
  // and no log of its own to write to.
  if (owns_instance_) StopKernel();
  // A second call then does not shut the kernel down again.
  kernel_started_ = false;
  return 0;
}

void CYaltorApp::RequestExit() {
  // Only the first call acts, so a request that comes in while the window is being destroyed
  // changes nothing.
  if (exiting_) return;
  exiting_ = true;
  if (main_window_ && !main_window_->IsEnded()) {
    main_window_->DestroyMainWindow();
  } else {
    QCoreApplication::exit(0);
  }
}

void CYaltorApp::StopKernel() {
  yt::LogFunc(yt::LOG_INFO, kSource, __LINE__, "%s", "Begin Exit Kernel");
  // A kernel that never started (the first-run wizard was still open) is
  // not shut down.
  if (kernel_started_) {
    if (yt::IYaltorKernel* kernel = AppKernel()) kernel->Shutdown();
  }
  yt::LogFunc(yt::LOG_INFO, kSource, __LINE__, "%s", "Exit Kernel Success");
}

std::string CYaltorApp::GetDefaultBackupRoot() const {
  const char* home = getenv("HOME");
  // An unset HOME and an empty one both lead to /tmp/YaltorBackup.
  return std::string(home && *home ? home : "/tmp") + "/YaltorBackup";
}

void CYaltorApp::CheckBackupRoot() {
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  const std::string root = kernel->GetBackupRoot();
  // The default root is only named: the kernel makes the folder when
  // another device first backs up to this one, not at a start that never
  // asked for it.
  const std::string def = GetDefaultBackupRoot();
  if (root.empty()) {
    kernel->SetBackupRoot(def.c_str());
    return;
  }
  // The comparison with the default comes first, so that the default folder is not made here.
  // Another root is kept if it exists or can be made; failing that, it is replaced by the default.
  if (root == def || IsDirectory(root) || MakeFolders(root)) return;
  yt::LogFunc(yt::LOG_ERROR, kSource, __LINE__, "Failed to init backup root: %s", root.c_str());
  kernel->SetBackupRoot(def.c_str());
}

// Repeats one step until it returns something other than a full disk or the user answers no. A
// caller that gets ERR_DATA_DISK_FULL back therefore knows the user has already been told and
// chose to leave.
int CYaltorApp::WhileDataDiskFull(const std::function<int()>& step) {
  for (;;) {
    const int r = step();
    if (r != yt::ERR_DATA_DISK_FULL) return r;
    yt::LogFunc(yt::LOG_ERROR, kSource, __LINE__, "The disk of the data folder %s is full",
                data_folder_.c_str());
    const std::string text = "雅拓数据文件夹所在的磁盘已满，雅拓无法启动：\n" + data_folder_ +
                             "\n请在该磁盘上腾出空间后点“是”重新启动，点“否”退出。";
    if (!skinned_question(text)) return r;
  }
}

// Returns 1 once the kernel runs and 0 when the program should end. In the failing cases after
// Startup the user has already seen a message or closed the wizard, so InitInstance adds none.
int CYaltorApp::StartKernel() {
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return 0;
  // The LAN search port is one for the whole computer: another user's
  // running copy holds it as well as any other program.
  const std::string busy = LoadResString(337) +
                           "\n同一台电脑上只能有一个用户运行雅拓：另一个用户的雅拓正在运行时，"
                           "请先在那个用户下退出它。";
  // Used for the first try and again after Initialize, so both start the kernel with the same
  // arguments.
  auto startup = [&]() { return kernel->Startup(data_folder_.c_str(), -1, &listener_, nullptr); };
  int r = WhileDataDiskFull(startup);
  if (r == yt::ERR_DATA_DISK_FULL) return 0;
  if (r == yt::ERR_ADDRESS_IN_USE) {
    skinned_message(busy, false);
    return 0;
  }
  if (r == 0) {
    kernel_started_ = true;
    // Needed only for an existing store; a first run hands the default root to Initialize.
    CheckBackupRoot();
    ResetUpdateTip();
    return 1;
  }
  if (r != yt::ERR_READ_CONFIG) {
    // Only a store without an account is a first run. Anything else must
    // not lead to the wizard, whose Initialize would empty the store.
    yt::LogFunc(yt::LOG_ERROR, kSource, __LINE__, "Startup fail : %s", yt::ErrorString(r));
    skinned_message(LoadResString(324) + "\n" + yt::ErrorString(r), false);
    return 0;
  }
  CWizardSetUp wizard;
  // Leaving the wizard any other way ends the start before anything is initialized.
  if (run_wizard(wizard) != IDOK) return 0;
  const std::string passphrase = wizard.Passphrase();
  // The backup root is only named: the kernel makes it when another device
  // first backs up to this one, not at a start that never asked for it.
  const std::string backup_root = GetDefaultBackupRoot();
  // The pass phrase the user gave is kept while room is made.
  r = WhileDataDiskFull([&]() {
    return kernel->Initialize(data_folder_.c_str(), passphrase.c_str(), kAccountPassword,
                              backup_root.c_str());
  });
  // The two steps have retry loops of their own, so a disk that fills up during Startup does not
  // make Initialize run again. If Initialize failed, its error goes on to the checks below.
  if (r == 0) r = WhileDataDiskFull(startup);
  if (r == yt::ERR_DATA_DISK_FULL) return 0;
  if (r == yt::ERR_ADDRESS_IN_USE) {
    skinned_message(busy, false);
    return 0;
  }
  if (r != 0) {
    yt::LogFunc(yt::LOG_ERROR, kSource, __LINE__, "Initialize fail : %s", yt::ErrorString(r));
    skinned_message(LoadResString(324) + "\n" + yt::ErrorString(r), false);
    return 0;
  }
  kernel_started_ = true;
  return 1;
}

// Call it only while YT_SCREENSHOT_DIR is set, as InitInstance does: a std::string cannot be built
// from the null that getenv returns otherwise.
void CYaltorApp::RunAutopilot() {
  // Screenshot run for the tests: saves the main window, then ends.
  const std::string dir = getenv("YT_SCREENSHOT_DIR");
  // The delay lets the event loop start and paint the window. The exit is requested even if the
  // window is already gone, so the run still comes to an end.
  QTimer::singleShot(500, [this, dir]() {
    if (main_window_) {
      main_window_->grab().save(ToQ(dir + "/main_window.png"));
    }
    RequestExit();
  });
}
