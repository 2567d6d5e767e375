/*
 * Checks the host setting, escapes JSON text and runs one POST at a time on a thread. Post stores
 * the request in members and starts the thread; Run reads them, performs the exchange, calls done
 * and then clears busy_. That flag hands the members over: Post writes them after finding it false
 * and joining the earlier thread, so the strings need no lock.
 */
#include "kernel/report/report_sender.h"

#include <cstdio>

#include "kernel/runtime/http_client.h"
#include "kernel/runtime/log.h"

namespace yt {

namespace {

// A host name or IPv4 address, with an optional port.
bool IsHostSetting(const std::string& text) {
  size_t colon = text.find(':');
  std::string host = text.substr(0, colon);
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  if (colon == std::string::npos) return true;
  std::string port = text.substr(colon + 1);
  // At most five digits keep std::stol within range, so it cannot throw; 99999 passes here and
  // fails the range check below.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  long n = std::stol(port);
  return n >= 1 && n <= 65535;
}

}  // namespace

std::string ReportUrl(const std::string& host_setting, const std::string& path) {
  if (host_setting.empty()) return std::string();
  if (!IsHostSetting(host_setting)) {
    YT_LOGE("Report host setting is malformed; nothing is sent");
    return std::string();
  }
  bool loopback = host_setting == "127.0.0.1" || host_setting.compare(0, 10, "127.0.0.1:") == 0;
  return (loopback ? "http://" : "https://") + host_setting + path;
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps UTF-8 bytes from 0x80 up from looking negative and being escaped as
  // control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ReportSender::~ReportSender() { Stop(); }

bool ReportSender::Post(const std::string& url, const std::string& body, Done done) {
  if (busy_.load()) {
    YT_LOGW("The report before is still under way; this one is not sent");
    return false;
  }
  // The thread of the last post has ended: collect it.
  Shutdown();
  url_ = url;
  body_ = body;
  done_ = std::move(done);
  abort_ = false;
  // Set before the thread starts, because a quick Run may clear it before Startup returns; setting
  // it afterwards could leave the sender busy for good.
  busy_ = true;
  if (Startup() != 0) {
    YT_LOGE("Start thread fail");
    busy_ = false;
    return false;
  }
  return true;
}

void ReportSender::Stop() {
  // The flag goes first, or the wait below could last as long as the request's timeouts.
  abort_ = true;
  Shutdown();
  busy_ = false;
}

int ReportSender::Run() {
  HttpOptions options;
  options.connect_timeout_ms = 10000;
  options.total_timeout_ms = 60000;
  options.abort = &abort_;
  options.user_agent.clear();
  std::string reply;
  long status = 0;
  int result = HttpPost(url_, "text/json", body_, options,
                        [&reply](const char* data, size_t size) {
                          // reply does not grow past kReplyLimit, so the subtraction cannot wrap:
                          // with 4000 bytes kept, a chunk of 500 adds 96 and the rest is dropped.
                          size_t room = kReplyLimit - reply.size();
                          reply.append(data, size < room ? size : room);
                          return true;
                        },
                        &status);
  // done_ runs and is released before busy_ clears, since from then on Post may fill it again.
  if (done_) done_(result, status, reply);
  done_ = nullptr;
  busy_ = false;
  return 0;
}

}  // namespace yt
