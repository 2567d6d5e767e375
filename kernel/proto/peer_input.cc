/*
 * Accepts or refuses names, paths and uuids without altering them. The two path checks scan the
 * text, while the uuid checks walk a message and stop at the first bad entry.
 */
#include "kernel/proto/peer_input.h"

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/text_check.h"

namespace yt {

bool IsSafePathComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    // With a signed char, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

bool IsSafeAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  // Empty components pass: for "/", start and end are both 1, then start becomes 2 and the loop
  // ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const size_t n = end - start;
    if ((n == 1 && path[start] == '.') || (n == 2 && path.compare(start, 2, "..") == 0)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool HasValidUuids(const MsgDevice& device) {
  if (!IsValidUuid(device.uuid())) return false;
  for (const MsgSync& sync : device.syncs()) {
    if (!IsValidUuid(sync.uuid())) return false;
    for (const MsgTree& tree : sync.trees()) {
      if (!IsValidUuid(tree.uuid())) return false;
    }
    for (const MsgBackupSyncMode& mode : sync.sync_mode()) {
      if (!IsValidUuid(mode.uuid())) return false;
    }
    // Without has_creator, an absent creator would read as a default device with an empty uuid and
    // fail the sync.
    if (sync.has_creator() && !HasValidUuids(sync.creator())) return false;
  }
  return true;
}

bool HasValidUuids(const MsgRemoteMeta& meta) {
  for (const std::string& uuid : meta.uuids()) {
    if (!IsValidUuid(uuid)) return false;
  }
  return true;
}

}  // namespace yt
