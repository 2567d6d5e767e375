// The skinned tab strip: lays out and paints its own tabs, keeps its own
// selection and tells the parent about a change with TCN_SELCHANGE.
#pragma once

#include <string>
#include <vector>

#include "desktop/skin/mfc/afxcmn.h"
#include "desktop/skin/skin_base.h"

// An index is a tab's position in order of AddItem. The setters for a single tab ignore or refuse
// a bad index through Valid, while GetTabRect relies on the caller.
class CYaTabCtrl : public CTabCtrl, public YaDialogBase {
 public:
  ~CYaTabCtrl() override;

  int AddItem(int id);
  void SetItemText(int index, const std::string& text);
  void SetItemParam(int index, int gap);
  LRESULT SetItemSize(CSize tab_size, CSize system_size);
  void SetItemOrigin(int x, int y) { origin_x_ = x; origin_y_ = y; }
  void SetTextLayout(int layout) { text_layout_ = layout; }
  void SetDragWindow(CWnd* wnd) { drag_window_ = wnd; }
  BOOL SetBkImage(UINT id, const char* type, const RECT* margins = nullptr);
  BOOL SetItemBkImages(UINT normal, UINT hover, UINT selected, const char* type,
                       const RECT* margins = nullptr);
  BOOL SetItemIcons(int index, UINT icon, UINT selected_icon, const char* type);
  BOOL SetItemImage(int index, UINT id, const char* type);
  int GetCurSelItem() const { return selected_; }
  void SetCurSelItem(int index);

  int GetTabCount() const { return static_cast<int>(tabs_.size()); }
  CRect GetTabRect(int index) const;
  int TabFromPoint(CPoint point) const;
  int GetHoveredItem() const { return hovered_; }
  const CRect& GetTabArea() const { return tab_area_; }

 protected:
  void OnPaint() override;
  // Reports the background as erased, since OnPaint covers the whole client area itself; erasing
  // first would flicker.
  BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnMouseMove(UINT flags, CPoint point) override;
  LRESULT OnMouseLeave() override;
  void OnDestroy() override;

 private:
  struct Tab {
    int id;
    std::string text;
    int width = 0;
    int height = 0;
    // Empty pixels between this tab and the next; they belong to no tab in hit testing.
    int gap = 0;
    CSkinImage* icon = nullptr;
    CSkinImage* selected_icon = nullptr;
    CSkinImage* badge = nullptr;
  };
  void ReleaseAll();
  bool Valid(int index) const { return index >= 0 && index < static_cast<int>(tabs_.size()); }

  // Owned here: AddItem allocates the tabs and ReleaseAll deletes them.
  std::vector<Tab*> tabs_;
  // This and the three tab pictures are obtained from CSkinManager and handed back with
  // ReleaseImage, not deleted.
  CSkinImage* strip_ = nullptr;
  CSkinImage* tab_normal_ = nullptr;
  CSkinImage* tab_hover_ = nullptr;
  CSkinImage* tab_selected_ = nullptr;
  // Grown by SetItemSize and used as the region to repaint on a click or hover change.
  CRect tab_area_;
  // Not owned; null turns dragging off. Clear it before the window goes away.
  CWnd* drag_window_ = nullptr;
  int text_layout_ = 0;
  COLORREF text_color_ = 0xFFFFFF;
  COLORREF selected_text_color_ = 0xFFFFFF;
  BOOL tracking_ = FALSE;
  // -1 means no tab, for hovered_ too.
  int selected_ = -1;
  int hovered_ = -1;
  int origin_x_ = 0;
  int origin_y_ = 0;
};
