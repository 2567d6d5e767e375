#include "kernel/status/unwritable_trees.h"

#include <atomic>
#include <map>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "kernel/runtime/os_time.h"
#include "kernel/runtime/os_timer.h"
#include "kernel/status/event_notifier.h"

namespace yt {

namespace {

std::mutex g_mutex;
// Tree id -> when its folder last refused a write; bounded by the trees of
// this device.
std::map<int32_t, int64_t>* g_failed = new std::map<int32_t, int64_t>();
std::atomic<int64_t (*)()> g_clock{nullptr};
// The look hooks, and the trees whose folder a look found not writable;
// under g_mutex.
std::function<bool(int32_t)>* g_writable = new std::function<bool(int32_t)>();
std::function<void(int32_t)>* g_again = new std::function<void(int32_t)>();
std::set<int32_t>* g_seen_unwritable = new std::set<int32_t>();
// Trees let go by a look that found their folder taking writes without any
// look having seen it refuse them, and when; under g_mutex.
std::map<int32_t, int64_t>* g_let_go_unseen = new std::map<int32_t, int64_t>();
std::function<void()>* g_changed = new std::function<void()>();
// Other devices' trees that take no writes, by uuid; under g_mutex.
std::set<std::string>* g_remote = new std::set<std::string>();
std::function<void(const std::string&)>* g_remote_again =
    new std::function<void(const std::string&)>();

void Changed() {
  std::function<void()> changed;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    changed = *g_changed;
  }
  if (changed) changed();
}

class Looks : public IOnTimer {
 public:
  void OnTimer() override { UnwritableTrees::LookAtFolders(); }
};
Looks g_looks;
// Never destroyed: its thread may still run while the process exits.
OsTimer* g_look_timer = new OsTimer(UnwritableTrees::kLookMs, &g_looks);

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
  if (first) {
    EventNotifier::NotifySyncModify();
    Changed();
  }
  return first;
}

void UnwritableTrees::SetLookHooks(std::function<bool(int32_t)> writable,
                                   std::function<void(int32_t)> again) {
  const bool look = static_cast<bool>(writable);
  // Outside the lock: CleanUp waits for a running look, which takes it.
  g_look_timer->CleanUp();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    *g_writable = std::move(writable);
    *g_again = std::move(again);
    g_seen_unwritable->clear();
  }
  // A look with no failed tree takes a moment under the lock.
  if (look) g_look_timer->Initialize();
}

void UnwritableTrees::LookAtFolders() {
  std::vector<int32_t> failed;
  std::function<bool(int32_t)> writable;
  std::function<void(int32_t)> again;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& f : *g_failed) failed.push_back(f.first);
    writable = *g_writable;
    again = *g_again;
    for (auto it = g_seen_unwritable->begin(); it != g_seen_unwritable->end();) {
      it = g_failed->count(*it) == 0 ? g_seen_unwritable->erase(it) : std::next(it);
    }
    if (failed.empty() || !writable) return;
  }
  for (int32_t tree : failed) {
    const bool takes = writable(tree);
    bool back = false;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!takes) {
        g_seen_unwritable->insert(tree);
      } else {
        // A folder seen not to take writes that takes them now. One that
        // took them again before any look saw it refuse (its user mended it
        // at once) is let go too, but at most once a hold: one that failed
        // for another cause would fail again at once.
        back = g_seen_unwritable->erase(tree) != 0;
        if (!back) {
          const int64_t now = NowMs();
          auto let = g_let_go_unseen->find(tree);
          if (let == g_let_go_unseen->end() || now - let->second >= kHoldMs) {
            (*g_let_go_unseen)[tree] = now;
            back = true;
          }
        }
      }
    }
    if (back) {
      Clear(tree);
      if (again) again(tree);
    }
  }
}

void UnwritableTrees::Clear(int32_t tree_id) {
  bool had;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    had = g_failed->erase(tree_id) != 0;
  }
  if (had) {
    EventNotifier::NotifySyncModify();
    Changed();
  }
}

void UnwritableTrees::SetChangeHook(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *g_changed = std::move(changed);
}

void UnwritableTrees::NoteRemote(const std::string& tree_uuid, bool takes_no_writes) {
  bool changed;
  std::function<void(const std::string&)> again;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!takes_no_writes) {
      changed = g_remote->erase(tree_uuid) != 0;
      if (changed) again = *g_remote_again;
    } else {
      changed = g_remote->size() < kMaxRemote && g_remote->insert(tree_uuid).second;
    }
  }
  if (changed) EventNotifier::NotifySyncModify();
  if (again) again(tree_uuid);
}

void UnwritableTrees::SetRemoteAgainHook(std::function<void(const std::string&)> again) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *g_remote_again = std::move(again);
}

bool UnwritableTrees::RemoteTakesNoWrites(const std::string& tree_uuid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_remote->count(tree_uuid) != 0;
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
  g_seen_unwritable->clear();
  g_let_go_unseen->clear();
  g_remote->clear();
}

}  // namespace yt
