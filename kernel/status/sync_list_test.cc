/*
 * Checks the chosen-path rules from three sides: fixed cases through the static SyncList calls, a
 * batch that holds the database while another thread changes a list, and long random runs against
 * a plain std::set. Each test works in its own temporary database and calls InitForTree before it
 * expects a path to be accepted. Results are read back both through the cache and straight from
 * the SyncList table, so memory and rows answer to the same expectation. The random run drives
 * PathTrie on its own first, then goes through the stored list.
 */
#include "kernel/status/sync_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"

namespace yt {
namespace {

class SyncListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_synclist_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir_ + "/Database"));
  }
  // ClearCache comes first because the lists are process-wide: left in place, they would show the
  // next test paths that its fresh database does not hold. The directory goes last, once the
  // framework has been shut down.
  void TearDown() override {
    SyncList::ClearCache();
    CleanUpContentFramework();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  // Reads the table past SyncList, so paths come in stored form with their closing '/'. The rows
  // must arrive in byte order, which the expected vectors and std::set use.
  std::vector<std::string> Rows(int32_t tree) {
    return testing_support::RawRows(
        dir_ + "/Database/Yaltor.db",
        "SELECT path FROM SyncList WHERE tree_id = " + std::to_string(tree) + " ORDER BY path");
  }
  std::string dir_;
};

TEST_F(SyncListTest, PathsMatchByteForByte) {
  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(1, false));
  for (const char* p : {"/docs", "/a_b", "/music/rock", "/Photos"}) {
    ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(1, p)) << p;
  }
  struct Case {
    const char* path;
    int32_t type;
  } cases[] = {
      {"/docs", PATH_CHOSEN},
      {"/docs/report.txt", PATH_INSIDE},
      {"/docs/deep/er/file", PATH_INSIDE},
      {"/", PATH_ANCESTOR},
      {"/music", PATH_ANCESTOR},
      {"/music/rock", PATH_CHOSEN},
      {"/music/rock/x", PATH_INSIDE},
      {"/music/rockabilly", PATH_OUTSIDE},  // sibling with a common prefix
      {"/music/roc", PATH_OUTSIDE},
      {"/doc", PATH_OUTSIDE},
      {"/docsx", PATH_OUTSIDE},
      {"/Docs", PATH_OUTSIDE},  // case variants are other folders
      {"/photos", PATH_OUTSIDE},
      {"/Photos/2020", PATH_INSIDE},
      {"/axb", PATH_OUTSIDE},  // no wildcard in "_"
      {"/a_b", PATH_CHOSEN},
      {"/mus", PATH_OUTSIDE},
      {"/video", PATH_OUTSIDE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncList::GetPathType(1, c.path), c.type) << c.path;
    // A folder above a chosen path passes too: "/music" is only PATH_ANCESTOR, yet it is in the
    // list, while "/music/roc" below it is not.
    EXPECT_EQ(SyncList::IsInSyncList(1, c.path), c.type != PATH_OUTSIDE) << c.path;
  }
  // Both cases can be chosen side by side.
  EXPECT_EQ(ERR_SUCCESS, SyncList::AddPath(1, "/Docs"));
  EXPECT_EQ(SyncList::GetPathType(1, "/Docs"), PATH_CHOSEN);
  // Upper-case letters have lower byte values than lower-case ones, so "/Docs/" and "/Photos/"
  // come ahead of "/a_b/".
  EXPECT_EQ(Rows(1), (std::vector<std::string>{"/Docs/", "/Photos/", "/a_b/", "/docs/",
                                                "/music/rock/"}));
}

