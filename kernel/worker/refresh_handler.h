// The refresh worker's one handler: a full re-scan of one local tree. It
// always answers with the tree's id, whatever became of the scan, so the
// router can let the tree be refreshed again.
//
// A tree whose folder cannot be read (gone, unmounted and left as an empty
// mount point, or now on another file system) is never taken for emptied:
// nothing is removed, no sync or tree is deleted, nothing is pushed to other
// devices; the tree is recorded as unavailable and the next refresh tries
// again.
#ifndef YT_KERNEL_WORKER_REFRESH_HANDLER_H_
#define YT_KERNEL_WORKER_REFRESH_HANDLER_H_

#include <cstdint>
#include <string>

#include "kernel/proto/kernel.pb.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/rows/tree_rows.h"

namespace yt {

class RefreshHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  // Refreshes, then replies 301 with the tree id. Always 0.
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

  // Only a normal tree of this device is scanned; anything else is passed
  // over in silence.
  // When the user's sync of the tree waits for this refresh
  // (IssueUserSyncOfSync), it is posted at the end, whatever the refresh
  // found.
  static void RefreshTree(int32_t tree_id);

 private:
  static void RefreshTreeNow(int32_t tree_id);
  MsgRefreshRequest body_;
};

// The user's "sync now" of a sync: every enabled local tree of it is read
// first, so that a change made where no change event arrives (a folder
// whose file system sends none) is found, and the tree's pairs are synced,
// as asked by the user, once that read has ended. The pairs' abort marks
// are cleared at once.
void IssueUserSyncOfSync(int32_t sync_id);

// Asks for a refresh of every local tree whose last refresh found its
// folder on a file system that may change without a change event
// (OsFolderMissesEvents): such trees are read again, by stamp, at each call
// (the kernel's two-minute housekeeping).
void IssueRefreshOfTreesMissingEvents();
// Asks for a refresh of every local tree whose index is short (its
// database refused writes) while the data folder has room again: the
// refresh writes what the index lacks (the kernel's housekeeping).
void IssueRefreshOfShortTrees();
// For tests: tells in place of OsFolderMissesEvents (null: it again).
void SetFolderMissesEventsForTest(bool (*misses)(const std::string& root));

// How a scan writes a tree's rows (ScanType), or -1 (logged) when its sync
// is gone.
int32_t GetTreeScanType(const TreeRow& tree);

// True while the last refresh of the tree found its folder missing,
// unreadable or another folder than the tree's.
bool IsTreeUnavailable(int32_t tree_id);
// How many folders below the tree's root its last refresh could not read
// (0 while the root itself is unavailable).
int32_t UnreadableFolders(int32_t tree_id);

}  // namespace yt

#endif  // YT_KERNEL_WORKER_REFRESH_HANDLER_H_
