/*
 * Moves messages over ZeroMQ as a head frame and an optional body frame. The public send methods
 * all end in one Send, which seals the body if asked, hashes it as it will travel, signs over that
 * hash and only then writes the head. Response::RecvFrom goes the other way: it checks version,
 * code and level, stores the proof and the digest of the received bytes, then decrypts and parses.
 * It does not verify the proof itself. Errors travel as an ordinary message with code MC_ERROR,
 * translated by a pair of mapping functions.
 */
#include "kernel/message/message.h"

#include <cerrno>

#include "kernel/proto/wire.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/cipher.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/device_key.h"
#include "kernel/message/proof.h"
#include "kernel/runtime/log.h"

namespace yt {

namespace {

// Must run before signing, because Send reads the level and uuid for the proof back out of the
// head.
void FillHead(MsgHead* head, MsgCode code, MsgEncryptLevel level) {
  head->set_version(kMsgVersion);
  head->set_code(code);
  head->set_level(level);
  head->set_uuid(Config::GetDeviceUuid());
}

// request_to: sign as a request to that device ("" for whoever answers at
// the address); null: sign as an answer when the thread answers a request
// that came with a proof, else not at all.
err_t Send(ZmqSocket* socket, MsgCode code, google::protobuf::MessageLite* body, bool encrypt,
           const std::string* request_to = nullptr, std::string* sent_proof = nullptr) {
  MsgHead head;
  FillHead(&head, code, encrypt ? EL_ENCRYPT_WITH_ACCOUNT : EL_NONE);

  // Declared out here because body_frame points at one of them until the final send, while the
  // serialised copy dies with its block.
  ZmqMsg plain_frame;
  ZmqMsg sealed_frame;
  ZmqMsg* body_frame = nullptr;
  if (body != nullptr) {
    ZmqMsg serialised(*body);
    if (encrypt) {
      Cipher cipher(Config::GetAccountKey());
      err_t ret = cipher.Encrypt(&serialised, &sealed_frame);
      if (ret != ERR_SUCCESS) {
        YT_LOGE("Encrypt body fail : %s", ErrorString(ret));
        return ret;
      }
      body_frame = &sealed_frame;
    } else {
      plain_frame.CopyFrom(&serialised);
      body_frame = &plain_frame;
    }
  }
  // A named recipient wins over the answer context, so a thread that asks another device while
  // answering one still signs a request.
  const std::string* answering = request_to == nullptr ? CurrentAnswerContext() : nullptr;
  if (request_to != nullptr || (answering != nullptr && !answering->empty())) {
    // The digest covers the frame as sent, ciphertext when encrypted, so the body has to be
    // finished before the head. A message without body signs the digest of zero bytes, the same
    // value RecvFrom starts from.
    const std::string digest = body_frame != nullptr
                                   ? Sha256(body_frame->Data(), body_frame->Size())
                                   : Sha256(nullptr, 0);
    std::string proof =
        request_to != nullptr
            ? MakeRequestProof(code, head.level(), head.uuid(), *request_to, digest)
            : MakeAnswerProof(code, head.level(), head.uuid(), *answering, digest);
    if (!proof.empty()) head.set_proof(proof);
    // Filled before anything is sent, so it is set even if the send then fails; a failed
    // encryption returns earlier and leaves it untouched.
    if (sent_proof != nullptr) *sent_proof = proof;
  }
  ZmqMsg head_frame(head);

  // ZMQ_SNDMORE ties both frames into one message, and the receiver learns from it whether a body
  // follows.
  err_t ret = head_frame.SendTo(socket, body_frame != nullptr ? ZMQ_SNDMORE : 0);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Send head fail : %s", ErrorString(ret));
    return ret;
  }
  if (body_frame == nullptr) return ERR_SUCCESS;
  ret = body_frame->SendTo(socket, 0);
  if (ret != ERR_SUCCESS) {
    if (encrypt) {
      YT_LOGE("Send entrypt body fail : %s", ErrorString(ret));
    } else {
      YT_LOGE("Send body fail : %s", ErrorString(ret));
    }
    return ret;
  }
  return ERR_SUCCESS;
}

}  // namespace

bool ParseFrame(ZmqMsg* frame, google::protobuf::MessageLite* msg) {
  return ParseMsg(frame->Data(), frame->Size(), msg);
}

err_t Message::SendTo(ZmqSocket* socket) { return Send(socket, GetMsgCode(), GetMsg(), false); }

err_t Message::SendEncryptedTo(ZmqSocket* socket) {
  return Send(socket, GetMsgCode(), GetMsg(), true);
}

