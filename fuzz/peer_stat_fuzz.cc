// A file record as a peer sends it, with the tree-index map a receiver builds
// from the uuid list that came with it: the conversion must never read past
// the map or write past the clock, the clock always has the asked size, the
// compare is symmetric, and the path check must hold up to any bytes.
//
// Input: byte 0 = clock size (0..15), byte 1 = map length (0..15), then that
// many map entries (one byte each, signed), then a serialised MsgStat.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/proto/kernel.pb.h"
#include "kernel/values/file_stat.h"
#include "kernel/values/tree_path.h"
#include "kernel/values/vclock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t n = data[0] & 0x0f;
  const size_t map_len = data[1] & 0x0f;
  if (size < 2 + map_len) return 0;
  std::vector<int32_t> map;
  for (size_t i = 0; i < map_len; ++i) map.push_back(static_cast<int8_t>(data[2 + i]));
  const uint8_t* body = data + 2 + map_len;
  const size_t body_size = size - 2 - map_len;

  // The raw bytes as a stored blob, in every layout.
  yt::VClock blob(body, body_size);
  if (static_cast<size_t>(blob.count()) != body_size / 4) abort();
  yt::VClock mapped(7, body, body_size, map, n);
  if (mapped.count() != n) abort();

  yt::MsgStat m;
  if (!m.ParsePartialFromArray(body, static_cast<int>(body_size))) return 0;
  yt::FileStat f;
  f.FromMsgStat(m, map, n);
  if (f.vclock.count() != n) abort();
  if (f.local_vclock != f.vclock.Get(0)) abort();

  int32_t ab = f.vclock.Compare(mapped);
  int32_t ba = mapped.Compare(f.vclock);
  if ((ab == 1) != (ba == 2) || (ab == 0) != (ba == 0) || (ab == 3) != (ba == 3)) abort();
  yt::VClock merged = f.vclock;
  merged.Merge(mapped);
  if (merged.Compare(f.vclock) == 1 || merged.Compare(mapped) == 1) abort();

  if (yt::IsSafeTreePath(f.path)) {
    if (f.path.empty() || f.path[0] != '/') abort();
    if (f.path.find('\0') != std::string::npos) abort();
    if (f.path.find("/../") != std::string::npos) abort();
  }
  yt::MsgStat back;
  f.ToMsgStat(&back);
  if (back.vclock_size() != n) abort();
  return 0;
}
