/*
 * Exercises the content store from the caller's side: writes, queries and batches go through the
 * resolver into SQLite files in a temporary folder, and RawRows reads the files directly to
 * confirm what was stored. The fixture starts the framework on a fresh folder for each test and
 * shuts it down afterwards, while observers, conditions and post-processes record what ran and in
 * which order. Observers are registered as raw pointers to stack objects, so each test unregisters
 * its own before they end. The tests outside the fixture start and stop the framework themselves,
 * to cover loading, a failed start and SQLite's temporary folder.
 */
#include "kernel/database/content_resolver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kernel/database/test_support.h"
#include "kernel/database/tree_provider.h"

namespace yt {
namespace {

using testing_support::FileExists;
using testing_support::FillFile;
using testing_support::FnCondition;
using testing_support::LogCapture;
using testing_support::RawRows;
using testing_support::TempDir;

// A tree's uuid gives both its provider's authority and the name of its database file, uuid plus
// ".db" in the framework's folder.
const char kTreeA[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kTreeB[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Counts calls and remembers the calling thread; optionally runs a hook.
class CountingObserver : public ContentObserver {
 public:
  void OnHandleChange(void*) override {
    // Counted before the hook runs, so a hook that writes again can tell by the count whether it
    // is in the outer or the nested call.
    ++calls;
    thread = std::this_thread::get_id();
    if (hook) hook();
  }
  std::atomic<int> calls{0};
  // Holds the last caller only and, unlike the count, is not atomic: read it when no notification
  // can be running.
  std::thread::id thread;
  std::function<void()> hook;
};

// TearDown runs before the members are destroyed, so the framework has let go of its databases by
// the time dir_ ends.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir_.path())); }
  void TearDown() override { CleanUpContentFramework(); }

  std::string MainFile() const { return dir_.File("Yaltor.db"); }
  // Both texts are only referenced, so they must live until this returns. The result is Insert's
  // own, which the tests expect to be above 0 for a new row.
  int32_t PutConfig(const char* name, const char* value, int32_t conflict = kConflictAbort) {
    ContentValues v;
    v.PutString("name", name, false);
    v.PutString("value", value, false);
    return r_->Insert(ConfigUri(), v, conflict);
  }
  // The provider is opened before it is registered, so the resolver never offers one without its
  // database. A failed ASSERT leaves only this helper; the calling test goes on.
  void AddTree(const char* uuid) {
    auto tree = std::make_shared<TreeProvider>(uuid);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(dir_.path()));
    ASSERT_TRUE(r_->AddProvider(tree));
  }
  TempDir dir_;
  ContentResolver* r_ = GetContentResolver();
};

TEST_F(ResolverTest, ObserversExactAndByLeadingText) {
  CountingObserver sync_exact, sync_desc, tree_exact;
  Uri sync_list = SyncListUri();
  ASSERT_TRUE(r_->RegisterContentObserver(SyncUri(), false, &sync_exact));
  ASSERT_TRUE(r_->RegisterContentObserver(SyncUri(), true, &sync_desc));
  ASSERT_TRUE(r_->RegisterContentObserver(TreeUri(), false, &tree_exact));

  ContentValues v;
  v.PutInt("tree_id", 1);
  v.PutString("path", "/a/", false);
  ASSERT_GE(r_->Insert(sync_list, v, kConflictAbort), 0);
  // "/Sync" is a leading text of "/SyncList": the descendant observer fires.
  EXPECT_EQ(0, sync_exact.calls.load());
  EXPECT_EQ(1, sync_desc.calls.load());
  // The observer has run on the writing thread before Insert returned, which is why the counts can
  // be read without waiting.
  EXPECT_EQ(std::this_thread::get_id(), sync_desc.thread);

  ContentValues s;
  s.PutString("uuid", "u", false);
  s.PutString("name", "n", false);
  s.PutInt("last_sync", 0);
  s.PutInt("type", 1);
  s.PutInt("status", 1);
  ASSERT_GT(r_->Insert(SyncUri(), s, kConflictAbort), 0);
  EXPECT_EQ(1, sync_exact.calls.load());
  EXPECT_EQ(2, sync_desc.calls.load());

  // Nothing changed, nobody is told; an ignored insert changes nothing either.
  ContentValues st;
  st.PutInt("status", 2);
  EXPECT_EQ(0, r_->Update(SyncUri(), st, "id = %d", 999));
  // The row with uuid "u" already exists, so the ignore mode leaves it alone and the result is
  // kInsertIgnored instead of a row id.
  EXPECT_EQ(kInsertIgnored, r_->Insert(SyncUri(), s, kConflictIgnore));
  EXPECT_EQ(1, sync_exact.calls.load());
  EXPECT_EQ(0, tree_exact.calls.load());

  ASSERT_TRUE(r_->UnregisterContentObserver(SyncUri(), &sync_exact));
  ASSERT_TRUE(r_->UnregisterContentObserver(SyncUri(), &sync_desc));
  // This update does change a row, so the count staying at 1 proves that unregistering worked and
  // not that there was nothing to tell.
  EXPECT_EQ(1, r_->Update(SyncUri(), st, "uuid = '%s'", "u"));
  EXPECT_EQ(1, sync_exact.calls.load());
  ASSERT_TRUE(r_->UnregisterContentObserver(TreeUri(), &tree_exact));
}

TEST_F(ResolverTest, UnknownAuthorityAndTypedDefaults) {
  LogCapture log;
  Uri nowhere = TreeFileUri(kTreeA);
  const char* cols[] = {"path"};
  // The result is used without a null check: an authority with no provider still yields a cursor,
  // just one without rows.
  EXPECT_FALSE(r_->Query(nowhere, cols, 1, nullptr)->MoveToNext());
  ContentValues v;
  FillFile(&v, "/x");
  EXPECT_EQ(-1, r_->Insert(nowhere, v, kConflictAbort));
  OperationList ops;
  // An unknown authority gives -1 even for an empty list, which keeps it apart from the 0 of a
  // batch that found its provider but changed nothing.
  EXPECT_EQ(-1, r_->ApplyBatch(TreeProviderAuthority(kTreeA), &ops));
  EXPECT_TRUE(log.Lines().empty());  // the resolver itself logs nothing

  // With no matching row, the integer query falls back to the caller's default and the string
  // query to null.
  EXPECT_EQ(-5, r_->QueryInt(ConfigUri(), "value", -5, "name = '%s'", "none"));
  EXPECT_EQ(nullptr, r_->QueryStringDup(ConfigUri(), "value", "name = '%s'", "none"));
  ASSERT_GT(PutConfig("username", "me"), 0);
  std::string out;
  Selection sel("name = ?");
  sel.BindString("username");
  EXPECT_TRUE(r_->QueryStringBySelection(ConfigUri(), "value", &out, &sel));
  EXPECT_EQ("me", out);
  // The selection is used a second time with its argument still bound, so a query must not consume
  // it. The returned copy belongs to the caller and is released with free.
  char* dup = r_->QueryStringDupBySelection(ConfigUri(), "value", &sel);
  ASSERT_NE(nullptr, dup);
  EXPECT_STREQ("me", dup);
  free(dup);

  // A second provider for a registered authority leaves the first in place.
  auto first = r_->GetProvider(kMainAuthority);
  // True therefore does not mean that the new object is in use; only the comparison below shows
  // which provider answers.
  EXPECT_TRUE(r_->AddProvider(std::make_shared<ContentProvider>()));
  EXPECT_EQ(first, r_->GetProvider(kMainAuthority));
}

// Checks, from a connection of its own, that a row is committed.
class CommittedCheck : public ContentObserver {
 public:
  explicit CommittedCheck(std::string file) : file_(std::move(file)) {}
  void OnHandleChange(void*) override {
    ++calls;
    // Taken anew on each call, so rows_seen shows the table as it was at the latest notification.
    rows_seen = RawRows(file_, "SELECT name FROM Config ORDER BY name").size();
    thread = std::this_thread::get_id();
  }
  int calls = 0;
  size_t rows_seen = 0;
  std::thread::id thread;

