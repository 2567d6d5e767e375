#include "kernel/sync/tree_disk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace yt {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Only the kernel's own in-flight folders at the root go: not other names,
// not a link or a file of that name, not such a folder deeper in the tree,
// and nothing a link inside points to.
TEST(TreeDiskTest, RemovesOnlyTheInFlightFoldersLeftAtTheRoot) {
  char tmpl[] = "/tmp/yt_tree_disk_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string root = dir + "/root";
  const std::string outside = dir + "/outside";
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  std::ofstream(outside + "/keep.txt") << "outside";
  for (const char* name : {"/.yttm12345", "/.yttm00000", "/.yttm1234", "/.yttm123456",
                           "/.yttmabcde", "/sub", "/sub/.yttm11111"}) {
    ASSERT_EQ(0, mkdir((root + name).c_str(), 0700)) << name;
  }
  ASSERT_EQ(0, mkdir((root + "/.yttm12345/deep").c_str(), 0700));
  std::ofstream(root + "/.yttm12345/deep/part.bin") << "partial";
  ASSERT_EQ(0, symlink(outside.c_str(), (root + "/.yttm00000/link").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (root + "/.yttm22222").c_str()));
  std::ofstream(root + "/.yttm33333") << "a file";

  EXPECT_EQ(2, RemoveLeftInFlightFolders(root));
  EXPECT_FALSE(Exists(root + "/.yttm12345"));
  EXPECT_FALSE(Exists(root + "/.yttm00000"));
  for (const char* name : {"/.yttm1234", "/.yttm123456", "/.yttmabcde", "/sub/.yttm11111",
                           "/.yttm22222", "/.yttm33333"}) {
    EXPECT_TRUE(Exists(root + name)) << name;
  }
  EXPECT_TRUE(Exists(outside + "/keep.txt"));
  EXPECT_EQ(0, RemoveLeftInFlightFolders(dir + "/missing"));
  ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

}  // namespace
}  // namespace yt
