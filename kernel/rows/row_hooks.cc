/*
 * Keeps the installed row hooks in one process-wide atomic pointer.
 */
#include "kernel/rows/row_hooks.h"

#include <atomic>

namespace yt {

namespace {
IRowHooks g_default_hooks;
std::atomic<IRowHooks*> g_hooks{nullptr};
}  // namespace

void SetRowHooks(IRowHooks* hooks) { g_hooks.store(hooks); }

IRowHooks* GetRowHooks() {
  // Loaded once, so a concurrent reset cannot make this return null.
  IRowHooks* h = g_hooks.load();
  return h != nullptr ? h : &g_default_hooks;
}

}  // namespace yt
