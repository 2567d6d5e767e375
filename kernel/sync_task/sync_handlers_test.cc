#include "kernel/sync_task/sync_handlers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel/runtime/config.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/sync/placed_files.h"
#include "kernel/sync/sync_file_checker.h"
#include "kernel/sync/sync_mask.h"
#include "kernel/sync_task/task_test_support.h"

namespace yt {
namespace {

using sync_task_test::Exists;
using sync_task_test::ReadFile;
using sync_task_test::Sha1Of;
using sync_task_test::WriteFile;

const char kSync[] = "51515151-0000-4000-8000-000000000000";
const char kTree[] = "a1a1a1a1-0000-4000-8000-000000000001";
const char kPeer[] = "b2b2b2b2-0000-4000-8000-000000000002";

class UploadHandlerTest : public sync_task_test::TaskTest {
 protected:
  // A file as the data port leaves it in the connection's folder.
  std::string Received(const std::string& tmp, const std::string& name, const std::string& text) {
    std::string path = tmp + "/" + name;
    WriteFile(path, text);
    return path;
  }
};

TEST_F(UploadHandlerTest, MovesFilesInWithoutReplacingAnything) {
  int32_t sync = AddSync(kSync, 3);
  int32_t id = AddLocalTree(kTree, sync, "t");
  const std::string root = roots_[id];
  const std::string tmp = root + "/.yttm12345";
  ASSERT_EQ(0, OsCreateDirectory(tmp, false));
  WriteFile(root + "/taken.txt", "user's own");
  ASSERT_EQ(0, OsCreateDirectory(root + "/folder", false));
  ASSERT_EQ(0, symlink("/tmp", (root + "/link").c_str()));

  struct Case {
    const char* name;
    bool taken;
  } cases[] = {
      {"/new/deeper/file.txt", true},  // missing folders are made
      {"/taken.txt", false},           // an existing file stays
      {"/folder", false},              // so does a folder
      {"/link/escape.txt", false},     // a link on the way is never followed
      {"/../outside.txt", false},
      {"/.yaltor.meta", false},
      {"/.yttm99999/x", false},
      {"relative.txt", false},
  };
  {
    SyncUploadHandler handler(kTree, tmp);
    int n = 0;
    for (const Case& c : cases) {
      std::string data = Received(tmp, "f" + std::to_string(n++), "uploaded");
      EXPECT_EQ(c.taken, handler.HandleFile(c.name, data, Sha1Of("uploaded"))) << c.name;
    }
  }
  EXPECT_EQ("uploaded", ReadFile(root + "/new/deeper/file.txt"));
  EXPECT_EQ("user's own", ReadFile(root + "/taken.txt"));
  struct stat st;
  ASSERT_EQ(0, lstat((root + "/folder").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(Exists("/tmp/escape.txt"));
  EXPECT_FALSE(Exists(dir_ + "/outside.txt"));
  EXPECT_FALSE(Exists(root + "/.yaltor.meta"));
  // The handler takes its connection's folder with it.
  EXPECT_FALSE(Exists(tmp));
}

TEST_F(UploadHandlerTest, TreesThatMayNotReceiveRefuseEveryFile) {
  int32_t writeonly = AddSync("52525252-0000-4000-8000-000000000000", 2);
  int32_t normal = AddSync(kSync, 3);
  int32_t wo = AddLocalTree(kTree, writeonly, "wo");
  int32_t src = AddLocalTree(kPeer, normal, "src", TREE_BACKUP_SOURCE);
  const char* other = "c3c3c3c3-0000-4000-8000-000000000003";
  AddTreeRow(other, normal, 5, "/elsewhere");  // another device's tree
  struct Case {
    const char* uuid;
    std::string root;
  } cases[] = {
      {kTree, roots_[wo]},
      {kPeer, roots_[src]},
      {other, dir_},
      {"d4d4d4d4-0000-4000-8000-000000000004", dir_},  // no row at all
  };
  for (const Case& c : cases) {
    std::string tmp = c.root + "/.yttm55555";
    ASSERT_EQ(0, OsCreateDirectory(tmp, false));
    std::string data = tmp + "/x";
    WriteFile(data, "x");
    SyncUploadHandler handler(c.uuid, tmp);
    EXPECT_FALSE(handler.HandleFile("/x.txt", data, Sha1Of("x"))) << c.uuid;
    EXPECT_FALSE(Exists(c.root + "/x.txt")) << c.uuid;
  }
}

class GetHandlerTest : public sync_task_test::TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    int32_t sync = AddSync(kSync, 3);
    id_ = AddLocalTree(kTree, sync, "t");
    root_ = roots_[id_];
    tmp_ = root_ + "/.yttm00001";
    ASSERT_EQ(0, OsCreateDirectory(tmp_, false));
    SyncTreeInfo local{kTree, root_, 0};
    SyncTreeInfo remote{kPeer, "", 0};
    checker_.reset(new SyncFileChecker(local, remote, 3));
  }

  // A pulled new file whose data arrived in the in-flight folder.
  std::unique_ptr<SyncFile> Insert(const std::string& path, const std::string& text,
                                   bool arrive = true) {
    std::unique_ptr<FileStat> rec(new FileStat);
    rec->path = path;
    rec->length = static_cast<int64_t>(text.size());
    rec->mtime = 1500000000000;
    rec->sha1 = Sha1Of(text);
    rec->unix_attr = 0644;
    rec->attr = 0644;
    rec->vclock.Set(0, 0);
    rec->vclock.Set(1, 1);
    std::unique_ptr<SyncFile> op(NewSyncFile(65, nullptr, nullptr));
    op->SetSource(rec.get());
    op->SetTreeRoot(root_);
    op->SetTreeUri(TreeFileUri(kTree));
    records_.push_back(std::move(rec));
    if (arrive) WriteFile(tmp_ + path, text);
    return op;
  }

  int32_t Rows() {
    return GetContentResolver()->QueryInt(TreeFileUri(kTree), "COUNT(*)", -1, "1");
  }

  int32_t id_;
  std::string root_, tmp_;
  std::unique_ptr<SyncFileChecker> checker_;
  std::vector<std::unique_ptr<FileStat>> records_;
};

TEST_F(GetHandlerTest, AppliesOnlyExpectedFilesWithTheAnnouncedContent) {
  SyncGetHandler handler(checker_.get(), tmp_, TreeProviderAuthority(kTree));
  handler.AddSyncFile(Insert("/good.txt", "good"));
  handler.AddSyncFile(Insert("/changed.txt", "as found"));
  WriteFile(tmp_ + "/changed.txt", "edited while sent");
  WriteFile(tmp_ + "/stray.txt", "nobody asked");

  EXPECT_TRUE(handler.HandleFile("/good.txt", Sha1Of("good")));
  EXPECT_FALSE(handler.HandleFile("/changed.txt", Sha1Of("edited while sent")));
  EXPECT_FALSE(handler.HandleFile("/stray.txt", Sha1Of("nobody asked")));
  handler.Flush();

  EXPECT_EQ(ERR_SUCCESS, handler.error());
  EXPECT_EQ(1, handler.total());
  EXPECT_EQ("good", ReadFile(root_ + "/good.txt"));
  EXPECT_FALSE(Exists(root_ + "/changed.txt"));
  EXPECT_FALSE(Exists(root_ + "/stray.txt"));
  EXPECT_EQ(1, Rows());
}

TEST_F(GetHandlerTest, LargePullsApplyInBatches) {
  // Files, batches handed over while they arrive (applied on the handler's
  // thread meanwhile), batches after the final flush.
  struct Case {
    int files, arriving, total;
  } cases[] = {{500, 0, 1}, {501, 1, 1}, {502, 1, 2}, {1200, 2, 3}};
  int next = 0;
  for (const Case& c : cases) {
    SyncGetHandler handler(checker_.get(), tmp_, TreeProviderAuthority(kTree));
    int first = next;
    for (int i = 0; i < c.files; ++i) {
      handler.AddSyncFile(Insert("/f" + std::to_string(next++), std::to_string(i)));
    }
    for (int i = 0; i < c.files; ++i) {
      handler.HandleFile("/f" + std::to_string(first + i), Sha1Of(std::to_string(i)));
    }
    EXPECT_EQ(c.arriving, handler.handed_over()) << c.files;
    handler.Flush();
    EXPECT_EQ(c.total, handler.batch_count()) << c.files;
    EXPECT_EQ(c.files, handler.total()) << c.files;
  }
  EXPECT_EQ(next, Rows());
}

// Batches handed over while the thread waits for the database (another
// connection holds it for writing) are applied together once it is free:
// four batches of 501 go in two transactions, whichever of them the thread
// took before it had to wait, as three of them fill the limit of 2000. The
// files arrive from folder to folder and back, and every one of them is
// placed with its row.
TEST_F(GetHandlerTest, BatchesThatQueuedUpApplyTogether) {
  constexpr int kFiles = 4 * (static_cast<int>(SyncGetHandler::kBatchLimit) + 1);
  static_assert(3 * (SyncGetHandler::kBatchLimit + 1) <= SyncGetHandler::kMergeLimit &&
                    4 * (SyncGetHandler::kBatchLimit + 1) > SyncGetHandler::kMergeLimit,
                "the case counts on three batches filling the limit");
  constexpr int kFolders = 7;
  auto path = [](int i) { return "/d" + std::to_string(i % kFolders) + "/q" + std::to_string(i); };
  for (int d = 0; d < kFolders; ++d) {
    ASSERT_EQ(0, OsCreateDirectory(tmp_ + "/d" + std::to_string(d), false));
  }
  SyncGetHandler handler(checker_.get(), tmp_, TreeProviderAuthority(kTree));
  for (int i = 0; i < kFiles; ++i) handler.AddSyncFile(Insert(path(i), std::to_string(i)));

  sqlite3* other = nullptr;
  const std::string db = Config::GetDatabaseDir() + "/" + kTree + ".db";
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(handler.HandleFile(path(i), Sha1Of(std::to_string(i))));
  }
  EXPECT_EQ(4, handler.handed_over());
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr));
  sqlite3_close(other);
  handler.Flush();

  EXPECT_EQ(ERR_SUCCESS, handler.error());
  EXPECT_EQ(4, handler.batch_count());
  EXPECT_EQ(2, handler.transaction_count());
  EXPECT_EQ(kFiles, handler.total());
  EXPECT_EQ(kFiles, Rows());
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(std::to_string(i), ReadFile(root_ + path(i))) << path(i);
  }
}

