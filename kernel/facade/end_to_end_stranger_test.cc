// A stranger that holds the account key (derived from the hash every device
// of the account broadcasts) against a kernel in a process of its own: what
// it asks of the device's own folders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <string>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/runtime/config.h"
#include "kernel/message/peer_requests.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {
namespace kernel_test {
namespace {

const char kStranger[] = "5717a46e-0000-4000-8000-00000000005a";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The stranger makes the device the target of a backup and names the folder
// for it; the target is made beneath the device's backup root all the same,
// and the folder named is never made.
TEST_F(EndToEnd, AStrangerWithTheKeyGetsABackupTargetOnlyBeneathTheBackupRoot) {
  Device& a = Launch("a");
  InitZmqContext();
  Config::SetAccountName(kAccount);
  Config::SetDeviceUuid(kStranger);
  const std::string ssh = dir_ + "/a-home-dot-ssh";
  PushBackupInfoRequest request;
  MsgDevice* d = request.body().mutable_device();
  d->set_uuid(kStranger);
  d->set_name("visitor");
  d->set_route_port(9527);
  d->set_data_port(9525);
  d->set_type(DT_LINUX);
  d->set_backup_root(ssh);
  MsgSync* s = d->add_syncs();
  s->set_uuid("5717a46e-0000-4000-8000-0000000000b1");
  s->set_name("keys");
  s->set_type(ST_BACKUP);
  s->set_is_normal(true);
  MsgTree* t = s->add_trees();
  t->set_uuid("5717a46e-0000-4000-8000-0000000000c1");
  t->set_root("/src");
  t->set_is_normal(true);
  request.body().set_root(ssh);
  PushBackupInfoResponse response;
  {
    ZmqSocket peer(GetZmqContext(), ZmqSocket::REQ, 0);
    ASSERT_EQ(ERR_SUCCESS, peer.Connect("tcp://127.0.0.1:" + std::to_string(a.route)));
    ASSERT_EQ(ERR_SUCCESS, request.SendEncryptedTo(&peer));
    std::string uuid;
    ASSERT_EQ(ERR_SUCCESS, response.RecvFromEncryptedTimeout(&peer, 60000, &uuid));
  }
  CleanUpZmqContext();
  ASSERT_EQ(1, response.body().device().syncs_size());
  ASSERT_EQ(1, response.body().device().syncs(0).trees_size());
  const std::string root = response.body().device().syncs(0).trees(0).root();
  EXPECT_EQ(a.home + "/Backup/visitor/keys", root);
  EXPECT_TRUE(Exists(root));
  EXPECT_FALSE(Exists(ssh));
}

// A ZeroMQ connection from 127.0.0.1 that finishes its handshake and then
// stays silent; -1 when the connection is not made within a second (a
// route port that no longer accepts).
int SilentConnection(int32_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (poll(&p, 1, 1000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
      close(fd);
      return -1;
    }
  }
  std::string greeting("\xff\0\0\0\0\0\0\0\0\x7f\x03\x00NULL", 16);
  greeting.resize(64, '\0');
  const std::string body = std::string("\x05READY\x0bSocket-Type\0\0\0\x06" "DEALER", 28);
  const std::string all = greeting + std::string("\x04", 1) + static_cast<char>(body.size()) + body;
  send(fd, all.data(), all.size(), MSG_NOSIGNAL);
  return fd;
}

// One address holds a thousand idle connections to the route port of a
// kernel started with the customary descriptor limit; a device at another
// address is still answered.
TEST_F(EndToEnd, AThousandIdleConnectionsFromOneAddressLeaveTheRoutePortServing) {
  struct rlimit given;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &given));
  if (given.rlim_max != RLIM_INFINITY && given.rlim_max < 2048) {
    GTEST_SKIP() << "needs a hard descriptor limit of 2048";
  }
  struct rlimit low = given;
  low.rlim_cur = 1024;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  Device& a = Launch("a");
  struct rlimit high = given;
  high.rlim_cur = 2048;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &high));
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    int fd = SilentConnection(a.route);
    if (fd >= 0) idle.push_back(fd);
  }
  InitZmqContext();
  Config::SetDeviceUuid(kStranger);
  err_t answered = ERR_TIMEOUT;
  {
    ZmqSocket peer(GetZmqContext(), ZmqSocket::REQ, 0);
    ASSERT_EQ(ERR_SUCCESS,
              peer.Connect("tcp://127.0.0.2:0;127.0.0.1:" + std::to_string(a.route)));
    DeviceMetaRequest request;
    ASSERT_EQ(ERR_SUCCESS, request.SendTo(&peer));
    DeviceMetaResponse response;
    std::string uuid;
    answered = response.RecvFromPlainTimeout(&peer, 60000, &uuid);
    if (answered == ERR_SUCCESS) EXPECT_EQ(a.uuid, response.body().device().uuid());
  }
  CleanUpZmqContext();
  EXPECT_EQ(ERR_SUCCESS, answered);
  for (int fd : idle) close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &given));
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
