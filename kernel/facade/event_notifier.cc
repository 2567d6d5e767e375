/*
 * Relays kernel events to one registered listener and drops them while none is set. Sync starts
 * and finishes are counted per sync id, so overlapping runs of a sync reach the listener as one
 * busy period.
 */
#include "kernel/facade/event_notifier.h"

namespace yt {

EventNotifier* EventNotifier::GetInstance() {
  static EventNotifier relay;
  return &relay;
}

void EventNotifier::SetListener(IEventListener* listener) { GetInstance()->listener_ = listener; }

void EventNotifier::NotifySyncStart(int32_t sync_id) {
  EventNotifier* self = GetInstance();
  if (self->listener_ == nullptr) return;
  MutexAuto lock(&self->mutex_);
  int32_t& count = self->busy_[sync_id];
  // Called with the mutex held, so the listener hears starts and finishes in the order they are
  // counted.
  if (count == 0) self->listener_->NotifySyncStart(sync_id);
  count++;
}

void EventNotifier::NotifySyncFinish(int32_t sync_id) {
  EventNotifier* self = GetInstance();
  if (self->listener_ == nullptr) return;
  MutexAuto lock(&self->mutex_);
  int32_t& count = self->busy_[sync_id];
  // With two runs open, the first finish only lowers 2 to 1; the second is passed on.
  if (count == 1) self->listener_->NotifySyncFinish(sync_id);
  // A finish without its start would make the next busy period silent.
  if (count > 0) count--;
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
