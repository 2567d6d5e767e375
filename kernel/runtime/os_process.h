// Process-wide settings every program of the system makes first thing.
#ifndef YT_KERNEL_RUNTIME_OS_PROCESS_H_
#define YT_KERNEL_RUNTIME_OS_PROCESS_H_

#include <cstdint>

namespace yt {

// Ignores SIGPIPE for the whole process, so writing to a socket or pipe whose
// other end is gone fails with EPIPE instead of killing the process. Call it
// at the start of main, before any thread exists. 0, or -1 (logged).
int OsIgnoreSigpipe();

// Raises the soft limit on open descriptors to the hard limit. The soft
// limit afterwards (-1 when unlimited or unreadable).
int64_t OsRaiseDescriptorLimit();
// The soft limit on open descriptors; -1 when unlimited or unreadable.
int64_t OsGetDescriptorLimit();
// Bytes of this process resident in memory; -1 when unreadable.
int64_t OsGetResidentBytes();
// Hands the heap's free pages back to the system, after a burst of work (a
// scan of many files) that the allocator would otherwise keep for ever.
void OsReleaseFreeMemory();
// Caps the heap arenas the allocator makes for the process's threads at
// count. By default a busy thread gets an arena of its own, and memory freed
// there serves only what that arena hands out next: records made on one
// thread and dropped after work moved to others stay resident apart.
void OsLimitHeapArenas(int count);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_OS_PROCESS_H_
