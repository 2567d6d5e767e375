/*
 * Searches for devices through the kernel and shares one sync with those the user ticks, as
 * read-write or read-only. CAddDevice owns the search: StartSearch obtains an id, and Poll reads
 * the results, repeated by a timer, until the search is finished and the device page replaces the
 * scanning page. That page turns the result into rows of the check list, whose records hold the
 * tick and the permission. OnShare reads the records back and sends them with the search id, so
 * the search has to stay open until then. EndSearch closes it before a new search and when the
 * dialog goes.
 */
#include "desktop/app/share_dialog.h"

#include <map>

#include <QKeyEvent>

#include "desktop/app/page_common.h"
#include "desktop/app/ui_helpers.h"
#include "kernel/runtime/log.h"

#undef YT_SOURCE_FILE
#define YT_SOURCE_FILE "AddDevice"

namespace {
// An image can be missing in two ways, as a null pointer or as an object with nothing loaded, and
// drawing has to skip both.
bool Usable(const CSkinImage* image) { return image && !image->IsNull(); }
const UINT kLine = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
}  // namespace

// ---------------------------------------------------------------- check list

CYaListShareDevice::~CYaListShareDevice() { ReleaseAll(); }

// Gives back what GetImage handed out: one icon for each row and the four state images shared by
// all rows.
void CYaListShareDevice::ReleaseAll() {
  CSkinManager& m = CSkinManager::Instance();
  for (Record& r : records_) m.ReleaseImage(r.icon);
  for (CSkinImage*& s : states_) m.ReleaseImage(s);
}

// Replaces the four images together or not at all. Their order matters, because a cell's state is
// used directly as the index into states_.
BOOL CYaListShareDevice::SetStateImages(UINT normal, UINT hover, UINT chosen, UINT chosen_hover) {
  CSkinManager& m = CSkinManager::Instance();
  const UINT ids[4] = {normal, hover, chosen, chosen_hover};
  CSkinImage* loaded[4];
  for (int i = 0; i < 4; ++i) {
    loaded[i] = m.GetImage(ids[i], "PNG");
    if (!loaded[i]) {
      // Returns the images loaded before the failing one. The current set is untouched and stays
      // in use.
      for (int k = 0; k < i; ++k) m.ReleaseImage(loaded[k]);
      return FALSE;
    }
  }
  for (int i = 0; i < 4; ++i) {
    m.ReleaseImage(states_[i]);
    states_[i] = loaded[i];
  }
  return TRUE;
}

// Replaces the icon and state of an existing row, or appends a record when row equals the current
// count. With two records, rows 0 and 1 are replaced, 2 is appended and 3 is refused.
BOOL CYaListShareDevice::SetRowImage(int row, UINT id, int state) {
  CSkinManager& m = CSkinManager::Instance();
  if (row >= 0 && row < static_cast<int>(records_.size())) {
    Record& r = records_[static_cast<size_t>(row)];
    m.ReleaseImage(r.icon);
    r.icon = m.GetImage(id, "PNG");
    r.check = r.read_write = r.read_only = state;
    return TRUE;
  }
  // Refusing gaps keeps the index of a record equal to its row number, on which drawing and
  // clicking depend.
  if (row != static_cast<int>(records_.size())) return FALSE;
  Record r;
  r.icon = m.GetImage(id, "PNG");
  r.check = r.read_write = r.read_only = state;
  records_.push_back(r);
  return TRUE;
}

// Empties the records, the ids, the tick count and the control's rows together, since they are
// matched by row number. The state images stay loaded for the next filling.
void CYaListShareDevice::Clear() {
  for (Record& r : records_) CSkinManager::Instance().ReleaseImage(r.icon);
  records_.clear();
  data_.clear();
  ticked_ = 0;
  DeleteAllItems();
}

