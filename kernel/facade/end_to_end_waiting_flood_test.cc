// Strangers that hold the account key (anyone who learnt the passphrase's
// hash the devices broadcast), in a process of their own, against a kernel
// that asks its user about new devices: whether they present fresh device
// uuids without pause from eight addresses of their own, or claim from
// twenty that one of the account's devices shows no key, a real new device
// of the account that asks meanwhile is listed for the user, stays listed,
// and the user's yes takes it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/message/peer_requests.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {
namespace kernel_test {
namespace {

// Runs in the child: from 127.0.0.41 to 127.0.0.48, one connection each,
// a description of a new device under the account key in turn, each with a
// uuid never presented before, until killed.
[[noreturn]] void ChurnUuids(int32_t port) {
  InitZmqContext();
  Config::SetAccountName(kAccount);
  const int kAddresses = 8;
  std::vector<std::unique_ptr<ZmqSocket>> peers(kAddresses);
  auto connect = [&](int i) {
    peers[i].reset(new ZmqSocket(GetZmqContext(), ZmqSocket::REQ, 0));
    peers[i]->Connect("tcp://127.0.0." + std::to_string(41 + i) + ":0;127.0.0.1:" +
                      std::to_string(port));
  };
  for (int i = 0; i < kAddresses; ++i) connect(i);
  for (uint32_t n = 1;; ++n) {
    for (int i = 0; i < kAddresses; ++i) {
      std::string uuid;
      StringFormat(&uuid, "5717a46e-0000-4000-8000-%04x%08x", 0xc000 + i, n);
      Config::SetDeviceUuid(uuid);
      PushDeviceInfoRequest request;
      MsgDevice* d = request.body().mutable_device();
      d->set_uuid(uuid);
      d->set_name("stranger");
      d->set_route_port(9527);
      d->set_data_port(9525);
      d->set_type(DT_LINUX);
      if (request.SendEncryptedTo(peers[i].get()) != ERR_SUCCESS) {
        connect(i);
        continue;
      }
      PushDeviceInfoResponse response;
      std::string from;
      // A REQ socket left without its answer takes no more requests.
      if (response.RecvFromEncryptedTimeout(peers[i].get(), 2000, &from) == ERR_TIMEOUT) {
        connect(i);
      }
    }
  }
}

// Runs in the child: from 127.0.0.81 to 127.0.0.100, one connection each, a
// description of the device `as` under the account key without its key (no
// proof at all), in turn, until killed.
[[noreturn]] void ClaimNoKey(int32_t port, const std::string& as) {
  InitZmqContext();
  Config::SetAccountName(kAccount);
  Config::SetDeviceUuid(as);
  const int kAddresses = 20;
  std::vector<std::unique_ptr<ZmqSocket>> peers(kAddresses);
  auto connect = [&](int i) {
    peers[i].reset(new ZmqSocket(GetZmqContext(), ZmqSocket::REQ, 0));
    peers[i]->Connect("tcp://127.0.0." + std::to_string(81 + i) + ":0;127.0.0.1:" +
                      std::to_string(port));
  };
  for (int i = 0; i < kAddresses; ++i) connect(i);
  for (;;) {
    for (int i = 0; i < kAddresses; ++i) {
      PushDeviceInfoRequest request;
      MsgDevice* d = request.body().mutable_device();
      d->set_uuid(as);
      d->set_name("claimed");
      d->set_route_port(9527);
      d->set_data_port(9525);
      d->set_type(DT_LINUX);
      if (request.SendEncryptedTo(peers[i].get()) != ERR_SUCCESS) {
        connect(i);
        continue;
      }
      PushDeviceInfoResponse response;
      std::string from;
      if (response.RecvFromEncryptedTimeout(peers[i].get(), 2000, &from) == ERR_TIMEOUT) {
        connect(i);
      }
    }
    usleep(20 * 1000);
  }
}

class Churner {
 public:
  // Forked before this test process has a thread of its own.
  explicit Churner(int32_t port) {
    pid_ = fork();
    if (pid_ == 0) ChurnUuids(port);
  }
  Churner(int32_t port, const std::string& as) {
    pid_ = fork();
    if (pid_ == 0) ClaimNoKey(port, as);
  }
  ~Churner() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

bool Lists(Device& on, const std::string& text) {
  return on.Ask("waiting").find(text) != std::string::npos;
}

TEST_F(EndToEnd, ANewDeviceIsListedAndAcceptedWhileStrangersChurnTheWaitingList) {
  Device& a = Add("a", kAccount, 0, 0);
  a.address = "127.0.0.31";
  a.confirm = "on";
  Start(&a);
  Churner strangers(a.route);
  // The strangers hold every place of the list before the device asks.
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "5717a46e-0000-4000-8000-c007"); }))
      << a.Ask("waiting");
  Device& b = Add("b", kAccount, 0, 0);
  b.address = "127.0.0.32";
  b.confirm = "on";
  Start(&b);
  ASSERT_EQ("ok", a.Ask("name device-a"));
  ASSERT_EQ("ok", b.Ask("name device-b"));
  Meet(a, b);
  // Listed, and it stays listed while the strangers go on. (The bound only
  // tells listed from not: a list that drops its oldest entry kept such a
  // device out of nearly every look.)
  const std::string entry = b.uuid + ":device-b:" + b.address;
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, entry); })) << a.Ask("waiting");
  for (int i = 0; i < 10; ++i) {
    usleep(200 * 1000);
    EXPECT_TRUE(Lists(a, entry)) << a.Ask("waiting");
  }
  // The user's yes takes it, and it is a device of the account there.
  ASSERT_EQ("ok", a.Ask("accept-device " + b.uuid + " " + b.address));
  EXPECT_FALSE(Lists(a, b.uuid));
  EXPECT_NE(std::string::npos, a.Ask("devices").find(b.uuid)) << a.Ask("devices");
}

