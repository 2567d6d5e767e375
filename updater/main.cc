// YaltorUpdate: started by yaltord from the installation folder with two
// arguments, the downloaded package and its version.
#include <limits.h>
#include <unistd.h>

#include <string>

#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  yt::OsIgnoreSigpipe();
  if (argc != 3) return 1;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  yt::Updater updater(yt::OsDirName(self));
  return updater.Run(argv[1], argv[2]);
}
