/*
 * Writes a small text report from inside a crashing process and later finds the newest one.
 * InstallCrashHandler has to run first: it stores the folder and the UTC offset in globals,
 * because a signal handler gets no arguments of ours and localtime_r is not async-signal-safe. The
 * handler then builds path and text in stack buffers with the Put helpers, each returning the new
 * end. CrashReportName uses the same FormatName, and NewestCrashReport relies on such names
 * sorting by time.
 */
#include "desktop/app/crash_report.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "desktop/app/settings.h"

namespace {

char g_folder[1024];
long g_utc_offset = 0;  // seconds east of UTC, taken at install time

// Signal-safe decimal with zero padding.
char* PutNumber(char* p, unsigned long long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 20);
  while (n < width) tmp[n++] = '0';
  while (n) *p++ = tmp[--n];
  return p;
}

char* PutText(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

char* PutHex(char* p, unsigned long long v) {
  p = PutText(p, "0x");
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) *p++ = tmp[--n];
  return p;
}

// Civil date from days since 1970 (proleptic Gregorian).
void CivilFromDays(long long z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yoe + era * 400) + (*m <= 2);
}

// Writes no more than 68 bytes with the terminator for a four-digit year, which the callers'
// buffers must hold.
size_t FormatName(char* out, long long t, long pid, long tid) {
  long long days = t / 86400;
  long long secs = t % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 and
  // second 86399, 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char* p = out;
  p = PutText(p, "v1.0-");
  p = PutNumber(p, static_cast<unsigned long long>(y), 4);
  p = PutNumber(p, m, 2);
  p = PutNumber(p, d, 2);
  *p++ = '-';
  p = PutNumber(p, static_cast<unsigned long long>(secs / 3600), 2);
  p = PutNumber(p, static_cast<unsigned long long>(secs % 3600 / 60), 2);
  p = PutNumber(p, static_cast<unsigned long long>(secs % 60), 2);
  *p++ = '-';
  p = PutNumber(p, static_cast<unsigned long long>(pid), 1);
  *p++ = '-';
  p = PutNumber(p, static_cast<unsigned long long>(tid), 1);
  p = PutText(p, ".dmp");
  *p = 0;
  return static_cast<size_t>(p - out);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  char path[1200];
  char* p = PutText(path, g_folder);
  *p++ = '/';
  FormatName(p, static_cast<long long>(time(nullptr)) + g_utc_offset, getpid(),
             static_cast<long>(syscall(SYS_gettid)));
  // O_EXCL and O_NOFOLLOW make open fail rather than reuse an existing file or follow a link; the
  // signal is raised again either way.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    char head[160];
    char* h = PutText(head, "signal ");
    h = PutNumber(h, static_cast<unsigned long long>(sig), 1);
    h = PutText(h, " at address ");
    h = PutHex(h, reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    h = PutText(h, "\nbacktrace:\n");
    if (write(fd, head, static_cast<size_t>(h - head)) < 0) {
      // Nothing more can be done inside a crashing process.
    }
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    close(fd);
  }
  // The handler was reset: the signal now ends the process.
  raise(sig);
}

}  // namespace

std::string CrashReportName(long long local_seconds, long pid, long tid) {
  char buf[128];
  FormatName(buf, local_seconds, pid, tid);
  return buf;
}

bool InstallCrashHandler(const std::string& folder) {
  // No core files: they would hold the pass phrase and account key.
  struct rlimit none = {0, 0};
  // Both calls come before the folder check, so they are made even when the function returns
  // false.
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (folder.size() >= sizeof(g_folder) || !MakeFolders(folder)) return false;
  memcpy(g_folder, folder.c_str(), folder.size() + 1);
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  g_utc_offset = local.tm_gmtoff;
  // backtrace() loads its unwinder on first use; do that now, not in the
  // handler.
  void* warm[1];
  backtrace(warm, 1);

  // A stack overflow leaves no room for a handler on the normal stack. The buffer is static
  // because it must outlive this function; sigaltstack applies to the calling thread.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
  return true;
}

std::string NewestCrashReport(const std::string& folder, const std::string& last_offered) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::string();
  std::string best;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // Nine characters are the prefix plus the suffix, so the two comparisons cannot overlap.
    if (name.size() < 9 || name.compare(0, 5, "v1.0-") != 0 ||
        name.compare(name.size() - 4, 4, ".dmp") != 0) {
      continue;
    }
    // Date and time have fixed widths, so text order is time order down to the second. An empty
    // last_offered lets every report through.
    if (name > last_offered && name > best) best = name;
  }
  closedir(dir);
  return best;
}
