/*
 * Drives a real tab control inside a host dialog with synthetic mouse messages and checks
 * selection, notification, dragging, geometry and text colours. The fixture makes three touching
 * tabs, 100 by 24, starting at 0,0, so tab 1 covers x from 100 up to 200. Messages sent with
 * SendMessage take effect at once, while a window move is posted and needs the event loop to run.
 */
#include "desktop/skin/ya_tab.h"

#include <QCoreApplication>
#include <QImage>

#include "desktop/skin/ya_dialog.h"
#include "gtest/gtest.h"

namespace {

class Host : public CYaDialog {
 public:
  Host() : CYaDialog(0) {}
  std::vector<int> changes;

 protected:
  BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT*) override {
    const NMHDR* nm = reinterpret_cast<const NMHDR*>(lp);
    // For WM_NOTIFY wp is the control's id, so a change is recorded as 77 whichever tab was
    // clicked.
    if (nm->code == TCN_SELCHANGE) changes.push_back(static_cast<int>(wp));
    return TRUE;
  }
};

class TabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Create(0);
    host.resize(400, 100);
    tab.CreateWnd(&host, CRect(0, 0, 400, 40), 77, WS_CHILD | WS_VISIBLE);
    for (int i = 0; i < 3; ++i) tab.AddItem(i);
    // Must follow AddItem. The system width of 135 feeds only the tab area, 3 * 135 = 405, and
    // leaves the tabs 100 wide.
    tab.SetItemSize(CSize(100, 24), CSize(135, 24));
  }
  void TearDown() override { host.DestroyWindow(); }
  Host host;
  CYaTabCtrl tab;
};

TEST_F(TabTest, ClickSelectsAndNotifiesOnlyOnChange) {
  EXPECT_EQ(-1, tab.GetCurSelItem());
  EXPECT_EQ(CRect(0, 0, 405, 24), tab.GetTabArea());
  tab.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(150, 10));
  EXPECT_EQ(1, tab.GetCurSelItem());
  EXPECT_EQ(std::vector<int>{77}, host.changes);
  tab.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(150, 10));  // already selected
  EXPECT_EQ(1u, host.changes.size());
  tab.SetCurSelItem(2);  // silent
  EXPECT_EQ(2, tab.GetCurSelItem());
  EXPECT_EQ(1u, host.changes.size());
  // Outside on both axes: the tabs end at x = 300 and y = 24, so the selection stays.
  tab.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(350, 30));  // below the tabs
  EXPECT_EQ(2, tab.GetCurSelItem());
}

// A press on a tab only changes the page; the bar beside the tabs moves
// the window it is given.
TEST_F(TabTest, OnlyTheBarBesideTheTabsMovesTheWindow) {
  struct Frame : CWnd {
    int moves = 0;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
      // Counts only presses that claim to be on the title bar.
      if (msg == WM_NCLBUTTONDOWN && wp == HTCAPTION) ++moves;
      return CWnd::WindowProc(msg, wp, lp);
    }
  } frame;
  tab.SetDragWindow(&frame);
  const struct {
    int x, y;
    int moves;
  } cases[] = {{150, 10, 0}, {50, 10, 0}, {150, 10, 0}, {420, 10, 1}, {350, 30, 1}};
  for (const auto& c : cases) {
    frame.moves = 0;
    tab.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(c.x, c.y));
    // Delivers the posted message; without this the count would still be 0.
    QCoreApplication::processEvents();
    EXPECT_EQ(c.moves, frame.moves) << c.x << "," << c.y;
  }
  EXPECT_EQ(1, tab.GetCurSelItem());
  // frame is a local, so the control must drop its pointer before the test returns.
  tab.SetDragWindow(nullptr);
}

TEST_F(TabTest, GapsAndOriginMoveTheTabs) {
  tab.SetItemOrigin(10, 5);
  tab.SetItemParam(0, 20);
  tab.SetItemParam(7, 20);  // ignored
  EXPECT_EQ(CRect(10, 5, 110, 29), tab.GetTabRect(0));
  EXPECT_EQ(CRect(130, 5, 230, 29), tab.GetTabRect(1));
  // Tab 0 ends at 110 and its gap runs up to 130.
  EXPECT_EQ(-1, tab.TabFromPoint(CPoint(120, 10)));  // in the gap
  EXPECT_EQ(1, tab.TabFromPoint(CPoint(130, 10)));
  tab.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(140, 10));
  EXPECT_EQ(1, tab.GetHoveredItem());
  tab.SendMessage(WM_MOUSELEAVE);
  EXPECT_EQ(-1, tab.GetHoveredItem());
  // Index 5 has no tab and fails; the next call passes because a zero selected icon falls back to
  // 212.
  EXPECT_FALSE(tab.SetItemIcons(5, 212, 0, "PNG"));
  EXPECT_TRUE(tab.SetItemIcons(0, 212, 0, "PNG"));
}

TEST_F(TabTest, SelectedTabTextIsWhiteOthersDark) {
  tab.SetItemBkImages(354, 353, 355, "PNG");
  tab.SetItemText(0, "MMMM");
  tab.SetItemText(1, "MMMM");
  tab.SetCurSelItem(1);
  host.show();
  const QImage img = host.grab().toImage();
  auto has = [&](int x0, int x1, auto pred) {
    // Scans the full tab height of 24 rows for one matching pixel.
    for (int y = 0; y < 24; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (pred(img.pixelColor(x, y))) return true;
      }
    }
    return false;
  };
  // Tab 0: dark text on the normal picture; tab 1: white text on the
  // selected picture.
  EXPECT_TRUE(has(0, 100, [](QColor c) { return c.lightness() < 40; }));
  EXPECT_TRUE(has(100, 200, [](QColor c) { return c == QColor(Qt::white); }));
  // No dark pixel here shows that tab 1 did not get the unselected colour as well.
  EXPECT_FALSE(has(100, 200, [](QColor c) { return c.lightness() < 40; }));
}

}  // namespace
