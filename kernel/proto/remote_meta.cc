/*
 * Builds a record's clock from stored counters, and translates a batch's uuid list into positions
 * in the receiver's list, collecting the unknown uuids on the way.
 */
#include "kernel/proto/remote_meta.h"

#include <unordered_map>

#include "kernel/proto/kernel.pb.h"

namespace yt {

void SetMsgStatVClock(int32_t local_vclock, const void* remote_vclock, size_t n,
                      int max_entries, MsgStat* stat) {
  // Cleared before the limit is tested, so a limit of 0 leaves an empty clock.
  stat->clear_vclock();
  if (max_entries <= 0) return;
  stat->add_vclock(local_vclock);
  const unsigned char* p = static_cast<const unsigned char*>(remote_vclock);
  // For n = 10 this reads at 0 and 4 and stops at 8. With n = 0 the blob pointer is not read.
  for (size_t i = 0; i + 4 <= n && stat->vclock_size() < max_entries; i += 4) {
    // Assembling bytes avoids any dependence on host byte order or alignment.
    const uint32_t v = static_cast<uint32_t>(p[i]) | (static_cast<uint32_t>(p[i + 1]) << 8) |
                       (static_cast<uint32_t>(p[i + 2]) << 16) |
                       (static_cast<uint32_t>(p[i + 3]) << 24);
    stat->add_vclock(static_cast<int32_t>(v));
  }
}

void MapRemoteUuids(const std::vector<std::string>& local, const MsgRemoteMeta& meta,
                    std::vector<int32_t>* map, std::vector<std::string>* added) {
  map->clear();
  added->clear();
  std::unordered_map<std::string, int32_t> position;
  for (size_t i = 0; i < local.size(); i++) {
    position.emplace(local[i], static_cast<int32_t>(i));
  }
  for (const std::string& uuid : meta.uuids()) {
    auto it = position.find(uuid);
    if (it == position.end()) {
      // Computed before the push_back: with three local uuids the first new one gets 3, the next
      // 4.
      const int32_t next = static_cast<int32_t>(local.size() + added->size());
      it = position.emplace(uuid, next).first;
      added->push_back(uuid);
    }
    map->push_back(it->second);
  }
}

}  // namespace yt
