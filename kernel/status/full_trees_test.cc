#include "kernel/status/full_trees.h"

#include <gtest/gtest.h>

namespace yt {
namespace {

// The other devices are told when a tree's disk first refuses data and when
// its mark ends, not at every refusal nor at a clear of a tree never noted.
TEST(FullTrees, TheOtherDevicesHearOfTheFirstRefusalAndOfItsEnd) {
  int told = 0;
  FullTrees::SetChangeHook([&told] { ++told; });
  EXPECT_TRUE(FullTrees::Note(7));
  EXPECT_EQ(1, told);
  EXPECT_FALSE(FullTrees::Note(7));
  EXPECT_EQ(1, told) << "a second refusal is no news";
  FullTrees::Clear(8);
  EXPECT_EQ(1, told) << "a tree never noted has nothing to end";
  EXPECT_TRUE(FullTrees::Holds(7));
  FullTrees::Clear(7);
  EXPECT_EQ(2, told);
  EXPECT_FALSE(FullTrees::Holds(7));
  FullTrees::Clear(7);
  EXPECT_EQ(2, told);
  FullTrees::SetChangeHook(nullptr);
  EXPECT_TRUE(FullTrees::Note(7));
  FullTrees::Clear(7);
  EXPECT_EQ(2, told) << "without a hook nothing is told";
}

}  // namespace
}  // namespace yt
