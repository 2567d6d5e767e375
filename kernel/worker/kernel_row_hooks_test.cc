/*
 * Runs the kernel's hooks against a test database: one test deletes a local tree through a batch
 * and looks for what is left of its sync list, the other forgets a device and reads which
 * addresses were erased. The fixture installs the hooks before each test, and a fake discovery
 * receiver records erase requests as host:port text.
 */
#include "kernel/worker/kernel_row_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_resolver.h"
#include "kernel/status/sync_list.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/post/discover_calls.h"
#include "kernel/post/posted_test_support.h"
#include "kernel/post/senders.h"

namespace yt {
namespace {

class ErasedPeers : public IDiscoverCalls {
 public:
  void BroadcastNow() override {}
  void AnnounceNow() override {}
  void SetBackground() override {}
  void SetForeground() override {}
  void ErasePeer(const MsgDiscoverPeerEraseRequest& r) override {
    for (const MsgUri& u : r.peers()) erased.push_back(u.host() + ":" + std::to_string(u.port()));
  }
  std::vector<std::string> erased;
};

class KernelRowHooksTest : public posted_test::PostedTest {
 protected:
  void SetUp() override {
    PostedTest::SetUp();
    SetRowHooks(KernelRowHooks::GetInstance());
  }
  void TearDown() override {
    // The cache is reached through static calls and could carry lists over into the next test.
    SyncList::ClearCache();
    PostedTest::TearDown();
  }
};

TEST_F(KernelRowHooksTest, RemovedLocalTreeLosesItsSyncListInsideTheBatch) {
  int32_t s = AddSync("sync-a", 1, 0, 3);
  int32_t local = AddTree("l", s, 0);
  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(local, false));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(local, "/docs"));

  OperationList batch;
  AppendDeleteTreesBy(&batch, "%s = %d", "id", local);
  GetContentResolver()->ApplyBatch(kMainAuthority, &batch);

  EXPECT_EQ(One("SELECT status FROM Tree WHERE id = " + std::to_string(local)), "2");
  EXPECT_EQ(One("SELECT COUNT(*) FROM SyncList"), "0");
  // The same AddPath succeeded before the batch; its failure now shows that the list is closed to
  // callers, not only gone from the table.
  EXPECT_EQ(SyncList::AddPath(local, "/docs"), ERR_NONEXISTENT_TREE);
}

TEST_F(KernelRowHooksTest, DepartingDeviceIsForgottenAtItsRoutePort) {
  ErasedPeers discover;
  SetDiscoverCalls(&discover);
  int32_t peer = AddDevice("44444444-4444-4444-8444-444444444444");
  Exec("UPDATE Device SET route_port = 9999 WHERE id = " + std::to_string(peer));
  Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) VALUES (" +
       std::to_string(peer) + ", '10.0.0.9', 0, -1)");
  KernelRowHooks::GetInstance()->IssueDiscoverPeerErase(peer);
  // No row has this id, so the port lookup gives -1 and no second entry is recorded.
  KernelRowHooks::GetInstance()->IssueDiscoverPeerErase(peer + 100);  // unknown: nothing
  // discover lives on this stack frame, so it is unhooked before the test returns.
  SetDiscoverCalls(nullptr);
  EXPECT_EQ(discover.erased, std::vector<std::string>{"10.0.0.9:9999"});
}

}  // namespace
}  // namespace yt
