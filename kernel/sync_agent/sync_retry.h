// Another try, soon, for a sync that found its tree pair taken. A sync of a
// pair gives up when the pair is held elsewhere: here by an incoming
// transfer, or on the other device, whose data port refuses our GET or PUT
// while its own sync of the pair runs. When two devices start syncing the
// same pair at the same moment, each refuses the other, and without another
// try nothing would move until the periodic sync. So the refused side posts
// the sync again after a short random wait (the waits of the two sides
// differ, so one of them gets through), a few times at most, with the wait
// growing each time. A wait is never shorter than the refused sync held the
// pair: the other side's sync of the same changes takes about as long, and
// a side that is back sooner finds it still running and refuses it again,
// and is refused in turn, round after round. Deadlines are kept on the
// monotonic clock (OsTimer).
#ifndef YT_KERNEL_SYNC_AGENT_SYNC_RETRY_H_
#define YT_KERNEL_SYNC_AGENT_SYNC_RETRY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "kernel/runtime/os_timer.h"

namespace yt {

class SyncRetry : public IOnTimer {
 public:
  // Tries after the first refusal of a series; then the pair waits for the
  // next sync anything else asks for.
  static constexpr int kMaxTries = 6;
  // Refusals by the pair held here by this process's own transfers that a
  // series takes on top of its tries (see Refused).
  static constexpr int kMaxOwnHolds = 1000;
  // The wait before try n (1-based) is drawn from [kFirstWaitMs, 4 x
  // kFirstWaitMs] x 2^(n-1).
  static constexpr int kFirstWaitMs = 250;
  // The wait after a pair held here was given back: a sender pushing in
  // several parts takes the pair again for its next part before it.
  static constexpr int kAfterReleaseMs = 100;
  // The most a long hold of the pair lengthens the wait: a wait is drawn
  // from at most [kMaxHeldMs, 4 x kMaxHeldMs] on its account.
  static constexpr int kMaxHeldMs = 30000;
  // The least wait of a sync that met the other device's pull of the pair
  // (counted as a hold of the pair, see Refused): the longest first wait,
  // so that the pull's next try comes before it.
  static constexpr int kYieldToPullMs = 4 * kFirstWaitMs;
  // The first wait of a sync refused for a cause that passes within moments
  // is drawn from [kSoonFirstWaitMs, 4 x kSoonFirstWaitMs]: one that had
  // something to pull (the other device's sync gives way to a pull, unless
  // it pulls too), or one the other device refused for not knowing the
  // tree yet (a new tree is announced beside its first sync). Both happen
  // when two devices that just joined start their syncs of the pair at
  // once. Later tries wait as any other.
  static constexpr int kSoonFirstWaitMs = 50;

  // A try falls due only once the other device has fetched nothing of the
  // pair from here for this long, and does not read this tree's rows for
  // its sync of the pair (PeerSyncsPair): while it pulls, a sync of the
  // pair here would take the pair between two of its GETs and refuse the
  // next ones.
  // Its pull ends, and the try follows. A try waits so at most
  // served_wait_max_ms from when it fell due: a device that keeps fetching
  // from here (its own sync may wait for this one's changes) never holds a
  // try back for good.
  static constexpr int kServedQuietMs = 1000;
  static int64_t served_wait_max_ms;  // 5000

  // How long a pair whose peer fetched data from here must have been quiet
  // (nothing sent to it, the pair not held) before its catch-up sync.
  static constexpr int kCatchUpQuietMs = 2000;

  // Posts one sync request (local tree, remote tree, manual).
  typedef std::function<void(int32_t, int32_t, bool)> Poster;

  // The process-wide one, which posts to the router's sync fronter.
  static SyncRetry* GetInstance();

  // poster: where due tries go. first_wait_ms: the scale of the waits.
  // tick_ms: how often pending tries are looked at while there are any.
  explicit SyncRetry(Poster poster, int32_t first_wait_ms = kFirstWaitMs, int32_t tick_ms = 50);
  ~SyncRetry() override;

  // The sync of the pair was refused: another try is due after a random
  // wait. A manual request stays manual. False when the pair has had its
  // tries (the series ends and is forgotten) or the kernel is exiting.
  // held_here: the pair was held by this process (an incoming transfer);
  // the try is then due as soon as the pair is given back (Released), not
  // after the wait. held_ms: how long the refused sync itself held the pair;
  // the wait is drawn from [held_ms, 4 x held_ms] when that is longer.
  // soon: refused for a cause that passes within moments (see
  // kSoonFirstWaitMs).
  // own_hold: the sync found the pair taken by this process's own transfer
  // (the other device's push in parts): that is no meeting of two syncs,
  // and the try, due when the pair is given back, is not counted against
  // the series (its waits do not grow with it), up to kMaxOwnHolds of them.
  bool Refused(int32_t local_tree_id, int32_t remote_tree_id, bool is_manual,
               bool held_here = false, int64_t held_ms = 0, bool soon = false,
               bool own_hold = false);
  // The pair was given back here: a try waiting for that is due now.
  void Released(int32_t local_tree_id, int32_t remote_tree_id);
  // The other device of the pair fetched data from here and has finished
  // (see TakePairServed): a sync of the pair is due once the pair has been
  // quiet for kCatchUpQuietMs, to bring this device's copy of that device's
  // rows up to date. A try already due does that and takes its place.
  void CatchUp(int32_t local_tree_id, int32_t remote_tree_id);
  // For tests: a catch-up of the pair is waiting.
  bool IsCatchUpWaiting(int32_t local_tree_id, int32_t remote_tree_id);
  // The sync of the pair went through: its series ends.
  void Done(int32_t local_tree_id, int32_t remote_tree_id);
  // Forgets every pending try (the kernel stops).
  void Cancel();

  // For tests: tries pending or counted for the pair.
  int Tries(int32_t local_tree_id, int32_t remote_tree_id);
  bool IsPending(int32_t local_tree_id, int32_t remote_tree_id);

  void OnTimer() override;

 private:
  typedef std::chrono::steady_clock Clock;
  typedef std::pair<int32_t, int32_t> Pair;
  // A due sync's wait for the other device's fetches of the pair to pause:
  // at most served_wait_max_ms from the first time it is asked.
  struct FetchWait {
    bool on = false;
    Clock::time_point since;
    // Whether the sync still waits at now, the fetches going on or not.
    bool Holds(bool fetching, Clock::time_point now) {
      if (!on) {
        on = true;
        since = now;
      }
      return fetching && now - since < std::chrono::milliseconds(served_wait_max_ms);
    }
    void End() { on = false; }
  };
  struct Series {
    int tries = 0;
    int own_holds = 0;
    bool pending = false;
    bool is_manual = false;
    bool held_here = false;
    Clock::time_point due;
    bool catch_up = false;
    Clock::time_point catch_up_due;
    // The due catch-up's, and the due try's, wait for the other device's
    // fetches to pause.
    FetchWait catch_up_wait;
    FetchWait try_wait;
  };
  // With mutex_ held: starts the timer unless it runs. False when it cannot.
  bool ArmLocked();

  int32_t WaitMs(int tries, int64_t held_ms, bool soon) const;
  // With mutex_ held: a pending try of a pair held here that is free now
  // is due shortly.
  void ReleasedLocked(Series* s, int32_t local_tree_id, int32_t remote_tree_id);

  Poster poster_;
  int32_t first_wait_ms_;
  OsTimer timer_;
  std::mutex mutex_;
  std::map<Pair, Series> series_;
  bool armed_ = false;  // guarded by mutex_
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_AGENT_SYNC_RETRY_H_
