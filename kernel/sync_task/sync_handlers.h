// Receivers of file data that arrives as a tar stream, one finished entry at
// a time:
//   - SyncUploadHandler serves "PUT tar/upload": another device drops single
//     files into one of our trees, outside any sync of the pair. Each file is
//     moved into place, never over anything that exists, and no row is
//     written: the watcher and the scan index the new file like any other.
//   - SyncGetHandler serves the data pull of a sync ("GET tar"): every file
//     that arrives is checked against the record it was asked for and its
//     waiting operation is applied through the local change check, in
//     batches. A full batch is applied on a thread of the handler's own, in
//     the order the batches filled, while the caller (the transfer's loop)
//     goes on receiving the next one; batches that queued up meanwhile are
//     applied together, in one transaction, folder by folder.
#ifndef YT_KERNEL_SYNC_TASK_SYNC_HANDLERS_H_
#define YT_KERNEL_SYNC_TASK_SYNC_HANDLERS_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/runtime/error.h"
#include "kernel/sync/sync_file.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {

class OperationList;

class OsWorkerThread;
class SyncFileChecker;

class SyncUploadHandler : public IPutHandler {
 public:
  // tmp_path: the connection's in-flight folder inside the tree's root. The
  // tree is looked up by uuid (a bound value); it must be a normal, enabled
  // local tree whose sync may receive files (not write-only, not
  // disconnected, not a backup source). Otherwise every file is refused.
  SyncUploadHandler(const std::string& tree_uuid, const std::string& tmp_path);
  // Deletes the in-flight folder with whatever is left in it.
  ~SyncUploadHandler() override;

  // Moves the received file at real_path (inside the in-flight folder) to
  // root + name. Refused (false, logged): no usable tree, a name that fails
  // the tree path check, anything already at the target, a link on the way.
  // Missing folders above the target are created. The sha1 is not used.
  bool HandleFile(const std::string& name, const std::string& real_path,
                  const std::string& sha1) override;

  const std::string& root() const { return root_; }

 private:
  std::string tree_uuid_;
  std::string tmp_path_;
  std::string root_;
  bool valid_ = false;  // false: refuse everything
};

class SyncGetHandler : public IGetHandler {
 public:
  // More pending operations than this start a batch at once.
  static constexpr size_t kBatchLimit = 500;
  // Batches waiting for the thread are applied together up to this many
  // operations.
  static constexpr size_t kMergeLimit = 4 * kBatchLimit;
  // Puts a batch's new files in place ahead of their rows, inside its
  // transaction, while the transaction's thread writes the rows of those
  // already placed.
  class PlaceAhead {
   public:
    PlaceAhead() = default;
    ~PlaceAhead() { End(); }
    PlaceAhead(const PlaceAhead&) = delete;
    PlaceAhead& operator=(const PlaceAhead&) = delete;

    // Before the list's first operation is asked: the row checks of the
    // new files whose operations it holds (SyncFile::CanStepAhead), on
    // this thread, and their disk steps on up to two other threads (on
    // this one as it waits, on a machine of one core), in runs that end
    // where a folder does (a list grouped by folder keeps each folder
    // on one thread); a run's steps start once its rows are checked. Each
    // such operation's Evaluate waits for its own run; any other operation
    // of the list waits for them all.
    void Begin(OperationList* list);
    // Once the last operation was asked: waits for every step begun.
    void End();

   private:
    std::vector<SyncFile*> ahead_;
    // Where each run begins in ahead_, and where the last one ends.
    std::vector<size_t> starts_;
    std::mutex mutex_;
    std::condition_variable checked_;
    // Runs whose rows are checked (under mutex_).
    size_t rows_checked_ = 0;
    std::string root_;
    std::function<void(size_t)> run_;
    bool started_ = false;
  };

  // checker: the task's local change check (not owned). tmp_dir: the full
  // path of the folder the GET writes into, below the tree root. authority:
  // the local tree's provider.
  SyncGetHandler(SyncFileChecker* checker, const std::string& tmp_dir,
                 const std::string& authority);
  ~SyncGetHandler() override;

  // Registers an operation whose data is asked for, under its source path;
  // a second operation for the same path replaces the first.
  void AddSyncFile(std::unique_ptr<SyncFile> op);

  // One downloaded file (tree-relative name, SHA-1 of what arrived). A file
  // nobody asked for is ignored; a file whose SHA-1 differs from the record
  // of the last find is dropped (the next sync decides again). Otherwise the
  // operation waits for the next batch. True when it was taken.
  bool HandleFile(const std::string& name, const std::string& sha1) override;
  // The mode and time the operation waiting for name gives its file.
  bool GetFileMeta(const std::string& name, int32_t* mode, int64_t* mtime) override;
  bool HandleWrittenFile(const std::string& name, const std::string& sha1,
                         bool stamped) override;

  // Applies what is pending in one batch through the checker, and returns
  // once every batch handed over before is applied too.
  void Flush();

  // The operations whose files did not arrive, after the GET ended and
  // Flush: handed back (for another GET).
  void TakeNotArrived(std::vector<std::unique_ptr<SyncFile>>* out);

  // Valid after Flush.
  int32_t total() const { return total_; }
  err_t error() const { return error_; }
  size_t expected_count() const { return expected_.size(); }
  size_t pending_count() const { return pending_.size(); }
  // Batches applied so far (one per batch that had something to apply).
  // Valid after Flush.
  int32_t batch_count() const { return batch_count_; }
  // The transactions they were applied in (batches that waited for the
  // thread share one). Valid after Flush.
  int32_t transaction_count() const { return transaction_count_; }
  // Full batches handed to the thread while files arrived.
  int32_t handed_over() const { return handed_over_; }

 private:
  class Applier;
  using Batch = std::vector<std::unique_ptr<SyncFile>>;
  // Hands the pending operations to the thread as one batch (applied here
  // when no thread can be had).
  void HandOver();
  // Applies batch, made of parts batches as they were handed over, in one
  // transaction.
  void Apply(Batch* batch, int32_t parts);
  // Orders batch by the folder of each operation's path.
  static void GroupByFolder(Batch* batch);
  void Loop();

  std::vector<std::unique_ptr<SyncFile>> pending_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Batch> queue_;
  bool applying_ = false;
  bool stopping_ = false;
  std::unique_ptr<OsWorkerThread> thread_;
  bool no_thread_ = false;
  int32_t handed_over_ = 0;
  std::map<std::string, std::unique_ptr<SyncFile>> expected_;
  SyncFileChecker* checker_;
  std::string tmp_dir_;
  std::string authority_;
  int32_t total_ = 0;
  err_t error_ = ERR_SUCCESS;
  int32_t batch_count_ = 0;
  int32_t transaction_count_ = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TASK_SYNC_HANDLERS_H_
