#include "kernel/runtime/os_thread.h"

#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_time.h"

namespace yt {
namespace internal {

ThreadCore::~ThreadCore() { Release(); }

// Start-up hand-over between Start and Entry, on Start's stack.
struct ThreadCore::Gate {
  OsEvent go;     // Start has stored the handle
  OsEvent ready;  // the thread is named and knows its id
};

void* ThreadCore::Entry(void* arg) {
  ThreadCore* core = static_cast<ThreadCore*>(arg);
  Gate* gate = core->gate_;
  gate->go.Wait();
  if (!core->name_.empty()) {
    // The system keeps 15 bytes and the terminating zero.
    char name[16];
    strncpy(name, core->name_.c_str(), sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
    prctl(PR_SET_NAME, name, 0, 0, 0);
  }
  core->thread_id_ = OsGetThreadId();
  Body body = core->body_;
  void* body_arg = core->arg_;
  // Start returns after this; the gate is gone.
  gate->ready.Signal();
  // The object may be gone once the body returns (a detached thread that
  // destroyed its own object), so the result travels through the join.
  int result = body(body_arg);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

int ThreadCore::Start(const std::string& name, Body body, void* arg) {
  if (joinable_) {
    YT_LOGE("thread %s is already started", name.c_str());
    return -1;
  }
  Gate gate;
  gate.go.Initialize(false);
  gate.ready.Initialize(false);
  name_ = name;
  body_ = body;
  arg_ = arg;
  gate_ = &gate;
  thread_id_ = 0;
  exit_code_ = 0;
  pthread_t handle;
  int rc = pthread_create(&handle, nullptr, &ThreadCore::Entry, this);
  if (rc != 0) {
    gate_ = nullptr;
    YT_LOGE("pthread_create for thread %s failed: %s", name.c_str(), strerror(rc));
    return -1;
  }
  handle_ = handle;
  started_ = true;
  joinable_ = true;
  gate.go.Signal();
  // Once the body runs it may destroy this object (see Release), so nothing
  // of it is touched after the wait.
  gate.ready.Wait();
  return 0;
}

int ThreadCore::Join() {
  if (!joinable_) {
    started_ = false;
    return 0;
  }
  if (thread_id_ == OsGetThreadId()) {
    YT_LOGE("thread %s cannot wait for itself to end", name_.c_str());
    return -1;
  }
  void* result = nullptr;
  pthread_join(handle_, &result);
  exit_code_ = static_cast<int>(reinterpret_cast<intptr_t>(result));
  joinable_ = false;
  started_ = false;
  return 0;
}

void ThreadCore::Release() {
  if (!joinable_) return;
  if (thread_id_ == OsGetThreadId()) {
    // The thread is destroying its own object: it cannot wait for itself.
    pthread_detach(pthread_self());
    joinable_ = false;
    started_ = false;
    return;
  }
  Join();
}

}  // namespace internal

// ---- OsThread ----

OsThread::~OsThread() { core_.Release(); }

int OsThread::Body(void* self) { return static_cast<OsThread*>(self)->Run(); }

int OsThread::Startup() { return core_.Start(name_, &OsThread::Body, this); }

int OsThread::Shutdown() { return core_.Join(); }

// ---- OsWorkerThread ----

OsWorkerThread::~OsWorkerThread() {
  core_.Release();
  // A runnable the thread never got to run is still ours to delete.
  if (owns_runnable_) delete runnable_;
}

int OsWorkerThread::Body(void* self) {
  OsWorkerThread* t = static_cast<OsWorkerThread*>(self);
  if (t->runnable_ == nullptr) return 0;
  int result = t->runnable_->Run();
  if (t->owns_runnable_) {
    delete t->runnable_;
    t->runnable_ = nullptr;
    t->owns_runnable_ = false;
  }
  return result;
}

int OsWorkerThread::Startup() { return core_.Start(name_, &OsWorkerThread::Body, this); }

int OsWorkerThread::Shutdown() { return core_.Join(); }

}  // namespace yt
