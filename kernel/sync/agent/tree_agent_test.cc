/*
 * Exercises SyncTreeAgent against rows in a test database: looking up trees by uuid and id,
 * deciding whether a path may transfer, locking a tree pair and reading aliases. The fixture adds
 * one sync with a local and a remote tree, then registers a file provider and an empty white list
 * for the local one. Live trees, pair aborts and the SyncList cache sit outside the agent, so
 * tests set them through free functions and TearDown resets them before the base fixture goes.
 */
#include "kernel/sync/agent/tree_agent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kernel/database/tree_provider.h"
#include "kernel/facade/sync_list.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"

namespace yt {
namespace {

const char kLocal[] = "11111111-1111-1111-1111-111111111111";
const char kRemote[] = "22222222-2222-2222-2222-222222222222";
const char kUnknown[] = "99999999-9999-9999-9999-999999999999";

class TreeAgentTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    sync_id_ = AddSync("5a5a5a5a-0000-0000-0000-000000000001", 1, 0, 3);
    local_ = AddTree(kLocal, sync_id_, 0, 1, 0, "/asserts-library");
    remote_ = AddTree(kRemote, sync_id_, 0, 2, 0, "/far/away");
    auto tree = std::make_shared<TreeProvider>(kLocal);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
    // A white list with nothing chosen.
    ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(local_, false));
  }
  // Clears state that outlives the fixture object; a tree left live here would still count as live
  // in the next test.
  void TearDown() override {
    ReplaceLiveTreePairs({}, nullptr);
    ReplaceLiveTrees({}, nullptr, nullptr);
    SyncList::ClearCache();
    RowsTest::TearDown();
  }
  int32_t sync_id_ = -1;
  int32_t local_ = -1;
  int32_t remote_ = -1;
  SyncTreeAgent agent_;
};

TEST_F(TreeAgentTest, LookupsByUuidAndId) {
  EXPECT_EQ("/far/away", agent_.GetTreeRoot(kRemote));  // any status
  EXPECT_EQ(remote_, agent_.GetTreeId(kRemote));
  EXPECT_EQ(sync_id_, agent_.GetSyncId(kLocal));
  EXPECT_EQ(kLocal, agent_.GetTreeUuid(local_));
  EXPECT_EQ("", agent_.GetTreeRoot(kUnknown));
  EXPECT_EQ(-1, agent_.GetTreeId(kUnknown));
  // A quote inside the uuid has to be handled as data: the answer is -1, as for an unknown uuid.
  EXPECT_EQ(-1, agent_.GetSyncId("it's ' quoted"));
  EXPECT_EQ("", agent_.GetTreeUuid(4711));
}

TEST_F(TreeAgentTest, AllowTransferFollowsThePairAndTheSyncList) {
  ReplaceLiveTrees({local_}, nullptr, nullptr);
  ClearTreePairAbort(local_, remote_);
  // The metadata path passes while the white list is still empty, whereas /docs/a has to wait for
  // AddPath.
  EXPECT_TRUE(agent_.AllowTransfer(local_, remote_, "/.yaltor.meta"));
  EXPECT_FALSE(agent_.AllowTransfer(local_, remote_, "/docs/a"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(local_, "/docs"));
  EXPECT_TRUE(agent_.AllowTransfer(local_, remote_, "/docs/a"));
  // No pair: only the local tree's liveness counts.
  EXPECT_TRUE(agent_.AllowTransfer(local_, -1, "/elsewhere"));
  // An aborted pair outranks the list: even the metadata path is refused now.
  AbortTreePair(local_, remote_);
  EXPECT_FALSE(agent_.AllowTransfer(local_, remote_, "/.yaltor.meta"));
  EXPECT_FALSE(agent_.AllowTransfer(local_, remote_, "/docs/a"));
  ReplaceLiveTrees({}, nullptr, nullptr);
  EXPECT_FALSE(agent_.AllowTransfer(local_, -1, "/elsewhere"));
}

TEST_F(TreeAgentTest, LockAndAliases) {
  EXPECT_TRUE(agent_.TryLock(local_, remote_));
  // The lock is not reentrant: the same agent is refused the pair until Unlock.
  EXPECT_FALSE(agent_.TryLock(local_, remote_));
  agent_.Unlock(local_, remote_);
  EXPECT_TRUE(agent_.TryLock(local_, remote_));
  agent_.Unlock(local_, remote_);

  ContentValues v;
  v.PutInt("type", 1);
  v.PutInt("status", 1);
  v.PutInt64("mtime", 1);
  v.PutInt64("length", 1);
  v.PutInt64("usn", 1);
  v.PutString("sha1", "", false);
  v.PutInt("unix_attr", 0644);
  v.PutInt("android_attr", 0);
  v.PutInt("win_attr", 0);
  v.PutInt("local_vclock", 1);
  v.PutString("alias", "Song", false);
  v.PutString("path", "/a.mp3", false);
  ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(kLocal), v, 0), 0);
  EXPECT_EQ("Song", agent_.GetAlias(kLocal, "/asserts-library", "/a.mp3"));
  // The root must match as stored: a trailing slash gives an empty alias, just like an unknown
  // file.
  EXPECT_EQ("", agent_.GetAlias(kLocal, "/asserts-library/", "/a.mp3"));
  EXPECT_EQ("", agent_.GetAlias(kLocal, "/asserts-library", "/b.mp3"));
}

}  // namespace
}  // namespace yt
