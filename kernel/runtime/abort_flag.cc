#include "kernel/runtime/abort_flag.h"

#include <atomic>

namespace yt {

namespace {
std::atomic<bool> g_aborted{false};
}  // namespace

bool IsAborted() { return g_aborted.load(std::memory_order_relaxed); }

void SetAborted(bool aborted) { g_aborted.store(aborted, std::memory_order_relaxed); }

}  // namespace yt
