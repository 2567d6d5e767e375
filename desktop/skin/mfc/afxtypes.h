// Plain value types and constants of the window layer: the names the desktop
// code is written against, implemented on Qt.
#pragma once

#include <cstdint>
#include <string>

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QSize>

// An int rather than bool, so a nonzero value other than 1 counts as true yet differs from TRUE.
// Test against FALSE, as EnableWindow does.
typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef uintptr_t UINT_PTR;
// Message parameters are as wide as a pointer because some messages carry one: WM_SETFONT passes a
// CFont* here, and WM_COMMAND from a button passes the button in its LPARAM.
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uint32_t COLORREF;  // 0x00BBGGRR
typedef wchar_t WCHAR;

// Each channel is masked to 8 bits, so 256 wraps to 0 instead of spilling into the next channel.
// Red sits in the low byte: RGB(255, 128, 0) gives 0x000080FF.
inline constexpr COLORREF RGB(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
inline constexpr int GetRValue(COLORREF c) { return c & 0xFF; }
inline constexpr int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
inline constexpr int GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }
inline QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
// Drops the alpha of the colour; ToQColor always gives back an opaque one.
inline COLORREF FromQColor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

// The halves go through uint32_t before masking, so a negative lo cannot spread its sign into hi:
// MAKEWPARAM(-1, 2) is 0x0002FFFF.
inline constexpr WPARAM MAKEWPARAM(int lo, int hi) {
  return static_cast<WPARAM>((static_cast<uint32_t>(lo) & 0xFFFF) |
                             ((static_cast<uint32_t>(hi) & 0xFFFF) << 16));
}
inline constexpr LPARAM MAKELPARAM(int lo, int hi) {
  return static_cast<LPARAM>((static_cast<uint32_t>(lo) & 0xFFFF) |
                             ((static_cast<uint32_t>(hi) & 0xFFFF) << 16));
}
// Unsigned, 0 to 65535, which suits ids and sizes. Coordinates need GET_X_LPARAM and GET_Y_LPARAM.
inline constexpr int LOWORD(uintptr_t v) { return static_cast<int>(v & 0xFFFF); }
inline constexpr int HIWORD(uintptr_t v) { return static_cast<int>((v >> 16) & 0xFFFF); }
// The cast to int16_t restores the sign, so a point left of or above the window survives packing:
// -5 is stored as 0xFFFB and read back as -5. Coordinates outside -32768 to 32767 do not survive.
inline constexpr int GET_X_LPARAM(LPARAM v) { return static_cast<int16_t>(v & 0xFFFF); }
inline constexpr int GET_Y_LPARAM(LPARAM v) { return static_cast<int16_t>((v >> 16) & 0xFFFF); }

struct POINT {
  int x;
  int y;
};
struct SIZE {
  int cx;
  int cy;
};
struct RECT {
  int left;
  int top;
  int right;
  int bottom;
};

class CPoint : public POINT {
 public:
  CPoint() : POINT{0, 0} {}
  CPoint(int px, int py) : POINT{px, py} {}
  CPoint(const POINT& p) : POINT(p) {}
  // Explicit, so that a plain integer is not silently taken for a packed point.
  explicit CPoint(LPARAM lp) : POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)} {}
  bool operator==(const CPoint& o) const { return x == o.x && y == o.y; }
  QPoint ToQ() const { return QPoint(x, y); }
};

class CSize : public SIZE {
 public:
  CSize() : SIZE{0, 0} {}
  CSize(int w, int h) : SIZE{w, h} {}
  CSize(const SIZE& s) : SIZE(s) {}
  bool operator==(const CSize& o) const { return cx == o.cx && cy == o.cy; }
  bool operator!=(const CSize& o) const { return !(*this == o); }
};

