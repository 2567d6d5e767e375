// The desktop's operations on devices, settings, syncs, trees, favourites,
// status, sharing, downloads, backups and sync modes.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/discover/discover_device.h"
#include "kernel/discover/discover_server.h"
#include "kernel/domain/sync.h"
#include "kernel/domain/tree.h"
#include "kernel/facade/kernel.h"
#include "kernel/facade/kernel_util.h"
#include "kernel/status/case_twins.h"
#include "kernel/status/full_trees.h"
#include "kernel/status/sync_list.h"
#include "kernel/status/tree_status.h"
#include "kernel/status/unwritable_trees.h"
#include "kernel/values/tree_path.h"
#include "kernel/proto/values.h"
#include "kernel/message/proof.h"
#include "kernel/rows/account_rows.h"
#include "kernel/rows/device_meta.h"
#include "kernel/rows/device_keys.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/query_cache.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/message/peer_requests.h"
#include "kernel/monitor/monitor.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_fs_kind.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/text_check.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/values/device.h"
#include "kernel/values/sync_util.h"
#include "kernel/sync/usn.h"
#include "kernel/transfer/download_cache.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/updown/download.h"
#include "kernel/updown/upload.h"
#include "kernel/worker/peer_handlers.h"
#include "kernel/worker/refresh_handler.h"
#include "kernel/worker/issue_request.h"
#include "kernel/post/senders.h"

namespace yt {

namespace {

// One page of a remote listing holds at most this many rows; a listing
// stops after this many pages, or when a page does not move forward.
constexpr int32_t kListSyncPageRows = 10000;
// Together with the page size this caps one listing at 1000 x 10000 = 10,000,000 rows.
constexpr int32_t kListSyncMaxPages = 1000;
// This is the limit for one wait. ShareSync may send its request twice, so the two waits together
// can take up to 10 seconds.
constexpr int kShareSyncTimeoutMs = 5000;

// Expands to two statements, so it must stand on its own at the top of a method body and not under
// an unbraced if. The guard it declares holds the kernel's lock for reading until the method
// returns, which covers the whole body and not just the check. The value is what the method
// answers while the kernel is not started.
#define YT_STARTED_OR(name, value) \
  OsRwLockReadGuard hold_(&lock_);  \
  if (!Started(name)) return value

// Finds this device's tree (device_id 0) with status 1 whose root is exactly the given string, or
// null. The comparison does no normalising, so the caller passes a root that has been through
// CheckAbsolutePath. Should several rows match, the one with the lowest id is taken.
std::unique_ptr<Tree> NormalLocalTreeAtRoot(const std::string& root) {
  Selection sel("root = ? AND device_id = 0 AND status = 1");
  // The root is bound and not formatted into the text, so a quote in a folder name cannot break
  // the query.
  sel.BindString(root);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), Tree::kColumns, 9, &sel, "id");
  if (!c->MoveToNext()) return nullptr;
  return Tree::NewFromRow(c.get());
}

// Collects the known addresses of one device, in no particular order. The result is empty when
// none is recorded. Callers send one request per address, so for such a device they send nothing.
std::vector<std::string> DeviceIps(int32_t device_id) {
  std::vector<std::string> ips;
  const char* const cols[] = {"ip"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(DeviceIPUri(), cols, 1, "device_id = %d", device_id);
  while (c->MoveToNext()) {
    const char* ip = c->GetString(0);
    if (ip != nullptr) ips.push_back(ip);
  }
  return ips;
}

// The rows of a tree's File table directly inside folder prefix ("" for the
// root), compared byte for byte.
std::unique_ptr<ICursor2> DirectChildren(const std::string& tree_uuid, const std::string& prefix) {
  // The closing slash keeps siblings with a longer name out: for prefix "/a" p is "/a/", which
  // "/ab" does not start with. For the root the prefix is "" and p is "/".
  std::string p = prefix + "/";
  // With p "/a/", the row "/a/b" passes: it starts with p, is longer than p, and its rest "b" has
  // no slash. "/a/b/c" leaves "b/c" and is dropped. Using substr instead of LIKE keeps % and _ in
  // names literal and keeps upper and lower case apart.
  Selection sel(
      "status = 1 AND substr(path, 1, length(?)) = ? AND length(path) > length(?) AND "
      "instr(substr(path, length(?) + 1), '/') = 0");
  // The same value fills four placeholders, so the number of binds has to follow the number of
  // question marks above.
  sel.BindString(p).BindString(p).BindString(p).BindString(p);
  const char* const cols[] = {"path", "type", "length", "mtime"};
  return GetContentResolver()->QueryBySelection(TreeFileUri(tree_uuid), cols, 4, &sel, "path");
}

// Reads the columns by position, in the order DirectChildren selects them: path, type, length,
// mtime. A change to that list has to be made here too.
void FillFileInfo(const std::string& sync_uuid, const std::string& prefix, ICursor2* row,
                  FileInfo* info) {
  const char* p = row->GetString(0);
  std::string path = p != nullptr ? p : "";
  // Cuts the folder and its slash off: prefix "/a" with path "/a/b.txt" gives substr(3), "b.txt".
  // The query only returns paths longer than prefix plus slash, which keeps this offset inside the
  // string; substr throws when it is past the end.
  info->name = path.substr(prefix.size() + 1);
  // The numbers differ between the table and FileInfo: type 1 in the row becomes 0, and other
  // values become 1. Only entries that come out as 0 carry a length and can count as cached.
  info->type = row->GetInt(1) == 1 ? 0 : 1;
  info->length = info->type == 0 ? row->GetInt64(2) : 0;
  info->mtime = row->GetInt64(3);
  // A row whose sync uuid or path would name a place outside the sync's
  // cache folder gets no cache path.
  info->cache_path.clear();
  // The order of the conditions matters: GenDownloadCachePath fills cache_path, which IsCached
  // then reads along with the mtime and length set above. An entry of type 1 may still get a cache
  // path, but is_cached stays false for it.
  info->is_cached = GenDownloadCachePath(sync_uuid, path, &info->cache_path) && info->type == 0 &&
                    DownloadCache::GetInstance()->IsCached(info->cache_path, info->mtime,
                                                           info->length);
}

// Turns a stored permission number into its value in messages. Both 5 and 6 become SP_DISCONNECT.
// Numbers without a line of their own, such as 0 or 4, come out as SP_CREATOR_DELETE.
MsgSyncPerm PermToMsgPerm(int32_t perm) {
  if (perm == 1) return SP_RDONLY;
  if (perm == 2) return SP_WRONLY;
  if (perm == 3) return SP_RDWR;
  if (perm == 5 || perm == 6) return SP_DISCONNECT;
  return SP_CREATOR_DELETE;
}

typedef TypedIssueRequest<PushBackupInfoRequest, PushBackupInfoResponse> PushBackupInfoReq;

}  // namespace

// Device, account, ports and settings.

std::string YaltorKernel::GetDeviceUuid() {
  // While the kernel is not started the string getters answer with an empty string, since they
  // have no error code to return.
  YT_STARTED_OR("GetDeviceUuid", std::string());
  return Config::GetDeviceUuid();
}

std::string YaltorKernel::GetDeviceName() {
  YT_STARTED_OR("GetDeviceName", std::string());
  return Config::GetDeviceName();
}

// A null name is treated as an empty one, and SaveDeviceName decides whether that is acceptable.
// The push goes out only after the save, so a refused name is not announced.
err_t YaltorKernel::SetDeviceName(const char* name) {
  YT_STARTED_OR("SetDeviceName", ERR_NOT_STARTUP);
  err_t ret = SaveDeviceName(name != nullptr ? name : "");
  if (ret != ERR_SUCCESS) return ret;
  IssuePushDeviceMeta(-1);
  return ERR_SUCCESS;
}

std::string YaltorKernel::GetAccountName() {
  YT_STARTED_OR("GetAccountName", std::string());
  return Config::GetAccountName();
}

err_t YaltorKernel::SetAccount(const char* username, const char* passwd) {
  YT_STARTED_OR("SetAccount", ERR_NOT_STARTUP);
  YT_LOGE("Begin SetAccount");
  std::string name = username != nullptr ? username : "";
  std::string pass = passwd != nullptr ? passwd : "";
  // The old name has to be read before SaveAccount, because IssueTokenChanged below is told which
  // account the device is leaving.
  std::string previous = Config::GetAccountName();
  // Worked out before the save, while Config still holds the old pair. Setting the same name and
  // password again still saves them but does not issue a token change.
  bool changed = name != previous || pass != Config::GetAccountPasswd();
  err_t ret = SaveAccount(name, pass);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("SaveAccount fail.");
    return ret;
  }
  if (changed) IssueTokenChanged(previous);
  YT_LOGE("SetAccount OK");
  return ERR_SUCCESS;
}

int32_t YaltorKernel::GetDiscoverPort() {
  // This getter and the other numeric ones down to GetDownloadCacheAmount answer 1 while the
  // kernel is not started.
  YT_STARTED_OR("GetDiscoverPort", 1);
  return Config::GetDiscoverPort();
}

int32_t YaltorKernel::GetRoutePort() {
  YT_STARTED_OR("GetRoutePort", 1);
  return Config::GetRoutePort();
}

int32_t YaltorKernel::GetDataPort() {
  YT_STARTED_OR("GetDataPort", 1);
  return Config::GetDataPort();
}

// Moves the running discover server to the new port and then broadcasts. The broadcast waits for
// the server's success, so a port that could not be taken is not announced.
err_t YaltorKernel::SetDiscoverPort(int32_t port) {
  YT_STARTED_OR("SetDiscoverPort", ERR_NOT_STARTUP);
  // Asking for the port already in use succeeds at once, without going through CheckPort or
  // disturbing the server.
  if (port == Config::GetDiscoverPort()) return ERR_SUCCESS;
  err_t ret = CheckPort(port, false);
  if (ret != ERR_SUCCESS) return ret;
  ret = GetDiscoverServer()->SetDiscoverPort(port);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("SetDiscoverPort fail : %s", ErrorString(ret));
    return ret;
  }
  IssueBroadcast();
  return ERR_SUCCESS;
}

// The router does the change itself: this method sends it a command over an inner socket and waits
// for the reply. The port is not written to Config here, and other devices are told only after the
// router has agreed.
err_t YaltorKernel::SetRoutePort(int32_t port) {
  YT_STARTED_OR("SetRoutePort", ERR_NOT_STARTUP);
  if (port == Config::GetRoutePort()) return ERR_SUCCESS;
  err_t ret = CheckPort(port, true);
  if (ret != ERR_SUCCESS) return ret;
  {
    // A ZeroMQ REQ socket must alternate one send with one receive, so the response is read even
    // though only its error matters. The inner block closes the socket before the push is issued.
    ZmqSocket socket(GetZmqContext(), ZmqSocket::REQ, 0);
    ret = socket.Connect(kRouterCmd);
    if (ret != ERR_SUCCESS) {
      YT_LOGE("Connet to inner fronter fail : %s", ErrorString(ret));
      return ret;
    }
    SetRoutePortRequest request;
    request.body().set_new_port(port);
    ret = request.SendTo(&socket);
    if (ret != ERR_SUCCESS) {
      YT_LOGE("Send SetRoutePortRequest fail : %s", ErrorString(ret));
      return ret;
    }
    SetRoutePortResponse response;
    ret = response.RecvFromPlain(&socket);
    if (ret != ERR_SUCCESS) {
      YT_LOGE("SetRoutePort fail : %s", ErrorString(ret));
      return ret;
    }
  }
  IssuePushDeviceMeta(-1);
  return ERR_SUCCESS;
}

