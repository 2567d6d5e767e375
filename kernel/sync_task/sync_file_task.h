// One sync of a local tree with another tree of its sync. The updater feeds
// it every path (the decisions of SyncDecisions), hands it the other device
// and its address, and lets it finish its lists: pulled removals and inserts
// of one content become renames, the other device filters what may be pushed
// (request 114), and pushed removals and inserts of one content travel as a
// rename. Run then carries the lists out in three phases, always all three:
//   1. pull meta: row-only changes of the local tree, in batches, removals
//      last and deepest first;
//   2. pull data: missing content is fetched with "GET tar" into a private
//      in-flight folder under the root and moved into place;
//   3. push: the local changes go out with "PUT tar", whose first entry
//      "/.yaltor.meta" describes them from the receiver's point of view.
#ifndef YT_KERNEL_SYNC_TASK_SYNC_FILE_TASK_H_
#define YT_KERNEL_SYNC_TASK_SYNC_FILE_TASK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/database/content_operation.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/sync/sync_decision.h"
#include "kernel/sync/sync_file.h"
#include "kernel/sync/sync_file_checker.h"

namespace yt {

class Device;
class ITransferServer;
class Sync;
class Tree;

// The name of the push description as a tar entry.
extern const char kPushMetaEntry[];  // "/.yaltor.meta"

class SyncFileTask : public SyncDecisions {
 public:
  // Objects of a meta batch of the pull (a full batch holds 502).
  static constexpr size_t kMetaBatchStep = 500;
  // Files of one transfer (one GET, or one PUT with its own description)
  // and records of one filter request (114): a larger pull or push goes in
  // several, so that neither side holds all its records at once. Tests
  // make them small.
  static size_t files_per_transfer;          // 4096
  static size_t filter_records_per_request;  // 8192
  // A GET of the pull also ends once its files hold this many bytes, so
  // that large files arrive over several GETs at once: each GET's data is
  // written and hashed on threads of its own, and one thread's speed
  // bounds a single stream.
  static int64_t bytes_per_get;  // 256 MiB
  // A file of at least this many bytes goes in a GET of its own: the small
  // files of a GET are put in place in batches, and those that arrived
  // before a long file would wait for all of it. Nor is such a GET the
  // one waited for while others of the pull run.
  static int64_t own_get_bytes;  // 16 MiB
  // GETs of one pull running at once: the next starts while the earlier
  // ones still arrive, so the receiver does not wait for the other
  // device's next list. The other device serves a few more of one pair
  // at once (TransferServer2::Limits::max_gets_per_pair).
  static size_t gets_in_flight;  // 4
  // How long changes the other device refused are left out at most while
  // neither tree changes (a refusal can end without a row change).
  static int64_t refused_hold_ms;  // 5 minutes
  // How long the other device may take to answer the filter request.
  static constexpr int kFilterTimeoutMs = 5000;

  // The trees and the sync are not owned and must outlive the task; the
  // local tree's root is used as given (without a trailing '/').
  SyncFileTask(const Tree* local_tree, const Tree* remote_tree, const Sync* sync);
  ~SyncFileTask();
  SyncFileTask(const SyncFileTask&) = delete;
  SyncFileTask& operator=(const SyncFileTask&) = delete;

  // The other tree's device (not owned); null: nothing is filtered and the
  // task is only good for counting.
  void SetDevice(const Device* device);
  // Builds the route and data addresses ("tcp://host:port") from the host
  // and the device's ports. A device must have been set.
  void SetHost(const std::string& host);
  // The local order of the sync's trees (not owned): the order of every
  // clock this task sends.
  void SetTreeUuids(const std::vector<std::string>* tree_uuids);
  // The data-port service the transfers go through; the process-wide one
  // unless set.
  void SetTransferServer(ITransferServer* server) { transfer_ = server; }

  // The highest row numbers of the local tree and of the stored copy of
  // the other tree's rows, read before the walk (-1: unknown). Changes the
  // other device refused are not offered again while both stay the same.
  void SetRowNumbers(int64_t local_usn, int64_t remote_usn);
  // The finishing steps, in this order, after the walk.
  void HandlePullRename();
  void FilterPushMeta();
  // Asked before each filter request: true ends FilterPushMeta at once
  // (filter_stopped), and the task is not to be run.
  void SetFilterStop(std::function<bool()> stop) { filter_stop_ = std::move(stop); }
  bool filter_stopped() const { return filter_stopped_; }
  // The changes of this sync the other device refuses (asked now, or
  // refused before with both trees as they are): they are not pushed, and
  // the pair is not in sync.
  size_t refused() const { return refused_; }
  // The pulled changes of the last Run this tree cannot take as it is: a
  // link, a file or another kind of entry stands where they need a folder
  // (or in their place). They are not tried again while neither tree has a
  // row change since (nor longer than refused_hold_ms), and the pair stays
  // not in sync, as they stay among its decisions.
  size_t refused_pulls() const { return refused_pulls_.size(); }
  static void ForgetRefusedForTest();
  // Forgets the refused pulls remembered for the pairs of a local tree:
  // what stood in their way here changed (RefusedPaths).
  static void ForgetRefusedPulls(int32_t local_tree_id);
  // Most pulled paths remembered as refused per pair, and for all pairs
  // together: a pair that would hold more keeps none (they are tried again).
  static size_t max_refused_pulls_per_pair;  // 65536
  static size_t max_refused_pulls;           // 262144
  // (HandlePushRename comes with SyncDecisions.)

