/*
 * Decides whether file properties count as changed on the local platform, and builds and parses
 * the names of conflict copies. ConflictPathCandidate builds each name after reducing its input to
 * the original path, so a copy of a copy is numbered beside the first. ConflictPathForVersion only
 * chooses the number, and GenConflictPath only probes the disk for a free one.
 */
#include "kernel/values/sync_util.h"

#include "kernel/runtime/os_file.h"
#include "kernel/proto/values.h"

namespace yt {

bool IsMobilePlatform(int32_t platform) {
  return platform == PLATFORM_ANDROID || platform == PLATFORM_IOS;
}

bool IsMtimeChanged(int64_t a, int64_t b) {
  if (IsMobilePlatform(GetPlatform())) return false;
  return a != b;
}

bool IsDiskMtimeChanged(int64_t disk, int64_t row) {
  if (!IsMtimeChanged(disk, row)) return false;
  // Cutting a time down only lowers it, so the disk time must lie on a step and less than one step
  // before the row. Disk 1700000000000 against row 1700000001500 fails the 10 and 1000 steps but
  // passes at 2000, so it is no change.
  for (const int64_t step : {int64_t{10}, int64_t{1000}, int64_t{2000}}) {
    if (disk % step == 0 && disk <= row && row - disk < step) return false;
  }
  return true;
}

bool IsAttrChanged(int32_t a, int32_t b) {
  if (GetPlatform() == PLATFORM_ANDROID) return false;
  return a != b;
}

namespace {

bool AllDigits(const std::string& s, size_t begin, size_t end) {
  if (begin >= end) return false;
  for (size_t i = begin; i < end; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// When the last component of path has the form of a conflict name, the path
// it was made for: "P.conflict", "P.conflict.N" -> "P"; "P.conflict.E",
// "P.conflict.N.E" -> "P.E" (E without a dot). Otherwise false.
bool StripConflictName(const std::string& path, std::string* original) {
  static const char kMark[] = ".conflict";
  const size_t mark_len = sizeof(kMark) - 1;
  size_t name = path.rfind('/');
  name = name == std::string::npos ? 0 : name + 1;
  // Tries the marks from right to left and stops at the last component, so a folder named
  // dir.conflict is left alone. At position 0 the search must end, because at - 1 would wrap round
  // and start again from the end of the path.
  for (size_t at = path.rfind(kMark); at != std::string::npos && at >= name;
       at = at == 0 ? std::string::npos : path.rfind(kMark, at - 1)) {
    size_t rest = at + mark_len;
    std::string prefix = path.substr(0, at);
    if (rest == path.size()) {
      *original = prefix;
      return true;
    }
    // Skips a longer word such as ".conflicts", which merely begins with the mark.
    if (path[rest] != '.') continue;
    size_t dot = path.find('.', rest + 1);
    if (dot == std::string::npos) {
      // "P.conflict.N" (a number) or "P.conflict.E".
      if (rest + 1 == path.size()) continue;
      *original = AllDigits(path, rest + 1, path.size()) ? prefix : prefix + path.substr(rest);
      return true;
    }
    // "P.conflict.N.E".
    if (!AllDigits(path, rest + 1, dot) || path.find('.', dot + 1) != std::string::npos ||
        dot + 1 == path.size()) {
      continue;
    }
    *original = prefix + path.substr(dot);
    return true;
  }
  return false;
}

}  // namespace

std::string ConflictOriginalPath(const std::string& path) {
  // Names can be stacked, so one layer comes off per round: x.conflict.1.conflict becomes
  // x.conflict.1, then x. Each round shortens the path, which ends the loop.
  std::string p = path;
  std::string original;
  while (StripConflictName(p, &original) && original != p) p = original;
  return p;
}

std::string ConflictPathCandidate(const std::string& path, int i) {
  const std::string base = ConflictOriginalPath(path);
  // Looking for either character keeps a dot in a folder name from passing as an extension: in
  // /a.dir/readme the slash comes last.
  size_t cut = base.find_last_of("/.");
  bool has_ext = cut != std::string::npos && base[cut] == '.';
  // "%s.conflict", "%s.conflict.%d", "%s.conflict.%s", "%s.conflict.%d.%s"
  std::string out = has_ext ? base.substr(0, cut) : base;
  out.append(".conflict");
  if (i > 0) {
    out.push_back('.');
    out.append(std::to_string(i));
  }
  if (has_ext) {
    out.push_back('.');
    out.append(base.substr(cut + 1));
  }
  return out;
}

std::string ConflictPathForVersion(const std::string& path, const std::string& sha1, int k) {
  int start = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = i < sha1.size() ? sha1[i] : 'x';
    int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (digit < 0) {
      start = -1;
      break;
    }
    start = start * 16 + digit;
  }
  // The plus one keeps "0000" off candidate 0, the name without a number.
  return ConflictPathCandidate(path, start < 0 ? k : start + 1 + k);
}

void GenConflictPath(std::string* out, const std::string& tree_root, const std::string& path) {
  for (int i = 0;; ++i) {
    *out = ConflictPathCandidate(path, i);
    // The path itself is passed over even when nothing on disk has that name, so the result always
    // differs from the input.
    if (*out != path && !OsExistsString(tree_root + *out)) return;
  }
}

}  // namespace yt
