// The desktop's requests to its maker's services (update and feedback):
// HTTPS with certificate and host checks; plain HTTP only to 127.0.0.1,
// where the tests run their servers. Redirects are not followed.
#ifndef YT_DESKTOP_APP_HTTP_CLIENT_H_
#define YT_DESKTOP_APP_HTTP_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

// Whether a service address may be asked at all.
bool IsAllowedServiceUrl(const std::string& url);

struct HttpGetOptions {
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 0;  // 0: no limit beyond the stall check
  const std::atomic<bool>* abort = nullptr;
};

enum HttpGetResult {
  kHttpOk = 0,          // a reply came (any status)
  kHttpNotAllowed = 1,  // the address is not allowed: nothing was sent
  kHttpNoReply = 2,     // no connection, time-out, or the transfer broke
  kHttpStopped = 3,     // the sink refused more bytes, or abort was set
};

// One GET. The body goes to sink piece by piece (sink returns false to stop
// the transfer); status receives the reply's status code.
int HttpGet(const std::string& url, const HttpGetOptions& options,
            const std::function<bool(const char* data, size_t size)>& sink, long* status);

#endif  // YT_DESKTOP_APP_HTTP_CLIENT_H_
