// The program's one top-level window: a borderless 800 by 600 skinned window
// with its own caption buttons, a tab strip over the sync and backup pages,
// a footer, and the tray icon. It decides what the close button does, runs
// the update worker and receives the private window messages.
#ifndef YT_DESKTOP_APP_MAIN_WINDOW_H_
#define YT_DESKTOP_APP_MAIN_WINDOW_H_

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <QPointer>

#include "desktop/app/system_tray.h"
#include "desktop/app/backup_page.h"
#include "desktop/app/sync_page.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "kernel/values/records.h"
#include "desktop/skin/ya_tab.h"

class CEventListener;

// A static text drawn transparently over its dialog's skin in a colour.
class CYaLabel : public CStatic, public YaDialogBase {
 public:
  void SetColor(COLORREF color) { color_ = color; Invalidate(); }
  COLORREF GetColor() const { return color_; }
  void SetWindowText(const std::string& text) override;

 protected:
  void OnPaint() override;

 private:
  COLORREF color_ = 0x000000;
};

// A skinned button whose text colours the owner chooses (white on the blue
// push buttons, blue for a link-like text).
class CYaTextButton : public CYaButton {
 public:
  void SetTextColors(COLORREF normal, COLORREF hot) {
    dark_text_color_ = normal;
    hot_text_color_ = hot;
  }
};

