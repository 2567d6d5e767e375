// The roots whose file systems keep no modes (memory cards, many FUSE and
// network file systems): a change of mode is refused there, or one mode is
// shown for everything. What a row says of a file's mode there is the
// version's, the one the other devices hold; the mode the disk shows is the
// file system's, never a change made here, and is not sent as one.
//
// Asked of the disk (OsModesKeptBeneath) once per root folder and process:
// when a change of mode there is refused, or a mode there first differs
// from its row's (as after a restart). Another folder at the root path
// (another disk mounted there) is asked anew. Bounded: past kMaxRoots the
// answers are dropped and asked for again.
#ifndef YT_KERNEL_SYNC_ROOT_MODES_H_
#define YT_KERNEL_SYNC_ROOT_MODES_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "kernel/sync/tree_scan.h"

namespace yt {

class RootModes {
 public:
  static constexpr size_t kMaxRoots = 1024;

  // The process-wide answers.
  static RootModes* Get();

  // Whether the file system at root keeps modes. Where the disk cannot tell
  // (the root is away, or takes no folder), true, and asked again next time.
  bool Kept(const std::string& root);

  void Clear();

 private:
  struct Answer {
    RootIdentity id;
    bool kept;
  };
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_ROOT_MODES_H_
