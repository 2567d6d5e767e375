// Common controls of the window layer: tab strip, header, report/icon list,
// list box, edit, combo box, popup menu and image list. Each keeps the data
// and the default behaviour the skinned classes build on; painting is theirs.
#pragma once

#include <string>
#include <vector>

#include "desktop/skin/mfc/afxwin.h"

class QLineEdit;
class QPlainTextEdit;

class CTabCtrl : public CWnd {
 public:
  CTabCtrl() { setFocusPolicy(Qt::ClickFocus); }
  int InsertItem(int index, const std::string& text);
  int GetItemCount() const { return static_cast<int>(items_.size()); }
  CSize SetItemSize(CSize size) {
    const LRESULT r = SendMessage(TCM_SETITEMSIZE, 0, MAKELPARAM(size.cx, size.cy));
    return CSize(LOWORD(static_cast<uintptr_t>(r)), HIWORD(static_cast<uintptr_t>(r)));
  }
  CSize GetItemSize() const { return item_size_; }
  LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

 private:
  std::vector<std::string> items_;
  CSize item_size_;
};

class CHeaderCtrl : public CWnd {
 public:
  struct Column {
    std::string text;
    int width;
  };
  int GetItemCount() const { return static_cast<int>(columns_.size()); }
  BOOL GetItemRect(int index, RECT* rect) const;
  std::string GetItemText(int index) const;
  int InsertItem(int index, const std::string& text, int width);
  void SetItemWidth(int index, int width);
  // Asks the header for its height (the header answers its layout request).
  virtual int LayoutHeight() { return 24; }
  std::vector<Column>& Columns() { return columns_; }

 protected:
  std::vector<Column> columns_;
};

// A list view: report view (rows and columns under a header) or icon view
// (items in a grid). Rows are painted by DrawItem, one pass per visible row.
class CListCtrl : public CWnd {
 public:
  enum View { kReport = 0, kIcon = 1 };

  CListCtrl();
  void SetView(int view) { view_ = view; UpdateLayout(); }
  int GetView() const { return view_; }
  int InsertColumn(int index, const std::string& text, int format, int width);
  int InsertItem(int index, const std::string& text);
  BOOL SetItemText(int row, int col, const std::string& text);
  std::string GetItemText(int row, int col) const;
  BOOL DeleteItem(int row);
  virtual BOOL DeleteAllItems();
  int GetItemCount() const { return static_cast<int>(rows_.size()); }
  BOOL SetCheck(int row, BOOL check);
  BOOL GetCheck(int row) const;
  BOOL GetItemRect(int row, RECT* rect, int code) const;
  BOOL GetSubItemRect(int row, int col, int code, RECT* rect) const;
  int HitTest(CPoint point) const;
  CHeaderCtrl* GetHeaderCtrl() const { return header_; }
  // Puts another header object in place of the current one (columns kept).
  void ReplaceHeader(CHeaderCtrl* header);
  BOOL Scroll(CSize size);
  CPoint GetScrollOffset() const { return CPoint(scroll_x_, scroll_top_); }
  int GetTopIndex() const { return scroll_top_; }
  int GetCountPerPage() const;
  int GetRowHeight() const { return row_height_; }
  void SetIconSpacing(int cx, int cy) { spacing_ = CSize(cx, cy); UpdateLayout(); }
  BOOL GetScrollBarInfo(SCROLLBARINFO* info) const override;
  // Measures the rows again (as after WM_WINDOWPOSCHANGED).
  void RemeasureRows();

  virtual void DrawItem(LPDRAWITEMSTRUCT /*dis*/) {}
  virtual void MeasureItem(LPMEASUREITEMSTRUCT /*mis*/) {}
  LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  void PreSubclassWindow() override { RemeasureRows(); }

 protected:
  void OnPaint() override;
  BOOL OnEraseBkgnd(CDC* dc) override;
  void OnSize(UINT type, int cx, int cy) override;
  BOOL OnMouseWheel(UINT flags, short delta, CPoint point) override;
  void OnLButtonDown(UINT flags, CPoint point) override;
  void UpdateLayout();
  int HeaderHeight() const;
  bool HasVScroll() const;
  // Called whenever what decides the vertical scroll bar changes: the size,
  // place or visibility of the list, its rows, row height or scroll position.
  // Never called from a paint, so an overlay placed here cannot make the list
  // paint itself again and again.
  virtual void OnScrollGeometryChanged() {}
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Row {
    std::vector<std::string> texts;
    BOOL checked = FALSE;
  };
  int view_ = kReport;
  CHeaderCtrl own_header_;
  CHeaderCtrl* header_;
  std::vector<Row> rows_;
  int row_height_ = 20;
  int scroll_x_ = 0;
  int scroll_top_ = 0;
  CSize spacing_{76, 76};
};

