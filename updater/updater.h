// The updater: checks a downloaded package against the release key, ends
// the running yaltord in order, swaps the executable for the package's
// bytes (keeping the old one as "OldExecutable.bak"), records the new
// version and starts yaltord again. It runs as the user who owns the
// installation; it is never elevated.
#ifndef YT_UPDATER_UPDATER_H_
#define YT_UPDATER_UPDATER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace yt {

// Longest version text that is recorded.
constexpr size_t kMaxVersionLength = 256;

// Results of Updater::Run.
enum UpdateResult {
  kUpdateDone = 0,
  kUpdateRefused = 1,      // bad arguments or package: nothing was touched
  kUpdateSwapFailed = 2,   // the old program stays (or was put back)
};

// The folder holding the desktop's instance locks: $XDG_RUNTIME_DIR when it
// is a private folder of this user, else "<cache home>/yaltor".
std::string InstanceLockFolder();

class Updater {
 public:
  // folder: the installation folder, where the updater itself lies.
  explicit Updater(const std::string& folder);
  virtual ~Updater() = default;

  const std::string& ProgramPath() const { return program_path_; }
  const std::string& BackupPath() const { return backup_path_; }
  // Holds the recorded version; written only when it already exists.
  const std::string& InstallInfoPath() const { return info_path_; }
  // How long an ended program gets to exit before it is killed.
  void SetStopWait(int ms) { stop_wait_ms_ = ms; }

  // The whole run: check, stop, swap, record, wait a second, restart.
  int Run(const std::string& source, const std::string& version);

  // Reads the package at source and checks it against the release key of
  // the desktop's settings. The package must lie in a private folder of
  // this user. On success data holds the checked bytes.
  bool LoadPackage(const std::string& source, std::string* data) const;

  // Running processes of this user that hold a desktop instance lock and
  // run the program file.
  std::vector<pid_t> FindRunningProgram() const;
  // Asks each to end (SIGTERM), waits for them, kills what is left after
  // the wait. Returns how many were running.
  int StopRunningProgram();
  // Writes data as the new program: into a fresh file of the installation
  // folder, then the program moves aside to the backup and the new file
  // into its place. When the second move fails the old program is put
  // back. 0 or -1.
  int SwapExecutables(const std::string& data);
  // Records the version into the install information; false when that file
  // does not exist or the version is not acceptable.
  bool SetUninstallInfo(const std::string& version);
  // Starts the program with no arguments, detached. The child's pid or -1.
  pid_t StartProgram();

  static bool IsAcceptableVersion(const std::string& version);

 protected:
  // Moves from to to, never replacing an existing file.
  virtual int MoveFile(const std::string& from, const std::string& to);

 private:
  bool IsProgramProcess(pid_t pid, const std::string& program) const;
  void RemovePackage(const std::string& source) const;

  std::string folder_;
  std::string program_path_;
  std::string backup_path_;
  std::string info_path_;
  int stop_wait_ms_ = 15000;
};

}  // namespace yt

#endif  // YT_UPDATER_UPDATER_H_
