// Stand-ins for a runtime call until the wire helpers provide it.
#ifndef YT_KERNEL_SYNC_PLATFORM_TMP_H_
#define YT_KERNEL_SYNC_PLATFORM_TMP_H_

#include <cstdint>

namespace yt {
namespace sync_tmp {

inline int32_t GetPlatform() { return 2; }

}  // namespace sync_tmp
}  // namespace yt

#endif  // YT_KERNEL_SYNC_PLATFORM_TMP_H_
