#include "updater/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/proto/peer_input.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"

namespace yt {

UpdateCommand SplitUpdateCommandLine(const std::string& line) {
  UpdateCommand cmd;
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    cmd.version = line;
  } else {
    cmd.source = line.substr(0, blank);
    cmd.version = line.substr(blank + 1);
  }
  return cmd;
}

Updater::Updater(const std::string& folder) : folder_(folder) {
  program_path_ = folder_;
  OsPathAppend(&program_path_, "yaltord");
  backup_path_ = folder_;
  OsPathAppend(&backup_path_, "OldExecutable.bak");
  info_path_ = folder_;
  OsPathAppend(&info_path_, "install.info");
}

bool Updater::IsAcceptableSource(const std::string& source) {
  if (!IsSafeAbsolutePath(source)) return false;
  std::string normal = source;
  if (!NormalizePath(&normal) || normal != source) return false;
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

bool Updater::IsAcceptableVersion(const std::string& version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  if (!IsValidUtf8(version)) return false;
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

std::vector<pid_t> Updater::FindRunningProgram() const {
  std::vector<pid_t> found;
  char want[PATH_MAX];
  if (!realpath(program_path_.c_str(), want)) return found;
  DIR* proc = opendir("/proc");
  if (!proc) {
    YT_LOGE("cannot list processes: %s", strerror(errno));
    return found;
  }
  const pid_t self = getpid();
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    char link[64];
    snprintf(link, sizeof(link), "/proc/%ld/exe", pid);
    char exe[PATH_MAX];
    const ssize_t n = readlink(link, exe, sizeof(exe) - 1);
    if (n <= 0) continue;  // another user's process, or a kernel thread
    exe[n] = '\0';
    if (strcmp(exe, want) == 0) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

int Updater::StopRunningProgram() {
  int count = 0;
  for (pid_t pid : FindRunningProgram()) {
    if (kill(pid, SIGKILL) == 0) {
      ++count;
    } else {
      YT_LOGW("cannot end process %d: %s", static_cast<int>(pid), strerror(errno));
    }
  }
  return count;
}

int Updater::SwapExecutables(const std::string& source) {
  if (OsDeleteFile(backup_path_, false) != 0 && errno != ENOENT) {
    YT_LOGW("cannot delete %s: %s", backup_path_.c_str(), strerror(errno));
  }
  if (OsRename(program_path_, backup_path_, false) != 0) {
    YT_LOGE("cannot move %s aside: %s", program_path_.c_str(), strerror(errno));
    return -1;
  }
  if (!source.empty() && IsAcceptableSource(source) &&
      OsRename(source, program_path_, false) == 0) {
    return 0;
  }
  YT_LOGE("cannot move the new executable %s into place", source.c_str());
  // Without a program the restart would find nothing: put the old one back.
  if (OsRename(backup_path_, program_path_, false) != 0) {
    YT_LOGE("cannot restore %s: %s", program_path_.c_str(), strerror(errno));
  }
  return -1;
}

bool Updater::SetUninstallInfo(const std::string& version) {
  if (!IsAcceptableVersion(version)) {
    YT_LOGE("version text not recorded: %zu bytes", version.size());
    return false;
  }
  struct stat st;
  if (lstat(info_path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    YT_LOGW("no install information at %s", info_path_.c_str());
    return false;
  }
  const std::string tmp = info_path_ + ".new";
  FILE* f = fopen(tmp.c_str(), "we");
  if (!f) {
    YT_LOGE("cannot write %s: %s", tmp.c_str(), strerror(errno));
    return false;
  }
  fchmod(fileno(f), st.st_mode & 0777);
  const int written =
      fprintf(f, "DisplayVersion=%s\nDisplayName=雅拓 %s\n", version.c_str(), version.c_str());
  const bool ok = written > 0 && fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (fclose(f) != 0 || !ok || rename(tmp.c_str(), info_path_.c_str()) != 0) {
    YT_LOGE("cannot record the version in %s: %s", info_path_.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

pid_t Updater::StartProgram() {
  const pid_t child = fork();
  if (child < 0) {
    YT_LOGE("cannot start %s: %s", program_path_.c_str(), strerror(errno));
    return -1;
  }
  if (child == 0) {
    setsid();
    signal(SIGPIPE, SIG_DFL);
    char* const argv[] = {const_cast<char*>(program_path_.c_str()), nullptr};
    execv(program_path_.c_str(), argv);
    _exit(127);
  }
  return child;
}

int Updater::Run(const std::string& command_line) {
  const UpdateCommand cmd = SplitUpdateCommandLine(command_line);
  StopRunningProgram();
  const int swapped = SwapExecutables(cmd.source);
  if (swapped == 0 && !cmd.source.empty()) SetUninstallInfo(cmd.version);
  sleep(1);
  StartProgram();
  return swapped;
}

}  // namespace yt
