// The small window layer the desktop is written against: device contexts,
// fonts, bitmaps, windows, dialogs and buttons, on Qt Widgets. It offers only
// what the skin toolkit and the desktop call on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QFont>
#include <QImage>
#include <QWidget>

#include "desktop/skin/mfc/afxtypes.h"

class QEventLoop;
class QPainter;
class CWnd;

// A font. Copies share nothing with Qt's default; an unset font draws in the
// application font.
class CFont {
 public:
  // Size in tenths of a point.
  BOOL CreatePointFont(int tenths, const std::string& face);
  // Height in pixels; weight 400 plain, 700 bold.
  BOOL CreatePixelFont(int pixels, const std::string& face, int weight = 400,
                       bool italic = false, bool underline = false);
  BOOL DeleteObject();
  bool IsValid() const { return valid_; }
  const QFont& GetQFont() const { return font_; }

 private:
  QFont font_;
  bool valid_ = false;
};
typedef CFont* HFONT;

// An off-screen picture that a memory DC draws into.
class CBitmap {
 public:
  BOOL CreateCompatibleBitmap(class CDC* dc, int cx, int cy);
  // A bitmap resource ("BITMAP" type) of the program.
  BOOL LoadBitmap(UINT id);
  BOOL DeleteObject();
  CSize GetSize() const { return CSize(image_.width(), image_.height()); }
  bool IsNull() const { return image_.isNull(); }
  QImage* GetImage() { return &image_; }

 private:
  QImage image_;
};

// A device context: a target device plus the drawing state (font, colours,
// background mode, window origin). Logical coordinates are device coordinates
// moved by the window origin.
class CDC {
 public:
  CDC() = default;
  explicit CDC(QPaintDevice* device) : device_(device) {}
  virtual ~CDC() = default;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;

  // An unbacked memory DC; it draws once a bitmap is selected.
  BOOL CreateCompatibleDC(CDC* /*reference*/) { return TRUE; }
  CBitmap* SelectObject(CBitmap* bitmap);
  CFont* SelectObject(CFont* font);
  CFont* GetCurrentFont() const { return font_; }

  QPaintDevice* GetDevice() const { return device_; }
  QImage* GetImage() const;
  BOOL IsPrinting() const { return FALSE; }

  CPoint SetWindowOrg(int x, int y);
  CPoint GetWindowOrg() const { return origin_; }
  // The clip box in logical coordinates.
  int GetClipBox(RECT* rect) const;
  void SetClipRect(const QRect& device_rect) { clip_ = device_rect; }

  COLORREF SetTextColor(COLORREF c) { COLORREF o = text_color_; text_color_ = c; return o; }
  COLORREF GetTextColor() const { return text_color_; }
  COLORREF SetBkColor(COLORREF c) { COLORREF o = bk_color_; bk_color_ = c; return o; }
  int SetBkMode(int mode) { int o = bk_mode_; bk_mode_ = mode; return o; }

  void FillSolidRect(const RECT& rect, COLORREF color);
  void FillSolidRect(int x, int y, int cx, int cy, COLORREF color);
  BOOL BitBlt(int x, int y, int cx, int cy, CDC* src, int sx, int sy, DWORD rop = SRCCOPY);
  BOOL StretchBlt(int x, int y, int cx, int cy, CDC* src, int sx, int sy, int scx, int scy,
                  DWORD rop = SRCCOPY);
  // Returns the text height; with DT_CALCRECT only measures into rect.
  int DrawText(const std::string& text, RECT* rect, UINT format);
  CSize GetTextExtent(const std::string& text) const;
  int GetTextHeight() const;

  void DrawLine(int x1, int y1, int x2, int y2, int width, COLORREF color, int style = PS_SOLID);
  // Outline inside the rectangle.
  void DrawFrame(const RECT& rect, int width, COLORREF color);
  void RoundRect(const RECT& rect, int ex, int ey, COLORREF pen);
  void DrawImage(const QRect& dst, const QImage& image, const QRect& src, bool smooth);

  // Opens a painter on the device with the origin and clip applied.
  bool BeginPaint(QPainter* painter) const;
  QFont CurrentQFont() const;

 protected:
  QPaintDevice* device_ = nullptr;
  CBitmap* bitmap_ = nullptr;
  CFont* font_ = nullptr;
  QWidget* font_source_ = nullptr;
  CPoint origin_;
  QRect clip_;
  COLORREF text_color_ = 0;
  COLORREF bk_color_ = 0xFFFFFF;
  int bk_mode_ = OPAQUE;
};
typedef CDC* HDC;

// The DC of one paint pass of a window; only valid inside its OnPaint.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* wnd);
};

struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  CWnd* hwndItem;
  CDC* hDC;
  RECT rcItem;
  uintptr_t itemData;
};
typedef DRAWITEMSTRUCT* LPDRAWITEMSTRUCT;

struct MEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  uintptr_t itemData;
};
typedef MEASUREITEMSTRUCT* LPMEASUREITEMSTRUCT;

struct SCROLLBARINFO {
  RECT rcScrollBar;  // screen coordinates
  int dxyLineButton;
  int xyThumbTop;  // relative to the bar's top
  int xyThumbBottom;
};

// A window. Qt events arrive as window messages through WindowProc, so code
// that sends messages and real input take the same road.
class CWnd : public QWidget {
 public:
  explicit CWnd(QWidget* parent = nullptr);
  ~CWnd() override;

  // Creates this object's window as a child of parent (or top-level).
  virtual BOOL CreateWnd(CWnd* parent, const RECT& rect, UINT id, DWORD style,
                         const std::string& text = std::string());
  // Replaces the template control id of parent by this object.
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  BOOL DestroyWindow();
  bool IsDestroyed() const { return destroyed_; }

  CWnd* GetSafeHwnd() { return this; }
  CWnd* GetParent() const;
  CWnd* GetDlgItem(int id) const;
  int GetDlgCtrlID() const { return ctrl_id_; }
  void SetDlgCtrlID(int id) { ctrl_id_ = id; }
  DWORD GetStyle() const { return style_; }
  void ModifyStyle(DWORD remove, DWORD add) { style_ = (style_ & ~remove) | add; }
  DWORD GetExStyle() const { return ex_style_; }
  void ModifyStyleEx(DWORD remove, DWORD add) { ex_style_ = (ex_style_ & ~remove) | add; }

  void GetClientRect(RECT* rect) const;
  void GetWindowRect(RECT* rect) const;
  void ScreenToClient(RECT* rect) const;
  void ScreenToClient(POINT* point) const;
  void ClientToScreen(RECT* rect) const;
  void ClientToScreen(POINT* point) const;
  void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE);
  void MoveWindow(const RECT& rect, BOOL repaint = TRUE);
  BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags);
  BOOL ShowWindow(int cmd);
  BOOL IsWindowVisible() const { return !isHidden(); }
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const { return isEnabled(); }
  virtual void SetWindowText(const std::string& text);
  virtual std::string GetWindowText() const { return text_; }
  void SetFont(CFont* font, BOOL redraw = TRUE);
  CFont* GetFont() const { return wnd_font_; }
  CWnd* SetFocus();
  static CWnd* GetFocus();

  void Invalidate(BOOL erase = TRUE);
  void InvalidateRect(const RECT* rect, BOOL erase = TRUE);
  void UpdateWindow();
  BOOL RedrawWindow(const RECT* rect = nullptr, UINT flags = RDW_INVALIDATE | RDW_ERASE);

  LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0);
  BOOL PostMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0);
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse_ms);
  BOOL KillTimer(UINT_PTR id);
  // One WM_MOUSELEAVE when the mouse next leaves the window.
  void TrackMouseEvent() { track_leave_ = true; }

  // Draws into this window's paint passes after OnPaint (used by animations
  // that must paint on their own timer).
  using Overlay = std::function<void(CDC*)>;
  void SetOverlay(const void* key, Overlay overlay);
  void ClearOverlay(const void* key);

  // The rectangle of the current paint pass, in client coordinates.
  const QRect& PaintRect() const { return paint_rect_; }

  virtual LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);
  virtual LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp);
  virtual void PreSubclassWindow() {}
  virtual BOOL GetScrollBarInfo(SCROLLBARINFO* /*info*/) const { return FALSE; }

 protected:
  virtual void OnPaint() {}
  virtual BOOL OnEraseBkgnd(CDC* /*dc*/) { return FALSE; }
  virtual void OnNcPaint() {}
  virtual void OnLButtonDown(UINT /*flags*/, CPoint /*point*/) {}
  virtual void OnLButtonUp(UINT /*flags*/, CPoint /*point*/) {}
  virtual void OnLButtonDblClk(UINT flags, CPoint point) { OnLButtonDown(flags, point); }
  virtual void OnMouseMove(UINT /*flags*/, CPoint /*point*/) {}
  virtual LRESULT OnMouseLeave() { return 0; }
  virtual BOOL OnMouseWheel(UINT /*flags*/, short /*delta*/, CPoint /*point*/) { return FALSE; }
  virtual void OnSetFocus(CWnd* /*old*/) {}
  virtual void OnKillFocus(CWnd* /*next*/) {}
  virtual void OnSize(UINT /*type*/, int /*cx*/, int /*cy*/) {}
  virtual void OnTimer(UINT_PTR /*id*/) {}
  virtual void OnDestroy() {}
  virtual void OnClose() { DestroyWindow(); }
  virtual BOOL OnCommand(WPARAM wp, LPARAM lp);
  virtual BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result);

  // Qt side.
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void customEvent(QEvent* event) override;

  std::string text_;
  int ctrl_id_ = 0;
  DWORD style_ = 0;
  DWORD ex_style_ = 0;
  CFont* wnd_font_ = nullptr;

 private:
  bool destroyed_ = false;
  bool track_leave_ = false;
  QRect paint_rect_;
  std::map<int, UINT_PTR> timers_;  // Qt timer id -> our id
  std::vector<std::pair<const void*, Overlay>> overlays_;
};

