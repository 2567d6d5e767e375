/*
 * Drives buttons with window messages and checks the result through their getters, the parent's
 * list of clicks and grabbed pixels. Each test puts its button on the fixture's host, which
 * records the ids of clicked children. A grab does more than read colours: it makes the button
 * paint, and painting is also where the path bar lays out its items, so the grabs between messages
 * are part of the sequence. Most colour checks compare two states with each other, which keeps
 * them independent of the pictures behind the image ids.
 */
#include "desktop/skin/ya_button.h"

#include <QImage>

#include "desktop/skin/ya_dialog.h"
#include "gtest/gtest.h"

namespace {

// Collects the parent's command notifications.
class Host : public CYaDialog {
 public:
  Host() : CYaDialog(0) {}
  std::vector<int> clicks;

 protected:
  // WM_COMMAND carries the notification code in the high word of wp and the control id in the low
  // word, so a click on button 10 appends 10 and other notifications add nothing.
  BOOL OnCommand(WPARAM wp, LPARAM) override {
    if (HIWORD(wp) == BN_CLICKED) clicks.push_back(LOWORD(wp));
    return TRUE;
  }
};

class ButtonTest : public ::testing::Test {
 protected:
  // At 300 by 100 the host is large enough to hold every button rectangle used below.
  void SetUp() override {
    host.Create(0);
    host.resize(300, 100);
  }
  // Runs after the test body has returned, so the buttons, which are locals there, are destroyed
  // before their parent window.
  void TearDown() override { host.DestroyWindow(); }
  // Grabs afresh on each call, so the colour belongs to the state at that moment.
  QColor At(CWnd& w, int x, int y) { return w.grab().toImage().pixelColor(x, y); }
  Host host;
};

TEST_F(ButtonTest, StateImageFollowsHoverPressAndLeave) {
  CYaButton b;
  b.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 0, 80, 28), &host, 10);
  ASSERT_TRUE(b.SetStateImages(354, 353, 355, 0, "PNG"));
  const QColor normal = At(b, 40, 14);
  b.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
  EXPECT_TRUE(b.IsHovered());
  const QColor hover = At(b, 40, 14);
  b.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(5, 5));
  const QColor pressed = At(b, 40, 14);
  // Three comparisons are needed, since two unequal pairs would still let normal and pressed look
  // the same.
  EXPECT_NE(normal, hover);
  EXPECT_NE(hover, pressed);
  EXPECT_NE(normal, pressed);
  b.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(std::vector<int>{10}, host.clicks);
  // The pointer is still over the button after the release, hence the hover image and not the
  // normal one.
  EXPECT_EQ(hover, At(b, 40, 14));
  b.SendMessage(WM_MOUSELEAVE);
  EXPECT_FALSE(b.IsHovered());
  EXPECT_EQ(normal, At(b, 40, 14));  // focused image falls back to normal
  // Releasing outside the button is no click.
  b.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(5, 5));
  // x = 500 lies far beyond the 80 pixel width, so the count stays at the 1 from the first click.
  b.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(500, 5));
  EXPECT_EQ(1u, host.clicks.size());
}

TEST_F(ButtonTest, SetStateImagesResults) {
  CYaButton b;
  b.Create("", WS_CHILD, CRect(0, 0, 10, 10), &host, 11);
  EXPECT_TRUE(b.SetStateImages(212, 0, 0, 0, "PNG"));  // all fall back to normal
  // Normal, hover, pressed and focused each hold a reference to the same image.
  EXPECT_EQ(4, CSkinManager::Instance().GetRefCount(212));
  EXPECT_FALSE(b.SetStateImages(212, 9999, 0, 0, "PNG"));
  EXPECT_FALSE(b.SetStateImages(0, 213, 0, 0, "PNG"));  // pressed and focus missing
  // The failed calls have still emptied the slots, so no reference to 212 is left.
  EXPECT_EQ(0, CSkinManager::Instance().GetRefCount(212));
  b.DestroyWindow();
  EXPECT_EQ(0, CSkinManager::Instance().GetRefCount(213));  // given back on destroy
}

