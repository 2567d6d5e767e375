#include "desktop/app/yaltor_app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QTimer>

#include "desktop/app/crash_report.h"
#include "desktop/app/fake_kernel.h"
#include "desktop/app/settings.h"
#include "desktop/app/test_home.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/app/wizard.h"
#include "gtest/gtest.h"

namespace {

TEST(YaltorApp, ReadsTheCommandLine) {
  const struct {
    const char* line;
    const char* app_id;
    bool auto_run;
    bool restart;
  } cases[] = {
      {"yaltord", "", false, false},
      {"yaltord --appid work", "work", false, false},
      {"yaltord --APPID work", "work", false, false},
      {"yaltord --appid a --appid b", "b", false, false},
      {"yaltord --appid work -AutoRun", "work", true, false},  // as the autostart entry starts it
      {"yaltord --appid", "", false, false},
      {"yaltord --appid  x y", "x", false, false},
      {"yaltord -autorun", "", false, false},
      {"yaltord -AutoRun", "", true, false},
      {"yaltord -AutoRun ", "", false, false},
      {"yaltord --restart", "", false, true},
      {"yaltord --Restart", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.app_id, AppIdFromCommandLine(c.line)) << c.line;
    EXPECT_EQ(c.auto_run, IsAutoRunCommandLine(c.line)) << c.line;
    EXPECT_EQ(c.restart, HasRestartArgument(c.line)) << c.line;
  }
  for (const char* good : {"Yaltor", "work", "a.b_c-1"}) EXPECT_TRUE(IsValidAppId(good)) << good;
  for (const char* bad : {"", ".", "..", "a..b", "../x", "a/b", "a b", "名字", "-AutoRun\n"}) {
    EXPECT_FALSE(IsValidAppId(bad)) << bad;
  }
  EXPECT_TRUE(IsValidAppId("-AutoRun"));
}

// The application with a scripted kernel and recorded boxes.
struct AppFixture {
  TestHome home;
  yt::FakeKernel kernel;
  std::unique_ptr<CYaltorApp> app;
  std::vector<std::string> plain, skinned, questions;
  std::deque<bool> answers;  // no once empty
  int wizard_runs = 0;
  int wizard_result = IDOK;

