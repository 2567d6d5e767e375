/*
 * Checks through a recording handler which candidates RenameMatcher takes, how it pairs them and
 * in what order Flush hands them over. The fixture owns the file records, while each operation
 * passes to the matcher and from there to the Recorder, or stays with the test when Add refuses
 * it. The table cases compare the whole call log, so a wrong order fails as a wrong pair does.
 */
#include "kernel/sync/rename_match.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace yt {
namespace {

// Records in a deque so that pointers stay valid as more are added.
class RenameMatchTest : public ::testing::Test {
 protected:
  // A decided operation on path with the given mask; the record the matcher
  // keys on (target for a removal, source for an insertion) has sha1.
  SyncFile* Op(int32_t mask, const std::string& path, const std::string& sha1) {
    records_.emplace_back();
    FileStat* f = &records_.back();
    f->path = path;
    f->sha1 = sha1;
    SyncFile* s = NewSyncFile(mask, nullptr, nullptr);
    if (mask == 20) {
      s->SetTarget(f);
    } else {
      s->SetSource(f);
    }
    return s;
  }

  // The fixture outlives the locals of a test body, so operations held by a matcher or recorder
  // there never outlast their records.
  std::deque<FileStat> records_;
};

// Writes one line per call: "remove /a", "insert /b", "rename /a>/b".
struct Recorder : RenameHandler {
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<SyncFile>> owned;
  void OnRename(SyncFile* removal, SyncFile* insertion) override {
    // The class name shows that the first half is the object made by NewRenameFrom, not the
    // removal that was added.
    calls.push_back(std::string("rename ") + removal->GetPath() + ">" + insertion->GetPath() +
                    " " + removal->GetClassName());
    owned.emplace_back(removal);
    owned.emplace_back(insertion);
  }
  void OnRemove(SyncFile* op) override {
    calls.push_back(std::string("remove ") + op->GetPath());
    owned.emplace_back(op);
  }
  void OnInsert(SyncFile* op) override {
    calls.push_back(std::string("insert ") + op->GetPath());
    owned.emplace_back(op);
  }
};

// In the case of keys alike in eight bytes, /r arrives last and takes /d, the later insertion of
// its digest, which leaves /b. Of the rest, 012 sorts first by its padded prefix; the other three
// share a prefix and are ordered by their whole keys: 01234567, 0123456789a, 0123456789b.
TEST_F(RenameMatchTest, PairsAndFlushOrder) {
  struct Step {
    int32_t mask;
    const char* path;
    const char* sha1;
  };
  struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> calls;
  } cases[] = {
      {"removal first", {{20, "/old", "s1"}, {65, "/new", "s1"}},
       {"rename /old>/new SyncFileFnFrUpdateRenameFrom"}},
      {"insertion first", {{81, "/new", "s1"}, {20, "/old", "s1"}},
       {"rename /old>/new SyncFileFnFrUpdateRenameFrom"}},
      {"latest removal pairs first", {{20, "/A", "s"}, {20, "/B", "s"}, {65, "/C", "s"}},
       {"remove /A", "rename /B>/C SyncFileFnFrUpdateRenameFrom"}},
      {"latest insertion pairs first", {{65, "/A", "s"}, {65, "/B", "s"}, {20, "/C", "s"}},
       {"insert /A", "rename /C>/B SyncFileFnFrUpdateRenameFrom"}},
      {"different content stays apart",
       {{65, "/n1", "s2"}, {20, "/r2", "s3"}, {20, "/r1", "s1"}, {20, "/r0", "s3"}},
       {"remove /r1", "remove /r2", "remove /r0", "insert /n1"}},
      {"keys alike in their first bytes keep byte order, then arrival order",
       {{65, "/a", "0123456789b"},
        {65, "/b", "0123456789a"},
        {65, "/c", "01234567"},
        {65, "/d", "0123456789a"},
        {65, "/e", "012"},
        {20, "/r", "0123456789a"}},
       {"insert /e", "insert /c", "insert /b", "insert /a",
        "rename /r>/d SyncFileFnFrUpdateRenameFrom"}},
      {"no digest is never paired", {{20, "/old", ""}, {65, "/new", ""}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenameMatcher m;
    Recorder rec;
    std::vector<std::unique_ptr<SyncFile>> refused;
    for (const Step& s : c.steps) {
      SyncFile* op = Op(s.mask, s.path, s.sha1);
      if (!m.Add(op)) refused.emplace_back(op);
    }
    m.Flush(&rec);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(c.calls, rec.calls);
    // Both steps of that case lack a digest; in the other cases Add takes every step.
    size_t want_refused = std::string(c.name) == "no digest is never paired" ? 2 : 0;
    EXPECT_EQ(want_refused, refused.size());
  }
}

TEST_F(RenameMatchTest, RefusesOtherMasks) {
  RenameMatcher m;
  for (int32_t mask : {3, 21, 85, 101, 36, 0, 2, 89}) {
    // The unique_ptr keeps ownership, which holds only while Add refuses: an accepted operation
    // would have two owners.
    std::unique_ptr<SyncFile> op(Op(mask, "/x", "s1"));
    EXPECT_FALSE(m.Add(op.get())) << mask;
  }
  EXPECT_TRUE(m.empty());
}

TEST_F(RenameMatchTest, ReusableAndDeletesWhatItHolds) {
  RenameMatcher m;
  ASSERT_TRUE(m.Add(Op(20, "/a", "s")));
  Recorder rec;
  m.Flush(&rec);
  ASSERT_TRUE(m.Add(Op(65, "/b", "s")));  // the earlier removal is gone
  m.Flush(&rec);
  // Both operations carry the digest s, so a removal left over from the first Flush would show up
  // here as a rename.
  EXPECT_EQ((std::vector<std::string>{"remove /a", "insert /b"}), rec.calls);
  // Destroyed while holding operations: the sanitizer build reports leaks.
  RenameMatcher held;
  ASSERT_TRUE(held.Add(Op(20, "/c", "s")));
  ASSERT_TRUE(held.Add(Op(20, "/d", "s")));
  // This matches the digest of the two removals, but pairs form only in Flush, so three separate
  // operations are held at destruction.
  ASSERT_TRUE(held.Add(Op(65, "/e", "s")));
}

}  // namespace
}  // namespace yt
