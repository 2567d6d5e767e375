// Shared pieces of the content store's tests: a temporary folder and a log
// sink that records lines.
#ifndef YT_KERNEL_DATABASE_TEST_SUPPORT_H_
#define YT_KERNEL_DATABASE_TEST_SUPPORT_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_values.h"
#include "kernel/database/xsqlite.h"
#include "kernel/runtime/log.h"

namespace yt {
namespace testing_support {

// A file row with every column set, at path.
inline void FillFile(ContentValues* v, const char* path) {
  // Each column the File table declares NOT NULL gets a value, since none has a default and an
  // insert lacking one would be refused. The id and the nullable columns stay unset. Rows of one
  // table need different paths: path is UNIQUE.
  v->PutInt("type", 1);
  v->PutInt("status", 1);
  v->PutInt64("mtime", 1);
  v->PutInt64("length", 1);
  v->PutInt64("usn", 1);
  v->PutString("sha1", "", false);
  v->PutInt("unix_attr", 0644);
  v->PutInt("android_attr", 0);
  v->PutInt("win_attr", 0);
  v->PutInt("local_vclock", 1);
  v->PutString("path", path, false);
}

// A batch condition that runs fn.
class FnCondition : public OperationCondition {
 public:
  explicit FnCondition(std::function<bool(ContentOperation*)> fn) : fn_(std::move(fn)) {}
  bool Evaluate(ContentOperation* op) override { return fn_(op); }

 private:
  std::function<bool(ContentOperation*)> fn_;
};

// Owns a fresh folder for its lifetime. Declare it before whatever opens files in it, so that
// those are destroyed first and the folder is removed last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char templ[] = "/tmp/yt_db_XXXXXX";
    char* p = mkdtemp(templ);
    path_ = p != nullptr ? p : "";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct LogLine {
  int level;
  std::string text;
};

// Receives the process's log lines from construction to destruction. The destructor sets the
// logger to null, not to the previous one, so captures do not nest.
class LogCapture : public ILogger {
 public:
  LogCapture() { SetLogger(this); }
  ~LogCapture() override { SetLogger(nullptr); }
  void Log(int level, const char*, int, const char*, uint32_t, const char* text,
           int len) override {
    std::lock_guard<std::mutex> l(mu_);
    // The text is taken by its length and does not rely on a terminating zero.
    lines_.push_back({level, std::string(text, len)});
  }
  // Returns a copy, so a caller can walk the lines while other threads go on logging.
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  int Count(int level) {
    int n = 0;
    // Lines() takes and releases mu_ itself; holding it here as well would deadlock. Only the
    // exact level counts, not more severe ones.
    for (const LogLine& l : Lines()) n += l.level == level;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline int FileMode(const std::string& path) {
  struct stat st;
  // The mask drops the file type: a regular file's 0100600 gives 0600. -1 cannot be mistaken for a
  // mode.
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

inline std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as "", just like an empty one.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs statements on a file with a plain connection of its own (fixtures and
// checks that must not go through the code under test).
inline bool RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);  // a kernel may be writing
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) fprintf(stderr, "fixture: %s\n", err != nullptr ? err : "?");
  sqlite3_free(err);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

// Rows of a query as "a|b|c" texts (NULL as "NULL").
inline std::vector<std::string> RawRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Read-only, so a missing file is not created by looking at it; it yields no rows.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(row);
    }
  } else {
    // A statement that does not compile becomes a row of its own, so a comparison with expected
    // rows shows the reason.
    rows.push_back(std::string("ERROR: ") + sqlite3_errmsg(db));
  }
  // The statement goes first: sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

}  // namespace testing_support
}  // namespace yt

#endif  // YT_KERNEL_DATABASE_TEST_SUPPORT_H_
