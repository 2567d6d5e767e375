// The settings window: what Apply writes (only what changed), the port
// checks, the order of the pages' Apply, and screenshots of the pages.
#include "desktop/app/settings_dialog.h"

#include <QLineEdit>
#include <QMouseEvent>

#include "desktop/app/dialog_shots.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/fake_kernel.h"
#include "desktop/app/settings.h"
#include "desktop/app/test_home.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/app/wizard.h"
#include "gtest/gtest.h"

namespace {

// The kernel's settings as plain values; every setter is recorded.
class SettingsKernel : public yt::FakeKernel {
 public:
  // The three ports below are distinct and in range, so a port check fails only because of what a
  // test types.
  std::string account = "abcd1234", device = "desk";
  int32_t discover = 8848, route = 8849, data = 8850;
  // Calls in the order they came. Tests compare the whole list, which also proves that nothing
  // else was written.
  std::vector<std::string> sets;
  // A test sets this to an error to make the first of the port setters fail.
  yt::err_t discover_result = yt::ERR_SUCCESS;

  std::string GetAccountName() override { return account; }
  yt::err_t SetAccount(const char* name, const char* password) override {
    // The password is recorded as well, so a test can see which one the page passed along.
    sets.push_back(std::string("SetAccount ") + name + " [" + password + "]");
    account = name;
    return yt::ERR_SUCCESS;
  }
  std::string GetDeviceName() override { return device; }
  yt::err_t SetDeviceName(const char* name) override {
    sets.push_back(std::string("SetDeviceName ") + name);
    device = name;
    return yt::ERR_SUCCESS;
  }
  std::string GetDeviceUuid() override { return "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"; }
  int32_t GetDiscoverPort() override { return discover; }
  int32_t GetRoutePort() override { return route; }
  int32_t GetDataPort() override { return data; }
  // The port setters record the call but leave the stored port alone, so GetDiscoverPort still
  // answers 8848 afterwards. A second Apply that writes nothing must therefore rely on the page's
  // own baseline, not on a fresh read.
  yt::err_t SetDiscoverPort(int32_t p) override {
    sets.push_back("SetDiscoverPort " + std::to_string(p));
    return discover_result;
  }
  yt::err_t SetRoutePort(int32_t p) override {
    sets.push_back("SetRoutePort " + std::to_string(p));
    return yt::ERR_SUCCESS;
  }
  yt::err_t SetDataPort(int32_t p) override {
    sets.push_back("SetDataPort " + std::to_string(p));
    return yt::ERR_SUCCESS;
  }
  bool confirm = true;
  bool GetConfirmNewDevices() override { return confirm; }
  yt::err_t SetConfirmNewDevices(bool on) override {
    sets.push_back(std::string("SetConfirmNewDevices ") + (on ? "on" : "off"));
    confirm = on;
    return yt::ERR_SUCCESS;
  }
  yt::err_t SetBackupRoot(const char* root) override {
    sets.push_back(std::string("SetBackupRoot ") + root);
    backup_root = root;
    return yt::ERR_SUCCESS;
  }
};

// Stands in for the main window and keeps the number and LPARAM of each message from 0x500 to
// 0x5ff. The range leaves out ordinary window messages, so a test can expect an exact count;
// everything still goes on to CWnd.
class Recorder : public CWnd {
 public:
  std::vector<std::pair<UINT, LPARAM>> got;
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg >= 0x500 && msg < 0x600) got.emplace_back(msg, lp);
    return CWnd::WindowProc(msg, wp, lp);
  }
};

// Delivers what waits in Qt's queue, so that messages posted to a window have arrived before a
// test looks at them.
void Drain() {
  QApplication::sendPostedEvents();
  QApplication::processEvents();
}

