/*
 * Routes every database call to the provider registered under the URI's authority. A call takes a
 * shared reference to the provider under the table lock, lets the lock go and only then runs the
 * provider, so a slow statement does not block lookups and a provider removed meanwhile lives
 * until the call ends. The variadic helpers format nothing themselves: they pass their arguments
 * to the virtual QueryV, UpdateV and DeleteV. Returned cursors carry a provider reference of their
 * own. InitContentFramework must run before the first query, and CleanUpContentFramework closes
 * what it opened.
 */
#include "kernel/database/content_resolver.h"

#include <sqlite3.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/database/tree_provider.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"

namespace yt {

namespace {

// The table lock is a static object of its own, so it exists before and
// after the resolver. It is held only for the table lookups and changes,
// never across a provider call, and a provider is never destroyed under it
// (its destructor may ask the resolver whether its authority was taken).
OsRwLock& TableLock() {
  // Allocated once and not freed, so no static destructor takes the lock away from code that still
  // runs while the process exits.
  static OsRwLock* lock = new OsRwLock();
  return *lock;
}

// Gives "" for a null format, which the callers turn back into a null where. The arguments in ap
// are used up here, so a caller cannot format from the same list twice. The 0 in the attribute
// tells the compiler that the arguments come as a va_list, leaving only the format itself to be
// checked.
__attribute__((format(printf, 1, 0)))
std::string FormatWhere(const char* where_format, va_list ap) {
  std::string where;
  if (where_format != nullptr) StringFormatV(&where, where_format, ap);
  return where;
}

}  // namespace

// ---- IContentResolver helpers built on the virtual slots ----

std::unique_ptr<ICursor2> IContentResolver::Query(const Uri& uri, const char* const* projection,
                                                  int projection_count,
                                                  const char* where_format, ...) {
  // va_start and va_end have to stand in the same function, so the list is opened and closed here
  // around QueryV. For example, "%s = %d" with "status" and 1 reaches the provider as "status =
  // 1".
  va_list ap;
  va_start(ap, where_format);
  std::unique_ptr<ICursor2> c = QueryV(uri, projection, projection_count, where_format, ap);
  va_end(ap);
  return c;
}

// A null format, or one that formats to an empty text, puts no condition on the update, so it is
// not limited to matching rows.
int32_t IContentResolver::Update(const Uri& uri, const ContentValues& values,
                                 const char* where_format, ...) {
  va_list ap;
  va_start(ap, where_format);
  int32_t n = UpdateV(uri, values, where_format, ap);
  va_end(ap);
  return n;
}

// As with Update, a where that comes out empty means no condition: "%s" with "" deletes just as a
// null format does.
int32_t IContentResolver::Delete(const Uri& uri, const char* where_format, ...) {
  va_list ap;
  va_start(ap, where_format);
  int32_t n = DeleteV(uri, where_format, ap);
  va_end(ap);
  return n;
}

// The address of column serves as a projection array of one element. The cursor is used without a
// null check because the resolver answers with a NullCursor where it has no real one. The default
// therefore stands for "no row" and for "no provider" alike.
int32_t IContentResolver::QueryIntBySelection(const Uri& uri, const char* column,
                                              int32_t default_value,
                                              const Selection* selection) {
  std::unique_ptr<ICursor2> c = QueryBySelection(uri, &column, 1, selection, nullptr);
  return c->MoveToNext() ? c->GetInt(0) : default_value;
}

// The list can be closed before the cursor is read: QueryV has already turned the arguments into
// text by the time it returns.
int32_t IContentResolver::QueryInt(const Uri& uri, const char* column, int32_t default_value,
                                   const char* where_format, ...) {
  va_list ap;
  va_start(ap, where_format);
  std::unique_ptr<ICursor2> c = QueryV(uri, &column, 1, where_format, ap);
  va_end(ap);
  return c->MoveToNext() ? c->GetInt(0) : default_value;
}

// For columns whose values may pass the 32-bit range, such as 5000000000, which QueryInt could not
// return whole.
int64_t IContentResolver::QueryInt64BySelection(const Uri& uri, const char* column,
                                                int64_t default_value,
                                                const Selection* selection) {
  std::unique_ptr<ICursor2> c = QueryBySelection(uri, &column, 1, selection, nullptr);
  return c->MoveToNext() ? c->GetInt64(0) : default_value;
}

int64_t IContentResolver::QueryInt64(const Uri& uri, const char* column, int64_t default_value,
                                     const char* where_format, ...) {
  va_list ap;
  va_start(ap, where_format);
  std::unique_ptr<ICursor2> c = QueryV(uri, &column, 1, where_format, ap);
  va_end(ap);
  return c->MoveToNext() ? c->GetInt64(0) : default_value;
}

// Leaves out untouched when there is no row, so a caller's preset value survives a false. The text
// is copied while the cursor is still open, since the pointer from GetString is not the caller's
// to keep.
static bool FirstString(ICursor2* c, std::string* out) {
  if (!c->MoveToNext()) return false;
  const char* s = c->GetString(0);
  out->assign(s != nullptr ? s : "");
  return true;
}

// Null stands both for "no row" and for a NULL value; a caller that must tell them apart uses
// FirstString, which answers true with "" for the second. The copy comes from strdup, so it is
// released with free, not delete.
static char* FirstStringDup(ICursor2* c) {
  if (!c->MoveToNext()) return nullptr;
  const char* s = c->GetString(0);
  return s != nullptr ? strdup(s) : nullptr;
}

// The cursor lives until the function returns, so it is still open while FirstString copies out of
// it.
bool IContentResolver::QueryString(const Uri& uri, const char* column, std::string* out,
                                   const char* where_format, ...) {
  va_list ap;
  va_start(ap, where_format);
  std::unique_ptr<ICursor2> c = QueryV(uri, &column, 1, where_format, ap);
  va_end(ap);
  return FirstString(c.get(), out);
}

char* IContentResolver::QueryStringDup(const Uri& uri, const char* column,
                                       const char* where_format, ...) {
  va_list ap;
  va_start(ap, where_format);
  std::unique_ptr<ICursor2> c = QueryV(uri, &column, 1, where_format, ap);
  va_end(ap);
  return FirstStringDup(c.get());
}

bool IContentResolver::QueryStringBySelection(const Uri& uri, const char* column,
                                              std::string* out, const Selection* selection) {
  std::unique_ptr<ICursor2> c = QueryBySelection(uri, &column, 1, selection, nullptr);
  return FirstString(c.get(), out);
}

char* IContentResolver::QueryStringDupBySelection(const Uri& uri, const char* column,
                                                  const Selection* selection) {
  std::unique_ptr<ICursor2> c = QueryBySelection(uri, &column, 1, selection, nullptr);
  return FirstStringDup(c.get());
}

// ---- ContentResolver ----

std::shared_ptr<IContentProvider> ContentResolver::GetProvider(const std::string& authority) {
  // The result is copied before the guard lets go, so DelProvider or Cleanup on another thread
  // cannot destroy the provider between the lookup and its use.
  OsRwLockReadGuard hold(&TableLock());
  auto it = providers_.find(authority);
  return it != providers_.end() ? it->second : nullptr;
}

// Turns a null cursor from a provider into a NullCursor, so callers can step through the result
// unchecked. The provider comes by value: the share passed in is moved into the deallocator, or
// dropped on return when there is no cursor to hold it.
std::unique_ptr<ICursor2> ContentResolver::Attach(std::unique_ptr<ICursor2> cursor,
                                                  std::shared_ptr<IContentProvider> provider) {
  if (!cursor) return std::make_unique<NullCursor>();
  cursor->AddDeallocator(std::make_unique<CursorProviderDeallocator>(std::move(provider)));
  return cursor;
}

namespace {

// Threads that close databases at once at the end, besides the caller's.
constexpr size_t kCloseThreads = 7;

// Drops providers taken from a shared list, one at a time, until none is left.
class ProviderCloser : public IRunnable {
 public:
  // Both pointers are borrowed and shared with the other closers, so the vector and the counter
  // must outlive each closer, and the vector must not change size meanwhile.
  ProviderCloser(std::vector<std::shared_ptr<IContentProvider>>* providers,
                 std::atomic<size_t>* next)
      : providers_(providers), next_(next) {}
  int Run() override {
    // The atomic increment hands each index to exactly one closer, so the slots need no lock. With
    // 3 providers and 2 closers, indexes 0, 1 and 2 are worked on, and 3 and 4 end the loops. The
    // reset closes a database only if no cursor or running call still shares the provider.
    for (size_t i = (*next_)++; i < providers_->size(); i = (*next_)++) (*providers_)[i].reset();
    return 0;
  }

