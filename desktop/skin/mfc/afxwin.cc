/*
 * Carries a message-based window and drawing interface on top of Qt widgets. Qt events,
 * SendMessage and, by way of the event queue, PostMessage all meet in WindowProc, which calls the
 * matching handler and leaves the rest to DefWindowProc. Drawing goes through CDC, which opens a
 * short-lived QPainter for each call and keeps colours, font, clip and origin itself between
 * calls. Dialogs are built once from registered templates; data exchange can then replace template
 * controls with the dialog's own objects, and DoModal runs a nested event loop until EndDialog
 * stops it.
 */
#include "desktop/skin/mfc/afxwin.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QWheelEvent>
#include <QWindow>

void SkinInitResources();

// Fixed sizes, not read from the system, so layout is the same on each platform. An index without
// a case gives 0.
int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXVSCROLL:
      return 15;
    case SM_CYVSCROLL:
      return 15;
    default:
      return 0;
  }
}

int GetOsMajorVersion() { return 10; }

// ---------------------------------------------------------------- CFont

BOOL CFont::CreatePointFont(int tenths, const std::string& face) {
  font_ = QFont(ToQ(face));
  // The size comes in tenths of a point: 90 gives 9 points.
  font_.setPointSizeF(tenths / 10.0);
  valid_ = true;
  return TRUE;
}

BOOL CFont::CreatePixelFont(int pixels, const std::string& face, int weight, bool italic,
                            bool underline) {
  // Qt needs a positive pixel size. A refused call leaves the earlier font and its validity as
  // they were.
  if (pixels <= 0) return FALSE;
  font_ = QFont(ToQ(face));
  font_.setPixelSize(pixels);
  font_.setBold(weight >= 700);
  font_.setItalic(italic);
  font_.setUnderline(underline);
  valid_ = true;
  return TRUE;
}

// Windows and device contexts refer to this object by pointer, so it stays usable after deletion:
// it only turns invalid, and CurrentQFont then falls back to the application font.
BOOL CFont::DeleteObject() {
  bool was = valid_;
  valid_ = false;
  font_ = QFont();
  return was ? TRUE : FALSE;
}

// ---------------------------------------------------------------- CBitmap

BOOL CBitmap::CreateCompatibleBitmap(CDC* /*dc*/, int cx, int cy) {
  // A refused size also discards the earlier picture, so a caller that ignores the result does not
  // go on with an old one.
  if (cx <= 0 || cy <= 0) {
    image_ = QImage();
    return FALSE;
  }
  image_ = QImage(cx, cy, QImage::Format_ARGB32_Premultiplied);
  // A new QImage of a given size has undefined pixels until it is filled.
  image_.fill(Qt::black);
  return TRUE;
}

// Looks the picture up by number in the Qt resources: id 130 is read from ":/skin/BITMAP/130". If
// none is found, the bitmap keeps its earlier picture, unlike CreateCompatibleBitmap.
BOOL CBitmap::LoadBitmap(UINT id) {
  SkinInitResources();
  QImage loaded(QStringLiteral(":/skin/BITMAP/%1").arg(id));
  if (loaded.isNull()) return FALSE;
  image_ = loaded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return TRUE;
}

BOOL CBitmap::DeleteObject() {
  bool was = !image_.isNull();
  image_ = QImage();
  return was ? TRUE : FALSE;
}

// ---------------------------------------------------------------- CDC

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
  // The context borrows the bitmap and returns the previous one so that the caller can put it
  // back. Selecting null leaves no device at all, and drawing calls then do nothing until another
  // bitmap is selected.
  CBitmap* old = bitmap_;
  bitmap_ = bitmap;
  device_ = bitmap ? bitmap->GetImage() : nullptr;
  return old;
}

CFont* CDC::SelectObject(CFont* font) {
  CFont* old = font_;
  font_ = font;
  return old;
}

// The device type must be checked before the cast, since the device may be a widget. For a
// window's context the result is null, so such a context cannot be the source of StretchBlt.
QImage* CDC::GetImage() const {
  if (bitmap_) return bitmap_->GetImage();
  if (device_ && device_->devType() == QInternal::Image) return static_cast<QImage*>(device_);
  return nullptr;
}

// The origin is the logical point that lands on the device's top left corner: after
// SetWindowOrg(10, 0), drawing at x 10 appears at device x 0. The old origin is returned for
// restoring.
CPoint CDC::SetWindowOrg(int x, int y) {
  CPoint old = origin_;
  origin_ = CPoint(x, y);
  return old;
}

// The clip is held in device coordinates, so the origin is added to express it in the logical
// coordinates callers draw with. Without a clip the whole device counts. Returns 1 for an empty
// box, otherwise 2.
int CDC::GetClipBox(RECT* rect) const {
  QRect r;
  if (!clip_.isNull()) {
    r = clip_;
  } else if (device_) {
    r = QRect(0, 0, device_->width(), device_->height());
  }
  *rect = CRect(r.translated(origin_.x, origin_.y));
  return r.isEmpty() ? 1 : 2;
}

