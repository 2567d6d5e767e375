// Skinned text box (nine-grid border that changes under the mouse, grey cue
// text while empty and unfocused) and the closed face of a combo box.
#pragma once

#include <string>

#include "desktop/skin/mfc/afxcmn.h"
#include "desktop/skin/skin_base.h"

// The window text holds either the user's input or the cue, and cue_mode_ tells which. Code that
// reads the text should ask IsCueMode first, or it may take the cue for input.
class CYaEdit : public CEdit, public YaDialogBase {
 public:
  ~CYaEdit() override;
  BOOL SetNormalBorderImage(UINT id, const char* type, const RECT* margins = nullptr);
  BOOL SetFocusBorderImage(UINT id, const char* type, const RECT* margins = nullptr);
  void SetCueText(const std::string& text);
  void ShowCueText(BOOL show);
  void SetPasswordChar(wchar_t ch);
  BOOL IsCueMode() const { return cue_mode_; }
  BOOL IsHovered() const { return hovered_; }

 protected:
  // Draws the parent's background and the border together, so OnEraseBkgnd can report the erasing
  // as done.
  void OnNcPaint() override;
  BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnLButtonUp(UINT flags, CPoint point) override;
  void OnMouseMove(UINT flags, CPoint point) override;
  LRESULT OnMouseLeave() override;
  void OnDestroy() override;
  void OnSetFocus(CWnd* old) override;
  void OnKillFocus(CWnd* next) override;
  void CtlColor(CDC* dc) override;

 private:
  void ReleaseAll();
  CSkinImage* normal_border_ = nullptr;
  CSkinImage* hover_border_ = nullptr;
  bool mouse_down_ = false;
  BOOL hovered_ = FALSE;
  // True from the first mouse move until the leave message, so one visit asks for tracking once.
  bool tracking_ = false;
  std::string cue_text_;
  BOOL cue_mode_ = FALSE;
  // Holds the real mask while the cue is shown, because the control's own is 0 then. A value of 0
  // here means an unmasked field.
  wchar_t saved_password_char_ = 0;
};

// Replaces the painting of the closed control alone; the selection and the drop-down list stay
// with CComboBox.
class CYaComboBox : public CComboBox, public YaDialogBase {
 public:
  ~CYaComboBox() override;
  BOOL SetImages(UINT normal, UINT second, UINT hot, const char* type,
                 const RECT* margins = nullptr);
  // The arrow is optional: without one, the text may use the full width inside its margins.
  BOOL SetArrowImage(UINT id, const char* type);
  BOOL IsHovered() const { return hovered_; }

 protected:
  void OnPaint() override;
  BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
  void OnMouseMove(UINT flags, CPoint point) override;
  LRESULT OnMouseLeave() override;
  void OnDestroy() override;

 private:
  void ReleaseAll();
  CSkinImage* normal_ = nullptr;
  CSkinImage* second_ = nullptr;
  CSkinImage* hot_ = nullptr;
  CSkinImage* arrow_ = nullptr;
  BOOL hovered_ = FALSE;
  BOOL tracking_ = FALSE;
};
