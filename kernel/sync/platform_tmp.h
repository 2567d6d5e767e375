// Stand-ins for two runtime calls until the file layer provides them.
#ifndef YT_KERNEL_SYNC_PLATFORM_TMP_H_
#define YT_KERNEL_SYNC_PLATFORM_TMP_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace yt {
namespace sync_tmp {

inline int32_t GetPlatform() { return 2; }
inline bool OsExistsString(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace sync_tmp
}  // namespace yt

#endif  // YT_KERNEL_SYNC_PLATFORM_TMP_H_
