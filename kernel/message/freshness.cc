#include "kernel/message/freshness.h"

#include <list>
#include <map>
#include <mutex>

#include "kernel/runtime/config.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"

namespace yt {

namespace {

// Devices whose values are remembered, the least recently used dropped
// first (it only costs that device one refusal).
constexpr size_t kMaxRemembered = 4096;

struct Remembered {
  uint64_t run = 0;
  int64_t offset = 0;     // its clock less ours
  uint64_t last = 0;      // the last counter signed for that run
  std::list<std::string>::iterator use;
};

std::mutex g_mutex;
uint64_t g_run = 0;
uint64_t g_own_last = 0;
std::map<std::string, Remembered>* g_values = new std::map<std::string, Remembered>();
std::list<std::string>* g_use = new std::list<std::string>();

uint64_t DrawRun() {
  uint64_t run = 0;
  while (run == 0) {
    if (OsRandomBytes(&run, sizeof(run)) != 0) run = static_cast<uint64_t>(OsBootMicros()) | 1;
  }
  return run;
}

}  // namespace

uint64_t OwnRunId() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_run == 0) g_run = DrawRun();
  return g_run;
}

int64_t OwnFreshClock() { return OsBootMicros(); }

void StartFreshRun() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_run = DrawRun();
  g_own_last = 0;
  g_values->clear();
  g_use->clear();
}

void NoteFreshValue(const std::string& uuid, uint64_t run, int64_t clock) {
  if (uuid.empty() || run == 0) return;
  const int64_t now = OsBootMicros();
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_values->find(uuid);
  if (it == g_values->end()) {
    if (g_values->size() >= kMaxRemembered) {
      g_values->erase(g_use->back());
      g_use->pop_back();
    }
    g_use->push_front(uuid);
    Remembered r;
    r.use = g_use->begin();
    it = g_values->emplace(uuid, r).first;
  } else {
    g_use->splice(g_use->begin(), *g_use, it->second.use);
  }
  Remembered& r = it->second;
  if (r.run != run) {
    r.run = run;
    r.last = 0;
  }
  r.offset = clock - now;
}

void NextFreshValue(const std::string& uuid, uint64_t* run, uint64_t* counter) {
  const int64_t now = OsBootMicros();
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = uuid.empty() ? g_values->end() : g_values->find(uuid);
  const bool own = !uuid.empty() && uuid == Config::GetDeviceUuid();
  if (own || it == g_values->end()) {
    // Counted on this device's own clock: its own run for itself, run 0
    // (taken by nobody, but each proof still its own) for anyone else.
    if (g_run == 0) g_run = DrawRun();
    const uint64_t at = static_cast<uint64_t>(now);
    g_own_last = at > g_own_last ? at : g_own_last + 1;
    *run = own ? g_run : 0;
    *counter = g_own_last;
    return;
  }
  Remembered& r = it->second;
  const int64_t reckoned = now + r.offset;
  const uint64_t at = reckoned > 0 ? static_cast<uint64_t>(reckoned) : 1;
  r.last = at > r.last ? at : r.last + 1;
  *run = r.run;
  *counter = r.last;
}

}  // namespace yt
