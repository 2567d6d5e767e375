#include "updater/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

namespace yt {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_updater_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    install_ = dir_ + "/install";
    download_ = dir_ + "/download";
    mkdir(install_.c_str(), 0700);
    mkdir(download_.c_str(), 0700);
  }
  void TearDown() override { ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str())); }

  std::string dir_, install_, download_;
};

TEST(UpdateCommandLine, SplitsAtFirstBlank) {
  struct Case {
    const char* line;
    const char* source;
    const char* version;
  } cases[] = {
      {"/tmp/T/yaltord 1.9.0", "/tmp/T/yaltord", "1.9.0"},
      {"/tmp/my dir/yaltord 1.9.0", "/tmp/my", "dir/yaltord 1.9.0"},
      {"1.9.0", "", "1.9.0"},
      {"", "", ""},
      {" 2.0", "", "2.0"},
  };
  for (const Case& c : cases) {
    const UpdateCommand cmd = SplitUpdateCommandLine(c.line);
    EXPECT_EQ(c.source, cmd.source) << c.line;
    EXPECT_EQ(c.version, cmd.version) << c.line;
  }
}

TEST_F(UpdaterTest, SwapKeepsOldAsBackupAndRecordsVersion) {
  Updater up(install_);
  WriteFile(up.ProgramPath(), "old");
  WriteFile(up.BackupPath(), "older");  // from an earlier update
  WriteFile(up.InstallInfoPath(), "", 0644);
  const std::string source = download_ + "/yaltord";
  WriteFile(source, "new");

  ASSERT_EQ(0, up.SwapExecutables(source));
  EXPECT_EQ("new", ReadAll(up.ProgramPath()));
  EXPECT_EQ("old", ReadAll(up.BackupPath()));
  EXPECT_EQ(install_ + "/OldExecutable.bak", up.BackupPath());
  EXPECT_FALSE(Exists(source));

  EXPECT_TRUE(up.SetUninstallInfo("1.9.0"));
  EXPECT_EQ("DisplayVersion=1.9.0\nDisplayName=雅拓 1.9.0\n", ReadAll(up.InstallInfoPath()));
  EXPECT_FALSE(up.SetUninstallInfo("1.9.0\nDisplayName=other"));
  EXPECT_FALSE(up.SetUninstallInfo(std::string(kMaxVersionLength + 1, '1')));
  EXPECT_EQ("DisplayVersion=1.9.0\nDisplayName=雅拓 1.9.0\n", ReadAll(up.InstallInfoPath()));
}

TEST_F(UpdaterTest, VersionIsNotRecordedWithoutInstallInfo) {
  Updater up(install_);
  EXPECT_FALSE(up.SetUninstallInfo("1.9.0"));
  EXPECT_FALSE(Exists(up.InstallInfoPath()));  // never created
}

TEST_F(UpdaterTest, BadOrMissingSourceLeavesProgramInPlace) {
  Updater up(install_);
  WriteFile(up.ProgramPath(), "old");
  WriteFile(download_ + "/yaltord", "new");
  symlink((download_ + "/yaltord").c_str(), (download_ + "/link").c_str());
  const std::string bad[] = {
      "",
      "relative/yaltord",
      download_ + "/../download/yaltord",
      download_ + "/missing",
      download_ + "/link",
      download_,
  };
  for (const std::string& source : bad) {
    EXPECT_EQ(-1, up.SwapExecutables(source)) << source;
    EXPECT_EQ("old", ReadAll(up.ProgramPath())) << source;
  }
  EXPECT_EQ("new", ReadAll(download_ + "/yaltord"));
}

TEST_F(UpdaterTest, MissingProgramIsNoSwap) {
  Updater up(install_);
  WriteFile(download_ + "/yaltord", "new");
  EXPECT_EQ(-1, up.SwapExecutables(download_ + "/yaltord"));
  EXPECT_FALSE(Exists(up.ProgramPath()));
  EXPECT_EQ("new", ReadAll(download_ + "/yaltord"));
}

TEST_F(UpdaterTest, RunEndsRunningProgramAndStartsTheNewOne) {
  Updater up(install_);
  // The running "yaltord" is a copy of sleep.
  ASSERT_EQ(0, system(("cp /bin/sleep '" + up.ProgramPath() + "'").c_str()));
  const pid_t old = fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    execl(up.ProgramPath().c_str(), "yaltord", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && up.FindRunningProgram().empty(); ++i) usleep(10000);
  ASSERT_EQ(std::vector<pid_t>{old}, up.FindRunningProgram());

  const std::string marker = dir_ + "/started";
  const std::string source = download_ + "/yaltord";
  WriteFile(source, "#!/bin/sh\necho \"$#\" > '" + marker + "'\n");
  WriteFile(up.InstallInfoPath(), "", 0644);

  EXPECT_EQ(0, up.Run(source + " 2.1.0"));
  int status = 0;
  ASSERT_EQ(old, waitpid(old, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
  EXPECT_TRUE(Exists(up.BackupPath()));
  EXPECT_NE(std::string::npos, ReadAll(up.InstallInfoPath()).find("DisplayVersion=2.1.0"));
  // The new program starts with no arguments.
  for (int i = 0; i < 1000 && ReadAll(marker).empty(); ++i) usleep(10000);
  EXPECT_EQ("0\n", ReadAll(marker));
}

}  // namespace
}  // namespace yt
