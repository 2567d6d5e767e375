#include "kernel/runtime/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kernel/runtime/os_time.h"

namespace yt {
namespace {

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
