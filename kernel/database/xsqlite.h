// The only code that talks to SQLite: one connection per provider, statement
// builders for insert/update/delete/select, a forward cursor and a scoped
// transaction.
#ifndef YT_KERNEL_DATABASE_XSQLITE_H_
#define YT_KERNEL_DATABASE_XSQLITE_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/database/content_values.h"
#include "kernel/runtime/error.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;

namespace yt {

// Conflict modes of an insert.
enum InsertConflict : int32_t {
  kConflictAbort = 0,
  kConflictIgnore = 1,
  kConflictReplace = 2,
  // For copies of another device's File rows, whose usn only grows: a row
  // with the same path (the table's unique column) takes the other values in
  // place when its usn is lower than the given one (its id and the columns
  // not given stay); at that usn or above it stays as it is (skipped);
  // without one the row is inserted. Under the connection's mutex, so no
  // other writer comes in between. The values must hold path and usn; the
  // row id of an update is not reported.
  kConflictNewerUsn = 3,
};

// What Insert returns when the conflict mode (ignore) dropped the row: no row
// was written and there is no row id to report. Distinct from -1 (failure).
constexpr int32_t kInsertIgnored = -2;

// What an insert did, for callers that must tell every case apart (explicit
// row ids 0 and -1 are legal in this system).
enum InsertOutcome : int32_t {
  kInsertFailed = -1,
  kInsertSkipped = 0,  // ignored by the conflict mode
  kInsertDone = 1,
};

// How long a statement waits for a lock held by another connection that
// commits nothing meanwhile before it gives up with SQLITE_BUSY. While the
// holder keeps committing (another process writing batch after batch, which
// takes the lock again a moment after each commit) the wait goes on, up to
// kBusyLongestWaits times as long: a writer that lost every race for the
// lock is not failed as if the lock were stuck.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kBusyLongestWaits = 6;

// Cursor over a prepared SELECT; steps happen on MoveToNext.
class XSQLite;

// Where a query's statement goes back when its cursor ends: the connection's
// statement cache while the connection is open (owner is cleared under the
// connection's mutex when it closes).
struct StatementHome {
  XSQLite* owner;
};

class XSQLiteCursor : public ICursor2 {
 public:
  // Takes the statement (null gives a cursor finished from the start).
  explicit XSQLiteCursor(sqlite3_stmt* stmt);
  // Takes the statement of text sql, given back to home's cache at the end.
  XSQLiteCursor(sqlite3_stmt* stmt, std::shared_ptr<StatementHome> home, std::string sql);
  ~XSQLiteCursor() override;
  XSQLiteCursor(const XSQLiteCursor&) = delete;
  XSQLiteCursor& operator=(const XSQLiteCursor&) = delete;

  bool MoveToNext() override;
  bool IsAfterLast() override { return finished_; }
  bool GetBool(int column) override;
  int32_t GetInt(int column) override;
  int64_t GetInt64(int column) override;
  const char* GetString(int column) override;
  const void* GetBlob(int column) override;
  int32_t GetBlobSize(int column) override;

 private:
  sqlite3_stmt* stmt_;
  bool finished_;
  std::shared_ptr<StatementHome> home_;
  std::string sql_;
};

class XSQLite {
 public:
  XSQLite() = default;
  ~XSQLite();
  XSQLite(const XSQLite&) = delete;
  XSQLite& operator=(const XSQLite&) = delete;

  // Each returns a new cursor, never null; where/order_by may be null. The
  // order text goes after "ORDER BY" as passed (it may carry a LIMIT).
  std::unique_ptr<ICursor2> Query(const char* table, const char* const* projection,
                                          int projection_count, const char* where);
  std::unique_ptr<ICursor2> QueryBySelection(const char* table,
                                                     const char* const* projection,
                                                     int projection_count,
                                                     const Selection* selection,
                                                     const char* order_by);
  // Row id of the new row; kInsertIgnored when the conflict mode dropped it;
  // -1 on failure.
  int32_t Insert(const char* table, const ContentValues& values, int32_t conflict);
  // Number of rows changed, or -1.
  int32_t Update(const char* table, const ContentValues& values, const char* where);
  int32_t UpdateBySelection(const char* table, const ContentValues& values,
                                    const Selection* selection);
  // Number of rows deleted, or -1.
  int32_t Delete(const char* table, const char* where);
  int32_t DeleteBySelection(const char* table, const Selection* selection);

