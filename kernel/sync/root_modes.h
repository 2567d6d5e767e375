// The roots whose file systems keep no modes (memory cards, many FUSE and
// network file systems): a change of mode is refused there, or one mode is
// shown for everything. What a row says of a file's mode there is the
// version's, the one the other devices hold; the mode the disk shows is the
// file system's, never a change made here, and is not sent as one.
//
// Learnt from a refused change of mode (SyncFile::SetMode), else asked of
// the disk once per root and process (OsModesKeptBeneath) the first time a
// mode there differs from its row's, as after a restart. Bounded: past
// kMaxRoots the notes are dropped and asked for again.
#ifndef YT_KERNEL_SYNC_ROOT_MODES_H_
#define YT_KERNEL_SYNC_ROOT_MODES_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace yt {

class RootModes {
 public:
  static constexpr size_t kMaxRoots = 1024;

  // The process-wide notes.
  static RootModes* Get();

  // A change of mode under root was refused as the file system keeps none.
  void NoteNotKept(const std::string& root);
  // Whether the file system at root keeps modes; where the disk cannot
  // tell (the root is away), true, and asked again next time.
  bool Kept(const std::string& path);

  void Clear();

 private:
  void PutLocked(const std::string& root, bool kept);

  std::mutex mu_;
  std::map<std::string, bool> kept_;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_ROOT_MODES_H_
