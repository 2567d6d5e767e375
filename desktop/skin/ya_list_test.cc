#include "desktop/skin/ya_list.h"

#include <algorithm>
#include <cstdlib>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>

#include "desktop/skin/ya_dialog.h"
#include "gtest/gtest.h"

namespace {

class Host : public CYaDialog {
 public:
  Host() : CYaDialog(0) {}
  std::vector<WPARAM> posted;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == 0x50B) posted.push_back(wp);
    return CYaDialog::WindowProc(msg, wp, lp);
  }
};

// Records which cells were handed to DrawSubItem.
class RecordingList : public CYaListCtrl {
 public:
  std::vector<std::pair<int, int>> cells;

 protected:
  void DrawSubItem(CDC* dc, int row, int col, const CRect& cell) override {
    cells.emplace_back(row, col);
    dc->SetTextColor(0);
    CRect r = cell;
    dc->DrawText(GetItemText(row, col), &r, DT_SINGLELINE | DT_VCENTER);
  }
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Create(0);
    host.resize(400, 300);
    list.CreateWnd(&host, CRect(10, 10, 310, 210), 50, WS_CHILD | WS_VISIBLE);
    list.InsertColumn(0, "name", 0, 120);
    list.InsertColumn(1, "size", 0, 80);
    list.InsertColumn(2, "state", 0, 60);
    for (int i = 0; i < 3; ++i) list.InsertRow(i, "row");
    list.SetRowHeight(30);
  }
  void TearDown() override { host.DestroyWindow(); }
  Host host;
  RecordingList list;
};

TEST_F(ListTest, CellRectangles) {
  CRect cell(-1, -1, -1, -1);
  EXPECT_EQ(0, GetListCellRect(&list, 3, 0, LVIR_BOUNDS, &cell));
  EXPECT_EQ(0, GetListCellRect(&list, 0, 3, LVIR_BOUNDS, &cell));
  EXPECT_EQ(0, GetListCellRect(&list, -1, 0, LVIR_BOUNDS, &cell));
  EXPECT_EQ(CRect(-1, -1, -1, -1), cell);  // untouched

  ASSERT_TRUE(GetListCellRect(&list, 0, 0, LVIR_BOUNDS, &cell));
  EXPECT_EQ(CRect(0, 28, 120, 58), cell);  // under the 28-pixel header
  ASSERT_TRUE(GetListCellRect(&list, 1, 1, LVIR_BOUNDS, &cell));
  EXPECT_EQ(CRect(120, 58, 200, 88), cell);

  list.Scroll(CSize(50, 0));  // column 0 follows the horizontal scroll
  ASSERT_TRUE(GetListCellRect(&list, 2, 0, LVIR_BOUNDS, &cell));
  EXPECT_EQ(CRect(-50, 88, 70, 118), cell);
  ASSERT_TRUE(GetListCellRect(&list, 2, 2, LVIR_BOUNDS, &cell));
  EXPECT_EQ(CRect(150, 88, 210, 118), cell);
}

TEST_F(ListTest, RowHeightAndHiddenHeader) {
  list.SetRowHeight(0);  // back to the standard height
  EXPECT_EQ(20, list.GetRowHeight());
  list.header_.SetHeight(0);
  list.SetRowHeight(25);
  list.Scroll(CSize(0, 0));
  CRect cell;
  ASSERT_TRUE(GetListCellRect(&list, 0, 1, LVIR_BOUNDS, &cell));
  EXPECT_EQ(CRect(120, 0, 200, 25), cell);
}

TEST_F(ListTest, PaintsEveryCellAndHoverRow) {
  ASSERT_TRUE(list.SetHoverRowImage(354, "PNG"));
  host.show();
  list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(250, 28 + 30 + 5));
  EXPECT_EQ(1, list.hovered_row_);
  list.cells.clear();
  const QImage img = host.grab().toImage();
  EXPECT_EQ(9u, list.cells.size());
  EXPECT_EQ(std::make_pair(2, 2), list.cells.back());
  // The hovered row carries the hover picture; the others the white row.
  EXPECT_EQ(QColor(0x14, 0x8A, 0xF0), img.pixelColor(10 + 250, 10 + 28 + 45));
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(10 + 250, 10 + 28 + 15));
  // Below the rows: the list's background colour.
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(10 + 100, 10 + 190));

  list.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(20, 28 + 65));
  EXPECT_EQ(2, list.clicked_row_);
  list.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(20, 190));
  EXPECT_EQ(-1, list.clicked_row_);
}

TEST_F(ListTest, ItemImagesAreSharedAndGivenBack) {
  EXPECT_TRUE(list.SetItemImage(0, 1, 212, 213, "PNG"));
  EXPECT_TRUE(list.SetItemImage(0, 1, 214, 0, "PNG"));  // same key: replaced
  ASSERT_EQ(1u, list.row_images_[1].size());
  EXPECT_EQ(nullptr, list.row_images_[1][0].second);
  EXPECT_EQ(0, CSkinManager::Instance().GetRefCount(212));
  EXPECT_EQ(1, CSkinManager::Instance().GetRefCount(214));
  list.DeleteAllRows();
  EXPECT_EQ(0, CSkinManager::Instance().GetRefCount(214));
  EXPECT_EQ(0, list.GetItemCount());
  EXPECT_EQ(-1, list.hovered_row_);
}

