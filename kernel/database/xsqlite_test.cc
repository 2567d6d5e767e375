#include "kernel/database/xsqlite.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "kernel/database/test_support.h"
#include "kernel/runtime/os_time.h"

namespace yt {
namespace {

using testing_support::FileExists;
using testing_support::FileMode;
using testing_support::LogCapture;
using testing_support::RawRows;
using testing_support::TempDir;

class XSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("t.db");
    ASSERT_EQ(ERR_SUCCESS, db_.Open(path_));
    ASSERT_EQ(ERR_SUCCESS,
              db_.ExecSql("CREATE TABLE T (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "name TEXT UNIQUE NOT NULL, n INTEGER, big BIGINT, data BLOB)"));
  }
  int32_t Put(const char* name, int32_t conflict, int n = 0) {
    ContentValues v;
    v.PutString("name", name, false);
    v.PutInt("n", n);
    return db_.Insert("T", v, conflict);
  }

  TempDir dir_;
  std::string path_;
  XSQLite db_;
};

TEST_F(XSQLiteTest, FileIsPrivateAndConnectionSerialised) {
  EXPECT_EQ(0600, FileMode(path_));
  ASSERT_NE(nullptr, db_.GetMutex());  // full-mutex mode: a connection mutex exists
}

TEST_F(XSQLiteTest, ConflictModes) {
  LogCapture log;
  ASSERT_EQ(1, Put("a", kConflictAbort, 1));
  ASSERT_EQ(2, Put("b", kConflictAbort, 2));

  // Abort: -1 with a warning, no error line.
  EXPECT_EQ(-1, Put("a", kConflictAbort, 9));
  EXPECT_EQ(1, log.Count(LOG_WARN));
  EXPECT_EQ(0, log.Count(LOG_ERROR));

  // Ignore: reported as ignored, not as the previous insert's id (2).
  EXPECT_EQ(kInsertIgnored, Put("a", kConflictIgnore, 9));
  ContentValues v;
  v.PutString("name", "a", false);
  int64_t id = 77;
  EXPECT_EQ(kInsertSkipped, db_.InsertRow("T", v, kConflictIgnore, &id));
  EXPECT_EQ(77, id);
  // A fresh row under ignore is inserted normally.
  EXPECT_EQ(kInsertDone, [&] {
    ContentValues c;
    c.PutString("name", "c", false);
    return db_.InsertRow("T", c, kConflictIgnore, &id);
  }());
  EXPECT_EQ((std::vector<std::string>{std::to_string(id)}),
            RawRows(path_, "SELECT id FROM T WHERE name = 'c'"));

  // Replace: the row is replaced and gets a new id.
  int32_t replaced = Put("a", kConflictReplace, 5);
  EXPECT_GT(replaced, id);
  EXPECT_EQ((std::vector<std::string>{"b|2", "c|NULL", "a|5"}),
            RawRows(path_, "SELECT name, n FROM T ORDER BY id"));
  EXPECT_EQ((std::vector<std::string>{std::to_string(replaced)}),
            RawRows(path_, "SELECT id FROM T WHERE name = 'a'"));

  // Unknown conflict mode: no statement.
  EXPECT_EQ(-1, Put("z", 7));
}

TEST_F(XSQLiteTest, UpdateDeleteCountsAndQueryOrder) {
  for (const char* n : {"a", "b", "c"}) ASSERT_GT(Put(n, kConflictAbort, 1), 0);
  ContentValues v;
  v.PutInt("n", 2);
  EXPECT_EQ(0, db_.Update("T", v, "name = 'none'"));
  EXPECT_EQ(3, db_.Update("T", v, nullptr));
  Selection sel("name = ?");
  sel.BindString("b");
  EXPECT_EQ(1, db_.DeleteBySelection("T", &sel));
  EXPECT_EQ(-1, db_.Delete("Missing", nullptr));

  const char* cols[] = {"name", "n"};
  std::unique_ptr<ICursor2> c = db_.QueryBySelection("T", cols, 2, nullptr, "name DESC");
  ASSERT_TRUE(c->MoveToNext());
  EXPECT_STREQ("c", c->GetString(0));
  EXPECT_EQ(2, c->GetInt(1));
  ASSERT_TRUE(c->MoveToNext());
  EXPECT_STREQ("a", c->GetString(0));
  EXPECT_FALSE(c->MoveToNext());
  EXPECT_TRUE(c->IsAfterLast());
  EXPECT_FALSE(c->MoveToNext());
}

TEST_F(XSQLiteTest, BoundArgumentsKeepOutsideTextOutOfTheStatement) {
  ASSERT_GT(Put("x", kConflictAbort), 0);
  // Text that would end a quoted literal and add a clause if it were pasted in.
  const std::string hostile = "x' OR '1'='1";
  ASSERT_GT(Put(hostile.c_str(), kConflictAbort), 0);
  Selection sel("%s = ?", "name");
  sel.BindString(hostile);
  ContentValues v;
  v.PutInt("n", 42);
  EXPECT_EQ(1, db_.UpdateBySelection("T", v, &sel));
  EXPECT_EQ((std::vector<std::string>{"x|0", "x' OR '1'='1|42"}),
            RawRows(path_, "SELECT name, n FROM T ORDER BY id"));

  // Values bind first, then the selection's arguments, each in order.
  Selection two("n = ? AND name = ?");
  two.BindInt(42).BindString(hostile);
  const char* cols[] = {"id"};
  std::unique_ptr<ICursor2> c = db_.QueryBySelection("T", cols, 1, &two, nullptr);
  ASSERT_TRUE(c->MoveToNext());
  EXPECT_EQ(2, c->GetInt(0));

  // A '?' count that does not match the arguments is refused.
  LogCapture log;
  Selection bad("name = ? AND n = ?");
  bad.BindString("x");
  EXPECT_EQ(-1, db_.DeleteBySelection("T", &bad));
  EXPECT_EQ(1, log.Count(LOG_ERROR));
}

TEST_F(XSQLiteTest, ValuesKindsAndCopyFlag) {
  char buf[8];
  strcpy(buf, "one");
  ContentValues v;
  v.PutString("name", buf, false);  // referenced: the statement sees the change
  v.PutInt64("big", int64_t{1} << 40);
  const unsigned char blob[] = {0, 1, 2, 0xff};
  v.PutBlob("data", blob, 4, true);
  strcpy(buf, "two");
  ASSERT_EQ(1, db_.Insert("T", v, kConflictAbort));

  ContentValues w;
  strcpy(buf, "three");
  w.PutString("name", buf, true);  // copied: later changes do not matter
  strcpy(buf, "four");
  ASSERT_EQ(2, db_.Insert("T", w, kConflictAbort));

  const char* cols[] = {"name", "big", "data"};
  std::unique_ptr<ICursor2> c = db_.Query("T", cols, 3, "id = 1");
  ASSERT_TRUE(c->MoveToNext());
  EXPECT_STREQ("two", c->GetString(0));
  EXPECT_EQ(int64_t{1} << 40, c->GetInt64(1));
  ASSERT_EQ(4, c->GetBlobSize(2));
  EXPECT_EQ(0, memcmp(blob, c->GetBlob(2), 4));
  EXPECT_EQ((std::vector<std::string>{"three"}), RawRows(path_, "SELECT name FROM T WHERE id = 2"));
}

TEST_F(XSQLiteTest, QueryOnUnknownTableIsFinishedAndLoggedOnce) {
  LogCapture log;
  const char* cols[] = {"id"};
  std::unique_ptr<ICursor2> c = db_.Query("Nope", cols, 1, nullptr);
  EXPECT_TRUE(c->IsAfterLast());
  EXPECT_FALSE(c->MoveToNext());
  EXPECT_EQ(1u, log.Lines().size());
}

TEST_F(XSQLiteTest, BatchFailureRollsBackEverything) {
  const char* batch[] = {
      "INSERT INTO T (name) VALUES ('p')",
      "INSERT INTO T (name) VALUES ('q')",
      "INSERT INTO Missing (name) VALUES ('r')",
      "INSERT INTO T (name) VALUES ('s')",
  };
  EXPECT_EQ(ERR_SQLITE, db_.ExecBatch(batch, 4));
  EXPECT_TRUE(RawRows(path_, "SELECT name FROM T").empty());
  EXPECT_EQ(ERR_SUCCESS, db_.ExecBatch(batch, 2));
  EXPECT_EQ(2u, RawRows(path_, "SELECT name FROM T").size());
  // A statement that returns rows is a failure in a batch.
  const char* rows[] = {"SELECT 1"};
  EXPECT_EQ(ERR_SQLITE, db_.ExecBatch(rows, 1));
}

TEST_F(XSQLiteTest, NestedTransactionUndoesOnlyItsOwnWork) {
  {
    XSQLiteTransation outer(&db_);
    ASSERT_GT(Put("kept", kConflictAbort), 0);
    const char* failing[] = {"INSERT INTO T (name) VALUES ('inner')", "BOGUS"};
    EXPECT_EQ(ERR_SQLITE, db_.ExecBatch(failing, 2));
  }
  EXPECT_EQ((std::vector<std::string>{"kept"}), RawRows(path_, "SELECT name FROM T"));
  {
    XSQLiteTransation outer(&db_);
    ASSERT_GT(Put("gone", kConflictAbort), 0);
    outer.SetError(ERR_SQLITE);
  }
  EXPECT_EQ((std::vector<std::string>{"kept"}), RawRows(path_, "SELECT name FROM T"));
}

TEST_F(XSQLiteTest, WriterWaitsForAnotherThreadsTransaction) {
  std::atomic<bool> inserted{false};
  std::thread other;
  {
    XSQLiteTransation txn(&db_);
    ASSERT_GT(Put("first", kConflictAbort), 0);
    other = std::thread([&] {
      EXPECT_GT(Put("second", kConflictAbort), 0);
      inserted = true;
    });
    // The other thread cannot get in while this transaction holds the
    // connection; give it a moment to try.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(inserted.load());
  }
  other.join();
  EXPECT_TRUE(inserted.load());
  EXPECT_EQ((std::vector<std::string>{"first", "second"}),
            RawRows(path_, "SELECT name FROM T ORDER BY id"));
}

TEST_F(XSQLiteTest, CloseWithDeleteRemovesFileAndJournals) {
  for (const char* s : {"-journal", "-wal", "-shm"}) {
    FILE* f = fopen((path_ + s).c_str(), "we");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  db_.Close(true);
  for (const char* s : {"", "-journal", "-wal", "-shm"}) EXPECT_FALSE(FileExists(path_ + s)) << s;
  db_.Close(true);  // closed: nothing happens
  EXPECT_FALSE(db_.IsOpen());
}

TEST_F(XSQLiteTest, BusyFromAnotherConnectionEndsInsteadOfSpinning) {
  // Another process's lock: a second connection holding a write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  // The busy timeout waits for the other connection, then the insert succeeds.
  EXPECT_GT(Put("after", kConflictAbort), 0);
  release.join();
  sqlite3_close(other);
}

TEST_F(XSQLiteTest, ReusedStatementsCarryNothingOverAndStayBounded) {
  LogCapture log;
  // The same column set again and again: one kept statement, fresh values
  // every time, also right after a constraint failure of the same text.
  ASSERT_EQ(1, Put("a", kConflictAbort, 1));
  EXPECT_EQ(-1, Put("a", kConflictAbort, 2));
  ASSERT_EQ(2, Put("b", kConflictAbort, 3));
  ContentValues blob;
  blob.PutString("name", "c", false);
  blob.PutBlob("data", "xyz", 3, false);
  ASSERT_EQ(3, db_.Insert("T", blob, kConflictAbort));
  ContentValues no_blob;
  no_blob.PutString("name", "d", false);
  no_blob.PutInt("n", 4);
  ASSERT_EQ(4, db_.Insert("T", no_blob, kConflictAbort));
  Selection by_name("name = ?");
  by_name.BindString("a");
  ContentValues up;
  up.PutInt("n", 10);
  EXPECT_EQ(1, db_.UpdateBySelection("T", up, &by_name));
  Selection other("name = ?");
  other.BindString("b");
  EXPECT_EQ(1, db_.UpdateBySelection("T", up, &other));
  EXPECT_EQ((std::vector<std::string>{"a|10|NULL", "b|10|NULL", "c|NULL|xyz", "d|4|NULL"}),
            RawRows(path_, "SELECT name, n, CAST(data AS TEXT) FROM T ORDER BY id"));
  EXPECT_EQ(1, log.Count(LOG_WARN));
  EXPECT_EQ(0, log.Count(LOG_ERROR));

  // Texts that differ every time push the oldest out; the count stays bounded.
  for (int i = 0; i < 200; ++i) {
    ContentValues v;
    v.PutInt("n", i);
    ASSERT_EQ(0, db_.Update("T", v, ("id = " + std::to_string(1000 + i)).c_str()));
  }
  EXPECT_EQ(XSQLite::kStatementCacheSize, db_.CachedStatementCount());
}

TEST_F(XSQLiteTest, KeptStatementsFollowSchemaChangesAndCloseCleanly) {
  ASSERT_EQ(1, Put("a", kConflictAbort, 1));
  ASSERT_GT(db_.CachedStatementCount(), 0u);
  // The table is dropped and made again with another column order.
  ASSERT_EQ(ERR_SUCCESS, db_.ExecSql("DROP TABLE T"));
  ASSERT_EQ(ERR_SUCCESS, db_.ExecSql("CREATE TABLE T (data BLOB, n INTEGER, name TEXT UNIQUE, "
                                     "big BIGINT, id INTEGER PRIMARY KEY)"));
  ASSERT_EQ(1, Put("b", kConflictAbort, 2));
  EXPECT_EQ((std::vector<std::string>{"b|2"}), RawRows(path_, "SELECT name, n FROM T"));
  // Closing finalizes what is kept (the sanitizer build reports a leak
  // otherwise) and reopening starts empty.
  db_.Close(false);
  EXPECT_EQ(0u, db_.CachedStatementCount());
  ASSERT_EQ(ERR_SUCCESS, db_.Open(path_));
  ASSERT_EQ(2, Put("c", kConflictAbort, 3));
}

// Inserts of many shapes, one after the other on one connection, as a batch
// of mixed rows runs them: each statement names the columns of its own
// values, in their order, with its own conflict mode and table, also once
// more shapes have come than the connection keeps built.
TEST_F(XSQLiteTest, InsertsOfMixedShapesEachWriteTheirOwnColumns) {
  ASSERT_EQ(ERR_SUCCESS, db_.ExecSql("CREATE TABLE F (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                     "path TEXT UNIQUE NOT NULL, usn BIGINT, n INTEGER, "
                                     "data BLOB)"));
  ASSERT_EQ(ERR_SUCCESS, db_.ExecSql("CREATE TABLE G (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                     "path TEXT UNIQUE NOT NULL, usn BIGINT, n INTEGER, "
                                     "data BLOB)"));
  struct Row {
    const char* table;
    int32_t conflict;
    bool usn_first;  // usn put before path (other parameter numbers)
    bool with_data;
    const char* path;
    int64_t usn;
    InsertOutcome outcome;
  };
  const Row rows[] = {
      {"F", kConflictNewerUsn, false, false, "/a", 5, kInsertDone},
      {"F", kConflictNewerUsn, false, true, "/b", 5, kInsertDone},
      {"F", kConflictNewerUsn, true, false, "/a", 7, kInsertDone},   // newer: updated
      {"F", kConflictNewerUsn, true, true, "/b", 4, kInsertSkipped},  // older: kept
      {"G", kConflictNewerUsn, false, false, "/a", 1, kInsertDone},   // another table
      {"F", kConflictIgnore, false, false, "/a", 9, kInsertSkipped},  // no update tried
      {"F", kConflictAbort, false, false, "/c", 2, kInsertDone},
      {"F", kConflictNewerUsn, false, true, "/c", 3, kInsertDone},
      {"G", kConflictReplace, true, true, "/a", 0, kInsertDone},
      {"F", kConflictNewerUsn, true, false, "/b", 6, kInsertDone},
  };
  // The rows above, then shapes of every name set of one column more or
  // less, then the rows above again at higher numbers.
  auto put = [&](const Row& r, int64_t usn_add, int32_t n) {
    ContentValues v;
    if (r.usn_first) v.PutInt64("usn", r.usn + usn_add);
    v.PutString("path", r.path, false);
    if (!r.usn_first) v.PutInt64("usn", r.usn + usn_add);
    v.PutInt("n", n);
    if (r.with_data) v.PutBlob("data", r.path, 2, false);
    return db_.InsertRow(r.table, v, r.conflict, nullptr);
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    EXPECT_EQ(rows[i].outcome, put(rows[i], 0, static_cast<int32_t>(i))) << i;
  }
  EXPECT_EQ((std::vector<std::string>{"/a|7|2|NULL", "/b|6|9|/b", "/c|3|7|/c"}),
            RawRows(path_, "SELECT path, usn, n, CAST(data AS TEXT) FROM F ORDER BY path"));
  EXPECT_EQ((std::vector<std::string>{"/a|0|8|/a"}),
            RawRows(path_, "SELECT path, usn, n, CAST(data AS TEXT) FROM G"));
  for (int k = 0; k < 20; ++k) {
    ContentValues v;
    v.PutString("path", ("/x" + std::to_string(k)).c_str(), true);
    v.PutInt64("usn", k);
    if (k % 2 == 0) v.PutInt("n", k);
    if (k % 4 < 2) v.PutBlob("data", "d", 1, false);
    ASSERT_EQ(kInsertDone, db_.InsertRow(k % 3 == 0 ? "G" : "F", v,
                                         k % 5 == 0 ? kConflictAbort : kConflictNewerUsn,
                                         nullptr));
  }
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    if (rows[i].conflict != kConflictNewerUsn) continue;
    EXPECT_EQ(rows[i].outcome, put(rows[i], 100, 50 + static_cast<int32_t>(i))) << i;
  }
  EXPECT_EQ((std::vector<std::string>{"/a|107|52|NULL", "/b|106|59|/b", "/c|103|57|/c"}),
            RawRows(path_, "SELECT path, usn, n, CAST(data AS TEXT) FROM F "
                           "WHERE path NOT LIKE '/x%' ORDER BY path"));
  EXPECT_EQ((std::vector<std::string>{"/a|101|54|/a"}),
            RawRows(path_, "SELECT path, usn, n, CAST(data AS TEXT) FROM G "
                           "WHERE path NOT LIKE '/x%'"));
}

// A query's statement is kept once its cursor ends and serves the next
// query of that text with its own arguments; two cursors of one text read
// side by side; a cursor that outlives its connection still reads and ends
// cleanly (the sanitizer build reports a use after free or a leak).
TEST_F(XSQLiteTest, QueryStatementsAreKeptAndOutliveTheirConnection) {
  for (const char* name : {"a", "b", "c"}) ASSERT_GT(Put(name, kConflictAbort), 0);
  const char* cols[] = {"name"};
  auto query = [&](const char* name) {
    Selection by_name("name >= ?");
    by_name.BindString(name);
    return db_.QueryBySelection("T", cols, 1, &by_name, "name");
  };
  size_t kept = db_.CachedStatementCount();
  {
    std::unique_ptr<ICursor2> first = query("b");
    std::unique_ptr<ICursor2> second = query("a");
    ASSERT_TRUE(first->MoveToNext());
    ASSERT_TRUE(second->MoveToNext());
    EXPECT_STREQ("b", first->GetString(0));
    EXPECT_STREQ("a", second->GetString(0));
    ASSERT_TRUE(second->MoveToNext());
    EXPECT_STREQ("b", second->GetString(0));
  }
  EXPECT_EQ(kept + 1, db_.CachedStatementCount());
  std::unique_ptr<ICursor2> again = query("c");
  EXPECT_EQ(kept, db_.CachedStatementCount());  // taken out while in use
  ASSERT_TRUE(again->MoveToNext());
  EXPECT_STREQ("c", again->GetString(0));
  EXPECT_FALSE(again->MoveToNext());

  std::unique_ptr<ICursor2> late = query("a");
  db_.Close(false);
  EXPECT_EQ(0u, db_.CachedStatementCount());
  ASSERT_TRUE(late->MoveToNext());
  EXPECT_STREQ("a", late->GetString(0));
  late.reset();
  again.reset();
  ASSERT_EQ(ERR_SUCCESS, db_.Open(path_));
  std::unique_ptr<ICursor2> reopened = query("b");
  ASSERT_TRUE(reopened->MoveToNext());
  EXPECT_STREQ("b", reopened->GetString(0));
}

// A cursor's statement survives a flood of other texts that pushes every
// kept statement out (the sanitizer build reports a use after free when one
// in use goes), and is kept again once the cursor ends; the same text run
// while the cursor reads gets a statement of its own.
TEST_F(XSQLiteTest, AStatementInUseIsNeverPushedOut) {
  for (const char* name : {"a", "b", "c"}) ASSERT_GT(Put(name, kConflictAbort), 0);
  const char* cols[] = {"name"};
  Selection from_a("name >= ?");
  from_a.BindString("a");
  std::unique_ptr<ICursor2> reading = db_.QueryBySelection("T", cols, 1, &from_a, "name");
  ASSERT_TRUE(reading->MoveToNext());
  EXPECT_STREQ("a", reading->GetString(0));
  for (int i = 0; i < 200; ++i) {
    ContentValues v;
    v.PutInt("n", i);
    ASSERT_EQ(0, db_.Update("T", v, ("id = " + std::to_string(1000 + i)).c_str()));
  }
  Selection from_c("name >= ?");
  from_c.BindString("c");
  {
    std::unique_ptr<ICursor2> same_text = db_.QueryBySelection("T", cols, 1, &from_c, "name");
    ASSERT_TRUE(same_text->MoveToNext());
    EXPECT_STREQ("c", same_text->GetString(0));
    EXPECT_FALSE(same_text->MoveToNext());
  }
  ASSERT_TRUE(reading->MoveToNext());
  EXPECT_STREQ("b", reading->GetString(0));
  ASSERT_TRUE(reading->MoveToNext());
  EXPECT_STREQ("c", reading->GetString(0));
  EXPECT_FALSE(reading->MoveToNext());
  reading.reset();
  EXPECT_EQ(XSQLite::kStatementCacheSize, db_.CachedStatementCount());
}

TEST_F(XSQLiteTest, WriteAheadLogKeepsCommitsVisibleToOtherConnections) {
  ASSERT_EQ(ERR_SUCCESS, db_.UseWriteAheadLog());
  EXPECT_EQ((std::vector<std::string>{"wal"}), RawRows(path_, "PRAGMA journal_mode"));
  ASSERT_EQ(1, Put("a", kConflictAbort, 1));
  EXPECT_TRUE(FileExists(path_ + "-wal"));
  EXPECT_EQ(0600, FileMode(path_ + "-wal"));
  EXPECT_EQ((std::vector<std::string>{"a"}), RawRows(path_, "SELECT name FROM T"));
  db_.Close(false);
  // Checkpointed and emptied at close; kept, with its index, so that a
  // full disk does not keep the database from opening.
  struct stat wal;
  ASSERT_EQ(0, stat((path_ + "-wal").c_str(), &wal));
  EXPECT_EQ(0, wal.st_size);
  EXPECT_TRUE(FileExists(path_ + "-shm"));
  EXPECT_EQ((std::vector<std::string>{"a"}), RawRows(path_, "SELECT name FROM T"));
}

// A log that grew while a reader held an old snapshot (so that no
// checkpoint could finish) is copied into the file and cut away by a
// checkpoint once the reader is done, not left to the close.
TEST_F(XSQLiteTest, ACheckpointMovesALargeLogIntoTheFile) {
  ASSERT_EQ(ERR_SUCCESS, db_.UseWriteAheadLog());
  ASSERT_EQ(1, Put("first", kConflictAbort, 1));
  sqlite3* reader = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &reader));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM T;", nullptr, nullptr,
                                    nullptr));
  const std::string name(4000, 'x');
  for (int i = 0; i < 2000; ++i) {
    ASSERT_GT(Put((name + std::to_string(i)).c_str(), kConflictAbort, i), 0);
  }
  struct stat sb;
  ASSERT_EQ(0, stat((path_ + "-wal").c_str(), &sb));
  EXPECT_GT(sb.st_size, 8 << 20);
  db_.Checkpoint();  // the reader still needs the old pages
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr));
  sqlite3_close(reader);

  db_.Checkpoint();
  ASSERT_EQ(0, stat((path_ + "-wal").c_str(), &sb));
  EXPECT_EQ(0, sb.st_size);
  ASSERT_EQ(0, stat(path_.c_str(), &sb));
  EXPECT_GT(sb.st_size, 8 << 20);
  EXPECT_EQ((std::vector<std::string>{"2001"}), RawRows(path_, "SELECT count(*) FROM T"));
}

