// Address texts from settings and peers: splitting must never fail or read
// out of bounds, and the pieces must come from the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/discover/url_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  yt::UrlParser p(url);
  if (p.GetPort() < 0 || p.GetPort() > 65535) abort();
  if (p.GetScheme().size() + p.GetHost().size() + p.GetPortText().size() > url.size()) abort();
  if (url.find(p.GetHost()) == std::string::npos) abort();
  return 0;
}
