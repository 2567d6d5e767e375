#include "desktop/skin/ya_message_box.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QTimer>

#include "gtest/gtest.h"

namespace {

const QColor kBlue(0x14, 0x8A, 0xF0);

// Runs the box and performs one action once its loop runs.
template <typename Action>
intptr_t RunWith(CYaMessageBox& box, Action action) {
  QTimer::singleShot(0, [&]() { action(box); });
  return box.DoModal();
}

TEST(YaMessageBox, ReturnsTheButtonThatEndedIt) {
  {
    CYaMessageBox box("saved", "", 0);
    EXPECT_EQ("提示", box.GetCaption());
    EXPECT_EQ(1086, RunWith(box, [](CYaMessageBox& b) {
                EXPECT_FALSE(b.OkButton().isHidden());
                EXPECT_TRUE(b.YesButton().isHidden());
                EXPECT_TRUE(b.RemindBox().isHidden());
                b.OkButton().Click();
              }));
  }
  {
    CYaMessageBox box("delete?", TRUE, "question", 1);
    EXPECT_EQ(1001, RunWith(box, [](CYaMessageBox& b) {
                EXPECT_TRUE(b.OkButton().isHidden());
                EXPECT_FALSE(b.NoButton().isHidden());
                EXPECT_FALSE(b.RemindBox().isHidden());
                b.RemindBox().Click();
                b.YesButton().Click();
              }));
    EXPECT_TRUE(box.IsRemindChecked());
  }
  {
    CYaMessageBox box("delete?", TRUE, "", 1);
    EXPECT_EQ(1012, RunWith(box, [](CYaMessageBox& b) { b.NoButton().Click(); }));
    EXPECT_FALSE(box.IsRemindChecked());
  }
  {
    CYaMessageBox box("bye", "", 0);
    EXPECT_EQ(2, RunWith(box, [](CYaMessageBox& b) {
                EXPECT_EQ(2, b.CloseButton().GetDlgCtrlID());
                b.CloseButton().Click();
              }));
  }
}

void Key(QWidget* w, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

// Enter presses the box's default button (确定, or 是 for a question);
// Escape closes the box.
TEST(YaMessageBox, EnterPressesTheDefaultButtonEscapeCloses) {
  const struct {
    int buttons;
    int key;
    intptr_t want;
  } cases[] = {{0, Qt::Key_Return, 1086}, {0, Qt::Key_Enter, 1086}, {1, Qt::Key_Return, 1001},
               {0, Qt::Key_Escape, 2},    {1, Qt::Key_Escape, 2}};
  for (const auto& c : cases) {
    CYaMessageBox box("text", "", c.buttons);
    EXPECT_EQ(c.want, RunWith(box, [&c](CYaMessageBox& b) { Key(&b, c.key); })) << c.key;
  }
  // A question whose yes gives something up: Enter answers no.
  CYaMessageBox box("refuse?", "", 1);
  box.SetDefaultButton(CYaMessageBox::kNo);
  EXPECT_EQ(1012, RunWith(box, [](CYaMessageBox& b) { Key(&b, Qt::Key_Return); }));
}

TEST(YaMessageBox, LaysOutAndPaintsBlueFrame) {
  CYaMessageBox box("short text", "", 1);
  ASSERT_EQ(2, RunWith(box, [](CYaMessageBox& b) {
              EXPECT_EQ(QSize(340, 150), b.size());
              EXPECT_EQ(QRect(340 - 24, 1, 24, 24), b.CloseButton().geometry());
              EXPECT_EQ(QRect(340 - 192, 150 - 40, 80, 28), b.YesButton().geometry());
              EXPECT_EQ(QRect(340 - 96, 150 - 40, 80, 28), b.NoButton().geometry());
              EXPECT_EQ(QRect(10, 150 - 25, 80, 16), b.RemindBox().geometry());
              const QImage img = b.grab().toImage();
              EXPECT_EQ(kBlue, img.pixelColor(0, 0));
              EXPECT_EQ(kBlue, img.pixelColor(339, 149));
              EXPECT_EQ(kBlue, img.pixelColor(0, 100));
              const QColor strip = img.pixelColor(150, 10);  // header strip: blue
              EXPECT_TRUE(strip.blue() > 200 && strip.red() < 80) << strip.name().toStdString();
              EXPECT_EQ(QColor(Qt::white), img.pixelColor(150, 45));
              EXPECT_EQ("提示", b.GetWindowText());  // the caption, never an internal name
              b.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            }));
}

// A box with 确定 only tells of a refusal or a failure: it shows the warning
// sign, a yes/no box the question mark, and a box told otherwise its own.
TEST(YaMessageBox, WarningSignForARefusalQuestionMarkForAQuestion) {
  const struct {
    int buttons;
    UINT icon;
    bool red;
  } cases[] = {{0, 0, true}, {1, 0, false}, {0, 324, false}};
  for (const auto& c : cases) {
    CYaMessageBox box("text", "", c.buttons);
    if (c.icon) box.SetIconImage(c.icon);
    RunWith(box, [&c](CYaMessageBox& b) {
      // Left of the middle of the icon's lower half: inside both pictures,
      // beside their white marks.
      const QColor at = b.grab().toImage().pixelColor(25 + 10, 50 + 28);
      if (c.red) {
        EXPECT_TRUE(at.red() > 200 && at.blue() < 80) << at.name().toStdString();
      } else {
        EXPECT_TRUE(at.blue() > 200 && at.red() < 120) << at.name().toStdString();
      }
      b.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
  }
}

TEST(YaMessageBox, LongTextGrowsTheBox) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "many words ";
  CYaMessageBox box(text, "", 0);
  RunWith(box, [](CYaMessageBox& b) {
    b.grab();  // first pass finds the text too tall and resizes
    b.grab();
    EXPECT_EQ(340, b.width());
    EXPECT_GT(b.height(), 150);
    EXPECT_EQ(b.height() - 40, b.OkButton().geometry().top());  // buttons follow
    b.OkButton().Click();
  });
}

}  // namespace