// Gives 1 for read-write, 2 for read-only, 0 for a row that isn't or can't be ticked and -1 for a
// row that doesn't exist. These are not the kernel's permission values; OnShare translates them.
int CYaListShareDevice::GetPermissionChoice(int row) const {
  if (row < 0 || row >= static_cast<int>(records_.size())) return -1;
  const Record& r = records_[static_cast<size_t>(row)];
  if (r.check == kDisabled) return 0;
  if (r.read_write == kChosen || r.read_write == kChosenHover) return 1;
  if (r.read_only == kChosen || r.read_only == kChosenHover) return 2;
  return 0;
}

void CYaListShareDevice::SetItemData(int row, int32_t data) {
  if (row < 0) return;
  // Rows skipped over are filled with -1. Setting row 2 on an empty list, for example, stores -1,
  // -1 and the value.
  if (static_cast<size_t>(row) >= data_.size()) data_.resize(static_cast<size_t>(row) + 1, -1);
  data_[static_cast<size_t>(row)] = data;
}

int32_t CYaListShareDevice::GetItemData(int row) const {
  return row >= 0 && row < static_cast<int>(data_.size()) ? data_[static_cast<size_t>(row)] : -1;
}

void CYaListShareDevice::MeasureItem(LPMEASUREITEMSTRUCT mis) {
  // Without a positive row height the height already in the structure stands.
  if (row_height_ > 0) mis->itemHeight = static_cast<UINT>(row_height_);
}

BOOL CYaListShareDevice::OnEraseBkgnd(CDC* dc) {
  CRect client;
  GetClientRect(&client);
  dc->FillSolidRect(client, 0xFFFFFF);
  return TRUE;
}

// Paints a whole row from its record, with the hover and chosen images picked by the states that
// OnMouseMove and PressAt leave behind. The row goes through a memory DC.
void CYaListShareDevice::DrawItem(LPDRAWITEMSTRUCT dis) {
  const int row = static_cast<int>(dis->itemID);
  if (row < 0 || row >= static_cast<int>(records_.size())) return;
  const Record& r = records_[static_cast<size_t>(row)];
  const CRect rc(dis->rcItem);
  CMemoryDC mem(dis->hDC, rc, FALSE);
  mem.FillSolidRect(rc, 0xFFFFFF);
  mem.SetBkMode(TRANSPARENT);
  mem.SelectObject(CSkinManager::Instance().GetDefaultFont());
  mem.DrawLine(rc.left + 18, rc.bottom - 1, rc.right - 15, rc.bottom - 1, 1, RGB(183, 184, 185));
  const bool ticked = r.check == kChosen || r.check == kChosenHover;
  for (int col = 0; col < 3; ++col) {
    CRect cell;
    if (!GetSubItemRect(row, col, LVIR_BOUNDS, &cell)) break;
    if (col == 0) {
      int x = cell.left + 5;
      // The test for kDisabled comes first, so that value is never used as an index; a disabled
      // row has no box and its icon moves left.
      if (r.check != kDisabled && Usable(states_[r.check])) {
        states_[r.check]->Draw(&mem, x, cell.top + (cell.Height() - states_[r.check]->GetHeight()) / 2);
        x += states_[r.check]->GetWidth();
      }
      if (Usable(r.icon)) {
        x += 5;
        r.icon->Draw(&mem, x, cell.top + (cell.Height() - r.icon->GetHeight()) / 2);
        x += r.icon->GetWidth();
      }
      mem.SetTextColor(0x000000);
      CRect tr(x + 5, cell.top, cell.right, cell.bottom);
      mem.DrawText(GetItemText(row, 0), &tr, kLine);
    } else {
      const int state = col == 1 ? r.read_write : r.read_only;
      int x = cell.left;
      if (state != kDisabled && Usable(states_[state])) {
        states_[state]->Draw(&mem, x, cell.top + (cell.Height() - states_[state]->GetHeight()) / 2);
        x += states_[state]->GetWidth();
      }
      // The permission texts are black on a ticked row and grey otherwise, while the name is black
      // in either case.
      mem.SetTextColor(ticked ? 0x000000 : RGB(102, 102, 102));
      CRect tr(x + 5, cell.top, cell.right, cell.bottom);
      mem.DrawText(GetItemText(row, col), &tr, kLine);
    }
  }
}

