/*
 * Keeps a deadline for each refused device, set or cleared by one call and checked by the other,
 * both under one mutex.
 */
#include "kernel/runtime/test_faults.h"

#include <map>
#include <mutex>

#include "kernel/runtime/os_time.h"

namespace yt {

namespace {

std::mutex g_mutex;
// Device uuid -> the monotonic time its finds are refused until.
std::map<std::string, int64_t>* g_refused = nullptr;

}  // namespace

bool RefuseFindsFrom(const std::string& device_uuid, int64_t seconds) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_refused == nullptr) g_refused = new std::map<std::string, int64_t>;
  const int64_t now = OsMonotonicMs();
  // Expired entries go first, so they take no place in the limit checked below.
  for (auto it = g_refused->begin(); it != g_refused->end();) {
    it = it->second <= now ? g_refused->erase(it) : std::next(it);
  }
  if (seconds <= 0) {
    g_refused->erase(device_uuid);
    return true;
  }
  // A device already listed gets its new deadline even when the table is full.
  if (g_refused->count(device_uuid) == 0 && g_refused->size() >= kMaxRefusedFinders) return false;
  (*g_refused)[device_uuid] = now + seconds * 1000;
  return true;
}

bool FindsRefusedFrom(const std::string& device_uuid) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_refused == nullptr) return false;
  auto it = g_refused->find(device_uuid);
  // An expired entry stays until the next RefuseFindsFrom, so the time decides, not its presence.
  return it != g_refused->end() && it->second > OsMonotonicMs();
}

}  // namespace yt
