// What the sync and backup pages and their dialogs share: the ways they
// reach the user and the desktop (message boxes, pickers, menus, modal
// dialogs, opening folders and files), which tests replace, and small text
// helpers.
#ifndef YT_DESKTOP_APP_PAGE_COMMON_H_
#define YT_DESKTOP_APP_PAGE_COMMON_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "desktop/skin/mfc/afxwin.h"
#include "kernel/runtime/error.h"

using yt::err_t;
using yt::ERR_EXISTING_SYNC;
using yt::ERR_EXISTING_TREE;
using yt::ERR_INVALID_PATH;
using yt::ERR_NESTED_TREE;
using yt::ERR_NONEXISTENT_DIRECTORY;
using yt::ERR_NONEXISTENT_SYNC;
using yt::ERR_NONEXISTENT_TREE;
using yt::ERR_PERMISSION_DENY;

class CYaButton;
class CYaDialog;
class CYaListCtrl;
class CYaMenu;
class CSkinImage;
class QKeyEvent;

// A double click in a list, sent to the list's parent like NM_CLICK.
enum : UINT { NM_DBLCLK = static_cast<UINT>(-3) };

// Message box buttons and answers.
enum { kBoxOk = 0, kBoxYesNo = 1 };
enum { kAnswerOk = 1086, kAnswerYes = 1001, kAnswerNo = 1012, kAnswerClosed = 2 };

struct PageHooks {
  // Shows a box and returns the answer (1086, 1001, 1012 or 2).
  std::function<int(const std::string& text, const std::string& caption, int buttons,
                    CWnd* owner)>
      message;
  // A folder or a file chosen by the user; false when cancelled.
  std::function<bool(CWnd* owner, std::string* folder)> pick_folder;
  std::function<bool(CWnd* owner, std::string* file)> pick_file;
  // Shows a popup menu; a chosen entry reaches owner as WM_COMMAND.
  std::function<void(CYaMenu& menu, int x, int y, CWnd* owner)> track_menu;
  // Runs a dialog modally and returns its result.
  std::function<intptr_t(CDialog* dialog)> run_modal;
  // Hands a folder or a file to the desktop's opener (xdg-open).
  std::function<void(const std::string& path)> open_path;
  // Whether this user may write into a folder (a folder of a read-only file
  // system is not).
  std::function<bool(const std::string& folder)> folder_writable;
};

// The hooks in force; a test may replace any of them and call
// ResetPageHooks afterwards.
PageHooks& Hooks();
void ResetPageHooks();

// Shorthands through the hooks.
int ShowBox(const std::string& text, CWnd* owner, int buttons = kBoxOk,
            const std::string& caption = std::string());

// Replaces the first "%d" or "%s" of a format.
std::string FormatInt(const std::string& format, long long value);
std::string FormatText(const std::string& format, const std::string& value);

// The text after the last '/', without trailing slashes first; empty for "/".
std::string LastComponent(const std::string& path);

// The name a new sync or backup takes from its folder: the last component,
// or for the file-system root a readable name.
std::string FolderDisplayName(const std::string& path);

bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

// Opens a local folder in the file manager when it is an existing directory.
bool OpenLocalFolder(const std::string& path);

// Whether a file is a program, a script or a desktop entry: opening it could
// run code.
bool LooksRunnable(const std::string& path);
// Clears every execute bit of a file we fetched (never through a link).
bool DropExecuteBits(const std::string& path);
// Opens a fetched file with the desktop's opener; it is never executed, and
// for something runnable the user is asked first. False when not opened.
bool OpenFetchedFile(const std::string& path, CWnd* owner);



// The close button of a borderless dialog cx wide: size by size (24 unless
// told) in its top right corner, top pixels down, with the id that ends the
// dialog as cancelled.
void CreateCloseButton(CYaButton& button, CYaDialog* dialog, int cx, UINT normal = 212,
                       UINT hover = 213, UINT pressed = 214, UINT focused = 215, int top = 0,
                       int size = 24);
// A borderless dialog's frame: white ground, the title strip, the icon in
// icon_rect (its own size when the rectangle is empty), the blue border and
// the title in white.
void DrawDialogFrame(CDC* dc, int cx, int cy, CSkinImage& bar, CSkinImage& icon,
                     const CRect& icon_rect, const std::string& title);
// The frame of the settings, update and feedback windows: white ground, the
// caption image across the top, the icon in icon_rect, the blue border and the
// title in white in the dialog's own font, from x 36; format adds to the
// title's DrawText flags.
void DrawCaptionFrame(CDC* dc, int cx, int cy, CSkinImage& caption, CSkinImage& icon,
                      const CRect& icon_rect, CFont* font, const std::string& title,
                      UINT format = 0);

// The look a list of the pages and the remote browser shares: the header's
// ground, dividers and text, no divider after columns 2 and 3, a header that
// takes no clicks, and the image under the row the mouse is over.
void StyleListHeader(CYaListCtrl& list);
// The button in the top bar of the sync and backup pages that makes a new
// one: white text on the bar's images, at the bar's right end.
void CreateTopBarButton(CYaButton& button, CYaDialog* page, const std::string& caption, UINT id);
// A page's ground: white, the top bar, and while the list is empty the
// picture with the hint under it of how to begin.
void DrawPageGround(CDC* dc, int cx, int cy, CSkinImage& top_bar, CSkinImage& empty,
                    bool list_empty, const std::string& hint);
// Where that hint is drawn on a page cx wide.
CRect EmptyHintRect(int cx);
// Whether a key would close the dialog it reaches (Esc, Enter): the pages
// take such keys without closing.
bool IsClosingKey(QKeyEvent* event);

// Where a click on a list landed, read from its NM_CLICK or NM_DBLCLK
// notification.
struct ListClick {
  int row = -1;  // -1: no row
  int col = -1;  // -1: no row or no column
  CPoint point;
  bool twice = false;  // a double click
};
// Reads a click or double click on the list with this id; false for any
// other notification.
template <typename List>
bool ReadListClick(LPARAM lp, UINT list_id, List& list, ListClick* click) {
  const NMHDR* nm = reinterpret_cast<const NMHDR*>(lp);
  if (!nm || nm->idFrom != list_id || (nm->code != NM_CLICK && nm->code != NM_DBLCLK)) {
    return false;
  }
  click->point = list.LastClick();
  click->row = list.HitTest(click->point);
  click->col = click->row >= 0 ? list.ColumnAt(click->row, click->point) : -1;
  click->twice = nm->code == NM_DBLCLK;
  return true;
}

// The busy syncs or backups of a page, with the page's status timer (once a
// second) running while any of them is busy.
class BusyTimer {
 public:
  BusyTimer(CWnd* page, UINT_PTR timer_id) : page_(page), timer_id_(timer_id) {}
  void SetBusy(int32_t id);
  void SetIdle(int32_t id);
  bool running() const { return running_; }
  const std::set<int32_t>& busy() const { return busy_; }

 private:
  CWnd* page_;
  UINT_PTR timer_id_;
  bool running_ = false;
  std::set<int32_t> busy_;
};

// A top-level window of ours with this window text, or null.
CWnd* FindTopWindow(const std::string& text);
// A child window (at any depth) of parent with this window text, or null.
CWnd* FindChildWindow(CWnd* parent, const std::string& text);
#endif  // YT_DESKTOP_APP_PAGE_COMMON_H_
