// Real folders kept identical by kernels in separate processes: edits both
// ways, and every kind of change between two devices of one account.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel/facade/kernel/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

// The road of one edit: a file saved on A is seen by A's monitor, indexed,
// announced and sent to B; an edit on B travels back the same way.
TEST_F(EndToEnd, OneEditTravelsBothWays) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  Write(a.root + "/note.txt", "first words");
  ExpectEverywhere({{"/note.txt", "first words"}}, {&a, &b});
  Write(b.root + "/note.txt", "second words");
  ExpectEverywhere({{"/note.txt", "second words"}}, {&a, &b});
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void MakeFolder(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path; }

// Two devices of one account: new files and folders, edits, a folder renamed
// and moved (moved on the peer, not sent again), deletions, and a file
// replaced by a folder of the same name.
TEST_F(EndToEnd, TwoDevicesOfOneAccountFollowEveryKindOfChange) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  MakeFolder(a.root + "/projects");
  MakeFolder(a.root + "/projects/alpha");
  Write(a.root + "/projects/alpha/plan.txt", "plan v1");
  Write(a.root + "/projects/alpha/data.bin", std::string(200000, 'd'));
  MakeFolder(a.root + "/archive");
  Write(a.root + "/top.txt", "top");
  Write(a.root + "/gone.txt", "to be deleted");
  Snapshot want = {{"/projects", "/"},
                   {"/projects/alpha", "/"},
                   {"/projects/alpha/plan.txt", "plan v1"},
                   {"/projects/alpha/data.bin", std::string(200000, 'd')},
                   {"/archive", "/"},
                   {"/top.txt", "top"},
                   {"/gone.txt", "to be deleted"}};
  ExpectEverywhere(want, {&a, &b});

  // B edits and deletes; A renames and moves a folder.
  ino_t data_on_a = Inode(a.root + "/projects/alpha/data.bin");
  ino_t data_on_b = Inode(b.root + "/projects/alpha/data.bin");
  Write(b.root + "/projects/alpha/plan.txt", "plan v2, longer");
  ASSERT_EQ(0, unlink((b.root + "/gone.txt").c_str()));
  ExpectEverywhere({{"/projects", "/"},
                    {"/projects/alpha", "/"},
                    {"/projects/alpha/plan.txt", "plan v2, longer"},
                    {"/projects/alpha/data.bin", std::string(200000, 'd')},
                    {"/archive", "/"},
                    {"/top.txt", "top"}},
                   {&a, &b});
  ASSERT_EQ(0, rename((a.root + "/projects/alpha").c_str(), (a.root + "/archive/alpha-2025").c_str()));
  // A file becomes a folder of the same name.
  ASSERT_EQ(0, unlink((a.root + "/top.txt").c_str()));
  MakeFolder(a.root + "/top.txt");
  Write(a.root + "/top.txt/inner.txt", "inner");
  want = {{"/projects", "/"},
          {"/archive", "/"},
          {"/archive/alpha-2025", "/"},
          {"/archive/alpha-2025/plan.txt", "plan v2, longer"},
          {"/archive/alpha-2025/data.bin", std::string(200000, 'd')},
          {"/top.txt", "/"},
          {"/top.txt/inner.txt", "inner"}};
  ExpectEverywhere(want, {&a, &b});
  EXPECT_EQ(data_on_a, Inode(a.root + "/archive/alpha-2025/data.bin"));
  EXPECT_EQ(data_on_b, Inode(b.root + "/archive/alpha-2025/data.bin"))
      << "the moved file was sent again instead of moved";
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
