#include "kernel/sync/rename_block.h"

#include <errno.h>

#include <utility>
#include <vector>

#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"

namespace yt {

namespace {

// The names of a folder looked at for entries no row can describe.
constexpr size_t kMaxNames = 4096;

// Whether something other than a folder stands at `to` or above it, a
// file at `to` itself aside (the rows tell what becomes of that one).
bool TargetInTheWay(const std::string& root, const std::string& to) {
  size_t end = 0;
  while (end < to.size()) {
    end = to.find('/', end + 1);
    if (end == std::string::npos) end = to.size();
    OsFileStat st;
    const int r = OsStatBeneath(root, to.substr(0, end), &st);
    if (r == 2) return false;
    if (r != 0) return errno == ELOOP || errno == EINVAL;
    if (st.type != OS_FILE_DIRECTORY) return end != to.size();
  }
  return false;
}

// Whether the folder holds a link or another entry that is neither a file
// nor a folder.
bool HoldsUnsyncedKind(const std::string& root, const std::string& folder) {
  std::vector<std::pair<std::string, int32_t>> names;
  if (OsListDirBeneath(root, folder, kMaxNames, &names) != 0) return false;
  for (const auto& n : names) {
    if (n.second != OS_FILE_REGULAR && n.second != OS_FILE_DIRECTORY) return true;
  }
  return false;
}

}  // namespace

bool FolderMoveBlockedOnDisk(const std::string& root, const std::string& from,
                             const std::string& to, bool folder) {
  return TargetInTheWay(root, to) || (folder && HoldsUnsyncedKind(root, from));
}

}  // namespace yt
