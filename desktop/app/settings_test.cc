/*
 * Checks the stored settings, the autostart entry and the single-instance lock against real files
 * and processes, under a temporary home wherever something is stored. Values are written through
 * one object and read back through another or through the helper functions, so they must have
 * reached the store. The autostart tests first fix the entry's text for awkward paths, then
 * compare the file on disk with that text. The lock test steers helper processes over two pipes: a
 * line from one says the lock is held, and closing the other lets the helper end.
 */
#include "desktop/app/settings.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "desktop/app/test_home.h"
#include "desktop/app/ui_helpers.h"
#include "gtest/gtest.h"

extern char** environ;

namespace {

// A file that can't be opened gives an empty string, so a missing file fails a comparison instead
// of stopping the test.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// QueryDword only looks, while ReadDword stores its default when the value is missing. That is why
// "other" is still 7 when a second key asks with 9 as the default.
TEST(Settings, KeyWritesDefaultsOnlyWhenAsked) {
  TestHome home;
  CRegisterKey key;
  ASSERT_TRUE(key.IsOpen());
  EXPECT_EQ(home.path() + "/config/Yaltor/Setting.conf", key.FilePath());
  uint32_t v = 0;
  EXPECT_FALSE(key.QueryDword("dwExit", &v));
  EXPECT_EQ(2u, ReadExitBehaviour());
  EXPECT_FALSE(key.QueryDword("dwExit", &v)) << "a missing dwExit is not written";
  EXPECT_TRUE(ReadBalloonTip());
  ASSERT_TRUE(key.QueryDword("dwBallonTip", &v));
  EXPECT_EQ(1u, v);
  EXPECT_TRUE(key.WriteDword("dwBallonTip", 0));
  EXPECT_FALSE(ReadBalloonTip());
  EXPECT_EQ(7u, key.ReadDword("other", 7));
  EXPECT_EQ(7u, CRegisterKey().ReadDword("other", 9)) << "the default was stored";

  // RecordVersion returns the version recorded before, so the first call has nothing to report.
  EXPECT_EQ("", RecordVersion("1.0.0"));
  EXPECT_EQ("1.0.0", RecordVersion("1.1.0"));
  ResetUpdateTip();
  ASSERT_TRUE(key.QueryDword("dwUpdateTip", &v));
  EXPECT_EQ(0u, v);
  struct stat st;
  ASSERT_EQ(0, stat((home.path() + "/config/Yaltor").c_str(), &st));
  // The folder holding the settings is open to its owner alone.
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST(Settings, AutoUpdateIsOnOnlyForOne) {
  TestHome home;
  CRegisterKey key;
  CAutoCheckUpdate update;
  EXPECT_FALSE(update.IsEnabled());
  // 2 shows that a nonzero value is not enough. 1 comes last, so that Disable below has something
  // to turn off.
  for (uint32_t value : {0u, 2u, 1u}) {
    key.WriteDword("IsAutoUpdate", value);
    EXPECT_EQ(value == 1, update.IsEnabled()) << value;
  }
  EXPECT_TRUE(update.Disable());
  EXPECT_FALSE(update.IsEnabled());
}

TEST(Settings, AutostartEntryQuotesTheProgramPath) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/yaltord", "Exec=\"/usr/bin/yaltord\" -AutoRun\n"},
      {"/opt/my apps/yaltord", "Exec=\"/opt/my apps/yaltord\" -AutoRun\n"},
      {"/o/a\"b$c`d/y", "Exec=\"/o/a\\\\\"b\\\\$c\\\\`d/y\" -AutoRun\n"},
      {"/o/back\\slash/y", "Exec=\"/o/back\\\\\\\\slash/y\" -AutoRun\n"},
      {"/o/100%/y", "Exec=\"/o/100%%/y\" -AutoRun\n"},
  };
  // Special characters are escaped twice, once for the quoted argument and once for the entry's
  // string value. A quote gets two backslashes in front, one backslash becomes four, and a percent
  // sign is doubled because a single one would start a field code.
  for (const auto& c : cases) {
    const std::string text = CStartupRunEx::EntryText(c.path);
    EXPECT_NE(std::string::npos, text.find(c.exec)) << text;
    EXPECT_EQ(0u, text.find("[Desktop Entry]\n"));
  }
  // A line break would end the Exec line early, so such a path gives no entry at all.
  EXPECT_EQ("", CStartupRunEx::EntryText("/o/new\nline"));
  // A device started with its own id starts with it again at log-in.
  EXPECT_NE(std::string::npos, CStartupRunEx::EntryText("/usr/bin/yaltord", "B")
                                   .find("Exec=\"/usr/bin/yaltord\" --appid \"B\" -AutoRun\n"));
}

