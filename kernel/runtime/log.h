// The kernel's single way of writing a log line. The kernel never opens a log
// file: each line, formatted and stamped, goes to the sink the host program
// installs with SetLogger. Without a sink nothing is formatted or written.
#ifndef YT_KERNEL_RUNTIME_LOG_H_
#define YT_KERNEL_RUNTIME_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace yt {

// Levels the kernel logs at; 3 is used by the desktop side for fatal lines.
enum LogLevel : int { LOG_INFO = 0, LOG_WARN = 1, LOG_ERROR = 2, LOG_FATAL = 3 };

class ILogger {
 public:
  virtual ~ILogger() {}
  // time is the local time text "%4d%02d%02d+%02d:%02d:%02d"; text is not
  // necessarily zero-terminated at len (it is, but sinks must use len).
  virtual void Log(int level, const char* file, int line, const char* time,
                   uint32_t tid, const char* text, int len) = 0;
};

// Replaces the process-wide sink; null switches logging off. Not synchronised:
// install once before kernel threads start.
void SetLogger(ILogger* logger);
ILogger* GetLogger();

// A line is cut to this many bytes before its control bytes are escaped.
constexpr size_t kMaxLogText = 8192;
// Lines one call site may write at once, and per second after that.
constexpr int64_t kLogBurstPerSite = 4000;
constexpr int64_t kLogRatePerSite = 200;
// Bytes of line text one call site may write at once, and per second after
// that; and the same for every site together. Long lines thus run dry long
// before the line count does.
constexpr int64_t kLogByteBurstPerSite = 2 * 1024 * 1024;
constexpr int64_t kLogByteRatePerSite = 64 * 1024;
constexpr int64_t kLogByteBurstTotal = 8 * 1024 * 1024;
constexpr int64_t kLogByteRateTotal = 512 * 1024;

// Formats and hands one line to the sink. Control bytes in the text (but a
// line break at its very end) are written as escapes ("\n", "\x1b"), the text
// is cut to kMaxLogText bytes, and a call site that logs faster than its
// budgets (lines, bytes) or the process beyond its byte budget loses lines;
// the site's next line says how many. Returns 0.
int LogFunc(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Text from outside (a peer, a file name) made fit for a log line: control
// bytes escaped and at most max bytes of it kept.
std::string LogSafeText(const std::string& text, size_t max = 256);

}  // namespace yt

#if defined(__FILE_NAME__)
#define YT_SOURCE_FILE __FILE_NAME__
#else
#define YT_SOURCE_FILE __FILE__
#endif

#define YT_LOGI(...) ::yt::LogFunc(::yt::LOG_INFO, YT_SOURCE_FILE, __LINE__, __VA_ARGS__)
#define YT_LOGW(...) ::yt::LogFunc(::yt::LOG_WARN, YT_SOURCE_FILE, __LINE__, __VA_ARGS__)
#define YT_LOGE(...) ::yt::LogFunc(::yt::LOG_ERROR, YT_SOURCE_FILE, __LINE__, __VA_ARGS__)

#endif  // YT_KERNEL_RUNTIME_LOG_H_
