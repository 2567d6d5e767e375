// The file-system event report (code 326) in the kernel's two-frame framing:
// a header frame (MsgHead: version 1, the code, level EL_NONE, this device's
// uuid) followed by the plain MsgMonitorReportEventRequest body. It travels
// from the reporter to the monitor thread and from there to the router.
#ifndef YT_KERNEL_MONITOR_REPORT_REQUEST_H_
#define YT_KERNEL_MONITOR_REPORT_REQUEST_H_

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {

class MonitorReportEventRequest {
 public:
  MsgMonitorReportEventRequest* GetMsg() { return &msg_; }
  const MsgMonitorReportEventRequest& msg() const { return msg_; }
  MsgCode GetMsgCode() const { return MC_MONITOR_REPORT_EVENT_REQUEST; }

  // Sends header and body, unencrypted.
  err_t SendTo(ZmqSocket* socket);
  // Receives one report (blocking). Anything that is not a well-formed plain
  // report gives ERR_INVALID_MESSAGE, and the rest of that message is read
  // and dropped so the socket stands at the next one; the body is then empty.
  err_t RecvFrom(ZmqSocket* socket);

 private:
  MsgMonitorReportEventRequest msg_;
};

}  // namespace yt

#endif  // YT_KERNEL_MONITOR_REPORT_REQUEST_H_
