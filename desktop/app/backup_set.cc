/*
 * Shows one backup's settings and, on OK, moves the target folder and stores the backup mode. The
 * caller fills the public fields before the dialog runs; OnInitDialog builds the controls from
 * them, and nothing reaches the kernel or the disk before OnOk. A new folder must first pass
 * MoveRefusal and then be accepted by the kernel, and only then are the old folder's contents
 * moved.
 */
#include "desktop/app/backup_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "desktop/app/page_common.h"
#include "desktop/app/ui_helpers.h"
#include "kernel/runtime/log.h"

#undef YT_SOURCE_FILE
#define YT_SOURCE_FILE "BackupSet.cpp"

namespace {

// Moves every entry of one folder into another on the same file system;
// an entry whose name already exists there stays where it is.
void MoveFolderContents(const std::string& from, const std::string& to) {
  // The open descriptors hold on to both folders, so the renames below still act on them if a path
  // changes meanwhile. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic
  // link.
  const int src = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) return;
  const int dst = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dst < 0) {
    close(src);
    return;
  }
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and src
  // stays open for the renames.
  const int list_fd = dup(src);
  DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (dir) {
    // The names are collected before anything moves; renaming while readdir is still running could
    // make it skip or repeat entries.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      // A subfolder moves whole in one rename. An entry that cannot be moved stays in the old
      // folder and the loop goes on with the next.
      syscall(SYS_renameat2, src, name.c_str(), dst, name.c_str(), RENAME_NOREPLACE);
    }
  } else if (list_fd >= 0) {
    // When fdopendir fails it has not taken the descriptor over, so it is closed here.
    close(list_fd);
  }
  close(src);
  close(dst);
}

}  // namespace

// Returns a reference to the one stored function, so assigning to it replaces what OnOk calls to
// move the files.
std::function<void(const std::string&, const std::string&)>& CBackupSet::MoveContents() {
  static std::function<void(const std::string&, const std::string&)> move = MoveFolderContents;
  return move;
}

// Checks whether the contents can move completely, before anything is changed; an empty result
// means go on. An old path that is missing or not a folder has nothing to move and is no reason to
// refuse.
std::string CBackupSet::MoveRefusal(const std::string& from, const std::string& to) {
  struct stat old_st, new_st;
  if (lstat(from.c_str(), &old_st) != 0 || !S_ISDIR(old_st.st_mode)) return std::string();
  if (stat(to.c_str(), &new_st) != 0) return std::string();  // the kernel refuses it
  // A rename cannot cross file systems, and the mover does not copy.
  if (old_st.st_dev != new_st.st_dev) return "新的备份目录与原目录不在同一磁盘上，备份目录未修改";
  DIR* dir = opendir(from.c_str());
  if (!dir) return "原备份目录无法读取，备份目录未修改";
  std::string taken;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat also finds a dangling link, which occupies the name just as a file does. The first
    // clash is enough: if both folders hold "a.txt", the message names it and nothing is moved.
    if (lstat((to + "/" + name).c_str(), &st) == 0) {
      taken = name;
      break;
    }
  }
  closedir(dir);
  if (!taken.empty()) return "新的备份目录中已有同名的“" + taken + "”，备份目录未修改";
  return std::string();
}

CBackupSet::CBackupSet(CWnd* parent) : CYaDialog(kTemplate, parent) { RegisterTemplate(); }

void CBackupSet::RegisterTemplate() {
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_POPUP, 347, 182, "备份设置", {}});
}

