/*
 * Formats log lines and appends them to a file whose size it counts itself, so deciding on a
 * rotation needs no system call. Log does the work under lock_: it opens the file if needed,
 * rotates it, builds the line, echoes it and writes it. OpenFile sets fd_ and size_ together, and
 * fd_ is -1 while nothing is open. OpenFile, CloseFile and Rotate take no lock, so outside the
 * constructor and destructor they must be called with lock_ held.
 */
#include "desktop/app/win_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "kernel/runtime/os_file.h"

namespace yt {

namespace {
const char kLevelLetters[] = "IWEF";
}  // namespace

WinLogger::WinLogger(const std::string& folder) : folder_(folder) {
  // Leaves current_path_ empty, which is the sign Log uses to do nothing.
  if (folder_.empty()) return;
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  current_path_ = folder_ + "/Yaltor.log";
  previous_path_ = folder_ + "/Yaltor0.log";
  OpenFile();  // a failure here is retried by the next line
}

WinLogger::~WinLogger() { CloseFile(); }

void WinLogger::SetEcho(int level, bool on) {
  if (level < 0 || level > 3) return;
  MutexAuto guard(&lock_);
  echo_[level] = on;
}

void WinLogger::SetMaxSizeForTest(uint64_t max_size) {
  MutexAuto guard(&lock_);
  max_size_ = max_size;
}

bool WinLogger::OpenFile() {
  if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link.
  int fd = open(current_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                0600);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // A file left by someone else with wider rights is narrowed to ours.
  if ((st.st_mode & 0077) != 0) fchmod(fd, 0600);
  fd_ = fd;
  // Bytes left by earlier runs count towards the limit too.
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

void WinLogger::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void WinLogger::Rotate() {
  CloseFile();
  // A failed move keeps the old file; the reopen then appends to it.
  OsRename(current_path_, previous_path_, true);
  OpenFile();
}

void WinLogger::Log(int level, const char* file, int line, const char* time, uint32_t tid,
                    const char* text, int len) {
  if (current_path_.empty()) return;
  MutexAuto guard(&lock_);
  if (fd_ < 0 && !OpenFile()) return;
  if (size_ > max_size_) {
    Rotate();
    if (fd_ < 0) return;
  }
  // This must stay ahead of the array lookups by level below.
  if (level < 0 || level > 3) return;

  char head[512];
  int n = snprintf(head, sizeof(head), "%c%s %s:%d] [%x] ", kLevelLetters[level],
                   time ? time : "", file ? file : "", line, tid);
  if (n < 0) return;
  std::string out;
  if (static_cast<size_t>(n) < sizeof(head)) {
    out.assign(head, static_cast<size_t>(n));
  } else {
    // n leaves out the closing NUL: a head of 600 characters needs 601 bytes here, and the later
    // resize drops the NUL.
    out.resize(static_cast<size_t>(n) + 1);
    snprintf(&out[0], out.size(), "%c%s %s:%d] [%x] ", kLevelLetters[level], time ? time : "",
             file ? file : "", line, tid);
    out.resize(static_cast<size_t>(n));
  }
  if (text != nullptr && len > 0) out.append(text, static_cast<size_t>(len));
  out.append("\r\n");

  if (echo_[level]) {
    fwrite(out.data(), 1, out.size(), stderr);
  }

  size_t done = 0;
  while (done < out.size()) {
    ssize_t w = write(fd_, out.data() + done, out.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (w == 0) break;
    done += static_cast<size_t>(w);
  }
  // After a failed or partial write only the bytes that reached the file are counted.
  size_ += done;
}

}  // namespace yt
