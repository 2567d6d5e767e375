/*
 * Builds and checks the signed proofs that requests, answers and transfers carry between devices.
 * A maker takes a run and counter, signs them together with the message's fields and packs kind,
 * key, run, counter and signature into one blob; a checker rebuilds the same signed bytes from
 * what it received and verifies them with the key in the blob. Run and clock values shown by an
 * accepted answer are noted for the next requests to that device. A thread-local pointer holds the
 * request proof that the current thread is answering.
 */
#include "kernel/message/proof.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "kernel/message/freshness.h"
#include "kernel/message/message.h"
#include "kernel/runtime/device_key.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

// Borrowed from the innermost live ScopedAnswerProof of this thread; null when there is none.
thread_local const std::string* t_answer_context = nullptr;

// Most significant byte first, whatever the host's order: 0x0102 becomes six zero bytes, then 01
// 02. GetU64 reads this order back.
void PutU64(std::string* out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutU32(std::string* out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length prefix keeps neighbouring fields apart: "ab" then "c" gives other bytes than "a" then
// "bc", though the joined text is the same.
void PutText(std::string* out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// The exact bytes a request signature covers. Maker and checker both call this, so a change in
// field, order or width makes proofs from devices without that change fail. The leading label
// differs from those of answers and transfers, so a signature for one cannot pass as another.
std::string RequestData(int kind, MsgCode code, MsgEncryptLevel level, const std::string& sender,
                        const std::string& recipient, uint64_t run, uint64_t counter,
                        const std::string& body_digest) {
  std::string data("yaltor fresh request proof");
  data.push_back(static_cast<char>(kind));
  PutU32(&data, static_cast<uint32_t>(code));
  PutU32(&data, static_cast<uint32_t>(level));
  PutText(&data, sender);
  // Blank for a request not bound to a recipient. The checker can therefore pass its own uuid for
  // both kinds and still rebuild the signer's bytes.
  PutText(&data, kind == PROOF_REQUEST_TO ? recipient : std::string());
  PutU64(&data, run);
  PutU64(&data, counter);
  PutText(&data, body_digest);
  return data;
}

std::string AnswerData(MsgCode code, MsgEncryptLevel level, const std::string& responder,
                       const std::string& request_proof, const std::string& body_digest,
                       uint64_t run, uint64_t clock) {
  std::string data("yaltor fresh answer proof");
  PutU32(&data, static_cast<uint32_t>(code));
  PutU32(&data, static_cast<uint32_t>(level));
  PutText(&data, responder);
  // Ties the answer to one request: the same reply to a request with another proof needs another
  // signature.
  PutText(&data, Sha256(request_proof));
  PutText(&data, body_digest);
  PutU64(&data, run);
  PutU64(&data, clock);
  return data;
}

std::string TransferData(const TransferHead& head, const std::string& sender, uint64_t run,
                         uint64_t counter) {
  std::string data("yaltor fresh transfer proof");
  PutText(&data, head.method);
  PutText(&data, head.uri);
  PutText(&data, head.remote_tree_uuid);
  PutText(&data, head.local_tree_uuid);
  PutU64(&data, static_cast<uint64_t>(head.total_size));
  PutU32(&data, static_cast<uint32_t>(head.total_files));
  PutText(&data, sender);
  PutU64(&data, run);
  PutU64(&data, counter);
  return data;
}

std::string Assemble(int kind, const std::string& key, uint64_t run, uint64_t counter,
                     const std::string& sig) {
  // Sizes are fixed because ParseProof cuts by offset. A key or signature of the wrong size, such
  // as an empty one, yields an empty proof.
  if (key.size() != kPublicKeySize || sig.size() != kSignatureSize) return std::string();
  std::string blob(1, static_cast<char>(kind));
  blob += key;
  PutU64(&blob, run);
  PutU64(&blob, counter);
  blob += sig;
  return blob;
}

uint64_t GetU64(const std::string& blob, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<unsigned char>(blob[at + i]);
  return v;
}

// Decides per uuid whether unsigned values are accepted; while it is null none are. Atomic because
// it may be set while other threads read it.
std::atomic<bool (*)(const std::string&)> g_unsigned_taken{nullptr};

// The run and clock of an answer of kind 5, when uuid's are taken.
bool TakeUnsignedFreshness(const std::string& blob, const std::string& uuid, Proof* out) {
  // 17 bytes: the kind at 0, the run at 1 to 8 and the clock at 9 to 16.
  if (blob.size() != 1 + 16 || static_cast<unsigned char>(blob[0]) != PROOF_FRESH_ONLY) {
    return false;
  }
  bool (*taken)(const std::string&) = g_unsigned_taken.load();
  if (uuid.empty() || taken == nullptr || !taken(uuid)) return false;
  out->kind = PROOF_FRESH_ONLY;
  out->key.clear();
  out->run = GetU64(blob, 1);
  out->counter = GetU64(blob, 9);
  out->sig.clear();
  return out->run != 0;
}

}  // namespace

// Checks form only: kind, exact size and a usable key. The signature still has to go through the
// checker for its kind. *out may be partly filled when this returns false.
bool ParseProof(const std::string& blob, Proof* out) {
  if (blob.empty()) return false;
  const int kind = static_cast<unsigned char>(blob[0]);
  if (kind < PROOF_REQUEST_TO || kind > PROOF_TRANSFER) return false;
  if (blob.size() != 1 + kPublicKeySize + 16 + kSignatureSize) return false;
  out->kind = kind;
  out->key = blob.substr(1, kPublicKeySize);
  if (!IsUsablePublicKey(out->key)) return false;
  size_t at = 1 + kPublicKeySize;
  out->run = GetU64(blob, at);
  out->counter = GetU64(blob, at + 8);
  out->sig = blob.substr(at + 16, kSignatureSize);
  return true;
}

std::string MakeRequestProof(MsgCode code, MsgEncryptLevel level, const std::string& sender,
                             const std::string& recipient, const std::string& body_digest) {
  if (!DeviceKey::Ready()) return std::string();
  const int kind = recipient.empty() ? PROOF_REQUEST_ANY : PROOF_REQUEST_TO;
  uint64_t run = 0;
  uint64_t counter = 0;
  // Taken before signing, as the values in the signature and in the blob must be the same pair.
  NextFreshValue(recipient, &run, &counter);
  std::string sig = DeviceKey::Sign(
      RequestData(kind, code, level, sender, recipient, run, counter, body_digest));
  return Assemble(kind, DeviceKey::PublicKey(), run, counter, sig);
}

// Gives a blob even without a device key: run and clock unsigned, so the requester can still learn
// them. The clock goes where a request has its counter.
std::string MakeAnswerProof(MsgCode code, MsgEncryptLevel level, const std::string& responder,
                            const std::string& request_proof, const std::string& body_digest) {
  const uint64_t run = OwnRunId();
  const uint64_t clock = static_cast<uint64_t>(OwnFreshClock());
  if (!DeviceKey::Ready()) {
    std::string blob(1, static_cast<char>(PROOF_FRESH_ONLY));
    PutU64(&blob, run);
    PutU64(&blob, clock);
    return blob;
  }
  std::string sig = DeviceKey::Sign(
      AnswerData(code, level, responder, request_proof, body_digest, run, clock));
  return Assemble(PROOF_ANSWER, DeviceKey::PublicKey(), run, clock, sig);
}

// The recipient only selects the run and counter; it is not itself one of the signed fields.
std::string MakeTransferProof(const TransferHead& head, const std::string& sender,
                              const std::string& recipient) {
  if (!DeviceKey::Ready()) return std::string();
  uint64_t run = 0;
  uint64_t counter = 0;
  NextFreshValue(recipient, &run, &counter);
  std::string sig = DeviceKey::Sign(TransferData(head, sender, run, counter));
  return Assemble(PROOF_TRANSFER, DeviceKey::PublicKey(), run, counter, sig);
}

// True means that the key in the proof signed these fields. A proof bound to another device fails
// because own_uuid is rebuilt as the recipient. Whether the key belongs to sender and whether the
// run and counter are fresh are left to the caller.
bool CheckRequestProof(const Proof& proof, MsgCode code, MsgEncryptLevel level,
                       const std::string& sender, const std::string& own_uuid,
                       const std::string& body_digest) {
  if (proof.kind != PROOF_REQUEST_TO && proof.kind != PROOF_REQUEST_ANY) return false;
  return VerifyKeySignature(proof.key,
                            RequestData(proof.kind, code, level, sender, own_uuid, proof.run,
                                        proof.counter, body_digest),
                            proof.sig);
}

bool CheckAnswerProof(const Proof& proof, MsgCode code, MsgEncryptLevel level,
                      const std::string& responder, const std::string& request_proof,
                      const std::string& body_digest) {
  // Without a request proof there is nothing the answer could be tied to.
  if (proof.kind != PROOF_ANSWER || request_proof.empty()) return false;
  return VerifyKeySignature(proof.key,
                            AnswerData(code, level, responder, request_proof, body_digest,
                                       proof.run, proof.counter),
                            proof.sig);
}

bool CheckTransferProof(const Proof& proof, const TransferHead& head, const std::string& sender) {
  if (proof.kind != PROOF_TRANSFER) return false;
  return VerifyKeySignature(proof.key, TransferData(head, sender, proof.run, proof.counter),
                            proof.sig);
}

namespace {

// The run and clock the answer shows, noted for answered_uuid's next
// requests, into *shown: when it proves itself (*key: the key that proves
// it), or shows them unsigned as a device without a key whose values are
// taken (*key empty). False when it shows nothing taken.
bool TakeAnswerValues(Response& response, const std::string& answered_uuid,
                      const std::string& sent_proof, Proof* shown, std::string* key) {
  key->clear();
  if (answered_uuid.empty() || sent_proof.empty()) return false;
  if (!TakeUnsignedFreshness(response.proof(), answered_uuid, shown)) {
    // received_code() gives MC_ERROR for a refusal, so error replies are checked against the code
    // they were sent with.
    if (!ParseProof(response.proof(), shown) ||
        !CheckAnswerProof(*shown, response.received_code(), response.level(), answered_uuid,
                          sent_proof, response.body_digest())) {
      return false;
    }
    *key = shown->key;
  }
  // Reached only after the values were accepted, so a rejected answer leaves the noted ones as
  // they were.
  NoteFreshValue(answered_uuid, shown->run, static_cast<int64_t>(shown->counter));
  return true;
}

}  // namespace

// An empty result means either that the answer was rejected or that its values were taken
// unsigned. The call also notes the shown run and clock.
std::string ProvenAnswerKey(Response& response, const std::string& answered_uuid,
                            const std::string& sent_proof) {
  Proof shown;
  std::string key;
  TakeAnswerValues(response, answered_uuid, sent_proof, &shown, &key);
  return key;
}

void SetUnsignedFreshnessTaken(bool (*taken)(const std::string& uuid)) {
  g_unsigned_taken.store(taken);
}

// The run must match exactly, and 0 matches nothing. The counter may lie from kFreshPastMicros
// behind the clock to kFreshAheadMicros ahead of it, both ends included.
bool IsFreshFor(uint64_t run, uint64_t counter, uint64_t own_run, int64_t clock) {
  if (run == 0 || run != own_run) return false;
  const int64_t at = static_cast<int64_t>(counter);
  return at >= clock - kFreshPastMicros && at <= clock + kFreshAheadMicros;
}

// True when a refusal is explained by stale values in the request. A request sent with run 7 and
// answered with run 9 gives true; with equal runs and a counter inside the window the refusal had
// another reason, and the result is false. Since the shown values are noted on the way, a new
// proof can build on them.
bool AsksToGoAgain(Response& response, const std::string& answered_uuid,
                   const std::string& sent_proof) {
  if (!response.refusal()) return false;
  Proof sent;
  Proof answer;
  std::string key;
  if (!ParseProof(sent_proof, &sent) || sent.kind != PROOF_REQUEST_TO ||
      !TakeAnswerValues(response, answered_uuid, sent_proof, &answer, &key)) {
    return false;
  }
  // The refusal shows the device's run and clock: a request that named
  // others was refused for that alone.
  return !IsFreshFor(sent.run, sent.counter, answer.run, static_cast<int64_t>(answer.counter));
}

// Keeps the address, not a copy: request_proof must outlive this object. Scopes may nest, and each
// restores the one before it, so they must end in reverse order on the thread that opened them.
ScopedAnswerProof::ScopedAnswerProof(const std::string& request_proof)
    : previous_(t_answer_context) {
  t_answer_context = &request_proof;
}

ScopedAnswerProof::~ScopedAnswerProof() { t_answer_context = previous_; }

const std::string* CurrentAnswerContext() { return t_answer_context; }

std::string ToHex(const std::string& bytes) {
  std::string hex;
  HexEncode('x', bytes, &hex);
  return hex;
}

bool FromHex(const std::string& hex, std::string* bytes) {
  // The whole text is checked before *bytes is cleared, so "abc" or "zz" returns false and leaves
  // the output alone. The cast is needed because isxdigit is undefined for negative char values.
  if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return false;
  }
  bytes->clear();
  HexDecode(hex, bytes);
  return true;
}

}  // namespace yt