 private:
  std::string file_;
};

// Appends its tag to a log it does not own, so the log must outlive the batch run. The order of
// the tags is the order in which the post-processes ran.
class RecordingPost : public OperationPostProcess {
 public:
  explicit RecordingPost(std::vector<int>* log, int tag) : log_(log), tag_(tag) {}
  void Run() override { log_->push_back(tag_); }

 private:
  std::vector<int>* log_;
  int tag_;
};

TEST_F(ResolverTest, BatchCommitsOnceAndNotifiesAfterwards) {
  ASSERT_GT(PutConfig("dup", "0"), 0);
  CommittedCheck config_obs(MainFile());
  CountingObserver tree_obs;
  r_->RegisterContentObserver(ConfigUri(), false, &config_obs);
  r_->RegisterContentObserver(TreeUri(), false, &tree_obs);

  std::vector<int> post_log;
  OperationList ops;
  // "dup" is already in the table, so its insert is refused. Without SetAllOrNothing the batch
  // carries on and commits the others.
  for (const char* name : {"a", "dup", "b"}) {
    InsertOperation* op = ops.NewInsertOperation(ConfigUri(), kConflictAbort);
    op->GetContentValues()->PutString("name", name, false);
    op->GetContentValues()->PutString("value", "1", false);
    // The tag is the first letter of the name, so "dup" logs 'd'. The true flag hands the new
    // object over to the operation.
    op->SetPostProcess(new RecordingPost(&post_log, name[0]), true);
  }
  // A condition that rewrites its operation's value before it runs.
  InsertOperation* changed = ops.NewInsertOperation(ConfigUri(), kConflictAbort);
  changed->GetContentValues()->PutString("name", "c", false);
  changed->GetContentValues()->PutString("value", "before", false);
  changed->SetCondition(new FnCondition([](ContentOperation* op) {
                          // Putting "value" again replaces the entry in its old place, so the
                          // columns and their order stay the same.
                          op->GetContentValues()->PutString("value", "after", true);
                          return true;
                        }),
                        true);
  // A skipped operation: no statement, no count, no post-process.
  UpdateOperation* skipped = ops.NewUpdateOperation(ConfigUri(), "name = '%s'", "a");
  skipped->GetContentValues()->PutString("value", "never", false);
  skipped->SetCondition(new FnCondition([](ContentOperation*) { return false; }), true);
  skipped->SetPostProcess(new RecordingPost(&post_log, 'S'), true);
  // An update matching nothing: not counted, but its post-process runs.
  UpdateOperation* none = ops.NewUpdateOperation(ConfigUri(), "name = '%s'", "zzz");
  none->GetContentValues()->PutString("value", "x", false);
  none->SetPostProcess(new RecordingPost(&post_log, 'N'), true);
  // A second table, touched once.
  InsertOperation* tree = ops.NewInsertOperation(TreeUri(), kConflictAbort);
  ContentValues* tv = tree->GetContentValues();
  tv->PutString("uuid", kTreeA, false);
  tv->PutInt("sync_id", 1);
  tv->PutInt("status", 1);
  tv->PutInt("last_find", 0);

  LogCapture log;
  // The refused "dup", the skipped update and the update without a match each add 0 to the total.
  EXPECT_EQ(4, r_->ApplyBatch(kMainAuthority, &ops));  // a, b, c and the tree
  // 'd' is present because a refused statement still gets its post-process; 'S' is missing because
  // its condition said no. The inserts of "c" and the tree have none set.
  EXPECT_EQ((std::vector<int>{'a', 'd', 'b', 'N'}), post_log);
  // Three Config rows went in, yet the observer is told once for the whole batch.
  EXPECT_EQ(1, config_obs.calls);
  // The four rows are the earlier "dup" plus a, b and c.
  EXPECT_EQ(4u, config_obs.rows_seen);  // committed before the observer ran
  EXPECT_EQ(std::this_thread::get_id(), config_obs.thread);
  EXPECT_EQ(1, tree_obs.calls.load());
  EXPECT_EQ((std::vector<std::string>{"a|1", "b|1", "c|after", "dup|0"}),
            RawRows(MainFile(), "SELECT name, value FROM Config ORDER BY name"));

  // Deletes count rows; a batch whose every operation is skipped is silent.
  OperationList del;
  // A null where text means no where clause, so all four Config rows go.
  del.NewDeleteOperation(ConfigUri(), nullptr);
  EXPECT_EQ(4, r_->ApplyBatch(kMainAuthority, &del));
  EXPECT_EQ(2, config_obs.calls);
  OperationList quiet;
  InsertOperation* q = quiet.NewInsertOperation(ConfigUri(), kConflictAbort);
  q->GetContentValues()->PutString("name", "q", false);
  FnCondition never([](ContentOperation*) { return false; });
  // This condition lives on the stack, so false leaves its ownership with the test.
  q->SetCondition(&never, false);
  EXPECT_EQ(0, r_->ApplyBatch(kMainAuthority, &quiet));
  EXPECT_EQ(2, config_obs.calls);
  // Positions on either side of the valid range, 0 to count - 1, answer null.
  EXPECT_EQ(nullptr, quiet.GetOperation(-1));
  EXPECT_EQ(nullptr, quiet.GetOperation(quiet.GetCount()));

  r_->UnregisterContentObserver(ConfigUri(), &config_obs);
  r_->UnregisterContentObserver(TreeUri(), &tree_obs);
}

TEST_F(ResolverTest, WholeBatchFailsWithItsFirstFailedStatement) {
  ASSERT_GT(PutConfig("dup", "0"), 0);
  CountingObserver obs;
  r_->RegisterContentObserver(ConfigUri(), false, &obs);
  // Three inserts, of which the caller picks the middle name: a taken one makes the batch fail
  // after "a" has already gone in.
  auto batch = [](OperationList* ops, const char* second) {
    for (const char* name : {"a", second, "b"}) {
      InsertOperation* op = ops->NewInsertOperation(ConfigUri(), kConflictAbort);
      op->GetContentValues()->PutString("name", name, false);
      op->GetContentValues()->PutString("value", "1", false);
    }
  };
  LogCapture log;
  OperationList failing;
  failing.SetAllOrNothing(true);
  batch(&failing, "dup");  // refused by the unique name
  // The insert of "a" had succeeded before "dup" was refused, so finding only "dup|0" below shows
  // that it was rolled back. The result is -1, not a partial count.
  EXPECT_EQ(-1, r_->ApplyBatch(kMainAuthority, &failing));
  EXPECT_EQ(0, obs.calls);
  EXPECT_EQ((std::vector<std::string>{"dup|0"}),
            RawRows(MainFile(), "SELECT name, value FROM Config ORDER BY name"));

  // A row left alone by its conflict mode is no failure.
  OperationList ignoring;
  ignoring.SetAllOrNothing(true);
  batch(&ignoring, "c");
  InsertOperation* again = ignoring.NewInsertOperation(ConfigUri(), kConflictIgnore);
  again->GetContentValues()->PutString("name", "dup", false);
  again->GetContentValues()->PutString("value", "2", false);
  // The total is 4 although only a, c and b are new: the ignored insert is counted as well. The
  // table also holds 4 rows, but there the fourth is the earlier "dup".
  EXPECT_EQ(4, r_->ApplyBatch(kMainAuthority, &ignoring));
  EXPECT_EQ(1, obs.calls);
  EXPECT_EQ(4u, RawRows(MainFile(), "SELECT name FROM Config").size());
  r_->UnregisterContentObserver(ConfigUri(), &obs);
}

TEST_F(ResolverTest, ObserverMayWriteTheSameProvider) {
  CountingObserver obs;
  obs.hook = [this, &obs] {
    // Without this test on the count the hook would set itself off endlessly. "first" raises the
    // count to 1 and the hook writes; that write raises it to 2 and the hook stops. The nested
    // insert can only finish if the provider accepts writes during a notification.
    if (obs.calls == 1) PutConfig("from-observer", "1");
  };
  r_->RegisterContentObserver(ConfigUri(), false, &obs);
  ASSERT_GT(PutConfig("first", "1"), 0);
  EXPECT_EQ(2, obs.calls.load());
  EXPECT_EQ(2u, RawRows(MainFile(), "SELECT name FROM Config").size());
  r_->UnregisterContentObserver(ConfigUri(), &obs);
}

TEST_F(ResolverTest, CursorKeepsRemovedProviderAliveThenFileGoes) {
  AddTree(kTreeA);
  std::string file = dir_.File(std::string(kTreeA) + ".db");
  Uri uri = TreeFileUri(kTreeA);
  ContentValues v1, v2;
  FillFile(&v1, "/one");
  FillFile(&v2, "/two");
  ASSERT_GT(r_->Insert(uri, v1, kConflictAbort), 0);
  ASSERT_GT(r_->Insert(uri, v2, kConflictAbort), 0);

  const char* cols[] = {"path"};
  std::unique_ptr<ICursor2> c =
      r_->QueryBySelection(uri, cols, 1, nullptr, "path");
  ASSERT_TRUE(c->MoveToNext());
  EXPECT_STREQ("/one", c->GetString(0));

  // The open cursor still needs the provider, so removal takes away the authority at once but
  // leaves the file for later.
  ASSERT_TRUE(r_->DelProvider(TreeProviderAuthority(kTreeA), true));
  EXPECT_FALSE(r_->HasProvider(TreeProviderAuthority(kTreeA)));
  EXPECT_EQ(-1, r_->Insert(uri, v1, kConflictIgnore));
  EXPECT_TRUE(FileExists(file));
  ASSERT_TRUE(c->MoveToNext());  // still answering
  EXPECT_STREQ("/two", c->GetString(0));
  // The cursor was the last user of the provider, so its end is what closes the database and
  // deletes the file.
  c.reset();
  EXPECT_FALSE(FileExists(file));
  EXPECT_FALSE(FileExists(file + "-journal"));
}

TEST_F(ResolverTest, RevivedTreeKeepsItsFileWhenTheOldProviderEnds) {
  AddTree(kTreeB);
  std::string file = dir_.File(std::string(kTreeB) + ".db");
  const char* cols[] = {"path"};
  std::unique_ptr<ICursor2> c = r_->Query(TreeFileUri(kTreeB), cols, 1, nullptr);
  r_->DelProvider(TreeProviderAuthority(kTreeB), true);
  AddTree(kTreeB);  // the same tree comes back while the old cursor lives
  // The old provider was due to delete the file when it ended. The tree is registered again by
  // now, so the file must survive and stay writable.
  c.reset();
  EXPECT_TRUE(FileExists(file));
  ContentValues v;
  FillFile(&v, "/after");
  EXPECT_GT(r_->Insert(TreeFileUri(kTreeB), v, kConflictAbort), 0);
}

// A large batch written into a tree database leaves no write-ahead log of
// its size behind: once it is committed, the log goes into the file.
TEST_F(ResolverTest, ALargeBatchLeavesNoLargeLogBehind) {
  AddTree(kTreeA);
  const std::string wal = dir_.File(std::string(kTreeA) + ".db-wal");
  // With 2000 characters in each path, 4000 rows carry about 8 MB of text, enough to make the log
  // grow large within one transaction.
  const std::string name(2000, 'n');
  auto write = [&](int first, int count) {
    OperationList ops;
    for (int i = first; i < first + count; ++i) {
      InsertOperation* ins = ops.NewInsertOperation(TreeFileUri(kTreeA), kConflictAbort);
      FillFile(ins->GetContentValues(), "");
      // Replaces the empty path set by FillFile. The copy is needed because the joined string is a
      // temporary, gone before ApplyBatch reads the values.
      ins->GetContentValues()->PutStdString("path", "/" + name + std::to_string(i), true);
    }
    return r_->ApplyBatch(TreeProviderAuthority(kTreeA), &ops);
  };
  struct stat sb;
  // The second round begins with a log that has already been used and cut back once. Its rows
  // start at 4000, so no path repeats.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(4000, write(round * 4000, 4000));
    ASSERT_EQ(0, stat(wal.c_str(), &sb));
    // Copying the log into the database does not by itself shorten the file, so the size on disk
    // is what has to be checked.
    EXPECT_LE(sb.st_size, XSQLite::kWalSizeLimit);
  }
  // A few rows keep the log as it is: no checkpoint for every small batch.
  ASSERT_EQ(3, write(10000, 3));
  ASSERT_EQ(0, stat(wal.c_str(), &sb));
  EXPECT_GT(sb.st_size, 0);
  // 4000 + 4000 + 3 rows. The last three may still be only in the log, which RawRows reads along
  // with the file.
  EXPECT_EQ((std::vector<std::string>{"8003"}),
            RawRows(dir_.File(std::string(kTreeA) + ".db"), "SELECT count(*) FROM File"));
}

TEST_F(ResolverTest, TwoThreadsWritingLoseNothing) {
  AddTree(kTreeA);
  const int kRows = 60;
  auto writer = [this](int t) {
    for (int i = 0; i < kRows; ++i) {
      // The thread number is part of the name, so the two writers never collide on the unique
      // name.
      std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      if (i % 2 == 0) {
        EXPECT_GT(PutConfig(name.c_str(), "v"), 0);
        ContentValues f;
        std::string path = "/" + name;
        FillFile(&f, path.c_str());
        EXPECT_GT(r_->Insert(TreeFileUri(kTreeA), f, kConflictAbort), 0);
      } else {
        OperationList ops;
        InsertOperation* op = ops.NewInsertOperation(ConfigUri(), kConflictAbort);
        op->GetContentValues()->PutStdString("name", name, true);
        // The insert leaves "value" unset and this update finds the row inside the same batch, so
        // each batch counts 2.
        UpdateOperation* up = ops.NewUpdateOperation(ConfigUri(), "name = ?");
        up->GetSelection()->BindString(name);
        up->GetContentValues()->PutString("value", "batched", false);
        EXPECT_EQ(2, r_->ApplyBatch(kMainAuthority, &ops));
      }
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  // Each step adds one Config row, giving 2 * 60 = 120. Half the steps are batches and half write
  // a tree file, so each of the next two counts is 2 * 30 = 60.
  EXPECT_EQ((std::vector<std::string>{std::to_string(2 * kRows)}),
            RawRows(MainFile(), "SELECT count(*) FROM Config"));
  EXPECT_EQ((std::vector<std::string>{std::to_string(kRows)}),
            RawRows(MainFile(), "SELECT count(*) FROM Config WHERE value = 'batched'"));
  EXPECT_EQ((std::vector<std::string>{std::to_string(kRows)}),
            RawRows(dir_.File(std::string(kTreeA) + ".db"), "SELECT count(*) FROM File"));
}

// At the end every database closes completely, side by side: each one's
// write-ahead log is in its file and emptied, and every row written is there.
TEST_F(ResolverTest, CleanupClosesEveryDatabaseWithItsLogWrittenIn) {
  std::vector<std::string> uuids;
  for (int i = 0; i < 24; ++i) {
    char uuid[40];
    // Two digits complete the 36-character uuid, from 00 to 23, which fits the buffer with its
    // NUL.
    snprintf(uuid, sizeof(uuid), "0f8fad5b-d9cb-469f-a165-7086772895%02d", i);
    uuids.push_back(uuid);
    AddTree(uuid);
    ContentValues f;
    FillFile(&f, "/written");
    ASSERT_GT(r_->Insert(TreeFileUri(uuid), f, kConflictAbort), 0);
    // Shows that there was a log to write back, so the empty one found after the cleanup means
    // something.
    ASSERT_TRUE(FileExists(dir_.File(uuids.back() + ".db-wal")));
  }
  // TearDown calls this again, so a second cleanup must do no harm.
  CleanUpContentFramework();
  for (const std::string& uuid : uuids) {
    EXPECT_FALSE(r_->HasProvider(TreeProviderAuthority(uuid.c_str())));
    struct stat wal;
    // The log must still exist, only empty. It is measured before RawRows opens the database,
    // since another connection could change it.
    ASSERT_EQ(0, stat(dir_.File(uuid + ".db-wal").c_str(), &wal)) << uuid;
    EXPECT_EQ(0, wal.st_size) << uuid;
    EXPECT_EQ((std::vector<std::string>{"/written"}),
              RawRows(dir_.File(uuid + ".db"), "SELECT path FROM File"))
        << uuid;
  }
}

TEST(ContentFrameworkTest, LoadsTreesInUseAndFailsWholeOnBadTreeDatabase) {
  TempDir dir;
  ContentResolver* r = GetContentResolver();
  ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir.path()));
  // Only rows in the main database are made here, no tree providers. Status 1 is the tree that the
  // next start should load, status 2 the one it should leave out.
  for (auto [uuid, status] : {std::pair<const char*, int>{kTreeA, 1}, {kTreeB, 2}}) {
    ContentValues t;
    t.PutString("uuid", uuid, false);
    t.PutInt("sync_id", 1);
    t.PutInt("status", status);
    t.PutInt("last_find", 0);
    ASSERT_GT(r->Insert(TreeUri(), t, kConflictAbort), 0);
  }
  CleanUpContentFramework();
  EXPECT_FALSE(r->HasProvider(kMainAuthority));

  ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir.path()));
  EXPECT_TRUE(r->HasProvider(TreeProviderAuthority(kTreeA)));
  EXPECT_FALSE(r->HasProvider(TreeProviderAuthority(kTreeB)));
  EXPECT_TRUE(FileExists(dir.File(std::string(kTreeA) + ".db")));
  CleanUpContentFramework();

  // A tree database that cannot be opened: nothing stays registered.
  ASSERT_EQ(0, remove(dir.File(std::string(kTreeA) + ".db").c_str()));
  // A folder under the database's name cannot be opened as a file, so the tree fails while the
  // main database is still good.
  ASSERT_EQ(0, mkdir(dir.File(std::string(kTreeA) + ".db").c_str(), 0700));
  LogCapture log;
  EXPECT_EQ(ERR_SQLITE, InitContentFramework(dir.path()));
  EXPECT_FALSE(r->HasProvider(kMainAuthority));
  EXPECT_FALSE(r->HasProvider(TreeProviderAuthority(kTreeA)));
}

