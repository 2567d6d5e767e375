// Small helpers the desktop windows share: names of kernel error codes for
// the log, texts for sizes, speeds and remaining times, lookups of syncs and
// local trees, the folder picker, and the program's own path and version.
// Window thread only.
#ifndef YT_DESKTOP_APP_UI_HELPERS_H_
#define YT_DESKTOP_APP_UI_HELPERS_H_

#include <cstdint>
#include <string>

#include "kernel/facade/yaltor_kernel.h"

class CWnd;

// The kernel the desktop talks to: yt::GetYaltorKernel("actual"), unless a
// test has put another in its place.
yt::IYaltorKernel* AppKernel();
void SetAppKernelForTest(yt::IYaltorKernel* kernel);

// "UI_ERROR_..." name of a kernel error code, or an empty text.
std::string ErrorCodeName(int code);

std::string FormatSpeed(double bytes_per_second);
std::string FormatRemainingTime(uint32_t seconds);
std::string FormatSize(int64_t bytes);

int GetWindowsMajorVersion();
bool IsVistaOrLater();

// Full path of the running executable (empty when it cannot be read).
std::string GetModuleFilePath();
// "a.b.c.d" of the given file when it is this program, else empty: only the
// running program's version is known to it.
std::string GetProductVersion(const std::string& path);
// The running program's version in three parts ("1.0.0"), or empty.
std::string GetVersionText();

// The last component of a '/'-separated path; empty when there is no '/'.
std::string FileNameOfPath(const std::string& path);

// Whether some sync has a local tree whose root is exactly this folder.
bool IsLocalSyncRoot(const std::string& folder);
bool FindSyncInfo(int32_t sync_id, yt::SyncInfo* info);

// The program's own data folder, recorded once at start; folders that are,
// hold or lie inside it can never be synchronised.
void SetOwnDataFolder(const std::string& folder);
// Whether a folder may become the local folder of a sync or backup here, as
// the kernel will judge it: 0 when it may; ERR_INVALID_PATH for "/" or a
// folder that is, holds or lies inside the data or settings folder;
// ERR_EXISTING_TREE for the folder of a local tree; ERR_NESTED_TREE for one
// inside or around it, or the same folder by another path. Paths are
// compared as written and as resolved (links followed, device and inode).
yt::err_t CheckNewTreeFolder(const std::string& folder);
// CheckNewTreeFolder, then ERR_PERMISSION_DENY for a folder this program
// cannot write (a sync writes what the other devices change).
yt::err_t CheckNewSyncFolder(const std::string& folder);
// The message for a refusal of CheckNewSyncFolder or of the kernel's tree
// creation (ERR_INVALID_PATH, ERR_NESTED_TREE, ERR_PERMISSION_DENY); empty
// for other codes. Given the folder, it names the one reason that applies
// (the root, the data or settings folder it is, holds or lies in, the tree
// it overlaps).
std::string RefusedFolderText(yt::err_t code, const std::string& folder = std::string());
bool SyncHasLocalTree(int32_t sync_id);
bool HasLocalTree(const yt::SyncInfo& info);
int32_t GetLocalTreeId(const yt::SyncInfo& info);

// Asks the user for a folder; false when cancelled or the choice is no
// directory.
bool PickFolder(CWnd* owner, std::string* folder);
// Where the folder picker opens: the last folder chosen while it is still a
// folder, else the user's home folder; never the folder the program was
// started from.
std::string PickFolderStart();

#endif  // YT_DESKTOP_APP_UI_HELPERS_H_
