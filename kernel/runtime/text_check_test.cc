/*
 * Runs each check over a table of texts with the expected answer and prints the text of a row that
 * fails.
 */
#include "kernel/runtime/text_check.h"

#include <gtest/gtest.h>

namespace yt {
namespace {

TEST(TextCheckTest, UuidForm) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"../../../../etc/passwd-aaaaaaaaaaaaa", false},
      {std::string("0f8fad5b-d9cb-469f-a165-7086772895\0e", 36), false},
      {"", false},
  };
  // In the misplaced hyphen row, position 8 holds 'd'. The zero byte row gives its length, so the
  // string keeps all 36 bytes and fails on a character, not on its size.
  for (auto& c : cases) EXPECT_EQ(c.ok, IsValidUuid(c.text)) << c.text;
  EXPECT_FALSE(IsValidUuid(nullptr, 36));
}

TEST(TextCheckTest, Utf8Form) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},          // euro sign
      {"\xf0\x9f\x98\x80", true},      // emoji
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xff", false},
      {"\xc3", false},                 // cut short
      {"\xc0\xaf", false},             // overlong '/'
      {"\xe0\x80\xaf", false},         // overlong '/'
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xe2\x82", false},
      {"a\x80", false},
  };
  // The rows sit on the limits: F4 8F BF BF is U+10FFFF, while F4 90 80 80 would be U+110000. The
  // last one has a continuation byte with no first byte.
  for (auto& c : cases) EXPECT_EQ(c.ok, IsValidUtf8(c.text)) << c.text;
}

}  // namespace
}  // namespace yt