// Starts p on the device with the context's clip and origin. False means there is nothing to draw
// on, and callers must stop. Qt allows one active painter per device, so each drawing method keeps
// its painter local and lets it end on return.
bool CDC::BeginPaint(QPainter* p) const {
  if (!device_ || device_->width() <= 0 || device_->height() <= 0) return false;
  if (!p->begin(device_)) return false;
  // Set before the translation because clip_ is in device coordinates; afterwards it would be
  // shifted by the origin.
  if (!clip_.isNull()) p->setClipRect(clip_);
  p->translate(-origin_.x, -origin_.y);
  return true;
}

QFont CDC::CurrentQFont() const {
  if (font_ && font_->IsValid()) return font_->GetQFont();
  return QApplication::font();
}

void CDC::FillSolidRect(const RECT& rect, COLORREF color) {
  const CRect r(rect);
  FillSolidRect(r.left, r.top, r.Width(), r.Height(), color);
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF color) {
  // Stored even when the rectangle is empty: the colour stays behind as the background that
  // DrawText uses in OPAQUE mode.
  bk_color_ = color;
  if (cx <= 0 || cy <= 0) return;
  QPainter p;
  if (!BeginPaint(&p)) return;
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(QRect(x, y, cx, cy), ToQColor(color));
}

BOOL CDC::BitBlt(int x, int y, int cx, int cy, CDC* src, int sx, int sy, DWORD rop) {
  return StretchBlt(x, y, cx, cy, src, sx, sy, cx, cy, rop);
}

// Copies a part of the source, scaled to the target size, whatever raster operation is passed.
// Source mode replaces the target pixels including their alpha, whereas DrawImage blends.
BOOL CDC::StretchBlt(int x, int y, int cx, int cy, CDC* src, int sx, int sy, int scx, int scy,
                     DWORD /*rop*/) {
  if (!src || cx <= 0 || cy <= 0) return FALSE;
  QImage* img = src->GetImage();
  if (!img || img->isNull()) return FALSE;
  QPainter p;
  if (!BeginPaint(&p)) return FALSE;
  p.setCompositionMode(QPainter::CompositionMode_Source);
  const CPoint so = src->GetWindowOrg();
  // The painter already accounts for the target's origin; the source has no painter, so its origin
  // is subtracted here. With a source origin of 20, sx 30 reads from image column 10.
  p.drawImage(QRect(x, y, cx, cy), *img, QRect(sx - so.x, sy - so.y, scx, scy));
  return TRUE;
}

// Translates the format bits to Qt's. Centre wins over right and vertical centre over bottom if
// both are set. Vertical alignment counts only together with DT_SINGLELINE; other text starts at
// the top.
static int QtFlags(UINT format) {
  int f = 0;
  if (format & DT_CENTER) {
    f |= Qt::AlignHCenter;
  } else if (format & DT_RIGHT) {
    f |= Qt::AlignRight;
  } else {
    f |= Qt::AlignLeft;
  }
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER) {
      f |= Qt::AlignVCenter;
    } else if (format & DT_BOTTOM) {
      f |= Qt::AlignBottom;
    } else {
      f |= Qt::AlignTop;
    }
  } else {
    f |= Qt::AlignTop;
  }
  if (format & DT_WORDBREAK) f |= Qt::TextWordWrap;
  return f;
}

// Draws the text, or with DT_CALCRECT only measures it and writes the size into rect. Both ways
// return the text height; 0 comes back for a null rect or when painting cannot start.
int CDC::DrawText(const std::string& text, RECT* rect, UINT format) {
  if (!rect) return 0;
  const QFont font = CurrentQFont();
  QFontMetrics fm(font);
  QString s = ToQ(text);
  if (format & DT_SINGLELINE) s.replace(QLatin1Char('\n'), QLatin1Char(' '));
  CRect r(*rect);
  if (format & DT_CALCRECT) {
    if (!(format & DT_SINGLELINE) && (format & DT_WORDBREAK)) {
      // Wrapping keeps the given width and only the bottom edge moves. The box is made very tall
      // (1 << 20) so that it leaves room for all lines, and at least one pixel wide.
      QRect b = fm.boundingRect(QRect(r.left, r.top, std::max(1, r.Width()), 1 << 20),
                                QtFlags(format), s);
      rect->bottom = r.top + b.height();
      return b.height();
    }
    // Without wrapping the rectangle is fitted to the text: with left 10 and a text 42 pixels
    // wide, right becomes 52.
    rect->right = r.left + fm.horizontalAdvance(s);
    rect->bottom = r.top + fm.height();
    return fm.height();
  }
  // A text as wide as GetTextExtent measured it fits: only a wider one is
  // cut (the elider would also cut on a fraction of a pixel).
  if ((format & DT_SINGLELINE) && (format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS)) &&
      fm.horizontalAdvance(s) > r.Width()) {
    s = fm.elidedText(s, Qt::ElideRight, std::max(0, r.Width()));
  }
  QPainter p;
  if (!BeginPaint(&p)) return 0;
  p.setFont(font);
  if (bk_mode_ == OPAQUE) p.fillRect(r.ToQ(), ToQColor(bk_color_));
  // Intersects with the clip set by BeginPaint; replacing it would let text paint outside the area
  // being updated.
  if (!(format & DT_NOCLIP)) p.setClipRect(r.ToQ(), Qt::IntersectClip);
  p.setPen(ToQColor(text_color_));
  QRect bounding;
  p.drawText(r.ToQ(), QtFlags(format), s, &bounding);
  return bounding.height();
}