  // Insert that reports the outcome and the 64-bit row id separately.
  InsertOutcome InsertRow(const char* table, const ContentValues& values, int32_t conflict,
                          int64_t* row_id);

  // Rows written one after another into one table as InsertRow does with
  // kConflictNewerUsn, each naming the columns of the first in its order
  // (fixed names, told apart by address; a row of other columns goes
  // through InsertRow): the statements are built and taken once for all of
  // them and given back at the end. For the thread that holds the
  // connection (in a transaction) meanwhile.
  class NewerRows {
   public:
    NewerRows(XSQLite* db, const char* table) : db_(db), table_(table) {}
    ~NewerRows();
    NewerRows(const NewerRows&) = delete;
    NewerRows& operator=(const NewerRows&) = delete;
    InsertOutcome Write(const ContentValues& values);

   private:
    bool Prepare(const ContentValues& values);
    // Binds and steps one of the statements: its changes, or -1 (logged).
    int Step(sqlite3_stmt* stmt, const std::string& sql, const ContentValues& values);

    XSQLite* db_;
    const char* table_;
    bool prepared_ = false;
    bool failed_ = false;  // the statements could not be built
    std::vector<const char*> names_;
    std::string update_;
    std::string insert_;
    sqlite3_stmt* update_stmt_ = nullptr;
    sqlite3_stmt* insert_stmt_ = nullptr;
  };

  // Opens (creating when missing, mode 0600) the database at path, closing an
  // open connection first. 0 or ERR_SQLITE.
  err_t Open(const std::string& path);
  // Closes the connection (statements still open keep it alive until they
  // end). With delete_file the file and its journals are deleted.
  void Close(bool delete_file);
  // Switches the open database to a write-ahead log with synchronous=NORMAL:
  // a commit costs no fsync, and a power loss can take back only the last
  // commits before it, never leave the file damaged. ERR_SQLITE (logged)
  // when the file stays in its old journal mode, which still works.
  err_t UseWriteAheadLog();
  // Copies what the write-ahead log holds into the database file without
  // waiting for anyone (what a reader of an older snapshot still needs
  // stays in the log); once all of it is in, the log is cut to nothing.
  // Commits cut a log that started over to kWalSizeLimit. Nothing to do
  // outside write-ahead mode.
  void Checkpoint();
  // The same, once the log has grown past kWalSizeLimit (a large batch
  // just committed): the log does not keep the batch's size until the
  // next housekeeping or the close.
  void CheckpointIfLarge();
  // Hands back the pages the connection caches and no statement holds:
  // after a large sync they are read again as needed.
  void ReleaseMemory();
  static constexpr int64_t kWalSizeLimit = int64_t{4} << 20;
  // While at least one holder asks for it (true, then false once done), the
  // connection caches up to kWideCacheKiB of pages instead of its usual
  // size: rows stored batch after batch into the same parts of the file
  // (a pull of another device's rows) then neither read those parts again
  // for every batch nor write a batch's pages out before its commit. The
  // usual size comes back with the last holder, and the pages above it go.
  void HoldWideCache(bool hold);
  static constexpr int64_t kWideCacheKiB = 16 * 1024;
  bool IsOpen() const { return db_ != nullptr; }
  const std::string& GetPath() const { return path_; }
  // The wait of kBusyTimeoutMs, for this connection (tests shorten it).
  void SetBusyTimeout(int quiet_ms);

  // 0 when the statement ran to completion, else ERR_SQLITE.
  err_t ExecSql(const char* sql);
  // Runs count statements in one transaction; the first failure rolls back
  // all of them and gives ERR_SQLITE.
  err_t ExecBatch(const char* const* statements, int count);

  sqlite3* GetHandle() const { return db_; }
  // The connection's recursive mutex (null while closed).
  sqlite3_mutex* GetMutex() const;

  // Statements kept prepared for reuse (queries, inserts, updates and
  // deletes, keyed by their text; at most kStatementCacheSize, least
  // recently used out). The count is of those ready for the next use: a
  // query's statement is not ready while its cursor lives.
  static constexpr size_t kStatementCacheSize = 64;
  size_t CachedStatementCount() const { return ready_; }

 private:
  friend class XSQLiteCursor;
  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
  };
  typedef std::list<CachedStatement> StatementList;

