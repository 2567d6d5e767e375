#include "kernel/discover/url_parser.h"

namespace yt {

UrlParser::UrlParser(const std::string& url) : url_(url) {
  size_t host_start = 0;
  size_t sep = url.find("://");
  if (sep != std::string::npos) {
    scheme_ = url.substr(0, sep);
    host_start = sep + 3;
  }
  size_t colon = url.rfind(':');
  if (colon == std::string::npos || colon < host_start) {
    host_ = url.substr(host_start);
    return;
  }
  host_ = url.substr(host_start, colon - host_start);
  port_text_ = url.substr(colon + 1);
  // Leading decimal digits, like "%d" on a port; anything that is no port
  // number at all gives 0.
  size_t i = 0;
  const std::string& p = port_text_;
  while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
  int32_t v = 0;
  bool any = false;
  for (; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i) {
    v = v * 10 + (p[i] - '0');
    any = true;
    if (v > 65535) {
      v = 0;
      any = false;
      break;
    }
  }
  port_ = any ? v : 0;
}

}  // namespace yt