  explicit AppFixture(const std::string& line = "yaltord") {
    SetAppKernelForTest(&kernel);
    app.reset(new CYaltorApp(line));
    app->plain_message = [this](const std::string& t, const std::string&) { plain.push_back(t); };
    app->skinned_message = [this](const std::string& t, bool) {
      skinned.push_back(t);
      return false;
    };
    app->skinned_question = [this](const std::string& t) {
      questions.push_back(t);
      if (answers.empty()) return false;
      const bool yes = answers.front();
      answers.pop_front();
      return yes;
    };
    app->run_wizard = [this](CWizardSetUp& w) {
      ++wizard_runs;
      if (wizard_result != IDOK) return wizard_result;
      // As if the user had typed it and pressed the finish button.
      QTimer::singleShot(0, &w, [&w]() {
        w.Edit().ShowCueText(FALSE);
        w.Edit().SetWindowText("passWord8");
        w.FinishButton().Click();
      });
      return static_cast<int>(w.DoModal());
    };
  }
  ~AppFixture() {
    app.reset();
    SetAppKernelForTest(nullptr);
    ReleaseInstanceMutex();
  }
};

TEST(YaltorApp, FirstStartRunsTheWizardAndInitialises) {
  AppFixture f;
  f.kernel.startup_results = {yt::ERR_READ_CONFIG, yt::ERR_SUCCESS};
  ASSERT_TRUE(f.app->InitInstance());
  EXPECT_EQ(1, f.wizard_runs);
  ASSERT_EQ(1u, f.kernel.init_calls.size());
  const auto& init = f.kernel.init_calls[0];
  EXPECT_EQ(f.home.path() + "/data/Yaltor", init.app_data);
  EXPECT_EQ("passWord8", init.username) << "the pass phrase names the account";
  EXPECT_EQ("", init.passwd);
  // The backup root is named, not made: nothing asked for it yet.
  EXPECT_EQ(f.home.path() + "/YaltorBackup", init.backup_root);
  struct stat st;
  EXPECT_NE(0, stat(init.backup_root.c_str(), &st));
  ASSERT_EQ(0, stat(init.app_data.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // After start-up the sync page reads the list of syncs.
  EXPECT_EQ((std::vector<std::string>{"Startup", "Initialize", "Startup", "QuerySyncInfo"}),
            f.kernel.calls);
  EXPECT_EQ(&f.app->Listener(), f.kernel.listener);
  ASSERT_NE(nullptr, f.app->MainWindow());
  EXPECT_FALSE(f.app->MainWindow()->isHidden());
  EXPECT_EQ("Yaltor-AppMutex-", f.app->MutexName().substr(0, 16));

  // Fresh profile: what start-up writes, and what it leaves alone.
  CRegisterKey key;
  uint32_t v = 9;
  EXPECT_TRUE(key.QueryDword("dwBallonTip", &v) && v == 1);
  EXPECT_TRUE(key.QueryDword("dwCheckFireWall", &v) && v == 1);
  EXPECT_FALSE(key.QueryDword("dwExit", &v));
  EXPECT_TRUE(key.QueryDword("IsAutoUpdate", &v) && v == 1) << "set by the wizard";
  std::string version;
  EXPECT_TRUE(key.QueryString("version", &version));
  EXPECT_EQ(GetVersionText(), version);

  f.app->ExitInstance();
  EXPECT_EQ("Shutdown", f.kernel.calls.back());
}

TEST(YaltorApp, NormalStartChecksTheBackupRoot) {
  {
    AppFixture f("yaltord --appid work -AutoRun");
    f.kernel.backup_root = "";
    ASSERT_TRUE(f.app->InitInstance());
    EXPECT_EQ(0, f.wizard_runs);
    EXPECT_EQ(f.home.path() + "/data/work", f.app->DataFolder());
    EXPECT_TRUE(f.app->MainWindow()->isHidden()) << "an auto-run start shows only the tray";
    f.app->MainWindow()->PostMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_OPEN, 0));
    for (int i = 0; i < 5; ++i) {
      QApplication::sendPostedEvents();
      QApplication::processEvents();
      f.app->MainWindow()->grab();  // paints
    }
    EXPECT_FALSE(f.app->MainWindow()->isHidden()) << "the tray menu opens it and it stays";
    EXPECT_EQ(f.home.path() + "/YaltorBackup", f.kernel.backup_root);
    struct stat st;
    EXPECT_NE(0, stat(f.kernel.backup_root.c_str(), &st)) << "named, not made";
    uint32_t v = 9;
    EXPECT_TRUE(CRegisterKey().QueryDword("dwUpdateTip", &v) && v == 0);
    EXPECT_FALSE(CRegisterKey().QueryDword("IsAutoUpdate", &v));
  }
  {
    // The default root named at the first start stays unmade at the next.
    AppFixture f("yaltord --appid work");
    f.kernel.backup_root = f.home.path() + "/YaltorBackup";
    ASSERT_TRUE(f.app->InitInstance());
    struct stat st;
    EXPECT_NE(0, stat(f.kernel.backup_root.c_str(), &st));
    EXPECT_EQ(f.home.path() + "/YaltorBackup", f.kernel.backup_root);
  }
  {
    // A stored root that was deleted is made again.
    AppFixture f("yaltord --appid work");
    f.kernel.backup_root = f.home.path() + "/gone/backup";
    ASSERT_TRUE(f.app->InitInstance());
    struct stat st;
    EXPECT_EQ(0, stat(f.kernel.backup_root.c_str(), &st));
    EXPECT_EQ(f.home.path() + "/gone/backup", f.kernel.backup_root);
  }
  {
    // One that cannot be made is replaced by the default.
    AppFixture f("yaltord --appid work");
    f.kernel.backup_root = "/proc/no/such/place";
    ASSERT_TRUE(f.app->InitInstance());
    EXPECT_EQ(f.home.path() + "/YaltorBackup", f.kernel.backup_root);
  }
}

TEST(YaltorApp, OffersANewCrashReportOnce) {
  std::string report;
  {
    AppFixture f;
    const std::string folder = f.home.path() + "/cache/yaltor";
    ASSERT_TRUE(MakeFolders(folder));
    report = folder + "/" + CrashReportName(1000, 7, 8);
    fclose(fopen(report.c_str(), "w"));
    ASSERT_TRUE(f.app->InitInstance());
    ASSERT_EQ(1u, f.skinned.size());
    EXPECT_NE(std::string::npos, f.skinned[0].find(report));
    f.app->ExitInstance();
    f.app.reset(new CYaltorApp("yaltord"));
    f.app->skinned_message = [&f](const std::string& t, bool) {
      f.skinned.push_back(t);
      return false;
    };
    ReleaseInstanceMutex();
    ASSERT_TRUE(f.app->InitInstance());
    EXPECT_EQ(1u, f.skinned.size()) << "offered once";
  }
}

TEST(YaltorApp, StartFailures) {
  {
    AppFixture f;
    f.kernel.startup_results = {yt::ERR_ADDRESS_IN_USE};
    EXPECT_FALSE(f.app->InitInstance());
    // The program's own box, which says why a second user cannot start it.
    EXPECT_TRUE(f.plain.empty());
    ASSERT_EQ(1u, f.skinned.size());
    EXPECT_EQ(0u, f.skinned[0].find("端口8848被占用，请关闭此端口，重新启动雅拓"));
    EXPECT_NE(std::string::npos, f.skinned[0].find("只能有一个用户运行雅拓"));
    EXPECT_EQ(0, f.wizard_runs);
    f.app->ExitInstance();
    EXPECT_EQ((std::vector<std::string>{"Startup"}), f.kernel.calls)
        << "a kernel that never started is not shut down";
  }
  {
    AppFixture f;
    f.kernel.startup_results = {yt::ERR_READ_CONFIG};
    f.wizard_result = IDCANCEL;
    EXPECT_FALSE(f.app->InitInstance());
    EXPECT_EQ(1, f.wizard_runs);
    EXPECT_TRUE(f.kernel.init_calls.empty());
    EXPECT_EQ(nullptr, f.app->MainWindow());
  }
  {
    // A store that fails for another reason is never initialised anew.
    AppFixture f;
    f.kernel.startup_results = {yt::ERR_SQLITE};
    EXPECT_FALSE(f.app->InitInstance());
    EXPECT_EQ(0, f.wizard_runs);
    EXPECT_TRUE(f.kernel.init_calls.empty());
    ASSERT_EQ(1u, f.skinned.size());
    EXPECT_EQ(0u, f.skinned[0].find("雅拓启动启动失败"));
  }
  {
    AppFixture f;
    f.kernel.startup_results = {yt::ERR_READ_CONFIG, yt::ERR_ADDRESS_IN_USE};
    EXPECT_FALSE(f.app->InitInstance());
    EXPECT_TRUE(f.plain.empty());
    EXPECT_EQ(1u, f.skinned.size());
  }
  {
    AppFixture f;
    f.kernel.startup_results = {yt::ERR_READ_CONFIG};
    f.kernel.initialize_result = yt::ERR_CONTENT;
    EXPECT_FALSE(f.app->InitInstance());
    EXPECT_EQ((std::vector<std::string>{"Startup", "Initialize"}), f.kernel.calls);
    // The program does not close without a word.
    ASSERT_EQ(1u, f.skinned.size());
    EXPECT_EQ(0u, f.skinned[0].find("雅拓启动启动失败"));
  }
  {
    AppFixture f("yaltord --appid ../etc");
    EXPECT_FALSE(f.app->InitInstance());
    EXPECT_TRUE(f.kernel.calls.empty());
    EXPECT_EQ(1u, f.plain.size());
  }
}

// A data folder whose disk is full: the user is told so in words, with the
// folder, and the start goes on once they say they have made room (a first
// start keeps the pass phrase given); "no" ends the program.
TEST(YaltorApp, FullDataDiskIsSaidAndTheStartGoesOnOnceThereIsRoom) {
  {
    AppFixture f;
    f.kernel.startup_results = {yt::ERR_DATA_DISK_FULL, yt::ERR_DATA_DISK_FULL, yt::ERR_SUCCESS};
    f.answers = {true, true};
    ASSERT_TRUE(f.app->InitInstance());
    ASSERT_EQ(2u, f.questions.size());
    EXPECT_NE(std::string::npos, f.questions[0].find("磁盘已满")) << f.questions[0];
    EXPECT_NE(std::string::npos, f.questions[0].find(f.app->DataFolder())) << f.questions[0];
    EXPECT_TRUE(f.skinned.empty());
    EXPECT_EQ(0, f.wizard_runs);
    EXPECT_EQ((std::vector<std::string>{"Startup", "Startup", "Startup"}),
              std::vector<std::string>(f.kernel.calls.begin(), f.kernel.calls.begin() + 3));
    EXPECT_EQ(3, std::count(f.kernel.calls.begin(), f.kernel.calls.end(), "Startup"));
    f.app->ExitInstance();
  }
  {
    AppFixture f;
    f.kernel.startup_results = {yt::ERR_READ_CONFIG, yt::ERR_DATA_DISK_FULL, yt::ERR_SUCCESS};
    f.kernel.initialize_results = {yt::ERR_DATA_DISK_FULL};
    f.answers = {true, true};
    ASSERT_TRUE(f.app->InitInstance());
    EXPECT_EQ(1, f.wizard_runs);
    EXPECT_EQ(2u, f.questions.size());
    ASSERT_EQ(2u, f.kernel.init_calls.size());
    EXPECT_EQ("passWord8", f.kernel.init_calls[1].username);
    EXPECT_EQ((std::vector<std::string>{"Startup", "Initialize", "Initialize", "Startup", "Startup",
                                        "QuerySyncInfo"}),
              f.kernel.calls);
    f.app->ExitInstance();
  }
  {
    AppFixture f;
    f.kernel.startup_results = {yt::ERR_READ_CONFIG};
    f.kernel.initialize_result = yt::ERR_DATA_DISK_FULL;
    EXPECT_FALSE(f.app->InitInstance());
    EXPECT_EQ(1u, f.questions.size());
    EXPECT_EQ(1u, f.kernel.init_calls.size());
    EXPECT_EQ(nullptr, f.app->MainWindow());
  }
}

TEST(YaltorApp, SecondStartBringsTheFirstForward) {
  AppFixture first;
  ASSERT_TRUE(first.app->InitInstance());
  first.app->MainWindow()->hide();
  // Another process of the same user and id: it finds the lock held, asks
  // the first to come forward and ends.
  QProcess second;
  second.setProgram(QString::fromUtf8(YT_APP_BIN_DIR) + "/yaltord");
  second.start();
  ASSERT_TRUE(second.waitForStarted(10000));
  while (!second.waitForFinished(20)) QApplication::processEvents();
  EXPECT_EQ(0, second.exitCode());
  // It handed over without starting, so it stops nothing (errors are echoed).
  EXPECT_FALSE(second.readAllStandardError().contains("Shutdown")) << "no shutdown of a kernel never started";
  for (int i = 0; i < 500 && first.app->MainWindow()->isHidden(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  EXPECT_FALSE(first.app->MainWindow()->isHidden());
  EXPECT_EQ(1, std::count(first.kernel.calls.begin(), first.kernel.calls.end(), "Startup"))
      << "one kernel start";
}

}  // namespace
