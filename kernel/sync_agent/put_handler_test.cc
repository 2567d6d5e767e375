#include "kernel/sync_agent/put_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "kernel/database/tree_provider.h"
#include "kernel/status/sync_list.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/string_util.h"
#include "kernel/sync/placed_files.h"
#include "kernel/values/sync_util.h"
#include "kernel/transfer/request_body.h"

namespace yt {
namespace {

const char kSync[] = "5a5a5a5a-0000-0000-0000-000000000001";
const char kLocal[] = "11111111-1111-1111-1111-111111111111";
const char kRemote[] = "22222222-2222-2222-2222-222222222222";
const char kOther[] = "33333333-3333-3333-3333-333333333333";

std::string Sha1Of(const std::string& text) {
  std::string hex;
  Sha1Hex(text, &hex);
  return hex;
}

class PutHandlerTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    root_ = dir_ + "/root";
    ASSERT_EQ(0, OsCreateDirectory(root_, false));
    sync_id_ = AddSync(kSync, 1, 0, SYNC_PERM_RDWR);
    local_id_ = AddTree(kLocal, sync_id_, 0, 1, 0, root_);
    remote_id_ = AddTree(kRemote, sync_id_, 0, 1, 0, dir_ + "/other");
    other_id_ = AddTree(kOther, sync_id_, 0, 1, 0, dir_ + "/third");
    auto tree = std::make_shared<TreeProvider>(kLocal);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
    ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(local_id_, true));
    ClearTreePairAbort(local_id_, remote_id_);
    ASSERT_TRUE(OsTempPath(root_, ".yttm", &tmp_));
    meta_.Clear();
    meta_.set_local_tree_uuid(kLocal);
    meta_.set_remote_tree_uuid(kRemote);
    // The sender numbers its own tree first.
    meta_.mutable_remote_meta()->add_uuids(kRemote);
    meta_.mutable_remote_meta()->add_uuids(kLocal);
  }
  void TearDown() override {
    ReplaceLiveTreePairs({}, nullptr);
    SyncList::ClearCache();
    RowsTest::TearDown();
  }

  std::unique_ptr<SyncPutHandler> NewHandler(bool locked = true) {
    return std::unique_ptr<SyncPutHandler>(new SyncPutHandler(tmp_, kLocal, kRemote, locked));
  }

  // A file (content given) or folder (content null) on disk with its row;
  // the row's clock is {mine, theirs}.
  void Local(const std::string& path, const char* content, int32_t mine, int32_t theirs) {
    std::string full = root_ + path;
    ContentValues v;
    if (content != nullptr) {
      std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
      ASSERT_EQ(0, chmod(full.c_str(), 0644));
      ASSERT_EQ(0, OsSetMtime(full, 5000));
      v.PutInt("type", 1);
      v.PutInt64("length", static_cast<int64_t>(strlen(content)));
      v.PutStdString("sha1", Sha1Of(content), true);
    } else {
      ASSERT_EQ(0, OsCreateDirectory(full, false));
      v.PutInt("type", 2);
      v.PutInt64("length", 0);
      v.PutString("sha1", "", false);
    }
    v.PutInt("status", 1);
    v.PutInt64("mtime", 5000);
    v.PutInt64("usn", ++usn_);
    v.PutInt("unix_attr", content != nullptr ? 0644 : 0755);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", mine);
    VClock clock;
    clock.Set(0, mine);
    clock.Set(1, theirs);
    std::string blob = clock.RemoteBlob();
    v.PutBlob("remote_vclock", blob.data(), static_cast<int32_t>(blob.size()), true);
    v.PutStdString("path", path, true);
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(kLocal), v, 0), 0);
  }

  // A record of the sender's: a file (content given) or folder, normal or
  // removed, with the clock {mine, theirs} in this device's terms.
  void Remote(const std::string& path, const char* content, bool removed, int32_t mine,
              int32_t theirs, int64_t mtime = 7000) {
    MsgStat* s = meta_.mutable_remote_meta()->add_stats();
    s->set_path(path);
    s->set_type(content != nullptr ? FT_REG : FT_DIR);
    s->set_status(removed ? FS_REMOVE : FS_NORMAL);
    s->set_mtime(mtime);
    s->set_length(content != nullptr ? strlen(content) : 0);
    s->set_usn(++usn_);
    s->set_sha1(content != nullptr ? Sha1Of(content) : "");
    s->set_win_attr(0);
    s->set_unix_attr(content != nullptr ? 0640 : 0750);
    s->set_android_attr(0);
    s->add_vclock(theirs);
    s->add_vclock(mine);
  }

  // A row of this tree removed by its own change 2: a file (content given)
  // or folder.
  void Removed(const std::string& path, const char* content) {
    ContentValues v;
    v.PutInt("type", content != nullptr ? 1 : 2);
    v.PutInt("status", 2);
    v.PutInt64("mtime", 5000);
    v.PutInt64("length", content != nullptr ? static_cast<int64_t>(strlen(content)) : 0);
    v.PutInt64("usn", ++usn_);
    v.PutStdString("sha1", content != nullptr ? Sha1Of(content) : std::string(), true);
    v.PutInt("unix_attr", 0644);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", 2);
    v.PutStdString("path", path, true);
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(kLocal), v, 0), 0);
  }
  // This device renamed /proj, holding a.txt and b.txt, to /proj2.
  void RenamedHere() {
    Removed("/proj", nullptr);
    Removed("/proj/a.txt", "a0");
    Removed("/proj/b.txt", "b0");
    Local("/proj2", nullptr, 1, 0);
    Local("/proj2/a.txt", "a0", 1, 0);
    Local("/proj2/b.txt", "b0", 1, 0);
  }

  bool SendMeta(SyncPutHandler* h) {
    std::string bytes;
    meta_.SerializeToString(&bytes);
    std::ofstream(tmp_ + kPushMetaName, std::ios::binary) << bytes;
    return h->HandleFile(kPushMetaName, tmp_ + kPushMetaName, "");
  }
  // Data as the transfer layer leaves it in the in-flight folder.
  bool SendData(SyncPutHandler* h, const std::string& path, const std::string& content) {
    std::string full = tmp_ + path;
    OsCreateDirectory(OsDirName(full), true);
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    return h->HandleFile(path, full, Sha1Of(content));
  }

  std::string Read(const std::string& path) {
    std::ifstream in(root_ + path, std::ios::binary);
    if (!in) return "<none>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& path) {
    return OsExists(root_ + path);
  }
  int Status(const std::string& path) { return std::stoi(Row(path).substr(0, 1)); }
  // "status:mtime" of the row at path, or "<none>".
  std::string Row(const std::string& path) {
    const char* cols[] = {"status", "local_vclock", "mtime"};
    Selection sel("%s = ?", "path");
    sel.BindString(path);
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(TreeFileUri(kLocal), cols, 3, &sel, nullptr);
    if (!c->MoveToNext()) return "<none>";
    return std::to_string(c->GetInt(0)) + ":" + std::to_string(c->GetInt64(2));
  }
  int64_t LastSync() {
    return GetContentResolver()->QueryInt64(SyncUri(), "last_sync", -9, "%s = %d", "id",
                                            sync_id_);
  }

  std::string root_;
  std::string tmp_;
  int32_t sync_id_ = -1;
  int32_t local_id_ = -1;
  int32_t remote_id_ = -1;
  int32_t other_id_ = -1;
  int64_t usn_ = 100;
  MsgPushSyncMeta meta_;
};

