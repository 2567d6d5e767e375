#include "kernel/status/full_trees.h"

#include <mutex>
#include <set>
#include <utility>

namespace yt {

namespace {

std::mutex g_mutex;
std::set<int32_t>* g_full = new std::set<int32_t>();
std::function<void()>* g_changed = new std::function<void()>();

// Outside the lock: the hook reads the marks.
void Changed() {
  std::function<void()> changed;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    changed = *g_changed;
  }
  if (changed) changed();
}

}  // namespace

bool FullTrees::Note(int32_t tree_id) {
  bool first;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    first = g_full->insert(tree_id).second;
  }
  if (first) Changed();
  return first;
}

void FullTrees::Clear(int32_t tree_id) {
  bool had;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    had = g_full->erase(tree_id) != 0;
  }
  if (had) Changed();
}

bool FullTrees::Holds(int32_t tree_id) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_full->count(tree_id) > 0;
}

std::vector<int32_t> FullTrees::All() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return std::vector<int32_t>(g_full->begin(), g_full->end());
}

void FullTrees::SetChangeHook(std::function<void()> changed) {
  std::lock_guard<std::mutex> hold(g_mutex);
  *g_changed = std::move(changed);
}

}  // namespace yt
