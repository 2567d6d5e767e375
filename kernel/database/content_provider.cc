// Row operations, observers and batches shared by every provider.
#include "kernel/database/content_provider.h"

#include <algorithm>
#include <set>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_resolver.h"
#include "kernel/runtime/log.h"
#include <sqlite3.h>

namespace yt {

namespace {

// Observers are told of a change outside every database lock. An observer
// runs under its provider's observer lock and may read any database (the
// Tree table's handler reads the main one); a write made while this thread
// holds a database for a batch (a condition of the batch writing a row) that
// took an observer lock there could wait for an observer that waits for that
// database. Such writes are noted here, per thread, and told once the
// outermost batch has let go of its database.
struct PendingChange {
  ContentProvider* provider;  // told directly when it owns the outermost batch
  Uri uri;
};
thread_local int t_batch_depth = 0;
thread_local std::vector<PendingChange>* t_pending = nullptr;
thread_local std::vector<std::function<void()>>* t_after = nullptr;

}  // namespace

// Open from before a batch takes its database until after it let go of it:
// changes noted meanwhile are told when the outermost one closes.
class ContentProvider::DeferChanges {
 public:
  explicit DeferChanges(ContentProvider* owner) : owner_(owner) { ++t_batch_depth; }
  ~DeferChanges() {
    if (--t_batch_depth > 0) return;
    if (t_after != nullptr) {
      std::unique_ptr<std::vector<std::function<void()>>> after(t_after);
      t_after = nullptr;
      for (const std::function<void()>& action : *after) action();
    }
    if (t_pending == nullptr) return;
    std::unique_ptr<std::vector<PendingChange>> pending(t_pending);
    t_pending = nullptr;
    std::set<std::pair<ContentProvider*, std::string>> told;
    for (const PendingChange& change : *pending) {
      if (!told.insert({change.provider, change.uri.ToString()}).second) continue;
      // Another provider may have gone since its write: it is asked for by
      // its authority, and nobody is told when it is no longer there.
      if (change.provider == owner_) {
        owner_->NotifyChange(change.uri, nullptr);
      } else {
        GetContentResolver()->NotifyChange(change.uri, nullptr);
      }
    }
  }
  DeferChanges(const DeferChanges&) = delete;
  DeferChanges& operator=(const DeferChanges&) = delete;

