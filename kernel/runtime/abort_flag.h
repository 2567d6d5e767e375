// The process-wide exit flag. The kernel facade sets it when shutdown begins
// and clears it at start-up; long operations (receives with a time-out, file
// digests) look at it and give up early.
#ifndef YT_KERNEL_RUNTIME_ABORT_FLAG_H_
#define YT_KERNEL_RUNTIME_ABORT_FLAG_H_

namespace yt {

bool IsAborted();
void SetAborted(bool aborted);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_ABORT_FLAG_H_
