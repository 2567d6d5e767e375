/*
 * Turns numbers and kernel error codes into display texts, and answers questions about folders,
 * syncs and the running program. The lookups take a fresh list from AppKernel() on each call, so
 * they follow a kernel put in by a test and keep no cached sync data. A new folder passes through
 * one ordered set of checks, which yields both the error code and the words for the user, so the
 * two agree. State kept between calls is the test kernel, the recorded data folder and the last
 * folder picked; none of it is locked.
 */
#include "desktop/app/ui_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include <QFileDialog>

#include "desktop/skin/mfc/afxwin.h"
#include "desktop/skin/res/strings.h"
#include "desktop/app/settings.h"
#include "kernel/runtime/os_file.h"

#ifndef YT_PRODUCT_VERSION
#define YT_PRODUCT_VERSION "1.0.0.0"
#endif

namespace {
// Null means the real kernel is used. The pointer is only borrowed, so a test must reset it before
// its kernel goes away.
yt::IYaltorKernel* g_test_kernel = nullptr;

std::string Printf(const char* format, double value) {
  char buf[64];
  snprintf(buf, sizeof(buf), format, value);
  return buf;
}
}  // namespace

yt::IYaltorKernel* AppKernel() {
  return g_test_kernel ? g_test_kernel : yt::GetYaltorKernel("actual");
}

void SetAppKernelForTest(yt::IYaltorKernel* kernel) { g_test_kernel = kernel; }

std::string ErrorCodeName(int code) {
  switch (code) {
    case 5: return "UI_ERROR_DEVICE_NOENT";
    case 7: return "UI_ERROR_SYNC_NOENT";
    case 17: return "UI_ERROR_ZMQ";
    case 18: return "UI_ERROR_TIMEOUT";
    case 27: return "UI_ERROR_INVALID_MSG";
    case 28: return "UI_ERROR_PERMISSION_DENY";
    case 29: return "UI_ERROR_CONTENT";
    case 55: return "UI_ERROR_DISCOVER_NOENT";
    case 58: return "UI_ERROR_VERSION_INCOMPATIBLE";
    case 65: return "UI_ERROR_NOT_SYNC_CREATOR";
    default: return std::string();
  }
}

// Divides by 1024 until the value drops below 1024, one unit per step: 1536 is too large for
// bytes, becomes 1.5 and prints as "1.5KB/秒". What is still too large after GB gets one last
// division and prints as TB, however big it is.
std::string FormatSpeed(double x) {
  if (x < 1024) return Printf("%.1lfB/秒", x);
  static const char* const kUnits[] = {"%.1lfKB/秒", "%.1lfMB/秒", "%.1lfGB/秒"};
  for (const char* unit : kUnits) {
    x /= 1024;
    if (x < 1024) return Printf(unit, x);
  }
  return Printf("%.1lfTB/秒", x / 1024);
}

// Shows the two largest units and drops the rest without rounding: 3661 seconds is 1 hour with 61
// seconds left over, 61 / 60 is 1, so the text is "1时1分". From 2592000 seconds (30 days) on, a
// fixed phrase is used.
std::string FormatRemainingTime(uint32_t s) {
  char buf[64];
  if (s < 60) {
    snprintf(buf, sizeof(buf), "%u秒", s);
  } else if (s < 3600) {
    snprintf(buf, sizeof(buf), "%u分%u秒", s / 60, s % 60);
  } else if (s < 86400) {
    snprintf(buf, sizeof(buf), "%u时%u分", s / 3600, s % 3600 / 60);
  } else if (s < 30u * 86400) {
    // Beyond a month an estimate in days says nothing useful any more.
    snprintf(buf, sizeof(buf), "%u天%u时", s / 86400, s % 86400 / 3600);
  } else {
    return "一些时间,请耐心等待";
  }
  return buf;
}

std::string FormatSize(int64_t n) {
  // Negative sizes also end here and print as plain bytes, -5 as "-5字节".
  if (n <= 1023) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%lld字节", static_cast<long long>(n));
    return buf;
  }
  double x = static_cast<double>(n);
  static const char* const kUnits[] = {"%.1lfKB", "%.1lfMB", "%.1lfGB"};
  for (const char* unit : kUnits) {
    x /= 1024;
    if (x < 1024) return Printf(unit, x);
  }
  return Printf("%.1lfTB", x / 1024);
}

