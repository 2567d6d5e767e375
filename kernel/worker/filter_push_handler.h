// Request 114 on the route port: a device about to push rows into one of
// this device's trees first sends them; the answer holds those this tree
// takes part in (its sync list), in request order. Deciding what to apply is
// left to the push receiver.
//
// The asker must be allowed to send into the sync: this device itself, a
// device of the account, the sync's creator, or a device the sync is shared
// with for writing. Anyone else is answered 28, like a write-only sync here.
#ifndef YT_KERNEL_WORKER_FILTER_PUSH_HANDLER_H_
#define YT_KERNEL_WORKER_FILTER_PUSH_HANDLER_H_

#include "kernel/proto/kernel.pb.h"
#include "kernel/message/request_dispatcher.h"

namespace yt {

class FilterPushSyncMetaHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  // 0 after the reply; 9 for no normal enabled local tree, 7 for a sync that
  // is gone or disconnected, 28 for a write-only sync or a sender that may
  // not write.
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  void AfterMessage() override;
  MsgFilterPushSyncMetaRequest body_;
};

}  // namespace yt

#endif  // YT_KERNEL_WORKER_FILTER_PUSH_HANDLER_H_
