// In-memory progress of the kernel's work, for the desktop: per tree (files
// to index, files and bytes in transfer, speeds), per pair of a local and a
// remote tree (the last comparison's totals and the running transfers), and
// per local tree the list of files in transfer. Nothing here is stored.
//
// Work announces itself with TreeManager::BeginTask, reports progress on the
// objects the Get operations return (a task monitor keeps them for the
// task's life), and ends with EndTask, handing back what it did not do. While
// any work is announced a once-a-second tick turns the bytes moved into
// speeds and logs a progress line per busy tree and per moving file.
#ifndef YT_KERNEL_STATUS_TREE_STATUS_H_
#define YT_KERNEL_STATUS_TREE_STATUS_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/values/records.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_timer.h"

namespace yt {

// Kinds of work.
enum TaskKind : int32_t { TASK_UPLOAD = 0, TASK_DOWNLOAD = 1, TASK_INDEX = 2 };

class ITreeStat {
 public:
  virtual ~ITreeStat() {}
  virtual void OnFileIndexed(int32_t n) = 0;
  virtual void OnFileTransferred(int32_t kind, int32_t n) = 0;
  virtual void OnFileSkipped(int32_t kind, int32_t n) = 0;
  virtual void OnByteTransferred(int32_t kind, int64_t n) = 0;
  virtual void OnByteSkipped(int32_t kind, int64_t n) = 0;
  virtual void BeginTask(int32_t kind, int32_t files, int64_t bytes) = 0;
  virtual void EndTask(int32_t kind, int32_t files, int64_t bytes) = 0;
};

// Lock-free: progress arrives once per file and once per buffer.
class TreeStat : public ITreeStat {
 public:
  void OnFileIndexed(int32_t n) override;
  void OnFileTransferred(int32_t kind, int32_t n) override;
  void OnFileSkipped(int32_t kind, int32_t n) override;
  void OnByteTransferred(int32_t kind, int64_t n) override;
  void OnByteSkipped(int32_t kind, int64_t n) override;
  void BeginTask(int32_t kind, int32_t files, int64_t bytes) override;
  void EndTask(int32_t kind, int32_t files, int64_t bytes) override;

  std::atomic<int32_t> num_file_to_index{0};
  std::atomic<int32_t> num_file_downloading{0};
  std::atomic<int32_t> num_file_uploading{0};
  std::atomic<int64_t> num_byte_downloading{0};
  std::atomic<int64_t> num_byte_uploading{0};
  std::atomic<int64_t> byte_downloaded_this_second{0};
  std::atomic<int64_t> byte_uploaded_this_second{0};
  std::atomic<int64_t> speed_download{0};
  std::atomic<int64_t> speed_upload{0};
  std::atomic<bool> is_transferring{false};
  // Refreshes of the tree running now.
  std::atomic<int32_t> num_scans{0};
  // Syncs of the tree reading a peer's rows now, and the rows they read so
  // far; syncs comparing the tree with a peer's now.
  std::atomic<int32_t> num_reads{0};
  std::atomic<int32_t> num_row_read{0};
  std::atomic<int32_t> num_compares{0};
  // Syncs of the tree asked for after a change of its rows, counted; and
  // the count as of the last sync of the tree that read, compared, or ran
  // to its end: while the first is ahead a sync is still to carry a change.
  std::atomic<int64_t> syncs_asked{0};
  std::atomic<int64_t> syncs_answered{0};
};

// What is left to move between a pair after its last comparison, as the
// tree status shows it.
struct SyncPairCounts {
  int32_t files_to_upload = 0;
  int32_t files_to_download = 0;
  int32_t files_consistent = 0;
  int64_t bytes_to_upload = 0;
  int64_t bytes_to_download = 0;
  // The size of the smallest file to receive; -1 when none is.
  int64_t smallest_to_download = -1;
  int64_t bytes_consistent = 0;
  // Every change found, of any kind, also one that waits for the other
  // device to act first.
  int32_t files_unsynced = 0;
};

class ITreePairStat {
 public:
  virtual ~ITreePairStat() {}
  virtual void OnFileTransferred(int32_t kind, int32_t n) = 0;
  virtual void OnFileSkipped(int32_t kind, int32_t n) = 0;
  virtual void SetCurrentFile(int32_t kind, const std::string& path) = 0;
  virtual void OnByteTransferred(int32_t kind, int64_t n) = 0;
  virtual void OnByteSkipped(int32_t kind, int64_t n) = 0;
  virtual void BeginTask(int32_t kind, int32_t files, int64_t bytes) = 0;
  virtual void EndTask(int32_t kind, int32_t files, int64_t bytes) = 0;
  // The last comparison of the pair (the sync updater), all at once: a
  // reader never sees the totals of two comparisons mixed.
  virtual void SetCounts(const SyncPairCounts& counts) = 0;
};

// Every field under the pair's own lock.
class TreePairStat : public ITreePairStat {
 public:
  void OnFileTransferred(int32_t kind, int32_t n) override;
  void OnFileSkipped(int32_t kind, int32_t n) override;
  void SetCurrentFile(int32_t kind, const std::string& path) override;
  void OnByteTransferred(int32_t kind, int64_t n) override;
  void OnByteSkipped(int32_t kind, int64_t n) override;
  void BeginTask(int32_t kind, int32_t files, int64_t bytes) override;
  void EndTask(int32_t kind, int32_t files, int64_t bytes) override;
  void SetCounts(const SyncPairCounts& counts) override;
  // Every change the last comparison found, whatever its kind.
  int32_t NumFileUnsynced();
  // The last comparison's totals; *compared false when the pair was never
  // compared.
  SyncPairCounts Counts(bool* compared);

