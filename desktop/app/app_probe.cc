// Test helper with two jobs:
//   app_probe lock NAME [--restart]  takes the instance lock of NAME (waiting
//       for it with --restart), prints "locked" and holds it until its input
//       closes; exits 3 when the lock is held elsewhere.
//   app_probe crash FOLDER  installs the crash handler and then takes
//       a segmentation fault signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "desktop/app/crash_report.h"
#include "desktop/app/settings.h"

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "crash") == 0) {
    if (!InstallCrashHandler(argv[2])) return 2;
    raise(SIGSEGV);
    return 0;
  }
  if (argc < 3 || strcmp(argv[1], "lock") != 0) return 2;
  const bool wait = argc > 3 && strcmp(argv[3], "--restart") == 0;
  const bool ok = wait ? WaitInstanceMutex(argv[2]) : CreateInstanceMutex(argv[2]);
  if (!ok) return 3;
  printf("locked\n");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
