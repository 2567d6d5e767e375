/*
 * Holds the in-process endpoint names and posts a message to one of them, handing back the first
 * failure.
 */
#include "kernel/message/kernel_requests.h"

#include "kernel/runtime/log.h"

namespace yt {

const char kRefreshFronter[] = "inproc://refresh_fronter";
const char kSyncFronter[] = "inproc://sync_fronter";
const char kRouterCmd[] = "inproc://router_cmd";
const char kInnerPullFronter[] = "inproc://inner_pull_fronter";

err_t PostMessage(const char* endpoint, Message* message) {
  ZmqContext* context = GetZmqContext();
  if (context == nullptr) {
    YT_LOGE("Post to (%s) fail : no messaging context.", endpoint);
    return ERR_ZMQ;
  }
  ZmqSocket socket(context, ZmqSocket::PUSH, 0);
  err_t ret = socket.Connect(endpoint);
  if (ret != ERR_SUCCESS) return ret;
  // SendTo names no recipient, so a post is signed only while this thread answers a proved
  // request.
  return message->SendTo(&socket);
}

}  // namespace yt