BOOL CBackupSet::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetDefID(IDC_OK);
  title_bar_.LoadFromResource(nullptr, 356, "PNG");
  title_icon_.LoadFromResource(nullptr, 365, "PNG");
  // The positions below are laid out for this size, not for the size in the template.
  resize(520, 273);
  const int cx = 520, cy = 273;
  if (title.empty()) title = "配置";
  SetWindowText(title);
  CreateCloseButton(close_, this, cx);
  const RECT three{3, 3, 3, 3};
  auto push = [&](CYaButton& b, const char* text, UINT id, const CRect& r) {
    b.Create(text, WS_CHILD | WS_VISIBLE, r, this, id);
    b.SetStateImages(354, 353, 355, 354, "PNG", &three);
    b.SetParentDC(GetMemDC());
    b.SetNormalTextColor(0xFFFFFF);
    b.SetTextColor(0xFFFFFF);
  };
  push(move_, "更改目录", IDC_MOVE, CRect(420, 130, 490, 156));
  push(cancel_, "取消", IDC_CANCEL, CRect(cx - 192, cy - 40, cx - 112, cy - 12));
  push(ok_, "确定", IDC_OK, CRect(cx - 96, cy - 40, cx - 16, cy - 12));
  cancel_.ShowWindow(SW_HIDE);

  auto label = [&](CYaLabel& l, const std::string& text, UINT id, const CRect& r) {
    l.Create(text, WS_CHILD | WS_VISIBLE, r, this, id);
    l.SetParentDC(GetMemDC());
  };
  label(source_title_, "备份源路径", 1097, CRect(25, 45, 100, 63));
  label(source_path_, source_path, 1103, CRect(40, 70, 380, 88));
  label(source_device_, source_device, 1100, CRect(390, 70, 500, 88));
  label(target_title_, "备份目的路径", 1096, CRect(25, 100, 110, 118));
  label(target_path_, target_path, 1098, CRect(40, 125, 380, 143));
  label(target_device_, target_device, 1099, CRect(390, 125, 500, 143));
  label(mode_title_, "备份方式", 1106, CRect(25, 160, 90, 178));
  label(hour_text_, "时", 1113, CRect(250, 190, 265, 208));
  label(minute_text_, "分", 1115, CRect(340, 190, 355, 208));
  label(mode_text_, "", 1119, CRect(40, 190, 180, 208));
  label(last_backup_, last_backup, 1102, CRect(25, cy - 30, 300, cy - 12));
  for (CYaLabel* l : {&source_title_, &target_title_, &mode_title_}) l->SetColor(RGB(66, 152, 206));
  if (folder_movable) {
    // Narrowed to end at 420, where the button for changing the folder begins.
    target_device_.MoveWindow(390, 125, 30, 20);
  } else {
    move_.ShowWindow(SW_HIDE);
  }

  auto combo = [&](CYaComboBox& c, UINT id, const CRect& r) {
    c.CreateWnd(this, r, id, WS_CHILD | WS_VISIBLE);
    c.SetImages(316, 315, 315, "PNG", &three);
    c.SetArrowImage(391, "PNG");
    c.SetParentDC(GetMemDC());
  };
  combo(mode_box_, IDC_MODE, CRect(40, 185, 180, 211));
  combo(hour_box_, IDC_HOUR, CRect(190, 185, 245, 211));
  combo(minute_box_, IDC_MINUTE, CRect(280, 185, 335, 211));
  mode_box_.AddString("自动备份");
  mode_box_.AddString("手动备份");
  // A stored timed mode (2) has no entry; nothing is selected then.
  mode_box_.SetCurSel(mode == 0 || mode == 1 ? mode : -1);
  if (mode_editable) {
    mode_text_.ShowWindow(SW_HIDE);
  } else {
    mode_box_.ShowWindow(SW_HIDE);
    if (mode == 0) mode_text_.SetWindowText("自动备份");
    if (mode == 1) mode_text_.SetWindowText("手动备份");
    mode_text_.MoveWindow(25, 185, 150, 20);
  }
  for (int h = 0; h < 24; ++h) hour_box_.AddString(std::to_string(h));
  for (int m = 0; m < 60; ++m) minute_box_.AddString(std::to_string(m));
  if (mode == 2 && time_of_day >= 0) {
    // The time counts seconds from midnight: 49500 gives hour 49500 / 3600 = 13 and minute 2700 /
    // 60 = 45.
    hour_box_.SetCurSel(time_of_day / 3600 % 24);
    minute_box_.SetCurSel(time_of_day % 3600 / 60);
  } else {
    hour_box_.SetCurSel(0);
    minute_box_.SetCurSel(0);
    for (CWnd* w : std::initializer_list<CWnd*>{&hour_box_, &hour_text_, &minute_box_, &minute_text_}) {
      w->ShowWindow(SW_HIDE);
    }
  }
  source_path_.setToolTip(ToQ(source_path));
  source_device_.setToolTip(ToQ(source_device));
  target_path_.setToolTip(ToQ(target_path));
  target_device_.setToolTip(ToQ(target_device));
  return TRUE;
}

