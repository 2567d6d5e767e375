/*
 * Pins down the string, hex, SHA-1 and path helpers through their return values and the string
 * each one leaves behind. Several tests reuse one output string across calls, which shows which
 * helpers replace its old content and which add to it. The table tests pair each input with its
 * expected result, and a failing path row prints its input.
 */
#include "kernel/runtime/string_util.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <string>

namespace yt {
namespace {

TEST(StringFormatTest, NeverCuts) {
  for (size_t n : {0u, 1u, 199u, 200u, 201u, 399u, 400u, 5000u, 100000u}) {
    std::string want(n, 'z');
    // Old content must be gone afterwards: with n = 0 the result is the empty string, not "old".
    std::string out = "old";
    EXPECT_EQ(static_cast<int>(n), StringFormat(&out, "%s", want.c_str()));
    EXPECT_EQ(want, out);
  }
}

// Formatted texts are kept by the hundred thousand (table uris of a sync's
// operations): a short one holds no spare room.
TEST(StringFormatTest, ShortTextTakesOnlyItsOwnRoom) {
  std::string out;
  StringFormat(&out, "%s://%s%s", "content", "tree_1234", "/file");
  EXPECT_EQ("content://tree_1234/file", out);
  // The text has 24 characters, so the string may not hold twice that.
  EXPECT_LT(out.capacity(), 48u);
}

TEST(StringFormatTest, AppendAndSixtyFourBitValues) {
  std::string out = "ab";
  EXPECT_EQ(1, StringAppendFormat(&out, "%d", 7));
  EXPECT_EQ("ab7", out);
  std::string big(300, 'y');
  // The return value counts only what was added: 300 'y' and "005" make 303, while out then holds
  // 306 characters.
  EXPECT_EQ(303, StringAppendFormat(&out, "%s%03d", big.c_str(), 5));
  EXPECT_EQ("ab7" + big + "005", out);
  // The value needs more than 32 bits; cut to 32 it would print 705032704.
  StringFormat(&out, "%" PRId64, int64_t{5000000000});
  EXPECT_EQ("5000000000", out);
}

TEST(StringJoinTest, AppendsWithSeparator) {
  const char* texts[] = {"a", "b", "c"};
  std::string out;
  StringJoin(&out, texts, 3, "/");
  EXPECT_EQ("a/b/c", out);
  // The separator goes between the joined texts only, not after what out held before: "xa/b/c",
  // not "x/a/b/c".
  out = "x";
  StringJoin(&out, texts, 3, "/");
  EXPECT_EQ("xa/b/c", out);
  out = "keep";
  StringJoin(&out, texts, 0, "/");
  EXPECT_EQ("keep", out);
}

TEST(StringStartsWithTest, Table) {
  EXPECT_TRUE(StringStartsWith("abc", "ab"));
  EXPECT_TRUE(StringStartsWith("abc", "abc"));
  EXPECT_TRUE(StringStartsWith("abc", ""));
  EXPECT_FALSE(StringStartsWith("ab", "abc"));
  // A null prefix is not the empty one: "a" starts with "" but not with null, and null starts with
  // null.
  EXPECT_TRUE(StringStartsWith(nullptr, nullptr));
  EXPECT_FALSE(StringStartsWith("a", nullptr));
  EXPECT_FALSE(StringStartsWith(nullptr, "a"));
}

TEST(HexTest, EncodeDecode) {
  std::string out;
  // The length is given because the literal begins with a zero byte. The result counts bytes, not
  // digits: 2 for "00ab".
  EXPECT_EQ(2u, HexEncode('x', std::string("\x00\xab", 2), &out));
  EXPECT_EQ("00ab", out);
  HexEncode('X', std::string("\x00\xab", 2), &out);
  EXPECT_EQ("00AB", out);
  EXPECT_EQ(2u, HexDecode("00aB", &out));
  EXPECT_EQ(std::string("\x00\xab", 2), out);
  // An odd last digit is dropped: "abc" gives the one byte 0xab.
  EXPECT_EQ(1u, HexDecode("abc", &out));
  EXPECT_EQ("\xab", out);
  std::string all;
  // Every byte value goes through both directions, among them zero and those that are negative
  // where char is signed.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string hex, back;
  HexEncode('x', all, &hex);
  HexDecode(hex, &back);
  EXPECT_EQ(all, back);
  HexEncode('X', all, &hex);
  HexDecode(hex, &back);
  EXPECT_EQ(all, back);
}

TEST(Sha1Test, KnownVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
  };
  // The last input has a zero byte in its middle, so hashing only up to it would give the digest
  // of "a".
  for (const Case& c : cases) {
    std::string hex;
    EXPECT_EQ(0, Sha1Hex(c.in, &hex));
    EXPECT_EQ(c.hex, hex);
    std::string raw;
    Sha1(c.in, &raw);
    EXPECT_EQ(20u, raw.size());
  }
}

TEST(PathTest, Checks) {
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath(""));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
  EXPECT_FALSE(IsAbsolutePath("C:/x"));
  EXPECT_TRUE(IsTreeRelativePath("/a"));
  EXPECT_TRUE(IsTreeRelativePath("\\a"));
  EXPECT_FALSE(IsTreeRelativePath(""));
  EXPECT_FALSE(IsTreeRelativePath("a"));
}

TEST(PathTest, Normalize) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"/", true, "/"},
      {"", true, ""},
      {"/a/b", true, "/a/b"},
      {"//a///b/", true, "/a/b"},
      {"/a/./b/.", true, "/a/b"},
      {"/a/b/../c", true, "/a/c"},
      {"/a/..", true, "/"},
      {"a/b/..", true, "a"},
      {"a//b/./c", true, "a/b/c"},
      {"/a/b/../c/", true, "/a/c"},
      {"/..", true, "/"},
      {"/a/../..", true, "/"},
      {"a/..", true, ""},
      {"a/../..", false, nullptr},
      {"..", false, nullptr},
      {"../x", false, nullptr},
      {"/a/...", true, "/a/..."},
      {"/a/..b", true, "/a/..b"},
  };
  // An absolute path stops at the root: "/a/../.." gives "/". A relative one may shrink to
  // nothing, as "a/.." does, but is refused once it climbs above its start. Only a whole ".."
  // component climbs; "..b" is a plain name.
  for (const Case& c : cases) {
    std::string p = c.in;
    EXPECT_EQ(c.ok, NormalizePath(&p)) << c.in;
    // Refused rows have a null out, which must not be compared with a std::string.
    if (c.ok) {
      EXPECT_EQ(c.out, p) << c.in;
      EXPECT_EQ(std::string::npos, p.find('\0'));
    }
  }
}

}  // namespace
}  // namespace yt
