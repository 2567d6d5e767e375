#include "kernel/sync/usn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/database/xsqlite.h"
#include "kernel/values/test_store.h"

namespace yt {
namespace {

using sync_test::StoreTest;

const char kTreeA[] = "0a6f7c1e-3a43-4a55-9f65-6a1b2c3d4e01";
const char kTreeB[] = "0a6f7c1e-3a43-4a55-9f65-6a1b2c3d4e02";
const char kTreeC[] = "0a6f7c1e-3a43-4a55-9f65-6a1b2c3d4e03";

class UsnTest : public StoreTest {};

TEST_F(UsnTest, StartsPastTheLargestStoredUsn) {
  AddTreeRow(kTreeA, 1, 0);
  AddTreeRow(kTreeB, 1, 4);  // a remote tree's copy counts as well
  AddTreeDatabase(kTreeA);
  AddTreeDatabase(kTreeB);
  AddFileRow(kTreeA, "/a", 7);
  AddFileRow(kTreeA, "/b", 3);
  AddFileRow(kTreeB, "/a", 12);
  AddFileRow(kTreeB, "/c", 5);

  int64_t max = -1;
  EXPECT_EQ(ERR_SUCCESS, GetTreeMaxUsnFromContent(kTreeA, &max));
  EXPECT_EQ(7, max);
  ASSERT_EQ(ERR_SUCCESS, InitUsnFromContent());
  EXPECT_EQ(13, NextUsn());
  EXPECT_EQ(14, NextUsn());
  EXPECT_EQ(15, PeekUsn());
}

TEST_F(UsnTest, EmptyStoreStartsAtOne) {
  // No trees at all.
  ASSERT_EQ(ERR_SUCCESS, InitUsnFromContent());
  EXPECT_EQ(1, PeekUsn());
  // One tree whose File table is empty; a removed tree is not read.
  AddTreeRow(kTreeA, 1, 0);
  AddTreeDatabase(kTreeA);
  AddTreeRow(kTreeC, 1, 0, /*status=*/2);  // no database: would fail if read
  int64_t max = -1;
  EXPECT_EQ(ERR_SUCCESS, GetTreeMaxUsnFromContent(kTreeA, &max));
  EXPECT_EQ(0, max);
  ASSERT_EQ(ERR_SUCCESS, InitUsnFromContent());
  EXPECT_EQ(1, NextUsn());
  EXPECT_EQ(2, PeekUsn());
}

TEST_F(UsnTest, UnreadableTreeLeavesTheCounterAlone) {
  AddTreeRow(kTreeA, 1, 0);
  AddTreeDatabase(kTreeA);
  AddFileRow(kTreeA, "/a", 40);
  ASSERT_EQ(ERR_SUCCESS, InitUsnFromContent());
  const int64_t before = PeekUsn();
  ASSERT_EQ(41, before);

  AddTreeRow(kTreeB, 1, 0);  // its database cannot be read
  int64_t max = 99;
  EXPECT_EQ(ERR_CONTENT, GetTreeMaxUsnFromContent(kTreeB, &max));
  EXPECT_EQ(99, max);
  EXPECT_EQ(ERR_CONTENT, InitUsnFromContent());
  EXPECT_EQ(before, PeekUsn());
}

// Sets a row's change number and counter, as a scan or the sync writes them.
void WriteCounter(const std::string& tree, const std::string& path, int64_t usn,
                  int32_t counter) {
  ContentValues v;
  v.PutInt64("usn", usn);
  v.PutInt("local_vclock", counter);
  Selection sel("%s = ?", "path");
  sel.BindString(path);
  ASSERT_EQ(1, GetContentResolver()->UpdateBySelection(TreeFileUri(tree), v, &sel));
}

TEST_F(UsnTest, HighestTreeCounterSeesEveryWriteAndNeverGoesDown) {
  AddTreeRow(kTreeA, 1, 0);
  AddTreeRow(kTreeB, 1, 4);
  AddTreeDatabase(kTreeA);
  AddTreeDatabase(kTreeB);
  AddFileRow(kTreeA, "/a", 5);
  AddFileRow(kTreeA, "/b", 9);
  AddFileRow(kTreeB, "/x", 3);
  WriteCounter(kTreeB, "/x", 3, 40);
  const Uri a = TreeFileUri(kTreeA);
  EXPECT_EQ(1, HighestTreeCounter(a));
  // Each step, then what the tree's highest counter is after it.
  struct Step {
    const char* what;
    std::function<void()> write;
    int32_t highest;
  };
  const Step steps[] = {
      // Committed after a later number: below the table's largest.
      {"counter under an older number", [] { WriteCounter(kTreeA, "/a", 7, 6); }, 6},
      {"new row", [&] { AddFileRow(kTreeA, "/c", 10); }, 6},
      {"new row with a higher counter", [&] { AddFileRow(kTreeA, "/d", 11);
                                              WriteCounter(kTreeA, "/d", 11, 8); }, 8},
      {"counter lowered", [] { WriteCounter(kTreeA, "/d", 12, 2); }, 8},
      {"row deleted", [] { GetContentResolver()->Delete(TreeFileUri(kTreeA), "path = '/d'"); }, 8},
      {"row deleted, higher counter under an old number", [] {
         GetContentResolver()->Delete(TreeFileUri(kTreeA), "path = '/c'");
         WriteCounter(kTreeA, "/b", 3, 9);
       }, 9},
      {"a write without a change number", [] {
         ContentValues v;
         v.PutInt64("inode", 77);
         GetContentResolver()->UpdateBySelection(TreeFileUri(kTreeA), v, nullptr);
       }, 9},
      {"nothing written", [] {}, 9},
  };
  for (const Step& step : steps) {
    step.write();
    EXPECT_EQ(step.highest, HighestTreeCounter(a)) << step.what;
  }
  // Another tree's table is its own.
  EXPECT_EQ(40, HighestTreeCounter(TreeFileUri(kTreeB)));
  // A table made anew starts afresh.
  ASSERT_TRUE(GetContentResolver()->DelProvider(TreeProviderAuthority(kTreeA), true));
  AddTreeDatabase(kTreeA);
  EXPECT_EQ(0, HighestTreeCounter(a));
  AddFileRow(kTreeA, "/e", 1);
  EXPECT_EQ(1, HighestTreeCounter(a));
}

// A batch's condition asks for the counter while it holds the tree's
// database, and a walk asks for it at the same time from another thread:
// both get it. Run in a child process that a deadlock would leave hanging
// until its alarm.
TEST_F(UsnTest, HighestTreeCounterIsGivenInsideAndOutsideTheDatabaseAtOnce) {
  AddTreeRow(kTreeA, 1, 0);
  AddTreeDatabase(kTreeA);
  AddFileRow(kTreeA, "/a", 5);
  const Uri a = TreeFileUri(kTreeA);
  const std::shared_ptr<IContentProvider> shared =
      GetContentResolver()->GetProvider(TreeProviderAuthority(kTreeA));
  ContentProvider* provider = dynamic_cast<ContentProvider*>(shared.get());
  ASSERT_NE(nullptr, provider);
  EXPECT_EXIT(
      {
        alarm(20);
        int32_t walk_saw = -1;
        std::thread walk;
        {
          DbMutexGuard batch(provider->GetDatabase()->GetHandle());
          walk = std::thread([&] { walk_saw = HighestTreeCounter(a); });
          // Long enough for the walk to be waiting on the database.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          if (HighestTreeCounter(a) != 1) _exit(2);
        }
        walk.join();
        _exit(walk_saw == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UsnCounterTest, TwoThreadsNeverShareAUsn) {
  constexpr int kEach = 20000;
  std::vector<int64_t> a, b;
  a.reserve(kEach);
  b.reserve(kEach);
  std::thread t1([&]() {
    for (int i = 0; i < kEach; ++i) a.push_back(NextUsn());
  });
  std::thread t2([&]() {
    for (int i = 0; i < kEach; ++i) b.push_back(NextUsn());
  });
  t1.join();
  t2.join();
  std::vector<int64_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_EQ(all[i - 1] + 1, all[i]) << "at " << i;
  }
}

TEST(AtomicInt64Test, ReturnsThePreviousValue) {
  AtomicInt64 v(10);
  EXPECT_EQ(10, v.FetchAndAdd(5));
  EXPECT_EQ(15, v.FetchAndSub(20));
  EXPECT_EQ(-5, v.Get());
  v.Set(int64_t{1} << 40);
  EXPECT_EQ(int64_t{1} << 40, v.FetchAndAdd(1));
}

}  // namespace
}  // namespace yt
