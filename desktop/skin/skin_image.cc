/*
 * Decodes a resource into a list of frames and draws the active one whole, in part or as nine
 * pieces. LoadFromResource must succeed before the drawing calls do anything, and an object takes
 * one picture until Destroy empties it. During animation a timer calls Tick, which hands the
 * window an overlay callback that draws the shown frame. StopAnimation removes timer and callback,
 * and Destroy relies on it because both hold a pointer to the image.
 */
#include "desktop/skin/skin_image.h"

#include <QImageReader>
#include <QTimer>

#include "kernel/runtime/log.h"

static void InitSkinResources() { Q_INIT_RESOURCE(skin); }

void SkinInitResources() {
  static bool done = false;
  if (!done) {
    InitSkinResources();
    done = true;
  }
}

CSkinImage::CSkinImage() = default;

CSkinImage::~CSkinImage() { Destroy(); }

BOOL CSkinImage::LoadFromResource(HMODULE /*module*/, UINT id, const char* type) {
  if (!frames_.empty()) return FALSE;
  SkinInitResources();
  const QString path =
      QStringLiteral(":/skin/%1/%2").arg(QString::fromLatin1(type ? type : "BITMAP")).arg(id);
  QImageReader reader(path);
  if (!reader.canRead()) {
    YT_LOGW("skin image %u of type %s is missing", id, type ? type : "BITMAP");
    return FALSE;
  }
  // The reader reports 0 for formats without animation and a negative number on error, so at least
  // one read is always tried.
  const int count = std::max(1, reader.imageCount());
  for (int i = 0; i < count; ++i) {
    QImage frame = reader.read();
    // A damaged later frame ends the list, and the frames decoded before it stay usable.
    if (frame.isNull()) break;
    frames_.push_back(frame.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    // Kept in step with frames_, one delay per frame.
    delays_ms_.push_back(reader.nextImageDelay());
  }
  ok_ = !frames_.empty();
  if (!ok_) {
    // Keep the failed state: the image stays unusable until destroyed.
    frames_.push_back(QImage());
    YT_LOGW("skin image %u of type %s cannot be decoded", id, type ? type : "BITMAP");
    return FALSE;
  }
  return TRUE;
}

BOOL CSkinImage::IsNull() const { return !ok_ || frames_.empty() || frames_[active_].isNull(); }

int CSkinImage::GetWidth() const { return IsNull() ? 0 : frames_[active_].width(); }

int CSkinImage::GetHeight() const { return IsNull() ? 0 : frames_[active_].height(); }

BOOL CSkinImage::Draw(CDC* dc, int x, int y) {
  return DrawScaled(dc, x, y, GetWidth(), GetHeight());
}

BOOL CSkinImage::DrawScaled(CDC* dc, int x, int y, int cx, int cy) {
  if (IsNull() || !dc) return FALSE;
  dc->DrawImage(QRect(x, y, cx, cy), frames_[active_], frames_[active_].rect(), true);
  return TRUE;
}

BOOL CSkinImage::DrawInRect(CDC* dc, const RECT& rect) {
  const CRect r(rect);
  return DrawScaled(dc, r.left, r.top, r.Width(), r.Height());
}

BOOL CSkinImage::DrawPart(CDC* dc, int dx, int dy, int dcx, int dcy, int sx, int sy, int scx,
                          int scy, BOOL high_quality) {
  if (IsNull() || !dc) return FALSE;
  dc->DrawImage(QRect(dx, dy, dcx, dcy), frames_[active_], QRect(sx, sy, scx, scy),
                high_quality != FALSE);
  return TRUE;
}

// Corners keep their size, edges stretch along one axis and the centre along both. With a box of
// 180 by 80 at 10,10, margins of 1 and an 80 by 28 picture, the centre takes source 1,1 to 79,27
// and fills 11,11 to 189,89.
BOOL CSkinImage::DrawNineGrid(CDC* dc, int x, int y, int cx, int cy, int l, int t, int r,
                              int b) {
  if (IsNull() || !dc) return FALSE;
  const int w = GetWidth();
  const int h = GetHeight();
  struct Piece {
    CRect dst;
    CRect src;
  };
  const Piece pieces[] = {
      {{x, y, x + l, y + t}, {0, 0, l, t}},
      {{x, y + t, x + l, y + cy - b}, {0, t, l, h - b}},
      {{x + l, y, x + cx - r, y + t}, {l, 0, w - r, t}},
      {{x + cx - r, y, x + cx, y + t}, {w - r, 0, w, t}},
      {{x + cx - r, y + t, x + cx, y + cy - b}, {w - r, t, w, h - b}},
      {{x + l, y + cy - b, x + cx - r, y + cy}, {l, h - b, w - r, h}},
      {{x + cx - r, y + cy - b, x + cx, y + cy}, {w - r, h - b, w, h}},
      {{x, y + cy - b, x + l, y + cy}, {0, h - b, l, h}},
      {{x + l, y + t, x + cx - r, y + cy - b}, {l, t, w - r, h - b}},
  };
  for (const Piece& p : pieces) {
    // Margins of 0, or margins wider than the box or picture, leave pieces with no area or with
    // crossed edges.
    if (p.dst.IsRectEmpty() || p.src.IsRectEmpty()) continue;
    DrawPart(dc, p.dst.left, p.dst.top, p.dst.Width(), p.dst.Height(), p.src.left, p.src.top,
             p.src.Width(), p.src.Height(), FALSE);
  }
  return TRUE;
}

BOOL CSkinImage::DrawNineGrid(CDC* dc, const RECT& box, const RECT& m) {
  const CRect r(box);
  return DrawNineGrid(dc, r.left, r.top, r.Width(), r.Height(), m.left, m.top, m.right, m.bottom);
}

BOOL CSkinImage::DrawNineGridInRect(CDC* dc, const RECT& rect) {
  return DrawNineGrid(dc, rect, margins_);
}

// Null keeps the margins set earlier.
void CSkinImage::SetMargins(const RECT* margins) {
  if (margins) margins_ = *margins;
}

// Calling it during an animation only moves the rectangle and leaves the timer and frame position
// as they are. The window is held through a QPointer, which turns null if the window is destroyed
// first.
BOOL CSkinImage::StartAnimation(CWnd* wnd, const RECT& rect) {
  anim_rect_ = rect;
  if (animating_) return TRUE;
  if (!frames_read_) {
    frames_read_ = true;
  }
  if (IsNull() || frames_.size() <= 1) return FALSE;
  animating_ = true;
  window_ = wnd;
  next_frame_ = 0;
  // The first frame's delay drives every step.
  period_ms_ = delays_ms_.empty() ? 0 : std::max(0, delays_ms_[0]);
  timer_ = new QTimer();
  timer_->setInterval(period_ms_);
  QObject::connect(timer_, &QTimer::timeout, [this]() { Tick(); });
  timer_->start();
  // Shows a frame at once instead of after the first timer period.
  Tick();
  return TRUE;
}

// shown_ runs one step behind active_. From a fresh load, active_ and next_frame_ are both 0, so
// the steps show 0, 0, 1, 2 and so on, and the modulo wraps after the last frame.
void CSkinImage::Tick() {
  if (!animating_ || IsNull()) return;
  shown_ = active_;
  if (window_) {
    window_->SetOverlay(this, [this](CDC* dc) { DrawFrameInto(dc); });
  }
  active_ = next_frame_;
  next_frame_ = (next_frame_ + 1) % static_cast<int>(frames_.size());
}

void CSkinImage::DrawFrameInto(CDC* dc) {
  if (frames_.empty() || shown_ >= static_cast<int>(frames_.size())) return;
  const QImage& frame = frames_[shown_];
  dc->DrawImage(anim_rect_.ToQ(), frame, frame.rect(), true);
}

void CSkinImage::StopAnimation() {
  if (timer_) {
    timer_->stop();
    delete timer_;
    timer_ = nullptr;
  }
  // The overlay callback captures this image, so it has to be gone before the image is.
  if (window_) window_->ClearOverlay(this);
  window_ = nullptr;
  animating_ = false;
}

// Animation ends first, while the frames its callback draws still exist. Clearing frames_ is also
// what allows another load.
void CSkinImage::Destroy() {
  StopAnimation();
  frames_.clear();
  delays_ms_.clear();
  ok_ = false;
  active_ = shown_ = next_frame_ = 0;
  frames_read_ = false;
}
