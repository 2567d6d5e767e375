// Checks on texts that arrive from other devices, before they name a file,
// a database or a folder here. Each receiver refuses a message whose texts
// fail; nothing is rewritten. A single uuid is checked with IsValidUuid
// (kernel/runtime/text_check.h); tree-relative paths (file records, transfer
// lists, find-file paths) with IsSafeTreePath (kernel/values/tree_path.h).
#ifndef YT_KERNEL_PROTO_PEER_INPUT_H_
#define YT_KERNEL_PROTO_PEER_INPUT_H_

#include <string>

namespace yt {

class MsgDevice;
class MsgRemoteMeta;

// A text that becomes one path component here (a peer's device name or backup
// name under the backup root): not "", "." or "..", and no '/', '\\', NUL or
// other control character (below 0x20, and 0x7f).
bool IsSafePathComponent(const std::string& name);

// An absolute folder path of this device given by a peer (the target root of
// a backup invitation): begins with '/', holds no NUL and no "." or ".."
// component. A Windows form such as "D:/x" fails.
bool IsSafeAbsolutePath(const std::string& path);

// Every uuid a description carries passes IsValidUuid: the device's, each
// sync's, each tree's, each schedule's target tree and, in turn, each
// creator's.
bool HasValidUuids(const MsgDevice& device);
// Every entry of uuids passes IsValidUuid.
bool HasValidUuids(const MsgRemoteMeta& meta);

}  // namespace yt

#endif  // YT_KERNEL_PROTO_PEER_INPUT_H_