TEST(ListBoxEx, ClickPostsItemIndexToParent) {
  Host host;
  host.Create(0);
  CListBoxEx box;
  box.CreateWnd(&host, CRect(0, 0, 200, 200), 60, WS_CHILD | WS_VISIBLE);
  box.SetItemHeightEx(32);
  for (int i = 0; i < 4; ++i) {
    box.AddString("item");
    EXPECT_TRUE(box.AddItemImage(212, "PNG"));
  }
  EXPECT_FALSE(box.AddItemImage(9999, "PNG"));
  box.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(10, 2 * 32 + 5));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(std::vector<WPARAM>{2}, host.posted);
  EXPECT_EQ(4, CSkinManager::Instance().GetRefCount(212));
  box.ResetContent();
  EXPECT_EQ(0, CSkinManager::Instance().GetRefCount(212));
  host.DestroyWindow();
}

}  // namespace

namespace {

// The colours of the skin's scroll-bar pieces.
bool IsTrack(QColor c) { return c.red() >= 0xEC && c.green() >= 0xEC && c.blue() >= 0xEC; }
bool IsThumb(QColor c) { return std::abs(c.red() - 0xC4) <= 8 && c.red() == c.green() && c.green() == c.blue(); }
bool IsMark(QColor c) { return c.red() < 0xA8 && c.green() < 0xA8 && c.blue() < 0xA8; }

// Dark pixels of one row of an arrow.
int MarkWidth(const QImage& img, const QRect& bar, int y) {
  int n = 0;
  for (int x = bar.left(); x <= bar.right(); ++x) n += IsMark(img.pixelColor(x, y));
  return n;
}

// Checks the bar drawn over bar (in img): an arrow at each end pointing
// out, the light track between them with the thumb where the list's scroll
// state puts it, narrower than the bar, rounded and with its grip, and the
// track's edge line unbroken from top to bottom.
void ExpectAssembledBar(const QImage& img, const QRect& bar, int thumb_top, int thumb_bottom) {
  const int arrow = 15;
  // The arrows: a triangle in the track's colour, its narrow end outwards.
  int up_rows = 0, down_rows = 0;
  std::vector<int> up, down;
  for (int y = 0; y < arrow; ++y) {
    up.push_back(MarkWidth(img, bar, bar.top() + y));
    down.push_back(MarkWidth(img, bar, bar.bottom() - y));
    up_rows += up.back() > 0;
    down_rows += down.back() > 0;
  }
  EXPECT_GE(up_rows, 3) << "up arrow";
  EXPECT_GE(down_rows, 3) << "down arrow";
  auto first = [](const std::vector<int>& w) { return std::find_if(w.begin(), w.end(), [](int n) { return n > 0; }); };
  auto last = [](const std::vector<int>& w) {
    return std::find_if(w.rbegin(), w.rend(), [](int n) { return n > 0; });
  };
  if (up_rows > 0) EXPECT_LT(*first(up), *last(up)) << "the up arrow points up";
  if (down_rows > 0) EXPECT_LT(*first(down), *last(down)) << "the down arrow points down";
  EXPECT_TRUE(IsTrack(img.pixelColor(bar.left() + 2, bar.top() + 1))) << "arrow's background";
  EXPECT_TRUE(IsTrack(img.pixelColor(bar.right() - 1, bar.bottom() - 1))) << "arrow's background";

  const int mid = bar.left() + bar.width() / 2;
  // The first row (from the bar's top) where each part is wrong, -1 for none.
  int edge = -1, left = -1, right = -1, track = -1, thumb = -1;
  auto note = [](int* first, bool wrong, int rel) {
    if (wrong && *first < 0) *first = rel;
  };
  for (int y = bar.top(); y <= bar.bottom(); ++y) {
    const int rel = y - bar.top();
    // The edge line runs the whole length, the outer columns stay track.
    note(&edge, IsTrack(img.pixelColor(bar.left(), y)), rel);
    note(&left, !IsTrack(img.pixelColor(bar.left() + 1, y)), rel);
    note(&right, !IsTrack(img.pixelColor(bar.right(), y)), rel);
    if (rel < arrow || rel > bar.height() - 1 - arrow) continue;
    const QColor c = img.pixelColor(mid, y);
    if (rel < thumb_top || rel >= thumb_bottom) {
      note(&track, !IsTrack(c), rel);
    } else if (rel >= thumb_top + 3 && rel < thumb_bottom - 3 &&
               std::abs(rel - (thumb_top + thumb_bottom) / 2) > 4) {
      note(&thumb, !IsThumb(c), rel);
    }
  }
  EXPECT_EQ(-1, edge) << "edge line broken";
  EXPECT_EQ(-1, left) << "left of the thumb";
  EXPECT_EQ(-1, right) << "right of the thumb";
  EXPECT_EQ(-1, track) << "track";
  EXPECT_EQ(-1, thumb) << "thumb";
  // Rounded ends: the thumb's corner pixels are lighter than its middle.
  const QColor corner = img.pixelColor(bar.left() + 3, bar.top() + thumb_top + 1);
  EXPECT_GT(corner.red(), 0xC4 + 10) << "rounded top";
  const QColor end = img.pixelColor(bar.left() + 3, bar.top() + thumb_bottom - 2);
  EXPECT_GT(end.red(), 0xC4 + 10) << "rounded bottom";
  // The grip: marks across the thumb's centre.
  int grip = 0;
  for (int y = bar.top() + (thumb_top + thumb_bottom) / 2 - 3; y < bar.top() + (thumb_top + thumb_bottom) / 2 + 3; ++y) {
    grip += IsMark(img.pixelColor(mid, y));
  }
  EXPECT_GE(grip, 2) << "grip";
}

TEST(YaScrollBar, CoversTheListsBarAndDrawsItFromTheSkinPieces) {
  Host host;
  host.Create(0);
  host.resize(300, 300);
  RecordingList list;
  list.CreateWnd(&host, CRect(10, 10, 210, 210), 51, WS_CHILD | WS_VISIBLE);
  list.InsertColumn(0, "name", 0, 150);
  list.SetRowHeight(20);
  for (int i = 0; i < 40; ++i) list.InsertRow(i, "row");
  host.show();
  // The overlay lies over the list's bar: right 15 pixels, under the header.
  const CWnd* overlay = host.GetDlgItem(0xFFFF);
  ASSERT_NE(nullptr, overlay);
  const QRect bar(10 + 200 - 15, 10 + 28, 15, 200 - 28);
  EXPECT_EQ(bar, overlay->geometry());
  for (int scroll : {0, 200, 1000}) {
    list.Scroll(CSize(0, scroll));
    QCoreApplication::processEvents();
    SCROLLBARINFO info{};
    ASSERT_TRUE(list.GetScrollBarInfo(&info));
    SCOPED_TRACE(testing::Message() << "thumb " << info.xyThumbTop << ".." << info.xyThumbBottom);
    const QImage img = host.grab().toImage();
    ExpectAssembledBar(img, bar, info.xyThumbTop, info.xyThumbBottom);
  }
  host.DestroyWindow();
}

// Counts the list's paints.
class CountingList : public RecordingList {
 public:
  int paints = 0;

