// Devices are known by their keys. Kernels in separate processes, each at an
// address of its own (127.0.0.11, 127.0.0.12), and a stranger at yet another
// address or on the same computer (this test process) that holds the
// account key and knows every uuid: without the key of the device it names,
// it is not that device, whether the device is away or not, and whatever
// address it speaks from.
#include <sys/stat.h>
#include <zmq.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/facade/kernel/end_to_end_fixture.h"
#include "kernel/message/message.h"
#include "kernel/message/peer_requests.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {
namespace kernel_test {
namespace {

const char kStrangerAt[] = "127.0.0.66";

// One plain request to a route port on 127.0.0.1 sent from `from`, with `as`
// in its head and no proof: the reply's code (MC_ERROR for a refusal).
int32_t AskRoute(int32_t port, const std::string& from, MsgCode code, const std::string& as,
                 const std::string& body) {
  int32_t answer = -1;
  void* ctx = zmq_ctx_new();
  void* s = zmq_socket(ctx, ZMQ_REQ);
  int linger = 0;
  zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof(linger));
  std::string endpoint = "tcp://" + from + ":0;127.0.0.1:" + std::to_string(port);
  if (zmq_connect(s, endpoint.c_str()) == 0) {
    MsgHead head;
    head.set_version(kMsgVersion);
    head.set_code(code);
    head.set_level(EL_NONE);
    head.set_uuid(as);
    std::string h = head.SerializeAsString();
    zmq_send(s, h.data(), h.size(), ZMQ_SNDMORE);
    zmq_send(s, body.data(), body.size(), 0);
    zmq_pollitem_t item = {s, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 60000) > 0) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, s, 0) >= 0) {
        MsgHead reply;
        if (reply.ParseFromArray(zmq_msg_data(&m), static_cast<int>(zmq_msg_size(&m)))) {
          answer = reply.code();
        }
      }
      zmq_msg_close(&m);
    }
  }
  zmq_close(s);
  zmq_ctx_term(ctx);
  return answer;
}

bool FileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

// A route port at `at` that answers every request with a description under
// the account key naming the device `as`, at its own ports.
class Impostor {
 public:
  Impostor(const std::string& at, const std::string& as, int32_t port) : as_(as), port_(port) {
    InitZmqContext();
    Config::SetAccountName(kAccount);
    Config::SetDeviceUuid(as);
    socket_.reset(new ZmqSocket(GetZmqContext(), ZMQ_REP, 0));
    bound_ = socket_->Bind("tcp://" + at + ":" + std::to_string(port)) == ERR_SUCCESS;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~Impostor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    socket_.reset();
    CleanUpZmqContext();
  }
  bool bound() const { return bound_; }
  int asked() const { return asked_; }

 private:
  void Serve() {
    while (!stop_) {
      zmq_pollitem_t item = {socket_->GetHandle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 100) <= 0) continue;
      for (;;) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        int rc = zmq_msg_recv(&m, socket_->GetHandle(), 0);
        bool more = rc >= 0 && zmq_msg_more(&m);
        zmq_msg_close(&m);
        if (!more) break;
      }
      DeviceInfoResponse reply;
      MsgDevice* d = reply.body().mutable_device();
      d->set_uuid(as_);
      d->set_name("impostor");
      d->set_route_port(port_);
      d->set_data_port(port_);
      d->set_type(DT_LINUX);
      reply.SendEncryptedTo(socket_.get());
      ++asked_;
    }
  }

  std::string as_;
  int32_t port_;
  std::unique_ptr<ZmqSocket> socket_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

MsgFindRequest FindOf(const std::string& sync_uuid, const std::string& asker_tree,
                      const std::string& asked_tree, const std::string& asker) {
  MsgFindRequest find;
  find.set_sync_uuid(sync_uuid);
  find.set_local_tree_uuid(asker_tree);
  find.set_remote_tree_uuid(asked_tree);
  find.set_since(0);
  find.set_limit(100);
  find.set_device_uuid(asker);
  return find;
}

