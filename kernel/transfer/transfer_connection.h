// The server end of one data-port connection: reads the request head, routes
// the request to a body parser, holds the tree pair the request is about so
// that no sync runs on it meanwhile, feeds the body to the parser and writes
// the reply. One request per connection; the body ends where the client
// closes its sending direction. Loop thread only.
#ifndef YT_KERNEL_TRANSFER_TRANSFER_CONNECTION_H_
#define YT_KERNEL_TRANSFER_TRANSFER_CONNECTION_H_

#include <cstdint>
#include <memory>

#include "kernel/runtime/error.h"
#include "kernel/runtime/libevent_event.h"
#include "kernel/transfer/http_head.h"
#include "kernel/transfer/transfer_server.h"

struct bufferevent;

namespace yt {

class TransferServer2;

class TransferConnection : public IBufferEventDelegate,
                           public std::enable_shared_from_this<TransferConnection> {
 public:
  // The reply is produced in steps; while fewer bytes than this wait in the
  // output, the next step is posted at once.
  static constexpr size_t kPaceLimit = 65535;
  // Steps of the reply one turn of the loop may run while the output stays
  // below kPaceLimit.
  static constexpr int kStepsPerTurn = 64;

  // Owns bev (freeing it closes the socket).
  TransferConnection(bufferevent* bev, int32_t id, TransferServer2* server);
  ~TransferConnection() override;
  TransferConnection(const TransferConnection&) = delete;
  TransferConnection& operator=(const TransferConnection&) = delete;

  void OnRead(bufferevent* bev) override;
  // bev null: the connection's own.
  void OnWrite(bufferevent* bev) override;
  void OnEvent(bufferevent* bev, short events) override;

  // One step of the reply.
  void WriteResponse(bufferevent* bev);
  // Closes the socket, ends the body parser (and with it the put or upload
  // handler) and then gives the tree pair back. The server removes the
  // connection afterwards.
  void Finish(bufferevent* bev, err_t result);

  // Who connected (IPv4 address in host order, 0 for another family) and
  // when (monotonic ms).
  void set_peer(uint32_t address, int64_t accepted_ms) {
    peer_address_ = address;
    accepted_ms_ = accepted_ms;
    window_start_ms_ = accepted_ms;
  }
  uint32_t peer_address() const { return peer_address_; }
  int64_t accepted_ms() const { return accepted_ms_; }
  bool waiting_for_head() const { return request_state_ == 0; }
  // Bytes received plus bytes of the reply the peer has taken (a step of
  // the reply counts kStepProgress).
  static constexpr uint64_t kStepProgress = 512;
  uint64_t Progress() const;
  // Null while the connection keeps within the limits; otherwise why it
  // must close. Moves the progress window on.
  const char* CheckProgress(int64_t now_ms, const TransferServer2::Limits& limits);

  int32_t id() const { return id_; }
  int32_t server_tree_id() const { return server_tree_id_; }
  int32_t client_tree_id() const { return client_tree_id_; }
  bufferevent* connection() const { return bev_; }

 protected:
  // The body parser for the request, or null (answered 401).
  IHttpRequestParser* CreateBodyParser(HttpRequestHead* head);

 private:
  // The head or body has been read to its end (or failed): pick the reply.
  void EndOfRequest(err_t parse_result, bool at_eof);
  void StartReply(bufferevent* bev);
  void Close(err_t result);

  int32_t request_state_ = 0;  // 0 head, 1 body, 2 complete, 3 failed
  HttpRequestHead head_;
  std::unique_ptr<IHttpRequestParser> body_parser_;
  int32_t reply_state_ = 0;  // 0 not started, 1 body in progress, 2 complete, 3 failed
  std::unique_ptr<IHttpResponseWriter> reply_writer_;
  int32_t id_;
  TransferServer2* server_;
  bufferevent* bev_;
  bool write_pending_ = false;
  int32_t server_tree_id_ = -1;
  int32_t client_tree_id_ = -1;
  bool pair_locked_ = false;
  bool finished_ = false;
  uint32_t peer_address_ = 0;
  int64_t accepted_ms_ = 0;
  int64_t window_start_ms_ = 0;
  uint64_t window_start_progress_ = 0;
  uint64_t bytes_in_ = 0;
  size_t input_left_ = 0;
  uint64_t bytes_queued_ = 0;
  uint64_t reply_steps_ = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TRANSFER_CONNECTION_H_