 private:
  std::vector<std::shared_ptr<IContentProvider>>* providers_;
  std::atomic<size_t>* next_;
};

}  // namespace

int ContentResolver::Cleanup() {
  std::vector<std::shared_ptr<IContentProvider>> dropped;
  {
    OsRwLockWriteGuard hold(&TableLock());
    // Moving the pointers out leaves empty entries behind, so the clear below destroys no provider
    // while the lock is held. From then on lookups find nothing.
    for (auto& entry : providers_) dropped.push_back(std::move(entry.second));
    providers_.clear();
  }
  // Providers close outside the lock. Closing a database copies its
  // write-ahead log into it and waits twice for the disk; one after the
  // other, a device with many trees would wait for each in turn at quit.
  // They close side by side, each as completely as alone.
  std::atomic<size_t> next{0};
  std::vector<std::unique_ptr<OsWorkerThread>> helpers;
  // One helper for every two providers, up to the limit: 0 or 1 provider gives none, 5 give 2
  // helpers plus this thread, 14 or more give 7.
  const size_t wanted = std::min<size_t>(kCloseThreads, dropped.size() / 2);
  for (size_t i = 0; i < wanted; ++i) {
    std::unique_ptr<OsWorkerThread> t(
        new OsWorkerThread("CloseDatabase", new ProviderCloser(&dropped, &next), true));
    if (t->Startup() != 0) break;  // this thread closes the rest
    helpers.push_back(std::move(t));
  }
  // When this returns every index has been handed out, but a helper may still be closing its last
  // provider.
  ProviderCloser(&dropped, &next).Run();
  // The helpers work on dropped and next, which are locals of this function, so each one is shut
  // down before they go out of scope.
  for (std::unique_ptr<OsWorkerThread>& t : helpers) t->Shutdown();
  return 0;
}

// Takes the provider out of the table while its tables are rebuilt, so calls that start meanwhile
// get the "no provider" answers instead of half-made tables. Calls that had already looked it up
// keep their reference and go on. The provider is put back whether or not its Clear succeeded.
err_t ContentResolver::Clear(const Uri& uri) {
  std::shared_ptr<IContentProvider> provider;
  {
    OsRwLockWriteGuard hold(&TableLock());
    auto it = providers_.find(uri.GetAuthority());
    if (it == providers_.end()) return ERR_CONTENT;
    provider = it->second;
    providers_.erase(it);
  }
  err_t result = provider->Clear(uri);
  {
    OsRwLockWriteGuard hold(&TableLock());
    auto it = providers_.find(uri.GetAuthority());
    // If another provider was registered under this authority in the meantime, that one keeps the
    // place, and the cleared one is released below, after the lock is gone.
    if (it == providers_.end()) {
      providers_[uri.GetAuthority()] = provider;
      provider.reset();
    }
  }
  provider.reset();
  return result;
}

std::unique_ptr<ICursor2> ContentResolver::QueryV(const Uri& uri, const char* const* projection,
                                                  int projection_count,
                                                  const char* where_format, va_list ap) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  if (!p) return std::make_unique<NullCursor>();
  std::string where = FormatWhere(where_format, ap);
  // p is copied into Attach, not moved: the order in which arguments are evaluated is not fixed,
  // and a move could empty p before p->Query runs. An empty where goes on as null, meaning no
  // where clause.
  return Attach(p->Query(uri, projection, projection_count,
                         where.empty() ? nullptr : where.c_str()),
                p);
}

