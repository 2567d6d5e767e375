// Content providers: one SQLite database each, reached by URI through the
// resolver. ContentProvider is the main database ("Yaltor.db"); the tree
// databases derive from it (tree_provider.h).
#ifndef YT_KERNEL_DATABASE_CONTENT_PROVIDER_H_
#define YT_KERNEL_DATABASE_CONTENT_PROVIDER_H_

#include <cstdint>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "kernel/database/content_values.h"
#include "kernel/database/xsqlite.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/os_lock.h"

namespace yt {

class OperationList;

// Called after a change of a table it is registered for, synchronously on
// the thread that made the change, holding no database lock (for a batch:
// after its commit; a write made inside a batch, by one of its conditions or
// post-processes, is told after the batch).
class ContentObserver {
 public:
  virtual ~ContentObserver() {}
  // The argument handed to OnHandleChange (none by default).
  virtual void* GetArgument() { return nullptr; }
  virtual void OnHandleChange(void* argument) = 0;
  // Runs OnHandleChange on the calling thread. self_change changes nothing.
  void DispatchChange(bool self_change) {
    (void)self_change;
    OnHandleChange(GetArgument());
  }
};

class IContentProvider {
 public:
  virtual ~IContentProvider() {}
  virtual err_t OnCreate(const std::string& database_folder) = 0;
  virtual const std::string& GetAuthority() const = 0;
  virtual err_t Clear(const Uri& uri) = 0;
  virtual std::unique_ptr<ICursor2> Query(const Uri& uri, const char* const* projection,
                                          int projection_count, const char* where) = 0;
  virtual std::unique_ptr<ICursor2> QueryBySelection(const Uri& uri,
                                                     const char* const* projection,
                                                     int projection_count,
                                                     const Selection* selection,
                                                     const char* order_by) = 0;
  // Row id, kInsertIgnored or -1 (see XSQLite::Insert).
  virtual int32_t Insert(const Uri& uri, const ContentValues& values, int32_t conflict) = 0;
  virtual InsertOutcome InsertRow(const Uri& uri, const ContentValues& values, int32_t conflict,
                                  int64_t* row_id) = 0;
  virtual int32_t Update(const Uri& uri, const ContentValues& values, const char* where) = 0;
  virtual int32_t UpdateBySelection(const Uri& uri, const ContentValues& values,
                                    const Selection* selection) = 0;
  virtual int32_t Delete(const Uri& uri, const char* where) = 0;
  virtual int32_t DeleteBySelection(const Uri& uri, const Selection* selection) = 0;
  // Inserts values_array[0..count) in one transaction; rows inserted.
  virtual int32_t BulkInsert(const Uri& uri, const ContentValues* values_array, int32_t count,
                             int32_t conflict) = 0;
  virtual int32_t ApplyBatch(const std::string& authority, OperationList* operations) = 0;
  // Writes up to count rows into the table of uri in one transaction, whole
  // or not at all, each as an insert by a newer usn (kConflictNewerUsn):
  // fill(i, values) puts the values of row i into values (emptied before;
  // the texts and blobs it references need only last until the next call),
  // or returns false to leave that row out. Told and noted as a batch of
  // those inserts (ApplyBatch), without an operation per row. Rows applied
  // (written, or left to the newer row there), -1 when nothing was written.
  virtual int32_t ApplyNewerRows(const Uri& uri, int32_t count,
                                 const std::function<bool(int32_t, ContentValues*)>& fill) = 0;
  virtual bool RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                                       ContentObserver* observer) = 0;
  virtual bool UnregisterContentObserver(const Uri& uri, ContentObserver* observer) = 0;
  virtual bool NotifyChange(const Uri& uri, ContentObserver* origin) = 0;
  virtual void MarkForDeletion() = 0;
  virtual void CloseDatabase() = 0;
  virtual void CloseAndDeleteDatabase() = 0;
  // Moves what the database's write-ahead log holds into its file (see
  // XSQLite::Checkpoint); nothing for a provider without one.
  virtual void Checkpoint() {}
  // Hands back the cache of the database's connection (see
  // XSQLite::ReleaseMemory).
  virtual void ReleaseMemory() {}
  // See XSQLite::HoldWideCache; nothing for a provider without a cache.
  virtual void HoldWideCache(bool hold) {}
};