  // Copies the fields into the record (ids untouched), under the lock.
  void Fill(TreePairStatus* status);
  // Speeds take the per-second counters, which restart (the tick).
  void Tick();
  void ZeroSpeeds();

 private:
  OsMutex mutex_;
  SyncPairCounts counts_;
  bool compared_ = false;
  int32_t num_file_downloading_ = 0;
  int32_t num_file_uploading_ = 0;
  int64_t num_byte_downloading_ = 0;
  int64_t num_byte_uploading_ = 0;
  int64_t byte_downloaded_this_second_ = 0;
  int64_t byte_uploaded_this_second_ = 0;
  int64_t speed_download_ = 0;
  int64_t speed_upload_ = 0;
  std::string upload_file_;
  std::string download_file_;
  bool is_transferring_ = false;
};

class ITransferList {
 public:
  virtual ~ITransferList() {}
  virtual void OnFileTransferred(int32_t kind, int32_t remote_tree_id,
                                 const std::string& path) = 0;
  virtual void OnFileSkipped(int32_t kind, int32_t remote_tree_id, const std::string& path) = 0;
  virtual void OnByteTransferred(int32_t kind, int64_t n, int32_t remote_tree_id,
                                 const std::string& path) = 0;
  virtual void OnByteSkipped(int32_t kind, int64_t n, int32_t remote_tree_id,
                             const std::string& path) = 0;
  virtual void AddFile(const std::string& local_path, const std::string& remote_path,
                       const std::string& path, int64_t size, int32_t remote_tree_id) = 0;
  virtual void BeginTask(int32_t kind, int32_t remote_tree_id) = 0;
  virtual void EndTask(int32_t kind, int32_t remote_tree_id) = 0;
};

// The files in transfer of one local tree, per remote tree.
class TransferList : public ITransferList {
 public:
  // Record states.
  enum State : int32_t { UPLOADING = 0, DOWNLOADING = 1, WAIT_UPLOAD = 3, WAIT_DOWNLOAD = 4 };
  struct Record {
    std::string local_path;
    std::string remote_path;
    int64_t num_byte_total = 0;
    int64_t num_byte_left = 0;
    int64_t byte_this_second = 0;
    int64_t speed = 0;
    int32_t status = WAIT_UPLOAD;
  };

