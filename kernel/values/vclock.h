// Vector clocks of file rows: one change counter per tree of a sync.
//
// Position 0 belongs to the tree that owns the row; the other positions follow
// the order of the sync's trees that the caller fixed. A missing position
// counts as 0. In the tree database counter 0 lives in the column
// local_vclock and counters 1.. in the BLOB remote_vclock (4 bytes each,
// little-endian); on the wire every counter travels in order.
#ifndef YT_KERNEL_VALUES_VCLOCK_H_
#define YT_KERNEL_VALUES_VCLOCK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yt {

// Results of VClock::Compare.
enum VClockOrder : int32_t {
  VCLOCK_EQUAL = 0,       // same counters
  VCLOCK_OLDER = 1,       // this clock is behind the other
  VCLOCK_NEWER = 2,       // this clock is ahead of the other
  VCLOCK_CONCURRENT = 3,  // both changed independently
};

class VClock {
 public:
  // An empty clock (no counters).
  VClock() = default;

  // From a blob of little-endian int32 counters: n / 4 counters (rounded
  // down, a trailing partial counter is ignored).
  VClock(const void* blob, size_t n);

  // From a local counter and a remote blob: n / 4 + 1 counters, counter 0 =
  // local, counters 1.. from the blob. The clock of a local tree's row.
  VClock(int32_t local, const void* blob, size_t n);

  // From a local counter and a remote blob re-indexed through a tree-index
  // map: m counters, all 0, then counter[map[0]] = local and
  // counter[map[i]] = blob counter i - 1 for i = 1 .. n / 4. The clock of this
  // device's copy of another tree's row. Blob counters without a map entry,
  // and map entries outside 0 .. m-1, are dropped.
  VClock(int32_t local, const void* blob, size_t n, const std::vector<int32_t>& map,
         int32_t m);

  // From the counters of a peer record re-indexed through a tree-index map:
  // m counters, all 0, then counter[map[i]] = counters[i]. The map holds one
  // entry per uuid the record came with; counters beyond the map (a peer that
  // sent more counters than uuids) and map entries outside 0 .. m-1 are
  // dropped, so a peer can never place a counter where no tree is.
  VClock(const int32_t* counters, int count, const std::vector<int32_t>& map, int32_t m);

  int32_t count() const { return static_cast<int32_t>(counters_.size()); }
  bool empty() const { return counters_.empty(); }
  // Counter i, or 0 when the clock has no position i.
  int32_t Get(int32_t i) const;
  int32_t operator[](int32_t i) const { return Get(i); }
  // Sets counter i, growing the clock with zeros when needed (i >= 0).
  void Set(int32_t i, int32_t value);
  const std::vector<int32_t>& counters() const { return counters_; }

  // 0 equal, 1 this older, 2 this newer, 3 concurrent (VClockOrder). Clocks
  // of different lengths compare as if the shorter were padded with zeros.
  int32_t Compare(const VClock& other) const;

  // Element-wise maximum of this and other, growing this to other's length.
  void Merge(const VClock& other);

  // Counters 1 .. count-1 as the little-endian bytes stored in remote_vclock.
  // Writers store them only when count() > 1.
  const void* RemoteData() const;
  size_t RemoteSize() const;
  // The same bytes as a string (empty when count() <= 1).
  std::string RemoteBlob() const;

  bool operator==(const VClock& other) const { return counters_ == other.counters_; }
  bool operator!=(const VClock& other) const { return counters_ != other.counters_; }

 private:
  std::vector<int32_t> counters_;
};

}  // namespace yt

#endif  // YT_KERNEL_VALUES_VCLOCK_H_