// Works from the outside in: the transfer server takes the port, then it is saved, then Config
// shows it. A port the server cannot take is therefore neither saved nor announced.
err_t YaltorKernel::SetDataPort(int32_t port) {
  YT_STARTED_OR("SetDataPort", ERR_NOT_STARTUP);
  if (port == Config::GetDataPort()) return ERR_SUCCESS;
  err_t ret = CheckPort(port, true);
  if (ret != ERR_SUCCESS) return ret;
  // Without a router there is no transfer server to move, and the port is only stored for later
  // use.
  if (router_ != nullptr) {
    ret = GetTransferServer()->SetPort(port);
    if (ret != ERR_SUCCESS) {
      YT_LOGE("SetDataPort(%d) fail : %s", port, ErrorString(ret));
      return ret;
    }
  }
  ret = SaveDataPort(port);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("SetDataPort(%d) fail : %s", port, ErrorString(ret));
    return ret;
  }
  Config::SetDataPort(port);
  IssuePushDeviceMeta(-1);
  return ERR_SUCCESS;
}

int32_t YaltorKernel::GetTransferThreadCount() {
  YT_STARTED_OR("GetTransferThreadCount", 1);
  return 0;
}

err_t YaltorKernel::SetTransferThreadCount(int32_t count) {
  YT_STARTED_OR("SetTransferThreadCount", ERR_NOT_STARTUP);
  return ERR_SUCCESS;
}

int64_t YaltorKernel::GetUploadLimit() {
  YT_STARTED_OR("GetUploadLimit", 1);
  return 0;
}

int64_t YaltorKernel::GetDownloadLimit() {
  YT_STARTED_OR("GetDownloadLimit", 1);
  return 0;
}

err_t YaltorKernel::SetUploadLimit(int64_t limit) {
  YT_STARTED_OR("SetUploadLimit", ERR_NOT_STARTUP);
  return ERR_SUCCESS;
}

err_t YaltorKernel::SetDownloadLimit(int64_t limit) {
  YT_STARTED_OR("SetDownloadLimit", ERR_NOT_STARTUP);
  return ERR_SUCCESS;
}

int32_t YaltorKernel::GetSyncInterval() {
  YT_STARTED_OR("GetSyncInterval", 1);
  return Config::GetSyncInterval();
}

err_t YaltorKernel::SetSyncInterval(int32_t seconds) {
  YT_STARTED_OR("SetSyncInterval", ERR_NOT_STARTUP);
  // The stored row comes first and Config follows only when it was written, so the value in memory
  // does not get ahead of the database. SetConfirmNewDevices keeps the same order.
  if (!WriteConfigRow("sync_interval", std::to_string(seconds))) {
    YT_LOGE("Insert sync_interval into Provider fail. Maybe you have not initialized database.");
    return ERR_CONTENT;
  }
  Config::SetSyncInterval(seconds);
  return ERR_SUCCESS;
}

err_t YaltorKernel::SetDownloadCacheVolume(int64_t bytes) {
  YT_STARTED_OR("SetDownloadCacheVolume", ERR_NOT_STARTUP);
  // The cache is brought down to the new volume before the new limit counts. When that fails the
  // old limit stays in force.
  if (!DownloadCache::GetInstance()->ReduceCacheVolume(bytes)) {
    YT_LOGE("ReduceDownloadCacheVolume(%" PRId64 " fail", bytes);
    return ERR_GENERAL;
  }
  Config::SetDownloadCacheVolume(bytes);
  return ERR_SUCCESS;
}

int64_t YaltorKernel::GetDownloadCacheVolume() {
  YT_STARTED_OR("GetDownloadCacheVolume", 1);
  return Config::GetDownloadCacheVolume();
}

err_t YaltorKernel::CleanUpDownloadCache() {
  YT_STARTED_OR("CleanUpDownloadCache", ERR_NOT_STARTUP);
  return DownloadCache::GetInstance()->CleanUpCache();
}

int64_t YaltorKernel::GetDownloadCacheAmount() {
  YT_STARTED_OR("GetDownloadCacheVolume", 1);
  // This is the amount the cache itself reports, whereas GetDownloadCacheVolume returns the
  // configured limit.
  return DownloadCache::GetInstance()->GetCacheAmount();
}

// Syncs, trees and favourites.

err_t YaltorKernel::QuerySyncInfo(int32_t sync_id, SyncInfo* info) {
  YT_STARTED_OR("QuerySyncInfo", ERR_NOT_STARTUP);
  // Both forms of this call answer from QueryCache and do not load the Sync row themselves.
  return QueryCache::GetInstance()->QuerySyncInfoById(sync_id, info);
}

err_t YaltorKernel::QuerySyncInfo(std::vector<SyncInfo>* infos) {
  YT_STARTED_OR("QuerySyncInfo", ERR_NOT_STARTUP);
  return QueryCache::GetInstance()->QuerySyncInfo(infos);
}

err_t YaltorKernel::CreateSync(const char* name, SyncInfo* info) {
  YT_STARTED_OR("CreateSync", ERR_NOT_STARTUP);
  // Create fills in the object, its id included, so the push and ToSyncInfo have to come after it.
  // On failure info is left untouched.
  NormalSync sync;
  err_t ret = sync.Create(name != nullptr ? name : "");
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Create Sync fail : %s", ErrorString(ret));
    return ret;
  }
  // The second argument names the one device to tell, as in SetShareSyncPerm. Here -1 stands in
  // its place, because the news is not meant for a single device.
  IssuePushSyncInfo(sync.id, -1);
  sync.ToSyncInfo(info);
  return ERR_SUCCESS;
}

err_t YaltorKernel::DestroySync(int32_t sync_id) {
  YT_STARTED_OR("DestroySync", ERR_NOT_STARTUP);
  err_t ret = Sync::DeleteById(sync_id);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("DestroySync fail : %s", ErrorString(ret));
    return ret;
  }
  // Issued after the delete, so that the push speaks of the sync as it is now.
  IssuePushSyncInfo(sync_id, -1);
  return ERR_SUCCESS;
}

err_t YaltorKernel::ImportSync(const std::string& blob, SyncInfo* info) {
  YT_STARTED_OR("ImportSync", ERR_NOT_STARTUP);
  MsgSyncBlob parsed;
  if (!parsed.ParseFromString(blob) || !parsed.IsInitialized()) {
    YT_LOGE("Invalid blob.");
    return ERR_INVALID_SYNC_BLOB;
  }
  return ERR_SUCCESS;
}

err_t YaltorKernel::ExportSync(int32_t sync_id, std::string* blob) {
  YT_STARTED_OR("ExportSync", ERR_NOT_STARTUP);
  return ERR_SUCCESS;
}

err_t YaltorKernel::CreateTree(int32_t sync_id, const char* root, TreeInfo* info) {
  YT_STARTED_OR("CreateTree", ERR_NOT_STARTUP);
  // CheckAbsolutePath writes the path to use into r. From here on r is what gets stored and
  // compared, not the raw argument.
  std::string r;
  if (!CheckAbsolutePath(root, &r)) {
    // The rejected root may be a null pointer, which must not reach %s; hence the empty string in
    // its place. The other path checks log in the same way.
    YT_LOGE("Invalid path of tree_root(%s)", root != nullptr ? root : "");
    return ERR_INVALID_PATH;
  }
  SyncTree tree;
  err_t ret = tree.Create(sync_id, r);
  if (ret != ERR_SUCCESS) return ret;
  IssuePushTreeInfo(tree.id);
  tree.ToTreeInfo(info);
  return ERR_SUCCESS;
}

err_t YaltorKernel::DestroyTree(int32_t tree_id) {
  YT_STARTED_OR("DestroyTree", ERR_NOT_STARTUP);
  err_t ret = Tree::DeleteById(tree_id);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Tree::DeleteById(%d) fail : %s", tree_id, ErrorString(ret));
    return ret;
  }
  IssuePushTreeInfo(tree_id);
  return ERR_SUCCESS;
}

err_t YaltorKernel::QueryTreeInfo(int32_t tree_id, TreeInfo* info) {
  YT_STARTED_OR("QueryTreeInfo", ERR_NOT_STARTUP);
  // There is no IsLocal check here, so trees of other devices are answered for as well. Changing a
  // root, by contrast, is limited to this device's trees.
  std::unique_ptr<Tree> tree = Tree::GetById(tree_id);
  if (tree == nullptr) return ERR_NONEXISTENT_TREE;
  tree->ToTreeInfo(info);
  return ERR_SUCCESS;
}

// Points a local tree at another folder. The new root is stored, the index of the old folder is
// dropped, a refresh builds the new one, and the change is pushed. A tree of another device is
// reported as nonexistent.
err_t YaltorKernel::SetTreeRoot(int32_t tree_id, const char* root) {
  YT_STARTED_OR("SetTreeRoot", ERR_NOT_STARTUP);
  std::string r;
  if (!CheckAbsolutePath(root, &r)) {
    YT_LOGE("Invalid path of app_data(%s)", root != nullptr ? root : "");
    return ERR_INVALID_PATH;
  }
  std::unique_ptr<Tree> tree = Tree::GetById(tree_id);
  if (tree == nullptr || !tree->IsLocal()) return ERR_NONEXISTENT_TREE;
  // Returning here keeps the existing index. Going on with an unchanged root would throw the rows
  // away and read the whole folder again.
  if (tree->root == r) return ERR_SUCCESS;
  err_t ret = tree->SetRoot(r);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("tree->SetRoot(%s) fail : %s", r.c_str(), ErrorString(ret));
    return ret;
  }
  // A null selection deletes every row of this tree's File table. Those rows describe the old
  // folder and would otherwise be taken for the contents of the new one. This waits for SetRoot to
  // succeed, since a failed change must leave the old index in place.
  GetContentResolver()->Delete(TreeFileUri(tree->uuid), nullptr);
  IssueRefresh(tree_id);
  IssuePushTreeInfo(tree_id);
  return ERR_SUCCESS;
}

err_t YaltorKernel::AddFavorite(int32_t tree_id, const char* path) {
  YT_STARTED_OR("AddFavorite", ERR_NOT_STARTUP);
  std::string p;
  if (!CheckTreePath(path, &p)) {
    YT_LOGE("Invalid path of favorite(%s)", path != nullptr ? path : "");
    return ERR_INVALID_PATH;
  }
  err_t ret = SyncList::AddPath(tree_id, p);
  // SyncList has error codes of its own. They are translated here, and in DelFavorite, into the
  // favourite codes that callers of this interface know.
  if (ret == ERR_EXISTING_SYNC_LIST) return ERR_EXISTING_FAVOURITE;
  if (ret != ERR_SUCCESS) return ret;
  int32_t sync_id = Tree::GetSyncIdById(tree_id);
  // A newly chosen path may have files waiting on other devices, so a sync is asked for at once. A
  // negative id means that no sync was found for the tree, and then there is nothing to start.
  if (sync_id >= 0) IssueSyncOfLocalTree(sync_id, tree_id);
  return ERR_SUCCESS;
}

