/*
 * Sends single blocking GET and POST requests through libcurl. HttpGet and HttpPost first check
 * the address, then take a fresh handle and pass it to Perform, which sets the shared options and
 * runs the exchange. During it curl calls back OnBody and OnProgress, which share one Transfer
 * with Perform; its stopped flag separates a transfer ended by the caller from one that failed.
 */
#include "kernel/runtime/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace yt {

namespace {

struct Transfer {
  const HttpSink* sink;
  const std::atomic<bool>* abort;
  bool stopped = false;
};

// A return other than n makes curl end the transfer with an error, which is how a refusing sink
// stops it.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!(*t->sink)(data, n)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// curl calls this regularly even when no bytes arrive, so abort also ends a silent connection; a
// non-zero return breaks the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer* t = static_cast<Transfer*>(user);
  if (t->abort && t->abort->load()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

bool IsLoopbackHttp(const std::string& url) {
  return StartsWith(url, "http://127.0.0.1:") || StartsWith(url, "http://127.0.0.1/");
}

// Runs one prepared exchange with the settings every request shares.
int Perform(CURL* curl, const std::string& url, const HttpOptions& options, const HttpSink& sink,
            long* status) {
  Transfer t{&sink, options.abort};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, IsLoopbackHttp(url) ? "http" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!options.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  // A loopback address never goes through a proxy.
  if (IsLoopbackHttp(url)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  if (options.total_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
  // A transfer that stalls for a minute is given up.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Without this curl never calls OnProgress, and abort would have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (status) *status = code;
  // Tested before rc, because a stopped transfer also makes rc an error. A reply that breaks off
  // after its headers gives kHttpNoReply with its real status, for example 200.
  if (t.stopped) return kHttpStopped;
  return rc == CURLE_OK ? kHttpOk : kHttpNoReply;
}

CURL* NewHandle() {
  static std::once_flag init;
  std::call_once(init, []() { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

}  // namespace

bool IsAllowedServiceUrl(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  if (IsLoopbackHttp(url)) return true;
  return StartsWith(url, "https://") && url.size() > strlen("https://") &&
         url[strlen("https://")] != '/';
}

int HttpGet(const std::string& url, const HttpOptions& options, const HttpSink& sink,
            long* status) {
  if (status) *status = 0;
  if (!IsAllowedServiceUrl(url)) return kHttpNotAllowed;
  CURL* curl = NewHandle();
  if (!curl) return kHttpNoReply;
  const int r = Perform(curl, url, options, sink, status);
  curl_easy_cleanup(curl);
  return r;
}

int HttpPost(const std::string& url, const std::string& content_type, const std::string& body,
             const HttpOptions& options, const HttpSink& sink, long* status) {
  if (status) *status = 0;
  if (!IsAllowedServiceUrl(url)) return kHttpNotAllowed;
  // A line break here would start a further header line; unlike in the address, a space is
  // allowed, as in "text/plain; charset=utf-8".
  for (unsigned char c : content_type) {
    if (c < 0x20 || c == 0x7F) return kHttpNotAllowed;
  }
  CURL* curl = NewHandle();
  if (!curl) return kHttpNoReply;
  curl_slist* head = nullptr;
  head = curl_slist_append(head, ("Content-Type: " + content_type).c_str());
  // The body goes at once, and only the headers the request needs are sent.
  head = curl_slist_append(head, "Expect:");
  head = curl_slist_append(head, "Accept:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, head);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy the body, so it must outlive Perform; the explicit size lets it contain
  // zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const int r = Perform(curl, url, options, sink, status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(head);
  return r;
}

}  // namespace yt