std::unique_ptr<ICursor2> ContentResolver::QueryBySelection(const Uri& uri,
                                                            const char* const* projection,
                                                            int projection_count,
                                                            const Selection* selection,
                                                            const char* order_by) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  if (!p) return std::make_unique<NullCursor>();
  return Attach(p->QueryBySelection(uri, projection, projection_count, selection, order_by), p);
}

int32_t ContentResolver::Insert(const Uri& uri, const ContentValues& values, int32_t conflict) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  return p ? p->Insert(uri, values, conflict) : -1;
}

// Without a provider row_id is not written, so it may be read only after looking at the outcome.
InsertOutcome ContentResolver::InsertRow(const Uri& uri, const ContentValues& values,
                                         int32_t conflict, int64_t* row_id) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  return p ? p->InsertRow(uri, values, conflict, row_id) : kInsertFailed;
}

int32_t ContentResolver::UpdateV(const Uri& uri, const ContentValues& values,
                                 const char* where_format, va_list ap) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  if (!p) return -1;
  std::string where = FormatWhere(where_format, ap);
  return p->Update(uri, values, where.empty() ? nullptr : where.c_str());
}

int32_t ContentResolver::UpdateBySelection(const Uri& uri, const ContentValues& values,
                                           const Selection* selection) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  return p ? p->UpdateBySelection(uri, values, selection) : -1;
}

