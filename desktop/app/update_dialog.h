// The "检查更新" window: shows an update check, downloads a new version
// through the main window's update worker and starts its installation by
// YaltorUpdate. It does no network work itself.
#ifndef YT_DESKTOP_APP_UPDATE_DIALOG_H_
#define YT_DESKTOP_APP_UPDATE_DIALOG_H_

#include <functional>
#include <string>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/skin/ya_button.h"

// A still picture drawn over its dialog's skin.
class CYaPicture : public CStatic, public YaDialogBase {
 public:
  BOOL Load(UINT id, const char* type) { return image_.LoadFromResource(nullptr, id, type); }

 protected:
  void OnPaint() override;

 private:
  CSkinImage image_;
};

// "1.9.0.0" -> "1.9.0"; a text without a dot stays as it is.
std::string CutLastVersionPart(const std::string& version);
// The updater's argument list: the updater beside this program, the
// package and the version, each one item.
std::vector<std::string> UpdaterArguments(const std::string& program_path,
                                          const std::string& package, const std::string& version);
// Starts a program detached from this process (it outlives it). false when
// it could not be started.
bool StartDetached(const std::vector<std::string>& argv);

class CCheckUpDate : public CYaDialog {
 public:
  enum {
    kTemplate = 123, IDC_UPGRADE = 1023, IDC_INSTALL = 1049, IDC_HEADLINE = 1051,
    IDC_CURRENT = 1052, IDC_NEWEST = 1053, IDC_STATUS = 1078, IDC_PICTURE = 1082,
  };
  enum Mode { kChecking = 0, kCheckResult = 1, kDownloadResult = 2 };

  // main_window receives the check and download requests. In mode 1 result
  // is a check result, in mode 2 a download result.
  CCheckUpDate(CWnd* main_window, int mode, int result = 0, const std::string& version = "",
               const std::string& package = "", CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  // The release key the package is checked against before it is started.
  void SetReleaseKey(const std::string& key) { release_key_ = key; }
  // Starts the updater; tests put a recorder in place.
  std::function<bool(const std::vector<std::string>& argv)> start_updater;

  int GetMode() const { return mode_; }
  const std::string& OfferedVersion() const { return offered_version_; }
  const std::string& OwnVersion() const { return own_version_; }
  CYaLabel& StatusText() { return status_; }
  CYaLabel& Headline() { return headline_; }
  CYaLabel& CurrentText() { return current_; }
  CYaLabel& NewestText() { return newest_; }
  CYaPicture& Picture() { return picture_; }
  CYaTextButton& CancelButton() { return cancel_; }
  CYaTextButton& UpgradeButton() { return upgrade_; }
  CYaTextButton& InstallButton() { return install_; }
  CSkinImage& Spinner() { return spinner_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  void OnLButtonDown(UINT flags, CPoint point) override;

 private:
  void StartCheck();
  void ShowCheckResult(int result);
  void ShowDownloadResult(int result);
  void OnUpgrade();
  void OnInstall();
  void ShowStatus(const std::string& text);
  void CenterPicture();

  CWnd* main_window_;
  CSkinImage caption_;
  CSkinImage icon_;
  CSkinImage spinner_;
  CSkinImage logo_;
  CYaButton close_;
  CYaTextButton cancel_;
  CYaTextButton upgrade_;
  CYaTextButton install_;
  CYaLabel headline_;
  CYaLabel current_;
  CYaLabel newest_;
  CYaLabel status_;
  CYaPicture picture_;
  std::string offered_version_;
  std::string own_version_;
  std::string package_path_;
  std::string release_key_;
  int result_;
  int mode_;
};

#endif  // YT_DESKTOP_APP_UPDATE_DIALOG_H_
