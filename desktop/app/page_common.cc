/*
 * Reaches the user and the desktop through one process-wide table of replaceable functions, with
 * path checks, window lookups and painting helpers beside it. The table is built on first use and
 * handed out by reference, so a function put into it stays in force until ResetPageHooks. A
 * fetched file passes a fixed chain: its execute bits are cleared, it is classified by name and
 * content, the user is asked if it looks runnable, and only then does its path reach the opener.
 */
#include "desktop/app/page_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QProcess>
#include <QStringList>

#include "desktop/app/ui_helpers.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "desktop/skin/ya_list.h"
#include "desktop/skin/ya_menu.h"
#include "desktop/skin/ya_message_box.h"

namespace {

PageHooks DefaultHooks() {
  PageHooks h;
  h.message = [](const std::string& text, const std::string& caption, int buttons, CWnd* owner) {
    CYaMessageBox box(text, caption, buttons, owner);
    return static_cast<int>(box.DoModal());
  };
  h.pick_folder = [](CWnd* owner, std::string* folder) { return PickFolder(owner, folder); };
  h.pick_file = [](CWnd* owner, std::string* file) {
    const QString chosen = QFileDialog::getOpenFileName(owner, QStringLiteral("上传"));
    if (chosen.isEmpty()) return false;
    *file = FromQ(chosen);
    return true;
  };
  h.track_menu = [](CYaMenu& menu, int x, int y, CWnd* owner) {
    menu.TrackPopupMenu(x, y, owner);
  };
  h.run_modal = [](CDialog* dialog) { return dialog->DoModal(); };
  h.folder_writable = [](const std::string& folder) {
    // access() asks the system, so a read-only mount counts as unwritable even when the mode bits
    // allow writing; a missing folder is false too.
    return access(folder.c_str(), W_OK) == 0;
  };
  h.open_path = [](const std::string& path) {
    // An argument list: the path is never read by a shell.
    QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{ToQ(path)});
  };
  return h;
}

PageHooks& Store() {
  static PageHooks hooks = DefaultHooks();
  return hooks;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which UTF-8 bytes become where char
  // is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

PageHooks& Hooks() { return Store(); }

void ResetPageHooks() { Store() = DefaultHooks(); }

int ShowBox(const std::string& text, CWnd* owner, int buttons, const std::string& caption) {
  return Hooks().message(text, caption, buttons, owner);
}

std::string FormatInt(const std::string& format, long long value) {
  const size_t at = format.find("%d");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + std::to_string(value) + format.substr(at + 2);
}

// The inserted value is not rescanned here, but a later FormatInt would search it: fill "%d" first
// when the value may contain one.
std::string FormatText(const std::string& format, const std::string& value) {
  const size_t at = format.find("%s");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + value + format.substr(at + 2);
}

// "/home/a//" gives "a". The size test keeps "/" itself from being emptied, and a bare "a" without
// any slash gives an empty string.
std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  return p.substr(slash + 1);
}

