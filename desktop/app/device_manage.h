// The detail of one sync folder: its name, creator and place here, this
// account's other devices that hold it, and the devices it is shared with.
#ifndef YT_DESKTOP_APP_DEVICE_MANAGE_H_
#define YT_DESKTOP_APP_DEVICE_MANAGE_H_

#include <cstdint>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "desktop/skin/ya_list.h"
#include "kernel/values/records.h"

// The list of other devices: a device image and name, a permission text with
// a drop-down mark, and a disconnect link.
class CYaListShare : public CYaListCtrl {
 public:
  // Destroying images_ frees only the array of pointers, and the three single image pointers free
  // nothing by themselves, so any release of the images has to be done explicitly.
  ~CYaListShare() override;
  BOOL SetRowImage(int row, UINT id);
  BOOL SetDropImage(UINT id);
  BOOL SetLinkImages(UINT normal, UINT hover);
  void Clear();
  void SetItemData(int row, int32_t data);
  int32_t GetItemData(int row) const;
  bool IsLinkHovered(int row) const;
  // Whether the pointer at a point shows the hand.
  bool IsHandAt(CPoint point);
  CPoint LastClick() const { return last_click_; }
  int ColumnAt(int row, CPoint point);

 protected:
  void DrawSubItem(CDC* dc, int row, int col, const CRect& cell) override;
  void OnMouseMove(UINT flags, CPoint point) override;
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnDestroy() override;

 private:
  void ReleaseAll();
  // Raw pointers: clearing or shrinking this vector drops the addresses without deleting the
  // images behind them.
  std::vector<CSkinImage*> images_;
  std::vector<int> hover_;
  std::vector<int32_t> data_;
  CSkinImage* drop_ = nullptr;
  CSkinImage* link_ = nullptr;
  CSkinImage* link_hover_ = nullptr;
  CPoint last_click_;
};

class CDeviceManagePage : public CYaDialog {
 public:
  enum { kTemplate = 139 };
  // The fixed UINT type lets these ids be compared with unsigned command ids without a signed
  // conversion. All of them fit in 16 bits, the width of the id in a WM_COMMAND wParam.
  enum : UINT {
    IDC_DELETE = 1032, IDC_SET_CREATOR = 1000, ID_READ_WRITE = 1193, ID_READ_ONLY = 1194,
    IDC_MINE = 1122, IDC_OTHERS = 1131,
  };
  CDeviceManagePage(int32_t sync_id, CWnd* dialog, CWnd* parent = nullptr);
  // Static, so it needs no page object and can run before the first one is built.
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  void Load();
  // Re-reads the sync; the lists are refilled when they changed or when
  // forced.
  void Refresh(bool force = false);
  void OnOtherClick(int row, int col);

  bool IsCreator() const { return creator_; }
  // This and the following reference accessors expose the page's own members, not copies. Changes
  // made through them act on the live controls, and a kept reference is dead once the page is
  // destroyed.
  CListBoxEx& MyDevices() { return mine_; }
  CYaListShare& OtherDevices() { return others_; }
  CYaTextButton& DeleteButton() { return delete_; }
  CYaButton& SetCreatorButton() { return set_creator_; }
  CYaLabel& NameLabel() { return name_; }
  CYaLabel& CreatorLabel() { return creator_text_; }
  CYaLabel& PlaceLabel() { return place_; }
  CYaLabel& RoleLabel() { return role_; }
  CYaLabel& NoMineLabel() { return no_mine_; }
  CYaLabel& NoOthersLabel() { return no_others_; }
  int ContentHeight() const { return content_height_; }
  int ScrollMax() const { return scroll_max_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  BOOL OnMouseWheel(UINT flags, short delta, CPoint point) override;
  // Takes a Qt event directly, unlike the neighbouring handlers with WPARAM and LPARAM. A base
  // class must declare the same virtual function, or override fails to compile.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void WriteFolderInfo(const yt::SyncInfo& sync);
  void FillMine(const yt::SyncInfo& sync);
  void FillOthers(const yt::SyncInfo& sync);
  void ScrollTo(int position);
  // Const, so working out the ids leaves the page as it is; the result can be set against
  // mine_ids_ before anything is refilled.
  std::vector<int32_t> MineIds(const yt::SyncInfo& sync) const;
  std::vector<int32_t> OtherIds(const yt::SyncInfo& sync) const;
  // Whose yes each listed device waits for, as the lists say it.
  static std::string YesNotes(const yt::SyncInfo& sync);

  int32_t sync_id_;
  // A plain pointer, and the page declares no destructor, so destroying the page leaves this
  // window alone. The window has to be alive whenever the page uses it.
  CWnd* dialog_;
  bool creator_ = false;
  // Rows count from 0, so -1 matches none of them until a click sets a real row.
  int clicked_row_ = -1;
  CYaTextButton delete_;
  CYaButton set_creator_;
  CListBoxEx mine_;
  CYaListShare others_;
  CYaLabel info_title_, mine_title_, others_title_;
  CYaLabel name_, creator_text_, place_, role_, no_mine_, no_others_;
  std::vector<int32_t> mine_ids_;
  std::string yes_notes_;
  int others_top_ = 160;
  int content_height_ = 0;
  // Starts at 0 like scroll_, so the initial position already lies at the end of the initial
  // range.
  int scroll_max_ = 0;
  int scroll_ = 0;
  bool shared_in_ = false;
};

class CDeviceManage : public CYaDialog {
 public:
  // Differs from the page's 139. Both classes call the constant kTemplate, so outside them it
  // needs the class name in front.
  enum { kTemplate = 138, IDC_SHARE = 1132 };
  CDeviceManage(int32_t sync_id, CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;
  // Only the visibility changes; the button stays a member with its state, so it can be hidden and
  // shown repeatedly.
  void ShowShareButton(bool show) { share_.ShowWindow(show ? SW_SHOW : SW_HIDE); }
  void OnShare();

  CDeviceManagePage& Page() { return page_; }
  CYaButton& ShareButton() { return share_; }
  CYaButton& CloseTextButton() { return close_text_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;

 private:
  int32_t sync_id_;
  // Held by value, so the page lives exactly as long as the dialog. Members are built in
  // declaration order: sync_id_ is ready before the page, while the buttons and images below are
  // not yet built when its constructor runs.
  CDeviceManagePage page_;
  CYaButton close_;
  CYaTextButton close_text_;
  CYaTextButton share_;
  CSkinImage title_bar_;
  CSkinImage title_icon_;
};

#endif  // YT_DESKTOP_APP_DEVICE_MANAGE_H_
