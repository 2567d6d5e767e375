// Kernels as separate processes, each in the test-only host, driven through
// its stdin the way the end-to-end tests drive them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kernel/facade/kernel/kernel_test_support.h"

namespace yt {
namespace kernel_test {
namespace {

// Forks a child per host, joins its stdin and stdout to pipes, and trades one command line for one
// answer line. The host prints its "ready " line unasked, so the test reads that before the first
// Ask; otherwise each answer would be taken one command late. Quit ends a host in order and yields
// its exit code, while the destructor kills one that was not quit.
class HostProcess {
 public:
  HostProcess(const std::string& home, const std::string& passphrase) {
    int in[2], out[2];
    // Without O_CLOEXEC a host forked later would inherit this pipe's write end, and closing it in
    // Quit would not end the first host's stdin. The copies dup2 makes do not carry the flag.
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    std::string discover = std::to_string(FreePort(false));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(YT_KERNEL_HOST, YT_KERNEL_HOST, "--home", home.c_str(), "--passphrase",
            passphrase.c_str(), "--discover-port", discover.c_str(), nullptr);
      _exit(127);
    }
    // If the parent kept out[1], read would never report end of file after the host died.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~HostProcess() {
    if (to_ >= 0) close(to_);
    // Quit leaves -1 here, and kill(-1) would signal every process it may reach.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  // One line of output; empty after 60 s without one.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      // One read may bring several lines: "ok 1\nok\n" returns "ok 1" and keeps "ok\n" for the
      // next call.
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return "";
      char chunk[512];
      ssize_t n = read(from_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(static_cast<ssize_t>(line.size()), write(to_, line.data(), line.size()));
    return ReadLine();
  }
  // Closes stdin and waits: the host shuts its kernel down and exits.
  int Quit() {
    close(to_);
    to_ = -1;
    int status = 0;
    EXPECT_EQ(pid_, waitpid(pid_, &status, 0));
    pid_ = -1;
    // A host ended by a signal gives -1, never a passing 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

TEST_F(KernelTest, TwoHostedKernelsRunSideBySide) {
  HostProcess a(home_ + "/a", "account-a");
  HostProcess b(home_ + "/b", "account-b");
  std::string ready_a = a.ReadLine();
  std::string ready_b = b.ReadLine();
  ASSERT_EQ(0u, ready_a.find("ready ")) << ready_a;
  ASSERT_EQ(0u, ready_b.find("ready ")) << ready_b;
  EXPECT_NE(ready_a, ready_b);
  std::string created = a.Ask("create-sync docs");
  ASSERT_EQ(0u, created.find("ok 1 ")) << created;
  MakeDir("docs");
  EXPECT_EQ(0u, a.Ask("create-tree 1 " + home_ + "/docs").find("ok 1 "));
  EXPECT_EQ("ok", a.Ask("add-favorite 1 /"));
  EXPECT_EQ(0u, a.Ask("create-tree 1 relative").find("err 59 "));
  EXPECT_EQ(0u, b.Ask("bogus").find("err "));
  EXPECT_EQ(0, a.Quit());
  EXPECT_EQ(0, b.Quit());
  // A restarted host finds its kernel's store again.
  HostProcess again(home_ + "/a", "account-a");
  std::string ready = again.ReadLine();
  // "ready " is 6 characters and the uuid 36, so 42 compares the identity and leaves out the
  // ports.
  EXPECT_EQ(ready_a.substr(0, 42), ready.substr(0, 42));
  EXPECT_EQ(0, again.Quit());
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