// Does more than drop the choice: for a tree of this device it also deletes the files under the
// path from disk and their rows from the index. The list entry goes first, so a path that was not
// a favourite returns before anything on disk is touched.
err_t YaltorKernel::DelFavorite(int32_t tree_id, const char* path) {
  YT_STARTED_OR("DelFavorite", ERR_NOT_STARTUP);
  std::string p;
  if (!CheckTreePath(path, &p)) {
    YT_LOGE("Invalid path of favorite(%s)", path != nullptr ? path : "");
    return ERR_INVALID_PATH;
  }
  err_t ret = SyncList::DelPath(tree_id, p);
  if (ret == ERR_NONEXISTENT_SYNC_LIST) return ERR_NONEXISTENT_FAVOURITE;
  if (ret != ERR_SUCCESS) return ret;
  std::unique_ptr<Tree> tree = Tree::GetById(tree_id);
  // Only this device's folders are ever deleted here.
  if (tree == nullptr || !tree->IsLocal()) return ERR_SUCCESS;
  // The root is a case of its own because the tree's folder itself must stay: only its contents
  // are deleted, and the index is emptied as a whole.
  if (p == "/") {
    // The folder is opened once and its contents are deleted through the descriptor, which stays
    // owned by this method and is closed here. If it cannot be opened, the deletion is skipped but
    // the index rows still go.
    int fd = OsOpenDirBeneath(tree->root, "/");
    if (fd >= 0) {
      internal::DeleteDirContent(fd);
      close(fd);
    }
    GetContentResolver()->Delete(TreeFileUri(tree->uuid), nullptr);
  } else {
    OsDeleteDirectoriesBeneath(tree->root, p, true);
    // Matches the path itself and what lies below it. For p "/a", length + 1 is 3, so "/a/b"
    // starts with "/a/" and goes, while "/ab" stays. In SQL || binds tighter than =, so the slash
    // is joined to p before the comparison.
    Selection sel("path = ? OR substr(path, 1, length(?) + 1) = ? || '/'");
    sel.BindString(p).BindString(p).BindString(p);
    GetContentResolver()->DeleteBySelection(TreeFileUri(tree->uuid), &sel);
  }
  return ERR_SUCCESS;
}

int32_t YaltorKernel::IsFavorite(int32_t tree_id, const char* path) {
  YT_STARTED_OR("IsFavorite", 1);
  std::string p;
  if (!CheckTreePath(path, &p)) {
    YT_LOGE("Invalid path of path(%s)", path != nullptr ? path : "");
    return 0;
  }
  // The answer is 1 for a path that was chosen itself, 2 for one inside a chosen folder, and 0 for
  // the rest, invalid paths included.
  int32_t type = SyncList::GetPathType(tree_id, p);
  if (type == PATH_CHOSEN) return 1;
  if (type == PATH_INSIDE) return 2;
  return 0;
}

bool YaltorKernel::HasFavorite(int32_t tree_id) {
  YT_STARTED_OR("HasFavorite", true);
  std::vector<std::string> paths;
  // A list that cannot be read counts as having no favourites. Before startup, however, the answer
  // is true.
  return SyncList::ListPaths(tree_id, &paths) == ERR_SUCCESS && !paths.empty();
}

err_t YaltorKernel::SyncOnce(int32_t sync_id) {
  YT_STARTED_OR("SyncOnce", ERR_NOT_STARTUP);
  return IssueSyncOfSync(sync_id, true);
}

err_t YaltorKernel::ListSync(int32_t sync_id, const std::string& path,
                             std::vector<FileInfo>* files) {
  YT_STARTED_OR("ExportSync", ERR_NOT_STARTUP);
  std::unique_ptr<Sync> sync = Sync::GetById(sync_id);
  // Only syncs this device did not create can be listed: device_id 0 marks this device as the
  // creator. A sync the device has left is reported as nonexistent too.
  if (sync == nullptr || IsSyncPermDisconnected(sync->permission) || sync->device_id == 0) {
    YT_LOGE("Noent Sync(%d)", sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  std::string p;
  if (!CheckTreePath(path.c_str(), &p)) {
    YT_LOGE("Invalid path of path(%s)", path.c_str());
    return ERR_INVALID_PATH;
  }
  // Stays empty when the sync has no local tree. ListSyncFind then leaves the local tree out of
  // its request, and the local half of the merge below is skipped.
  std::string local_uuid;
  GetContentResolver()->QueryString(TreeUri(), "uuid", &local_uuid,
                                    "sync_id = %d AND device_id = 0 AND status = 1 ORDER BY id",
                                    sync_id);
  // This only brings the stored rows of a remote tree up to date and returns no result. The
  // listing is then read from the tables, so with no device answering, the rows of an earlier
  // listing are still shown.
  ListSyncFind(local_uuid, sync_id, sync->uuid);
  files->clear();
  // Checked a second time because the sync may have been removed while the requests were out.
  if (!Sync::ExistsById(sync_id)) return ERR_NONEXISTENT_SYNC;
  std::string remote_uuid;
  {
    // Picks the tree whose rows are freshest among those whose device is online. ListSyncFind
    // stamps last_find on the tree it has just read, which therefore comes first here. Trees with
    // last_find -1 are left out.
    const char* const cols[] = {"uuid", "device_id"};
    std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
        TreeUri(), cols, 2,
        "sync_id = %d AND status = 1 AND device_id != 0 AND last_find != -1 ORDER BY "
        "last_find DESC, id",
        sync_id);
    while (c->MoveToNext()) {
      int32_t port = 0;
      if (GetOnlineDeviceRoutePort(c->GetInt(1), &port)) {
        const char* u = c->GetString(0);
        remote_uuid = u != nullptr ? u : "";
        break;
      }
    }
  }
  // DirectChildren adds a slash to the prefix, so the root has to be passed as "". Passing "/"
  // would search for "//" and find nothing.
  std::string prefix = p == "/" ? "" : p;
  if (!remote_uuid.empty()) {
    // Remote entries go in first and so win over local ones of the same name.
    std::unique_ptr<ICursor2> c = DirectChildren(remote_uuid, prefix);
    while (c->MoveToNext()) {
      files->emplace_back();
      FillFileInfo(sync->uuid, prefix, c.get(), &files->back());
    }
  }
  if (!local_uuid.empty()) {
    std::unique_ptr<ICursor2> c = DirectChildren(local_uuid, prefix);
    while (c->MoveToNext()) {
      FileInfo info;
      FillFileInfo(sync->uuid, prefix, c.get(), &info);
      bool present = false;
      // Compares by name with what is already in the list. With a and b from the remote tree and b
      // and c from the local one, the result is a, b, c, where b has the remote length and mtime.
      // Each half is ordered by path, but the merged list is not sorted again.
      for (const FileInfo& f : *files) present = present || f.name == info.name;
      if (!present) files->push_back(info);
    }
  }
  return ERR_SUCCESS;
}

// Brings the stored rows of one remote tree up to date, page by page. In round 0 the online
// holders compete and the first good answer picks the device. Later rounds ask only that device,
// each starting from the last usn received, until a page is empty or stops moving forward.
void YaltorKernel::ListSyncFind(const std::string& local_tree_uuid, int32_t sync_id,
                                const std::string& sync_uuid) {
  // Holds the fields that are the same in each request. The remote tree's uuid and the starting
  // usn are set on each copy, since they differ from tree to tree and from round to round.
  MsgFindRequest tmpl;
  if (!local_tree_uuid.empty()) tmpl.set_local_tree_uuid(local_tree_uuid);
  tmpl.set_device_uuid(Config::GetDeviceUuid());
  tmpl.set_limit(kListSyncPageRows);
  tmpl.set_sync_uuid(sync_uuid);
  tmpl.set_is_list_sync(true);
  bool stored = false;
  std::string ip;
  int32_t port = 0;
  std::string tree_uuid;
  std::string device_uuid;
  // Only a starting value: round 0 takes its starting point from each tree's own rows, and the
  // first page then sets this. The check for a repeated page therefore starts with round 1.
  int64_t since = -1;
  for (int32_t round = 0; round < kListSyncMaxPages && !IsAborted(); ++round) {
    // Each round has a set of its own, so answers still outstanding from the losers of round 0
    // cannot be taken for a later page.
    IssueRequestsOf<IssueFindRequest> set(kIssueRequestsTimeoutMs, GetIssueRequestsKernelAbort());
    if (round == 0) {
      // Every online device holding a tree of the sync is asked at once.
      const char* const cols[] = {"uuid", "device_id"};
      std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
          TreeUri(), cols, 2, "sync_id = %d AND status = 1 AND device_id != 0", sync_id);
      while (c->MoveToNext()) {
        int32_t device_id = c->GetInt(1);
        int32_t route_port = 0;
        const char* u = c->GetString(0);
        if (u == nullptr || !GetOnlineDeviceRoutePort(device_id, &route_port)) continue;
        std::unique_ptr<Device> holder = Device::GetById(device_id);
        if (holder == nullptr) continue;
        // The request asks only for what lies beyond the rows already stored. With a stored
        // maximum of 120 the first page starts after 120; if that page ends at 180, round 1 asks
        // from 180 on.
        int64_t max_usn = 0;
        err_t ret = GetTreeMaxUsnFromContent(u, &max_usn);
        if (ret != ERR_SUCCESS) {
          YT_LOGE("GetTreeMaxUsnFromContent(%s) fail : %s", u, ErrorString(ret));
          continue;
        }
        // One request goes to each known address of the holder, so an address that no longer works
        // does not hold up one that does.
        for (const std::string& addr : DeviceIps(device_id)) {
          IssueFindRequest* req =
              new IssueFindRequest(holder->uuid, addr, route_port, sync_id, u);
          req->request().body() = tmpl;
          req->request().body().set_remote_tree_uuid(u);
          req->request().body().set_since(max_usn);
          set.Issue(req);
        }
      }
    } else {
      IssueFindRequest* req = new IssueFindRequest(device_uuid, ip, port, sync_id, tree_uuid);
      req->request().body() = tmpl;
      req->request().body().set_remote_tree_uuid(tree_uuid);
      req->request().body().set_since(since);
      set.Issue(req);
    }
    IssueFindRequest* answer = nullptr;
    while (!IsAborted()) {
      answer = set.RecvNextResponse();
      // In round 0 a failed answer is passed over, because another device or address may still
      // succeed. In later rounds there is only one request out, so its answer is final whether
      // good or bad.
      if (answer == nullptr || answer->error() == ERR_SUCCESS || round > 0) break;
    }
    // No answer is left to wait for, or the kernel is stopping. Leaving by break still stamps
    // last_find when earlier pages were stored, whereas the error returns below skip the stamp.
    if (answer == nullptr) {
      YT_LOGE("Recv Reponse timeout: %s", set.ToString().c_str());
      set.MarkNoResponse();
      break;
    }
    if (answer->error() != ERR_SUCCESS) {
      YT_LOGE("Find fail : %s", ErrorString(answer->error()));
      return;
    }
    const MsgRemoteMeta& meta = answer->response().body().remote_meta();
    err_t ret = StoreFindResponse(sync_id, answer->tree_uuid(), meta);
    if (ret != ERR_SUCCESS) {
      YT_LOGE("StoreFindResponse fail : %s", ErrorString(ret));
      return;
    }
    stored = true;
    // The winner's address, port and uuids are copied out because the set of this round ends with
    // the loop body, and the next request is built from these copies.
    if (round == 0) {
      ip = answer->remote_ip();
      port = answer->remote_route_port();
      tree_uuid = answer->tree_uuid();
      device_uuid = answer->answered_uuid();
    }
    if (meta.stats_size() == 0) break;
    // The last row of the page is taken as the furthest point reached, which relies on the device
    // sending its rows in ascending order of usn.
    int64_t last = meta.stats(meta.stats_size() - 1).usn();
    // A device that repeats a page would keep the listing going for ever.
    if (round > 0 && last <= since) break;
    since = last;
  }
  // The stamp is what makes ListSync prefer this tree. It is written once at the end, and only if
  // at least one page was stored; otherwise tree_uuid may still be empty.
  if (stored) {
    ContentValues v;
    v.PutInt64("last_find", OsTimeInS());
    Selection sel("uuid = ?");
    sel.BindString(tree_uuid);
    GetContentResolver()->UpdateBySelection(TreeUri(), v, &sel);
  }
}

// Status, discovery, sharing, downloads and uploads.

