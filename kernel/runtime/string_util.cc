#include "kernel/runtime/string_util.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace yt {

namespace {

// Formats after the first `base` bytes of *out, growing until the text fits.
// A short text is formatted on the stack first, so the string grows only by
// what it holds: formatted names (table uris, paths) are kept by the
// hundred thousand during a sync.
__attribute__((format(printf, 3, 0)))
int FormatAt(std::string* out, size_t base, const char* format, va_list ap) {
  char small[256];
  va_list first;
  va_copy(first, ap);
  int fit = vsnprintf(small, sizeof(small), format, first);
  va_end(first);
  if (fit >= 0 && static_cast<size_t>(fit) < sizeof(small)) {
    out->resize(base);
    out->append(small, static_cast<size_t>(fit));
    return fit;
  }
  size_t attempt = fit >= 0 ? static_cast<size_t>(fit) + 1 : 2 * sizeof(small);
  for (;;) {
    out->resize(base + attempt);
    va_list copy;
    va_copy(copy, ap);
    // The std::string keeps one extra byte for its terminator, so writing
    // attempt + 1 bytes (text plus zero) stays in bounds.
    int n = vsnprintf(&(*out)[base], attempt + 1, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < attempt) {
      out->resize(base + static_cast<size_t>(n));
      return n;
    }
    if (n < 0) {
      // An encoding error cannot be fixed by a larger buffer.
      if (attempt >= (size_t{1} << 30)) {
        out->resize(base);
        return 0;
      }
      attempt *= 2;
    } else {
      attempt = static_cast<size_t>(n) + 1;
    }
  }
}

}  // namespace

int StringFormatV(std::string* out, const char* format, va_list ap) {
  return FormatAt(out, 0, format, ap);
}

int StringFormat(std::string* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = FormatAt(out, 0, format, ap);
  va_end(ap);
  return n;
}

int StringAppendFormat(std::string* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = FormatAt(out, out->size(), format, ap);
  va_end(ap);
  return n;
}

int StringJoin(std::string* out, const char* const* texts, size_t count, const char* sep) {
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && sep != nullptr) out->append(sep);
    if (texts[i] != nullptr) out->append(texts[i]);
  }
  return 0;
}

bool StringStartsWith(const char* text, const char* prefix) {
  if (text == nullptr && prefix == nullptr) return true;
  if (text == nullptr || prefix == nullptr) return false;
  while (*prefix != '\0') {
    if (*text != *prefix) return false;
    ++text;
    ++prefix;
  }
  return true;
}

size_t HexEncode(char letter, const void* data, size_t n, std::string* out) {
  const char* digits = letter == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  out->resize(2 * n);
  for (size_t i = 0; i < n; ++i) {
    (*out)[2 * i] = digits[p[i] >> 4];
    (*out)[2 * i + 1] = digits[p[i] & 0xF];
  }
  return n;
}

namespace {
unsigned HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Upper-case letters by the same rule as the other members of the family;
  // any other character gives some nibble, unchecked.
  return (static_cast<unsigned>(c) - 55u) & 0xFu;
}
}  // namespace

size_t HexDecode(const std::string& hex, std::string* out) {
  size_t n = hex.size() / 2;
  out->resize(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned hi = HexValue(static_cast<unsigned char>(hex[2 * i]));
    unsigned lo = HexValue(static_cast<unsigned char>(hex[2 * i + 1]));
    (*out)[i] = static_cast<char>((hi << 4) | lo);
  }
  return n;
}

int Sha1(const void* data, size_t n, std::string* out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_sha1(), nullptr);
  out->assign(reinterpret_cast<const char*>(md), len);
  return 0;
}

int Sha1(const std::string& text, std::string* out) { return Sha1(text.data(), text.size(), out); }

void Sha1ToHex(const unsigned char digest[20], std::string* out) {
  HexEncode('x', digest, 20, out);
}

void Sha1ToHex(const std::string& digest, std::string* out) {
  HexEncode('x', digest.data(), digest.size() < 20 ? digest.size() : 20, out);
}

int Sha1Hex(const std::string& text, std::string* out) {
  std::string digest;
  Sha1(text, &digest);
  Sha1ToHex(digest, out);
  return 0;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool IsTreeRelativePath(const std::string& path) {
  return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

char* NormalizePathInPlace(char* buf) {
  if (buf == nullptr) return nullptr;
  const bool rooted = buf[0] == '/';
  // Start offsets of the components written so far, to undo one on "..".
  std::vector<size_t> starts;
  size_t w = rooted ? 1 : 0;
  size_t r = 0;
  const size_t len = std::strlen(buf);
  while (r < len) {
    while (r < len && buf[r] == '/') ++r;
    if (r >= len) break;
    size_t end = r;
    while (end < len && buf[end] != '/') ++end;
    size_t clen = end - r;
    if (clen == 1 && buf[r] == '.') {
      // drop
    } else if (clen == 2 && buf[r] == '.' && buf[r + 1] == '.') {
      // Two dots at the root of a rooted path stay at the root; above the
      // start of a relative path there is nothing to climb to.
      if (starts.empty()) {
        if (!rooted) return nullptr;
      } else {
        w = starts.back();
        starts.pop_back();
      }
    } else {
      // Every component but the first gets a separator before it.
      size_t start = w;
      if (!starts.empty()) {
        buf[w++] = '/';
      }
      starts.push_back(start);
      std::memmove(buf + w, buf + r, clen);
      w += clen;
    }
    r = end;
  }
  buf[w] = '\0';
  return buf;
}

bool NormalizePath(std::string* path) {
  std::vector<char> buf(path->begin(), path->end());
  buf.push_back('\0');
  char* res = NormalizePathInPlace(buf.data());
  path->assign(buf.data());
  return res != nullptr;
}

}  // namespace yt
