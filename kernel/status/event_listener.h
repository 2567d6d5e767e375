// What the kernel tells the desktop about its own activity. The kernel calls
// these on its own threads, through its event relay only, and expects them to
// return at once; the desktop only posts a window message from them.
#ifndef YT_KERNEL_STATUS_EVENT_LISTENER_H_
#define YT_KERNEL_STATUS_EVENT_LISTENER_H_

#include <cstdint>

namespace yt {

class IEventListener {
 public:
  virtual ~IEventListener() {}
  // A sync became busy; one call per busy period.
  virtual void NotifySyncStart(int32_t /*sync_id*/) {}
  // The sync is idle again; pairs with the start above.
  virtual void NotifySyncFinish(int32_t /*sync_id*/) {}
  // The list of syncs changed.
  virtual void NotifySyncModify() {}
  // The list of backups changed.
  virtual void NotifyBackupModify() {}
  // That many files were written into local trees from other devices.
  virtual void NotifyFilesUpdated(int32_t /*count*/) {}
};

}  // namespace yt

#endif  // YT_KERNEL_STATUS_EVENT_LISTENER_H_
