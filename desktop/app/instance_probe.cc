// Test helper: takes the instance lock of the given name ("--restart" waits
// for it), prints "locked" and holds it until its input closes. Exits 3 when
// the lock is held elsewhere.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "desktop/app/settings.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool wait = argc > 2 && strcmp(argv[2], "--restart") == 0;
  const bool ok = wait ? WaitInstanceMutex(argv[1]) : CreateInstanceMutex(argv[1]);
  if (!ok) return 3;
  printf("locked\n");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
