/*
 * Keeps the sync and backup lists in memory so that queries need not load them from the source. A
 * change to a watched table reaches the observer, which posts a message to an in-process socket;
 * the cache's own thread receives it in Run and rebuilds the lists, putting requests off while the
 * last refresh is too recent. Readers get copies taken under mutex_. A QueryCacheHold gathers the
 * changes seen on one thread into a single post.
 */
#include "kernel/rows/query_cache.h"

#include <errno.h>

#include <string>

#include "kernel/database/content_resolver.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/proto/wire.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_time.h"

namespace yt {

const char kQueryCachePullEndpoint[] = "inproc://query_cache_pull";

namespace {

const char kExitEndpoint[] = "inproc://exit";

const Uri* const kWatchedUris[] = {&DeviceUri(), &SyncUri(), &TreeUri(), &ShareSyncUri()};

// This thread's holds, and whether a change came while one lasted.
thread_local int t_holds = 0;
// Per thread, so a hold delays only the changes observed on its own thread; other threads go on
// posting.
thread_local bool t_held_change = false;

}  // namespace

void QueryCacheObserver::OnHandleChange(void*) {
  if (t_holds > 0) {
    t_held_change = true;
    return;
  }
  PostQueryCacheUpdate();
}

QueryCacheHold::QueryCacheHold() { ++t_holds; }

// Holds nest, and only the outermost one posts. With two holds and three changes, the inner end
// lowers the count to 1 and returns, and the outer end posts once.
QueryCacheHold::~QueryCacheHold() {
  if (--t_holds > 0 || !t_held_change) return;
  t_held_change = false;
  PostQueryCacheUpdate();
}

void PostQueryCacheUpdate() {
  ZmqContext* context = GetZmqContext();
  if (context == nullptr) {
    YT_LOGW("Query cache update not posted: no messaging context");
    return;
  }
  // A new socket for each call, because ZeroMQ sockets must not be shared between threads and this
  // runs on whichever thread made the change. ZMQ_DONTWAIT keeps that thread from blocking.
  ZmqSocket push(context, ZmqSocket::PUSH, 0);
  if (push.Connect(kQueryCachePullEndpoint) != ERR_SUCCESS) return;
  MsgHead head;
  head.set_version(Config::GetVersion());
  head.set_code(MC_QUERY_CACHE_UPDATE_REQUEST);
  head.set_level(EL_NONE);
  head.set_uuid(Config::GetDeviceUuid());
  ZmqMsg frame(head);
  frame.SendTo(&push, ZMQ_DONTWAIT);
}

QueryCache* QueryCache::GetInstance() {
  static QueryCache* instance = new QueryCache();
  return instance;
}

// The sockets must be in place before the thread starts, since Run polls them at once.
err_t QueryCache::Startup() {
  ZmqContext* context = GetZmqContext();
  if (context == nullptr) {
    YT_LOGE("Query cache needs the messaging context");
    return ERR_ZMQ;
  }
  if (pull_ == nullptr) pull_.reset(new ZmqSocket(context, ZmqSocket::PULL, 0));
  if (exit_ == nullptr) exit_.reset(new ZmqSocket(context, ZmqSocket::SUB, 0));
  pull_->Bind(kQueryCachePullEndpoint);
  exit_->Connect(kExitEndpoint);
  if (thread_.Startup() != 0) {
    YT_LOGE("Start thread fail");
    return ERR_OS_THREAD;
  }
  // Fills the lists on the caller's thread without setting last_rebuild_ms_, so the first request
  // afterwards is not throttled.
  Rebuild();
  for (const Uri* uri : kWatchedUris) {
    GetContentResolver()->RegisterContentObserver(*uri, false, &observer_);
  }
  return ERR_SUCCESS;
}

// Observers go first so that no further change is posted through them, and the sockets last
// because Run polls them until the thread ends.
void QueryCache::Shutdown() {
  for (const Uri* uri : kWatchedUris) {
    GetContentResolver()->UnregisterContentObserver(*uri, &observer_);
  }
  thread_.Shutdown();
  pull_.reset();
  exit_.reset();
}

int QueryCache::Run() {
  for (;;) {
    // Waits without limit unless a refresh was put off. Then it waits for the rest of the
    // interval: if 40 ms of it are left, the poll ends after 40 ms and Refresh runs.
    long timeout = -1;
    if (pending_) {
      timeout = 0;
      if (last_rebuild_ms_ != -1) {
        int64_t left = last_rebuild_ms_ + kQueryCacheThrottleMs - OsTimeInMs();
        timeout = left > 0 ? static_cast<long>(left) : 0;
      }
    }
    zmq_pollitem_t items[2] = {{pull_->GetHandle(), 0, ZMQ_POLLIN, 0},
                               {exit_->GetHandle(), 0, ZMQ_POLLIN, 0}};
    if (zmq_poll(items, 2, timeout) < 0) {
      // A terminated context ends the thread; other poll errors, such as an interrupted call, are
      // retried.
      if (zmq_errno() == ETERM) return 0;
      continue;
    }
    if (items[0].revents & ZMQ_POLLIN) {
      HandleRequest();
    } else {
      Refresh();
    }
    if (items[1].revents & ZMQ_POLLIN) return 0;
  }
}

void QueryCache::HandleRequest() {
  ZmqMsg frame;
  if (frame.RecvFrom(pull_.get()) != ERR_SUCCESS) return;
  MsgHead head;
  bool parsed = ParseMsg(frame.Data(), frame.Size(), &head);
  // Reads off the remaining parts, so that the next receive starts at a new message.
  while (frame.HasMore()) {
    ZmqMsg rest;
    if (rest.RecvFrom(pull_.get()) != ERR_SUCCESS || !rest.HasMore()) break;
  }
  if (!parsed || head.code() != MC_QUERY_CACHE_UPDATE_REQUEST) {
    YT_LOGW("Query cache: unexpected request dropped");
    return;
  }
  Refresh();
  ++handled_;
}

void QueryCache::Refresh() {
  // Taken before the rebuild, so the interval counts from its start and not its end.
  int64_t now = OsTimeInMs();
  if (last_rebuild_ms_ != -1 && now - last_rebuild_ms_ <= kQueryCacheThrottleMs) {
    pending_ = true;
    return;
  }
  Rebuild();
  // Notified only after the swap, so a listener that queries at once sees the new lists.
  if (source_ != nullptr) {
    source_->NotifySyncModify();
    source_->NotifyBackupModify();
  }
  last_rebuild_ms_ = now;
  pending_ = false;
}

// Loads without the lock, so readers wait only for the swap. Syncs without trees are left out
// unless they are disconnected. With no source, both lists become empty.
void QueryCache::Rebuild() {
  std::vector<SyncInfo> syncs;
  std::vector<BackupInfo> backups;
  if (source_ != nullptr) {
    std::vector<SyncInfo> loaded;
    source_->LoadSyncInfos(&loaded);
    for (SyncInfo& info : loaded) {
      if (!info.trees.empty() || info.sync_perm == DESKTOP_PERM_DISCONNECTED) {
        syncs.push_back(std::move(info));
      }
    }
    source_->LoadBackupInfos(&backups);
  }
  MutexAuto hold(&mutex_);
  backups_.swap(backups);
  syncs_.swap(syncs);
}

err_t QueryCache::QuerySyncInfo(std::vector<SyncInfo>* list) {
  MutexAuto hold(&mutex_);
  *list = syncs_;
  return ERR_SUCCESS;
}

err_t QueryCache::QuerySyncInfoById(int32_t sync_id, SyncInfo* info) {
  MutexAuto hold(&mutex_);
  for (const SyncInfo& s : syncs_) {
    if (s.sync_id == sync_id) {
      *info = s;
      return ERR_SUCCESS;
    }
  }
  return ERR_NONEXISTENT_SYNC;
}

err_t QueryCache::QueryBackupInfo(std::vector<BackupInfo>* list) {
  MutexAuto hold(&mutex_);
  *list = backups_;
  return ERR_SUCCESS;
}

// The sync id is compared with backup_id; when nothing matches, info is left untouched.
err_t QueryCache::QueryBackupInfoById(int32_t sync_id, BackupInfo* info) {
  MutexAuto hold(&mutex_);
  for (const BackupInfo& b : backups_) {
    if (b.backup_id == sync_id) {
      *info = b;
      return ERR_SUCCESS;
    }
  }
  return ERR_NONEXISTENT_SYNC;
}

}  // namespace yt
