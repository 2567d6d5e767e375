// The sync mask: one small integer that says what a sync does with one path.
//
// Bits 0-1 hold the kind of the source record and bits 2-3 the kind of the
// target record (the target is the side an operation changes, the source the
// side whose state it copies). Kind codes: 0 Fr (removed file), 1 Fn (normal
// file), 2 Dr (removed directory), 3 Dn (normal directory); bit 0 of a code
// is "normal", bit 1 "directory". 0x10 marks an update, 0x20 a conflict
// (neither: an insert, the target has no record) and 0x40 a transfer of the
// file's content. Names spell the target first: "FnFr" is target Fn, source Fr.
#ifndef YT_KERNEL_SYNC_SYNC_MASK_H_
#define YT_KERNEL_SYNC_SYNC_MASK_H_

#include <cstdint>
#include <string>

#include "kernel/values/file_stat.h"
#include "kernel/sync/sync_file.h"

namespace yt {

enum SyncMaskBits : int32_t {
  SYNC_MASK_SOURCE = 0x03,
  SYNC_MASK_TARGET = 0x0c,
  SYNC_MASK_UPDATE = 0x10,
  SYNC_MASK_CONFLICT = 0x20,
  SYNC_MASK_DATA = 0x40,
};

// Kind codes of one side.
enum SyncKind : int32_t { SYNC_KIND_FR = 0, SYNC_KIND_FN = 1, SYNC_KIND_DR = 2, SYNC_KIND_DN = 3 };

// The mask of the rename pairs a sync task builds itself; never named and
// never given to NewSyncFile.
constexpr int32_t kSyncMaskRename = 48;

// Tree.backup_type values.
enum TreeBackupType : int32_t {
  TREE_BACKUP_NONE = 0,
  TREE_BACKUP_SOURCE = 1,
  TREE_BACKUP_TARGET = 2,
};

// Kind code of a record: directory for any type but 1, removed for status 2.
int32_t SyncKindOf(const FileStat& f);

inline int32_t SyncMaskSource(int32_t mask) { return mask & 3; }
inline int32_t SyncMaskTarget(int32_t mask) { return (mask >> 2) & 3; }
inline bool SyncKindIsNormal(int32_t kind) { return (kind & 1) != 0; }
inline bool SyncKindIsDir(int32_t kind) { return (kind & 2) != 0; }

// Sets bits 0-1 from source and bits 2-3 from target; a missing side leaves
// its bits as they were.
void SetSyncMaskTypes(const FileStat* target, const FileStat* source, int32_t* mask);

// True when the target tree is a backup target and the source is removed, or
// when the target tree is a backup source, a target record exists and it is
// removed: such a path is left as it is and counted as in sync.
bool IsSkippedByBackup(const FileStat* target, const FileStat* source, int32_t mask,
                       int32_t target_backup_type);

// True when the target tree is a backup source and has no record of the path:
// a backup source never receives new files.
bool IsBackupSrcInsert(const FileStat* target, const FileStat* source, int32_t mask,
                       int32_t target_backup_type);

// The log name of a mask ("SYNC_FILE_FN_INSERT_DATA"), or null (logged) for a
// mask without an operation.
const char* SyncMaskToString(int32_t mask);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_SYNC_MASK_H_
