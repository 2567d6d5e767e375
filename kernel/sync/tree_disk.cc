#include "kernel/sync/tree_disk.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/values/file_stat.h"
#include "kernel/values/sync_util.h"
#include "kernel/values/tree_path.h"

namespace yt {

bool IsTreeDiskPath(const std::string& path) {
  if (IsSafeTreePath(path)) return true;
  static const char kInFlight[] = "/.yttm";
  if (path.compare(0, sizeof(kInFlight) - 1, kInFlight) != 0) return false;
  size_t slash = path.find('/', 1);
  if (path.substr(0, slash).find('\0') != std::string::npos) return false;
  return slash == std::string::npos || IsSafeTreePath(path.substr(slash));
}

namespace {

bool IsInFlightName(const std::string& name) {
  static const char kPrefix[] = ".yttm";
  const size_t n = sizeof(kPrefix) - 1;
  if (name.size() != n + 5 || name.compare(0, n, kPrefix) != 0) return false;
  for (size_t i = n; i < name.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Names listed at once; a folder holding more is listed again once these
// are settled.
constexpr size_t kNamesAtOnce = 4096;
constexpr int kConflictNameTries = 1000;

// Moves the entry at rel to the first free copy name beside the tree path
// `path`, never over anything: a file (sha1 its content's) as a copy named
// after its version (ConflictPathForVersion), a folder (sha1 null) under a
// conflict name (ConflictPathCandidate). *copy names it.
bool KeepBeside(const std::string& root, const std::string& rel, const std::string& path,
                const std::string* sha1, std::string* copy) {
  for (int k = 0; k < kConflictNameTries; ++k) {
    *copy = sha1 != nullptr ? ConflictPathForVersion(path, *sha1, k)
                            : ConflictPathCandidate(path, k);
    OsFileStat there;
    if (*copy == path || OsStatBeneath(root, *copy, &there) != 2) continue;
    return OsRenameBeneath(root, rel, *copy, false) == 0;
  }
  errno = EEXIST;
  return false;
}

// Whether the file at the tree path `path` is the one the row describes,
// untouched (the inode and change time it notes), or, with hash, holds the
// version it describes.
bool RowsFileAt(const std::string& root, const std::string& path, const FileStat& row,
                bool hash) {
  OsFileStat at;
  if (OsStatBeneath(root, path, &at) != 0 || at.type != OS_FILE_REGULAR ||
      at.length != row.length) {
    return false;
  }
  if (row.inode != 0 && row.change_time > 0 && at.inode == row.inode &&
      at.change_ns == row.change_time) {
    return true;
  }
  std::string sha1;
  return hash && FileSha1Beneath(root, path, &sha1) == ERR_SUCCESS && sha1 == row.sha1;
}

// The file at rel, standing for the tree path `path`. A replacement or a
// removal moves only a file a row describes off its path: without such a
// row, what lies here is what a transfer was bringing, and goes. Under
// one, the file goes when it holds the version the row describes, or when
// it is not the row's file (another inode than the one the row notes, or
// none noted: placed by a sync and not scanned since) while the row's file
// is still at the path, so that nothing was taken off it. Anything else
// may be the user's, written in the moment before the step: it is kept
// beside the path as a copy named after its content, never deleted.
// False when it had to stay.
bool SettleLeftFile(const std::string& root, const std::string& rel, const std::string& path,
                    const Uri& uri) {
  OsFileStat st;
  const int r = OsStatBeneath(root, rel, &st);
  if (r == 2) return true;
  FileStat row;
  const bool described = r == 0 && IsSafeTreePath(path) && ReadFileRowAt(uri, path, &row) &&
                         row.type == FILE_TYPE_REGULAR && row.status == FILE_STATUS_NORMAL;
  const bool displaced = described && row.inode != 0 && row.inode == st.inode;
  std::string sha1;
  bool ours = !described || (!displaced && RowsFileAt(root, path, row, false));
  if (!ours) {
    if (FileSha1Beneath(root, rel, &sha1) != ERR_SUCCESS) {
      YT_LOGE("Read (%s) left by an earlier run fail : %s", (root + rel).c_str(),
              OsGetLastErr());
      return false;
    }
    ours = sha1 == row.sha1 || (!displaced && RowsFileAt(root, path, row, true));
  }
  if (ours) {
    if (OsDeleteFileBeneath(root, rel) == 0) return true;
    YT_LOGW("Remove (%s) left by an earlier run fail : %s", (root + rel).c_str(), OsGetLastErr());
    return false;
  }
  std::string copy;
  if (KeepBeside(root, rel, path, &sha1, &copy)) {
    YT_LOGW("File(%s) may have been written as an earlier run replaced or deleted it: kept as "
            "(%s)",
            (root + path).c_str(), (root + copy).c_str());
    return true;
  }
  YT_LOGE("Keep (%s) left by an earlier run fail : %s", (root + rel).c_str(), OsGetLastErr());
  return false;
}

// Settles everything below the folder at rel, the in-flight folder at the
// root being the first top bytes of it, then removes it. False when
// something had to stay (the folder then stays too).
bool SettleLeftFolder(const std::string& root, size_t top, const std::string& rel,
                      const Uri& uri) {
  for (;;) {
    std::vector<std::pair<std::string, int32_t>> names;
    if (OsListDirBeneath(root, rel, kNamesAtOnce, &names) != 0) return false;
    if (names.empty()) break;
    for (const auto& n : names) {
      const std::string child = rel + "/" + n.first;
      bool gone;
      if (n.second == OS_FILE_DIRECTORY) {
        gone = SettleLeftFolder(root, top, child, uri);
      } else if (n.second == OS_FILE_REGULAR) {
        gone = SettleLeftFile(root, child, child.substr(top), uri);
      } else {
        // A link or another entry of that name is removed, never followed.
        gone = OsDeleteFileBeneath(root, child) == 0;
      }
      if (!gone) return false;
    }
  }
  return OsDeleteDirectoryBeneath(root, rel) == 0;
}

}  // namespace

bool ReadFileRowAt(const Uri& uri, const std::string& path, FileStat* row) {
  Selection sel("%s = ?", "path");
  sel.BindString(path);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      uri, kFileSyncColumns, kFileSyncColumnCount, &sel, nullptr);
  if (!c->MoveToNext()) return false;
  row->FromCursorWithVClockAndStamp(c.get());
  return true;
}

int32_t RemoveLeftInFlightFolders(const std::string& tree_root, const Uri& tree_uri) {
  std::string root = tree_root;
  TrimTreeRootSlash(&root);
  std::vector<std::pair<std::string, int32_t>> names;
  if (OsListDirBeneath(root, "/", SIZE_MAX, &names) != 0) return 0;
  int32_t removed = 0;
  for (const auto& n : names) {
    // A link of that name is not the kernel's: it is left alone.
    if (!IsInFlightName(n.first) || n.second != OS_FILE_DIRECTORY) continue;
    const std::string rel = "/" + n.first;
    if (SettleLeftFolder(root, rel.size(), rel, tree_uri)) {
      YT_LOGI("Removed in-flight folder %s left by an earlier run", (root + rel).c_str());
      ++removed;
    } else {
      YT_LOGW("In-flight folder %s left by an earlier run stays : %s", (root + rel).c_str(),
              OsGetLastErr());
    }
  }
  return removed;
}

int32_t PutBackLeftCaseChanges(const std::string& tree_root) {
  std::string root = tree_root;
  TrimTreeRootSlash(&root);
  std::vector<OsCaseChangeLeft> left;
  if (OsCaseChangesLeftBeneath(root, &left) != 0) return 0;
  int32_t put_back = 0;
  for (const OsCaseChangeLeft& l : left) {
    if (!IsSafeTreePath(l.target)) {
      YT_LOGW("Case change note (%s) names no path in the tree: left as it is",
              (root + l.note).c_str());
      continue;
    }
    const size_t slash = l.target.rfind('/');
    const std::string folder = slash == 0 ? "/" : l.target.substr(0, slash);
    const std::string aside = (slash == 0 ? "" : folder) + "/" + l.aside;
    OsFileStat st;
    int r = OsStatBeneath(root, aside, &st);
    if (r == 2 && folder != "/" &&
        (OsStatBeneath(root, folder, &st) != 0 || st.type != OS_FILE_DIRECTORY)) {
      // The folder is not where the note says (moved meanwhile): what it
      // holds may lie elsewhere, and the note stays for a later start.
      r = 5;
    }
    bool settled = r == 2;  // ended, or never begun: nothing lies aside
    if (r == 0) {
      std::string copy;
      std::string sha1;
      if (OsRenameBeneath(root, aside, l.target, false) == 0) {
        settled = true;
        YT_LOGI("(%s) left by an earlier run in the middle of a change of case: put back as (%s)",
                (root + aside).c_str(), (root + l.target).c_str());
      } else if (errno == EEXIST &&
                 (st.type == OS_FILE_DIRECTORY ||
                  FileSha1Beneath(root, aside, &sha1) == ERR_SUCCESS) &&
                 KeepBeside(root, aside, l.target,
                            st.type == OS_FILE_DIRECTORY ? nullptr : &sha1, &copy)) {
        settled = true;
        YT_LOGW("(%s) left by an earlier run in the middle of a change of case: (%s) is taken, "
                "kept as (%s)",
                (root + aside).c_str(), (root + l.target).c_str(), (root + copy).c_str());
      }
    }
    if (settled && OsDeleteFileBeneath(root, l.note) == 0) {
      if (r == 0) ++put_back;
      continue;
    }
    YT_LOGW("Change of case left by an earlier run at (%s) stays, noted in (%s) : %s",
            (root + aside).c_str(), (root + l.note).c_str(), OsGetLastErr());
  }
  return put_back;
}

int32_t MaskPeerMode(int32_t mode, bool is_directory) {
  return (mode & 0777) | (is_directory ? 0500 : 0400);
}

}  // namespace yt
