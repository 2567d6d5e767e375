// Two kernels find each other on a LAN with no address given. Each host runs
// alone in its own network namespace, and the two namespaces are joined by a
// virtual link with private addresses; the kernels use the family's
// multicast search as they would on a real network. Nothing can leave the
// two namespaces: they hold only their loopback and the two ends of the
// link. Making namespaces needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and
// the "ip" tool; where either is missing the test is skipped and says why.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

constexpr char kPrefix[] = "yt-lan-";

// Runs a shell command; its output is kept for a message.
int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[256];
  std::string text;
  while (fgets(buf, sizeof(buf), p) != nullptr) text += buf;
  int status = pclose(p);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LanDiscovery : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    if (Shell("command -v ip") != 0) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    DropStale();
    std::string tag = kPrefix + std::to_string(getpid());
    std::string out;
    for (const char* side : {"a", "b"}) {
      std::string name = tag + "-" + side;
      if (Shell("ip netns add " + name, &out) != 0)
        GTEST_SKIP() << "cannot make a network namespace here: " << out;
      made_.push_back(name);
    }
    // Both ends of the link are made inside the namespaces, so no interface
    // ever appears in the machine's own.
    const std::string& a = made_[0];
    const std::string& b = made_[1];
    if (Shell("ip -n " + a + " link add lan0 type veth peer name lan0 netns " + b, &out) != 0)
      GTEST_SKIP() << "cannot make a virtual link between namespaces: " << out;
    for (const std::string& cmd :
         {"ip -n " + a + " addr add 10.213.7.1/24 dev lan0",
          "ip -n " + b + " addr add 10.213.7.2/24 dev lan0", "ip -n " + a + " link set lo up",
          "ip -n " + b + " link set lo up", "ip -n " + a + " link set lan0 up",
          "ip -n " + b + " link set lan0 up"}) {
      ASSERT_EQ(0, Shell(cmd, &out)) << cmd << ": " << out;
    }
    // A kernel joins the search group through the addresses of the links
    // that are running when it starts.
    for (const std::string& name : made_) {
      ASSERT_TRUE(WaitUntil([&] {
        return Shell("ip -n " + name + " link show lan0", &out) == 0 &&
               out.find("LOWER_UP") != std::string::npos;
      })) << name << ": " << out;
    }
  }

  void TearDown() override {
    // The hosts end first: a namespace lives on while a process is in it.
    EndToEnd::TearDown();
    for (const std::string& name : made_) {
      std::string out;
      EXPECT_EQ(0, Shell("ip netns del " + name, &out)) << name << ": " << out;
    }
  }

  // Namespaces left by a run of this test that was killed before its
  // tear-down.
  static void DropStale() {
    DIR* d = opendir("/run/netns");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) continue;
      pid_t owner = static_cast<pid_t>(atoi(name.c_str() + sizeof(kPrefix) - 1));
      if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(d);
    for (const std::string& name : stale) Shell("ip netns del " + name);
  }

  // A device whose host runs in the namespace; both use one discover port,
  // as every device of the family does, and search the family's group.
  Device& LaunchIn(const std::string& name, const std::string& netns) {
    Device& d = Add(name, kAccount, 0, kDiscoverPort);
    d.group = "224.0.0.88";
    d.netns = "/run/netns/" + netns;
    Start(&d);
    return d;
  }

  static constexpr int32_t kDiscoverPort = 28361;
  std::vector<std::string> made_;
};

// A makes a sync; B, told nothing, finds A by its LAN search, learns the
// sync, joins it, and files then travel both ways over the link.
TEST_F(LanDiscovery, KernelsFindEachOtherAndSyncWithNoAddressGiven) {
  Device& a = LaunchIn("a", made_[0]);
  Device& b = LaunchIn("b", made_[1]);
  ShareFolder(a, b);
  Write(a.root + "/from-a.txt", "sent over the link");
  ExpectEverywhere({{"/from-a.txt", "sent over the link"}}, {&a, &b});
  Write(b.root + "/from-b.txt", "and back");
  ExpectEverywhere({{"/from-a.txt", "sent over the link"}, {"/from-b.txt", "and back"}},
                   {&a, &b});
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
