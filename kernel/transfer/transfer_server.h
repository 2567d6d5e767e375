// The data-port service: listens on the data port on the first event loop,
// serves every accepted connection with a TransferConnection, and makes and
// starts the client transfer tasks with which this device fetches and pushes
// file data. It keeps the live connections and the started tasks so that both
// can be ended per task, per tree and at shutdown.
#ifndef YT_KERNEL_TRANSFER_TRANSFER_SERVER_H_
#define YT_KERNEL_TRANSFER_TRANSFER_SERVER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "kernel/runtime/error.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/libevent_event.h"
#include "kernel/runtime/os_lock.h"

struct evconnlistener;

namespace yt {

class IGetHandler;
class ITaskMonitor;
class ITreeAgent;
class TransferConnection;
class TransferTask;

// The interfaces the starters of the four tasks hold. Each task is owned by
// the code that created it and deleted after Execute has returned.
class IGetTask {
 public:
  virtual ~IGetTask() {}
  virtual int32_t GetTaskId() = 0;
  // Not owned; null allowed.
  virtual void SetGetHandler(IGetHandler* handler) = 0;
  // path: tree-relative, beginning with '/'.
  virtual err_t AppendFile(const std::string& path, int64_t size) = 0;
  // Fetches the files into target_dir and returns the task's result.
  virtual err_t Execute(const std::string& target_dir) = 0;
  // Execute in two steps, so that one thread can keep several fetches
  // going: Start hands the task to the loop and returns at once (an error
  // when it could not be started); Wait, called once after a Start that
  // succeeded, returns the task's result when it has finished.
  virtual err_t Start(const std::string& target_dir) = 0;
  virtual err_t Wait() = 0;
};

class IPutTask {
 public:
  virtual ~IPutTask() {}
  virtual int32_t GetTaskId() = 0;
  virtual err_t AppendFile(const std::string& real_path, const std::string& name,
                           const std::string& alias, int64_t size) = 0;
  // The tree root every appended file lies below: each is then opened
  // beneath it, one name at a time and never through a link, so a path
  // longer than the system takes whole is read as well. Unset, the files
  // are opened by their paths as given.
  virtual void SetBaseDir(const std::string& root) {}
  virtual err_t Execute() = 0;
};

class IDownloadTask {
 public:
  virtual ~IDownloadTask() {}
  virtual int32_t GetTaskId() = 0;
  // size: the file's length; the download fails unless exactly that many
  // bytes arrive.
  virtual err_t AppendFile(const std::string& remote_path, const std::string& target_path,
                           int64_t size) = 0;
  // 40 lower-case hex digits the received data must hash to; empty (the
  // default) checks the length alone.
  virtual void SetExpectedSha1(const std::string& sha1) = 0;
  // A folder of this device's own (the download cache) that the target lies
  // strictly beneath: the target's folders, the part file, the time and the
  // final rename are then all taken beneath it, following no link. Without
  // one (the default) the target is a path the local user chose: its folder
  // is used as named, links included, and only the part file and the
  // target's own name are acted on without following a link.
  virtual void SetTargetRoot(const std::string& root) = 0;
  // The last-write time (ms since 1970) the file gets before it takes the
  // target's name; negative (the default) keeps the time of arrival.
  virtual void SetTargetMtime(int64_t mtime) = 0;
  virtual err_t Execute() = 0;
};

class IUploadTask {
 public:
  virtual ~IUploadTask() {}
  virtual int32_t GetTaskId() = 0;
  virtual err_t AppendFile(const std::string& real_path, const std::string& name,
                           int64_t size) = 0;
  virtual err_t Execute() = 0;
};

class ITransferServer : public ILibEventVirtualServer {
 public:
  ~ITransferServer() override {}
  // ILibEventVirtualServer: Startup opens the listener on the loop thread;
  // Shutdown ends every connection and task with 40 and closes it.
  virtual err_t Initialize(int32_t data_port, ITreeAgent* agent, int32_t unused) = 0;
  virtual err_t CleanUp() = 0;
  // unused_kind: callers pass "tar". local_tree_id -1: the request belongs
  // to no local tree. uri: "tcp://host:port" of the peer's data port.
  virtual IGetTask* CreateGetTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                  const std::string& unused_kind,
                                  const std::string& remote_tree_uuid, const std::string& uri) = 0;
  virtual IDownloadTask* CreateDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                            const std::string& unused_kind,
                                            const std::string& remote_tree_uuid,
                                            const std::string& uri) = 0;
  virtual IPutTask* CreatePutTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                  const std::string& unused_kind,
                                  const std::string& remote_tree_uuid, const std::string& uri) = 0;
  virtual IUploadTask* CreateUploadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                        const std::string& unused_kind,
                                        const std::string& remote_tree_uuid,
                                        const std::string& uri) = 0;
  virtual ITreeAgent* GetTreeAgent() = 0;
  // Any thread; both return 0 at once and end the matching work with 40 on
  // the loop.
  virtual err_t CancelTask(int32_t task_id) = 0;
  virtual err_t CancelTree(int32_t tree_id) = 0;
  // Always ERR_GENERAL.
  virtual err_t Reserved(int32_t value) = 0;
  // Re-opens the listener on another port and waits for the result: 0, 32 for
  // a port outside 1..65535, 39 when it cannot listen there (the old listener
  // keeps serving).
  virtual err_t SetPort(int32_t port) = 0;
  // Whether a listener is open: false until Startup made one, or when it
  // could not (its port taken).
  virtual bool Listening() const { return true; }
  virtual ILibEventBase* GetEventBase() = 0;
  // Hands a task to the loop, which connects it and runs it. Always 0.
  virtual err_t StartTask(TransferTask* task) = 0;
};

