/*
 * Works out from a tree's file rows whether a removed folder lives on under another name, and maps
 * paths below the old folder to the new one. NewPathOf climbs from a path to its nearest removed
 * folder, and RenamedTo picks the folder that now holds most of the same files by name and digest.
 * FilesWithContent finds those candidates through an in-memory digest index, or by querying the
 * table when there are too many files. Answers are cached in the object, so row changes made after
 * a folder was looked at are not noticed. The free functions at the end decide from status and
 * version clocks how a removal and a live entry relate.
 */
#include "kernel/sync/folder_rename.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/runtime/log.h"
#include "kernel/values/tree_path.h"

namespace yt {

namespace {

// The removed files of a folder looked at, and the rows below it read to
// find them: a bound on the work, the same on every device.
constexpr size_t kMaxChildren = 64;
// Rows in subfolders count towards this bound too, although FilesIn does not return them.
constexpr size_t kMaxRowsBelow = 4096;

std::string TextAt(ICursor2* c, int column) {
  const char* s = c->GetString(column);
  return s != nullptr ? std::string(s) : std::string();
}

// The name of a path's last component and the folder that holds it.
void Split(const std::string& path, std::string* folder, std::string* name) {
  // "/docs/a" splits into "/docs" and "a"; "/a" gives an empty folder, which RenamedTo skips as a
  // candidate.
  size_t cut = path.rfind('/');
  *folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
  *name = cut == std::string::npos ? path : path.substr(cut + 1);
}

// The leading 64 bits of a hex digest; false for a text that is none.
bool DigestKey(const std::string& sha1, uint64_t* key) {
  // Only the first 16 characters are examined, so two different digests can share a key. Users of
  // the index must compare the full text afterwards, as FilesWithContent does.
  if (sha1.size() < 16) return false;
  uint64_t k = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char h = sha1[i];
    int v;
    if (h >= '0' && h <= '9') {
      v = h - '0';
    } else if (h >= 'a' && h <= 'f') {
      v = h - 'a' + 10;
    } else if (h >= 'A' && h <= 'F') {
      v = h - 'A' + 10;
    } else {
      return false;
    }
    // Each digit shifts in four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    k = (k << 4) | static_cast<uint64_t>(v);
  }
  *key = k;
  return true;
}

// Normal or removed files directly in folder (name -> sha1), in byte order,
// at most kMaxChildren of them.
std::map<std::string, std::string> FilesIn(const Uri& uri, const std::string& folder,
                                           int32_t status) {
  std::map<std::string, std::string> out;
  const char* cols[] = {"path", "sha1"};
  // Every path below folder lies between "folder/" and "folder0" ('0'
  // follows '/').
  Selection sel("%s > ? AND %s < ? AND %s = %d AND %s = %d", "path", "path", "type",
                FILE_TYPE_REGULAR, "status", status);
  // For "/docs" the range holds "/docs/a" but neither "/docs-old" nor "/docs0", and needs no
  // escaping of wildcard characters as LIKE would.
  sel.BindString(folder + "/").BindString(folder + "0");
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(uri, cols, 2, &sel, "path");
  size_t rows = 0;
  while (c->MoveToNext() && ++rows <= kMaxRowsBelow && out.size() < kMaxChildren) {
    std::string path = TextAt(c.get(), 0);
    std::string sha1 = TextAt(c.get(), 1);
    // The search starts after the separator, so for "/docs" the row "/docs/sub/a" is dropped as
    // nested. A row without a digest cannot be matched by content and is dropped too.
    if (path.find('/', folder.size() + 1) != std::string::npos || sha1.empty()) continue;
    out.emplace(path.substr(folder.size() + 1), sha1);
  }
  return out;
}

}  // namespace

FolderRenames::FolderRenames(const Uri& file_uri) : uri_(file_uri) {}

// A missing row is cached as kNoRow as well, so each path is queried once.
FolderRenames::RowKind FolderRenames::KindOf(const std::string& path) {
  auto known = kinds_.find(path);
  if (known != kinds_.end()) return known->second;
  const char* cols[] = {"type", "status"};
  Selection sel("%s = ?", "path");
  sel.BindString(path);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(uri_, cols, 2, &sel, nullptr);
  RowKind kind = kNoRow;
  if (c->MoveToNext()) {
    if (c->GetInt(0) != FILE_TYPE_DIRECTORY) {
      kind = kOther;
    } else {
      kind = c->GetInt(1) == FILE_STATUS_REMOVED ? kRemovedFolder : kNormalFolder;
    }
  }
  kinds_[path] = kind;
  return kind;
}

