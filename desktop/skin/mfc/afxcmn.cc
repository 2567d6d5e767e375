#include "desktop/skin/mfc/afxcmn.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPainter>

// Makes the placeholder window for one control of a dialog template; the
// dialog's member control replaces it when it is subclassed.
CWnd* CreateTemplateControl(const std::string& cls) {
  if (cls == "BUTTON") return new CButton();
  if (cls == "STATIC") return new CStatic();
  if (cls == "EDIT") return new CEdit();
  if (cls == "COMBOBOX") return new CComboBox();
  if (cls == "LISTBOX") return new CListBox();
  if (cls == "SysListView32") return new CListCtrl();
  if (cls == "SysTabControl32") return new CTabCtrl();
  return new CWnd();
}

// ---------------------------------------------------------------- tab

int CTabCtrl::InsertItem(int index, const std::string& text) {
  index = std::max(0, std::min(index, GetItemCount()));
  items_.insert(items_.begin() + index, text);
  return index;
}

LRESULT CTabCtrl::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == TCM_SETITEMSIZE) {
    const CSize old = item_size_;
    item_size_ = CSize(LOWORD(static_cast<uintptr_t>(lp)), HIWORD(static_cast<uintptr_t>(lp)));
    return MAKELPARAM(old.cx, old.cy);
  }
  return CWnd::DefWindowProc(msg, wp, lp);
}

// ---------------------------------------------------------------- header

BOOL CHeaderCtrl::GetItemRect(int index, RECT* rect) const {
  if (index < 0 || index >= GetItemCount()) return FALSE;
  int left = 0;
  for (int i = 0; i < index; ++i) left += columns_[static_cast<size_t>(i)].width;
  *rect = CRect(left, 0, left + columns_[static_cast<size_t>(index)].width, height());
  return TRUE;
}

std::string CHeaderCtrl::GetItemText(int index) const {
  if (index < 0 || index >= GetItemCount()) return std::string();
  return columns_[static_cast<size_t>(index)].text;
}

int CHeaderCtrl::InsertItem(int index, const std::string& text, int width) {
  index = std::max(0, std::min(index, GetItemCount()));
  columns_.insert(columns_.begin() + index, Column{text, width});
  update();
  return index;
}

void CHeaderCtrl::SetItemWidth(int index, int width) {
  if (index >= 0 && index < GetItemCount()) columns_[static_cast<size_t>(index)].width = width;
}

// ---------------------------------------------------------------- list view

CListCtrl::CListCtrl() : header_(&own_header_) {
  own_header_.setParent(this);
  setFocusPolicy(Qt::ClickFocus);
}

void CListCtrl::ReplaceHeader(CHeaderCtrl* header) {
  if (!header || header == header_) return;
  header->Columns() = header_->Columns();
  header_->hide();
  header_ = header;
  header_->setParent(this);
  header_->show();
  UpdateLayout();
}

int CListCtrl::HeaderHeight() const {
  if (view_ != kReport) return 0;
  return std::max(0, header_->LayoutHeight());
}

void CListCtrl::UpdateLayout() {
  if (view_ != kReport) {
    header_->hide();
    update();
    return;
  }
  const int h = HeaderHeight();
  int total = 0;
  for (const auto& c : header_->Columns()) total += c.width;
  header_->setGeometry(-scroll_x_, 0, std::max(total, width() + scroll_x_), h);
  header_->setVisible(h > 0);
  update();
  OnScrollGeometryChanged();
}

int CListCtrl::InsertColumn(int index, const std::string& text, int /*format*/, int width) {
  const int i = header_->InsertItem(index, text, width);
  for (Row& r : rows_) {
    if (static_cast<int>(r.texts.size()) > i) r.texts.insert(r.texts.begin() + i, std::string());
  }
  UpdateLayout();
  return i;
}

int CListCtrl::InsertItem(int index, const std::string& text) {
  index = std::max(0, std::min(index, GetItemCount()));
  Row row;
  row.texts.push_back(text);
  rows_.insert(rows_.begin() + index, row);
  update();
  OnScrollGeometryChanged();
  return index;
}