CSize CDC::GetTextExtent(const std::string& text) const {
  QFontMetrics fm(CurrentQFont());
  return CSize(fm.horizontalAdvance(ToQ(text)), fm.height());
}

int CDC::GetTextHeight() const { return QFontMetrics(CurrentQFont()).height(); }

void CDC::DrawLine(int x1, int y1, int x2, int y2, int width, COLORREF color, int style) {
  QPainter p;
  if (!BeginPaint(&p)) return;
  QPen pen(ToQColor(color));
  pen.setWidth(std::max(1, width));
  pen.setStyle(style == PS_DASH ? Qt::DashLine : style == PS_DOT ? Qt::DotLine : Qt::SolidLine);
  pen.setCapStyle(Qt::FlatCap);
  p.setPen(pen);
  // GDI draws up to, not including, the end point.
  if (x1 == x2 || y1 == y2) {
    // Moves the end point back by one pixel in the drawing direction: from 0 to 10 covers 0 to 9,
    // from 10 to 0 covers 10 to 1. A line of zero length is not shortened and stays one pixel.
    if (x1 == x2 && y2 != y1) y2 += (y2 > y1) ? -1 : 1;
    if (y1 == y2 && x2 != x1) x2 += (x2 > x1) ? -1 : 1;
    if (width <= 1) {
      // A QRect built from two points includes both corners, which fits the shortened end point.
      // The minimum and maximum put the corners in order for lines drawn backwards.
      p.fillRect(QRect(QPoint(std::min(x1, x2), std::min(y1, y2)),
                       QPoint(std::max(x1, x2), std::max(y1, y2))),
                 ToQColor(color));
      return;
    }
  }
  p.drawLine(x1, y1, x2, y2);
}

// The frame lies wholly inside rect and the interior is left alone: for (0, 0, 10, 10) and width 2
// the bottom strip covers rows 8 and 9. A width below 1 is taken as 1.
void CDC::DrawFrame(const RECT& rect, int width, COLORREF color) {
  const CRect r(rect);
  const int w = std::max(1, width);
  if (r.IsRectEmpty()) return;
  QPainter p;
  if (!BeginPaint(&p)) return;
  const QColor c = ToQColor(color);
  p.fillRect(QRect(r.left, r.top, r.Width(), std::min(w, r.Height())), c);
  p.fillRect(QRect(r.left, r.bottom - w, r.Width(), std::min(w, r.Height())), c);
  p.fillRect(QRect(r.left, r.top, std::min(w, r.Width()), r.Height()), c);
  p.fillRect(QRect(r.right - w, r.top, std::min(w, r.Width()), r.Height()), c);
}

void CDC::RoundRect(const RECT& rect, int ex, int ey, COLORREF pen) {
  const CRect r(rect);
  QPainter p;
  if (!BeginPaint(&p)) return;
  p.setPen(ToQColor(pen));
  p.setBrush(Qt::NoBrush);
  // A one-pixel outline reaches one pixel beyond the QRect's size, hence the -1 to stay inside
  // rect. ex and ey are the full corner diameters while Qt takes radii, so 10 becomes 5.
  p.drawRoundedRect(QRect(r.left, r.top, r.Width() - 1, r.Height() - 1), ex / 2.0, ey / 2.0);
}

void CDC::DrawImage(const QRect& dst, const QImage& image, const QRect& src, bool smooth) {
  if (dst.isEmpty() || src.isEmpty() || image.isNull()) return;
  QPainter p;
  if (!BeginPaint(&p)) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
  p.drawImage(dst, image, src);
}

// Limits drawing to the area under repaint and starts with the window's own font, if it has one.
// Meant for use during paintEvent, which records that area first.
CPaintDC::CPaintDC(CWnd* wnd) : CDC(wnd) {
  clip_ = wnd->PaintRect();
  if (wnd->GetFont()) font_ = wnd->GetFont();
}

// ---------------------------------------------------------------- CWnd

namespace {

// Carries a posted message through Qt's event queue: PostMessage wraps it and customEvent unpacks
// it into WindowProc.
class MessageEvent : public QEvent {
 public:
  static QEvent::Type Kind() {
    // Registered once, on first use, so that all posted messages share a type number that Qt has
    // reserved.
    static const int kind = QEvent::registerEventType();
    return static_cast<QEvent::Type>(kind);
  }
  MessageEvent(UINT m, WPARAM w, LPARAM l) : QEvent(Kind()), msg(m), wp(w), lp(l) {}
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};

// Tells which buttons are held after the event: 1 for left, 2 for right, 3 for both. On the
// release of the left button its bit is therefore already clear.
UINT MouseFlags(const QMouseEvent* e) {
  UINT f = 0;
  if (e->buttons() & Qt::LeftButton) f |= 0x0001;
  if (e->buttons() & Qt::RightButton) f |= 0x0002;
  return f;
}

LPARAM PointParam(const QPointF& p) {
  return MAKELPARAM(static_cast<int>(p.x()), static_cast<int>(p.y()));
}

}  // namespace

