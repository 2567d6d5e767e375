// Entries of other devices that wait on this device because their name is
// one with another entry's there: a tree root on a file system that folds
// case (a memory card's, a stick's) holds "/Docs" and so cannot make
// "/docs" beside it, nor anything in it. A file of such a name lands as
// its version's copy instead; a folder and what it holds wait, and the
// tree's status says how many, for the user to rename one of the two.
#ifndef YT_KERNEL_STATUS_CASE_TWINS_H_
#define YT_KERNEL_STATUS_CASE_TWINS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace yt {

class CaseTwins {
 public:
  // Paths kept per tree root; more are counted as this many.
  static constexpr size_t kMaxPerRoot = 1024;

  // root: the tree's root folder (trimmed as TrimTreeRootSlash does); path
  // tree-relative. Noted as waiting now.
  static void Note(const std::string& root, const std::string& path);
  // A sync of the tree decides its pulls anew: what still waits is noted
  // again.
  static void Clear(const std::string& root);
  // How many entries of the tree wait so.
  static int32_t Count(const std::string& root);
};

}  // namespace yt

#endif  // YT_KERNEL_STATUS_CASE_TWINS_H_