 private:
  ContentProvider* owner_;
};

void ContentProvider::AfterBatches(std::function<void()> action) {
  if (t_batch_depth == 0) {
    action();
    return;
  }
  if (t_after == nullptr) t_after = new std::vector<std::function<void()>>();
  t_after->push_back(std::move(action));
}

ContentProvider::ContentProvider() : ContentProvider(kMainAuthority) {}

ContentProvider::ContentProvider(const std::string& authority) : authority_(authority) {}

ContentProvider::~ContentProvider() {
  if (!delete_on_destroy_) {
    CloseDatabase();
    return;
  }
  // A provider for the same authority may have been registered since this
  // one was removed; it uses the same file, which must then stay.
  if (GetContentResolver()->HasProvider(authority_)) {
    YT_LOGW("database of %s kept: the authority is in use again", authority_.c_str());
    CloseDatabase();
    return;
  }
  CloseAndDeleteDatabase();
}

void ContentProvider::CloseDatabase() { db_.Close(false); }

void ContentProvider::CloseAndDeleteDatabase() { db_.Close(true); }

std::unique_ptr<ICursor2> ContentProvider::Query(const Uri& uri, const char* const* projection,
                                                 int projection_count, const char* where) {
  const char* table = GetTable(uri);
  DbMutexGuard guard(db_.GetHandle());
  return db_.Query(table, projection, projection_count, where);
}

std::unique_ptr<ICursor2> ContentProvider::QueryBySelection(const Uri& uri,
                                                            const char* const* projection,
                                                            int projection_count,
                                                            const Selection* selection,
                                                            const char* order_by) {
  const char* table = GetTable(uri);
  DbMutexGuard guard(db_.GetHandle());
  return db_.QueryBySelection(table, projection, projection_count, selection, order_by);
}

InsertOutcome ContentProvider::InsertRow(const Uri& uri, const ContentValues& values,
                                         int32_t conflict, int64_t* row_id) {
  const char* table = GetTable(uri);
  InsertOutcome outcome;
  {
    DbMutexGuard guard(db_.GetHandle());
    outcome = db_.InsertRow(table, values, conflict, row_id);
  }
  if (outcome == kInsertDone) {
    NoteUsnWritten(UsnOf(values));
    NotifyChange(uri, nullptr);
  }
  return outcome;
}

int32_t ContentProvider::Insert(const Uri& uri, const ContentValues& values, int32_t conflict) {
  int64_t id = -1;
  switch (InsertRow(uri, values, conflict, &id)) {
    case kInsertDone: return static_cast<int32_t>(id);
    case kInsertSkipped: return kInsertIgnored;
    default: return -1;
  }
}

int32_t ContentProvider::Update(const Uri& uri, const ContentValues& values, const char* where) {
  const char* table = GetTable(uri);
  int32_t n;
  {
    DbMutexGuard guard(db_.GetHandle());
    n = db_.Update(table, values, where);
  }
  if (n > 0) {
    NoteUsnWritten(UsnOf(values));
    NotifyChange(uri, nullptr);
  }
  return n;
}

int32_t ContentProvider::UpdateBySelection(const Uri& uri, const ContentValues& values,
                                           const Selection* selection) {
  const char* table = GetTable(uri);
  int32_t n;
  {
    DbMutexGuard guard(db_.GetHandle());
    n = db_.UpdateBySelection(table, values, selection);
  }
  if (n > 0) {
    NoteUsnWritten(UsnOf(values));
    NotifyChange(uri, nullptr);
  }
  return n;
}

int32_t ContentProvider::Delete(const Uri& uri, const char* where) {
  const char* table = GetTable(uri);
  int32_t n;
  {
    DbMutexGuard guard(db_.GetHandle());
    n = db_.Delete(table, where);
  }
  if (n > 0) {
    NoteUsnWritten(kAllUsnWritten);
    NotifyChange(uri, nullptr);
  }
  return n;
}

int32_t ContentProvider::DeleteBySelection(const Uri& uri, const Selection* selection) {
  const char* table = GetTable(uri);
  int32_t n;
  {
    DbMutexGuard guard(db_.GetHandle());
    n = db_.DeleteBySelection(table, selection);
  }
  if (n > 0) {
    NoteUsnWritten(kAllUsnWritten);
    NotifyChange(uri, nullptr);
  }
  return n;
}

int32_t ContentProvider::BulkInsert(const Uri& uri, const ContentValues* values_array,
                                    int32_t count, int32_t conflict) {
  const char* table = GetTable(uri);
  int32_t inserted = 0;
  int64_t lowest = kNoUsnWritten;
  DeferChanges defer(this);
  {
    XSQLiteTransation txn(&db_);
    bool began = txn.GetError() == ERR_SUCCESS;
    for (int32_t i = 0; i < count; ++i) {
      if (db_.InsertRow(table, values_array[i], conflict, nullptr) == kInsertDone) {
        ++inserted;
        lowest = std::min(lowest, UsnOf(values_array[i]));
      }
    }
    bool failed = txn.End() != ERR_SUCCESS && began;
    // Noted even when the commit failed: a reader then only reads more.
    if (inserted > 0) NoteUsnWritten(lowest);
    if (failed) return -1;  // the commit failed, logged
  }
  if (inserted > 0) db_.CheckpointIfLarge();
  if (inserted > 0) NotifyChange(uri, nullptr);
  return inserted;
}

int32_t ContentProvider::ApplyBatch(const std::string& authority, OperationList* operations) {
  (void)authority;
  if (operations == nullptr) return 0;
  int32_t count = 0;
  std::map<std::string, const Uri*> touched;
  // Batches mostly name one table: skip the map while it stays the same.
  const Uri* last_touched = nullptr;
  auto touch = [&](const Uri& uri) {
    if (last_touched != nullptr && last_touched->ToString() == uri.ToString()) return;
    touched[uri.ToString()] = &uri;
    last_touched = &uri;
  };
  err_t ended;
  int64_t lowest = kNoUsnWritten;
  // Whether the disk refused a statement or the commit.
  bool storage_failed = false;
  // Conditions and post-processes run inside the transaction and may write.
  DeferChanges defer(this);
  {
    XSQLiteTransation txn(&db_);
    bool began = txn.GetError() == ERR_SUCCESS;
    const bool whole = operations->all_or_nothing();
    bool failed = whole && !began;  // not one statement on its own then
    if (began && operations->before_apply()) operations->before_apply()();
    for (int32_t i = 0; i < operations->GetCount() && !failed; ++i) {
      ContentOperation* op = operations->GetOperation(i);
      op->set_written(false);
      if (op->GetCondition() != nullptr && !op->GetCondition()->Evaluate(op)) continue;
      const char* table = GetTable(op->GetUri());
      switch (op->GetType()) {
        case ContentOperation::kInsert: {
          InsertOperation* ins = static_cast<InsertOperation*>(op);
          // An insert dropped by its conflict mode counts as applied, as
          // callers of batches count operations, not rows.
          const InsertOutcome outcome =
              db_.InsertRow(table, *ins->GetContentValues(), ins->GetConflict(), nullptr);
          if (outcome != kInsertFailed) {
            op->set_written(outcome == kInsertDone);
            ++count;
            touch(op->GetUri());
            lowest = std::min(lowest, UsnOf(*ins->GetContentValues()));
          } else {
            failed = whole;
            storage_failed = storage_failed || StorageRefused();
          }
          break;
        }
        case ContentOperation::kUpdate: {
          int32_t n = db_.UpdateBySelection(table, *op->GetContentValues(), op->GetSelection());
          if (n > 0) {
            op->set_written(true);
            count += n;
            touch(op->GetUri());
            lowest = std::min(lowest, UsnOf(*op->GetContentValues()));
          }
          failed = whole && n < 0;
          storage_failed = storage_failed || (n < 0 && StorageRefused());
          break;
        }
        case ContentOperation::kDelete: {
          int32_t n = db_.DeleteBySelection(table, op->GetSelection());
          if (n > 0) {
            count += n;
            touch(op->GetUri());
            lowest = kAllUsnWritten;
          }
          failed = whole && n < 0;
          storage_failed = storage_failed || (n < 0 && StorageRefused());
          break;
        }
      }
      if (op->GetPostProcess() != nullptr) op->GetPostProcess()->Run();
    }
    if (began && operations->after_apply()) operations->after_apply()();
    if (failed) txn.SetError(ERR_SQLITE);
    ended = txn.End();
    if (ended != ERR_SUCCESS && !failed && Refused(txn.EndCode())) storage_failed = true;
    if (failed) ended = ERR_SQLITE;  // rolled back: nothing was applied
    if (!began && !whole) ended = ERR_SUCCESS;  // each statement committed on its own
    // After the commit, so that a reader told of these rows can see them;
    // noted even when it failed, which only makes a reader read more.
    if (lowest != kNoUsnWritten) NoteUsnWritten(lowest);
  }
  if (!BatchEnded(storage_failed, ended, count)) return -1;
  for (const auto& entry : touched) NotifyChange(*entry.second, nullptr);
  return count;
}

bool ContentProvider::Refused(int code) {
  code &= 0xff;
  return code == SQLITE_FULL || code == SQLITE_IOERR;
}

bool ContentProvider::StorageRefused() { return Refused(sqlite3_errcode(db_.GetHandle())); }

bool ContentProvider::BatchEnded(bool storage_failed, err_t ended, int32_t count) {
  if (storage_failed) {
    OnBatchWritten(true);
  } else if (ended == ERR_SUCCESS && count > 0) {
    OnBatchWritten(false);
  }
  if (ended != ERR_SUCCESS) return false;  // the commit failed: nothing was applied
  if (count > 0) db_.CheckpointIfLarge();
  return true;
}

int32_t ContentProvider::ApplyNewerRows(
    const Uri& uri, int32_t count, const std::function<bool(int32_t, ContentValues*)>& fill) {
  const char* table = GetTable(uri);
  if (table == nullptr) return -1;
  int32_t applied = 0;
  int64_t lowest = kNoUsnWritten;
  bool storage_failed = false;
  err_t ended;
  DeferChanges defer(this);
  {
    XSQLiteTransation txn(&db_);
    bool failed = txn.GetError() != ERR_SUCCESS;
    {
      XSQLite::NewerRows rows(&db_, table);
      ContentValues values(16);
      for (int32_t i = 0; i < count && !failed; ++i) {
        values.Clear();
        if (!fill(i, &values)) continue;
        const InsertOutcome outcome = rows.Write(values);
        if (outcome == kInsertFailed) {
          failed = true;
          storage_failed = StorageRefused();
          break;
        }
        ++applied;
        lowest = std::min(lowest, UsnOf(values));
      }
    }
    if (failed) txn.SetError(ERR_SQLITE);
    ended = txn.End();
    if (ended != ERR_SUCCESS && !failed) storage_failed = Refused(txn.EndCode());
    if (failed) ended = ERR_SQLITE;
    // After the commit, as for a batch; noted even when it failed.
    if (lowest != kNoUsnWritten) NoteUsnWritten(lowest);
  }
  if (!BatchEnded(storage_failed, ended, applied)) return -1;
  if (applied > 0) NotifyChange(uri, nullptr);
  return applied;
}

int64_t ContentProvider::UsnOf(const ContentValues& values) {
  int i = values.Find("usn");
  if (i < 0) {
    for (size_t k = 0; k < values.Size(); ++k) {
      if (!UnnumberedColumn(values.GetName(k))) return kAllUsnWritten;
    }
    return kNoUsnWritten;
  }
  if (values.GetKind(static_cast<size_t>(i)) == ContentValues::kText ||
      values.GetKind(static_cast<size_t>(i)) == ContentValues::kBlob) {
    return kAllUsnWritten;
  }
  return values.GetInt64(static_cast<size_t>(i));
}

void ContentProvider::NoteUsnWritten(int64_t usn) {
  std::lock_guard<std::mutex> hold(usn_readers_mutex_);
  for (auto& reader : usn_readers_) reader.second = std::min(reader.second, usn);
}

int64_t ContentProvider::TakeLowestUsnWritten(int64_t key) {
  std::lock_guard<std::mutex> hold(usn_readers_mutex_);
  auto it = usn_readers_.find(key);
  if (it == usn_readers_.end()) {
    usn_readers_[key] = kNoUsnWritten;
    return kAllUsnWritten;
  }
  int64_t lowest = it->second;
  it->second = kNoUsnWritten;
  return lowest;
}

void ContentProvider::DropUsnReader(int64_t key) {
  std::lock_guard<std::mutex> hold(usn_readers_mutex_);
  usn_readers_.erase(key);
}

bool ContentProvider::RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                                              ContentObserver* observer) {
  MutexAuto hold(&observer_mutex_);
  ObserverMap& map = notify_for_descendants ? descendant_observers_ : exact_observers_;
  map[uri.GetPath()].push_back(observer);
  return true;
}

