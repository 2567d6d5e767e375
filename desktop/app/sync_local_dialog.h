// Places a sync that has no copy on this device onto a local folder.
#ifndef YT_DESKTOP_APP_SYNC_LOCAL_DIALOG_H_
#define YT_DESKTOP_APP_SYNC_LOCAL_DIALOG_H_

#include <cstdint>

#include "desktop/app/main_window.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "desktop/skin/ya_edit.h"

// CPage0 runs this modally for a row whose sync has no local tree, passing itself as both notify
// and parent.
class CSyncLocal : public CYaDialog {
 public:
  enum { kTemplate = 127 };
  enum : UINT { IDC_OK = 1001, IDC_CANCEL = 1005, IDC_BROWSE = 1061, IDC_PATH = 1062 };

  // notify receives 0x502 once the local tree exists.
  CSyncLocal(int32_t sync_id, CWnd* notify, CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  void OnBrowse();
  // Ends the dialog with IDOK only after the kernel has created the tree; cancelling ends it with
  // IDCANCEL and posts nothing to notify.
  void OnOk();
  CYaEdit& PathEdit() { return edit_; }
  int32_t SyncId() const { return sync_id_; }
  CYaButton& OkButton() { return ok_; }
  CYaButton& CancelButton() { return cancel_; }
  CYaButton& BrowseButton() { return browse_; }
  CYaButton& CloseButton() { return close_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;

 private:
  int32_t sync_id_;
  // Not owned and may be null, in which case nobody is told; otherwise the window must still exist
  // when OnOk posts to it.
  CWnd* notify_;
  CYaEdit edit_;
  CYaButton ok_;
  CYaButton cancel_;
  CYaButton browse_;
  CYaButton close_;
  CYaLabel hint_;
  CYaLabel place_;
  CYaLabel browse_hint_;
  CSkinImage title_bar_;
  CSkinImage title_icon_;
};

#endif  // YT_DESKTOP_APP_SYNC_LOCAL_DIALOG_H_
