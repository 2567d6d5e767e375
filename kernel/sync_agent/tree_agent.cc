#include "kernel/sync_agent/tree_agent.h"

#include "kernel/message/proof.h"
#include "kernel/rows/device_keys.h"
#include "kernel/runtime/config.h"

#include <arpa/inet.h>

#include <string>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/status/full_trees.h"
#include "kernel/status/sync_list.h"
#include "kernel/status/tree_status.h"
#include "kernel/status/unwritable_trees.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/sync_agent/put_handler.h"
#include "kernel/sync_task/sync_handlers.h"
#include "kernel/sync_task/task_monitor.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/values/tree_path.h"
#include "kernel/transfer/find_grants.h"
#include "kernel/transfer/request_body.h"
#include "kernel/domain/tree.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/sync_rows.h"

namespace yt {

namespace {

const char kAliasRoot[] = "/asserts-library";

// Column of the Tree row with the uuid (any status); false (logged) without.
bool TreeColumnByUuid(const std::string& uuid, const char* column, std::string* out) {
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  if (GetContentResolver()->QueryStringBySelection(TreeUri(), column, out, &sel)) return true;
  YT_LOGE("Nonexistent tree(%s)", uuid.c_str());
  return false;
}

int32_t TreeIntByUuid(const std::string& uuid, const char* column) {
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  int32_t v = GetContentResolver()->QueryIntBySelection(TreeUri(), column, -1, &sel);
  if (v == -1) YT_LOGE("Nonexistent tree(%s)", uuid.c_str());
  return v;
}

// Dotted text of an IPv4 address in host order; empty for 0.
std::string Ipv4Text(uint32_t ip) {
  if (ip == 0) return std::string();
  struct in_addr a;
  a.s_addr = htonl(ip);
  char text[INET_ADDRSTRLEN] = "";
  if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) return std::string();
  return text;
}

}  // namespace

std::string SyncTreeAgent::GetTreeRoot(const std::string& tree_uuid) {
  std::string root;
  if (!TreeColumnByUuid(tree_uuid, "root", &root)) root.clear();
  return root;
}

std::string SyncTreeAgent::GetNewTmpPath(const std::string& tree_uuid, OsInFlightFolder* held) {
  std::string root = GetTreeRoot(tree_uuid);
  if (root.empty()) {
    YT_LOGE("Nonexistent tree(%s)", tree_uuid.c_str());
    return root;
  }
  TrimTreeRootSlash(&root);
  std::string path;
  // A folder that cannot be written (read-only, no permission) fails every
  // try alike: it is said once, and the tree's own syncs wait for a change
  // until a try succeeds there again.
  const int32_t tree_id = GetTreeId(tree_uuid);
  if (!held->Make(root, kTempDirPrefix, &path)) {
    const std::string why = OsGetLastErr();
    if (tree_id == -1 || UnwritableTrees::Note(tree_id)) {
      YT_LOGE("Make tmp dir under (%s) fail: %s", root.c_str(), why.c_str());
    }
    path.clear();
  } else if (tree_id != -1) {
    UnwritableTrees::Clear(tree_id);
  }
  return path;
}

void SyncTreeAgent::NoteRoom(int32_t local_tree_id, bool room) {
  if (room) {
    FullTrees::Clear(local_tree_id);
  } else if (FullTrees::Note(local_tree_id)) {
    YT_LOGE("Tree(%d) folder's disk is full: data for it waits until there is room",
            local_tree_id);
  }
}

int32_t SyncTreeAgent::GetTreeId(const std::string& tree_uuid) {
  return TreeIntByUuid(tree_uuid, "id");
}

int32_t SyncTreeAgent::GetSyncId(const std::string& tree_uuid) {
  return TreeIntByUuid(tree_uuid, "sync_id");
}

std::string SyncTreeAgent::GetTreeUuid(int32_t tree_id) {
  std::string uuid;
  if (!GetContentResolver()->QueryString(TreeUri(), "uuid", &uuid, "%s = %d", "id", tree_id)) {
    YT_LOGE("Nonexistent tree(%d)", tree_id);
    uuid.clear();
  }
  return uuid;
}