void CBackupSet::DrawSkin(CDC* dc, int cx, int cy) {
  DrawDialogFrame(dc, cx, cy, title_bar_, title_icon_, CRect(0, 0, 36, 33), title);
  for (CYaLabel* l : {&target_title_, &source_title_, &mode_title_}) {
    if (l->GetParent() != this) continue;
    const int y = l->y() + l->height() / 2;
    // The rule runs from 5 pixels right of the heading to 30 short of the edge: for the source
    // heading, from 105 to 490 at height 54.
    dc->DrawLine(l->x() + l->width() + 5, y, cx - 30, y, 1, RGB(162, 162, 162));
  }
}

void CBackupSet::OnModeChanged() {
  const int show = mode_box_.GetCurSel() == 2 ? SW_SHOW : SW_HIDE;
  for (CWnd* w : std::initializer_list<CWnd*>{&hour_box_, &hour_text_, &minute_box_, &minute_text_}) {
    w->ShowWindow(show);
  }
}

// Changes only the label and its tool tip; target_path keeps the old folder, and OnOk finds the
// change by comparing the two. A cancelled choice, or one that is not a folder, changes nothing.
void CBackupSet::OnMoveFolder() {
  std::string folder;
  if (!Hooks().pick_folder(this, &folder) || !IsDirectory(folder)) return;
  target_path_.SetWindowText(folder);
  target_path_.setToolTip(ToQ(folder));
}

void CBackupSet::OnOk() {
  yt::IYaltorKernel* kernel = AppKernel();
  const std::string new_path = target_path_.GetWindowText();
  if (kernel && new_path != target_path) {
    int32_t tree = -1;
    // Picks the target's tree: if both ends are here the source is the local one, so the target is
    // remote; if only the target is here, it is local.
    if (move_source_here == 1 && move_target_here == 1) tree = remote_tree_id;
    if (move_target_here == 1 && move_source_here == 0) tree = local_tree_id;
    const std::string refusal = MoveRefusal(target_path, new_path);
    // With a refusal the kernel is not asked at all, so the tree keeps its old root.
    const err_t r = refusal.empty() ? kernel->SetTreeRoot(tree, new_path.c_str()) : yt::ERR_SUCCESS;
    if (!refusal.empty()) {
      ShowBox(refusal, this);
    } else if (r != yt::ERR_SUCCESS) {
      // Errors without a text of their own get the general message.
      ShowBox(RefusedFolderText(r).empty() ? "修改备份目录失败" : RefusedFolderText(r, new_path),
              this);
    } else {
      // The files follow only after the kernel has taken the new root; moved earlier, they would
      // be missing from a root still in use if it refused.
      MoveContents()(target_path, new_path);
    }
  }
  if (kernel && mode_editable) {
    int32_t chosen = mode_box_.GetCurSel();
    // With nothing selected, a stored timed mode is kept and any other value becomes 0.
    if (chosen < 0) chosen = mode == 2 ? 2 : 0;
    // The reverse of the split in OnInitDialog: 13 and 45 give 46800 + 2700 = 49500. Modes other
    // than 2 carry -1.
    const int32_t time = chosen == 2 ? hour_box_.GetCurSel() * 3600 + minute_box_.GetCurSel() * 60 : -1;
    kernel->SetSyncMode(local_tree_id, remote_tree_id, 0, -1);
    const err_t r = kernel->SetSyncMode(local_tree_id, remote_tree_id, chosen, time);
    if (r != 0) {
      if (r == ERR_NONEXISTENT_TREE) YT_LOGE("UI_ERROR_TREE_NOENT");
      if (r == 29) YT_LOGE("UI_ERROR_CONTENT");
      ShowBox("设置备份方式失败！", this);
    }
  }
  EndDialog(IDOK);
}

BOOL CBackupSet::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_OK:
      OnOk();
      return TRUE;
    case IDC_CANCEL:
      EndDialog(IDCANCEL);
      return TRUE;
    case IDC_MOVE:
      OnMoveFolder();
      return TRUE;
    case IDC_MODE:
      // The high word tells the box's notifications apart; those other than a changed selection
      // are taken without effect.
      if (HIWORD(wp) == CBN_SELCHANGE) OnModeChanged();
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}
