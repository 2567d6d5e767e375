// The "Router" thread: the one broker between every source of requests (the
// route port for other devices, the in-process endpoints for kernel code)
// and the workers of the four kinds.
//
// Outer and inner requests are read only while a worker of their kind is
// idle, so they wait inside ZeroMQ. Sync and refresh requests are always
// read and wait here, because two rules apply to them: one sync per local
// tree and one refresh per tree run at a time, and repeats that arrive
// meanwhile fold into one follow-up run. Idle workers and waiting requests
// are stacks: the worker idle last and the request that came last go first.
#ifndef YT_KERNEL_WORKER_ROUTER_H_
#define YT_KERNEL_WORKER_ROUTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/message/message.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/worker/route_guard.h"

namespace yt {

// In-process endpoints of the router besides the kernel-request fronters.
extern const char kInnerFronter[];    // "inproc://inner_fronter"
extern const char kOuterBackend[];    // "inproc://outer_backend"
extern const char kInnerBackend[];    // "inproc://inner_backend"
extern const char kSyncBackend[];     // "inproc://sync_backend"
extern const char kRefreshBackend[];  // "inproc://refresh_backend"

class Router : public OsThread {
 public:
  enum State { IDLE = 1, RUNNING = 2, WANTED = 3 };

  // One local tree's syncs: running or not, and the remote trees asked for
  // meanwhile with their OR-ed manual flags (run in ascending id).
  struct SyncStatus {
    int32_t state = IDLE;
    std::map<int32_t, bool> remotes;
  };

  Router();
  ~Router() override;

  // Bind, then starts the thread (ERR_OS_THREAD when it cannot start).
  err_t Startup();
  // Opens the route port (a failure is logged; the router runs without it)
  // and binds every in-process endpoint. Always 0.
  err_t Bind();
  // Waits for the thread; the loop ends on the exit message.
  err_t Shutdown();

  // Binds the route port when it is not open. A taken port is replaced by a
  // free one, which is saved. A failed bind leaves the route closed, so the
  // next start-up tries again.
  err_t RouteStartup();
  // Closes the route port. 0.
  err_t RouteShutdown();
  // Moves an open route port; the old one stays on failure.
  err_t SetRoutePort(int32_t port);
  bool IsRouteOpen() const { return outer_fronter_ != nullptr; }

  static void MergeSyncRequest(SyncStatus* status, const MsgSyncRequest& request);

  int Run() override;

 private:
  typedef std::vector<std::shared_ptr<ZmqIdentify>> ReadyList;

  void HandleOuterFronter();
  void HandleInnerFronter();
  void HandleInnerPullFronter();
  void HandleOuterBackend();
  void HandleInnerBackend();
  void HandleRefreshFronter();
  void HandleRefreshBackend();
  void HandleSyncFronter();
  void HandleSyncBackend();
  void HandleCommand();

  // Receives the worker's envelope and the requester's. False when the message could not be read (it is drained).
  bool RecvWorkerReply(ZmqSocket* backend, std::shared_ptr<ZmqIdentify>* worker,
                       ZmqIdentify* requester);
  static std::shared_ptr<ZmqIdentify> Pop(ReadyList* list);
  // Sends [worker, empty, empty requester, empty] and the message, plain.
  void HandTo(ZmqSocket* backend, ZmqIdentify* worker, Message* request);
  void HandRefresh(ZmqIdentify* worker, int32_t tree_id);
  void HandSync(ZmqIdentify* worker, int32_t local, int32_t remote, bool manual);
  // Starts the next waiting sync on worker; false when none waits.
  bool HandPendingSync(const std::shared_ptr<ZmqIdentify>& worker);
  static std::string Key(ZmqIdentify* worker);

  // A route socket bound on port, with its frame cap and its guard.
  err_t OpenRoute(int32_t port);

  ZmqContext* context_;
  std::unique_ptr<ZmqSocket> outer_fronter_;
  std::unique_ptr<RouteGuard> route_guard_;
  int64_t last_check_ms_ = 0;
  ZmqSocket inner_fronter_;
  ZmqSocket inner_pull_fronter_;
  ZmqSocket sync_fronter_;
  ZmqSocket refresh_fronter_;
  ZmqSocket outer_backend_;
  ZmqSocket inner_backend_;
  ZmqSocket sync_backend_;
  ZmqSocket refresh_backend_;
  ZmqSocket exit_socket_;
  ZmqSocket command_socket_;
  ReadyList outer_ready_;
  ReadyList inner_ready_;
  ReadyList refresh_ready_;
  ReadyList sync_ready_;
  std::map<int32_t, int32_t> refresh_status_;
  std::map<int32_t, std::shared_ptr<SyncStatus>> sync_status_;
  std::vector<int32_t> pending_refresh_;
  std::vector<MsgSyncRequest> pending_sync_;
  // What each busy sync or refresh worker runs, by worker identity: the
  // router releases the tree even when a reply cannot be read.
  std::map<std::string, int32_t> refresh_running_;
  std::map<std::string, std::pair<int32_t, int32_t>> sync_running_;
  MessageHandlerMap command_handlers_;
};

}  // namespace yt

#endif  // YT_KERNEL_WORKER_ROUTER_H_
