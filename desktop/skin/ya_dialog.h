// Base of every dialog, page and main window: paints the whole client area
// off screen through DrawSkin and copies it in one step. Transparent child
// controls take their background from the same off-screen DC.
#pragma once

#include "desktop/skin/skin_base.h"

class CYaDialog : public CDialog, public YaDialogBase {
 public:
  CYaDialog(UINT template_id, CWnd* parent = nullptr);
  ~CYaDialog() override;

  BOOL OnInitDialog() override;
  CDC* GetMemDC() { return mem_ready_ ? &mem_dc_ : nullptr; }
  static void DrawBorder(CDC* dc, int cx, int cy, COLORREF color);

 protected:
  // Paints the skin for a client area of cx by cy into dc.
  virtual void DrawSkin(CDC* /*dc*/, int /*cx*/, int /*cy*/) {}
  void OnPaint() override;

  CFont dialog_font_;
  CToolTipCtrl tooltip_;

 private:
  CDC mem_dc_;
  CBitmap mem_bitmap_;
  CBitmap* previous_bitmap_ = nullptr;
  bool mem_ready_ = false;
};