int32_t ContentResolver::DeleteV(const Uri& uri, const char* where_format, va_list ap) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  if (!p) return -1;
  std::string where = FormatWhere(where_format, ap);
  return p->Delete(uri, where.empty() ? nullptr : where.c_str());
}

int32_t ContentResolver::DeleteBySelection(const Uri& uri, const Selection* selection) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  return p ? p->DeleteBySelection(uri, selection) : -1;
}

int32_t ContentResolver::BulkInsert(const Uri& uri, const ContentValues* values_array,
                                    int32_t count, int32_t conflict) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  return p ? p->BulkInsert(uri, values_array, count, conflict) : -1;
}

// Addressed by authority instead of URI, because the whole list goes to a single provider, as one
// batch.
int32_t ContentResolver::ApplyBatch(const std::string& authority, OperationList* operations) {
  std::shared_ptr<IContentProvider> p = GetProvider(authority);
  return p ? p->ApplyBatch(authority, operations) : -1;
}

// The table lock is not held while the provider calls fill.
int32_t ContentResolver::ApplyNewerRows(
    const Uri& uri, int32_t count, const std::function<bool(int32_t, ContentValues*)>& fill) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  return p ? p->ApplyNewerRows(uri, count, fill) : -1;
}

// The registration is kept by the provider, not here: it ends when the provider goes, and a later
// provider under the same authority starts without it. The observer is held as a plain pointer, so
// it must stay alive until it is unregistered.
bool ContentResolver::RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                                              ContentObserver* observer) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  return p ? p->RegisterContentObserver(uri, notify_for_descendants, observer) : false;
}

bool ContentResolver::UnregisterContentObserver(const Uri& uri, ContentObserver* observer) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  return p ? p->UnregisterContentObserver(uri, observer) : false;
}

bool ContentResolver::NotifyChange(const Uri& uri, ContentObserver* origin) {
  std::shared_ptr<IContentProvider> p = Lookup(uri);
  return p ? p->NotifyChange(uri, origin) : false;
}

// False only for a null provider. True does not say that this provider was taken, since a refused
// one gives true as well.
bool ContentResolver::AddProvider(std::shared_ptr<IContentProvider> provider) {
  if (!provider) return false;
  std::shared_ptr<IContentProvider> refused;
  {
    OsRwLockWriteGuard hold(&TableLock());
    // The lookup creates an empty slot for a new authority. It is filled under the same lock, so
    // no other thread can find a null provider in the table.
    std::shared_ptr<IContentProvider>& slot = providers_[provider->GetAuthority()];
    if (!slot) {
      slot = std::move(provider);
    } else {
      refused = std::move(provider);
    }
  }
  return true;  // a refused provider is dropped here, outside the lock
}

// The copies keep each provider alive for the caller, even one removed right after, so a loop over
// the result may still reach a provider that is no longer registered.
std::vector<std::shared_ptr<IContentProvider>> ContentResolver::AllProviders() {
  std::vector<std::shared_ptr<IContentProvider>> all;
  OsRwLockReadGuard hold(&TableLock());
  for (const auto& p : providers_) all.push_back(p.second);
  return all;
}

