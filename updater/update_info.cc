/*
 * Reads the text of an update offer and ranks dotted version numbers. ParseUpdateInfo walks one
 * position through the body, expecting the version label and token before the package label and
 * token, and fills its outputs only once everything has passed. CompareVersionText relies on
 * ParseVersionText for both sides.
 */
#include "updater/update_info.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace yt {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One blank-delimited token after optional blanks, as a scan's "%s" reads.
bool ReadToken(const std::string& s, size_t* pos, size_t max_len, std::string* token) {
  while (*pos < s.size() && IsBlank(s[*pos])) ++*pos;
  const size_t start = *pos;
  while (*pos < s.size() && !IsBlank(s[*pos])) ++*pos;
  if (*pos == start || *pos - start > max_len) return false;
  *token = s.substr(start, *pos - start);
  return true;
}

bool IsPlainFileName(const std::string& name) {
  // Refusing a leading dot rules out "." and "..", and the set below has no slash, so the name
  // cannot point into another folder.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ParseUpdateInfo(const std::string& body, std::string* version, std::string* package) {
  static const std::string kVersion = "version:";
  static const std::string kPackage = "package:";
  if (body.compare(0, kVersion.size(), kVersion) != 0) return false;
  size_t pos = kVersion.size();
  std::string v, p;
  if (!ReadToken(body, &pos, 15, &v)) return false;
  while (pos < body.size() && IsBlank(body[pos])) ++pos;
  if (body.compare(pos, kPackage.size(), kPackage) != 0) return false;
  pos += kPackage.size();
  if (!ReadToken(body, &pos, 259, &p) || !IsPlainFileName(p)) return false;
  *version = v;
  *package = p;
  return true;
}

bool ParseVersionText(const std::string& text, int out[4]) {
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    // Where long is wider than int, a huge number is pinned to the limit instead of wrapping in
    // the cast.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    out[i] = static_cast<int>(v);
    if (i < 3) {
      if (*end != '.') return false;
      p = end + 1;
    }
  }
  return true;
}

int CompareVersionText(const std::string& offered, const std::string& own) {
  int a[4], b[4];
  // -21 sets unreadable text apart from -1, an older offer.
  if (!ParseVersionText(offered, a) || !ParseVersionText(own, b)) return -21;
  for (int i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace yt