// Opens a settings window over a fake kernel, a temporary home and a recording main window. The
// dialog comes after the objects it uses in the member list, so it would be destroyed before them
// even without TearDown.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder and the kernel must be in place before Create, because the pages take their
    // starting values and baselines from them.
    kernel_.backup_root = home_.path() + "/backup";
    SetAppKernelForTest(&kernel_);
    dlg_.reset(new CDialogSet(&main_));
    // Collects the texts instead of opening a message box, which would wait for a user.
    dlg_->Actions().message = [this](const std::string& text, CWnd*) { messages_.push_back(text); };
    dlg_->Create(CDialogSet::kTemplate);
    dlg_->show();
    Drain();
  }
  void TearDown() override {
    // The dialog goes first, while the kernel it was opened with is still installed.
    dlg_.reset();
    SetAppKernelForTest(nullptr);
  }
  bool ApplyEnabled() { return dlg_->ApplyButton().IsWindowEnabled() != FALSE; }
  // setText makes Qt emit textChanged but not textEdited, so the pages have to react to the former
  // for typed values to be noticed here.
  void Type(CYaEdit& edit, const std::string& text) { edit.Field()->setText(QString::fromStdString(text)); }

  TestHome home_;
  SettingsKernel kernel_;
  Recorder main_;
  std::unique_ptr<CDialogSet> dlg_;
  std::vector<std::string> messages_;
};

TEST_F(SettingsTest, ApplyWritesOnlyWhatChangedAndOnlyOnce) {
  EXPECT_FALSE(ApplyEnabled());
  EXPECT_EQ("abcd1234", dlg_->General().AccountEdit().GetWindowText());
  EXPECT_NE(0, dlg_->General().AccountEdit().GetPasswordChar()) << "masked by default";
  EXPECT_EQ(home_.path() + "/backup", dlg_->Advanced().FolderEdit().GetWindowText());
  // Nothing differs from its baseline yet, so a click on the disabled button must not reach the
  // kernel.
  dlg_->ApplyButton().Click();
  EXPECT_TRUE(kernel_.sets.empty());

  Type(dlg_->Network().Edit(CSetPage1::kData), "9000");
  EXPECT_TRUE(ApplyEnabled());
  Type(dlg_->Network().Edit(CSetPage1::kData), "8850");
  EXPECT_FALSE(ApplyEnabled()) << "back to the stored value";
  Type(dlg_->Network().Edit(CSetPage1::kData), "9000");
  Type(dlg_->General().DeviceEdit(), "laptop");
  dlg_->ApplyButton().Click();
  // The port was typed before the device name, yet the name is written first: the order is that of
  // the pages, not of the edits.
  EXPECT_EQ((std::vector<std::string>{"SetDeviceName laptop", "SetDataPort 9000"}), kernel_.sets);
  EXPECT_FALSE(ApplyEnabled());
  EXPECT_TRUE(dlg_->ApplyAll());
  EXPECT_EQ(2u, kernel_.sets.size()) << "a second Apply writes nothing";

  // The pass phrase goes with the wizard's account password.
  Type(dlg_->General().AccountEdit(), "newphrase9");
  // OK applies and then hides the window, which it does only when every page succeeded.
  dlg_->OkButton().Click();
  EXPECT_EQ("SetAccount newphrase9 [" + std::string(kAccountPassword) + "]", kernel_.sets.back());
  EXPECT_TRUE(dlg_->isHidden());
  EXPECT_TRUE(messages_.empty());
}

// The new-device setting shows the kernel's value (on by default) and is
// written once when changed.
TEST_F(SettingsTest, ConfirmingNewDevicesIsTheKernelsSetting) {
  CYaButton& box = dlg_->General().ConfirmDevices();
  EXPECT_EQ(1, box.GetCheck());
  box.Click();
  EXPECT_EQ(0, box.GetCheck());
  EXPECT_TRUE(ApplyEnabled());
  dlg_->ApplyButton().Click();
  EXPECT_EQ(std::vector<std::string>{"SetConfirmNewDevices off"}, kernel_.sets);
  EXPECT_FALSE(kernel_.confirm);
  EXPECT_FALSE(ApplyEnabled());
}

