// The update window's states, driven by the messages the main window sends,
// and what it hands to the updater.
#include "desktop/app/auto_updater.h"
#include "desktop/app/update_dialog.h"

#include <QDir>
#include <fstream>

#include "desktop/app/dialog_shots.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/system_tray.h"
#include "desktop/app/test_home.h"
#include "desktop/app/ui_helpers.h"
#include "gtest/gtest.h"
#include "updater/package_signature.h"
#include "updater/test_signing.h"

namespace {

// Records the private messages a window receives.
class Recorder : public CWnd {
 public:
  // Each entry keeps the LPARAM beside the message id, because a check request carries the address
  // of the asking window there and the first test compares it.
  std::vector<std::pair<UINT, LPARAM>> got;
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
    // The filter lets through ids 0x500 to 0x5ff, so ordinary window messages cannot disturb the
    // exact counts the tests assert. A recorded message still goes on to the base class.
    if (msg >= 0x500 && msg < 0x600) got.emplace_back(msg, lp);
    return CWnd::WindowProc(msg, wp, lp);
  }
};

// A posted message arrives only when the Qt event queue runs, so a test calls this between an
// action and its look at what was recorded.
void Drain() {
  QApplication::sendPostedEvents();
  QApplication::processEvents();
}

// isHidden() tells whether a child was itself hidden. A button therefore counts as shown even in a
// dialog that was created but never shown, where isVisible() would be false for all children.
bool Shown(CWnd& w) { return !w.isHidden(); }

TEST(UpdateDialog, CheckingPostsTheRequestAndShowsTheOwnVersion) {
  Recorder main;
  CCheckUpDate dlg(&main, CCheckUpDate::kChecking);
  dlg.Create(CCheckUpDate::kTemplate);
  Drain();
  ASSERT_EQ(1u, main.got.size());
  EXPECT_EQ(static_cast<UINT>(WM_YT_CHECK_REQUEST), main.got[0].first);
  EXPECT_EQ(reinterpret_cast<LPARAM>(&dlg), main.got[0].second);
  EXPECT_EQ("检查更新", dlg.GetWindowText());
  EXPECT_EQ(QSize(400, 250), dlg.size());
  // The expected text is built from the running test program's own version, cut by the same
  // helper, so it holds whatever version that program carries.
  EXPECT_EQ("当前版本" + CutLastVersionPart(GetProductVersion(GetModuleFilePath())) +
                ", 正在检查更新...",
            dlg.StatusText().GetWindowText());
  EXPECT_TRUE(Shown(dlg.CancelButton()));
  EXPECT_FALSE(Shown(dlg.UpgradeButton()));
  EXPECT_FALSE(Shown(dlg.InstallButton()));
  const QImage shot = SaveShot(&dlg, "update_checking");
  ExpectSkinnedFrame(shot, 400, 250, "update_checking");
  EXPECT_TRUE(dlg.Spinner().IsAnimating());
}

