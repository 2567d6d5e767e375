#include "kernel/status/refused_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace yt {
namespace {

class RefusedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { RefusedPaths::ForgetAllForTest(); }
  void TearDown() override { RefusedPaths::ForgetAllForTest(); }
};

// An event touches a noted path at it or below it (a link removed in
// place of a folder above the refused change), never a sibling that only
// shares its leading text, nor a path of another tree; once touched, a
// path is forgotten.
TEST_F(RefusedPathsTest, AnEventAtOrAboveANotedPathTouchesItOnce) {
  RefusedPaths::Note(1, "/deep/a/b");
  RefusedPaths::Note(1, "/other");
  const struct {
    int32_t tree;
    const char* event;
    bool touched;
  } steps[] = {
      {2, "/deep", false},     {1, "/dee", false},  {1, "/deep/a/b/c", false},
      {1, "/deep/ab", false},  {1, "/deep", true},  {1, "/deep", false},
      {1, "/other", true},     {1, "/other", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.tree) + " " + s.event);
    EXPECT_EQ(s.touched, RefusedPaths::TakeTouched(s.tree, s.event));
  }
  RefusedPaths::Note(1, "/x/y");
  EXPECT_TRUE(RefusedPaths::TakeTouched(1, "/"));
}

// A tree that refused more paths than are kept counts its next event of
// any path as touching one, and then starts over.
TEST_F(RefusedPathsTest, ATreeWithTooManyPathsTakesAnyEvent) {
  for (size_t i = 0; i <= RefusedPaths::kMaxPerTree; ++i) {
    RefusedPaths::Note(3, "/p" + std::to_string(i));
  }
  EXPECT_FALSE(RefusedPaths::TakeTouched(4, "/anything"));
  EXPECT_TRUE(RefusedPaths::TakeTouched(3, "/anything"));
  EXPECT_FALSE(RefusedPaths::TakeTouched(3, "/p1"));
}

}  // namespace
}  // namespace yt
