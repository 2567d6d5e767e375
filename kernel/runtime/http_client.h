// Requests to the maker's services (update, feedback, reports): HTTPS with
// certificate and host checks; plain HTTP only to 127.0.0.1, where the tests
// run their servers. Redirects are not followed. Each call blocks its thread
// until the exchange ends, so callers on an event loop hand it to a thread
// of their own.
#ifndef YT_KERNEL_RUNTIME_HTTP_CLIENT_H_
#define YT_KERNEL_RUNTIME_HTTP_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace yt {

// Whether a service address may be asked at all.
bool IsAllowedServiceUrl(const std::string& url);

struct HttpOptions {
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 0;  // 0: no limit beyond the stall check
  const std::atomic<bool>* abort = nullptr;
  // Sent as "User-Agent"; empty sends none.
  std::string user_agent = "AutoUpdateAgent";
};

enum HttpResult {
  kHttpOk = 0,          // a reply came (any status)
  kHttpNotAllowed = 1,  // the address is not allowed: nothing was sent
  kHttpNoReply = 2,     // no connection, time-out, or the transfer broke
  kHttpStopped = 3,     // the sink refused more bytes, or abort was set
};

// The reply body goes to sink piece by piece (sink returns false to stop
// the transfer); status receives the reply's status code.
typedef std::function<bool(const char* data, size_t size)> HttpSink;

// One GET.
int HttpGet(const std::string& url, const HttpOptions& options, const HttpSink& sink,
            long* status);

// One POST of body with the given "Content-Type" and its "Content-Length";
// nothing else is added to the head but "Host" (and the user agent).
int HttpPost(const std::string& url, const std::string& content_type, const std::string& body,
             const HttpOptions& options, const HttpSink& sink, long* status);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_HTTP_CLIENT_H_
