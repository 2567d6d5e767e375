// The two sides of a batch of file records (MsgRemoteMeta): the sender builds
// each record's vector clock from its row, the receiver maps the batch's uuid
// list onto its own order of the sync's trees.
#ifndef YT_KERNEL_PROTO_REMOTE_META_H_
#define YT_KERNEL_PROTO_REMOTE_META_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yt {

class MsgRemoteMeta;
class MsgStat;

// Replaces stat's vclock with the row's clock: local_vclock first, then the
// little-endian int32 counters of the remote_vclock blob (n / 4 of them, a
// trailing partial counter ignored), never more than max_entries in all (the
// number of uuids that travel with the record).
void SetMsgStatVClock(int32_t local_vclock, const void* remote_vclock, size_t n,
                      int max_entries, MsgStat* stat);

// Receiving rule of a batch. local is the receiver's list for the tree the
// records are stored into: that tree's uuid first, then the sync's other trees
// in ascending row id. On return (*map)[i] is the receiver's position of
// meta.uuids(i), and *added holds, in first-seen order and each once, the
// received uuids that local lacks: the caller registers them as trees of the
// sync and they take positions local.size(), local.size() + 1, ... A uuid
// repeated in the batch maps to one position. Clocks built through the map
// are local.size() + added->size() long; a record's counters beyond
// meta.uuids_size() have no map entry and are dropped.
void MapRemoteUuids(const std::vector<std::string>& local, const MsgRemoteMeta& meta,
                    std::vector<int32_t>* map, std::vector<std::string>* added);

}  // namespace yt

#endif  // YT_KERNEL_PROTO_REMOTE_META_H_
