/*
 * Turns plain function calls into requests on the router's in-process endpoints and into direct
 * calls on an installed discovery target. Senders that fan out read the matching Tree rows first
 * and then send one request per id through a single Poster, so no socket is opened when nothing
 * matches. The route commands instead use a REQ socket and return the outcome of the router's
 * reply. The discovery pointer is shared by all threads and may be null.
 */
#include "kernel/post/senders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/monitor/monitor.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/status/tree_status.h"
#include "kernel/post/discover_calls.h"

namespace yt {

namespace {

// Borrowed, not owned: whoever installs a target keeps it alive until it has been replaced and the
// calls already running on it have returned. The atomic covers the pointer only.
std::atomic<IDiscoverCalls*> g_discover{nullptr};

// One PUSH socket connected to a router endpoint for the length of a call.
// Send results are not looked at: a post is fire-and-forget. What was sent
// on an in-process connection stays queued for the reader when the socket
// closes, so closing at once loses nothing once the router has bound.
class Poster {
 public:
  // Retries until a socket has a handle. The pauses double up to a cap: 1, 2, 4, 8, 16, 32 (63 ms
  // together), then 50 each, so the limit of 5000 is passed after 99 of those, at 5013. Only the
  // requested pauses are counted, so the real wait can be longer.
  explicit Poster(const char* endpoint) {
    int waited_ms = 0;
    for (int pause_ms = 1;; pause_ms = std::min(pause_ms * 2, 50)) {
      socket_ = std::make_unique<ZmqSocket>(GetZmqContext(), ZmqSocket::PUSH, 0);
      // Without a messaging context no wait could produce a socket, so that case leaves the loop
      // at once.
      if (socket_->GetHandle() != nullptr || GetZmqContext() == nullptr ||
          waited_ms >= kPostSocketWaitMs) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      waited_ms += pause_ms;
    }
    socket_->Connect(endpoint);
  }
  void Post(Message* message) { message->SendTo(socket_.get()); }

 private:
  std::unique_ptr<ZmqSocket> socket_;
};

// Takes the caller's poster so that a whole fan-out shares one socket, which keeps its requests in
// order.
void PostSync(Poster* poster, int32_t local_tree_id, int32_t remote_tree_id,
              bool is_manual = false) {
  SyncRequest request;
  request.body().set_local_tree_id(local_tree_id);
  request.body().set_remote_tree_id(remote_tree_id);
  request.body().set_is_manual(is_manual);
  poster->Post(&request);
}

void PostRefresh(Poster* poster, int32_t tree_id) {
  RefreshRequest request;
  request.body().set_tree_id(tree_id);
  poster->Post(&request);
}

// The ids (first column) of the Tree rows the selection picks, in id order.
std::vector<int32_t> TreeIds(const Selection& selection) {
  std::vector<int32_t> ids;
  const char* const cols[] = {"id"};
  // The ids are copied out and the cursor is destroyed on return, so callers post with no query
  // open.
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), cols, 1, &selection, "id");
  while (c->MoveToNext()) ids.push_back(c->GetInt(0));
  return ids;
}

// Each step runs only if the one before succeeded, so the first failure is the one logged and
// returned. An error code in the router's answer comes out of RecvFromPlain and takes the same
// path.
err_t RouteCommand(Request* request, Response* response, const char* what) {
  ZmqSocket socket(GetZmqContext(), ZmqSocket::REQ, 0);
  err_t ret = socket.Connect(kRouterCmd);
  if (ret == ERR_SUCCESS) ret = request->SendTo(&socket);
  if (ret == ERR_SUCCESS) ret = response->RecvFromPlain(&socket);
  if (ret != ERR_SUCCESS) YT_LOGE("%s fail : %s", what, ErrorString(ret));
  return ret;
}

}  // namespace

void IssuePushDeviceMeta(int32_t device_id) {
  IssuePushDeviceMetaRequest request;
  if (device_id != -1) request.body().set_device_id(device_id);
  // The temporary Poster lives until the end of this statement, so its socket is opened, used and
  // closed here.
  Poster(kInnerPullFronter).Post(&request);
}

void IssuePushSyncInfo(int32_t sync_id, int32_t device_id) {
  IssuePushSyncInfoRequest request;
  request.body().set_sync_id(sync_id);
  if (device_id != -1) request.body().set_device_id(device_id);
  Poster(kInnerPullFronter).Post(&request);
}

