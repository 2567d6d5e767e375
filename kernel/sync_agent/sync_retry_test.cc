#include "kernel/sync_agent/sync_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/os_time.h"
#include "kernel/sync/tree_pair_lock.h"

namespace yt {
namespace {

typedef std::tuple<int32_t, int32_t, bool> Post;

// Records what a SyncRetry posts.
class Posts {
 public:
  SyncRetry::Poster poster() {
    return [this](int32_t local, int32_t remote, bool manual) {
      std::lock_guard<std::mutex> lock(mu_);
      posts_.emplace_back(local, remote, manual);
    };
  }
  std::vector<Post> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  // Waits (up to a minute, for a loaded machine) until n posts were made.
  bool WaitFor(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (Get().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Post> posts_;
};

TEST(SyncRetryTest, ARefusedSyncIsPostedAgainAFewTimesThenLeftAlone) {
  Posts posts;
  SyncRetry retry(posts.poster(), 1, 2);
  // A manual request stays manual; a refusal while a try is due adds none.
  ASSERT_TRUE(retry.Refused(3, 5, true));
  ASSERT_TRUE(retry.Refused(3, 5, false));
  ASSERT_TRUE(posts.WaitFor(1));
  EXPECT_EQ(Post(3, 5, true), posts.Get()[0]);
  EXPECT_EQ(1, retry.Tries(3, 5));
  for (int n = 2; n <= SyncRetry::kMaxTries; ++n) {
    ASSERT_TRUE(retry.Refused(3, 5, false));
    ASSERT_TRUE(posts.WaitFor(n));
    EXPECT_EQ(Post(3, 5, false), posts.Get()[n - 1]);
  }
  EXPECT_EQ(SyncRetry::kMaxTries, retry.Tries(3, 5));
  // The bound is reached: the series ends and is forgotten, so the next
  // refusal (of another sync asked for later) starts a new one.
  EXPECT_FALSE(retry.Refused(3, 5, false));
  EXPECT_EQ(0, retry.Tries(3, 5));
  EXPECT_TRUE(retry.Refused(3, 5, false));
  EXPECT_EQ(1, retry.Tries(3, 5));
  ASSERT_TRUE(posts.WaitFor(SyncRetry::kMaxTries + 1));
}

TEST(SyncRetryTest, ASyncThatWentThroughEndsItsSeriesAndCancelDropsWhatIsDue) {
  Posts posts;
  SyncRetry quick(posts.poster(), 1, 2);
  ASSERT_TRUE(quick.Refused(1, 2, false));
  ASSERT_TRUE(posts.WaitFor(1));
  quick.Done(1, 2);
  EXPECT_EQ(0, quick.Tries(1, 2));

  // Waits of a minute: nothing is due before Cancel.
  SyncRetry slow(posts.poster(), 60000, 2);
  ASSERT_TRUE(slow.Refused(7, 8, false));
  ASSERT_TRUE(slow.Refused(8, 7, false));
  EXPECT_TRUE(slow.IsPending(7, 8));
  slow.Done(7, 8);  // another sync of the pair: the try stays due
  EXPECT_TRUE(slow.IsPending(7, 8));
  slow.Cancel();
  EXPECT_FALSE(slow.IsPending(7, 8));
  EXPECT_EQ(0, slow.Tries(8, 7));
  EXPECT_EQ(1u, posts.Get().size());
  // Armed afresh after a cancel.
  quick.Cancel();
  ASSERT_TRUE(quick.Refused(4, 6, false));
  ASSERT_TRUE(posts.WaitFor(2));
}

TEST(SyncRetryTest, APairHeldHereIsTriedSoonAfterItIsGivenBack) {
  Posts posts;
  // Waits of a minute: a post before that comes from the release.
  SyncRetry retry(posts.poster(), 60000, 2);
  ASSERT_TRUE(TryLock(41, 42));
  ASSERT_FALSE(TryLock(41, 42));  // the sync that finds the pair taken
  ASSERT_TRUE(retry.Refused(41, 42, false, true));
  // A pair taken on the other device waits as before.
  ASSERT_TRUE(retry.Refused(43, 44, false, false));
  retry.Released(43, 44);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * SyncRetry::kAfterReleaseMs));
  EXPECT_TRUE(posts.Get().empty());
  // Given back: what was refused is tried again without the wait.
  Unlock(41, 42);
  retry.Released(41, 42);
  ASSERT_TRUE(posts.WaitFor(1));
  EXPECT_EQ(Post(41, 42, false), posts.Get()[0]);
  EXPECT_TRUE(retry.IsPending(43, 44));
  // Given back before the refusal was noted: due at once as well.
  ASSERT_TRUE(TryLock(41, 42));
  ASSERT_FALSE(TryLock(41, 42));
  Unlock(41, 42);
  ASSERT_TRUE(retry.Refused(41, 42, false, true));
  ASSERT_TRUE(posts.WaitFor(2));
  retry.Cancel();
}

// The other device pushes in parts, and this device's sync of the pair
// finds it held by each incoming part in turn: those refusals are no meeting
// of two syncs. Each is tried again when the part ends, and none counts
// against the series: the next refusal by the other device still gets the
// first, short wait, and the series does not end after a few parts.
TEST(SyncRetryTest, RefusalsByThisDevicesOwnTransfersDoNotUseUpTheTries) {
  Posts posts;
  SyncRetry retry(posts.poster(), 1, 2);
  const int kParts = 3 * SyncRetry::kMaxTries;
  for (int n = 1; n <= kParts; ++n) {
    ASSERT_TRUE(TryLock(61, 62));
    ASSERT_TRUE(retry.Refused(61, 62, false, true, 0, false, true)) << n;
    Unlock(61, 62);
    retry.Released(61, 62);
    ASSERT_TRUE(posts.WaitFor(n));
  }
  EXPECT_EQ(0, retry.Tries(61, 62));
  ASSERT_TRUE(retry.Refused(61, 62, false));
  EXPECT_EQ(1, retry.Tries(61, 62));
  ASSERT_TRUE(posts.WaitFor(kParts + 1));
  retry.Done(61, 62);
  EXPECT_EQ(0, retry.Tries(61, 62));
  EXPECT_FALSE(retry.IsPending(61, 62));
  retry.Cancel();
}

// A sync that held the pair a long time before it was refused waits at
// least as long: the other side's sync of the same changes would still run
// after the usual short wait, and refuse it again.
TEST(SyncRetryTest, ASyncRefusedAfterALongHoldWaitsAsLong) {
  Posts posts;
  SyncRetry retry(posts.poster(), 1, 2);
  ASSERT_TRUE(retry.Refused(51, 52, false, false, SyncRetry::kMaxHeldMs));
  // A hold beyond any bound still gives a wait, not one cut short.
  ASSERT_TRUE(retry.Refused(55, 56, false, false, int64_t{1} << 40));
  ASSERT_TRUE(retry.Refused(53, 54, false, false, 0));
  ASSERT_TRUE(posts.WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ((std::vector<Post>{Post(53, 54, false)}), posts.Get());
  EXPECT_TRUE(retry.IsPending(51, 52));
  EXPECT_TRUE(retry.IsPending(55, 56));
  retry.Cancel();
}

// A sync refused for a cause that passes within moments (it had something
// to pull, and the other device's sync gives way to a pull) is tried again
// soon, once. Its later tries, and other refused syncs, wait as before.
TEST(SyncRetryTest, ARefusalThatPassesSoonIsTriedSoonOnce) {
  Posts posts;
  SyncRetry retry(posts.poster(), 60000, 2);
  ASSERT_TRUE(retry.Refused(71, 72, false, false, 0, true));
  ASSERT_TRUE(retry.Refused(73, 74, false, false, 0, false));
  ASSERT_TRUE(posts.WaitFor(1));
  EXPECT_EQ(Post(71, 72, false), posts.Get()[0]);
  ASSERT_TRUE(retry.Refused(71, 72, false, false, 0, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(8 * SyncRetry::kSoonFirstWaitMs));
  EXPECT_EQ(1u, posts.Get().size());
  EXPECT_TRUE(retry.IsPending(71, 72));
  EXPECT_TRUE(retry.IsPending(73, 74));
  // One that held the pair long waits as long all the same.
  ASSERT_TRUE(retry.Refused(75, 76, false, false, SyncRetry::kMaxHeldMs, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(8 * SyncRetry::kSoonFirstWaitMs));
  EXPECT_TRUE(retry.IsPending(75, 76));
  EXPECT_EQ(1u, posts.Get().size());
  retry.Cancel();
}

// While the other device pulls from here, a try of the pair waits: taken
// between two of its GETs, the pair would refuse the next ones. It follows
// once the pull has been quiet a while; other pairs are not held up.
TEST(SyncRetryTest, ATryWaitsWhileTheOtherDevicePullsFromHere) {
  Posts posts;
  SyncRetry retry(posts.poster(), 1, 2);
  NotePairServed(81, 82);
  ASSERT_TRUE(retry.Refused(81, 82, false));
  ASSERT_TRUE(retry.Refused(83, 84, false));
  ASSERT_TRUE(posts.WaitFor(1));
  EXPECT_EQ(Post(83, 84, false), posts.Get()[0]);
  // Served again and again, as a pull's files go out.
  const auto step = std::chrono::milliseconds(SyncRetry::kServedQuietMs / 5);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(step);
    NotePairServed(81, 82);
  }
  EXPECT_EQ(1u, posts.Get().size());
  EXPECT_TRUE(retry.IsPending(81, 82));
  const int64_t last = LastPairServedMs(81, 82);
  ASSERT_TRUE(posts.WaitFor(2));
  EXPECT_EQ(Post(81, 82, false), posts.Get()[1]);
  EXPECT_GE(OsMonotonicMs() - last, SyncRetry::kServedQuietMs);
}

// A device that keeps fetching from here without a pause (its own sync of
// the pair may be waiting for this one's changes) holds a try back only so
// long: then the try goes, while the fetches still come.
TEST(SyncRetryTest, FetchesWithoutAPauseHoldATryBackOnlySoLong) {
  const int64_t was = SyncRetry::served_wait_max_ms;
  SyncRetry::served_wait_max_ms = 2 * SyncRetry::kServedQuietMs;
  Posts posts;
  SyncRetry retry(posts.poster(), 1, 2);
  NotePairServed(91, 92);
  ASSERT_TRUE(retry.Refused(91, 92, false));
  const int64_t began = OsMonotonicMs();
  const auto step = std::chrono::milliseconds(SyncRetry::kServedQuietMs / 10);
  while (posts.Get().empty() && OsMonotonicMs() - began < 20 * SyncRetry::kServedQuietMs) {
    std::this_thread::sleep_for(step);
    NotePairServed(91, 92);
  }
  ASSERT_EQ(1u, posts.Get().size());
  EXPECT_EQ(Post(91, 92, false), posts.Get()[0]);
  EXPECT_GE(OsMonotonicMs() - began, SyncRetry::served_wait_max_ms);

  // So is the catch-up sync after the fetches.
  retry.CatchUp(93, 94);
  const int64_t asked = OsMonotonicMs();
  while (posts.Get().size() < 2 && OsMonotonicMs() - asked < 20 * SyncRetry::kServedQuietMs) {
    std::this_thread::sleep_for(step);
    NotePairServed(93, 94);
  }
  ASSERT_EQ(2u, posts.Get().size());
  EXPECT_EQ(Post(93, 94, false), posts.Get()[1]);
  SyncRetry::served_wait_max_ms = was;
}

// A peer that fetched data from here has finished: the pair is synced once
// it has been quiet, never while it is held, and not twice when a try is
// due anyway.
TEST(SyncRetryTest, APairAPeerFetchedFromIsSyncedOnceItIsQuiet) {
  NotePairServed(61, 62);
  EXPECT_GT(LastPairServedMs(61, 62), 0);
  EXPECT_TRUE(TakePairServed(61, 62));
  EXPECT_FALSE(TakePairServed(61, 62));  // one catch-up per fetch

  Posts posts;
  SyncRetry retry(posts.poster(), 60000, 2);
  const auto quiet = std::chrono::milliseconds(SyncRetry::kCatchUpQuietMs);
  ASSERT_TRUE(TryLock(61, 62));
  NotePairServed(61, 62);
  retry.CatchUp(61, 62);
  // A try is due for another pair: its catch-up is left to that try.
  ASSERT_TRUE(retry.Refused(63, 64, false));
  retry.CatchUp(63, 64);
  std::this_thread::sleep_for(2 * quiet);
  EXPECT_TRUE(posts.Get().empty());
  EXPECT_TRUE(retry.IsCatchUpWaiting(61, 62));
  EXPECT_FALSE(retry.IsCatchUpWaiting(63, 64));
  Unlock(61, 62);
  ASSERT_TRUE(posts.WaitFor(1));
  EXPECT_EQ(Post(61, 62, false), posts.Get()[0]);
  EXPECT_FALSE(retry.IsCatchUpWaiting(61, 62));
  std::this_thread::sleep_for(quiet);
  EXPECT_EQ(1u, posts.Get().size());
  retry.Cancel();
}

TEST(SyncRetryTest, NothingIsScheduledWhileTheKernelExits) {
  Posts posts;
  SyncRetry retry(posts.poster(), 1, 2);
  SetAborted(true);
  EXPECT_FALSE(retry.Refused(1, 2, false));
  SetAborted(false);
  EXPECT_EQ(0, retry.Tries(1, 2));
}

}  // namespace
}  // namespace yt