BOOL CListCtrl::SetItemText(int row, int col, const std::string& text) {
  if (row < 0 || row >= GetItemCount() || col < 0) return FALSE;
  auto& texts = rows_[static_cast<size_t>(row)].texts;
  if (static_cast<int>(texts.size()) <= col) texts.resize(static_cast<size_t>(col) + 1);
  texts[static_cast<size_t>(col)] = text;
  update();
  return TRUE;
}

std::string CListCtrl::GetItemText(int row, int col) const {
  if (row < 0 || row >= GetItemCount() || col < 0) return std::string();
  const auto& texts = rows_[static_cast<size_t>(row)].texts;
  return col < static_cast<int>(texts.size()) ? texts[static_cast<size_t>(col)] : std::string();
}

BOOL CListCtrl::DeleteItem(int row) {
  if (row < 0 || row >= GetItemCount()) return FALSE;
  rows_.erase(rows_.begin() + row);
  scroll_top_ = std::min(scroll_top_, std::max(0, GetItemCount() - GetCountPerPage()));
  update();
  OnScrollGeometryChanged();
  return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
  rows_.clear();
  scroll_top_ = 0;
  update();
  OnScrollGeometryChanged();
  return TRUE;
}

BOOL CListCtrl::SetCheck(int row, BOOL check) {
  if (row < 0 || row >= GetItemCount()) return FALSE;
  rows_[static_cast<size_t>(row)].checked = check;
  return TRUE;
}

BOOL CListCtrl::GetCheck(int row) const {
  return row >= 0 && row < GetItemCount() && rows_[static_cast<size_t>(row)].checked;
}

BOOL CListCtrl::GetItemRect(int row, RECT* rect, int /*code*/) const {
  if (row < 0 || row >= GetItemCount()) return FALSE;
  if (view_ == kIcon) {
    const int cols = std::max(1, width() / std::max(1, spacing_.cx));
    const int x = (row % cols) * spacing_.cx;
    const int y = (row / cols) * spacing_.cy;
    *rect = CRect(x, y, x + spacing_.cx, y + spacing_.cy);
    return TRUE;
  }
  int total = 0;
  for (const auto& c : header_->Columns()) total += c.width;
  const int top = HeaderHeight() + (row - scroll_top_) * row_height_;
  *rect = CRect(-scroll_x_, top, total - scroll_x_, top + row_height_);
  return TRUE;
}

BOOL CListCtrl::GetSubItemRect(int row, int col, int code, RECT* rect) const {
  if (col < 0 || col >= header_->GetItemCount()) return FALSE;
  CRect r;
  if (!GetItemRect(row, &r, code)) return FALSE;
  if (col > 0) {
    CRect h;
    header_->GetItemRect(col, &h);
    r.left = r.left + h.left;
    r.right = r.left + h.Width();
  }
  *rect = r;
  return TRUE;
}

int CListCtrl::HitTest(CPoint point) const {
  for (int i = 0; i < GetItemCount(); ++i) {
    CRect r;
    GetItemRect(i, &r, LVIR_BOUNDS);
    if (r.PtInRect(point)) return i;
  }
  return -1;
}

int CListCtrl::GetCountPerPage() const {
  return std::max(0, (height() - HeaderHeight()) / std::max(1, row_height_));
}

bool CListCtrl::HasVScroll() const {
  return view_ == kReport && GetItemCount() > GetCountPerPage();
}

BOOL CListCtrl::Scroll(CSize size) {
  scroll_x_ = std::max(0, scroll_x_ + size.cx);
  const int rows = size.cy / std::max(1, row_height_);
  scroll_top_ = std::max(0, std::min(scroll_top_ + rows, GetItemCount() - GetCountPerPage()));
  UpdateLayout();
  return TRUE;
}

