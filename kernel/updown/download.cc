#include "kernel/updown/download.h"

#include <cctype>
#include <cinttypes>
#include <memory>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/transfer/download_cache.h"
#include "kernel/transfer/transfer_server.h"

namespace yt {

namespace {

// 40 hex digits in lower case, or empty when the text is not a SHA-1.
std::string NormalSha1(const std::string& text) {
  if (text.size() != 40) return std::string();
  std::string out;
  for (char ch : text) {
    if (!isxdigit(static_cast<unsigned char>(ch))) return std::string();
    out += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

}  // namespace

DownloadThread::DownloadThread(int32_t sync_id, const std::string& sync_uuid,
                               const std::string& relative_path, const std::string& target_path,
                               bool cache_mode)
    : UpDownloadThread("Download", sync_id, sync_uuid, relative_path),
      target_path_(target_path),
      cache_mode_(cache_mode) {}

DownloadThread::~DownloadThread() { Stop(); }

bool DownloadThread::AcceptSource(IssueFindFileRequest* request) {
  if (request->error() != ERR_SUCCESS) return false;
  const MsgStat& stat = request->response().body().stat();
  if (stat.type() != FT_REG || stat.status() != FS_NORMAL) return false;
  // The length is another device's word: the cache adds it to its amount
  // and the task to the reply's framing, so one past any real file is
  // refused before it can overflow either.
  if (stat.length() < 0 || stat.length() > kMaxDownloadLength) {
    YT_LOGW("Find file reply for %s gives a length of %" PRId64, relative_path_.c_str(),
            static_cast<int64_t>(stat.length()));
    return false;
  }
  mtime_ = stat.mtime();
  sha1_ = NormalSha1(stat.sha1());
  return true;
}

err_t DownloadThread::ExecuteTransferTask() {
  DownloadCache* cache = DownloadCache::GetInstance();
  if (cache_mode_) {
    bool hit = false;
    err_t err = cache->PrepareDownload(target_path_, length_, mtime_, &hit);
    if (err != ERR_SUCCESS) return err;
    if (hit) return ERR_SUCCESS;
  }
  UpDownloadMonitor* monitor = CreateMonitor(length_);
  std::unique_ptr<IDownloadTask> task(CreateTask<IDownloadTask>([&] {
    return server()->CreateDownloadTask(monitor, local_tree_id_, "tar", remote_tree_uuid_, uri_);
  }));
  err_t err = ERR_GENERAL;  // aborted just before the task
  if (task != nullptr) {
    err = task->AppendFile(relative_path_, target_path_, length_);
    if (err != ERR_SUCCESS) {
      YT_LOGE("DownloadTask AppendFile(%s) fail : %s", relative_path_.c_str(), ErrorString(err));
    } else {
      // The file must arrive as the source described it: its length always,
      // its SHA-1 when the source gave one. It takes the source's time
      // before it takes the target's name. In the cache every step stays
      // beneath the cache folder.
      task->SetExpectedSha1(sha1_);
      task->SetTargetMtime(mtime_);
      if (cache_mode_) task->SetTargetRoot(cache->dir());
      err = task->Execute();
      if (err != ERR_SUCCESS) YT_LOGE("Execute DownloadTask fail : %s", ErrorString(err));
    }
    ForgetTask();
    task.reset();
  }
  if (err != ERR_SUCCESS) {
    // The task wrote into a part file of its own and removed it, so outside
    // the cache what was at the target before is untouched. In the cache a
    // stale copy, already dropped from the list, goes with the folders the
    // download left empty, so no file lies there uncounted.
    if (cache_mode_) cache->DeleteFile(target_path_);
    return err;
  }
  if (cache_mode_) cache->AddDownloaded(target_path_, length_);
  return ERR_SUCCESS;
}

bool Download::Initialize() { return DownloadCache::GetInstance()->Initialize(); }

err_t Download::Startup(int32_t sync_id, const std::string& relative_path,
                        std::string* target_path, int32_t* task_id) {
  std::string sync_uuid;
  err_t err = GetSyncUuid(sync_id, &sync_uuid);
  if (err != ERR_SUCCESS) {
    YT_LOGE("GetSyncUuid(%d) fail : %s", sync_id, ErrorString(err));
    return err;
  }
  bool cache_mode = target_path->empty();
  if (cache_mode && !GenDownloadCachePath(sync_uuid, relative_path, target_path)) {
    YT_LOGE("GenDownloadCachePath(%s) fail", relative_path.c_str());
    return ERR_NONEXISTENT_SYNC;
  }
  return StartThread(
      new DownloadThread(sync_id, sync_uuid, relative_path, *target_path, cache_mode), task_id);
}

err_t Download::Shutdown(int32_t task_id) { return ShutdownTask(task_id); }

err_t Download::QueryStatus(int32_t task_id, UpDownloadStatus* status) {
  err_t err = UpDownload::QueryStatus(task_id, status);
  if (err != ERR_SUCCESS) YT_LOGE("QueryStatus(%d) fail : %s", task_id, ErrorString(err));
  return err;
}

void Download::CleanUp() {
  ShutdownAll();
  DownloadCache::GetInstance()->CleanUp();
}

bool Download::ReduceCacheVolume(int64_t volume) {
  return DownloadCache::GetInstance()->ReduceCacheVolume(volume);
}

bool Download::IsCached(const std::string& cache_path, int64_t mtime, int64_t length) {
  return DownloadCache::GetInstance()->IsCached(cache_path, mtime, length);
}

int64_t Download::GetCacheAmount() { return DownloadCache::GetInstance()->GetCacheAmount(); }

err_t Download::CleanUpCache() { return DownloadCache::GetInstance()->CleanUpCache(); }

IDownload* GetDownload() {
  static Download download;
  return &download;
}

}  // namespace yt
