// Who may fetch or send a file outside a sync. A data-port request without a
// client tree is served only to an address that has just asked this device's
// route port for that file (the find-file round every download and upload
// starts with) and passed its checks there. The outer worker records those
// rounds here; the data-port gate asks.
#ifndef YT_KERNEL_TRANSFER_FIND_GRANTS_H_
#define YT_KERNEL_TRANSFER_FIND_GRANTS_H_

#include <cstdint>
#include <string>

namespace yt {

// How long a find-file round opens the data port to its address.
constexpr int64_t kFindGrantMs = 60000;

// ip: IPv4 in host order; path: tree-relative.
void RecordFindGrant(uint32_t ip, const std::string& tree_uuid, const std::string& path);
// Whether ip made a find-file round for the tree within kFindGrantMs; with a
// path, for that very path.
bool HasFindGrant(uint32_t ip, const std::string& tree_uuid, const std::string* path);
void ClearFindGrants();

// "a.b.c.d" (or "tcp://a.b.c.d:port") to host order; 0 when not IPv4.
uint32_t ParseIpv4(const std::string& text);

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_FIND_GRANTS_H_
