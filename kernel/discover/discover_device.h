// Device-discovery runs: when the user shares a sync with another device,
// a run asks every peer of "DHTPeer" for its device description (request
// 116) and lists the distinct devices that answer. Up to 64 runs exist at a
// time, each on its own thread; the desktop polls a run until it is done.
#ifndef YT_KERNEL_DISCOVER_DISCOVER_DEVICE_H_
#define YT_KERNEL_DISCOVER_DISCOVER_DEVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/facade/records.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/runtime/os_thread.h"

namespace yt {

class IDeviceInfoRequestSink;

// Abort predicate of a set of requests.
class IssueRequestsAbort {
 public:
  virtual ~IssueRequestsAbort() {}
  virtual bool IsAbort() = 0;
};

// One device-meta request (116, unencrypted, no body) to a found peer, and
// its outcome.
struct IssueDeviceMetaReq {
  std::string host;
  int32_t port = 0;
  bool is_ipv6 = false;
  err_t error = ERR_SUCCESS;        // of the reply, once received
  MsgDeviceMetaResponse response;   // valid when error is 0
};

// The requests of one run, sent in parallel and awaited together: the part
// of the request client that a run uses.
class IIssueDeviceMetaRequests {
 public:
  virtual ~IIssueDeviceMetaRequests() {}
  // Sends the request at once; the set owns it.
  virtual void Issue(std::unique_ptr<IssueDeviceMetaReq> request) = 0;
  // The next request that was answered (error set), or null at the
  // deadline, on abort, or when none is left. The set keeps owning it.
  virtual IssueDeviceMetaReq* RecvNextResponse() = 0;
  // Records the missing answer of every request still open.
  virtual void MarkNoResponse() = 0;
};

// Makes the request set of a run: deadline in milliseconds and the run's
// abort predicate.
typedef std::function<std::unique_ptr<IIssueDeviceMetaRequests>(int deadline_ms,
                                                                IssueRequestsAbort* abort)>
    DeviceMetaRequestsFactory;

// One answering device: DiscoveredDevice of the kernel records, whose id is
// its position in the run's list.

// Peers asked by one run at most.
constexpr size_t kMaxDiscoverPeersAsked = 256;
constexpr int kDiscoverDeadlineMs = 5000;
constexpr int kMaxDiscoverRuns = 64;

class DiscoverDeviceThread : public OsThread, public IssueRequestsAbort {
 public:
  DiscoverDeviceThread(int32_t sync_id, const DeviceMetaRequestsFactory& factory,
                       IDeviceInfoRequestSink* sink);
  // Aborts the run and waits until its thread has ended.
  ~DiscoverDeviceThread() override;

  int Run() override;
  bool IsAbort() override { return aborted_.load(); }
  void Abort() { aborted_ = true; }

  int32_t sync_id() const { return sync_id_; }
  err_t GetDevice(int32_t index, DiscoveredDevice* out);
  void GetDevices(DiscoverDeviceResult* out);

 private:
  int32_t sync_id_;
  DeviceMetaRequestsFactory factory_;
  IDeviceInfoRequestSink* sink_;
  OsMutex mutex_;
  std::vector<DiscoveredDevice> devices_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> done_{false};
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

  // How runs reach the peers (the request client), and where a run posts
  // the device-information request for a device that claims this account.
  // Set before the first Startup.
  void SetRequestsFactory(DeviceMetaRequestsFactory factory) { factory_ = std::move(factory); }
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
  DeviceMetaRequestsFactory factory_;
  IDeviceInfoRequestSink* sink_ = nullptr;
};

DiscoverDeviceHandler* GetDiscoverDeviceHandler();

}  // namespace yt

#endif  // YT_KERNEL_DISCOVER_DISCOVER_DEVICE_H_