// New files are put in place ahead of their rows, inside the batch's
// transaction and on two threads, once their rows were found as decided.
// Only the files of the list go: one the check before the transaction left
// out is never placed. What changed after that check still counts: a row
// that appeared at a path keeps its file out, and a file made at a path
// since is kept, with no row written for the pulled one. Every other file
// of the batch, over many folders, is placed with its row.
TEST_F(GetHandlerTest, FilesPlacedAheadOfTheirRowsStillHonourWhatChangedMeanwhile) {
  constexpr int kFolders = 9, kFiles = 400;
  auto path = [](int i) { return "/d" + std::to_string(i % kFolders) + "/q" + std::to_string(i); };
  for (int d = 0; d < kFolders; ++d) {
    ASSERT_EQ(0, OsCreateDirectory(tmp_ + "/d" + std::to_string(d), false));
    ASSERT_EQ(0, OsCreateDirectory(root_ + "/d" + std::to_string(d), false));
  }
  std::vector<std::unique_ptr<SyncFile>> batch;
  for (int i = 0; i < kFiles; ++i) batch.push_back(Insert(path(i), std::to_string(i)));
  const std::string rowed = path(7), taken = path(20);
  OperationList list;
  for (auto& op : batch) op->AppendOperation(&list, tmp_.c_str());
  // One the check before the transaction left out of the list.
  std::unique_ptr<SyncFile> left_out = Insert("/d0/left", "left");
  // As the transaction begins: another writer's row at one path, a user's
  // file at another.
  SyncGetHandler::PlaceAhead ahead;
  list.SetBeforeApply([&] {
    AddFileRow(kTree, rowed, sync_task_test::Clock({1}));
    WriteFile(root_ + taken, "made by the user meanwhile");
    ahead.Begin(&list);
  });
  list.SetAfterApply([&] { ahead.End(); });
  EXPECT_EQ(kFiles - 2, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kTree), &list));

  EXPECT_EQ(kFiles - 1, Rows());
  EXPECT_FALSE(Exists(root_ + rowed));
  EXPECT_FALSE(Exists(root_ + "/d0/left"));
  EXPECT_EQ("made by the user meanwhile", ReadFile(root_ + taken));
  EXPECT_EQ(0, GetContentResolver()->QueryInt(TreeFileUri(kTree), "COUNT(*)", -1, "path = '%s'",
                                              taken.c_str()));
  for (int i = 0; i < kFiles; ++i) {
    if (path(i) == rowed || path(i) == taken) continue;
    ASSERT_EQ(std::to_string(i), ReadFile(root_ + path(i))) << path(i);
    ASSERT_EQ(1, GetContentResolver()->QueryInt(TreeFileUri(kTree), "COUNT(*)", -1,
                                                "path = '%s' AND inode > 0",
                                                path(i).c_str()))
        << path(i);
  }
}

