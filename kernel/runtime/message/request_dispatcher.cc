/*
 * Reads one request from a ZeroMQ socket, finds the handler for its code and runs it.
 * RecvAndHandle turns a failure of any step into an ErrorResponse; Dispatch takes the envelope, if
 * there is one, and echoes it in front of whichever reply follows; RecvRequest checks head and
 * body. When a head or an unexpected body is refused, the remaining frames are discarded, so that
 * the next receive starts on a new message.
 */
#include "kernel/runtime/message/request_dispatcher.h"

#include "kernel/runtime/log.h"
#include "kernel/runtime/message/message.h"

namespace yt {

err_t RequestDispatcher::RecvAndHandle(ZmqSocket* socket, void* arg) {
  err_t ret = Dispatch(socket, arg);
  if (ret != ERR_SUCCESS) {
    ErrorResponse reply(ret);
    reply.SendTo(socket);
  }
  return ret;
}

err_t RequestDispatcher::Dispatch(ZmqSocket* socket, void* arg) {
  ZmqIdentify envelope;
  MsgHead head;
  MessageHandler* handler = nullptr;
  err_t ret;
  if (with_identity_) {
    ret = envelope.RecvFrom(socket);
    // A message that ends with its envelope has no request in it; reading on
    // would take the next message's frames.
    if (ret == ERR_SUCCESS && !envelope.HasMore()) {
      YT_LOGE("Request has nothing behind its envelope.");
      ret = ERR_INVALID_MESSAGE;
    }
    if (ret == ERR_SUCCESS) ret = RecvRequest(socket, &head, &handler);
    // Sent before ret is looked at, since the error reply needs the envelope too. ZMQ_SNDMORE
    // keeps the message open for the reply frames that the handler or RecvAndHandle adds.
    envelope.SendTo(socket, ZMQ_SNDMORE);
  } else {
    ret = RecvRequest(socket, &head, &handler);
  }
  if (ret != ERR_SUCCESS) return ret;
  return handler->HandleMessage(socket, head, arg);
}

err_t RequestDispatcher::RecvRequest(ZmqSocket* socket, MsgHead* head, MessageHandler** handler) {
  ZmqMsg head_frame;
  err_t ret = head_frame.RecvFrom(socket);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Recv request head fail : %s", ErrorString(ret));
    return ret;
  }
  if (!ParseFrame(&head_frame, head)) {
    YT_LOGE("Parse head fail.");
    DiscardMoreFrames(socket, &head_frame);
    return ERR_INVALID_MESSAGE;
  }
  if (head->version() != kMsgVersion) {
    YT_LOGE("Incompatible version");
    DiscardMoreFrames(socket, &head_frame);
    return ERR_VERSION_INCOMPATIBLE;
  }
  auto it = handlers_->find(head->code());
  if (it == handlers_->end() || it->second == nullptr) {
    YT_LOGE("Can not find handler for request(%d): unexpected or unsuppored msg_code.",
            static_cast<int>(head->code()));
    DiscardMoreFrames(socket, &head_frame);
    return ERR_INVALID_MESSAGE;
  }
  MessageHandler* found = it->second;
  // The handler's own message object, parsed into in place. Null means that this request code
  // takes no body, and the frames must agree with that either way.
  google::protobuf::MessageLite* body = found->GetMsg();
  if (head_frame.HasMore()) {
    if (body == nullptr) {
      YT_LOGE("Request(%d) should not have body but have.", static_cast<int>(head->code()));
      DiscardMoreFrames(socket, &head_frame);
      return ERR_INVALID_MESSAGE;
    }
    ZmqMsg plain;
    ret = RecvBodyFrame(socket, *head, &plain);
    if (ret != ERR_SUCCESS) return ret;
    if (!ParseFrame(&plain, body)) {
      YT_LOGE("ParseFromArray fail.");
      return ERR_INVALID_MESSAGE;
    }
  } else if (body != nullptr) {
    YT_LOGE("Request(%d) should have body but not.", static_cast<int>(head->code()));
    return ERR_INVALID_MESSAGE;
  }
  *handler = found;
  // *handler is set on success alone, after the body has been parsed.
  return ERR_SUCCESS;
}

}  // namespace yt
