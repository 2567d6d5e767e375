// A stranger that holds the account key (derived from the hash every device
// of the account broadcasts) against a kernel in a process of its own: what
// it asks of the device's own folders.
#include <sys/stat.h>

#include <string>

#include "kernel/facade/kernel/end_to_end_fixture.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/message/peer_requests.h"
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

}  // namespace
}  // namespace kernel_test
}  // namespace yt