// On an unticked row a click in any column ticks it: read-only from column 2, read-write from the
// others. On a ticked row the name unticks and the other columns switch the permission. A ticked
// row thus has exactly one permission chosen, and ticked_ changes only when a tick is set or
// removed.
void CYaListShareDevice::PressAt(CPoint point) {
  const int row = HitTest(point);
  if (row < 0 || row >= static_cast<int>(records_.size())) return;
  Record& r = records_[static_cast<size_t>(row)];
  if (r.check == kDisabled) return;
  // A point in none of the three cells, such as one right of the last column, counts as a click on
  // the name.
  int col = 0;
  for (int c = 0; c < 3; ++c) {
    CRect cell;
    if (GetSubItemRect(row, c, LVIR_BOUNDS, &cell) && point.x >= cell.left && point.x < cell.right) col = c;
  }
  const bool ticked = r.check == kChosen || r.check == kChosenHover;
  if (!ticked) {
    r.check = kChosen;
    if (col == 2) {
      r.read_only = kChosen;
      r.read_write = kNormal;
    } else {
      r.read_write = kChosen;
      r.read_only = kNormal;
    }
    ++ticked_;
  } else if (col == 0) {
    r.check = r.read_write = r.read_only = kNormal;
    --ticked_;
  } else if (col == 1) {
    r.read_write = kChosen;
    r.read_only = kNormal;
  } else {
    r.read_only = kChosen;
    r.read_write = kNormal;
  }
  Invalidate(FALSE);
}

void CYaListShareDevice::OnLButtonDown(UINT flags, CPoint point) {
  // The record changes before the base class sees the click, so a notification sent from there
  // would find the new tick count.
  PressAt(point);
  CListCtrl::OnLButtonDown(flags, point);
}

// Recomputes the hover state of every row that can be ticked, which also clears it on the row the
// mouse has left.
void CYaListShareDevice::OnMouseMove(UINT flags, CPoint point) {
  const int hot_row = HitTest(point);
  for (int row = 0; row < static_cast<int>(records_.size()); ++row) {
    Record& r = records_[static_cast<size_t>(row)];
    if (r.check == kDisabled) continue;
    for (int col = 0; col < 3; ++col) {
      CRect cell;
      if (!GetSubItemRect(row, col, LVIR_BOUNDS, &cell)) continue;
      if (col == 0) {
        // Without a loaded image a 16 by 16 box stands in for its size.
        const int w = Usable(states_[0]) ? states_[0]->GetWidth() : 16;
        const int h = Usable(states_[0]) ? states_[0]->GetHeight() : 16;
        const int top = cell.top + (cell.Height() - h) / 2;
        // In the name column only the tick box reacts to the mouse, 5 pixels in from the left,
        // where DrawItem puts it. The permission columns react over the whole cell.
        cell = CRect(cell.left + 5, top, cell.left + 5 + w, top + h);
      }
      const bool over = row == hot_row && cell.PtInRect(point);
      int& state = col == 0 ? r.check : col == 1 ? r.read_write : r.read_only;
      const bool chosen = state == kChosen || state == kChosenHover;
      // Only the hover part changes here. A chosen cell stays chosen, so moving the mouse can't
      // alter what will be shared.
      state = chosen ? (over ? kChosenHover : kChosen) : (over ? kHover : kNormal);
    }
  }
  Invalidate(FALSE);
  CListCtrl::OnMouseMove(flags, point);
}

void CYaListShareDevice::OnDestroy() {
  ReleaseAll();
  CListCtrl::OnDestroy();
}

// ---------------------------------------------------------------- device page

CAddWin::CAddWin(CWnd* parent) : CYaDialog(kTemplate, parent) { RegisterTemplate(); }

