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
  static void RefreshTree(int32_t tree_id);

 private:
  MsgRefreshRequest body_;
};

// How a scan writes a tree's rows (ScanType), or -1 (logged) when its sync
// is gone.
int32_t GetTreeScanType(const TreeRow& tree);

// True while the last refresh of the tree found its folder unreadable.
bool IsTreeUnavailable(int32_t tree_id);

}  // namespace yt

#endif  // YT_KERNEL_WORKER_REFRESH_HANDLER_H_