CWnd::CWnd(QWidget* parent) : QWidget(parent) {
  // Without tracking, Qt reports mouse moves only while a button is held, and hover effects would
  // get no WM_MOUSEMOVE.
  setMouseTracking(true);
  // The background is painted by OnEraseBkgnd from paintEvent, so Qt need not fill it first.
  setAttribute(Qt::WA_NoSystemBackground, true);
}

CWnd::~CWnd() = default;

// Turns an already constructed object into a control of parent. The geometry, font and enabled
// state are in place before PreSubclassWindow and WM_CREATE run, and the window is shown last, so
// handlers can prepare it unseen. The parent's font is taken over only if it is set by now.
BOOL CWnd::CreateWnd(CWnd* parent, const RECT& rect, UINT id, DWORD style,
                     const std::string& text) {
  if (parent) setParent(parent);
  ctrl_id_ = static_cast<int>(id);
  style_ = style;
  text_ = text;
  const CRect r(rect);
  setGeometry(r.left, r.top, std::max(0, r.Width()), std::max(0, r.Height()));
  if (parent && parent->GetFont()) SetFont(parent->GetFont(), FALSE);
  setEnabled(!(style & WS_DISABLED));
  PreSubclassWindow();
  SendMessage(WM_CREATE);
  if (style & WS_VISIBLE) show();
  return TRUE;
}

// Puts this object in the place of the control with the given id: it copies id, styles, text,
// geometry, enabled state and font, then deletes the old control. Pointers to the old control are
// invalid afterwards. Returns FALSE, with nothing changed, if there is no such control or it is
// this object.
BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  if (!parent) return FALSE;
  CWnd* item = parent->GetDlgItem(static_cast<int>(id));
  if (!item || item == this) return FALSE;
  setParent(parent);
  ctrl_id_ = item->ctrl_id_;
  style_ = item->style_;
  ex_style_ = item->ex_style_;
  SetWindowText(item->GetWindowText());
  setGeometry(item->geometry());
  setEnabled(item->isEnabled());
  wnd_font_ = item->wnd_font_;
  if (wnd_font_) setFont(wnd_font_->GetQFont());
  // Must be read before the item is deleted, and applied at the end because setParent hides a
  // widget.
  const bool visible = !item->isHidden();
  // Takes over the stacking position while the old control still exists to stack against.
  stackUnder(item);
  delete item;
  PreSubclassWindow();
  setVisible(visible);
  return TRUE;
}

// Ends the window but not the C++ object, whose members stay readable; DoModal relies on this to
// return its result. Child windows are destroyed first, so OnDestroy runs for them before it runs
// for their parent. A later call returns FALSE.
BOOL CWnd::DestroyWindow() {
  if (destroyed_) return FALSE;
  for (QObject* child : children()) {
    if (CWnd* w = dynamic_cast<CWnd*>(child)) w->DestroyWindow();
  }
  WindowProc(WM_DESTROY, 0, 0);
  destroyed_ = true;
  for (auto& t : timers_) killTimer(t.first);
  timers_.clear();
  hide();
  return TRUE;
}

CWnd* CWnd::GetParent() const { return dynamic_cast<CWnd*>(parentWidget()); }

// Searches direct children only. If ids repeat, the first in child order is returned; null means
// no match.
CWnd* CWnd::GetDlgItem(int id) const {
  for (QObject* child : children()) {
    CWnd* w = dynamic_cast<CWnd*>(child);
    if (w && w->ctrl_id_ == id) return w;
  }
  return nullptr;
}

void CWnd::GetClientRect(RECT* rect) const { *rect = CRect(0, 0, width(), height()); }

void CWnd::GetWindowRect(RECT* rect) const {
  const QPoint g = mapToGlobal(QPoint(0, 0));
  *rect = CRect(g.x(), g.y(), g.x() + width(), g.y() + height());
}

void CWnd::ScreenToClient(POINT* point) const {
  const QPoint c = mapFromGlobal(QPoint(point->x, point->y));
  point->x = c.x();
  point->y = c.y();
}

void CWnd::ScreenToClient(RECT* rect) const {
  POINT a{rect->left, rect->top}, b{rect->right, rect->bottom};
  ScreenToClient(&a);
  ScreenToClient(&b);
  *rect = CRect(a.x, a.y, b.x, b.y);
}

void CWnd::ClientToScreen(POINT* point) const {
  const QPoint g = mapToGlobal(QPoint(point->x, point->y));
  point->x = g.x();
  point->y = g.y();
}

