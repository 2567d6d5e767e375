// Where this device refused changes of a tree for what stands on its disk
// and no row describes: a link, a pipe or an unreadable entry where a
// pushed or pulled change needs a folder, or in its place. Such a refusal
// can end without any row of either tree changing (the user removes the
// link), so nothing would sync the pair again until the periodic sync; a
// restart would. The folder watcher's events end it instead: an event at a
// noted path, or at a folder above one, forgets the paths it touches and
// tells the caller to sync the tree again.
#ifndef YT_KERNEL_STATUS_REFUSED_PATHS_H_
#define YT_KERNEL_STATUS_REFUSED_PATHS_H_

#include <cstdint>
#include <string>

namespace yt {

class RefusedPaths {
 public:
  // Paths kept per tree; a tree that would hold more is marked so that
  // its next event of any path counts as touching one.
  static constexpr size_t kMaxPerTree = 1024;

  // path: tree-relative ("/a/b"), where the change was refused.
  static void Note(int32_t tree_id, const std::string& path);
  // Whether an event at path (tree-relative) touches a noted path: one at
  // or below it. Those are forgotten.
  static bool TakeTouched(int32_t tree_id, const std::string& path);
  static void ForgetAllForTest();
};

}  // namespace yt

#endif  // YT_KERNEL_STATUS_REFUSED_PATHS_H_
