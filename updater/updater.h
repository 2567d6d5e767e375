// The updater: ends a running yaltord, swaps its executable for a newly
// downloaded one (keeping the old one as "OldExecutable.bak"), records the
// new version and starts yaltord again.
#ifndef YT_UPDATER_UPDATER_H_
#define YT_UPDATER_UPDATER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace yt {

// The command line: the new executable's path, one blank, the version. Split
// at the first blank; a line without one gives an empty source and the whole
// line as version.
struct UpdateCommand {
  std::string source;
  std::string version;
};
UpdateCommand SplitUpdateCommandLine(const std::string& line);

// Longest version text that is recorded.
constexpr size_t kMaxVersionLength = 256;

class Updater {
 public:
  // folder: the installation folder, where the updater itself runs.
  explicit Updater(const std::string& folder);

  const std::string& ProgramPath() const { return program_path_; }
  const std::string& BackupPath() const { return backup_path_; }
  // Holds the recorded version; written only when it already exists.
  const std::string& InstallInfoPath() const { return info_path_; }

  // The whole run for one command line: stop, swap, record, wait a second,
  // restart. Returns 0 when the new executable is in place.
  int Run(const std::string& command_line);

  // Processes of this user running the program file; each is killed at once
  // (no wait). Returns how many were signalled.
  int StopRunningProgram();
  std::vector<pid_t> FindRunningProgram() const;
  // Moves the program aside and the source into its place. When the source
  // cannot be moved in, the old program is put back. 0 or -1.
  int SwapExecutables(const std::string& source);
  // Records the version into the install information; false when that file
  // does not exist or the version is not acceptable.
  bool SetUninstallInfo(const std::string& version);
  // Starts the program with no arguments, detached. The child's pid or -1.
  pid_t StartProgram();

  // A source given on the command line: an absolute, normalised path of a
  // regular file (not a link).
  static bool IsAcceptableSource(const std::string& source);
  static bool IsAcceptableVersion(const std::string& version);

 private:
  std::string folder_;
  std::string program_path_;
  std::string backup_path_;
  std::string info_path_;
};

}  // namespace yt

#endif  // YT_UPDATER_UPDATER_H_
