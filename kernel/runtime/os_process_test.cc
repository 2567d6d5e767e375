#include "kernel/runtime/os_process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace yt {
namespace {

// Writes to a pipe whose reader is gone, in a child process so the default
// disposition cannot take the test program down. Returns the child's status.
int WriteToBrokenPipeInChild(bool ignore_first) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (ignore_first && OsIgnoreSigpipe() != 0) _exit(3);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) _exit(4);
    close(fds[0]);
    ssize_t n = write(fds[1], "x", 1);
    _exit(n == -1 && errno == EPIPE ? 0 : 5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(OsProcessTest, BrokenPipeFailsWithEpipeInsteadOfKilling) {
  int status = WriteToBrokenPipeInChild(true);
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));

  // Without the call the same write kills the process: the fixture is sound.
  status = WriteToBrokenPipeInChild(false);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGPIPE, WTERMSIG(status));
}

// Several threads give the heap's free pages back at the same moment, the
// first time in the process (as the refresh, sync and event threads may
// after a start): the process goes on. Each round runs in a fresh child.
TEST(OsProcessTest, FreeMemoryIsReleasedFromManyThreadsAtOnce) {
  int failed = 0;
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&go] {
          while (!go) {
          }
          OsReleaseFreeMemory();
        });
      }
      go = true;
      for (std::thread& t : threads) t.join();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  EXPECT_EQ(0, failed) << "rounds whose process did not survive, of 20";
}

}  // namespace
}  // namespace yt
