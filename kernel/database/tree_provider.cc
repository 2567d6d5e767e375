#include "kernel/database/tree_provider.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "kernel/runtime/log.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"

namespace yt {

namespace {

const char* const kTreeSchema[] = {
    "PRAGMA foreign_keys = ON;",
    "CREATE TABLE IF NOT EXISTS File ( id            INTEGER PRIMARY KEY AUTOINCREMENT, type "
    "         INTEGER NOT NULL, status        INTEGER NOT NULL, mtime         BIGINT NOT NULL, "
    " length        BIGINT NOT NULL,  usn           BIGINT NOT NULL,  sha1          TEXT NOT "
    "NULL,    unix_attr     INTEGER NOT NULL, android_attr  INTEGER NOT NULL, win_attr      "
    "INTEGER NOT NULL, local_vclock  INTEGER NOT NULL, remote_vclock BLOB,    path          "
    "TEXT UNIQUE NOT NULL, uid           BIGINT, gid           BIGINT, alias         TEXT)",
    "CREATE INDEX IF NOT EXISTS UsnIndex ON FILE (usn)",
};

const char* const kTreeUpgrade[] = {"ALTER TABLE File Add COLUMN alias TEXT"};

// Kept by the scans of a local tree to notice content rewritten with its old
// length and modification time; NULL where not known (rows of other trees,
// rows written before the columns existed).
const char* const kChangeColumns[][2] = {
    {"change_time", "ALTER TABLE File ADD COLUMN change_time BIGINT"},
    {"inode", "ALTER TABLE File ADD COLUMN inode BIGINT"},
};

// Adds the columns that are missing, and the index of the inodes; false
// when one cannot be added.
bool AddChangeColumns(XSQLite* db) {
  std::set<std::string> have;
  {
    const char* cols[] = {"name"};
    std::unique_ptr<ICursor2> c = db->Query("pragma_table_info('File')", cols, 1, nullptr);
    while (c->MoveToNext()) {
      const char* name = c->GetString(0);
      if (name != nullptr) have.insert(name);
    }
  }
  for (const auto& column : kChangeColumns) {
    if (have.count(column[0]) == 0 && db->ExecSql(column[1]) != ERR_SUCCESS) return false;
  }
  return db->ExecSql("CREATE INDEX IF NOT EXISTS InodeIndex ON File (inode)") == ERR_SUCCESS;
}

}  // namespace

bool TreeProvider::UnnumberedColumn(const char* name) const {
  return strcmp(name, "change_time") == 0 || strcmp(name, "inode") == 0;
}

std::string TreeProviderAuthority(const std::string& tree_uuid) {
  std::string authority;
  StringFormat(&authority, "%s/%s", "TreeProvider", tree_uuid.c_str());
  return authority;
}

Uri TreeFileUri(const std::string& tree_uuid) {
  return Uri(kContentScheme, TreeProviderAuthority(tree_uuid), "/File");
}

TreeProvider::TreeProvider(const std::string& tree_uuid)
    : ContentProvider(TreeProviderAuthority(tree_uuid)), tree_uuid_(tree_uuid) {}

TreeProvider::~TreeProvider() {}

err_t TreeProvider::OnCreate(const std::string& database_folder) {
  if (!IsValidUuid(tree_uuid_)) {
    YT_LOGE("database init fail: tree uuid of unexpected form: %s", tree_uuid_.c_str());
    return ERR_INVALID_UUID;
  }
  err_t rc = OpenAndPrepare(database_folder, tree_uuid_ + ".db", ERR_CONTENT);
  // File rows are written in large, frequent batches: a write-ahead log
  // spares each commit its fsync. Only a file brought up to date changes its
  // journal mode; the main database, written rarely, keeps its rollback
  // journal and is never rewritten just by being opened.
  if (rc == ERR_SUCCESS) GetDatabase()->UseWriteAheadLog();
  return rc;
}

const char* TreeProvider::GetTable(const Uri& uri) {
  (void)uri;
  return "File";
}

bool TreeProvider::CreateTables() {
  return GetDatabase()->ExecBatch(kTreeSchema, 3) == ERR_SUCCESS &&
         AddChangeColumns(GetDatabase());
}

bool TreeProvider::UpgradeTables(int32_t stored_version) {
  if (stored_version >= kTreeSchemaVersion) return true;
  if (stored_version < kSchemaVersion &&
      GetDatabase()->ExecBatch(kTreeUpgrade, 1) != ERR_SUCCESS) {
    return false;
  }
  return AddChangeColumns(GetDatabase());
}

namespace {

struct ShortIndex {
  uint64_t refused = 0;      // writes refused so far
  bool short_now = false;    // refused since the last refresh that took all
  bool told = false;         // the hook was called since the last refusal
};

std::mutex g_short_mutex;
std::map<std::string, ShortIndex>* g_short = new std::map<std::string, ShortIndex>();
std::atomic<TreeWritableAgainHook> g_writable_hook{nullptr};

}  // namespace

void TreeProvider::OnBatchWritten(bool storage_failed) {
  bool tell = false;
  {
    std::lock_guard<std::mutex> hold(g_short_mutex);
    if (storage_failed) {
      ShortIndex& s = (*g_short)[tree_uuid_];
      ++s.refused;
      if (!s.short_now) {
        YT_LOGE("Tree(%s) database refused a write: its index is short until it is read again",
                tree_uuid_.c_str());
      }
      s.short_now = true;
      s.told = false;
    } else {
      auto it = g_short->find(tree_uuid_);
      if (it != g_short->end() && it->second.short_now && !it->second.told) {
        it->second.told = true;
        tell = true;
      }
    }
  }
  TreeWritableAgainHook hook = g_writable_hook.load();
  if (!tell || hook == nullptr) return;
  YT_LOGI("Tree(%s) database takes writes again: the tree is read again", tree_uuid_.c_str());
  const std::string uuid = tree_uuid_;
  AfterBatches([hook, uuid] { hook(uuid); });
}

bool IsTreeIndexShort(const std::string& tree_uuid) {
  std::lock_guard<std::mutex> hold(g_short_mutex);
  auto it = g_short->find(tree_uuid);
  return it != g_short->end() && it->second.short_now;
}

uint64_t TreeWritesRefused(const std::string& tree_uuid) {
  std::lock_guard<std::mutex> hold(g_short_mutex);
  auto it = g_short->find(tree_uuid);
  return it == g_short->end() ? 0 : it->second.refused;
}

void EndTreeIndexShort(const std::string& tree_uuid, uint64_t refused_before) {
  std::lock_guard<std::mutex> hold(g_short_mutex);
  auto it = g_short->find(tree_uuid);
  if (it == g_short->end() || it->second.refused != refused_before) return;
  if (it->second.short_now) YT_LOGI("Tree(%s) index is whole again", tree_uuid.c_str());
  g_short->erase(it);
}

void SetTreeWritableAgainHook(TreeWritableAgainHook hook) { g_writable_hook.store(hook); }

}  // namespace yt