TEST_F(SettingsTest, GeneralValuesAndShowCharacters) {
  CSetPage0& page = dlg_->General();
  // A fresh profile: ask each time with hiding preselected; the balloon
  // value is written on first reading.
  EXPECT_EQ(2, page.ExitMode());
  uint32_t balloon = 0;
  EXPECT_TRUE(CRegisterKey().QueryDword("dwBallonTip", &balloon));
  EXPECT_EQ(1u, balloon);
  EXPECT_FALSE(page.HideRadio().IsWindowEnabled());

  // Walks through the mode bits: 2 becomes 0 when Fixed is ticked, 1 with the exit radio, 3 when
  // Fixed is cleared and 1 when it is ticked again. The exit choice survives the change of Fixed
  // in both directions.
  page.Fixed().Click();
  EXPECT_EQ(0, page.ExitMode());
  EXPECT_TRUE(page.HideRadio().IsWindowEnabled());
  page.ExitRadio().Click();
  EXPECT_EQ(1, page.ExitMode());
  page.Fixed().Click();
  EXPECT_EQ(3, page.ExitMode());
  page.Fixed().Click();
  EXPECT_EQ(1, page.ExitMode());

  page.Balloon().Click();
  page.ShowChars().Click();
  EXPECT_EQ(0, page.AccountEdit().GetPasswordChar());
  page.ShowChars().Click();
  EXPECT_NE(0, page.AccountEdit().GetPasswordChar());

  dlg_->ApplyButton().Click();
  // The balloon message may still be queued after the click; without this the count below could be
  // read too early.
  Drain();
  uint32_t exit_mode = 0;
  EXPECT_TRUE(CRegisterKey().QueryDword("dwExit", &exit_mode));
  EXPECT_EQ(1u, exit_mode);
  EXPECT_TRUE(CRegisterKey().QueryDword("dwBallonTip", &balloon));
  EXPECT_EQ(0u, balloon);
  // Two settings changed but one message came: the balloon value is announced to the main window,
  // with the new value in LPARAM, while the exit mode is just stored.
  ASSERT_EQ(1u, main_.got.size());
  EXPECT_EQ(static_cast<UINT>(WM_YT_BALLOON_SETTING), main_.got[0].first);
  EXPECT_EQ(0, main_.got[0].second);
}

TEST_F(SettingsTest, PortChecks) {
  CSetPage1& page = dlg_->Network();
  // Each row types one text into one port. The shown column differs from the typed one just for
  // empty input, which turns into 0 and so fails the range check. 1024 and 65535 are the accepted
  // ends of the range.
  const struct {
    int which;
    const char* typed;
    const char* shown;
    const char* label;  // "" hidden
  } cases[] = {
      {CSetPage1::kRoute, "1023", "1023", "非法端口(1024-65535)"},
      {CSetPage1::kRoute, "65536", "65536", "非法端口(1024-65535)"},
      {CSetPage1::kRoute, "", "0", "非法端口(1024-65535)"},
      {CSetPage1::kRoute, "8850", "8850", "端口重复"},
      // Discovery is UDP and the data port TCP, but one number is refused.
      {CSetPage1::kDiscover, "8850", "8850", "端口重复"},
      {CSetPage1::kRoute, "65535", "65535", ""},
      {CSetPage1::kRoute, "1024", "1024", ""},
  };
  for (const auto& c : cases) {
    // Undoes the row that typed 8850 here. Route is not put back, so in that row Discover clashes
    // both with Data and with the 8850 left in Route by the row before.
    page.Edit(CSetPage1::kDiscover).Field()->setText("8848");
    Type(page.Edit(c.which), c.typed);
    EXPECT_EQ(c.shown, page.Edit(c.which).GetWindowText()) << c.typed;
    // An empty label text starts with the terminating zero, so it stands for a hidden label.
    // isHidden reports the label's own state, so this works although the Network page is not the
    // selected one.
    EXPECT_EQ(*c.label != 0, !page.ErrorLabel(c.which).isHidden()) << c.typed;
    if (*c.label) EXPECT_EQ(c.label, page.ErrorLabel(c.which).GetWindowText()) << c.typed;
  }
  Type(page.Edit(CSetPage1::kRoute), "8850");
  dlg_->ApplyButton().Click();
  EXPECT_EQ(std::vector<std::string>{"请检查端口设置"}, messages_);
  EXPECT_TRUE(kernel_.sets.empty());
}

TEST_F(SettingsTest, APortInUseStopsTheChain) {
  // With Discover refused by the kernel, the chain must end at its first call: 9002 for Data is
  // never sent, although it is valid, and the Advanced page is not reached.
  kernel_.discover_result = yt::ERR_ADDRESS_IN_USE;
  Type(dlg_->Network().Edit(CSetPage1::kDiscover), "9001");
  Type(dlg_->Network().Edit(CSetPage1::kData), "9002");
  dlg_->Advanced().AutoUpdate().Click();
  dlg_->OkButton().Click();
  EXPECT_EQ(std::vector<std::string>{"SetDiscoverPort 9001"}, kernel_.sets);
  EXPECT_EQ("端口被占用", dlg_->Network().ErrorLabel(CSetPage1::kDiscover).GetWindowText());
  EXPECT_FALSE(dlg_->isHidden());
  // Reads the stored setting rather than the check box, which the click above did change.
  EXPECT_FALSE(CAutoCheckUpdate().IsEnabled()) << "later pages are not applied";
  // The refused value has not become the baseline, so the user can try again.
  EXPECT_TRUE(ApplyEnabled());
}