void ContentResolver::CheckpointAll() {
  // The returned vector lives until the loop ends. If a provider is removed during it, this thread
  // may be the one that finally closes its database.
  for (const auto& p : AllProviders()) p->Checkpoint();
}

void ContentResolver::ReleaseMemoryAll() {
  for (const auto& p : AllProviders()) p->ReleaseMemory();
}

// An unknown authority also gives true: the provider is not registered afterwards either way.
bool ContentResolver::DelProvider(const std::string& authority, bool delete_database) {
  std::shared_ptr<IContentProvider> removed;
  {
    OsRwLockWriteGuard hold(&TableLock());
    auto it = providers_.find(authority);
    if (it != providers_.end()) {
      removed = std::move(it->second);
      providers_.erase(it);
    }
  }
  // Must come before removed is released: this reference holds off the destructor, so the mark is
  // set by the time the last owner lets go.
  if (removed && delete_database) removed->MarkForDeletion();
  return true;  // destroyed here or with the last cursor over it
}

// SQLite's own temporary files (spilled sorts, temporary tables, statement
// journals) hold pieces of the databases: they go into the database folder,
// which only the user can enter, not into a shared /tmp or /var/tmp. Set
// while no connection is in use (start-up and shutdown of the framework);
// a folder that no longer exists makes SQLite fall back to its defaults.
static void SetSqliteTempDirectory(const std::string& folder) {
  char* old = sqlite3_temp_directory;
  // SQLite requires this variable to point to memory from its own allocator, hence
  // sqlite3_mprintf. The path goes through "%s" so that a percent sign in it is not read as a
  // format. The old text is freed only after the variable has stopped pointing to it.
  sqlite3_temp_directory = folder.empty() ? nullptr : sqlite3_mprintf("%s", folder.c_str());
  sqlite3_free(old);
}

ContentResolver* GetContentResolver() {
  // Not destroyed at exit, so databases still registered then are not closed by it;
  // CleanUpContentFramework has to be called for that.
  static ContentResolver* resolver = new ContentResolver();
  return resolver;
}

err_t InitContentFramework(const std::string& database_folder) {
  // Comes before the first connection is opened, since SQLite's temporary folder must not change
  // while one is in use.
  SetSqliteTempDirectory(database_folder);
  ContentResolver* resolver = GetContentResolver();
  auto main = std::make_shared<ContentProvider>();
  err_t rc = main->OnCreate(database_folder);
  if (rc != ERR_SUCCESS) return rc;
  // The main provider is registered before the tree list is read, because that query goes through
  // the resolver like any other.
  resolver->AddProvider(main);

  std::vector<std::string> uuids;
  {
    const char* cols[] = {"uuid"};
    // Formats to "status = 1"; trees with another status get no database opened here.
    Selection in_use("%s = %d", "status", 1);
    std::unique_ptr<ICursor2> c = resolver->QueryBySelection(TreeUri(), cols, 1, &in_use, "id");
    while (c->MoveToNext()) {
      const char* u = c->GetString(0);
      uuids.push_back(u != nullptr ? u : "");
    }
  }
  for (const std::string& uuid : uuids) {
    if (!IsValidUuid(uuid)) {
      // Such a row cannot name a file; leave it without a database rather
      // than refuse to start.
      YT_LOGW("tree uuid of unexpected form skipped: %s", uuid.c_str());
      continue;
    }
    auto tree = std::make_shared<TreeProvider>(uuid);
    rc = tree->OnCreate(database_folder);
    if (rc != ERR_SUCCESS) {
      // The failed tree was never registered, so the cleanup would not drop it. It is released
      // first, before SQLite's temporary folder is reset. The trees opened earlier are taken out
      // by the cleanup.
      tree.reset();
      CleanUpContentFramework();
      return rc;
    }
    resolver->AddProvider(tree);
  }
  return ERR_SUCCESS;
}

// The databases are closed first and the temporary folder is reset after. An open cursor keeps its
// database open beyond this call, so cursors should be gone before it. The resolver itself
// remains, empty, and can be filled by InitContentFramework again.
int CleanUpContentFramework() {
  int ret = GetContentResolver()->Cleanup();
  SetSqliteTempDirectory("");
  return ret;
}

}  // namespace yt
