// The worker threads. A worker connects one REQ socket to its kind's
// backend on the router, announces itself once with "READY_MSG", then serves
// one request at a time through its table of handlers; every reply puts it
// back on the router's list of idle workers. The exit message ends it.
#ifndef YT_KERNEL_WORKER_WORKER_H_
#define YT_KERNEL_WORKER_WORKER_H_

#include <string>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {

class Worker : public OsThread {
 public:
  // backend: the router endpoint of this kind.
  Worker(const char* name, const char* backend);
  ~Worker() override;

  // Initialize, then starts the thread (ERR_OS_THREAD when it cannot).
  err_t Startup();
  // Connects the request socket to the backend and the exit socket to the
  // kernel's exit publisher. Connect failures are only logged.
  virtual err_t Initialize();
  // One request, answered (with an error reply when anything failed).
  virtual err_t HandleOneRequest();
  int Run() override;

  // Adds the handler of a request code; the worker owns it.
  void AddHandler(MsgCode code, MessageHandler* handler);

 protected:
  ZmqSocket request_socket_;
  ZmqSocket exit_socket_;
  MessageHandlerMap handlers_;
  std::string backend_;
  // Run on every request's head before its handler (none when null).
  HeadCheck head_check_ = nullptr;
};

// The four kinds. Their handlers are added by the parts that serve them.
class InnerWorker : public Worker {
 public:
  InnerWorker();
};

class OuterWorker : public Worker {
 public:
  OuterWorker();
};

class SyncWorker : public Worker {
 public:
  SyncWorker();
};

// Serves refresh requests (300).
class RefreshWorker : public Worker {
 public:
  RefreshWorker();
};

}  // namespace yt

#endif  // YT_KERNEL_WORKER_WORKER_H_