// The main database's table URIs ("Content://ContentProvider/Device", ...)
// and the URI of the database as a whole ("Content://ContentProvider").
extern const char kContentScheme[];        // "Content"
extern const char kMainAuthority[];        // "ContentProvider"
extern const char kMainDatabaseFile[];     // "Yaltor.db"
constexpr int32_t kSchemaVersion = 9;
const Uri& DeviceUri();
const Uri& DeviceIPUri();
const Uri& SyncUri();
const Uri& TreeUri();
const Uri& ConfigUri();
const Uri& DHTPeerUri();
const Uri& SyncListUri();
const Uri& SyncModeUri();
const Uri& ShareSyncUri();
const Uri& DeviceKeyUri();
const Uri& ForgottenDeviceUri();
const Uri& MainDatabaseUri();

class ContentProvider : public IContentProvider {
 public:
  ContentProvider();
  ~ContentProvider() override;
  ContentProvider(const ContentProvider&) = delete;
  ContentProvider& operator=(const ContentProvider&) = delete;

  // Creates the folder (0700), opens "Yaltor.db" and brings its schema to
  // the current version in one transaction. 0, ERR_OS_IO (folder),
  // ERR_SQLITE (open, schema creation or upgrade failed; the file is then
  // left as it was).
  err_t OnCreate(const std::string& database_folder) override;
  const std::string& GetAuthority() const override { return authority_; }
  // Drops and re-creates the main tables (the Version row is kept).
  err_t Clear(const Uri& uri) override;

