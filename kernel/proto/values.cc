/*
 * Stateless switches translate between stored integers and message enumerations, with separate
 * functions for each direction. Those for received values take a plain int, so a number outside
 * the enumeration reaches the default branch without a cast. The two directions are not exact
 * inverses: a stored permission 5 goes out as SP_DISCONNECT and comes back as 6, which
 * IsSyncPermChanged allows for.
 */
#include "kernel/proto/values.h"

namespace yt {

namespace {

// Stored platform codes.
constexpr int32_t kMac = 1;
constexpr int32_t kLinux = 2;
constexpr int32_t kWindows = 3;
constexpr int32_t kAndroid = 4;
constexpr int32_t kIos = 5;

}  // namespace

int32_t GetPlatform() { return kLinux; }

MsgDeviceType PlatformToMsgDeviceType(int32_t platform) {
  switch (platform) {
    case kMac: return DT_MAC;
    case kLinux: return DT_LINUX;
    case kWindows: return DT_WINDOWS;
    case kAndroid: return DT_ANDROID;
    default: return DT_IOS;
  }
}

int32_t MsgDeviceTypeToPlatform(int type) {
  switch (type) {
    case DT_LINUX: return kLinux;
    case DT_ANDROID: return kAndroid;
    case DT_WINDOWS: return kWindows;
    case DT_MAC: return kMac;
    default: return kIos;
  }
}

// The results are numbered apart from the platform codes: DT_ANDROID gives 1 here but 4 in
// MsgDeviceTypeToPlatform. Linux and Mac share 4, so the platform cannot be recovered from the
// result.
int32_t MsgDeviceTypeToDeviceType(int type) {
  switch (type) {
    case DT_LINUX:
    case DT_MAC: return 4;
    case DT_ANDROID: return 1;
    case DT_WINDOWS: return 3;
    default: return 2;
  }
}

MsgSyncType SyncTypeToMsgSyncType(int32_t type) {
  switch (type) {
    case 1: return ST_NORMAL;
    case 2: return ST_BACKUP;
    default: return ST_SHARED;
  }
}

int32_t MsgSyncTypeToSyncType(int type) {
  switch (type) {
    case ST_BACKUP: return 2;
    case ST_SHARED: return 3;
    default: return 1;
  }
}

MsgSyncPerm SyncPermToMsgSyncPerm(int32_t perm) {
  switch (perm) {
    case 1: return SP_RDONLY;
    case 2: return SP_WRONLY;
    case 3: return SP_RDWR;
    case 5:
    case 6: return SP_DISCONNECT;
    default: return SP_CREATOR_DELETE;
  }
}

int32_t MsgSyncPermToSyncPerm(int perm) {
  switch (perm) {
    case SP_RDONLY: return 1;
    case SP_WRONLY: return 2;
    case SP_RDWR: return 3;
    case SP_DISCONNECT: return 6;
    default: return 4;
  }
}

bool IsSyncPermChanged(int32_t stored, int reported) {
  const int32_t mapped = MsgSyncPermToSyncPerm(reported);
  // MsgSyncPermToSyncPerm can yield 1, 2, 3, 4 or 6 but not 5, so a plain comparison would report
  // a change on every repeated disconnect. With 5 stored, SP_DISCONNECT maps to 6 and counts as
  // unchanged.
  if (stored == 5) return mapped != 6;
  return stored != mapped;
}

MsgSyncMode SyncModeToMsgSyncMode(int32_t mode) {
  switch (mode) {
    case 0: return SM_AUTO;
    case 2: return SM_TIMER;
    default: return SM_MANUAL;
  }
}

int32_t MsgSyncModeToSyncMode(int mode) {
  switch (mode) {
    case SM_AUTO: return 0;
    case SM_TIMER: return 2;
    default: return 1;
  }
}

MsgFileType FileTypeToMsgFileType(int32_t type) { return type == 2 ? FT_DIR : FT_REG; }

int32_t MsgFileTypeToFileType(int type) { return type == FT_DIR ? 2 : 1; }

MsgFileStatus FileStatusToMsgFileStatus(int32_t status) {
  return status == 1 ? FS_NORMAL : FS_REMOVE;
}

int32_t MsgFileStatusToFileStatus(int status) { return status == FS_REMOVE ? 2 : 1; }

}  // namespace yt
