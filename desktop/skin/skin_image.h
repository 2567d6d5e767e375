// One skin picture: decoded from a "PNG" or "GIF" resource of the program,
// drawn at its size, scaled, cut out or as a nine-grid; a GIF with several
// frames can animate itself inside a window.
#pragma once

#include <QImage>
#include <QPointer>
#include <vector>

#include "desktop/skin/mfc/afxwin.h"

class QTimer;
typedef void* HMODULE;

class CSkinImage {
 public:
  CSkinImage();
  ~CSkinImage();
  CSkinImage(const CSkinImage&) = delete;
  CSkinImage& operator=(const CSkinImage&) = delete;

  // type "PNG" or "GIF"; null means a plain bitmap resource. FALSE when an
  // image is already held or the resource is missing or undecodable.
  BOOL LoadFromResource(HMODULE module, UINT id, const char* type);
  BOOL IsNull() const;
  int GetWidth() const;
  int GetHeight() const;

  BOOL Draw(CDC* dc, int x, int y);
  BOOL DrawScaled(CDC* dc, int x, int y, int cx, int cy);
  BOOL DrawInRect(CDC* dc, const RECT& rect);
  BOOL DrawPart(CDC* dc, int dx, int dy, int dcx, int dcy, int sx, int sy, int scx, int scy,
                BOOL high_quality);
  BOOL DrawNineGrid(CDC* dc, int x, int y, int cx, int cy, int l, int t, int r, int b);
  BOOL DrawNineGrid(CDC* dc, const RECT& box, const RECT& margins);
  BOOL DrawNineGridInRect(CDC* dc, const RECT& rect);
  void SetMargins(const RECT* margins);
  const RECT& GetMargins() const { return margins_; }

  // Animation: frames are drawn into rect of wnd on a timer whose period is
  // the first frame's delay.
  BOOL StartAnimation(CWnd* wnd, const RECT& rect);
  void StopAnimation();
  BOOL IsAnimating() const { return animating_; }
  // Runs one animation step at once (the timer calls it).
  void Tick();
  int GetFrameCount() const { return static_cast<int>(frames_.size()); }
  int GetTimerPeriod() const { return period_ms_; }
  // The frame the last tick showed.
  int GetShownFrame() const { return shown_; }

  void Destroy();

 private:
  void DrawFrameInto(CDC* dc);

  std::vector<QImage> frames_;
  std::vector<int> delays_ms_;
  bool ok_ = false;
  RECT margins_{0, 0, 0, 0};
  int next_frame_ = 0;
  int active_ = 0;
  int shown_ = 0;
  int period_ms_ = 0;
  QTimer* timer_ = nullptr;
  QPointer<CWnd> window_;
  CRect anim_rect_;
  bool frames_read_ = false;
  bool animating_ = false;
};
