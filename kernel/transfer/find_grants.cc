/*
 * Keeps short-lived grants in one process-wide queue guarded by one mutex. New grants go to the
 * back with the current time, so the queue stays in time order and both expiry and the size cap
 * only remove from the front. Lookups drop what has expired, then scan from the oldest on; a check
 * leaves the match in place, while a take erases it.
 */
#include "kernel/transfer/find_grants.h"

#include <arpa/inet.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace yt {

namespace {

// Enough for every download a user could start in a minute; a flood of find
// rounds only pushes out the oldest grants.
constexpr size_t kMaxGrants = 4096;

struct Grant {
  int64_t at_ms;
  uint32_t ip;
  std::string tree_uuid;
  std::string path;
  FindGrantKind kind;
};

std::mutex g_mutex;
// Never deleted, so no static destructor frees it while a thread may still use it at exit.
std::deque<Grant>* g_grants = new std::deque<Grant>();

// The steady clock: changing the system time neither lengthens nor shortens a grant.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Call with the lock held. A grant exactly 60000 ms old is still live; at 60001 it goes.
void DropExpired(int64_t now) {
  while (!g_grants->empty() && now - g_grants->front().at_ms > kFindGrantMs) {
    g_grants->pop_front();
  }
}

}  // namespace

void RecordFindGrant(uint32_t ip, const std::string& tree_uuid, const std::string& path,
                     FindGrantKind kind) {
  // 0 is also ParseIpv4's failure value, so a grant for it would match callers whose address could
  // not be parsed.
  if (ip == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  int64_t now = NowMs();
  DropExpired(now);
  if (g_grants->size() >= kMaxGrants) g_grants->pop_front();
  // Repeated rounds add separate grants, each good for one take.
  g_grants->push_back(Grant{now, ip, tree_uuid, path, kind});
}

namespace {

// The first live grant that matches, or end. Called under the lock.
std::deque<Grant>::iterator FindGrant(uint32_t ip, const std::string& tree_uuid,
                                      const std::string* path, FindGrantKind kind) {
  DropExpired(NowMs());
  for (auto it = g_grants->begin(); it != g_grants->end(); ++it) {
    if (it->ip == ip && it->kind == kind && it->tree_uuid == tree_uuid &&
        (path == nullptr || it->path == *path)) {
      return it;
    }
  }
  return g_grants->end();
}

}  // namespace

bool HasFindGrant(uint32_t ip, const std::string& tree_uuid, const std::string* path,
                  FindGrantKind kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return FindGrant(ip, tree_uuid, path, kind) != g_grants->end();
}

bool TakeFindGrant(uint32_t ip, const std::string& tree_uuid, const std::string& path,
                   FindGrantKind kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Search and erase share one lock, so two requests cannot take the same grant.
  auto it = FindGrant(ip, tree_uuid, &path, kind);
  if (it == g_grants->end()) return false;
  g_grants->erase(it);
  return true;
}

void ClearFindGrants() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_grants->clear();
}

uint32_t ParseIpv4(const std::string& text) {
  std::string host = text;
  size_t scheme = host.find("://");
  if (scheme != std::string::npos) host = host.substr(scheme + 3);
  size_t colon = host.find(':');
  if (colon != std::string::npos) host = host.substr(0, colon);
  struct in_addr a;
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

}  // namespace yt