// The recipient goes on as a pointer, so even an empty name selects request signing; only null
// means an answer.
err_t Message::SendRequestTo(ZmqSocket* socket, bool encrypt, const std::string& recipient,
                             std::string* sent_proof) {
  return Send(socket, GetMsgCode(), GetMsg(), encrypt, &recipient, sent_proof);
}

// Results of an earlier receive are cleared first, so a reply rejected on its head leaves no old
// proof behind. The uuid is written before the body is read and may therefore be set although an
// error is returned.
err_t Response::RecvFrom(ZmqSocket* socket, MsgEncryptLevel level, std::string* uuid) {
  proof_.clear();
  body_digest_.clear();
  refusal_ = false;
  ZmqMsg head_frame;
  err_t ret = head_frame.RecvFrom(socket);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Recv request head fail : %s", ErrorString(ret));
    return ret;
  }
  MsgHead head;
  if (!ParseFrame(&head_frame, &head)) {
    YT_LOGE("Parse head fail.");
    DiscardMoreFrames(socket, &head_frame);
    return ERR_INVALID_MESSAGE;
  }
  if (head.version() != kMsgVersion) {
    YT_LOGE("Incompatible version");
    DiscardMoreFrames(socket, &head_frame);
    return ERR_VERSION_INCOMPATIBLE;
  }
  const bool is_error = head.code() == MC_ERROR;
  if (head.code() != GetMsgCode() && !is_error) {
    YT_LOGE("MsgCode should be (%d) but is (%d)", static_cast<int>(GetMsgCode()),
            static_cast<int>(head.code()));
    DiscardMoreFrames(socket, &head_frame);
    return ERR_INVALID_MESSAGE;
  }
  // Errors are let through at another level because ErrorResponse sends plain even where the
  // caller expects an encrypted reply.
  if (head.level() != level && !is_error) {
    YT_LOGE("Expected EncryptLevel(%d) but is (%d)", static_cast<int>(level),
            static_cast<int>(head.level()));
    DiscardMoreFrames(socket, &head_frame);
    return ERR_PERMISSION_DENY;
  }
  if (uuid != nullptr) *uuid = head.uuid();
  proof_ = head.proof();
  level_ = head.level();
  refusal_ = is_error;
  body_digest_ = Sha256(nullptr, 0);

  google::protobuf::MessageLite* body = GetMsg();
  // An error needs its body, since the error code is in there, even when the expected kind has
  // none.
  if (!head_frame.HasMore()) {
    if (body != nullptr || is_error) {
      YT_LOGE("Response(%d) should have body but not.", static_cast<int>(head.code()));
      return ERR_INVALID_MESSAGE;
    }
    return ERR_SUCCESS;
  }
  if (body == nullptr && !is_error) {
    YT_LOGE("Request should not have body but have.");
    DiscardMoreFrames(socket, &head_frame);
    return ERR_INVALID_MESSAGE;
  }
  ZmqMsg plain;
  ret = RecvBodyFrame(socket, head, &plain, &body_digest_);
  if (ret != ERR_SUCCESS) return ret;
  if (is_error) {
    MsgError error;
    if (!ParseFrame(&plain, &error)) {
      YT_LOGE("ParseFromArray fail.");
      return ERR_INVALID_MESSAGE;
    }
    // No code maps to ERR_SUCCESS, so a received error cannot pass for a good reply.
    return MsgErrorCodeToErr(error.errcode());
  }
  if (!ParseFrame(&plain, body)) {
    YT_LOGE("ParseFromArray fail.");
    return ERR_INVALID_MESSAGE;
  }
  return ERR_SUCCESS;
}

// Waits in slices of at most a second so that an abort is noticed between them; it is reported as
// ERR_TIMEOUT too. The limit covers only the wait for a message to arrive, as ZeroMQ delivers its
// frames together.
err_t Response::RecvFromWithTimeout(ZmqSocket* socket, MsgEncryptLevel level, int timeout_ms,
                                    std::string* uuid) {
  if (socket->GetHandle() == nullptr) {
    // zmq_poll would take a null socket for descriptor 0.
    YT_LOGE("Poll on a socket that was never created.");
    return ERR_ZMQ;
  }
  int64_t remaining = timeout_ms < 0 ? 0 : timeout_ms;
  zmq_pollitem_t item = {socket->GetHandle(), 0, ZMQ_POLLIN, 0};
  bool readable = false;
  // With 2500 the slices are 1000, 1000 and 500, then remaining is -500 and the loop ends. Zero or
  // a negative timeout still polls once without waiting.
  while (remaining >= 0) {
    if (IsAborted()) return ERR_TIMEOUT;
    long slice = remaining < 1000 ? static_cast<long>(remaining) : 1000L;
    item.revents = 0;
    int rc = zmq_poll(&item, 1, slice);
    if (rc < 0) {
      int e = zmq_errno();
      YT_LOGW("zmq_pool(timeout = %d) fail : %s", 1000, zmq_strerror(e));
      // Interrupted by a signal: poll again; the slice is not used up.
      if (e == EINTR) continue;
      return ERR_ZMQ;
    }
    if (rc > 0) {
      readable = true;
      break;
    }
    remaining -= 1000;
  }
  if (!readable) return ERR_TIMEOUT;
  return RecvFrom(socket, level, uuid);
}