// Runs for each page created, so a template that is already registered is left alone.
void CAddWin::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_CHILD, 285, 215, "", {}});
}

BOOL CAddWin::OnInitDialog() {
  CYaDialog::OnInitDialog();
  list_.CreateWnd(this, CRect(20, 30, 400, 300), IDC_LIST, WS_CHILD | WS_VISIBLE);
  list_.InsertColumn(0, "", 0, 261);
  list_.InsertColumn(1, "", 0, 58);
  list_.InsertColumn(2, "", 0, 58);
  // The ids are in the order normal, hover, chosen, chosen with hover, which is not their numeric
  // order.
  list_.SetStateImages(340, 339, 342, 341);
  list_.SetRowHeight(45);
  count_.Create("请选择共享设备", WS_CHILD | WS_VISIBLE, CRect(34, 0, 234, 20), this, IDC_COUNT);
  count_.SetParentDC(GetMemDC());
  return TRUE;
}

void CAddWin::OnSize(UINT, int cx, int cy) {
  // A size message may come before OnInitDialog has created the children, hence the test of the
  // parent before each move.
  if (!list_.IsDestroyed() && list_.GetParent() == this) list_.MoveWindow(20, 30, cx - 25, cy - 55);
  if (count_.GetParent() == this) count_.MoveWindow(34, cy - 20, 200, 20);
}

void CAddWin::DrawSkin(CDC* dc, int cx, int cy) {
  dc->FillSolidRect(0, 0, cx, cy, 0xFFFFFF);
  dc->SelectObject(CSkinManager::Instance().GetLargeFont());
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(RGB(66, 152, 204));
  // Draws a heading and, 10 pixels after its end, a line at half the text height that runs to
  // line_end.
  auto label = [&](const char* text, int x, int line_end) {
    const CSize size = dc->GetTextExtent(text);
    CRect r(x, 10, x + size.cx, 10 + size.cy);
    dc->DrawText(text, &r, DT_SINGLELINE | DT_NOPREFIX);
    const int y = 10 + size.cy / 2;
    dc->DrawLine(x + size.cx + 10, y, line_end, y, 1, RGB(102, 102, 102));
  };
  label("全部设备", 20, 271);
  // 281 is the list's left edge, 20, plus the 261 of its first column, so this heading stands over
  // the permission columns.
  label("权限设置", 281, 384);
}

// Rebuilds the list in three passes: devices that can be ticked, shared ones, then the user's own.
// A device that is both shared and the user's own is listed once, as shared. An empty result
// returns before Clear, so the rows from an earlier search remain.
void CAddWin::FillDevices(const std::vector<yt::DeviceInfo>& devices) {
  if (devices.empty()) return;
  list_.Clear();
  // Two devices of one name are told apart by their addresses.
  std::map<std::string, int> named;
  for (const yt::DeviceInfo& d : devices) ++named[d.name];
  auto add = [&](const yt::DeviceInfo& d, int state, const char* col1, const char* col2) {
    // The count before the insertion is the new row's index, and also the number of records, so
    // SetRowImage appends.
    const int row = list_.GetItemCount();
    // The address is added only when the name occurs more than once and the address is known.
    const bool twin = named[d.name] > 1 && !d.address.empty();
    list_.InsertItem(row, twin ? d.name + "（" + d.address + "）" : d.name);
    list_.SetRowImage(row, d.type == 3 || d.type == 4 ? 296 : 401, state);
    list_.SetItemText(row, 1, col1);
    if (col2) list_.SetItemText(row, 2, col2);
    list_.SetItemData(row, d.id);
  };
  for (const yt::DeviceInfo& d : devices) {
    if (!d.is_shared && !d.is_mine) add(d, 0, "读写", "只读");
  }
  for (const yt::DeviceInfo& d : devices) {
    // The null second text leaves the read-only column empty, as the reason in the first one says
    // enough.
    if (d.is_shared) add(d, CYaListShareDevice::kDisabled, "已共享", nullptr);
  }
  for (const yt::DeviceInfo& d : devices) {
    if (d.is_mine && !d.is_shared) add(d, CYaListShareDevice::kDisabled, "我的设备", nullptr);
  }
}