class TransferServer2 : public ITransferServer,
                        public IListenEventDelegate,
                        public ITimerEventDelegate {
 public:
  // What one peer may hold of this server, so that idle, slow or refused
  // connections cost little and hold no tree pair for long. A connection is
  // measured on progress (bytes received plus bytes the peer took), never
  // on being merely open.
  struct Limits {
    // Connections served at once; lowered at Startup so that two
    // descriptors per connection fit under the process's descriptor limit.
    int32_t max_connections = 256;
    // Connections served at once per peer address.
    int32_t max_per_address = 32;
    // "GET tar" requests of one tree pair from one peer address served at
    // once. They share the pair's hold (they only read), so the peer's
    // next list is in hand while the current reply still goes out; one
    // more than a syncing device keeps going at once, since a reply that
    // has been read may still be closing here when the next one comes.
    int32_t max_gets_per_pair = 5;
    // The whole request head must arrive within this.
    int32_t head_timeout_s = 30;
    // After the head, each window of this many seconds must move at least
    // min_window_bytes, while the body arrives and while the reply leaves.
    int32_t progress_window_s = 60;
    int64_t min_window_bytes = 64 * 1024;
    // No request, however steady, holds its connection (and tree pair)
    // longer than this from accept to the end of the reply; what a cut
    // push already delivered stays, and the rest comes with the next sync.
    int32_t request_deadline_s = 6 * 3600;
    // How often the connections are looked at.
    int32_t check_interval_ms = 1000;
  };

  TransferServer2();
  ~TransferServer2() override;
  TransferServer2(const TransferServer2&) = delete;
  TransferServer2& operator=(const TransferServer2&) = delete;

  int Startup(ILibEventBase* base) override;
  int Shutdown(ILibEventBase* base) override;
  err_t Initialize(int32_t data_port, ITreeAgent* agent, int32_t unused) override;
  err_t CleanUp() override;
  IGetTask* CreateGetTask(ITaskMonitor* monitor, int32_t local_tree_id,
                          const std::string& unused_kind, const std::string& remote_tree_uuid,
                          const std::string& uri) override;
  IDownloadTask* CreateDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                    const std::string& unused_kind,
                                    const std::string& remote_tree_uuid,
                                    const std::string& uri) override;
  IPutTask* CreatePutTask(ITaskMonitor* monitor, int32_t local_tree_id,
                          const std::string& unused_kind, const std::string& remote_tree_uuid,
                          const std::string& uri) override;
  IUploadTask* CreateUploadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                const std::string& unused_kind,
                                const std::string& remote_tree_uuid,
                                const std::string& uri) override;
  ITreeAgent* GetTreeAgent() override { return agent_; }
  err_t CancelTask(int32_t task_id) override;
  err_t CancelTree(int32_t tree_id) override;
  err_t Reserved(int32_t value) override { return ERR_GENERAL; }
  err_t SetPort(int32_t port) override;
  ILibEventBase* GetEventBase() override { return base_; }
  err_t StartTask(TransferTask* task) override;

  void OnAccept(struct evconnlistener* listener, evutil_socket_t fd, struct sockaddr* addr,
                int addr_len) override;
  void OnAcceptError(struct evconnlistener* listener, int err) override;
  void OnTimer(TimerEvent* timer) override;

  // Before Startup.
  void SetLimits(const Limits& limits) { limits_ = limits; }
  const Limits& limits() const { return limits_; }
  // The connection cap in force (after Startup).
  int32_t max_connections() const { return max_connections_; }

  // Loop thread: who may take a tree pair. A peer that held the pair while
  // a request from another address was refused for it gives the pair to the
  // other side: its own requests for the pair are refused until a request
  // from elsewhere has taken the pair, or for kPairYieldSeconds at most. So
  // a peer that reconnects each time it is cut holds the pair for one
  // connection, not for as long as it keeps coming back.
  static constexpr int64_t kPairYieldSeconds = 300;
  // A "GET tar" of a pair that the same address already holds through
  // GETs alone joins that hold, up to max_gets_per_pair of them.
  enum class GetJoin { kJoined, kTakeLock, kFull };
  bool MayTakePair(int32_t local, int32_t remote, uint32_t addr, int64_t now_ms);
  GetJoin JoinGetHold(int32_t local, int32_t remote, uint32_t addr);
  // After the tree-pair lock was taken for the pair; get: by a "GET tar".
  void PairTaken(int32_t local, int32_t remote, uint32_t addr, bool get = false);
  void PairRefused(int32_t local, int32_t remote, uint32_t addr, int64_t now_ms);
  // True when the connection was the pair's last holder: the caller then
  // releases the tree-pair lock.
  bool PairReleased(int32_t local, int32_t remote, uint32_t addr);

  // Loop thread only; unknown ids are ignored.
  void RemoveConnection(int32_t id);
  void RemoveTask(int32_t id);

  // The port the listener uses (0 before Initialize).
  int32_t port() const { return port_.load(); }
  bool Listening() const override { return listening_.load(); }
  // Loop thread only; for tests.
  size_t ConnectionCount() const { return connections_.size(); }
  // Loop thread only; for tests: the connections holding the pair now.
  int32_t PairHolds(int32_t local, int32_t remote) const {
    auto it = pairs_.find(std::make_pair(local, remote));
    return it != pairs_.end() && it->second.held ? it->second.holds : 0;
  }

  // Called by a task's destructor: the task no longer exists.
  void ForgetTask(int32_t id);

  // Seconds a connection may go without progress before it is closed (a
  // silent peer must not hold a tree pair or a starter for ever). Served
  // connections: while the request is read and while the reply is sent;
  // client tasks: while the request is sent and then while the reply is
  // awaited. 0 turns the limit off. Set before connections are made.
  static constexpr int32_t kDefaultIdleTimeoutS = 300;
  void SetIdleTimeout(int32_t seconds) { idle_timeout_s_.store(seconds); }
  int32_t idle_timeout_s() const { return idle_timeout_s_.load(); }

 private:
  int32_t NextId() { return id_counter_.fetch_add(1); }
  // Loop thread: a new listener on the port; the old one stays on failure.
  err_t CreateListener(int32_t port);
  // Loop thread: closes connections whose head is late or that stopped
  // making progress.
  void CheckConnections();
  // Loop thread: room for one more connection from addr, made by dropping
  // the oldest connection still waiting for its head when needed. False
  // when there is none to drop.
  bool MakeRoom(uint32_t addr);
  // Drops the oldest connection still waiting for its head (of addr only
  // when only_addr); false when there is none.
  bool DropOldestWithoutHead(bool only_addr, uint32_t addr);
  // Ends and forgets a served connection.
  void DropConnection(int32_t id, err_t result);
  // Records a fresh task so a cancel can reach it before it is started.
  void RegisterTask(TransferTask* task);
  void StartOnLoop(TransferTask* task);

  std::atomic<int32_t> port_{0};
  std::atomic<bool> listening_{false};
  std::atomic<int32_t> idle_timeout_s_{kDefaultIdleTimeoutS};
  ITreeAgent* agent_ = nullptr;
  ILibEventBase* base_ = nullptr;
  struct evconnlistener* listener_ = nullptr;
  Limits limits_;
  int32_t max_connections_ = 0;
  std::unique_ptr<TimerEvent> check_timer_;
  // While accept fails for want of descriptors the listener rests this long,
  // doubling up to a limit; a successful accept resets it.
  std::unique_ptr<TimerEvent> resume_timer_;
  int32_t accept_pause_ms_ = 0;
  std::atomic<int32_t> id_counter_{0};
  // Declared before the connections, which release their pairs as they go.
  struct PairUse {
    uint32_t holder = 0;
    bool held = false;
    // Connections of the holder that share the hold, and whether they are
    // all GETs.
    int32_t holds = 0;
    bool gets_only = false;
    uint32_t yields = 0;       // the address that must let the pair go
    int64_t yield_until_ms = 0;
  };
  std::map<std::pair<int32_t, int32_t>, PairUse> pairs_;
  std::unordered_map<int32_t, std::shared_ptr<TransferConnection>> connections_;
  std::unordered_map<int32_t, TransferTask*> tasks_;
  // Every task made by the factories and not yet deleted, so that a cancel
  // that comes before the task is started still ends it.
  OsMutex created_mutex_;
  std::map<int32_t, TransferTask*> created_;
};

// The process-wide server.
ITransferServer* GetTransferServer();

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TRANSFER_SERVER_H_
