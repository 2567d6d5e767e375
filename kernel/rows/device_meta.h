// The description of this device that goes to other devices (itself, its
// syncs, its backups, the syncs it shares), and the storing of a find
// response: another device's rows of one of its trees, written into this
// device's copy of that tree.
#ifndef YT_KERNEL_ROWS_DEVICE_META_H_
#define YT_KERNEL_ROWS_DEVICE_META_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_provider.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/values/file_stat.h"

namespace yt {

// uuid, name, ports, type (this platform) and protocol version.
void FillLocalDeviceMeta(MsgDevice* msg);
// The configured backup root (not on a mobile platform).
void FillLocalBackupRoot(MsgDevice* msg);
// Local meta, then every sync that is not a backup and not disconnected.
void FillDeviceInfoWithSyncs(MsgDevice* msg);
// Every backup, with the trees and modes that concern device_id.
void FillDeviceInfoWithBackups(MsgDevice* msg, int32_t device_id);
// The syncs shared with device_id, then the shared syncs it created.
void FillDeviceInfoWithShareSyncs(MsgDevice* msg, int32_t device_id);

void AppendLocalTreeInfos(int32_t sync_id, MsgSync* sync);
void AppendRemovedLocalTreeInfos(int32_t sync_id, MsgSync* sync);
// ERR_NONEXISTENT_TREE when the backup has no local tree, else 0.
err_t AppendBackupTreeInfos(int32_t sync_id, int32_t device_id, MsgSync* sync);
void AppendBackupSyncModeInfo(int32_t local_tree_id, int32_t remote_tree_id,
                              const std::string& remote_tree_uuid, MsgSync* sync);

// What one find response may make this device store: trees named in its
// clocks, trees not known here before, and clock counters (rows times the
// trees of the clocks, 4 bytes each).
constexpr int32_t kFindMaxClockTrees = 1024;
constexpr size_t kFindMaxNewTrees = 256;
constexpr int64_t kFindMaxClockCounters = int64_t{32} * 1024 * 1024;
// Rows of a find response written per transaction: a whole page of an
// honest peer (it sends at most 10,000 rows), so that a page is stored whole
// or not at all.
constexpr int32_t kFindBatchLimit = 10000;

// The clock positions of a peer's records stored beside first_uuid's rows:
// first_uuid, then every other Tree row of the sync (any status) in id order,
// then the uuids of meta this device did not know, which are added as trees
// of the sync known by uuid alone. *map gets one position per uuid of meta,
// *clock_length the length of every clock built through it. The uuids must
// have been checked for form. ERR_INVALID_MESSAGE (nothing stored) beyond
// the caps above; ERR_CONTENT when the new rows could not be stored.
err_t StoreRemoteUuids(int32_t sync_id, const std::string& first_uuid, const MsgRemoteMeta& meta,
                       std::vector<int32_t>* map, int32_t* clock_length);

// Stores the rows another device reported for its tree remote_tree_uuid of
// the sync. Trees named only in the clocks are added as rows known by uuid.
// Records with a path that is not a safe tree path are skipped. 0;
// ERR_INVALID_UUID for a response naming a malformed uuid, ERR_INVALID_MESSAGE
// for one above the caps (nothing stored either way);
// ERR_CONTENT when the new tree rows could not be stored (no file row
// written) or when a batch of file rows could not be written: that batch is
// not written at all and the rows after it are not tried, so the highest usn
// stored stays below every row not written (the caller must not count the
// response as fully received). A stored row is replaced only by a version
// with a higher usn.
err_t StoreFindResponse(int32_t sync_id, const std::string& remote_tree_uuid,
                        const MsgRemoteMeta& response);
// While it lives, this device's copy of the rows of that tree caches more
// of its file (XSQLite::HoldWideCache): for a pull that stores page after
// page of them.
class WideTreeCache {
 public:
  explicit WideTreeCache(const std::string& tree_uuid);
  ~WideTreeCache();
  WideTreeCache(const WideTreeCache&) = delete;
  WideTreeCache& operator=(const WideTreeCache&) = delete;

 private:
  std::shared_ptr<IContentProvider> provider_;
};
// Appends the write of one row of the remote tree's File table: inserted when
// the path has no row, written over the row of that path when its usn is
// lower (its id, alias and change columns stay), else left out.
void AppendRemoteFileStatOperation(const Uri& uri, const FileStat& stat, OperationList* batch);
// Puts the values of that row into v; the texts and the clock (kept in
// blob) are copied into v with copy, else referenced.
void PutRemoteFileStat(const FileStat& stat, bool copy, std::string* blob, ContentValues* v);

}  // namespace yt

#endif  // YT_KERNEL_ROWS_DEVICE_META_H_
