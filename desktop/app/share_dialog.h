// Shares a sync created here with devices of other accounts found on the
// local network: a scanning page while the search runs, then a check list
// where each device is ticked read-write or read-only.
#ifndef YT_DESKTOP_APP_SHARE_DIALOG_H_
#define YT_DESKTOP_APP_SHARE_DIALOG_H_

#include <cstdint>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "desktop/skin/ya_list.h"
#include "kernel/values/records.h"

// The check list of found devices.
class CYaListShareDevice : public CListCtrl, public YaDialogBase {
 public:
  // States of a row's check box and of its two options.
  enum { kNormal = 0, kHover = 1, kChosen = 2, kChosenHover = 3, kDisabled = 4 };
  struct Record {
    int check = 0;
    int read_write = 0;
    int read_only = 0;
    CSkinImage* icon = nullptr;
  };

  ~CYaListShareDevice() override;
  BOOL SetStateImages(UINT normal, UINT hover, UINT chosen, UINT chosen_hover);
  BOOL SetRowImage(int row, UINT id, int state);
  void SetRowHeight(int height) { row_height_ = height; RemeasureRows(); }
  void Clear();
  // 1 read-write, 2 read-only, 0 neither, -1 beyond the rows.
  int GetPermissionChoice(int row) const;
  int GetTickedCount() const { return ticked_; }
  const Record& GetRecord(int row) const { return records_[static_cast<size_t>(row)]; }
  void SetItemData(int row, int32_t data);
  int32_t GetItemData(int row) const;
  // A press at a point of the list, as the user would.
  void PressAt(CPoint point);

  void DrawItem(LPDRAWITEMSTRUCT dis) override;
  void MeasureItem(LPMEASUREITEMSTRUCT mis) override;

 protected:
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnMouseMove(UINT flags, CPoint point) override;
  BOOL OnEraseBkgnd(CDC* dc) override;
  void OnDestroy() override;

 private:
  void ReleaseAll();
  std::vector<Record> records_;
  std::vector<int32_t> data_;
  CSkinImage* states_[4] = {nullptr, nullptr, nullptr, nullptr};
  int row_height_ = 0;
  int ticked_ = 0;
};

// The page holding the device list.
class CAddWin : public CYaDialog {
 public:
  enum { kTemplate = 112, IDC_LIST = 1025, IDC_COUNT = 1121 };
  explicit CAddWin(CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;
  void FillDevices(const std::vector<yt::DeviceInfo>& devices);
  void UpdateCountText();
  CYaListShareDevice& List() { return list_; }
  CYaLabel& CountLabel() { return count_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
  void OnSize(UINT type, int cx, int cy) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  CYaListShareDevice list_;
  CYaLabel count_;
};

// The page shown while the search runs.
class CAddWinFind : public CYaDialog {
 public:
  enum { kTemplate = 125, IDC_TEXT = 1054 };
  explicit CAddWinFind(CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;
  void SetFoundCount(int count);
  CYaLabel& Text() { return text_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  void OnSize(UINT type, int cx, int cy) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  CYaLabel text_;
  CSkinImage animation_;
};

class CAddDevice : public CYaDialog {
 public:
  enum { kTemplate = 110, IDC_SEARCH = 1026, IDC_OK = 1001, kPollTimer = 1 };
  CAddDevice(int32_t sync_id, CWnd* parent = nullptr);
  ~CAddDevice() override;
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  // poll_now: ask for the first results at once; a search started again by
  // the user shows its busy state until the first tick instead, so that it
  // is seen to search even when nothing is found.
  void StartSearch(bool poll_now = true);
  void Poll();
  void OnShare();
  void OnSearchAgain();

  CAddWin& DevicePage() { return devices_; }
  CAddWinFind& ScanPage() { return scan_; }
  CYaButton& SearchButton() { return search_; }
  CYaButton& OkButton() { return ok_; }
  CYaButton& CloseButton() { return close_; }
  int32_t DiscoverId() const { return discover_id_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  void OnTimer(UINT_PTR id) override;
  void OnSize(UINT type, int cx, int cy) override;
  void OnDestroy() override;

 private:
  void EndSearch();
  int32_t sync_id_;
  int32_t discover_id_ = -1;
  yt::DiscoverDeviceResult result_;
  CAddWin devices_;
  CAddWinFind scan_;
  CYaButton search_;
  CYaButton ok_;
  CYaButton close_;
  CSkinImage title_bar_;
  CSkinImage title_icon_;
  bool initialised_ = false;
};

#endif  // YT_DESKTOP_APP_SHARE_DIALOG_H_
