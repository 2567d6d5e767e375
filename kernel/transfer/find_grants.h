// Who may fetch or send a file outside a sync. A data-port request without a
// client tree is served only to an address that has just asked this device's
// route port for that file (the find-file round every download and upload
// starts with) and passed its checks there. The outer worker records those
// rounds here; the data-port gate asks. A grant is of one kind: a download
// of a file found, granted to a device that may read the sync, or an upload
// to a path not found, granted to a device that may write it. It covers the
// path asked only, and is used up by the one request that takes it.
#ifndef YT_KERNEL_TRANSFER_FIND_GRANTS_H_
#define YT_KERNEL_TRANSFER_FIND_GRANTS_H_

#include <cstdint>
#include <string>

namespace yt {

// How long a find-file round opens the data port to its address.
constexpr int64_t kFindGrantMs = 60000;

enum FindGrantKind { FIND_GRANT_DOWNLOAD = 1, FIND_GRANT_UPLOAD = 2 };

// ip: IPv4 in host order; path: tree-relative.
void RecordFindGrant(uint32_t ip, const std::string& tree_uuid, const std::string& path,
                     FindGrantKind kind);
// Whether ip holds an unused grant of that kind for the tree from the last
// kFindGrantMs; with a path, for that very path. Nothing is used up.
bool HasFindGrant(uint32_t ip, const std::string& tree_uuid, const std::string* path,
                  FindGrantKind kind);
// As HasFindGrant with the path, and the grant found is used up.
bool TakeFindGrant(uint32_t ip, const std::string& tree_uuid, const std::string& path,
                   FindGrantKind kind);
void ClearFindGrants();

// "a.b.c.d" (or "tcp://a.b.c.d:port") to host order; 0 when not IPv4.
uint32_t ParseIpv4(const std::string& text);

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_FIND_GRANTS_H_
