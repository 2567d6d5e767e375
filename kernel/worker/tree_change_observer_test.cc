/*
 * Drives the observer through real changes to the Tree table and checks what follows: posted sync
 * and refresh requests, cancelled transfers, and database files on disk. The fixture installs the
 * observer with a recording transfer server, AbortInit registers it, and from then on a helper
 * that adds or updates a tree row sets off a run. The test is one sequence in which each stage
 * starts from the live sets and drained endpoints left by the stage before, so stages cannot be
 * reordered on their own.
 */
#include "kernel/worker/tree_change_observer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/post/posted_test_support.h"

namespace yt {
namespace {

using posted_test::Endpoint;
using posted_test::Got;
using posted_test::Refresh;
using posted_test::Sync;

// The real server, with its cancellations recorded.
class RecordingTransferServer : public TransferServer2 {
 public:
  err_t CancelTree(int32_t tree_id) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      cancelled_.push_back(tree_id);
    }
    // Called after the lock is released, so mu_ guards only the list and is not held while the
    // real server works.
    return TransferServer2::CancelTree(tree_id);
  }
  // Empties the list as it reads it, so each check sees only the cancellations since the previous
  // call.
  std::vector<int32_t> TakeCancelled() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<int32_t> out;
    out.swap(cancelled_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<int32_t> cancelled_;
};

std::vector<Got> Sorted(std::vector<Got> v) {
  std::sort(v.begin(), v.end(), [](const Got& a, const Got& b) { return a.body < b.body; });
  return v;
}

class TreeChangeObserverTest : public posted_test::PostedTest {
 protected:
  void SetUp() override {
    PostedTest::SetUp();
    InstallTreeChangeObserver(&transfer_);
  }
  void TearDown() override {
    // Has to come before the hooks are cleared, because AbortUninit reaches the observer through
    // them to unregister it.
    AbortUninit();
    SetAbortStateHooks(nullptr);
    PostedTest::TearDown();
  }
  // A local tree with its database.
  int32_t AddLocalTree(const std::string& uuid, int32_t sync) {
    // The database exists and is registered before the row, since inserting the row can itself
    // start a run that posts a refresh.
    auto tree = std::make_shared<TreeProvider>(uuid);
    EXPECT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
    return AddTree(uuid, sync, 0);
  }
  void SetColumn(int32_t tree, const char* column, int32_t value) {
    ContentValues v;
    v.PutInt(column, value);
    // The observer runs on this thread as part of the change, so its effects can be checked right
    // after the call.
    ASSERT_EQ(1, GetContentResolver()->Update(TreeUri(), v, "%s = %d", "id", tree));
  }
  std::string TreeFile(const std::string& uuid) {
    return Config::GetDatabaseDir() + "/" + uuid + ".db";
  }

  RecordingTransferServer transfer_;
};

TEST_F(TreeChangeObserverTest, TreeChangesStartAndStopTheirWork) {
  const std::string u1 = "11111111-1111-4111-8111-111111111111";
  const std::string u2 = "22222222-2222-4222-8222-222222222222";
  int32_t peer = AddDevice("33333333-3333-4333-8333-333333333333");
  int32_t s = AddSync("sync-a", 1, 0, 3);
  int32_t l1 = AddLocalTree(u1, s);
  int32_t l2 = AddLocalTree(u2, s);
  int32_t r1 = AddTree("r1", s, peer);
  int32_t other = AddSync("sync-b", 1, 0, 3);
  int32_t lonely = AddTree("r-lonely", other, peer);  // no local tree: never live

  Endpoint sync(kSyncFronter);
  Endpoint refresh(kRefreshFronter);
  SetAborted(true);
  AbortInit();
  EXPECT_FALSE(IsAborted());
  // Two local trees, each paired with the two other trees of sync-a, give 2 x 2 = 4 syncs.
  EXPECT_EQ(Sorted(sync.Drain(kSyncFronter)),
            Sorted({Sync(l1, l2), Sync(l1, r1), Sync(l2, l1), Sync(l2, r1)}));
  EXPECT_EQ(Sorted(refresh.Drain(kRefreshFronter)), Sorted({Refresh(l1), Refresh(l2)}));
  EXPECT_FALSE(IsTreeAborted(l1));
  EXPECT_TRUE(IsTreeAborted(r1));
  EXPECT_TRUE(IsTreePairAborted(r1, l1));  // a remote tree never comes first
  EXPECT_TRUE(IsTreeAborted(lonely));

  // A new remote tree: one sync per local tree, nothing else.
  int32_t r2 = AddTree("r2", s, peer);
  EXPECT_EQ(Sorted(sync.Drain(kSyncFronter)), Sorted({Sync(l1, r2), Sync(l2, r2)}));
  EXPECT_TRUE(refresh.Drain(kRefreshFronter).empty());
  EXPECT_TRUE(transfer_.TakeCancelled().empty());

  // Disabled: its transfers end, its database stays.
  SetColumn(l2, "is_enabled", 0);
  // The row's status is not 2, so the observer's uuid query finds nothing and it skips the
  // database removal.
  EXPECT_EQ(transfer_.TakeCancelled(), std::vector<int32_t>{l2});
  EXPECT_TRUE(IsTreeAborted(l2));
  EXPECT_TRUE(IsTreePairAborted(l1, l2));
  EXPECT_FALSE(IsTreePairAborted(l1, r1));
  EXPECT_TRUE(testing_support::FileExists(TreeFile(u2)));
  EXPECT_TRUE(sync.Drain(kSyncFronter).empty());

  // Enabled again: refreshed and synchronised with every partner.
  SetColumn(l2, "is_enabled", 1);
  // Only the four pairs containing l2 are new; (l1, r1) and (l1, r2) stayed live throughout and
  // are not posted again.
  EXPECT_EQ(Sorted(sync.Drain(kSyncFronter)),
            Sorted({Sync(l1, l2), Sync(l2, l1), Sync(l2, r1), Sync(l2, r2)}));
  EXPECT_EQ(refresh.Drain(kRefreshFronter), std::vector<Got>{Refresh(l2)});

  // Removed: transfers end and the database goes with its journal files.
  std::ofstream(TreeFile(u1) + "-journal") << "left by a crash";
  ASSERT_TRUE(testing_support::FileExists(TreeFile(u1) + "-journal"));
  ASSERT_TRUE(testing_support::FileExists(TreeFile(u1)));
  // Status 2 is what the observer's selection looks for before it deletes the provider.
  SetColumn(l1, "status", 2);
  EXPECT_EQ(transfer_.TakeCancelled(), std::vector<int32_t>{l1});
  EXPECT_FALSE(testing_support::FileExists(TreeFile(u1)));
  EXPECT_FALSE(testing_support::FileExists(TreeFile(u1) + "-journal"));
  EXPECT_TRUE(testing_support::FileExists(TreeFile(u2)));
  EXPECT_TRUE(IsTreePairAborted(l2, l1));
  EXPECT_TRUE(sync.Drain(kSyncFronter).empty());

  // Released: changes no longer reach the live sets.
  AbortUninit();
  EXPECT_TRUE(IsTreeAborted(l2));
  // With the observer registered, this row would have posted Sync(l2, r3).
  AddTree("r3", s, peer);
  EXPECT_TRUE(sync.Drain(kSyncFronter).empty());
  EXPECT_TRUE(IsTreePairAborted(l2, r1));
}

}  // namespace
}  // namespace yt
