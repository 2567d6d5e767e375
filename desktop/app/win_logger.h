// The process log file. Every line the kernel and the desktop log through
// yt::LogFunc ends up here as one text line of "Yaltor.log" in the log
// folder; once that file has grown beyond its limit it is moved onto
// "Yaltor0.log" (replacing an older one) and a new "Yaltor.log" is started.
//
// Line layout: level letter (I, W, E, F), time text, blank, source file, ':',
// line, "] [", thread id in lower-case hex, "] ", text, CR LF. A level outside
// 0..3 writes nothing.
//
// The folder is created (0700) when missing but its parent must exist; log
// files are created 0600. When the file cannot be opened the line is dropped
// and the next line tries again. The sink never logs about itself.
#ifndef YT_DESKTOP_APP_WIN_LOGGER_H_
#define YT_DESKTOP_APP_WIN_LOGGER_H_

#include <cstdint>
#include <string>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_lock.h"

namespace yt {

class WinLogger : public ILogger {
 public:
  // The log keeps at most this many bytes; the line after it rotates.
  static constexpr uint64_t kMaxLogSize = 52428799;

  // folder is the log folder (UTF-8, '/' separators). An empty folder makes
  // an inert sink that writes nothing.
  explicit WinLogger(const std::string& folder);
  ~WinLogger() override;
  WinLogger(const WinLogger&) = delete;
  WinLogger& operator=(const WinLogger&) = delete;

  // Safe from any thread; lines never interleave.
  void Log(int level, const char* file, int line, const char* time, uint32_t tid,
           const char* text, int len) override;

  // Also copies lines of this level to stderr (off for every level at first).
  void SetEcho(int level, bool on);

  const std::string& current_path() const { return current_path_; }
  const std::string& previous_path() const { return previous_path_; }

  // Lowers the rotation limit so tests need not write 50 MiB.
  void SetMaxSizeForTest(uint64_t max_size);

 private:
  // Opens (creating) the current file for appending; false when it cannot.
  bool OpenFile();
  void CloseFile();
  void Rotate();

  bool echo_[4] = {false, false, false, false};
  uint64_t size_ = 0;
  uint64_t max_size_ = kMaxLogSize;
  std::string folder_;
  std::string current_path_;
  std::string previous_path_;
  int fd_ = -1;
  OsMutex lock_;
};

}  // namespace yt

#endif  // YT_DESKTOP_APP_WIN_LOGGER_H_
