// What the timers post, read back on stand-ins for the router's endpoints
// while the kernel's own router does not run.
#include <fstream>
#include <string>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/facade/kernel_test_support.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/post/posted_test_support.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/worker/refresh_handler.h"

namespace yt {
namespace kernel_test {
namespace {

using posted_test::Endpoint;
using posted_test::Got;

Got ManualSync(int32_t local, int32_t remote) {
  return {MC_SYNC_REQUEST, "local_tree_id: " + std::to_string(local) +
                               " remote_tree_id: " + std::to_string(remote) +
                               " is_manual: true"};
}

class KernelPostTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // The store is made by a real kernel, then read with the kernel stopped.
    ASSERT_EQ(ERR_SUCCESS, Start());
    SyncInfo sync;
    ASSERT_EQ(ERR_SUCCESS, kernel_->CreateSync("s", &sync));
    sync_ = sync.sync_id;
    TreeInfo tree;
    ASSERT_EQ(ERR_SUCCESS, kernel_->CreateTree(sync_, MakeDir("a").c_str(), &tree));
    local_a_ = tree.tree_id;
    ASSERT_EQ(ERR_SUCCESS, kernel_->CreateTree(sync_, MakeDir("b").c_str(), &tree));
    local_b_ = tree.tree_id;
    ASSERT_EQ(ERR_SUCCESS, kernel_->CreateTree(sync_, MakeDir("c").c_str(), &tree));
    disabled_ = tree.tree_id;
    ASSERT_EQ(ERR_SUCCESS, kernel_->DisableSync(disabled_));
    kernel_->Shutdown();
    InitZmqContext();
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(Config::GetDatabaseDir()));
    ContentValues v;
    v.PutStdString("uuid", OsGenUuid(), true);
    v.PutString("root", "/far", false);
    v.PutInt("device_id", 7);
    v.PutInt("sync_id", sync_);
    v.PutInt("status", 1);
    v.PutInt64("last_find", -1);
    remote_ = GetContentResolver()->Insert(TreeUri(), v, 0);
    ASSERT_GT(remote_, 0);
    sync_endpoint_.reset(new Endpoint(kSyncFronter));
    kernel_->SetClockForTest([this] { return now_; });
  }
  void TearDown() override {
    kernel_->SetClockForTest(nullptr);
    sync_endpoint_.reset();
    CleanUpContentFramework();
    CleanUpZmqContext();
    KernelTest::TearDown();
  }

  std::unique_ptr<Endpoint> sync_endpoint_;
  int32_t sync_ = -1, local_a_ = -1, local_b_ = -1, disabled_ = -1, remote_ = -1;
  int64_t now_ = 3000000000;
};

TEST_F(KernelPostTest, DeviceInfoTickAsksAndTellsOncePerMinute) {
  ZmqSocket pull(GetZmqContext(), ZmqSocket::PULL, 0);
  ASSERT_EQ(ERR_SUCCESS, pull.Bind(kInnerPullFronter));
  // The request codes posted up to a marker sent after the tick.
  auto codes = [&pull] {
    RefreshRequest marker;
    EXPECT_EQ(ERR_SUCCESS, PostMessage(kInnerPullFronter, &marker));
    std::vector<int> out;
    bool seen_marker = false;
    // After the marker only what was already queued can follow.
    for (;;) {
      zmq_pollitem_t item = {pull.GetHandle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, seen_marker ? 50 : 5000) <= 0) break;
      ZmqMsg head_frame;
      if (head_frame.RecvFrom(&pull) != ERR_SUCCESS) break;
      MsgHead head;
      EXPECT_TRUE(ParseFrame(&head_frame, &head));
      DiscardMoreFrames(&pull, &head_frame);
      if (head.code() == MC_REFRESH_REQUEST) {
        seen_marker = true;
        continue;
      }
      out.push_back(head.code());
    }
    return out;
  };
  const std::vector<int> both = {MC_ISSUE_DEVICE_INFO_REQUEST, MC_ISSUE_PUSH_DEVICE_INFO_REQUEST};
  now_ += 1000;
  kernel_->DeviceInfoTick();
  EXPECT_EQ(both, codes());
  now_ += 59;
  kernel_->DeviceInfoTick();
  EXPECT_TRUE(codes().empty());
  now_ += 1;
  kernel_->DeviceInfoTick();
  EXPECT_EQ(both, codes());
  // A clock that went backwards does not hold the next tick back.
  now_ -= 3600;
  kernel_->DeviceInfoTick();
  EXPECT_EQ(both, codes());
}

