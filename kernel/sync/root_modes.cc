/*
 * Remembers for each root path whether its file system keeps modes, and reuses an answer only
 * while the folder there has the identity it was given for.
 */
#include "kernel/sync/root_modes.h"

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"

namespace yt {

namespace {

// One key for a root however its path ends.
std::string Key(const std::string& root) {
  std::string key = root;
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key.empty() ? "/" : key;
}

}  // namespace

RootModes* RootModes::Get() {
  static RootModes* modes = new RootModes();
  return modes;
}

bool RootModes::Kept(const std::string& path) {
  const std::string root = Key(path);
  RootIdentity id;
  if (StatTreeRoot(root, &id) != 0) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = answers_.find(root);
    if (it != answers_.end() && it->second.id == id) return it->second.kept;
  }
  // The disk is asked with mu_ released, so two callers may ask about one root at once; the later
  // store stands.
  const int kept = OsModesKeptBeneath(root);
  if (kept < 0) return true;
  if (kept == 0) YT_LOGI("The file system of (%s) keeps no modes", root.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  // Replacing a known root's answer adds no entry, so nothing is dropped for it.
  if (answers_.size() >= kMaxRoots && answers_.find(root) == answers_.end()) answers_.clear();
  answers_[root] = Answer{id, kept == 1};
  return kept == 1;
}

void RootModes::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.clear();
}

}  // namespace yt