namespace {

// Whether another device of the tree's sync reads its rows or fetches files
// from it now (PeerSyncsPair): that device's sync of the pair runs.
// *no_writes: whether such a device said its tree takes no writes.
bool PeerSyncsFromTree(const TreeRow& tree, bool* no_writes) {
  const char* const cols[] = {"id", "uuid"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      TreeUri(), cols, 2, "sync_id = %d AND device_id != 0 AND status = 1", tree.sync_id);
  const int64_t now_ms = OsMonotonicMs();
  bool syncing = false;
  while (c->MoveToNext()) {
    // The loop does not stop at the first syncing device, because a later row may still set
    // *no_writes. That flag is only ever raised here, so the caller has to start it at false.
    if (PeerSyncsPair(tree.id, c->GetInt(0), now_ms)) syncing = true;
    if (c->GetString(1) != nullptr && UnwritableTrees::RemoteTakesNoWrites(c->GetString(1))) {
      *no_writes = true;
    }
  }
  return syncing;
}

// Defined further down in another unnamed namespace block, which is the same namespace within one
// source file. It is declared here because YesAwaitedInSync needs it earlier.
std::string KnownAccountDeviceAt(const std::string& name, const std::string& address,
                                 const std::string& uuid);

// Whose yes the tree's sync waits for: another device of the sync that
// waits for this device's user (TREE_BLOCKED_WAITS_FOR_YOUR_YES; a new
// device counts when it may take the place of one of them), else one that
// refused this device until its own user says yes
// (TREE_BLOCKED_PEER_WAITS_FOR_YES); that device's uuid and name go to
// *uuid and *name.
int32_t YesAwaitedInSync(const TreeRow& tree, std::string* uuid, std::string* name) {
  // The ids are collected and the cursor is closed before the devices are loaded, so no query is
  // held open while further ones run.
  std::vector<int32_t> ids;
  const char* const cols[] = {"device_id"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      TreeUri(), cols, 1, "sync_id = %d AND device_id != 0 AND status = 1", tree.sync_id);
  while (c->MoveToNext()) ids.push_back(c->GetInt(0));
  c.reset();
  // Keyed by uuid so that several trees on one device count once and the waiting lists below can
  // be matched directly. Devices that cannot be loaded or have no uuid are left out.
  std::map<std::string, std::unique_ptr<Device>> others;  // by uuid
  for (int32_t id : ids) {
    std::unique_ptr<Device> d = Device::GetById(id);
    if (d != nullptr && !d->uuid.empty()) others[d->uuid] = std::move(d);
  }
  if (others.empty()) return TREE_NOT_BLOCKED;
  // This list is searched first: when both sides wait, the status names the yes that this device's
  // user can give.
  for (const WaitingDevice& d : ListWaitingDevices()) {
    bool of_sync = others.count(d.uuid) > 0;
    // A device that was set up again arrives under a new uuid and is not in the sync itself. If an
    // account device of the same name is known at the same address and belongs to the sync, the
    // newcomer counts for that one.
    if (!of_sync && d.kind == WAITING_NEW_DEVICE && !d.address.empty()) {
      of_sync = others.count(KnownAccountDeviceAt(d.name, d.address, d.uuid)) > 0;
    }
    if (of_sync) {
      *uuid = d.uuid;
      *name = d.name;
      return TREE_BLOCKED_WAITS_FOR_YOUR_YES;
    }
  }
  for (const std::string& u : YesAwaitedByUuids()) {
    std::unique_ptr<Device> d = GetDeviceByUuid(u);
    // Ids of 0 and below are skipped: 0 is this device and -1 the placeholder for no device.
    if (d == nullptr || d->id <= 0) continue;
    bool of_sync = others.count(u) > 0;
    // A device of the account set up again and taken here, whose old self
    // (of the same name) still holds its place in the sync: the user was
    // offered the replacement, which waits for that device's user.
    if (!of_sync && d->is_mine) {
      for (const auto& o : others) {
        if (o.second->is_mine && o.second->name == d->name) of_sync = true;
      }
    }
    if (!of_sync) continue;
    *uuid = u;
    *name = d->name;
    return TREE_BLOCKED_PEER_WAITS_FOR_YES;
  }
  return TREE_NOT_BLOCKED;
}

}  // namespace

// Takes the counts from TreeManager and adds what the folder, the index, the watch and the other
// devices say. For tree_id -1 only TreeManager's answer is given. The fields build on one another:
// refresh_state decides the first reasons for blocked, and done is worked out last from the rest.
err_t YaltorKernel::QueryTreeStatus(int32_t tree_id, TreeStatus* status) {
  YT_STARTED_OR("QueryTreeStatus", ERR_NOT_STARTUP);
  if (tree_id != -1 && !Tree::ExistsLocalById(tree_id)) {
    YT_LOGE("Tree(%d) does not exist", tree_id);
    return ERR_NONEXISTENT_TREE;
  }
  err_t ret = TreeManager::GetInstance()->QueryTreeStatus(tree_id, status);
  if (ret == ERR_SUCCESS && tree_id != -1) {
    TreeRow row;
    // The row can be gone by now even though the tree existed a moment ago, so each step that
    // needs its root, uuid or sync is guarded by have_row.
    const bool have_row = GetTreeRowById(tree_id, &row);
    // The three causes are tried from the gravest down and the first one found stays: folder
    // unavailable, index short, folder refusing writes. Each later test runs only while the state
    // is still ERR_SUCCESS.
    status->refresh_state = IsTreeUnavailable(tree_id) ? ERR_OS_IO : ERR_SUCCESS;
    if (status->refresh_state == ERR_SUCCESS && have_row && IsTreeIndexShort(row.uuid)) {
      status->refresh_state = ERR_SQLITE;
    }
    // The folder took no write: its syncs wait for a change in it.
    if (status->refresh_state == ERR_SUCCESS && UnwritableTrees::Failed(tree_id)) {
      status->refresh_state = ERR_GET_TMP_DIR;
    }
    int32_t files_to_receive = 0;
    int64_t bytes_to_receive = 0;
    // Tells whether a comparison has been made at all. Without it, zero files to receive could
    // also mean that nobody has looked yet.
    bool compared = false;
    TreeManager::GetInstance()->PendingReceive(tree_id, &files_to_receive, &bytes_to_receive,
                                               &compared);
    status->num_file_to_receive = files_to_receive;
    // Must start as false, since PeerSyncsFromTree only ever sets it to true.
    bool peer_takes_no_writes = false;
    if (have_row) status->peer_syncing = PeerSyncsFromTree(row, &peer_takes_no_writes);
    // From here down blocked holds a single reason. Each later cause is looked at only while none
    // has been found, so the order of the blocks is their order of importance.
    status->blocked = TREE_NOT_BLOCKED;
    int64_t free_bytes = 0;
    if (status->refresh_state == ERR_OS_IO) {
      status->blocked = TREE_BLOCKED_ROOT_MISSING;
    } else if (status->refresh_state == ERR_SQLITE) {
      status->blocked = TREE_BLOCKED_INDEX_SHORT;
    } else if (status->refresh_state == ERR_GET_TMP_DIR) {
      status->blocked = TREE_BLOCKED_NOT_WRITABLE;
    } else if (have_row && files_to_receive > 0) {
      // What the last comparison left to receive, against the folder as it
      // is now: files that cannot land there wait for the user.
      if (!OsFolderWritable(row.root)) {
        status->blocked = TREE_BLOCKED_NOT_WRITABLE;
      } else if (OsFolderFreeBytes(row.root, &free_bytes) == 0 &&
                 (free_bytes == 0 || free_bytes < bytes_to_receive)) {
        status->blocked = TREE_BLOCKED_DISK_FULL;
      }
    }
    status->num_folder_unreadable = UnreadableFolders(tree_id);
    if (have_row) {
      std::string root = row.root;
      // The case twins are looked up by a root without its closing slash. The trimming is done on
      // a copy, because the watch below is asked with the root as the row has it.
      TrimTreeRootSlash(&root);
      status->num_case_twins = CaseTwins::Count(root);
    }
    if (have_row) status->num_folder_unwatched = Monitor::GetInstance()->UnwatchedFolders(row.root);
    // From the first change the watch saw until the sync that carries it
    // says what it does.
    status->local_changes = (have_row && Monitor::GetInstance()->HasChangesOf(row.root)) ||
                            TreeManager::GetInstance()->SyncAsked(tree_id);
    // Data for the tree found no room (a peer's push, which the peer has
    // stopped trying): it waits for the housekeeping to find room.
    if (status->blocked == TREE_NOT_BLOCKED && FullTrees::Holds(tree_id)) {
      status->blocked = TREE_BLOCKED_DISK_FULL;
    }
    // Nothing goes between this device and another of the sync until a
    // user says yes to the other: the row says whose yes it waits for.
    if (status->blocked == TREE_NOT_BLOCKED && have_row) {
      // The two blocked_device fields are written only when a device is found, and they belong to
      // this reason for blocking.
      status->blocked =
          YesAwaitedInSync(row, &status->blocked_device_uuid, &status->blocked_device_name);
    }
    // Said only while files wait for it: the other device's word may be
    // stale (its later word can arrive first), and with nothing waiting it
    // would only be noise.
    if (status->blocked == TREE_NOT_BLOCKED && peer_takes_no_writes &&
        (status->num_file_to_upload > 0 || status->num_file_unsynced > 0)) {
      status->blocked = TREE_BLOCKED_PEER_NOT_WRITABLE;
    }
    // Zero counts alone are not enough, as they are also zero before the first comparison;
    // compared rules that out. Unreadable folders, unwatched folders and case twins are reported
    // in fields of their own and do not keep a tree from being done.
    status->done = compared && !status->scanning && !status->reading && !status->comparing &&
                   !status->local_changes && status->blocked == TREE_NOT_BLOCKED &&
                   status->num_file_to_index == 0 && status->num_file_to_download == 0 &&
                   status->num_file_to_upload == 0 && status->num_file_unsynced == 0;
  }
  return ret;
}

err_t YaltorKernel::QueryTreePairStatus(int32_t local_tree_id, int32_t remote_tree_id,
                                        TreePairStatus* status) {
  YT_STARTED_OR("QueryTreePairStatus", ERR_NOT_STARTUP);
  if (!Tree::ExistsLocalById(local_tree_id)) {
    YT_LOGE("Tree(%d) does not exist", local_tree_id);
    return ERR_NONEXISTENT_TREE;
  }
  // The second tree only has to exist and may lie on this device as well, as it does for a backup
  // kept locally.
  if (!Tree::ExistsById(remote_tree_id)) {
    YT_LOGE("Tree(%d) does not exist", remote_tree_id);
    return ERR_NONEXISTENT_TREE;
  }
  return TreeManager::GetInstance()->QueryTreePairStatus(local_tree_id, remote_tree_id, status);
}

err_t YaltorKernel::QueryTransferList(int32_t tree_id, std::vector<TransferFileStatus>* list,
                                      int32_t offset, int32_t max_count) {
  return TreeManager::GetInstance()->QueryTransferList(tree_id, list, offset, max_count);
}

