// The client end of one data-port request: connect to a peer's data port,
// write the request head and body, read the reply head and body, and hand one
// err_t to the thread that started the task. The concrete tasks supply the
// head, the body and the reply body parser; connecting, pacing, reading, the
// handling of a closed or broken connection and the blocking hand-over live
// here.
//
// A task runs on the first event loop once started; its starter blocks in
// Execute until the task ends. Every started task ends exactly once: with 0
// when the peer answered "200" and the reply was complete, 53 for any other
// status, 2 for a reply rejected while it arrived, 39 for a connection that
// failed or ended early, 40 when cancelled.
#ifndef YT_KERNEL_TRANSFER_TRANSFER_TASK_H_
#define YT_KERNEL_TRANSFER_TRANSFER_TASK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/runtime/error.h"
#include "kernel/runtime/libevent_event.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/transfer/http_head.h"

struct bufferevent;

namespace yt {

class ITreeAgent;
class TransferServer2;

// The reply body parser of a "200" reply that has no body.
class EmptyResponseParser : public IHttpResponseParser {
 public:
  err_t Parse(bufferevent* bev) override { return ERR_SUCCESS; }
  err_t ParseEof(bufferevent* bev) override { return ERR_SUCCESS; }
};

// Splits "tcp://host:port". False unless the scheme is "tcp", the host is not
// empty and the port is a number in 1..65535.
bool SplitTransferUri(const std::string& uri, std::string* host, int32_t* port);

class TransferTask : public IBufferEventDelegate, public IDnsEventDelegate {
 public:
  // Socket buffers, watermarks and the pacing mark of the request body.
  static constexpr int kSocketBufferSize = 262144;
  static constexpr size_t kReadHighWatermark = 131072;
  static constexpr size_t kWriteLowWatermark = 32768;
  static constexpr size_t kPaceLimit = 65536;
  // Steps of the request body one turn of the loop may run while the
  // output stays below kPaceLimit.
  static constexpr int kStepsPerTurn = 64;

  TransferTask(TransferServer2* server, const std::string& uri, int32_t local_tree_id,
               const std::string& remote_tree_uuid);
  ~TransferTask() override;
  TransferTask(const TransferTask&) = delete;
  TransferTask& operator=(const TransferTask&) = delete;

  void OnRead(bufferevent* bev) override;
  // bev null: the task's own connection.
  void OnWrite(bufferevent* bev) override;
  void OnEvent(bufferevent* bev, short events) override;
  void OnDnsEvent(int result, struct evutil_addrinfo* addrs) override;

  // Stores a new reply body parser for the status.
  virtual void CreateResponseBodyParser(int32_t status) = 0;
  // Appends the request line, headers and blank line.
  virtual void WriteRequestHead(bufferevent* bev) = 0;
  // 0 body complete, ERR_AGAIN more to come, anything else a failure.
  virtual err_t WriteRequestBody(bufferevent* bev) = 0;
  // Frees the connection, stores the result and wakes the starter. Only the
  // first call counts. Loop thread, except for a task whose start was
  // dropped (then the thread that dropped it).
  virtual void OnFinished(bufferevent* bev, err_t result);
  void WriteRequest(bufferevent* bev);

  // Starter's thread: start the task and wait for its result. Run is
  // Start and Wait; Wait only after a Start that returned 0.
  err_t Run();
  err_t Start();
  err_t Wait();

  int32_t task_id() const { return task_id_; }
  int32_t local_tree_id() const { return local_tree_id_; }
  const std::string& remote_tree_uuid() const { return remote_tree_uuid_; }
  const std::string& uri() const { return uri_; }
  bufferevent* connection() const { return bev_; }
  TransferServer2* server() const { return server_; }
  ITreeAgent* tree_agent() const;

  // Set by the factory before the task is handed out.
  void set_task_id(int32_t id) { task_id_ = id; }
  // A cancel arrived, perhaps before the task reached the loop.
  void RequestCancel() { cancel_requested_.store(true); }
  bool cancel_requested() const { return cancel_requested_.load(); }
  // Loop thread, from the server's start step: resolve and connect.
  void Connect();
  bool finished() const { return finished_.load(); }

 protected:
  std::unique_ptr<IHttpResponseParser> body_parser_;

 private:
  class AsyncWrite;
  void Fail(err_t result);
  void SetIdleTimeouts(bool reading);

  std::string uri_;
  err_t result_ = ERR_SUCCESS;
  int32_t write_state_ = 0;  // 0 nothing, 1 head written, 2 body complete, 3 failed
  int32_t read_state_ = 0;   // 0 head, 1 body, 2 complete, 3 failed
  HttpResponseHead reply_head_;
  int32_t task_id_ = -1;
  TransferServer2* server_;
  bufferevent* bev_ = nullptr;
  OsEvent finished_event_;
  std::shared_ptr<AsyncWrite> pending_write_;
  int32_t local_tree_id_;
  std::string remote_tree_uuid_;
  std::unique_ptr<DnsEvent> dns_;
  bool send_closed_ = false;
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TRANSFER_TASK_H_
