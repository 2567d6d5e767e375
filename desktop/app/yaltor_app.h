// The application object of yaltord: prepares the process (data folder, log,
// one instance per user and application id), starts the kernel (with the
// first-run wizard), creates the main window and the tray icon, and stops
// the kernel after the window has gone.
#ifndef YT_DESKTOP_APP_YALTOR_APP_H_
#define YT_DESKTOP_APP_YALTOR_APP_H_

#include <functional>
#include <memory>
#include <string>

#include "desktop/app/event_listener.h"
#include "desktop/app/firewall.h"
#include "desktop/app/main_window.h"
#include "desktop/app/win_logger.h"

class QLocalServer;
class CWizardSetUp;

// The command line as one text (arguments joined by blanks).
std::string AppIdFromCommandLine(const std::string& line);
bool IsAutoRunCommandLine(const std::string& line);
bool HasRestartArgument(const std::string& line);
// Letters, digits, '.', '_' and '-' only, not empty, and never "..".
bool IsValidAppId(const std::string& id);

// The program's own texts (string table ids).
void RegisterAppStrings();
// Maps the skin's font faces onto CJK fonts this system has.
void InstallFontSubstitutes();

class CYaltorApp {
 public:
  CYaltorApp(int argc, char** argv);
  explicit CYaltorApp(const std::string& command_line);
  ~CYaltorApp();

  bool InitInstance();
  int ExitInstance();

  std::string GetAppId() const;
  bool IsAutoRunStart() const;
  // 0 ends the process, 1 goes on.
  int StartKernel();
  void StopKernel();
  std::string GetDefaultBackupRoot() const;
  void CheckBackupRoot();

  const std::string& DataFolder() const { return data_folder_; }
  const std::string& MutexName() const { return mutex_name_; }
  CYaltorDlg* MainWindow() const { return main_window_.get(); }
  CEventListener& Listener() { return listener_; }
  // Ends the program in order, as the tray's exit does.
  void RequestExit();

  // What start-up shows; tests put scripted answers in place.
  std::function<int(CWizardSetUp& wizard)> run_wizard;
  std::function<void(const std::string& text, const std::string& caption)> plain_message;
  // Returns whether "不再提醒" was ticked.
  std::function<bool(const std::string& text, bool remind)> skinned_message;
  // A yes/no question; true for yes.
  std::function<bool(const std::string& text)> skinned_question;
  std::unique_ptr<IFirewallUtil> firewall;

 private:
  bool PrepareFolders();
  // Runs a start-up step of the kernel (its Startup or Initialize) again
  // while it fails for a full data disk and the user, told so, has made
  // room; its last result.
  int WhileDataDiskFull(const std::function<int()>& step);
  bool TakeInstance();
  void ListenForOtherStarts();
  void OfferCrashReport();
  void RunAutopilot();

  std::string command_line_;
  std::string data_folder_;
  std::string mutex_name_;
  std::unique_ptr<yt::WinLogger> logger_;
  CEventListener listener_;
  std::unique_ptr<CYaltorDlg> main_window_;
  std::unique_ptr<QLocalServer> instance_server_;
  bool kernel_started_ = false;
  // This start holds the instance lock (it did not hand over to another).
  bool owns_instance_ = false;
  bool exiting_ = false;
};

#endif  // YT_DESKTOP_APP_YALTOR_APP_H_
