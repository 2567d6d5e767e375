/*
 * Turns OS stats, database rows and peer messages into FileStat records, writes records back out
 * as messages, and walks the enabled trees sync by sync. Row readers take columns by position, so
 * a projection array and the indexes in its readers must change together. They build on each
 * other: FromCursor reads the first 13 columns, and the others call it and then add the clock, the
 * change stamp or both. The conversions fill the three platform attribute words before
 * SyncPlatformAttr copies the local one into attr.
 */
#include "kernel/values/file_stat.h"

#include <memory>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/content_values.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/os_file.h"
#include "kernel/proto/values.h"
#include "kernel/values/sync_util.h"

namespace yt {

const char* const kFileColumns[14] = {
    "id",     "path",      "type",         "status",   "mtime", "length",       "usn",
    "sha1",   "unix_attr", "android_attr", "win_attr", "alias", "local_vclock", "remote_vclock"};

// Index 13 is change_time here but remote_vclock in the other two arrays, so rows of this
// projection must not go to the clock readers.
const char* const kFileScanColumns[15] = {
    "id",     "path",      "type",         "status",   "mtime", "length",       "usn",
    "sha1",   "unix_attr", "android_attr", "win_attr", "alias", "local_vclock", "change_time",
    "inode"};

const char* const kFileSyncColumns[16] = {
    "id",     "path",      "type",         "status",   "mtime", "length",       "usn",
    "sha1",   "unix_attr", "android_attr", "win_attr", "alias", "local_vclock", "remote_vclock",
    "change_time", "inode"};

namespace {

// Attribute words of a record made from a stat, before the local platform's
// word is replaced by the real one.
constexpr int32_t kDirUnixAttr = 0775;
constexpr int32_t kFileUnixAttr = 0644;
constexpr int32_t kDirWinAttr = 16;
constexpr int32_t kFileWinAttr = 0;

}  // namespace

// attr is a copy, so this has to run again whenever the platform words change; on a platform not
// listed attr keeps its old value.
void FileStat::SyncPlatformAttr() {
  switch (GetPlatform()) {
    case PLATFORM_MAC:
    case PLATFORM_LINUX:
    case PLATFORM_IOS:
      attr = unix_attr;
      break;
    case PLATFORM_WINDOWS:
      attr = win_attr;
      break;
    case PLATFORM_ANDROID:
      attr = android_attr;
      break;
    default:
      break;
  }
}

void FileStat::FromOsStat(const OsFileStat& st, const std::string& tree_root) {
  id = -1;
  type = st.type == OS_FILE_DIRECTORY ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
  status = FILE_STATUS_NORMAL;
  mtime = st.mtime;
  length = st.length;
  usn = -1;
  sha1.clear();
  const bool dir = type == FILE_TYPE_DIRECTORY;
  // All three words get defaults first, then the switch replaces the local one: a 0640 file on
  // Linux ends with unix_attr 0640, android_attr 0644 and win_attr 0.
  unix_attr = dir ? kDirUnixAttr : kFileUnixAttr;
  android_attr = unix_attr;
  win_attr = dir ? kDirWinAttr : kFileWinAttr;
  switch (GetPlatform()) {
    case PLATFORM_MAC:
    case PLATFORM_LINUX:
    case PLATFORM_IOS:
      unix_attr = st.attr;
      break;
    case PLATFORM_WINDOWS:
      win_attr = st.attr;
      break;
    case PLATFORM_ANDROID:
      android_attr = st.attr;
      break;
    default:
      break;
  }
  vclock = VClock();
  local_vclock = 1;
  change_time = st.change_ns > 0 ? st.change_ns : 0;
  inode = st.inode > 0 ? st.inode : 0;
  links = st.links > 0 ? st.links : 0;
  alias = st.alias;
  // With root /r the path /r/docs/a becomes /docs/a; the root must not end in a slash, or the
  // leading one would be cut off too.
  if (st.path.size() >= tree_root.size() &&
      st.path.compare(0, tree_root.size(), tree_root) == 0) {
    path = st.path.substr(tree_root.size());
  } else {
    path.clear();  // not under the root: an empty path is never a valid one
  }
  SyncPlatformAttr();
}

void FileStat::FromCursor(ICursor2* c) {
  id = c->GetInt(0);
  const char* p = c->GetString(1);
  path = p != nullptr ? p : "";
  type = c->GetInt(2);
  status = c->GetInt(3);
  mtime = c->GetInt64(4);
  length = c->GetInt64(5);
  usn = c->GetInt64(6);
  const char* s = c->GetString(7);
  sha1 = s != nullptr ? s : "";
  unix_attr = c->GetInt(8);
  android_attr = c->GetInt(9);
  win_attr = c->GetInt(10);
  const char* a = c->GetString(11);
  alias = a != nullptr ? a : "";
  local_vclock = c->GetInt(12);
  vclock = VClock();
  SyncPlatformAttr();
}

void FileStat::FromCursorForScan(ICursor2* c) {
  FromCursor(c);
  change_time = c->GetInt64(13);
  inode = c->GetInt64(14);
}

void FileStat::FromCursorWithVClock(ICursor2* c) {
  FromCursor(c);
  const void* blob = c->GetBlob(13);
  // A NULL blob counts as size 0, which leaves local_vclock as the clock's single counter.
  int32_t size = blob != nullptr ? c->GetBlobSize(13) : 0;
  vclock = VClock(local_vclock, blob, size > 0 ? static_cast<size_t>(size) : 0);
}

void FileStat::FromCursorWithVClockAndStamp(ICursor2* c) {
  FromCursorWithVClock(c);
  change_time = c->GetInt64(14);
  inode = c->GetInt64(15);
}

void FileStat::FromCursorMapped(ICursor2* c, const std::vector<int32_t>& map, int32_t n) {
  FromCursor(c);
  const void* blob = c->GetBlob(13);
  int32_t size = blob != nullptr ? c->GetBlobSize(13) : 0;
  // Local 7 and remote 8, 9 with map {2, 0, 1} and n 4 give [8, 9, 7, 0]; local_vclock still holds
  // the row's 7, not the new counter 0.
  vclock = VClock(local_vclock, blob, size > 0 ? static_cast<size_t>(size) : 0, map, n);
}

void FileStat::FromMsgStat(const MsgStat& m, const std::vector<int32_t>& map, int32_t n) {
  id = -1;
  type = m.type() == FT_DIR ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
  status = m.status() == FS_REMOVE ? FILE_STATUS_REMOVED : FILE_STATUS_NORMAL;
  mtime = m.mtime();
  length = m.length();
  usn = m.usn();
  sha1 = m.sha1();
  win_attr = m.win_attr();
  unix_attr = m.unix_attr();
  android_attr = m.android_attr();
  vclock = VClock(m.vclock().data(), m.vclock_size(), map, n);
  // Read after the re-indexing, since the sender's first counter may land elsewhere: counters 3, 4
  // with map {1, 0} give 4 here.
  local_vclock = vclock.Get(0);
  alias.clear();
  path = m.path();
  SyncPlatformAttr();
}

void FileStat::ToMsgStat(MsgStat* m) const {
  m->set_path(path);
  m->set_type(type == FILE_TYPE_DIRECTORY ? FT_DIR : FT_REG);
  m->set_status(status == FILE_STATUS_NORMAL ? FS_NORMAL : FS_REMOVE);
  m->set_mtime(mtime);
  m->set_length(length);
  m->set_usn(usn);
  m->set_sha1(sha1);
  m->set_win_attr(win_attr);
  m->set_unix_attr(unix_attr);
  m->set_android_attr(android_attr);
  // add_vclock appends, so a reused message would otherwise keep its old counters in front.
  m->clear_vclock();
  for (int32_t v : vclock.counters()) m->add_vclock(v);
}

namespace {

void VisitPairs(ITreeTraverseVisitor* visitor, const std::vector<int32_t>& trees,
                const std::vector<int32_t>& locals) {
  for (int32_t local : locals) {
    for (int32_t other : trees) {
      if (other != local) visitor->VisitTreePair(local, other);
    }
  }
}

}  // namespace

void TraverseTrees(ITreeTraverseVisitor* visitor) {
  const char* const projection[] = {"id", "sync_id", "device_id"};
  Selection selection("%s = %d AND %s = %d", "status", 1, "is_enabled", 1);
  // The grouping below relies on this order: a sync ends where sync_id changes, so its rows must
  // be adjacent.
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), projection, 3, &selection, "sync_id, id");
  std::vector<int32_t> trees;
  std::vector<int32_t> locals;
  bool have_sync = false;
  int32_t sync_id = 0;
  while (c->MoveToNext()) {
    int32_t id = c->GetInt(0);
    int32_t row_sync = c->GetInt(1);
    int32_t device_id = c->GetInt(2);
    if (have_sync && row_sync != sync_id) {
      VisitPairs(visitor, trees, locals);
      trees.clear();
      locals.clear();
    }
    have_sync = true;
    sync_id = row_sync;
    trees.push_back(id);
    if (device_id == 0) {
      locals.push_back(id);
      visitor->VisitLocalTree(id);
    }
  }
  // No further row closes the last sync, so its pairs are visited here; without rows both lists
  // are empty and nothing is called.
  VisitPairs(visitor, trees, locals);
}

}  // namespace yt
