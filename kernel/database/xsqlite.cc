#include "kernel/database/xsqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

#define YT_PREPARE_ERROR "sqlite3_prepare_v2() error : %s; SQL : %s"
#define YT_STEP_ERROR "sqlite3_step() Error : %s; SQL : %s"

// Binds the values (1-based, in put order) and then the selection's
// arguments. Texts and blobs of the values are referenced (the values outlive
// the statement); selection arguments are copied, since a query's cursor may
// outlive its selection. False (logged) on any failure.
bool BindAll(sqlite3* db, sqlite3_stmt* stmt, const ContentValues* values,
             const Selection* selection, const std::string& sql) {
  int index = 1;
  size_t nvalues = values != nullptr ? values->Size() : 0;
  size_t nargs = selection != nullptr ? selection->GetArgs().size() : 0;
  if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != nvalues + nargs) {
    YT_LOGE("bind count mismatch: %d parameters, %zu values; SQL : %s",
            sqlite3_bind_parameter_count(stmt), nvalues + nargs, sql.c_str());
    return false;
  }
  int rc = SQLITE_OK;
  for (size_t i = 0; i < nvalues && rc == SQLITE_OK; ++i, ++index) {
    switch (values->GetKind(i)) {
      case ContentValues::kInt32:
        rc = sqlite3_bind_int(stmt, index, values->GetInt(i));
        break;
      case ContentValues::kInt64:
        rc = sqlite3_bind_int64(stmt, index, values->GetInt64(i));
        break;
      case ContentValues::kText:
        rc = values->GetText(i) != nullptr
                 ? sqlite3_bind_text(stmt, index, values->GetText(i), -1, SQLITE_STATIC)
                 : sqlite3_bind_null(stmt, index);
        break;
      case ContentValues::kBlob:
        rc = values->GetBlob(i) != nullptr
                 ? sqlite3_bind_blob(stmt, index, values->GetBlob(i), values->GetBlobSize(i),
                                     SQLITE_STATIC)
                 : sqlite3_bind_zeroblob(stmt, index, 0);
        break;
    }
  }
  for (size_t i = 0; i < nargs && rc == SQLITE_OK; ++i, ++index) {
    const Selection::Arg& a = selection->GetArgs()[i];
    switch (a.kind) {
      case ContentValues::kInt32:
        rc = sqlite3_bind_int(stmt, index, static_cast<int>(a.i64));
        break;
      case ContentValues::kInt64:
        rc = sqlite3_bind_int64(stmt, index, a.i64);
        break;
      case ContentValues::kText:
        rc = sqlite3_bind_text64(stmt, index, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case ContentValues::kBlob:
        rc = sqlite3_bind_blob64(stmt, index, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT);
        break;
    }
  }
  if (rc != SQLITE_OK) {
    YT_LOGE("sqlite3_bind() error : %s; SQL : %s", sqlite3_errmsg(db), sql.c_str());
    return false;
  }
  return true;
}

void JoinNames(const ContentValues& values, const char* prefix, const char* infix,
               std::string* out) {
  for (size_t i = 0; i < values.Size(); ++i) {
    if (i > 0) out->append(", ");
    out->append(prefix);
    out->append(values.GetName(i));
    if (infix != nullptr) {
      out->append(infix);
      out->append(values.GetName(i));
    }
  }
}

void BuildSelect(const char* table, const char* const* projection, int projection_count,
                 const char* where, const char* order_by, std::string* sql) {
  sql->assign("SELECT ");
  for (int i = 0; i < projection_count; ++i) {
    if (i > 0) sql->append(", ");
    sql->append(projection[i]);
  }
  if (where != nullptr && *where == '\0') where = nullptr;
  if (order_by != nullptr && *order_by == '\0') order_by = nullptr;
  if (where != nullptr && order_by != nullptr) {
    StringAppendFormat(sql, " FROM %s WHERE %s ORDER BY %s ", table, where, order_by);
  } else if (where != nullptr) {
    StringAppendFormat(sql, " FROM %s WHERE %s ", table, where);
  } else if (order_by != nullptr) {
    StringAppendFormat(sql, " FROM %s ORDER BY %s ", table, order_by);
  } else {
    StringAppendFormat(sql, " FROM %s ", table);
  }
}