TEST_F(SyncListTest, RootChoosesTheWholeTree) {
  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(2, false));
  EXPECT_FALSE(SyncList::IsInSyncList(2, "/"));  // an empty white list passes nothing
  EXPECT_FALSE(SyncList::IsInSyncList(2, "/a"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(2, "/a/b"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(2, "/"));
  // Every stored path begins with '/', so choosing the root drops the row "/a/b/" and leaves a
  // single one.
  EXPECT_EQ(Rows(2), std::vector<std::string>{"/"});
  EXPECT_EQ(SyncList::GetPathType(2, "/"), PATH_CHOSEN);
  EXPECT_EQ(SyncList::GetPathType(2, "/anything"), PATH_INSIDE);
  EXPECT_EQ(SyncList::AddPath(2, "/x"), ERR_EXISTING_SYNC_LIST);
  std::vector<std::string> listed;
  ASSERT_EQ(ERR_SUCCESS, SyncList::ListPaths(2, &listed));
  EXPECT_EQ(listed, std::vector<std::string>{"/"});
  ASSERT_EQ(ERR_SUCCESS, SyncList::DelPath(2, "/"));
  // With nothing chosen, "/" is not even an ancestor, as no chosen path lies below it.
  EXPECT_EQ(SyncList::GetPathType(2, "/"), PATH_OUTSIDE);
}

TEST_F(SyncListTest, AddDelListAndTheCache) {
  // Without a list.
  std::vector<std::string> listed = {"untouched"};
  EXPECT_EQ(SyncList::AddPath(3, "/a"), ERR_NONEXISTENT_TREE);
  EXPECT_EQ(SyncList::DelPath(3, "/a"), ERR_NONEXISTENT_TREE);
  EXPECT_EQ(SyncList::ListPaths(3, &listed), ERR_NONEXISTENT_TREE);
  EXPECT_EQ(SyncList::GetPathType(3, "/a"), PATH_OUTSIDE);
  EXPECT_FALSE(SyncList::IsInSyncList(3, "/a"));

  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(3, false));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(3, "/a/x"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(3, "/a/y"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(3, "/b"));
  EXPECT_EQ(SyncList::AddPath(3, "/a/x"), ERR_EXISTING_SYNC_LIST);
  EXPECT_EQ(SyncList::AddPath(3, "/b/c"), ERR_EXISTING_SYNC_LIST);
  // A folder above chosen paths replaces them.
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(3, "/a"));
  EXPECT_EQ(Rows(3), (std::vector<std::string>{"/a/", "/b/"}));
  // The vector was created with an entry in it, so the exact match below also shows that ListPaths
  // replaces the contents and does not append.
  ASSERT_EQ(ERR_SUCCESS, SyncList::ListPaths(3, &listed));
  EXPECT_EQ(listed, (std::vector<std::string>{"/a", "/b"}));
  // Lying inside "/a" is not enough for a delete: "/a/x" lost its own entry when "/a" was added.
  EXPECT_EQ(SyncList::DelPath(3, "/a/x"), ERR_NONEXISTENT_SYNC_LIST);
  EXPECT_EQ(SyncList::DelPath(3, "/c"), ERR_NONEXISTENT_SYNC_LIST);
  ASSERT_EQ(ERR_SUCCESS, SyncList::DelPath(3, "/a"));
  // Taking "/a" away does not bring back "/a/x" and "/a/y", which it replaced.
  EXPECT_FALSE(SyncList::IsInSyncList(3, "/a/x"));

  // Paths are tree-relative: an empty one must not stand for the root.
  for (const char* bad : {"", "docs", "./a"}) {
    EXPECT_EQ(SyncList::AddPath(3, bad), ERR_BAD_PATH) << bad;
    EXPECT_EQ(SyncList::DelPath(3, bad), ERR_BAD_PATH) << bad;
    EXPECT_EQ(SyncList::GetPathType(3, bad), PATH_OUTSIDE) << bad;
  }
  EXPECT_EQ(Rows(3), std::vector<std::string>{"/b/"});

  // A fresh list reads the rows back.
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(3, "/c/d"));
  // Only the lists in memory go; the rows stay, and tree 3 has no list until InitForTree loads one
  // again.
  SyncList::ClearCache();
  EXPECT_FALSE(SyncList::IsInSyncList(3, "/b"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(3, false));
  EXPECT_TRUE(SyncList::IsInSyncList(3, "/b/1"));
  EXPECT_EQ(SyncList::GetPathType(3, "/c"), PATH_ANCESTOR);

  // A backup tree lets everything through and stores nothing.
  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(3, true));
  // The repeated InitForTree swapped the cached white list for a null list, so a path that was
  // never chosen passes.
  EXPECT_TRUE(SyncList::IsInSyncList(3, "/zzz"));
  EXPECT_EQ(ERR_SUCCESS, SyncList::AddPath(3, "/new"));
  EXPECT_EQ(Rows(3), (std::vector<std::string>{"/b/", "/c/d/"}));

  ASSERT_EQ(ERR_SUCCESS, SyncList::DelForTree(3));
  EXPECT_TRUE(Rows(3).empty());
  EXPECT_EQ(SyncList::AddPath(3, "/a"), ERR_NONEXISTENT_TREE);
}

// Runs cache operations from inside a main-database batch, while another
// thread's change to a list waits for that database.
class CacheWorkInsideABatch : public OperationCondition {
 public:
  bool Evaluate(ContentOperation*) override {
    other = std::thread([this] { other_result = SyncList::AddPath(5, "/x"); });
    // Give the other thread time to reach the database, which this batch
    // holds; a cache lock held across that wait would never be released.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SyncList::DelForTree(6);
    SyncList::InitForTree(7, false);
    // The row of tree 5 cannot be written yet, so its path must not match ahead of the database.
    in_batch = SyncList::IsInSyncList(5, "/x");
    return true;
  }
  std::thread other;
  // Starts as a failure, and in_batch as true: both are the opposite of what the test expects, so
  // neither check can pass on a value that was never set.
  err_t other_result = ERR_GENERAL;
  bool in_batch = true;
};

