/*
 * Tests the updater with real files, signatures and processes. The fixture builds a throwaway
 * home, installation and download folder, and points the environment there, so the updater and the
 * programs it starts meet in the same lock and settings folders. A fake program stands in for the
 * desktop; its events.log and its exit status show how it was started and ended. Most checks
 * compare file contents with old_ and fresh_, which differ only in their last bytes.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "gtest/gtest.h"
#include "updater/package_signature.h"
#include "updater/test_signing.h"

namespace yt {
namespace {

// A missing file reads as an empty string, so Events() can be polled before the program has
// written anything.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0755) {
  // The temporary stream is closed at the end of this statement, so the data is written out and
  // the file can be executed right away.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  // Set explicitly, since the umask limits the mode of a new file and an existing file keeps its
  // old one.
  chmod(path.c_str(), mode);
}

// lstat looks at the entry itself, so a link whose target is gone still counts.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Waits for a condition without a fixed sleep; false after ten seconds.
template <typename F>
bool WaitFor(F done) {
  // 1000 rounds of 10 ms make the ten seconds; the condition is tried once more after the last
  // sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

const std::string kBinDir = YT_UPDATER_BIN_DIR;

// A user's home with its settings and lock folders, an installation folder
// holding the fake program, and a private download folder (with a blank in
// its name) for the package.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/yt_updater_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    install_ = dir_ + "/install";
    download_ = dir_ + "/my download";
    mkdir(install_.c_str(), 0700);
    // LoadPackage demands a folder without rights for others, so 0700 is needed for a package to
    // be accepted.
    mkdir(download_.c_str(), 0700);
    mkdir((dir_ + "/config").c_str(), 0700);
    mkdir((dir_ + "/config/Yaltor").c_str(), 0700);
    mkdir((dir_ + "/cache").c_str(), 0700);
    mkdir((dir_ + "/cache/yaltor").c_str(), 0700);
    // Forked children inherit these values, which is how the separate updater and the fake program
    // find the same folders.
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    // Without it InstanceLockFolder falls back to cache/yaltor, which was created above.
    unsetenv("XDG_RUNTIME_DIR");
    old_ = ReadAll(kBinDir + "/fake_yaltord");
    ASSERT_FALSE(old_.empty());
    WriteFile(install_ + "/yaltord", old_);
    // Bytes after the program do not change what it does.
    package_ = download_ + "/yaltord";
    // The added bytes let a test tell the new program from the old one, though both run alike.
    fresh_ = old_ + "\nnew build";
    WriteFile(package_, fresh_, 0600);
    WriteFile(SignaturePathOf(package_), key_.Sign(fresh_), 0600);
    SetKey(key_.PublicHex());
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str()));
  }

  // The package as the download left it.
  void Restore() {
    // Undoes what a refusal case changed: the link, the package, its signature and the key. The
    // open folder may stay, as only its own case uses it.
    unlink((download_ + "/link").c_str());
    WriteFile(package_, fresh_, 0600);
    WriteFile(SignaturePathOf(package_), key_.Sign(fresh_), 0600);
    SetKey(key_.PublicHex());
  }
  void SetKey(const std::string& key) {
    WriteFile(dir_ + "/config/Yaltor/Setting.conf", "[General]\nUpdatePublicKey=" + key + "\n",
              0600);
  }
  std::string Events() const { return ReadAll(install_ + "/events.log"); }

  // Starts the installed program as the user would, and waits until it
  // holds its lock.
  pid_t StartInstalled(const char* arg = nullptr) {
    const std::string program = install_ + "/yaltord";
    const pid_t pid = fork();
    if (pid == 0) {
      // A null arg ends the argument list early, so the program then starts with no arguments.
      execl(program.c_str(), "yaltord", arg, static_cast<char*>(nullptr));
      _exit(127);
    }
    // Noted before the wait, so TearDown ends the process even if it never takes its lock.
    started_.push_back(pid);
    Updater up(install_);
    // The whole list is compared, so this holds only while no other instance of the installed
    // program runs.
    EXPECT_TRUE(WaitFor([&]() { return up.FindRunningProgram() == std::vector<pid_t>{pid}; }));
    return pid;
  }

  TestReleaseKey key_;
  std::string dir_, install_, download_, old_, package_, fresh_;
  std::vector<pid_t> started_;
};

TEST(PackageSignature, OnlyTheReleaseKeysSignatureOfTheExactBytesPasses) {
  TestReleaseKey key, other;
  const std::string data = "package bytes";
  const std::string sig = key.Sign(data);
  ASSERT_EQ(kSignatureSize, sig.size());
  std::string flipped_sig = sig;
  flipped_sig[10] ^= 1;
  std::string upper = key.PublicHex();
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Beside the good signature, an uppercase key must pass. The rest change one thing each: the
  // data, one bit of the signature, its length, the key itself, an empty key, a key two digits
  // short, and one of full length with characters that are not hex.
  const struct {
    std::string data, sig, key;
    bool ok;
  } cases[] = {
      {data, sig, key.PublicHex(), true},
      {data, sig, upper, true},
      {data + "x", sig, key.PublicHex(), false},
      {data, flipped_sig, key.PublicHex(), false},
      {data, sig.substr(1), key.PublicHex(), false},
      {data, sig, other.PublicHex(), false},
      {data, sig, "", false},
      {data, sig, key.PublicHex().substr(2), false},
      {data, sig, "zz" + key.PublicHex().substr(2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, VerifySignature(c.data, c.sig, c.key)) << c.key << " " << c.data;
  }
}

TEST_F(UpdaterTest, ReplacesTheRunningProgramAndStartsTheNewOne) {
  // The real updater, installed beside the program, in a process of its own.
  WriteFile(install_ + "/YaltorUpdate", ReadAll(kBinDir + "/YaltorUpdate"));
  // This file is in the way of moving the program aside, so the swap works only if it is deleted
  // first.
  WriteFile(install_ + "/OldExecutable.bak", "older");  // from an earlier update
  // Even an empty file is enough for the version to be recorded; without one SetUninstallInfo
  // writes nothing.
  WriteFile(install_ + "/install.info", "", 0644);
  // This process is a child of the test and stays a zombie until the waitpid below. The updater
  // must take a zombie as ended, or it would sit out its full wait.
  const pid_t old = StartInstalled();
  ASSERT_TRUE(WaitFor([&]() { return Events() == "start 0\n"; }));

  // Run in its own process, so its result is read from the exit status.
  const pid_t updater = fork();
  if (updater == 0) {
    const std::string path = install_ + "/YaltorUpdate";
    execl(path.c_str(), "YaltorUpdate", package_.c_str(), "2.1.0", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(updater, waitpid(updater, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(kUpdateDone, WEXITSTATUS(status));

  // The old program was asked to end and did so in order.
  ASSERT_EQ(old, waitpid(old, &status, 0));
  // A normal exit with 0 shows that SIGTERM was enough; a killed process would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fresh_, ReadAll(install_ + "/yaltord"));
  EXPECT_EQ(old_, ReadAll(install_ + "/OldExecutable.bak"));
  EXPECT_EQ("DisplayVersion=2.1.0\nDisplayName=雅拓 2.1.0\n", ReadAll(install_ + "/install.info"));
  EXPECT_FALSE(Exists(download_)) << "the package and its folder are cleaned up";
  // The new program starts with no arguments and takes the lock.
  ASSERT_TRUE(WaitFor([&]() { return Events() == "start 0\nterm\nstart 0\n"; })) << Events();
  Updater up(install_);
  std::vector<pid_t> running;
  // The new program is a child of the updater, not of the test, so its pid has to be found through
  // its lock.
  ASSERT_TRUE(WaitFor([&]() { return (running = up.FindRunningProgram()).size() == 1; }));
  // It is not in started_, so TearDown would leave it running.
  kill(running[0], SIGKILL);
}

TEST_F(UpdaterTest, AProgramThatIgnoresTheRequestIsKilledAfterTheWait) {
  const pid_t old = StartInstalled("--ignore-term");
  Updater up(install_);
  // Shortens the default of 15 seconds to keep the test quick.
  up.SetStopWait(200);
  EXPECT_EQ(1, up.StopRunningProgram());
  int status = 0;
  ASSERT_EQ(old, waitpid(old, &status, 0));
  // Ending by SIGKILL proves that the request was ignored and the second step was needed.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(up.FindRunningProgram().empty());
}

TEST_F(UpdaterTest, AnotherProgramHoldingALockIsLeftAlone) {
  // A process of this user whose lock names it, but which runs another
  // executable, is not the program.
  WriteFile(install_ + "/other", old_);
  // Forked by hand because StartInstalled runs yaltord and waits for it to be recognized, which
  // must not happen here.
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string other = install_ + "/other";
    execl(other.c_str(), "other", static_cast<char*>(nullptr));
    _exit(127);
  }
  started_.push_back(pid);
  ASSERT_TRUE(WaitFor([&]() { return Events() == "start 0\n"; }));
  Updater up(install_);
  EXPECT_TRUE(up.FindRunningProgram().empty());
  EXPECT_EQ(0, up.StopRunningProgram());
  // Signal 0 delivers nothing; it only asks whether the pid still exists.
  EXPECT_EQ(0, kill(pid, 0));
}

// Lets the first move (program to backup) through, fails the second (new file to program) and lets
// the third (backup to program) through, which is the restoring path of SwapExecutables.
class FailingSecondMove : public Updater {
 public:
  using Updater::Updater;
  int moves = 0;

 protected:
  int MoveFile(const std::string& from, const std::string& to) override {
    if (++moves == 2) {
      // SwapExecutables logs errno after a failed move, so a real value is set.
      errno = EIO;
      return -1;
    }
    return Updater::MoveFile(from, to);
  }
};

TEST_F(UpdaterTest, TheOldProgramIsPutBackWhenTheNewOneCannotMoveIn) {
  FailingSecondMove up(install_);
  EXPECT_EQ(-1, up.SwapExecutables(fresh_));
  // The third move is the one that puts the old program back.
  EXPECT_EQ(3, up.moves);
  EXPECT_EQ(old_, ReadAll(up.ProgramPath()));
  struct stat st;
  ASSERT_EQ(0, stat(up.ProgramPath().c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_FALSE(Exists(up.BackupPath()));
  // No half-made file is left in the installation folder.
  EXPECT_EQ(0, system(("test \"$(ls -A '" + install_ + "')\" = yaltord").c_str()));
}

TEST_F(UpdaterTest, UnsignedForeignOrMisplacedPackagesAreRefused) {
  TestReleaseKey other;
  Updater up(install_);
  struct Case {
    const char* what;
    // Runs after Restore, so each case starts from a good package and spoils one thing.
    std::function<void()> arrange;
    std::string source;
  };
  const std::string link = download_ + "/link";
  const std::string open_dir = dir_ + "/open";
  const Case cases[] = {
      {"no signature", [&]() { unlink(SignaturePathOf(package_).c_str()); }, package_},
      {"signed by another key",
       [&]() { WriteFile(SignaturePathOf(package_), other.Sign(fresh_), 0600); }, package_},
      {"changed after signing", [&]() { WriteFile(package_, fresh_ + "!", 0600); }, package_},
      {"no release key set", [&]() { SetKey(""); }, package_},
      {"a link to the package", [&]() { symlink(package_.c_str(), link.c_str()); }, link},
      {"a folder others can write into",
       [&]() {
         mkdir(open_dir.c_str(), 0777);
         // The umask cuts the mode given to mkdir, so chmod is needed to really open the folder.
         chmod(open_dir.c_str(), 0777);
         WriteFile(open_dir + "/yaltord", fresh_, 0600);
         // The signature is correct, so the folder's rights are the only ground for refusal.
         WriteFile(open_dir + "/yaltord.sig", key_.Sign(fresh_), 0600);
       },
       open_dir + "/yaltord"},
      {"a relative path", []() {}, "my download/yaltord"},
      {"a path with dots", []() {}, download_ + "/../my download/yaltord"},
  };
  // One instance runs through all cases, to show that a refusal comes before anything is stopped.
  const pid_t running = StartInstalled();
  for (const Case& c : cases) {
    Restore();
    c.arrange();
    EXPECT_EQ(kUpdateRefused, up.Run(c.source, "2.1.0")) << c.what;
    EXPECT_EQ(old_, ReadAll(up.ProgramPath())) << c.what;
    EXPECT_FALSE(Exists(up.BackupPath())) << c.what;
  }
  // The same pid, alone in the list, shows it was neither ended nor started again.
  EXPECT_EQ(std::vector<pid_t>{running}, up.FindRunningProgram()) << "never stopped";
  // The last case spoiled no file, so the package is good here and only the empty version can be
  // refused.
  EXPECT_EQ(kUpdateRefused, up.Run(package_, "")) << "no version";
}

TEST_F(UpdaterTest, VersionIsRecordedOnlyWhereInstallInfoExists) {
  Updater up(install_);
  EXPECT_FALSE(up.SetUninstallInfo("1.9.0"));
  EXPECT_FALSE(Exists(up.InstallInfoPath()));  // never created
  WriteFile(up.InstallInfoPath(), "", 0644);
  EXPECT_TRUE(up.SetUninstallInfo("1.9.0"));
  EXPECT_EQ("DisplayVersion=1.9.0\nDisplayName=雅拓 1.9.0\n", ReadAll(up.InstallInfoPath()));
  // If accepted, the line break would put a second DisplayName line into the file.
  EXPECT_FALSE(up.SetUninstallInfo("1.9.0\nDisplayName=other"));
  // 257 characters, one more than the limit.
  EXPECT_FALSE(up.SetUninstallInfo(std::string(kMaxVersionLength + 1, '1')));
  // The refused versions left the earlier record as it was.
  EXPECT_EQ("DisplayVersion=1.9.0\nDisplayName=雅拓 1.9.0\n", ReadAll(up.InstallInfoPath()));
}

}  // namespace
}  // namespace yt
