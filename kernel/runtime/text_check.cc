/*
 * Both checks go by the given length, not by a terminating zero, and stop at the first byte that
 * breaks the form.
 */
#include "kernel/runtime/text_check.h"

#include <cctype>

namespace yt {

bool IsValidUuid(const char* text, size_t len) {
  if (text == nullptr || len != 36) return false;
  for (size_t i = 0; i < len; ++i) {
    // isxdigit is undefined for negative values, which a signed char would give for bytes from
    // 0x80.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!isxdigit(c)) {
      return false;
    }
  }
  return true;
}

bool IsValidUtf8(const char* text, size_t len) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < len) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Number of bytes that must follow the first one.
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;        // overlong
      if (c == 0xED) hi = 0x9F;        // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;        // overlong
      if (c == 0xF4) hi = 0x8F;        // above U+10FFFF
    } else {
      return false;
    }
    // Keeps the reads below inside the text: E2 82 alone leaves 2 bytes with n = 2, so it is
    // refused.
    if (len - i <= n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace yt
