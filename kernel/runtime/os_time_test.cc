/*
 * Tests the log time text on fixed broken-down times, where padding and cutting can be compared
 * exactly, then reads the real clocks and checks them against one another.
 */
#include "kernel/runtime/os_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

namespace yt {
namespace {

TEST(OsTimeTest, LogTimeFormatPadsYearWithBlanksAndFieldsWithZeros) {
  struct Case {
    int year, mon, mday, hour, min, sec;
    const char* expected;
  } cases[] = {
      {2026, 1, 5, 3, 4, 9, "20260105+03:04:09"},
      {999, 12, 31, 23, 59, 59, " 9991231+23:59:59"},
      {5, 2, 1, 0, 0, 0, "   50201+00:00:00"},
  };
  for (const Case& c : cases) {
    struct tm lt;
    memset(&lt, 0, sizeof(lt));
    // Year 999 is stored as -901; the formatter adds 1900 back and prints it in four columns as "
    // 999".
    lt.tm_year = c.year - 1900;
    lt.tm_mon = c.mon - 1;
    lt.tm_mday = c.mday;
    lt.tm_hour = c.hour;
    lt.tm_min = c.min;
    lt.tm_sec = c.sec;
    char buf[25];
    OsFormatLogTime(lt, buf, sizeof(buf) - 1);
    EXPECT_STREQ(c.expected, buf);
  }
  // At most count characters plus the terminating zero.
  struct tm lt;
  memset(&lt, 0, sizeof(lt));
  lt.tm_year = 2026 - 1900;
  lt.tm_mday = 1;
  char small[9];
  // The 'x' filling makes a missing terminator show up in the comparison.
  memset(small, 'x', sizeof(small));
  OsFormatLogTime(lt, small, 8);
  EXPECT_STREQ("20260101", small);
}

TEST(OsTimeTest, ClocksAgree) {
  char buf[25];
  EXPECT_TRUE(OsGetLogTime(buf, sizeof(buf) - 1));
  EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("^[ 0-9]{4}[0-9]{4}\\+[0-9]{2}:[0-9]{2}:[0-9]{2}$")))
      << buf;

  // The clocks are read in this order so that each later one may be equal or ahead, even when a
  // second ends between two reads.
  int64_t s = OsTimeInS();
  int64_t ms = OsTimeInMs();
  struct timeval tv;
  EXPECT_EQ(0, OsGetTimeOfDay(&tv, nullptr));
  EXPECT_LE(s, ms / 1000);
  EXPECT_LE(ms / 1000, static_cast<int64_t>(tv.tv_sec));
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_GT(s, int64_t{1600000000});  // after 2020: a calendar clock, not uptime
}

}  // namespace
}  // namespace yt
