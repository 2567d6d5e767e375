/*
 * Installs a signed package over the program in one folder and starts the program again. Run is
 * the spine: it checks the version text and the package first, and only after that stops
 * processes, swaps the executable, records the version and restarts. The checked bytes travel in
 * memory from LoadPackage to SwapExecutables, so the package file is not read again after its
 * signature was verified. Running instances are found through the desktop's lock files and
 * confirmed through /proc. The paths set in the constructor are shared by these steps.
 */
#include "updater/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kernel/proto/peer_input.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"
#include "updater/instance_folder.h"
#include "updater/package_signature.h"

namespace yt {

namespace {

std::string CacheHome() {
  const char* v = getenv("XDG_CACHE_HOME");
  // A relative value is passed over, so the result does not depend on the working directory.
  if (v && v[0] == '/') return v;
  const char* home = getenv("HOME");
  return std::string(home ? home : "") + "/.cache";
}

// lstat makes a link to a folder fail the S_ISDIR test. The mask rejects any right for group or
// others: 0700 passes, 0750 does not.
bool IsPrivateFolderOfMine(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 0077) == 0;
}

// The process has ended (gone, or a zombie waiting for its parent).
bool HasEnded(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return true;
  // The command name stands in parentheses and may itself hold blanks or ')', so only the last ')'
  // ends it. In "12 (a) b) S 1" that is index 8, and the state letter is at index 10.
  const size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return true;
  const char state = line[close_paren + 2];
  return state == 'Z' || state == 'X';
}

bool WaitEnded(pid_t pid, int ms) {
  // Looks before it sleeps, so even ms = 0 gets one check. With ms = 200 there are up to 11 checks
  // and 10 sleeps of 20 ms.
  for (int waited = 0;; waited += 20) {
    if (HasEnded(pid)) return true;
    if (waited >= ms) return false;
    usleep(20000);
  }
}

}  // namespace

std::string InstanceLockFolder() {
  const std::string runtime = PrivateRuntimeFolder();
  return !runtime.empty() ? runtime : CacheHome() + "/yaltor";
}

Updater::Updater(const std::string& folder) : folder_(folder) {
  program_path_ = folder_;
  OsPathAppend(&program_path_, "yaltord");
  backup_path_ = folder_;
  OsPathAppend(&backup_path_, "OldExecutable.bak");
  info_path_ = folder_;
  OsPathAppend(&info_path_, "install.info");
}

bool Updater::IsAcceptableVersion(const std::string& version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  if (!IsValidUtf8(version)) return false;
  for (unsigned char c : version) {
    // A line break in the version would add a line of its own to install.info. Bytes from 0x80 up
    // pass, having been checked as UTF-8 above.
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

bool Updater::LoadPackage(const std::string& source, std::string* data) const {
  if (!IsSafeAbsolutePath(source)) return false;
  std::string normal = source;
  // A path that normalizing would change is refused, so the folder checked next is the one the
  // text plainly names.
  if (!NormalizePath(&normal) || normal != source) return false;
  // Only a package in a folder nobody else can write into.
  if (!IsPrivateFolderOfMine(OsDirName(source))) {
    YT_LOGE("package %s is not in a private folder", source.c_str());
    return false;
  }
  const std::string key = ReadDesktopSetting("UpdatePublicKey");
  // Tested apart from the signature, so the log tells an unusable key from a package that fails
  // verification.
  if (!ParseReleaseKey(key, nullptr)) {
    YT_LOGE("%s", "no release key is set: nothing is installed");
    return false;
  }
  if (!VerifyPackageFile(source, key, data)) {
    YT_LOGE("package %s is not signed by the release key", source.c_str());
    return false;
  }
  return true;
}

// The pid comes from text in a lock file and may by now belong to some other process, so the
// executable and the owner are both compared. program must be a resolved path, as the /proc link
// is.
bool Updater::IsProgramProcess(pid_t pid, const std::string& program) const {
  char link[64];
  snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
  char exe[PATH_MAX];
  // readlink writes no terminator; one byte is kept free for it.
  const ssize_t n = readlink(link, exe, sizeof(exe) - 1);
  if (n <= 0) return false;  // another user's process, or gone
  exe[n] = '\0';
  if (program != exe) return false;
  char dir[64];
  snprintf(dir, sizeof(dir), "/proc/%d", static_cast<int>(pid));
  struct stat st;
  return stat(dir, &st) == 0 && st.st_uid == getuid();
}

std::vector<pid_t> Updater::FindRunningProgram() const {
  std::vector<pid_t> found;
  char want[PATH_MAX];
  // /proc names the executable with links resolved, so the wanted path is resolved the same way
  // before comparing.
  if (!realpath(program_path_.c_str(), want)) return found;
  const std::string folder = InstanceLockFolder();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return found;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.find("-AppMutex-") == std::string::npos || name.size() < 5 ||
        name.compare(name.size() - 5, 5, ".lock") != 0) {
      continue;
    }
    // An entry that is a symbolic link fails to open here and is skipped.
    const int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A lock nobody holds names nobody.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      // At most 31 bytes are read into a zeroed buffer, so strtol finds an end. Text without a
      // number gives 0 and is dropped below.
      char buf[32] = {0};
      const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
      const long pid = n > 0 ? strtol(buf, nullptr, 10) : 0;
      // Zero and negative values must not get through: kill would take them as process groups. The
      // updater's own pid is left out too.
      if (pid > 0 && pid != getpid() && IsProgramProcess(static_cast<pid_t>(pid), want)) {
        found.push_back(static_cast<pid_t>(pid));
      }
    }
    close(fd);
  }
  closedir(dir);
  return found;
}

