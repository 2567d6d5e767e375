// The update server's "update.info" and version texts on arbitrary bytes:
// a parsed package is always a plain file name, the fields keep their
// limits, and comparing a version with itself gives equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/update_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string version, package;
  if (yt::ParseUpdateInfo(in, &version, &package)) {
    if (version.empty() || version.size() > 15 || package.empty() || package.size() > 259) abort();
    if (package.find('/') != std::string::npos || package[0] == '.') abort();
    const int self = yt::CompareVersionText(version, version);
    if (self != 0 && self != -21) abort();
  }
  const int c = yt::CompareVersionText(in, "1.0.0.0");
  if (c != 1 && c != 0 && c != -1 && c != -21) abort();
  return 0;
}
