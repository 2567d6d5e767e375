// Devices that presented the account key for the first time and wait for the
// user of this device to take them into the account or refuse them, and
// questions about the account's own devices that show another key than the
// one pinned for them (or none, or their first). Until the user's yes a new
// device has no device row, and every handler answers it as a device it
// does not know. Held in memory only (a device still there is noted again
// at its next description after a restart), bounded per address and in
// total. One of the account's devices that comes into the list or leaves
// it, and a refusal, have the lists shown to the user built again (a backup
// row says when its device waits for the user's yes).
#ifndef YT_KERNEL_ROWS_WAITING_DEVICES_H_
#define YT_KERNEL_ROWS_WAITING_DEVICES_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kernel/proto/kernel.pb.h"

namespace yt {

// Why a device waits for the user's yes.
enum WaitingKind {
  // Not one of the account's devices yet.
  WAITING_NEW_DEVICE = 0,
  // One of the account's devices, stored before devices had keys, that
  // shows a key for the first time.
  WAITING_FIRST_KEY = 1,
  // One of the account's devices that shows a key other than the one
  // pinned for it (its key was lost, or it was set up again).
  WAITING_NEW_KEY = 2,
  // One of the account's devices with a pinned key that shows none (a
  // build without keys).
  WAITING_NO_KEY = 3,
};

struct WaitingDevice {
  std::string uuid;
  std::string name;
  int32_t type = 0;  // DeviceKind, as a device row holds it
  std::string address;  // where it answered or asked from; empty when unknown
  bool is_ipv6 = false;
  int32_t route_port = 0;
  int32_t data_port = 0;
  int32_t version = 0;
  std::string public_key;  // the key it proved, pinned at the user's yes
  int32_t kind = WAITING_NEW_DEVICE;
};

// New devices held, in total and per address.
constexpr size_t kMaxWaitingDevices = 16;
constexpr size_t kMaxWaitingDevicesPerAddress = 2;
// Questions about the account's devices held (one per device), apart from
// the new devices: they never take a new device's place.
constexpr size_t kMaxKeyQuestions = 16;
// How long a refusal keeps a device from being noted again at its address
// (a question about one of the account's devices: at any address).
constexpr int64_t kRefusalLifetimeMs = 10 * 60 * 1000;
// How long a question about one of the account's devices stays listed
// after its latest claim.
constexpr int64_t kKeyQuestionLifetimeMs = 10 * 60 * 1000;

// What the user is shown of a key and names at the yes: the first 80 bits
// of the key's SHA-256 in base32, in four groups of four ("ABCD-EFGH-...");
// empty for no key.
std::string KeyFingerprint(const std::string& key);

// Notes the described device (uuid checked by the caller) as waiting at
// address (may be null), with the key it proved (msg.public_key(), empty
// when none).
//
// A new device (WAITING_NEW_DEVICE) has one entry per uuid, address and key,
// refreshed in its place when noted again: a key once noted stays with its
// entry, and another key shown by the same device at the same address is a
// question of its own. Beyond the bounds (of that address, else of all new
// devices) the entry that goes is one of the address that presented the
// most new uuids lately, of those the one noted fewest times, then the
// oldest: an address that churns uuids loses its places before a device
// that keeps asking.
//
// A question about one of the account's devices (any other kind) holds one
// place whatever the address and key: the latest claim replaces the one
// before in its place (its key, address and kind), and it lapses
// kKeyQuestionLifetimeMs after that claim. Beyond kMaxKeyQuestions the
// question claimed least lately goes.
//
// A pair the user refused lately is not noted again.
void NoteWaitingDevice(const MsgDevice& msg, const char* address, bool is_ipv6,
                       WaitingKind kind = WAITING_NEW_DEVICE);
// Oldest first.
std::vector<WaitingDevice> ListWaitingDevices();

enum WaitingTake {
  WAITING_TAKEN = 0,
  // No entry of that device (at that address) waits.
  WAITING_NONE = 1,
  // The device waits (at that address), but with another key than the one
  // named: nothing is taken.
  WAITING_OTHER_KEY = 2,
};
// Takes out the entry of uuid (at address, or at any address when address
// is empty) whose key has the fingerprint given (KeyFingerprint; empty for
// an entry without a key; case and '-' aside): the user's yes takes exactly
// the key that was shown to the user.
WaitingTake TakeWaitingDevice(const std::string& uuid, const std::string& address,
                              const std::string& fingerprint, WaitingDevice* out);
// Drops every entry and refusal of uuid (the device was taken into the
// account or forgotten: what waited in its name is moot).
void DropWaitingDevice(const std::string& uuid);
// Takes out the entries of uuid (at address, or all of that uuid when
// address is empty) and keeps them from being noted again for
// kRefusalLifetimeMs (a device that asks again later is asked about again);
// false when there was none.
bool RefuseWaitingDevice(const std::string& uuid, const std::string& address);
// The uuids of the devices that wait for the user's yes and of those the
// user refused lately: neither is taken by this device meanwhile.
std::set<std::string> WaitingOrRefusedUuids();
// For tests: how long a refusal holds, and a question about one of the
// account's devices.
void SetRefusalLifetimeMs(int64_t ms);
void SetKeyQuestionLifetimeMs(int64_t ms);
// Forgets every entry and refusal.
void ClearWaitingDevices();

// The other way round: devices that refused this device's description
// because their user has not said yes to this device yet (its key, or it as
// a new device). Learned from their refusals only, so it says what the
// other device said last; a note lapses kYesAwaitedLifetimeMs after the
// refusal (the other device is told this device's description again well
// before, when they meet again), and goes at once when the device takes a
// description. At most kMaxYesAwaited devices, the one refused least lately
// going first. A change has the lists shown to the user built again.
constexpr size_t kMaxYesAwaited = 64;
constexpr int64_t kYesAwaitedLifetimeMs = 30 * 60 * 1000;
void NoteYesAwaitedBy(const std::string& uuid);
void DropYesAwaitedBy(const std::string& uuid);
// The uuids of the devices that wait for their user's yes to this device.
std::set<std::string> YesAwaitedByUuids();
// For tests: how long a note holds; forgets every note.
void SetYesAwaitedLifetimeMs(int64_t ms);
void ClearYesAwaited();

}  // namespace yt

#endif  // YT_KERNEL_ROWS_WAITING_DEVICES_H_