TEST_F(PutHandlerTest, AppliesAPreparedStream) {
  Local("/upd.txt", "old", 1, 0);
  Local("/conf.txt", "mine", 2, 0);
  Local("/eq.txt", "same", 1, 3);
  Local("/same.txt", "same", 1, 3);
  Local("/old.txt", "moving", 1, 0);
  Local("/d", nullptr, 1, 0);
  Local("/d/x", "inner", 1, 0);

  Remote("/new.txt", "brand new", false, 0, 1);
  Remote("/upd.txt", "updated", false, 1, 1);       // ours is older
  Remote("/conf.txt", "theirs", false, 1, 1);       // both changed
  Remote("/eq.txt", "other", false, 1, 3);          // the same clock, other bytes
  Remote("/same.txt", "same", false, 1, 3);         // the same clock and bytes
  Remote("/old.txt", "moving", true, 1, 1);         // moved away ...
  Remote("/moved.txt", "moving", false, 0, 1);      // ... to here, no data sent
  Remote("/d", nullptr, true, 1, 1);                // folder before its content
  Remote("/d/x", "inner", true, 1, 1);
  Remote("/bad.txt", "good", false, 0, 1);

  std::unique_ptr<SyncPutHandler> h = NewHandler();
  ASSERT_TRUE(SendMeta(h.get()));
  // Renames and removals are done once the meta file is read.
  EXPECT_EQ("moving", Read("/moved.txt"));
  EXPECT_FALSE(Exists("/old.txt"));
  EXPECT_FALSE(Exists("/d"));
  EXPECT_EQ(2, Status("/d/x"));
  EXPECT_EQ(2, Status("/d"));

  EXPECT_TRUE(SendData(h.get(), "/new.txt", "brand new"));
  EXPECT_FALSE(SendData(h.get(), "/new.txt", "brand new"));  // a second copy
  EXPECT_TRUE(SendData(h.get(), "/upd.txt", "updated"));
  EXPECT_TRUE(SendData(h.get(), "/conf.txt", "theirs"));
  EXPECT_FALSE(SendData(h.get(), "/bad.txt", "evil"));       // not the announced SHA-1
  EXPECT_TRUE(SendData(h.get(), "/eq.txt", "other"));        // both changed it
  EXPECT_FALSE(SendData(h.get(), "/same.txt", "same"));      // never asked for
  EXPECT_FALSE(SendData(h.get(), "/stray.txt", "x"));
  h.reset();

  EXPECT_EQ("brand new", Read("/new.txt"));
  EXPECT_EQ("1:7000", Row("/new.txt"));
  EXPECT_EQ("updated", Read("/upd.txt"));
  EXPECT_EQ("1:7000", Row("/upd.txt"));
  // The conflict keeps both versions, one under the conflict name of its
  // bytes.
  auto both = [&](const std::string& path, const std::string& x, const std::string& y) {
    std::string at = Read(path);
    std::string other = at == x ? y : x;
    return at + "|" + Read(ConflictPathForVersion(path, Sha1Of(other), 0));
  };
  std::string kept = both("/conf.txt", "mine", "theirs");
  EXPECT_TRUE(kept == "mine|theirs" || kept == "theirs|mine") << kept;
  // Equal clocks over different bytes are a conflict too, never "in sync".
  kept = both("/eq.txt", "same", "other");
  EXPECT_TRUE(kept == "same|other" || kept == "other|same") << kept;
  EXPECT_EQ("same", Read("/same.txt"));
  EXPECT_EQ("1:5000", Row("/same.txt"));
  EXPECT_FALSE(Exists("/bad.txt"));
  EXPECT_EQ("<none>", Row("/bad.txt"));
  EXPECT_FALSE(Exists("/stray.txt"));
  EXPECT_EQ(2, Status("/old.txt"));
  EXPECT_EQ("1:7000", Row("/moved.txt"));
  EXPECT_GT(LastSync(), 0);
}

