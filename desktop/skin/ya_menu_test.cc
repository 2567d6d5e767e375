/*
 * Checks the menu's measured size and its painted pixels without opening a popup. Items are
 * appended, MenuSize gives the size of an image, and PaintMenu draws into that image with one item
 * selected. Single pixels are then compared with the expected frame, fill and text colours.
 */
#include "desktop/skin/ya_menu.h"

#include <QFontMetrics>
#include <QImage>

#include "gtest/gtest.h"

namespace {

// Measures with the skin's default font, so the expected widths follow the fonts installed on the
// machine.
int TextWidth(const std::string& text) {
  return QFontMetrics(CSkinManager::Instance().GetDefaultFont()->GetQFont())
      .horizontalAdvance(ToQ(text));
}

TEST(YaMenu, WidthFollowsWidestTextAndIconColumn) {
  CYaMenu menu;
  ASSERT_TRUE(menu.CreatePopupMenu());
  menu.AppendItem(1, "立即同步", 212, 213, MF_STRING);
  EXPECT_TRUE(menu.AppendItem(0, "", 0, 0, MF_SEPARATOR));  // appends nothing
  menu.AppendItem(2, "a much longer menu entry", 0, 0, MF_STRING);
  EXPECT_EQ(2, menu.GetMenuItemCount());
  // The height is two items of 24; the separator adds nothing.
  EXPECT_EQ(CSize(TextWidth("a much longer menu entry") + 37, 48), menu.MenuSize());

  CYaMenu plain;
  plain.SetIconColumn(FALSE);
  plain.CreatePopupMenu();
  plain.AppendItem(1, "删除", 0, 0, MF_STRING);
  EXPECT_EQ(CSize(TextWidth("删除") + 16, 24), plain.MenuSize());
}

TEST(YaMenu, PaintsFrameSelectionAndGreyDisabledItem) {
  CYaMenu menu;
  menu.CreatePopupMenu();
  menu.AppendItem(1, "one", 0, 0, MF_STRING);
  menu.AppendItem(2, "two", 0, 0, MF_GRAYED);
  const CSize size = menu.MenuSize();
  QImage img(size.cx, size.cy, QImage::Format_ARGB32_Premultiplied);
  // Starting from black makes a pixel the menu failed to paint show up in the white checks.
  img.fill(Qt::black);
  CDC dc(&img);

  menu.PaintMenu(&dc, 0);
  const QColor frame(0x70, 0x7B, 0x88);  // COLORREF 0x887B70
  EXPECT_EQ(frame, img.pixelColor(0, 0));
  // Row 30 belongs to the second item, so this covers the side line beyond the first item.
  EXPECT_EQ(frame, img.pixelColor(size.cx - 1, 30));
  EXPECT_EQ(frame, img.pixelColor(10, size.cy - 1));
  EXPECT_NE(frame, img.pixelColor(10, 23));  // no frame between the items
  // The fill is inset by 2 pixels, so (3, 3) lies inside it while (1, 1) falls between frame and
  // fill.
  EXPECT_EQ(QColor(0xD5, 0xE9, 0xF2), img.pixelColor(3, 3));  // selection fill
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(1, 1));

  menu.PaintMenu(&dc, 1);  // a disabled item gets no fill
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(3, 24 + 3));
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(3, 3));
  bool grey = false;
  for (int y = 24; y < 47; ++y) {  // above the bottom frame line
    // These columns are the text rectangle. Smoothed edges blend grey with white, so no red value
    // may drop below 0x80.
    for (int x = 32; x < size.cx - 5; ++x) {
      const QColor c = img.pixelColor(x, y);
      EXPECT_GE(c.red(), 0x80) << x << "," << y;
      grey = grey || c == QColor(0x80, 0x80, 0x80);
    }
  }
  EXPECT_TRUE(grey);
}

// A picture larger than the icon column is shrunk into its 16-pixel box
// instead of being drawn clipped over the text.
TEST(YaMenu, LargePictureIsShrunkIntoTheIconColumn) {
  CYaMenu menu;
  menu.CreatePopupMenu();
  menu.AppendItem(1, "立即同步", 400, 0, MF_STRING);  // a 40-pixel folder
  const CSize size = menu.MenuSize();
  QImage img(size.cx, size.cy, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  CDC dc(&img);
  menu.PaintMenu(&dc, 0);
  const QColor fill(0xD5, 0xE9, 0xF2);
  EXPECT_NE(fill, img.pixelColor(12, 12)) << "the picture is drawn";
  // The 40-pixel picture becomes 16 wide and starts at (24 - 16) / 2 = 4, covering columns 4 to
  // 19. Columns 3, 21, 22 and 26 must therefore still show the fill.
  for (int y = 3; y < 21; ++y) {
    for (int x : {3, 21, 22, 26}) EXPECT_EQ(fill, img.pixelColor(x, y)) << x << "," << y;
  }
}

}  // namespace
