/*
 * Checks the log sink against real files in a fresh temporary folder for each test. Some tests
 * call Log directly with a fixed time text and thread id, so whole files can be compared byte by
 * byte; others go through LogFunc and match the varying time with a regular expression. A sink
 * installed with SetLogger is a local of its test, so it has to be taken out before anything logs
 * again after the test body.
 */
#include "desktop/app/win_logger.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_time.h"

namespace yt {
namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A folder that cannot be opened gives an empty set. The order in which readdir returns names does
// not matter, since the set sorts them.
std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// -1 marks a path that cannot be examined and never equals a real mode.
int ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%x", v);
  return buf;
}

class WinLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_winlogger_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The log folder is only named here; creating it is left to the sink.
    dir_ = root_ + "/Log";
  }
  void TearDown() override {
    SetLogger(nullptr);
    OsDeleteDirectories(root_, true);
  }
  std::string root_;
  std::string dir_;
};

TEST_F(WinLoggerTest, LinesThroughLogFuncHaveTheFixedLayout) {
  WinLogger sink(dir_);
  SetLogger(&sink);
  struct Case {
    int level;
    const char* letter;  // null: nothing written
  } cases[] = {{LOG_INFO, "I"}, {LOG_WARN, "W"}, {LOG_ERROR, "E"}, {LOG_FATAL, "F"},
               {7, nullptr},    {-1, nullptr}};
  // LogFunc is called on this same thread below, so its id is the one expected in the brackets.
  const std::string tid = Hex(OsGetThreadId());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::string before = ReadFile(sink.current_path());
    LogFunc(c.level, "Yaltor.cpp", 42, "value %d of %s", 7, "\xe9\x9b\x85");
    std::string added = ReadFile(sink.current_path()).substr(before.size());
    if (c.letter == nullptr) {
      EXPECT_EQ(added, "");
      continue;
    }
    // The time text is matched as eight digits, a plus sign and a clock time, directly after the
    // level letter.
    std::regex re(std::string("^") + c.letter +
                  "\\d{4}\\d{2}\\d{2}\\+\\d{2}:\\d{2}:\\d{2} Yaltor\\.cpp:42\\] \\[" + tid +
                  "\\] value 7 of \xe9\x9b\x85\r\n$");
    EXPECT_TRUE(std::regex_match(added, re)) << added;
  }
}

TEST_F(WinLoggerTest, FolderAndFilesArePrivateAndFilesAreAppended) {
  // With the umask cleared, the modes checked below come from the sink's own arguments and not
  // from the environment.
  mode_t old = umask(0);
  {
    WinLogger sink(dir_);
    sink.Log(LOG_INFO, "a.cc", 1, "t", 1, "one", 3);
  }
  umask(old);
  EXPECT_EQ(ModeOf(dir_), 0700);
  EXPECT_EQ(ModeOf(dir_ + "/Yaltor.log"), 0600);
  // A second run appends to the same file.
  WinLogger again(dir_);
  again.Log(LOG_INFO, "a.cc", 2, "t", 1, "two", 3);
  EXPECT_EQ(ReadFile(dir_ + "/Yaltor.log"), "It a.cc:1] [1] one\r\nIt a.cc:2] [1] two\r\n");
}

TEST_F(WinLoggerTest, RotatesOnceBeyondTheLimitKeepingTwoFiles) {
  EXPECT_EQ(WinLogger::kMaxLogSize, 52428799u);
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  const uint64_t limit = 100;
  // An older second file is put in place so that the rotation has something to replace.
  WriteFile(dir_ + "/Yaltor0.log", "older log\r\n");
  const std::string seed(limit, 'x');
  WriteFile(dir_ + "/Yaltor.log", seed);

  // The constructor finds the 100 seeded bytes on disk, so the sink starts exactly at the limit
  // set next.
  WinLogger sink(dir_);
  sink.SetMaxSizeForTest(limit);
  const std::string line1 = "It a.cc:1] [1] first\r\n";
  const std::string line2 = "Wt a.cc:2] [1] second\r\n";
  // At exactly the limit the file takes one more line...
  sink.Log(LOG_INFO, "a.cc", 1, "t", 1, "first", 5);
  EXPECT_EQ(ReadFile(dir_ + "/Yaltor.log"), seed + line1);
  // ...and the line after that starts a fresh file.
  sink.Log(LOG_WARN, "a.cc", 2, "t", 1, "second", 6);
  EXPECT_EQ(ReadFile(dir_ + "/Yaltor0.log"), seed + line1);
  EXPECT_EQ(ReadFile(dir_ + "/Yaltor.log"), line2);
  EXPECT_EQ(ListDir(dir_), (std::set<std::string>{"Yaltor.log", "Yaltor0.log"}));
  EXPECT_EQ(ModeOf(dir_ + "/Yaltor.log"), 0600);

  // A level that writes nothing does not count towards the size.
  sink.SetMaxSizeForTest(line2.size());
  sink.Log(7, "a.cc", 3, "t", 1, "none", 4);
  EXPECT_EQ(ReadFile(dir_ + "/Yaltor.log"), line2);
}

