// The sync worker's one request, 302: bring a local tree and another tree of
// its sync together. The worker takes the tree pair, asks the other tree's
// device for the rows that changed since it last asked (in pages of finds),
// lets the sync file task decide and move what differs, records the sync
// time and gives the pair back. The reply always names the pair, so the
// router can hand the next queued request for the local tree to this worker.
// A sync that found the pair taken, here or on the other device, is tried
// again soon (SyncRetry).
#ifndef YT_KERNEL_SYNC_AGENT_SYNC_HANDLER_H_
#define YT_KERNEL_SYNC_AGENT_SYNC_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/values/device.h"
#include "kernel/sync_task/sync_updater.h"

namespace yt {

class ITransferServer;
class SyncRetry;
class Worker;

class SyncWorkerUpdater : public SyncUpdater {
 public:
  // Rows asked for per find.
  static constexpr int32_t kFindLimit = 10000;

  SyncWorkerUpdater(int32_t local_tree_id, int32_t remote_tree_id, bool is_manual);

  // The whole sync of the pair; error() tells how it went.
  void Run();
  // Remote-meta update, task, and the update again for the pair's status.
  void Sync();
  // Pages of finds until one comes back empty; 0 or the failure's code.
  // yield_to_local: the pages stop early when this tree's rows change
  // meanwhile (pull_cut_short() then tells so); the rest is asked for by
  // the next call.
  err_t UpdateRemoteMeta(bool yield_to_local = false);
  bool pull_cut_short() const { return pull_cut_short_; }
  // Rounds of a sync that move this tree's changes ahead of the other
  // tree's backlog; after them, a round decides and moves everything.
  static constexpr int kMaxRounds = 32;
  // Whether a sync that would only push into a tree that holds no row yet
  // (one made on the other device just now) leaves it to that tree's own
  // pull, once per pair: see LeavesAnEmptyTreeToItsPull. On by default.
  static bool leave_empty_trees_to_their_pull;
  // Forgets which pairs were left so (for tests).
  static void ForgetEmptyTreesLeftForTest();
  // Whether an automatic request may move data for this pair.
  bool IsAutoSync();
  // A tree made on the other device holds no row yet: its own sync pulls
  // what this one would push, with several GETs at once where a push is a
  // single stream. This sync, with nothing to pull and something to push,
  // then gives the pair up (other_pulls: its next try comes after that
  // pull's); once per pair, so a tree that never pulls is pushed to at the
  // next try, unless, before the walk, that device has found rows of this
  // tree within the last kFindingMs (it is reading them for its pull).
  // before_walk: asked before the walk, which is then left out when a file
  // here is to be pushed; else asked of what the walk decided.
  bool LeavesAnEmptyTreeToItsPull(bool before_walk);
  static constexpr int64_t kFindingMs = 1000;
  // The pause of a walk of a sync that moves: the paths changed here since
  // the walk began (or its last pause) are decided on their own and moved.
  void MoveChangesMadeHere();

  // The data-port service the task's transfers use (the process-wide one
  // unless set).
  void set_transfer_server(ITransferServer* server) { transfer_ = server; }

  err_t error() const { return error_; }
  // Whether the pair was taken: here (TryLock failed) or on the other device
  // (it refused the GET or PUT of this sync, or the transfer broke off). A
  // sync worth another try soon.
  bool refused() const { return refused_; }
  // Refused because the pair was held in this process.
  bool held_here() const { return held_here_; }
  // Whether the sync held the pair and its transfers went through.
  bool went_through() const { return went_through_; }
  // Refused while the other device's GET of the pair was refused here: that
  // device pulls what this sync would push, and goes first.
  bool other_pulls() const { return other_pulls_; }
  // Refused while pulling, and the other device's PUT of the pair was
  // refused here: that device lets this pull go first.
  bool pulls_first() const { return pulls_first_; }
  // Refused while the other device's transfer of the pair was refused here,
  // where neither of the two above tells which sync goes first: the one
  // whose local tree's uuid is the lower goes first (pulls_first), and the
  // other follows it (follows), so two devices meeting on a pair never
  // both back off.
  bool follows() const { return follows_; }
  // Whether this device's sync of the pair goes first when the two
  // devices' syncs of it refuse each other: the same answer, reversed, on
  // the other device.
  static bool LeadsPair(const std::string& local_uuid, const std::string& remote_uuid) {
    return local_uuid < remote_uuid;
  }
  // A walk of this sync found something to pull.
  bool had_pulls() const { return had_pulls_; }
  // When (OsMonotonicMs) a transfer of this sync last went through (see
  // SyncFileTask::through_ms); -1 before.
  int64_t through_ms() const { return through_ms_; }
  // Refused because the other device did not know the pair's trees (yet).
  bool unknown_there() const { return unknown_there_; }
  static void ForgetGaveWayForTest();
  // Ended because the other device's sync of the pair refused the changes
  // made here, or not begun because that sync reads this tree's rows now:
  // how long that sync holds the pair is not known here.
  bool changes_refused() const { return changes_refused_; }
  // Not run: the local folder took no write lately, and nothing changed in
  // it since (see UnwritableTrees).
  bool waits_for_write() const { return waits_for_write_; }
  const std::string& remote_ip() const { return remote_ip_; }
  const Device* remote_device() const { return remote_device_.get(); }

