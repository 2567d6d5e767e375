/*
 * Checks which pushed rows the filter handler returns and how often it logs a refusal, by sending
 * it real messages over a socket pair. The fixture builds one enabled local tree whose sync list
 * holds "/docs", and devices with different rights to its sync. A single helper asks under a
 * chosen sender and folds the answer into one string, so each expectation compares sender, tree
 * and paths with text. The second test moves the tree to a root holding a link and counts log
 * lines.
 */
#include "kernel/worker/filter_push_handler.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/status/sync_list.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/message/peer_requests.h"
#include "kernel/worker/handler_test_support.h"
#include "kernel/post/posted_test_support.h"

namespace yt {
namespace {

const char kSelf[] = "00000000-0000-4000-8000-0000000000aa";
const char kTree[] = "11111111-1111-1111-1111-111111111111";
const char kMine[] = "00000000-0000-4000-8000-0000000000b1";
const char kReader[] = "00000000-0000-4000-8000-0000000000b2";
const char kWriter[] = "00000000-0000-4000-8000-0000000000b3";
const char kStranger[] = "00000000-0000-4000-8000-0000000000b4";

class FilterPushTest : public posted_test::PostedTest {
 protected:
  void SetUp() override {
    PostedTest::SetUp();
    // Ask borrows the sender's uuid while sending and then puts this one back, so the handler
    // compares each sender with kSelf.
    Config::SetDeviceUuid(kSelf);
    harness_.reset(new handler_test::Harness("inproc://filter_push_test"));
    harness_->Add(MC_FILTER_PUSH_SYNC_META_REQUEST, new FilterPushSyncMetaHandler());
    sync_id_ = AddSync("5a5a5a5a-0000-0000-0000-000000000001", 1, 0, SYNC_PERM_RDWR);
    tree_id_ = AddTree(kTree, sync_id_, 0);
    ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(tree_id_, false));
    // Covers what lies below it too: "/docs/a" is listed, "/other" is not.
    ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(tree_id_, "/docs"));
    // The tree's folder is there: a push to a root that cannot be reached
    // is refused whole.
    const std::string tree_root = dir_ + "/tree";
    ASSERT_EQ(0, mkdir(tree_root.c_str(), 0700));
    Exec("UPDATE Tree SET root = '" + tree_root + "'");
    AddDevice(kMine);
    int32_t reader = AddDevice(kReader);
    int32_t writer = AddDevice(kWriter);
    AddDevice(kStranger);
    Exec("UPDATE Device SET is_mine = 0 WHERE uuid != '" + std::string(kMine) + "'");
    ASSERT_EQ(ERR_SUCCESS, InsertShareSync(reader, sync_id_, SYNC_PERM_RDONLY));
    // Seen from the sharing device: it may send but not receive. The same permission on the sync
    // here would refuse every sender.
    ASSERT_EQ(ERR_SUCCESS, InsertShareSync(writer, sync_id_, SYNC_PERM_WRONLY));
  }
  void TearDown() override {
    harness_.reset();
    // The cache is reached through static calls and outlives the fixture, so it is emptied for the
    // next test.
    SyncList::ClearCache();
    PostedTest::TearDown();
  }
  // Asks as sender; the accepted paths joined by ',', or "error N".
  std::string Filter(const std::string& sender, const std::string& tree,
                     const std::vector<std::string>& paths = {"/docs/a", "/other", "/docs/../x",
                                                              "/docs/b"}) {
    FilterPushSyncMetaRequest req;
    req.body().set_local_tree_uuid(tree);
    for (const std::string& p : paths) {
      // The handler judges a row by its path alone and copies it back whole, so the other values
      // do not affect the result.
      MsgStat* s = req.body().add_stats();
      s->set_path(p);
      s->set_type(FT_REG);
      s->set_status(FS_NORMAL);
      s->set_mtime(1);
      s->set_length(1);
      s->set_usn(1);
      s->set_sha1("");
      s->set_win_attr(0);
      s->set_unix_attr(0644);
      s->set_android_attr(0);
    }
    FilterPushSyncMetaResponse resp;
    err_t rc = harness_->Ask(&req, &resp, sender, false);
    if (rc != ERR_SUCCESS) return "error " + std::to_string(rc);
    std::string out;
    // An empty string thus means success with no row accepted.
    for (const MsgStat& s : resp.body().stats()) out += (out.empty() ? "" : ",") + s.path();
    return out;
  }