// Rows of another device's table written by a newer usn with their
// statements taken once end as those written one by one through InsertRow:
// the newest version of each path stays, in the row the path first had.
TEST_F(XSQLiteTest, NewerRowsWriteAsInsertRowDoesRowByRow) {
  for (const char* table : {"F", "G"}) {
    ASSERT_EQ(ERR_SUCCESS, db_.ExecSql((std::string("CREATE TABLE ") + table +
                                        " (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT "
                                        "UNIQUE NOT NULL, usn BIGINT NOT NULL, n INT)")
                                           .c_str()));
  }
  struct Row {
    const char* path;
    int64_t usn;
    int n;
    InsertOutcome outcome;
  } rows[] = {
      {"/a", 5, 1, kInsertDone},     {"/a", 3, 2, kInsertSkipped},  // older
      {"/b", 6, 3, kInsertDone},     {"/b", 9, 4, kInsertDone},     // newer, in place
      {"/c", 10, 5, kInsertDone},    {"/a", 11, 6, kInsertDone},
      {"/a", 11, 7, kInsertSkipped},  // the same usn again
  };
  {
    XSQLiteTransation txn(&db_);
    XSQLite::NewerRows writer(&db_, "F");
    std::string path;
    for (const Row& r : rows) {
      // Each row's text in the same buffer, as a store of a page fills it.
      path = r.path;
      ContentValues v;
      v.PutStdString("path", path, false);
      v.PutInt64("usn", r.usn);
      v.PutInt("n", r.n);
      EXPECT_EQ(r.outcome, writer.Write(v)) << r.path << " " << r.usn;
      EXPECT_EQ(r.outcome, db_.InsertRow("G", v, kConflictNewerUsn, nullptr))
          << r.path << " " << r.usn;
    }
  }
  const std::vector<std::string> written = RawRows(path_, "SELECT id, path, usn, n FROM F");
  EXPECT_EQ(3u, written.size());
  EXPECT_EQ(RawRows(path_, "SELECT id, path, usn, n FROM G"), written);
  EXPECT_EQ(RawRows(path_, "SELECT seq FROM sqlite_sequence WHERE name = 'G'"),
            RawRows(path_, "SELECT seq FROM sqlite_sequence WHERE name = 'F'"));
  EXPECT_EQ((std::vector<std::string>{"/a|11|6", "/b|9|4", "/c|10|5"}),
            RawRows(path_, "SELECT path, usn, n FROM F ORDER BY path"));
}