BOOL CListCtrl::GetScrollBarInfo(SCROLLBARINFO* info) const {
  if (!HasVScroll()) return FALSE;
  const int w = GetSystemMetrics(SM_CXVSCROLL);
  const int arrow = GetSystemMetrics(SM_CYVSCROLL);
  CRect bar(width() - w, HeaderHeight(), width(), height());
  const int track = std::max(0, bar.Height() - 2 * arrow);
  const int count = GetItemCount();
  const int page = std::max(1, GetCountPerPage());
  const int thumb = std::max(8, track * page / std::max(1, count));
  const int range = std::max(1, count - page);
  const int top = arrow + (track - thumb) * scroll_top_ / range;
  ClientToScreen(&bar);
  info->rcScrollBar = bar;
  info->dxyLineButton = w;
  info->xyThumbTop = top;
  info->xyThumbBottom = top + thumb;
  return TRUE;
}

void CListCtrl::RemeasureRows() {
  MEASUREITEMSTRUCT mis{ODT_LISTVIEW, static_cast<UINT>(ctrl_id_), 0, 0, 20, 0};
  MeasureItem(&mis);
  row_height_ = mis.itemHeight > 0 ? static_cast<int>(mis.itemHeight) : 20;
  update();
  OnScrollGeometryChanged();
}

LRESULT CListCtrl::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_WINDOWPOSCHANGED) {
    RemeasureRows();
    return 0;
  }
  return CWnd::DefWindowProc(msg, wp, lp);
}

BOOL CListCtrl::OnEraseBkgnd(CDC* dc) {
  CRect client;
  GetClientRect(&client);
  dc->FillSolidRect(client, 0xFFFFFF);
  return TRUE;
}

void CListCtrl::OnPaint() {
  CPaintDC dc(this);
  for (int row = scroll_top_; row < GetItemCount(); ++row) {
    CRect r;
    GetItemRect(row, &r, LVIR_BOUNDS);
    if (r.top >= height()) break;
    DRAWITEMSTRUCT dis{ODT_LISTVIEW, static_cast<UINT>(ctrl_id_), static_cast<UINT>(row), 0, 0,
                       this, &dc, r, 0};
    DrawItem(&dis);
  }
}

void CListCtrl::OnSize(UINT, int, int) { UpdateLayout(); }

void CListCtrl::moveEvent(QMoveEvent* event) {
  CWnd::moveEvent(event);
  OnScrollGeometryChanged();
}

void CListCtrl::showEvent(QShowEvent* event) {
  CWnd::showEvent(event);
  OnScrollGeometryChanged();
}

void CListCtrl::hideEvent(QHideEvent* event) {
  CWnd::hideEvent(event);
  OnScrollGeometryChanged();
}

BOOL CListCtrl::OnMouseWheel(UINT, short delta, CPoint) {
  Scroll(CSize(0, -delta / 120 * 3 * row_height_));
  return TRUE;
}

void CListCtrl::OnLButtonDown(UINT, CPoint) {
  if (CWnd* parent = GetParent()) {
    NMHDR nm{this, static_cast<UINT_PTR>(ctrl_id_), NM_CLICK};
    parent->SendMessage(WM_NOTIFY, static_cast<WPARAM>(ctrl_id_), reinterpret_cast<LPARAM>(&nm));
  }
}


// ---------------------------------------------------------------- list box

int CListBox::AddString(const std::string& text) {
  items_.push_back(text);
  update();
  return GetCount() - 1;
}

std::string CListBox::GetText(int index) const {
  return index >= 0 && index < GetCount() ? items_[static_cast<size_t>(index)] : std::string();
}

void CListBox::ResetContent() {
  items_.clear();
  current_ = -1;
  update();
}

int CListBox::SetItemHeight(int, int height) {
  item_height_ = height;
  update();
  return 0;
}

int CListBox::GetItemHeight(int index) const {
  if (item_height_ > 0) return item_height_;
  MEASUREITEMSTRUCT mis{ODT_LISTBOX, static_cast<UINT>(ctrl_id_), static_cast<UINT>(index), 0, 16,
                        0};
  const_cast<CListBox*>(this)->MeasureItem(&mis);
  return mis.itemHeight > 0 ? static_cast<int>(mis.itemHeight) : 16;
}

