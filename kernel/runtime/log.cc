#include "kernel/runtime/log.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {
// Atomic only so that a sanitizer run does not flag the unsynchronised
// install; the contract is still "set once before threads start".
std::atomic<ILogger*> g_logger{nullptr};
}  // namespace

void SetLogger(ILogger* logger) { g_logger.store(logger, std::memory_order_release); }

ILogger* GetLogger() { return g_logger.load(std::memory_order_acquire); }

int LogFunc(int level, const char* file, int line, const char* format, ...) {
  ILogger* sink = g_logger.load(std::memory_order_acquire);
  if (sink == nullptr) return 0;
  uint32_t tid = OsGetThreadId();
  char time_text[25];
  OsGetLogTime(time_text, sizeof(time_text) - 1);
  std::string text;
  va_list ap;
  va_start(ap, format);
  StringFormatV(&text, format, ap);
  va_end(ap);
  sink->Log(level, file, line, time_text, tid, text.c_str(), static_cast<int>(text.size()));
  return 0;
}

}  // namespace yt