void IssuePushTreeInfo(int32_t tree_id) {
  IssuePushTreeInfoRequest request;
  request.body().set_tree_id(tree_id);
  Poster(kInnerPullFronter).Post(&request);
}

void IssuePushDeviceInfo(int32_t device_id) {
  IssuePushDeviceInfoRequest request;
  // Set even for -1, because leaving the device unset is how IssuePushDeviceInfoToAll addresses
  // every device.
  request.body().set_device_id(device_id);
  Poster(kInnerPullFronter).Post(&request);
}

void IssuePushDeviceInfoToAll() {
  IssuePushDeviceInfoRequest request;
  Poster(kInnerPullFronter).Post(&request);
}

void IssueDeviceInfoAt(const std::string& host, int32_t route_port, bool is_ipv6) {
  IssueDeviceInfoRequest request;
  request.body().mutable_uri()->set_host(host);
  request.body().mutable_uri()->set_port(route_port);
  request.body().mutable_uri()->set_is_ipv6(is_ipv6);
  Poster(kInnerPullFronter).Post(&request);
}

void IssueTokenChanged(const std::string& origin_token) {
  IssueTokenChangedRequest request;
  request.body().set_origin_token(origin_token);
  Poster(kInnerPullFronter).Post(&request);
}

void IssueSync(int32_t local_tree_id, int32_t remote_tree_id, bool is_manual) {
  Poster poster(kSyncFronter);
  PostSync(&poster, local_tree_id, remote_tree_id, is_manual);
}

void IssueSyncWithRemoteTree(int32_t sync_id, int32_t remote_tree_id) {
  // In these selections device_id 0 means this device and status 1 a normal tree.
  Selection locals("%s = %d AND %s = %d AND %s = %d AND %s = %d", "sync_id", sync_id,
                   "device_id", 0, "status", 1, "is_enabled", 1);
  std::vector<int32_t> ids = TreeIds(locals);
  if (ids.empty()) return;
  Poster poster(kSyncFronter);
  for (int32_t local : ids) PostSync(&poster, local, remote_tree_id);
}

void IssueSyncOfLocalTree(int32_t sync_id, int32_t local_tree_id) {
  // Serves only as a check: it finds no row when the tree is removed, disabled or in another sync.
  // The device is not tested, so passing a local tree is up to the caller.
  Selection live("%s = %d AND %s = %d AND %s = %d AND %s = %d", "id", local_tree_id, "sync_id",
                 sync_id, "status", 1, "is_enabled", 1);
  if (TreeIds(live).empty()) return;
  // Leaves out is_enabled, so disabled trees get a request too; the id condition keeps the tree
  // from being paired with itself.
  Selection others("%s = %d AND %s != %d AND %s = %d", "sync_id", sync_id, "id", local_tree_id,
                   "status", 1);
  std::vector<int32_t> ids = TreeIds(others);
  // Returning here also skips AskSync, which is thus reached only when at least one request will
  // follow.
  if (ids.empty()) return;
  // Asked before it is posted: the sync may start, and answer, at once.
  TreeManager::GetInstance()->AskSync(local_tree_id);
  Poster poster(kSyncFronter);
  for (int32_t other : ids) PostSync(&poster, local_tree_id, other);
}

void IssueSyncWithDevice(int32_t device_id) {
  // Collected first, in a block that closes the cursor, because the loop below runs a new query
  // for each tree.
  std::vector<std::pair<int32_t, int32_t>> trees;  // (sync, tree)
  {
    const char* const cols[] = {"id", "sync_id"};
    Selection selection("%s = %d AND %s = %d", "device_id", device_id, "status", 1);
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(TreeUri(), cols, 2, &selection, "id");
    while (c->MoveToNext()) trees.emplace_back(c->GetInt(1), c->GetInt(0));
  }
  // Each call opens its own socket, so requests for different trees may arrive interleaved.
  for (const auto& t : trees) IssueSyncWithRemoteTree(t.first, t.second);
}

void IssueRefresh(int32_t tree_id) {
  Poster poster(kRefreshFronter);
  PostRefresh(&poster, tree_id);
}

void IssueRefreshOfSync(int32_t sync_id) {
  // Neither device nor is_enabled is tested, so disabled trees and those of other devices are
  // included.
  std::vector<int32_t> ids = TreeIds(Selection("%s = %d AND %s = %d", "sync_id", sync_id,
                                               "status", 1));
  if (ids.empty()) return;
  Poster poster(kRefreshFronter);
  for (int32_t id : ids) PostRefresh(&poster, id);
}

