#include "kernel/sync/usn.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/database/xsqlite.h"
#include "kernel/runtime/log.h"

namespace yt {

namespace {

// 0 until start-up has read the stored rows.
AtomicInt64& UsnCounter() {
  static AtomicInt64* counter = new AtomicInt64(0);
  return *counter;
}

}  // namespace

int64_t NextUsn() { return UsnCounter().FetchAndAdd(1); }

int64_t PeekUsn() { return UsnCounter().Get(); }

err_t GetTreeMaxUsnFromContent(const std::string& tree_uuid, int64_t* max_usn) {
  const char* const projection[] = {"MAX(usn)"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(TreeFileUri(tree_uuid), projection, 1, nullptr);
  if (!c->MoveToNext()) {
    YT_LOGE("Read MAX Usn of Tree(%s) from Content fail.", tree_uuid.c_str());
    return ERR_CONTENT;
  }
  *max_usn = c->GetInt64(0);  // an empty table gives one NULL row: 0
  return ERR_SUCCESS;
}

namespace {

// The key the highest-counter reads take the provider's written numbers
// under; a pair's walk keys by its two tree ids, which are never negative.
constexpr int64_t kHighestCounterReader = -1;

}  // namespace

int32_t HighestTreeCounter(const Uri& file_uri) {
  // What the last read of each table found. The provider tells which rows
  // were written since (the lowest change number written, or that all must
  // be read again: a row deleted, or written without a number); only those
  // are read, through the change number's index, so the cost follows what
  // changed, not the size of the tree. A counter once given stays counted
  // when its row is overwritten or deleted: a peer may still hold it.
  // The provider read is named too: a table made anew (a tree database
  // dropped and created again) starts its numbers afresh.
  struct Seen {
    std::weak_ptr<IContentProvider> provider;
    int32_t highest = 0;
    std::mutex mutex;  // held from the look at the written numbers to the update
  };
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Seen>>* seen =
      new std::map<std::string, std::shared_ptr<Seen>>();
  const std::string key = file_uri.ToString();
  const std::shared_ptr<IContentProvider> shared =
      GetContentResolver()->GetProvider(file_uri.GetAuthority());
  ContentProvider* provider = dynamic_cast<ContentProvider*>(shared.get());
  auto read = [&](const Selection* sel) {
    const char* const projection[] = {"MAX(local_vclock)"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(file_uri, projection, 1, sel, nullptr);
    return c && c->MoveToNext() ? c->GetInt(0) : 0;
  };
  if (provider == nullptr) return read(nullptr);
  // The database first, then the entry: a batch's condition asks for the
  // counter while it holds the database, so a reader that held the entry
  // while it waited for the database could wait for that batch for ever.
  DbMutexGuard database(provider->GetDatabase()->GetHandle());
  std::shared_ptr<Seen> entry;
  {
    std::lock_guard<std::mutex> hold(mutex);
    // Trees come and go; a bounded map is enough to spare the reads.
    if (seen->size() >= 4096 && seen->count(key) == 0) seen->clear();
    std::shared_ptr<Seen>& e = (*seen)[key];
    if (!e) e = std::make_shared<Seen>();
    entry = e;
  }
  std::lock_guard<std::mutex> hold(entry->mutex);
  const int64_t lowest = provider->TakeLowestUsnWritten(kHighestCounterReader);
  if (entry->provider.lock() != shared) {
    // A provider seen for the first time answers "all" for a new reader.
    entry->provider = shared;
    entry->highest = read(nullptr);
  } else if (lowest == ContentProvider::kAllUsnWritten) {
    entry->highest = std::max(entry->highest, read(nullptr));
  } else if (lowest != ContentProvider::kNoUsnWritten) {
    Selection sel("%s >= ?", "usn");
    sel.BindInt64(lowest);
    entry->highest = std::max(entry->highest, read(&sel));
  }
  return entry->highest;
}

err_t InitUsnFromContent() {
  const char* const projection[] = {"uuid"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->Query(TreeUri(), projection, 1, "%s = %d", "status", 1);
  int64_t max = 0;
  while (c->MoveToNext()) {
    const char* uuid = c->GetString(0);
    int64_t tree_max = 0;
    err_t err = GetTreeMaxUsnFromContent(uuid != nullptr ? uuid : "", &tree_max);
    if (err != ERR_SUCCESS) return err;
    if (tree_max > max) max = tree_max;
  }
  UsnCounter().Set(max + 1);
  return ERR_SUCCESS;
}

}  // namespace yt
