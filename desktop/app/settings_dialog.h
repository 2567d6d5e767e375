// The settings window: a left column of three rows over three pages
// (General, Network, Advanced). A page shows the current values, keeps the
// value as last loaded or applied for each, and OK or Apply write only what
// differs from it.
#ifndef YT_DESKTOP_APP_SETTINGS_DIALOG_H_
#define YT_DESKTOP_APP_SETTINGS_DIALOG_H_

#include <functional>
#include <string>

#include "desktop/app/main_window.h"
#include "desktop/skin/ya_edit.h"

class CDialogSet;

// How the pages ask the user and open the other dialogs; tests record.
struct SettingsActions {
  std::function<void(const std::string& text, CWnd* owner)> message;
  std::function<void(CWnd* owner)> update_dialog;
  std::function<void(CWnd* owner)> feedback;
  // A true return comes with the chosen path in *folder. The Advanced page then counts as changed,
  // but the path reaches SetBackupRoot only on Apply.
  std::function<bool(CWnd* owner, std::string* folder)> pick_folder;
};

class CSetPage0 : public CYaDialog {
 public:
  enum { kTemplate = 107, IDC_ACCOUNT = 1075, IDC_SHOW_CHARS = 1076, IDC_DEVICE = 1077,
         IDC_AUTOSTART = 1079, IDC_BALLOON = 1018, IDC_FIXED = 1092, IDC_HIDE = 1088,
         IDC_EXIT = 1089, IDC_HINT = 1051, IDC_WARNING = 1059, IDC_CONFIRM_DEVICES = 1093 };
  CSetPage0(CDialogSet* frame, CWnd* main_window);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;
  // Returns false when the pass phrase or the device name is refused, after telling the user
  // through SettingsActions::message. ApplyAll stops there, so a changed port or folder stays
  // unwritten.
  bool Apply();
  bool Changed() const;

  // Two bits: 2 means ask each time, 1 means exit rather than hide. So 2 asks with hiding
  // preselected, 3 asks with exit preselected, 0 hides and 1 exits. Ticking Fixed takes away the
  // 2, so 3 becomes 1.
  int ExitMode() const { return exit_mode_; }
  CYaEdit& AccountEdit() { return account_edit_; }
  CYaEdit& DeviceEdit() { return device_edit_; }
  CYaButton& ShowChars() { return show_chars_; }
  CYaButton& AutoStart() { return autostart_; }
  CYaButton& Balloon() { return balloon_; }
  CYaButton& Fixed() { return fixed_; }
  // Disabled until Fixed is ticked; while the user is to be asked each time there is no fixed
  // choice to make here.
  CYaButton& HideRadio() { return hide_; }
  CYaButton& ExitRadio() { return exit_; }
  // Whether a new device of the account waits for the user's yes.
  CYaButton& ConfirmDevices() { return confirm_; }
  CYaLabel& Hint() { return hint_; }
  bool HintIsError() const { return hint_error_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;

 private:
  void ReadValues();
  void ShowValues();
  bool CheckPassphrase();
  void UpdateRadios();

  CDialogSet* frame_;
  CWnd* main_window_;
  CYaEdit account_edit_;
  CYaEdit device_edit_;
  CYaButton show_chars_;
  CYaButton autostart_;
  CYaButton balloon_;
  CYaButton fixed_;
  CYaButton hide_;
  CYaButton exit_;
  CYaButton confirm_;
  CYaLabel hint_;
  CYaLabel warning_;
  CYaLabel account_label_;
  CYaLabel device_label_;
  // Each pair is a current value and its baseline. The baseline has to follow a successful write,
  // or the next Apply would send the same value again.
  std::string account_, account_base_;
  std::string device_, device_base_;
  bool autostart_on_ = false, autostart_base_ = false;
  bool balloon_on_ = true, balloon_base_ = true;
  bool confirm_on_ = true, confirm_base_ = true;
  // 2 is also what a missing dwExit reads as, so a fresh profile starts without a pending change.
  int exit_mode_ = 2, exit_base_ = 2;
  bool hint_error_ = false;
  wchar_t password_char_ = L'*';
};

class CSetPage1 : public CYaDialog {
 public:
  // IDC_DISCOVER_ERR shares 1059 with CSetPage0::IDC_WARNING, so an id identifies a control only
  // together with its own dialog.
  enum { kTemplate = 108, IDC_DISCOVER = 1011, IDC_ROUTE = 1012, IDC_DATA = 1013,
         IDC_DISCOVER_ERR = 1059, IDC_ROUTE_ERR = 1058, IDC_DATA_ERR = 1060 };
  // These values index edits_, labels_, ports_ and bases_; a change of order here must be made in
  // those arrays too.
  enum Port { kDiscover = 0, kRoute = 1, kData = 2 };
  explicit CSetPage1(CDialogSet* frame);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;
  bool Apply();
  bool Changed() const;
  // Checks one port against the range and the other two; shows its label.
  bool CheckPort(int which);

