/*
 * Checks the dialog's off-screen painting by grabbing the window and reading single pixels at
 * edges, corners and just inside them. One subclass draws no skin and shows the white fill; the
 * other draws a one pixel border and records the size it was given. The remaining tests call
 * DrawBorder directly on an image and place child buttons over the border to see whether it shows
 * through.
 */
#include "desktop/skin/ya_dialog.h"

#include <QImage>

#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_message_box.h"
#include "gtest/gtest.h"

namespace {

// COLORREF keeps red in the low byte and blue in the high one, so 0xF08A14 reads as red 0x14,
// green 0x8A, blue 0xF0.
const QColor kBlue(0x14, 0x8A, 0xF0);  // COLORREF 0xF08A14

class PlainDialog : public CYaDialog {
 public:
  PlainDialog() : CYaDialog(0) {}
};

class BorderDialog : public CYaDialog {
 public:
  BorderDialog() : CYaDialog(0) {}
  int paints = 0;
  CSize last;

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override {
    ++paints;
    last = CSize(cx, cy);
    DrawBorder(dc, cx, cy, 0xF08A14);
  }
};

TEST(YaDialog, WithoutSkinIsWhite) {
  PlainDialog dlg;
  dlg.Create(0);
  dlg.resize(50, 40);
  const QImage img = dlg.grab().toImage();
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(0, 0));
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(49, 39));
  dlg.DestroyWindow();
}

TEST(YaDialog, DrawsBorderAndFollowsNewSize) {
  BorderDialog dlg;
  dlg.Create(0);
  dlg.resize(60, 40);
  QImage img = dlg.grab().toImage();
  EXPECT_EQ(CSize(60, 40), dlg.last);
  EXPECT_EQ(kBlue, img.pixelColor(0, 0));
  EXPECT_EQ(kBlue, img.pixelColor(59, 39));
  EXPECT_EQ(kBlue, img.pixelColor(30, 39));
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(30, 20));
  // White right beside the corner shows that the border is one pixel thick.
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(1, 1));

  dlg.resize(90, 70);  // the off-screen buffer is rebuilt at the next paint
  img = dlg.grab().toImage();
  EXPECT_EQ(CSize(90, 70), dlg.last);
  EXPECT_EQ(kBlue, img.pixelColor(89, 69));
  // This was the border's corner at 60 by 40; white here shows that nothing of the old frame
  // remains.
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(59, 39));
  dlg.DestroyWindow();
}

TEST(YaDialog, BorderOfOnePixelAreaStaysInside) {
  QImage out(5, 5, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::white);
  CDC dc(&out);
  CYaDialog::DrawBorder(&dc, 1, 3, 0xF08A14);
  EXPECT_EQ(kBlue, out.pixelColor(0, 0));
  EXPECT_EQ(kBlue, out.pixelColor(0, 2));
  // An area 1 wide and 3 high covers column 0 and rows 0 to 2, so (1, 0) and (0, 3) are the
  // nearest pixels outside it.
  EXPECT_EQ(QColor(Qt::white), out.pixelColor(1, 0));
  EXPECT_EQ(QColor(Qt::white), out.pixelColor(0, 3));
}

TEST(YaDialog, TransparentChildShowsDialogSkin) {
  // A child with the parent-background flag copies the dialog's pixels under
  // itself; without it, it shows only what it paints.
  BorderDialog dlg;
  dlg.Create(0);
  dlg.resize(100, 60);
  CYaButton see_through, opaque;
  see_through.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 10, 20, 30), &dlg, 100);
  opaque.Create("", WS_CHILD | WS_VISIBLE, CRect(50, 10, 70, 30), &dlg, 101);
  // Just this child gets the dialog's DC. It starts at x = 0 and so covers the left border.
  see_through.SetParentDC(dlg.GetMemDC());
  dlg.show();
  const QImage img = dlg.grab().toImage();
  EXPECT_EQ(kBlue, img.pixelColor(0, 20));  // the border, seen through the child
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(5, 20));
  EXPECT_NE(QColor(Qt::white), img.pixelColor(55, 20));  // nothing painted: not the skin
  dlg.DestroyWindow();
}

}  // namespace
