#include "kernel/runtime/os_process.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>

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

void OsReleaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace yt
