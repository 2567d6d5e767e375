/*
 * Keeps the books of a folder of downloaded files and holds their total size within a volume by
 * deleting from the front of a list. The list runs from oldest to newest entry, an index finds
 * entries by path, and an amount adds up their lengths; the three change together under lock_. A
 * download calls PrepareDownload first, which finds a usable copy or makes room, and AddDownloaded
 * once the file is there. Initialize rebuilds the books from what lies on disk.
 */
#include "kernel/transfer/download_cache.h"

#include <cerrno>
#include <cinttypes>
#include <iterator>

#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/text_check.h"
#include "kernel/values/tree_path.h"

namespace yt {

namespace {

// Collects the regular files of the cache folder in walk order.
class DownloadInitVisitor : public IFsVisitor {
 public:
  explicit DownloadInitVisitor(std::vector<DownloadCacheEntry>* out) : out_(out) {}
  int Visit(const OsFileStat& st) override {
    if (st.type == OS_FILE_REGULAR) out_->push_back(DownloadCacheEntry{st.path, st.length});
    return 0;
  }
  bool IsIgnored(const std::string& path) override { return false; }

 private:
  std::vector<DownloadCacheEntry>* out_;
};

}  // namespace

// relative_path has to bring its own leading slash, as none is put after the uuid: "/a/b" becomes
// "<cache_dir>/<sync_uuid>/a/b". When a check fails, out is left as it was.
bool GenDownloadCachePath(const std::string& cache_dir, const std::string& sync_uuid,
                          const std::string& relative_path, std::string* out) {
  if (!IsValidUuid(sync_uuid) || !IsSafeTreePath(relative_path)) return false;
  *out = cache_dir + "/" + sync_uuid + relative_path;
  return true;
}

bool GenDownloadCachePath(const std::string& sync_uuid, const std::string& relative_path,
                          std::string* out) {
  return GenDownloadCachePath(Config::GetCacheDir(), sync_uuid, relative_path, out);
}

DownloadCache* DownloadCache::GetInstance() {
  // Built on first use, which the language guards against races, and never deleted, so it stays
  // usable while static objects are destroyed at exit.
  static DownloadCache* cache = new DownloadCache();
  return cache;
}

DownloadCache::DownloadCache(const std::string& dir) : fixed_dir_(dir) {}

std::string DownloadCache::dir() const {
  return fixed_dir_.empty() ? Config::GetCacheDir() : fixed_dir_;
}

// rel keeps its leading slash: with the folder "/c", "/c/u/a" gives "/u/a". The folder itself,
// with or without a final slash, is refused, and rel is set only on success.
bool DownloadCache::Relative(const std::string& path, std::string* rel) {
  std::string d = dir();
  // Whole components: "<dir>2/x" is not below "<dir>".
  if (d.empty() || path.size() <= d.size() + 1 || path.compare(0, d.size(), d) != 0 ||
      path[d.size()] != '/') {
    return false;
  }
  std::string r = path.substr(d.size());
  if (!OsIsBeneathPath(r)) return false;
  *rel = r;
  return true;
}

// Changes the books only, not the disk; the caller holds lock_. The list node goes last because
// the length and the path are read from it.
void DownloadCache::Erase(List::iterator it) {
  amount_ -= it->length;
  index_.erase(it->path);
  list_.erase(it);
}

// A path already listed is taken out first, so it moves to the newest end and is counted once: a
// 10-byte entry replaced by 30 bytes adds 20 to the amount, not 30.
void DownloadCache::Append(const std::string& path, int64_t length) {
  auto found = index_.find(path);
  if (found != index_.end()) Erase(found->second);
  list_.push_back(DownloadCacheEntry{path, length});
  index_[path] = std::prev(list_.end());
  amount_ += length;
}

bool DownloadCache::Initialize() {
  std::vector<DownloadCacheEntry> found;
  DownloadInitVisitor visitor(&found);
  OsFsTraverser walk(dir(), &visitor);
  MutexAuto hold(&lock_);
  list_.clear();
  index_.clear();
  amount_ = 0;
  // A cache folder that does not exist yet is an empty cache.
  walk.Traverse();
  // The walk's order becomes the eviction order; nothing here sorts by age.
  for (const DownloadCacheEntry& e : found) Append(e.path, e.length);
  return true;
}

void DownloadCache::CleanUp() {
  MutexAuto hold(&lock_);
  list_.clear();
  index_.clear();
  amount_ = 0;
}

// Works on the disk only and leaves the entry to the caller. Once the file is gone the result is
// success, even if a folder above it could not be removed.
err_t DownloadCache::DeleteFile(const std::string& path) {
  std::string d = dir();
  std::string rel;
  if (!Relative(path, &rel)) {
    YT_LOGE("Delete Dir (%s) not in download cache dir(%s)", OsDirName(path).c_str(), d.c_str());
    return ERR_GENERAL;
  }
  if (OsDeleteFileBeneath(d, rel) != 0) {
    YT_LOGE("OsDeleteFile(%s) fail : %s", path.c_str(), OsGetLastErr());
    return ERR_OS_IO;
  }
  // The folders above, while they are empty; never the cache folder itself.
  for (size_t cut = rel.rfind('/'); cut != std::string::npos && cut > 0;
       cut = rel.rfind('/', cut - 1)) {
    // For "/u/a/f" this is "/u/a", then "/u"; the cut at 0 ends the loop, which is what spares the
    // cache folder.
    std::string folder = rel.substr(0, cut);
    if (OsDeleteDirectoryBeneath(d, folder) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) break;  // still holds files
      YT_LOGE("Delete dir(%s) fail : %s", OsJoinBeneath(d, folder).c_str(), OsGetLastErr());
      break;
    }
  }
  return ERR_SUCCESS;
}

