// Prepares the sync of one (local tree, other tree) pair: loads and checks
// the pair, fixes the order of the sync's trees for the vector clocks, walks
// the local tree's rows and this device's copy of the other tree's rows side
// by side in path order into a sync file task, and publishes what is left to
// move to the pair's status.
//
// Clock positions: position 0 is the tree that owns a row; the others follow
// the sync's Tree rows (every status) in the order of their ids. The find
// store and the push receiver use the same order (SyncTreeOrder), so one
// tree's clocks mean the same wherever they are read.
#ifndef YT_KERNEL_SYNC_TASK_SYNC_UPDATER_H_
#define YT_KERNEL_SYNC_TASK_SYNC_UPDATER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/status/tree_status.h"
#include "kernel/values/file_stat.h"
#include "kernel/sync_task/sync_file_task.h"

namespace yt {

class Device;
class Sync;
class Tree;

// first_uuid followed by the uuid of every other Tree row of the sync, any
// status, in id order. The local order of a local tree, and the copy order
// of another tree's rows stored here.
void SyncTreeOrder(int32_t sync_id, const std::string& first_uuid,
                   std::vector<std::string>* out);

// The tree-index map of a pair: entry j is the position, in the local order,
// of the tree at position j of the remote tree's copy order. local_row and
// remote_row are the two trees' positions in the id-ordered rows of the
// sync, n the number of rows.
std::vector<int32_t> TreeIndexMap(int32_t local_row, int32_t remote_row, int32_t n);

class SyncUpdater {
 public:
  SyncUpdater(int32_t local_tree_id, int32_t remote_tree_id);
  ~SyncUpdater();
  SyncUpdater(const SyncUpdater&) = delete;
  SyncUpdater& operator=(const SyncUpdater&) = delete;

  // Loads and checks the pair: two different trees, the first a normal tree
  // of this device, both of one sync that is still synchronised. False
  // (logged) otherwise; nothing is built.
  bool Initialize();

  // Builds a new task (the previous one and its records are released),
  // walks both trees into it, hands it the device and host (either may be
  // null; a host only with a device), finishes its lists and publishes the
  // pair's counts to the tree status. The transfer server, when given, is
  // handed to the task.
  void ComputeSyncFileTask(const Device* device, const char* host,
                           ITransferServer* transfer = nullptr);

  // Whether the walks of this updater may read only what changed since the
  // last walk of the pair in this process (off by default: every walk reads
  // every row of both trees). A walk is still full the first time, after the
  // pair's settings, tree order or sync list changed, after a row was
  // deleted or written without a change number, when the numbers went back,
  // and at least every full_walk_period_ms.
  void set_incremental(bool on) { incremental_ = on; }
  // Whether a walk that would be full only because the pair's last full
  // walk is older than full_walk_period_ms is full (on by default). A sync
  // turns it off for the walk that decides what it is about to move, so a
  // change waits for no such walk, and on for its walk after the transfer.
  void set_full_walk_by_age(bool on) { full_walk_by_age_ = on; }
  // Whether a walk may decide this tree's changes first and leave the other
  // tree's changes since the pair's last walk to a later walk (which finds
  // them still above the numbers it keeps), so that a change made here is
  // not held behind a long backlog of the other tree's rows. kNever by
  // default; kWhenOtherTooMany when the other tree's changes are more than
  // max_changed_paths (the walk would otherwise read every row); kAlways
  // whenever this tree has changes. Only an incremental walk with this
  // tree's changes few enough to read one by one leaves anything.
  enum LocalFirst { kNever, kWhenOtherTooMany, kAlways };
  void set_local_first(LocalFirst when) { local_first_ = when; }
  // Whether the last walk left the other tree's changes to a later walk.
  bool last_walk_left_other() const { return last_walk_left_other_; }
  // When 0 or more: the walk decides only the paths of this tree's rows
  // above that number (changes made here while a sync pulls), and keeps
  // nothing for the next walk, which decides them again with the rest; the
  // pair's counts are not published from it. More such paths than
  // max_changed_paths, and the walk is the usual one. -1 by default.
  void set_only_local_above(int64_t usn) { only_local_above_ = usn; }
  // Whether the last walk decided only such paths.
  bool last_walk_only_local() const { return last_walk_only_local_; }
  // Called by a walk of every row after each walk_chunk_rows rows, with its
  // cursors closed (the walk goes on after the last path it read); null:
  // never. What the callee changes meanwhile is decided again by the next
  // walk.
  void set_walk_pause(std::function<void()> pause) { walk_pause_ = std::move(pause); }
  static size_t walk_chunk_rows;  // 4096
  // Whether a walk of every row, or of the paths changed since the pair's
  // last walk, with a device to pull from carries out its pulled new
  // folders and files every walk_chunk_rows rows or paths (SyncFileTask::
  // PullEarly), when the other tree's rows hold no removal: the data
  // starts to arrive while the walk goes on. The task must then be Run.
  // Its first pause comes after first_pull_rows already.
  void set_early_pull(bool on) { early_pull_ = on; }
  static size_t first_pull_rows;  // 512
  // Whether the last walk ended at a pause because yield_walk_ was set
  // there (or the yield check said so), or because the other device took none of the files it pulls
  // early while it held more than SyncFileTask::max_held_pulls of them (see
  // SyncFileTask::WaitForHeldPulls): its task holds only part of the
  // decisions and is not to be run.
  bool walk_yielded() const { return walk_yielded_; }
  // Asked while a walk that pulls early waits for the other device to take
  // the files it holds (SyncFileTask::SetHeldWaitStop).
  void set_held_wait_stop(std::function<bool()> stop) { held_wait_stop_ = std::move(stop); }
  // Whether such a wait would stop now.
  bool HeldWaitStops() const { return held_wait_stop_ && held_wait_stop_(); }
  // Asked between the filter requests of a walk's push, and now and then
  // in a walk of changed paths: true ends the sync there, as yield_walk_
  // does at a pause.
  void set_yield_check(std::function<bool()> check) { yield_check_ = std::move(check); }
  // Whether the task holds anything to pull so far.
  bool HasPulls() const;
  // Whether what it holds to pull needs the other device's data (a GET):
  // folders, modes, removals and moves made here do not.
  bool HasDataPulls() const;
  // Whether the walk running now pulls early.
  bool pulling_early() const { return pulling_early_; }
  // Whether the last walk read every row.
  bool last_walk_full() const { return last_walk_full_; }
  // The rows of both trees the last walk read to decide its paths.
  int64_t last_walk_rows_read() const { return rows_read_; }
  static int64_t full_walk_period_ms;  // 10 minutes
  // A walk reads at most this many changed paths one by one; more, and it
  // reads the changed rows of both trees side by side in path order, or,
  // when they are not few beside all the rows, every row.
  static size_t max_changed_paths;  // 20000
  // A walk carries at most this many undecided paths to the next one; more,
  // and the next walk reads every row.
  static size_t max_pending_paths;  // 20000
  // Forgets what every pair's walks kept (for tests).
  static void ForgetWalksForTest();

