#include "kernel/status/refused_paths.h"

#include <map>
#include <mutex>
#include <set>

namespace yt {

namespace {

struct TreePaths {
  std::set<std::string> paths;
  bool overflowed = false;
};

std::mutex g_mutex;
std::map<int32_t, TreePaths>& Trees() {
  static auto* trees = new std::map<int32_t, TreePaths>();
  return *trees;
}

bool AtOrBelow(const std::string& path, const std::string& folder) {
  if (folder == "/" || folder.empty()) return true;
  return path == folder || (path.size() > folder.size() &&
                            path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

}  // namespace

void RefusedPaths::Note(int32_t tree_id, const std::string& path) {
  std::lock_guard<std::mutex> hold(g_mutex);
  TreePaths& t = Trees()[tree_id];
  if (t.overflowed || t.paths.count(path) != 0) return;
  if (t.paths.size() >= kMaxPerTree) {
    t.paths.clear();
    t.overflowed = true;
    return;
  }
  t.paths.insert(path);
}

bool RefusedPaths::TakeTouched(int32_t tree_id, const std::string& path) {
  std::lock_guard<std::mutex> hold(g_mutex);
  auto it = Trees().find(tree_id);
  if (it == Trees().end()) return false;
  TreePaths& t = it->second;
  bool touched = t.overflowed;
  // The noted paths at or below path sort from path on.
  for (auto p = t.paths.lower_bound(path == "/" ? std::string() : path); p != t.paths.end();) {
    if (!AtOrBelow(*p, path)) {
      if (path != "/" && p->compare(0, path.size(), path) != 0) break;
      ++p;
      continue;
    }
    touched = true;
    p = t.paths.erase(p);
  }
  if (touched) t.overflowed = false;
  if (t.paths.empty() && !t.overflowed) Trees().erase(it);
  return touched;
}

void RefusedPaths::ForgetAllForTest() {
  std::lock_guard<std::mutex> hold(g_mutex);
  Trees().clear();
}

}  // namespace yt
