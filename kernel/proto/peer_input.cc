#include "kernel/proto/peer_input.h"

#include "kernel/proto/kernel.pb.h"

namespace yt {

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsUuidForm(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); i++) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

bool IsSafePathComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

bool IsSafeAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 1;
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
  if (!IsUuidForm(device.uuid())) return false;
  for (const MsgSync& sync : device.syncs()) {
    if (!IsUuidForm(sync.uuid())) return false;
    for (const MsgTree& tree : sync.trees()) {
      if (!IsUuidForm(tree.uuid())) return false;
    }
    for (const MsgBackupSyncMode& mode : sync.sync_mode()) {
      if (!IsUuidForm(mode.uuid())) return false;
    }
    if (sync.has_creator() && !HasValidUuids(sync.creator())) return false;
  }
  return true;
}

bool HasValidUuids(const MsgRemoteMeta& meta) {
  for (const std::string& uuid : meta.uuids()) {
    if (!IsUuidForm(uuid)) return false;
  }
  return true;
}

}  // namespace yt
