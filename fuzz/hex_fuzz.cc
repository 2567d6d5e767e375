// Hex and path-text helpers on arbitrary bytes: decode must never read or
// write out of bounds, encode(decode(x)) must be stable, and path
// normalisation must never grow a path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/runtime/string_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  yt::HexDecode(in, &bytes);
  if (bytes.size() != size / 2) abort();
  std::string hex, again;
  yt::HexEncode('x', bytes, &hex);
  yt::HexDecode(hex, &again);
  if (again != bytes) abort();

  std::string path = in;
  if (yt::NormalizePath(&path)) {
    if (path.size() > in.size()) abort();
    std::string twice = path;
    if (!yt::NormalizePath(&twice) || twice != path) abort();
  }
  return 0;
}
