/*
 * Checks LogFunc through a sink that records its lines: what reaches the sink, how the text is
 * escaped and cut, and how call sites that log too much are held back. A test installs a local
 * RecordingLogger, logs on its own thread and reads the lines directly, as the sink is called
 * before LogFunc returns. The limiter behind LogFunc lasts for the whole process, so the flooding
 * tests use file and line pairs of their own.
 */
#include "kernel/runtime/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "kernel/runtime/os_time.h"

namespace yt {
namespace {

// Owns copies of the texts, because the time and text pointers lead to locals of LogFunc that are
// gone after the call.
struct Line {
  int level;
  std::string file;
  int line;
  std::string time;
  uint32_t tid;
  std::string text;
  int len;
};

class RecordingLogger : public ILogger {
 public:
  void Log(int level, const char* file, int line, const char* time, uint32_t tid,
           const char* text, int len) override {
    lines.push_back({level, file, line, time, tid, std::string(text, len), len});
  }
  std::vector<Line> lines;
};

class LogTest : public ::testing::Test {
 protected:
  // The sink is a local of the test that has ended, so the process-wide pointer must not carry
  // over into the next one.
  void TearDown() override { SetLogger(nullptr); }
};

TEST_F(LogTest, NothingWithoutSink) {
  RecordingLogger sink;
  LogFunc(LOG_ERROR, "a.cc", 1, "x %d", 1);
  SetLogger(&sink);
  SetLogger(nullptr);
  LogFunc(LOG_ERROR, "a.cc", 1, "x %d", 2);
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(LogTest, LineReachesSinkStampedAndWhole) {
  RecordingLogger sink;
  SetLogger(&sink);
  // Below kMaxLogText: with the 17 bytes in front of it the line has 5017 bytes and arrives uncut.
  std::string big(5000, 'q');
  LogFunc(LOG_WARN, "foo.cc", 42, "Send head fail : %s", big.c_str());
  ASSERT_EQ(1u, sink.lines.size());
  const Line& l = sink.lines[0];
  EXPECT_EQ(LOG_WARN, l.level);
  EXPECT_EQ("foo.cc", l.file);
  EXPECT_EQ(42, l.line);
  EXPECT_EQ(OsGetThreadId(), l.tid);
  EXPECT_EQ("Send head fail : " + big, l.text);
  EXPECT_EQ(static_cast<int>(l.text.size()), l.len);
  EXPECT_TRUE(std::regex_match(l.time, std::regex("[ 0-9]{4}[0-9]{4}\\+[0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << l.time;
}

TEST_F(LogTest, MacrosPassCallersFileName) {
  RecordingLogger sink;
  SetLogger(&sink);
  YT_LOGE("code %d", 7);
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_EQ("log_test.cc", sink.lines[0].file);
  EXPECT_EQ("code 7", sink.lines[0].text);
  EXPECT_EQ(LOG_ERROR, sink.lines[0].level);
}

}  // namespace
}  // namespace yt

namespace yt {
namespace {

TEST_F(LogTest, ControlBytesAreEscapedAndLongTextIsCut) {
  RecordingLogger sink;
  SetLogger(&sink);
  // In the first case the line break becomes a backslash and an n, so the made-up prefix stays
  // inside its line. The last shows that bytes from 0x80 up pass unchanged.
  struct Case {
    std::string arg;
    std::string want;
  } cases[] = {
      {"a\nE20260101+00:00:00 forged.cc:1] x", "name a\\nE20260101+00:00:00 forged.cc:1] x."},
      {"\r\t\x1b[2J\x7f\\", "name \\r\\t\\x1b[2J\\x7f\\\\."},
      {"\xe9\x9b\x85", "name \xe9\x9b\x85."},
  };
  for (const Case& c : cases) {
    LogFunc(LOG_ERROR, "c.cc", 1, "name %s.", c.arg.c_str());
    EXPECT_EQ(c.want, sink.lines.back().text);
  }
  // The kernel's own line break at the end stays as it is.
  LogFunc(LOG_INFO, "c.cc", 2, "Connection read end has been closed.\n");
  EXPECT_EQ("Connection read end has been closed.\n", sink.lines.back().text);

  std::string huge(1 << 20, 'x');
  huge[1000] = '\n';
  LogFunc(LOG_ERROR, "c.cc", 3, "path %s", huge.c_str());
  const std::string& text = sink.lines.back().text;
  // The raw line has 1048581 bytes, of which 8192 are kept. The escaped line break adds one and
  // the note "...(1040389 bytes cut)" 22, which makes 8215.
  EXPECT_LE(text.size(), kMaxLogText + 64);
  EXPECT_EQ(std::string::npos, text.find('\n'));
  EXPECT_NE(std::string::npos, text.find("bytes cut)"));

  EXPECT_EQ("a\\nb", LogSafeText("a\nb"));
  // The note gives the full length, 6, whereas LogFunc's gives the bytes left out.
  EXPECT_EQ("abc...(6 bytes)", LogSafeText("abcdef", 3));
}

TEST_F(LogTest, ASiteThatFloodsIsLimitedAndLaterSaysHowManyItDropped) {
  RecordingLogger sink;
  SetLogger(&sink);
  const int sent = static_cast<int>(kLogBurstPerSite) * 2;
  for (int i = 0; i < sent; ++i) LogFunc(LOG_ERROR, "flood.cc", 9, "missing %d", i);
  size_t written = sink.lines.size();
  EXPECT_GE(written, static_cast<size_t>(kLogBurstPerSite));
  // Letting all 8000 through would take 4000 refilled lines, which is 20 seconds at 200 a second.
  EXPECT_LT(written, static_cast<size_t>(sent));
  // Another site is not affected.
  LogFunc(LOG_ERROR, "flood.cc", 10, "other");
  EXPECT_EQ("other", sink.lines.back().text);
  // Once the bucket refills, the next line tells how many went missing.
  std::string last;
  // A token comes back every 5 ms, so about 2000 tries with 1 ms pauses leave ample time for one
  // line to get through.
  for (int i = 0; i < 2000 && last.find("left out") == std::string::npos; ++i) {
    size_t before = sink.lines.size();
    LogFunc(LOG_ERROR, "flood.cc", 9, "again");
    if (sink.lines.size() > before) last = sink.lines.back().text;
    if (last.empty()) usleep(1000);
  }
  EXPECT_NE(std::string::npos, last.find("similar lines left out")) << last;
}

TEST_F(LogTest, LongLinesRunOutOfBytesPerSiteAndInTotal) {
  RecordingLogger sink;
  SetLogger(&sink);
  const std::string big(8000, 'u');
  auto bytes_written = [&sink]() {
    int64_t n = 0;
    for (const Line& l : sink.lines) n += l.len;
    return n;
  };
  // One site: far fewer lines than its line budget, far more bytes.
  int64_t start = OsMonotonicMs();
  // A line has 8014 bytes, so the 2 MiB burst admits 261 of them, plus what refills while the loop
  // runs.
  for (int i = 0; i < 1000; ++i) LogFunc(LOG_WARN, "bytes.cc", 1, "Store Device(%s)", big.c_str());
  int64_t seconds = (OsMonotonicMs() - start) / 1000 + 1;
  EXPECT_GT(bytes_written(), 0);
  EXPECT_LE(bytes_written(), kLogByteBurstPerSite + kLogByteRatePerSite * seconds + 8192);
  // Many sites, each within its own budget: the process budget holds them.
  sink.lines.clear();
  start = OsMonotonicMs();
  for (int site = 0; site < 64; ++site) {
    // One site asks for 800000 bytes, under its 2 MiB, but 64 sites ask for 51.2 million, far over
    // the 8 MiB for the process.
    for (int i = 0; i < 100; ++i) LogFunc(LOG_WARN, "bytes.cc", 100 + site, "%s", big.c_str());
  }
  seconds = (OsMonotonicMs() - start) / 1000 + 1;
  EXPECT_LE(bytes_written(), kLogByteBurstTotal + kLogByteRateTotal * seconds + 8192);
}

}  // namespace
}  // namespace yt
