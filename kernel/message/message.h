// Framing of every kernel message, in-process and between devices: a header
// frame holding a MsgHead, followed, when the kind has a body, by one body
// frame, plain or (level EL_ENCRYPT_WITH_ACCOUNT) encrypted under the account
// key. Request and reply classes derive from Request and Response.
//
// Every receive that fails a check reads and drops the rest of the message,
// so the socket always stands at the start of the next message.
#ifndef YT_KERNEL_MESSAGE_MESSAGE_H_
#define YT_KERNEL_MESSAGE_MESSAGE_H_

#include <string>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace yt {

constexpr int32_t kMsgVersion = 1;

class Message {
 public:
  virtual ~Message() {}
  // The body, serialised when sending and filled when receiving; null for a
  // kind without body.
  virtual google::protobuf::MessageLite* GetMsg() = 0;
  virtual MsgCode GetMsgCode() = 0;

  // Sends header and body plain.
  err_t SendTo(ZmqSocket* socket);
  // Sends the body encrypted under the account key. The body is encrypted
  // before anything is sent: a failed encryption sends nothing.
  err_t SendEncryptedTo(ZmqSocket* socket);
  // Sends a request to another device with this device's proof, bound to
  // recipient (the device's uuid, or "" when the address is all that is
  // known). The proof sent goes to *sent_proof: the answer proves itself
  // against it.
  err_t SendRequestTo(ZmqSocket* socket, bool encrypt, const std::string& recipient,
                      std::string* sent_proof);
};

class Request : public Message {};

class Response : public Message {
 public:
  // Receives one reply (blocking) and checks it. An error reply of the other
  // side, at any level, gives its mapped code and leaves the body alone. The
  // sender's uuid goes to *uuid (when given) once the header passed its
  // checks.
  err_t RecvFrom(ZmqSocket* socket, MsgEncryptLevel level, std::string* uuid);
  // Waits at most timeout_ms for the reply; ERR_TIMEOUT when none came or the
  // kernel is stopping.
  err_t RecvFromWithTimeout(ZmqSocket* socket, MsgEncryptLevel level, int timeout_ms,
                            std::string* uuid);

  err_t RecvFromPlain(ZmqSocket* socket) { return RecvFrom(socket, EL_NONE, nullptr); }
  err_t RecvFromPlainWithUuid(ZmqSocket* socket, std::string* uuid) {
    return RecvFrom(socket, EL_NONE, uuid);
  }
  err_t RecvFromPlainTimeout(ZmqSocket* socket, int timeout_ms, std::string* uuid) {
    return RecvFromWithTimeout(socket, EL_NONE, timeout_ms, uuid);
  }
  err_t RecvFromEncryptedTimeout(ZmqSocket* socket, int timeout_ms, std::string* uuid) {
    return RecvFromWithTimeout(socket, EL_ENCRYPT_WITH_ACCOUNT, timeout_ms, uuid);
  }

  // Of the reply last received: the head's proof (empty when it had none) and
  // the SHA-256 of its body frame as it came.
  const std::string& proof() const { return proof_; }
  const std::string& body_digest() const { return body_digest_; }
  MsgEncryptLevel level() const { return level_; }
  // Whether it was an error reply (MC_ERROR), and the code its head gave.
  bool refusal() const { return refusal_; }
  MsgCode received_code() { return refusal_ ? MC_ERROR : GetMsgCode(); }

 private:
  MsgEncryptLevel level_ = EL_NONE;
  bool refusal_ = false;
  std::string proof_;
  std::string body_digest_;
};

// The error reply: header MC_ERROR at level EL_NONE and a plain MsgError.
// Sent while the thread answers a request whose proof was taken
// (ScopedAnswerProof), it carries this device's answer proof like any other
// reply.
class ErrorResponse {
 public:
  explicit ErrorResponse(err_t err) : err_(err) {}
  virtual ~ErrorResponse() {}
  err_t SendTo(ZmqSocket* socket);

 private:
  err_t err_;
};

MsgErrorCode ErrToMsgErrorCode(err_t err);
err_t MsgErrorCodeToErr(MsgErrorCode code);

// At level EL_ENCRYPT_WITH_ACCOUNT decrypts body into *out under the account
// key (the cipher's error on failure); at any other level copies it.
err_t DecryptBody(const MsgHead& head, ZmqMsg* body, ZmqMsg* out);

// Reads and drops the frames that follow last in its message.
void DiscardMoreFrames(ZmqSocket* socket, ZmqMsg* last);

// Receives the body frame that follows a header and decrypts it into *plain.
// A body followed by further frames is drained and refused (27); a body that
// does not decrypt gives 28; a failed receive gives its own code. The SHA-256
// of the frame as it came goes to *digest when given.
err_t RecvBodyFrame(ZmqSocket* socket, const MsgHead& head, ZmqMsg* plain,
                    std::string* digest = nullptr);

// Parses a received frame into a header or body under the schema limits.
bool ParseFrame(ZmqMsg* frame, google::protobuf::MessageLite* msg);

}  // namespace yt

#endif  // YT_KERNEL_MESSAGE_MESSAGE_H_
