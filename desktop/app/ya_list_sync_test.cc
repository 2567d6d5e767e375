// The sync list's hot spots and the images it gives back.
#include "desktop/app/ya_list_sync.h"

#include "desktop/skin/ya_dialog.h"
#include "gtest/gtest.h"

#include <QImage>

namespace {

// Two rows with opposite flags: row 0 has the creator badge, no warning and 0 devices, row 1 has a
// warning and 1 device. The columns take 330 + 4 * 100 = 730 pixels, which fits the list's width
// of 798.
class ListSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Create(0);
    host.resize(800, 300);
    list.CreateWnd(&host, CRect(0, 0, 798, 250), 1056, WS_CHILD | WS_VISIBLE);
    for (int col = 0; col < 5; ++col) list.InsertColumn(col, "", 0, col == 0 ? 330 : 100);
    list.SetRowHeight(59);
    for (int row = 0; row < 2; ++row) {
      list.InsertRow(row, "name");
      list.AddCreatorFlag(row == 0);
      list.AddWarningFlag(row == 1);
      list.AddDeviceCount(row);
      list.SetDeviceImage(row, 296);
    }
  }
  void TearDown() override { host.DestroyWindow(); }
  // Gives a point by its distance from a cell's top left corner. The default of 20 down lies
  // inside a row of 59 and clear of the narrow margins HotSpot leaves out.
  CPoint In(int row, int col, int dx, int dy = 20) {
    CRect cell;
    GetListCellRect(&list, row, col, LVIR_BOUNDS, &cell);
    return CPoint(cell.left + dx, cell.top + dy);
  }
  void Expect(CPoint p, const std::string& tip, bool hand, const char* where) {
    std::string t;
    bool h = false;
    list.HotSpot(p, &t, &h);
    EXPECT_EQ(tip, t) << where;
    EXPECT_EQ(hand, h) << where;
  }
  CYaDialog host{0};
  CYaListSync list;
};

TEST_F(ListSyncTest, HotSpots) {
  Expect(In(0, 0, 20), "创建者", false, "creator badge");
  // Two pixels down is still within the 5-pixel margin above the badge spot.
  Expect(In(0, 0, 20, 2), "", false, "badge margin");
  Expect(In(1, 0, 20), "", false, "no creator");
  // 89 and 91 lie on either side of the 90-pixel link spot; both are inside the column, which is
  // 100 wide.
  Expect(In(0, 1, 89), "", true, "device link");
  Expect(In(0, 1, 91), "", false, "beyond the link");
  Expect(In(0, 3, 5), "", true, "action link");
  Expect(In(0, 4, 14), "", true, "menu button");
  Expect(In(0, 4, 16), "", false, "beyond the menu spot");
  Expect(In(1, 4, 5), "", false, "a warning row has no menu");
  // The menu spot of a warning row turns on the hand only for the row value 1.
  list.SetRowFlag(1, 1);
  Expect(In(1, 4, 5), "", true, "unless its row flag is 1");
  const std::string reason =
      "无法写入本地目录（只读或没有权限），同步已暂停；目录有变化或点“立即同步”时再试";
  list.SetItemText(1, 2, reason);
  Expect(In(1, 2, 90), reason, false, "the whole status, however the cell cuts it");
  Expect(In(0, 2, 5), "", false, "an empty status has no tip");
  list.SetTextMode(1);
  Expect(In(1, 2, 90), "", false, "mode 1 has no status tip");
  Expect(In(0, 0, 20), "", false, "mode 1 has no creator tip");
  Expect(In(0, 0, 61), "name", false, "mode 1 names the row from x = 60");
  Expect(In(0, 1, 10), "", false, "mode 1 has no device link");
}

// A status too long for its column is cut short of the link after it, on a
// plain row and on a warning row alike.
TEST_F(ListSyncTest, LongStatusStopsShortOfTheLink) {
  host.show();
  auto inked = [](const QImage& img, int x0, int x1, int top, int bottom) {
    int n = 0;
    for (int x = x0; x < x1; ++x) {
      for (int y = top; y < bottom; ++y) {
        const QColor c = img.pixelColor(x, y);
        // Counts a pixel as ink when its channels add up to less than 600. White gives 765, the
        // link colour 0 + 119 + 192 = 311 and the warning red 251 + 4 + 4 = 259, so faint
        // smoothing at the edges of letters is left out.
        n += c.red() + c.green() + c.blue() < 600;
      }
    }
    return n;
  };
  // Texts of narrow and of wide letters: cut with an ellipsis, each ends
  // at a different distance from the end of its room.
  for (const char* letter : {"1", "i", "m", "下", ".", "W"}) {
    std::string status;
    for (int i = 0; i < 200; ++i) status += letter;
    for (int row = 0; row < 2; ++row) {
      list.SetItemText(row, 2, status);
      list.SetItemText(row, 3, "打开");
    }
    const QImage img = list.grab().toImage();
    for (int row = 0; row < 2; ++row) {
      CRect cell, link;
      GetListCellRect(&list, row, 2, LVIR_BOUNDS, &cell);
      GetListCellRect(&list, row, 3, LVIR_BOUNDS, &link);
      EXPECT_GT(inked(img, cell.left, cell.right - 20, cell.top, cell.bottom), 0);
      // The status has to end 10 pixels before its cell does, so the last 6 before the link must
      // be blank, with 4 to spare.
      EXPECT_EQ(0, inked(img, link.left - 6, link.left, link.top, link.bottom))
          << letter << " row " << row;
      EXPECT_GT(inked(img, link.left, link.right, link.top, link.bottom), 0) << "the link is drawn";
    }
  }
}

TEST_F(ListSyncTest, ClearGivesEveryImageBack) {
  CSkinManager& m = CSkinManager::Instance();
  const int before = m.GetRefCount(296);
  // SetUp took one reference to image 296 for each of the two rows.
  ASSERT_GE(before, 2);
  EXPECT_EQ(2, list.GetDeviceImageCount());
  EXPECT_TRUE(list.SetDeviceImage(0, 297)) << "replaces the row's entry";
  EXPECT_EQ(2, list.GetDeviceImageCount());
  list.SetItemImage(0, 0, 326, 0, "PNG");
  list.Clear();
  // Replacing row 0's image gave back one reference to 296 and Clear gives back the other, hence
  // two fewer than before.
  EXPECT_EQ(before - 2, m.GetRefCount(296));
  EXPECT_EQ(0, m.GetRefCount(297));
  EXPECT_EQ(0, list.GetItemCount());
  EXPECT_EQ(0, list.GetCreatorFlag(0));
  EXPECT_EQ(0, list.GetWarningFlag(0));
  EXPECT_EQ(-1, list.GetItemData(0));
}

}  // namespace