// A folder renamed away and its old name removed in one push: the files are
// moved into the new folder and the old folder goes, empty.
TEST_F(PutHandlerTest, AFolderMovedElsewhereLeavesNothingBehind) {
  Local("/projects", nullptr, 1, 0);
  Local("/projects/alpha", nullptr, 1, 0);
  Local("/projects/alpha/plan.txt", "plan", 1, 0);
  Local("/archive", nullptr, 1, 0);
  Remote("/projects/alpha", nullptr, true, 1, 1);
  Remote("/projects/alpha/plan.txt", "plan", true, 1, 1);
  Remote("/archive/alpha", nullptr, false, 0, 1);
  Remote("/archive/alpha/plan.txt", "plan", false, 0, 1);
  std::unique_ptr<SyncPutHandler> h = NewHandler();
  ASSERT_TRUE(SendMeta(h.get()));
  h.reset();
  EXPECT_EQ("plan", Read("/archive/alpha/plan.txt"));
  EXPECT_FALSE(Exists("/projects/alpha"));
  EXPECT_EQ(2, Status("/projects/alpha"));
  EXPECT_TRUE(Exists("/projects"));
}

// This device renamed /proj to /proj2; the sender, which has not read the
// rename yet, pushes a new file and an edit it made in /proj. Neither is
// taken here, where it would bring the old name back: the sender moves them
// under the new name once it reads the rename. A file elsewhere arrives.
TEST_F(PutHandlerTest, APushIntoAFolderRenamedHereIsLeftToTheSender) {
  RenamedHere();
  Remote("/proj/a.txt", "a edited there", false, 1, 1);
  Remote("/proj/new.txt", "new there", false, 0, 1);
  Remote("/top.txt", "top", false, 0, 1);
  std::unique_ptr<SyncPutHandler> h = NewHandler();
  ASSERT_TRUE(SendMeta(h.get()));
  EXPECT_FALSE(SendData(h.get(), "/proj/a.txt", "a edited there"));
  EXPECT_FALSE(SendData(h.get(), "/proj/new.txt", "new there"));
  EXPECT_TRUE(SendData(h.get(), "/top.txt", "top"));
  h.reset();
  EXPECT_FALSE(Exists("/proj"));
  EXPECT_EQ(2, Status("/proj/a.txt"));
  EXPECT_EQ("<none>", Row("/proj/new.txt"));
  EXPECT_EQ("a0", Read("/proj2/a.txt"));
  EXPECT_EQ("top", Read("/top.txt"));
}