  void OnFileTransferred(int32_t kind, int32_t remote_tree_id, const std::string& path) override;
  void OnFileSkipped(int32_t kind, int32_t remote_tree_id, const std::string& path) override;
  void OnByteTransferred(int32_t kind, int64_t n, int32_t remote_tree_id,
                         const std::string& path) override;
  void OnByteSkipped(int32_t kind, int64_t n, int32_t remote_tree_id,
                     const std::string& path) override;
  void AddFile(const std::string& local_path, const std::string& remote_path,
               const std::string& path, int64_t size, int32_t remote_tree_id) override;
  void BeginTask(int32_t kind, int32_t remote_tree_id) override;
  void EndTask(int32_t kind, int32_t remote_tree_id) override;

  // The records, active ones (uploading, downloading) first, each group
  // remote by remote in task order and path by path; offset entries skipped
  // across both groups, at most max (-1: no limit) appended.
  void Query(std::vector<TransferFileStatus>* out, int32_t offset, int32_t max);
  // Speeds take the per-second counters; logs one line per moving file.
  void Tick();

 private:
  void RemoveRecord(int32_t remote_tree_id, const std::string& path);
  // Whether progress of a file without a record is to be logged: once per
  // file and remote tree, not once per block of bytes. Under mutex_.
  bool FirstUnknownProgress(int32_t remote_tree_id, const std::string& path);
  // The remote ids of order, each once.
  std::vector<int32_t> Remotes() const;

  OsMutex mutex_;
  std::list<int32_t> order_;
  std::map<int32_t, std::map<std::string, Record>> records_;
  std::map<int32_t, int32_t> states_;
  // Tasks begun and not yet ended, per remote tree: a pull may run several
  // GETs of one remote tree at once, and each keeps the others' records.
  std::map<int32_t, int32_t> running_;
  // The last file, per remote tree, whose progress came without a record
  // ("" for the tree itself when it has no task).
  std::map<int32_t, std::string> unknown_progress_;
};

class ITreeManager {
 public:
  virtual ~ITreeManager() {}
  virtual err_t StartupTimer() = 0;
  virtual err_t ShutdownTimer() = 0;
  // remote_tree_id -1 for indexing (kind 2).
  virtual void BeginTask(int32_t local_tree_id, int32_t remote_tree_id, int32_t kind,
                         int32_t files, int64_t bytes) = 0;
  // files and bytes: what the task did not handle.
  virtual void EndTask(int32_t local_tree_id, int32_t remote_tree_id, int32_t kind,
                       int32_t files, int64_t bytes) = 0;
  virtual std::shared_ptr<ITreeStat> GetTreeStat(int32_t tree_id) = 0;
  virtual std::shared_ptr<ITreePairStat> GetTreePairStat(int32_t local_tree_id,
                                                         int32_t remote_tree_id) = 0;
  virtual std::shared_ptr<ITransferList> GetTransferList(int32_t local_tree_id) = 0;
  // tree_id -1: the sums over every tree.
  virtual err_t QueryTreeStatus(int32_t tree_id, TreeStatus* status) = 0;
  virtual err_t QueryTreePairStatus(int32_t local_tree_id, int32_t remote_tree_id,
                                    TreePairStatus* status) = 0;
  // The list is left as it was when the tree has no transfer list.
  virtual err_t QueryTransferList(int32_t tree_id, std::vector<TransferFileStatus>* list,
                                  int32_t offset, int32_t max) = 0;
};

class TreeManager : public ITreeManager, public IOnTimer {
 public:
  static TreeManager* GetInstance();

  // tick_ms: the period of the progress tick.
  explicit TreeManager(int32_t tick_ms = 1000);
  ~TreeManager() override;