// Binds and steps once a prepared statement that returns no rows, logging
// any failure once. Returns the step result (SQLITE_DONE on success;
// SQLITE_ERROR when the bind failed). A constraint failure of an aborting
// insert is a warning, not an error.
int StepStatement(sqlite3* db, sqlite3_stmt* stmt, const std::string& sql,
                  const ContentValues* values, const Selection* selection,
                  bool constraint_is_warning) {
  if (!BindAll(db, stmt, values, selection, sql)) return SQLITE_ERROR;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    YT_LOGE(YT_STEP_ERROR, "statement returned rows", sql.c_str());
  } else if (rc != SQLITE_DONE) {
    if ((rc & 0xff) == SQLITE_CONSTRAINT && constraint_is_warning) {
      YT_LOGW("abort insert due to constraint: SQL: %s", sql.c_str());
    } else {
      YT_LOGE(YT_STEP_ERROR, sqlite3_errmsg(db), sql.c_str());
    }
  }
  return rc;
}

void LogPrepareError(sqlite3* db, const std::string& sql, bool is_delete) {
  if (is_delete) {
    YT_LOGE("sqlite3_prepare_v2() eror : %s; SQL : %s", sqlite3_errmsg(db), sql.c_str());
  } else {
    YT_LOGE("sqlite3_prepare_v2() error : %s; SQL : %s", sqlite3_errmsg(db), sql.c_str());
  }
}

// Prepares, binds, steps once and finalizes a statement that returns no
// rows (see StepStatement). SQLITE_ERROR when the prepare failed.
int RunStatement(sqlite3* db, const std::string& sql, const ContentValues* values,
                 const Selection* selection, bool is_delete, bool constraint_is_warning) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    LogPrepareError(db, sql, is_delete);
    sqlite3_finalize(stmt);
    return SQLITE_ERROR;
  }
  if (stmt == nullptr) return SQLITE_DONE;  // only blanks or a comment
  int rc = StepStatement(db, stmt, sql, values, selection, constraint_is_warning);
  sqlite3_finalize(stmt);
  return rc;
}

}  // namespace

// ---- cursor ----

XSQLiteCursor::XSQLiteCursor(sqlite3_stmt* stmt) : stmt_(stmt), finished_(stmt == nullptr) {}

XSQLiteCursor::XSQLiteCursor(sqlite3_stmt* stmt, std::shared_ptr<StatementHome> home,
                             std::string sql)
    : stmt_(stmt), finished_(stmt == nullptr), home_(std::move(home)), sql_(std::move(sql)) {}

XSQLiteCursor::~XSQLiteCursor() {
  if (stmt_ != nullptr && home_ != nullptr) {
    bool kept = false;
    {
      DbMutexGuard guard(sqlite3_db_handle(stmt_));
      if (home_->owner != nullptr) {
        home_->owner->Give(sql_, stmt_);
        kept = true;
      }
    }
    // A closed connection ends with its last statement: finalized outside
    // its mutex, which goes with it.
    if (kept) return;
  }
  sqlite3_finalize(stmt_);
}

bool XSQLiteCursor::MoveToNext() {
  if (finished_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    sqlite3* db = sqlite3_db_handle(stmt_);
    YT_LOGE(YT_STEP_ERROR, sqlite3_errmsg(db), sqlite3_sql(stmt_));
  }
  finished_ = true;
  return false;
}

bool XSQLiteCursor::GetBool(int column) { return GetInt(column) != 0; }
int32_t XSQLiteCursor::GetInt(int column) {
  return stmt_ != nullptr ? sqlite3_column_int(stmt_, column) : 0;
}
int64_t XSQLiteCursor::GetInt64(int column) {
  return stmt_ != nullptr ? sqlite3_column_int64(stmt_, column) : 0;
}
const char* XSQLiteCursor::GetString(int column) {
  return stmt_ != nullptr ? reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column))
                          : nullptr;
}
const void* XSQLiteCursor::GetBlob(int column) {
  return stmt_ != nullptr ? sqlite3_column_blob(stmt_, column) : nullptr;
}
int32_t XSQLiteCursor::GetBlobSize(int column) {
  return stmt_ != nullptr ? sqlite3_column_bytes(stmt_, column) : 0;
}