void IssueRefreshAll() {
  std::vector<int32_t> ids =
      TreeIds(Selection("%s = %d AND %s = %d", "status", 1, "device_id", 0));
  if (ids.empty()) return;
  Poster poster(kRefreshFronter);
  for (int32_t id : ids) PostRefresh(&poster, id);
}

void IssueRefreshOfRoot(const std::string& tree_root) {
  // The root is bound to the placeholder instead of being formatted in, so a path with a quote,
  // such as /home/u/it's here, cannot break the SQL. It must be bound before TreeIds runs the
  // query.
  Selection selection("%s = ? AND %s = %d AND %s = %d", "root", "status", 1, "device_id", 0);
  selection.BindString(tree_root);
  std::vector<int32_t> ids = TreeIds(selection);
  if (ids.empty()) return;
  Poster poster(kRefreshFronter);
  for (int32_t id : ids) PostRefresh(&poster, id);
}

namespace {

class MonitorRefreshIssuer : public IRefreshIssuer {
 public:
  // Success means only that the call was made: posts give no result to pass on.
  err_t IssueRefreshAll() override {
    // The yt:: prefix picks the free function; without it the name would mean this method, which
    // would call itself without end.
    yt::IssueRefreshAll();
    return ERR_SUCCESS;
  }
  err_t IssueRefreshOfRoot(const std::string& tree_root) override {
    yt::IssueRefreshOfRoot(tree_root);
    return ERR_SUCCESS;
  }
};

}  // namespace

IRefreshIssuer* GetMonitorRefreshIssuer() {
  // Built on the first call, which C++ makes thread-safe, and kept until the process exits;
  // callers must not delete it.
  static MonitorRefreshIssuer issuer;
  return &issuer;
}

err_t IssueRouteStartup() {
  RouteStartupRequest request;
  RouteStartupResponse response;
  return RouteCommand(&request, &response, "RouteStartup");
}

err_t IssueRouteShutdown() {
  RouteShutdownRequest request;
  RouteShutdownResponse response;
  return RouteCommand(&request, &response, "RouteShutdown");
}

// A null target uninstalls the current one, and later calls are dropped.
void SetDiscoverCalls(IDiscoverCalls* target) { g_discover.store(target); }

void IssueBroadcast() {
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
  // target in between.
  if (IDiscoverCalls* d = g_discover.load()) d->BroadcastNow();
}

void IssueDhtAnnounce() {
  if (IDiscoverCalls* d = g_discover.load()) d->AnnounceNow();
}

void IssueDhtAnnounceAndBroadcast() {
  IssueDhtAnnounce();
  IssueBroadcast();
}

void IssueDiscoverSetBackground() {
  if (IDiscoverCalls* d = g_discover.load()) d->SetBackground();
}

void IssueDiscoverSetForeground() {
  if (IDiscoverCalls* d = g_discover.load()) d->SetForeground();
}

void IssueDiscoverPeerEraseAll(const std::string& account_name) {
  IDiscoverCalls* d = g_discover.load();
  if (d == nullptr) return;
  MsgDiscoverPeerEraseRequest request;
  request.set_erase_all(true);
  // Hashes the name passed in, not the configured one, which may already have changed.
  Sha1Hex(account_name, request.mutable_info_hash_hex());
  d->ErasePeer(request);
}

void IssueDiscoverPeerErase(int32_t device_id, int32_t port) {
  IDiscoverCalls* d = g_discover.load();
  if (d == nullptr) return;
  MsgDiscoverPeerEraseRequest request;
  request.set_erase_all(false);
  Sha1Hex(Config::GetAccountName(), request.mutable_info_hash_hex());
  const char* const cols[] = {"ip", "is_ipv6"};
  Selection selection("%s = %d", "device_id", device_id);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(DeviceIPUri(), cols, 2, &selection, "id");
  // A device without DeviceIP rows still leads to a call, with an empty peer list.
  while (c->MoveToNext()) {
    const char* ip = c->GetString(0);
    MsgUri* uri = request.add_peers();
    // A protobuf string must not be set from a null pointer, so a null ip becomes an empty host.
    uri->set_host(ip != nullptr ? ip : "");
    uri->set_port(port);
    uri->set_is_ipv6(c->GetInt(1) != 0);
  }
  d->ErasePeer(request);
}

}  // namespace yt