  Tree* local_tree() { return local_tree_.get(); }
  Tree* remote_tree() { return remote_tree_.get(); }
  Sync* sync() { return sync_.get(); }
  SyncFileTask* task() { return task_.get(); }
  const std::vector<std::string>& tree_uuids() const { return tree_uuids_; }
  const std::vector<int32_t>& tree_index_map() const { return tree_index_map_; }
  const SyncPairCounts& counts() const { return counts_; }

 private:
  void Walk();
  void Publish();
  // What a walk of the changed rows reads: the rows above the two numbers
  // and the paths the last walk left to decide again (sorted).
  struct ChangedRows {
    int64_t local_usn;
    int64_t remote_usn;
    const std::vector<std::string>* pending;
  };
  // The full walk: both trees' rows side by side in path order. With
  // changed, only the changed rows and pending paths, in path order, each
  // path with its row in the other tree. With first (sorted, only without
  // changed), those paths are decided before all others, and pulled at
  // once when the walk pulls early.
  bool WalkAll(const ChangedRows* changed = nullptr,
               const std::vector<std::string>* first = nullptr);
  // Whether the rows changed above the numbers, with the pending paths, are
  // few enough beside the trees' rows to be walked on their own.
  bool ChangedRowsFew(int64_t from_local, int64_t from_remote, size_t pending);
  // Whether the stored copy of the other tree's rows holds a removal.
  bool OtherTreeHoldsRemoval() const;
  // The row of path in the local or the remote tree, its clock in this
  // walk's order; false when there is none.
  bool ReadRow(bool local, const std::string& path, FileStat* out);
  // The rows of the given paths only, in path order. With may_pull_early,
  // it pulls early at its pauses as a walk of every row does.
  bool WalkPaths(const std::vector<std::string>& paths, bool may_pull_early = false);
  // Whether a walk with a device to pull from pulls early (set_early_pull).
  bool MayPullEarly() const;
  // At a pause of a walk that pulls early: what it decided so far starts
  // arriving. False when the walk ends there (aborted, or its held files
  // not taken: walk_yielded).
  bool PullAtPause();
  // Appends the paths of this tree's rows above from_local: to placed those
  // a sync wrote as the other tree's rows (PlacedRows), to own the others.
  void SplitOffPlaced(int64_t from_local, std::vector<std::string>* own,
                      std::vector<std::string>* placed) const;
  // How many rows or paths the walk running now reads before its first
  // pause.
  size_t FirstPauseAfter() const;
  // Decides one path (the records are kept when an operation needs them).
  void Decide(std::unique_ptr<FileStat>* local, std::unique_ptr<FileStat>* remote);
  std::string Fingerprint() const;

  struct WalkNotes;
  WalkNotes* notes_ = nullptr;  // during an incremental-capable walk
  bool incremental_ = false;
  bool full_walk_by_age_ = true;
  LocalFirst local_first_ = kNever;
  bool last_walk_full_ = true;
  bool last_walk_left_other_ = false;
  int64_t only_local_above_ = -1;
  std::function<void()> walk_pause_;
  bool early_pull_ = false;
  bool walk_yielded_ = false;
  std::function<bool()> yield_check_;
  std::function<bool()> held_wait_stop_;

 protected:
  // Whether a tree's file table holds a row of status (one row read).
  static bool TreeHoldsRowOf(const std::string& tree_uuid, int32_t status);
  // Set by the pause callback: the walk ends there (walk_yielded).
  bool yield_walk_ = false;

 private:
  // Whether the current walk pulls early (set by WalkAll).
  bool pulling_early_ = false;
  bool last_walk_only_local_ = false;
  int64_t rows_read_ = 0;
  int32_t files_consistent_ = 0;
  int64_t bytes_consistent_ = 0;

  int32_t local_tree_id_;
  int32_t remote_tree_id_;
  std::unique_ptr<Tree> local_tree_;
  std::unique_ptr<Tree> remote_tree_;
  std::unique_ptr<Sync> sync_;
  std::vector<std::string> tree_uuids_;
  std::vector<int32_t> tree_index_map_;
  // Records the task's operations point at: released only after the task.
  std::vector<std::unique_ptr<FileStat>> kept_local_stats_;
  std::vector<std::unique_ptr<FileStat>> kept_remote_stats_;
  std::unique_ptr<SyncFileTask> task_;
  SyncPairCounts counts_;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TASK_SYNC_UPDATER_H_