  // During a walk, once some decisions are made: the pulled new folders
  // are made and the pulled new files start arriving at once, before the
  // walk ends; Run carries out the rest and waits for them. Only for a walk
  // that can decide no pulled removal (the other tree's rows hold none):
  // the new files decided so far are not held back to be paired into
  // renames. A device and host must have been set. True while this pull
  // runs (a GET started or pending).
  // most: of the files to go, at most this many go now (the rest are held).
  bool PullEarly(size_t most = SIZE_MAX);
  // Files and bytes an early pull took from download.
  int32_t early_files() const { return early_files_; }
  int64_t early_bytes() const { return early_bytes_; }
  // The size of the smallest of those files; -1 when there is none.
  int64_t early_smallest() const { return early_smallest_; }
  // The pulled new files a walk that pulls early decided and no GET carries
  // yet: its GETs did not go through (the other device's own sync of the
  // pair holds it there), or it stopped pulling early. Each holds its
  // records until it goes, so a walk holds at most max_held_pulls of them
  // when it goes on deciding: memory bounded by this budget, not by the
  // tree. Tests make it small.
  size_t HeldPulls();
  static size_t max_held_pulls;  // 16384
  // How long a walk waits at most for the other device to take its held
  // files.
  static int64_t held_wait_ms;  // 60 s
  // How long the data phase of a pull waits at most for GETs the other
  // device refuses (its own sync of the pair holds the pair there, and
  // gives way to a pull it refused): the refused files go again after a
  // short pause, until they go through, this much has passed, or the held
  // wait's stop (SetHeldWaitStop) says so. Then the pull fails as any
  // failed GET does.
  static int64_t refused_get_wait_ms;  // 10 s
  // At a pause of a walk that pulls early, after PullEarly: while more than
  // max_held_pulls files are held, the walk decides nothing more, and the
  // held files go again now and then (the other device's sync gives way to
  // a pull it refused) until no more than max_held_pulls are held: true.
  // False when they are still held after held_wait_ms: the walk ends there
  // and its task is not to be run; what it held is decided again by the
  // next walk, and what already arrived is in sync by then. A pull that
  // stopped for a cause of this tree (no private in-flight folder) holds
  // what it decided as any walk that does not pull early does: true.
  bool WaitForHeldPulls();
  // Asked while the walk waits so: true ends the wait at once (the walk
  // ends, as when held_wait_ms pass).
  void SetHeldWaitStop(std::function<bool()> stop) { held_wait_stop_ = std::move(stop); }
  // A finished GET of a pull hands the heap's free pages back to the
  // system, at most once in this period for all pulls together: each time
  // walks the whole heap. Tests set it.
  static int64_t heap_return_period_ms;  // 2 s
  // For tests: how many times pulls handed the free pages back.
  static int64_t heap_returns();
  // For tests: the most files held when a walk went on deciding.
  size_t most_held_pulls() const { return most_held_pulls_; }

  // The three phases; the last failure's code, 0 when all went well.
  err_t Run();
  void PullMeta();
  void PullData();
  void Push();

  err_t result() const { return result_; }
  // Whether the GET or the PUT of this run did not go through: the other
  // device refused it (it was working on the pair itself) or the connection
  // failed. Nothing else tells the sync worker to try again soon.
  bool transfer_failed() const { return transfer_failed_; }
  // Whether Run changed anything here (rows or disk by its pull).
  bool changed_here() const { return changed_here_; }
  // When (OsMonotonicMs) a GET of this task last brought files, or a PUT
  // of it last went through; -1 before. The other device's data port held
  // the pair for it until then: that device's own sync of the pair, should
  // one refuse this task later, took the pair only after.
  int64_t through_ms() const { return through_ms_; }
  const std::string& route_address() const { return route_address_; }
  const std::string& data_address() const { return data_address_; }
  const MsgPushSyncMeta& push_message() const { return push_message_; }
  SyncFileChecker* checker() { return &checker_; }

  // Paired pulled renames.
  std::vector<std::unique_ptr<SyncFileRename>> renames;

  // For tests: the sizes (in objects) of the meta batches applied so far.
  const std::vector<size_t>& meta_batches() const { return meta_batches_; }

