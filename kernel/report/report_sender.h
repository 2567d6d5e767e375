// Carries one report at a time to a report server: the POST runs on a thread
// of its own, so the event loop that builds the report never waits on the
// network. A report that finds the one before it still under way is not
// sent; the next hour brings a fresh one.
#ifndef YT_KERNEL_REPORT_REPORT_SENDER_H_
#define YT_KERNEL_REPORT_REPORT_SENDER_H_

#include <atomic>
#include <functional>
#include <string>

#include "kernel/runtime/os_thread.h"

namespace yt {

// The address of path on a report server whose host setting is "host" or
// "host:port": HTTPS, or plain HTTP to 127.0.0.1 alone. Empty for an empty
// or malformed setting.
std::string ReportUrl(const std::string& host_setting, const std::string& path);

// JSON string contents: quotes, backslashes and control characters escaped.
std::string JsonEscape(const std::string& text);

class ReportSender : private OsThread {
 public:
  // result: an HttpResult; status: the reply's status (0 without one);
  // reply: the first bytes of the reply's body. Called on the sender's
  // thread once the exchange has ended.
  typedef std::function<void(int result, long status, const std::string& reply)> Done;

  // The reply body kept for done.
  static constexpr size_t kReplyLimit = 4096;

  explicit ReportSender(const std::string& thread_name) : OsThread(thread_name) {}
  ~ReportSender() override;

  // Starts the POST of body ("Content-Type: text/json") to url. False, with
  // nothing sent and done never called, while an earlier post is under way
  // or when no thread could be started.
  bool Post(const std::string& url, const std::string& body, Done done);
  // Gives up the post under way (if any) and waits for its thread.
  void Stop();
  bool busy() const { return busy_.load(); }

 private:
  int Run() override;

  std::atomic<bool> busy_{false};
  std::atomic<bool> abort_{false};
  std::string url_;
  std::string body_;
  Done done_;
};

}  // namespace yt

#endif  // YT_KERNEL_REPORT_REPORT_SENDER_H_