bool SyncTreeAgent::AllowTransfer(int32_t local_tree_id, int32_t remote_tree_id,
                                  const std::string& path) {
  if (remote_tree_id == -1) return !IsTreeAborted(local_tree_id);
  if (IsTreePairAborted(local_tree_id, remote_tree_id)) return false;
  if (path == kPushMetaName) return true;
  return SyncList::IsInSyncList(local_tree_id, path);
}

namespace {

// Whether the data-port request head acts for the device device_id: a fresh
// proof of its pinned key, or for a device without one an unsigned request
// from an address it is known at.
bool ActsForDevice(const HttpRequestHead& head, int32_t device_id, uint32_t peer_ip) {
  std::string uuid;
  if (device_id == 0) {
    uuid = Config::GetDeviceUuid();
  } else {
    std::unique_ptr<Device> device = Device::GetById(device_id);
    if (device == nullptr) return false;
    uuid = device->uuid;
  }
  Proof proof;
  std::string bytes;
  TransferHead signed_head;
  signed_head.method = head.method;
  signed_head.uri = head.uri;
  signed_head.remote_tree_uuid = head.remote_tree_uuid;
  signed_head.local_tree_uuid = head.local_tree_uuid;
  signed_head.total_size = head.total_size;
  signed_head.total_files = head.total_files;
  const bool signed_ok = !head.proof.empty() && FromHex(head.proof, &bytes) &&
                         ParseProof(bytes, &proof) &&
                         CheckTransferProof(proof, signed_head, uuid);
  const std::string pinned = GetPinnedKey(uuid);
  if (!pinned.empty()) {
    return signed_ok && proof.key == pinned &&
           TakeProofCounter(uuid, proof.key, proof.run, proof.counter) == kProofFresh;
  }
  if (!IsDeviceKnownAt(device_id, Ipv4Text(peer_ip))) return false;
  // Without a proof a device from before keys is known by its address. A
  // key it shows is pinned only with its description (for one of the
  // account's devices at the user's yes); until then the request acts for
  // nobody.
  return !signed_ok;
}

}  // namespace

bool SyncTreeAgent::AdmitRequest(const HttpRequestHead& head, uint32_t peer_ip) {
  const std::string& method = head.method;
  const std::string& uri = head.uri;
  const std::string& server_tree_uuid = head.remote_tree_uuid;
  const std::string& client_tree_uuid = head.local_tree_uuid;
  std::unique_ptr<Tree> server = Tree::GetNormalByUuid(server_tree_uuid);
  if (server == nullptr || !server->IsLocal()) {
    YT_LOGE("Data port request for tree(%s), not a live local tree", server_tree_uuid.c_str());
    return false;
  }
  bool get = method == "GET";
  if (client_tree_uuid.empty()) {
    if (!(get && uri == "tar") && !(!get && uri == "tar/upload")) return false;
    if (!HasFindGrant(peer_ip, server_tree_uuid, nullptr,
                      get ? FIND_GRANT_DOWNLOAD : FIND_GRANT_UPLOAD)) {
      YT_LOGE("Request for tree(%s) without a find-file round before it, refused",
              server_tree_uuid.c_str());
      return false;
    }
    return true;
  }
  std::unique_ptr<Tree> client = Tree::GetNormalByUuid(client_tree_uuid);
  if (client == nullptr || client->sync_id != server->sync_id) {
    YT_LOGE("Client tree(%s) is not live in the sync of tree(%s)", client_tree_uuid.c_str(),
            server_tree_uuid.c_str());
    return false;
  }
  // The request acts for the device that holds the client tree only with
  // the proof of its key (or, for a device without one, from an address it
  // is known at); a tree uuid is no proof.
  if (!ActsForDevice(head, client->device_id, peer_ip)) {
    YT_LOGE("Request naming client tree(%s) without the proof of its device(%d)",
            client_tree_uuid.c_str(), client->device_id);
    return false;
  }
  bool allowed = get ? MayDeviceReadSync(client->device_id, server->sync_id)
                     : MayDeviceSendToSync(client->device_id, server->sync_id);
  if (!allowed) {
    YT_LOGE("Device(%d) may not %s sync(%d)", client->device_id, get ? "read" : "write",
            server->sync_id);
  }
  return allowed;
}

