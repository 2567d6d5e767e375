// Local trees whose folder's disk had no room for data that arrived for it
// (a peer's push, or a pull). The tree's status says its disk is full until
// the kernel's housekeeping finds room there again and syncs the tree anew:
// the peer that pushed has stopped trying by then. The other devices are
// told that the folder takes no writes meanwhile (see SetChangeHook).
#ifndef YT_KERNEL_STATUS_FULL_TREES_H_
#define YT_KERNEL_STATUS_FULL_TREES_H_

#include <cstdint>
#include <functional>
#include <vector>

namespace yt {

class FullTrees {
 public:
  // The disk refused data for the tree now. True the first time since the
  // mark was last cleared (the caller logs it then).
  static bool Note(int32_t tree_id);
  static void Clear(int32_t tree_id);
  static bool Holds(int32_t tree_id);
  static std::vector<int32_t> All();

  // Called (on any thread) when a tree is first noted or its mark is
  // cleared: the other devices are told (null: nothing).
  static void SetChangeHook(std::function<void()> changed);
};

}  // namespace yt

#endif  // YT_KERNEL_STATUS_FULL_TREES_H_
