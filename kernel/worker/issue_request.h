// Requests to other devices. Each address of each device asked gets its own
// request with its own REQ socket; a set sends them all at once and collects
// the answers by polling every socket together under one deadline, in slices
// of at most a second so that an abort predicate can end the wait.
//
// Every answer also keeps the address book of the DeviceIP table: an address
// that answers is reachable again, one that stays silent is recorded as
// silent since now, one on which another device answers is forgotten, and a
// device that refuses a request under the account key has left the account.
// A device with a pinned key does any of this only with the proof of that
// key: a refusal without it changes nothing, an answer without it is no
// answer at that address.
#ifndef YT_KERNEL_WORKER_ISSUE_REQUEST_H_
#define YT_KERNEL_WORKER_ISSUE_REQUEST_H_

#include <zmq.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/message/peer_requests.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {

// Deadline of every fan-out but the token-change announcement.
constexpr int kIssueRequestsTimeoutMs = 5000;
// Deadline of the token-change announcement.
constexpr int kIssueTokenChangedTimeoutMs = 1000;

class IssueRequest {
 public:
  // Any device may answer.
  IssueRequest(int32_t device_id, const std::string& ip, int32_t route_port, bool encrypt);
  // Only the device with expected_uuid may answer; an empty uuid accepts any.
  IssueRequest(int32_t device_id, const std::string& expected_uuid, const std::string& ip,
               int32_t route_port, bool encrypt);
  virtual ~IssueRequest();
  IssueRequest(const IssueRequest&) = delete;
  IssueRequest& operator=(const IssueRequest&) = delete;

  virtual Request* GetRequest() = 0;
  virtual Response* GetResponse() = 0;

  // Creates the REQ socket on context and connects it to the address; the
  // result is logged by the socket layer only (an unreachable address just
  // never answers).
  void Open(ZmqContext* context);
  // Sends the request, under the account key when encrypt is set.
  virtual err_t SendRequest();
  // Receives the waiting reply (at the request's level), records who
  // answered and keeps the address book; returns and stores the result.
  // A reply that does not prove the pinned key of the device meant (or of
  // the device it names) changes nothing of the device nor of its address:
  // a refusal or a failed reply gives its error, an answer is no answer
  // (ERR_TIMEOUT, and unanswered()).
  virtual err_t RecvResponse();

  ZmqSocket* socket() { return socket_.get(); }
  err_t error() const { return error_; }
  int32_t device_id() const { return device_id_; }
  const std::string& remote_ip() const { return remote_ip_; }
  int32_t remote_route_port() const { return remote_route_port_; }
  const std::string& answered_uuid() const { return answered_uuid_; }
  // The key the answer proved for answered_uuid(); empty when it proved none.
  const std::string& proven_key() const { return proven_key_; }
  // The reply came but was no answer (above); a set waits on for the others
  // and counts the address as silent.
  bool unanswered() const { return unanswered_; }
  bool encrypt() const { return encrypt_; }
  // "tcp://host:port", the host bracketed when it is an IPv6 address.
  std::string Endpoint() const;
  // The last reply was no result: the request went again on its socket (a
  // proved refusal of a run or a time the device no longer takes, or the
  // named request that follows a question to whoever answers), and its
  // reply is to be waited for.
  bool goes_again() const { return goes_again_; }
  // The last reply was a refusal by the very device the request was meant
  // for (it named that device, with the proof of its pinned key where one
  // is pinned).
  bool refused_by_meant() const { return refused_by_meant_; }

 protected:
  void CheckPeerUuid();
  // Once whoever answers at the address has proved who it is, the request
  // goes again naming that device: a request that names nobody is only
  // answered with what anybody may hear.
  void FollowWithNamedRequest() { follow_named_ = true; }

 private:
  std::unique_ptr<ZmqSocket> socket_;
  err_t error_ = ERR_SUCCESS;
  int32_t device_id_;
  std::string remote_ip_;
  std::string expected_uuid_;
  // The device the request was sent to, as its proof names it ("" when only
  // the address is known).
  std::string recipient_;
  std::string answered_uuid_;
  std::string sent_proof_;
  std::string proven_key_;
  int32_t remote_route_port_;
  bool encrypt_;
  bool unanswered_ = false;
  bool follow_named_ = false;
  bool goes_again_ = false;
  bool refused_by_meant_ = false;
  int resent_ = 0;
};

// A request whose request and reply are the wrapper classes Req and Resp.
template <class Req, class Resp>
class TypedIssueRequest : public IssueRequest {
 public:
  using IssueRequest::IssueRequest;
  Request* GetRequest() override { return &request_; }
  Response* GetResponse() override { return &response_; }
  Req& request() { return request_; }
  Resp& response() { return response_; }

 private:
  Req request_;
  Resp response_;
};

// Device information (102/103). By address alone it is asked of a device of
// this account, under the account key; with a sync uuid it is asked of a
// device that shares that sync, in clear. Either way the body names this
// device; the proof names the device asked when it is known (device_uuid:
// a stored device at one of its stored addresses, or as it answered at that
// address), and only that device may answer. Silence from a named device is
// not recorded against the address (the device may just be away).
class IssueDeviceInfoReq : public TypedIssueRequest<DeviceInfoRequest, DeviceInfoResponse> {
 public:
  IssueDeviceInfoReq(const std::string& host, int32_t port, bool is_ipv6,
                     const std::string& device_uuid = std::string());
  IssueDeviceInfoReq(const std::string& host, int32_t port, bool is_ipv6,
                     const std::string& sync_uuid, const std::string& device_uuid);
  bool is_ipv6() const { return is_ipv6_; }
  bool is_mine() const { return is_mine_; }

 private:
  bool is_ipv6_;
  bool is_mine_;
};

