// Shows one (backup, target) pair and changes where the target folder lies
// (when it is on this device) and how the backup runs (when the source is).
#ifndef YT_DESKTOP_APP_BACKUP_SET_H_
#define YT_DESKTOP_APP_BACKUP_SET_H_

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/app/main_window.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "desktop/skin/ya_edit.h"

class CBackupSet : public CYaDialog {
 public:
  enum { kTemplate = 136 };
  enum : UINT {
    IDC_OK = 1001, IDC_CANCEL = 1005, IDC_MOVE = 1120, IDC_MODE = 1107, IDC_HOUR = 1108,
    IDC_MINUTE = 1114,
  };

  explicit CBackupSet(CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  // Filled by the caller before the dialog runs.
  std::string target_path;
  std::string target_device;
  std::string source_path;
  std::string source_device;
  std::string last_backup;
  std::string title;
  int32_t mode_editable = 1;
  int32_t folder_movable = 0;
  int32_t move_source_here = 1;
  int32_t move_target_here = 1;
  int32_t local_tree_id = -1;
  int32_t remote_tree_id = -1;
  int32_t mode = 0;
  int32_t time_of_day = -1;

  // Moves the old folder's contents into the new one; tests replace it.
  static std::function<void(const std::string& from, const std::string& to)>& MoveContents();
  // Why the backup's files cannot all be moved from one folder into the
  // other by renaming (another file system, a name the new folder already
  // holds, an old folder that cannot be listed); empty when they can, or
  // when the old folder is gone and nothing is to be moved. Checked before
  // the new folder is stored, so a refusal changes nothing.
  static std::string MoveRefusal(const std::string& from, const std::string& to);

  void OnMoveFolder();
  void OnOk();
  void OnModeChanged();

  CYaComboBox& ModeBox() { return mode_box_; }
  CYaComboBox& HourBox() { return hour_box_; }
  CYaComboBox& MinuteBox() { return minute_box_; }
  CYaButton& MoveButton() { return move_; }
  CYaButton& OkButton() { return ok_; }
  CYaButton& CloseButton() { return close_; }
  CYaLabel& ModeLabel() { return mode_text_; }
  CYaLabel& TargetPathLabel() { return target_path_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;

 private:
  CYaButton close_;
  CYaButton ok_;
  CYaButton cancel_;
  CYaButton move_;
  CYaComboBox mode_box_;
  CYaComboBox hour_box_;
  CYaComboBox minute_box_;
  CYaLabel source_title_, source_path_, source_device_;
  CYaLabel target_title_, target_path_, target_device_;
  CYaLabel mode_title_, hour_text_, minute_text_, mode_text_, last_backup_;
  CSkinImage title_bar_;
  CSkinImage title_icon_;
};

#endif  // YT_DESKTOP_APP_BACKUP_SET_H_
