// Mounts the tests' FUSE file system (test_fs.cc) over a backing folder for
// the life of the object. Where the machine cannot mount (no libfuse3 at
// build time, no /dev/fuse, no fusermount3, a container without the right),
// Mount says why, for the test to skip with that reason.
#ifndef YT_KERNEL_SYNC_TEST_FS_TEST_MOUNT_H_
#define YT_KERNEL_SYNC_TEST_FS_TEST_MOUNT_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace yt {
namespace test_fs {

class TestMount {
 public:
  TestMount() = default;
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  ~TestMount() { Unmount(); }

  // Shows backing at mount_point (both existing folders) with the file
  // system's options; "" when mounted, else why it cannot be.
  std::string Mount(const std::string& backing, const std::string& mount_point,
                    const std::vector<std::string>& options) {
#ifndef YT_TEST_FS
    return "built without libfuse3";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) return "no fusermount3";
    std::vector<std::string> args = {YT_TEST_FS, backing, mount_point};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ < 0) return "fork failed";
    mount_point_ = mount_point;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      struct statfs sf;
      if (statfs(mount_point.c_str(), &sf) == 0 && sf.f_type == kFuseMagic) return "";
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        mount_point_.clear();
        return "the FUSE mount was refused (a container without the right to mount?)";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Unmount();
    return "the FUSE mount did not come up in 30 s";
#endif
  }

  void Unmount() {
    if (pid_ <= 0) return;
    if (!mount_point_.empty()) {
      std::string cmd = (geteuid() == 0 ? "umount -l '" : "fusermount3 -u -z '") + mount_point_ +
                        "' 2>/dev/null";
      if (system(cmd.c_str()) != 0) kill(pid_, SIGTERM);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    mount_point_.clear();
  }

 private:
  static constexpr long kFuseMagic = 0x65735546;
  pid_t pid_ = -1;
  std::string mount_point_;
};

}  // namespace test_fs
}  // namespace yt

#endif  // YT_KERNEL_SYNC_TEST_FS_TEST_MOUNT_H_
