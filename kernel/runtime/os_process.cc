#include "kernel/runtime/os_process.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "kernel/runtime/log.h"

namespace yt {

int OsIgnoreSigpipe() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
    YT_LOGE("cannot ignore SIGPIPE: %s", strerror(errno));
    return -1;
  }
  return 0;
}

int64_t OsGetDescriptorLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(rl.rlim_cur);
}

int64_t OsRaiseDescriptorLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      YT_LOGW("cannot raise the descriptor limit: %s", strerror(errno));
    }
  }
  return OsGetDescriptorLimit();
}

int64_t OsGetResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "re");
  if (f == nullptr) return -1;
  long long size = 0;
  long long resident = 0;
  const int n = fscanf(f, "%lld %lld", &size, &resident);
  fclose(f);
  if (n != 2) return -1;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

void OsReleaseFreeMemory() {
#ifdef __GLIBC__
  // One call at a time. Where another allocator stands in for glibc's (a
  // sanitizer's, or one the user preloads), glibc's own heap is set up only
  // by the first call, and a second one made meanwhile would walk its lists
  // before they exist.
  static std::mutex* one_at_a_time = new std::mutex;  // used until the process ends
  std::lock_guard<std::mutex> hold(*one_at_a_time);
  malloc_trim(0);
#endif
}

void OsLimitHeapArenas(int count) {
#ifdef __GLIBC__
  // An allocator put in glibc's place (a sanitizer's) refuses the setting,
  // and needs none.
  if (mallopt(M_ARENA_MAX, count) != 1) YT_LOGI("the heap arenas stay as the allocator has them");
#endif
}

}  // namespace yt
