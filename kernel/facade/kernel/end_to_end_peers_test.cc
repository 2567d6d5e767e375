// Kernels in separate processes that meet again after being apart or that
// work on one file at the same moment: concurrent edits leave one conflict
// copy and lose nothing.
#include <set>
#include <string>

#include "kernel/facade/kernel/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

// Both devices change one file while apart: after they meet, both folders
// hold the file and one conflict copy, and neither edit is lost. Then both
// change another file at the same moment while together: each device starts
// its sync of the pair at once and refuses the other's transfer, and the
// refused side tries again soon, so this conflict is settled too.
TEST_F(EndToEnd, ConcurrentEditsLeaveOneConflictCopy) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  Write(a.root + "/shared.txt", "base");
  ExpectEverywhere({{"/shared.txt", "base"}}, {&a, &b});
  ASSERT_EQ(0, b.host->Quit());
  Write(a.root + "/shared.txt", "edited on a");
  std::string files;
  ASSERT_TRUE(WaitUntil([&] {
    files = a.Ask("files " + a.TreeUuid());
    return files.find("/shared.txt:1:11:") != std::string::npos;
  })) << files;
  Write(b.root + "/shared.txt", "edited on b, while away");
  Start(&b);
  Meet(a, b);
  Snapshot got;
  ASSERT_TRUE(WaitUntil([&] {
    got = Take(a.root);
    return got.size() == 2 && got == Take(b.root);
  })) << "a has\n" << Describe(got) << "b has\n" << Describe(Take(b.root));
  ASSERT_EQ(1u, got.count("/shared.txt"));
  ASSERT_EQ(1u, got.count("/shared.conflict.txt")) << Describe(got);
  std::set<std::string> contents = {got["/shared.txt"], got["/shared.conflict.txt"]};
  EXPECT_EQ((std::set<std::string>{"edited on a", "edited on b, while away"}), contents);

  Write(a.root + "/together.txt", "a's words");
  Write(b.root + "/together.txt", "b's words");
  ASSERT_TRUE(WaitUntil([&] {
    got = Take(a.root);
    return got.size() == 4 && got == Take(b.root);
  })) << "a has\n" << Describe(got) << "b has\n" << Describe(Take(b.root));
  ASSERT_EQ(1u, got.count("/together.txt")) << Describe(got);
  ASSERT_EQ(1u, got.count("/together.conflict.txt")) << Describe(got);
  contents = {got["/together.txt"], got["/together.conflict.txt"]};
  EXPECT_EQ((std::set<std::string>{"a's words", "b's words"}), contents);
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