int GetWindowsMajorVersion() { return GetOsMajorVersion(); }

bool IsVistaOrLater() { return GetWindowsMajorVersion() > 5; }

std::string GetModuleFilePath() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminating zero, so the length has to come from its return value.
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string GetProductVersion(const std::string& path) {
  if (path.empty() || path != GetModuleFilePath()) return std::string();
  return YT_PRODUCT_VERSION;
}

std::string GetVersionText() {
  const std::string v = GetProductVersion(GetModuleFilePath());
  const size_t dot = v.rfind('.');
  return dot == std::string::npos ? std::string() : v.substr(0, dot);
}

std::string FileNameOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

namespace {
std::vector<yt::SyncInfo> AllSyncs() {
  std::vector<yt::SyncInfo> list;
  yt::IYaltorKernel* kernel = AppKernel();
  // A failed query may have filled part of the list, so it is dropped; callers then see no syncs
  // at all, just as with no kernel.
  if (kernel && kernel->QuerySyncInfo(&list) != 0) list.clear();
  return list;
}
}  // namespace

bool IsLocalSyncRoot(const std::string& folder) {
  for (const yt::SyncInfo& sync : AllSyncs()) {
    for (const yt::TreeInfo& tree : sync.trees) {
      // Compared as plain text: a trailing slash or different case makes it another folder.
      if (tree.is_local && tree.root == folder) return true;
    }
  }
  return false;
}