// A rectangle whose right and bottom edges lie just outside it, so Width() is right - left and
// neighbours can share an edge value. Nothing here normalises the edges, and an inverted rectangle
// has a negative width or height.
class CRect : public RECT {
 public:
  CRect() : RECT{0, 0, 0, 0} {}
  CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
  CRect(const RECT& r) : RECT(r) {}
  // Adds the width to x because QRect::right() is one less than the outer edge: a QRect at x 10
  // with width 5 has right() 14, while this rectangle needs 15.
  CRect(const QRect& q) : RECT{q.x(), q.y(), q.x() + q.width(), q.y() + q.height()} {}
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CSize Size() const { return CSize(Width(), Height()); }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint BottomRight() const { return CPoint(right, bottom); }
  BOOL IsRectEmpty() const { return right <= left || bottom <= top; }
  // Stricter than IsRectEmpty: (5, 5, 5, 5) is empty but not null.
  BOOL IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  // The left and top edges count as inside, the right and bottom ones do not, so two rectangles
  // sharing an edge do not both claim a point on it.
  BOOL PtInRect(const POINT& p) const {
    return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
  }
  void SetRect(int l, int t, int r, int b) { left = l; top = t; right = r; bottom = b; }
  void SetRectEmpty() { SetRect(0, 0, 0, 0); }
  void OffsetRect(int dx, int dy) { left += dx; right += dx; top += dy; bottom += dy; }
  void MoveToXY(int x, int y) { OffsetRect(x - left, y - top); }
  void MoveToX(int x) { OffsetRect(x - left, 0); }
  void MoveToY(int y) { OffsetRect(0, y - top); }
  // Does not stop at zero size: (0, 0, 10, 10) deflated by 6 on all sides becomes (6, 6, 4, 4),
  // with Width() -2. Check IsRectEmpty afterwards where that matters.
  void DeflateRect(int l, int t, int r, int b) { left += l; top += t; right -= r; bottom -= b; }
  void DeflateRect(int dx, int dy) { DeflateRect(dx, dy, dx, dy); }
  void InflateRect(int dx, int dy) { DeflateRect(-dx, -dy, -dx, -dy); }
  bool operator==(const CRect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
  bool operator!=(const CRect& o) const { return !(*this == o); }
  QRect ToQ() const { return QRect(left, top, Width(), Height()); }
};

// Text format flags of CDC::DrawText.
enum : UINT {
  // Zero, so it cannot be tested as a bit; left alignment is what remains when neither DT_CENTER
  // nor DT_RIGHT is set.
  DT_LEFT = 0x0,
  DT_CENTER = 0x1,
  DT_RIGHT = 0x2,
  DT_VCENTER = 0x4,
  DT_BOTTOM = 0x8,
  DT_WORDBREAK = 0x10,
  DT_SINGLELINE = 0x20,
  DT_NOCLIP = 0x100,
  DT_CALCRECT = 0x400,
  DT_NOPREFIX = 0x800,
  DT_END_ELLIPSIS = 0x8000,
  DT_WORD_ELLIPSIS = 0x40000,
};

enum { TRANSPARENT = 1, OPAQUE = 2 };
enum : DWORD { SRCCOPY = 0x00CC0020 };
enum { PS_SOLID = 0, PS_DASH = 1, PS_DOT = 2, PS_INSIDEFRAME = 6 };

// Window messages the toolkit sends, posts or handles.
enum : UINT {
  WM_CREATE = 0x0001,
  WM_DESTROY = 0x0002,
  WM_SIZE = 0x0005,
  WM_SETFOCUS = 0x0007,
  WM_KILLFOCUS = 0x0008,
  WM_SETTEXT = 0x000C,
  WM_PAINT = 0x000F,
  WM_CLOSE = 0x0010,
  WM_ERASEBKGND = 0x0014,
  WM_WINDOWPOSCHANGED = 0x0047,
  WM_NOTIFY = 0x004E,
  WM_SETFONT = 0x0030,
  WM_GETFONT = 0x0031,
  WM_NCPAINT = 0x0085,
  WM_NCLBUTTONDOWN = 0x00A1,
  WM_COMMAND = 0x0111,
  WM_TIMER = 0x0113,
  WM_MOUSEMOVE = 0x0200,
  WM_LBUTTONDOWN = 0x0201,
  WM_LBUTTONUP = 0x0202,
  WM_LBUTTONDBLCLK = 0x0203,
  WM_MOUSELEAVE = 0x02A3,
  WM_USER = 0x0400,
  BM_GETCHECK = 0x00F0,
  BM_SETCHECK = 0x00F1,
  BM_SETSTATE = 0x00F3,
  CB_GETDROPPEDSTATE = 0x0157,
  EM_SETPASSWORDCHAR = 0x00CC,
  EM_GETPASSWORDCHAR = 0x00D2,
  TCM_SETITEMSIZE = 0x1329,
};

enum { HTCAPTION = 2 };

// Notification codes.
enum : UINT { BN_CLICKED = 0, CBN_SELCHANGE = 1, CBN_DROPDOWN = 7 };
// Negative codes are stored in the unsigned NMHDR::code, so the constant gets the same cast: -551
// becomes 4294966745 with a 32-bit UINT, and comparisons work without a sign mismatch.
enum : UINT { TCN_SELCHANGE = static_cast<UINT>(-551) };
enum : UINT { NM_CLICK = static_cast<UINT>(-2) };

struct NMHDR {
  class CWnd* hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};

// Dialog results and standard control ids.
enum { IDOK = 1, IDCANCEL = 2 };

// Show states.
enum { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5, SW_SHOWDEFAULT = 10 };

// SetWindowPos flags.
enum : UINT {
  SWP_NOSIZE = 0x0001,
  SWP_NOMOVE = 0x0002,
  SWP_NOZORDER = 0x0004,
  SWP_NOACTIVATE = 0x0010,
  SWP_SHOWWINDOW = 0x0040,
  SWP_HIDEWINDOW = 0x0080,
  SWP_NOOWNERZORDER = 0x0200,
};

// RedrawWindow flags.
enum : UINT {
  RDW_INVALIDATE = 0x0001,
  RDW_ERASE = 0x0004,
  RDW_VALIDATE = 0x0008,
  RDW_NOERASE = 0x0020,
  RDW_ERASENOW = 0x0200,
  RDW_UPDATENOW = 0x0100,
  RDW_FRAME = 0x0400,
};

// Window styles (only what the toolkit reads or sets).
enum : DWORD {
  WS_POPUP = 0x80000000u,
  WS_CHILD = 0x40000000u,
  WS_VISIBLE = 0x10000000u,
  WS_DISABLED = 0x08000000u,
  WS_CLIPSIBLINGS = 0x04000000u,
  WS_CAPTION = 0x00C00000u,
  WS_BORDER = 0x00800000u,
  WS_SYSMENU = 0x00080000u,
  WS_TABSTOP = 0x00010000u,
  // The ES_, BS_ and SS_ values share the same low bits, so their meaning depends on the class of
  // the control that reads the style.
  ES_MULTILINE = 0x0004,
  ES_PASSWORD = 0x0020,
  ES_AUTOVSCROLL = 0x0040,
  ES_AUTOHSCROLL = 0x0080,
  ES_WANTRETURN = 0x1000,
  BS_AUTOCHECKBOX = 0x0003,
  // The button type is a number in the low four bits, not a set of flags. Mask first, then compare
  // with BS_AUTOCHECKBOX.
  BS_TYPEMASK = 0x000F,
  SS_GRAYFRAME = 0x0008,
};
enum : DWORD { WS_EX_CLIENTEDGE = 0x0200, WS_EX_NOPARENTNOTIFY = 0x0004 };

// List view rectangle codes.
enum { LVIR_BOUNDS = 0, LVIR_ICON = 1, LVIR_LABEL = 2 };

// Menu flags.
enum : UINT {
  MF_STRING = 0x0000,
  MF_GRAYED = 0x0001,
  MF_DISABLED = 0x0002,
  MF_OWNERDRAW = 0x0100,
  MF_SEPARATOR = 0x0800,
};
enum : UINT { TPM_LEFTALIGN = 0x0000, TPM_RIGHTBUTTON = 0x0002 };

// Owner-draw item states.
enum : UINT { ODS_SELECTED = 0x0001, ODS_GRAYED = 0x0002, ODS_DISABLED = 0x0004 };
enum : UINT { ODT_MENU = 1, ODT_LISTBOX = 2, ODT_LISTVIEW = 102 };

// Metrics of the standard vertical scroll bar.
enum { SM_CXVSCROLL = 2, SM_CYVSCROLL = 20 };
int GetSystemMetrics(int index);

// UTF-8 text <-> Qt text.
inline QString ToQ(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
inline std::string FromQ(const QString& s) { return s.toUtf8().toStdString(); }
