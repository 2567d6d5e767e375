#include "kernel/runtime/os_process.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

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

// Whether the heap is glibc's. A sanitizer puts its own allocator in its
// place; glibc's heap is then never set up, and trimming it from two
// threads at once sets it up twice over, which crashes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define YT_HEAP_IS_GLIBCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define YT_HEAP_IS_GLIBCS 0
#endif
#endif
#if !defined(YT_HEAP_IS_GLIBCS) && defined(__GLIBC__)
#define YT_HEAP_IS_GLIBCS 1
#endif

void OsReleaseFreeMemory() {
#if YT_HEAP_IS_GLIBCS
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