TEST(UpdateDialog, ResultStates) {
  const std::string offered = "1.9.0.0";
  const struct {
    UINT msg;
    // A failed check may carry its reason above the low 16 bits: reason r arrives as 2 + r *
    // 65536, while a plain 2 shows the failure text alone.
    int result;
    // The last four flags say which widgets must be visible after the message; ended means that
    // the dialog has closed instead.
    bool ended, cancel, upgrade, install, headline;
    const char* status;  // "" when the status line is hidden
    const char* button;  // the visible button's text
  } cases[] = {
      {WM_YT_CHECK_RESULT, 0, false, false, true, false, true, "", "升级"},
      {WM_YT_CHECK_RESULT, 1, false, true, false, false, false, "您的雅拓已经是最新版本！", "确定"},
      {WM_YT_CHECK_RESULT, 2, false, false, false, false, false, "检查更新失败!", ""},
      // A failure that carries its reason shows it.
      {WM_YT_CHECK_RESULT, 2 | (kUpdateNoServer << 16), false, false, false, false, false,
       "检查更新失败! 未设置更新服务器", ""},
      {WM_YT_CHECK_RESULT, 2 | (kUpdateUrlFailed << 16), false, false, false, false, false,
       "检查更新失败! 无法连接更新服务器", ""},
      {WM_YT_CHECK_RESULT, 3, true, false, false, false, false, "", ""},
      {WM_YT_UPDATE_RESULT, 0, false, false, false, true, false, "请点击确定，安装新版雅拓", "确定"},
      {WM_YT_UPDATE_RESULT, 1, false, false, true, false, false, "升级失败！", "重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.msg) + "/" + std::to_string(c.result));
    Recorder main;
    CCheckUpDate dlg(&main, CCheckUpDate::kChecking);
    dlg.Create(CCheckUpDate::kTemplate);
    dlg.show();
    // LPARAM carries the address of the text. The string is declared outside the loop, so it
    // outlives each dialog that receives it.
    dlg.SendMessage(c.msg, static_cast<WPARAM>(c.result), reinterpret_cast<LPARAM>(&offered));
    Drain();
    // Only check result 3 closes the dialog. The row's remaining columns are then not looked at.
    if (c.ended) {
      EXPECT_TRUE(dlg.isHidden());
      continue;
    }
    // A check result must have stopped the spinner. For a download result the second half is
    // false, so the line passes whatever the spinner does.
    EXPECT_FALSE(dlg.Spinner().IsAnimating() && c.msg == WM_YT_CHECK_RESULT);
    EXPECT_EQ(c.cancel, Shown(dlg.CancelButton()));
    EXPECT_EQ(c.upgrade, Shown(dlg.UpgradeButton()));
    EXPECT_EQ(c.install, Shown(dlg.InstallButton()));
    EXPECT_EQ(c.headline, Shown(dlg.Headline()));
    EXPECT_EQ(c.headline, Shown(dlg.NewestText()));
    // An empty status in the table stands for a hidden status line, so visibility is compared
    // first and the wording only where there is some.
    EXPECT_EQ(*c.status != 0, Shown(dlg.StatusText()));
    if (*c.status) EXPECT_EQ(c.status, dlg.StatusText().GetWindowText());
    if (c.cancel) EXPECT_EQ(c.button, dlg.CancelButton().GetWindowText());
    if (c.upgrade) EXPECT_EQ(c.button, dlg.UpgradeButton().GetWindowText());
    if (c.headline) {
      EXPECT_EQ("最新版本：1.9.0", dlg.NewestText().GetWindowText());
      EXPECT_EQ("1.9.0", dlg.OfferedVersion());
      ExpectSkinnedFrame(SaveShot(&dlg, "update_newer"), 400, 250, "update_newer");
    }
  }
}

TEST(UpdateDialog, UpgradeAsksForTheDownloadAndRetryAsksAgain) {
  Recorder main;
  // Opening with check result 0 goes straight to the upgrade offer. The single message counted
  // below thus also shows that this mode sends no check request.
  CCheckUpDate dlg(&main, CCheckUpDate::kCheckResult, 0, "1.9.0.0");
  dlg.Create(CCheckUpDate::kTemplate);
  dlg.UpgradeButton().Click();
  Drain();
  ASSERT_EQ(1u, main.got.size());
  EXPECT_EQ(static_cast<UINT>(WM_YT_UPDATE_REQUEST), main.got[0].first);
  EXPECT_EQ("正在升级，请稍候...", dlg.StatusText().GetWindowText());
  EXPECT_FALSE(Shown(dlg.UpgradeButton()));
  const std::string path = "/nonexistent/yaltord";
  // A failed download brings the upgrade button back for a retry. Its click must send a second
  // request, which makes the count 1 + 1 = 2.
  dlg.SendMessage(WM_YT_UPDATE_RESULT, 1, reinterpret_cast<LPARAM>(&path));
  dlg.UpgradeButton().Click();
  Drain();
  EXPECT_EQ(2u, main.got.size());
}

TEST(UpdateDialog, InstallChecksThePackageAgainAndPassesSeparateArguments) {
  yt::TestReleaseKey key;
  char tmpl[] = "/tmp/yt update XXXXXX";  // a blank in the path
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string package = dir + "/yaltord";
  std::ofstream(package) << "new program";
  // The signature covers the exact bytes written to the package, without a line end, and lies
  // where SignaturePathOf expects it. Both temporary streams close at the end of their statements,
  // so the files are complete before a dialog reads them.
  std::ofstream(yt::SignaturePathOf(package)) << key.Sign("new program");

  std::vector<std::vector<std::string>> started;
  // Runs one whole install attempt with the given key and returns whether the dialog closed and
  // what its status line says. Both attempts share the package and the list of started programs.
  auto run = [&](const std::string& release_key) {
    Recorder main;
    CCheckUpDate dlg(&main, CCheckUpDate::kDownloadResult, 0, "1.9.0", package);
    dlg.SetReleaseKey(release_key);
    dlg.start_updater = [&](const std::vector<std::string>& argv) {
      started.push_back(argv);
      return true;
    };
    dlg.Create(CCheckUpDate::kTemplate);
    dlg.show();
    EXPECT_TRUE(Shown(dlg.InstallButton()));
    dlg.InstallButton().Click();
    Drain();
    return std::make_pair(dlg.isHidden(), dlg.StatusText().GetWindowText());
  };
  yt::TestReleaseKey other;
  // The refused attempt comes first, while the list is still empty, so a start despite the wrong
  // key would show up in it.
  auto refused = run(other.PublicHex());
  EXPECT_FALSE(refused.first);
  EXPECT_EQ("升级失败！", refused.second);
  EXPECT_TRUE(started.empty());

  EXPECT_TRUE(run(key.PublicHex()).first);
  const std::string self = GetModuleFilePath();
  // The updater is looked for in the folder of the running program: everything before the last
  // slash, then its name. The package path contains a blank and must still arrive as one item.
  const std::vector<std::string> expected = {self.substr(0, self.rfind('/')) + "/YaltorUpdate",
                                             package, "1.9.0"};
  ASSERT_EQ(1u, started.size());
  EXPECT_EQ(expected, started[0]);
  QDir(QString::fromStdString(dir)).removeRecursively();
}

TEST(UpdateDialog, VersionCutAndUpdaterArguments) {
  EXPECT_EQ("1.9.0", CutLastVersionPart("1.9.0.0"));
  EXPECT_EQ("1", CutLastVersionPart("1"));
  EXPECT_EQ((std::vector<std::string>{"/opt/my app/YaltorUpdate", "/tmp/a b/yaltord", "1.9.0"}),
            UpdaterArguments("/opt/my app/yaltord", "/tmp/a b/yaltord", "1.9.0"));
  // A program that cannot be executed has to be reported to the caller, not just end unseen in a
  // child process.
  EXPECT_FALSE(StartDetached({"/nonexistent/YaltorUpdate", "x", "y"}));
  EXPECT_TRUE(StartDetached({"/bin/true"}));
}

}  // namespace

