/*
 * Decides by platform whether a differing time or attribute counts as a change, and finds an
 * unused name for a conflict copy.
 */
#include "kernel/sync/sync_util.h"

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

bool IsAttrChanged(int32_t a, int32_t b) {
  if (GetPlatform() == PLATFORM_ANDROID) return false;
  return a != b;
}

void GenConflictPath(std::string* out, const std::string& tree_root, const std::string& path) {
  // Looking for the last slash or dot together keeps a dot in a folder name from starting an
  // extension: /a.b/c has none. /a/x.txt gives /a/x.conflict.txt, then /a/x.conflict.1.txt if the
  // first exists under tree_root.
  size_t cut = path.find_last_of("/.");
  bool has_ext = cut != std::string::npos && path[cut] == '.';
  std::string prefix = has_ext ? path.substr(0, cut) : path;
  std::string ext = has_ext ? path.substr(cut + 1) : std::string();
  for (int i = 0;; ++i) {
    // "%s.conflict", "%s.conflict.%d", "%s.conflict.%s", "%s.conflict.%d.%s"
    *out = prefix;
    out->append(".conflict");
    if (i > 0) {
      out->push_back('.');
      out->append(std::to_string(i));
    }
    if (has_ext) {
      out->push_back('.');
      out->append(ext);
    }
    if (!OsExistsString(tree_root + *out)) return;
  }
}

}  // namespace yt
