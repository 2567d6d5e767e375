#include "kernel/status/unwritable_trees.h"

#include <atomic>
#include <map>
#include <mutex>

#include "kernel/runtime/os_time.h"
#include "kernel/status/event_notifier.h"

namespace yt {

namespace {

std::mutex g_mutex;
// Tree id -> when its folder last refused a write; bounded by the trees of
// this device.
std::map<int32_t, int64_t>* g_failed = new std::map<int32_t, int64_t>();
std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t NowMs() {
  int64_t (*clock)() = g_clock.load();
  return clock != nullptr ? clock() : OsMonotonicMs();
}

}  // namespace

bool UnwritableTrees::Note(int32_t tree_id) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_failed->find(tree_id);
    first = it == g_failed->end();
    (*g_failed)[tree_id] = NowMs();
  }
  if (first) EventNotifier::NotifySyncModify();
  return first;
}

void UnwritableTrees::Clear(int32_t tree_id) {
  bool had;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    had = g_failed->erase(tree_id) != 0;
  }
  if (had) EventNotifier::NotifySyncModify();
}

bool UnwritableTrees::Holds(int32_t tree_id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_failed->find(tree_id);
  return it != g_failed->end() && NowMs() - it->second < kHoldMs;
}

bool UnwritableTrees::Failed(int32_t tree_id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_failed->count(tree_id) != 0;
}

void UnwritableTrees::SetClockForTest(int64_t (*now_ms)()) { g_clock.store(now_ms); }

void UnwritableTrees::ForgetAllForTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_failed->clear();
}

}  // namespace yt