void CAddWin::UpdateCountText() {
  const int n = list_.GetTickedCount();
  count_.SetWindowText(n == 0 ? std::string("请选择共享设备") : FormatInt("已选择%d个设备", n));
}

BOOL CAddWin::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
  const NMHDR* nm = reinterpret_cast<const NMHDR*>(lp);
  // The list reports a click through its parent, and this is where the label catches up with the
  // ticks.
  if (nm && nm->idFrom == IDC_LIST && nm->code == NM_CLICK) {
    UpdateCountText();
    return TRUE;
  }
  return CYaDialog::OnNotify(wp, lp, result);
}

void CAddWin::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // The page is a child, so Escape has to close the owning dialog. The message is posted and
    // handled after this key event has returned.
    if (CWnd* owner = GetParent()) owner->PostMessage(WM_CLOSE);
    return;
  }
  // Enter is the dialog's: it presses 确定.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // An ignored key event is passed by Qt to the parent widget, which lets it reach the dialog's
    // default button.
    event->ignore();
    return;
  }
  CYaDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------- scanning page

CAddWinFind::CAddWinFind(CWnd* parent) : CYaDialog(kTemplate, parent) { RegisterTemplate(); }

void CAddWinFind::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_CHILD, 285, 215, "", {}});
}

BOOL CAddWinFind::OnInitDialog() {
  CYaDialog::OnInitDialog();
  animation_.LoadFromResource(nullptr, 270, "GIF");
  text_.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 0, 300, 20), this, IDC_TEXT);
  text_.SetParentDC(GetMemDC());
  return TRUE;
}

void CAddWinFind::OnSize(UINT, int cx, int cy) {
  // Centres a box of 180 by 180, moved up by 10 to leave room for the text. For the page size of
  // 426 by 326 it spans 123 to 303 across and 63 to 243 down, with the text at 253. DrawSkin
  // computes the same box, so the two must change together.
  const CRect box((cx - 180) / 2, (cy - 180) / 2 - 10, (cx + 180) / 2, (cy + 180) / 2 - 10);
  if (text_.GetParent() == this) text_.MoveWindow((cx - 300) / 2, box.bottom + 10, 300, 20);
  if (!animation_.IsNull()) {
    // StartAnimation is given the box, so a new size needs a restart.
    animation_.StopAnimation();
    animation_.StartAnimation(this, box);
  }
}

void CAddWinFind::DrawSkin(CDC* dc, int cx, int cy) {
  dc->FillSolidRect(0, 0, cx, cy, 0xFFFFFF);
  const CRect box((cx - 180) / 2, (cy - 180) / 2 - 10, (cx + 180) / 2, (cy + 180) / 2 - 10);
  if (!animation_.IsNull()) animation_.DrawInRect(dc, box);
}

void CAddWinFind::SetFoundCount(int count) {
  // One counter for the process: the dots move on with every poll.
  static int dots = 0;
  const char* const kTexts[] = {"正在扫描局域网，已发现%d个设备.", "正在扫描局域网，已发现%d个设备..",
                                "正在扫描局域网，已发现%d个设备..."};
  text_.SetWindowText(FormatInt(kTexts[dots % 3], count));
  dots = (dots + 1) % 3;
}

void CAddWinFind::keyPressEvent(QKeyEvent* event) {
  // Swallowed here, so that neither key closes the dialog or presses its default button from the
  // scanning page.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    return;
  }
  CYaDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------- dialog

CAddDevice::CAddDevice(int32_t sync_id, CWnd* parent)
    : CYaDialog(kTemplate, parent), sync_id_(sync_id), devices_(this), scan_(this) {
  RegisterTemplate();
}

// Also covers a dialog whose window was never destroyed; after OnDestroy the call finds no search
// and does nothing.
CAddDevice::~CAddDevice() { EndSearch(); }

