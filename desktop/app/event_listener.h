// The desktop's side of the kernel's event interface: it only posts message
// 0x509 to the sync page, the backup page or the main window. Sync starts
// that arrive before the pages exist are kept and delivered once they do.
#ifndef YT_DESKTOP_APP_EVENT_LISTENER_H_
#define YT_DESKTOP_APP_EVENT_LISTENER_H_

#include <functional>
#include <mutex>
#include <vector>

#include "desktop/skin/mfc/afxtypes.h"
#include "kernel/status/event_listener.h"

class CWnd;

// Private window messages of the desktop windows.
enum : UINT {
  WM_YT_SYNC_LOCAL_DONE = 0x502,   // rebuild the sync list
  WM_YT_CHECK_REQUEST = 0x503,     // update dialog -> main window
  WM_YT_CHECK_RESULT = 0x504,      // main window -> update dialog
  WM_YT_UPDATE_REQUEST = 0x505,    // update dialog -> main window
  WM_YT_UPDATE_RESULT = 0x506,     // main window -> update dialog
  WM_YT_CHECK_DONE = 0x507,        // update worker -> main window
  WM_YT_DOWNLOAD_DONE = 0x508,     // update worker -> main window
  WM_YT_KERNEL_EVENT = 0x509,      // kernel events
  WM_YT_BALLOON_SETTING = 0x50A,   // general page -> main window
  WM_YT_LIST_CLICK = 0x50B,        // list box -> parent
};

// wParam of WM_YT_KERNEL_EVENT.
enum : WPARAM { kEventSyncBusy = 0, kEventSyncIdle = 1, kEventListChanged = 2, kEventFilesUpdated = 3 };

class CEventListener : public yt::IEventListener {
 public:
  using Poster = std::function<void(CWnd* target, UINT msg, WPARAM wp, LPARAM lp)>;

  // The default poster posts the message to the window.
  CEventListener();
  explicit CEventListener(Poster poster);

  void NotifySyncStart(int32_t sync_id) override;
  void NotifySyncFinish(int32_t sync_id) override;
  void NotifySyncModify() override;
  void NotifyBackupModify() override;
  void NotifyFilesUpdated(int32_t count) override;

  void SetMainWindow(CWnd* wnd);
  // Delivers the starts kept so far, the latest first.
  void AttachPages(CWnd* sync_page, CWnd* backup_page);
  // Forgets every window before they are destroyed; later events are
  // dropped.
  void DetachWindows();

 private:
  void Post(CWnd* target, UINT msg, WPARAM wp, LPARAM lp);

  Poster poster_;
  std::mutex lock_;
  std::vector<int32_t> pending_starts_;
  CWnd* main_window_ = nullptr;
  CWnd* sync_page_ = nullptr;
  CWnd* backup_page_ = nullptr;
};

#endif  // YT_DESKTOP_APP_EVENT_LISTENER_H_
