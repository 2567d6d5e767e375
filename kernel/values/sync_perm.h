// Sync.permission: this device's right on a sync, and on the creator the
// right of each device the sync is shared with.
#ifndef YT_KERNEL_VALUES_SYNC_PERM_H_
#define YT_KERNEL_VALUES_SYNC_PERM_H_

#include <cstdint>

namespace yt {

enum SyncRowPerm : int32_t {
  SYNC_PERM_RDONLY = 1,  // may only receive
  SYNC_PERM_WRONLY = 2,  // may only send
  SYNC_PERM_RDWR = 3,
  SYNC_PERM_CREATOR_DELETE = 4,
  SYNC_PERM_OWNER_LEFT = 5,  // the owning device left the account
  SYNC_PERM_DISCONNECT = 6,
};

}  // namespace yt

#endif  // YT_KERNEL_VALUES_SYNC_PERM_H_
