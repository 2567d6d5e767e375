// Device and DeviceIP rows: storing what another device says about itself,
// address aging, offline marking, route-port lookups, and undoing a device's
// membership of the account.
#ifndef YT_KERNEL_ROWS_DEVICE_ROWS_H_
#define YT_KERNEL_ROWS_DEVICE_ROWS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/database/content_operation.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/values/device.h"

namespace yt {

// Device.status values.
enum DeviceRowStatus : int32_t { DEVICE_ONLINE = 1, DEVICE_OFFLINE = 2 };

// The Device row with that uuid (a bound value), or null.
std::unique_ptr<Device> GetDeviceByUuid(const std::string& uuid);

// Whether a request that comes from address may be the device's own: the
// address is one the device is known at here (its DeviceIP rows). This
// device (id 0) is known at 127.0.0.1 and at the process's source address.
// An empty or malformed address is nobody's.
bool IsDeviceKnownAt(int32_t device_id, const std::string& address);

// Applies a device description received from a peer: the device row, the
// address it answered on (may be null), creators, syncs, trees and sync
// modes. is_mine says the description came with proof of the account; a
// device stored as the account's is never changed by one without it.
// Returns the device's row id, 0 for this device's own description (nothing
// written), -1 on failure (a description carrying a malformed uuid is one).
//
// While Config::GetConfirmNewDevices() holds, a description with is_mine of
// a device that is not yet the account's (unknown, or stored as another
// account's) writes nothing: the device is noted as waiting for the user
// (NoteWaitingDevice, at address) and kDeviceWaitsForUser is returned. So
// does, whatever that setting, a description with is_mine of one of the
// account's devices that shows its first key, or a key other than the one
// pinned for it, or none where one is pinned: a key is taken only at the
// user's yes.
constexpr int32_t kDeviceWaitsForUser = -2;
int32_t StoreDeviceIntoDatabase(const MsgDevice& msg, const char* address, bool is_mine,
                                bool is_ipv6, bool is_share_sync);
// Notes the described device (proved as ProvenKeyOf says) as waiting when it
// is one of the account's devices that shows its first key, another key or
// none where one is pinned; true when it was noted. Nothing is written.
bool NoteKeyQuestion(const MsgDevice& msg, const char* address, bool is_ipv6);
// The user forgets one of the account's devices: it is no longer the
// account's (its trees here are dropped, as when it leaves), its key is no
// longer pinned, its addresses are forgotten, and what waited in its name is
// dropped. Until the user takes it in again it is a new device, from any
// address: it waits for the user's yes whatever Config::GetConfirmNewDevices()
// says, and no key is pinned nor address learnt for it meanwhile (not even
// as a device of another account). False when no such device is stored.
bool ForgetAccountDevice(const std::string& uuid);
// Takes the waiting device of uuid (at address; any address when empty)
// whose key has the fingerprint the user was shown (KeyFingerprint; empty
// for none) into the account, as the user said yes to it: its row becomes
// the account's, known at the address it waited at, with that key pinned
// (for a device that showed another key or none, or that was forgotten, in
// place of any pinned before). The row id; kWaitsWithAnotherKey when the
// device waits, but no longer with the key shown (nothing is taken); -1
// when no such device waits or it cannot be stored.
constexpr int32_t kWaitsWithAnotherKey = -3;
int32_t AcceptWaitingDeviceIntoDatabase(const std::string& uuid, const std::string& address,
                                        const std::string& fingerprint, std::string* waited_at,
                                        int32_t* route_port, bool* is_ipv6);
// Appends the insert (conflict "ignore") of an offline device row.
void AppendDeviceInsertOperation(OperationList* batch, const MsgDevice& msg, bool is_mine);

// Every device but this one offline, every address answering.
void ResetDeviceStatusOnStartup();
// time -1: the address answers again (rows of any device). Otherwise the
// first failure of a run is recorded on the device's row of that address.
// Logged only when a row changes.
void UpdateDeviceIpNoRespTime(int32_t device_id, const std::string& address, int64_t time);
// Marks the device offline when no address of it is left.
void SetDeviceOfflineIfNoIp(int32_t device_id);
// Whether the device is online and reachable by request (not this device,
// not a mobile one); stores its route port when port is given.
bool GetOnlineDeviceRoutePort(int32_t device_id, int32_t* port);

// Puts back the saved permissions of the normal syncs matching sync_where
// and drops the devices matching device_where from the account (their trees
// removed, offline, not mine). Both clauses hold system literals only.
void RestoreSharePerm(const char* sync_where, const char* device_where);
// RestoreSharePerm for one device's syncs and row, then asks discovery to
// forget its addresses. Nothing for devices 0 and -1.
void RestoreDeviceSharePerm(int32_t device_id);

}  // namespace yt

#endif  // YT_KERNEL_ROWS_DEVICE_ROWS_H_
