/*
 * Holds one process-wide hook pointer, read on each lookup, and forwards watch requests straight
 * to the monitor singleton.
 */
#include "kernel/facade/domain/tree_modules.h"

#include <atomic>

#include "kernel/monitor/monitor.h"

namespace yt {

namespace {
ITreeModuleHooks g_default_hooks;
std::atomic<ITreeModuleHooks*> g_hooks{nullptr};
}  // namespace

void SetTreeModuleHooks(ITreeModuleHooks* hooks) { g_hooks.store(hooks); }

ITreeModuleHooks* GetTreeModuleHooks() {
  // Loaded once into a local, so a concurrent reset to null between test and return cannot make
  // this return null.
  ITreeModuleHooks* h = g_hooks.load();
  return h != nullptr ? h : &g_default_hooks;
}

err_t WatchTreeRoot(const std::string& root) { return Monitor::GetInstance()->AddWatchDir(root); }

err_t UnwatchTreeRoot(const std::string& root) {
  return Monitor::GetInstance()->DelWatchDir(root);
}

}  // namespace yt
