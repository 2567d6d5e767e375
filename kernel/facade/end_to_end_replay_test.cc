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

// A route port at `at`:`port` that keeps every find naming `as` with a proof
// (head and body frames as sent) and answers each request with an error.
class Collector {
 public:
  Collector(const std::string& at, int32_t port, const std::string& as) : as_(as) {
    ctx_ = zmq_ctx_new();
    socket_ = zmq_socket(ctx_, ZMQ_ROUTER);
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
    const std::string endpoint = "tcp://" + at + ":" + std::to_string(port);
    bound_ = zmq_bind(socket_, endpoint.c_str()) == 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~Collector() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    zmq_close(socket_);
    zmq_ctx_term(ctx_);
  }
  bool bound() const { return bound_; }
  std::vector<Frames> finds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finds_;
  }

 private:
  void Serve() {
    while (!stop_) {
      zmq_pollitem_t item = {socket_, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 100) <= 0) continue;
      Frames frames = ReceiveAll(socket_);
      // [peer, "", head, body...]
      if (frames.size() < 3) continue;
      MsgHead head;
      if (head.ParseFromString(frames[2]) && head.code() == MC_FIND_REQUEST &&
          head.uuid() == as_ && head.has_proof()) {
        std::lock_guard<std::mutex> lock(mutex_);
        finds_.emplace_back(frames.begin() + 2, frames.end());
      }
      MsgHead reply;
      reply.set_version(kMsgVersion);
      reply.set_code(MC_ERROR);
      reply.set_level(EL_NONE);
      reply.set_uuid("");
      MsgError error;
      error.set_errcode(YE_GENERAL);
      SendAll(socket_, {frames[0], std::string(), reply.SerializeAsString(),
                        error.SerializeAsString()});
    }
  }

  std::string as_;
  void* ctx_ = nullptr;
  void* socket_ = nullptr;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Frames> finds_;
  std::thread thread_;
};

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
    Collector stranger(a.Address(), a.route, b.uuid);
    ASSERT_TRUE(stranger.bound());
    int polls = 0;
    ASSERT_TRUE(WaitUntil([&] {
      if (polls++ % 10 == 0) b.Ask("sync-once " + std::to_string(b.sync));
      finds = stranger.finds();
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