// ---- connection ----

XSQLite::~XSQLite() { Close(false); }

sqlite3_mutex* XSQLite::GetMutex() const {
  return db_ != nullptr ? sqlite3_db_mutex(db_) : nullptr;
}

sqlite3_stmt* XSQLite::Take(const std::string& sql, bool is_delete) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->in_use) {
    it->second->in_use = true;
    --ready_;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
          SQLITE_OK ||
      stmt == nullptr) {
    LogPrepareError(db_, sql, is_delete);
    sqlite3_finalize(stmt);
    return nullptr;
  }
  if (it != cache_.end()) return stmt;  // the cached one is in use: this one is not kept
  if (lru_.size() >= kStatementCacheSize) {
    // The least recently taken statement that is not in use goes; when all
    // are, this one is not kept.
    auto old = lru_.end();
    for (auto at = lru_.end(); at != lru_.begin();) {
      --at;
      if (!at->in_use) {
        old = at;
        break;
      }
    }
    if (old == lru_.end()) return stmt;
    cache_.erase(old->sql);
    sqlite3_finalize(old->stmt);
    lru_.erase(old);
    --ready_;
  }
  lru_.push_front(CachedStatement{sql, stmt, true});
  cache_[sql] = lru_.begin();
  return stmt;
}

void XSQLite::Give(const std::string& sql, sqlite3_stmt* stmt) {
  // The bound texts and blobs belong to the caller: drop them now.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  auto it = cache_.find(sql);
  if (it != cache_.end() && it->second->stmt == stmt) {
    it->second->in_use = false;
    ++ready_;
    return;
  }
  sqlite3_finalize(stmt);
}

void XSQLite::FinalizeCache() {
  // A statement in use belongs to its cursor now, which finalizes it.
  for (CachedStatement& c : lru_) {
    if (!c.in_use) sqlite3_finalize(c.stmt);
  }
  lru_.clear();
  cache_.clear();
  ready_ = 0;
}

int XSQLite::Run(const std::string& sql, const ContentValues* values,
                 const Selection* selection, bool is_delete, bool constraint_is_warning) {
  sqlite3_stmt* stmt = Take(sql, is_delete);
  if (stmt == nullptr) return SQLITE_ERROR;
  int rc = StepStatement(db_, stmt, sql, values, selection, constraint_is_warning);
  Give(sql, stmt);
  return rc;
}

