/*
 * Vets the runtime directory named by the environment afresh on each call.
 */
#include "updater/instance_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace yt {

std::string PrivateRuntimeFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    struct stat st;
    // stat follows links, so a link's target is judged; mode 0700 passes, 0750 fails.
    if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 0077) == 0) {
      return runtime;
    }
  }
  return std::string();
}

}  // namespace yt
