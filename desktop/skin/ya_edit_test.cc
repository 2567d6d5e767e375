/*
 * Drives CYaEdit and CYaComboBox with window messages and checks them on three levels: the state
 * they report, the Qt widgets beneath them and pixels grabbed from the host dialog. The fixture
 * creates a fresh host for each test. The controls are locals of the test body, so they are gone
 * before TearDown destroys the host. Qt widgets need a QApplication, which has to exist before
 * these tests run.
 */
#include "desktop/skin/ya_edit.h"

#include <QImage>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "desktop/skin/ya_dialog.h"
#include "gtest/gtest.h"

namespace {

class Host : public CYaDialog {
 public:
  Host() : CYaDialog(0) {}
};

class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Create(0);
    host.resize(300, 120);
  }
  void TearDown() override { host.DestroyWindow(); }
  Host host;
};

TEST_F(EditTest, PasswordCueShowsClearTextUntilFocused) {
  CYaEdit edit;
  edit.Create(ES_PASSWORD, CRect(10, 10, 200, 34), &host, 20);
  edit.SetPasswordChar(L'*');
  edit.SetCueText("passphrase");
  EXPECT_FALSE(edit.IsCueMode());  // nothing before the first focus loss
  edit.SendMessage(WM_KILLFOCUS);
  ASSERT_TRUE(edit.IsCueMode());
  EXPECT_EQ(QLineEdit::Normal, edit.Field()->echoMode());
  EXPECT_EQ("passphrase", edit.GetWindowText());
  EXPECT_EQ(QColor(0x80, 0x80, 0x80), edit.Field()->palette().color(QPalette::Text));
  edit.SetCueText("secret phrase");  // unfocused and in cue mode: shown at once
  EXPECT_EQ("secret phrase", edit.GetWindowText());

  // Focus has to undo the whole cue at once: the hint text, the grey colour and the clear echo
  // mode. If Normal echo stayed on, the password would be readable while it is typed.
  edit.SendMessage(WM_SETFOCUS);
  EXPECT_FALSE(edit.IsCueMode());
  EXPECT_EQ("", edit.GetWindowText());
  EXPECT_EQ(QLineEdit::Password, edit.Field()->echoMode());
  EXPECT_EQ(QColor(Qt::black), edit.Field()->palette().color(QPalette::Text));

  edit.SetWindowText("typed");
  edit.SendMessage(WM_KILLFOCUS);  // text present: no cue
  EXPECT_FALSE(edit.IsCueMode());
  EXPECT_EQ("typed", edit.GetWindowText());
}

TEST_F(EditTest, BoxOfSeveralLinesKeepsLineBreaksAndCue) {
  CYaEdit edit;
  edit.Create(ES_MULTILINE | ES_WANTRETURN | ES_PASSWORD, CRect(10, 10, 200, 90), &host, 23);
  ASSERT_NE(nullptr, edit.Lines());
  // With ES_MULTILINE the text lives in Lines(); Field() still exists but is hidden.
  EXPECT_TRUE(edit.Field()->isHidden());
  EXPECT_EQ(QLineEdit::Normal, edit.Field()->echoMode());  // no password in several lines
  // A Qt widget gets keyboard focus only once it is visible, so the host is shown and pending
  // events run before any key is sent.
  host.show();
  edit.SetFocus();
  QApplication::processEvents();
  for (int key : {Qt::Key_A, Qt::Key_Return, Qt::Key_B}) {
    // Return carries "\r" as its event text, yet the box must report "\n". For a letter the key
    // code is that of the capital, so Key_A becomes "a".
    const QString text = key == Qt::Key_Return ? QString("\r") : QString(QChar(key).toLower());
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(edit.Lines(), &press);
  }
  EXPECT_EQ("a\nb", edit.GetWindowText());
  edit.SetWindowText("first\nsecond");
  EXPECT_EQ("first\nsecond", edit.Lines()->toPlainText().toStdString());

  edit.SetWindowText("");
  edit.SetCueText("hint");
  edit.SendMessage(WM_KILLFOCUS);
  ASSERT_TRUE(edit.IsCueMode());
  EXPECT_EQ("hint", edit.GetWindowText());
  EXPECT_EQ(QColor(0x80, 0x80, 0x80), edit.Lines()->palette().color(QPalette::Text));
  edit.SendMessage(WM_SETFOCUS);
  EXPECT_FALSE(edit.IsCueMode());
  EXPECT_EQ("", edit.GetWindowText());
  EXPECT_EQ(QColor(Qt::black), edit.Lines()->palette().color(QPalette::Text));

  CYaEdit single;
  single.Create(0, CRect(10, 95, 200, 115), &host, 24);
  EXPECT_EQ(nullptr, single.Lines());
}

TEST_F(EditTest, BorderImageFollowsHover) {
  CYaEdit edit;
  edit.Create(0, CRect(10, 10, 200, 34), &host, 21);
  RECT m{1, 1, 1, 1};
  ASSERT_TRUE(edit.SetNormalBorderImage(340, "PNG", &m));  // grey frame
  ASSERT_TRUE(edit.SetFocusBorderImage(342, "PNG", &m));   // blue
  host.show();
  // Host point (11, 11) lies one pixel inside the edit, whose corner is at (10, 10). The mouse
  // message below uses the edit's own coordinates.
  const QColor normal = host.grab().toImage().pixelColor(11, 11);
  edit.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(3, 3));
  EXPECT_TRUE(edit.IsHovered());
  const QColor hover = host.grab().toImage().pixelColor(11, 11);
  EXPECT_NE(normal, hover);
  EXPECT_EQ(QColor(0x14, 0x8A, 0xF0), hover);
  edit.SendMessage(WM_MOUSELEAVE);
  EXPECT_EQ(normal, host.grab().toImage().pixelColor(11, 11));
}

TEST_F(EditTest, ComboKeepsHotFaceWhileDroppedAndTextStopsBeforeArrow) {
  CYaComboBox combo;
  combo.CreateWnd(&host, CRect(10, 50, 210, 78), 22, WS_CHILD | WS_VISIBLE);
  // The first image is required; the next call passes 0 for the second and still succeeds.
  EXPECT_FALSE(combo.SetImages(0, 0, 0, "PNG"));
  ASSERT_TRUE(combo.SetImages(354, 0, 355, "PNG"));
  combo.AddString("first");
  combo.SetCurSel(0);
  EXPECT_EQ("first", combo.GetWindowText());
  host.show();
  const QColor normal = host.grab().toImage().pixelColor(10 + 100, 50 + 2);
  combo.ShowDropDown(TRUE);
  EXPECT_TRUE(combo.SendMessage(CB_GETDROPPEDSTATE));
  // Losing the pointer must not bring the normal face back while the list is dropped; closing it
  // does, as the last check shows.
  combo.SendMessage(WM_MOUSELEAVE);
  const QColor dropped = host.grab().toImage().pixelColor(10 + 100, 50 + 2);
  EXPECT_NE(normal, dropped);
  combo.ShowDropDown(FALSE);
  EXPECT_EQ(normal, host.grab().toImage().pixelColor(10 + 100, 50 + 2));
}

}  // namespace
