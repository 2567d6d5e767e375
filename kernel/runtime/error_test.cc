/*
 * Checks that ErrorString keeps its fixed wording, answers out-of-range codes with the general
 * text and never gives two codes the same text.
 */
#include "kernel/runtime/error.h"

#include <gtest/gtest.h>

#include <string>

namespace yt {
namespace {

// The texts are written out here, the double space of code 54 included, so a shifted or reworded
// entry among them fails. 72 is kErrCount, the first number past the table.
TEST(ErrorStringTest, FixedTextsAndOutOfRange) {
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {1, "Kernel have not startup"},
      {17, "Zmq error"},
      {31, "Address already in use"},
      {54, "The limit on the total number of startup discover  has been reached"},
      {58, "Version Incompatible"},
      {68, "Download file is too large to store in download cache directory"},
      {70, "File Exists"},
      {71, "The disk of the data folder is full"},
      {72, "General error"},
      {-1, "General error"},
      {1 << 30, "General error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.text, ErrorString(c.code)) << c.code;
  }
}

TEST(ErrorStringTest, EveryCodeHasItsOwnText) {
  // Compares each pair once, as strings and not as pointers, which could differ for equal texts.
  for (int32_t i = 0; i < kErrCount; ++i) {
    for (int32_t j = i + 1; j < kErrCount; ++j) {
      EXPECT_NE(std::string(ErrorString(i)), std::string(ErrorString(j))) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace yt