TEST_F(SettingsTest, ABadPassphraseLeavesLaterPagesUnapplied) {
  const struct {
    const char* phrase;
    const char* hint;
  } cases[] = {{"abc123", "口令长度过短"},
               {"abcd 1234", "含有非法字符(同步口令可以使用英文字母与数字的组合)"},
               {"口令口令口令口令口令", "含有非法字符(同步口令可以使用英文字母与数字的组合)"}};
  // A valid change on the next page is left pending, so an empty list of kernel calls proves that
  // the chain stopped at General each time.
  Type(dlg_->Network().Edit(CSetPage1::kData), "9002");
  // The last phrase has ten characters, enough in length, and is refused for its letters alone;
  // the first has allowed letters and is refused for its length. Each attempt gives one message,
  // hence three.
  for (const auto& c : cases) {
    Type(dlg_->General().AccountEdit(), c.phrase);
    dlg_->OkButton().Click();
    EXPECT_EQ(c.hint, dlg_->General().Hint().GetWindowText());
    EXPECT_TRUE(dlg_->General().HintIsError());
  }
  EXPECT_TRUE(kernel_.sets.empty());
  EXPECT_EQ(3u, messages_.size());
  EXPECT_EQ("同步口令设置失败！", messages_.back());
  EXPECT_FALSE(dlg_->isHidden());
}

TEST_F(SettingsTest, AnEmptyDeviceNameIsRefused) {
  Type(dlg_->General().DeviceEdit(), "");
  dlg_->ApplyButton().Click();
  EXPECT_EQ(std::vector<std::string>{"设备名称不能为空！"}, messages_);
  EXPECT_TRUE(kernel_.sets.empty());
}

TEST_F(SettingsTest, AdvancedPageOpensItsDialogsAndMovesTheBackupFolder) {
  int updates = 0, feedbacks = 0;
  // These callbacks refer to locals of this test but live in the dialog until TearDown, so nothing
  // may click the two buttons after the body ends.
  dlg_->Actions().update_dialog = [&](CWnd*) { ++updates; };
  dlg_->Actions().feedback = [&](CWnd*) { ++feedbacks; };
  const std::string chosen = home_.path();
  dlg_->Actions().pick_folder = [&](CWnd*, std::string* folder) {
    *folder = chosen;
    return true;
  };
  dlg_->Advanced().UpdateNow().Click();
  dlg_->Advanced().FeedbackButton().Click();
  EXPECT_EQ(1, updates);
  EXPECT_EQ(1, feedbacks);
  // Picking a folder only marks a change. The single kernel call below comes from Apply.
  dlg_->Advanced().ChangeButton().Click();
  EXPECT_TRUE(ApplyEnabled());
  dlg_->ApplyButton().Click();
  EXPECT_EQ(std::vector<std::string>{"SetBackupRoot " + chosen}, kernel_.sets);
}

TEST_F(SettingsTest, Screenshots) {
  const char* const names[] = {"settings_general", "settings_network", "settings_advanced"};
  // Rows are 37 pixels high and start at y 34, so the clicks land at y 52, 89 and 126, the middle
  // of each row.
  for (int row = 0; row < 3; ++row) {
    // A click in the left column's row selects its page.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(40, 34 + 37 * row + 18), QPointF(),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers the press before it returns, so the selected row can be checked without
    // draining the queue.
    QApplication::sendEvent(dlg_.get(), &press);
    EXPECT_EQ(row, dlg_->SelectedRow());
    const QImage shot = SaveShot(dlg_.get(), names[row]);
    ExpectSkinnedFrame(shot, 544, 413, names[row]);
    // The three rows end at y 145, so y 300 shows the plain column whichever row is selected. The
    // next check looks 2 pixels into the selected row, at y 36, 73 or 110.
    EXPECT_EQ(QColor(231, 240, 247), shot.pixelColor(10, 300)) << "left column";
    EXPECT_EQ(QColor(255, 255, 255), shot.pixelColor(10, 34 + 37 * row + 2)) << "selected row";
  }
}

}  // namespace
