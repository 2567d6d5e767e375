// Kernels in separate processes: a folder of one account shared with a
// device of another account is an invitation there, and only there; refused,
// its owner ends the share.
#include <stdlib.h>

#include <sstream>
#include <string>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

// The "id:uuid:type:status:creator" word of a sync in a "sync-rows" answer.
std::string SyncRow(Device& d, const std::string& uuid) {
  std::istringstream words(d.Ask("sync-rows").substr(3));
  std::string w;
  while (words >> w) {
    if (w.find(":" + uuid + ":") != std::string::npos) return w;
  }
  return "";
}

// A and B are one account; B knows the sync but has not placed it. A shares
// it with C of another account. C is invited; B, whose account owns the
// folder, is not. C refuses, and A's share with C ends.
TEST_F(EndToEnd, OnlyAnotherAccountIsInvitedAndItsRefusalEndsTheShare) {
  Device& a = Launch("a");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b, false);
  Device& c = Launch("c", "e2e-other-account-Pass", a.discover);
  ASSERT_NO_FATAL_FAILURE(ShareWithStranger(a, 1));
  std::string shares = a.Ask("shares");
  ASSERT_NE("ok", shares);

  std::string invitations;
  ASSERT_TRUE(WaitUntil([&] {
    invitations = c.Ask("invitations");
    return invitations.find(":" + sync_uuid_ + ":docs:") != std::string::npos;
  })) << invitations;
  c.sync = atoi(invitations.substr(3).c_str());
  // B hears that its account's folder is shared now (type 3), and still
  // has no invitation to answer. Asking A again tells it at once.
  std::string on_b;
  ASSERT_TRUE(WaitUntil([&] {
    b.Ask("add-device " + a.Address() + " " + std::to_string(a.route));
    on_b = SyncRow(b, sync_uuid_);
    return on_b.find(":" + sync_uuid_ + ":3:1:") != std::string::npos;
  })) << on_b;
  EXPECT_EQ("ok", b.Ask("invitations"));
  EXPECT_EQ(0u, b.Ask("refuse-invitation " + std::to_string(b.sync)).rfind("err 7", 0));
  EXPECT_NE(std::string::npos, SyncRow(b, sync_uuid_).find(":3:1:")) << "B lost its folder";

  // C refuses: the invitation ends there, and A learns it and ends the
  // share.
  ASSERT_EQ("ok", c.Ask("refuse-invitation " + std::to_string(c.sync)));
  EXPECT_EQ("ok", c.Ask("invitations"));
  EXPECT_TRUE(WaitUntil([&] {
    shares = a.Ask("shares");
    return shares == "ok";
  })) << "A still shares with C: " << shares;
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