BOOL CListBox::GetItemRect(int index, RECT* rect) const {
  if (index < 0 || index >= GetCount()) return FALSE;
  const int h = GetItemHeight(index);
  *rect = CRect(0, index * h, width(), (index + 1) * h);
  return TRUE;
}

int CListBox::ItemFromPoint(CPoint point) const {
  for (int i = 0; i < GetCount(); ++i) {
    CRect r;
    GetItemRect(i, &r);
    if (r.PtInRect(point)) return i;
  }
  return -1;
}

void CListBox::OnPaint() {
  CPaintDC dc(this);
  for (int i = 0; i < GetCount(); ++i) {
    CRect r;
    GetItemRect(i, &r);
    if (r.top >= height()) break;
    DRAWITEMSTRUCT dis{ODT_LISTBOX, static_cast<UINT>(ctrl_id_), static_cast<UINT>(i), 0,
                       i == current_ ? ODS_SELECTED : 0u, this, &dc, r, 0};
    DrawItem(&dis);
  }
}

void CListBox::OnLButtonDown(UINT, CPoint point) {
  current_ = ItemFromPoint(point);
  update();
}

// ---------------------------------------------------------------- edit

CEdit::CEdit() : field_(new QLineEdit(this)) {
  field_->setFrame(false);
  field_->installEventFilter(this);
  field_->setMouseTracking(true);
  setFocusProxy(field_);
}

BOOL CEdit::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  ModifyStyleEx(0, WS_EX_CLIENTEDGE | WS_EX_NOPARENTNOTIFY);
  return CreateWnd(parent, rect, id, style | WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL);
}

void CEdit::PreSubclassWindow() {
  if ((style_ & ES_MULTILINE) && lines_ == nullptr) {
    // Several lines: a text area takes the one-line field's place.
    lines_ = new QPlainTextEdit(this);
    lines_->setFrameShape(QFrame::NoFrame);
    lines_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    lines_->setTabChangesFocus(true);
    lines_->setPlainText(field_->text());
    lines_->installEventFilter(this);
    lines_->viewport()->installEventFilter(this);
    lines_->viewport()->setMouseTracking(true);
    lines_->setGeometry(field_->geometry());
    field_->hide();
    setFocusProxy(lines_);
  }
  if ((style_ & ES_PASSWORD) && password_char_ == 0 && lines_ == nullptr) SetPasswordChar(L'*');
  RefreshColor();
}

QWidget* CEdit::ActiveField() const {
  if (lines_) return lines_;
  return field_;
}

bool CEdit::FieldHasFocus() const { return ActiveField()->hasFocus(); }

void CEdit::SetWindowText(const std::string& text) {
  text_ = text;
  if (lines_) {
    lines_->setPlainText(ToQ(text));
  } else {
    field_->setText(ToQ(text));
  }
}

std::string CEdit::GetWindowText() const {
  return FromQ(lines_ ? lines_->toPlainText() : field_->text());
}

void CEdit::ApplyTextColor(COLORREF color) {
  QWidget* w = ActiveField();
  QPalette pal = w->palette();
  pal.setColor(QPalette::Text, ToQColor(color));
  w->setPalette(pal);
}

void CEdit::RefreshColor() {
  CDC dc;
  dc.SetTextColor(0);
  CtlColor(&dc);
  ApplyTextColor(dc.GetTextColor());
}

LRESULT CEdit::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case EM_SETPASSWORDCHAR:
      // A box of several lines shows its text as typed.
      if (lines_) return 0;
      password_char_ = static_cast<wchar_t>(wp);
      field_->setEchoMode(password_char_ ? QLineEdit::Password : QLineEdit::Normal);
      return 0;
    case EM_GETPASSWORDCHAR:
      return password_char_;
    default:
      return CWnd::DefWindowProc(msg, wp, lp);
  }
}