void CWnd::ClientToScreen(RECT* rect) const {
  POINT a{rect->left, rect->top}, b{rect->right, rect->bottom};
  ClientToScreen(&a);
  ClientToScreen(&b);
  *rect = CRect(a.x, a.y, b.x, b.y);
}

void CWnd::MoveWindow(int x, int y, int cx, int cy, BOOL /*repaint*/) {
  setGeometry(x, y, std::max(0, cx), std::max(0, cy));
}

void CWnd::MoveWindow(const RECT& rect, BOOL repaint) {
  const CRect r(rect);
  MoveWindow(r.left, r.top, r.Width(), r.Height(), repaint);
}

BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
  if (!(flags & SWP_NOMOVE)) move(x, y);
  if (!(flags & SWP_NOSIZE)) resize(std::max(0, cx), std::max(0, cy));
  if (!(flags & SWP_NOZORDER) && after == nullptr) lower();
  // Showing comes after moving and resizing, so the window does not appear at its old place first.
  if (flags & SWP_SHOWWINDOW) show();
  if (flags & SWP_HIDEWINDOW) hide();
  return TRUE;
}

BOOL CWnd::ShowWindow(int cmd) {
  // isHidden reflects the widget's own state, so a control on a hidden page still counts as shown.
  const BOOL was = !isHidden();
  if (cmd == SW_HIDE) {
    hide();
  } else {
    show();
  }
  return was;
}

BOOL CWnd::EnableWindow(BOOL enable) {
  // The result is the earlier state, TRUE if the window was disabled, and not a sign of success.
  const BOOL was_disabled = !isEnabled();
  setEnabled(enable != FALSE);
  update();
  return was_disabled;
}

void CWnd::SetWindowText(const std::string& text) {
  text_ = text;
  if (isWindow()) setWindowTitle(ToQ(text));
  update();
}

void CWnd::SetFont(CFont* font, BOOL redraw) {
  // Only the pointer is kept, so the CFont must outlive its use by this window. A null or invalid
  // font leaves the Qt font of the widget unchanged.
  wnd_font_ = font;
  if (font && font->IsValid()) setFont(font->GetQFont());
  if (redraw) update();
}

CWnd* CWnd::SetFocus() {
  CWnd* old = GetFocus();
  setFocus(Qt::OtherFocusReason);
  return old;
}

// Null also when the focus is on a plain Qt widget, such as the QLineEdit inside a CEdit.
CWnd* CWnd::GetFocus() { return dynamic_cast<CWnd*>(QApplication::focusWidget()); }

void CWnd::Invalidate(BOOL /*erase*/) { update(); }

void CWnd::InvalidateRect(const RECT* rect, BOOL /*erase*/) {
  if (rect) {
    update(CRect(*rect).ToQ());
  } else {
    update();
  }
}

void CWnd::UpdateWindow() {
  // Paints at once, where update() only queues a repaint that Qt may merge with others.
  if (isVisible()) repaint();
}

BOOL CWnd::RedrawWindow(const RECT* rect, UINT flags) {
  if (flags & RDW_FRAME) {
    // The frame is painted in the same pass as the content, so a request for the frame repaints
    // the whole window.
    update();
  } else {
    InvalidateRect(rect);
  }
  return TRUE;
}

LRESULT CWnd::SendMessage(UINT msg, WPARAM wp, LPARAM lp) { return WindowProc(msg, wp, lp); }

// Qt takes ownership of the event and delivers it later from the event loop. Whatever wp or lp
// point to must still exist then.
BOOL CWnd::PostMessage(UINT msg, WPARAM wp, LPARAM lp) {
  QApplication::postEvent(this, new MessageEvent(msg, wp, lp));
  return TRUE;
}

// Setting an id that is already running replaces its timer. The map leads from Qt's timer number
// to the caller's id, since Qt picks its own numbers. Returns 0 if Qt could not start the timer.
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse_ms) {
  KillTimer(id);
  const int qt_id = startTimer(static_cast<int>(elapse_ms));
  if (qt_id == 0) return 0;
  timers_[qt_id] = id;
  return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second == id) {
      killTimer(it->first);
      timers_.erase(it);
      return TRUE;
    }
  }
  return FALSE;
}

// Registers a painter that runs after the window's own painting. The key identifies it: setting
// the same key again replaces the overlay in its old place in the order, while a new key is
// painted on top of the others. Call ClearOverlay with that key before anything the overlay refers
// to goes away.
void CWnd::SetOverlay(const void* key, Overlay overlay) {
  for (auto& o : overlays_) {
    if (o.first == key) {
      o.second = std::move(overlay);
      update();
      return;
    }
  }
  overlays_.emplace_back(key, std::move(overlay));
  update();
}

void CWnd::ClearOverlay(const void* key) {
  for (auto it = overlays_.begin(); it != overlays_.end(); ++it) {
    if (it->first == key) {
      overlays_.erase(it);
      update();
      return;
    }
  }
}

