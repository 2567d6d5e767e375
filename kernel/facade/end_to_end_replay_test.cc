// Requests replayed to a kernel that restarted. A stranger binds the route
// port of A (at 127.0.0.11) while A is down and collects the finds B sends
// it there, signed by B's key for A. It delivers them to A once A is back:
// signed for the run of A before it went, none is taken, though never taken
// before and made moments ago. Then A is killed (or stopped) and started
// again, and the stranger plays them once more: A takes none of them,
// whatever the restart, and A and B go on syncing.
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <fstream>
#include <sstream>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/facade/end_to_end_wire.h"
#include "kernel/message/message.h"
#include "kernel/proto/kernel.pb.h"

namespace yt {
namespace kernel_test {
namespace {

const char kStrangerAt[] = "127.0.0.66";

TEST_F(EndToEnd, RequestsTakenBeforeARestartOrACrashAreNotTakenAgain) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b);
  Write(a.root + "/private.txt", "only for b");
  ExpectEverywhere({{"/private.txt", "only for b"}}, {&a, &b});

  // A is gone without a word; B's finds go to its address all the same.
  a.host->Kill();
  std::vector<Frames> finds;
  {
    // It keeps every find naming B with a proof.
    RequestCollector stranger(a.Address(), a.route, [&](const MsgHead& head) {
      return head.code() == MC_FIND_REQUEST && head.uuid() == b.uuid && head.has_proof();
    });
    ASSERT_TRUE(stranger.bound());
    int polls = 0;
    ASSERT_TRUE(WaitUntil([&] {
      if (polls++ % 10 == 0) b.Ask("sync-once " + std::to_string(b.sync));
      finds = stranger.kept();
      return finds.size() >= 3;
    })) << finds.size() << " finds collected";
  }
  // B stops too, so that nothing it sends to the restarted A goes before the
  // played-back finds.
  ASSERT_EQ(0, b.host->Quit());

  // Collected while A was away: worthless once A is back.
  Start(&a);
  for (size_t i = 0; i < finds.size(); i++) {
    EXPECT_EQ(MC_ERROR, RequestFrom(a.route, kStrangerAt, finds[i])) << "find " << i;
  }
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "after a crash" : "after a stop");
    if (kill) {
      a.host->Kill();
    } else {
      ASSERT_EQ(0, a.host->Quit());
    }
    Start(&a);
    for (size_t i = 0; i < finds.size(); i++) {
      EXPECT_EQ(MC_ERROR, RequestFrom(a.route, kStrangerAt, finds[i])) << "find " << i;
    }
  }

  // B itself is still believed.
  Start(&b);
  Meet(a, b);
  Write(b.root + "/later.txt", "written on b");
  ExpectEverywhere({{"/private.txt", "only for b"}, {"/later.txt", "written on b"}}, {&a, &b});
}

// A key file that is there but cannot be read (a link planted before the
// first start, a file damaged later) stops the kernel at its start, with the
// reason, instead of letting it run without its key or with a new one.
TEST_F(EndToEnd, AKernelWhoseKeyCannotBeReadDoesNotStart) {
  Device& planted = Add("planted", kAccount, 0, 0);
  ASSERT_EQ(0, mkdir(planted.home.c_str(), 0700));
  Write(dir_ + "/elsewhere.key", std::string(32, 'k'));
  ASSERT_EQ(0, symlink((dir_ + "/elsewhere.key").c_str(), (planted.home + "/device.key").c_str()));
  Device& damaged = Launch("damaged");
  ASSERT_EQ(0, damaged.host->Quit());
  Write(damaged.home + "/device.key", "0123456789");
  for (Device* d : {&planted, &damaged}) {
    SCOPED_TRACE(d->name);
    HostProcess host(d->home, d->passphrase, {}, d->log);
    EXPECT_EQ(0u, host.ReadLine().find("err 50 ")) << "started";
    EXPECT_EQ(1, host.Quit());
  }
  std::ifstream in(planted.log);
  std::ostringstream log;
  log << in.rdbuf();
  EXPECT_NE(std::string::npos, log.str().find("cannot be read: the kernel does not start"))
      << log.str();
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