TEST_F(WinLoggerTest, DropsLinesWhileTheFolderCannotBeMadeAndRetries) {
  // The sink makes only the last folder of the path, so opening fails for as long as the parent is
  // missing.
  std::string deep = root_ + "/missing/Log";
  WinLogger sink(deep);
  sink.Log(LOG_ERROR, "a.cc", 1, "t", 1, "lost", 4);
  EXPECT_EQ(ListDir(root_), std::set<std::string>{});
  ASSERT_EQ(mkdir((root_ + "/missing").c_str(), 0700), 0);
  sink.Log(LOG_ERROR, "a.cc", 2, "t", 1, "kept", 4);
  EXPECT_EQ(ReadFile(deep + "/Yaltor.log"), "Et a.cc:2] [1] kept\r\n");
}

TEST_F(WinLoggerTest, EchoesOnlyTheLevelsSwitchedOn) {
  WinLogger sink(dir_);
  sink.SetEcho(LOG_ERROR, true);
  ::testing::internal::CaptureStderr();
  sink.Log(LOG_INFO, "a.cc", 1, "t", 1, "quiet", 5);
  sink.Log(LOG_ERROR, "a.cc", 2, "t", 1, "loud", 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Et a.cc:2] [1] loud\r\n");
  // The echo comes on top of the file: both lines are stored, although only one went to stderr.
  EXPECT_EQ(ReadFile(sink.current_path()), "It a.cc:1] [1] quiet\r\nEt a.cc:2] [1] loud\r\n");
}

TEST_F(WinLoggerTest, InertWithoutFolder) {
  WinLogger sink("");
  EXPECT_EQ(sink.current_path(), "");
  sink.Log(LOG_ERROR, "a.cc", 1, "t", 1, "x", 1);  // must not crash or write
  EXPECT_EQ(ListDir(root_), std::set<std::string>{});
}

TEST_F(WinLoggerTest, ConcurrentThreadsWriteWholeLines) {
  WinLogger sink(dir_);
  SetLogger(&sink);
  const int kLines = 2000;
  // The padding makes every line over 300 bytes long, so a line broken up by the other thread
  // would fail the match.
  const std::string pad(300, 'p');
  auto writer = [&](int who) {
    // The writer's number goes into both the line field and the text, so a head joined to the
    // other writer's text is noticed.
    for (int i = 0; i < kLines; ++i) LogFunc(LOG_INFO, "w.cc", who, "%d-%d %s", who, i, pad.c_str());
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  SetLogger(nullptr);

  std::string all = ReadFile(sink.current_path());
  std::regex re("I\\d{8}\\+\\d{2}:\\d{2}:\\d{2} w\\.cc:([12])\\] \\[[0-9a-f]+\\] (\\d)-(\\d+) " +
                pad);
  std::map<int, int> next;  // per writer: the index expected next
  size_t pos = 0;
  int count = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(pos, end - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line.substr(0, 80);
    int who = std::stoi(m[1]);
    EXPECT_EQ(who, std::stoi(m[2]));
    // The map starts each writer at 0. Lines of one writer must keep their order, while the two
    // writers may alternate freely.
    EXPECT_EQ(std::stoi(m[3]), next[who]++);
    ++count;
    pos = end + 2;
  }
  // 2 * 2000 = 4000 lines: none lost and none written twice.
  EXPECT_EQ(count, 2 * kLines);
}

}  // namespace
}  // namespace yt
