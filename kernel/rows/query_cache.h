// The "QueryCache" thread: keeps the sync and backup lists the desktop shows
// ready, rebuilding them when the Device, Sync, Tree or ShareSync table
// changes, at most once per 500 ms, and then telling the desktop.
#ifndef YT_KERNEL_ROWS_QUERY_CACHE_H_
#define YT_KERNEL_ROWS_QUERY_CACHE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/values/records.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {

// Where the cache gets its records and whom it tells: the kernel's sync
// objects fill the records, the event notifier relays the two calls.
class IQueryCacheSource {
 public:
  virtual ~IQueryCacheSource() {}
  // One record per normal sync that is not a backup, in load order; syncs
  // whose record could not be filled are left out.
  virtual void LoadSyncInfos(std::vector<SyncInfo>* out) = 0;
  // One record per normal backup, in load order.
  virtual void LoadBackupInfos(std::vector<BackupInfo>* out) = 0;
  virtual void NotifySyncModify() {}
  virtual void NotifyBackupModify() {}
};

// The in-process endpoint of the cache's rebuild requests.
extern const char kQueryCachePullEndpoint[];  // "inproc://query_cache_pull"
// Pause between two rebuilds.
constexpr int64_t kQueryCacheThrottleMs = 500;

// Posts one rebuild request (code 376) on a socket of its own; failures are
// logged and otherwise lost.
void PostQueryCacheUpdate();

// Posts a rebuild request on every change of the table it is registered on
// (while a QueryCacheHold of the changing thread lasts, one at its end).
class QueryCacheObserver : public ContentObserver {
 public:
  void OnHandleChange(void* argument) override;
};

// Holds this thread's rebuild requests while it writes rows that belong
// together (a device's description: the device, its syncs, their trees);
// when the outermost hold ends, one request goes if any change came. The
// lists are then rebuilt from all of them: a first change alone would
// rebuild at once, and the rest wait for the throttle.
class QueryCacheHold {
 public:
  QueryCacheHold();
  ~QueryCacheHold();
  QueryCacheHold(const QueryCacheHold&) = delete;
  QueryCacheHold& operator=(const QueryCacheHold&) = delete;
};

class QueryCache {
 public:
  static QueryCache* GetInstance();

  // The source of records; must be set before Startup. Not owned.
  void SetSource(IQueryCacheSource* source) { source_ = source; }

  // Binds the pull socket, subscribes to the kernel's exit message, starts
  // the thread, rebuilds once here and registers the observer. The process
  // ZeroMQ context must exist (ERR_ZMQ without it). ERR_OS_THREAD when the
  // thread does not start.
  err_t Startup();
  // Unregisters the observer, waits for the thread (the exit message must
  // have been published) and closes the sockets.
  void Shutdown();

  err_t QuerySyncInfo(std::vector<SyncInfo>* list);
  // ERR_NONEXISTENT_SYNC when no cached record has that id.
  err_t QuerySyncInfoById(int32_t sync_id, SyncInfo* info);
  err_t QueryBackupInfo(std::vector<BackupInfo>* list);
  err_t QueryBackupInfoById(int32_t sync_id, BackupInfo* info);

  // For tests that wait for the thread instead of sleeping: whether a
  // rebuild is held back by the throttle (or not yet done after a start),
  // and how many rebuild requests the thread has taken.
  bool rebuild_pending() const { return pending_.load(); }
  int64_t requests_handled() const { return handled_.load(); }

 private:
  class Thread : public OsThread {
   public:
    explicit Thread(QueryCache* owner) : OsThread("QueryCache"), owner_(owner) {}
    int Run() override { return owner_->Run(); }

   private:
    QueryCache* owner_;
  };

  QueryCache() : thread_(this) {}
  int Run();
  // Rebuilds and notifies unless the last rebuild is at most 500 ms old, in
  // which case the rebuild is left pending.
  void Refresh();
  void Rebuild();
  void HandleRequest();

  IQueryCacheSource* source_ = nullptr;
  Thread thread_;
  std::unique_ptr<ZmqSocket> pull_;
  std::unique_ptr<ZmqSocket> exit_;
  QueryCacheObserver observer_;

  OsMutex mutex_;
  std::vector<SyncInfo> syncs_;
  std::vector<BackupInfo> backups_;
  // Written by the cache thread only.
  int64_t last_rebuild_ms_ = -1;
  std::atomic<bool> pending_{true};
  std::atomic<int64_t> handled_{0};
};

}  // namespace yt

#endif  // YT_KERNEL_ROWS_QUERY_CACHE_H_