// Pushes this device's description (104/105); the caller fills the body.
class IssuePushDeviceInfoReq
    : public TypedIssueRequest<PushDeviceInfoRequest, PushDeviceInfoResponse> {
 public:
  IssuePushDeviceInfoReq(int32_t device_id, const std::string& expected_uuid,
                         const std::string& ip, int32_t port, bool encrypt)
      : TypedIssueRequest(device_id, expected_uuid, ip, port, encrypt) {}
};

// Tells a device of the account that the account changed (110/111). The
// receiver may no longer share our key, so it always goes in clear.
class IssueAnnounceTokenChangedReq
    : public TypedIssueRequest<AnnounceTokenChangedRequest, AnnounceTokenChangedResponse> {
 public:
  IssueAnnounceTokenChangedReq(int32_t device_id, const std::string& expected_uuid,
                               const std::string& ip, int32_t port)
      : TypedIssueRequest(device_id, expected_uuid, ip, port, false) {}
};

// Asks the device device_uuid for the rows of its tree changed since a usn
// (100/101), in clear; only that device may answer.
class IssueFindRequest : public TypedIssueRequest<FindRequest, FindResponse> {
 public:
  IssueFindRequest(const std::string& device_uuid, const std::string& ip, int32_t port,
                   int32_t sync_id, const std::string& tree_uuid)
      : TypedIssueRequest(-1, device_uuid, ip, port, false),
        sync_id_(sync_id),
        tree_uuid_(tree_uuid) {}
  int32_t sync_id() const { return sync_id_; }
  const std::string& tree_uuid() const { return tree_uuid_; }

 private:
  int32_t sync_id_;
  std::string tree_uuid_;
};

// Asks a peer for its description and account token (116/117), in clear:
// one found by discovery, whose device is not known yet, or a known device
// at one of its addresses (device_uuid), which alone may answer then.
class IssueDeviceMetaReq : public TypedIssueRequest<DeviceMetaRequest, DeviceMetaResponse> {
 public:
  IssueDeviceMetaReq(const std::string& host, int32_t port, bool is_ipv6,
                     const std::string& device_uuid = std::string())
      : TypedIssueRequest(-1, device_uuid, host, port, false), is_ipv6_(is_ipv6) {}
  bool is_ipv6() const { return is_ipv6_; }

 private:
  bool is_ipv6_;
};

// Asks a device for one file's row of a tree (120/121), in clear.
class IssueFindFileRequest : public TypedIssueRequest<FindFileRequest, FindFileResponse> {
 public:
  IssueFindFileRequest(int32_t device_id, const std::string& device_uuid, const std::string& ip,
                       int32_t route_port, const std::string& tree_uuid, int32_t data_port)
      : TypedIssueRequest(device_id, device_uuid, ip, route_port, false),
        tree_uuid_(tree_uuid),
        data_port_(data_port) {}
  const std::string& tree_uuid() const { return tree_uuid_; }
  int32_t data_port() const { return data_port_; }

 private:
  std::string tree_uuid_;
  int32_t data_port_;
};

// When a set should stop waiting.
class IssueRequestsAbort {
 public:
  virtual ~IssueRequestsAbort() {}
  virtual bool IsAborted() = 0;
};

// The kernel is exiting.
class IssueRequestsKernelAbort : public IssueRequestsAbort {
 public:
  bool IsAborted() override;
};
IssueRequestsAbort* GetIssueRequestsKernelAbort();

class IssueRequests {
 public:
  // timeout_ms -1 waits without deadline (still ending on abort); abort may
  // be null (never aborted).
  IssueRequests(int timeout_ms, IssueRequestsAbort* abort);
  virtual ~IssueRequests();
  IssueRequests(const IssueRequests&) = delete;
  IssueRequests& operator=(const IssueRequests&) = delete;

  // Opens the request's socket on the process-wide context, connects and
  // sends it; the set owns the request from then on. Failures only mean the
  // request never answers.
  void Issue(IssueRequest* request);
  // The next request that answered, after its RecvResponse (check its
  // error), or null at the deadline, on abort, or when all have answered.
  // The deadline starts with the first call.
  IssueRequest* RecvNextResponse();
  // Records every address that has not answered as silent; returns the
  // number of requests in the set.
  int32_t MarkNoResponse();
  // "[ip:port, ip:port]" for log lines.
  std::string ToString() const;

  size_t size() const { return requests_.size(); }
  IssueRequest* at(size_t i) const { return requests_[i].get(); }

 private:
  std::vector<std::unique_ptr<IssueRequest>> requests_;
  std::vector<zmq_pollitem_t> items_;
  std::vector<bool> answered_;
  size_t answered_count_ = 0;
  int timeout_ms_;
  int64_t deadline_ms_ = 0;
  bool started_ = false;
  IssueRequestsAbort* abort_;
};

// A set whose requests are all of type T.
template <class T>
class IssueRequestsOf : public IssueRequests {
 public:
  using IssueRequests::IssueRequests;
  void Issue(T* request) { IssueRequests::Issue(request); }
  T* RecvNextResponse() { return static_cast<T*>(IssueRequests::RecvNextResponse()); }
};

// Whether a peer at address that describes itself as the device uuid may be
// taken for it, and so be known at that address from then on: a device with
// a pinned key only when the answer proved that key (proven_key), wherever
// it answers. Otherwise yes for a device not stored here and for one already
// known at the address; no for a device stored with other addresses, unless
// it is stored as another account's and now answers under the account key
// (proves_account) with a key of its own: it is then a device new to the
// account, which joins it as any new device does.
bool MayTakeDeviceAt(const std::string& uuid, const std::string& address,
                     const std::string& proven_key, bool proves_account = false);


}  // namespace yt

#endif  // YT_KERNEL_WORKER_ISSUE_REQUEST_H_