// Makes room for extra bytes, oldest entries first; the caller holds lock_. With 90 held, 20
// wanted and a volume of 100, deleting an oldest file of 15 is enough, as 75 + 20 = 95. A file
// that cannot be deleted stays counted and is passed over.
bool DownloadCache::Evict(int64_t extra, int64_t volume) {
  auto it = list_.begin();
  while (amount_ + extra > volume) {
    if (it == list_.end()) return false;
    if (DeleteFile(it->path) == ERR_SUCCESS) {
      auto next = std::next(it);
      Erase(it);
      it = next;
    } else {
      YT_LOGW("CacheDeleteFile(%s) fail", it->path.c_str());
      ++it;
    }
  }
  return true;
}

// Success without a hit means that there is room now; the amount grows only with AddDownloaded.
err_t DownloadCache::PrepareDownload(const std::string& cache_path, int64_t length,
                                     int64_t mtime, bool* hit) {
  *hit = false;
  std::string rel;
  if (!Relative(cache_path, &rel)) {
    YT_LOGE("Download cache path(%s) not in download cache dir(%s)", cache_path.c_str(),
            dir().c_str());
    return ERR_INVALID_PATH;
  }
  OsFileStat st;
  bool present = OsStatBeneath(dir(), rel, &st) == 0 && st.type == OS_FILE_REGULAR;
  MutexAuto hold(&lock_);
  auto found = index_.find(cache_path);
  if (present && st.length == length && st.mtime == mtime) {
    YT_LOGI("Download file already has download cache");
    // Moves the entry to the newest end, and also takes in a file that is on disk but not yet
    // listed.
    Append(cache_path, length);
    *hit = true;
    return ERR_SUCCESS;
  }
  // The copy there (if any) is about to be replaced: it must not be evicted
  // to make room for itself, nor be counted twice afterwards.
  if (found != index_.end()) Erase(found->second);
  // A file larger than the whole volume empties the list and may still be downloaded. It is
  // refused only when entries remain, which are those that could not be deleted.
  if (!Evict(length, Config::GetDownloadCacheVolume()) && !list_.empty()) {
    YT_LOGE("Cache Volume is not enough, may due to the delete fail of some cached file");
    return ERR_DOWNLOAD_TOO_LARGE;
  }
  return ERR_SUCCESS;
}

void DownloadCache::AddDownloaded(const std::string& cache_path, int64_t length) {
  std::string rel;
  if (!Relative(cache_path, &rel)) return;
  MutexAuto hold(&lock_);
  Append(cache_path, length);
}

bool DownloadCache::ReduceCacheVolume(int64_t volume) {
  MutexAuto hold(&lock_);
  if (!Evict(0, volume)) {
    YT_LOGE("Donwloaded file is too large : (%" PRId64 ") > (%" PRId64 ")", amount_, volume);
    return false;
  }
  return true;
}

// Asks the disk and not the list, so it needs no lock. mtime comes before length here, the reverse
// of PrepareDownload, and the compiler will not notice a swap.
bool DownloadCache::IsCached(const std::string& cache_path, int64_t mtime, int64_t length) {
  std::string rel;
  if (!Relative(cache_path, &rel)) return false;
  OsFileStat st;
  return OsStatBeneath(dir(), rel, &st) == 0 && st.type == OS_FILE_REGULAR &&
         st.length == length && st.mtime == mtime;
}

int64_t DownloadCache::GetCacheAmount() {
  MutexAuto hold(&lock_);
  return amount_;
}

err_t DownloadCache::CleanUpCache() {
  MutexAuto hold(&lock_);
  err_t ret = ERR_SUCCESS;
  std::string d = dir();
  if (d.empty() || OsDeleteDirectories(d, true) != 0) {
    YT_LOGE("Delete Cache in Download Cache dir fail : %s", OsGetLastErr());
    ret = ERR_GENERAL;
  }
  // Reading the folder again keeps files that a failed delete left behind on the books. Initialize
  // takes lock_ while it is held here, so the lock must be one that a thread can take twice.
  Initialize();
  return ret;
}

std::vector<DownloadCacheEntry> DownloadCache::Entries() {
  MutexAuto hold(&lock_);
  // A copy, oldest first, which the caller can walk without the lock.
  return std::vector<DownloadCacheEntry>(list_.begin(), list_.end());
}

}  // namespace yt