namespace {
std::string& OwnDataFolder() {
  static std::string folder;
  return folder;
}

// Strips every trailing slash, so "/a/" becomes "/a" and "/" becomes empty. Callers must treat an
// empty result as the root or as no folder.
std::string TrimmedFolder(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

void SetOwnDataFolder(const std::string& folder) { OwnDataFolder() = folder; }

namespace {
// CheckNewTreeFolder, with the words for the one reason that applies.
yt::err_t CheckTreeFolder(const std::string& folder, std::string* why) {
  // The order of the checks decides which code is returned: the root first, then the program's own
  // folders, then a tree with the same path, and last any overlap.
  const std::string f = TrimmedFolder(folder);
  if (f.empty() || yt::OsRelateFolders(f, "/") == yt::OsFolderRelation::kSame) {
    *why = "不能选择根目录！";
    return yt::ERR_INVALID_PATH;
  }
  const std::pair<std::string, const char*> own[] = {{OwnDataFolder(), "数据目录"},
                                                     {ConfigHome() + "/Yaltor", "设置目录"}};
  for (const auto& o : own) {
    const std::string path = TrimmedFolder(o.first);
    // A data folder that was not recorded is empty and takes no part in the check.
    if (path.empty()) continue;
    const yt::OsFolderRelation r = yt::OsRelateFolders(f, path);
    if (r == yt::OsFolderRelation::kApart) continue;
    const std::string what = std::string("雅拓自己的") + o.second + "“" + path + "”";
    *why = r == yt::OsFolderRelation::kSame     ? "此目录就是" + what + "，不能选择！"
           : r == yt::OsFolderRelation::kInside ? "此目录位于" + what + "之内，不能选择！"
                                                : "此目录含有" + what + "，不能选择！";
    return yt::ERR_INVALID_PATH;
  }
  std::vector<std::string> roots;
  for (const yt::SyncInfo& sync : AllSyncs()) {
    for (const yt::TreeInfo& tree : sync.trees) {
      if (tree.is_local) roots.push_back(tree.root);
    }
  }
  std::vector<yt::BackupInfo> backups;
  yt::IYaltorKernel* kernel = AppKernel();
  // When this query fails, only the sync roots gathered above are compared.
  if (kernel && kernel->QueryBackupInfo(&backups) == 0) {
    for (const yt::BackupInfo& b : backups) {
      if (b.src_tree.is_local) roots.push_back(b.src_tree.root);
      for (const yt::TreeInfo& t : b.target_trees) {
        if (t.is_local) roots.push_back(t.root);
      }
    }
  }
  // This pass covers all the roots before overlaps are looked at. Otherwise a folder that is one
  // tree's root but also overlaps an earlier root in the list would be reported as nested instead
  // of existing.
  for (const std::string& root : roots) {
    if (TrimmedFolder(root) == f) {
      *why = "此目录已经是同步或备份目录！";
      return yt::ERR_EXISTING_TREE;
    }
  }
  // The same folder by another path (a link) shares every file as well.
  for (const std::string& root : roots) {
    const std::string path = TrimmedFolder(root);
    const yt::OsFolderRelation r = yt::OsRelateFolders(f, path);
    if (r == yt::OsFolderRelation::kApart) continue;
    const std::string what = "已有的同步或备份目录“" + path + "”";
    *why = r == yt::OsFolderRelation::kSame     ? "此目录经链接就是" + what + "，不能选择！"
           : r == yt::OsFolderRelation::kInside ? "此目录位于" + what + "之内，不能选择！"
                                                : "此目录含有" + what + "，不能选择！";
    return yt::ERR_NESTED_TREE;
  }
  return yt::ERR_SUCCESS;
}
}  // namespace

yt::err_t CheckNewTreeFolder(const std::string& folder) {
  std::string why;
  return CheckTreeFolder(folder, &why);
}

yt::err_t CheckNewSyncFolder(const std::string& folder) {
  const yt::err_t refused = CheckNewTreeFolder(folder);
  if (refused != yt::ERR_SUCCESS) return refused;
  // Tested last, so a folder that is both forbidden and read-only is refused for the reason the
  // user cannot change by setting permissions.
  return yt::OsFolderWritable(folder) ? yt::ERR_SUCCESS : yt::ERR_PERMISSION_DENY;
}

std::string RefusedFolderText(yt::err_t code, const std::string& folder) {
  // The reason that applies to this folder, when it is still the one.
  std::string why;
  // Runs the check again to get its words and uses them only if it still gives the same code. If
  // the syncs have changed since, or no folder was given, the general text below is used.
  if (!folder.empty() && (code == yt::ERR_INVALID_PATH || code == yt::ERR_NESTED_TREE) &&
      CheckTreeFolder(folder, &why) == code) {
    return why;
  }
  switch (code) {
    case yt::ERR_INVALID_PATH: return "不能选择此目录：它是根目录，或是、含有或位于雅拓自己的数据或设置目录！";
    case yt::ERR_NESTED_TREE: return "此目录与已有的同步或备份目录重叠（在其内、含有它或经链接就是它），不能选择！";
    case yt::ERR_PERMISSION_DENY: return "此目录不能写入（只读或没有权限），不能用于同步！";
    default: return std::string();
  }
}

bool FindSyncInfo(int32_t sync_id, yt::SyncInfo* info) {
  for (yt::SyncInfo& sync : AllSyncs()) {
    if (sync.sync_id == sync_id) {
      // The list is this function's own copy, so the entry can be moved out. A null info asks only
      // whether the sync exists.
      if (info) *info = std::move(sync);
      return true;
    }
  }
  return false;
}

bool HasLocalTree(const yt::SyncInfo& info) { return GetLocalTreeId(info) != -1; }

// Returns the first local tree in list order. HasLocalTree relies on -1 meaning none.
int32_t GetLocalTreeId(const yt::SyncInfo& info) {
  for (const yt::TreeInfo& tree : info.trees) {
    if (tree.is_local) return tree.tree_id;
  }
  return -1;
}

bool SyncHasLocalTree(int32_t sync_id) {
  yt::SyncInfo info;
  return FindSyncInfo(sync_id, &info) && HasLocalTree(info);
}

namespace {
std::string& LastPickedFolder() {
  static std::string folder;
  return folder;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory counts as a folder.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// The picker's window title: a caption like the other windows' titles.
const char kPickFolderTitle[] = "选择目录";
}  // namespace

std::string PickFolderStart() {
  // Tested on each call, since the folder may have been removed after it was picked.
  if (IsFolder(LastPickedFolder())) return LastPickedFolder();
  const char* home = getenv("HOME");
  if (home && home[0] == '/' && IsFolder(home)) return home;
  return "/";
}

bool PickFolder(CWnd* owner, std::string* folder) {
  // String 354 ("请选择目录:") is the prompt line of a picker that has one;
  // this dialog has none, and its title is a caption.
  const QString chosen =
      QFileDialog::getExistingDirectory(owner, ToQ(kPickFolderTitle), ToQ(PickFolderStart()));
  if (chosen.isEmpty()) return false;
  const std::string path = FromQ(chosen);
  // A cancelled or refused choice returns before anything is stored, so the caller's folder and
  // the remembered one stay as they were.
  if (!IsFolder(path)) return false;
  LastPickedFolder() = path;
  if (folder) *folder = path;
  return true;
}