bool SyncTreeAgent::AdmitGetPath(const std::string& server_tree_uuid, int32_t server_id,
                                 const std::string& client_tree_uuid, int32_t client_id,
                                 uint32_t peer_ip, const std::string& path) {
  // A tree removed since the ids were looked up is no longer live: the
  // checks below refuse it as they would a tree not found.
  if (client_tree_uuid.empty()) {
    return AllowTransfer(server_id, -1, path) &&
           TakeFindGrant(peer_ip, server_tree_uuid, path, FIND_GRANT_DOWNLOAD);
  }
  if (!AllowTransfer(server_id, client_id, path)) return false;
  if (server_id != -1 && client_id != -1) NotePairServed(server_id, client_id);
  return true;
}

bool SyncTreeAgent::AdmitUploadPath(const std::string& server_tree_uuid,
                                    const std::string& client_tree_uuid, uint32_t peer_ip,
                                    const std::string& path) {
  // A device holding a tree of the sync was admitted by its right to write.
  if (!client_tree_uuid.empty()) return true;
  return TakeFindGrant(peer_ip, server_tree_uuid, path, FIND_GRANT_UPLOAD);
}

bool SyncTreeAgent::TryLock(int32_t local_tree_id, int32_t remote_tree_id) {
  return yt::TryLock(local_tree_id, remote_tree_id);
}

void SyncTreeAgent::GetRefused(int32_t local_tree_id, int32_t remote_tree_id) {
  yt::NoteGetRefused(local_tree_id, remote_tree_id);
}

void SyncTreeAgent::PutRefused(int32_t local_tree_id, int32_t remote_tree_id) {
  yt::NotePutRefused(local_tree_id, remote_tree_id);
}

void SyncTreeAgent::Unlock(int32_t local_tree_id, int32_t remote_tree_id) {
  yt::Unlock(local_tree_id, remote_tree_id);
}

std::string SyncTreeAgent::GetAlias(const std::string& tree_uuid, const std::string& root,
                                    const std::string& path) {
  std::string alias;
  if (root != kAliasRoot) return alias;
  Selection sel("%s = ? AND %s = %d", "path", "status", 1);
  sel.BindString(path);
  if (!GetContentResolver()->QueryStringBySelection(TreeFileUri(tree_uuid), "alias", &alias,
                                                     &sel)) {
    alias.clear();
  }
  return alias;
}

IPutHandler* SyncTreeAgent::NewPutHandler(const std::string& tmp_dir, const std::string& tree_uuid,
                                          const std::string& peer_tree_uuid, bool pair_locked) {
  return new SyncPutHandler(tmp_dir, tree_uuid, peer_tree_uuid, pair_locked);
}

IPutHandler* SyncTreeAgent::NewUploadHandler(const std::string& tree_uuid,
                                             const std::string& tmp_dir) {
  return new SyncUploadHandler(tree_uuid, tmp_dir);
}

ITaskMonitor* SyncTreeAgent::NewTaskMonitor(bool receiving, const std::string& tree_uuid,
                                            const std::string& peer_tree_uuid, int32_t files,
                                            int64_t bytes) {
  int32_t local_id = GetTreeId(tree_uuid);
  int32_t remote_id = peer_tree_uuid.empty() ? -1 : GetTreeId(peer_tree_uuid);
  return new TaskMonitor(local_id, remote_id, receiving ? TASK_DOWNLOAD : TASK_UPLOAD, files,
                         bytes);
}

SyncTreeAgent* GetSyncTreeAgent() {
  static SyncTreeAgent agent;
  return &agent;
}

}  // namespace yt
