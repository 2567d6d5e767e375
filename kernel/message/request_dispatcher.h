// The serving side of the framing: receive one request (behind a router
// envelope or not), check it, pick its handler by code, decrypt and parse the
// body, and call the handler, which sends its own reply. Any failure before
// or inside the handler is answered with an error reply; the serving socket
// is always left at the start of the next request.
#ifndef YT_KERNEL_MESSAGE_REQUEST_DISPATCHER_H_
#define YT_KERNEL_MESSAGE_REQUEST_DISPATCHER_H_

#include <map>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace yt {

class MessageHandler {
 public:
  virtual ~MessageHandler() {}
  // The handler's own body object, reused for every request; null when the
  // request kind has no body.
  virtual google::protobuf::MessageLite* GetMsg() = 0;
  // Does the work and sends the reply on socket before returning 0; a
  // non-zero result is answered with an error reply instead. head.level()
  // tells whether the body came encrypted under the account key.
  virtual err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) = 0;
  // Called once each request is handled. A cleared message keeps the room
  // of every element it held: a handler whose requests can hold many lets
  // go of it here, so that the largest one does not stay for good.
  virtual void AfterMessage() {}
  // Elements of a body past which AfterMessage lets go of them.
  static constexpr int kBodyElementsKept = 1024;
};

// One per serving thread, which owns the handlers.
typedef std::map<MsgCode, MessageHandler*> MessageHandlerMap;

// Looks at a received head before its handler does; may rewrite it (a
// serving thread that answers other devices clears a sender uuid it cannot
// believe). body_digest is the SHA-256 of the body frame as it came (of
// nothing when there was none), which the head's proof covers. Says whether
// the head's proof was taken: made by its signer for this device, over this
// body, fresh and not seen before; or made so but no longer fresh (another
// run of this device, a time its clock has passed, or taken before), which
// is refused at once (ERR_AGAIN) before any handler. Only then does a
// refusal of the request carry this device's proof, so that no refusal can
// be drawn from this device for a request its signer did not make as it
// came; the proof of a refusal of a stale request shows the signer what to
// sign with next.
enum HeadVerdict { kHeadNotTaken, kHeadTaken, kHeadStale };
typedef HeadVerdict (*HeadCheck)(MsgHead* head, const std::string& body_digest);

class RequestDispatcher {
 public:
  // with_identity: requests arrive behind a router envelope. head_check:
  // run on every head before its handler (none when null), and on the head
  // of a request that came whole but is refused before it (its body does not
  // decrypt); a dispatcher with one answers other devices, so its replies
  // carry an answer proof for each request that came with a proof, and its
  // error replies for each whose proof the check took
  // (kernel/message/proof.h).
  RequestDispatcher(const MessageHandlerMap* handlers, bool with_identity,
                    HeadCheck head_check = nullptr)
      : with_identity_(with_identity), handlers_(handlers), head_check_(head_check) {}

  // Dispatch, then on failure the error reply (its result ignored). Returns
  // Dispatch's result.
  err_t RecvAndHandle(ZmqSocket* socket, void* arg);
  // One request, envelope included; the envelope goes back before any reply.
  err_t Dispatch(ZmqSocket* socket, void* arg);
  // Receives and checks header and body; on success *head is filled, the body
  // parsed into (*handler)->GetMsg().
  err_t RecvRequest(ZmqSocket* socket, MsgHead* head, MessageHandler** handler);
  // The proof an error reply to the request last dispatched answers (empty:
  // the reply goes without one).
  const std::string& refusal_proof() const { return refusal_proof_; }

 private:
  bool with_identity_;
  const MessageHandlerMap* handlers_;
  HeadCheck head_check_;
  // The TCP peer's address as ZeroMQ gave it on the head frame (empty when
  // the frame came over an in-process socket).
  std::string frame_address_;
  std::string body_digest_;
  // The head and any body frame of the request were read whole: its proof
  // can be checked, whatever became of the body.
  bool came_whole_ = false;
  // The proof of the request being answered when the head check took it:
  // an error reply answers it with this device's proof.
  std::string refusal_proof_;
};

// The envelope identity of the request this thread is handling now (empty
// outside a handler or without an envelope).
const std::string& CurrentRequesterIdentity();
// The address ("a.b.c.d") the request this thread is handling now came
// from: read off its frames when they came straight from TCP, else as the
// router noted it for the envelope identity. Empty when unknown.
const std::string& CurrentRequesterAddress();

// Where requests with an identity came from, as the router read them off its
// TCP socket ("a.b.c.d"); the table keeps the most recent identities only.
void NotePeerAddress(const std::string& identity, const std::string& address);
std::string PeerAddressOf(const std::string& identity);

}  // namespace yt

#endif  // YT_KERNEL_MESSAGE_REQUEST_DISPATCHER_H_