  // No range check here or in Edit and ErrorLabel: which must be 0, 1 or 2, or the access runs
  // past the array.
  int Value(int which) const { return ports_[which]; }
  CYaEdit& Edit(int which) { return *edits_[which]; }
  CYaLabel& ErrorLabel(int which) { return *labels_[which]; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;

 private:
  void OnPortChange(int which);
  void ShowPorts();

  CDialogSet* frame_;
  CYaEdit discover_, route_, data_;
  CYaLabel discover_err_, route_err_, data_err_;
  CYaLabel names_[3];
  // Holds addresses of this object's own members, in Port order, so that code can treat the three
  // ports alike by index. A memberwise copy of the page would still point at the edits of the
  // source.
  CYaEdit* edits_[3] = {&discover_, &route_, &data_};
  CYaLabel* labels_[3] = {&discover_err_, &route_err_, &data_err_};
  int ports_[3] = {0, 0, 0};
  int bases_[3] = {0, 0, 0};
  bool showing_ = false;
};

class CSetPage2 : public CYaDialog {
 public:
  enum { kTemplate = 109, IDC_AUTO_UPDATE = 1001, IDC_FOLDER = 1014, IDC_UPDATE_NOW = 1023,
         IDC_FEEDBACK = 1002, IDC_CHANGE = 1000 };
  explicit CSetPage2(CDialogSet* frame);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;
  bool Apply();
  bool Changed() const;

  CYaButton& AutoUpdate() { return auto_update_; }
  CYaEdit& FolderEdit() { return folder_edit_; }
  CYaTextButton& UpdateNow() { return update_now_; }
  CYaTextButton& FeedbackButton() { return feedback_; }
  CYaTextButton& ChangeButton() { return change_; }
  const std::string& Folder() const { return folder_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;

 private:
  CDialogSet* frame_;
  CYaButton auto_update_;
  CYaEdit folder_edit_;
  CYaTextButton update_now_;
  CYaTextButton feedback_;
  CYaTextButton change_;
  CYaLabel folder_label_;
  bool auto_update_on_ = false, auto_update_base_ = false;
  // Change sets the first and leaves the second, which is what enables Apply in the frame.
  std::string folder_, folder_base_;
};

class CDialogSet : public CYaDialog {
 public:
  // IDC_OK has the same number as CSetPage2::IDC_AUTO_UPDATE; each OnCommand must see its own
  // dialog's controls only.
  enum { kTemplate = 106, IDC_OK = 1001, IDC_APPLY = 1007 };
  // main_window is the window told about a changed balloon setting. It is separate from parent,
  // which may stay null, and is kept as a plain pointer, so it has to outlive the dialog.
  explicit CDialogSet(CWnd* main_window, CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  // Enables Apply when any page value differs from its baseline.
  void UpdateApplyButton();
  // The three pages' Apply in order, each only after the one before
  // succeeded.
  bool ApplyAll();
  // Rows count from 0 in page order: 0 General, 1 Network, 2 Advanced.
  void SelectRow(int row);
  int SelectedRow() const { return selected_; }

  SettingsActions& Actions() { return actions_; }
  CSetPage0& General() { return page0_; }
  CSetPage1& Network() { return page1_; }
  CSetPage2& Advanced() { return page2_; }
  CYaTextButton& OkButton() { return ok_; }
  CYaTextButton& CancelButton() { return cancel_; }
  CYaTextButton& ApplyButton() { return apply_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnSize(UINT type, int cx, int cy) override;

 private:
  CWnd* main_window_;
  CSkinImage caption_;
  CSkinImage icon_;
  CYaButton close_;
  CYaTextButton cancel_;
  CYaTextButton ok_;
  CYaTextButton apply_;
  // Members are built in declaration order, so the pages exist before actions_, set_up_ and
  // selected_ are initialised. A page constructor may keep its frame pointer but must not use
  // those three through it.
  CSetPage0 page0_;
  CSetPage1 page1_;
  CSetPage2 page2_;
  SettingsActions actions_;
  bool set_up_ = false;
  int selected_ = 0;
};

#endif  // YT_DESKTOP_APP_SETTINGS_DIALOG_H_
