#include "kernel/status/case_twins.h"

#include <map>
#include <mutex>
#include <set>

namespace yt {

namespace {

std::mutex g_mutex;
// Bounded: at most kMaxPerRoot paths for each root, and at most this many
// roots (a device holds a few trees).
constexpr size_t kMaxRoots = 1024;
std::map<std::string, std::set<std::string>> g_waiting;

}  // namespace

void CaseTwins::Note(const std::string& root, const std::string& path) {
  std::lock_guard<std::mutex> hold(g_mutex);
  auto it = g_waiting.find(root);
  if (it == g_waiting.end()) {
    if (g_waiting.size() >= kMaxRoots) return;
    it = g_waiting.emplace(root, std::set<std::string>()).first;
  }
  if (it->second.size() < kMaxPerRoot) it->second.insert(path);
}

void CaseTwins::Clear(const std::string& root) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_waiting.erase(root);
}

int32_t CaseTwins::Count(const std::string& root) {
  std::lock_guard<std::mutex> hold(g_mutex);
  auto it = g_waiting.find(root);
  return it == g_waiting.end() ? 0 : static_cast<int32_t>(it->second.size());
}

}  // namespace yt
