#include "kernel/values/vclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/sync/tree_pair_lock.h"
#include "kernel/values/records.h"

namespace yt {
namespace {

VClock Of(std::vector<int32_t> v) {
  std::vector<int32_t> identity(v.size());
  for (size_t i = 0; i < v.size(); ++i) identity[i] = static_cast<int32_t>(i);
  return VClock(v.data(), static_cast<int>(v.size()), identity, static_cast<int32_t>(v.size()));
}

TEST(VClockTest, CompareTable) {
  struct Case {
    std::vector<int32_t> a, b;
    int32_t want;
  } cases[] = {
      {{1, 2}, {1, 2, 0}, VCLOCK_EQUAL},
      {{}, {0, 0}, VCLOCK_EQUAL},
      {{}, {}, VCLOCK_EQUAL},
      {{1, 2}, {1, 3}, VCLOCK_OLDER},
      {{0}, {0, 1}, VCLOCK_OLDER},
      {{2, 0}, {1, 0}, VCLOCK_NEWER},
      {{1, 0, 5}, {1}, VCLOCK_NEWER},
      {{2, 1}, {1, 2}, VCLOCK_CONCURRENT},
      {{1, 1, 0}, {1, 0, 1}, VCLOCK_CONCURRENT},
      {{3}, {3, 1}, VCLOCK_OLDER},
      {{3, 0, 2}, {3, 1}, VCLOCK_CONCURRENT},
  };
  for (const Case& c : cases) {
    VClock a = Of(c.a), b = Of(c.b);
    EXPECT_EQ(c.want, a.Compare(b)) << ::testing::PrintToString(c.a) << " vs "
                                    << ::testing::PrintToString(c.b);
    // The mirror: older <-> newer, equal and concurrent stay.
    int32_t mirror = c.want == VCLOCK_OLDER ? VCLOCK_NEWER
                     : c.want == VCLOCK_NEWER ? VCLOCK_OLDER
                                              : c.want;
    EXPECT_EQ(mirror, b.Compare(a));
  }
}

TEST(VClockTest, MergeTable) {
  struct Case {
    std::vector<int32_t> a, b, want;
  } cases[] = {
      {{3, 1}, {1, 4, 2}, {3, 4, 2}},
      {{1, 4, 2}, {3, 1}, {3, 4, 2}},
      {{}, {0, 7}, {0, 7}},
      {{5}, {}, {5}},
      {{2, 2}, {2, 2}, {2, 2}},
  };
  for (const Case& c : cases) {
    VClock a = Of(c.a);
    VClock b = Of(c.b);
    a.Merge(b);
    EXPECT_EQ(c.want, a.counters()) << ::testing::PrintToString(c.a) << " + "
                                    << ::testing::PrintToString(c.b);
    // The merge is never older than either side.
    EXPECT_NE(VCLOCK_OLDER, a.Compare(b));
    EXPECT_NE(VCLOCK_CONCURRENT, a.Compare(b));
    EXPECT_NE(VCLOCK_OLDER, a.Compare(Of(c.a)));
  }
}

TEST(VClockTest, BlobLayout) {
  // Counters 1.. are little-endian int32, four bytes each.
  const unsigned char blob[] = {0x02, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 0x09 /* partial */};
  VClock from_blob(blob, 8);
  EXPECT_EQ((std::vector<int32_t>{2, 0x7fffffff}), from_blob.counters());
  VClock partial(blob, 9);  // a trailing partial counter is ignored
  EXPECT_EQ(2, partial.count());

  VClock row(5, blob, 8);
  EXPECT_EQ((std::vector<int32_t>{5, 2, 0x7fffffff}), row.counters());
  EXPECT_EQ(8u, row.RemoteSize());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob), 8), row.RemoteBlob());

  // Local counter 5 and an empty blob: one counter, nothing for remote_vclock.
  VClock single(5, nullptr, 0);
  EXPECT_EQ(std::vector<int32_t>{5}, single.counters());
  EXPECT_EQ(0u, single.RemoteSize());
  EXPECT_EQ(nullptr, single.RemoteData());
  EXPECT_TRUE(single.RemoteBlob().empty());

  // Round trip through the stored form.
  VClock back(row.Get(0), row.RemoteData(), row.RemoteSize());
  EXPECT_EQ(row, back);
}