class CListBox : public CWnd {
 public:
  int AddString(const std::string& text);
  int GetCount() const { return static_cast<int>(items_.size()); }
  std::string GetText(int index) const;
  virtual void ResetContent();
  int SetItemHeight(int index, int height);
  int GetItemHeight(int index) const;
  BOOL GetItemRect(int index, RECT* rect) const;
  int ItemFromPoint(CPoint point) const;

  virtual void DrawItem(LPDRAWITEMSTRUCT /*dis*/) {}
  virtual void MeasureItem(LPMEASUREITEMSTRUCT /*mis*/) {}
  virtual int CompareItem(void* /*cis*/) { return 0; }

 protected:
  void OnPaint() override;
  void OnLButtonDown(UINT flags, CPoint point) override;

 private:
  std::vector<std::string> items_;
  int item_height_ = 0;  // 0: not measured yet
  int current_ = -1;
};

// A text box: one line, or several with ES_MULTILINE. The window's client area
// is the text field; the frame around it is the non-client area that OnNcPaint
// paints.
class CEdit : public CWnd {
 public:
  CEdit();
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  void SetWindowText(const std::string& text) override;
  std::string GetWindowText() const override;
  int GetWindowTextLength() const { return static_cast<int>(GetWindowText().size()); }
  void SetPasswordChar(wchar_t ch) { SendMessage(EM_SETPASSWORDCHAR, static_cast<WPARAM>(ch)); }
  wchar_t GetPasswordChar() const { return password_char_; }
  // The one-line field (hidden, and unused, in a box of several lines).
  QLineEdit* Field() const { return field_; }
  // The field of a box of several lines; null in a one-line box.
  QPlainTextEdit* Lines() const { return lines_; }
  bool FieldHasFocus() const;
  // Applies the colour the reflected colour request chose.
  void ApplyTextColor(COLORREF color);
  LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  void PreSubclassWindow() override;

 protected:
  // Reflected colour request: sets the text colour into dc.
  virtual void CtlColor(CDC* /*dc*/) {}
  void RefreshColor();
  void OnSize(UINT type, int cx, int cy) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  static constexpr int kFrame = 2;

 private:
  QWidget* ActiveField() const;

  QLineEdit* field_;
  QPlainTextEdit* lines_ = nullptr;
  wchar_t password_char_ = 0;
};

class CComboBox : public CWnd {
 public:
  CComboBox() { setFocusPolicy(Qt::StrongFocus); }
  int AddString(const std::string& text);
  int GetCount() const { return static_cast<int>(items_.size()); }
  int GetCurSel() const { return cur_; }
  int SetCurSel(int index);
  std::string GetLBText(int index) const;
  void ResetContent();
  // Opens the list (the user picks with the mouse); closes it when show is
  // FALSE.
  void ShowDropDown(BOOL show = TRUE);
  BOOL GetDroppedState() const { return dropped_; }
  LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

 protected:
  void OnLButtonDown(UINT flags, CPoint point) override;

 private:
  std::vector<std::string> items_;
  int cur_ = -1;
  BOOL dropped_ = FALSE;
};

// A popup menu whose items the owner measures and draws.
class CMenu {
 public:
  struct Item {
    UINT flags;
    UINT id;
    uintptr_t data;
    std::string text;
  };
  virtual ~CMenu();
  BOOL CreatePopupMenu();
  BOOL AppendMenu(UINT flags, UINT id, uintptr_t data);
  BOOL AppendMenu(UINT flags, UINT id, const std::string& text);
  BOOL DestroyMenu();
  int GetMenuItemCount() const { return static_cast<int>(items_.size()); }
  const Item& GetItem(int index) const { return items_[static_cast<size_t>(index)]; }
  // Shows the menu at the screen point; the chosen command reaches owner as
  // WM_COMMAND. Returns when the menu closes.
  BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner);
  // Lays out and paints the whole menu into dc (selected: the highlighted
  // item or -1); the popup window shows exactly this.
  CSize PaintMenu(CDC* dc, int selected);
  CSize MenuSize();

  virtual void MeasureItem(LPMEASUREITEMSTRUCT /*mis*/) {}
  virtual void DrawItem(LPDRAWITEMSTRUCT /*dis*/) {}

 private:
  std::vector<Item> items_;
  bool created_ = false;
};

class CImageList {
 public:
  BOOL Create(int cx, int cy, UINT flags, int initial, int grow) {
    size_ = CSize(cx, cy);
    (void)flags; (void)initial; (void)grow;
    return cx > 0 && cy > 0;
  }
  int Add(const QImage& image) { images_.push_back(image); return static_cast<int>(images_.size()) - 1; }
  CSize GetSize() const { return size_; }
  int GetImageCount() const { return static_cast<int>(images_.size()); }

 private:
  CSize size_;
  std::vector<QImage> images_;
};
