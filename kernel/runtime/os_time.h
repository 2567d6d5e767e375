// Clocks and the calling thread's id.
#ifndef YT_KERNEL_RUNTIME_OS_TIME_H_
#define YT_KERNEL_RUNTIME_OS_TIME_H_

#include <sys/time.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace yt {

// Kernel-wide id of the calling thread (the kernel's tid), as printed in log lines.
uint32_t OsGetThreadId();

// Seconds since 1970-01-01 00:00 UTC.
int64_t OsTimeInS();

// Milliseconds since 1970-01-01 00:00 UTC.
int64_t OsTimeInMs();

// Milliseconds of a clock that never goes backwards (for deadlines and
// intervals; unrelated to the calendar).
int64_t OsMonotonicMs();

// Microseconds of a clock that never goes backwards and goes on while the
// computer sleeps; its zero is this boot's, unrelated to any other computer.
int64_t OsBootMicros();
// Moves the calendar clock of this process by seconds (OsTimeInS,
// OsTimeInMs, OsGetTimeOfDay and log times): a test host plays a computer
// whose clock is set apart from the others'.
void OsSetWallClockOffset(int64_t seconds);
// Local time as "%4d%02d%02d+%02d:%02d:%02d" (17 characters), at most count
// characters plus the terminating zero. Always true.
bool OsGetLogTime(char* buf, size_t count);

// The formatting behind OsGetLogTime, for a given broken-down time: a year
// below 1000 is padded with blanks, every other field with zeros.
void OsFormatLogTime(const struct tm& lt, char* buf, size_t count);

// gettimeofday for the discovery code; the zone argument is ignored. 0.
int OsGetTimeOfDay(struct timeval* tv, void* zone);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_OS_TIME_H_