void CEdit::OnSize(UINT, int cx, int cy) {
  const int f = (ex_style_ & WS_EX_CLIENTEDGE) ? kFrame : 0;
  ActiveField()->setGeometry(f, f, std::max(0, cx - 2 * f), std::max(0, cy - 2 * f));
}

bool CEdit::eventFilter(QObject* watched, QEvent* event) {
  QWidget* source = nullptr;
  if (watched == field_) {
    source = field_;
  } else if (lines_ && (watched == lines_ || watched == lines_->viewport())) {
    source = static_cast<QWidget*>(watched);
  }
  if (source) {
    const bool on_viewport = lines_ && source == lines_->viewport();
    switch (event->type()) {
      case QEvent::FocusIn:
        if (!on_viewport) WindowProc(WM_SETFOCUS, 0, 0);
        break;
      case QEvent::FocusOut:
        if (!on_viewport) WindowProc(WM_KILLFOCUS, 0, 0);
        break;
      case QEvent::MouseMove: {
        const QPoint p = source->mapTo(this, static_cast<QMouseEvent*>(event)->position().toPoint());
        WindowProc(WM_MOUSEMOVE, 0, MAKELPARAM(p.x(), p.y()));
        break;
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease: {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton) {
          const QPoint p = source->mapTo(this, me->position().toPoint());
          WindowProc(event->type() == QEvent::MouseButtonPress ? WM_LBUTTONDOWN : WM_LBUTTONUP, 0,
                     MAKELPARAM(p.x(), p.y()));
        }
        break;
      }
      default:
        break;
    }
  }
  return CWnd::eventFilter(watched, event);
}

// ---------------------------------------------------------------- combo box

int CComboBox::AddString(const std::string& text) {
  items_.push_back(text);
  return GetCount() - 1;
}

int CComboBox::SetCurSel(int index) {
  if (index < -1 || index >= GetCount()) return -1;
  cur_ = index;
  text_ = index >= 0 ? items_[static_cast<size_t>(index)] : std::string();
  update();
  return index;
}

std::string CComboBox::GetLBText(int index) const {
  return index >= 0 && index < GetCount() ? items_[static_cast<size_t>(index)] : std::string();
}

void CComboBox::ResetContent() {
  items_.clear();
  cur_ = -1;
  text_.clear();
  update();
}

void CComboBox::ShowDropDown(BOOL show) {
  if (!show || dropped_) {
    dropped_ = FALSE;
    update();
    return;
  }
  dropped_ = TRUE;
  update();
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (int i = 0; i < GetCount(); ++i) {
    QAction* action = menu->addAction(ToQ(items_[static_cast<size_t>(i)]));
    QObject::connect(action, &QAction::triggered, this, [this, i]() {
      SetCurSel(i);
      if (CWnd* parent = GetParent()) {
        parent->SendMessage(WM_COMMAND, MAKEWPARAM(ctrl_id_, CBN_SELCHANGE),
                            reinterpret_cast<LPARAM>(this));
      }
    });
  }
  QObject::connect(menu, &QMenu::aboutToHide, this, [this]() {
    dropped_ = FALSE;
    update();
  });
  menu->setMinimumWidth(width());
  menu->popup(mapToGlobal(QPoint(0, height())));
}

LRESULT CComboBox::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == CB_GETDROPPEDSTATE) return dropped_;
  return CWnd::DefWindowProc(msg, wp, lp);
}

void CComboBox::OnLButtonDown(UINT, CPoint) {
  setFocus(Qt::MouseFocusReason);
  ShowDropDown(!dropped_);
}

// ---------------------------------------------------------------- menu

namespace {

// The window a popup menu shows in: exactly the items, no system border.
class MenuPopup : public QWidget {
 public:
  explicit MenuPopup(CMenu* menu) : QWidget(nullptr, Qt::Popup), menu_(menu) {
    setMouseTracking(true);
    setAttribute(Qt::WA_NoSystemBackground, true);
  }
  UINT chosen = 0;
  QEventLoop* loop = nullptr;

