// Paths inside a tree: '/'-separated, relative to the tree root and beginning
// with '/' (for example /docs/a.txt).
#ifndef YT_KERNEL_VALUES_TREE_PATH_H_
#define YT_KERNEL_VALUES_TREE_PATH_H_

#include <string>

namespace yt {

// The one check of a tree-relative path that came from outside this device
// (a peer's file record, a push meta file, a tar entry, a transfer request).
// Every receiver calls it before the path is stored, compared with rows or
// joined to a tree root; a path that fails is refused as a whole.
//
// True exactly when the path
//   - begins with '/',
//   - has no empty component ("//", a trailing '/', a lone "/"),
//   - has no component "." or "..",
//   - holds no NUL byte (a NUL would cut the path short in C calls),
//   - has no component beginning with ".yttm" (the tree's in-flight folders)
//     and none equal to ".yaltor.meta" (the push meta file), at any depth.
// Byte-wise and case-sensitive; nothing else about the bytes is judged.
bool IsSafeTreePath(const std::string& path);

// The root of a file system: "/" on this platform.
bool IsRootPath(const std::string& path);

// Drops the last character of a root path ("/" becomes ""), so that
// root + relative path never doubles the separator. Other roots stay.
void TrimTreeRootSlash(std::string* root);

}  // namespace yt

#endif  // YT_KERNEL_VALUES_TREE_PATH_H_
