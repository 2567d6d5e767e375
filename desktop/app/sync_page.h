// The first page of the main window: the user's sync folders with their
// live status, and what can be done with each.
#ifndef YT_DESKTOP_APP_SYNC_PAGE_H_
#define YT_DESKTOP_APP_SYNC_PAGE_H_

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/app/page_common.h"
#include "desktop/app/ya_list_sync.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "kernel/values/records.h"

class CPage0 : public CYaDialog {
 public:
  enum : UINT {
    IDC_LIST = 1056, IDC_CREATE = 1055, IDC_SYNC_ALL = 1093,
    ID_SYNC_NOW = 1188, ID_SHARE = 1189, ID_DISCONNECT = 1190, ID_DELETE = 1191,
    ID_DEVICES = 1192, ID_PREVIEW = 1197, ID_REFUSE = 1198,
  };
  enum { kStatusTimer = 1, kAgeTimer = 2 };

  explicit CPage0(CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  // The status text of a last synchronisation at time t (seconds since
  // 1970, negative never) seen at now.
  static std::string FormatLastSync(int64_t t, time_t now);
  static std::string FormatLastSync(int64_t t) { return FormatLastSync(t, time(nullptr)); }
  // Seconds from now until FormatLastSync(t) reads otherwise; -1 never.
  static int64_t SecondsToNextAge(int64_t t, time_t now);
  static std::string FormatTransferStatus(const yt::TreeStatus& status);
  // What a tree that is not done is busy with or waits for: transfers, the
  // scan, reading or comparing the other device's list, the folder's own
  // changes being read, files to receive or changes left; empty when there
  // is none of them.
  static std::string FormatProgress(const yt::TreeStatus& status);
  // Whether a new list differs from the shown one in what builds the rows.
  static bool SyncListChanged(const std::vector<yt::SyncInfo>& old_list,
                              const std::vector<yt::SyncInfo>& new_list);

  void UpdateSyncList(const std::vector<yt::SyncInfo>& syncs);
  void OnCellClick(int row, int col, CPoint point);
  void OnDoubleClick(int row);
  void OnCreateSync();
  void OnSyncAll();
  void ShowRowMenu(int row, const CRect& cell);
  // Whether the sync is a share invitation that still waits for the user.
  static bool IsWaitingInvitation(int32_t sync_id);

  CYaListSync& List() { return list_; }
  CYaButton& CreateButton() { return create_; }
  CYaButton& SyncAllButton() { return sync_all_; }
  int CurrentSync() const { return current_sync_; }
  void SetCurrentSync(int32_t id) { current_sync_ = id; }
  bool StatusTimerRunning() const { return busy_.running(); }
  // What the empty page says under its picture.
  const std::string& EmptyHint() const { return empty_hint_; }
  UINT AgeTimerMs() const { return age_timer_ms_; }
  const std::set<int32_t>& BusySyncs() const { return busy_.busy(); }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  void OnTimer(UINT_PTR id) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::vector<yt::SyncInfo> QueryAll();
  void Rebuild();
  // The syncs in the order their rows take.
  std::vector<const yt::SyncInfo*> RowOrder(const std::vector<yt::SyncInfo>& syncs) const;
  void OnKernelEvent(WPARAM wp, LPARAM lp);
  void OnStatusTimer();
  void OnAgeTimer();
  // Arms the age timer for the next second at which a row's time of its
  // last sync reads otherwise (at most a minute on).
  void ArmAgeTimer();
  void OpenFolder(const yt::SyncInfo& sync);
  void DestroySync(int32_t id);
  void RunDialog(UINT command, int32_t sync_id);
  void AppendRow(const yt::SyncInfo& sync, bool local);
  // Whether the sync's row speaks of its local tree; *known: its status
  // was read into *status.
  bool QueryLocalStatus(const yt::SyncInfo& sync, yt::TreeStatus* status, bool* known);
  // Why the local folder of a sync cannot take part now, or empty.
  std::string LocalFolderProblem(const yt::SyncInfo& sync, const yt::TreeStatus& status,
                                 bool known);
  // Folders of the local tree that cannot be read or watched, or names
  // that wait because this disk folds case; empty if none.
  static std::string LocalFolderNote(const yt::TreeStatus& status);
  // Puts each local row's folder problem, or else its progress, in its
  // status column, and the usual text back on rows where neither is left.
  void ShowFolderProblems();
  void UpdateEmptyHint();

  CYaListSync list_;
  CYaButton create_;
  CYaButton sync_all_;
  CSkinImage top_bar_;
  CSkinImage empty_;
  std::vector<yt::SyncInfo> shown_;
  std::vector<int32_t> order_;  // sync ids in the order of the rows
  std::map<int32_t, int64_t> last_times_;
  UINT age_timer_ms_ = 0;
  // Syncs whose row shows a folder problem or progress.
  std::set<int32_t> problem_rows_;
  std::string empty_hint_;
  // Kept busy in busy_ while any row shows progress (no sync has this id).
  static constexpr int32_t kProgressRows = -1;
  int32_t current_sync_ = -1;
  BusyTimer busy_{this, kStatusTimer};
};

#endif  // YT_DESKTOP_APP_SYNC_PAGE_H_
