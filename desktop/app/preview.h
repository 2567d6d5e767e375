// Browses the copy of a sync that lies on other devices, folder by folder:
// files can be fetched into the download cache and opened, or fetched into a
// chosen folder, and with write permission a local file can be sent into the
// folder shown.
#ifndef YT_DESKTOP_APP_PREVIEW_H_
#define YT_DESKTOP_APP_PREVIEW_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/app/ya_list_sync.h"
#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"
#include "desktop/skin/ya_list.h"
#include "kernel/values/records.h"

// The small modal window that shows a transfer's progress; closing it
// cancels the transfer.
class CPreviewWait : public CYaDialog {
 public:
  enum { kTemplate = 141 };
  explicit CPreviewWait(CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;
  void SetText(const std::string& text);
  void SetPercent(int percent);
  int Percent() const { return percent_; }
  const std::string& Text() const { return text_; }
  CYaButton& CloseButton() { return close_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;

 private:
  std::string text_;
  int percent_ = 0;
  CYaButton close_;
  CYaLabel label_;
  CYaLabel percent_label_;
  CSkinImage picture_;
  bool made_ = false;
};

class CPreView : public CYaDialog {
 public:
  enum { kTemplate = 140 };
  enum : UINT {
    IDC_UP = 1065, IDC_UPLOAD = 1135, IDC_PATH = 1000, ID_DOWNLOAD = 1196, IDC_LEVELS = 1138,
    IDC_FILES = 1136, IDC_COUNT = 1139,
  };
  enum { kDownloadTimer = 1, kUploadTimer = 2, kRefreshTimer = 3, kUploadShownTimer = 4 };
  // How long after an upload ends the folder is listed again while the
  // file does not show.
  enum { kUploadShownMs = 60000 };

  CPreView(int32_t sync_id, CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  // How often a running transfer is asked for its state (tests shorten it).
  static void SetPollPeriod(int ms);
  // How often the folder shown is listed again (tests lengthen it).
  static void SetRefreshPeriod(int ms);

  static std::string FormatTime(int64_t mtime_ms);
  // The folder shown, as a path in the sync ("/" for the top).
  std::string FolderPath();
  void ListFolder(const std::string& path);
  void FillList(const std::vector<yt::FileInfo>& files);
  void RefreshFolder();
  void EnterFolder(int row);
  void OnUp();
  void OnPathBar();
  void OnLevelChosen(int index);
  void OnCellClick(int row, int col);
  void OnDoubleClick(int row);
  void OnDownloadTo();
  void StartDownload(const std::string& name, const std::string& target);
  void OnUpload();
  void OnDownloadTimer();
  void OnUploadTimer();

  CYaListSync& List() { return list_; }
  CYaButton& UpButton() { return up_; }
  CYaButton& UploadButton() { return upload_; }
  CYaButton& PathBar() { return path_; }
  CListBoxEx& Levels() { return levels_; }
  CYaLabel& CountLabel() { return count_; }
  // The progress window of the running transfer (null before the first).
  CPreviewWait* Wait() { return wait_.get(); }
  int FolderRows() const { return folder_rows_; }
  int32_t DownloadTask() const { return download_task_; }
  int32_t UploadTask() const { return upload_task_; }
  const std::string& FilePath() const { return file_path_; }

 protected:
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  void OnTimer(UINT_PTR id) override;
  void OnLButtonDown(UINT flags, CPoint point) override;

 private:
  void ShowLevels();
  void HideLevels();
  // Enters a folder row, or fetches a file row's file into the cache and
  // opens it.
  void OpenRow(int row);
  void FinishDownload();
  void FinishUpload();
  std::string FileRelativePath(const std::string& name);
  bool ListingHas(const std::string& name) const;
  // One poll after an upload: the folder is listed again until the file
  // sent shows in it, the user leaves the folder, or the time runs out.
  void OnUploadShownTimer();
  int ProgressOf(const yt::UpDownloadStatus& status) const;

  // A download and an upload run alike: a task, a timer that polls it and
  // the moment between its end and the wait window's closing.
  enum Direction { kDownload, kUpload };
  struct Transfer {
    int32_t* task;
    bool* finishing;
    UINT_PTR timer;
  };
  Transfer TransferOf(Direction direction);
  // Shows the wait window while the transfer runs; true when it ended well
  // (the caller finishes it), false when the window closed first (the
  // transfer is stopped).
  bool WaitForTransfer(Direction direction, const std::string& text);
  // One poll: the bar follows the transfer, its end closes the window.
  void PollTransfer(Direction direction);
  // Ends the kernel's task of a transfer still running.
  void StopTransfer(Direction direction);

  int32_t sync_id_;
  int32_t download_task_ = -1;
  int32_t upload_task_ = -1;
  int clicked_row_ = -1;
  bool open_after_download_ = true;
  bool upload_allowed_ = true;
  int folder_rows_ = 0;
  std::vector<yt::FileInfo> last_listing_;
  std::string file_path_;
  bool download_finishing_ = false;
  bool upload_finishing_ = false;
  // The file an ended upload put into the folder shown, awaited in its
  // listing: the receiving device takes it in a moment after the transfer.
  std::string awaited_folder_;
  std::string awaited_name_;
  std::chrono::steady_clock::time_point awaited_until_;
  std::unique_ptr<CPreviewWait> wait_;
  CYaListSync list_;
  CYaButton close_;
  CYaButton up_;
  CYaButton upload_;
  CYaButton path_;
  CListBoxEx levels_;
  CYaLabel count_;
  CSkinImage title_bar_;
  CSkinImage title_icon_;
};

#endif  // YT_DESKTOP_APP_PREVIEW_H_