TEST_F(ButtonTest, DisabledPlainTextIsGrey) {
  CYaButton b;
  b.Create("XXXXXXXX", WS_CHILD | WS_VISIBLE, CRect(0, 0, 120, 30), &host, 12);
  // The button takes its background from the host's buffer. The host draws no skin, so that
  // background is white and any darker pixel comes from the button.
  b.SetParentDC(host.GetMemDC());
  b.Enable(FALSE);
  host.show();
  const QImage img = host.grab().toImage();
  bool grey = false;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 120; ++x) {
      // Smoothed glyph edges blend grey with white and land between 0x9F and 0xFF; at least one
      // pixel has to carry the full text colour.
      if (img.pixelColor(x, y) == QColor(0x9F, 0x9F, 0x9F)) grey = true;
      EXPECT_TRUE(img.pixelColor(x, y).red() >= 0x9F) << x << "," << y;  // nothing darker
    }
  }
  EXPECT_TRUE(grey);
}

TEST_F(ButtonTest, CheckBoxFlipsAndPaintsCheckedImage) {
  CYaButton c;
  c.Create("remember", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, CRect(0, 0, 100, 16), &host, 13);
  c.SetStyle(CYaButton::kCheck2);
  ASSERT_TRUE(c.SetCheckImages(340, 339, 342, 341, "PNG"));
  const QColor unchecked = At(c, 3, 5);
  c.Click();
  EXPECT_EQ(1, c.GetCheck());
  // Ends any hover state, so the pixel read next belongs to the normal checked image, not the
  // hover one.
  c.SendMessage(WM_MOUSELEAVE);
  const QColor checked = At(c, 1, 8);
  EXPECT_EQ(QColor(0x14, 0x8A, 0xF0), checked);
  EXPECT_NE(unchecked, At(c, 3, 5));
  c.Click();
  EXPECT_EQ(0, c.GetCheck());
}

TEST_F(ButtonTest, AnimatedButtonRunsGifWhileToggled) {
  CYaButton a;
  a.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 0, 16, 16), &host, 14);
  a.SetStyle(CYaButton::kAnimated);
  ASSERT_TRUE(a.SetGifImages(212, 249, "PNG"));
  a.grab();
  EXPECT_FALSE(a.GetGifImage()->IsAnimating());
  // The first press switches the animation on and the second, after the release, switches it off;
  // the grab after each lets the painter act on the new state.
  a.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(2, 2));
  a.grab();
  EXPECT_TRUE(a.GetGifImage()->IsAnimating());
  a.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
  a.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(2, 2));
  a.grab();
  EXPECT_FALSE(a.GetGifImage()->IsAnimating());
}

TEST_F(ButtonTest, PathBarTextsAndClicks) {
  CYaButton p;
  p.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 0, 280, 24), &host, 15);
  p.SetStyle(CYaButton::kPath);
  p.PushPathItem("root");
  EXPECT_EQ("\\", p.GetPathText());
  p.PopPathItems(1);
  EXPECT_EQ(1, p.GetPathItemCount());  // the root label stays
  p.PushPathItem("B");
  p.PushPathItem("C");
  EXPECT_EQ("\\B\\C\\", p.GetPathText());
  p.PushPathItem("D");
  p.grab();  // lays the items out from the left: "root" then "B"
  // Clicking the second item keeps it and the root.
  const int x = 8 + p.fontMetrics().horizontalAdvance("root") + 14 + 4;
  // x adds up the 8 pixel left margin, the width of "root" and 14 pixels to the next item, then
  // goes 4 pixels into "B".
  p.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(x, 12));
  p.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(x, 12));
  // Of root, B, C and D, the click on B drops the two items behind it.
  EXPECT_EQ(2, p.GetPathItemCount());
  EXPECT_EQ("\\B\\", p.GetPathText());
}

TEST_F(ButtonTest, PathBarOverflowHidesMiddleItems) {
  CYaButton p;
  p.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 0, 200, 24), &host, 16);
  p.SetStyle(CYaButton::kPath);
  p.PushPathItem("root");
  for (const char* name : {"first folder", "second folder", "third folder", "last"}) {
    p.PushPathItem(name);
  }
  p.grab();
  // Text widths depend on the font, so the test asks for 1 to 3 visible folders instead of a fixed
  // number; either way at least one of the four is hidden.
  ASSERT_GT(p.GetVisibleTail(), 0);
  ASSERT_LT(p.GetVisibleTail(), 4);
  EXPECT_EQ(0, p.GetPathClickOffset());
  std::string hidden;
  const char* names[] = {"first folder", "second folder", "third folder", "last"};
  // With a tail of 2, the expected text is "first folder\second folder\"; the root is not part of
  // it.
  for (int i = 0; i < 4 - p.GetVisibleTail(); ++i) hidden += std::string(names[i]) + "\\";
  EXPECT_EQ(hidden, p.GetClickedPath());
}

}  // namespace
