// Named kernel threads: a subclass whose body is Run (OsThread), or a thread
// that runs an IRunnable (OsWorkerThread).
//
// The thread names itself (the first 15 bytes of the name, as the system
// keeps them) before its body runs; an empty name leaves the name it
// inherited. Startup returns once the thread runs and its id is known.
//
// Shutdown does not ask the body to stop: the owner makes the body return
// (exit message, broken loop) and then calls Shutdown, which waits for it.
// Startup and Shutdown are called by the owner, never by the thread itself.
// The destructor of an object whose thread was started and not yet joined
// waits for the thread (or, when it runs on that very thread, lets it go),
// so a thread never outlives a joinable handle. For an OsThread subclass
// this wait comes after the subclass's own destructor has run, so owners must
// still call Shutdown first.
#ifndef YT_KERNEL_RUNTIME_OS_THREAD_H_
#define YT_KERNEL_RUNTIME_OS_THREAD_H_

#include <pthread.h>

#include <cstdint>
#include <string>

namespace yt {

class IRunnable {
 public:
  virtual ~IRunnable() {}
  // The thread's body; its result becomes the thread's exit code.
  virtual int Run() = 0;
};

namespace internal {

// The pthread side shared by both thread kinds.
class ThreadCore {
 public:
  typedef int (*Body)(void* arg);

  ThreadCore() = default;
  ~ThreadCore();
  ThreadCore(const ThreadCore&) = delete;
  ThreadCore& operator=(const ThreadCore&) = delete;

  // Starts body(arg) on a new thread named name; returns once the thread has
  // named itself and recorded its id. 0, or -1 when no thread was created.
  int Start(const std::string& name, Body body, void* arg);
  // Waits for a started thread to end. 0; -1 when called on the thread itself.
  int Join();
  // Joins, or detaches when called on the thread itself; used by destructors.
  void Release();

  bool started() const { return started_; }
  uint32_t thread_id() const { return thread_id_; }
  int exit_code() const { return exit_code_; }

 private:
  struct Gate;
  static void* Entry(void* arg);

  bool started_ = false;
  bool joinable_ = false;
  uint32_t thread_id_ = 0;
  pthread_t handle_{};
  int exit_code_ = 0;
  // Start-up hand-over, valid only while Start waits.
  std::string name_;
  Body body_ = nullptr;
  void* arg_ = nullptr;
  Gate* gate_ = nullptr;
};

}  // namespace internal

class OsThread {
 public:
  explicit OsThread(const std::string& name) : name_(name) {}
  virtual ~OsThread();
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;

  // 0, or -1 when no thread could be created (callers log "Start thread
  // fail" and return ERR_OS_THREAD). Starting a thread that was started and
  // not shut down is refused with -1.
  int Startup();
  // Waits without limit for a started thread to end, then clears the started
  // flag. 0; 0 at once when not started.
  int Shutdown();

  // The thread's body.
  virtual int Run() = 0;

  const std::string& name() const { return name_; }
  bool started() const { return core_.started(); }
  // Kernel id of the thread (0 until started).
  uint32_t thread_id() const { return core_.thread_id(); }
  // What Run returned; valid after Shutdown.
  int exit_code() const { return core_.exit_code(); }

 private:
  static int Body(void* self);

  std::string name_;
  internal::ThreadCore core_;
};

class OsWorkerThread {
 public:
  // runnable may be null (the thread then ends at once with 0). With
  // owns_runnable the thread deletes the runnable when its Run has returned
  // (or the destructor does, when the thread never ran). The runnable must
  // not destroy this object.
  OsWorkerThread(const std::string& name, IRunnable* runnable, bool owns_runnable)
      : runnable_(runnable), owns_runnable_(owns_runnable), name_(name) {}
  ~OsWorkerThread();
  OsWorkerThread(const OsWorkerThread&) = delete;
  OsWorkerThread& operator=(const OsWorkerThread&) = delete;

  // As OsThread::Startup.
  int Startup();
  // As OsThread::Shutdown.
  int Shutdown();

  const std::string& name() const { return name_; }
  bool started() const { return core_.started(); }
  uint32_t thread_id() const { return core_.thread_id(); }
  int exit_code() const { return core_.exit_code(); }

 private:
  static int Body(void* self);

  IRunnable* runnable_;
  bool owns_runnable_;
  std::string name_;
  internal::ThreadCore core_;
};

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_OS_THREAD_H_
