// Stands in for yaltord in the updater's tests: holds an instance lock with
// its process id, notes its start and its end in "events.log" beside
// itself, and ends on SIGTERM (unless told to ignore it).
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "updater/updater.h"

namespace {
int g_log = -1;

void Note(const char* text) {
  if (write(g_log, text, strlen(text)) < 0) {
  }
}

void OnTerm(int) {
  Note("term\n");
  _exit(0);
}
}  // namespace

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::string dir = self;
  dir.erase(dir.rfind('/'));
  g_log = open((dir + "/events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const bool ignore_term = argc > 1 && strcmp(argv[1], "--ignore-term") == 0;
  signal(SIGTERM, ignore_term ? SIG_IGN : OnTerm);

  const std::string lock = yt::InstanceLockFolder() + "/Yaltor-AppMutex-test.lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
  char buf[32];
  const int len = snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, static_cast<size_t>(len), 0) != len) return 1;
  char line[64];
  snprintf(line, sizeof(line), "start %d\n", argc - 1);
  Note(line);
  for (;;) pause();
}
