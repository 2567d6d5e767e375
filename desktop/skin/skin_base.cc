/*
 * Gives skinned controls their common drawing help and shares fonts and pictures among them. A
 * control paints into a CMemoryDC, may first copy the dialog's pixels from the parent DC, and the
 * finished picture reaches the target when the CMemoryDC is destroyed. CSkinManager keeps one
 * counted CSkinImage per id, so a reference taken with GetImage has to go back through
 * ReleaseImage.
 */
#include "desktop/skin/skin_base.h"

#include "kernel/runtime/log.h"

// ---------------------------------------------------------------- mixin

YaDialogBase::YaDialogBase()
    : font_(CSkinManager::Instance().GetDefaultFont()),
      large_font_(CSkinManager::Instance().GetLargeFont()) {}

void YaDialogBase::SetParentDC(HDC dc) {
  parent_dc_ = dc;
  paint_parent_bk_ = TRUE;
}

// The control's screen rectangle is mapped into the parent's client area to find which part of the
// parent DC lies beneath it. Nothing is drawn until SetParentDC has supplied a DC.
void YaDialogBase::DrawParentBackground(CWnd* control, CDC* target) const {
  if (!control || !target || !paint_parent_bk_ || !parent_dc_) return;
  CWnd* parent = control->GetParent();
  if (!parent) return;
  CRect r;
  control->GetWindowRect(&r);
  parent->ScreenToClient(&r);
  target->BitBlt(0, 0, r.Width(), r.Height(), parent_dc_, r.left, r.top, SRCCOPY);
}

void YaDialogBase::CenterRect(const RECT& outer, int cx, int cy, RECT* out) {
  CenterRectX(outer, cx, out);
  CenterRectY(outer, cy, out);
}

// The added 1 rounds an odd gap up: 10 in 11 gives (11 - 10 + 1) / 2 = 1. Only left and right are
// written, so the vertical edges keep their values.
void YaDialogBase::CenterRectX(const RECT& outer, int cx, RECT* out) {
  out->left = outer.left + (outer.right - outer.left - cx + 1) / 2;
  out->right = out->left + cx;
}

void YaDialogBase::CenterRectY(const RECT& outer, int cy, RECT* out) {
  out->top = outer.top + (outer.bottom - outer.top - cy + 1) / 2;
  out->bottom = out->top + cy;
}

void YaDialogBase::TrackMouseLeave(CWnd* control) {
  if (control) control->TrackMouseEvent();
}

// ---------------------------------------------------------------- memory DC

CMemoryDC::CMemoryDC(CDC* target, const RECT& area, BOOL copy_target)
    : target_(target), area_(area) {
  if (!target) {
    is_memory_ = FALSE;
    return;
  }
  if (target->IsPrinting()) {
    is_memory_ = FALSE;
    // Drawing goes straight to the target's device, which is only borrowed; the destructor clears
    // the pointer again.
    device_ = target->GetDevice();
    return;
  }
  if (area_.IsRectNull()) target->GetClipBox(&area_);
  CreateCompatibleDC(target);
  bitmap_store_.CreateCompatibleBitmap(target, area_.Width(), area_.Height());
  old_bitmap_ = SelectObject(&bitmap_store_);
  // Lets callers draw with the target's own coordinates although the bitmap begins at its own
  // corner.
  SetWindowOrg(area_.left, area_.top);
  font_ = target->GetCurrentFont();
  if (copy_target) {
    BitBlt(area_.left, area_.top, area_.Width(), area_.Height(), target, area_.left, area_.top);
  }
}

CMemoryDC::~CMemoryDC() {
  if (!is_memory_) {
    device_ = nullptr;
    return;
  }
  target_->BitBlt(area_.left, area_.top, area_.Width(), area_.Height(), this, area_.left,
                  area_.top, SRCCOPY);
  // The bitmap must be deselected before it is deleted.
  SelectObject(old_bitmap_);
  bitmap_store_.DeleteObject();
}

// ---------------------------------------------------------------- manager

CSkinManager& CSkinManager::Instance() {
  static CSkinManager manager;
  return manager;
}

const char* CSkinManager::FontFace() {
  return GetOsMajorVersion() > 5 ? "微软雅黑" : "宋体";
}

CSkinManager::CSkinManager() {
  if (!default_font_.CreatePixelFont(12, FontFace()) ||
      !large_font_.CreatePixelFont(13, FontFace())) {
    YT_LOGE("%s", "创建字体失败");
  }
}

CSkinManager::~CSkinManager() {
  default_font_.DeleteObject();
  large_font_.DeleteObject();
  // Images still referenced belong to their holders' last release; at exit
  // they are simply dropped from the table.
  cache_.clear();
}

CSkinImage* CSkinManager::GetImage(UINT id, const char* type) {
  if (id < 1) return nullptr;
  auto it = cache_.find(id);
  if (it != cache_.end()) {
    ++it->second.refs;
    return it->second.image;
  }
  CSkinImage* image = new CSkinImage();
  if (!image->LoadFromResource(module_, id, type)) {
    delete image;
    return nullptr;
  }
  // Only a successful load is stored, so a failed id is tried again on the next call.
  cache_[id] = Entry{image, 1};
  return image;
}

void CSkinManager::ReleaseImage(CSkinImage*& image) {
  if (!image) return;
  // Searched by pointer because the caller passes no id. A pointer the cache does not own is left
  // unchanged.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.image != image) continue;
    if (--it->second.refs <= 0) {
      image->StopAnimation();
      delete image;
      cache_.erase(it);
    }
    image = nullptr;
    return;
  }
}

int CSkinManager::GetRefCount(UINT id) const {
  auto it = cache_.find(id);
  return it == cache_.end() ? 0 : it->second.refs;
}

void CSkinManager::FillSolid(HDC dc, const RECT& rect, COLORREF color) {
  if (dc) dc->FillSolidRect(rect, color);
}

void CSkinManager::DrawLine(HDC dc, const RECT& line, int width, COLORREF color, int style) {
  if (dc) dc->DrawLine(line.left, line.top, line.right, line.bottom, width, color, style);
}

void CSkinManager::DrawFrame(HDC dc, const RECT& rect, int width, COLORREF color) {
  if (dc) dc->DrawFrame(rect, width, color);
}
