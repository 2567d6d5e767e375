#include "kernel/sync/root_modes.h"

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"

namespace yt {

namespace {

// One key for a root however its path ends.
std::string Key(const std::string& root) {
  std::string key = root;
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

RootModes* RootModes::Get() {
  static RootModes* modes = new RootModes();
  return modes;
}

void RootModes::NoteNotKept(const std::string& root) {
  std::lock_guard<std::mutex> lock(mu_);
  PutLocked(Key(root), false);
}

bool RootModes::Kept(const std::string& path) {
  const std::string root = Key(path);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(root);
    if (it != kept_.end()) return it->second;
  }
  const int kept = OsModesKeptBeneath(root.empty() ? "/" : root);
  if (kept < 0) return true;
  if (kept == 0) YT_LOGI("The file system of (%s) keeps no modes", root.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  PutLocked(root, kept == 1);
  return kept == 1;
}

void RootModes::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.clear();
}

void RootModes::PutLocked(const std::string& root, bool kept) {
  if (kept_.size() >= kMaxRoots && kept_.find(root) == kept_.end()) kept_.clear();
  kept_[root] = kept;
}

}  // namespace yt