TEST_F(SyncListTest, CacheCallsInsideATransactionDoNotWaitForOtherTreesWork) {
  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(5, false));
  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(6, false));
  CacheWorkInsideABatch work;
  OperationList batch;
  // The delete only carries the condition: no list is made for tree 999, so there is no row to
  // remove.
  batch.NewDeleteOperation(SyncListUri(), "%s = %d", "tree_id", 999)->SetCondition(&work, false);
  GetContentResolver()->ApplyBatch(kMainAuthority, &batch);
  // Joined after the batch is over, because the other thread needs the database to finish; a join
  // inside Evaluate would wait forever.
  work.other.join();
  EXPECT_FALSE(work.in_batch);
  EXPECT_EQ(work.other_result, ERR_SUCCESS);
  EXPECT_TRUE(SyncList::IsInSyncList(5, "/x"));
  EXPECT_EQ(SyncList::AddPath(6, "/a"), ERR_NONEXISTENT_TREE);
  EXPECT_EQ(SyncList::AddPath(7, "/a"), ERR_SUCCESS);
}

// The model: a plain set of stored paths with the rules spelt out.
int32_t ModelMatch(const std::set<std::string>& chosen, const std::string& p) {
  // No chosen path is a proper prefix of another, so a path cannot be both inside one and above
  // another, and the order of the two loops does not affect the answer.
  if (chosen.count(p) != 0) return PATH_CHOSEN;
  for (const std::string& e : chosen) {
    // The closing '/' of stored paths turns a string prefix into a folder test: "/a/" is a prefix
    // of "/a/b/" but not of "/ab/".
    if (p.compare(0, e.size(), e) == 0 && p.size() > e.size()) return PATH_INSIDE;
  }
  for (const std::string& e : chosen) {
    if (e.compare(0, p.size(), p) == 0 && e.size() > p.size()) return PATH_ANCESTOR;
  }
  return PATH_OUTSIDE;
}

TEST_F(SyncListTest, TrieAgreesWithAPlainSet) {
  // Names that begin alike ("a", "ab", "abc", "a b") make the trie split and join nodes in the
  // middle of a name; the last one has bytes above 0x7f, which must sort after ASCII.
  const std::vector<std::string> parts = {"a", "ab", "abc", "b", "A", "a b", "\xc3\xa9"};
  std::mt19937 rng(15);
  // Depth runs from 0 to 3, which allows 1 + 7 + 49 + 343 = 400 paths. So few that adds and
  // deletes often meet a path, or a folder above it, that is already there.
  auto random_path = [&] {
    int depth = static_cast<int>(rng() % 4);
    std::string p = "/";
    for (int i = 0; i < depth; i++) p += parts[rng() % parts.size()] + "/";
    return p;
  };
  ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(4, false));
  PathTrie trie;
  std::set<std::string> model;
  for (int step = 0; step < 3000; step++) {
    std::string p = random_path();
    if (rng() % 3 != 0) {
      bool covered = false;
      // True when a chosen path equals p or is a folder above it, the two cases in which Add must
      // refuse.
      for (const std::string& e : model) covered |= p.compare(0, e.size(), e) == 0;
      EXPECT_EQ(trie.Add(p), !covered) << p;
      if (!covered) {
        for (auto it = model.begin(); it != model.end();) {
          it = it->compare(0, p.size(), p) == 0 ? model.erase(it) : std::next(it);
        }
        model.insert(p);
      }
    } else {
      EXPECT_EQ(trie.Del(p), model.erase(p) == 1) << p;
    }
    // An assert, not an expect: once trie and model differ, later steps would only repeat the
    // failure.
    ASSERT_EQ(trie.Paths(), std::vector<std::string>(model.begin(), model.end()))
        << "step " << step << " " << p;
    for (int q = 0; q < 8; q++) {
      std::string probe = random_path();
      ASSERT_EQ(trie.Match(probe), ModelMatch(model, probe)) << probe;
    }
  }
  // The same run through the stored list: rows and matches follow the model.
  std::set<std::string> stored;
  for (int step = 0; step < 300; step++) {
    std::string p = random_path();
    // Turns stored form into caller form, "/a/ab/" into "/a/ab". The root keeps its '/', since
    // cutting it would leave an empty path, which AddPath rejects.
    std::string caller = p == "/" ? p : p.substr(0, p.size() - 1);
    if (rng() % 3 != 0) {
      bool covered = false;
      for (const std::string& e : stored) covered |= p.compare(0, e.size(), e) == 0;
      EXPECT_EQ(SyncList::AddPath(4, caller), covered ? ERR_EXISTING_SYNC_LIST : ERR_SUCCESS);
      if (!covered) {
        for (auto it = stored.begin(); it != stored.end();) {
          it = it->compare(0, p.size(), p) == 0 ? stored.erase(it) : std::next(it);
        }
        stored.insert(p);
      }
    } else {
      EXPECT_EQ(SyncList::DelPath(4, caller),
                stored.erase(p) == 1 ? ERR_SUCCESS : ERR_NONEXISTENT_SYNC_LIST);
    }
    std::string probe = random_path();
    std::string probe_caller = probe == "/" ? probe : probe.substr(0, probe.size() - 1);
    ASSERT_EQ(SyncList::GetPathType(4, probe_caller), ModelMatch(stored, probe)) << probe;
  }
  EXPECT_EQ(Rows(4), std::vector<std::string>(stored.begin(), stored.end()));
}

}  // namespace
}  // namespace yt