  std::unique_ptr<handler_test::Harness> harness_;
  int32_t sync_id_ = -1;
  int32_t tree_id_ = -1;
};

TEST_F(FilterPushTest, KeepsListedRowsForSendersThatMayWrite) {
  // In request order, only what the sync list holds and the path check passes.
  EXPECT_EQ("/docs/a,/docs/b", Filter(kSelf, kTree));
  EXPECT_EQ("/docs/a,/docs/b", Filter(kMine, kTree));
  EXPECT_EQ("/docs/a,/docs/b", Filter(kWriter, kTree));
  const std::string denied = "error " + std::to_string(ERR_PERMISSION_DENY);
  EXPECT_EQ(denied, Filter(kReader, kTree));
  EXPECT_EQ(denied, Filter(kStranger, kTree));
  // A well-formed uuid with no device row: the sender's id becomes -1.
  EXPECT_EQ(denied, Filter("00000000-0000-4000-8000-0000000000ff", kTree));
  EXPECT_EQ("error " + std::to_string(ERR_NONEXISTENT_TREE),
            Filter(kSelf, "99999999-9999-9999-9999-999999999999"));
  // The sync's own permission counts as well: even this device, accepted above, is now refused.
  Exec("UPDATE Sync SET permission = 2");
  EXPECT_EQ(denied, Filter(kSelf, kTree));
}

class CountingLogger : public ILogger {
 public:
  void Log(int, const char*, int, const char*, uint32_t, const char* text, int len) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // Both refusal warnings of the handler contain this word; rewording them would break the
    // count.
    if (std::string(text, static_cast<size_t>(len)).find("refused") != std::string::npos) {
      ++refusals_;
    }
  }
  int refusals() {
    std::lock_guard<std::mutex> hold(mutex_);
    return refusals_;
  }

 private:
  std::mutex mutex_;
  int refusals_ = 0;
};

// A link where pushed records need a folder, or in their place, refuses
// them as often as a peer asks; the log tells it a few times, not once per
// request.
TEST_F(FilterPushTest, ALinkRefusesWhatNeedsItsPlaceAndTheLogSaysSoAFewTimes) {
  const std::string root = dir_ + "/root";
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  ASSERT_EQ(0, mkdir((root + "/docs").c_str(), 0700));
  // The link leads to a real folder, so following it would let "/docs/ln/x" pass.
  ASSERT_EQ(0, symlink(dir_.c_str(), (root + "/docs/ln").c_str()));
  Exec("UPDATE Tree SET root = '" + root + "'");
  CountingLogger sink;
  // Dropped first because the new harness binds the same endpoint, and reset(new ...) would build
  // it while the old one still held the name.
  harness_.reset();
  SetLogger(&sink);
  harness_.reset(new handler_test::Harness("inproc://filter_push_test"));
  harness_->Add(MC_FILTER_PUSH_SYNC_META_REQUEST, new FilterPushSyncMetaHandler());
  constexpr int kAsks = 64;
  for (int i = 0; i < kAsks; ++i) {
    EXPECT_EQ("/docs/a", Filter(kSelf, kTree, {"/docs/ln/x", "/docs/ln", "/docs/a"}));
  }
  harness_.reset();
  SetLogger(nullptr);
  // Each of the two refusals the 1st, 2nd, 4th, ... 64th time.
  EXPECT_EQ(14, sink.refusals());
}

}  // namespace
}  // namespace yt
