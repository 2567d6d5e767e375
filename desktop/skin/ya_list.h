// The owner-drawn report list under every table of the desktop, its skinned
// header, the list box with an image per item, and the cell-rectangle helper
// all lists share.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "desktop/skin/mfc/afxcmn.h"
#include "desktop/skin/skin_base.h"
#include "desktop/skin/ya_message_box.h"

// The rectangle of one cell; 0 when the row or the column is out of range
// (the output is then untouched). Column 0 spans the header's first column,
// moved with the row (so horizontal scrolling is kept).
BOOL GetListCellRect(CListCtrl* list, int row, int col, int code, RECT* out);

class CYaHeaderCtrl : public CHeaderCtrl, public YaDialogBase {
 public:
  ~CYaHeaderCtrl() override;
  void SetHeight(int height) { height_ = height; }
  int GetHeight() const { return height_; }
  BOOL SetBkImage(UINT id, const char* type, const RECT* margins = nullptr);
  BOOL SetDividerImage(UINT id, const char* type, const RECT* margins = nullptr);
  BOOL SetExtraImage(UINT id, const char* type);
  void SetColumnDivider(int column, BOOL on);
  int GetClickedColumn() const { return clicked_; }
  int LayoutHeight() override { return height_; }

 protected:
  void OnPaint() override;
  BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnLButtonUp(UINT flags, CPoint point) override;
  void OnDestroy() override;

 private:
  void ReleaseAll();
  int height_ = 28;
  int clicked_ = 0;
  BOOL pressed_ = FALSE;
  CSkinImage* bk_ = nullptr;
  CSkinImage* clicked_img_ = nullptr;
  CSkinImage* divider_ = nullptr;
  std::vector<int> divider_flags_;
};

class CYaListCtrl : public CListCtrl, public YaDialogBase {
 public:
  struct RowImage {
    int key;
    int flags;
    CSkinImage* main;
    CSkinImage* second;
  };

  CYaListCtrl();
  ~CYaListCtrl() override;

  BOOL SetHoverRowImage(UINT id, const char* type, const RECT* margins = nullptr);
  BOOL SetAltRowImage(UINT id, const char* type, const RECT* margins = nullptr);
  BOOL SetItemImage(int key, int kind, UINT main_id, UINT second_id, const char* type);
  void SetRowFlag(int row, int value) { row_values_[row] = value; }
  void SetRowHeight(int height);
  int InsertRow(int index, const std::string& text);
  void DeleteAllRows();

  // Read by the application's list classes.
  int hovered_row_ = -1;
  int clicked_row_ = -1;
  COLORREF bk_color_ = 0xFFFFFF;
  std::vector<RowImage> row_images_[6];
  CSkinImage* kind4_image_ = nullptr;
  std::map<int, int> row_values_;
  CYaHeaderCtrl header_;
  CToolTipCtrl tooltip_;
  CYaScrollBar scroll_bar_;

  void PreSubclassWindow() override;
  void DrawItem(LPDRAWITEMSTRUCT dis) override;
  void MeasureItem(LPMEASUREITEMSTRUCT mis) override;

 protected:
  // Draws one cell into the row's memory DC; nothing by default.
  virtual void DrawSubItem(CDC* /*dc*/, int /*row*/, int /*col*/, const CRect& /*cell*/) {}
  BOOL OnEraseBkgnd(CDC* dc) override;
  void OnScrollGeometryChanged() override { scroll_bar_.UpdatePosition(); }
  void OnMouseMove(UINT flags, CPoint point) override;
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnTimer(UINT_PTR id) override;
  void OnDestroy() override;

 private:
  void ReleaseRowImages();
  CSkinImage* hover_row_ = nullptr;
  CSkinImage* alt_row_ = nullptr;
  int last_hovered_ = -1;
  int row_height_ = 0;
};

class CListBoxEx : public CListBox, public YaDialogBase {
 public:
  ~CListBoxEx() override;
  void SetItemHeightEx(int height) { item_height_ = height; SetItemHeight(0, height); }
  void SetStyle(int layout) { layout_ = layout; }
  BOOL SetHoverImage(UINT id, const char* type, const RECT* margins = nullptr);
  BOOL AddItemImage(UINT id, const char* type);
  void ResetContent() override;
  int GetHoveredItem() const { return hovered_; }

  void DrawItem(LPDRAWITEMSTRUCT dis) override;
  void MeasureItem(LPMEASUREITEMSTRUCT mis) override;
  int CompareItem(void*) override { return 0; }

 protected:
  BOOL OnEraseBkgnd(CDC* dc) override;
  void OnMouseMove(UINT flags, CPoint point) override;
  LRESULT OnMouseLeave() override;
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnDestroy() override;

 private:
  void ReleaseAll();
  CSkinImage* hover_ = nullptr;
  std::vector<CSkinImage*> images_;
  int item_height_ = 32;
  int hovered_ = -1;
  int layout_ = 0;
};