int64_t CacheSize(XSQLite* db) {
  sqlite3_stmt* stmt = nullptr;
  int64_t size = 0;
  if (sqlite3_prepare_v2(db->GetHandle(), "PRAGMA cache_size;", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    size = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return size;
}

TEST_F(XSQLiteTest, AWideCacheLastsUntilItsLastHolderLetsGo) {
  const int64_t usual = CacheSize(&db_);
  ASSERT_NE(0, usual);
  db_.HoldWideCache(true);
  EXPECT_EQ(-XSQLite::kWideCacheKiB, CacheSize(&db_));
  db_.HoldWideCache(true);  // a second pull of the same tree
  db_.HoldWideCache(false);
  EXPECT_EQ(-XSQLite::kWideCacheKiB, CacheSize(&db_));
  db_.HoldWideCache(false);
  EXPECT_EQ(usual, CacheSize(&db_));
  db_.HoldWideCache(false);  // one too many changes nothing
  EXPECT_EQ(usual, CacheSize(&db_));
  db_.HoldWideCache(true);
  EXPECT_EQ(-XSQLite::kWideCacheKiB, CacheSize(&db_));
}

// Runs body in a child process once go is readable; the child's exit code
// is body's result.
pid_t RunInChild(int go, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    _exit(read(go, &c, 1) == 1 ? body() : 100);
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Transactions that read a counter and then write it back, as the kernel's
// batches do, in two processes at once, with a third process reading: no
// statement fails with "database is locked" and no increment is lost.
class TwoProcessTest : public XSQLiteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoProcessTest, ReadThenWriteTransactionsNeitherFailNorLoseUpdates) {
  const bool wal = GetParam();
  if (wal) {
    ASSERT_EQ(ERR_SUCCESS, db_.UseWriteAheadLog());
  }
  ASSERT_EQ(1, Put("counter", kConflictAbort, 0));
  db_.Close(false);
  const int kRounds = 300;
  // Each returns how many of its steps failed (0 to 100).
  auto increments = [&]() {
    XSQLite db;
    if (db.Open(path_) != ERR_SUCCESS) return 100;
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) {
      XSQLiteTransation txn(&db);
      const char* cols[] = {"n"};
      std::unique_ptr<ICursor2> c = db.Query("T", cols, 1, "name = 'counter'");
      if (txn.GetError() != ERR_SUCCESS || !c->MoveToNext()) {
        ++failed;
        txn.SetError(ERR_SQLITE);
        continue;
      }
      ContentValues v;
      v.PutInt("n", c->GetInt(0) + 1);
      c.reset();
      if (db.Update("T", v, "name = 'counter'") != 1) {
        ++failed;
        txn.SetError(ERR_SQLITE);
      }
      if (txn.End() != ERR_SUCCESS) ++failed;
    }
    return failed > 99 ? 99 : failed;
  };
  auto reads = [&]() {
    XSQLite db;
    if (db.Open(path_) != ERR_SUCCESS) return 100;
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) {
      const char* cols[] = {"n"};
      failed += db.Query("T", cols, 1, "name = 'counter'")->MoveToNext() ? 0 : 1;
    }
    return failed > 99 ? 99 : failed;
  };
  int go[2];
  ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
  const pid_t writer_a = RunInChild(go[0], increments);
  const pid_t writer_b = RunInChild(go[0], increments);
  const pid_t reader = RunInChild(go[0], reads);
  ASSERT_EQ(3, write(go[1], "ggg", 3));  // all three start together
  close(go[0]);
  close(go[1]);
  EXPECT_EQ(0, ExitCode(writer_a));
  EXPECT_EQ(0, ExitCode(writer_b));
  EXPECT_EQ(0, ExitCode(reader));
  EXPECT_EQ((std::vector<std::string>{std::to_string(2 * kRounds)}),
            RawRows(path_, "SELECT n FROM T WHERE name = 'counter'"));
}

