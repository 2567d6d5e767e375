// Form checks on text and address bytes received from peers: never read out
// of bounds, and agree with simple reference rules.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/text_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (yt::IsValidUuid(in)) {
    if (in.size() != 36 || in[8] != '-' || in[13] != '-' || in[18] != '-' || in[23] != '-') abort();
  }
  if (yt::IsValidUtf8(in)) {
    // Every prefix cut at a character start stays valid.
    for (size_t i = 0; i < in.size(); ++i) {
      if ((static_cast<unsigned char>(in[i]) & 0xC0) != 0x80 && !yt::IsValidUtf8(in.data(), i)) abort();
    }
  }
  std::string text;
  if (yt::OsSockAddrToString(in, &text) == 0 && text.empty()) abort();
  return 0;
}