void CAddDevice::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_POPUP, 285, 274, "共享", {}});
}

BOOL CAddDevice::OnInitDialog() {
  CYaDialog::OnInitDialog();
  // Makes Enter press the share button.
  SetDefID(IDC_OK);
  SetWindowText("共享");
  resize(428, 411);
  const int cx = 428, cy = 411;
  title_bar_.LoadFromResource(nullptr, 284, "PNG");
  title_icon_.LoadFromResource(nullptr, 323, "PNG");
  CreateCloseButton(close_, this, cx);
  auto push = [&](CYaButton& b, const char* text, UINT id, int x) {
    b.Create(text, WS_CHILD | WS_VISIBLE, CRect(x, cy - 39, x + 80, cy - 11), this, id);
    b.SetStateImages(354, 353, 355, 354, "PNG");
    b.SetParentDC(GetMemDC());
    b.SetNormalTextColor(0xFFFFFF);
    b.SetTextColor(0xFFFFFF);
  };
  push(search_, "重新搜索", IDC_SEARCH, 16);
  push(ok_, "确定", IDC_OK, cx - 96);
  devices_.Create(CAddWin::kTemplate, this);
  scan_.Create(CAddWinFind::kTemplate, this);
  devices_.MoveWindow(1, 35, cx - 2, cy - 85);
  scan_.MoveWindow(1, 35, cx - 2, cy - 85);
  devices_.ShowWindow(SW_HIDE);
  scan_.ShowWindow(SW_HIDE);
  // Has to be set before StartSearch, whose first poll may already resize the dialog. Before this
  // point OnSize would move buttons that don't exist yet.
  initialised_ = true;
  StartSearch();
  // If the first poll already finished the search, Poll has set the full height. Otherwise the
  // dialog shrinks by 49, the strip that holds the hidden buttons.
  if (!result_.finished) resize(428, 362);
  return TRUE;
}

void CAddDevice::OnSize(UINT, int cx, int cy) {
  if (!initialised_) return;
  close_.MoveWindow(cx - 24, 0, 24, 24);
  search_.MoveWindow(16, cy - 39, 80, 28);
  ok_.MoveWindow(cx - 96, cy - 39, 80, 28);
}

void CAddDevice::DrawSkin(CDC* dc, int cx, int cy) {
  DrawDialogFrame(dc, cx, cy, title_bar_, title_icon_, CRect(11, 7, 29, 25), "共享");
  // At the full height of 411 this line lies at 362, just below the pages, which end at 35 + 326 =
  // 361.
  dc->DrawLine(1, cy - 49, cx - 1, cy - 49, 1, RGB(223, 223, 223));
}

// An id of -1 means that no search is open, which makes repeated calls harmless.
void CAddDevice::EndSearch() {
  if (discover_id_ == -1) return;
  if (yt::IYaltorKernel* kernel = AppKernel()) kernel->ShutdownDiscoverDevice(discover_id_);
  discover_id_ = -1;
}

// Stops the timer and ends the old search before asking for a new one, so no tick can poll an
// outdated id. With poll_now false the first answer is read a second later, which keeps the
// scanning page in view until then.
void CAddDevice::StartSearch(bool poll_now) {
  search_.ShowWindow(SW_HIDE);
  ok_.ShowWindow(SW_HIDE);
  KillTimer(kPollTimer);
  EndSearch();
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  int32_t id = -1;
  // A failed start isn't reported here: the id stays -1, and the next Poll treats the search as
  // finished.
  if (kernel->StartupDiscoverDevice(sync_id_, &id) != 0) id = -1;
  discover_id_ = id;
  // Without this reset a finished result of the previous search would keep the timer below from
  // starting when poll_now is false.
  result_ = yt::DiscoverDeviceResult();
  if (poll_now) Poll();
  if (!result_.finished) {
    scan_.ShowWindow(SW_SHOW);
    SetTimer(kPollTimer, 1000);
  }
}

