// The one relay between kernel activity and the desktop's listener. It drops
// every event while no listener is set and folds overlapping activity on a
// sync, so the listener sees one start and one finish per busy period
// however many workers and transfers work on that sync at once. When the
// last busy period of all syncs ends, the heap's free memory is handed back
// to the system.
#ifndef YT_KERNEL_STATUS_EVENT_NOTIFIER_H_
#define YT_KERNEL_STATUS_EVENT_NOTIFIER_H_

#include <cstdint>
#include <map>

#include "kernel/status/event_listener.h"
#include "kernel/runtime/os_lock.h"

namespace yt {

class EventNotifier {
 public:
  static EventNotifier* GetInstance();

  // Set by the kernel's start-up before any service runs, cleared after
  // every service has stopped. Not owned.
  static void SetListener(IEventListener* listener);

  // Every start is paired with exactly one finish of the same sync. The
  // listener's start and finish run under the relay's lock, so it must not
  // call back into the relay.
  static void NotifySyncStart(int32_t sync_id);
  static void NotifySyncFinish(int32_t sync_id);
  static void NotifySyncModify();
  static void NotifyBackupModify();
  static void NotifyFilesUpdated(int32_t count);

 private:
  IEventListener* listener_ = nullptr;
  OsMutex mutex_;
  std::map<int32_t, int32_t> busy_;
  // Starts not yet finished, of every sync, with or without a listener.
  int64_t working_ = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_STATUS_EVENT_NOTIFIER_H_
