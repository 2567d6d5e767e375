#include "kernel/sync/usn.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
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

int32_t HighestTreeCounter(const Uri& file_uri) {
  // What the last read of each table found, with the table's largest change
  // number and row id then (both read through their indexes): a table
  // whose rows all stand at or below them has given no new counter since.
  // The provider read is named too: a table made anew (a tree database
  // dropped and created again) starts its numbers afresh.
  struct Seen {
    std::weak_ptr<IContentProvider> provider;
    int64_t max_usn = -1;
    int64_t max_id = -1;
    int32_t highest = 0;
  };
  static std::mutex mutex;
  static std::map<std::string, Seen>* seen = new std::map<std::string, Seen>();
  const std::string key = file_uri.ToString();
  const std::shared_ptr<IContentProvider> provider =
      GetContentResolver()->GetProvider(file_uri.GetAuthority());
  int64_t max_usn = -1;
  int64_t max_id = -1;
  {
    const char* const projection[] = {"MAX(usn)", "MAX(id)"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(file_uri, projection, 2, nullptr, nullptr);
    if (c && c->MoveToNext()) {
      max_usn = c->GetInt64(0);
      max_id = c->GetInt64(1);
    }
  }
  const bool known = provider != nullptr && max_usn >= 0 && max_id >= 0;
  if (known) {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = seen->find(key);
    if (it != seen->end() && it->second.max_usn == max_usn && it->second.max_id == max_id &&
        it->second.provider.lock() == provider) {
      return it->second.highest;
    }
  }
  int32_t highest = 0;
  {
    const char* const projection[] = {"MAX(local_vclock)"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(file_uri, projection, 1, nullptr, nullptr);
    if (c && c->MoveToNext()) highest = c->GetInt(0);
  }
  if (known) {
    std::lock_guard<std::mutex> hold(mutex);
    // Trees come and go; a bounded map is enough to spare the reads.
    if (seen->size() >= 4096 && seen->count(key) == 0) seen->clear();
    Seen& s = (*seen)[key];
    s.provider = provider;
    s.max_usn = max_usn;
    s.max_id = max_id;
    s.highest = highest;
  }
  return highest;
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