// Reads the state of the search once. While it runs only the counter changes; when it ends, the
// timer stops, the list is filled and the buttons return.
void CAddDevice::Poll() {
  yt::IYaltorKernel* kernel = AppKernel();
  yt::DiscoverDeviceResult result;
  // A search that could not start, or whose id the kernel no longer knows,
  // ends here with what was found.
  if (!kernel || discover_id_ == -1 || kernel->GetDiscoveredDevice(discover_id_, &result) != 0) {
    result.finished = true;
  }
  result_ = result;
  scan_.SetFoundCount(static_cast<int>(result_.devices.size()));
  if (!result_.finished) return;
  // Only the polling stops. The search itself stays open, because OnShare still needs its id.
  KillTimer(kPollTimer);
  devices_.FillDevices(result_.devices);
  scan_.ShowWindow(SW_HIDE);
  devices_.ShowWindow(SW_SHOW);
  search_.ShowWindow(SW_SHOW);
  ok_.ShowWindow(SW_SHOW);
  resize(428, 411);
}

void CAddDevice::OnTimer(UINT_PTR id) {
  if (id == kPollTimer) Poll();
}

// Sends one share call for each ticked row and closes the dialog, or explains in the count label
// why there is nothing to send.
void CAddDevice::OnShare() {
  yt::IYaltorKernel* kernel = AppKernel();
  CYaListShareDevice& list = devices_.List();
  // Nothing chosen: say what is missing and stay open.
  if (list.GetTickedCount() == 0) {
    bool tickable = false;
    for (int row = 0; row < list.GetItemCount(); ++row) {
      // One row that isn't disabled is enough to ask for a tick; otherwise only a new search can
      // help.
      tickable = tickable || list.GetRecord(row).check != CYaListShareDevice::kDisabled;
    }
    devices_.CountLabel().SetWindowText(tickable ? "请先勾选要共享的设备，再按确定"
                                                 : "没有可共享的设备，请点“重新搜索”");
    return;
  }
  std::string failed;
  for (int row = 0; kernel && row < list.GetItemCount(); ++row) {
    const int choice = list.GetPermissionChoice(row);
    if (choice != 1 && choice != 2) continue;
    // Read-write, choice 1, is permission 3 for the kernel, and read-only, choice 2, is permission
    // 1.
    const err_t r = kernel->ShareSync(discover_id_, list.GetItemData(row), choice == 1 ? 3 : 1);
    // A failure doesn't stop the loop: the remaining devices are still shared, and the failed
    // names are gathered for one message.
    if (r == 0) continue;
    YT_LOGE("%s", ErrorCodeName(r).empty() ? std::to_string(r).c_str() : ErrorCodeName(r).c_str());
    // Two failures, a and b, give “a”、“b”.
    failed += (failed.empty() ? "“" : "、“") + list.GetItemText(row, 0) + "”";
  }
  if (!failed.empty()) {
    Hooks().message("未能共享给设备" + failed + "，请稍后再试。", "", kBoxOk, this);
  }
  // Closes with IDOK even when some devices failed, since the user has been told which.
  EndDialog(IDOK);
}

void CAddDevice::OnSearchAgain() {
  // The scanning view is set up before the search starts, as StartSearch without a poll leaves the
  // device page as it is.
  resize(428, 362);
  devices_.ShowWindow(SW_HIDE);
  scan_.ShowWindow(SW_SHOW);
  // Replaces a count or a hint left over from the previous search.
  devices_.CountLabel().SetWindowText("请选择共享设备");
  StartSearch(false);
}

BOOL CAddDevice::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_OK:
      OnShare();
      return TRUE;
    case IDC_SEARCH:
      OnSearchAgain();
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

void CAddDevice::OnDestroy() {
  KillTimer(kPollTimer);
  // Ends the search while the window is being destroyed, without waiting for the dialog object to
  // go.
  EndSearch();
  CYaDialog::OnDestroy();
}