err_t XSQLite::Open(const std::string& path) {
  Close(false);
  path_ = path;
  if (sqlite3_threadsafe() == 0) {
    YT_LOGE("sqlite3_open(%s) failed : %s", path.c_str(), "library built without threads");
    return ERR_SQLITE;
  }
  // SQLite gives journals the mode of the database file, so creating the file
  // 0600 here keeps every file of the database private.
  if (!OsExists(path)) {
    OsFile file;
    if (file.Open(path, "wb") == 0) {
      file.Close();
      OsChmod(path, 0600);
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    YT_LOGE("sqlite3_open(%s) failed : %s", path.c_str(),
            db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return ERR_SQLITE;
  }
  if (sqlite3_db_mutex(db) == nullptr) {
    YT_LOGE("sqlite3_open(%s) failed : %s", path.c_str(), "connection has no mutex");
    sqlite3_close_v2(db);
    return ERR_SQLITE;
  }
  db_ = db;
  busy_ = std::make_unique<BusyWait>();
  busy_->path = path;
  KeepBusyWait();
  home_ = std::make_shared<StatementHome>(StatementHome{this});
  return ERR_SUCCESS;
}

namespace {

// What the database file and its write-ahead log look like now: a commit
// changes one of them.
std::string FilesMark(const std::string& path) {
  std::string mark;
  for (const char* suffix : {"", "-wal"}) {
    OsFileStat st;
    if (OsStat(path + suffix, &st) != 0) {
      mark += "-;";
      continue;
    }
    mark += std::to_string(st.change_ns) + "," + std::to_string(st.length) + "," +
            std::to_string(st.inode) + ";";
  }
  return mark;
}

}  // namespace

int XSQLite::WaitWhileBusy(void* arg, int count) {
  BusyWait* wait = static_cast<BusyWait*>(arg);
  const int64_t now = OsMonotonicMs();
  std::string mark = FilesMark(wait->path);
  if (count == 0) {
    wait->began_ms = now;
    wait->quiet_since_ms = now;
  } else if (mark != wait->mark) {
    wait->quiet_since_ms = now;  // the holder committed: it is not stuck
  }
  wait->mark = std::move(mark);
  if (now - wait->quiet_since_ms >= wait->quiet_ms ||
      now - wait->began_ms >= int64_t{wait->quiet_ms} * kBusyLongestWaits) {
    return 0;
  }
  // Short pauses first, as SQLite's own wait: a lock held for one statement
  // is taken a moment after it ends.
  static const int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
  const int kPauses = static_cast<int>(sizeof(kPausesMs) / sizeof(kPausesMs[0]));
  int pause_ms = count < kPauses ? kPausesMs[count] : 100;
  const int64_t left = wait->quiet_ms - (now - wait->quiet_since_ms);
  if (pause_ms > left) pause_ms = static_cast<int>(left);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  return 1;
}

void XSQLite::KeepBusyWait() { sqlite3_busy_handler(db_, &XSQLite::WaitWhileBusy, busy_.get()); }

void XSQLite::SetBusyTimeout(int quiet_ms) {
  if (db_ == nullptr) return;
  DbMutexGuard guard(db_);
  busy_->quiet_ms = quiet_ms;
}

void XSQLite::Close(bool delete_file) {
  if (db_ == nullptr) return;
  {
    DbMutexGuard guard(db_);
    FinalizeCache();
    if (home_ != nullptr) home_->owner = nullptr;
  }
  home_.reset();
  wide_holders_ = 0;
  // With statements still open the connection lingers until they end, and
  // waits for a lock by SQLite's own measure (the wait here goes with it).
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  busy_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  if (delete_file) DeleteDatabaseFiles(path_);
}

err_t XSQLite::UseWriteAheadLog() {
  if (db_ == nullptr) return ERR_SQLITE;
  DbMutexGuard guard(db_);
  sqlite3_stmt* stmt = nullptr;
  const char kWal[] = "PRAGMA journal_mode=WAL;";
  bool wal = false;
  if (sqlite3_prepare_v2(db_, kWal, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(stmt, 0);
    wal = mode != nullptr && sqlite3_stricmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  }
  sqlite3_finalize(stmt);
  if (!wal) {
    YT_LOGW("%s: database %s keeps its journal mode", kWal, path_.c_str());
    return ERR_SQLITE;
  }
  // The log (emptied) and its index stay when the database closes: a start
  // that finds the data folder full then still opens and reads it, where
  // making them anew would fail.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // A log that grew during a large batch does not keep its size once it
  // starts over.
  const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimit) + ";";
  if (sqlite3_exec(db_, limit.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    YT_LOGW("%s: %s", limit.c_str(), sqlite3_errmsg(db_));
  }
  return RunStatement(db_, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, false, false) ==
                 SQLITE_DONE
             ? ERR_SUCCESS
             : ERR_SQLITE;
}

void XSQLite::ReleaseMemory() {
  if (db_ == nullptr) return;
  DbMutexGuard guard(db_);
  sqlite3_db_release_memory(db_);
}

void XSQLite::HoldWideCache(bool hold) {
  if (db_ == nullptr) return;
  DbMutexGuard guard(db_);
  if (hold) {
    if (wide_holders_++ > 0) return;
    sqlite3_stmt* stmt = nullptr;
    usual_cache_ = 0;
    if (sqlite3_prepare_v2(db_, "PRAGMA cache_size;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      usual_cache_ = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    if (usual_cache_ == 0) {  // not read: nothing to come back to
      wide_holders_ = 0;
      return;
    }
    const std::string wide = "PRAGMA cache_size=-" + std::to_string(kWideCacheKiB) + ";";
    if (sqlite3_exec(db_, wide.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      YT_LOGW("%s: %s", wide.c_str(), sqlite3_errmsg(db_));
    }
    return;
  }
  if (wide_holders_ == 0 || --wide_holders_ > 0) return;
  const std::string usual = "PRAGMA cache_size=" + std::to_string(usual_cache_) + ";";
  if (sqlite3_exec(db_, usual.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    YT_LOGW("%s: %s", usual.c_str(), sqlite3_errmsg(db_));
  }
}

void XSQLite::Checkpoint() {
  if (db_ == nullptr) return;
  DbMutexGuard guard(db_);
  int in_log = 0;
  int copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
  if (rc != SQLITE_OK) {
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      YT_LOGW("Checkpoint of %s fail : %s", path_.c_str(), sqlite3_errmsg(db_));
    }
    return;
  }
  // All of it is in the file: the log goes, unless someone started reading
  // or writing since (then it waits for the next time).
  if (in_log > 0 && copied == in_log) {
    sqlite3_busy_timeout(db_, 0);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    KeepBusyWait();
  }
}

void XSQLite::CheckpointIfLarge() {
  if (db_ == nullptr) return;
  OsFileStat st;
  if (OsStat(path_ + "-wal", &st) != 0 || st.length <= kWalSizeLimit) return;
  Checkpoint();
}

err_t XSQLite::ExecSql(const char* sql) {
  if (db_ == nullptr) {
    YT_LOGE("sqlite3_prepare_v2() error : %s; SQL : %s", "database not open", sql);
    return ERR_SQLITE;
  }
  DbMutexGuard guard(db_);
  int rc = RunStatement(db_, sql, nullptr, nullptr, false, false);
  return rc == SQLITE_DONE ? ERR_SUCCESS : ERR_SQLITE;
}

err_t XSQLite::ExecBatch(const char* const* statements, int count) {
  if (db_ == nullptr) {
    YT_LOGE("DB Error : %s; SQL : BEGIN TRANSACTION", "database not open");
    return ERR_SQLITE;
  }
  XSQLiteTransation txn(this);
  // When the transaction could not begin, each statement commits on its own.
  bool began = txn.GetError() == ERR_SUCCESS;
  for (int i = 0; i < count; ++i) {
    if (RunStatement(db_, statements[i], nullptr, nullptr, false, false) !=
        SQLITE_DONE) {
      txn.SetError(ERR_SQLITE);
      return ERR_SQLITE;
    }
  }
  if (txn.End() != ERR_SUCCESS && began) return ERR_SQLITE;  // commit failed, logged
  return ERR_SUCCESS;
}

std::unique_ptr<ICursor2> XSQLite::Query(const char* table, const char* const* projection,
                                         int projection_count, const char* where) {
  Selection sel;
  if (where != nullptr) sel.SetWhere("%s", where);
  return QueryBySelection(table, projection, projection_count, &sel, nullptr);
}

std::unique_ptr<ICursor2> XSQLite::QueryBySelection(const char* table,
                                                    const char* const* projection,
                                                    int projection_count,
                                                    const Selection* selection,
                                                    const char* order_by) {
  std::string sql;
  BuildSelect(table != nullptr ? table : "(null)", projection, projection_count,
              selection != nullptr ? selection->GetWhere() : nullptr, order_by, &sql);
  if (db_ == nullptr || table == nullptr) {
    YT_LOGE(YT_PREPARE_ERROR, db_ == nullptr ? "database not open" : "no such table",
            sql.c_str());
    return std::make_unique<XSQLiteCursor>(nullptr);
  }
  DbMutexGuard guard(db_);
  // Kept prepared: a sync looks rows up one path at a time with one text.
  sqlite3_stmt* stmt = Take(sql, false);
  if (stmt == nullptr) return std::make_unique<XSQLiteCursor>(nullptr);
  if (!BindAll(db_, stmt, nullptr, selection, sql)) {
    Give(sql, stmt);
    return std::make_unique<XSQLiteCursor>(nullptr);
  }
  return std::make_unique<XSQLiteCursor>(stmt, home_, std::move(sql));
}

const XSQLite::InsertText* XSQLite::InsertTextOf(const char* table, const ContentValues& values,
                                                 int32_t conflict, const char* verb) {
  for (auto it = insert_texts_.begin(); it != insert_texts_.end(); ++it) {
    if (it->conflict != conflict || it->names.size() != values.Size() || it->table != table) {
      continue;
    }
    size_t i = 0;
    while (i < values.Size() && it->names[i] == values.GetName(i)) ++i;
    if (i < values.Size()) continue;
    insert_texts_.splice(insert_texts_.begin(), insert_texts_, it);
    return &insert_texts_.front();
  }
  InsertText text;
  text.table = table;
  text.conflict = conflict;
  text.names.reserve(values.Size());
  for (size_t i = 0; i < values.Size(); ++i) text.names.emplace_back(values.GetName(i));
  text.insert.reserve(64 + values.Size() * 32);
  text.insert.append(verb).append(" ").append(table).append(" (");
  JoinNames(values, "", nullptr, &text.insert);
  text.insert.append(") VALUES (");
  JoinNames(values, "@", nullptr, &text.insert);
  text.insert.append(");");
  if (conflict == kConflictNewerUsn) {
    // The row of that path first, by its unique index; the insert only when
    // the update wrote nothing (an insert tried first would use up a number
    // of the id sequence for every row already there: now only a row at that
    // usn or above does, which a pull brings only by exception). Parameters
    // by number, so that they bind in the order of the values.
    const int path = values.Find("path");
    const int usn = values.Find("usn");
    std::string& update = text.update;
    update.reserve(96 + values.Size() * 32);
    update.append("UPDATE ").append(table).append(" SET ");
    bool any = false;
    for (size_t i = 0; i < values.Size(); ++i) {
      if (static_cast<int>(i) == path) continue;
      update.append(any ? ", " : "").append(values.GetName(i)).append("=?");
      update.append(std::to_string(i + 1));
      any = true;
    }
    update.append(" WHERE path=?").append(std::to_string(path + 1));
    update.append(" AND usn<?").append(std::to_string(usn + 1)).append(";");
  }
  if (insert_texts_.size() >= kInsertTextCacheSize) insert_texts_.pop_back();
  insert_texts_.push_front(std::move(text));
  return &insert_texts_.front();
}

InsertOutcome XSQLite::InsertRow(const char* table, const ContentValues& values,
                                 int32_t conflict, int64_t* row_id) {
  const char* verb;
  switch (conflict) {
    case kConflictAbort: verb = "INSERT INTO"; break;
    case kConflictIgnore: verb = "INSERT OR IGNORE INTO"; break;
    case kConflictReplace: verb = "INSERT OR REPLACE INTO"; break;
    case kConflictNewerUsn: verb = "INSERT OR IGNORE INTO"; break;
    default:
      YT_LOGE("insert into %s: unknown conflict mode %d", table != nullptr ? table : "(null)",
              conflict);
      return kInsertFailed;
  }
  if (db_ == nullptr || table == nullptr) {
    std::string sql;
    sql.append(verb).append(" ").append(table != nullptr ? table : "(null)").append(" (");
    JoinNames(values, "", nullptr, &sql);
    sql.append(") VALUES (");
    JoinNames(values, "@", nullptr, &sql);
    sql.append(");");
    YT_LOGE(YT_PREPARE_ERROR, db_ == nullptr ? "database not open" : "no such table",
            sql.c_str());
    return kInsertFailed;
  }
  if (conflict == kConflictNewerUsn && (values.Find("path") < 0 || values.Find("usn") < 0)) {
    YT_LOGE("insert into %s by a newer usn: path or usn not given", table);
    return kInsertFailed;
  }
  DbMutexGuard guard(db_);
  // Kept while the statements run: a text is dropped only by a later call.
  const InsertText* text = InsertTextOf(table, values, conflict, verb);
  if (conflict == kConflictNewerUsn) {
    int rc = Run(text->update, &values, nullptr, false, false);
    if (rc != SQLITE_DONE) return kInsertFailed;
    if (sqlite3_changes(db_) > 0) return kInsertDone;
    // No row of that path, or one at that usn or above: the insert is then
    // ignored.
  }
  int rc = Run(text->insert, &values, nullptr, false, conflict == kConflictAbort);
  if (rc != SQLITE_DONE) return kInsertFailed;
  if ((conflict == kConflictIgnore || conflict == kConflictNewerUsn) && sqlite3_changes(db_) == 0) {
    return kInsertSkipped;
  }
  if (row_id != nullptr) *row_id = sqlite3_last_insert_rowid(db_);
  return kInsertDone;
}

XSQLite::NewerRows::~NewerRows() {
  if (update_stmt_ == nullptr && insert_stmt_ == nullptr) return;
  DbMutexGuard guard(db_->db_);
  if (update_stmt_ != nullptr) db_->Give(update_, update_stmt_);
  if (insert_stmt_ != nullptr) db_->Give(insert_, insert_stmt_);
}

bool XSQLite::NewerRows::Prepare(const ContentValues& values) {
  prepared_ = true;
  if (db_->db_ == nullptr || table_ == nullptr || values.Find("path") < 0 ||
      values.Find("usn") < 0) {
    return false;
  }
  DbMutexGuard guard(db_->db_);
  const InsertText* text = db_->InsertTextOf(table_, values, kConflictNewerUsn,
                                             "INSERT OR IGNORE INTO");
  update_ = text->update;
  insert_ = text->insert;
  update_stmt_ = db_->Take(update_, false);
  insert_stmt_ = db_->Take(insert_, false);
  if (update_stmt_ == nullptr || insert_stmt_ == nullptr) return false;
  names_.reserve(values.Size());
  for (size_t i = 0; i < values.Size(); ++i) names_.push_back(values.GetName(i));
  return true;
}

int XSQLite::NewerRows::Step(sqlite3_stmt* stmt, const std::string& sql,
                             const ContentValues& values) {
  sqlite3_reset(stmt);
  const int rc = StepStatement(db_->db_, stmt, sql, &values, nullptr, false);
  // The texts and blobs bound belong to the caller's row.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE ? sqlite3_changes(db_->db_) : -1;
}

InsertOutcome XSQLite::NewerRows::Write(const ContentValues& values) {
  if (!prepared_) failed_ = !Prepare(values);
  bool same = !failed_ && values.Size() == names_.size();
  for (size_t i = 0; same && i < names_.size(); ++i) same = values.GetName(i) == names_[i];
  if (!same) return db_->InsertRow(table_, values, kConflictNewerUsn, nullptr);
  DbMutexGuard guard(db_->db_);
  int n = Step(update_stmt_, update_, values);
  if (n != 0) return n > 0 ? kInsertDone : kInsertFailed;
  n = Step(insert_stmt_, insert_, values);
  if (n != 0) return n > 0 ? kInsertDone : kInsertFailed;
  return kInsertSkipped;
}

int32_t XSQLite::Insert(const char* table, const ContentValues& values, int32_t conflict) {
  int64_t id = -1;
  switch (InsertRow(table, values, conflict, &id)) {
    case kInsertDone: return static_cast<int32_t>(id);
    case kInsertSkipped: return kInsertIgnored;
    default: return -1;
  }
}

int32_t XSQLite::Update(const char* table, const ContentValues& values, const char* where) {
  Selection sel;
  if (where != nullptr) sel.SetWhere("%s", where);
  return UpdateBySelection(table, values, &sel);
}

int32_t XSQLite::UpdateBySelection(const char* table, const ContentValues& values,
                                   const Selection* selection) {
  const char* where = selection != nullptr ? selection->GetWhere() : nullptr;
  const char* t = table != nullptr ? table : "(null)";
  std::string sql;
  sql.reserve(64 + values.Size() * 32 + (where != nullptr ? strlen(where) : 0));
  sql.append("UPDATE ").append(t).append(" SET ");
  JoinNames(values, "", "=@", &sql);
  if (where != nullptr) sql.append(" WHERE ").append(where);
  sql.append(";");
  if (db_ == nullptr || table == nullptr) {
    YT_LOGE(YT_PREPARE_ERROR, db_ == nullptr ? "database not open" : "no such table", sql.c_str());
    return -1;
  }
  DbMutexGuard guard(db_);
  int rc = Run(sql, &values, selection, false, false);
  return rc == SQLITE_DONE ? sqlite3_changes(db_) : -1;
}

int32_t XSQLite::Delete(const char* table, const char* where) {
  Selection sel;
  if (where != nullptr) sel.SetWhere("%s", where);
  return DeleteBySelection(table, &sel);
}

int32_t XSQLite::DeleteBySelection(const char* table, const Selection* selection) {
  std::string sql;
  const char* where = selection != nullptr ? selection->GetWhere() : nullptr;
  const char* t = table != nullptr ? table : "(null)";
  if (where != nullptr) {
    StringFormat(&sql, "DELETE FROM %s WHERE %s;", t, where);
  } else {
    StringFormat(&sql, "DELETE FROM %s;", t);
  }
  if (db_ == nullptr || table == nullptr) {
    YT_LOGE("sqlite3_prepare_v2() eror : %s; SQL : %s",
            db_ == nullptr ? "database not open" : "no such table", sql.c_str());
    return -1;
  }
  DbMutexGuard guard(db_);
  int rc = Run(sql, nullptr, selection, true, false);
  return rc == SQLITE_DONE ? sqlite3_changes(db_) : -1;
}

// ---- mutex guard and transaction ----

DbMutexGuard::DbMutexGuard(sqlite3* db) : mutex_(db != nullptr ? sqlite3_db_mutex(db) : nullptr) {
  if (mutex_ != nullptr) sqlite3_mutex_enter(mutex_);
}

DbMutexGuard::~DbMutexGuard() {
  if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
}

XSQLiteTransation::XSQLiteTransation(XSQLite* sqlite)
    : db_(sqlite != nullptr ? sqlite->GetHandle() : nullptr), mutex_(nullptr) {
  Begin();
}

XSQLiteTransation::XSQLiteTransation(sqlite3* db) : db_(db), mutex_(nullptr) { Begin(); }

void XSQLiteTransation::Begin() {
  if (db_ == nullptr) {
    YT_LOGE("DB Error : %s; SQL : BEGIN TRANSACTION", "database not open");
    error_ = ERR_SQLITE;
    ended_ = true;
    return;
  }
  mutex_ = sqlite3_db_mutex(db_);
  if (mutex_ != nullptr) sqlite3_mutex_enter(mutex_);
  // Holding the connection's mutex, no other thread can open or close a
  // transaction on it, so the autocommit state tells whether this thread is
  // already inside one.
  nested_ = sqlite3_get_autocommit(db_) == 0;
  // The write lock is taken at the start. A transaction that began as a
  // reader and writes later cannot wait for another connection's writer:
  // SQLite fails it at once with "database is locked" (or, in a write-ahead
  // log, because its snapshot is stale). Begun immediate, it waits under the
  // busy timeout like any single statement.
  char* msg = nullptr;
  if (sqlite3_exec(db_, nested_ ? "SAVEPOINT yt_nested;" : "BEGIN IMMEDIATE TRANSACTION;",
                   nullptr, nullptr, &msg) != SQLITE_OK) {
    YT_LOGE("DB Error : %s; SQL : BEGIN TRANSACTION", msg != nullptr ? msg : "");
    sqlite3_free(msg);
    error_ = ERR_SQLITE;
  }
}

err_t XSQLiteTransation::End() {
  if (ended_) return error_;
  ended_ = true;
  const char* sql;
  if (nested_) {
    sql = error_ != ERR_SUCCESS ? "ROLLBACK TO yt_nested; RELEASE yt_nested;"
                                : "RELEASE yt_nested;";
  } else {
    sql = error_ != ERR_SUCCESS ? "ROLLBACK;" : "COMMIT;";
  }
  char* msg = nullptr;
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (code != SQLITE_OK) {
    end_code_ = code;
    YT_LOGE("DB Error : %s; SQL : %s", msg != nullptr ? msg : "", sql);
    sqlite3_free(msg);
    if (!nested_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    error_ = ERR_SQLITE;
  }
  if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
  return error_;
}

XSQLiteTransation::~XSQLiteTransation() { End(); }

int DeleteDatabaseFiles(const std::string& path) {
  int result = 0;
  static const char* const kSuffixes[] = {"", "-journal", "-wal", "-shm"};
  for (const char* suffix : kSuffixes) {
    std::string file = path + suffix;
    if (OsDeleteFile(file, false) != 0) {
      YT_LOGE("delete database file %s fail : %s", file.c_str(), OsGetLastErr());
      result = -1;
    }
  }
  return result;
}

}  // namespace yt
