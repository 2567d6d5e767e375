/*
 * Pins the header's byte layout and its reading rules. Some tests build a block through the
 * setters and compare bytes, while others copy raw bytes into a cleared block to reach forms the
 * setters do not produce, such as a prefix or an oversized number. Each test makes its own
 * headers, so they share no state and can run in any order.
 */
#include "kernel/transfer/tar_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace yt {
namespace {

std::string Block(const TarHeader& h) {
  return std::string(reinterpret_cast<const char*>(h.block()), kTarBlockSize);
}

// A header for "/docs/a.txt", 5 bytes, mode 0644, laid out field by field.
TEST(TarHeaderTest, GoldenBlockForKnownFile) {
  std::string expected(512, '\0');
  expected.replace(0, 11, "/docs/a.txt");
  expected.replace(100, 8, std::string("0000644\0", 8));
  expected.replace(124, 12, std::string("00000000005\0", 12));
  // The bytes add up to 2824 with the checksum field as eight spaces (256), and 2824 is octal
  // 5410.
  expected.replace(159, 8, std::string("005410\0 ", 8));
  expected[167] = '0';
  expected.replace(268, 6, "ustar ");
  expected.replace(274, 2, std::string(" \0", 2));

  TarHeader h;
  h.SetName("/docs/a.txt");
  h.SetMode(0100644);  // type bits above 12 are dropped
  h.SetSize(5);
  h.set_type_flag(kTarTypeFile);
  h.Finish();
  EXPECT_EQ(Block(h), expected);
  EXPECT_TRUE(h.ChecksumMatches());
  EXPECT_FALSE(h.has_long_name());
  int64_t size = -1;
  ASSERT_TRUE(h.GetSize(&size));
  EXPECT_EQ(size, 5);
  EXPECT_EQ(h.GetName(), "/docs/a.txt");
}

TEST(TarHeaderTest, NameLengths) {
  struct Case {
    size_t len;
    bool long_name;
  } cases[] = {{1, false}, {100, false}, {101, true}, {512, true}, {600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::string name = "/" + std::string(c.len - 1, 'n');
    TarHeader h;
    h.SetName(name);
    EXPECT_EQ(h.has_long_name(), c.long_name);
    size_t in_field = c.len < 100 ? c.len : 100;
    EXPECT_EQ(std::memcmp(h.block(), name.data(), in_field), 0);
    // At 100 bytes and above, the byte after the name already belongs to the mode field.
    if (c.len < 100) {
      EXPECT_EQ(h.block()[c.len], 0);
    }
    EXPECT_EQ(h.GetName(), name);
    if (c.long_name) {
      EXPECT_EQ(h.long_name(), name);
    }
  }
}

TEST(TarHeaderTest, PrefixFormNameAndNulCut) {
  TarHeader h;
  // No NUL is copied: the cleared block supplies the one that ends each text.
  std::memcpy(h.block() + kTarPrefixOff, "/deep/dir", 9);
  std::memcpy(h.block() + kTarNameOff, "file.txt", 8);
  EXPECT_EQ(h.GetName(), "/deep/dir/file.txt");

  // A full prefix field and a full name field are each cut at their width.
  TarHeader full;
  std::memset(full.block() + kTarPrefixOff, 'p', kTarPrefixLen);
  std::memset(full.block() + kTarNameOff, 'n', kTarNameLen);
  EXPECT_EQ(full.GetName(), std::string(155, 'p') + "/" + std::string(100, 'n'));

  // A long name is cut at its first NUL.
  TarHeader ln;
  // The explicit length of 8 keeps the bytes behind the NUL in the string, so the test shows that
  // GetName drops them.
  ln.set_long_name(std::string("/a\0/../b", 8));
  EXPECT_EQ(ln.GetName(), "/a");
}

TEST(TarHeaderTest, ChecksumChecks) {
  TarHeader h;
  h.SetName("/x");
  h.SetSize(1);
  h.set_type_flag(kTarTypeFile);
  h.Finish();
  ASSERT_TRUE(h.ChecksumMatches());

  // Leading blanks before the digits are accepted.
  std::string digits(reinterpret_cast<const char*>(h.block() + kTarChksumOff), 6);
  ASSERT_EQ(digits[0], '0');
  // The blank shifts the six digits over the NUL, and the space in the field's last byte now ends
  // the number. The computed sum stays the same because it ignores this field's content.
  std::memcpy(h.block() + kTarChksumOff, (" " + digits).c_str(), 7);
  EXPECT_TRUE(h.ChecksumMatches());

  // One flipped byte anywhere else breaks it.
  h.block()[300] ^= 1;
  // Byte 300 was zero and lies outside the checksum field, so the computed sum grows by one while
  // the stored one stays.
  EXPECT_FALSE(h.ChecksumMatches());

  // A zero block (a standard end-of-archive block) never matches.
  TarHeader zero;
  // The empty field parses as 0, but the computed sum is 256 from the eight counted spaces.
  EXPECT_FALSE(zero.ChecksumMatches());
}

TEST(TarHeaderTest, SizeFieldParsing) {
  struct Case {
    const char* field;
    bool ok;
    int64_t value;
  } cases[] = {
      {"00000000005", true, 5},
      {"77777777777", true, kTarMaxWritableSize},
      {"  17", true, 15},                                   // leading blanks
      {"777777777777777777777", true, INT64_MAX},           // 21 digits: 2^63 - 1
      {"1000000000000000000000", false, 0},                 // 2^63
      {"77777777777777777777777", false, 0},                // 23 digits
      {"12x7", true, 10},                                   // stops at a non-octal byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    TarHeader h;
    // Copied without a NUL; the zeroed rest of the field ends the number, except for the 23-digit
    // case, which fills the field to its width.
    std::memcpy(h.block() + kTarSizeOff, c.field, std::strlen(c.field));
    int64_t v = -1;
    EXPECT_EQ(h.GetSize(&v), c.ok);
    // On failure the parser does not set a value, so there is nothing to compare.
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(TarHeaderTest, DumpIsPrintable) {
  TarHeader h;
  std::memcpy(h.block(), "/a\nb\x01", 5);
  std::string dump = h.Dump();
  EXPECT_NE(dump.find("Tar header:"), std::string::npos);
  // Both the newline and the 0x01 byte show as dots, and the name stays on one line.
  EXPECT_NE(dump.find("name: /a.b."), std::string::npos);
}

}  // namespace
}  // namespace yt
