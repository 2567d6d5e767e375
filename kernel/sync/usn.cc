#include "kernel/sync/usn.h"

#include <memory>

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