std::string FolderRenames::RenamedTo(const std::string& folder) {
  auto known = renamed_.find(folder);
  if (known != renamed_.end()) return known->second;
  // This creates the cache entry up front, empty. Each early return below thus records "no new
  // name", and the folder is not examined again.
  std::string& to = renamed_[folder];
  if (KindOf(folder) != kRemovedFolder) return to;
  const std::map<std::string, std::string> removed = FilesIn(uri_, folder, FILE_STATUS_REMOVED);
  if (removed.empty()) return to;

  // Every normal file holding the content of one of the removed files.
  std::set<std::string> digests;
  for (const auto& f : removed) digests.insert(f.second);
  std::map<std::string, size_t> votes;
  for (const auto& file : FilesWithContent(digests)) {
    std::string parent, name;
    Split(file.first, &parent, &name);
    auto same = removed.find(name);
    // A vote needs the same name and the same content; a copy under another file name says nothing
    // about the folder.
    if (same == removed.end() || same->second != file.second) continue;
    // The tree's root, the folder itself and folders below it cannot be the new name.
    if (parent.empty() || parent == folder || parent.compare(0, folder.size() + 1, folder + "/") == 0) {
      continue;
    }
    ++votes[parent];
  }
  std::string best;
  size_t most = 0;
  // Folders come in byte order and only a higher count replaces the best, so a tie goes to the
  // first and the result does not depend on row order.
  for (const auto& v : votes) {
    if (v.second > most) {
      best = v.first;
      most = v.second;
    }
  }
  // More than half of the removed files must have voted: with 5 removed, 3 votes pass (6 > 5),
  // while with 4 removed, 2 do not (4 <= 4). Zero votes also end here, before KindOf sees an empty
  // path.
  if (most * 2 <= removed.size() || KindOf(best) != kNormalFolder) return to;
  // The new folder holds mostly what the old one held: a folder that only
  // shares a few files with it is not its new name.
  if (most * 2 <= FilesIn(uri_, best, FILE_STATUS_NORMAL).size()) return to;
  to = best;
  YT_LOGI("Folder(%s) was renamed to (%s)", folder.c_str(), to.c_str());
  return to;
}

bool FolderRenames::IndexDigests() {
  if (index_state_ != kNotIndexed) return index_state_ == kIndexed;
  // Set before reading, so giving up midway leaves the state at kTooMany and later calls return
  // false without another attempt.
  index_state_ = kTooMany;
  ++table_reads_;
  const char* cols[] = {"id", "sha1"};
  Selection sel("%s = %d AND %s = %d", "type", FILE_TYPE_REGULAR, "status", FILE_STATUS_NORMAL);
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(uri_, cols, 2, &sel, nullptr);
  std::vector<std::pair<uint64_t, int64_t>> index;
  while (c->MoveToNext()) {
    if (index.size() == kMaxIndexedFiles) {
      YT_LOGI("Too many files to index their content: each folder reads the table");
      return false;
    }
    uint64_t key = 0;
    if (!DigestKey(TextAt(c.get(), 1), &key)) continue;
    index.emplace_back(key, c->GetInt64(0));
  }
  // Sorted by key, then id; the equal_range in FilesWithContent depends on this order.
  std::sort(index.begin(), index.end());
  by_digest_.swap(index);
  index_state_ = kIndexed;
  return true;
}