err_t YaltorKernel::StartupDiscoverDevice(int32_t sync_id, int32_t* discover_id) {
  YT_STARTED_OR("StartupDiscoverDevice", ERR_NOT_STARTUP);
  // Discovery serves sharing, and a backup cannot be shared. It is refused here already, in line
  // with the check in ShareSync.
  if (Sync::GetNonBackupById(sync_id) == nullptr) {
    YT_LOGE("Nonent Sync(%d)", sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  return GetDiscoverDeviceHandler()->Startup(sync_id, discover_id);
}

err_t YaltorKernel::GetDiscoveredDevice(int32_t discover_id, DiscoverDeviceResult* result) {
  YT_STARTED_OR("GetDiscoveredDevice", ERR_NOT_STARTUP);
  result->devices.clear();
  return GetDiscoverDeviceHandler()->GetDevices(discover_id, result);
}

err_t YaltorKernel::ShutdownDiscoverDevice(int32_t discover_id) {
  YT_STARTED_OR("ShutdownDiscoverDevice", ERR_NOT_STARTUP);
  return GetDiscoverDeviceHandler()->Shutdown(discover_id);
}

// Offers a sync created here to a device found by discovery. The checks come first, then the
// exchange with that device, then proof that the answer came from it, and only then are the device
// and its permission recorded. A failure on the way leaves no share row behind.
err_t YaltorKernel::ShareSync(int32_t discover_id, int32_t device_id, int32_t perm) {
  YT_STARTED_OR("ShareSync", ERR_NOT_STARTUP);
  DiscoveredDevice found;
  err_t ret = GetDiscoverDeviceHandler()->GetDevice(discover_id, device_id, &found);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("GetDiscoveredDevice(discover_id = %d, device_id = %d) fail : %s", discover_id,
            device_id, ErrorString(ret));
    return ret;
  }
  int32_t sync_id = -1;
  ret = GetDiscoverDeviceHandler()->GetSyncId(discover_id, &sync_id);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("GetSyncId(discover_id = %d) fail : %s", discover_id, ErrorString(ret));
    return ret;
  }
  std::unique_ptr<Sync> sync = Sync::GetById(sync_id);
  if (sync == nullptr || sync->type() == SYNC_TYPE_BACKUP) {
    YT_LOGE("Noent Sync(%d)", sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  if (sync->device_id != 0) {
    YT_LOGE("ShareSync with is not created by local is not allowed");
    return ERR_NOT_SYNC_CREATOR;
  }
  // The first share turns a normal sync into a shared one, and later shares find it changed
  // already. This happens before the request goes out, so the type stays SHARED even when the
  // other device does not answer.
  if (sync->type() == SYNC_TYPE_NORMAL) {
    ContentValues v;
    v.PutInt("type", SYNC_TYPE_SHARED);
    if (GetContentResolver()->Update(SyncUri(), v, "id = %d", sync_id) != 1) {
      YT_LOGE("Update Sync(%d) from NORMAL to SHARED faile", sync_id);
      return ERR_CONTENT;
    }
  }
  ShareSyncRequest request;
  MsgDevice* device = request.body().mutable_device();
  FillLocalDeviceMeta(device);
  MsgSync* msg_sync = device->add_syncs();
  sync->ToMsgSync(msg_sync);
  // The sync object was loaded before the type was changed in the database and may still say
  // NORMAL, so the type is set by hand. The permission, too, is the one granted to the receiver
  // and not the creator's own.
  msg_sync->set_type(ST_SHARED);
  msg_sync->set_perm(PermToMsgPerm(perm));
  // Whatever trees ToMsgSync put in are cleared before the local ones are added, so no tree is
  // sent twice.
  msg_sync->clear_trees();
  AppendLocalTreeInfos(sync_id, msg_sync);
  ShareSyncResponse response;
  std::string answered_uuid;
  std::string proven_key;
  {
    // A context of its own keeps this exchange apart from the kernel's.
    ZmqContext context;
    ZmqSocket socket(&context, ZmqSocket::REQ, 0);
    std::string sent_proof;
    ret = socket.Connect(TcpEndpoint(found.host, found.route_port));
    if (ret == ERR_SUCCESS) ret = request.SendRequestTo(&socket, false, found.uuid, &sent_proof);
    if (ret == ERR_SUCCESS) {
      ret = response.RecvFromPlainTimeout(&socket, kShareSyncTimeoutMs, &answered_uuid);
    }
    // A timeout is not tried again: there is no refusal to learn from, and a REQ socket cannot
    // send a second time before it has received an answer.
    if (ret != ERR_SUCCESS && ret != ERR_TIMEOUT &&
        AsksToGoAgain(response, answered_uuid, sent_proof)) {
      // Signed for a run or a time of the device that no longer counts: once
      // more, with what its refusal showed.
      ret = request.SendRequestTo(&socket, false, found.uuid, &sent_proof);
      if (ret == ERR_SUCCESS) {
        ret = response.RecvFromPlainTimeout(&socket, kShareSyncTimeoutMs, &answered_uuid);
      }
    }
    // Stays empty unless an answer came back without error.
    if (ret == ERR_SUCCESS) proven_key = ProvenAnswerKey(response, answered_uuid, sent_proof);
  }
  if (ret != ERR_SUCCESS) {
    YT_LOGE("ShareSync(discover_id = %d, device_id = %d) fail : %s", discover_id, device_id,
            ErrorString(ret));
    return ret;
  }
  // The device described in the answer must be the one that answered. Otherwise a device could
  // have another's description stored under its own proof.
  if (response.body().device().uuid() != answered_uuid ||
      !MayTakeDeviceAt(answered_uuid, found.host, proven_key)) {
    YT_LOGE("ShareSync(discover_id = %d, device_id = %d) fail : %s", discover_id, device_id,
            ErrorString(ERR_PERMISSION_DENY));
    return ERR_PERMISSION_DENY;
  }
  // A named variable, so that it lasts to the end of the method. A temporary would be gone before
  // StoreDeviceIntoDatabase runs.
  ScopedProvenDevice proven(answered_uuid, proven_key);
  // The result is the stored device's id when it is 1 or more. The special value for a waiting
  // device is tested before the general failure so that the user learns which of the two it was.
  int32_t stored = StoreDeviceIntoDatabase(response.body().device(), found.host.c_str(),
                                           found.is_mine, found.is_ipv6, false);
  if (stored == kDeviceWaitsForUser) {
    YT_LOGW("ShareSync(discover_id = %d, device_id = %d): the device waits for the user's yes",
            discover_id, device_id);
    return ERR_PERMISSION_DENY;
  }
  if (stored < 1) {
    // The other device took the sync but this one cannot record it: that is
    // a failure, not a share.
    YT_LOGW("StoreDeviceIntoDatabase(%s) fail", found.host.c_str());
    return ERR_CONTENT;
  }
  ret = InsertShareSync(stored, sync_id, perm);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("SetSyncPerm fail : %s", ErrorString(ret));
    return ret;
  }
  return ERR_SUCCESS;
}

err_t YaltorKernel::DisconnectShareSyncDevice(int32_t device_id, int32_t sync_id) {
  // The creator's way to put one device out of a sync. The started check and the lock are in
  // SetShareSyncPerm. DisconnectShareSync is the other side, where a member leaves by itself.
  return SetShareSyncPerm(device_id, sync_id, SYNC_PERM_DISCONNECT);
}

err_t YaltorKernel::DisconnectShareSync(int32_t sync_id) {
  YT_STARTED_OR("SetShareSyncPerm", ERR_NOT_STARTUP);
  // Only a live shared sync can be left. The creator cannot leave its own sync, and neither can a
  // device of the same account as the creator.
  std::unique_ptr<Sync> sync =
      Sync::GetBy("id = %d AND status = 1 AND type = %d", sync_id, SYNC_TYPE_SHARED);
  if (sync == nullptr) {
    YT_LOGE("Noent Sync(%d)", sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  if (IsMyDevice(sync->device_id)) {
    YT_LOGE("Can not call DisconnectShareSync with a Sync who's device has same token with "
            "creator");
    return ERR_NONEXISTENT_SYNC;
  }
  if (sync->device_id == 0) {
    YT_LOGE("You can not call DisconnectShareSync in Creator");
    return ERR_IS_SYNC_CREATOR;
  }
  // Leaving twice succeeds without a second push.
  if (sync->permission == SYNC_PERM_DISCONNECT) return ERR_SUCCESS;
  ContentValues v;
  v.PutInt("permission", SYNC_PERM_DISCONNECT);
  if (GetContentResolver()->Update(SyncUri(), v, "id = %d", sync_id) != 1) {
    YT_LOGE("Update Sync(%d) to TableSync::PERM_DISCONNECT fail", sync_id);
    return ERR_CONTENT;
  }
  // The local tree is given up only after the permission is stored, so a failed update leaves the
  // sync working as before. Only the creator is told.
  Tree::DeleteBy("sync_id = %d AND device_id = 0", sync_id);
  IssuePushSyncInfo(sync_id, sync->device_id);
  return ERR_SUCCESS;
}

// Changes what another account's device may do in a sync created here. Devices of the same account
// are refused, as they have no permission of their own to set. Choosing SYNC_PERM_DISCONNECT puts
// the device out of the sync.
err_t YaltorKernel::SetShareSyncPerm(int32_t device_id, int32_t sync_id, int32_t perm) {
  YT_STARTED_OR("SetShareSyncPerm", ERR_NOT_STARTUP);
  std::unique_ptr<Sync> sync = Sync::GetById(sync_id);
  if (sync == nullptr) {
    YT_LOGE("Noent Sync(%d)", sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  if (sync->device_id != 0) {
    YT_LOGE("SetShareSyncPermSync with is not created by local is not allowed");
    return ERR_NOT_SYNC_CREATOR;
  }
  if (device_id == 0) {
    YT_LOGE("Can not SetShareSyncPerm with device_id == LOCAL_DEVICE_ID");
    return ERR_NONEXISTENT_DEVICE;
  }
  std::unique_ptr<Device> device = Device::GetById(device_id);
  if (device == nullptr || device->is_mine) {
    YT_LOGE("Noent Device(%d)", device_id);
    return ERR_NONEXISTENT_DEVICE;
  }
  int32_t current = 0;
  // The qualifier is needed: without it the name would find this class's own method and not the
  // function that reads the table.
  err_t ret = yt::GetShareSyncPerm(device_id, sync_id, &current);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("GetSyncPerm(%d, %d) fail : %s", device_id, sync_id, ErrorString(ret));
    return ret;
  }
  // Comes before the check for a disconnected share, so disconnecting a device a second time
  // counts as success and not as an error.
  if (perm == current) return ERR_SUCCESS;
  // Disconnecting is final here: once set, no other permission can replace it through this method.
  if (current == SYNC_PERM_DISCONNECT) {
    YT_LOGE("You can SetShareSyncPerm for a discconet Sync");
    return ERR_SHARE_SYNC_DISCONNECTED;
  }
  ret = InsertShareSync(device_id, sync_id, perm);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("SetShareSyncPerm(%d, %d) fail : %s", device_id, sync_id, ErrorString(ret));
    return ret;
  }
  // A disconnected device no longer takes part, so its trees in this sync are removed on this side
  // too. The push then goes to that one device.
  if (perm == SYNC_PERM_DISCONNECT) {
    Tree::DeleteBy("sync_id = %d AND device_id = %d", sync_id, device_id);
  }
  IssuePushSyncInfo(sync_id, device_id);
  return ERR_SUCCESS;
}

err_t YaltorKernel::GetShareSyncPerm(int32_t device_id, int32_t sync_id, int32_t* perm) {
  YT_STARTED_OR("GetShareSyncPerm", ERR_NOT_STARTUP);
  return yt::GetShareSyncPerm(device_id, sync_id, perm);
}

// Downloads and uploads outside the trees.

err_t YaltorKernel::StartupDownload(int32_t sync_id, const std::string& relative_path,
                                    std::string* target_path, int32_t* task_id) {
  YT_STARTED_OR("StartupDownload", ERR_NOT_STARTUP);
  std::string p;
  if (!CheckTreePath(relative_path.c_str(), &p)) {
    YT_LOGE("Invalid relative_path of relative_path(%s)", relative_path.c_str());
    return ERR_INVALID_PATH;
  }
  // Startup hands back the task id by which QueryDownloadStatus and ShutdownDownload later find
  // the download. Uploads work the same way through GetUpload.
  return GetDownload()->Startup(sync_id, p, target_path, task_id);
}

err_t YaltorKernel::ShutdownDownload(int32_t task_id) {
  YT_STARTED_OR("ShutdownDownload", ERR_NOT_STARTUP);
  return GetDownload()->Shutdown(task_id);
}

err_t YaltorKernel::QueryDownloadStatus(int32_t task_id, UpDownloadStatus* status) {
  YT_STARTED_OR("QueryDownloadStatus", ERR_NOT_STARTUP);
  return GetDownload()->QueryStatus(task_id, status);
}

err_t YaltorKernel::StartupUpload(int32_t sync_id, const std::string& relative_path,
                                  const std::string& source_path, int32_t* task_id) {
  YT_STARTED_OR("StartupUpload", ERR_NOT_STARTUP);
  std::string p;
  if (!CheckTreePath(relative_path.c_str(), &p)) {
    YT_LOGE("Invalid relative_path of relative_path(%s)", relative_path.c_str());
    return ERR_INVALID_PATH;
  }
  return GetUpload()->Startup(sync_id, p, source_path, task_id);
}

err_t YaltorKernel::ShutdownUpload(int32_t task_id) {
  YT_STARTED_OR("ShutdownUpload", ERR_NOT_STARTUP);
  return GetUpload()->Shutdown(task_id);
}

err_t YaltorKernel::QueryUploadStatus(int32_t task_id, UpDownloadStatus* status) {
  YT_STARTED_OR("QueryUploadStatus", ERR_NOT_STARTUP);
  return GetUpload()->QueryStatus(task_id, status);
}

// Backups.

err_t YaltorKernel::QueryBackupInfo(int32_t backup_id, BackupInfo* info) {
  YT_STARTED_OR("QueryBackupInfo", ERR_NOT_STARTUP);
  return QueryCache::GetInstance()->QueryBackupInfoById(backup_id, info);
}

err_t YaltorKernel::QueryBackupInfo(std::vector<BackupInfo>* infos) {
  YT_STARTED_OR("QueryBackupInfo", ERR_NOT_STARTUP);
  return QueryCache::GetInstance()->QueryBackupInfo(infos);
}

// Creates a backup of a folder, unless a local tree already uses exactly that root. In that case
// the error tells what the folder is used for: a sync, a backup source or a backup target.
err_t YaltorKernel::CreateBackup(const char* name, const char* root, BackupInfo* info) {
  YT_STARTED_OR("CreateBackup", ERR_NOT_STARTUP);
  std::string r;
  if (!CheckAbsolutePath(root, &r)) {
    YT_LOGE("Invalid root of root(%s)", root != nullptr ? root : "");
    return ERR_INVALID_PATH;
  }
  std::unique_ptr<Tree> tree = NormalLocalTreeAtRoot(r);
  if (tree == nullptr) {
    Backup backup;
    err_t ret = backup.Create(name != nullptr ? name : "", r);
    if (ret != ERR_SUCCESS) {
      YT_LOGE("Create backup fail : %s", ErrorString(ret));
      return ret;
    }
    backup.ToBackupInfo(info);
    return ERR_SUCCESS;
  }
  if (tree->backup_type() == TREE_OF_SYNC) return ERR_EXISTING_TREE;
  std::unique_ptr<Backup> backup = Backup::GetById(tree->sync_id);
  if (backup == nullptr) {
    YT_LOGE("Should Not Happen : Noent Sync(%d)", tree->sync_id);
    return ERR_GENERAL;
  }
  // For a folder already in a backup, info is filled even though an error is returned, so the
  // caller can show which backup it is. For a folder in a sync info stays untouched.
  backup->ToBackupInfo(info);
  return tree->backup_type() == TREE_BACKUP_DST ? ERR_BACKUP_DST_EXISTS : ERR_BACKUP_SRC_EXISTS;
}

err_t YaltorKernel::DestroyBackup(int32_t backup_id) {
  YT_STARTED_OR("DestroyBackup", ERR_NOT_STARTUP);
  // Backups are kept as rows of the Sync table, so the general delete and the general push serve
  // them too.
  err_t ret = Sync::DeleteById(backup_id);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Backup::DeleteById(%d) fail : %s", backup_id, ErrorString(ret));
    return ret;
  }
  IssuePushSyncInfo(backup_id, -1);
  return ERR_SUCCESS;
}

err_t YaltorKernel::AddBackupTragetDevice(int32_t backup_id, int32_t device_id, TreeInfo* info,
                                          const char* backup_root) {
  YT_STARTED_OR("AddBackupTragetDevice", ERR_NOT_STARTUP);
  return AddBackupTragetDeviceIntern(backup_id, device_id, info, backup_root);
}

err_t YaltorKernel::AddBackupTargetDevice(int32_t backup_id, int32_t device_id, TreeInfo* info,
                                          const char* backup_root) {
  // Only passes the call on. The lock and the started check are in the method it calls.
  return AddBackupTragetDevice(backup_id, device_id, info, backup_root);
}

// Runs without taking the lock, as its callers AddBackupTragetDevice and ReplaceDevice already
// hold it. A target on this device is simply created, while for another device the request has to
// go there and its answer is stored here.
err_t YaltorKernel::AddBackupTragetDeviceIntern(int32_t backup_id, int32_t device_id,
                                                TreeInfo* info, const char* backup_root) {
  std::string root;
  // A null root means that the caller has no wish, and root then stays empty. Only a root that was
  // given is checked.
  if (backup_root != nullptr && !CheckAbsolutePath(backup_root, &root)) {
    YT_LOGE("Invalid path of backup_root(%s)", backup_root);
    return ERR_INVALID_PATH;
  }
  std::unique_ptr<Backup> backup = Backup::GetById(backup_id);
  if (backup == nullptr) return ERR_NONEXISTENT_SYNC;
  if (device_id == 0) {
    BackupDstTree tree;
    err_t ret = tree.Create(0, backup_id, root);
    if (ret != ERR_SUCCESS) return ret;
    // The new target folder has not been indexed yet, so a refresh is asked for. A remote target
    // is left to its own device.
    IssueRefresh(tree.id);
    tree.ToTreeInfo(info);
    return ERR_SUCCESS;
  }
  std::unique_ptr<Device> device = Device::GetById(device_id);
  if (device == nullptr) return ERR_NONEXISTENT_DEVICE;
  MsgPushBackupInfoRequest body;
  FillLocalDeviceMeta(body.mutable_device());
  MsgSync* msg_sync = body.mutable_device()->add_syncs();
  backup->ToMsgSync(msg_sync);
  msg_sync->clear_trees();
  {
    const char* const cols[] = {"uuid", "root", "status"};
    // The query does not filter by status; the state of the source tree travels in is_normal
    // instead.
    std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
        TreeUri(), cols, 3, "sync_id = %d AND device_id = 0 AND backup_type = %d ORDER BY id",
        backup_id, TREE_BACKUP_SRC);
    while (c->MoveToNext()) {
      MsgTree* t = msg_sync->add_trees();
      const char* u = c->GetString(0);
      const char* r = c->GetString(1);
      t->set_uuid(u != nullptr ? u : "");
      t->set_root(r != nullptr ? r : "");
      t->set_is_normal(c->GetInt(2) == TREE_NORMAL);
    }
  }
  if (msg_sync->trees_size() != 1) {
    YT_LOGE("sync->trees_size() should be 1 but is %d", msg_sync->trees_size());
    return ERR_NONEXISTENT_TREE;
  }
  // The field is left unset when no root was given, so the other device can tell that apart from a
  // chosen folder.
  if (backup_root != nullptr) body.set_root(root);
  IssueRequestsOf<PushBackupInfoReq> set(kIssueRequestsTimeoutMs, GetIssueRequestsKernelAbort());
  for (const std::string& ip : DeviceIps(device_id)) {
    PushBackupInfoReq* req =
        new PushBackupInfoReq(device_id, device->uuid, ip, device->route_port, true);
    req->request().body() = body;
    set.Issue(req);
  }
  // With no known address there is nothing to wait for, and the call reports a timeout at once.
  // Otherwise the first answer to arrive decides, even if it is an error.
  PushBackupInfoReq* answer = set.size() > 0 ? set.RecvNextResponse() : nullptr;
  if (answer == nullptr) {
    set.MarkNoResponse();
    YT_LOGE("PushBackupInfoReq fail : %s", ErrorString(ERR_TIMEOUT));
    return ERR_TIMEOUT;
  }
  if (answer->error() != ERR_SUCCESS) {
    YT_LOGE("PushBackupInfoReq fail : %s", ErrorString(answer->error()));
    return answer->error();
  }
  // The answer must describe exactly one sync with exactly one tree, the new target. This is
  // checked before syncs(0) and trees(0) are read.
  const MsgDevice& remote = answer->response().body().device();
  if (remote.syncs_size() != 1) {
    YT_LOGE("remote_device.syncs_size() should be 1 but is %d", remote.syncs_size());
    return ERR_INVALID_MESSAGE;
  }
  if (remote.syncs(0).trees_size() != 1) {
    YT_LOGE("remote_sync.trees_size() should be = 1 but is %d", remote.syncs(0).trees_size());
    return ERR_INVALID_MESSAGE;
  }
  // Has to be in place before the store, which is the step that relies on the proven key.
  ScopedProvenDevice proven(answer->answered_uuid(), answer->proven_key());
  if (remote.uuid() != answer->answered_uuid() ||
      StoreDeviceIntoDatabase(remote, nullptr, true, false, false) < 1) {
    YT_LOGE("Store Remote Tree fail");
    return ERR_CONTENT;
  }
  const std::string& uuid = remote.syncs(0).trees(0).uuid();
  // Read back from the database and not taken from the message, so that info carries this device's
  // own ids. It also confirms that the tree was really stored and is a backup target.
  std::unique_ptr<Tree> tree = Tree::GetNormalByUuid(uuid);
  if (tree == nullptr || tree->backup_type() != TREE_BACKUP_DST) {
    YT_LOGE("Tree(%s) does not exist", uuid.c_str());
    return ERR_GENERAL;
  }
  tree->ToTreeInfo(info);
  return ERR_SUCCESS;
}

err_t YaltorKernel::DelBackupDevice(int32_t backup_id, int32_t device_id) {
  YT_STARTED_OR("DelBackupDevice", ERR_NOT_STARTUP);
  // Only a target tree: on this device the backup's source tree matches
  // the sync and the device as well.
  int32_t tree_id = GetContentResolver()->QueryInt(
      TreeUri(), "id", -1,
      "sync_id = %d AND device_id = %d AND backup_type = %d AND status = 1 ORDER BY id",
      backup_id, device_id, TREE_BACKUP_DST);
  // Having no such target counts as success, as the wished state is already there. The overload
  // taking a tree id reports an unknown tree as an error.
  if (tree_id != -1) DelBackupDeviceByTree(tree_id);
  return ERR_SUCCESS;
}

err_t YaltorKernel::DelBackupDevice(int32_t dst_tree_id) {
  YT_STARTED_OR("DelBackupDevice", ERR_NOT_STARTUP);
  return DelBackupDeviceByTree(dst_tree_id);
}

// Shared by both forms of DelBackupDevice, which hold the lock. The tree and sync objects are
// loaded before the delete, because their device ids are still needed afterwards.
err_t YaltorKernel::DelBackupDeviceByTree(int32_t tree_id) {
  std::unique_ptr<Tree> tree = Tree::GetById(tree_id);
  if (tree == nullptr || tree->backup_type() != TREE_BACKUP_DST) {
    YT_LOGE("Noent BackupDstTree(%d)", tree_id);
    return ERR_NONEXISTENT_TREE;
  }
  std::unique_ptr<Sync> sync = Sync::GetById(tree->sync_id);
  if (sync == nullptr || sync->type() != SYNC_TYPE_BACKUP) {
    YT_LOGE("Noent Backup(%d)", tree->sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  err_t ret = Tree::DeleteById(tree_id);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Tree::DeleteById(%d) fail : %s", tree_id, ErrorString(ret));
    return ret;
  }
  // Only the device that owns the backup has the source tree, and with it the sync mode row for
  // this pair. That row would otherwise outlive its target.
  if (sync->device_id == 0) {
    int32_t src = GetContentResolver()->QueryInt(
        TreeUri(), "id", -1, "sync_id = %d AND backup_type = %d AND status = 1", sync->id,
        TREE_BACKUP_SRC);
    if (src != -1) {
      GetContentResolver()->Delete(SyncModeUri(), "local_tree_id = %d AND remote_tree_id = %d",
                                   src, tree_id);
    }
  }
  // Tells the other end of the pair. If the target was on device 7, device 7 is told. If the
  // target was here and the backup belongs to device 4, device 4 is told. If both ends are here,
  // the value is 0 and nobody needs telling.
  int32_t tell = tree->device_id != 0 ? tree->device_id : sync->device_id;
  if (tell != 0) IssuePushSyncInfo(sync->id, tell);
  return ERR_SUCCESS;
}

// Lists the account's devices that can hold a backup, this one included. Mobile devices are left
// out, and so are devices that are offline and hold no target of this backup yet.
err_t YaltorKernel::ListBackupTargetDevice(int32_t backup_id, std::vector<DeviceInfo>* devices) {
  YT_STARTED_OR("ListBackupTargetDevice", ERR_NOT_STARTUP);
  devices->clear();
  YT_LOGI("ListBackupTargetDevice(%d)", backup_id);
  const char* const cols[] = {"id", "name", "type", "status", "backup_dst_root"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(DeviceUri(), cols, 5, "is_mine = 1 ORDER BY id");
  while (c->MoveToNext()) {
    int32_t type = c->GetInt(2);
    if (IsMobilePlatform(type)) continue;
    DeviceInfo info;
    info.id = c->GetInt(0);
    const char* n = c->GetString(1);
    info.name = n != nullptr ? n : "";
    info.type = MsgDeviceTypeToDeviceType(PlatformToMsgDeviceType(type));
    info.is_mine = true;
    info.is_backup =
        GetContentResolver()->QueryInt(
            TreeUri(), "id", -1, "device_id = %d AND sync_id = %d AND backup_type = %d AND "
                                 "status = 1",
            info.id, backup_id, TREE_BACKUP_DST) != -1;
    info.is_online = c->GetInt(3) == DEVICE_ONLINE;
    // This device needs no address. For the others one address is chosen, the one with the
    // smallest earliest_no_response_time, and among equals the one added last.
    if (info.id != 0) {
      GetContentResolver()->QueryString(
          DeviceIPUri(), "ip", &info.address,
          "device_id = %d ORDER BY earliest_no_response_time ASC, id DESC LIMIT 1", info.id);
    }
    const char* dst = c->GetString(4);
    if (dst != nullptr) {
      info.backup_root = dst;
    } else if (info.id == 0 && !IsMobilePlatform(GetPlatform())) {
      std::string folder;
      // A listing can therefore write: a local device without a folder for backups gets one here,
      // and it is kept in its row for the next call. The folder is shown only if that row was
      // updated; a failure leaves it empty but does not stop the listing.
      err_t ret = GenDeviceRootForBackup(info.name, &folder);
      if (ret != ERR_SUCCESS) {
        YT_LOGE("CreateDeviceRootForBackup for Local Device fail: %s", ErrorString(ret));
      } else {
        ContentValues v;
        v.PutStdString("backup_dst_root", folder, true);
        if (GetContentResolver()->Update(DeviceUri(), v, "id = 0") != 1) {
          YT_LOGW("Update Local Device backup_root fail.");
        } else {
          info.backup_root = folder;
        }
      }
    }
    if (info.is_backup || info.is_online) devices->push_back(info);
  }
  return ERR_SUCCESS;
}

std::string YaltorKernel::GetBackupRoot() {
  YT_STARTED_OR("GetBackupRoot", std::string());
  return Config::GetBackupRoot();
}

err_t YaltorKernel::SetBackupRoot(const char* root) {
  YT_STARTED_OR("SetBackupRoot", ERR_NOT_STARTUP);
  std::string r;
  if (!CheckAbsolutePath(root, &r)) {
    YT_LOGE("Invalid root of root(%s)", root != nullptr ? root : "");
    return ERR_INVALID_PATH;
  }
  if (r == Config::GetBackupRoot()) return ERR_SUCCESS;
  // Saved before the folders are worked out, because GenDeviceRootForBackup is given only a device
  // name and has to find the root by itself.
  err_t ret = SaveBackupRoot(r);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("SaveBackupRoot(%s) fail : %s", r.c_str(), ErrorString(ret));
    return ret;
  }
  // The devices are read into a list first, so the cursor on the device table is closed before the
  // loop updates that same table.
  std::vector<std::pair<int32_t, std::string>> rows;
  {
    const char* const cols[] = {"id", "name"};
    // The placeholder device (-1) stands for no device and has no folder.
    std::unique_ptr<ICursor2> c = GetContentResolver()->Query(DeviceUri(), cols, 2, "id != -1");
    while (c->MoveToNext()) {
      const char* n = c->GetString(1);
      rows.emplace_back(c->GetInt(0), n != nullptr ? n : "");
    }
  }
  for (const auto& row : rows) {
    std::string folder;
    ret = GenDeviceRootForBackup(row.second, &folder);
    if (ret != ERR_SUCCESS) {
      if (row.first != 0) {
        // Another device's name that cannot be one folder keeps no folder
        // here; it must not stop this device's own setting.
        YT_LOGW("GenDeviceRootForBackup(%s) fail : %s", row.second.c_str(), ErrorString(ret));
        continue;
      }
      YT_LOGE("GenDeviceRootForBackup(%s) fail : %s", row.second.c_str(), ErrorString(ret));
      return ret;
    }
    ContentValues v;
    v.PutStdString("backup_root", folder, true);
    if (GetContentResolver()->Update(DeviceUri(), v, "id = %d", row.first) != 1) {
      YT_LOGE("Update Device(%d) backup_root fail.", row.first);
      return ERR_CONTENT;
    }
  }
  IssuePushDeviceMeta(-1);
  return ERR_SUCCESS;
}

// Enabling, sync modes, creator and version.

namespace {

// Works for live trees of this device only and sets nothing but the flag: no sync is started or
// aborted here.
err_t SetEnabled(int32_t tree_id, bool enabled) {
  if (GetContentResolver()->QueryInt(TreeUri(), "id", -1,
                                     "id = %d AND device_id = 0 AND status = 1", tree_id) == -1) {
    YT_LOGE("Noent tree(%d)", tree_id);
    return ERR_NONEXISTENT_TREE;
  }
  ContentValues v;
  v.PutInt("is_enabled", enabled ? 1 : 0);
  GetContentResolver()->Update(TreeUri(), v, "id = %d", tree_id);
  return ERR_SUCCESS;
}

}  // namespace

err_t YaltorKernel::EnableSync(int32_t tree_id) {
  YT_STARTED_OR("DisableSync", ERR_NOT_STARTUP);
  return SetEnabled(tree_id, true);
}

err_t YaltorKernel::DisableSync(int32_t tree_id) {
  YT_STARTED_OR("DisableSync", ERR_NOT_STARTUP);
  return SetEnabled(tree_id, false);
}

// Stores how a pair of trees is synced and makes running work follow. Leaving automatic mode
// aborts the pair, and returning to it lifts the abort and starts a sync. Setting automatic again
// where it already was does neither.
err_t YaltorKernel::SetSyncMode(int32_t local_tree_id, int32_t remote_tree_id, int32_t mode,
                                int32_t sync_time) {
  YT_STARTED_OR("SetSyncMode", ERR_NOT_STARTUP);
  int32_t backup_type = 0;
  if (!Tree::GetLocalBackupTypeById(local_tree_id, &backup_type)) {
    YT_LOGE("Tree(%d) does not exist", local_tree_id);
    return ERR_NONEXISTENT_TREE;
  }
  std::unique_ptr<Tree> remote = Tree::GetById(remote_tree_id);
  if (remote == nullptr) {
    YT_LOGE("Tree(%d) does not exist", remote_tree_id);
    return ERR_NONEXISTENT_TREE;
  }
  // The old mode must be read before InsertSyncMode replaces it, as the return to automatic can
  // only be seen by comparing the two.
  int32_t previous = SYNC_MODE_AUTO;
  int32_t previous_time = 0;
  QuerySyncMode(local_tree_id, backup_type, remote_tree_id, &previous, &previous_time);
  err_t ret = InsertSyncMode(local_tree_id, remote_tree_id, mode, sync_time);
  if (ret != ERR_SUCCESS) {
    YT_LOGE("SetSyncMode(%d, %d) fail : %s", local_tree_id, remote_tree_id, ErrorString(ret));
    return ret;
  }
  if (mode != SYNC_MODE_AUTO) {
    AbortTreePair(local_tree_id, remote_tree_id);
  } else if (previous != SYNC_MODE_AUTO) {
    // The abort is cleared before the sync is issued. In the other order the new sync could start
    // while the pair is still marked as aborted.
    ClearTreePairAbort(local_tree_id, remote_tree_id);
    IssueSync(local_tree_id, remote_tree_id);
  }
  // The mode concerns the other end as well, so its device is told, unless that tree is on this
  // device too.
  if (remote->device_id != 0) IssuePushSyncInfo(remote->sync_id, remote->device_id);
  return ERR_SUCCESS;
}

err_t YaltorKernel::GetSyncMode(int32_t local_tree_id, int32_t remote_tree_id, int32_t* mode,
                                int32_t* sync_time) {
  YT_STARTED_OR("GetSyncMode", ERR_NOT_STARTUP);
  int32_t backup_type = 0;
  if (!Tree::GetLocalBackupTypeById(local_tree_id, &backup_type)) {
    YT_LOGE("Tree(%d) does not exist", local_tree_id);
    return ERR_NONEXISTENT_TREE;
  }
  if (!Tree::ExistsById(remote_tree_id)) {
    YT_LOGE("Tree(%d) does not exist", remote_tree_id);
    return ERR_NONEXISTENT_TREE;
  }
  QuerySyncMode(local_tree_id, backup_type, remote_tree_id, mode, sync_time);
  return ERR_SUCCESS;
}

// Takes over a sync that has no creator, which is marked by device_id -1. As creator this device
// then has to keep the permissions of other accounts' devices, so these are derived from the trees
// it knows.
err_t YaltorKernel::SetLocalDeviceAsCreator(int32_t sync_id) {
  YT_STARTED_OR("GetSyncMode", ERR_NOT_STARTUP);
  std::unique_ptr<Sync> sync = Sync::GetById(sync_id);
  if (sync == nullptr) {
    YT_LOGE("Noent Sync(%d)", sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  if (sync->device_id != -1) {
    YT_LOGE("Sync(%d) already has creator", sync_id);
    return ERR_SYNC_HAS_CREATOR;
  }
  ContentValues v;
  v.PutInt("device_id", 0);
  // The condition on device_id is repeated in the update. If a creator was recorded since the
  // check above, no row matches and the call fails instead of overwriting it.
  if (GetContentResolver()->Update(SyncUri(), v, "id = %d AND device_id = -1", sync_id) != 1) {
    YT_LOGE("SetLocalDeviceAsCreator in Database fail");
    return ERR_CONTENT;
  }
  std::vector<std::unique_ptr<Tree>> trees;
  // Removed trees are listed on purpose: they become SYNC_PERM_CREATOR_DELETE and live ones
  // SYNC_PERM_RDWR. Devices of the same account get no share row.
  Tree::ListBy(&trees, "sync_id = %d AND device_id != 0", sync_id);
  for (const std::unique_ptr<Tree>& t : trees) {
    if (IsMyDevice(t->device_id)) continue;
    int32_t perm;
    if (t->status == TREE_REMOVED) {
      perm = SYNC_PERM_CREATOR_DELETE;
    } else if (t->status == TREE_NORMAL) {
      perm = SYNC_PERM_RDWR;
    } else {
      continue;
    }
    err_t ret = InsertShareSync(t->device_id, sync_id, perm);
    // One device that cannot be recorded does not stop the others, since this device is already
    // stored as the creator.
    if (ret != ERR_SUCCESS) YT_LOGW("SetShareSyncPerm fail : %s", ErrorString(ret));
  }
  IssuePushSyncInfo(sync_id, -1);
  return ERR_SUCCESS;
}

int32_t YaltorKernel::GetVersion() { return Config::GetVersion(); }

namespace {

// One of the account's devices named name and known at address, other than
// uuid; empty when there is none.
std::string KnownAccountDeviceAt(const std::string& name, const std::string& address,
                                 const std::string& uuid) {
  const char* cols[] = {"id", "uuid"};
  // Becomes "name = ? AND is_mine = 1 AND id > 0". The last part leaves out this device and the
  // placeholder, and the name is bound because it is free text.
  Selection sel("%s = ? AND %s = %d AND %s > %d", "name", "is_mine", 1, "id", 0);
  sel.BindString(name);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(DeviceUri(), cols, 2, &sel, "id");
  std::vector<std::pair<int32_t, std::string>> named;
  while (c->MoveToNext()) {
    if (c->GetString(1) != nullptr && uuid != c->GetString(1)) {
      named.emplace_back(c->GetInt(0), c->GetString(1));
    }
  }
  c.reset();
  // The rows are ordered by id, so among several devices of that name known at the address the one
  // with the lowest id is returned.
  for (const auto& n : named) {
    if (IsDeviceKnownAt(n.first, address)) return n.second;
  }
  return std::string();
}

}  // namespace

err_t YaltorKernel::QueryWaitingDevices(std::vector<WaitingDeviceInfo>* devices) {
  YT_STARTED_OR("QueryWaitingDevices", ERR_NOT_STARTUP);
  devices->clear();
  for (const WaitingDevice& d : ListWaitingDevices()) {
    WaitingDeviceInfo info;
    info.uuid = d.uuid;
    info.name = d.name;
    info.type = MsgDeviceTypeToDeviceType(PlatformToMsgDeviceType(d.type));
    info.address = d.address;
    info.kind = d.kind;
    // The user is shown this fingerprint, and AcceptWaitingDevice takes it back, so that the yes
    // applies to the key that was seen.
    info.key_fingerprint = KeyFingerprint(d.public_key);
    // Only a new device with a known address can be matched with an older one. In other cases
    // replaces_uuid stays empty.
    if (d.kind == WAITING_NEW_DEVICE && !d.address.empty()) {
      info.replaces_uuid = KnownAccountDeviceAt(d.name, d.address, d.uuid);
    }
    devices->push_back(info);
  }
  return ERR_SUCCESS;
}

err_t YaltorKernel::QueryDevicesAwaitingYes(std::vector<DeviceInfo>* devices) {
  YT_STARTED_OR("QueryDevicesAwaitingYes", ERR_NOT_STARTUP);
  devices->clear();
  for (const std::string& uuid : YesAwaitedByUuids()) {
    std::unique_ptr<Device> d = GetDeviceByUuid(uuid);
    if (d == nullptr || d->id <= 0) continue;
    DeviceInfo info;
    info.id = d->id;
    info.name = d->name;
    info.type = MsgDeviceTypeToDeviceType(PlatformToMsgDeviceType(d->type));
    info.is_mine = d->is_mine;
    info.awaits_its_users_yes = true;
    devices->push_back(info);
  }
  return ERR_SUCCESS;
}

err_t YaltorKernel::AcceptWaitingDevice(const std::string& uuid, const std::string& address,
                                        const std::string& key_fingerprint) {
  YT_STARTED_OR("AcceptWaitingDevice", ERR_NOT_STARTUP);
  std::string at;
  int32_t route_port = 0;
  bool is_ipv6 = false;
  const int32_t id = AcceptWaitingDeviceIntoDatabase(uuid, address, key_fingerprint, &at,
                                                     &route_port, &is_ipv6);
  // The user said yes to a key that no longer waits: nothing is pinned, and
  // the user is asked about the one that waits now.
  if (id == kWaitsWithAnotherKey) return ERR_UNTRUSTED;
  // Comes after the test for another key, so that this case keeps its own error code.
  if (id <= 0) {
    YT_LOGW("AcceptWaitingDevice: no such device waits");
    return ERR_NONEXISTENT_DEVICE;
  }
  // Its whole description, then ours to it and a sync of every pair.
  if (!at.empty()) IssueDeviceInfoAt(at, route_port, is_ipv6);
  return ERR_SUCCESS;
}

err_t YaltorKernel::RefuseWaitingDevice(const std::string& uuid, const std::string& address) {
  YT_STARTED_OR("RefuseWaitingDevice", ERR_NOT_STARTUP);
  // The leading qualifier picks the function of the namespace, as the method has the same name and
  // would otherwise be found first.
  return ::yt::RefuseWaitingDevice(uuid, address) ? ERR_SUCCESS : ERR_NONEXISTENT_DEVICE;
}

err_t YaltorKernel::ForgetDevice(const std::string& uuid) {
  YT_STARTED_OR("ForgetDevice", ERR_NOT_STARTUP);
  return ForgetAccountDevice(uuid) ? ERR_SUCCESS : ERR_NONEXISTENT_DEVICE;
}

// Moves the backups of this device from one of the account's devices to another and forgets the
// old one last. If a step fails the old device stays, and a later call skips the targets that were
// already added.
err_t YaltorKernel::ReplaceDevice(const std::string& old_uuid, const std::string& new_uuid) {
  YT_STARTED_OR("ReplaceDevice", ERR_NOT_STARTUP);
  if (!IsValidUuid(old_uuid) || !IsValidUuid(new_uuid) || old_uuid == new_uuid) {
    return ERR_INVALID_UUID;
  }
  std::unique_ptr<Device> old_device = GetDeviceByUuid(old_uuid);
  std::unique_ptr<Device> new_device = GetDeviceByUuid(new_uuid);
  if (old_device == nullptr || old_device->id <= 0 || !old_device->is_mine ||
      new_device == nullptr || new_device->id <= 0 || !new_device->is_mine) {
    return ERR_NONEXISTENT_DEVICE;
  }
  // The live targets on the old device of the backups whose source is here,
  // with the root each has there.
  struct Target {
    int32_t backup_id;
    int32_t tree_id;
    std::string root;
  };
  // Read in full before the loop, which adds rows to the same table while it works.
  std::vector<Target> targets;
  {
    const char* const cols[] = {"sync_id", "id", "root"};
    std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
        TreeUri(), cols, 3, "device_id = %d AND backup_type = %d AND status = %d ORDER BY id",
        old_device->id, TREE_BACKUP_DST, TREE_NORMAL);
    while (c->MoveToNext()) {
      const char* r = c->GetString(2);
      targets.push_back(Target{c->GetInt(0), c->GetInt(1), r != nullptr ? r : ""});
    }
  }
  for (const Target& t : targets) {
    const int32_t src = GetContentResolver()->QueryInt(
        TreeUri(), "id", -1, "sync_id = %d AND device_id = 0 AND backup_type = %d AND status = %d",
        t.backup_id, TREE_BACKUP_SRC, TREE_NORMAL);
    // The source of this backup is on another device, so moving its target is not up to this one.
    if (src == -1) continue;
    // One added by an earlier try is kept as it is.
    if (GetContentResolver()->QueryInt(
            TreeUri(), "id", -1,
            "sync_id = %d AND device_id = %d AND backup_type = %d AND status = %d",
            t.backup_id, new_device->id, TREE_BACKUP_DST, TREE_NORMAL) != -1) {
      continue;
    }
    // The same root on the new device; the mode the user chose for the old
    // target goes on for the new one.
    int32_t mode = SYNC_MODE_AUTO;
    int32_t time = -1;
    // Reads the mode of the old pair, identified by the old target's tree id. It is given to the
    // new pair below, once the new tree and its id exist.
    QuerySyncMode(src, TREE_BACKUP_SRC, t.tree_id, &mode, &time);
    TreeInfo added;
    // The inner form is called because this method already holds the lock. An empty root is passed
    // as null, since an empty string would be refused as a path.
    err_t ret = AddBackupTragetDeviceIntern(t.backup_id, new_device->id, &added,
                                            t.root.empty() ? nullptr : t.root.c_str());
    if (ret != ERR_SUCCESS) {
      YT_LOGE("ReplaceDevice: backup(%d) not moved to Device(%s) : %s; Device(%s) stays",
              t.backup_id, new_uuid.c_str(), ErrorString(ret), old_uuid.c_str());
      return ret;
    }
    ret = SetSyncMode(src, added.tree_id, mode, time);
    if (ret != ERR_SUCCESS) return ret;
  }
  YT_LOGI("Device(%s) replaced by Device(%s)", old_uuid.c_str(), new_uuid.c_str());
  // Reached only when no target failed to move, so the old device is not forgotten while a backup
  // still depends on it.
  return ForgetAccountDevice(old_uuid) ? ERR_SUCCESS : ERR_NONEXISTENT_DEVICE;
}

err_t YaltorKernel::QueryInvitations(std::vector<InvitationInfo>* invitations) {
  YT_STARTED_OR("QueryInvitations", ERR_NOT_STARTUP);
  invitations->clear();
  for (const PendingInvitation& p : ListPendingInvitations()) {
    InvitationInfo info;
    info.sync_id = p.sync_id;
    info.uuid = p.sync_uuid;
    info.name = p.sync_name;
    info.sync_perm = p.perm;
    std::unique_ptr<Device> creator = Device::GetById(p.creator_id);
    // If the creator can no longer be loaded the invitation is still listed, with its creator left
    // at the default values.
    if (creator != nullptr) creator->ToDeviceInfo(&info.creator);
    info.address = p.address;
    invitations->push_back(std::move(info));
  }
  return ERR_SUCCESS;
}

err_t YaltorKernel::RefuseInvitations(int32_t sync_id) {
  YT_STARTED_OR("RefuseInvitations", ERR_NOT_STARTUP);
  // Besides real ids, which are above 0, only -1 is let through. It is handed on as it is, while 0
  // and the other negative numbers are refused.
  if (sync_id <= 0 && sync_id != -1) return ERR_NONEXISTENT_SYNC;
  return RefusePendingInvitations(sync_id) ? ERR_SUCCESS : ERR_NONEXISTENT_SYNC;
}

bool YaltorKernel::GetConfirmNewDevices() { return Config::GetConfirmNewDevices(); }

err_t YaltorKernel::SetConfirmNewDevices(bool on) {
  YT_STARTED_OR("SetConfirmNewDevices", ERR_NOT_STARTUP);
  // The setting is stored as the text "1" or "0". Config follows only after the row was written,
  // so a failed write leaves the old behaviour in force.
  if (!WriteConfigRow("confirm_new_devices", on ? "1" : "0")) {
    YT_LOGE("Insert confirm_new_devices into Provider fail.");
    return ERR_CONTENT;
  }
  Config::SetConfirmNewDevices(on);
  return ERR_SUCCESS;
}

}  // namespace yt
