#include "desktop/skin/ya_list_icon.h"

#include <QImage>

#include "desktop/skin/ya_dialog.h"
#include "gtest/gtest.h"

namespace {

class Host : public CYaDialog {
 public:
  Host() : CYaDialog(0) {}
};

class ListIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Create(0);
    host.resize(400, 200);
    list.CreateWnd(&host, CRect(0, 0, 400, 200), 30, WS_CHILD | WS_VISIBLE);
    list.InitImageList(80, 28);  // slots of 120 by 68
    for (int i = 0; i < 3; ++i) {
      list.InsertItem(i, "");
      ASSERT_TRUE(list.SetItemImages(i, 354, 353, 355, 0, "PNG"));
      ASSERT_TRUE(list.SetItemText(i, "kind"));
    }
  }
  void TearDown() override { host.DestroyWindow(); }
  Host host;
  CYaListIcon list;
};

TEST_F(ListIconTest, SelectsOneAndClearsOnEmptyClick) {
  list.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(130, 10));
  EXPECT_TRUE(list.IsItemSelected(1));
  list.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(130, 10));  // again: stays
  EXPECT_TRUE(list.IsItemSelected(1));
  list.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(10, 10));
  EXPECT_TRUE(list.IsItemSelected(0));
  EXPECT_FALSE(list.IsItemSelected(1));
  list.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(390, 190));  // no item
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(list.IsItemSelected(i));
  EXPECT_FALSE(list.SetItemText(7, "x"));
}

TEST_F(ListIconTest, PictureFollowsHoverAndSelection) {
  host.show();
  auto pic = [&]() { return host.grab().toImage().pixelColor(60, 14); };  // item 0's picture
  const QColor normal = pic();
  list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(60, 14));
  EXPECT_EQ(0, list.GetHoveredItem());
  const QColor hover = pic();
  list.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(60, 14));
  const QColor selected = pic();
  EXPECT_NE(normal, hover);
  EXPECT_NE(hover, selected);
  list.SendMessage(WM_MOUSELEAVE);
  EXPECT_EQ(-1, list.GetHoveredItem());
  EXPECT_EQ(selected, pic());  // selection wins over the lost hover
}

// An item's caption may be cut to its width: the pointer over it shows the
// whole of it.
TEST_F(ListIconTest, TheItemUnderThePointerShowsItsWholeCaption) {
  ASSERT_TRUE(list.SetItemText(1, "nas\n10.254.5.123  已备份"));
  list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(130, 10));
  EXPECT_EQ("nas\n10.254.5.123  已备份", list.toolTip().toStdString());
  list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(10, 10));
  EXPECT_EQ("kind", list.toolTip().toStdString());
  list.SendMessage(WM_MOUSELEAVE);
  EXPECT_TRUE(list.toolTip().isEmpty());
}

// A second line wider than its item (an address and more) is drawn within
// the item, cut at its right end, never from outside its left edge.
TEST_F(ListIconTest, AWideSecondLineStaysWithinItsItem) {
  host.show();
  CRect item;
  ASSERT_TRUE(list.GetItemRect(1, &item, LVIR_BOUNDS));
  ASSERT_TRUE(list.SetItemText(1, "nas\nx"));
  const QImage narrow = list.grab().toImage();
  ASSERT_TRUE(list.SetItemText(1, "nas\nfd12:3456:789a:1::1a2b  10.254.5.123  已备份"));
  const QImage wide = list.grab().toImage();
  int changed = 0;
  for (int y = 0; y < wide.height(); ++y) {
    for (int x = 0; x < wide.width(); ++x) {
      if (wide.pixel(x, y) == narrow.pixel(x, y)) continue;
      ++changed;
      EXPECT_TRUE(x >= item.left && x < item.right) << "ink at x " << x << " outside the item";
      if (x < item.left || x >= item.right) return;
    }
  }
  EXPECT_GT(changed, 0);
}

TEST_F(ListIconTest, ReplacingImagesKeepsOneRecord) {
  EXPECT_TRUE(list.SetItemImages(0, 212, 0, 0, 0, "PNG"));
  EXPECT_EQ(3, list.GetRecordCount());
  EXPECT_FALSE(list.SetItemImages(5, 9999, 0, 0, 0, "PNG"));
  EXPECT_EQ(3, list.GetRecordCount());
  list.DeleteAllItems();
  EXPECT_EQ(0, list.GetRecordCount());
  EXPECT_EQ(0, CSkinManager::Instance().GetRefCount(354));
  EXPECT_EQ(0, CSkinManager::Instance().GetRefCount(212));
}

// Without a parent picture to lay underneath, the list is white and its
// captions readable, not an undrawn black box.
TEST_F(ListIconTest, WhiteWithoutAParentPicture) {
  host.show();
  const QImage img = list.grab().toImage();
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(395, 195));
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(60, 66));  // beside the caption
}

}  // namespace