TEST_F(GetHandlerTest, AUserFileThatAppearedMeanwhileIsKept) {
  SyncGetHandler handler(checker_.get(), tmp_, TreeProviderAuthority(kTree));
  handler.AddSyncFile(Insert("/new.txt", "pulled"));
  WriteFile(root_ + "/new.txt", "made by the user meanwhile");
  EXPECT_TRUE(handler.HandleFile("/new.txt", Sha1Of("pulled")));
  handler.Flush();
  EXPECT_EQ("made by the user meanwhile", ReadFile(root_ + "/new.txt"));
  EXPECT_EQ(0, Rows());
}

// A file a pull placed is not taken by the watcher for what its row says
// on the strength of its stamp: taken in the tick of the move, the stamp
// could be shared by an edit made right then. Nor is a file the pull left
// to the user.
// A file the user made in the target's place while the pull ran is never
// taken for the placed one. (Whether the placed one is noted depends on how
// long after its move its stamp was read: the tree scan tests show that rule
// with an edit made in the move's own tick.)
TEST_F(GetHandlerTest, AFileTheUserMadeMeanwhileIsNeverTakenForThePlacedOne) {
  PlacedFiles::Get()->Clear();
  SyncGetHandler handler(checker_.get(), tmp_, TreeProviderAuthority(kTree));
  handler.AddSyncFile(Insert("/pulled.txt", "pulled"));
  handler.AddSyncFile(Insert("/user.txt", "pulled"));
  WriteFile(root_ + "/user.txt", "made by the user meanwhile");
  EXPECT_TRUE(handler.HandleFile("/pulled.txt", Sha1Of("pulled")));
  EXPECT_TRUE(handler.HandleFile("/user.txt", Sha1Of("pulled")));
  handler.Flush();
  ASSERT_EQ(1, Rows());

  auto unchanged = [&](const std::string& rel) {
    OsFileStat st;
    return OsStatBeneath(root_, rel, &st) == 0 && PlacedFiles::Get()->Unchanged(root_ + rel, st);
  };
  EXPECT_FALSE(unchanged("/user.txt"));
  PlacedFiles::Get()->Clear();
}

}  // namespace
}  // namespace yt
