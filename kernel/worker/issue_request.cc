#include "kernel/worker/issue_request.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/message/proof.h"
#include "kernel/rows/device_keys.h"
#include "kernel/rows/device_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"
#include "kernel/values/device.h"

namespace yt {

IssueRequest::IssueRequest(int32_t device_id, const std::string& ip, int32_t route_port,
                           bool encrypt)
    : device_id_(device_id), remote_ip_(ip), remote_route_port_(route_port), encrypt_(encrypt) {}

IssueRequest::IssueRequest(int32_t device_id, const std::string& expected_uuid,
                           const std::string& ip, int32_t route_port, bool encrypt)
    : device_id_(device_id),
      remote_ip_(ip),
      expected_uuid_(expected_uuid),
      remote_route_port_(route_port),
      encrypt_(encrypt) {}

IssueRequest::~IssueRequest() {}

std::string IssueRequest::Endpoint() const {
  std::string endpoint;
  if (remote_ip_.find(':') != std::string::npos) {
    StringFormat(&endpoint, "tcp://[%s]:%d", remote_ip_.c_str(), remote_route_port_);
  } else {
    StringFormat(&endpoint, "tcp://%s:%d", remote_ip_.c_str(), remote_route_port_);
  }
  return endpoint;
}

void IssueRequest::Open(ZmqContext* context) {
  socket_.reset(new ZmqSocket(context, ZmqSocket::REQ, 0));
  if (socket_->GetHandle() == nullptr) return;
  if (remote_ip_.find(':') != std::string::npos) {
    int on = 1;
    zmq_setsockopt(socket_->GetHandle(), ZMQ_IPV6, &on, sizeof(on));
  }
  socket_->Connect(Endpoint());
}

err_t IssueRequest::SendRequest() {
  if (socket_ == nullptr) return ERR_ZMQ;
  // The proof names the device meant when it is known, so that it cannot be
  // played to another device.
  recipient_ = expected_uuid_;
  if (recipient_.empty() && device_id_ > 0) {
    std::unique_ptr<Device> device = Device::GetById(device_id_);
    if (device != nullptr) recipient_ = device->uuid;
  }
  return GetRequest()->SendRequestTo(socket_.get(), encrypt_, recipient_, &sent_proof_);
}

err_t IssueRequest::RecvResponse() {
  // Only called once the poll found the reply waiting: this never blocks.
  answered_uuid_.clear();
  unanswered_ = false;
  refused_by_meant_ = false;
  error_ = socket_ == nullptr ? ERR_ZMQ
                              : GetResponse()->RecvFrom(
                                    socket_.get(), encrypt_ ? EL_ENCRYPT_WITH_ACCOUNT : EL_NONE,
                                    &answered_uuid_);
  goes_again_ = false;
  proven_key_ = ProvenAnswerKey(*GetResponse(), answered_uuid_, sent_proof_);
  // At most twice: a follow-up naming the device, and one more for a run or
  // a time of it that no longer counts. Neither is a result: nothing of the
  // device or its address changes for them.
  if (resent_ < 2 && socket_ != nullptr) {
    const bool again = AsksToGoAgain(*GetResponse(), answered_uuid_, sent_proof_);
    const bool follow = follow_named_ && recipient_.empty() && error_ == ERR_SUCCESS &&
                        !proven_key_.empty() && IsValidUuid(answered_uuid_) &&
                        answered_uuid_ != Config::GetDeviceUuid();
    if (again || follow) {
      if (follow) expected_uuid_ = answered_uuid_;
      resent_++;
      if (SendRequest() == ERR_SUCCESS) {
        goes_again_ = true;
        return error_;
      }
    }
  }
  if (error_ != ERR_SUCCESS) YT_LOGW("Recv response fail : %s", ErrorString(error_));
  // A device with a pinned key answers, refuses, or is found elsewhere only
  // with the proof of that key: the reply of whoever holds its address
  // without it (a refusal, a reply at the wrong level, another device named
  // without its proof) tells nothing of it.
  const std::string meant = recipient_.empty() ? answered_uuid_ : recipient_;
  const std::string meant_key = GetPinnedKey(meant);
  const std::string answered_key =
      answered_uuid_ == meant ? meant_key : GetPinnedKey(answered_uuid_);
  if ((!answered_key.empty() && proven_key_ != answered_key) ||
      (!meant_key.empty() && answered_key.empty())) {
    proven_key_.clear();
    const char* named = IsValidUuid(answered_uuid_) ? answered_uuid_.c_str() : "none";
    if (error_ != ERR_SUCCESS) {
      // The caller hears of the refusal (it may try again); the device and
      // its address stay as they were.
      YT_LOGW("Refusal from %s naming device(%s) without the proof of its key: it changes "
              "nothing of the device",
              Endpoint().c_str(), named);
      return error_;
    }
    YT_LOGW("Answer from %s naming device(%s) without the proof of its key: taken as no answer",
            Endpoint().c_str(), named);
    unanswered_ = true;
    error_ = ERR_TIMEOUT;
    return error_;
  }
  CheckPeerUuid();
  if (error_ != ERR_SUCCESS) proven_key_.clear();
  return error_;
}


void IssueRequest::CheckPeerUuid() {
  if (expected_uuid_.empty() || answered_uuid_.empty() || expected_uuid_ == answered_uuid_) {
    UpdateDeviceIpNoRespTime(device_id_, remote_ip_, -1);
    refused_by_meant_ = error_ != ERR_SUCCESS && GetResponse()->refusal() &&
                        !recipient_.empty() && answered_uuid_ == recipient_;
    if (error_ == ERR_PERMISSION_DENY && GetResponse()->refusal() && device_id_ != -1 &&
        encrypt_) {
      // The device refused a request under our account key: it no longer
      // holds that key, it left the account.
      RestoreDeviceSharePerm(device_id_);
    }
    return;
  }
  Selection sel("%s = %d AND %s = ?", "device_id", device_id_, "ip");
  sel.BindString(remote_ip_);
  GetContentResolver()->DeleteBySelection(DeviceIPUri(), &sel);
  YT_LOGI("Device(%d) 's IP(%s) delete due to uuid not match", device_id_, remote_ip_.c_str());
  error_ = ERR_GENERAL;
}

IssueDeviceInfoReq::IssueDeviceInfoReq(const std::string& host, int32_t port, bool is_ipv6,
                                       const std::string& device_uuid)
    : TypedIssueRequest(-1, device_uuid, host, port, true), is_ipv6_(is_ipv6), is_mine_(true) {
  request().body().set_device_uuid(Config::GetDeviceUuid());
  if (device_uuid.empty()) FollowWithNamedRequest();
}

IssueDeviceInfoReq::IssueDeviceInfoReq(const std::string& host, int32_t port, bool is_ipv6,
                                       const std::string& sync_uuid,
                                       const std::string& device_uuid)
    : TypedIssueRequest(-1, device_uuid, host, port, false), is_ipv6_(is_ipv6), is_mine_(false) {
  request().body().set_device_uuid(Config::GetDeviceUuid());
  request().body().set_sync_uuid(sync_uuid);
  if (device_uuid.empty()) FollowWithNamedRequest();
}

bool IssueRequestsKernelAbort::IsAborted() { return ::yt::IsAborted(); }

IssueRequestsAbort* GetIssueRequestsKernelAbort() {
  static IssueRequestsKernelAbort abort;
  return &abort;
}

IssueRequests::IssueRequests(int timeout_ms, IssueRequestsAbort* abort)
    : timeout_ms_(timeout_ms), abort_(abort) {}

IssueRequests::~IssueRequests() {}

void IssueRequests::Issue(IssueRequest* request) {
  std::unique_ptr<IssueRequest> owned(request);
  ZmqContext* context = GetZmqContext();
  if (context == nullptr) {
    YT_LOGE("Issue request to %s fail : no messaging context.", request->Endpoint().c_str());
  } else {
    request->Open(context);
    request->SendRequest();
  }
  requests_.push_back(std::move(owned));
}

IssueRequest* IssueRequests::RecvNextResponse() {
  if (requests_.empty()) return nullptr;
  if (!started_) {
    started_ = true;
    items_.clear();
    for (auto& r : requests_) {
      zmq_pollitem_t item = {nullptr, -1, 0, 0};
      if (r->socket() != nullptr && r->socket()->GetHandle() != nullptr) {
        item.socket = r->socket()->GetHandle();
        item.events = ZMQ_POLLIN;
      }
      items_.push_back(item);
    }
    answered_.assign(requests_.size(), false);
    deadline_ms_ = OsMonotonicMs() + timeout_ms_;
  }
  // A request without a socket can never answer; it is polled with no
  // events (and no descriptor), which zmq_poll ignores.
  while (answered_count_ < requests_.size()) {
    int rc = 0;
    if (timeout_ms_ < 0) {
      do {
        if (abort_ != nullptr && abort_->IsAborted()) return nullptr;
        rc = zmq_poll(items_.data(), static_cast<int>(items_.size()), 1000);
      } while (rc == 0);
    } else {
      int64_t remaining = std::max<int64_t>(deadline_ms_ - OsMonotonicMs(), 0);
      do {
        if (remaining < 0) break;
        if (abort_ != nullptr && abort_->IsAborted()) return nullptr;
        long slice = static_cast<long>(std::min<int64_t>(remaining, 1000));
        rc = zmq_poll(items_.data(), static_cast<int>(items_.size()), slice);
        remaining -= 1000;
      } while (rc == 0);
    }
    if (rc == 0) return nullptr;  // the deadline has passed
    if (rc < 0) {
      // Interrupted: the deadline still holds, so polling again is bounded.
      if (zmq_errno() == EINTR) continue;
      YT_LOGW("zmq_poll fail : %s", zmq_strerror(zmq_errno()));
      return nullptr;
    }
    for (size_t i = 0; i < items_.size(); i++) {
      if ((items_[i].revents & ZMQ_POLLIN) == 0) continue;
      answered_[i] = true;
      answered_count_++;
      items_[i].events = 0;
      items_[i].revents = 0;
      requests_[i]->RecvResponse();
      if (requests_[i]->goes_again()) {
        answered_[i] = false;
        answered_count_--;
        items_[i].events = ZMQ_POLLIN;
        continue;
      }
      // A reply that is no answer leaves the others to wait for.
      if (requests_[i]->unanswered()) continue;
      return requests_[i].get();
    }
  }
  return nullptr;
}

int32_t IssueRequests::MarkNoResponse() {
  int64_t now = OsTimeInS();
  for (size_t i = 0; i < requests_.size(); i++) {
    if (i < answered_.size() && answered_[i] && !requests_[i]->unanswered()) continue;
    UpdateDeviceIpNoRespTime(requests_[i]->device_id(), requests_[i]->remote_ip(), now);
  }
  return static_cast<int32_t>(requests_.size());
}

std::string IssueRequests::ToString() const {
  std::string text = "[";
  for (size_t i = 0; i < requests_.size(); i++) {
    if (i > 0) text += ", ";
    StringAppendFormat(&text, "%s:%d", requests_[i]->remote_ip().c_str(),
                       requests_[i]->remote_route_port());
  }
  text += "]";
  return text;
}

bool MayTakeDeviceAt(const std::string& uuid, const std::string& address,
                     const std::string& proven_key, bool proves_account) {
  if (!IsValidUuid(uuid)) return false;
  std::unique_ptr<Device> device = GetDeviceByUuid(uuid);
  if (device == nullptr) return true;
  if (device->id <= 0) return false;
  // A device with a pinned key is whoever proves it, wherever it answers.
  const std::string pinned = GetPinnedKey(uuid);
  if (!pinned.empty()) return proven_key == pinned;
  if (IsDeviceKnownAt(device->id, address)) return true;
  // Not one of the account's devices here (often only named by another
  // device, as the creator of a sync it described), and now showing the
  // account key with a key of its own: to this device it is new to the
  // account, and its description is taken as a new device's, which waits
  // for the user's yes where new devices do.
  if (proves_account && !proven_key.empty() && !device->is_mine) return true;
  // A device without a key is reached where it is known, never taken at
  // another address (not even once it stops answering where it is known):
  // an address is where a device is, never who it is.
  YT_LOGW("Peer %s answers as Device(%s), which has no key and is not known there: not taken",
          address.c_str(), uuid.c_str());
  return false;
}

}  // namespace yt