 private:
  std::unique_ptr<Device> remote_device_;
  err_t error_ = ERR_SUCCESS;
  std::string remote_ip_;
  bool is_manual_;
  bool refused_ = false;
  bool held_here_ = false;
  bool went_through_ = false;
  bool waits_for_write_ = false;
  bool other_pulls_ = false;
  bool pulls_first_ = false;
  bool follows_ = false;
  bool unknown_there_ = false;
  bool changes_refused_ = false;
  // When (OsMonotonicMs) a sync of the pair here last gave way to the other
  // device's sync, and whether one did within the last few seconds.
  static void NoteGaveWay(int32_t local_id, int32_t remote_id, int64_t now_ms);
  static bool GaveWayLately(int32_t local_id, int32_t remote_id, int64_t now_ms);
  // A walk of this sync found something to pull.
  bool had_pulls_ = false;
  bool pull_cut_short_ = false;
  int64_t through_ms_ = -1;
  // Rows of the other tree the last pages of finds brought.
  int64_t rows_found_ = 0;
  // Whether the pages asked now give way to the other device's GET
  // (GivesWay) between two of them, and whether they did.
  bool gives_way_in_find_ = false;
  bool find_gave_way_ = false;
  // The local tree's highest number when the cut-short pull began.
  int64_t cut_usn_ = -1;
  ITransferServer* transfer_ = nullptr;

  // The local tree's highest number when the running walk began, -1 when
  // no walk of a sync that moves runs.
  int64_t walk_base_usn_ = -1;
  // Whether the walk running now gives way to the other device's GET (a
  // sync that moves what it decides, with the device).
  bool yield_to_gets_ = false;
  // Whether this sync gives way now: the other device's GET of the pair
  // was refused while it held the pair, and it has nothing to pull.
  bool GivesWay();
  // The number above which changes made here were refused by the other
  // device in a round of their own; -1 when none wait.
  int64_t unmoved_usn_ = -1;

  // When this sync last stored a page of the other tree's rows (seconds),
  // -1 before: written to the tree's row once the sync is over, so that the
  // write (and the reload of the trees it wakes) never stands between a
  // pull and the transfer it decides.
  int64_t found_at_s_ = -1;

  // The local tree's highest row number, -1 when it cannot be read.
  int64_t LocalMaxUsn();
  // Walks the pair (with the device and host: for a task that moves).
  void Compute(bool moves, bool with_device);
  // Notes found_at_s_ as the other tree's last fetch.
  void StoreLastFind();
};

class SyncHanlder : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  // Runs the sync, then replies 303 with the pair, unencrypted. Always 0.
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

  // For tests: the transfers of every sync go through this server.
  static void SetTransferServerForTest(ITransferServer* server);
  // For tests: refused syncs are tried again through this one (null: the
  // process-wide one).
  static void SetSyncRetryForTest(SyncRetry* retry);

 private:
  MsgSyncRequest body_;
};

// A sync worker with its handler, owned by the caller.
Worker* NewSyncWorker();

}  // namespace yt

#endif  // YT_KERNEL_SYNC_AGENT_SYNC_HANDLER_H_