// B, a device of A's account, is away. A stranger with the account key
// answers A's device-information pull as B from an address of its own: A
// does not take it for B (B's key is pinned), and the stranger cannot then
// ask in B's name, not even from B's own address. When B comes back it syncs
// with A at its own address.
TEST_F(EndToEnd, AStrangerIsNotTakenForAnAwayDeviceWhichSyncsAgainWhenBack) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});
  const std::string b_tree = b.TreeUuid();
  ASSERT_EQ(0, b.host->Quit());

  const int32_t port = HostProcess::FreeHostPort(true);
  {
    Impostor impostor(kStrangerAt, b.uuid, port);
    ASSERT_TRUE(impostor.bound());
    ASSERT_EQ("ok", a.Ask("add-device " + std::string(kStrangerAt) + " " + std::to_string(port)));
    ASSERT_TRUE(WaitUntil([&] {
      return a.Ask("addresses").find(kStrangerAt) != std::string::npos ||
             FileHas(a.log, "without the proof of its key");
    }));
    EXPECT_LE(1, impostor.asked());
  }
  EXPECT_EQ(std::string::npos, a.Ask("addresses").find(kStrangerAt)) << a.Ask("addresses");
  EXPECT_EQ(std::string::npos, a.Ask("devices").find("impostor")) << a.Ask("devices");

  const MsgFindRequest find = FindOf(sync_uuid_, b_tree, a.TreeUuid(), b.uuid);
  for (const std::string& from : {std::string(kStrangerAt), b.address}) {
    EXPECT_EQ(MC_ERROR, AskRoute(a.route, from, MC_FIND_REQUEST, b.uuid, find.SerializeAsString()))
        << "from " << from;
  }

  Start(&b);
  Meet(a, b);
  Write(b.root + "/back.txt", "b is back");
  Write(a.root + "/while-away.txt", "a went on");
  ExpectEverywhere({{"/hello.txt", "the owner's words"},
                    {"/back.txt", "b is back"},
                    {"/while-away.txt", "a went on"}},
                   {&a, &b});
}

// Another process on the same computer, speaking from 127.0.0.1 or from the
// device's own address and naming the device itself, gets none of its rows.
TEST_F(EndToEnd, AnotherProcessOnTheComputerIsNotTheDevice) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b);
  Write(a.root + "/private.txt", "for the account only");
  ExpectEverywhere({{"/private.txt", "for the account only"}}, {&a, &b});
  const std::string a_tree = a.TreeUuid();
  const MsgFindRequest find = FindOf(sync_uuid_, a_tree, a_tree, a.uuid);
  for (const std::string& from : {std::string("127.0.0.1"), a.address}) {
    EXPECT_EQ(MC_ERROR, AskRoute(a.route, from, MC_FIND_REQUEST, a.uuid, find.SerializeAsString()))
        << "from " << from;
  }
  // The devices themselves go on.
  Write(b.root + "/later.txt", "written on b");
  ExpectEverywhere({{"/private.txt", "for the account only"}, {"/later.txt", "written on b"}},
                   {&a, &b});
}

// A device of the family that sends no proof (here a kernel whose key file
// cannot be used) still syncs with two devices that do: it is told apart by
// the address it is known at.
TEST_F(EndToEnd, TwoDevicesWithKeysAndOneWithoutStillSync) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  Device& c = Add("c", kAccount, 0, 0);
  c.address = "127.0.0.13";
  ASSERT_EQ(0, mkdir(c.home.c_str(), 0700));
  Write(c.home + "/device.key", "not a key");
  Start(&c);
  ShareFolder(a, b);
  Join(a, c);
  Meet(b, c);
  Write(a.root + "/from-a.txt", "written on a");
  Write(c.root + "/from-c.txt", "written on c");
  const Snapshot want = {{"/from-a.txt", "written on a"}, {"/from-c.txt", "written on c"}};
  ExpectEverywhere(want, {&a, &b, &c});
  EXPECT_TRUE(FileHas(c.log, "requests go without proof"));
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