// The common entry for messages, whether they come from Qt events, SendMessage or the queue. An
// override sees them first and should pass on what it does not handle, or the On... handlers are
// not reached.
LRESULT CWnd::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_NCPAINT:
      OnNcPaint();
      return 0;
    case WM_LBUTTONDOWN:
      OnLButtonDown(static_cast<UINT>(wp), CPoint(lp));
      return 0;
    case WM_LBUTTONUP:
      OnLButtonUp(static_cast<UINT>(wp), CPoint(lp));
      return 0;
    case WM_LBUTTONDBLCLK:
      OnLButtonDblClk(static_cast<UINT>(wp), CPoint(lp));
      return 0;
    case WM_MOUSEMOVE:
      OnMouseMove(static_cast<UINT>(wp), CPoint(lp));
      return 0;
    case WM_MOUSELEAVE:
      return OnMouseLeave();
    case WM_SETFOCUS:
      // The handler gets null because the other window involved in the focus change is not passed
      // along.
      OnSetFocus(nullptr);
      return 0;
    case WM_KILLFOCUS:
      OnKillFocus(nullptr);
      return 0;
    case WM_SIZE:
      OnSize(static_cast<UINT>(wp), LOWORD(lp), HIWORD(lp));
      return 0;
    case WM_TIMER:
      OnTimer(wp);
      return 0;
    case WM_DESTROY:
      OnDestroy();
      return 0;
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_COMMAND:
      // A TRUE result ends the message here; otherwise the default handling gets it. WM_NOTIFY
      // works the same way but returns the result that the handler filled in.
      if (OnCommand(wp, lp)) return 0;
      return DefWindowProc(msg, wp, lp);
    case WM_NOTIFY: {
      LRESULT result = 0;
      if (OnNotify(wp, lp, &result)) return result;
      return DefWindowProc(msg, wp, lp);
    }
    default:
      return DefWindowProc(msg, wp, lp);
  }
}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETFONT:
      SetFont(reinterpret_cast<CFont*>(wp), static_cast<BOOL>(lp));
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(wnd_font_);
    case WM_NCLBUTTONDOWN:
      // Posted on a press: by the time it arrives the button may be up
      // again, and a move started then would follow the pointer.
      if (wp == HTCAPTION && isWindow() && windowHandle() &&
          (QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        // Hands the drag to the window system. It needs a top-level window whose native window
        // exists, hence the test of windowHandle().
        windowHandle()->startSystemMove();
      }
      return 0;
    default:
      return 0;
  }
}

BOOL CWnd::OnCommand(WPARAM, LPARAM) { return FALSE; }

BOOL CWnd::OnNotify(WPARAM, LPARAM, LRESULT*) { return FALSE; }

// Paints in layers: background, frame, content, then overlays on top. The frame step is skipped
// for top-level windows without WS_CHILD.
void CWnd::paintEvent(QPaintEvent* event) {
  paint_rect_ = event->rect();
  {
    CPaintDC dc(this);
    OnEraseBkgnd(&dc);
  }
  if (!isWindow() || (style_ & WS_CHILD)) WindowProc(WM_NCPAINT, 0, 0);
  WindowProc(WM_PAINT, 0, 0);
  if (!overlays_.empty()) {
    CPaintDC dc(this);
    for (auto& o : overlays_) o.second(&dc);
  }
}

// Only the left button becomes a message; presses of other buttons end here.
void CWnd::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    WindowProc(WM_LBUTTONDOWN, MouseFlags(e), PointParam(e->position()));
  }
}

void CWnd::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    WindowProc(WM_LBUTTONUP, MouseFlags(e), PointParam(e->position()));
  }
}

void CWnd::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    WindowProc(WM_LBUTTONDBLCLK, MouseFlags(e), PointParam(e->position()));
  }
}

void CWnd::mouseMoveEvent(QMouseEvent* e) {
  WindowProc(WM_MOUSEMOVE, MouseFlags(e), PointParam(e->position()));
}

void CWnd::wheelEvent(QWheelEvent* e) {
  if (!OnMouseWheel(0, static_cast<short>(e->angleDelta().y()),
                    CPoint(static_cast<int>(e->position().x()),
                           static_cast<int>(e->position().y())))) {
    // The base class ignores the event, so Qt offers the wheel turn to the parent when this window
    // does not use it.
    QWidget::wheelEvent(e);
  }
}

void CWnd::leaveEvent(QEvent*) {
  if (track_leave_) {
    // One leave message per request: the flag is cleared before the handler runs, so the handler
    // can ask for the next one.
    track_leave_ = false;
    WindowProc(WM_MOUSELEAVE, 0, 0);
  }
}

void CWnd::focusInEvent(QFocusEvent*) { WindowProc(WM_SETFOCUS, 0, 0); }

void CWnd::focusOutEvent(QFocusEvent*) { WindowProc(WM_KILLFOCUS, 0, 0); }

void CWnd::resizeEvent(QResizeEvent* e) {
  WindowProc(WM_SIZE, 0, MAKELPARAM(e->size().width(), e->size().height()));
}

void CWnd::timerEvent(QTimerEvent* e) {
  // An event of a timer that was killed in the meantime finds no entry and is dropped.
  auto it = timers_.find(e->timerId());
  if (it != timers_.end()) WindowProc(WM_TIMER, it->second, 0);
}

