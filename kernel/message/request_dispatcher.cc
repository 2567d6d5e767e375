#include "kernel/message/request_dispatcher.h"

#include "kernel/message/proof.h"
#include "kernel/runtime/device_key.h"

#include <zmq.h>

#include <deque>
#include <map>
#include <mutex>

#include "kernel/runtime/log.h"
#include "kernel/message/message.h"

namespace yt {

err_t RequestDispatcher::RecvAndHandle(ZmqSocket* socket, void* arg) {
  err_t ret = Dispatch(socket, arg);
  if (ret != ERR_SUCCESS) {
    ScopedAnswerProof answer(refusal_proof_);
    ErrorResponse reply(ret);
    reply.SendTo(socket);
  }
  return ret;
}

namespace {

thread_local std::string t_identity;
thread_local std::string t_address;

// Enough for every peer talking to the route port at once.
constexpr size_t kMaxPeerAddresses = 1024;
std::mutex g_peer_mutex;
std::map<std::string, std::string>* g_peer_addresses = new std::map<std::string, std::string>();
std::deque<std::string>* g_peer_order = new std::deque<std::string>();

}  // namespace

const std::string& CurrentRequesterIdentity() { return t_identity; }
const std::string& CurrentRequesterAddress() { return t_address; }

void NotePeerAddress(const std::string& identity, const std::string& address) {
  std::lock_guard<std::mutex> lock(g_peer_mutex);
  auto it = g_peer_addresses->find(identity);
  if (it != g_peer_addresses->end()) {
    it->second = address;
    return;
  }
  if (g_peer_order->size() >= kMaxPeerAddresses) {
    g_peer_addresses->erase(g_peer_order->front());
    g_peer_order->pop_front();
  }
  (*g_peer_addresses)[identity] = address;
  g_peer_order->push_back(identity);
}

std::string PeerAddressOf(const std::string& identity) {
  std::lock_guard<std::mutex> lock(g_peer_mutex);
  auto it = g_peer_addresses->find(identity);
  return it == g_peer_addresses->end() ? std::string() : it->second;
}

err_t RequestDispatcher::Dispatch(ZmqSocket* socket, void* arg) {
  ZmqIdentify envelope;
  MsgHead head;
  MessageHandler* handler = nullptr;
  err_t ret;
  frame_address_.clear();
  refusal_proof_.clear();
  came_whole_ = false;
  t_address.clear();
  if (with_identity_) {
    ret = envelope.RecvFrom(socket);
    // A message that ends with its envelope has no request in it; reading on
    // would take the next message's frames.
    if (ret == ERR_SUCCESS && !envelope.HasMore()) {
      YT_LOGE("Request has nothing behind its envelope.");
      ret = ERR_INVALID_MESSAGE;
    }
    if (ret == ERR_SUCCESS) ret = RecvRequest(socket, &head, &handler);
    // Sending the envelope back consumes its frames: the identity is taken
    // first.
    if (ret == ERR_SUCCESS || came_whole_) {
      t_identity.assign(static_cast<const char*>(envelope.Identity()->Data()),
                        envelope.Identity()->Size());
      t_address = frame_address_.empty() ? PeerAddressOf(t_identity) : frame_address_;
    }
    envelope.SendTo(socket, ZMQ_SNDMORE);
  } else {
    ret = RecvRequest(socket, &head, &handler);
  }
  if (ret != ERR_SUCCESS) {
    // A request refused before its handler (a body that does not decrypt
    // under the account key) is refused with this device's proof when its
    // own proof holds.
    if (came_whole_ && head_check_ != nullptr) {
      const std::string request_proof = head.proof();
      const HeadVerdict verdict = head_check_(&head, body_digest_);
      if (verdict != kHeadNotTaken) refusal_proof_ = request_proof;
      if (verdict == kHeadStale) ret = ERR_AGAIN;
    }
    t_identity.clear();
    t_address.clear();
    return ret;
  }
  if (head_check_ == nullptr) {
    ret = handler->HandleMessage(socket, head, arg);
  } else {
    // The proof is kept before the check, which may clear what it cannot
    // believe: the answer still proves itself to whoever asked.
    const std::string request_proof = head.proof();
    const HeadVerdict verdict = head_check_(&head, body_digest_);
    if (verdict != kHeadNotTaken) refusal_proof_ = request_proof;
    if (verdict == kHeadStale) {
      // Signed for another run of this device or a time past: nothing of it
      // acts, and the refusal's proof hands out what counts now.
      t_identity.clear();
      t_address.clear();
      return ERR_AGAIN;
    }
    ScopedAnswerProof answer(request_proof);
    ret = handler->HandleMessage(socket, head, arg);
  }
  handler->AfterMessage();
  t_identity.clear();
  t_address.clear();
  return ret;
}

err_t RequestDispatcher::RecvRequest(ZmqSocket* socket, MsgHead* head, MessageHandler** handler) {
  ZmqMsg head_frame;
  body_digest_ = Sha256(nullptr, 0);
  err_t ret = head_frame.RecvFrom(socket);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Recv request head fail : %s", ErrorString(ret));
    return ret;
  }
  const char* address = zmq_msg_gets(head_frame.Raw(), "Peer-Address");
  if (address != nullptr) frame_address_ = address;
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
  google::protobuf::MessageLite* body = found->GetMsg();
  if (head_frame.HasMore()) {
    if (body == nullptr) {
      YT_LOGE("Request(%d) should not have body but have.", static_cast<int>(head->code()));
      DiscardMoreFrames(socket, &head_frame);
      return ERR_INVALID_MESSAGE;
    }
    ZmqMsg plain;
    ret = RecvBodyFrame(socket, *head, &plain, &body_digest_);
    // 28 is a body read whole that does not decrypt.
    came_whole_ = ret == ERR_SUCCESS || ret == ERR_PERMISSION_DENY;
    if (ret != ERR_SUCCESS) return ret;
    if (!ParseFrame(&plain, body)) {
      YT_LOGE("ParseFromArray fail.");
      return ERR_INVALID_MESSAGE;
    }
  } else if (body != nullptr) {
    YT_LOGE("Request(%d) should have body but not.", static_cast<int>(head->code()));
    return ERR_INVALID_MESSAGE;
  } else {
    came_whole_ = true;
  }
  *handler = found;
  return ERR_SUCCESS;
}

}  // namespace yt
