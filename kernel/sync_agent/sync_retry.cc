/*
 * Keeps one series per tree pair in series_, under mutex_, and posts the pair's sync again when a
 * try or a catch-up falls due. Refused and CatchUp set deadlines and arm the timer, Released
 * brings a try's deadline forward, and OnTimer gathers what is due and hands it to poster_ after
 * dropping the lock. Posting leaves the counts in place, so a further refusal continues the series
 * until Done ends it or a limit is reached. A tick that finds nothing left to wait for stops the
 * timer.
 */
#include "kernel/sync_agent/sync_retry.h"

#include <algorithm>
#include <vector>

#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/post/senders.h"

namespace yt {

int64_t SyncRetry::served_wait_max_ms = 5000;

SyncRetry* SyncRetry::GetInstance() {
  // Never destroyed: its timer may fire while the process exits.
  static SyncRetry* retry = [] {
    SyncRetry* r = new SyncRetry([](int32_t local, int32_t remote, bool manual) {
      IssueSync(local, remote, manual);
    });
    SetPairReleasedHook([](int32_t local, int32_t remote) {
      SyncRetry::GetInstance()->Released(local, remote);
    });
    SetPairCatchUpHook([](int32_t local, int32_t remote) {
      SyncRetry::GetInstance()->CatchUp(local, remote);
    });
    return r;
  }();
  return retry;
}

// first_wait_ms is shifted left by up to 5 and then multiplied by 4 in WaitMs, so 128 times its
// value must fit in an int32_t.
SyncRetry::SyncRetry(Poster poster, int32_t first_wait_ms, int32_t tick_ms)
    : poster_(std::move(poster)), first_wait_ms_(first_wait_ms), timer_(tick_ms, this) {}

// timer_ is declared before mutex_ and series_ and so is destroyed after them; Cancel has to stop
// it first, or a late tick would use members already gone.
SyncRetry::~SyncRetry() { Cancel(); }

// Draws evenly from base to 4 x base, both included. With the default scale, try 3 has base 250 <<
// 2 = 1000 and waits 1000 to 4000 ms; if the refused sync held the pair for 2500 ms, the range
// becomes 2500 to 10000 ms. tries must be at least 1, as the shift is by tries - 1.
int32_t SyncRetry::WaitMs(int tries, int64_t held_ms, bool soon) const {
  int32_t base = soon && tries == 1 ? kSoonFirstWaitMs : first_wait_ms_ << (tries - 1);
  if (held_ms > kMaxHeldMs) held_ms = kMaxHeldMs;
  if (held_ms > base) base = static_cast<int32_t>(held_ms);
  uint32_t draw = 0;
  if (OsRandomBytes(&draw, sizeof(draw)) != 0) draw = static_cast<uint32_t>(tries) * 7919u;
  return base + static_cast<int32_t>(draw % static_cast<uint32_t>(3 * base + 1));
}

bool SyncRetry::Refused(int32_t local_tree_id, int32_t remote_tree_id, bool is_manual,
                        bool held_here, int64_t held_ms, bool soon, bool own_hold) {
  if (IsAborted()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Pair key(local_tree_id, remote_tree_id);
  Series& s = series_[key];
  // A refusal that meets a pending try adds no count and never moves its deadline later, so
  // several refusals before one try cost the series only one.
  if (s.pending) {
    // A try is already due; it carries this request's wish too.
    s.is_manual = s.is_manual || is_manual;
    if (held_here) ReleasedLocked(&s, local_tree_id, remote_tree_id);
    return true;
  }
  own_hold = own_hold && held_here;
  // Each kind of refusal is checked against its own limit. The seventh counted one finds tries at
  // 6 and ends the series; the next refusal after that starts a new one from zero.
  if (own_hold ? s.own_holds >= kMaxOwnHolds : s.tries >= kMaxTries) {
    YT_LOGW("Sync(%d, %d) refused %d times: left to the next sync", local_tree_id, remote_tree_id,
            s.tries + s.own_holds + 1);
    series_.erase(key);
    return false;
  }
  int32_t wait_ms = 0;
  if (own_hold) {
    // Due when the pair is given back; the wait is only a floor should
    // that never be seen.
    ++s.own_holds;
    // tries is still 0 when own holds are all the series has seen, and WaitMs would then shift by
    // -1.
    wait_ms = WaitMs(std::max(1, s.tries), 0, false);
  } else {
    ++s.tries;
    wait_ms = WaitMs(s.tries, held_ms, soon);
  }
  s.pending = true;
  s.is_manual = s.is_manual || is_manual;
  s.due = Clock::now() + std::chrono::milliseconds(wait_ms);
  s.held_here = held_here;
  if (own_hold) {
    YT_LOGI("Sync(%d, %d) refused: the pair is held here; tried again once it is given back",
            local_tree_id, remote_tree_id);
  } else {
    YT_LOGI("Sync(%d, %d) refused: try %d in %d ms", local_tree_id, remote_tree_id, s.tries,
            wait_ms);
  }
  // Given back between the refusal and now: nothing is left to wait for.
  if (held_here) ReleasedLocked(&s, local_tree_id, remote_tree_id);
  // Without a running timer no tick would ever post the try, so the entry goes and the caller
  // learns that none is coming.
  if (!ArmLocked()) {
    series_.erase(key);
    return false;
  }
  return true;
}

bool SyncRetry::ArmLocked() {
  if (armed_) return true;
  if (timer_.Initialize() != 0) return false;
  armed_ = true;
  return true;
}

// Each call moves the deadline to kCatchUpQuietMs from now, so a burst of calls ends in one sync.
// The fetch wait is reset only when no catch-up was waiting; repeated calls leave its time limit
// running.
void SyncRetry::CatchUp(int32_t local_tree_id, int32_t remote_tree_id) {
  if (IsAborted()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Pair key(local_tree_id, remote_tree_id);
  Series& s = series_[key];
  if (s.pending) return;
  if (!s.catch_up) s.catch_up_wait.End();
  s.catch_up = true;
  s.catch_up_due = Clock::now() + std::chrono::milliseconds(kCatchUpQuietMs);
  if (!ArmLocked()) {
    s.catch_up = false;
    // The lookup above may have just created this entry; one that carries counts belongs to a
    // running series and stays.
    if (s.tries == 0 && s.own_holds == 0) series_.erase(key);
  }
}

bool SyncRetry::IsCatchUpWaiting(int32_t local_tree_id, int32_t remote_tree_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = series_.find(Pair(local_tree_id, remote_tree_id));
  return it != series_.end() && it->second.catch_up;
}

// The pair may have been taken again since it was given back, so the lock is checked anew. The
// deadline only moves earlier: a try due in 600 ms comes down to 100 ms, one due in 40 ms keeps
// its time.
void SyncRetry::ReleasedLocked(Series* s, int32_t local_tree_id, int32_t remote_tree_id) {
  if (!s->pending || IsLocked(local_tree_id, remote_tree_id)) return;
  s->held_here = true;
  Clock::time_point soon = Clock::now() + std::chrono::milliseconds(kAfterReleaseMs);
  if (soon < s->due) s->due = soon;
}

void SyncRetry::Released(int32_t local_tree_id, int32_t remote_tree_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = series_.find(Pair(local_tree_id, remote_tree_id));
  if (it == series_.end() || !it->second.held_here) return;
  ReleasedLocked(&it->second, local_tree_id, remote_tree_id);
}

void SyncRetry::Done(int32_t local_tree_id, int32_t remote_tree_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = series_.find(Pair(local_tree_id, remote_tree_id));
  // A try still due stays: it is cheap and the pair may have changed again.
  if (it == series_.end() || it->second.pending) return;
  // The entry still carries the waiting catch-up, so only the counts are reset; OnTimer erases it
  // once the catch-up is posted.
  if (it->second.catch_up) {
    it->second.tries = 0;
    it->second.own_holds = 0;
    return;
  }
  series_.erase(it);
}

void SyncRetry::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    series_.clear();
  }
  // Outside the lock: CleanUp waits for a running callback, which takes it.
  timer_.CleanUp();
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
}

// Own holds are not included. The lookup uses find, so asking about an unknown pair gives 0 and
// creates no entry.
int SyncRetry::Tries(int32_t local_tree_id, int32_t remote_tree_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = series_.find(Pair(local_tree_id, remote_tree_id));
  return it == series_.end() ? 0 : it->second.tries;
}

bool SyncRetry::IsPending(int32_t local_tree_id, int32_t remote_tree_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = series_.find(Pair(local_tree_id, remote_tree_id));
  return it != series_.end() && it->second.pending;
}

void SyncRetry::OnTimer() {
  struct Due {
    int32_t local, remote;
    bool is_manual;
  };
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With the map emptied nothing is waiting, so this same tick also stops the timer.
    if (IsAborted()) series_.clear();
    Clock::time_point now = Clock::now();
    bool waiting = false;
    for (auto it = series_.begin(); it != series_.end();) {
      Series& s = it->second;
      const Pair& pair = it->first;
      if (s.catch_up && s.pending) {
        s.catch_up = false;  // the try pulls as well
        s.catch_up_wait.End();
      }
      // How long the other device has fetched nothing of the pair from here.
      const int64_t now_ms = OsMonotonicMs();
      const int64_t quiet_ms = now_ms - LastPairServedMs(pair.first, pair.second);
      if (s.catch_up) {
        if (s.catch_up_due > now) {
          waiting = true;
        } else {
          // Fetches without a pause hold it back only so long, as a try.
          if (s.catch_up_wait.Holds(quiet_ms < kCatchUpQuietMs, now) ||
              IsLocked(pair.first, pair.second)) {
            // The peer is still fetching, or the pair is busy: later.
            int64_t left = quiet_ms < kCatchUpQuietMs ? kCatchUpQuietMs - quiet_ms : 0;
            // Looked at again when the quiet time could be complete: after 1500 ms of quiet, 500
            // ms from now. A quiet pair that is merely locked is checked again in 50 ms. The time
            // limit on fetches does not override the lock.
            s.catch_up_due = now + std::chrono::milliseconds(std::max<int64_t>(left, 50));
            waiting = true;
          } else {
            due.push_back(Due{pair.first, pair.second, false});
            s.catch_up = false;
            s.catch_up_wait.End();
          }
        }
      }
      if (!s.pending) {
        // An entry with counts outlives its posted try, so that the next refusal goes on from
        // them.
        if (!s.catch_up && s.tries == 0 && s.own_holds == 0) {
          it = series_.erase(it);
        } else {
          ++it;
        }
        continue;
      }
      if (s.due > now) {
        waiting = true;
        ++it;
        continue;
      }
      const bool pulled =
          quiet_ms < kServedQuietMs || PeerSyncsPair(pair.first, pair.second, now_ms);
      // The limit runs from the first tick that finds the try due; moving due does not restart it.
      // A fetch 300 ms ago puts the try off by 700 ms, and a peer that is quiet but still syncing
      // the pair by 50 ms.
      if (s.try_wait.Holds(pulled, now)) {
        // The other device is pulling from here: after its pull.
        s.due = now + std::chrono::milliseconds(std::max<int64_t>(kServedQuietMs - quiet_ms, 50));
        waiting = true;
        ++it;
        continue;
      }
      s.try_wait.End();
      due.push_back(Due{pair.first, pair.second, s.is_manual});
      s.pending = false;
      s.is_manual = false;
      s.held_here = false;
      ++it;
    }
    // Stopped and marked under mutex_, so a concurrent Refused or CatchUp cannot see armed_ set
    // for a timer that has stopped; the next one arms it again.
    if (!waiting) {
      // On the timer thread: disarms without waiting for this very call.
      timer_.CleanUp();
      armed_ = false;
    }
  }
  // Called without mutex_, which is not recursive: a poster that came back into Refused or Done on
  // this thread would deadlock. Syncs already gathered are still posted if Cancel clears the map
  // meanwhile.
  for (const Due& d : due) poster_(d.local, d.remote, d.is_manual);
}

}  // namespace yt