err_t ErrorResponse::SendTo(ZmqSocket* socket) {
  MsgError error;
  error.set_errcode(ErrToMsgErrorCode(err_));
  return Send(socket, MC_ERROR, &error, false);
}

// Errors without a case lose their identity on the way: ERR_TIMEOUT leaves as YE_GENERAL and
// arrives as ERR_GENERAL. A new pair needs a case here and in MsgErrorCodeToErr.
MsgErrorCode ErrToMsgErrorCode(err_t err) {
  switch (err) {
    case ERR_EXISTING_TREE: return YE_TREE_EXIST;
    case ERR_NONEXISTENT_TREE: return YE_TREE_NOENT;
    case ERR_SYNC_DIR_MISMATCH: return YE_SYNCDIR_MISMATCH;
    case ERR_OS_IO: return YE_FILESYSTEM;
    case ERR_INVALID_MESSAGE: return YE_BAD_MSG;
    case ERR_PERMISSION_DENY: return YE_PERMISSION_DENY;
    case ERR_ADDRESS_IN_USE: return YE_ADDRINUSE;
    case ERR_FILE_NOENT: return YE_FILE_NOENT;
    case ERR_VERSION_INCOMPATIBLE: return YE_VERSION_INCOMPATIBLE;
    case ERR_NOT_A_DIRECTORY: return YE_NOT_DIR;
    default: return YE_GENERAL;
  }
}

err_t MsgErrorCodeToErr(MsgErrorCode code) {
  switch (code) {
    case YE_ADDRINUSE: return ERR_ADDRESS_IN_USE;
    case YE_TREE_NOENT: return ERR_NONEXISTENT_TREE;
    case YE_SYNCDIR_MISMATCH: return ERR_SYNC_DIR_MISMATCH;
    case YE_FILE_NOENT: return ERR_FILE_NOENT;
    case YE_BAD_MSG: return ERR_INVALID_MESSAGE;
    case YE_VERSION_INCOMPATIBLE: return ERR_VERSION_INCOMPATIBLE;
    case YE_FILESYSTEM: return ERR_OS_IO;
    case YE_NOT_DIR: return ERR_NOT_A_DIRECTORY;
    case YE_TREE_EXIST: return ERR_EXISTING_TREE;
    case YE_PERMISSION_DENY: return ERR_PERMISSION_DENY;
    default: return ERR_GENERAL;
  }
}

// The level in the head decides, not what the caller expected, which keeps plain error bodies
// readable in an encrypted exchange.
err_t DecryptBody(const MsgHead& head, ZmqMsg* body, ZmqMsg* out) {
  if (head.level() == EL_ENCRYPT_WITH_ACCOUNT) {
    Cipher cipher(Config::GetAccountKey());
    return cipher.Decrypt(body, out);
  }
  out->CopyFrom(body);
  return ERR_SUCCESS;
}

err_t RecvBodyFrame(ZmqSocket* socket, const MsgHead& head, ZmqMsg* plain,
                    std::string* digest) {
  ZmqMsg body_frame;
  err_t ret = body_frame.RecvFrom(socket);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Recv request body fail : %s", ErrorString(ret));
    return ret;
  }
  if (body_frame.HasMore()) {
    YT_LOGE("Expect no more msg but have");
    DiscardMoreFrames(socket, &body_frame);
    return ERR_INVALID_MESSAGE;
  }
  // Hashed before decryption, to match what the sender signed.
  if (digest != nullptr) *digest = Sha256(body_frame.Data(), body_frame.Size());
  ret = DecryptBody(head, &body_frame, plain);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Decrypt request body fail : %s", ErrorString(ret));
    // The cipher's own error goes only to the log; callers see every decryption failure as a
    // refusal.
    return ERR_PERMISSION_DENY;
  }
  return ERR_SUCCESS;
}

// Whoever rejects a message midway must drain it, or the next receive on this socket would take a
// leftover body for a head.
void DiscardMoreFrames(ZmqSocket* socket, ZmqMsg* last) {
  bool more = last->HasMore();
  while (more) {
    ZmqMsg scratch;
    if (scratch.RecvFrom(socket) != ERR_SUCCESS) break;
    more = scratch.HasMore();
  }
}

}  // namespace yt
