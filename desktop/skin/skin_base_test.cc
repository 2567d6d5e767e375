/*
 * Checks the skin toolkit by drawing into in-memory images and probing single pixels, and by
 * following the counts and frame numbers its objects report. The tests share the process-wide
 * CSkinManager, so a test that takes an image from it must also release it. Animation is stepped
 * by hand through Tick, which keeps the results independent of real time.
 */
#include "desktop/skin/skin_base.h"

#include <QImage>

#include "gtest/gtest.h"

namespace {

// Two loads of one id must give the same pointer and a count of 2. Each release clears the
// caller's pointer, and the entry disappears with the second. The opening count relies on no other
// test still holding this id.
TEST(SkinManager, CachesImagesByIdAndFreesAtLastRelease) {
  CSkinManager& m = CSkinManager::Instance();
  EXPECT_EQ(nullptr, m.GetImage(0, "PNG"));
  EXPECT_EQ(0, m.GetRefCount(0));
  EXPECT_EQ(nullptr, m.GetImage(99999, "PNG"));
  EXPECT_EQ(0, m.GetRefCount(99999));

  CSkinImage* a = m.GetImage(212, "PNG");
  CSkinImage* b = m.GetImage(212, "PNG");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, m.GetRefCount(212));
  EXPECT_EQ(24, a->GetWidth());
  m.ReleaseImage(a);
  EXPECT_EQ(nullptr, a);
  EXPECT_EQ(1, m.GetRefCount(212));
  EXPECT_FALSE(b->IsNull());  // still usable by the other holder
  m.ReleaseImage(b);
  EXPECT_EQ(0, m.GetRefCount(212));

  CSkinImage* none = nullptr;
  m.ReleaseImage(none);
  CSkinImage own;
  CSkinImage* foreign = &own;
  m.ReleaseImage(foreign);
  EXPECT_EQ(&own, foreign);  // not the cache's: left alone
}

TEST(SkinManager, FontsAreTwelveAndThirteenPixels) {
  CSkinManager& m = CSkinManager::Instance();
  EXPECT_EQ(12, m.GetDefaultFont()->GetQFont().pixelSize());
  EXPECT_EQ(13, m.GetLargeFont()->GetQFont().pixelSize());
}

// For the third case the gaps are (20 - 4 + 1) / 2 = 8 and (10 - 2 + 1) / 2 = 4, which puts the
// corner at 5 + 8 = 13 and 7 + 4 = 11.
TEST(YaDialogBase, CenterRectRoundsHalfUp) {
  struct Case {
    CRect outer;
    int cx, cy;
    CRect want;
  } cases[] = {
      {{0, 0, 11, 11}, 10, 10, {1, 1, 11, 11}},
      {{0, 0, 12, 12}, 10, 10, {1, 1, 11, 11}},
      {{5, 7, 25, 17}, 4, 2, {13, 11, 17, 13}},
      {{0, 0, 10, 10}, 14, 14, {-1, -1, 13, 13}},  // (10 - 14 + 1) / 2 truncates
  };
  for (const Case& c : cases) {
    CRect out;
    YaDialogBase::CenterRect(c.outer, c.cx, c.cy, &out);
    EXPECT_EQ(c.want, out) << c.outer.left << "," << c.cx;
  }
  // Each one-axis call must leave the other axis alone: 3 and 9 survive the horizontal call, and 1
  // and 11 survive the vertical one.
  CRect keep(0, 3, 0, 9);
  YaDialogBase::CenterRectX(CRect(0, 0, 11, 100), 10, &keep);
  EXPECT_EQ(CRect(1, 3, 11, 9), keep);
  YaDialogBase::CenterRectY(CRect(0, 0, 100, 12), 10, &keep);
  EXPECT_EQ(CRect(1, 1, 11, 11), keep);
}

TEST(MemoryDC, CopiesItsAreaBackAndCoversClipBoxForEmptyArea) {
  QImage target(40, 30, QImage::Format_ARGB32_Premultiplied);
  target.fill(Qt::white);
  CDC dc(&target);
  {
    // The inner scope matters because the copy to the target happens in the destructor. Until then
    // the target must still be white.
    CMemoryDC mem(&dc, CRect(10, 5, 20, 15), FALSE);
    EXPECT_EQ(CPoint(10, 5), mem.GetWindowOrg());
    mem.FillSolidRect(CRect(10, 5, 20, 15), RGB(255, 0, 0));
    EXPECT_EQ(QColor(Qt::white), target.pixelColor(12, 7));  // not yet copied
  }
  // Right and bottom are exclusive, so 19,14 is the last red pixel, while 20,15 and 9,5 lie just
  // outside the area.
  EXPECT_EQ(QColor(255, 0, 0), target.pixelColor(10, 5));
  EXPECT_EQ(QColor(255, 0, 0), target.pixelColor(19, 14));
  EXPECT_EQ(QColor(Qt::white), target.pixelColor(20, 15));
  EXPECT_EQ(QColor(Qt::white), target.pixelColor(9, 5));
  {
    // The all-zero area grows to the clip box, here the whole 40 by 30 image, and TRUE brings the
    // red square from the first block into the memory bitmap.
    CMemoryDC mem(&dc, CRect(0, 0, 0, 0), TRUE);
    EXPECT_EQ(CRect(0, 0, 40, 30), mem.GetArea());
    EXPECT_EQ(QColor(255, 0, 0), mem.GetImage()->pixelColor(15, 10));  // copied in
  }
}

