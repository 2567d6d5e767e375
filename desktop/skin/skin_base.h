// Shared pieces of every skinned control: the skin mixin, the off-screen
// memory DC and the process-wide skin manager (fonts and the image cache).
#pragma once

#include <map>

#include "desktop/skin/mfc/afxwin.h"
#include "desktop/skin/skin_image.h"

// Second base of every skinned control and dialog.
class YaDialogBase {
 public:
  YaDialogBase();
  virtual ~YaDialogBase() = default;

  // The containing dialog's off-screen DC; the control then paints the
  // dialog's pixels under itself first, so it looks transparent.
  void SetParentDC(HDC dc);
  void DrawParentBackground(CWnd* control, CDC* target) const;

  static void CenterRect(const RECT& outer, int cx, int cy, RECT* out);
  static void CenterRectX(const RECT& outer, int cx, RECT* out);
  static void CenterRectY(const RECT& outer, int cy, RECT* out);

  void SetFont(HFONT font) { font_ = font; }
  void SetNormalTextColor(COLORREF c) { normal_text_color_ = c; }
  void SetTextColor(COLORREF c) { hot_text_color_ = c; }
  static void TrackMouseLeave(CWnd* control);

  HDC GetParentDC() const { return parent_dc_; }
  BOOL PaintsParentBackground() const { return paint_parent_bk_; }

 protected:
  HDC parent_dc_ = nullptr;
  BOOL paint_parent_bk_ = FALSE;
  HFONT font_;
  HFONT large_font_;
  COLORREF normal_text_color_ = 0x808080;
  COLORREF dark_text_color_ = 0x000000;
  COLORREF hot_text_color_ = 0x000000;
  COLORREF disabled_text_color_ = 0x808080;
  COLORREF frame_color_ = 0x000000;
};

// Collects one paint pass off screen and copies it to the target in one step
// when destroyed.
class CMemoryDC : public CDC {
 public:
  // An all-zero area means the target's clip box.
  CMemoryDC(CDC* target, const RECT& area, BOOL copy_target = FALSE);
  ~CMemoryDC() override;
  const CRect& GetArea() const { return area_; }

 private:
  CBitmap bitmap_store_;
  CBitmap* old_bitmap_ = nullptr;
  CDC* target_;
  CRect area_;
  BOOL is_memory_ = TRUE;
};

class CSkinManager {
 public:
  static CSkinManager& Instance();

  HFONT GetDefaultFont() { return &default_font_; }
  HFONT GetLargeFont() { return &large_font_; }

  // The shared image of a resource id (the first load of an id decides its
  // type), or null. Every successful call is matched by one ReleaseImage.
  CSkinImage* GetImage(UINT id, const char* type);
  void ReleaseImage(CSkinImage*& image);
  int GetRefCount(UINT id) const;

  static void FillSolid(HDC dc, const RECT& rect, COLORREF color);
  static void DrawLine(HDC dc, const RECT& line, int width, COLORREF color, int style);
  static void DrawFrame(HDC dc, const RECT& rect, int width, COLORREF color);

  // The face of the skin fonts on this system.
  static const char* FontFace();

 private:
  CSkinManager();
  ~CSkinManager();

  struct Entry {
    CSkinImage* image;
    int refs;
  };
  CFont default_font_;
  CFont large_font_;
  HMODULE module_ = nullptr;
  std::map<UINT, Entry> cache_;
};
