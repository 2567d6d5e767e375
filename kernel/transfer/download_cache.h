// The download cache: the folder "Cache" under the data folder into which
// single-file downloads go when their caller names no target. A remote file
// lies at <cache folder>/<sync uuid><tree-relative path>. The cache holds at
// most the configured volume (Config::GetDownloadCacheVolume) and is kept as a
// least-recently-used list: the front is the file used longest ago, the back
// the one used last. The list and its byte amount are process-wide and
// guarded by one lock; the lock is never held while a transfer runs.
//
// A download run in cache mode calls, in this order:
//   1. PrepareDownload before anything is transferred: a hit ends the run at
//      once; otherwise room is made (or 68 ends the run);
//   2. AddDownloaded once the file is complete at its cache path;
//   3. DeleteFile for its cache path when the transfer failed, which also
//      removes the folders the failed download left empty.
// A run whose caller chose the target path never calls any of them.
//
// Every disk step below the cache folder is taken beneath it (os_beneath.h):
// a link inside the cache is never followed, and nothing outside the cache
// folder is ever deleted.
#ifndef YT_KERNEL_TRANSFER_DOWNLOAD_CACHE_H_
#define YT_KERNEL_TRANSFER_DOWNLOAD_CACHE_H_

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/runtime/error.h"
#include "kernel/runtime/os_lock.h"

namespace yt {

struct DownloadCacheEntry {
  std::string path;  // the file's full path in the cache
  int64_t length = 0;
};

// The cache path of a remote file: the cache folder, "/", the sync uuid and
// the tree-relative path. False (and *out untouched) when the uuid is not of
// uuid form or the path fails the shared tree-path check, so that text from
// another device can never name a place outside its sync's cache folder.
bool GenDownloadCachePath(const std::string& sync_uuid, const std::string& relative_path,
                          std::string* out);
// The same below a given cache folder.
bool GenDownloadCachePath(const std::string& cache_dir, const std::string& sync_uuid,
                          const std::string& relative_path, std::string* out);

class DownloadCache {
 public:
  // The process's cache, at Config::GetCacheDir().
  static DownloadCache* GetInstance();

  // A cache at the configured folder (empty dir) or at a fixed folder.
  explicit DownloadCache(const std::string& dir = std::string());
  DownloadCache(const DownloadCache&) = delete;
  DownloadCache& operator=(const DownloadCache&) = delete;

  // Rebuilds the list from the files in the cache folder, in walk order; a
  // missing folder gives an empty cache. Always true.
  bool Initialize();
  // Empties the list in memory; the files stay on disk.
  void CleanUp();

  // The cache check and the making of room of a download in cache mode,
  // before it transfers anything. length and mtime are those the serving
  // device reported. Returns 0 with *hit true when a file of that length and
  // modification time is already at cache_path (it becomes the most
  // recently used); 0 with *hit false when the file is to be downloaded and
  // room was made for it (a file larger than the whole volume still goes
  // into an empty cache); 68 when only undeletable files are left and it
  // still does not fit; 59 when cache_path is not below the cache folder.
  err_t PrepareDownload(const std::string& cache_path, int64_t length, int64_t mtime, bool* hit);
  // Enters a completed download as the most recently used file (replacing
  // an entry of the same path).
  void AddDownloaded(const std::string& cache_path, int64_t length);
  // Deletes a file of the cache and then every folder above it that is left
  // empty, up to but not including the cache folder. 0 also when the file
  // is already gone. A path outside the cache folder is refused (2) and
  // nothing is deleted. The list is not changed.
  err_t DeleteFile(const std::string& path);

  // Deletes least recently used files until the amount fits volume. False
  // when files that cannot be deleted keep it above; the caller then keeps
  // its old volume.
  bool ReduceCacheVolume(int64_t volume);
  // True when the file at cache_path exists with exactly this length and
  // modification time (ms). Looks only at the disk, not at the list.
  bool IsCached(const std::string& cache_path, int64_t mtime, int64_t length);
  // Bytes of the listed files.
  int64_t GetCacheAmount();
  // Deletes the cache folder with everything in it, then rebuilds the list
  // from whatever is left. 0, or 2 when the deletion failed.
  err_t CleanUpCache();

  // A copy of the list, front (least recently used) first.
  std::vector<DownloadCacheEntry> Entries();
  // The cache folder.
  std::string dir() const;

 private:
  typedef std::list<DownloadCacheEntry> List;

  // The path below the cache folder ("/<uuid>/a.txt"); false when path is
  // not strictly below it.
  bool Relative(const std::string& path, std::string* rel);
  void Erase(List::iterator it);
  void Append(const std::string& path, int64_t length);
  // Deletes the files of entries from the front until amount + extra fits
  // volume, passing over files that cannot be deleted. False when the end of
  // the list is reached first.
  bool Evict(int64_t extra, int64_t volume);
  err_t DeleteBelow(const std::string& dir, const std::string& path);

  const std::string fixed_dir_;
  OsMutex lock_;
  List list_;
  std::unordered_map<std::string, List::iterator> index_;
  int64_t amount_ = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_DOWNLOAD_CACHE_H_
