/*
 * Holds a file row's change counters as one vector, with the local counter first and the remote
 * ones after it. The constructors decode stored blobs or peer counters, two of them moving each
 * counter to the position a tree-index map gives. Compare and Merge then work position by
 * position, and the Remote methods expose everything after counter 0 for storage.
 */
#include "kernel/values/vclock.h"

#include <algorithm>

// RemoteData hands out the counters' own memory as the stored blob.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "remote_vclock blobs are little-endian int32 counters");

namespace yt {

namespace {

// Assembling single bytes works at any blob alignment, and the unsigned shifts keep the top byte
// out of the sign bit.
int32_t ReadLe32(const unsigned char* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

}  // namespace

VClock::VClock(const void* blob, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(blob);
  // A null blob counts as empty whatever n says.
  size_t k = blob == nullptr ? 0 : n / 4;
  counters_.reserve(k);
  for (size_t i = 0; i < k; ++i) counters_.push_back(ReadLe32(p + 4 * i));
}

VClock::VClock(int32_t local, const void* blob, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(blob);
  size_t k = blob == nullptr ? 0 : n / 4;
  counters_.reserve(k + 1);
  counters_.push_back(local);
  for (size_t i = 0; i < k; ++i) counters_.push_back(ReadLe32(p + 4 * i));
}

VClock::VClock(int32_t local, const void* blob, size_t n, const std::vector<int32_t>& map,
               int32_t m)
    : counters_(m > 0 ? static_cast<size_t>(m) : 0, 0) {
  const unsigned char* p = static_cast<const unsigned char*>(blob);
  size_t k = blob == nullptr ? 0 : n / 4;
  // With map {2, 0}, m = 3, local 5 and one blob counter 7, the clock becomes {7, 0, 5}. If two
  // map entries name the same position, the later one wins.
  if (!map.empty() && map[0] >= 0 && map[0] < m) counters_[map[0]] = local;
  for (size_t i = 1; i <= k && i < map.size(); ++i) {
    if (map[i] >= 0 && map[i] < m) counters_[map[i]] = ReadLe32(p + 4 * (i - 1));
  }
}

VClock::VClock(const int32_t* counters, int count, const std::vector<int32_t>& map,
               int32_t m)
    : counters_(m > 0 ? static_cast<size_t>(m) : 0, 0) {
  if (counters == nullptr || count <= 0) return;
  size_t k = std::min(static_cast<size_t>(count), map.size());
  for (size_t i = 0; i < k; ++i) {
    if (map[i] >= 0 && map[i] < m) counters_[map[i]] = counters[i];
  }
}

int32_t VClock::Get(int32_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= counters_.size()) return 0;
  return counters_[i];
}

void VClock::Set(int32_t i, int32_t value) {
  if (i < 0) return;
  // Growing may move the counters, so a pointer taken earlier from RemoteData is no longer valid;
  // the same holds for Merge.
  if (static_cast<size_t>(i) >= counters_.size()) counters_.resize(i + 1, 0);
  counters_[i] = value;
}

int32_t VClock::Compare(const VClock& other) const {
  // Padding makes {1} and {1, 0} equal here, while operator== also compares lengths and tells them
  // apart.
  const size_t n = std::max(counters_.size(), other.counters_.size());
  int32_t result = VCLOCK_EQUAL;
  for (size_t i = 0; i < n; ++i) {
    int32_t x = i < counters_.size() ? counters_[i] : 0;
    int32_t y = i < other.counters_.size() ? other.counters_[i] : 0;
    int32_t c = x < y ? VCLOCK_OLDER : (x > y ? VCLOCK_NEWER : VCLOCK_EQUAL);
    // The first difference sets the direction and a later opposite one settles the result: {1, 2}
    // against {2, 1} is older, then newer, hence concurrent.
    if (result == VCLOCK_EQUAL) {
      result = c;
    } else if (c != VCLOCK_EQUAL && c != result) {
      return VCLOCK_CONCURRENT;
    }
  }
  return result;
}

void VClock::Merge(const VClock& other) {
  if (counters_.size() < other.counters_.size()) counters_.resize(other.counters_.size(), 0);
  for (size_t i = 0; i < other.counters_.size(); ++i) {
    counters_[i] = std::max(counters_[i], other.counters_[i]);
  }
}

const void* VClock::RemoteData() const {
  // The pointer leads into this clock's own vector, so the clock must outlive its use.
  return counters_.size() > 1 ? static_cast<const void*>(&counters_[1]) : nullptr;
}

size_t VClock::RemoteSize() const {
  return counters_.size() > 1 ? (counters_.size() - 1) * 4 : 0;
}

std::string VClock::RemoteBlob() const {
  if (counters_.size() <= 1) return std::string();
  return std::string(static_cast<const char*>(RemoteData()), RemoteSize());
}

}  // namespace yt