 protected:
  void paintEvent(QPaintEvent*) override {
    CDC dc(this);
    menu_->PaintMenu(&dc, selected_);
  }
  int ItemAt(const QPoint& p) {
    int y = 0;
    for (int i = 0; i < menu_->GetMenuItemCount(); ++i) {
      const CMenu::Item& item = menu_->GetItem(i);
      MEASUREITEMSTRUCT mis{ODT_MENU, 0, item.id, 0, 0, item.data};
      menu_->MeasureItem(&mis);
      const int h = static_cast<int>(mis.itemHeight);
      if (p.y() >= y && p.y() < y + h) {
        return (item.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED)) ? -1 : i;
      }
      y += h;
    }
    return -1;
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    const int i = ItemAt(e->position().toPoint());
    if (i != selected_) {
      selected_ = i;
      update();
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const int i = ItemAt(e->position().toPoint());
    if (i >= 0) {
      chosen = menu_->GetItem(i).id;
      close();
    }
  }
  void hideEvent(QHideEvent*) override {
    if (loop) loop->quit();
  }

 private:
  CMenu* menu_;
  int selected_ = -1;
};

}  // namespace

CMenu::~CMenu() = default;

BOOL CMenu::CreatePopupMenu() {
  items_.clear();
  created_ = true;
  return TRUE;
}

BOOL CMenu::AppendMenu(UINT flags, UINT id, uintptr_t data) {
  if (!created_) return FALSE;
  items_.push_back(Item{flags, id, data, std::string()});
  return TRUE;
}

BOOL CMenu::AppendMenu(UINT flags, UINT id, const std::string& text) {
  if (!created_) return FALSE;
  items_.push_back(Item{flags, id, 0, text});
  return TRUE;
}

BOOL CMenu::DestroyMenu() {
  const bool was = created_;
  items_.clear();
  created_ = false;
  return was ? TRUE : FALSE;
}

CSize CMenu::MenuSize() {
  int w = 0;
  int h = 0;
  for (const Item& item : items_) {
    MEASUREITEMSTRUCT mis{ODT_MENU, 0, item.id, 0, 0, item.data};
    MeasureItem(&mis);
    w = std::max(w, static_cast<int>(mis.itemWidth));
    h += static_cast<int>(mis.itemHeight);
  }
  return CSize(w, h);
}

CSize CMenu::PaintMenu(CDC* dc, int selected) {
  const CSize size = MenuSize();
  int y = 0;
  for (int i = 0; i < GetMenuItemCount(); ++i) {
    const Item& item = items_[static_cast<size_t>(i)];
    MEASUREITEMSTRUCT mis{ODT_MENU, 0, item.id, 0, 0, item.data};
    MeasureItem(&mis);
    UINT state = 0;
    if (i == selected) state |= ODS_SELECTED;
    if (item.flags & MF_GRAYED) state |= ODS_GRAYED;
    if (item.flags & MF_DISABLED) state |= ODS_DISABLED;
    DRAWITEMSTRUCT dis{ODT_MENU, 0, item.id, 0, state, nullptr, dc,
                       CRect(0, y, size.cx, y + static_cast<int>(mis.itemHeight)), item.data};
    DrawItem(&dis);
    y += static_cast<int>(mis.itemHeight);
  }
  return size;
}

BOOL CMenu::TrackPopupMenu(UINT /*flags*/, int x, int y, CWnd* owner) {
  if (!created_ || items_.empty()) return FALSE;
  MenuPopup popup(this);
  const CSize size = MenuSize();
  popup.setGeometry(x, y, size.cx, size.cy);
  QEventLoop loop;
  popup.loop = &loop;
  popup.show();
  if (popup.isVisible()) loop.exec();
  popup.loop = nullptr;
  if (popup.chosen != 0 && owner) {
    owner->SendMessage(WM_COMMAND, MAKEWPARAM(popup.chosen, 0), 0);
  }
  return TRUE;
}