// A writer that finds the write lock taken waits while another process
// holds it batch after batch, committing each (taking it again a moment
// after each commit, so that the writer here loses every race for it), and
// gives up only on a holder that commits nothing for the whole wait.
TEST_P(TwoProcessTest, AWriterWaitsOutAHolderThatKeepsCommittingButNotAStuckOne) {
  if (GetParam()) {
    ASSERT_EQ(ERR_SUCCESS, db_.UseWriteAheadLog());
  }
  ASSERT_EQ(1, Put("counter", kConflictAbort, 0));
  db_.Close(false);
  // The holder keeps the lock for 5 s of the clock (not for a count of
  // batches: a slow disk stretches each commit), longer than the wait of 3 s.
  // Its commits do not wait for the disk, so that another program's writes
  // keep none of them from showing for that long.
  const int kQuietMs = 3000;
  const int64_t kHoldMs = 5000;
  int committed = 0;
  for (const bool commits : {true, false}) {
    SCOPED_TRACE(commits ? "the holder commits batch after batch" : "the holder is stuck");
    int ready[2];
    int release[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(release, O_CLOEXEC));
    const pid_t holder = fork();
    if (holder == 0) {
      XSQLite db;
      if (db.Open(path_) != ERR_SUCCESS || db.ExecSql("PRAGMA synchronous=OFF;") != ERR_SUCCESS) {
        _exit(100);
      }
      auto batch = std::make_unique<XSQLiteTransation>(&db);
      if (batch->GetError() != ERR_SUCCESS || write(ready[1], "r", 1) != 1) _exit(101);
      int batches = 0;
      if (commits) {
        const int64_t end = OsMonotonicMs() + kHoldMs;
        while (OsMonotonicMs() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (db.ExecSql("UPDATE T SET n = n + 1 WHERE name = 'counter';") != ERR_SUCCESS ||
              batch->End() != ERR_SUCCESS) {
            _exit(102);
          }
          ++batches;
          batch = std::make_unique<XSQLiteTransation>(&db);  // at once
          if (batch->GetError() != ERR_SUCCESS) _exit(103);
        }
      } else {
        struct pollfd p = {release[0], POLLIN, 0};
        poll(&p, 1, 30000);
      }
      if (batch->End() != ERR_SUCCESS) _exit(104);
      _exit(write(ready[1], &batches, sizeof batches) == sizeof batches ? 0 : 105);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    XSQLite db;
    ASSERT_EQ(ERR_SUCCESS, db.Open(path_));
    db.SetBusyTimeout(kQuietMs);
    {
      XSQLiteTransation txn(&db);
      EXPECT_EQ(commits ? ERR_SUCCESS : ERR_SQLITE, txn.GetError());
    }
    ASSERT_EQ(1, write(release[1], "g", 1));
    EXPECT_EQ(0, ExitCode(holder));
    int batches = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof batches), read(ready[0], &batches, sizeof batches));
    committed += batches;
    for (int fd : {ready[0], release[0], release[1]}) close(fd);
  }
  EXPECT_EQ((std::vector<std::string>{std::to_string(committed)}),
            RawRows(path_, "SELECT n FROM T WHERE name = 'counter'"));
}

INSTANTIATE_TEST_SUITE_P(JournalModes, TwoProcessTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WriteAheadLog" : "RollbackJournal");
                         });

}  // namespace
}  // namespace yt