// Where the temporary file that SQLite opens for a spilling temporary table
// lies, or empty when it opened none: it is unlinked at once, so it is found
// through this process's open descriptors.
std::string SpilledTempFileFolder(const std::string& db_file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(db_file.c_str(), &db));
  // 2000 blobs of 1000 bytes make about 2 MB against a cache of two pages, and temp_store keeps
  // the table out of memory, so SQLite has to open a file.
  const char* fill =
      "PRAGMA temp_store = FILE; PRAGMA temp.cache_size = 2;"
      "CREATE TEMP TABLE spill(x BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
      " INSERT INTO spill SELECT randomblob(1000) FROM n;";
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, fill, nullptr, nullptr, nullptr));
  std::string found;
  DIR* fds = opendir("/proc/self/fd");
  // The scan must come before sqlite3_close, because the unlinked file has a descriptor only while
  // the connection is open. If the folder could not be opened, the loop ends at once.
  while (dirent* e = fds != nullptr ? readdir(fds) : nullptr) {
    char target[PATH_MAX] = {0};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no NUL; the zeroed buffer and the byte held back supply it. Descriptors that
    // cannot be read are passed over.
    if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
    std::string t(target);
    // SQLite starts its temporary file names with "etilqs_". Cutting there leaves the folder and
    // also drops the mark Linux adds to the link of an unlinked file.
    size_t name = t.find("/etilqs_");
    if (name != std::string::npos) found = t.substr(0, name);
  }
  if (fds != nullptr) closedir(fds);
  sqlite3_close(db);
  return found;
}

TEST(ContentFrameworkTest, SqliteTemporaryFilesStayInTheDatabaseFolderWhileItRuns) {
  TempDir dir;
  TempDir other;
  ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir.path()));
  // The scratch database lies in another folder, so the answer can only come from the framework's
  // setting and not from where the database is.
  EXPECT_EQ(dir.path(), SpilledTempFileFolder(other.File("scratch.db")));
  CleanUpContentFramework();
  std::string after = SpilledTempFileFolder(other.File("scratch2.db"));
  // Without this check, a run that found no temporary file would pass the comparison below.
  EXPECT_FALSE(after.empty());
  EXPECT_NE(dir.path(), after);
}

}  // namespace
}  // namespace yt
