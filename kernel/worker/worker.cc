#include "kernel/worker/worker.h"

#include "kernel/message/proof.h"
#include "kernel/rows/device_keys.h"

#include <zmq.h>

#include "kernel/runtime/log.h"
#include "kernel/worker/inner_handlers.h"
#include "kernel/worker/peer_handlers.h"
#include "kernel/worker/refresh_handler.h"
#include "kernel/worker/router.h"

namespace yt {

namespace {

const char kWorkerExit[] = "inproc://exit";

}  // namespace

Worker::Worker(const char* name, const char* backend)
    : OsThread(name),
      request_socket_(GetZmqContext(), ZmqSocket::REQ, 0),
      exit_socket_(GetZmqContext(), ZmqSocket::SUB, 0),
      backend_(backend) {}

Worker::~Worker() {
  for (auto& h : handlers_) delete h.second;
}

void Worker::AddHandler(MsgCode code, MessageHandler* handler) {
  auto it = handlers_.find(code);
  if (it != handlers_.end()) delete it->second;
  handlers_[code] = handler;
}

err_t Worker::Initialize() {
  request_socket_.Connect(backend_);
  exit_socket_.Connect(kWorkerExit);
  return ERR_SUCCESS;
}

err_t Worker::Startup() {
  err_t ret = Initialize();
  if (ret != ERR_SUCCESS) {
    YT_LOGE("Initialize fail : %s", ErrorString(ret));
    return ret;
  }
  if (OsThread::Startup() != 0) {
    YT_LOGE("Start thread fail");
    return ERR_OS_THREAD;
  }
  return ERR_SUCCESS;
}

err_t Worker::HandleOneRequest() {
  RequestDispatcher dispatcher(&handlers_, true, head_check_);
  err_t ret = dispatcher.Dispatch(&request_socket_, this);
  const bool lacked_key = TakeLackedDeviceKey();
  if (ret != ERR_SUCCESS) {
    // A refusal acts for this device like any other answer: it carries the
    // proof, or the asking device could never tell it from a stranger's.
    ScopedAnswerProof answer(dispatcher.refusal_proof());
    ErrorResponse reply(ret == ERR_PERMISSION_DENY && lacked_key ? ERR_REFUSED : ret);
    reply.SendTo(&request_socket_);
  }
  // What the head check proved holds for that one request only.
  ClearProvenDevice();
  ProbeAddressOfProvenDevice();
  return ret;
}

int Worker::Run() {
  // zmq_poll would take a null socket for descriptor 0.
  if (request_socket_.GetHandle() == nullptr || exit_socket_.GetHandle() == nullptr) return -1;
  // The announcement: the identity "READY_MSG" with its NUL, then an empty
  // frame, as one message.
  ZmqIdentify ready{std::string(kReadyMsg)};
  ready.SendTo(&request_socket_, 0);
  for (;;) {
    zmq_pollitem_t items[2] = {{request_socket_.GetHandle(), 0, ZMQ_POLLIN, 0},
                               {exit_socket_.GetHandle(), 0, ZMQ_POLLIN, 0}};
    if (zmq_poll(items, 2, -1) < 0) continue;
    if (items[0].revents & ZMQ_POLLIN) HandleOneRequest();
    if (items[1].revents & ZMQ_POLLIN) return 0;
  }
}

InnerWorker::InnerWorker() : Worker("InnerWorker", kInnerBackend) { AddInnerHandlers(this); }

OuterWorker::OuterWorker() : Worker("OuterWorker", kOuterBackend) {
  AddPeerRequestHandlers(this);
  head_check_ = &CheckRequester;
}

SyncWorker::SyncWorker() : Worker("SyncWorker", kSyncBackend) {}

RefreshWorker::RefreshWorker() : Worker("RefreshWorker", kRefreshBackend) {
  AddHandler(MC_REFRESH_REQUEST, new RefreshHandler());
}

}  // namespace yt
