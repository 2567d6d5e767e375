// 100,000 File rows written through the batched operations (100 batches of
// 1000 inserts, each stamped by a condition as the scans do), beside raw
// prepared inserts with the same commit count on the same schema and
// journal settings.
#include <sqlite3.h>

#include <cinttypes>
#include <memory>

#include "bench/bench_util.h"
#include "kernel/database/content_operation.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/sync/usn.h"

namespace {

// Weighs one row set on two write paths and reports how much the batched one costs. main sets up
// the content framework first, since ThroughBatches needs its resolver, then runs both paths in
// turn three times, each run with its own database name, and compares the middle timings. Opening
// a database, creating its schema and dropping the provider stay outside the clock on both sides,
// so just the inserts and their commits are timed.
constexpr int kRows = 100000;
// kRows must stay a multiple of this: both loops finish a batch only when it is full, so a
// remainder would be left unapplied on one side and uncommitted on the other.
constexpr int kBatch = 1000;
const char kSchema[] =
    "CREATE TABLE File ( id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER NOT NULL, status "
    "INTEGER NOT NULL, mtime BIGINT NOT NULL, length BIGINT NOT NULL, usn BIGINT NOT NULL, sha1 "
    "TEXT NOT NULL, unix_attr INTEGER NOT NULL, android_attr INTEGER NOT NULL, win_attr INTEGER "
    "NOT NULL, local_vclock INTEGER NOT NULL, remote_vclock BLOB, path TEXT UNIQUE NOT NULL, uid "
    "BIGINT, gid BIGINT, alias TEXT); CREATE INDEX UsnIndex ON FILE (usn);";
const char kSha1[] = "0123456789abcdef0123456789abcdef01234567";

std::string PathOf(int i) {
  char buf[64];
  // Each folder holds 1000 files, so one batch fills exactly one folder: row 12345 becomes
  // /folder012/file012345.txt. The number makes the path distinct, as the UNIQUE column demands.
  snprintf(buf, sizeof(buf), "/folder%03d/file%06d.txt", i / 1000, i);
  return buf;
}

class Stamp : public yt::OperationCondition {
 public:
  // Supplies the usn that the loop in ThroughBatches leaves out of the values; returning true lets
  // the insert go ahead.
  bool Evaluate(yt::ContentOperation* op) override {
    op->GetContentValues()->PutInt64("usn", yt::NextUsn());
    return true;
  }
};

double ThroughBatches(const std::string& dir, int run) {
  char uuid[64];
  snprintf(uuid, sizeof(uuid), "5f0e2a3c-0000-4000-8000-%012d", run);
  auto tree = std::make_shared<yt::TreeProvider>(uuid);
  if (tree->OnCreate(dir) != yt::ERR_SUCCESS) bench::Die("tree database");
  yt::GetContentResolver()->AddProvider(tree);
  yt::Uri uri = yt::TreeFileUri(uuid);
  std::string authority = yt::TreeProviderAuthority(uuid);
  // Every operation gets the address of this one object, so it is declared outside the timed call
  // and outlives the batch.
  Stamp stamp;
  double t = bench::Time([&] {
    yt::OperationList batch;
    for (int i = 0; i < kRows; ++i) {
      yt::InsertOperation* op = batch.NewInsertOperation(uri, 1);
      op->SetCondition(&stamp, false);
      yt::ContentValues* v = op->GetContentValues();
      v->PutInt("type", 1);
      v->PutInt("status", 1);
      v->PutInt64("mtime", 1700000000000 + i);
      v->PutInt64("length", 1024);
      v->PutStdString("sha1", kSha1, true);
      v->PutInt("unix_attr", 0644);
      v->PutInt("win_attr", 0x20);
      v->PutInt("android_attr", 0644);
      v->PutInt("local_vclock", 1);
      v->PutStdString("path", PathOf(i), true);
      v->PutStdString("alias", "", true);
      if (batch.GetCount() == kBatch) {
        // Any result other than a full batch ends the program, so a partly applied batch cannot
        // pass as a fast run.
        if (yt::GetContentResolver()->ApplyBatch(authority, &batch) != kBatch) {
          bench::Die("batch not applied");
        }
        // The count has to start from zero again, or the equality test above would not match after
        // the next 1000 inserts.
        batch.Clear();
      }
    }
  });
  yt::GetContentResolver()->DelProvider(authority, true);
  return t;
}

void Check(int rc, sqlite3* db, const char* what) {
  // SQLITE_DONE counts as success because that is what sqlite3_step returns for a finished insert.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) bench::Die(std::string(what) + ": " + sqlite3_errmsg(db));
}

double RawInserts(const std::string& dir, int run) {
  std::string path = dir + "/raw" + std::to_string(run) + ".db";
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  // The switch to WAL has to happen outside a transaction, so it comes before the first BEGIN.
  Check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     nullptr),
        db, "pragma");
  Check(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr), db, "schema");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db,
                           "INSERT OR IGNORE INTO File (type, status, mtime, length, sha1, "
                           "unix_attr, win_attr, android_attr, local_vclock, path, alias, usn) "
                           "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &st, nullptr),
        db, "prepare");
  int64_t usn = 0;
  double t = bench::Time([&] {
    for (int i = 0; i < kRows; ++i) {
      // Rows 0 to 999 share the first transaction: it opens at remainder 0 and commits at
      // remainder 999, which gives 100 commits in all.
      if (i % kBatch == 0) Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
      std::string p = PathOf(i);
      sqlite3_bind_int(st, 1, 1);
      sqlite3_bind_int(st, 2, 1);
      sqlite3_bind_int64(st, 3, 1700000000000 + i);
      sqlite3_bind_int64(st, 4, 1024);
      sqlite3_bind_text(st, 5, kSha1, -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 6, 0644);
      sqlite3_bind_int(st, 7, 0x20);
      sqlite3_bind_int(st, 8, 0644);
      sqlite3_bind_int(st, 9, 1);
      // SQLite copies this text, because p dies at the end of the iteration while the binding
      // survives sqlite3_reset. The constant strings can be bound without a copy.
      sqlite3_bind_text(st, 10, p.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 11, "", -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 12, ++usn);
      Check(sqlite3_step(st), db, "step");
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(st);
      if (i % kBatch == kBatch - 1) {
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
      }
    }
  });
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return t;
}

}  // namespace

int main() {
  bench::Scratch scratch;
  if (yt::InitContentFramework(scratch.path() + "/Database") != yt::ERR_SUCCESS) {
    bench::Die("content framework");
  }
  std::vector<double> ours, raw;
  for (int run = 0; run < 3; ++run) {
    raw.push_back(RawInserts(scratch.path(), run));
    ours.push_back(ThroughBatches(scratch.path() + "/Database", run));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(raw.begin(), raw.end());
  // Index 1 of three sorted timings is the median. With a raw median of 0.20 s, the batched one
  // may take up to 0.30 s.
  double t = ours[1], r = raw[1];
  bench::Report("100,000 File rows through batched operations", t,
                bench::Rate(kRows, t, "rows/s"), "raw prepared inserts, 100 commits", r,
                "<= 1.5x raw", t <= 1.5 * r);
  yt::CleanUpContentFramework();
  return 0;
}