// The sender could not follow the rename and kept /proj, its row newer than
// the removal here, in the same push: /proj is not renamed for it, and the
// folder comes back here with the edit and the new file in it.
TEST_F(PutHandlerTest, APushOfAFolderKeptAgainstTheRenameBringsItBack) {
  RenamedHere();
  Remote("/proj", nullptr, false, 2, 1);
  Remote("/proj/a.txt", "a edited there", false, 1, 1);
  Remote("/proj/new.txt", "new there", false, 0, 1);
  std::unique_ptr<SyncPutHandler> h = NewHandler();
  ASSERT_TRUE(SendMeta(h.get()));
  EXPECT_TRUE(SendData(h.get(), "/proj/a.txt", "a edited there"));
  EXPECT_TRUE(SendData(h.get(), "/proj/new.txt", "new there"));
  h.reset();
  EXPECT_EQ(1, Status("/proj"));
  EXPECT_EQ("a edited there", Read("/proj/a.txt"));
  EXPECT_EQ("new there", Read("/proj/new.txt"));
  EXPECT_EQ("a0", Read("/proj2/a.txt"));
}

// What must change nothing at all: the meta file is refused, and so is every
// entry after it.
TEST_F(PutHandlerTest, RefusesPushesItMayNotApply) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool locked;
  };
  const Case cases[] = {
      {"another pair", [this] { meta_.set_remote_tree_uuid(kOther); }, true},
      {"pair not held", [] {}, false},
      {"write-only sync here",
       [this] {
         Exec("UPDATE Sync SET permission = 2");
       },
       true},
      {"read-only sharer",
       [this] {
         Exec("INSERT INTO Device (id, uuid, name, route_port, data_port, status, type, "
                 "is_mine) VALUES (5, '44444444-4444-4444-4444-444444444444', 'x', 1, 2, 1, 2, 0)");
         Exec("UPDATE Tree SET device_id = 5 WHERE uuid = '" + std::string(kRemote) + "'");
         ASSERT_EQ(ERR_SUCCESS, InsertShareSync(5, sync_id_, SYNC_PERM_RDONLY));
       },
       true},
      {"cancelled pair", [this] { AbortTreePair(local_id_, remote_id_); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Local("/gone.txt", "keep me", 1, 0);
    Remote("/gone.txt", "keep me", true, 1, 1);
    Remote("/new.txt", "x", false, 0, 1);
    c.setup();
    std::unique_ptr<SyncPutHandler> h = NewHandler(c.locked);
    EXPECT_FALSE(SendMeta(h.get()));
    EXPECT_FALSE(SendData(h.get(), "/new.txt", "x"));
    h.reset();
    EXPECT_EQ("keep me", Read("/gone.txt"));
    EXPECT_EQ("1:5000", Row("/gone.txt"));
    EXPECT_FALSE(Exists("/new.txt"));
    EXPECT_EQ(-1, LastSync());
  }
}

TEST_F(PutHandlerTest, WriteSharerAndDataFirst) {
  // A device outside the account that was given write access may push.
  Exec("INSERT INTO Device (id, uuid, name, route_port, data_port, status, type, is_mine) "
       "VALUES (5, '44444444-4444-4444-4444-444444444444', 'x', 1, 2, 1, 2, 0)");
  Exec("UPDATE Tree SET device_id = 5 WHERE uuid = '" + std::string(kRemote) + "'");
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(5, sync_id_, SYNC_PERM_RDWR));
  Remote("/new.txt", "x", false, 0, 1);
  std::unique_ptr<SyncPutHandler> h = NewHandler();
  // Data before the meta file is refused, and does not count later.
  EXPECT_FALSE(SendData(h.get(), "/new.txt", "x"));
  ASSERT_TRUE(SendMeta(h.get()));
  EXPECT_FALSE(SendMeta(h.get()));  // only one meta file
  EXPECT_TRUE(SendData(h.get(), "/new.txt", "x"));
  h.reset();
  EXPECT_EQ("x", Read("/new.txt"));
}

