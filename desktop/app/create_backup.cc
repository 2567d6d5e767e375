/*
 * Runs a two-step wizard: OnNext checks the chosen folder, has the kernel create the backup and
 * fills the device list; OnFinish adds the selected device as the target. The backup therefore
 * exists in the kernel before the user has finished, and OnBack and OnCancel go through
 * DropCreatedBackup for that reason. step_ decides what DrawSkin paints, while the step changes
 * show and hide the controls by hand. Row i of devices_ and items_[i] describe the same device,
 * and path_mode_ tells whether a default or a typed target path is in use.
 */
#include "desktop/app/create_backup.h"

#include <QKeyEvent>
#include <QLineEdit>

#include "desktop/app/page_common.h"
#include "desktop/app/ui_helpers.h"
#include "kernel/runtime/log.h"

#undef YT_SOURCE_FILE
// The #undef before this allows the name to be set again if an included header has already defined
// it.
#define YT_SOURCE_FILE "CreateBackup.cpp"

namespace {
const char kUnknown[] = "发生未知错误！";
const char kChooseDevice[] = "请选择备份设备";
const COLORREF kGrey = RGB(102, 102, 102);
const COLORREF kBlue = RGB(22, 132, 201);
}  // namespace

CCreateBackup::CCreateBackup(CWnd* parent) : CYaDialog(kTemplate, parent) { RegisterTemplate(); }

CCreateBackup::~CCreateBackup() { items_.clear(); }

void CCreateBackup::RegisterTemplate() {
  // Every constructor call comes through here, so the template is registered just once.
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_POPUP, 267, 210, "创建备份", {}});
}

