#include "kernel/status/unwritable_trees.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kernel/status/event_listener.h"
#include "kernel/status/event_notifier.h"

namespace yt {
namespace {

int64_t g_now_ms = 0;
int64_t FakeNow() { return g_now_ms; }

class CountModifies : public IEventListener {
 public:
  void NotifySyncModify() override { ++modifies; }
  int modifies = 0;
};

class UnwritableTreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 1000;
    UnwritableTrees::SetClockForTest(FakeNow);
    EventNotifier::SetListener(&events);
  }
  void TearDown() override {
    EventNotifier::SetListener(nullptr);
    UnwritableTrees::SetClockForTest(nullptr);
    UnwritableTrees::ForgetAllForTest();
  }
  CountModifies events;
};

// A failed write holds the tree's syncs for kHoldMs from the last failure,
// said once (the caller logs, the desktop re-reads); the failure stays shown
// after the hold runs out, until a write goes through or the folder changes.
TEST_F(UnwritableTreesTest, AFailureHoldsTheSyncsUntilAChangeOrTheHoldRunsOut) {
  EXPECT_FALSE(UnwritableTrees::Holds(7));
  EXPECT_TRUE(UnwritableTrees::Note(7));
  EXPECT_EQ(1, events.modifies);
  EXPECT_TRUE(UnwritableTrees::Holds(7));
  EXPECT_FALSE(UnwritableTrees::Holds(8)) << "other trees go on";
  g_now_ms += UnwritableTrees::kHoldMs / 2;
  EXPECT_FALSE(UnwritableTrees::Note(7)) << "said once";
  EXPECT_EQ(1, events.modifies);
  g_now_ms += UnwritableTrees::kHoldMs - 1;
  EXPECT_TRUE(UnwritableTrees::Holds(7)) << "measured from the last failure";
  g_now_ms += 1;
  EXPECT_FALSE(UnwritableTrees::Holds(7)) << "one try after the hold";
  EXPECT_TRUE(UnwritableTrees::Failed(7));

  UnwritableTrees::Clear(7);
  EXPECT_FALSE(UnwritableTrees::Failed(7));
  EXPECT_EQ(2, events.modifies);
  UnwritableTrees::Clear(7);
  EXPECT_EQ(2, events.modifies) << "nothing to tell";
  EXPECT_TRUE(UnwritableTrees::Note(7)) << "a new failure is said again";
  EXPECT_TRUE(UnwritableTrees::Holds(7));
}

// A failed tree's folder is looked at: once seen not to take writes, the
// look that finds it writable again ends the hold and says so once. One
// found taking writes at the first look (its user mended it at once, or the
// cause was another) is let go too, but at most once a hold: failing again,
// it waits.
TEST_F(UnwritableTreesTest, AFolderThatTakesWritesAgainEndsItsHold) {
  std::set<int32_t> writable = {2};
  std::vector<int32_t> again;
  UnwritableTrees::SetLookHooks([&](int32_t t) { return writable.count(t) != 0; },
                                [&](int32_t t) { again.push_back(t); });
  UnwritableTrees::Note(1);
  UnwritableTrees::Note(2);
  UnwritableTrees::LookAtFolders();
  EXPECT_EQ(std::vector<int32_t>{2}, again) << "mended before any look saw it refuse";
  EXPECT_TRUE(UnwritableTrees::Holds(1));
  UnwritableTrees::Note(2);  // it fails again: the cause was another
  writable.insert(1);
  UnwritableTrees::LookAtFolders();
  EXPECT_EQ(std::vector<int32_t>({2, 1}), again);
  EXPECT_FALSE(UnwritableTrees::Failed(1));
  EXPECT_TRUE(UnwritableTrees::Holds(2)) << "let go once a hold only";
  UnwritableTrees::LookAtFolders();
  EXPECT_EQ(std::vector<int32_t>({2, 1}), again) << "said once";
  UnwritableTrees::SetLookHooks(nullptr, nullptr);
}

}  // namespace
}  // namespace yt
