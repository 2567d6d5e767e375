// The five-column list of the sync page and of the remote folder browser:
// a row icon with badges and a one- or two-line name, a device-count link, a
// status text with an optional warning, an action link and a menu button.
// What a row means is its owner's business; the list keeps only what decides
// how a row is drawn, plus one number per row for the owner.
#ifndef YT_DESKTOP_APP_YA_LIST_SYNC_H_
#define YT_DESKTOP_APP_YA_LIST_SYNC_H_

#include <utility>
#include <vector>

#include "desktop/skin/ya_list.h"

// A list of the pages that remembers where it was last pressed and tells its
// parent of a double click as NM_DBLCLK, like NM_CLICK.
class CYaClickList : public CYaListCtrl {
 public:
  // Where the last press or double click landed, in list coordinates.
  CPoint LastClick() const { return last_click_; }
  // The column under a point of the given row, -1 outside the cells.
  int ColumnAt(int row, CPoint point);

 protected:
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnLButtonDblClk(UINT flags, CPoint point) override;

 private:
  CPoint last_click_;
};

class CYaListSync : public CYaClickList {
 public:
  ~CYaListSync() override;

  BOOL SetMenuImage(UINT id);
  BOOL SetCreatorImage(UINT id);
  BOOL SetWarningImage(UINT id);
  BOOL SetLocalImage(UINT id);
  BOOL SetDeviceImage(int row, UINT id);

  void AddCreatorFlag(int value) { creator_.push_back(value); }
  void AddDeviceCount(int value) { devices_.push_back(value); }
  void AddWarningFlag(int value) { warning_.push_back(value); }
  void SetWarningFlag(int row, int value);
  int GetCreatorFlag(int row) const { return At(creator_, row); }
  int GetWarningFlag(int row) const { return At(warning_, row); }
  int GetDeviceCount(int row) const { return At(devices_, row); }
  // Whether a row's folder is on this device (drawn with the local badge).
  void AddLocalFlag(int value) { local_.push_back(value); }
  int GetLocalFlag(int row) const { return At(local_, row); }
  int GetLocalRowCount() const;
  void SetTextMode(int mode) { text_mode_ = mode; }
  int GetDeviceImageCount() const { return static_cast<int>(device_images_.size()); }

  // The owner's number for a row (the sync id, or whether a file is cached).
  void SetItemData(int row, intptr_t data);
  intptr_t GetItemData(int row) const;
  int FindItemData(intptr_t data) const;

  // Gives back every per-row image and empties the per-row vectors and rows.
  void Clear();

  // What the pointer over a point asks for: a tool tip text (empty none)
  // and whether the hand cursor shows.
  void HotSpot(CPoint point, std::string* tip, bool* hand);

 protected:
  void DrawSubItem(CDC* dc, int row, int col, const CRect& cell) override;
  void OnMouseMove(UINT flags, CPoint point) override;
  void OnLButtonDblClk(UINT flags, CPoint point) override;
  void OnDestroy() override;

 private:
  static int At(const std::vector<int>& v, int row) {
    return row >= 0 && row < static_cast<int>(v.size()) ? v[static_cast<size_t>(row)] : 0;
  }
  BOOL LoadOnce(CSkinImage*& slot, UINT id);
  void ReleaseDeviceImages();
  void ReleaseAllImages();
  CSkinImage* RowIcon(int row) const;

  std::vector<std::pair<int, CSkinImage*>> device_images_;
  CSkinImage* menu_ = nullptr;
  CSkinImage* creator_img_ = nullptr;
  CSkinImage* warning_img_ = nullptr;
  CSkinImage* local_img_ = nullptr;
  std::vector<int> creator_;
  std::vector<int> warning_;
  std::vector<int> devices_;
  std::vector<int> local_;
  std::vector<intptr_t> data_;
  int text_mode_ = 0;
};

#endif  // YT_DESKTOP_APP_YA_LIST_SYNC_H_
