// Device-discovery runs: when the user shares a sync with another device,
// a run asks every peer of "DHTPeer" for its device description (request
// 116) and lists the distinct devices that answer. Up to 64 runs exist at a
// time, each on its own thread; the desktop polls a run until it is done.
#ifndef YT_KERNEL_DISCOVER_DISCOVER_DEVICE_H_
#define YT_KERNEL_DISCOVER_DISCOVER_DEVICE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/values/records.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/worker/issue_request.h"

namespace yt {

class IDeviceInfoRequestSink;

// The abort predicate of a run's requests: the run was cancelled or the
// kernel is exiting.
class IssueDeviceMetaAbort : public IssueRequestsAbort {
 public:
  explicit IssueDeviceMetaAbort(const std::atomic<bool>* cancelled) : cancelled_(cancelled) {}
  bool IsAborted() override;

 private:
  const std::atomic<bool>* cancelled_;
};

// One answering device: DiscoveredDevice of the kernel records, whose id is
// its position in the run's list.

// Peers asked by one run at most.
constexpr size_t kMaxDiscoverPeersAsked = 256;
constexpr int kDiscoverDeadlineMs = 5000;
constexpr int kMaxDiscoverRuns = 64;

class DiscoverDeviceThread : public OsThread {
 public:
  DiscoverDeviceThread(int32_t sync_id, IDeviceInfoRequestSink* sink);
  // Aborts the run and waits until its thread has ended.
  ~DiscoverDeviceThread() override;

  int Run() override;
  void Abort() { aborted_ = true; }

  int32_t sync_id() const { return sync_id_; }
  err_t GetDevice(int32_t index, DiscoveredDevice* out);
  void GetDevices(DiscoverDeviceResult* out);

 private:
  int32_t sync_id_;
  IDeviceInfoRequestSink* sink_;
  OsMutex mutex_;
  std::vector<DiscoveredDevice> devices_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> done_{false};
  IssueDeviceMetaAbort abort_{&aborted_};
};

class IDiscoverDeviceHandler {
 public:
  virtual ~IDiscoverDeviceHandler() {}
  virtual void ShutdownAll() = 0;
  virtual err_t Startup(int32_t sync_id, int32_t* discover_id) = 0;
  virtual err_t Shutdown(int32_t discover_id) = 0;
  virtual err_t GetDevice(int32_t discover_id, int32_t index, DiscoveredDevice* out) = 0;
  virtual err_t GetDevices(int32_t discover_id, DiscoverDeviceResult* out) = 0;
  virtual err_t GetSyncId(int32_t discover_id, int32_t* sync_id) = 0;
};

class DiscoverDeviceHandler : public IDiscoverDeviceHandler {
 public:
  DiscoverDeviceHandler();
  ~DiscoverDeviceHandler() override;

  // Where a run posts the device-information request for a device that
  // claims this account. Set before the first Startup.
  void SetRequestSink(IDeviceInfoRequestSink* sink) { sink_ = sink; }

  void ShutdownAll() override;
  err_t Startup(int32_t sync_id, int32_t* discover_id) override;
  err_t Shutdown(int32_t discover_id) override;
  err_t GetDevice(int32_t discover_id, int32_t index, DiscoveredDevice* out) override;
  err_t GetDevices(int32_t discover_id, DiscoverDeviceResult* out) override;
  err_t GetSyncId(int32_t discover_id, int32_t* sync_id) override;

 private:
  DiscoverDeviceThread* Slot(int32_t discover_id);

  OsMutex mutex_;
  std::unique_ptr<DiscoverDeviceThread> slots_[kMaxDiscoverRuns];
  uint64_t mask_ = 0;
  IDeviceInfoRequestSink* sink_ = nullptr;
};

DiscoverDeviceHandler* GetDiscoverDeviceHandler();

}  // namespace yt

#endif  // YT_KERNEL_DISCOVER_DISCOVER_DEVICE_H_
