// A list in icon view whose items the toolkit draws: a picture that follows
// hover and selection, and a caption of one or two lines.
#pragma once

#include <string>
#include <vector>

#include "desktop/skin/mfc/afxcmn.h"
#include "desktop/skin/skin_base.h"
#include "desktop/skin/ya_message_box.h"

// Items live in two places: the base list control has their positions and text, and records_ has
// what is painted. Both must be filled and emptied together.
class CYaListIcon : public CListCtrl, public YaDialogBase {
 public:
  CYaListIcon() { SetView(kIcon); }
  ~CYaListIcon() override;

  BOOL InitImageList(int cx, int cy);
  BOOL SetItemImages(int key, UINT normal, UINT hover, UINT selected, UINT fourth,
                     const char* type);
  BOOL SetItemText(int index, const std::string& text);
  BOOL SetTextIcon(UINT id, const char* type);
  BOOL IsItemSelected(int index) const;
  // Overridden so that the records and their images go along with the base items.
  BOOL DeleteAllItems() override;
  int GetRecordCount() const { return static_cast<int>(records_.size()); }
  int GetHoveredItem() const { return hovered_; }
  int GetSelectedItem() const { return selected_; }
  void PreSubclassWindow() override;

 protected:
  void OnPaint() override;
  // Reports the background as erased, since OnPaint fills the whole client area itself; erasing
  // first would only flicker.
  BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
  void OnScrollGeometryChanged() override { scroll_bar_.UpdatePosition(); }
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnMouseMove(UINT flags, CPoint point) override;
  LRESULT OnMouseLeave() override;
  void OnDestroy() override;

 private:
  struct Record {
    int key;
    // Used as 0 or 1; OnPaint tests this before hovered.
    BYTE selected;
    BYTE hovered;
    std::string caption;
    CSkinImage* normal;
    CSkinImage* hover;
    CSkinImage* selected_img;
    CSkinImage* fourth;
  };
  void ReleaseRecord(Record& r);
  Record* FindRecord(int key);
  int ItemAt(CPoint point) const;

  std::vector<Record> records_;
  CImageList image_list_;
  CYaScrollBar scroll_bar_;
  CSkinImage* caption_icon_ = nullptr;
  // TRUE while a mouse-leave request is pending, so it is made once per entry.
  BOOL tracking_ = FALSE;
  int hovered_ = -1;
  // Item index of the last click, or -1; kept in step with the records' selected flags.
  int selected_ = -1;
};
