// Skinned push button, check box, picture button, animated button and
// folder path bar; the style chooses the painter.
#pragma once

#include <string>
#include <vector>

#include "desktop/skin/skin_base.h"

// One class serves six button looks, so each object carries the fields of every style and a given
// style leaves many of them at their defaults.
class CYaButton : public CButton, public YaDialogBase {
 public:
  enum Style { kPlain = 0, kCheck = 1, kCheck2 = 2, kPicture = 3, kAnimated = 6, kPath = 7 };

  CYaButton();
  ~CYaButton() override;

  // Stores the number without a range check or a repaint; a change made on a visible button shows
  // at its next paint.
  void SetStyle(int style) { style_kind_ = style; }
  int GetStyleKind() const { return style_kind_; }
  // Zero for hover, pressed or focused falls back to the normal image, and each slot takes its own
  // reference: (212, 0, 0, 0) leaves a count of 4 on 212. An id that cannot be loaded gives FALSE,
  // and even then the earlier images have been given back.
  BOOL SetStateImages(UINT normal, UINT hover, UINT pressed, UINT focused, const char* type,
                      const RECT* margins = nullptr);
  BOOL SetDisabledIcon(UINT id, const char* type, const RECT* margins = nullptr);
  BOOL SetCheckImages(UINT unchecked_normal, UINT unchecked_hover, UINT checked_normal,
                      UINT checked_hover, const char* type);
  BOOL SetIcon(UINT id, const char* type, BOOL icon_first = TRUE);
  BOOL SetHotIcon(UINT id, const char* type);
  BOOL SetGifImages(UINT still, UINT gif, const char* still_type);
  BOOL SetPathImages(UINT separator, UINT second, const char* type);
  void SetOffsets(int cx, int cy) { icon_cx_ = cx; icon_cy_ = cy; }
  void SetSize(int cx, int cy);
  void Enable(BOOL enable);
  void SetFrameColor(COLORREF c) { path_frame_color_ = c; }

  // Path bar.
  void PushPathItem(const std::string& text);
  // The root label survives: popping 1 from a bar that holds just the root leaves 1 item.
  void PopPathItems(int n);
  int GetPathItemCount() const { return static_cast<int>(path_items_.size()); }
  // The root's own label is left out: root, B and C give "\B\C\", and the root alone gives "\".
  const std::string& GetPathText();
  BOOL IsPathClicked() const { return overflow_clicked_; }
  void ClearPathClick();
  int GetPathClickOffset() const;
  // On an overflowing bar this joins the hidden folders, each followed by a backslash, with no
  // leading one.
  const std::string& GetClickedPath();
  int GetVisibleTail() const { return visible_tail_; }

  // State, for the owner and for tests.
  BOOL IsPressed() const { return pressed_; }
  BOOL IsHovered() const { return hovered_; }
  BOOL IsToggled() const { return toggled_; }
  // The GIF sits in the slot that SetStateImages fills with its pressed image, so the two setters
  // compete for it. The button keeps ownership of the pointer.
  CSkinImage* GetGifImage() const { return pressed_img_; }

  LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

 protected:
  void OnPaint() override;
  // TRUE reports the background as erased, which leaves every pixel to OnPaint and avoids a flash
  // between erasing and painting.
  BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
  void OnDestroy() override;
  void OnMouseMove(UINT flags, CPoint point) override;
  LRESULT OnMouseLeave() override;
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnLButtonUp(UINT flags, CPoint point) override;
  void OnLButtonDblClk(UINT flags, CPoint point) override;
  void OnSetFocus(CWnd* old) override;
  void OnKillFocus(CWnd* next) override;

 private:
  void Redraw() { RedrawWindow(nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ERASENOW | RDW_FRAME); }
  void ReleaseAll();
  void Replace(CSkinImage*& slot, UINT id, const char* type);
  void PaintPlain(CDC* dc, const CRect& rc);
  void PaintCheck(CDC* dc, const CRect& rc);
  void PaintPicture(CDC* dc, const CRect& rc);
  void PaintAnimated(CDC* dc, const CRect& rc);
  void PaintPath(CDC* dc, const CRect& rc);
  int PathItemAt(CPoint point) const;
  int PathItemWidth(CDC* dc, int index) const;

  // These raw pointers stand for references counted by CSkinManager, so they go back to it and are
  // not deleted.
  CSkinImage* normal_img_ = nullptr;
  CSkinImage* hover_img_ = nullptr;
  CSkinImage* pressed_img_ = nullptr;
  CSkinImage* focused_img_ = nullptr;
  CSkinImage* disabled_img_ = nullptr;
  CSkinImage* unchecked_hover_ = nullptr;
  CSkinImage* unchecked_normal_ = nullptr;
  CSkinImage* checked_hover_ = nullptr;
  CSkinImage* checked_normal_ = nullptr;
  CSkinImage* icon_ = nullptr;
  CSkinImage* hot_icon_ = nullptr;
  BOOL pressed_ = FALSE;
  BOOL hovered_ = FALSE;
  BOOL show_focused_ = FALSE;
  BOOL tracking_ = FALSE;
  BOOL toggled_ = FALSE;
  BOOL icon_first_ = TRUE;
  int style_kind_ = kPlain;
  int icon_cx_ = 0;
  int icon_cy_ = 0;
  std::string path_text_;
  std::string clicked_path_;
  BOOL overflow_clicked_ = FALSE;
  int visible_tail_ = 0;
  int hover_item_ = -1;
  CSkinImage* separator_img_ = nullptr;
  CSkinImage* second_path_img_ = nullptr;
  COLORREF path_frame_color_ = 0xFFFFFF;
  std::vector<std::string> path_items_;
  // Filled when the bar is painted, so a click can be matched to an item after the first paint,
  // not before.
  std::vector<CRect> item_rects_;
  bool overflow_ = false;
};
