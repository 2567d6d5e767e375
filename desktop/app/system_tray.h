// The program's icon in the desktop's notification area: right click opens
// the tray menu, a double click runs its default item, balloons tell about
// updated files. Menu commands reach the command target as WM_COMMAND.
#ifndef YT_DESKTOP_APP_SYSTEM_TRAY_H_
#define YT_DESKTOP_APP_SYSTEM_TRAY_H_

#include <memory>
#include <string>
#include <vector>

#include <QIcon>

#include "desktop/skin/mfc/afxwin.h"

class QMenu;
class QSystemTrayIcon;

// Tray menu commands.
enum : UINT {
  ID_TRAY_OPEN = 32775,
  ID_TRAY_EXIT = 32780,
  ID_TRAY_CHECK_UPDATE = 32781,
  ID_TRAY_FEEDBACK = 32782,
  ID_TRAY_HELP = 32783,
};
// The icon's callback message and the mouse messages it carries.
enum : UINT { WM_TRAY_ICON = 0x8001, WM_RBUTTONUP = 0x0205, WM_TRAY_DBLCLK = 0x0203 };

struct TrayMenuItem {
  UINT id;           // 0 for a separator
  std::string text;
};
// Menu 165: its items in order.
const std::vector<TrayMenuItem>& TrayMenuItems();

class CSystemTray : public CWnd {
 public:
  CSystemTray();
  ~CSystemTray() override;

  // Adds the icon. Returns false when the desktop has no notification area
  // (the icon is still kept and appears if one comes up).
  bool AddIcon(const std::string& tip, const QIcon& icon, UINT menu_id, bool hidden);
  void SetCommandTarget(CWnd* target) { target_ = target; }
  CWnd* GetCommandTarget() const { return target_; }
  // text is cut to 255 characters, title to 63; seconds is how long it shows.
  bool ShowBalloonTip(const std::string& text, const std::string& title, int seconds);
  void DeleteIcon();
  void SetIcon(const QIcon& icon);

  // The icon's mouse messages: right button up shows the menu, a double
  // click posts the default item's command to the target.
  LRESULT OnIconMessage(WPARAM id, LPARAM mouse_message);

  // Shows a hidden window again, raised and active.
  static void RestoreWindow(CWnd* wnd);

  // What the last balloon said, for tests.
  const std::string& LastBalloonText() const { return balloon_text_; }
  const std::string& LastBalloonTitle() const { return balloon_title_; }
  QMenu* Menu() const { return menu_.get(); }
  bool IsAdded() const { return added_; }

 private:
  void BuildMenu();

  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  CWnd* target_ = nullptr;
  UINT menu_id_ = 0;
  UINT icon_id_ = 0;
  bool added_ = false;
  bool hidden_ = true;
  std::string balloon_text_;
  std::string balloon_title_;
};

// Cuts a UTF-8 text to at most max characters (code points).
std::string CutCharacters(const std::string& text, size_t max);

#endif  // YT_DESKTOP_APP_SYSTEM_TRAY_H_
