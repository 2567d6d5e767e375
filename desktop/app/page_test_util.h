// What the page and dialog tests share: a scripted kernel put in place of
// the real one, and recorders in place of message boxes, pickers, menus,
// modal dialogs and the desktop's opener.
#ifndef YT_DESKTOP_APP_PAGE_TEST_UTIL_H_
#define YT_DESKTOP_APP_PAGE_TEST_UTIL_H_

#include <cstdlib>
#include <deque>
#include <functional>
#include <typeinfo>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QTimer>

#include "desktop/app/page_common.h"
#include "desktop/app/page_fake_kernel.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/skin/ya_menu.h"

struct MenuEntry {
  UINT id;
  std::string text;
  bool operator==(const MenuEntry& o) const { return id == o.id && text == o.text; }
};

class PageTestEnv {
 public:
  yt::PageFakeKernel kernel;
  std::vector<std::string> messages;     // texts of the boxes shown
  std::vector<std::string> captions;
  std::deque<int> answers;               // box answers; kAnswerOk once empty
  std::deque<std::string> folders;       // picker results; cancelled once empty
  std::deque<std::string> files;
  std::vector<std::vector<MenuEntry>> menus;
  std::vector<std::vector<const CSkinImage*>> menu_icons;  // the entries' icons
  UINT menu_choice = 0;                  // command the next menu sends
  std::vector<std::string> dialogs;      // type names of the dialogs run modally
  std::function<intptr_t(CDialog*)> on_modal;
  std::vector<std::string> opened;

  PageTestEnv() {
    SetAppKernelForTest(&kernel);
    PageHooks& h = Hooks();
    h.message = [this](const std::string& text, const std::string& caption, int, CWnd*) {
      messages.push_back(text);
      captions.push_back(caption);
      if (answers.empty()) return static_cast<int>(kAnswerOk);
      const int a = answers.front();
      answers.pop_front();
      return a;
    };
    h.pick_folder = [this](CWnd*, std::string* folder) { return Take(&folders, folder); };
    h.pick_file = [this](CWnd*, std::string* file) { return Take(&files, file); };
    h.track_menu = [this](CYaMenu& menu, int, int, CWnd* owner) {
      std::vector<MenuEntry> entries;
      std::vector<const CSkinImage*> icons;
      for (int i = 0; i < menu.GetMenuItemCount(); ++i) {
        const auto* item = reinterpret_cast<const CYaMenuString*>(menu.GetItem(i).data);
        entries.push_back({menu.GetItem(i).id, item ? item->text : std::string()});
        icons.push_back(item ? item->icon : nullptr);
      }
      menus.push_back(entries);
      menu_icons.push_back(icons);
      if (menu_choice) owner->SendMessage(WM_COMMAND, MAKEWPARAM(menu_choice, 0), 0);
    };
    h.run_modal = [this](CDialog* dialog) -> intptr_t {
      dialogs.push_back(typeid(*dialog).name());
      return on_modal ? on_modal(dialog) : intptr_t(IDCANCEL);
    };
    h.open_path = [this](const std::string& path) { opened.push_back(path); };
  }
  ~PageTestEnv() {
    ResetPageHooks();
    SetAppKernelForTest(nullptr);
  }

  template <typename T>
  int CountDialogs() const {
    int n = 0;
    for (const std::string& d : dialogs) n += d == typeid(T).name();
    return n;
  }

 private:
  static bool Take(std::deque<std::string>* from, std::string* out) {
    if (from->empty()) return false;
    *out = from->front();
    from->pop_front();
    return true;
  }
};

inline void Drain() {
  QApplication::sendPostedEvents();
  QApplication::processEvents();
}

// Runs a dialog modally while steps drive it.
template <typename D>
intptr_t RunModalWith(D& dialog, std::function<void(D&)> steps) {
  QTimer::singleShot(0, [&]() { steps(dialog); });
  return dialog.DoModal();
}

// A folder under a fresh temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/yt_pages_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { QDir(ToQ(path_)).removeRecursively(); }
  const std::string& path() const { return path_; }
  std::string Make(const std::string& name) const {
    const std::string p = path_ + "/" + name;
    QDir().mkpath(ToQ(p));
    return p;
  }

 private:
  std::string path_;
};

#endif  // YT_DESKTOP_APP_PAGE_TEST_UTIL_H_
