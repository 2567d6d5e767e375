/*
 * Packs the kinds of two file records into the low four bits of a mask, answers questions about
 * backup trees and gives a mask its log name. SetSyncMaskTypes has to run first, because
 * IsSkippedByBackup reads the kinds from the mask and uses the target pointer only to see whether
 * a record exists. Log names come from one fixed table, and a value outside it has no name.
 */
#include "kernel/sync/sync_mask.h"

#include <cstring>

#include "kernel/runtime/log.h"

namespace yt {

namespace {

struct MaskEntry {
  // The values follow the bit layout: 101 is 0x40 + 0x20 + 5, and 5 is a target Fn (1 << 2) plus a
  // source Fn (1).
  int32_t mask;
  const char* name;
};

// Every mask a sync can carry out; 101 has two classes (chosen by uuid).
const MaskEntry kMasks[] = {
    {0, "SYNC_FILE_FR_INSERT_META"},
    {1, "SYNC_FILE_FN_INSERT_META"},
    {2, "SYNC_FILE_DR_INSERT_META"},
    {3, "SYNC_FILE_DN_INSERT_META"},
    {16, "SYNC_FILE_FR_FR_UPDATE_META"},
    {17, "SYNC_FILE_FR_FN_UPDATE_META"},
    {18, "SYNC_FILE_FR_DR_UPDATE_META"},
    {19, "SYNC_FILE_FR_DN_UPDATE_META"},
    {20, "SYNC_FILE_FN_FR_UPDATE_META"},
    {21, "SYNC_FILE_FN_FN_UPDATE_META"},
    {22, "SYNC_FILE_FN_DR_UPDATE_META"},
    {23, "SYNC_FILE_FN_DN_UPDATE_META"},
    {24, "SYNC_FILE_DR_FR_UPDATE_META"},
    {25, "SYNC_FILE_DR_FN_UPDATE_META"},
    {26, "SYNC_FILE_DR_DR_UPDATE_META"},
    {27, "SYNC_FILE_DR_DN_UPDATE_META"},
    {28, "SYNC_FILE_DN_FR_UPDATE_META"},
    {30, "SYNC_FILE_DN_DR_UPDATE_META"},
    {31, "SYNC_FILE_DN_DN_UPDATE_META"},
    {32, "SYNC_FILE_FR_FR_CONFLICT_META"},
    {34, "SYNC_FILE_FR_DR_CONFLICT_META"},
    {35, "SYNC_FILE_FR_DN_CONFLICT_META"},
    {36, "SYNC_FILE_FN_FR_CONFLICT_META"},
    {37, "SYNC_FILE_FN_FN_CONFLICT_META"},
    {38, "SYNC_FILE_FN_DR_CONFLICT_META"},
    {39, "SYNC_FILE_FN_DN_CONFLICT_META"},
    {40, "SYNC_FILE_DR_FR_CONFLICT_META"},
    {42, "SYNC_FILE_DR_DR_CONFLICT_META"},
    {43, "SYNC_FILE_DR_DN_CONFLICT_META"},
    {44, "SYNC_FILE_DN_FR_CONFLICT_META"},
    {46, "SYNC_FILE_DN_DR_CONFLICT_META"},
    {47, "SYNC_FILE_DN_DN_CONFLICT_META"},
    {65, "SYNC_FILE_FN_INSERT_DATA"},
    {81, "SYNC_FILE_FR_FN_UPDATE_DATA"},
    {85, "SYNC_FILE_FN_FN_UPDATE_DATA"},
    {89, "SYNC_FILE_DR_FN_UPDATE_DATA"},
    {93, "SYNC_FILE_DN_FN_UPDATE_DATA"},
    {97, "SYNC_FILE_FR_FN_CONFLICT_DATA"},
    {101, "SYNC_FILE_FN_FN_CONFLICT_DATA"},
    {105, "SYNC_FILE_DR_FN_CONFLICT_DATA"},
    {109, "SYNC_FILE_DN_FN_CONFLICT_DATA"},
};

// Scans the table because its values have gaps (29, 33, 41 and 45 are absent), so a mask cannot
// serve as an index. The result points into the static table and is null for an unlisted mask.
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

// Each side's old bits are cleared before the new kind goes in, so a mask can be retyped. With
// 0x10, a normal target file (1) and a removed source file (0), the result is 0x10 + (1 << 2) =
// 20, the FN_FR update.
void SetSyncMaskTypes(const FileStat* target, const FileStat* source, int32_t* mask) {
  if (source != nullptr) *mask = (*mask & ~SYNC_MASK_SOURCE) | SyncKindOf(*source);
  if (target != nullptr) *mask = (*mask & ~SYNC_MASK_TARGET) | (SyncKindOf(*target) << 2);
}

bool IsSkippedByBackup(const FileStat* target, const FileStat* /*source*/, int32_t mask,
                       int32_t target_backup_type) {
  if (target_backup_type == TREE_BACKUP_TARGET && !SyncKindIsNormal(SyncMaskSource(mask))) {
    return true;
  }
  // Without a target record the target bits may still be 0, which reads as a removed file, hence
  // the pointer test.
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

}  // namespace yt
