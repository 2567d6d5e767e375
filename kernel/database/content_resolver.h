// The process-wide content resolver: maps a provider authority to its
// provider and forwards every query, write, batch and observer call to it.
//
//   IContentResolver* r = GetContentResolver();
//   Selection sel("%s = ?", "uuid");
//   sel.BindString(peer_uuid);                 // outside text: always bound
//   const char* cols[] = {"id"};
//   std::unique_ptr<ICursor2> c = r->QueryBySelection(TreeUri(), cols, 1, &sel, "id");
//   while (c->MoveToNext()) use(c->GetInt(0));
#ifndef YT_KERNEL_DATABASE_CONTENT_RESOLVER_H_
#define YT_KERNEL_DATABASE_CONTENT_RESOLVER_H_

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_provider.h"
#include "kernel/database/content_values.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/error.h"

namespace yt {

// Keeps a provider alive for as long as a cursor over it exists.
class CursorProviderDeallocator : public ICursor2Deallocator {
 public:
  explicit CursorProviderDeallocator(std::shared_ptr<IContentProvider> provider)
      : provider_(std::move(provider)) {}

 private:
  std::shared_ptr<IContentProvider> provider_;
};

// Where formats are printf-style and are for the system's own literals;
// compare with outside text only through a Selection's bound arguments. A
// null format means no where clause. A URI whose authority has no provider
// gives an empty cursor, -1, false or the caller's default.
class IContentResolver {
 public:
  virtual ~IContentResolver() {}
  // Removes every provider. 0.
  virtual int Cleanup() = 0;
  // Drops and re-creates the tables of the URI's provider: its result, or
  // ERR_CONTENT when no provider serves the URI.
  virtual err_t Clear(const Uri& uri) = 0;

  std::unique_ptr<ICursor2> Query(const Uri& uri, const char* const* projection,
                                  int projection_count, const char* where_format, ...)
      __attribute__((format(printf, 5, 6)));
  virtual std::unique_ptr<ICursor2> QueryV(const Uri& uri, const char* const* projection,
                                           int projection_count, const char* where_format,
                                           va_list ap) __attribute__((format(printf, 5, 0))) = 0;
  // order_by (may be null) goes after "ORDER BY" as passed.
  virtual std::unique_ptr<ICursor2> QueryBySelection(const Uri& uri,
                                                     const char* const* projection,
                                                     int projection_count,
                                                     const Selection* selection,
                                                     const char* order_by) = 0;
  // Row id, kInsertIgnored (conflict mode 1 dropped the row) or -1.
  virtual int32_t Insert(const Uri& uri, const ContentValues& values, int32_t conflict) = 0;
  // The same, with every case told apart (row ids 0 and -1 are legal).
  virtual InsertOutcome InsertRow(const Uri& uri, const ContentValues& values,
                                  int32_t conflict, int64_t* row_id) = 0;
  int32_t Update(const Uri& uri, const ContentValues& values, const char* where_format, ...)
      __attribute__((format(printf, 4, 5)));
  virtual int32_t UpdateV(const Uri& uri, const ContentValues& values, const char* where_format,
                          va_list ap) __attribute__((format(printf, 4, 0))) = 0;
  virtual int32_t UpdateBySelection(const Uri& uri, const ContentValues& values,
                                    const Selection* selection) = 0;
  int32_t Delete(const Uri& uri, const char* where_format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual int32_t DeleteV(const Uri& uri, const char* where_format, va_list ap)
      __attribute__((format(printf, 3, 0))) = 0;
  virtual int32_t DeleteBySelection(const Uri& uri, const Selection* selection) = 0;
  // Rows inserted, or -1 when no provider.
  virtual int32_t BulkInsert(const Uri& uri, const ContentValues* values_array, int32_t count,
                             int32_t conflict) = 0;
  // Operations applied (1 per insert, rows per update/delete), or -1.
  virtual int32_t ApplyBatch(const std::string& authority, OperationList* operations) = 0;
  // See IContentProvider::ApplyNewerRows; -1 also when no provider.
  virtual int32_t ApplyNewerRows(const Uri& uri, int32_t count,
                                 const std::function<bool(int32_t, ContentValues*)>& fill) = 0;

  // Typed one-value queries: first row, column 0.
  int32_t QueryInt(const Uri& uri, const char* column, int32_t default_value,
                   const char* where_format, ...) __attribute__((format(printf, 5, 6)));
  int32_t QueryIntBySelection(const Uri& uri, const char* column, int32_t default_value,
                              const Selection* selection);
  int64_t QueryInt64(const Uri& uri, const char* column, int64_t default_value,
                     const char* where_format, ...) __attribute__((format(printf, 5, 6)));
  int64_t QueryInt64BySelection(const Uri& uri, const char* column, int64_t default_value,
                                const Selection* selection);
  // True with the text (NULL gives "") when a row matched.
  bool QueryString(const Uri& uri, const char* column, std::string* out,
                   const char* where_format, ...) __attribute__((format(printf, 5, 6)));
  // A malloc'ed copy (free it), or null when no row matched or the value is NULL.
  char* QueryStringDup(const Uri& uri, const char* column, const char* where_format, ...)
      __attribute__((format(printf, 4, 5)));
  bool QueryStringBySelection(const Uri& uri, const char* column, std::string* out,
                              const Selection* selection);
  char* QueryStringDupBySelection(const Uri& uri, const char* column,
                                  const Selection* selection);

  virtual bool RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                                       ContentObserver* observer) = 0;
  virtual bool UnregisterContentObserver(const Uri& uri, ContentObserver* observer) = 0;
  virtual bool NotifyChange(const Uri& uri, ContentObserver* origin) = 0;
  // Registers the provider under its authority; an authority that already
  // has one keeps it (the offered one is then dropped: close it only, since
  // both use the same file). True.
  virtual bool AddProvider(std::shared_ptr<IContentProvider> provider) = 0;
  // Removes the provider; with delete_database its file (and journals) is
  // deleted once the last cursor over it has gone. True.
  virtual bool DelProvider(const std::string& authority, bool delete_database) = 0;
  // Checkpoints every registered database (IContentProvider::Checkpoint).
  virtual void CheckpointAll() {}
  // Hands back every registered database's cache
  // (IContentProvider::ReleaseMemory).
  virtual void ReleaseMemoryAll() {}
};

class ContentResolver : public IContentResolver {
 public:
  ContentResolver() = default;
  ~ContentResolver() override = default;