  err_t StartupTimer() override;
  err_t ShutdownTimer() override;
  void BeginTask(int32_t local_tree_id, int32_t remote_tree_id, int32_t kind, int32_t files,
                 int64_t bytes) override;
  void EndTask(int32_t local_tree_id, int32_t remote_tree_id, int32_t kind, int32_t files,
               int64_t bytes) override;
  std::shared_ptr<ITreeStat> GetTreeStat(int32_t tree_id) override;
  std::shared_ptr<ITreePairStat> GetTreePairStat(int32_t local_tree_id,
                                                 int32_t remote_tree_id) override;
  std::shared_ptr<ITransferList> GetTransferList(int32_t local_tree_id) override;
  err_t QueryTreeStatus(int32_t tree_id, TreeStatus* status) override;
  err_t QueryTreePairStatus(int32_t local_tree_id, int32_t remote_tree_id,
                            TreePairStatus* status) override;
  err_t QueryTransferList(int32_t tree_id, std::vector<TransferFileStatus>* list,
                          int32_t offset, int32_t max) override;

  // The once-a-second tick.
  void OnTimer() override;

  // Tasks keeping the tick alive (tests and diagnostics).
  int32_t TimerUsers();

  // A refresh of the tree begins or ends: the tree shows as scanning in
  // between.
  void BeginScan(int32_t tree_id);
  void EndScan(int32_t tree_id);
  // A sync of the tree reads a peer's rows (count: rows of one more page),
  // or compares the tree with a peer's: the tree shows so in between.
  void BeginRead(int32_t tree_id);
  void AddRowsRead(int32_t tree_id, int32_t count);
  void EndRead(int32_t tree_id);
  void BeginCompare(int32_t tree_id);
  void EndCompare(int32_t tree_id);
  // A sync of the tree is asked for because its rows changed: until a sync
  // of the tree reads or compares (BeginRead, BeginCompare), or one that
  // began after the ask ends (EndSyncRun with what BeginSyncRun gave), the
  // tree's changes wait for their sync (SyncAsked).
  void AskSync(int32_t tree_id);
  int64_t BeginSyncRun(int32_t tree_id);
  void EndSyncRun(int32_t tree_id, int64_t asked);
  bool SyncAsked(int32_t tree_id);
  // Drops what is kept of the pairs not in live (a tree removed or
  // disabled, a sync left): their last comparison no longer counts.
  void KeepOnlyPairs(const std::set<std::pair<int32_t, int32_t>>& live);
  // What the last comparisons of the tree's pairs found to receive: files
  // and bytes, summed over the pairs; *compared when any pair of the tree
  // was compared.
  void PendingReceive(int32_t tree_id, int32_t* files, int64_t* bytes, bool* compared);
  // The size of the smallest file the last comparisons of the tree's pairs
  // found to receive; -1 when they found none.
  int64_t SmallestToReceive(int32_t tree_id);

 private:
  // One more, or one less, of the tree's work counted by running; End
  // gives what is left (-1: none was running).
  void Begin(int32_t tree_id, std::atomic<int32_t> TreeStat::*running);
  int32_t End(int32_t tree_id, std::atomic<int32_t> TreeStat::*running);
  std::shared_ptr<TreeStat> TreeStatLocked(int32_t tree_id);
  std::shared_ptr<TreePairStat> PairStatLocked(int32_t local_tree_id, int32_t remote_tree_id);
  std::shared_ptr<TransferList> TransferListLocked(int32_t local_tree_id);

  const int32_t tick_ms_;
  OsMutex mutex_;        // the three maps
  OsMutex timer_mutex_;  // the use count and the timer; taken before mutex_
  int32_t timer_users_ = 0;
  std::unique_ptr<OsTimer> timer_;
  std::map<int32_t, std::shared_ptr<TreeStat>> trees_;
  std::map<std::pair<int32_t, int32_t>, std::shared_ptr<TreePairStat>> pairs_;
  std::map<int32_t, std::shared_ptr<TransferList>> lists_;
};

// Short texts for progress lines: "1.5KB/s", "1.0K", "1h1m".
std::string FormatRate(double bytes_per_second);
std::string FormatSize(int64_t bytes);
// Empty below 0.
std::string FormatDuration(int32_t seconds);

}  // namespace yt

#endif  // YT_KERNEL_STATUS_TREE_STATUS_H_