// A text drawn in a box as wide as GetTextExtent measured it is drawn whole;
// only a narrower box cuts it with an ellipsis.
TEST(CDCText, MeasuredWidthHoldsTheWholeText) {
  for (const std::string text : {"备份到设备:", "Music", "将", "默认备份到 /home/u/YaltorBackup"}) {
    QImage whole(300, 30, QImage::Format_ARGB32_Premultiplied), cut = whole;
    whole.fill(Qt::white);
    cut.fill(Qt::white);
    CDC a(&whole), b(&cut);
    a.SelectObject(CSkinManager::Instance().GetDefaultFont());
    b.SelectObject(CSkinManager::Instance().GetDefaultFont());
    // Measured after the font is selected, since the extent depends on it.
    const CSize size = a.GetTextExtent(text);
    CRect plain(2, 2, 2 + size.cx, 2 + size.cy), elided = plain;
    a.DrawText(text, &plain, DT_SINGLELINE | DT_NOPREFIX);
    b.DrawText(text, &elided, DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    // Comparing whole images catches even a single pixel of an ellipsis or a cut letter.
    EXPECT_EQ(whole, cut) << text;
    QImage narrow(300, 30, QImage::Format_ARGB32_Premultiplied);
    narrow.fill(Qt::white);
    CDC c(&narrow);
    c.SelectObject(CSkinManager::Instance().GetDefaultFont());
    // Four pixels less than the measured width must already change the drawing.
    CRect small(2, 2, 2 + size.cx - 4, 2 + size.cy);
    c.DrawText(text, &small, DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    EXPECT_NE(whole, narrow) << text;
  }
}

TEST(SkinImage, LoadsOnceAndDrawsNineGrid) {
  CSkinImage img;
  EXPECT_TRUE(img.IsNull());
  // A missing resource leaves the object empty.
  EXPECT_FALSE(img.LoadFromResource(nullptr, 4242, "PNG"));
  EXPECT_TRUE(img.IsNull());
  CSkinImage header;
  ASSERT_TRUE(header.LoadFromResource(nullptr, 354, "PNG"));
  EXPECT_FALSE(header.LoadFromResource(nullptr, 284, "PNG"));
  EXPECT_EQ(80, header.GetWidth());  // first bitmap kept
  EXPECT_EQ(28, header.GetHeight());

  // The push-button picture has a 1-pixel grey frame: as a nine-grid with
  // 1-pixel margins the frame stays 1 pixel wide at any size.
  QImage out(200, 100, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::white);
  CDC dc(&out);
  RECT margins{1, 1, 1, 1};
  header.SetMargins(&margins);
  // The 80 by 28 picture is stretched to 180 by 80, so the probes one pixel inside the corners
  // would hit grey if the frame were scaled along.
  ASSERT_TRUE(header.DrawNineGridInRect(&dc, CRect(10, 10, 190, 90)));
  const QColor frame = out.pixelColor(10, 10);
  const QColor fill = out.pixelColor(100, 50);
  EXPECT_NE(frame, fill);
  EXPECT_EQ(frame, out.pixelColor(189, 89));
  EXPECT_EQ(fill, out.pixelColor(11, 11));
  EXPECT_EQ(fill, out.pixelColor(188, 88));
  EXPECT_EQ(QColor(Qt::white), out.pixelColor(9, 9));

  // Margins bigger than the box: the edge and centre parts are empty and
  // skipped; only the corners are drawn.
  out.fill(Qt::white);
  // The corner pieces keep their 30 pixels and are not clipped to the box: they span 30 to 80 on
  // both axes, which still leaves the probed pixel untouched.
  RECT big{30, 30, 30, 30};
  EXPECT_TRUE(header.DrawNineGrid(&dc, CRect(50, 50, 60, 60), big));
  EXPECT_EQ(QColor(Qt::white), out.pixelColor(150, 95));
}

TEST(SkinImage, GifAnimatesOnFirstFrameDelayPngRefuses) {
  CWnd wnd;
  wnd.resize(16, 16);
  CSkinImage png;
  ASSERT_TRUE(png.LoadFromResource(nullptr, 212, "PNG"));
  // A picture with a single frame has nothing to step through.
  EXPECT_FALSE(png.StartAnimation(&wnd, CRect(0, 0, 16, 16)));
  EXPECT_FALSE(png.IsAnimating());

  CSkinImage gif;
  ASSERT_TRUE(gif.LoadFromResource(nullptr, 249, "GIF"));
  ASSERT_EQ(8, gif.GetFrameCount());
  ASSERT_TRUE(gif.StartAnimation(&wnd, CRect(0, 0, 16, 16)));
  EXPECT_TRUE(gif.IsAnimating());
  EXPECT_EQ(100, gif.GetTimerPeriod());
  EXPECT_TRUE(gif.StartAnimation(&wnd, CRect(0, 0, 8, 8)));  // only moves the rectangle
  // The first frame shows on the first two steps, then one frame per step.
  EXPECT_EQ(0, gif.GetShownFrame());
  // StartAnimation has already made one step, so this is the second.
  gif.Tick();
  EXPECT_EQ(0, gif.GetShownFrame());
  gif.Tick();
  EXPECT_EQ(1, gif.GetShownFrame());
  // The shown frame runs 2, 3, 4, 5, 6, 7 and then returns to 0 on the seventh step.
  for (int i = 0; i < 7; ++i) gif.Tick();
  EXPECT_EQ(0, gif.GetShownFrame());  // wrapped
  gif.StopAnimation();
  EXPECT_FALSE(gif.IsAnimating());
}

}  // namespace