TEST(VClockTest, MappedConstructors) {
  // A copy of another tree's row: local counter at map[0], blob counter i-1 at map[i].
  const unsigned char blob[] = {7, 0, 0, 0, 8, 0, 0, 0};
  VClock mapped(6, blob, sizeof(blob), {2, 0, 1}, 4);
  EXPECT_EQ((std::vector<int32_t>{7, 8, 6, 0}), mapped.counters());

  // A blob longer than the map, and map entries outside the clock, are dropped.
  VClock short_map(6, blob, sizeof(blob), {1, 0}, 2);
  EXPECT_EQ((std::vector<int32_t>{7, 6}), short_map.counters());
  VClock bad_entry(6, blob, sizeof(blob), {0, 9, -1}, 2);
  EXPECT_EQ((std::vector<int32_t>{6, 0}), bad_entry.counters());

  // A peer record: counter i goes to map[i]; the map has one entry per uuid
  // sent, and counters past the uuid list are never read.
  const int32_t peer[] = {4, 5, 6, 99, 100};
  VClock from_peer(peer, 5, {1, 2, 0}, 3);
  EXPECT_EQ((std::vector<int32_t>{6, 4, 5}), from_peer.counters());
  VClock fewer_counters(peer, 1, {1, 2, 0}, 3);
  EXPECT_EQ((std::vector<int32_t>{0, 4, 0}), fewer_counters.counters());
  VClock hostile_map(peer, 3, {5, -3, 1}, 2);
  EXPECT_EQ((std::vector<int32_t>{0, 6}), hostile_map.counters());
}

TEST(VClockTest, SetGrowsAndGetPads) {
  VClock c;
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(0, c.Get(3));
  c.Set(2, 9);
  EXPECT_EQ((std::vector<int32_t>{0, 0, 9}), c.counters());
  EXPECT_EQ(0, c.Get(-1));
}

TEST(TreePairLockTest, PairsAreOrdered) {
  EXPECT_TRUE(TryLock(3, 5));
  EXPECT_FALSE(TryLock(3, 5));
  EXPECT_TRUE(TryLock(5, 3));
  Unlock(3, 5);
  Unlock(3, 5);  // not held: ignored
  EXPECT_TRUE(TryLock(3, 5));
  Unlock(3, 5);
  Unlock(5, 3);
}

TEST(TreePairLockTest, ATreeWhoseRootIsGoneIsNeitherSyncedNorWrittenTo) {
  SetTreeRootGone(7, true);
  EXPECT_FALSE(TryLock(7, 9));
  EXPECT_TRUE(TryLock(9, 7));  // the peer's side of this device is another tree
  SetTreeRootGone(7, false);
  EXPECT_TRUE(TryLock(7, 9));
  Unlock(7, 9);
  Unlock(9, 7);
}

// The other device's sync of a pair shows from its first read of the local
// tree's rows, or its first fetch, until it has read every row (its page
// came back empty) with no fetch after; a device that stops without that
// read shows for kPeerSyncingMs after its last one.
TEST(TreePairLockTest, APeerSyncsThePairUntilItReadEveryRow) {
  enum Note { kRows, kEmpty, kFetch };
  struct Case {
    const char* what;
    std::vector<Note> notes;
    bool syncs;
  } cases[] = {
      {"a page of rows", {kRows}, true},
      {"a fetch", {kFetch}, true},
      {"the empty page after the rows", {kRows, kEmpty}, false},
      {"an empty page alone", {kEmpty}, false},
      {"a fetch after the empty page", {kRows, kEmpty, kFetch}, true},
      {"rows again after the empty page", {kEmpty, kRows}, true},
      {"the empty page after the fetches", {kRows, kEmpty, kFetch, kFetch, kEmpty}, false},
  };
  int32_t local = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++local;
    const int32_t remote = local + 100;
    for (Note n : c.notes) {
      if (n == kFetch) {
        NotePairServed(local, remote);
      } else {
        NotePairFound(local, remote, n == kRows ? 7 : 0);
      }
    }
    const int64_t last = std::max(LastPairFoundMs(local, remote), LastPairServedMs(local, remote));
    ASSERT_GT(last, 0);
    EXPECT_EQ(c.syncs, PeerSyncsPair(local, remote, last));
    EXPECT_FALSE(PeerSyncsPair(local, remote, last + kPeerSyncingMs)) << "the lapse ends it";
    EXPECT_FALSE(PeerSyncsPair(remote, local, last)) << "the pair is ordered";
  }
}

TEST(TreePairLockTest, TwoThreadsNeverHoldTheSamePair) {
  // Both threads race for the same pairs; every pair goes to exactly one.
  constexpr int kPairs = 2000;
  std::vector<std::atomic<int>> holders(kPairs);
  for (auto& h : holders) h = 0;
  std::atomic<bool> go{false};
  auto racer = [&]() {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kPairs; ++i) {
      if (TryLock(1000 + i, 5000 - i)) ++holders[i];
    }
  };
  std::thread t1(racer), t2(racer);
  go = true;
  t1.join();
  t2.join();
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_EQ(1, holders[i].load()) << "pair " << i;
  }
  // Unlocking from another thread frees them for the next taker.
  std::thread releaser([&]() {
    for (int i = 0; i < kPairs; ++i) Unlock(1000 + i, 5000 - i);
  });
  releaser.join();
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(TryLock(1000 + i, 5000 - i));
    Unlock(1000 + i, 5000 - i);
  }
}

}  // namespace
}  // namespace yt
