// The real yaltord and helper programs run as separate processes against a
// temporary home: the screenshot run through the wizard to the main window,
// an orderly end on SIGTERM, and a crash report.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include "desktop/app/crash_report.h"
#include "desktop/app/settings.h"
#include "desktop/app/test_home.h"
#include "gtest/gtest.h"

namespace {

// The programs are judged from outside, by their exit status and by the screenshots, log and crash
// report they leave on disk. Helpers redirect a child's folders into the temporary home and
// measure pixels, so drawing is checked by colour and shape without stored reference images. A
// child must have finished before its files are read. The last test calls the report naming
// function directly.
const QColor kBorder(20, 138, 240);

QString Bin(const char* name) { return QString::fromUtf8(YT_APP_BIN_DIR) + "/" + name; }

// A file that cannot be opened gives an empty string, so a missing log or report shows up as a
// failed search in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The XDG folders are set one by one because values inherited from the session would win over HOME
// and lead the child to the user's real data. The offscreen platform lets it draw without a
// display.
QProcessEnvironment Env(const TestHome& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", QString::fromStdString(home.path()));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString(home.path() + "/config"));
  env.insert("XDG_DATA_HOME", QString::fromStdString(home.path() + "/data"));
  env.insert("XDG_CACHE_HOME", QString::fromStdString(home.path() + "/cache"));
  env.remove("XDG_RUNTIME_DIR");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

// Lit pixels of one column band, as a mask, for telling glyphs apart.
std::vector<bool> Mask(const QImage& img, int x0, int x1, int y0, int y1, bool light) {
  std::vector<bool> mask;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const int l = img.pixelColor(x, y).lightness();
      // Light text on a coloured strip and dark text on a pale page need opposite tests; the
      // blended edge pixels from 100 to 200 count as unlit in both.
      mask.push_back(light ? l > 200 : l < 100);
    }
  }
  return mask;
}

// Text drawn in [x0, x1) x [y0, y1) with `count` glyphs: the lit area is cut
// into count equal slices; real glyphs differ from each other, while the
// boxes of a font without the characters would be alike.
void ExpectGlyphs(const QImage& img, int x0, int x1, int y0, int y1, int count, bool light,
                  const char* what) {
  // The bounds start crossed over, so an area with no lit pixel gives a negative width and fails
  // the check below.
  int left = x1, right = x0;
  for (int x = x0; x < x1; ++x) {
    for (int y = y0; y < y1; ++y) {
      const int l = img.pixelColor(x, y).lightness();
      if (light ? l > 200 : l < 100) {
        left = std::min(left, x);
        right = std::max(right, x + 1);
      }
    }
  }
  // More than 6 pixels per glyph are required, so six glyphs need over 36. A failure here leaves
  // only this helper; the calling test goes on.
  ASSERT_GT(right - left, count * 6) << what << ": no text drawn";
  // Whole division gives every slice the same width, so masks can be compared index by index; up
  // to count - 1 columns at the right are left out.
  const int w = (right - left) / count;
  std::vector<std::vector<bool>> slices;
  for (int i = 0; i < count; ++i) {
    slices.push_back(Mask(img, left + i * w, left + (i + 1) * w, y0, y1, light));
  }
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      int diff = 0, lit = 0;
      for (size_t k = 0; k < slices[i].size(); ++k) {
        diff += slices[i][k] != slices[j][k];
        lit += slices[i][k] || slices[j][k];
      }
      // Two slices must differ in more than a quarter of the pixels lit in either: with 80 lit, at
      // least 21. Identical boxes differ in 0 and fail.
      EXPECT_GT(diff * 4, lit) << what << ": glyphs " << i << " and " << j << " look alike";
    }
  }
}

// Samples the middle of the left, right and bottom edges and both lower corners for the exact
// border colour; the top edge is not sampled.
void ExpectFrame(const QImage& img) {
  const int w = img.width(), h = img.height();
  for (const QPoint& p : {QPoint(0, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, h - 1),
                          QPoint(0, h - 1), QPoint(w - 1, h - 1)}) {
    EXPECT_EQ(kBorder, img.pixelColor(p)) << p.x() << "," << p.y();
  }
}

// Green is ignored. The border colour passes with blue 240 and red 20, while white fails because
// its red is 255.
bool Blue(const QColor& c) { return c.blue() > 200 && c.red() < 100; }