void CWnd::closeEvent(QCloseEvent* e) {
  // Keeps Qt from closing the window by itself; whether it closes is up to OnClose.
  e->ignore();
  WindowProc(WM_CLOSE, 0, 0);
}

void CWnd::customEvent(QEvent* e) {
  if (e->type() == MessageEvent::Kind()) {
    auto* m = static_cast<MessageEvent*>(e);
    WindowProc(m->msg, m->wp, m->lp);
  }
}

// ---------------------------------------------------------------- CButton

CButton::CButton() { setFocusPolicy(Qt::StrongFocus); }

// Simulates a press and release in the middle of the button, so the check toggling and the
// parent's notification follow the same path as with the mouse. For 80 by 24 pixels the point is
// (40, 12), which passes the test in OnLButtonUp.
void CButton::Click() {
  const LPARAM p = MAKELPARAM(width() / 2, height() / 2);
  SendMessage(WM_LBUTTONDOWN, 1, p);
  SendMessage(WM_LBUTTONUP, 0, p);
}

LRESULT CButton::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case BM_GETCHECK:
      return check_;
    case BM_SETCHECK:
      // Stores the state without telling the parent, so setting a check from code raises no
      // WM_COMMAND.
      check_ = static_cast<int>(wp);
      update();
      return 0;
    case BM_SETSTATE:
      update();
      return 0;
    default:
      return CWnd::DefWindowProc(msg, wp, lp);
  }
}

void CButton::OnLButtonDown(UINT, CPoint) {
  down_ = true;
  if (focusPolicy() != Qt::NoFocus) setFocus(Qt::MouseFocusReason);
}

// Qt reports the second press of a quick pair as a double click instead of a press. Treating it as
// a press makes fast clicking count each time.
void CButton::OnLButtonDblClk(UINT flags, CPoint point) { CButton::OnLButtonDown(flags, point); }

// A click counts only if the press began on this button and the release is still inside it;
// dragging off before letting go cancels it.
void CButton::OnLButtonUp(UINT, CPoint point) {
  if (!down_) return;
  down_ = false;
  CRect client;
  GetClientRect(&client);
  if (!client.PtInRect(point)) return;
  // Toggled before the parent is told, so that its handler already reads the new state.
  if ((style_ & BS_TYPEMASK) == BS_AUTOCHECKBOX) SendMessage(BM_SETCHECK, check_ ? 0 : 1);
  if (CWnd* parent = GetParent()) {
    parent->SendMessage(WM_COMMAND, MAKEWPARAM(ctrl_id_, BN_CLICKED),
                        reinterpret_cast<LPARAM>(this));
  }
}

// ---------------------------------------------------------------- dialogs

static std::map<UINT, DialogTemplate>& Templates() {
  // Created on first use, so templates can be registered from static initialisers in other source
  // files, whatever their order.
  static std::map<UINT, DialogTemplate> templates;
  return templates;
}

// A template registered under an existing id replaces the earlier one.
void RegisterDialogTemplate(const DialogTemplate& tmpl) { Templates()[tmpl.id] = tmpl; }

const DialogTemplate* FindDialogTemplate(UINT id) {
  auto it = Templates().find(id);
  return it == Templates().end() ? nullptr : &it->second;
}

// Converts dialog units to pixels, rounding down. The far edges are converted from x + cx and y +
// cy, not from the size alone, so touching items still touch: x 5 with cx 5 spans 7 to 15, and an
// item at x 10 starts at 15.
CRect MapDialogRect(int x, int y, int cx, int cy) {
  // Base units of the 8-point template font: 6 by 13 pixels.
  auto hx = [](int v) { return v * 6 / 4; };
  auto hy = [](int v) { return v * 13 / 8; };
  return CRect(hx(x), hy(y), hx(x + cx), hy(y + cy));
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  if (!dx || !dx->m_pDlgWnd) return;
  // Data exchange runs on each UpdateData, in both directions. Once the control has taken its
  // place in the dialog, later passes must leave it alone.
  if (control.GetParent() == dx->m_pDlgWnd && control.GetDlgCtrlID() == id) return;
  control.SubclassDlgItem(static_cast<UINT>(id), dx->m_pDlgWnd);
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
  CButton* button = dx && dx->m_pDlgWnd ? dynamic_cast<CButton*>(dx->m_pDlgWnd->GetDlgItem(id))
                                        : nullptr;
  // If the control is missing or is not a CButton, value keeps its content. When saving, the
  // control is read into value; otherwise value is written to the control.
  if (!button) return;
  if (dx->m_bSaveAndValidate) {
    value = button->GetCheck();
  } else {
    button->SetCheck(value);
  }
}

void DDX_Text(CDataExchange* dx, int id, std::string& value) {
  CWnd* item = dx && dx->m_pDlgWnd ? dx->m_pDlgWnd->GetDlgItem(id) : nullptr;
  if (!item) return;
  if (dx->m_bSaveAndValidate) {
    value = item->GetWindowText();
  } else {
    item->SetWindowText(value);
  }
}