// A sharer made read-only while its push is under way: nothing it sends
// after that lands, though the push was admitted under its old right.
TEST_F(PutHandlerTest, ARightLoweredDuringThePushStopsTheRestOfIt) {
  Exec("INSERT INTO Device (id, uuid, name, route_port, data_port, status, type, is_mine) "
       "VALUES (5, '44444444-4444-4444-4444-444444444444', 'x', 1, 2, 1, 2, 0)");
  Exec("UPDATE Tree SET device_id = 5 WHERE uuid = '" + std::string(kRemote) + "'");
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(5, sync_id_, SYNC_PERM_RDWR));
  const int n = 20;
  for (int i = 0; i < n; ++i) Remote("/f" + std::to_string(i), "c", false, 0, 1);
  std::unique_ptr<SyncPutHandler> h = NewHandler();
  ASSERT_TRUE(SendMeta(h.get()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(SendData(h.get(), "/f" + std::to_string(i), "c"));
  Exec("UPDATE ShareSync SET sync_perm = " + std::to_string(SYNC_PERM_RDONLY));
  for (int i = 5; i < n; ++i) SendData(h.get(), "/f" + std::to_string(i), "c");
  h.reset();
  for (int i = 5; i < n; ++i) EXPECT_FALSE(Exists("/f" + std::to_string(i))) << i;
}

TEST_F(PutHandlerTest, APairCancelledDuringThePushAppliesNothingMore) {
  Remote("/a.txt", "a", false, 0, 1);
  Remote("/b.txt", "b", false, 0, 1);
  std::unique_ptr<SyncPutHandler> h = NewHandler();
  ASSERT_TRUE(SendMeta(h.get()));
  EXPECT_TRUE(SendData(h.get(), "/a.txt", "a"));
  AbortTreePair(local_id_, remote_id_);
  EXPECT_FALSE(SendData(h.get(), "/b.txt", "b"));
  h.reset();
  EXPECT_FALSE(Exists("/a.txt"));
  EXPECT_FALSE(Exists("/b.txt"));
  EXPECT_EQ("<none>", Row("/a.txt"));
  EXPECT_EQ(-1, LastSync());
}

TEST_F(PutHandlerTest, DataIsAppliedInBatchesAsItArrives) {
  const int n = static_cast<int>(SyncPutHandler::kDataBatchLimit) + 2;
  for (int i = 0; i < n; ++i) Remote("/f" + std::to_string(i), "c", false, 0, 1);
  std::unique_ptr<SyncPutHandler> h = NewHandler();
  ASSERT_TRUE(SendMeta(h.get()));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(SendData(h.get(), "/f" + std::to_string(i), "c"));
  // The first full batch went in before the connection ended.
  EXPECT_EQ("c", Read("/f0"));
  EXPECT_EQ("<none>", Read("/f" + std::to_string(n - 1)));
  h.reset();
  EXPECT_EQ("c", Read("/f" + std::to_string(n - 1)));
  // Which placed files the watcher may leave alone depends on how long after
  // its move each stamp was read (a stamp of the move's own tick is not
  // trusted): the tree scan tests show that rule with an edit made in that
  // tick.
}

}  // namespace
}  // namespace yt