// Asks whether the close button hides the window or ends the program.
class CYaCloseBox : public CYaDialog {
 public:
  enum { kTemplate = 135, kOk = 1087, kCancel = 1001, kHide = 1088, kExit = 1089, kRemind = 1090 };
  // preselected: 0 hide, 1 end.
  explicit CYaCloseBox(int preselected, CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  static void RegisterTemplate();

  CYaButton& HideRadio() { return hide_; }
  CYaButton& ExitRadio() { return exit_; }
  CYaButton& RemindBox() { return remind_; }
  CYaTextButton& OkButton() { return ok_; }
  CYaTextButton& CancelButton() { return cancel_; }
  int Selected() const { return selected_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  void OnLButtonDown(UINT flags, CPoint point) override;

 private:
  void Select(int option);

  CSkinImage header_;
  CSkinImage icon_;
  CSkinImage question_;
  CYaButton close_;
  CYaTextButton ok_;
  CYaTextButton cancel_;
  CYaButton hide_;
  CYaButton exit_;
  CYaButton remind_;
  CYaLabel question_text_;
  int selected_ = -1;
};

// What the update worker asks the update service.
class IUpdateClient {
 public:
  virtual ~IUpdateClient() {}
  // 0 a newer version exists (its text in version), 7 up to date, else a
  // failure code.
  virtual int CheckUpdate(const std::string& base_url, std::string* version) = 0;
  // 0 when the package was saved (its path in path).
  virtual int DownloadUpdate(const std::string& base_url, std::string* path) = 0;
  // Ends a running request soon (the program is closing).
  virtual void Abort() {}
};

// The update worker's modes.
enum UpdateMode { kUserCheck = 0, kAutoCheck = 1, kUpdate = 2 };
// The wParam a worker run posts for a result code, or -1 when it posts
// nothing: a user check gives 0 newer, 1 up to date, 2 failed; an automatic
// check tells only about a newer version; a download gives 0 or 1.
int UpdateWorkerPost(int mode, int code);

// What the main window opens; tests put recorders in place of the dialogs.
struct MainWindowActions {
  std::function<void(CWnd* owner)> settings;
  std::function<void(CWnd* owner)> feedback;
  // state 1 check result, 2 download result; 0 a fresh dialog.
  std::function<void(CWnd* owner, int state, int result)> update_dialog;
  std::function<int(int preselected, CWnd* owner)> close_box;  // 1001, 1087 or other
  std::function<void(const std::string& text, CWnd* owner)> message;
  std::function<void(const std::string& url)> open_url;
  // Asks the user a yes-or-no question about letting a device in (or
  // forgetting or replacing one): true only for a yes the user clicked;
  // Enter and Escape say no.
  std::function<bool(const std::string& text, CWnd* owner)> ask;
  // Asks whether to give something up: true only for a yes the user
  // clicked; Enter and Escape keep it.
  std::function<bool(const std::string& text, CWnd* owner)> ask_to_give_up;
};

// The question put to the user about a device that presented the account
// key for the first time (name, kind and address as the kernel lists them).
std::string WaitingDeviceQuestion(const yt::WaitingDeviceInfo& device);
std::string ForgetDeviceQuestion(const yt::WaitingDeviceInfo& device);
// Whether a new device taken by the user replaces the known one it may be
// (the backups to the known one move to it), and, when that failed, whether
// to try again.
std::string ReplaceDeviceQuestion(const yt::WaitingDeviceInfo& device);
std::string ReplaceFailedQuestion(const yt::WaitingDeviceInfo& device, yt::err_t error);
// The question put to the user about the share invitations that wait: each
// (sync name, inviting device, address), how to take one up, and whether to
// refuse them all.
std::string InvitationsQuestion(const std::vector<yt::InvitationInfo>& invitations);

class CYaltorDlg : public CYaDialog {
 public:
  enum { kTemplate = 179 };
  enum : UINT {
    IDC_SETTINGS = 1000, IDC_FEEDBACK = 1005, IDC_INDICATOR = 1012, IDC_TABS = 1013,
    IDC_MINIMIZE = 1025, IDC_CLOSE = 1027,
  };

  CYaltorDlg(CEventListener* listener, CWnd* parent = nullptr);
  ~CYaltorDlg() override;
  static void RegisterTemplate();

  void SetAutoUpdate(bool on) { auto_update_ = on; }
  void SetUpdateClient(std::shared_ptr<IUpdateClient> client) { update_client_ = std::move(client); }
  void SetUpdateBaseUrl(const std::string& url) { update_base_url_ = url; }
  void SetHelpUrl(const std::string& url) { help_url_ = url; }
  void SetFeedbackServer(const std::string& url) { feedback_server_ = url; }
  void SetReleaseKey(const std::string& key) { release_key_ = key; }
  const std::string& FeedbackServer() const { return feedback_server_; }
  const std::string& ReleaseKey() const { return release_key_; }
  MainWindowActions& Actions() { return actions_; }

  BOOL OnInitDialog() override;
  void OnCancel() override;
  // Ends the program: stops the worker, removes the tray icon, destroys the
  // window; the application then leaves its loop.
  BOOL DestroyMainWindow();
  bool IsEnded() const { return ended_; }

  CSystemTray& Tray() { return tray_; }
  CYaTabCtrl& Tabs() { return tabs_; }
  CPage0& SyncPage() { return sync_page_; }
  CPage1& BackupPage() { return backup_page_; }
  CYaButton& CloseButton() { return close_; }
  CYaButton& MinimizeButton() { return minimize_; }
  CYaButton& SettingsButton() { return settings_; }
  CYaTextButton& FeedbackButton() { return feedback_; }
  bool BalloonTips() const { return balloon_tips_; }
  const std::string& VersionText() const { return version_text_; }
  bool IsWorkerRunning() const { return worker_running_; }
  int UpdateModeValue() const { return update_mode_; }
  // Waits for a running update worker to end.
  void JoinWorker();

  // Called when the application is asked to end (tray exit, signals).
  std::function<void()> on_destroyed;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  void OnSize(UINT type, int cx, int cy) override;
  void OnLButtonDown(UINT flags, CPoint point) override;
  void closeEvent(QCloseEvent* event) override;
  // Escape never hides the main window.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void PlaceCaptionButtons(int cx);
  void OnCloseButton();
  void OnTabChange();
  void StartWorker(int mode);
  void OnUpdateRequest(int mode, CWnd* asker);
  void OnWorkerDone(UINT msg, int result);
  void ShowFilesUpdatedBalloon(int count);

 public:
  // Puts each device that waits for the user's yes, and was not asked about
  // yet, to the user once, however many addresses it is listed at: yes
  // takes it into the account (at the address first listed), no refuses it
  // at all of them. Then, when share invitations came that the user was not
  // shown yet, shows every one that waits and offers to refuse them all.
  // Run every few seconds while the window lives.
  void AskAboutWaitingDevices();
  enum { kWaitingDevicesTimer = 7, kWaitingDevicesMs = 3000 };

 protected:
  void OnTimer(UINT_PTR id) override;

 private:
  void AskAboutInvitations();
  std::set<std::string> asked_devices_;  // by uuid and kind, of those still listed
  std::set<std::string> shown_invitations_;  // by sync uuid
  bool asking_ = false;

  CEventListener* listener_;
  CSkinImage header_;
  CSkinImage logo_;
  CYaButton close_;
  CYaButton minimize_;
  CYaButton settings_;
  CYaButton indicator_;
  CYaTextButton feedback_;
  CYaTabCtrl tabs_;
  CSystemTray tray_;
  CPage0 sync_page_;
  CPage1 backup_page_;
  bool initialised_ = false;
  bool ended_ = false;
  std::string version_text_;
  bool auto_update_ = true;
  bool balloon_tips_ = true;

  std::thread worker_;
  std::atomic<bool> worker_running_{false};
  int update_mode_ = kUserCheck;
  QPointer<CWnd> update_dialog_;
  std::string offered_version_;
  std::string package_path_;
  std::shared_ptr<IUpdateClient> update_client_;
  std::string update_base_url_;
  std::string help_url_;
  std::string feedback_server_;
  std::string release_key_;
  MainWindowActions actions_;
};

#endif  // YT_DESKTOP_APP_MAIN_WINDOW_H_