  std::unique_ptr<ICursor2> Query(const Uri& uri, const char* const* projection,
                                  int projection_count, const char* where) override;
  std::unique_ptr<ICursor2> QueryBySelection(const Uri& uri, const char* const* projection,
                                             int projection_count, const Selection* selection,
                                             const char* order_by) override;
  int32_t Insert(const Uri& uri, const ContentValues& values, int32_t conflict) override;
  InsertOutcome InsertRow(const Uri& uri, const ContentValues& values, int32_t conflict,
                          int64_t* row_id) override;
  int32_t Update(const Uri& uri, const ContentValues& values, const char* where) override;
  int32_t UpdateBySelection(const Uri& uri, const ContentValues& values,
                            const Selection* selection) override;
  int32_t Delete(const Uri& uri, const char* where) override;
  int32_t DeleteBySelection(const Uri& uri, const Selection* selection) override;
  int32_t BulkInsert(const Uri& uri, const ContentValues* values_array, int32_t count,
                     int32_t conflict) override;
  int32_t ApplyBatch(const std::string& authority, OperationList* operations) override;
  int32_t ApplyNewerRows(const Uri& uri, int32_t count,
                         const std::function<bool(int32_t, ContentValues*)>& fill) override;
  bool RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                               ContentObserver* observer) override;
  bool UnregisterContentObserver(const Uri& uri, ContentObserver* observer) override;
  // Runs the observers of the uri now, or, on a thread inside a batch of any
  // provider, once the outermost batch is over.
  bool NotifyChange(const Uri& uri, ContentObserver* origin) override;
  void MarkForDeletion() override { delete_on_destroy_ = true; }
  void CloseDatabase() override;
  void CloseAndDeleteDatabase() override;
  void Checkpoint() override { db_.Checkpoint(); }
  void ReleaseMemory() override { db_.ReleaseMemory(); }
  void HoldWideCache(bool hold) override { db_.HoldWideCache(hold); }

  // Table name of the URI's first path segment, or null (logged).
  virtual const char* GetTable(const Uri& uri);
  // Creates what is missing of the schema in one batch; false when it failed.
  virtual bool CreateTables();
  // Upgrades a schema of stored_version to the current one. Runs inside the
  // transaction opened by OnCreate; false when a step failed.
  virtual bool UpgradeTables(int32_t stored_version);
  // Creates the tables added since the schema's version was last raised,
  // whatever version the file holds; false when it failed.
  virtual bool AddTables();
  // Whether a column is the provider's own bookkeeping, set without a
  // change number because no reader of changes looks at it.
  virtual bool UnnumberedColumn(const char* name) const { return false; }
  // The version this provider's schema is brought to.
  virtual int32_t SchemaVersion() const { return kSchemaVersion; }
  // Told after each batch that wrote or tried to: storage_failed when the
  // disk refused it (full, or an I/O error), whether whole or in part;
  // false when it committed rows. A batch that wrote nothing tells nothing.
  virtual void OnBatchWritten(bool storage_failed) {}

  XSQLite* GetDatabase() { return &db_; }
  const std::string& GetDatabaseFolder() const { return folder_; }

  // Runs action now on a thread inside no batch, else once the outermost
  // batch of this thread is over (before its observers are told). For the
  // work a batch's condition asks of the rest of the kernel that may wait for
  // another thread (stopping a folder watch): that thread may be waiting for
  // the database the batch holds.
  static void AfterBatches(std::function<void()> action);

  // Readers that walk only the rows above a change number they keep learn
  // here of rows written below it later (numbers are taken before the
  // write's transaction, so two writers can commit out of order). Each
  // reader has a key. The answer is the lowest "usn" written since the
  // reader's previous look: kNoUsnWritten when nothing was written,
  // kAllUsnWritten when every row must be read again (the key is new, a
  // row was deleted, or a row was written without a "usn").
  static constexpr int64_t kNoUsnWritten = INT64_MAX;
  static constexpr int64_t kAllUsnWritten = INT64_MIN;
  int64_t TakeLowestUsnWritten(int64_t key);
  // Forgets the reader of key.
  void DropUsnReader(int64_t key);

 protected:
  explicit ContentProvider(const std::string& authority);
  // Opens folder/file_name and, in one transaction, creates or upgrades its
  // schema to the current version: shared by the main and the tree
  // databases. version_table_error is returned (and logged) when the Version
  // table cannot be made.
  err_t OpenAndPrepare(const std::string& folder, const std::string& file_name,
                       err_t version_table_error);

 private:
  typedef std::map<std::string, std::vector<ContentObserver*>> ObserverMap;
  class DeferChanges;

  std::string authority_;
  XSQLite db_;
  std::string folder_;
  // Notes a committed write with the given lowest usn for every reader.
  void NoteUsnWritten(int64_t usn);
  // The lowest "usn" of values; without one, kNoUsnWritten when every
  // column set is one that carries no change (UnnumberedColumn), else
  // kAllUsnWritten.
  int64_t UsnOf(const ContentValues& values);
  // Whether an SQLite result code says the disk refused (full, or an I/O
  // error), and whether it refused the connection's last statement.
  static bool Refused(int code);
  bool StorageRefused();
  // After a batch's transaction ended (ended) having applied count rows:
  // tells OnBatchWritten, and keeps the log small after a write. False when
  // nothing was applied.
  bool BatchEnded(bool storage_failed, err_t ended, int32_t count);

  OsMutex observer_mutex_;
  std::mutex usn_readers_mutex_;
  std::map<int64_t, int64_t> usn_readers_;  // key -> lowest usn written since its look
  ObserverMap exact_observers_;
  ObserverMap descendant_observers_;
  bool delete_on_destroy_ = false;
};

}  // namespace yt

#endif  // YT_KERNEL_DATABASE_CONTENT_PROVIDER_H_