namespace {

TEST(UpdateDialog, TheTrayOpensNoSecondUpdateOrFeedbackWindow) {
  TestHome home;
  CEventListener listener;
  CYaltorDlg w(&listener);
  // With automatic updates on, creating the main window may start a check of its own, which could
  // add to the recorded dialogs.
  w.SetAutoUpdate(false);
  std::vector<int> updates;
  int feedbacks = 0;
  w.Actions().update_dialog = [&](CWnd*, int state, int) { updates.push_back(state); };
  w.Create(CYaltorDlg::kTemplate);
  w.SendMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_CHECK_UPDATE, 0), 0);
  EXPECT_EQ(std::vector<int>{CCheckUpDate::kChecking}, updates);

  // While a window of that title is shown, nothing more opens.
  CWnd open_update, open_feedback;
  // The guard goes by the window title, so a plain window with the right text is enough to block a
  // second one.
  open_update.SetWindowText("检查更新");
  open_update.show();
  w.SendMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_CHECK_UPDATE, 0), 0);
  EXPECT_EQ(1u, updates.size());
  // The update window is still shown here, so the first feedback command also proves that one
  // title does not block the other.
  w.Actions().feedback = [&](CWnd*) { ++feedbacks; };
  w.SendMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_FEEDBACK, 0), 0);
  EXPECT_EQ(1, feedbacks);
  open_feedback.SetWindowText("反馈");
  open_feedback.show();
  w.SendMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_FEEDBACK, 0), 0);
  // The main window's own feedback button sends a different command id and must respect the same
  // guard as the tray.
  w.SendMessage(WM_COMMAND, MAKEWPARAM(CYaltorDlg::IDC_FEEDBACK, 0), 0);
  EXPECT_EQ(1, feedbacks);
}

}  // namespace
