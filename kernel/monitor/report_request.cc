/*
 * Carries an event report over a socket as one message of two frames. Sending ties a header to the
 * body in msg_; receiving checks that header before it parses the body into msg_. A refused
 * message is read to its end, so that the next receive starts on a header.
 */
#include "kernel/monitor/report_request.h"

#include "kernel/proto/wire.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"

namespace yt {

namespace {

constexpr int32_t kHeadVersion = 1;

// Reads and drops the frames left of a message.
void DropRest(ZmqSocket* socket, ZmqMsg* last) {
  while (last->HasMore()) {
    if (last->RecvFrom(socket) != ERR_SUCCESS) return;
  }
}

}  // namespace

err_t MonitorReportEventRequest::SendTo(ZmqSocket* socket) {
  MsgHead head;
  head.set_version(kHeadVersion);
  head.set_code(GetMsgCode());
  head.set_level(EL_NONE);
  head.set_uuid(Config::GetDeviceUuid());
  ZmqMsg head_frame(head);
  err_t ret = head_frame.SendTo(socket, ZMQ_SNDMORE);
  if (ret != ERR_SUCCESS) return ret;
  ZmqMsg body_frame(msg_);
  return body_frame.SendTo(socket, 0);
}

err_t MonitorReportEventRequest::RecvFrom(ZmqSocket* socket) {
  // Cleared before the first read, so a failed receive cannot leave the previous report behind.
  msg_.Clear();
  ZmqMsg head_frame;
  err_t ret = head_frame.RecvFrom(socket);
  if (ret != ERR_SUCCESS) return ret;
  MsgHead head;
  if (!ParseMsg(head_frame.Data(), head_frame.Size(), &head) || head.version() != kHeadVersion ||
      head.code() != GetMsgCode() || head.level() != EL_NONE || !head_frame.HasMore()) {
    YT_LOGW("Drop a message that is not a plain event report");
    DropRest(socket, &head_frame);
    return ERR_INVALID_MESSAGE;
  }
  ZmqMsg body_frame;
  ret = body_frame.RecvFrom(socket);
  if (ret != ERR_SUCCESS) return ret;
  // The frame count is tested first: a body with another frame behind it is refused without being
  // parsed.
  if (body_frame.HasMore() || !ParseMsg(body_frame.Data(), body_frame.Size(), &msg_)) {
    YT_LOGW("Drop an event report with a bad body");
    DropRest(socket, &body_frame);
    msg_.Clear();
    return ERR_INVALID_MESSAGE;
  }
  return ERR_SUCCESS;
}

}  // namespace yt
