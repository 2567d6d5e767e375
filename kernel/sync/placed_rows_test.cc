#include "kernel/sync/placed_rows.h"

#include <gtest/gtest.h>

namespace yt {
namespace {

TEST(PlacedRowsTest, NotesNumbersInRunsAndForgetsTheOldestPastItsBound) {
  PlacedRows::ForgetAllForTest();
  PlacedRows* rows = PlacedRows::Of("tree-a", "tree-b");
  ASSERT_NE(nullptr, rows);
  EXPECT_EQ(rows, PlacedRows::Of("tree-a", "tree-b"));
  EXPECT_NE(rows, PlacedRows::Of("tree-b", "tree-a"));
  // Out of order, joining runs from either side, and twice.
  for (int64_t usn : {10, 12, 11, 14, 15, 13, 20, 12}) rows->Note(usn);
  for (int64_t usn = 9; usn <= 21; ++usn) {
    EXPECT_EQ((usn >= 10 && usn <= 15) || usn == 20, rows->Noted(usn)) << usn;
  }
  EXPECT_FALSE(PlacedRows::Of("tree-b", "tree-a")->Noted(10));
  // Past the bound of runs, the lowest go: those rows only count as
  // changes again.
  const int64_t runs = static_cast<int64_t>(PlacedRows::kMaxRanges) - 1;
  for (int64_t i = 0; i < runs; ++i) rows->Note(100 + 2 * i);
  EXPECT_FALSE(rows->Noted(10));
  EXPECT_TRUE(rows->Noted(20));
  EXPECT_TRUE(rows->Noted(100 + 2 * (runs - 1)));
  PlacedRows::ForgetAllForTest();
  EXPECT_FALSE(rows->Noted(20));
}

}  // namespace
}  // namespace yt
