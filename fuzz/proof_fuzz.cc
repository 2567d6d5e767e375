// A proof as a peer sends it, in a head or a data-port header: parsing and
// checking arbitrary bytes never reads out of bounds, and nothing random
// passes as a signature.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/message/proof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const char kUuid[] = "11111111-1111-4111-8111-111111111111";
  for (const std::string& blob : {in, std::string()}) {
    std::string bytes = blob;
    if (blob.empty() && !yt::FromHex(in, &bytes)) continue;
    yt::Proof p;
    if (!yt::ParseProof(bytes, &p)) continue;
    yt::TransferHead head;
    head.method = "GET";
    head.uri = "tar";
    if (yt::CheckRequestProof(p, yt::MC_FIND_REQUEST, yt::EL_NONE, kUuid, kUuid, "") ||
        yt::CheckAnswerProof(p, yt::MC_FIND_RESPONSE, yt::EL_NONE, kUuid, in, "") ||
        yt::CheckTransferProof(p, head, kUuid)) {
      abort();
    }
  }
  return 0;
}