bool ContentProvider::UnregisterContentObserver(const Uri& uri, ContentObserver* observer) {
  MutexAuto hold(&observer_mutex_);
  for (ObserverMap* map : {&exact_observers_, &descendant_observers_}) {
    auto it = map->find(uri.GetPath());
    if (it == map->end()) continue;
    std::vector<ContentObserver*>& list = it->second;
    for (auto o = list.begin(); o != list.end();) {
      o = *o == observer ? list.erase(o) : o + 1;
    }
  }
  return true;
}

bool ContentProvider::NotifyChange(const Uri& uri, ContentObserver* origin) {
  if (t_batch_depth > 0) {
    if (t_pending == nullptr) t_pending = new std::vector<PendingChange>();
    t_pending->push_back({this, uri});
    return true;
  }
  MutexAuto hold(&observer_mutex_);
  const std::string& path = uri.GetPath();
  auto exact = exact_observers_.find(path);
  if (exact != exact_observers_.end()) {
    std::vector<ContentObserver*> list = exact->second;
    for (ContentObserver* o : list) o->DispatchChange(o == origin);
  }
  // A plain leading-text match: "/Sync" also covers "/SyncList".
  std::vector<std::string> keys;
  for (const auto& entry : descendant_observers_) {
    if (path.compare(0, entry.first.size(), entry.first) == 0) keys.push_back(entry.first);
  }
  for (const std::string& key : keys) {
    auto it = descendant_observers_.find(key);
    if (it == descendant_observers_.end()) continue;
    std::vector<ContentObserver*> list = it->second;
    for (ContentObserver* o : list) o->DispatchChange(o == origin);
  }
  return true;
}

}  // namespace yt
