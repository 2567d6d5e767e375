// Freshness of requests between devices, given by whoever receives them.
//
// Each run of the kernel draws a random run id, and reads its own clock
// (OsBootMicros: it never goes back and is nobody else's). Every answer
// proof carries both, so whoever asks learns the answering device's run and
// where its clock stands. A request proof names the recipient's run and a
// counter on the recipient's clock as the signer reckons it from that
// answer; the recipient takes it once, only under its current run and only
// while its own clock is near the counter. No two computers' calendars are
// ever compared, nothing is written to disk before a request acts, and a
// restart makes everything signed for the run before it worthless. A
// request naming a run or a time that no longer counts is refused with a
// proof of the current ones (ERR_AGAIN), and the signer goes again at once.
#ifndef YT_KERNEL_MESSAGE_FRESHNESS_H_
#define YT_KERNEL_MESSAGE_FRESHNESS_H_

#include <cstdint>
#include <string>

namespace yt {

// How far a counter may lie behind or ahead of the recipient's clock. The
// signer reckons the clock from an answer: it lags by the answer's way back,
// and a request may wait in a queue before it leaves.
constexpr int64_t kFreshPastMicros = 60ll * 1000 * 1000;
constexpr int64_t kFreshAheadMicros = 10ll * 1000 * 1000;

// This run's id (never 0) and this device's clock now.
uint64_t OwnRunId();
int64_t OwnFreshClock();
// Draws a new run id and forgets what was learnt of other devices' runs:
// a start of the kernel.
void StartFreshRun();

// Records the run and clock that device uuid showed in a proved answer.
void NoteFreshValue(const std::string& uuid, uint64_t run, int64_t clock);
// The run and counter to sign a request to uuid with: this device's own for
// its own uuid; run 0 for a device not heard from yet, or none named (its
// refusal hands out its values). Counters to one run never repeat, nor do
// two proofs of this run carry the same one.
void NextFreshValue(const std::string& uuid, uint64_t* run, uint64_t* counter);

}  // namespace yt

#endif  // YT_KERNEL_MESSAGE_FRESHNESS_H_