TEST(Program, ScreenshotRunThroughTheWizardToTheMainWindow) {
  TestHome home;
  const QString shots = Bin("screenshots");
  // This folder lies beside the programs and outlasts the test, so images of an earlier run are
  // removed before they could pass for new ones.
  QDir(shots).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(shots));
  QProcess p;
  QProcessEnvironment env = Env(home);
  env.insert("YT_SCREENSHOT_DIR", shots);
  p.setProcessEnvironment(env);
  p.start(Bin("yaltord"), {});
  ASSERT_TRUE(p.waitForFinished(120000));
  EXPECT_EQ(QProcess::NormalExit, p.exitStatus());
  EXPECT_EQ(0, p.exitCode()) << p.readAllStandardError().toStdString();

  const QImage wizard(shots + "/wizard.png");
  ASSERT_FALSE(wizard.isNull());
  EXPECT_EQ(QSize(430, 220), wizard.size());
  ExpectFrame(wizard);
  EXPECT_TRUE(Blue(wizard.pixelColor(300, 16))) << "title strip";
  EXPECT_EQ(QColor(Qt::white), wizard.pixelColor(200, 200)) << "white body";
  ExpectGlyphs(wizard, 34, 300, 3, 31, 6, true, "设置同步口令");

  const QImage refused(shots + "/wizard_refused.png");
  ASSERT_FALSE(refused.isNull());
  // One clearly red pixel in the message's area is enough; both loops stop at the first.
  bool red = false;
  for (int y = 90; y < 115 && !red; ++y) {
    for (int x = 190; x < 410 && !red; ++x) {
      const QColor c = refused.pixelColor(x, y);
      red = c.red() > 200 && c.green() < 80 && c.blue() < 80;
    }
  }
  EXPECT_TRUE(red) << "the red message under an empty pass phrase";

  const QImage main(shots + "/main_window.png");
  ASSERT_FALSE(main.isNull());
  EXPECT_EQ(QSize(800, 600), main.size());
  ExpectFrame(main);
  EXPECT_TRUE(Blue(main.pixelColor(600, 40))) << "header";
  EXPECT_EQ(QColor(0xDF, 0xDF, 0xDF), main.pixelColor(400, 570)) << "footer line";
  EXPECT_EQ(QColor(Qt::white), main.pixelColor(100, 300)) << "page body";
  ExpectGlyphs(main, 250, 320, 52, 72, 4, true, "我的同步");
  ExpectGlyphs(main, 18, 44, 576, 594, 2, false, "版本号");

  // The log tells of an orderly end.
  const std::string log = ReadFile(home.path() + "/data/Yaltor/Log/Yaltor.log");
  EXPECT_NE(std::string::npos, log.find("Exit Kernel Success")) << log;
}

TEST(Program, EndsInOrderOnSigterm) {
  TestHome home;
  QProcess p;
  p.setProcessEnvironment(Env(home));
  // The id names both the lock file and the data folder, so the log is read from data/term, while
  // the file itself is still Yaltor.log.
  p.start(Bin("yaltord"), {"--appid", "term"});
  ASSERT_TRUE(p.waitForStarted(10000));
  // It holds its instance lock before it asks for the pass phrase.
  bool up = false;
  // Up to 1000 rounds of 10 ms wait about 10 seconds for the lock; waitForFinished doubles as the
  // pause.
  for (int i = 0; i < 1000 && !up; ++i) {
    QDir cache(QString::fromStdString(home.path() + "/cache/yaltor"));
    for (const QString& f : cache.entryList({"term-AppMutex-*.lock"})) {
      const std::string lock = f.toStdString();
      // Dropping the 5 characters of ".lock" leaves the lock's name. Comparing its owner with the
      // child's process id ties the lock to this very run.
      up = InstanceOwner(lock.substr(0, lock.size() - 5)) == p.processId();
    }
    if (!up) p.waitForFinished(10);
  }
  ASSERT_TRUE(up);
  kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(30000));
  // An unhandled SIGTERM would be reported as CrashExit, so a normal exit with code 0 shows that
  // the program caught the signal and shut itself down.
  EXPECT_EQ(QProcess::NormalExit, p.exitStatus());
  EXPECT_EQ(0, p.exitCode());
  const std::string log = ReadFile(home.path() + "/data/term/Log/Yaltor.log");
  EXPECT_NE(std::string::npos, log.find("Exit Kernel Success")) << log;
}

TEST(Program, CrashLeavesAPrivateReport) {
  TestHome home;
  const std::string folder = home.path() + "/crash";
  QProcess p;
  p.start(Bin("app_probe"), {"crash", QString::fromStdString(folder)});
  ASSERT_TRUE(p.waitForFinished(30000));
  // Writing the report must not swallow the signal: the process still has to end as crashed.
  EXPECT_EQ(QProcess::CrashExit, p.exitStatus());
  const std::string name = NewestCrashReport(folder, "");
  ASSERT_FALSE(name.empty());
  // Passing the last name seen yields an empty string when no newer report exists.
  EXPECT_EQ("", NewestCrashReport(folder, name)) << "offered once";
  struct stat st;
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((folder + "/" + name).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string report = ReadFile(folder + "/" + name);
  // Position 0 means that the report begins with this text; 11 is SIGSEGV on Linux.
  EXPECT_EQ(0u, report.find("signal 11 at address 0x")) << report;
  EXPECT_NE(std::string::npos, report.find("\nbacktrace:\n")) << report;
  EXPECT_EQ(std::string::npos, report.find("ELF")) << "no memory image";
}

TEST(Program, CrashReportNames) {
  // 2026-03-05 07:08:09 as local seconds since 1970.
  EXPECT_EQ("v1.0-20260305-070809-42-43.dmp", CrashReportName(1772694489LL, 42, 43));
  EXPECT_EQ("v1.0-19700101-000000-1-1.dmp", CrashReportName(0, 1, 1));
}

}  // namespace