 protected:
  void OnPaint() override {
    ++paints;
    RecordingList::OnPaint();
  }
};

// A shown list with a scroll bar must go quiet when nothing happens: placing
// the overlay from a paint would schedule the next paint for ever.
TEST(YaScrollBar, IdleListWithScrollBarStopsPainting) {
  Host host;
  host.Create(0);
  host.resize(300, 300);
  CountingList list;
  list.CreateWnd(&host, CRect(10, 10, 210, 210), 51, WS_CHILD | WS_VISIBLE);
  list.InsertColumn(0, "name", 0, 150);
  list.SetRowHeight(20);
  for (int i = 0; i < 20; ++i) list.InsertRow(i, "row");
  host.show();
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  list.paints = 0;
  QElapsedTimer idle;
  idle.start();
  while (idle.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_LE(list.paints, 5);  // a paint per frame would give dozens
  host.DestroyWindow();
}

// The overlay follows every change that moves the list's bar, without a paint.
TEST(YaScrollBar, FollowsRowsSizeAndScrollWithoutPainting) {
  Host host;
  host.Create(0);
  host.resize(300, 300);
  RecordingList list;
  list.CreateWnd(&host, CRect(10, 10, 210, 210), 51, WS_CHILD | WS_VISIBLE);
  list.InsertColumn(0, "name", 0, 150);
  list.SetRowHeight(20);
  host.show();
  for (int i = 0; i < 8; ++i) list.InsertRow(i, "row");  // fits: no bar
  const CWnd* overlay = host.GetDlgItem(0xFFFF);
  ASSERT_NE(nullptr, overlay);
  EXPECT_TRUE(overlay->isHidden());
  for (int i = 8; i < 20; ++i) list.InsertRow(i, "row");
  EXPECT_FALSE(overlay->isHidden());
  EXPECT_EQ(QRect(10 + 200 - 15, 10 + 28, 15, 200 - 28), overlay->geometry());
  list.SetWindowPos(nullptr, 20, 30, 250, 240, SWP_NOZORDER);
  EXPECT_EQ(QRect(20 + 250 - 15, 30 + 28, 15, 240 - 28), overlay->geometry());
  list.ShowWindow(SW_HIDE);
  EXPECT_TRUE(overlay->isHidden());
  list.ShowWindow(SW_SHOW);
  EXPECT_FALSE(overlay->isHidden());
  list.DeleteAllRows();
  EXPECT_TRUE(overlay->isHidden());
  host.DestroyWindow();
}

}  // namespace