// The parent is only remembered here. Build makes it the Qt parent for WS_CHILD dialogs alone, so
// a dialog window is not deleted along with its owner.
CDialog::CDialog(UINT template_id, CWnd* parent)
    : CWnd(nullptr), template_id_(template_id), owner_(parent) {}

CDialog::~CDialog() = default;

CWnd* CreateTemplateControl(const std::string& cls);

// Creates the window and its controls from the template, once; later calls return at once. Without
// a template it is still built, as an empty popup. WM_CREATE and OnInitDialog come last because
// they may use the controls.
BOOL CDialog::Build() {
  if (built_) return TRUE;
  const DialogTemplate* tmpl = FindDialogTemplate(template_id_);
  style_ = tmpl ? tmpl->style : (WS_POPUP | WS_SYSMENU);
  if (style_ & WS_CHILD) {
    if (owner_) setParent(owner_);
  } else {
    Qt::WindowFlags flags = Qt::Dialog;
    if (!(style_ & WS_CAPTION)) flags |= Qt::FramelessWindowHint;
    setWindowFlags(flags);
  }
  if (tmpl) {
    const CRect size = MapDialogRect(0, 0, tmpl->cx, tmpl->cy);
    resize(size.Width(), size.Height());
    text_ = tmpl->title;
    setWindowTitle(ToQ(text_));
    for (const DialogItemTemplate& item : tmpl->items) {
      CWnd* control = CreateTemplateControl(item.cls);
      const CRect r = MapDialogRect(item.x, item.y, item.cx, item.cy);
      // The dialog becomes the Qt parent and thereby the owner of the control, so nothing else
      // here has to delete it.
      control->CreateWnd(this, r, static_cast<UINT>(item.id), item.style | WS_CHILD, item.text);
    }
  }
  built_ = true;
  WindowProc(WM_CREATE, 0, 0);
  OnInitDialog();
  return TRUE;
}

BOOL CDialog::Create(UINT template_id, CWnd* parent) {
  template_id_ = template_id;
  owner_ = parent;
  if (!Build()) return FALSE;
  if (style_ & WS_VISIBLE) show();
  return TRUE;
}

BOOL CDialog::OnInitDialog() {
  // Moves the member values into the controls and lets DDX_Control attach the dialog's own control
  // objects. An override should call this base method before using them.
  UpdateData(FALSE);
  return TRUE;
}

BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return TRUE;
}

// Shows the dialog and returns the value given to EndDialog, or -1 if it could not be built. The
// flag is reset before Build because OnInitDialog may already call EndDialog, in which case the
// dialog is not shown at all.
intptr_t CDialog::DoModal() {
  ended_ = false;
  if (!Build()) return -1;
  if (!ended_) {
    setWindowModality(Qt::ApplicationModal);
    show();
    QEventLoop loop;
    loop_ = &loop;
    // Checked again because show() can run handlers that end the dialog; a quit sent before exec()
    // starts would not stop the loop.
    if (!ended_) loop.exec();
    // loop_ points to a local variable and must not outlive this block.
    loop_ = nullptr;
  }
  DestroyWindow();
  return result_;
}

// Only records the result, hides the window and asks the loop to stop; the calling handler still
// runs to its end, and DoModal then destroys the window. loop_ is null when no modal loop is
// running.
void CDialog::EndDialog(int result) {
  result_ = result;
  ended_ = true;
  hide();
  if (loop_) loop_->quit();
}

BOOL CDialog::OnCommand(WPARAM wp, LPARAM) {
  // The low word is the control id. The notification code in the high word is not looked at.
  switch (LOWORD(wp)) {
    case IDOK:
      OnOK();
      return TRUE;
    case IDCANCEL:
      OnCancel();
      return TRUE;
    default:
      return FALSE;
  }
}

// Escape cancels a dialog window; Enter presses its default button when
// that is shown and enabled, and nothing else (a window without one, as the
// main window, ignores it). A dialog inside another window (a page) leaves
// both keys to that window.
void CDialog::keyPressEvent(QKeyEvent* e) {
  if (!isWindow() || e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
    QWidget::keyPressEvent(e);
    return;
  }
  if (e->key() == Qt::Key_Escape) {
    // Takes the same path as a cancel button, so overrides of OnCommand and OnCancel see it, but
    // lp is 0 instead of a pointer to a button.
    SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return;
  }
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    for (CButton* b : findChildren<CButton*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (b->GetDlgCtrlID() == static_cast<int>(def_id_) && b->isVisibleTo(this) &&
          b->isEnabled()) {
        b->Click();
        return;
      }
    }
  }
  QWidget::keyPressEvent(e);
}

BOOL CToolTipCtrl::AddTool(CWnd* wnd, const std::string& text) {
  if (!wnd) return FALSE;
  // The text is stored in the target window and Qt displays it, so this object keeps nothing. A
  // second call for the same window replaces the text.
  wnd->setToolTip(ToQ(text));
  return TRUE;
}
