#include "kernel/worker/filter_push_handler.h"

#include "kernel/facade/sync_list.h"
#include "kernel/rows/device_rows.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/message/peer_requests.h"
#include "kernel/runtime/text_check.h"
#include "kernel/sync/tree_path.h"

namespace yt {

namespace {

// The id of the device that sent head: 0 for this device, -1 when unknown.
int32_t SenderId(const MsgHead& head) {
  if (head.uuid() == Config::GetDeviceUuid()) return 0;
  if (!IsValidUuid(head.uuid())) return -1;
  std::unique_ptr<Device> device = GetDeviceByUuid(head.uuid());
  return device != nullptr ? device->id : -1;
}

}  // namespace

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
  for (const MsgStat& stat : body_.stats()) {
    if (!IsSafeTreePath(stat.path())) continue;
    if (SyncList::IsInSyncList(tree.id, stat.path())) *reply.body().add_stats() = stat;
  }
  reply.SendTo(socket);
  return ERR_SUCCESS;
}

}  // namespace yt