// Returns (path, sha1) of normal files whose whole digest is in the set. The order of the result
// is unspecified, and RenamedTo does not rely on it.
std::vector<std::pair<std::string, std::string>> FolderRenames::FilesWithContent(
    const std::set<std::string>& digests) {
  std::vector<std::pair<std::string, std::string>> out;
  const char* cols[] = {"path", "sha1"};
  if (!IndexDigests()) {
    // Too many files to hold: the table is read for these digests alone.
    ++table_reads_;
    std::string where = "type = ? AND status = ? AND sha1 IN (";
    for (size_t i = 0; i < digests.size(); ++i) where += i == 0 ? "?" : ",?";
    where += ")";
    Selection sel;
    sel.SetWhere("%s", where.c_str());
    // Values are bound in the order of the question marks: type, status, then one per digest.
    sel.BindInt(FILE_TYPE_REGULAR).BindInt(FILE_STATUS_NORMAL);
    for (const std::string& d : digests) sel.BindString(d);
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(uri_, cols, 2, &sel, nullptr);
    while (c->MoveToNext()) out.emplace_back(TextAt(c.get(), 0), TextAt(c.get(), 1));
    return out;
  }
  // The rows whose digest begins as one of these, read by id in groups.
  std::vector<int64_t> ids;
  for (const std::string& d : digests) {
    uint64_t key = 0;
    if (!DigestKey(d, &key)) continue;
    // The comparison looks at the key alone, so the 0 paired with it is a mere filler and all ids
    // sharing the key are found.
    auto range = std::equal_range(
        by_digest_.begin(), by_digest_.end(), std::make_pair(key, int64_t{0}),
        [](const std::pair<uint64_t, int64_t>& a, const std::pair<uint64_t, int64_t>& b) {
          return a.first < b.first;
        });
    for (auto it = range.first; it != range.second; ++it) ids.push_back(it->second);
  }
  // Keeps the number of bound values per statement bounded: 600 ids are read as 256, 256 and 88.
  constexpr size_t kIdsPerRead = 256;
  for (size_t from = 0; from < ids.size(); from += kIdsPerRead) {
    const size_t to = std::min(ids.size(), from + kIdsPerRead);
    std::string where = "id IN (";
    for (size_t i = from; i < to; ++i) where += i == from ? "?" : ",?";
    where += ")";
    Selection sel;
    sel.SetWhere("%s", where.c_str());
    for (size_t i = from; i < to; ++i) sel.BindInt64(ids[i]);
    const char* by_id[] = {"path", "sha1", "type", "status"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(uri_, by_id, 4, &sel, nullptr);
    while (c->MoveToNext()) {
      std::string sha1 = TextAt(c.get(), 1);
      // The whole digest, and still a normal file (the row may have changed
      // since the index was read).
      if (digests.count(sha1) != 0 && c->GetInt(2) == FILE_TYPE_REGULAR &&
          c->GetInt(3) == FILE_STATUS_NORMAL) {
        out.emplace_back(TextAt(c.get(), 0), sha1);
      }
    }
  }
  return out;
}

// Climbs one folder at a time. If "/old" was renamed to "/new", "/old/sub/a" becomes "/new/sub/a",
// provided "/old/sub" is not a live folder and has no new name of its own.
bool FolderRenames::NewPathOf(const std::string& path, std::string* moved) {
  std::string folder = path;
  for (;;) {
    size_t cut = folder.rfind('/');
    // A cut at 0 means the parent is the root, which is never looked up as a renamed folder.
    if (cut == std::string::npos || cut == 0) return false;
    folder.resize(cut);
    RowKind kind = KindOf(folder);
    // A folder that still exists, or a non-folder row in its place, settles the matter: the path
    // stays where it is.
    if (kind == kNormalFolder || kind == kOther) return false;
    if (kind != kRemovedFolder) continue;
    if (KeptElsewhere(folder)) return false;
    std::string to = RenamedTo(folder);
    // A removed folder without a new name does not end the climb, as a folder above it may be the
    // one renamed.
    if (to.empty()) continue;
    *moved = to + path.substr(folder.size());
    // The output is already written when this check fails, so callers must go by the return value.
    return IsSafeTreePath(*moved) && *moved != path;
  }
}

// Without a kept_ callback nothing counts as kept. Otherwise it is asked once per folder and its
// answer reused.
bool FolderRenames::KeptElsewhere(const std::string& folder) {
  if (!kept_) return false;
  auto known = kept_known_.find(folder);
  if (known != kept_known_.end()) return known->second;
  const bool kept = kept_(folder);
  kept_known_[folder] = kept;
  if (kept) YT_LOGI("Folder(%s) is kept by the other device: not renamed for it", folder.c_str());
  return kept;
}

// The kept folder's clock must be strictly newer; equal or concurrent clocks do not keep it.
bool FolderKeptAgainstRemoval(const FileStat& kept, const FileStat& removed) {
  return kept.type == FILE_TYPE_DIRECTORY && kept.status == FILE_STATUS_NORMAL &&
         removed.status == FILE_STATUS_REMOVED &&
         kept.vclock.Compare(removed.vclock) == VCLOCK_NEWER;
}

// True when a normal remote entry should not be taken at its old path because its folder was
// renamed here. The local row must be absent, or removed with an order of older or concurrent;
// order is ignored when there is no local row.
bool LeftToFolderRename(const FileStat* local, const FileStat& remote, int32_t order,
                        FolderRenames* local_renames) {
  if (local_renames == nullptr || remote.status != FILE_STATUS_NORMAL) return false;
  if (local != nullptr && (local->status != FILE_STATUS_REMOVED ||
                           (order != VCLOCK_OLDER && order != VCLOCK_CONCURRENT))) {
    return false;
  }
  std::string moved;
  if (!local_renames->NewPathOf(remote.path, &moved)) return false;
  YT_LOGI("Entry(%s) of the other device lies in a folder renamed here (%s): it moves there",
          remote.GetPath(), moved.c_str());
  return true;
}

// True if the removed clock is ahead in at most one slot, and there by exactly one step. Against
// local (3, 1), removed (3, 2) passes, while (5, 1) jumps two steps and (4, 2) leads in two slots,
// so both fail. Slots where the local clock is equal or ahead do not matter.
bool MadeFromRemovedVersion(const VClock& local, const VClock& removed) {
  int32_t ahead = 0;
  const int32_t n = std::max(local.count(), removed.count());
  for (int32_t i = 0; i < n; ++i) {
    int64_t d = static_cast<int64_t>(removed.Get(i)) - local.Get(i);
    if (d <= 0) continue;
    if (d > 1 || ++ahead > 1) return false;
  }
  return true;
}

}  // namespace yt
