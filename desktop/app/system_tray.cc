/*
 * Builds the tray icon with its menu and turns mouse activity on it into WM_COMMAND messages
 * posted to a target window. AddIcon builds the menu from the static item table before attaching
 * it to the icon. Choosing an item posts its id directly, while icon clicks pass through
 * OnIconMessage, which posts the default action's id. Without a target, both paths post nothing.
 */
#include "desktop/app/system_tray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

const std::vector<TrayMenuItem>& TrayMenuItems() {
  static const std::vector<TrayMenuItem> items = {
      {ID_TRAY_OPEN, "进入雅拓"},     {0, ""},
      {ID_TRAY_CHECK_UPDATE, "检查更新"}, {ID_TRAY_FEEDBACK, "提交反馈"},
      {ID_TRAY_HELP, "帮助"},         {0, ""},
      {ID_TRAY_EXIT, "退出"},
  };
  return items;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx) and cuts just before the
// first character over the limit, so no character is split. With "帮助" (six bytes) and max 1, the
// lead byte at index 3 finds count already 1, and the first three bytes are returned.
std::string CutCharacters(const std::string& text, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

CSystemTray::CSystemTray() : CWnd(nullptr) {}

CSystemTray::~CSystemTray() { DeleteIcon(); }

void CSystemTray::BuildMenu() {
  menu_.reset(new QMenu());
  QAction* first = nullptr;
  for (const TrayMenuItem& item : TrayMenuItems()) {
    if (item.id == 0) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(ToQ(item.text));
    action->setData(item.id);
    if (!first) first = action;
    const UINT id = item.id;
    // The id is captured by value, but target_ is read when the action fires, so a target set or
    // changed after AddIcon still takes effect.
    QObject::connect(action, &QAction::triggered, this, [this, id]() {
      if (target_) target_->PostMessage(WM_COMMAND, MAKEWPARAM(id, 0), 0);
    });
  }
  // The first item is the default: bold, and what a double click runs.
  menu_->setDefaultAction(first);
}

bool CSystemTray::AddIcon(const std::string& tip, const QIcon& icon, UINT menu_id, bool hidden) {
  menu_id_ = menu_id;
  icon_id_ = menu_id;
  hidden_ = hidden;
  BuildMenu();
  icon_.reset(new QSystemTrayIcon(icon));
  icon_->setToolTip(ToQ(CutCharacters(tip, 127)));
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::DoubleClick ||
                         reason == QSystemTrayIcon::Trigger) {
                       // A single click also opens: many desktops never send
                       // double clicks to tray icons.
                       OnIconMessage(icon_id_, WM_TRAY_DBLCLK);
                     }
                   });
  if (!hidden) icon_->show();
  added_ = !hidden;
  // Reports only whether a tray exists; a hidden icon can still give true.
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void CSystemTray::SetIcon(const QIcon& icon) {
  if (icon_) icon_->setIcon(icon);
}

bool CSystemTray::ShowBalloonTip(const std::string& text, const std::string& title, int seconds) {
  // Stored before the support check, so the last texts are updated even when false is returned.
  balloon_text_ = CutCharacters(text, 255);
  balloon_title_ = CutCharacters(title, 63);
  if (!icon_ || !QSystemTrayIcon::supportsMessages()) return false;
  // Qt takes milliseconds: 5 seconds become 5000.
  icon_->showMessage(ToQ(balloon_title_), ToQ(balloon_text_), QSystemTrayIcon::NoIcon,
                     seconds * 1000);
  return true;
}

void CSystemTray::DeleteIcon() {
  // Only hides the icon; the object stays, so SetIcon still works on it.
  if (icon_) icon_->hide();
  added_ = false;
  hidden_ = true;
}

// Returns 0 for a foreign id or a missing target, otherwise 1, even for mouse messages it does not
// act on.
LRESULT CSystemTray::OnIconMessage(WPARAM id, LPARAM mouse_message) {
  if (id != icon_id_ || !target_) return 0;
  if (mouse_message == WM_RBUTTONUP) {
    if (menu_) {
      target_->activateWindow();
      menu_->popup(QCursor::pos());
    }
  } else if (mouse_message == WM_TRAY_DBLCLK) {
    target_->activateWindow();
    QAction* def = menu_ ? menu_->defaultAction() : nullptr;
    if (def) target_->PostMessage(WM_COMMAND, MAKEWPARAM(def->data().toUInt(), 0), 0);
  }
  return 1;
}

void CSystemTray::RestoreWindow(CWnd* wnd) {
  if (!wnd) return;
  wnd->showNormal();
  wnd->raise();
  wnd->activateWindow();
}