int Updater::StopRunningProgram() {
  const std::vector<pid_t> running = FindRunningProgram();
  // All are signalled before any is waited for, so they shut down side by side.
  for (pid_t pid : running) {
    if (kill(pid, SIGTERM) != 0) {
      YT_LOGW("cannot end process %d: %s", static_cast<int>(pid), strerror(errno));
    }
  }
  for (pid_t pid : running) {
    // The wait starts anew for each process: with 15000 ms, the second of two stuck ones is killed
    // after about 30 seconds.
    if (WaitEnded(pid, stop_wait_ms_)) continue;
    YT_LOGW("process %d did not end in time: killed", static_cast<int>(pid));
    kill(pid, SIGKILL);
    WaitEnded(pid, 5000);
  }
  return static_cast<int>(running.size());
}

int Updater::MoveFile(const std::string& from, const std::string& to) {
  return OsRename(from, to, false);
}

int Updater::SwapExecutables(const std::string& data) {
  struct stat old_st;
  if (lstat(program_path_.c_str(), &old_st) != 0 || !S_ISREG(old_st.st_mode)) {
    YT_LOGE("no program at %s", program_path_.c_str());
    return -1;
  }
  // The new program is written from the checked bytes into a file of our
  // own, so nothing can change between the check and the move.
  std::string fresh = folder_ + "/.yaltord-new-XXXXXX";
  // mkostemp writes the real name into fresh and creates the file with mode 0600. It lies in the
  // installation folder so that the later move is a plain rename within one file system.
  const int fd = mkostemp(&fresh[0], O_CLOEXEC);
  if (fd < 0) {
    YT_LOGE("cannot make a new file in %s: %s", folder_.c_str(), strerror(errno));
    return -1;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Takes the old program's mode without write rights for group and others: 0775 becomes 0755,
  // 0700 stays. fsync comes before the moves, so the program's name is not given to bytes still
  // waiting to reach the disk.
  const bool written = done == data.size() && fchmod(fd, old_st.st_mode & 0755) == 0 &&
                       fsync(fd) == 0;
  // close stands first so that it runs even when writing failed; it can also report a late write
  // error.
  if (close(fd) != 0 || !written) {
    YT_LOGE("cannot write %s", fresh.c_str());
    unlink(fresh.c_str());
    return -1;
  }
  // MoveFile does not replace files, so an earlier backup has to go first. On a first update there
  // is none, hence ENOENT is no problem.
  if (unlink(backup_path_.c_str()) != 0 && errno != ENOENT) {
    YT_LOGW("cannot delete %s: %s", backup_path_.c_str(), strerror(errno));
  }
  if (MoveFile(program_path_, backup_path_) != 0) {
    YT_LOGE("cannot move %s aside: %s", program_path_.c_str(), strerror(errno));
    unlink(fresh.c_str());
    return -1;
  }
  if (MoveFile(fresh, program_path_) == 0) return 0;
  YT_LOGE("cannot move the new program into place: %s", strerror(errno));
  // Without a program the restart would find nothing: put the old one back.
  if (MoveFile(backup_path_, program_path_) != 0) {
    YT_LOGE("cannot restore %s: %s", program_path_.c_str(), strerror(errno));
  }
  unlink(fresh.c_str());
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
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    YT_LOGE("cannot write %s: %s", tmp.c_str(), strerror(errno));
    return false;
  }
  // The temporary file was opened with 0600; it takes over the mode of the file it will replace.
  fchmod(fileno(f), st.st_mode & 0777);
  const int written =
      fprintf(f, "DisplayVersion=%s\nDisplayName=雅拓 %s\n", version.c_str(), version.c_str());
  // fflush must come first: fsync only reaches what has left the stdio buffer.
  const bool ok = written > 0 && fflush(f) == 0 && fsync(fileno(f)) == 0;
  // fclose runs whatever ok says, and the rename only after all else succeeded, so a reader finds
  // either the old content or the complete new one.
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
    // A new session keeps the program apart from the updater's terminal and process group.
    setsid();
    // An ignored signal stays ignored across execv, so the default is restored for the new
    // program.
    signal(SIGPIPE, SIG_DFL);
    char* const argv[] = {const_cast<char*>(program_path_.c_str()), nullptr};
    execv(program_path_.c_str(), argv);
    // Reached only when execv fails. The caller still gets a pid; the failure shows only as exit
    // status 127.
    _exit(127);
  }
  return child;
}

void Updater::RemovePackage(const std::string& source) const {
  unlink(SignaturePathOf(source).c_str());
  unlink(source.c_str());
  rmdir(OsDirName(source).c_str());  // only when nothing else is left in it
}

int Updater::Run(const std::string& source, const std::string& version) {
  std::string data;
  if (!IsAcceptableVersion(version) || !LoadPackage(source, &data)) return kUpdateRefused;
  // Must precede the swap: once the file is moved aside, /proc shows a running instance under the
  // backup's name and FindRunningProgram no longer matches it.
  StopRunningProgram();
  const int swapped = SwapExecutables(data);
  if (swapped == 0) {
    // The result is not used: an installation without install.info still counts as updated.
    SetUninstallInfo(version);
    // After a failed swap the package stays where it is.
    RemovePackage(source);
  }
  sleep(1);
  // Also done after a failed swap, because the old program was stopped above and should run again.
  StartProgram();
  return swapped == 0 ? kUpdateDone : kUpdateSwapFailed;
}

}  // namespace yt
