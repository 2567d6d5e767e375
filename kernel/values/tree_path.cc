/*
 * Checks tree-relative paths component by component and handles the bare root path. IsSafeTreePath
 * splits at each slash and leaves the verdict on each piece to IsSafeComponent, so one bad
 * component refuses the whole path.
 */
#include "kernel/values/tree_path.h"

#include <cstring>

namespace yt {

namespace {

constexpr char kTmpPrefix[] = ".yttm";
constexpr char kMetaName[] = ".yaltor.meta";

bool IsSafeComponent(const char* p, size_t n) {
  if (n == 0) return false;
  if (n == 1 && p[0] == '.') return false;
  if (n == 2 && p[0] == '.' && p[1] == '.') return false;
  const size_t tmp_len = sizeof(kTmpPrefix) - 1;
  // The temporary name is matched as a prefix but the meta name below only in full, so
  // ".yaltor.meta2" passes.
  if (n >= tmp_len && std::memcmp(p, kTmpPrefix, tmp_len) == 0) return false;
  const size_t meta_len = sizeof(kMetaName) - 1;
  if (n == meta_len && std::memcmp(p, kMetaName, meta_len) == 0) return false;
  return true;
}

}  // namespace

bool IsSafeTreePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  while (true) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // For "/a/" the last round starts at the end of the path and yields an empty component, which
    // is refused.
    if (!IsSafeComponent(path.data() + start, end - start)) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

bool IsRootPath(const std::string& path) { return path == "/"; }

void TrimTreeRootSlash(std::string* root) {
  if (IsRootPath(*root)) root->erase(root->size() - 1);
}

}  // namespace yt
