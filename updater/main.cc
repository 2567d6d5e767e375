// YaltorUpdate: started by yaltord from the installation folder with the
// command line "<new executable> <version>".
#include <limits.h>
#include <unistd.h>

#include <string>

#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  yt::OsIgnoreSigpipe();
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  yt::Updater updater(yt::OsDirName(self));
  return updater.Run(line) == 0 ? 0 : 1;
}
