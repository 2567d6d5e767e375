#include "kernel/worker/filter_push_handler.h"

#include "kernel/status/refused_paths.h"
#include "kernel/status/sync_list.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/message/peer_requests.h"
#include "kernel/runtime/text_check.h"
#include "kernel/values/tree_path.h"

#include <cinttypes>
#include <map>
#include <mutex>
#include <string>

namespace yt {

namespace {

// The id of the device that sent head: 0 for this device, -1 when unknown.
int32_t SenderId(const MsgHead& head) {
  if (head.uuid() == Config::GetDeviceUuid()) return 0;
  if (!IsValidUuid(head.uuid())) return -1;
  std::unique_ptr<Device> device = GetDeviceByUuid(head.uuid());
  return device != nullptr ? device->id : -1;
}

// How many times each refusal was answered. A peer asks for the same
// records until its tree or this one changes: a refusal is logged the 1st,
// 2nd, 4th, 8th... time only, with the count. Kept for a bounded number of
// refusals; more, and the counts start again.
uint64_t CountRefusal(const std::string& what) {
  constexpr size_t kMaxRefusals = 1024;
  static std::mutex mutex;
  static std::map<std::string, uint64_t> counts;
  std::lock_guard<std::mutex> hold(mutex);
  if (counts.size() >= kMaxRefusals && counts.count(what) == 0) counts.clear();
  return ++counts[what];
}

bool IsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Whether a pushed record at path can land here: nothing on its way is a
// link, a file or anything else that is not a folder (a missing folder is
// made by the push), and the path itself is no link. A record that cannot
// land is not asked for, so its data is not sent again and again; the
// pull from the other device still finds it, and the tree shows it as not
// in sync. Answers for parent folders are kept in *seen.
bool CanLand(int32_t tree_id, const std::string& root, const std::string& path,
             std::map<std::string, bool>* seen) {
  size_t cut = path.rfind('/');
  if (cut != std::string::npos && cut > 0) {
    std::string parent = path.substr(0, cut);
    auto known = seen->find(parent);
    if (known == seen->end()) {
      OsFileStat st;
      int r = OsStatBeneath(root, parent, &st);
      bool ok = r == 2 || (r == 0 && st.type == OS_FILE_DIRECTORY);
      if (!ok) RefusedPaths::Note(tree_id, parent);
      const uint64_t times = ok ? 0 : CountRefusal("below " + parent);
      if (IsPowerOfTwo(times)) {
        YT_LOGW("Pushes below (%s) refused: it is not a folder here (%" PRIu64 " times)",
                parent.c_str(), times);
      }
      known = seen->emplace(parent, ok).first;
    }
    if (!known->second) return false;
  }
  OsFileStat st;
  if (OsStatBeneath(root, path, &st) == 5) {
    RefusedPaths::Note(tree_id, path);
    const uint64_t times = CountRefusal("at " + path);
    if (IsPowerOfTwo(times)) {
      YT_LOGW("Push of (%s) refused: a link or another kind of entry is there (%" PRIu64
              " times)",
              path.c_str(), times);
    }
    return false;
  }
  return true;
}

}  // namespace

void FilterPushSyncMetaHandler::AfterMessage() {
  if (body_.stats_size() <= kBodyElementsKept) return;
  MsgFilterPushSyncMetaRequest empty;
  body_.Swap(&empty);
}

err_t FilterPushSyncMetaHandler::HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) {
  TreeRow tree;
  if (!IsValidUuid(body_.local_tree_uuid()) || !GetTreeRowByUuid(body_.local_tree_uuid(), &tree) ||
      !tree.IsNormal() || !tree.IsLocal() || !tree.is_enabled) {
    YT_LOGE("Noent tree(%s)", IsValidUuid(body_.local_tree_uuid()) ? body_.local_tree_uuid().c_str()
                                                                   : "<malformed>");
    return ERR_NONEXISTENT_TREE;
  }
  int32_t perm = GetSyncPermById(tree.sync_id);
  if (perm == -1 || perm == SYNC_PERM_CREATOR_DELETE || perm == SYNC_PERM_OWNER_LEFT ||
      perm == SYNC_PERM_DISCONNECT) {
    YT_LOGE("Noent Sync(%d)", tree.sync_id);
    return ERR_NONEXISTENT_SYNC;
  }
  if (perm == SYNC_PERM_WRONLY) return ERR_PERMISSION_DENY;
  int32_t sender = SenderId(head);
  if (!MayDeviceSendToSync(sender, tree.sync_id)) {
    YT_LOGW("Device(%d) may not push into sync(%d)", sender, tree.sync_id);
    return ERR_PERMISSION_DENY;
  }
  FilterPushSyncMetaResponse reply;
  std::string root = tree.root;
  TrimTreeRootSlash(&root);
  std::map<std::string, bool> seen;
  for (const MsgStat& stat : body_.stats()) {
    if (!IsSafeTreePath(stat.path())) continue;
    if (!SyncList::IsInSyncList(tree.id, stat.path())) continue;
    if (!CanLand(tree.id, root, stat.path(), &seen)) continue;
    *reply.body().add_stats() = stat;
  }
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

}  // namespace yt