TEST(Settings, AutostartSetIsSetRemove) {
  TestHome home;
  CStartupRunEx run;
  EXPECT_FALSE(run.IsSet()) << "not open";
  ASSERT_TRUE(run.Open());
  EXPECT_FALSE(run.IsSet());
  struct stat st;
  EXPECT_NE(0, stat((home.path() + "/config/autostart").c_str(), &st))
      << "looking made the autostart folder";
  ASSERT_TRUE(run.Set());
  EXPECT_EQ(home.path() + "/config/autostart/Yaltor.desktop", run.EntryPath());
  EXPECT_TRUE(run.IsSet());
  EXPECT_EQ(CStartupRunEx::EntryText(GetModuleFilePath()), ReadFile(run.EntryPath()));
  // An entry written by an installation elsewhere is not ours.
  {
    std::ofstream f(run.EntryPath());
    f << CStartupRunEx::EntryText("/elsewhere/yaltord");
  }
  // The file exists but names another program, so IsSet has to look at the content and not just at
  // the path. Set then replaces it.
  EXPECT_FALSE(run.IsSet());
  ASSERT_TRUE(run.Set());
  EXPECT_TRUE(run.IsSet());
  EXPECT_TRUE(run.Remove());
  EXPECT_FALSE(run.IsSet());
  EXPECT_TRUE(run.Remove()) << "removing what is gone succeeds";
  // Each --appid has an entry of its own that names the id: setting or
  // removing one leaves the others as they were.
  ASSERT_TRUE(run.Set());
  // The id takes effect on the object that is already open: the same run now answers for another
  // file.
  SetAutoRunAppId("B");
  EXPECT_EQ(home.path() + "/config/autostart/Yaltor-B.desktop", run.EntryPath());
  EXPECT_FALSE(run.IsSet());
  ASSERT_TRUE(run.Set());
  EXPECT_EQ(CStartupRunEx::EntryText(GetModuleFilePath(), "B"), ReadFile(run.EntryPath()));
  EXPECT_TRUE(run.IsSet());
  SetAutoRunAppId("");
  EXPECT_TRUE(run.IsSet()) << "the default id's entry is still there";
  EXPECT_TRUE(run.Remove());
  SetAutoRunAppId("B");
  EXPECT_TRUE(run.IsSet()) << "B's entry outlives the default's removal";
  EXPECT_TRUE(run.Remove());
  EXPECT_FALSE(run.IsSet());
  // The id outlives this test's objects, so it is put back for whatever runs next in the process.
  SetAutoRunAppId("");
}

// A helper process holding or waiting for the instance lock.
struct Probe {
  pid_t pid = -1;
  int to_child = -1;    // closing it lets the probe end
  int from_child = -1;  // "locked\n" once it holds the lock

  Probe(const std::string& name, bool restart) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of later probes; the copies made as 0 and 1 stay
    // open. If a second probe inherited the write end of the first one's input, closing it here
    // would not end the first.
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string bin = std::string(YT_APP_BIN_DIR) + "/app_probe";
    std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("lock"),
                               const_cast<char*>(name.c_str())};
    if (restart) argv.push_back(const_cast<char*>("--restart"));
    argv.push_back(nullptr);
    // The argument pointers refer to bin and name, which stay alive until the call returns. The
    // probe gets this process's environment as it is now.
    EXPECT_EQ(0, posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // Without this the parent would itself hold the writing end, and ReadLine would block forever
    // on a probe that ended without a word.
    close(out[1]);
    to_child = in[1];
    from_child = out[0];
  }
  // Blocks until the probe reports the lock or ends.
  std::string ReadLine() {
    // Stays empty when the probe ends without reporting, which is how a refused lock shows up.
    std::string line;
    char c;
    while (read(from_child, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Closes the input before waiting, since the probe runs until then and the wait would never
  // return. To be called once per probe; gives the exit code, or -1 when a signal ended it.
  int Finish() {
    if (to_child >= 0) close(to_child);
    to_child = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    close(from_child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(Settings, OneInstancePerNameAcrossProcesses) {
  TestHome home;
  Probe first("Yaltor-AppMutex-u", false);
  // Waits until the lock is really held, otherwise the second probe could win it.
  ASSERT_EQ("locked", first.ReadLine());
  EXPECT_EQ(first.pid, InstanceOwner("Yaltor-AppMutex-u"));

  Probe second("Yaltor-AppMutex-u", false);
  EXPECT_EQ("", second.ReadLine());
  // 3 is the probe's exit code when the lock belongs to someone else.
  EXPECT_EQ(3, second.Finish());

  Probe other_id("work-AppMutex-u", false);
  EXPECT_EQ("locked", other_id.ReadLine());
  EXPECT_EQ(0, other_id.Finish());

  // A restart waits for the first to end, then holds the lock itself.
  Probe restart("Yaltor-AppMutex-u", true);
  // The first must end before the restart is read: its line comes only once the lock is free, so
  // the other order would hang.
  EXPECT_EQ(0, first.Finish());
  EXPECT_EQ("locked", restart.ReadLine());
  EXPECT_EQ(restart.pid, InstanceOwner("Yaltor-AppMutex-u"));
  EXPECT_FALSE(CreateInstanceMutex("Yaltor-AppMutex-u"));
  EXPECT_EQ(0, restart.Finish());
  EXPECT_EQ(0, InstanceOwner("Yaltor-AppMutex-u"));
  EXPECT_TRUE(CreateInstanceMutex("Yaltor-AppMutex-u"));
  // This process took the lock itself in the check above and gives it back, so that it doesn't
  // stay held after the test.
  ReleaseInstanceMutex();
}

}  // namespace
