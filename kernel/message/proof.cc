#include "kernel/message/proof.h"

#include <algorithm>
#include <cctype>

#include "kernel/message/message.h"
#include "kernel/runtime/device_key.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

thread_local const std::string* t_answer_context = nullptr;

void PutU64(std::string* out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutU32(std::string* out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutText(std::string* out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

std::string RequestData(int kind, MsgCode code, MsgEncryptLevel level, const std::string& sender,
                        const std::string& recipient, uint64_t counter,
                        const std::string& body_digest) {
  std::string data("yaltor request proof");
  data.push_back(static_cast<char>(kind));
  PutU32(&data, static_cast<uint32_t>(code));
  PutU32(&data, static_cast<uint32_t>(level));
  PutText(&data, sender);
  PutText(&data, kind == PROOF_REQUEST_TO ? recipient : std::string());
  PutU64(&data, counter);
  PutText(&data, body_digest);
  return data;
}

std::string AnswerData(MsgCode code, MsgEncryptLevel level, const std::string& responder,
                       const std::string& request_proof, const std::string& body_digest) {
  std::string data("yaltor answer proof");
  PutU32(&data, static_cast<uint32_t>(code));
  PutU32(&data, static_cast<uint32_t>(level));
  PutText(&data, responder);
  PutText(&data, Sha256(request_proof));
  PutText(&data, body_digest);
  return data;
}

std::string TransferData(const TransferHead& head, const std::string& sender, uint64_t counter) {
  std::string data("yaltor transfer proof");
  PutText(&data, head.method);
  PutText(&data, head.uri);
  PutText(&data, head.remote_tree_uuid);
  PutText(&data, head.local_tree_uuid);
  PutU64(&data, static_cast<uint64_t>(head.total_size));
  PutU32(&data, static_cast<uint32_t>(head.total_files));
  PutText(&data, sender);
  PutU64(&data, counter);
  return data;
}

std::string Assemble(int kind, const std::string& key, bool with_counter, uint64_t counter,
                     const std::string& sig) {
  if (key.size() != kPublicKeySize || sig.size() != kSignatureSize) return std::string();
  std::string blob(1, static_cast<char>(kind));
  blob += key;
  if (with_counter) PutU64(&blob, counter);
  blob += sig;
  return blob;
}

}  // namespace

bool ParseProof(const std::string& blob, Proof* out) {
  if (blob.empty()) return false;
  const int kind = static_cast<unsigned char>(blob[0]);
  const bool counted = kind == PROOF_REQUEST_TO || kind == PROOF_REQUEST_ANY ||
                       kind == PROOF_TRANSFER;
  if (!counted && kind != PROOF_ANSWER) return false;
  const size_t size = 1 + kPublicKeySize + (counted ? 8 : 0) + kSignatureSize;
  if (blob.size() != size) return false;
  out->kind = kind;
  out->key = blob.substr(1, kPublicKeySize);
  if (!IsUsablePublicKey(out->key)) return false;
  size_t at = 1 + kPublicKeySize;
  out->counter = 0;
  if (counted) {
    for (int i = 0; i < 8; i++) {
      out->counter = (out->counter << 8) | static_cast<unsigned char>(blob[at + i]);
    }
    at += 8;
  }
  out->sig = blob.substr(at, kSignatureSize);
  return true;
}

std::string MakeRequestProof(MsgCode code, MsgEncryptLevel level, const std::string& sender,
                             const std::string& recipient, const std::string& body_digest) {
  if (!DeviceKey::Ready()) return std::string();
  const int kind = recipient.empty() ? PROOF_REQUEST_ANY : PROOF_REQUEST_TO;
  const uint64_t counter = DeviceKey::NextCounter();
  std::string sig =
      DeviceKey::Sign(RequestData(kind, code, level, sender, recipient, counter, body_digest));
  return Assemble(kind, DeviceKey::PublicKey(), true, counter, sig);
}

std::string MakeAnswerProof(MsgCode code, MsgEncryptLevel level, const std::string& responder,
                            const std::string& request_proof, const std::string& body_digest) {
  if (!DeviceKey::Ready()) return std::string();
  std::string sig = DeviceKey::Sign(AnswerData(code, level, responder, request_proof, body_digest));
  return Assemble(PROOF_ANSWER, DeviceKey::PublicKey(), false, 0, sig);
}

std::string MakeTransferProof(const TransferHead& head, const std::string& sender) {
  if (!DeviceKey::Ready()) return std::string();
  const uint64_t counter = DeviceKey::NextCounter();
  std::string sig = DeviceKey::Sign(TransferData(head, sender, counter));
  return Assemble(PROOF_TRANSFER, DeviceKey::PublicKey(), true, counter, sig);
}

bool CheckRequestProof(const Proof& proof, MsgCode code, MsgEncryptLevel level,
                       const std::string& sender, const std::string& own_uuid,
                       const std::string& body_digest) {
  if (proof.kind != PROOF_REQUEST_TO && proof.kind != PROOF_REQUEST_ANY) return false;
  return VerifyKeySignature(
      proof.key,
      RequestData(proof.kind, code, level, sender, own_uuid, proof.counter, body_digest),
      proof.sig);
}

bool CheckAnswerProof(const Proof& proof, MsgCode code, MsgEncryptLevel level,
                      const std::string& responder, const std::string& request_proof,
                      const std::string& body_digest) {
  if (proof.kind != PROOF_ANSWER || request_proof.empty()) return false;
  return VerifyKeySignature(proof.key,
                         AnswerData(code, level, responder, request_proof, body_digest),
                         proof.sig);
}

bool CheckTransferProof(const Proof& proof, const TransferHead& head, const std::string& sender) {
  if (proof.kind != PROOF_TRANSFER) return false;
  return VerifyKeySignature(proof.key, TransferData(head, sender, proof.counter), proof.sig);
}

std::string ProvenAnswerKey(Response& response, const std::string& answered_uuid,
                            const std::string& sent_proof) {
  Proof proof;
  if (answered_uuid.empty() || sent_proof.empty() || !ParseProof(response.proof(), &proof)) {
    return std::string();
  }
  const MsgEncryptLevel level = response.level();
  if (!CheckAnswerProof(proof, response.received_code(), level, answered_uuid, sent_proof,
                        response.body_digest())) {
    return std::string();
  }
  return proof.key;
}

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
