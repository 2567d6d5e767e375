#include "kernel/status/full_trees.h"

#include <mutex>
#include <set>

namespace yt {

namespace {

std::mutex g_mutex;
std::set<int32_t>* g_full = new std::set<int32_t>();

}  // namespace

bool FullTrees::Note(int32_t tree_id) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_full->insert(tree_id).second;
}

void FullTrees::Clear(int32_t tree_id) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_full->erase(tree_id);
}

bool FullTrees::Holds(int32_t tree_id) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_full->count(tree_id) > 0;
}

std::vector<int32_t> FullTrees::All() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return std::vector<int32_t>(g_full->begin(), g_full->end());
}

}  // namespace yt
