// The second page of the main window: one row per (backup, target) pair in
// which this device holds one end.
#ifndef YT_DESKTOP_APP_BACKUP_PAGE_H_
#define YT_DESKTOP_APP_BACKUP_PAGE_H_

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/page_common.h"
#include "desktop/app/ya_list_sync.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "desktop/skin/ya_list.h"
#include "kernel/values/records.h"

// What a row stands for.
struct BackupRowData {
  int32_t direction;         // 1 the source is here, 0 the target is here
  int32_t backup_id;
  int32_t local_tree_id;
  int32_t remote_tree_id;
  int32_t remote_device_id;
};

class CYaListBackup : public CYaClickList {
 public:
  ~CYaListBackup() override;
  BOOL SetArrowImage(int row, UINT id);
  BOOL SetPeerIcon(int row, UINT id);
  BOOL SetMenuImage(UINT id);
  void Clear();
  CSkinImage* ArrowImage(int row) const { return Find(arrows_, row); }
  CSkinImage* PeerIcon(int row) const { return Find(peers_, row); }
  bool IsHandAt(CPoint point);
  // The tool tip at a point: the whole status over the status cell.
  std::string TipAt(CPoint point);

 protected:
  void DrawSubItem(CDC* dc, int row, int col, const CRect& cell) override;
  void OnMouseMove(UINT flags, CPoint point) override;
  void OnDestroy() override;

 private:
  using Images = std::vector<std::pair<int, CSkinImage*>>;
  static CSkinImage* Find(const Images& list, int row);
  static BOOL SetImage(Images& list, int row, UINT id);
  void ReleaseAll();
  Images arrows_;
  Images peers_;
  CSkinImage* menu_ = nullptr;
};

class CPage1 : public CYaDialog {
 public:
  enum : UINT {
    IDC_LIST = 1014, IDC_CREATE = 1000, IDC_DELETE_HIDDEN = 1012,
    ID_CONFIGURE = 1185, ID_REMOVE = 1186, ID_BACKUP_NOW = 1187,
  };
  enum { kStatusTimer = 1 };

  explicit CPage1(CWnd* parent = nullptr);
  ~CPage1() override;
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  static std::string FormatLastBackup(int64_t t);
  // The status cell of a row: broken, the other device's key not taken by
  // the user, the other device out of reach, the last backup, or that none
  // was made yet.
  static std::string RowStatus(const yt::BackupInfo& backup, const yt::TreeInfo& target,
                               bool source_here);
  void ReloadList();
  void OnCellClick(int row, int col);
  void OnDoubleClick(int row);
  void ShowRowMenu(int row, const CRect& cell);
  void OnConfigure();
  void OnCreateBackup();
  int FindRow(int32_t local_tree_id, int32_t remote_tree_id) const;

  CYaListBackup& List() { return list_; }
  CYaButton& CreateButton() { return create_; }
  const BackupRowData* Row(int row) const;
  int SelectedRow() const { return selected_; }
  void SetSelectedRow(int row) { selected_ = row; }
  bool StatusTimerRunning() const { return busy_.running(); }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  void OnTimer(UINT_PTR id) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::vector<yt::BackupInfo> QueryAll();
  void AppendRow(const yt::BackupInfo& backup, const yt::TreeInfo& target, bool source_here);
  void OpenRowFolder(int row);
  void OnKernelEvent(WPARAM wp, LPARAM lp);
  void OnStatusTimer();
  void FreeRows();

  CYaListBackup list_;
  CYaButton create_;
  CYaButton delete_hidden_;
  CSkinImage top_bar_;
  CSkinImage empty_;
  std::vector<BackupRowData*> rows_;
  int selected_ = -1;
  BusyTimer busy_{this, kStatusTimer};
};

#endif  // YT_DESKTOP_APP_BACKUP_PAGE_H_