 private:
  bool Aborted() const;
  static void ReturnFreeHeapNowAndThen();
  // Whether op makes a new file in a folder made by this pull.
  bool InMadeFolder(const SyncFile* op, const std::string& path) const;
  // The local check of a pulled operation, with what a link or another
  // entry in the way here does: true when it may be applied. A path the
  // pair remembers as refused, or whose folder is not a folder here, is left
  // out unchecked, *refused set (the caller logs nothing more of it).
  bool CheckPull(std::unique_ptr<SyncFile>* holder, bool* refused);
  // The entry on the way to path (a folder above it) that is not a folder
  // here, or empty; each folder is looked at once per run.
  std::string InTheWay(const std::string& path);
  // Leaves path out of this run and the next ones (see refused_pulls).
  void RefusePull(const std::string& path, const std::string& in_the_way);
  // Takes the pair's remembered refused pulls, if still valid; keeps what
  // this run refused.
  void LoadRefusedPulls();
  void StoreRefusedPulls();
  // Checks and applies (*ops)[from, end) in meta batches; data ones go to
  // download.
  void ApplyMetaOps(std::vector<std::unique_ptr<SyncFile>>* ops, size_t from);
  // The data phase, in feeds: FeedPull checks (*list)[from, end) and starts
  // GETs as files gather, EndPull starts the last one and waits for all.
  struct PullState;
  void FeedPull(std::vector<std::unique_ptr<SyncFile>>* list, size_t from);
  void EndPull();
  void StartNextPart();
  void ApplyPulledMeta();
  // Applies operations_ to the local tree; false (result 2, logged with
  // what) when fewer went through than were queued.
  bool ApplyOperations(const char* what);
  // The task's part of a local full path.
  std::string LocalPath(const std::string& path) const;
  std::string RemotePath(const std::string& path) const;
  struct GetPart;
  // Starts one GET of *data into tmp (the operations move to its handler);
  // null when it could not be started and the pull stops.
  std::unique_ptr<GetPart> StartPart(std::vector<std::unique_ptr<SyncFile>>* data,
                                     const std::string& tmp);
  // Waits for the GET, then for its handler to apply what arrived; false
  // when the transfer failed and the pull stops.
  bool FinishPart(GetPart* part);
  // One PUT of upload[begin, end), with the meta-only changes when
  // with_meta; false when it failed and the push stops.
  bool PushPart(bool with_meta, size_t begin, size_t end);
  // One filter request for push[begin, end): the accepted records are
  // routed; false when the other device could not be asked.
  bool FilterPushPart(size_t begin, size_t end);

  const Tree* local_tree_;
  const Tree* remote_tree_;
  const Sync* sync_;
  const Device* device_ = nullptr;
  ITransferServer* transfer_;
  OperationList operations_;
  const std::vector<std::string>* tree_uuids_ = nullptr;
  std::string local_root_;
  std::string authority_;
  std::string route_address_;
  std::string data_address_;
  SyncFileChecker checker_;
  err_t result_ = ERR_SUCCESS;
  bool transfer_failed_ = false;
  bool changed_here_ = false;
  int64_t through_ms_ = -1;
  MsgPushSyncMeta push_message_;
  std::vector<size_t> meta_batches_;
  int64_t local_usn_ = -1;
  int64_t remote_usn_ = -1;
  size_t refused_ = 0;
  // Refused pulls: remembered from earlier runs (valid ones only), and all
  // of this run; when the remembered ones were first refused.
  std::unordered_set<std::string> remembered_pulls_;
  std::unordered_set<std::string> refused_pulls_;
  int64_t refused_pulls_since_ms_ = 0;
  // Folders looked at by InTheWay: "" when a folder (or missing, so the pull
  // makes it), else the entry in the way.
  std::unordered_map<std::string, std::string> folder_in_the_way_;
  // Entries in the way this run has told the log of.
  std::unordered_set<std::string> told_in_the_way_;
  // Folders the pull's meta phase made (their batches went through): a
  // file pulled into one is not looked for on disk before its GET, since
  // nothing can be there but what arrived since; the check before it is
  // put in place still looks.
  std::unordered_set<std::string> made_folders_;
  // The data phase between feeds (null when none runs).
  std::unique_ptr<PullState> pull_;
  // What early pulls took, kept until the task ends (queued operations
  // name them).
  std::vector<std::unique_ptr<SyncFile>> early_ops_;
  int32_t early_files_ = 0;
  int64_t early_bytes_ = 0;
  int64_t early_smallest_ = -1;
  // Whether the refused pulls were loaded by an early pull of this run.
  bool refused_loaded_ = false;
  std::function<bool()> filter_stop_;
  bool filter_stopped_ = false;
  // Whether the parts started now are an early pull's.
  bool feeding_early_ = false;
  // The files of GETs that did not go through (refused by the other
  // device), to go again.
  std::vector<std::unique_ptr<SyncFile>> retry_ops_;
  // Early GETs that did not go through; after kMaxEarlyRefusals, or a GET
  // that could not start, the walk pulls nothing more early.
  static constexpr int kMaxEarlyRefusals = 16;
  int early_refusals_ = 0;
  bool early_off_ = false;
  // GETs of the data phase the other device refused since the last round.
  int get_refusals_ = 0;
  // Of download, the entries looked at by HeldPulls, and the pulled new
  // files among them (what an early pull would take).
  size_t download_looked_ = 0;
  size_t download_held_ = 0;
  size_t most_held_pulls_ = 0;
  std::function<bool()> held_wait_stop_;
};

// Tree-relative paths deepest first: descending byte order, so that the
// entries of a folder come before the folder itself.
bool DeeperPathFirst(const std::string& a, const std::string& b);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_TASK_SYNC_FILE_TASK_H_
