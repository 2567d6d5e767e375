// How kernel code on any thread hands work to the kernel threads: each
// sender opens its own socket on the process-wide messaging context, posts
// one request (or one per matching row) to a router endpoint and closes the
// socket. Posts are fire-and-forget; the two route commands wait for the
// router's answer. A few senders call the discovery service directly.
#ifndef YT_KERNEL_POST_SENDERS_H_
#define YT_KERNEL_POST_SENDERS_H_

#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"

namespace yt {

class IDiscoverCalls;
class IRefreshIssuer;

// A burst of posts from many threads can use up the messaging context's
// sockets (closed ones are freed a little later); a poster then waits for a
// free one, up to this long, instead of dropping its request.
constexpr int kPostSocketWaitMs = 5000;

// To "inproc://inner_pull_fronter". device_id -1 leaves the request's device
// unset, which means every online device.
void IssuePushDeviceMeta(int32_t device_id);
void IssuePushSyncInfo(int32_t sync_id, int32_t device_id);
void IssuePushTreeInfo(int32_t tree_id);
// The device is always set.
void IssuePushDeviceInfo(int32_t device_id);
// This device's description to every online device.
void IssuePushDeviceInfoToAll();
// origin_token: the account name before the change.
// Asks the device at that address for its description, as for a peer that
// discovery found (pulled, stored, then pushed to and synced with).
void IssueDeviceInfoAt(const std::string& host, int32_t route_port, bool is_ipv6);
void IssueTokenChanged(const std::string& origin_token);

// To "inproc://sync_fronter"; every request is automatic (not manual),
// except a retry of a manual one.
void IssueSync(int32_t local_tree_id, int32_t remote_tree_id, bool is_manual = false);
// One request per normal, enabled tree of this device in the sync.
void IssueSyncWithRemoteTree(int32_t sync_id, int32_t remote_tree_id);
// When the local tree is a normal, enabled tree of the sync: one request
// for every other normal tree of the sync, on any device.
void IssueSyncOfLocalTree(int32_t sync_id, int32_t local_tree_id);
// IssueSyncWithRemoteTree for every normal tree of the device.
void IssueSyncWithDevice(int32_t device_id);

// To "inproc://refresh_fronter".
void IssueRefresh(int32_t tree_id);
// Every normal tree of the sync, on any device.
void IssueRefreshOfSync(int32_t sync_id);
// Every normal tree of this device.
void IssueRefreshAll();
// The normal tree of this device at that root, as its folder watch names it.
void IssueRefreshOfRoot(const std::string& tree_root);
// The two above for the monitor, which asks for refreshes when changes were
// lost (Monitor::SetRefreshIssuer). Process-wide, never null.
IRefreshIssuer* GetMonitorRefreshIssuer();

// To "inproc://router_cmd"; block until the router answers, so never call
// them on the router thread. 0, or the failure (logged).
err_t IssueRouteStartup();
err_t IssueRouteShutdown();

// The discovery service, on the caller's thread. Without an installed
// target these do nothing.
void SetDiscoverCalls(IDiscoverCalls* target);
void IssueBroadcast();
void IssueDhtAnnounce();
void IssueDhtAnnounceAndBroadcast();
void IssueDiscoverSetBackground();
void IssueDiscoverSetForeground();
// Forget every peer found under the info hash of the account name given
// (the name before a change).
void IssueDiscoverPeerEraseAll(const std::string& account_name);
// Forget the device's addresses (every DeviceIP row of it, at that port)
// under the current account's info hash.
void IssueDiscoverPeerErase(int32_t device_id, int32_t port);

}  // namespace yt

#endif  // YT_KERNEL_POST_SENDERS_H_