TEST_F(KernelPostTest, SyncTickPostsEveryPairOfEnabledLocalTrees) {
  now_ += 5000;
  kernel_->SyncTick();
  std::vector<Got> want = {posted_test::Sync(local_a_, local_b_),
                           posted_test::Sync(local_a_, remote_),
                           posted_test::Sync(local_b_, local_a_),
                           posted_test::Sync(local_b_, remote_)};
  EXPECT_EQ(want, sync_endpoint_->Drain(kSyncFronter));
  now_ += 299;
  kernel_->SyncTick();
  EXPECT_TRUE(sync_endpoint_->Drain(kSyncFronter).empty());
  now_ += 1;
  kernel_->SyncTick();
  EXPECT_EQ(want, sync_endpoint_->Drain(kSyncFronter));
}

// The user's "sync now" reads each enabled local tree before its syncs: a
// file written where no change event arrives (no watcher runs here) is in
// the tree's rows when the tree's manual sync requests are posted, at the
// end of that refresh; a refresh nobody waits for posts none. The pairs'
// abort marks are cleared at once.
TEST_F(KernelPostTest, SyncNowReadsTheLocalTreesBeforeTheirSyncs) {
  Endpoint refresh(kRefreshFronter);
  TreeRow a;
  ASSERT_TRUE(GetTreeRowById(local_a_, &a));
  {
    std::ofstream out(a.root + "/unseen.txt");
    out << "written without an event";
  }
  AbortTreePair(local_a_, remote_);
  ASSERT_TRUE(IsTreePairAborted(local_a_, remote_));
  YaltorKernel::IssueSyncOfSync(sync_, true);
  EXPECT_FALSE(IsTreePairAborted(local_a_, remote_));
  EXPECT_EQ((std::vector<Got>{posted_test::Refresh(local_a_), posted_test::Refresh(local_b_)}),
            refresh.Drain(kRefreshFronter));
  EXPECT_TRUE(sync_endpoint_->Drain(kSyncFronter).empty());

  // The kernel is stopped: the tree is made live, as in a running one, so
  // that its scan runs.
  ReplaceLiveTrees({local_a_}, nullptr, nullptr);
  const bool aborted = IsAborted();
  SetAborted(false);
  RefreshHandler::RefreshTree(local_a_);
  SetAborted(aborted);
  ReplaceLiveTrees({}, nullptr, nullptr);
  const char* cols[] = {"path"};
  Selection sel("%s = ?", "path");
  sel.BindString("/unseen.txt");
  EXPECT_TRUE(
      GetContentResolver()->QueryBySelection(TreeFileUri(a.uuid), cols, 1, &sel, nullptr)->MoveToNext());
  EXPECT_EQ((std::vector<Got>{ManualSync(local_a_, local_b_), ManualSync(local_a_, remote_)}),
            sync_endpoint_->Drain(kSyncFronter));
  RefreshHandler::RefreshTree(local_a_);
  EXPECT_TRUE(sync_endpoint_->Drain(kSyncFronter).empty());

  // The only enabled trees disabled as well: nothing to read or sync.
  RefreshHandler::RefreshTree(local_b_);
  sync_endpoint_->Drain(kSyncFronter);
  ContentValues v;
  v.PutInt("is_enabled", 0);
  GetContentResolver()->Update(TreeUri(), v, "device_id = 0");
  YaltorKernel::IssueSyncOfSync(sync_, true);
  EXPECT_TRUE(refresh.Drain(kRefreshFronter).empty());
  EXPECT_TRUE(sync_endpoint_->Drain(kSyncFronter).empty());
}

// A tree whose folder lies on a file system that may change without an
// event (FUSE, a network file system), as its refresh found, is read again
// at each housekeeping tick; once its refresh finds a file system that
// tells, it is not.
bool g_on_fuse = true;

TEST_F(KernelPostTest, TreesOnFileSystemsWithoutEventsAreReadAtEachHousekeeping) {
  Endpoint refresh(kRefreshFronter);
  SetFolderMissesEventsForTest([](const std::string&) { return g_on_fuse; });
  ReplaceLiveTrees({local_a_}, nullptr, nullptr);
  const bool aborted = IsAborted();
  SetAborted(false);
  RefreshHandler::RefreshTree(local_a_);
  kernel_->DeviceIpCheckTick();
  EXPECT_EQ(std::vector<Got>{posted_test::Refresh(local_a_)}, refresh.Drain(kRefreshFronter));
  kernel_->DeviceIpCheckTick();
  EXPECT_EQ(std::vector<Got>{posted_test::Refresh(local_a_)}, refresh.Drain(kRefreshFronter));
  g_on_fuse = false;
  RefreshHandler::RefreshTree(local_a_);
  kernel_->DeviceIpCheckTick();
  EXPECT_TRUE(refresh.Drain(kRefreshFronter).empty());
  SetAborted(aborted);
  ReplaceLiveTrees({}, nullptr, nullptr);
  SetFolderMissesEventsForTest(nullptr);
}


}  // namespace
}  // namespace kernel_test
}  // namespace yt
