// What the sync and backup pages and their dialogs share: the ways they
// reach the user and the desktop (message boxes, pickers, menus, modal
// dialogs, opening folders and files), which tests replace, and small text
// helpers.
#ifndef YT_DESKTOP_APP_PAGE_COMMON_H_
#define YT_DESKTOP_APP_PAGE_COMMON_H_

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/skin/mfc/afxwin.h"
#include "kernel/runtime/error.h"

using yt::err_t;
using yt::ERR_EXISTING_SYNC;
using yt::ERR_EXISTING_TREE;
using yt::ERR_NONEXISTENT_DIRECTORY;
using yt::ERR_NONEXISTENT_SYNC;
using yt::ERR_NONEXISTENT_TREE;
using yt::ERR_PERMISSION_DENY;

class CYaButton;
class CYaDialog;
class CYaMenu;
class CSkinImage;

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



// The close button of a borderless dialog cx wide: 24 by 24 in its top right
// corner, with the id that ends the dialog as cancelled.
void CreateCloseButton(CYaButton& button, CYaDialog* dialog, int cx, UINT normal = 212,
                       UINT hover = 213, UINT pressed = 214, UINT focused = 215);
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

// A top-level window of ours with this window text, or null.
CWnd* FindTopWindow(const std::string& text);
// A child window (at any depth) of parent with this window text, or null.
CWnd* FindChildWindow(CWnd* parent, const std::string& text);
#endif  // YT_DESKTOP_APP_PAGE_COMMON_H_
