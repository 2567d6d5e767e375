// One kernel in the test-only host, as a separate process driven through its
// stdin: the kernel tests, the end-to-end tests and the sync benchmark start
// two or three. The program is YT_KERNEL_HOST unless one is given.
#ifndef YT_KERNEL_HOST_HOST_PROCESS_H_
#define YT_KERNEL_HOST_HOST_PROCESS_H_

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace yt {
namespace kernel_test {

class HostProcess {
 public:
  // args: further "--name value" pairs. log: where the host's stderr goes
  // (empty: nowhere).
  HostProcess(const std::string& home, const std::string& passphrase,
              const std::vector<std::string>& args = {}, const std::string& log = "",
              int32_t discover_port = -1) {
    Start(home, passphrase, args, log, discover_port);
  }
  // As above, in the network namespace whose file is netns (a name made by
  // "ip netns add" lives at /run/netns/NAME): the child enters it before it
  // starts the host.
  HostProcess(const std::string& home, const std::string& passphrase,
              const std::vector<std::string>& args, const std::string& log,
              int32_t discover_port, const std::string& netns)
      : netns_(netns) {
    Start(home, passphrase, args, log, discover_port);
  }
  // As above, with the rights of the user (and group) of that id when it is
  // not 0: a test run as root shows what an ordinary user's kernel meets
  // (folders it may not write, modes it may not change).
  HostProcess(const std::string& home, const std::string& passphrase,
              const std::vector<std::string>& args, const std::string& log,
              int32_t discover_port, const std::string& netns, uid_t user)
      : netns_(netns), user_(user) {
    Start(home, passphrase, args, log, discover_port);
  }
  ~HostProcess() { Kill(); }

  void Start(const std::string& home, const std::string& passphrase,
             const std::vector<std::string>& args, const std::string& log,
             int32_t discover_port) {
    // A command to a host that has died fails (an empty answer) instead of
    // ending the test program with SIGPIPE before the host's log is read.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    std::string discover =
        std::to_string(discover_port > 0 ? discover_port : FreeHostPort(false));
    std::vector<std::string> words = {ProgramFor(user_), "--home", home, "--passphrase",
                                      passphrase, "--discover-port", discover};
    words.insert(words.end(), args.begin(), args.end());
    // Devices of one account join each other without a user to say yes,
    // unless the test asks for that setting itself.
    if (std::find(args.begin(), args.end(), "--confirm-new-devices") == args.end()) {
      words.insert(words.end(), {"--confirm-new-devices", "off"});
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    buffer_.clear();
    closed_ = false;
    late_ = 0;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = log.empty() ? open("/dev/null", O_WRONLY)
                            : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
      if (!netns_.empty()) {
        int ns = open(netns_.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      }
      if (user_ != 0 && (setgroups(0, nullptr) != 0 || setgid(user_) != 0 || setuid(user_) != 0)) {
        _exit(125);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  // Ends the process at once, as a crash or a power cut would.
  void Kill() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (from_ >= 0) close(from_);
    from_ = -1;
  }

  // One line of output; empty after 60 s without one.
  // Only the bytes read since the last look are searched for the end of
  // the line: a long answer (every row of a large tree) costs its length,
  // not its length times the number of reads.
  std::string ReadLine() {
    std::string line;
    size_t searched = 0;
    for (;;) {
      size_t nl = buffer_.find('\n', searched);
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      searched = buffer_.size();
      struct pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return "";
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof(chunk));
      if (n <= 0) {
        closed_ = true;
        return "";
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The answer to command; empty when the host is gone or gave none within
  // ReadLine's deadline. An answer that comes after its deadline is passed
  // over when it comes, so that each later command still gets its own.
  std::string Ask(const std::string& command) {
    std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      closed_ = true;
      return "";
    }
    for (;;) {
      std::string answer = ReadLine();
      if (answer.empty()) {
        if (!closed_) ++late_;
        return "";
      }
      if (late_ == 0) return answer;
      --late_;
    }
  }
  // Whether the process ended by itself (it crashed, or gave up at its
  // start) rather than by Kill or Quit; how then tells its exit code or the
  // signal that ended it. Asked after an empty answer: only when the host
  // closed its end of the pipes does it wait, a few seconds at most, for the
  // process to be gone.
  bool Ended(std::string* how) {
    if (pid_ <= 0 || !closed_) return false;
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 500 && (got = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (got != pid_) return false;
    pid_ = -1;
    if (WIFEXITED(status)) {
      *how = "exited with " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      *how = "was ended by signal " + std::to_string(WTERMSIG(status));
    } else {
      *how = "ended";
    }
    return true;
  }
  // Closes stdin and waits: the host shuts its kernel down and exits.
  int Quit() {
    close(to_);
    to_ = -1;
    int status = 0;
    // A host already gone and reaped is no child to wait for (-1 would wait
    // for any other).
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    close(from_);
    from_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

  // The host program started; a benchmark sets its own.
  static std::string& program() {
#ifdef YT_KERNEL_HOST
    static std::string path = YT_KERNEL_HOST;
#else
    static std::string path;
#endif
    return path;
  }

  // Whether the user (and group) of that id may start program: asked in a
  // child that takes that user's rights for the question.
  static bool MayRun(uid_t user, const std::string& program) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0 &&
                access(program.c_str(), X_OK) == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  // The host program as the user of that id (0: the test's own) may start
  // it: program() itself, or, where that user cannot reach it (a build in a
  // folder only root may enter, such as one under /root), a copy in a folder
  // of its own under /tmp that every user may read. The copy is all the
  // host needs: the kernel's libraries are linked into it and what else it
  // loads comes from the system. It is made once per test process and
  // removed at its exit. Empty when the user may run neither.
  static std::string ProgramFor(uid_t user) {
    if (user == 0 || MayRun(user, program())) return program();
    static const ProgramCopy copy(program());
    return !copy.path.empty() && MayRun(user, copy.path) ? copy.path : "";
  }

  // What "ready UUID DISCOVER ROUTE DATA" tells: the ports the kernel
  // really holds. A port asked for that was taken in the meantime (another
  // test's kernel may have drawn the same one) is replaced by the kernel
  // with one of its own, and a peer told the asked-for port would reach
  // whoever holds it.
  struct Ready {
    std::string uuid;
    int32_t discover = 0, route = 0, data = 0;
  };
  static bool ParseReady(const std::string& line, Ready* out) {
    std::istringstream in(line);
    std::string word;
    return static_cast<bool>(in >> word >> out->uuid >> out->discover >> out->route >>
                             out->data) &&
           word == "ready";
  }

  // A port on 127.0.0.1 that nothing holds at the time of asking. It lies
  // below the range the system hands out to outgoing connections (32768 on),
  // where any connection of a busy machine could take it before the kernel
  // binds it.
  static int32_t FreeHostPort(bool tcp) {
    static unsigned seed = static_cast<unsigned>(getpid()) * 7919u;
    for (int i = 0; i < 200; ++i) {
      int32_t port = 20000 + static_cast<int32_t>(rand_r(&seed) % 12768);
      int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      close(fd);
      if (bound == 0) return port;
    }
    return -1;
  }

 private:
  // A copy of a program, readable and runnable by every user, in a folder
  // of its own under /tmp; path is empty when it could not be made.
  struct ProgramCopy {
    std::string dir, file, path;
    explicit ProgramCopy(const std::string& from) {
      char tmpl[] = "/tmp/yt_host_XXXXXX";
      if (mkdtemp(tmpl) == nullptr) return;
      dir = tmpl;
      file = dir + "/" + from.substr(from.find_last_of('/') + 1);
      std::ifstream in(from, std::ios::binary);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      out.close();
      if (in && out && chmod(file.c_str(), 0755) == 0 && chmod(dir.c_str(), 0755) == 0) {
        path = file;
      }
    }
    ~ProgramCopy() {
      if (dir.empty()) return;
      unlink(file.c_str());
      rmdir(dir.c_str());
    }
  };

  std::string netns_;
  uid_t user_ = 0;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  bool closed_ = false;  // the host closed its end of a pipe
  int late_ = 0;         // answers still to come to commands given up on
};

// Polls until done() or the deadline has passed; the machine may be busy,
// so deadlines are generous and the check is the condition, not the time.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::seconds deadline = std::chrono::seconds(90)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kernel_test
}  // namespace yt

#endif  // YT_KERNEL_HOST_HOST_PROCESS_H_
