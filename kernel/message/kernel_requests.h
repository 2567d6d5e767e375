// Requests between kernel threads, and their replies. None of them leaves
// the device: they go plain over in-process endpoints. Posted requests
// (refresh, sync, the issue requests) are sent on a PUSH socket opened for
// the call and never see their reply; the route-port command waits for its
// reply on a REQ socket.
#ifndef YT_KERNEL_MESSAGE_KERNEL_REQUESTS_H_
#define YT_KERNEL_MESSAGE_KERNEL_REQUESTS_H_

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/message/message.h"

namespace yt {

// In-process endpoints the router takes kernel requests on.
extern const char kRefreshFronter[];     // "inproc://refresh_fronter"
extern const char kSyncFronter[];        // "inproc://sync_fronter"
extern const char kRouterCmd[];          // "inproc://router_cmd"
extern const char kInnerPullFronter[];   // "inproc://inner_pull_fronter"

// A message kind with a body of type Body and code kCode.
template <class Base, class Body, MsgCode kCode>
class BodyMessage : public Base {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  MsgCode GetMsgCode() override { return kCode; }
  Body& body() { return body_; }
  const Body& body() const { return body_; }

 private:
  Body body_;
};

// A message kind without body.
template <class Base, MsgCode kCode>
class EmptyMessage : public Base {
 public:
  google::protobuf::MessageLite* GetMsg() override { return nullptr; }
  MsgCode GetMsgCode() override { return kCode; }
};

class RefreshRequest
    : public BodyMessage<Request, MsgRefreshRequest, MC_REFRESH_REQUEST> {};
class RefreshResponse
    : public BodyMessage<Response, MsgRefreshResponse, MC_REFRESH_RESPONSE> {};
class SyncRequest : public BodyMessage<Request, MsgSyncRequest, MC_SYNC_REQUEST> {};
class SyncResponse : public BodyMessage<Response, MsgSyncResponse, MC_SYNC_RESPONSE> {};
class SetRoutePortRequest
    : public BodyMessage<Request, MsgSetRoutePortRequest, MC_SET_ROUTE_PORT_REQUEST> {};
class SetRoutePortResponse : public EmptyMessage<Response, MC_SET_ROUTE_PORT_RESPONSE> {};
class RouteStartupRequest : public EmptyMessage<Request, MC_ROUTE_STARTUP_REQUEST> {};
class RouteStartupResponse : public EmptyMessage<Response, MC_ROUTE_STARTUP_RESPONSE> {};
class RouteShutdownRequest : public EmptyMessage<Request, MC_ROUTE_SHUTDOWN_REQUEST> {};
class RouteShutdownResponse : public EmptyMessage<Response, MC_ROUTE_SHUTDOWN_RESPONSE> {};
class IssueTokenChangedRequest
    : public BodyMessage<Request, MsgIssueTokenChangedRequest,
                         MC_ISSUE_TOKEN_CHANGED_REQUEST> {};
class IssueTokenChangedResponse
    : public EmptyMessage<Response, MC_ISSUE_TOKEN_CHANGED_RESPONSE> {};
class IssueDeviceInfoRequest
    : public BodyMessage<Request, MsgIssueDeviceInfoRequest, MC_ISSUE_DEVICE_INFO_REQUEST> {};
class IssueDeviceInfoResponse : public EmptyMessage<Response, MC_ISSUE_DEVICE_INFO_RESPONSE> {};
class IssuePushDeviceInfoRequest
    : public BodyMessage<Request, MsgIssuePushDeviceInfoRequest,
                         MC_ISSUE_PUSH_DEVICE_INFO_REQUEST> {};
class IssuePushDeviceInfoResponse
    : public EmptyMessage<Response, MC_ISSUE_PUSH_DEVICE_INFO_RESPONSE> {};
class IssuePushDeviceMetaRequest
    : public BodyMessage<Request, MsgIssuePushDeviceMetaRequest,
                         MC_ISSUE_PUSH_DEVICE_META_REQUEST> {};
class IssuePushDeviceMetaResponse
    : public EmptyMessage<Response, MC_ISSUE_PUSH_DEVICE_META_RESPONSE> {};
class IssuePushSyncInfoRequest
    : public BodyMessage<Request, MsgIssuePushSyncInfoRequest,
                         MC_ISSUE_PUSH_SYNC_INFO_REQUEST> {};
class IssuePushSyncInfoResponse
    : public EmptyMessage<Response, MC_ISSUE_PUSH_SYNC_INFO_RESPONSE> {};
class IssuePushTreeInfoRequest
    : public BodyMessage<Request, MsgIssuePushTreeInfoRequest,
                         MC_ISSUE_PUSH_TREE_INFO_REQUEST> {};
class IssuePushTreeInfoResponse
    : public EmptyMessage<Response, MC_ISSUE_PUSH_TREE_INFO_RESPONSE> {};

// Posts one message plain: opens a PUSH socket on the process-wide context,
// connects it to endpoint, sends and closes. The sender does not learn
// whether the message was taken. ERR_ZMQ when there is no context or the
// connect or send fails.
err_t PostMessage(const char* endpoint, Message* message);

}  // namespace yt

#endif  // YT_KERNEL_MESSAGE_KERNEL_REQUESTS_H_