  // Under the connection's mutex. Take hands out a ready statement (the
  // cached one of that text, marked in use, or newly prepared; null when the
  // prepare failed, logged); Give resets it and keeps it for the next Take.
  // A statement stays in the cache while in use, so that a statement run
  // row after row costs no allocation; a second use of the same text at once
  // (a batch condition writing the same table) gets one of its own, which
  // Give finalizes.
  sqlite3_stmt* Take(const std::string& sql, bool is_delete);
  void Give(const std::string& sql, sqlite3_stmt* stmt);
  void FinalizeCache();
  // Prepares, binds and steps one statement that returns no rows.
  int Run(const std::string& sql, const ContentValues* values, const Selection* selection,
          bool is_delete, bool constraint_is_warning);

  // The texts of the insert statements built last, by table, conflict mode
  // and the names of the values in their order: a batch inserts row after
  // row of one shape. Under the connection's mutex.
  struct InsertText {
    std::string table;
    int32_t conflict;
    std::vector<std::string> names;
    std::string update;  // the update tried first of a newer-usn insert
    std::string insert;
  };
  static constexpr size_t kInsertTextCacheSize = 8;
  const InsertText* InsertTextOf(const char* table, const ContentValues& values,
                                 int32_t conflict, const char* verb);

  // What a statement that finds the database locked waits by: how long the
  // holder has gone without a commit (the file and its log keep their
  // size, time and inode), and how long the wait has lasted.
  struct BusyWait {
    std::string path;
    int quiet_ms = kBusyTimeoutMs;
    int64_t began_ms = 0;
    int64_t quiet_since_ms = 0;
    std::string mark;  // of the file and its log when last looked at
  };
  static int WaitWhileBusy(void* arg, int count);
  void KeepBusyWait();

  sqlite3* db_ = nullptr;
  std::string path_;
  std::unique_ptr<BusyWait> busy_;  // while open
  int wide_holders_ = 0;      // under the connection's mutex
  int64_t usual_cache_ = 0;   // the cache_size before the first holder
  std::list<InsertText> insert_texts_;  // most recently used first
  StatementList lru_;  // most recently taken first
  size_t ready_ = 0;   // entries of lru_ not in use
  std::shared_ptr<StatementHome> home_;  // while open
  std::unordered_map<std::string, StatementList::iterator> cache_;
};

// Holds a connection's mutex for its lifetime (nothing when null).
class DbMutexGuard {
 public:
  explicit DbMutexGuard(sqlite3* db);
  ~DbMutexGuard();
  DbMutexGuard(const DbMutexGuard&) = delete;
  DbMutexGuard& operator=(const DbMutexGuard&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// A scoped transaction: holds the connection's mutex, begins on construction
// and commits on destruction unless SetError was called (then rolls back).
// Inside a transaction already open on the connection it becomes a savepoint,
// so an inner failure undoes only the inner work and the outer transaction
// decides about the rest.
class XSQLiteTransation {
 public:
  explicit XSQLiteTransation(XSQLite* sqlite);
  explicit XSQLiteTransation(sqlite3* db);
  ~XSQLiteTransation();
  XSQLiteTransation(const XSQLiteTransation&) = delete;
  XSQLiteTransation& operator=(const XSQLiteTransation&) = delete;

  void SetError(err_t code) { error_ = code; }
  err_t GetError() const { return error_; }
  // Ends the transaction now (commit, or rollback after SetError) and
  // releases the mutex; the destructor then does nothing. 0 when the work is
  // committed, else ERR_SQLITE.
  err_t End();
  // SQLite's result code of the commit (or release) that End ran when it
  // failed, 0 otherwise: read after End, as the rollback that follows a
  // failed commit leaves a code of its own on the connection.
  int EndCode() const { return end_code_; }

 private:
  void Begin();

  sqlite3* db_;
  sqlite3_mutex* mutex_;
  bool nested_ = false;
  bool ended_ = false;
  err_t error_ = ERR_SUCCESS;
  int end_code_ = 0;
};

// Deletes a database file together with its "-journal", "-wal" and "-shm"
// companions. 0, or -1 when one of them exists and cannot be deleted.
int DeleteDatabaseFiles(const std::string& path);

}  // namespace yt

#endif  // YT_KERNEL_DATABASE_XSQLITE_H_