std::string FolderDisplayName(const std::string& path) {
  std::string name = LastComponent(path);
  if (!name.empty()) return name;
  // The root folder has no last component: name it after this device.
  yt::IYaltorKernel* kernel = AppKernel();
  if (kernel) name = kernel->GetDeviceName();
  return name.empty() ? std::string("root") : name;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool OpenLocalFolder(const std::string& path) {
  if (!IsDirectory(path)) return false;
  Hooks().open_path(path);
  return true;
}

bool LooksRunnable(const std::string& path) {
  static const char* const kTypes[] = {
      ".desktop", ".sh",  ".bash", ".zsh", ".csh",  ".ksh", ".py",  ".pl",  ".rb",
      ".php",     ".js",  ".jar",  ".run", ".bin",  ".appimage", ".exe", ".com", ".bat",
      ".cmd",     ".msi", ".ps1",  ".vbs", ".scr",  ".deb", ".rpm",  ".elf", ".out",
      ".command", ".lnk", ".pyc",  ".pyw", ".jnlp", ".xpi", ".so"};
  // Just the last component is tested: "/x.sh/Setup.EXE" becomes "setup.exe" and matches ".exe".
  const std::string name = Lower(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
  for (const char* type : kTypes) {
    const size_t n = strlen(type);
    // The size test comes first because name.size() - n would wrap for a shorter name.
    if (name.size() >= n && name.compare(name.size() - n, n, type) == 0) return true;
  }
  // O_NONBLOCK keeps a FIFO from stalling the open until a writer appears, and O_NOFOLLOW makes a
  // final symbolic link fail, which the next line counts as runnable.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;  // what cannot be looked at is not opened unasked
  struct stat st;
  bool runnable = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0;
  char head[4] = {0, 0, 0, 0};
  // Two bytes are enough for "#!" or "MZ"; the zeroed rest of head keeps a shorter file from
  // matching the four-byte ELF mark.
  if (!runnable && read(fd, head, sizeof(head)) >= 2) {
    // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
    runnable = (head[0] == '#' && head[1] == '!') || memcmp(head, "\x7f" "ELF", 4) == 0 ||
               (head[0] == 'M' && head[1] == 'Z');
  }
  close(fd);
  return runnable;
}

// Checks and changes one open descriptor, so the file tested is the file altered even if the path
// is replaced meanwhile. True also when there was no bit to clear.
bool DropExecuteBits(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // 0755 becomes 0644; the mask also removes setuid, setgid and sticky bits. A file owned by
  // someone else can make fchmod fail, and with it the result.
  if (ok && (st.st_mode & 0111) != 0) ok = fchmod(fd, st.st_mode & 0666) == 0;
  close(fd);
  return ok;
}

bool OpenFetchedFile(const std::string& path, CWnd* owner) {
  if (!DropExecuteBits(path)) return false;
  // With the mode bits already cleared, the question now depends on name, content and readability.
  // Any answer but yes, closing the box included, leaves the file unopened.
  if (LooksRunnable(path) &&
      ShowBox("此文件可能是程序或脚本，打开它可能会运行其中的代码。确定要打开吗？", owner,
              kBoxYesNo) != kAnswerYes) {
    return false;
  }
  Hooks().open_path(path);
  return true;
}

CWnd* FindTopWindow(const std::string& text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    CWnd* wnd = dynamic_cast<CWnd*>(w);
    if (wnd && !wnd->IsDestroyed() && wnd->GetWindowText() == text) return wnd;
  }
  return nullptr;
}

CWnd* FindChildWindow(CWnd* parent, const std::string& text) {
  if (!parent) return nullptr;
  for (QWidget* w : parent->findChildren<QWidget*>()) {
    CWnd* wnd = dynamic_cast<CWnd*>(w);
    if (wnd && !wnd->IsDestroyed() && wnd->GetWindowText() == text) return wnd;
  }
  return nullptr;
}

void CreateCloseButton(CYaButton& button, CYaDialog* dialog, int cx, UINT normal, UINT hover,
                       UINT pressed, UINT focused, int top, int size) {
  button.Create("", WS_CHILD | WS_VISIBLE, CRect(cx - size, top, cx, top + size), dialog,
                IDCANCEL);
  button.SetStateImages(normal, hover, pressed, focused, "PNG");
  button.SetParentDC(dialog->GetMemDC());
  button.SetSize(size, size);
}

void StyleListHeader(CYaListCtrl& list) {
  const RECT two{2, 2, 2, 2};
  list.header_.SetBkImage(352, "PNG", &two);
  list.header_.SetDividerImage(352, "PNG", &two);
  list.header_.SetExtraImage(351, "PNG");
  list.header_.SetNormalTextColor(RGB(103, 103, 103));
  list.header_.SetColumnDivider(2, FALSE);
  list.header_.SetColumnDivider(3, FALSE);
  list.header_.EnableWindow(FALSE);
  list.SetHoverRowImage(247, "PNG", &two);
}

void CreateTopBarButton(CYaButton& button, CYaDialog* page, const std::string& caption, UINT id) {
  // The 38 here matches the bar height in DrawPageGround; x is fixed and does not follow the page
  // width.
  button.Create(caption, WS_CHILD | WS_VISIBLE, CRect(658, 0, 798, 38), page, id);
  button.SetStateImages(199, 200, 348, 199, "PNG");
  button.SetIcon(349, "PNG");
  button.SetStyle(CYaButton::kPicture);
  button.SetParentDC(page->GetMemDC());
  button.SetNormalTextColor(0xFFFFFF);
  button.SetTextColor(0xFFFFFF);
}

CRect EmptyHintRect(int cx) { return CRect(20, 344, cx - 20, 370); }

void DrawPageGround(CDC* dc, int cx, int cy, CSkinImage& top_bar, CSkinImage& empty,
                    bool list_empty, const std::string& hint) {
  dc->FillSolidRect(0, 0, cx, cy, 0xFFFFFF);
  top_bar.DrawScaled(dc, 0, 0, cx, 38);
  if (!list_empty) return;
  empty.Draw(dc, 227, 154);
  dc->SetBkMode(TRANSPARENT);
  dc->SelectObject(CSkinManager::Instance().GetDefaultFont());
  dc->SetTextColor(RGB(102, 102, 102));
  CRect r = EmptyHintRect(cx);
  dc->DrawText(hint, &r, DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
}

bool IsClosingKey(QKeyEvent* event) {
  return event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
         event->key() == Qt::Key_Enter;
}

// Ids form a set, so marking one busy twice still needs a single SetIdle; the timer starts on the
// change from none to some.
void BusyTimer::SetBusy(int32_t id) {
  busy_.insert(id);
  if (!running_) {
    page_->SetTimer(timer_id_, 1000);
    running_ = true;
  }
}

void BusyTimer::SetIdle(int32_t id) {
  // The timer runs on while any other is still busy.
  busy_.erase(id);
  // With 4 and 7 busy, SetIdle(4) keeps the timer and SetIdle(7) stops it. An unknown id changes
  // nothing, and running_ prevents a second KillTimer.
  if (busy_.empty() && running_) {
    page_->KillTimer(timer_id_);
    running_ = false;
  }
}

void DrawCaptionFrame(CDC* dc, int cx, int cy, CSkinImage& caption, CSkinImage& icon,
                      const CRect& icon_rect, CFont* font, const std::string& title,
                      UINT format) {
  dc->FillSolidRect(0, 0, cx, cy, 0xFFFFFF);
  caption.DrawInRect(dc, CRect(1, 1, cx - 1, 34));
  icon.DrawScaled(dc, icon_rect.left, icon_rect.top, icon_rect.Width(), icon_rect.Height());
  // COLORREF is 0xBBGGRR, so this is the RGB(20, 138, 240) that DrawDialogFrame uses.
  CYaDialog::DrawBorder(dc, cx, cy, 0xF08A14);
  dc->SetBkMode(TRANSPARENT);
  dc->SelectObject(font);
  dc->SetTextColor(0xFFFFFF);
  CRect r(0, 0, 0, 0);
  // Measures without drawing, so the font must already be selected. A title of 80 by 16 then lands
  // in x 36 to 116, y 7 to 23.
  dc->DrawText(title, &r, DT_SINGLELINE | DT_CALCRECT);
  r.OffsetRect(36, 7);
  dc->DrawText(title, &r, DT_SINGLELINE | DT_VCENTER | format);
}

void DrawDialogFrame(CDC* dc, int cx, int cy, CSkinImage& bar, CSkinImage& icon,
                     const CRect& icon_rect, const std::string& title) {
  dc->FillSolidRect(0, 0, cx, cy, 0xFFFFFF);
  bar.DrawScaled(dc, 1, 1, cx - 2, 33);
  if (icon_rect.IsRectEmpty()) {
    icon.Draw(dc, icon_rect.left, icon_rect.top);
  } else {
    icon.DrawScaled(dc, icon_rect.left, icon_rect.top, icon_rect.Width(), icon_rect.Height());
  }
  CYaDialog::DrawBorder(dc, cx, cy, RGB(20, 138, 240));
  dc->SelectObject(CSkinManager::Instance().GetLargeFont());
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(0xFFFFFF);
  // At cx 400 the title ends at x 360, clear of a default close button that starts at 376.
  CRect r(36, 7, cx - 40, 27);
  dc->DrawText(title, &r, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
}
