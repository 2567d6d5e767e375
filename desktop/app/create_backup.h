// The two-step wizard that makes a backup: the local folder first, then the
// device of this account that keeps the copy.
#ifndef YT_DESKTOP_APP_CREATE_BACKUP_H_
#define YT_DESKTOP_APP_CREATE_BACKUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "desktop/skin/ya_edit.h"
#include "desktop/skin/ya_list_icon.h"

// One selectable row of the device list, stored at the same index as that row.
struct BackupDeviceItem {
  int32_t device_id;
  // 1 when the device already holds a copy of this backup; such a row cannot be finished with.
  int32_t is_target;
  // Shown as the default path when the row is clicked; it is not sent back to the kernel.
  std::string backup_root;
};

// After it closes with IDOK, the accessors give the ids, paths and device text of the new backup.
// The target values are filled in only by a successful OnFinish.
class CCreateBackup : public CYaDialog {
 public:
  enum { kTemplate = 137 };
  enum : UINT {
    IDC_FOLDER = 1110, IDC_BROWSE = 1012, IDC_NEXT = 1000, IDC_BACK = 1001, IDC_FINISH = 1109,
    IDC_DEVICES = 1025, IDC_CUSTOM = 1115, IDC_DEFAULT = 1117, IDC_TARGET = 1112,
  };

  explicit CCreateBackup(CWnd* parent = nullptr);
  ~CCreateBackup() override;
  static void RegisterTemplate();
  BOOL OnInitDialog() override;
  void OnCancel() override;

  void OnBrowse();
  void OnFolderTyped();
  void OnNext();
  void OnBack();
  void OnFinish();
  void OnDeviceClick(int item);
  void OnCustomPath();
  void OnDefaultPath();

  int Step() const { return step_; }
  int32_t BackupId() const { return backup_id_; }
  bool ExistingBackup() const { return existing_; }
  int32_t SourceTreeId() const { return source_tree_id_; }
  int32_t TargetTreeId() const { return target_tree_id_; }
  const std::string& FolderPath() const { return folder_path_; }
  const std::string& FolderName() const { return folder_name_; }
  const std::string& TargetPath() const { return target_path_; }
  const std::string& TargetDeviceText() const { return target_device_text_; }
  const std::vector<BackupDeviceItem>& Items() const { return items_; }

  CYaEdit& FolderEdit() { return folder_edit_; }
  CYaEdit& TargetEdit() { return target_edit_; }
  CYaListIcon& Devices() { return devices_; }
  CYaButton& NextButton() { return next_; }
  CYaButton& BackButton() { return back_; }
  CYaButton& FinishButton() { return finish_; }
  CYaButton& CustomButton() { return custom_; }
  CYaButton& DefaultButton() { return default_; }
  CYaLabel& FolderLabel() { return folder_label_; }
  CYaLabel& DeviceLabel() { return device_label_; }
  CYaButton& CloseButton() { return close_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ShowPathControls(bool show);
  void SetDeviceLabel(const std::string& text, const CRect& where);
  void DropCreatedBackup();

  // 1 while the folder is chosen, 2 while the device is.
  int step_ = 1;
  // -1 until OnNext has a backup from the kernel, and again after DropCreatedBackup has destroyed
  // it.
  int32_t backup_id_ = -1;
  // Set when the kernel reports that the folder already has a backup; DropCreatedBackup then
  // leaves it alone.
  bool existing_ = false;
  int32_t source_tree_id_ = -1;
  int32_t target_tree_id_ = -1;
  std::string folder_path_;
  std::string folder_name_;
  std::string target_path_;
  // "本机" for a local target, otherwise the device's name.
  std::string target_device_text_;
  // 1 for the device's default path, 0 for one typed by the user.
  int path_mode_ = 1;
  // Last row clicked, or -1; compared with the next click to notice a change of device.
  int clicked_item_ = -1;
  std::vector<BackupDeviceItem> items_;
  CRect list_rect_;
  // Centred for the short prompts: 118 and 282 lie equally far from the middle of the 400 wide
  // dialog.
  CRect label_rect_{118, 250, 282, 265};

  CYaEdit folder_edit_;
  CYaEdit target_edit_;
  CYaButton browse_, next_, back_, finish_, custom_, default_, close_;
  CYaListIcon devices_;
  CYaLabel folder_label_, device_label_, path_label_;
  CSkinImage title_bar_, title_icon_, badge1_, badge2_, folder_picture_, no_device_;
};

#endif  // YT_DESKTOP_APP_CREATE_BACKUP_H_
