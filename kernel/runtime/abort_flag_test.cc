/*
 * Checks the abort state through its public functions: the pair key round trip, the differences
 * reported when a set is replaced, single pair aborts, and the order of work in AbortInit and
 * AbortUninit. The state is global to the process, so the fixture resets the hooks, the sets and
 * the flag after each test.
 */
#include "kernel/runtime/abort_flag.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <utility>
#include <vector>

namespace yt {
namespace {

class RecordingHooks : public IAbortStateHooks {
 public:
  // Replacing the sets from inside the hook also shows that AbortInit holds no set mutex during
  // the call; with one held, this would lock it twice.
  void OnAbortInit() override {
    init_saw_aborted = IsAborted();
    ++inits;
    ReplaceLiveTrees({4}, nullptr, nullptr);
    ReplaceLiveTreePairs({TreePairKey(4, 9)}, nullptr);
  }
  void OnAbortUninit() override { ++uninits; }
  int inits = 0;
  int uninits = 0;
  // Starts as true, so the test's check for false passes only if the hook ran and found the flag
  // already cleared.
  bool init_saw_aborted = true;
};

class AbortStateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Must come before AbortUninit: the hooks object is a local of the test body and is already
    // gone here, so a call through the old pointer would reach a dead object.
    SetAbortStateHooks(nullptr);
    AbortUninit();
    SetAborted(false);
  }
};

TEST_F(AbortStateTest, PairKeysAreDistinctAndReversible) {
  const std::vector<std::pair<int32_t, int32_t>> pairs = {
      {1, 2}, {2, 1}, {1, -1}, {0, -1}, {-1, 0}, {7, INT32_MAX}, {7, INT32_MIN},
      {INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MAX}, {0, 0}};
  // Two pairs that shared a key would collapse into one entry and make the size differ from the
  // input's.
  std::set<int64_t> keys;
  for (const auto& p : pairs) {
    int64_t key = TreePairKey(p.first, p.second);
    EXPECT_EQ(TreePairLocal(key), p.first) << p.first << "," << p.second;
    EXPECT_EQ(TreePairOther(key), p.second) << p.first << "," << p.second;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), pairs.size());
  EXPECT_EQ(TreePairKey(3, 5), (int64_t{3} << 32) + 5);
  EXPECT_EQ(TreePairKey(3, -1), (int64_t{3} << 32) - 1);
}

TEST_F(AbortStateTest, ReplacingTheSetsReportsWhatCameAndWent) {
  std::vector<int32_t> added, removed;
  ReplaceLiveTrees({1, 2, 3}, &added, &removed);
  EXPECT_EQ(added, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(removed.empty());
  ReplaceLiveTrees({2, 3, 5}, &added, &removed);
  EXPECT_EQ(added, (std::vector<int32_t>{5}));
  EXPECT_EQ(removed, (std::vector<int32_t>{1}));
  EXPECT_TRUE(IsTreeAborted(1));
  EXPECT_FALSE(IsTreeAborted(5));

  std::vector<int64_t> pairs_added;
  ReplaceLiveTreePairs({TreePairKey(2, 3), TreePairKey(3, 2)}, &pairs_added);
  EXPECT_EQ(pairs_added.size(), 2u);
  // Against the previous {(2,3), (3,2)}, only (2,8) is new; (3,2) drops out, and the pair version
  // has no list to report that.
  ReplaceLiveTreePairs({TreePairKey(2, 3), TreePairKey(2, 8)}, &pairs_added);
  EXPECT_EQ(pairs_added, (std::vector<int64_t>{TreePairKey(2, 8)}));
  EXPECT_FALSE(IsTreePairAborted(2, 3));
  EXPECT_TRUE(IsTreePairAborted(3, 2));
  // Order matters: the first member is the local tree.
  EXPECT_TRUE(IsTreePairAborted(8, 2));
}

TEST_F(AbortStateTest, PairAbortHoldsUntilClearedOrRecomputed) {
  ReplaceLiveTreePairs({TreePairKey(1, 2)}, nullptr);
  AbortTreePair(1, 2);
  EXPECT_TRUE(IsTreePairAborted(1, 2));
  ClearTreePairAbort(1, 2);
  EXPECT_FALSE(IsTreePairAborted(1, 2));
  // Aborted once more so that the recomputation below, and not ClearTreePairAbort, is what brings
  // the pair back.
  AbortTreePair(1, 2);
  std::vector<int64_t> added;
  ReplaceLiveTreePairs({TreePairKey(1, 2)}, &added);
  EXPECT_FALSE(IsTreePairAborted(1, 2));
  // The recomputation sees the aborted pair as new again.
  EXPECT_EQ(added, (std::vector<int64_t>{TreePairKey(1, 2)}));
}

TEST_F(AbortStateTest, InitClearsTheExitFlagBeforeTheHooksAndUninitEmptiesTheSets) {
  RecordingHooks hooks;
  SetAbortStateHooks(&hooks);
  SetAborted();
  EXPECT_TRUE(IsAborted());
  AbortInit();
  EXPECT_FALSE(IsAborted());
  EXPECT_FALSE(hooks.init_saw_aborted);
  EXPECT_EQ(hooks.inits, 1);
  EXPECT_FALSE(IsTreeAborted(4));
  EXPECT_FALSE(IsTreePairAborted(4, 9));

  AbortUninit();
  EXPECT_EQ(hooks.uninits, 1);
  EXPECT_TRUE(IsTreeAborted(4));
  EXPECT_TRUE(IsTreePairAborted(4, 9));
  EXPECT_TRUE(LiveTrees().empty());
  EXPECT_TRUE(LiveTreePairs().empty());
}

}  // namespace
}  // namespace yt