// How many entries of the list name uuid.
int Entries(Device& on, const std::string& uuid) {
  int n = 0;
  for (const std::vector<std::string>& f : Rows(on.Ask("waiting"))) n += f[0] == uuid ? 1 : 0;
  return n;
}

// B is one of the account's devices with its key pinned on A. Strangers
// claim from twenty addresses, over and over, that B shows no key: A holds
// one question about B (no key shown), never more, and a real new device
// that asks meanwhile is listed at every look and taken at the user's yes.
// A yes to B's question naming a key (B's own, which it does not show
// here) pins nothing and says so.
TEST_F(EndToEnd, QuestionsAboutAKnownDeviceFromManyAddressesNeverCrowdOutANewOne) {
  Device& a = Add("a", kAccount, 0, 0);
  a.address = "127.0.0.34";
  Start(&a);
  Device& b = Add("b", kAccount, 0, 0);
  b.address = "127.0.0.35";
  Start(&b);
  Meet(a, b);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> row = DeviceRowOn(a, b.uuid);
    return !row.empty() && row[3] == "1";
  })) << a.Ask("devices");
  ASSERT_EQ("ok", a.Ask("confirm-devices on"));

  Churner strangers(a.route, b.uuid);
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", b.uuid + ":claimed:"); }))
      << a.Ask("waiting");
  Device& d = Add("d", kAccount, 0, 0);
  d.address = "127.0.0.36";
  d.confirm = "on";
  Start(&d);
  ASSERT_EQ("ok", d.Ask("name device-d"));
  Meet(a, d);
  const std::string entry = d.uuid + ":device-d:" + d.address;
  ASSERT_TRUE(WaitUntil([&] { return Lists(a, "waiting", entry); })) << a.Ask("waiting");
  for (int i = 0; i < 10; ++i) {
    usleep(200 * 1000);
    const std::string now = a.Ask("waiting");
    EXPECT_NE(std::string::npos, now.find(entry)) << now;
    EXPECT_EQ(1, Entries(a, b.uuid)) << now;
  }
  // The question shows no key (uuid:name:address:kind:replaces:fingerprint):
  // a yes naming one takes nothing.
  std::istringstream listed(a.Ask("waiting"));
  std::string row;
  while (listed >> row) {
    if (row.compare(0, b.uuid.size(), b.uuid) == 0) {
      EXPECT_EQ(":3::", row.substr(row.size() - 4)) << row;
    }
  }
  EXPECT_EQ(0u, a.Ask("accept-device " + b.uuid + " - AAAA-BBBB-CCCC-DDDD").rfind("err 35", 0));
  EXPECT_EQ("1", DeviceRowOn(a, b.uuid)[3]);

  ASSERT_EQ("ok", a.Ask("accept-device " + d.uuid + " " + d.address));
  EXPECT_FALSE(Lists(a, "waiting", d.uuid));
  EXPECT_NE(std::string::npos, a.Ask("devices").find(d.uuid)) << a.Ask("devices");
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