class CStatic : public CWnd {
 public:
  BOOL Create(const std::string& text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateWnd(parent, rect, id, style, text);
  }
};

// A push button or check box with the system's behaviour: a click (down and up
// inside) sends BN_CLICKED to the parent, an auto check box flips its state.
class CButton : public CWnd {
 public:
  CButton();
  BOOL Create(const std::string& text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateWnd(parent, rect, id, style, text);
  }
  int GetCheck() const { return check_; }
  void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
  // Performs a click as the user would.
  void Click();
  LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

 protected:
  void OnLButtonDown(UINT flags, CPoint point) override;
  void OnLButtonUp(UINT flags, CPoint point) override;
  void OnLButtonDblClk(UINT flags, CPoint point) override;

 private:
  int check_ = 0;
  bool down_ = false;
};

// Dialog templates: what a dialog resource holds. Sizes are dialog units.
struct DialogItemTemplate {
  int id;
  std::string cls;  // "BUTTON", "EDIT", "STATIC", "COMBOBOX", "LISTBOX", ...
  std::string text;
  int x, y, cx, cy;
  DWORD style;
};
struct DialogTemplate {
  UINT id;
  DWORD style;
  int cx, cy;
  std::string title;
  std::vector<DialogItemTemplate> items;
};
void RegisterDialogTemplate(const DialogTemplate& tmpl);
const DialogTemplate* FindDialogTemplate(UINT id);
// Dialog units to pixels for the templates' 8-point font.
CRect MapDialogRect(int x, int y, int cx, int cy);

class CDataExchange {
 public:
  CDataExchange(CWnd* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
  CWnd* m_pDlgWnd;
  BOOL m_bSaveAndValidate;
};
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, std::string& value);

class CDialog : public CWnd {
 public:
  CDialog(UINT template_id, CWnd* parent = nullptr);
  ~CDialog() override;

  // Runs the dialog until EndDialog and returns its result.
  virtual intptr_t DoModal();
  // Modeless: builds the window and runs OnInitDialog.
  BOOL Create(UINT template_id, CWnd* parent = nullptr);
  void EndDialog(int result);
  BOOL UpdateData(BOOL save = TRUE);
  virtual BOOL OnInitDialog();
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  bool IsModalRunning() const { return loop_ != nullptr; }
  // The button that Enter presses when no button has the focus (IDOK
  // unless set).
  void SetDefID(UINT id) { def_id_ = id; }
  UINT GetDefID() const { return def_id_; }
  UINT GetTemplateId() const { return template_id_; }
  CWnd* GetOwner() const { return owner_; }

 protected:
  virtual void DoDataExchange(CDataExchange* /*dx*/) {}
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  void OnClose() override { OnCancel(); }
  void keyPressEvent(QKeyEvent* event) override;

 private:
  BOOL Build();

  UINT template_id_;
  CWnd* owner_;
  bool built_ = false;
  bool ended_ = false;
  int result_ = 0;
  UINT def_id_ = IDOK;
  QEventLoop* loop_ = nullptr;
};

// Tooltips: relayed messages are accepted and ignored; tools show their text
// through Qt's own tooltip.
class CToolTipCtrl {
 public:
  BOOL Create(CWnd* parent, DWORD style = 0) { parent_ = parent; (void)style; return parent != nullptr; }
  BOOL AddTool(CWnd* wnd, const std::string& text);
  void Activate(BOOL on) { active_ = on; }
  void RelayEvent(UINT /*msg*/) {}
  CWnd* GetSafeHwnd() const { return parent_; }

 private:
  CWnd* parent_ = nullptr;
  BOOL active_ = FALSE;
};

// The process's operating-system major version as the desktop reads it; this
// build reports a modern system.
int GetOsMajorVersion();
