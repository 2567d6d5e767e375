/*
 * Reads the Linux clocks and the kernel's thread id. One process-wide offset in whole seconds,
 * held in an atomic, is added afresh on each read by the seconds, milliseconds and time-of-day
 * calls, so a new offset shows from the next call and the system clock itself stays as it is. The
 * boot and monotonic readers ignore it.
 */
#include "kernel/runtime/os_time.h"

#include <atomic>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace yt {

uint32_t OsGetThreadId() {
  // The system call runs once per thread; later calls return the cached value.
  static thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

namespace {

// Seconds added to the calendar clock (a host that plays a computer whose
// clock is set apart from the others').
std::atomic<int64_t> g_wall_offset_s{0};

}  // namespace

void OsSetWallClockOffset(int64_t seconds) { g_wall_offset_s.store(seconds); }

int64_t OsTimeInS() { return static_cast<int64_t>(time(nullptr)) + g_wall_offset_s.load(); }

int64_t OsTimeInMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) + g_wall_offset_s.load()) * 1000 +
         ts.tv_nsec / 1000000;
}

int64_t OsBootMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t OsMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool OsGetLogTime(char* buf, size_t count) {
  if (buf == nullptr) return true;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt;
  localtime_r(&ts.tv_sec, &lt);
  OsFormatLogTime(lt, buf, count);
  return true;
}

void OsFormatLogTime(const struct tm& lt, char* buf, size_t count) {
  if (buf == nullptr) return;
  // buf needs count + 1 bytes, since snprintf's size includes the terminating zero.
  snprintf(buf, count + 1, "%4d%02d%02d+%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

int OsGetTimeOfDay(struct timeval* tv, void* /*zone*/) {
  // A null tv is skipped and still yields 0.
  if (tv != nullptr) {
    gettimeofday(tv, nullptr);
    tv->tv_sec += static_cast<time_t>(g_wall_offset_s.load());
  }
  return 0;
}

}  // namespace yt
