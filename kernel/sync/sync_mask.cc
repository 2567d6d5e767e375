#include "kernel/sync/sync_mask.h"

#include <cstring>

#include "kernel/runtime/log.h"

namespace yt {

namespace {

struct MaskEntry {
  int32_t mask;
  const char* name;
  const char* class_name;
};

// Every mask a sync can carry out; 101 has two classes (chosen by uuid).
const MaskEntry kMasks[] = {
    {0, "SYNC_FILE_FR_INSERT_META", "SyncFileFrInsert"},
    {1, "SYNC_FILE_FN_INSERT_META", "SyncFileFnInsertMeta"},
    {2, "SYNC_FILE_DR_INSERT_META", "SyncFileDrInsert"},
    {3, "SYNC_FILE_DN_INSERT_META", "SyncFileDnInsert"},
    {16, "SYNC_FILE_FR_FR_UPDATE_META", "SyncFileFrFrUpdate"},
    {17, "SYNC_FILE_FR_FN_UPDATE_META", "SyncFileFrFnUpdateMeta"},
    {18, "SYNC_FILE_FR_DR_UPDATE_META", "SyncFileFrDrUpdate"},
    {19, "SYNC_FILE_FR_DN_UPDATE_META", "SyncFileFrDnUpdate"},
    {20, "SYNC_FILE_FN_FR_UPDATE_META", "SyncFileFnFrUpdate"},
    {21, "SYNC_FILE_FN_FN_UPDATE_META", "SyncFileFnFnUpdateMeta"},
    {22, "SYNC_FILE_FN_DR_UPDATE_META", "SyncFileFnDrUpdate"},
    {23, "SYNC_FILE_FN_DN_UPDATE_META", "SyncFileFnDnUpdate"},
    {24, "SYNC_FILE_DR_FR_UPDATE_META", "SyncFileDrFrUpdate"},
    {25, "SYNC_FILE_DR_FN_UPDATE_META", "SyncFileDrFnUpdateMeta"},
    {26, "SYNC_FILE_DR_DR_UPDATE_META", "SyncFileDrDrUpdate"},
    {27, "SYNC_FILE_DR_DN_UPDATE_META", "SyncFileDrDnUpdate"},
    {28, "SYNC_FILE_DN_FR_UPDATE_META", "SyncFileDnFrUpdate"},
    {30, "SYNC_FILE_DN_DR_UPDATE_META", "SyncFileDnDrUpdate"},
    {31, "SYNC_FILE_DN_DN_UPDATE_META", "SyncFileDnDnUpdate"},
    {32, "SYNC_FILE_FR_FR_CONFLICT_META", "SyncFileFrFrConflict"},
    {34, "SYNC_FILE_FR_DR_CONFLICT_META", "SyncFileFrDrConflict"},
    {35, "SYNC_FILE_FR_DN_CONFLICT_META", "SyncFileFrDnConflict"},
    {36, "SYNC_FILE_FN_FR_CONFLICT_META", "SyncFileFnFrConflict"},
    {37, "SYNC_FILE_FN_FN_CONFLICT_META", "SyncFileFnFnConflictMeta"},
    {38, "SYNC_FILE_FN_DR_CONFLICT_META", "SyncFileFnDrConflict"},
    {39, "SYNC_FILE_FN_DN_CONFLICT_META", "SyncFileFnDnConflict"},
    {40, "SYNC_FILE_DR_FR_CONFLICT_META", "SyncFileDrFrConflict"},
    {42, "SYNC_FILE_DR_DR_CONFLICT_META", "SyncFileDrDrConflict"},
    {43, "SYNC_FILE_DR_DN_CONFLICT_META", "SyncFileDrDnConflict"},
    {44, "SYNC_FILE_DN_FR_CONFLICT_META", "SyncFileDnFrConflict"},
    {46, "SYNC_FILE_DN_DR_CONFLICT_META", "SyncFileDnDrConflict"},
    {47, "SYNC_FILE_DN_DN_CONFLICT_META", "SyncFileDnDnConflict"},
    {65, "SYNC_FILE_FN_INSERT_DATA", "SyncFileFnInsertData"},
    {81, "SYNC_FILE_FR_FN_UPDATE_DATA", "SyncFileFrFnUpdateData"},
    {85, "SYNC_FILE_FN_FN_UPDATE_DATA", "SyncFileFnFnUpdateData"},
    {89, "SYNC_FILE_DR_FN_UPDATE_DATA", "SyncFileDrFnUpdateData"},
    {93, "SYNC_FILE_DN_FN_UPDATE_DATA", "SyncFileDnFnUpdate"},
    {97, "SYNC_FILE_FR_FN_CONFLICT_DATA", "SyncFileFrFnConflict"},
    {101, "SYNC_FILE_FN_FN_CONFLICT_DATA", "SyncFileFnFnConflictDataMvRemote"},
    {105, "SYNC_FILE_DR_FN_CONFLICT_DATA", "SyncFileDrFnConflict"},
    {109, "SYNC_FILE_DN_FN_CONFLICT_DATA", "SyncFileDnFnConflict"},
};

const MaskEntry* FindMask(int32_t mask) {
  for (const MaskEntry& e : kMasks) {
    if (e.mask == mask) return &e;
  }
  return nullptr;
}

}  // namespace

int32_t SyncKindOf(const FileStat& f) {
  int32_t kind = 0;
  if (f.type != FILE_TYPE_REGULAR) kind |= 2;
  if (f.status != FILE_STATUS_REMOVED) kind |= 1;
  return kind;
}

void SetSyncMaskTypes(const FileStat* target, const FileStat* source, int32_t* mask) {
  if (source != nullptr) *mask = (*mask & ~SYNC_MASK_SOURCE) | SyncKindOf(*source);
  if (target != nullptr) *mask = (*mask & ~SYNC_MASK_TARGET) | (SyncKindOf(*target) << 2);
}

bool IsSkippedByBackup(const FileStat* target, const FileStat* /*source*/, int32_t mask,
                       int32_t target_backup_type) {
  if (target_backup_type == TREE_BACKUP_TARGET && !SyncKindIsNormal(SyncMaskSource(mask))) {
    return true;
  }
  return target_backup_type == TREE_BACKUP_SOURCE && target != nullptr &&
         !SyncKindIsNormal(SyncMaskTarget(mask));
}

bool IsBackupSrcInsert(const FileStat* target, const FileStat* /*source*/, int32_t /*mask*/,
                       int32_t target_backup_type) {
  return target_backup_type == TREE_BACKUP_SOURCE && target == nullptr;
}

const char* SyncMaskToString(int32_t mask) {
  const MaskEntry* e = FindMask(mask);
  if (e == nullptr) {
    YT_LOGE("Invalid mask : %x", mask);
    return nullptr;
  }
  return e->name;
}

const char* SyncFile::GetPath() const {
  if (target_ != nullptr) return target_->GetPath();
  if (source_ != nullptr) return source_->GetPath();
  return "";
}

SyncFile* SyncFile::NewRenameFrom() const {
  SyncFile* half = new SyncFile(mask_, "SyncFileFnFrUpdateRenameFrom");
  half->target_ = target_;
  half->source_ = source_;
  half->tree_root_ = tree_root_;
  half->tree_uri_ = tree_uri_;
  return half;
}

SyncFile* NewSyncFile(const std::string& local_tree_uuid, const std::string& remote_tree_uuid,
                      int32_t mask) {
  const MaskEntry* e = FindMask(mask);
  if (e == nullptr) {
    YT_LOGE("Invalid SyncMask(%x)", mask);
    return nullptr;
  }
  const char* class_name = e->class_name;
  if (mask == 101 && local_tree_uuid.compare(remote_tree_uuid) < 0) {
    class_name = "SyncFileFnFnConflictDataMvLocal";
  }
  return new SyncFile(mask, class_name);
}

}  // namespace yt