BOOL CCreateBackup::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetDefID(IDC_NEXT);
  SetWindowText("创建备份");
  resize(400, 315);
  // These repeat the size given to resize, and controls at the right and bottom edges are placed
  // from them: finish_ spans 308 to 384 across and 277 to 303 down.
  const int cx = 400, cy = 315;
  title_bar_.LoadFromResource(nullptr, 356, "PNG");
  title_icon_.LoadFromResource(nullptr, 392, "PNG");
  badge1_.LoadFromResource(nullptr, 383, "PNG");
  badge2_.LoadFromResource(nullptr, 384, "PNG");
  folder_picture_.LoadFromResource(nullptr, 385, "PNG");
  no_device_.LoadFromResource(nullptr, 395, "PNG");
  CreateCloseButton(close_, this, cx);

  auto button = [&](CYaButton& b, const char* text, UINT id, const CRect& r, bool visible) {
    b.Create(text, WS_CHILD | (visible ? DWORD(WS_VISIBLE) : DWORD(0)), r, this, id);
    // Qt shows a child together with its parent unless it was hidden explicitly, so leaving out
    // WS_VISIBLE is backed by a hide call.
    if (!visible) b.ShowWindow(SW_HIDE);
    b.SetParentDC(GetMemDC());
    b.SetNormalTextColor(kBlue);
    b.SetTextColor(kBlue);
  };
  button(finish_, "确定", IDC_FINISH, CRect(cx - 92, cy - 38, cx - 16, cy - 12), false);
  finish_.SetStateImages(354, 353, 355, 354, "PNG");
  // The helper has just set blue text; buttons with a filled background switch to white
  // afterwards, so these calls must follow it.
  finish_.SetNormalTextColor(0xFFFFFF);
  finish_.SetTextColor(0xFFFFFF);
  button(back_, "上一步", IDC_BACK, CRect(8, cy - 35, 88, cy - 7), false);
  back_.SetIcon(387, "PNG", TRUE);
  back_.SetStyle(CYaButton::kPicture);
  button(next_, "下一步", IDC_NEXT, CRect(cx - 88, cy - 35, cx - 8, cy - 7), true);
  next_.SetIcon(386, "PNG", FALSE);
  next_.SetStyle(CYaButton::kPicture);
  button(custom_, "自定义路径", IDC_CUSTOM, CRect(250, 250, 358, 268), false);
  // The position is a placeholder. OnCustomPath moves this button and path_label_ next to
  // target_edit_ before it shows them.
  button(default_, "默认路径", IDC_DEFAULT, CRect(0, 0, 70, 20), false);
  const RECT two{2, 2, 2, 2};
  button(browse_, "浏览...", IDC_BROWSE, CRect(300, 190, 360, 214), true);
  browse_.SetStateImages(354, 353, 355, 354, "PNG", &two);
  browse_.SetNormalTextColor(0xFFFFFF);
  browse_.SetTextColor(0xFFFFFF);

  folder_label_.Create("当前尚未选择文件夹", WS_CHILD | WS_VISIBLE, CRect((cx - 208) / 2, 160, (cx + 208) / 2, 178),
                       this, 1111);
  folder_label_.SetColor(kGrey);
  device_label_.Create(kChooseDevice, WS_CHILD, label_rect_, this, 1116);
  device_label_.SetColor(kGrey);
  path_label_.Create("备份路径", WS_CHILD, CRect(0, 0, 50, 20), this, 1118);
  for (CYaLabel* l : {&folder_label_, &device_label_, &path_label_}) l->SetParentDC(GetMemDC());
  device_label_.ShowWindow(SW_HIDE);
  path_label_.ShowWindow(SW_HIDE);
  folder_label_.setToolTip(ToQ(folder_label_.GetWindowText()));
  device_label_.setToolTip(ToQ(kChooseDevice));

  const RECT three{3, 3, 3, 3};
  const CRect folder_rect(36, 190, 290, 214);
  folder_edit_.Create(WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, folder_rect, this, IDC_FOLDER);
  target_edit_.Create(WS_CHILD | ES_AUTOHSCROLL,
                      CRect(folder_rect.left + 30, folder_rect.top + 5, folder_rect.right + 20,
                            folder_rect.bottom + 5),
                      this, IDC_TARGET);
  target_edit_.ShowWindow(SW_HIDE);
  for (CYaEdit* e : {&folder_edit_, &target_edit_}) {
    e->SetNormalBorderImage(316, "PNG", &three);
    e->SetFocusBorderImage(315, "PNG", &three);
  }
  // Connected after folder_label_ has been created, since OnFolderTyped writes to it. Passing this
  // as the context ties the connection to the dialog's lifetime.
  QObject::connect(folder_edit_.Field(), &QLineEdit::textChanged, this, [this]() { OnFolderTyped(); });

  // Kept in a member because OnNext returns the list to this size when there are more than four
  // devices.
  list_rect_ = CRect(30, 70, 370, 240);
  devices_.CreateWnd(this, list_rect_, IDC_DEVICES, WS_CHILD);
  devices_.ShowWindow(SW_HIDE);
  devices_.InitImageList(40, 40);
  devices_.SetTextIcon(397, "PNG");
  return TRUE;
}

