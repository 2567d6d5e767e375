// Proof of who sends. A device signs what it sends to other devices with its
// device key (kernel/runtime/device_key.h) and carries the signature in the
// head's optional "proof" field, or in the data port's "Yaltor-Proof" header.
// A device that knows neither skips them, and a message without a proof is
// byte for byte what it always was.
//
// A proof is a kind byte, the signer's public key (32 bytes), a run id and a
// counter (8 bytes each, big-endian), then the Ed25519 signature (64 bytes):
//   request (kinds 1 and 2): over the message code and level, the sender's
//     uuid, the recipient's uuid, the recipient's run and a counter on the
//     recipient's clock (kernel/message/freshness.h), and the SHA-256 of the
//     body frame as sent. The recipient takes each one once, while fresh by
//     its own clock (kernel/rows/device_keys.h). Kind 2 names no recipient
//     (a request to an address whose device is not known yet): it acts for
//     nobody, and is answered only with what anybody may hear.
//   answer (kind 3): over the code and level, the answering device's uuid,
//     the SHA-256 of the request's proof and of the answer's body frame, and
//     the answering device's run and clock: an answer (a refusal as well)
//     proves itself for the one request it answers, and tells the asker what
//     its next requests to that device sign with.
//   transfer (kind 4): over the request line, the tree headers and totals of
//     a data-port request, the sender's uuid, the recipient's run and a
//     counter, as a request's.
// A device without a key of its own (it could not write one) answers a
// request that carries a proof with kind 5: the kind byte, its run and its
// clock (8 bytes each), no key and no signature. It proves nothing: the
// asker takes the run and clock only for a device of which it pins no key
// (such a device is believed where it is reached anyway), and otherwise
// could never sign a request that device takes as fresh.
#ifndef YT_KERNEL_MESSAGE_PROOF_H_
#define YT_KERNEL_MESSAGE_PROOF_H_

#include <cstdint>
#include <string>

#include "kernel/proto/kernel.pb.h"

namespace yt {

enum ProofKind {
  PROOF_REQUEST_TO = 1,
  PROOF_REQUEST_ANY = 2,
  PROOF_ANSWER = 3,
  PROOF_TRANSFER = 4,
  PROOF_FRESH_ONLY = 5,
};

struct Proof {
  int kind = 0;
  std::string key;
  // A request's: the recipient's run and the counter. An answer's: the
  // answering device's run and its clock.
  uint64_t run = 0;
  uint64_t counter = 0;
  std::string sig;
};

// Splits a proof; false for anything not of the layout above, or with a key
// that is malformed or of small order (IsUsablePublicKey).
bool ParseProof(const std::string& blob, Proof* out);

// The proofs this device makes; empty when it has no key.
std::string MakeRequestProof(MsgCode code, MsgEncryptLevel level, const std::string& sender,
                             const std::string& recipient, const std::string& body_digest);
std::string MakeAnswerProof(MsgCode code, MsgEncryptLevel level, const std::string& responder,
                            const std::string& request_proof, const std::string& body_digest);
struct TransferHead {
  std::string method;
  std::string uri;
  std::string remote_tree_uuid;
  std::string local_tree_uuid;
  int64_t total_size = 0;
  int32_t total_files = 0;
};
std::string MakeTransferProof(const TransferHead& head, const std::string& sender,
                              const std::string& recipient);

// Whether proof's signature holds for what it claims. A request of kind 1
// must name own_uuid as its recipient. Freshness (the counter) is the
// caller's to check.
bool CheckRequestProof(const Proof& proof, MsgCode code, MsgEncryptLevel level,
                       const std::string& sender, const std::string& own_uuid,
                       const std::string& body_digest);
bool CheckAnswerProof(const Proof& proof, MsgCode code, MsgEncryptLevel level,
                      const std::string& responder, const std::string& request_proof,
                      const std::string& body_digest);
bool CheckTransferProof(const Proof& proof, const TransferHead& head, const std::string& sender);

class Response;
// The key with which response, the answer of answered_uuid to a request sent
// with sent_proof, proves itself (an error reply as well as any other);
// empty when it does not. The run and clock it shows are noted for
// answered_uuid's next requests (kernel/message/freshness.h).
std::string ProvenAnswerKey(Response& response, const std::string& answered_uuid,
                            const std::string& sent_proof);
// Who decides whether the unsigned run and clock of a device's answer are
// taken (kind 5): by default nobody's are; the kernel takes those of
// devices of which it pins no key.
void SetUnsignedFreshnessTaken(bool (*taken)(const std::string& uuid));
// Whether a request counter signed for run is fresh for a device whose run is
// own_run and whose clock reads clock (kernel/message/freshness.h).
bool IsFreshFor(uint64_t run, uint64_t counter, uint64_t own_run, int64_t clock);
// Whether response is answered_uuid's proved refusal of a request that named
// a run or a time of it that no longer counts: the request may go again at
// once, signed with what the refusal showed. The refusal of a device without
// a key counts when its unsigned run and clock are taken.
bool AsksToGoAgain(Response& response, const std::string& answered_uuid,
                   const std::string& sent_proof);

// While one lives on a thread, every message that thread sends carries an
// answer proof for the request whose proof is given (none when it is empty).
class ScopedAnswerProof {
 public:
  explicit ScopedAnswerProof(const std::string& request_proof);
  ~ScopedAnswerProof();
  ScopedAnswerProof(const ScopedAnswerProof&) = delete;
  ScopedAnswerProof& operator=(const ScopedAnswerProof&) = delete;

 private:
  const std::string* previous_;
};
// The request proof of the innermost ScopedAnswerProof; null outside one.
const std::string* CurrentAnswerContext();

std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& hex, std::string* bytes);

}  // namespace yt

#endif  // YT_KERNEL_MESSAGE_PROOF_H_