  int Cleanup() override;
  err_t Clear(const Uri& uri) override;
  std::unique_ptr<ICursor2> QueryV(const Uri& uri, const char* const* projection,
                                   int projection_count, const char* where_format,
                                   va_list ap) override;
  std::unique_ptr<ICursor2> QueryBySelection(const Uri& uri, const char* const* projection,
                                             int projection_count, const Selection* selection,
                                             const char* order_by) override;
  int32_t Insert(const Uri& uri, const ContentValues& values, int32_t conflict) override;
  InsertOutcome InsertRow(const Uri& uri, const ContentValues& values, int32_t conflict,
                          int64_t* row_id) override;
  int32_t UpdateV(const Uri& uri, const ContentValues& values, const char* where_format,
                  va_list ap) override;
  int32_t UpdateBySelection(const Uri& uri, const ContentValues& values,
                            const Selection* selection) override;
  int32_t DeleteV(const Uri& uri, const char* where_format, va_list ap) override;
  int32_t DeleteBySelection(const Uri& uri, const Selection* selection) override;
  int32_t BulkInsert(const Uri& uri, const ContentValues* values_array, int32_t count,
                     int32_t conflict) override;
  int32_t ApplyBatch(const std::string& authority, OperationList* operations) override;
  int32_t ApplyNewerRows(const Uri& uri, int32_t count,
                         const std::function<bool(int32_t, ContentValues*)>& fill) override;
  bool RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                               ContentObserver* observer) override;
  bool UnregisterContentObserver(const Uri& uri, ContentObserver* observer) override;
  bool NotifyChange(const Uri& uri, ContentObserver* origin) override;
  bool AddProvider(std::shared_ptr<IContentProvider> provider) override;
  bool DelProvider(const std::string& authority, bool delete_database) override;
  void CheckpointAll() override;
  void ReleaseMemoryAll() override;

  // The registered provider of an authority, or null.
  std::shared_ptr<IContentProvider> GetProvider(const std::string& authority);
  // Every registered provider, taken under the table lock and used after it,
  // so that a slow database step holds up no other caller.
  std::vector<std::shared_ptr<IContentProvider>> AllProviders();
  bool HasProvider(const std::string& authority) { return GetProvider(authority) != nullptr; }

 private:
  std::shared_ptr<IContentProvider> Lookup(const Uri& uri) { return GetProvider(uri.GetAuthority()); }
  std::unique_ptr<ICursor2> Attach(std::unique_ptr<ICursor2> cursor,
                                   std::shared_ptr<IContentProvider> provider);

  std::map<std::string, std::shared_ptr<IContentProvider>> providers_;
};

// The process-wide resolver.
ContentResolver* GetContentResolver();
// Opens the main database in database_folder and a tree database for every
// tree in use. On failure no provider stays registered and the failing
// provider's code is returned.
err_t InitContentFramework(const std::string& database_folder);
// Drops every provider (closing its database). 0.
int CleanUpContentFramework();

}  // namespace yt

#endif  // YT_KERNEL_DATABASE_CONTENT_RESOLVER_H_
