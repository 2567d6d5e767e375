// Which key speaks for which device. A device's public key is pinned once:
// when the user takes the device into the account, when a device of another
// account is first stored from a description it proved, or, for a device
// of another account stored before devices had keys, at its first proved
// contact from an address already stored for it. Another key replaces it
// only at the user's yes. From then on a request, an answer or a
// description acts for the device only with a proof of that key
// (kernel/message/proof.h), wherever it comes from; an address says where to
// reach a device, never who it is. This device's own uuid is spoken for by
// its own key alone.
#ifndef YT_KERNEL_ROWS_DEVICE_KEYS_H_
#define YT_KERNEL_ROWS_DEVICE_KEYS_H_

#include <cstdint>
#include <string>

namespace yt {

// The raw key pinned for uuid (this device's own key for its own uuid);
// empty when none is.
std::string GetPinnedKey(const std::string& uuid);
// Pins key for uuid when none is pinned yet (never a key that is malformed or
// of small order). True when key is (now) the pinned one. Counters taken from
// the key before stay taken.
bool PinDeviceKey(const std::string& uuid, const std::string& key);

// Forgets the key pinned for uuid (not this device's own): the user took
// another one for it, or forgot the device.
void UnpinDeviceKey(const std::string& uuid);

enum ProofFreshness {
  kProofFresh,     // taken now
  kProofStale,     // names another run, or a time that no longer counts
  kProofReplayed,  // taken before
};
// Takes the run and counter of a proof made with key for uuid: each counter
// once, and only while fresh by this device's own run and clock
// (kernel/message/freshness.h), so nothing is written anywhere before a
// request acts and a restart makes every earlier proof worthless. Counters
// are kept per key, so a stranger's proofs never use up those of the device
// it names, and those of this device's own key and of pinned keys are never
// pushed out by other keys'.
ProofFreshness TakeProofCounter(const std::string& uuid, const std::string& key, uint64_t run,
                                uint64_t counter);
// Forgets the counters held in memory: a new run.
void ResetProofCounters();

// The device whose key the message this thread handles now was proved with:
// set by the head check of a request, or around the handling of an answer.
// Descriptions of a pinned device are applied only under its own proof.
class ScopedProvenDevice {
 public:
  ScopedProvenDevice(const std::string& uuid, const std::string& key);
  ~ScopedProvenDevice();
  ScopedProvenDevice(const ScopedProvenDevice&) = delete;
  ScopedProvenDevice& operator=(const ScopedProvenDevice&) = delete;

 private:
  std::string previous_uuid_;
  std::string previous_key_;
};
// Set and cleared by the serving thread around each request.
void SetProvenDevice(const std::string& uuid, const std::string& key);
void ClearProvenDevice();
// The key proved for uuid on this thread now; empty when none.
std::string ProvenKeyOf(const std::string& uuid);

// Records address as one where the device of uuid (whose key was just
// proved) is reached: a device that comes back at its own address with its
// proof is reached there again at once.
void NoteProvedAddress(const std::string& uuid, const std::string& address);

}  // namespace yt

#endif  // YT_KERNEL_ROWS_DEVICE_KEYS_H_
