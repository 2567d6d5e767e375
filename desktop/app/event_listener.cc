/*
 * Turns kernel notifications into posted window messages, which lets a kernel thread report
 * without running window code itself. One mutex covers the three window pointers and the queue of
 * early starts, and it stays held while posting. A poster must therefore not call back into the
 * listener, because std::mutex is not recursive and the thread would block on itself.
 */
#include "desktop/app/event_listener.h"

#include "desktop/skin/mfc/afxwin.h"

CEventListener::CEventListener()
    : CEventListener([](CWnd* target, UINT msg, WPARAM wp, LPARAM lp) {
        target->PostMessage(msg, wp, lp);
      }) {}

CEventListener::CEventListener(Poster poster) : poster_(std::move(poster)) {}

void CEventListener::Post(CWnd* target, UINT msg, WPARAM wp, LPARAM lp) {
  // A null target is an ordinary case, before attaching and after detaching, and drops the event.
  // An empty std::function would throw when called, hence the second check.
  if (target && poster_) poster_(target, msg, wp, lp);
}

void CEventListener::NotifySyncStart(int32_t sync_id) {
  std::lock_guard<std::mutex> guard(lock_);
  // Both pages are needed; with just one set, the start is queued so that neither page gets it
  // alone.
  if (sync_page_ && backup_page_) {
    Post(sync_page_, WM_YT_KERNEL_EVENT, kEventSyncBusy, sync_id);
    Post(backup_page_, WM_YT_KERNEL_EVENT, kEventSyncBusy, sync_id);
  } else {
    pending_starts_.push_back(sync_id);
  }
}

void CEventListener::NotifySyncFinish(int32_t sync_id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (sync_page_ && backup_page_) {
    Post(sync_page_, WM_YT_KERNEL_EVENT, kEventSyncIdle, sync_id);
    Post(backup_page_, WM_YT_KERNEL_EVENT, kEventSyncIdle, sync_id);
  }
}

void CEventListener::NotifySyncModify() {
  std::lock_guard<std::mutex> guard(lock_);
  Post(sync_page_, WM_YT_KERNEL_EVENT, kEventListChanged, 0);
}

void CEventListener::NotifyBackupModify() {
  std::lock_guard<std::mutex> guard(lock_);
  Post(backup_page_, WM_YT_KERNEL_EVENT, kEventListChanged, 0);
}

void CEventListener::NotifyFilesUpdated(int32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  Post(main_window_, WM_YT_KERNEL_EVENT, kEventFilesUpdated, count);
}

void CEventListener::SetMainWindow(CWnd* wnd) {
  std::lock_guard<std::mutex> guard(lock_);
  main_window_ = wnd;
}

void CEventListener::AttachPages(CWnd* sync_page, CWnd* backup_page) {
  std::lock_guard<std::mutex> guard(lock_);
  sync_page_ = sync_page;
  backup_page_ = backup_page;
  // The lock is held from setting the pages to clearing the queue, so a concurrent start is either
  // already queued here or posted directly afterwards, never both.
  for (auto it = pending_starts_.rbegin(); it != pending_starts_.rend(); ++it) {
    Post(sync_page_, WM_YT_KERNEL_EVENT, kEventSyncBusy, *it);
    Post(backup_page_, WM_YT_KERNEL_EVENT, kEventSyncBusy, *it);
  }
  pending_starts_.clear();
}

void CEventListener::DetachWindows() {
  std::lock_guard<std::mutex> guard(lock_);
  main_window_ = nullptr;
  sync_page_ = nullptr;
  backup_page_ = nullptr;
}
