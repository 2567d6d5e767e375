/*
 * Lets the user pick a local folder and asks the kernel to create a tree for the given sync in it.
 * OnInitDialog builds the controls, and OnCommand routes their ids to OnBrowse, OnOk or a plain
 * cancel. The chosen path lives only in the edit box: OnBrowse writes it there and OnOk reads it
 * back. Each refusal in OnOk shows a message and leaves the dialog open, so another folder can be
 * tried.
 */
#include "desktop/app/sync_local_dialog.h"

#include "desktop/app/event_listener.h"
#include "desktop/app/page_common.h"
#include "desktop/app/ui_helpers.h"

CSyncLocal::CSyncLocal(int32_t sync_id, CWnd* notify, CWnd* parent)
    : CYaDialog(kTemplate, parent), sync_id_(sync_id), notify_(notify) {
  RegisterTemplate();
}

void CSyncLocal::RegisterTemplate() {
  // Each new dialog calls this from its constructor, so the template is registered once and later
  // calls return here.
  if (FindDialogTemplate(kTemplate)) return;
  RegisterDialogTemplate(DialogTemplate{kTemplate, WS_POPUP, 267, 177, "同步到本机", {}});
}

BOOL CSyncLocal::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetDefID(IDC_OK);
  SetWindowText("同步到本机");
  // The controls are laid out for this size, not for the template's 267 by 177; cx and cy below
  // repeat it and must change with it.
  resize(400, 265);
  title_bar_.LoadFromResource(nullptr, 356, "PNG");
  title_icon_.LoadFromResource(nullptr, 319, "PNG");
  const int cx = 400, cy = 265;
  CreateCloseButton(close_, this, cx);
  auto push = [&](CYaButton& b, const char* text, UINT id, const CRect& r) {
    b.Create(text, WS_CHILD | WS_VISIBLE, r, this, id);
    b.SetStateImages(354, 353, 355, 354, "PNG");
    b.SetParentDC(GetMemDC());
    b.SetNormalTextColor(0xFFFFFF);
    b.SetTextColor(0xFFFFFF);
  };
  push(ok_, "确定", IDC_OK, CRect(cx - 192, cy - 40, cx - 112, cy - 12));
  push(cancel_, "取消", IDC_CANCEL, CRect(cx - 96, cy - 40, cx - 16, cy - 12));
  push(browse_, "浏览...", IDC_BROWSE, CRect(300, 130, 380, 158));
  hint_.Create("请选择一个本机的文件夹，用于放置该同步文件夹的数据", WS_CHILD | WS_VISIBLE,
               CRect(20, 50, 380, 70), this, 1058);
  hint_.SetColor(RGB(102, 102, 102));
  place_.Create("该同步文件夹放置在：", WS_CHILD | WS_VISIBLE, CRect(20, 100, 380, 120), this, 1063);
  browse_hint_.Create("单击浏览将远端的同步文件夹同步到本地", WS_CHILD | WS_VISIBLE,
                      CRect(20, 170, 380, 190), this, 1059);
  browse_hint_.SetColor(RGB(102, 102, 102));
  for (CYaLabel* l : {&hint_, &place_, &browse_hint_}) l->SetParentDC(GetMemDC());
  edit_.Create(WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, CRect(20, 130, 290, 158), this, IDC_PATH);
  const RECT three{3, 3, 3, 3};
  edit_.SetNormalBorderImage(316, "PNG", &three);
  edit_.SetFocusBorderImage(315, "PNG", &three);
  return TRUE;
}

void CSyncLocal::DrawSkin(CDC* dc, int cx, int cy) {
  DrawDialogFrame(dc, cx, cy, title_bar_, title_icon_, CRect(12, 8, 28, 24), "同步到本机");
}

BOOL CSyncLocal::OnCommand(WPARAM wp, LPARAM lp) {
  switch (LOWORD(wp)) {
    case IDC_BROWSE:
      OnBrowse();
      return TRUE;
    case IDC_OK:
      OnOk();
      return TRUE;
    case IDC_CANCEL:
      EndDialog(IDCANCEL);
      return TRUE;
    default:
      return CYaDialog::OnCommand(wp, lp);
  }
}

void CSyncLocal::OnBrowse() {
  std::string folder;
  // A pick that returns false empties the box, so a path entered earlier is dropped too.
  if (!Hooks().pick_folder(this, &folder)) folder.clear();
  edit_.SetWindowText(folder);
}

void CSyncLocal::OnOk() {
  // In cue mode the box counts as empty, whatever text it shows.
  const std::string path = edit_.IsCueMode() ? std::string() : edit_.GetWindowText();
  if (path.empty()) {
    ShowBox("请选择本地同步目录", this);
    return;
  }
  if (!IsDirectory(path)) {
    ShowBox("目录不存在！", this);
    return;
  }
  const err_t refused = CheckNewSyncFolder(path);
  if (refused != 0) {
    ShowBox(refused == ERR_EXISTING_TREE ? "此目录已经是同步目录！" : RefusedFolderText(refused, path),
            this);
    return;
  }
  yt::IYaltorKernel* kernel = AppKernel();
  if (!kernel) return;
  yt::TreeInfo tree;
  // The folder can change after the checks above, so the kernel's own refusals are put into words
  // again; a code without a text of its own ends as the unknown error.
  const err_t r = kernel->CreateTree(sync_id_, path.c_str(), &tree);
  if (r != 0) {
    ShowBox(r == ERR_NONEXISTENT_DIRECTORY       ? "目录不存在！"
            : r == ERR_EXISTING_TREE             ? "此目录已经是同步目录！"
            : !RefusedFolderText(r).empty()      ? RefusedFolderText(r, path)
                                                 : "未知错误",
            this);
    return;
  }
  kernel->AddFavorite(tree.tree_id, "/");
  // Sent only once the tree exists. It is posted, so CPage0 rebuilds its list when the message is
  // dispatched and not inside this call.
  if (notify_) notify_->PostMessage(WM_YT_SYNC_LOCAL_DONE, 0, 0);
  EndDialog(IDOK);
}