void CCreateBackup::DrawSkin(CDC* dc, int cx, int cy) {
  DrawDialogFrame(dc, cx, cy, title_bar_, title_icon_, CRect(12, 8, 28, 24), "创建备份");
  // Step 1 paints its own badge, picture and caption and returns; everything below belongs to step
  // 2.
  if (step_ == 1) {
    badge1_.Draw(dc, 10, 38);
    folder_picture_.Draw(dc, 157, 75);  // above the folder's label
    dc->SetTextColor(kGrey);
    CRect r(36, 45, cx - 10, 63);
    dc->DrawText("选择将要备份的文件夹", &r, DT_SINGLELINE | DT_NOPREFIX);
    return;
  }
  badge2_.Draw(dc, 10, 38);
  int x = 46;
  // Draws one run of text at x and moves x past it, so the sentence can change colour midway.
  // max_width caps a run, 0 meaning no cap: a folder name 300 wide is drawn in 208 with an
  // ellipsis, and the next run starts 208 further on.
  auto piece = [&](const std::string& text, COLORREF color, int max_width) {
    dc->SetTextColor(color);
    CSize size = dc->GetTextExtent(text);
    const int w = max_width > 0 ? std::min<int>(size.cx, max_width) : size.cx;
    CRect r(x, 45, x + w, 45 + size.cy);
    dc->DrawText(text, &r, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    x += w;
  };
  piece("将", kGrey, 0);
  x += 6;
  piece(folder_name_, kBlue, 208);
  piece("备份到设备:", kGrey, 0);
  if (devices_.GetItemCount() == 0) no_device_.Draw(dc, 46, 66);
}

void CCreateBackup::keyPressEvent(QKeyEvent* event) {
  // Enter ends here and is not passed to CYaDialog; all other keys are.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
  CYaDialog::keyPressEvent(event);
}

void CCreateBackup::OnBrowse() {
  std::string folder;
  // A cancelled or empty choice leaves the earlier folder as it was.
  if (!Hooks().pick_folder(this, &folder) || folder.empty()) return;
  folder_path_ = folder;
  folder_edit_.SetWindowText(folder);
  // Set after the edit field, so the name from LastComponent stands even if changing the text has
  // run OnFolderTyped.
  folder_name_ = LastComponent(folder);
  folder_label_.SetWindowText(folder_name_);
  folder_label_.setToolTip(ToQ(folder_name_));
}

// Keeps the backup's name in step with the path being typed. "/home/docs/" gives "docs"; text
// without a slash is taken whole; "/" alone loses its slash and leaves the name empty, which
// OnNext fills in later. A field in cue mode counts as empty.
void CCreateBackup::OnFolderTyped() {
  std::string text = folder_edit_.IsCueMode() ? std::string() : folder_edit_.GetWindowText();
  if (text.find('/') == std::string::npos) {
    folder_name_ = text;
    folder_label_.SetWindowText(text);
    return;
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  const std::string candidate = slash == std::string::npos ? text : text.substr(slash + 1);
  if (candidate != folder_name_) {
    folder_name_ = candidate;
    folder_label_.SetWindowText(candidate);
    folder_label_.setToolTip(ToQ(candidate));
  }
}

// Moves from step 1 to step 2. The checks run from cheap to costly: empty text, missing directory,
// folder rules, then the kernel. Each failure shows a message and returns while step_ is still 1,
// so the user can correct the path and press the button again.
void CCreateBackup::OnNext() {
  folder_path_ = folder_edit_.IsCueMode() ? std::string() : folder_edit_.GetWindowText();
  if (folder_path_.empty()) {
    ShowBox("请选择要备份的文件夹！", this);
    return;
  }
  if (!IsDirectory(folder_path_)) {
    ShowBox("此路径不存在！", this);
    return;
  }
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  // The folder of an existing tree is the kernel's to answer (a backup
  // source is taken up again); what it would refuse is refused here.
  const err_t refused = CheckNewTreeFolder(folder_path_);
  if (refused == ERR_INVALID_PATH || refused == ERR_NESTED_TREE) {
    ShowBox(RefusedFolderText(refused, folder_path_), this);
    return;
  }
  // The root folder has no last component: it gets a readable name.
  if (folder_name_.empty()) folder_name_ = FolderDisplayName(folder_path_);
  yt::BackupInfo info;
  const err_t r = kernel->CreateBackup(folder_name_.c_str(), folder_path_.c_str(), &info);
  // 62 is no failure here: info is used just as after 0, and existing_ keeps DropCreatedBackup
  // from destroying a backup this dialog did not make.
  if (r == 62) {
    existing_ = true;
  } else if (r != 0) {
    switch (r) {
      case 8: ShowBox("此目录已经是同步目录， 不能用于备份！", this); break;
      case 61: ShowBox("此目录已经是备份目录", this); break;
      case 6: YT_LOGE("UI_ERROR_SYNC_EXIST"); ShowBox(kUnknown, this); break;
      case 7: YT_LOGE("UI_ERROR_SYNC_NOENT"); ShowBox(kUnknown, this); break;
      // Cases 10 and 59 take their text from RefusedFolderText, so a refusal by the kernel reads
      // like one from the check above.
      case 10: YT_LOGE("UI_ERROR_NESTED_TREE"); ShowBox(RefusedFolderText(ERR_NESTED_TREE, folder_path_), this); break;
      case 59: ShowBox(RefusedFolderText(ERR_INVALID_PATH, folder_path_), this); break;
      case 11: YT_LOGE("UI_ERROR_DIR_NOENT"); ShowBox(kUnknown, this); break;
      case 29: YT_LOGE("UI_ERROR_CONTENT"); ShowBox(kUnknown, this); break;
      default: ShowBox(kUnknown, this); break;
    }
    return;
  }
  backup_id_ = info.backup_id;
  source_tree_id_ = info.src_tree.tree_id;

  std::vector<yt::DeviceInfo> devices;
  if (kernel->ListBackupTargetDevice(backup_id_, &devices) != 0) {
    ShowBox(kUnknown, this);
    return;
  }
  items_.clear();
  devices_.DeleteAllItems();
  // Forgetting the clicked row makes the first click on the new list count as a change, which puts
  // path_mode_ back to the default path.
  clicked_item_ = -1;
  // Adds the list row and its items_ entry together; the click and finish handlers index items_ by
  // row, so neither may be added, removed or sorted alone.
  auto add = [&](const yt::DeviceInfo& d, bool target) {
    const int i = devices_.GetItemCount();
    devices_.InsertItem(i, "");
    devices_.SetItemImages(i, 389, 388, 390, 0, "PNG");
    // Under the name, where the device is (two of one name are told apart
    // by it) and whether it holds a backup already.
    std::string where = d.id == 0 ? "本机" : d.address;
    // The two spaces are needed only after some text. Device PC with id 0 and a backup reads "PC",
    // then "本机  已备份" on the second line; with an empty address and no backup only the name
    // remains.
    if (target) where += where.empty() ? "已备份" : "  已备份";
    devices_.SetItemText(i, where.empty() ? d.name : d.name + "\n" + where);
    items_.push_back(BackupDeviceItem{d.id, target ? 1 : 0, d.backup_root});
  };
  // Two passes put the devices that can still be chosen above those that already hold a backup.
  // Offline devices are left out of both.
  for (const yt::DeviceInfo& d : devices) {
    if (d.is_online && !d.is_backup) add(d, false);
  }
  for (const yt::DeviceInfo& d : devices) {
    if (d.is_online && d.is_backup) add(d, true);
  }
  if (!devices.empty()) {
    if (devices.size() > 4) {
      devices_.MoveWindow(list_rect_);
    } else {
      devices_.MoveWindow(30, 120, 350, 150);
    }
    devices_.ShowWindow(SW_SHOW);
    device_label_.ShowWindow(SW_SHOW);
  } else {
    devices_.ShowWindow(SW_HIDE);
  }
  // From here on DrawSkin paints step 2; the controls below are switched to match, and Invalidate
  // at the end brings the new picture up.
  step_ = 2;
  back_.ShowWindow(SW_SHOW);
  finish_.ShowWindow(SW_SHOW);
  SetDefID(IDC_FINISH);
  next_.ShowWindow(SW_HIDE);
  browse_.ShowWindow(SW_HIDE);
  folder_edit_.ShowWindow(SW_HIDE);
  folder_label_.ShowWindow(SW_HIDE);
  // Clears a path typed during an earlier visit to step 2.
  target_edit_.SetWindowText("");
  SetDeviceLabel(kChooseDevice, label_rect_);
  Invalidate();
}

void CCreateBackup::SetDeviceLabel(const std::string& text, const CRect& where) {
  device_label_.SetWindowText(text);
  device_label_.setToolTip(ToQ(text));
  device_label_.MoveWindow(where);
}

// With show false all four path controls go. Otherwise path_mode_ decides: 1 offers the switch to
// a custom path, 0 shows the edit field with its label and the way back. device_label_ is hidden
// in mode 0 but never shown here; callers do that.
void CCreateBackup::ShowPathControls(bool show) {
  if (!show) {
    custom_.ShowWindow(SW_HIDE);
    default_.ShowWindow(SW_HIDE);
    path_label_.ShowWindow(SW_HIDE);
    target_edit_.ShowWindow(SW_HIDE);
    return;
  }
  if (path_mode_ == 1) {
    custom_.ShowWindow(SW_SHOW);
    default_.ShowWindow(SW_HIDE);
    path_label_.ShowWindow(SW_HIDE);
    target_edit_.ShowWindow(SW_HIDE);
  } else {
    custom_.ShowWindow(SW_HIDE);
    default_.ShowWindow(SW_SHOW);
    path_label_.ShowWindow(SW_SHOW);
    target_edit_.ShowWindow(SW_SHOW);
    device_label_.ShowWindow(SW_HIDE);
  }
}

void CCreateBackup::OnDeviceClick(int item) {
  // A click outside the rows arrives as -1 and restores the prompt to choose a device.
  if (item < 0 || item >= static_cast<int>(items_.size())) {
    SetDeviceLabel(kChooseDevice, label_rect_);
    device_label_.ShowWindow(SW_SHOW);
    ShowPathControls(false);
    target_edit_.SetWindowText("");
    return;
  }
  // A different device starts over with its default path. A second click on the same one keeps
  // path_mode_, so a path being typed stays in view.
  if (item != clicked_item_) {
    ShowPathControls(false);
    path_mode_ = 1;
    clicked_item_ = item;
  }
  const BackupDeviceItem& it = items_[static_cast<size_t>(item)];
  if (it.is_target) {
    // A device that already holds a backup cannot be a target again, so finishing is blocked until
    // a free one is clicked.
    finish_.EnableWindow(FALSE);
    SetDeviceLabel("在本设备已有备份", label_rect_);
    device_label_.ShowWindow(SW_SHOW);
    ShowPathControls(false);
  } else {
    finish_.EnableWindow(TRUE);
    // This narrower place ends at 245 and leaves room for custom_, which starts at 250.
    SetDeviceLabel("默认备份到 " + it.backup_root, CRect(30, 250, 245, 265));
    device_label_.ShowWindow(SW_SHOW);
    // Must come after the label is shown, because in custom mode it hides that label again.
    ShowPathControls(true);
  }
}

void CCreateBackup::OnCustomPath() {
  path_mode_ = 0;
  device_label_.ShowWindow(SW_HIDE);
  custom_.ShowWindow(SW_HIDE);
  target_edit_.ShowWindow(SW_SHOW);
  CRect edit;
  // The rectangle comes in screen coordinates and is converted back, as MoveWindow places children
  // relative to the dialog.
  target_edit_.GetWindowRect(&edit);
  ScreenToClient(&edit);
  default_.MoveWindow(edit.right + 4, edit.top, 50, 20);
  default_.ShowWindow(SW_SHOW);
  path_label_.MoveWindow(edit.left - 60, edit.top + 2, 50, 20);
  path_label_.ShowWindow(SW_SHOW);
  // The button just pressed is now hidden, so the focus goes to the list.
  devices_.SetFocus();
}

void CCreateBackup::OnDefaultPath() {
  path_mode_ = 1;
  device_label_.ShowWindow(SW_SHOW);
  custom_.ShowWindow(SW_SHOW);
  target_edit_.ShowWindow(SW_HIDE);
  default_.ShowWindow(SW_HIDE);
  path_label_.ShowWindow(SW_HIDE);
  devices_.SetFocus();
}

// Undoes the creation done by OnNext. Nothing happens before a backup exists, or once existing_ is
// set. Resetting the ids prevents a second destroy when going back is followed by cancelling.
void CCreateBackup::DropCreatedBackup() {
  if (backup_id_ != -1 && !existing_) {
    if (yt::IYaltorKernel* kernel = AppKernel()) kernel->DestroyBackup(backup_id_);
    backup_id_ = -1;
    source_tree_id_ = -1;
  }
}

void CCreateBackup::OnBack() {
  DropCreatedBackup();
  step_ = 1;
  for (CWnd* w : std::initializer_list<CWnd*>{&devices_, &back_, &finish_, &custom_, &default_,
                                              &target_edit_, &device_label_, &path_label_}) {
    w->ShowWindow(SW_HIDE);
  }
  for (CWnd* w : std::initializer_list<CWnd*>{&next_, &browse_, &folder_edit_, &folder_label_}) {
    w->ShowWindow(SW_SHOW);
  }
  // OnDeviceClick may have disabled it for a device with a backup; the next visit to step 2 starts
  // with it enabled.
  finish_.EnableWindow(TRUE);
  SetDefID(IDC_NEXT);
  Invalidate();
}

void CCreateBackup::OnFinish() {
  // Whether the edit field is visible decides if its text counts, so text left there after a
  // return to the default path is ignored.
  const bool custom = target_edit_.IsWindowVisible();
  const std::string root = custom && !target_edit_.IsCueMode() ? target_edit_.GetWindowText() : std::string();
  if (custom && root.empty()) {
    ShowBox("请选择备份的文件夹！", this);
    return;
  }
  const int item = devices_.GetSelectedItem();
  if (item < 0 || item >= static_cast<int>(items_.size())) {
    ShowBox("请选择您要备份到的设备", this);
    return;
  }
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  yt::TreeInfo target;
  const err_t r = kernel->AddBackupTragetDevice(backup_id_, items_[static_cast<size_t>(item)].device_id,
                                                &target, custom ? root.c_str() : nullptr);
  if (r != 0) {
    // A refusal keeps the dialog open at step 2 with the backup in place, so another device or
    // path can be tried.
    switch (r) {
      case 8: ShowBox("远端目录已经是一个同步目录， 不能用于备份！", this); break;
      case 22: ShowBox("远端目录不存在!", this); break;
      case 59: ShowBox("请输入合法路径!", this); break;
      case 60: ShowBox("远端目录不是空目录！", this); break;
      case 7: YT_LOGE("UI_ERROR_SYNC_NOENT"); ShowBox(kUnknown, this); break;
      case 9: YT_LOGE("UI_ERROR_TREE_NOENT"); ShowBox(kUnknown, this); break;
      case 18: YT_LOGE("UI_ERROR_TIMEOUT"); ShowBox(kUnknown, this); break;
      default: ShowBox(kUnknown, this); break;
    }
    return;
  }
  // SetSyncMode needs both trees: the source id was kept by OnNext, the target id has only just
  // been returned.
  target_tree_id_ = target.tree_id;
  kernel->SetSyncMode(source_tree_id_, target_tree_id_, 0, -1);
  target_path_ = target.root;
  target_device_text_ = target.is_local ? std::string("本机") : target.device.name;
  // Closes without DropCreatedBackup, so the finished backup stays.
  EndDialog(IDOK);
}

void CCreateBackup::OnCancel() {
  DropCreatedBackup();
  CYaDialog::OnCancel();
}

BOOL CCreateBackup::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_BROWSE: OnBrowse(); return TRUE;
    case IDC_NEXT: OnNext(); return TRUE;
    case IDC_BACK: OnBack(); return TRUE;
    case IDC_FINISH: OnFinish(); return TRUE;
    case IDC_CUSTOM: OnCustomPath(); return TRUE;
    case IDC_DEFAULT: OnDefaultPath(); return TRUE;
    default: return CYaDialog::OnCommand(wp, lp);
  }
}

BOOL CCreateBackup::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
  const NMHDR* nm = reinterpret_cast<const NMHDR*>(lp);
  // The notification carries no row that is used here; the list's selection supplies it, and -1 is
  // handled by OnDeviceClick.
  if (nm && nm->idFrom == IDC_DEVICES && nm->code == NM_CLICK) {
    OnDeviceClick(devices_.GetSelectedItem());
    return TRUE;
  }
  return CYaDialog::OnNotify(wp, lp, result);
}
