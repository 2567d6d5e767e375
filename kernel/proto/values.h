// Conversions between the small integers the content store keeps and the
// enumerations that travel in messages. Every function is total: any stored
// number gives a declared enumeration value, and any received number (even
// one outside its enumeration) gives a storable number.
#ifndef YT_KERNEL_PROTO_VALUES_H_
#define YT_KERNEL_PROTO_VALUES_H_

#include <cstdint>

#include "kernel/proto/kernel.pb.h"

namespace yt {

// Platform codes are those the Device table stores: 1 Mac, 2 Linux,
// 3 Windows, 4 Android, 5 iOS (named in kernel/values/sync_util.h, which also
// holds IsMobilePlatform). They are not the numbers of MsgDeviceType: always
// convert where the two meet.

// The platform code of this build: 2 (Linux). Its attribute word is
// MsgStat.unix_attr and it describes itself to peers as DT_LINUX.
int32_t GetPlatform();

// 1 DT_MAC, 2 DT_LINUX, 3 DT_WINDOWS, 4 DT_ANDROID, anything else DT_IOS.
MsgDeviceType PlatformToMsgDeviceType(int32_t platform);
// DT_LINUX 2, DT_ANDROID 4, DT_WINDOWS 3, DT_MAC 1, anything else 5.
int32_t MsgDeviceTypeToPlatform(int type);
// The device type of the kernel interface: DT_LINUX and DT_MAC 4,
// DT_ANDROID 1, DT_WINDOWS 3, anything else 2.
int32_t MsgDeviceTypeToDeviceType(int type);

// Stored sync kind 1 normal, 2 backup, other shared.
MsgSyncType SyncTypeToMsgSyncType(int32_t type);
// ST_BACKUP 2, ST_SHARED 3, anything else 1.
int32_t MsgSyncTypeToSyncType(int type);

// Stored permission 1 read-only, 2 write-only, 3 read-write, 4 creator deleted
// the sync, 5 disconnected because the creator left this account, 6
// disconnected. 1..3 keep their numbers, 5 and 6 SP_DISCONNECT, anything else
// SP_CREATOR_DELETE.
MsgSyncPerm SyncPermToMsgSyncPerm(int32_t perm);
// SP_RDONLY 1, SP_WRONLY 2, SP_RDWR 3, SP_DISCONNECT 6, anything else 4.
int32_t MsgSyncPermToSyncPerm(int perm);
// Whether a reported permission changes the stored one: the reported value
// is mapped first; a stored 5 counts as changed unless the mapped value is 6,
// any other stored value when the two differ.
bool IsSyncPermChanged(int32_t stored, int reported);

// Stored tree-pair mode 0 automatic, 1 manual, 2 timed: 0 SM_AUTO, 2
// SM_TIMER, anything else SM_MANUAL.
MsgSyncMode SyncModeToMsgSyncMode(int32_t mode);
// SM_AUTO 0, SM_TIMER 2, anything else 1.
int32_t MsgSyncModeToSyncMode(int mode);

// File-table type 2 (folder) is FT_DIR, any other FT_REG; back: FT_DIR 2,
// anything else 1.
MsgFileType FileTypeToMsgFileType(int32_t type);
int32_t MsgFileTypeToFileType(int type);
// File-table status 1 (exists) is FS_NORMAL, any other FS_REMOVE; back:
// FS_REMOVE 2, anything else 1.
MsgFileStatus FileStatusToMsgFileStatus(int32_t status);
int32_t MsgFileStatusToFileStatus(int status);

}  // namespace yt

#endif  // YT_KERNEL_PROTO_VALUES_H_
