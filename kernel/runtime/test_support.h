// Helpers shared by the tests of several folders.
#ifndef YT_KERNEL_RUNTIME_TEST_SUPPORT_H_
#define YT_KERNEL_RUNTIME_TEST_SUPPORT_H_

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace yt {
namespace test {

// Runs body with the rights of an ordinary user, so that a folder with no
// permissions really cannot be read: as root, in a child process that gave
// root up (user and group 65534). Returns the body's result, 0 for success.
inline int AsOrdinaryUser(const std::function<int()>& body) {
  if (geteuid() != 0) return body();
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 101;
  return WEXITSTATUS(status);
}

}  // namespace test
}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_TEST_SUPPORT_H_
