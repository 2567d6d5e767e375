#include "kernel/status/event_notifier.h"

#include "kernel/runtime/os_process.h"

namespace yt {

EventNotifier* EventNotifier::GetInstance() {
  static EventNotifier relay;
  return &relay;
}

void EventNotifier::SetListener(IEventListener* listener) { GetInstance()->listener_ = listener; }

void EventNotifier::NotifySyncStart(int32_t sync_id) {
  EventNotifier* self = GetInstance();
  MutexAuto lock(&self->mutex_);
  self->working_++;
  if (self->listener_ == nullptr) return;
  int32_t& count = self->busy_[sync_id];
  if (count == 0) self->listener_->NotifySyncStart(sync_id);
  count++;
}

void EventNotifier::NotifySyncFinish(int32_t sync_id) {
  EventNotifier* self = GetInstance();
  bool all_done = false;
  {
    MutexAuto lock(&self->mutex_);
    if (self->working_ > 0) all_done = --self->working_ == 0;
    if (self->listener_ != nullptr) {
      int32_t& count = self->busy_[sync_id];
      if (count == 1) self->listener_->NotifySyncFinish(sync_id);
      // A finish without its start would make the next busy period silent.
      if (count > 0) count--;
    }
  }
  // Scans, finds and transfers of many files leave their buffers on the
  // heap's free lists, in the arenas of whichever threads did the work: once
  // nothing works any more they go back to the system.
  if (all_done) OsReleaseFreeMemory();
}

void EventNotifier::NotifySyncModify() {
  IEventListener* l = GetInstance()->listener_;
  if (l != nullptr) l->NotifySyncModify();
}

void EventNotifier::NotifyBackupModify() {
  IEventListener* l = GetInstance()->listener_;
  if (l != nullptr) l->NotifyBackupModify();
}

void EventNotifier::NotifyFilesUpdated(int32_t count) {
  IEventListener* l = GetInstance()->listener_;
  if (l != nullptr) l->NotifyFilesUpdated(count);
}

}  // namespace yt
