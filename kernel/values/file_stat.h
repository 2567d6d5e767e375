// The in-memory file record every part of the engine works on. A File row of
// a tree database, a file record received from a peer and a file found on
// disk are each first turned into a FileStat.
#ifndef YT_KERNEL_VALUES_FILE_STAT_H_
#define YT_KERNEL_VALUES_FILE_STAT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/values/tree_path.h"
#include "kernel/values/vclock.h"

namespace yt {

class ICursor2;
class MsgStat;
struct OsFileStat;

// FileStat::type and FileStat::status.
enum FileStatType : int32_t { FILE_TYPE_REGULAR = 1, FILE_TYPE_DIRECTORY = 2 };
enum FileStatStatus : int32_t { FILE_STATUS_NORMAL = 1, FILE_STATUS_REMOVED = 2 };

// File-table projections read by the cursor conversions, in column order:
// the 13 columns of FromCursor, and the same plus remote_vclock (14) for
// FromCursorWithVClock and FromCursorMapped.
extern const char* const kFileColumns[14];
constexpr int kFileColumnCount = 13;
constexpr int kFileColumnCountWithVClock = 14;
// The 13 columns followed by change_time and inode, which only the scans
// of the local tree read (FromCursorForScan).
extern const char* const kFileScanColumns[15];
constexpr int kFileScanColumnCount = 15;
// The 14 columns with the clock followed by change_time and inode: a local
// tree's rows as the sync reads them, to tell before it replaces or removes
// a file whether the file is still the one the row describes
// (FromCursorWithVClockAndStamp).
extern const char* const kFileSyncColumns[16];
constexpr int kFileSyncColumnCount = 16;

class FileStat {
 public:
  FileStat() = default;

  // From a stat of a file under tree_root, which the caller has already
  // passed through TrimTreeRootSlash: path = the stat's path without the
  // root's bytes. Not stored: id -1, usn -1, no sha1, no clock,
  // local_vclock 1.
  void FromOsStat(const OsFileStat& st, const std::string& tree_root);
  // From the current row of a cursor over the 13-column projection; no clock.
  void FromCursor(ICursor2* cursor);
  // From the scan projection: as FromCursor, with change_time and inode (0
  // when the row has none).
  void FromCursorForScan(ICursor2* cursor);
  // From the 14-column projection of a local tree's row: the clock is
  // local_vclock followed by the remote_vclock counters.
  void FromCursorWithVClock(ICursor2* cursor);
  // From the 16-column projection: as FromCursorWithVClock, with
  // change_time and inode (0 when the row has none).
  void FromCursorWithVClockAndStamp(ICursor2* cursor);
  // From the 14-column projection of this device's copy of another tree's
  // row: a clock of n counters re-indexed through map (VClock).
  void FromCursorMapped(ICursor2* cursor, const std::vector<int32_t>& map, int32_t n);
  // From a peer's record: a clock of n counters with m.vclock(i) at map[i];
  // map holds one entry per uuid the record came with. The path is taken as
  // sent: receivers check it with IsSafeTreePath.
  void FromMsgStat(const MsgStat& m, const std::vector<int32_t>& map, int32_t n);
  // The record as a peer receives it (every clock counter, in order).
  void ToMsgStat(MsgStat* m) const;

  const char* GetPath() const { return path.c_str(); }
  // Sets attr from the attribute word of the local platform.
  void SyncPlatformAttr();

  bool IsDirectory() const { return type == FILE_TYPE_DIRECTORY; }
  bool IsRemoved() const { return status == FILE_STATUS_REMOVED; }

  int32_t id = -1;
  int32_t type = FILE_TYPE_REGULAR;
  int32_t status = FILE_STATUS_NORMAL;
  int64_t mtime = 0;       // milliseconds since 1970
  int64_t length = 0;
  int64_t usn = -1;
  std::string sha1;        // lower-case hex; empty for folders and stats
  int32_t attr = 0;        // the local platform's word: unix_attr here
  int32_t unix_attr = 0;   // POSIX mode bits
  int32_t android_attr = 0;
  int32_t win_attr = 0;
  VClock vclock;
  int32_t local_vclock = 0;
  std::string alias;
  std::string path;        // relative to the tree root, beginning with '/'
  // Local bookkeeping of the scans, never sent: the inode change time (ns)
  // and inode number the file had when its content was last read; 0 when
  // not known.
  int64_t change_time = 0;
  int64_t inode = 0;
  // From a stat only, never stored: how many names the file has on disk
  // (hard links); 0 when not known.
  int64_t links = 0;
};

// Receives the enabled trees of every sync from TraverseTrees.
class ITreeTraverseVisitor {
 public:
  virtual ~ITreeTraverseVisitor() {}
  // Once per (local tree, other tree) pair of one sync; two local trees of a
  // sync give both orders.
  virtual void VisitTreePair(int32_t local_tree_id, int32_t other_tree_id) {}
  // Once per local tree, as soon as its row is read.
  virtual void VisitLocalTree(int32_t tree_id) {}
};

// Walks the normal, enabled Tree rows sync by sync (in id order within a
// sync) and calls the visitor for every local tree and every pair of a local
// tree with another tree of its sync. A sync without a local tree gives
// nothing.
void TraverseTrees(ITreeTraverseVisitor* visitor);

}  // namespace yt

#endif  // YT_KERNEL_VALUES_FILE_STAT_H_
