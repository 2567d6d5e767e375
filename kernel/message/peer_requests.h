// Requests one device sends to another's route port, and their replies.
// They share the framing of the kernel's own requests; which of them travel
// under the account key is the sender's choice per request.
#ifndef YT_KERNEL_MESSAGE_PEER_REQUESTS_H_
#define YT_KERNEL_MESSAGE_PEER_REQUESTS_H_

#include "kernel/proto/kernel.pb.h"
#include "kernel/message/kernel_requests.h"

namespace yt {

// Ties each peer request and reply to its message code and, where it has one, its protobuf body,
// through the templates of kernel_requests.h. Sending and receiving come from the Request and
// Response bases, so a new kind needs only a declaration. A reply class accepts its own code or an
// error reply, and a caller must therefore receive into the class that matches the request it
// sent.
class FindRequest : public BodyMessage<Request, MsgFindRequest, MC_FIND_REQUEST> {};
class FindResponse : public BodyMessage<Response, MsgFindResponse, MC_FIND_RESPONSE> {};
class DeviceInfoRequest
    : public BodyMessage<Request, MsgDeviceInfoRequest, MC_DEVICE_INFO_REQUEST> {};
class DeviceInfoResponse
    : public BodyMessage<Response, MsgDeviceInfoResponse, MC_DEVICE_INFO_RESPONSE> {};
class PushDeviceInfoRequest
    : public BodyMessage<Request, MsgPushDeviceInfoRequest, MC_PUSH_DEVICE_INFO_REQUEST> {};
// The header alone is the acknowledgement. A body frame behind it makes the receive fail with
// ERR_INVALID_MESSAGE.
class PushDeviceInfoResponse : public EmptyMessage<Response, MC_PUSH_DEVICE_INFO_RESPONSE> {};
class AnnounceTokenChangedRequest
    : public BodyMessage<Request, MsgAnnounceTokenChangedRequest,
                         MC_ANNOUNCE_TOKEN_CHANGED_REQUEST> {};
class AnnounceTokenChangedResponse
    : public EmptyMessage<Response, MC_ANNOUNCE_TOKEN_CHANGED_RESPONSE> {};
class AnnounceExitRequest
    : public BodyMessage<Request, MsgAnnounceExitRequest, MC_ANNOUNCE_EXIT_REQUEST> {};
class AnnounceExitResponse : public EmptyMessage<Response, MC_ANNOUNCE_EXIT_RESPONSE> {};
class FilterPushSyncMetaRequest
    : public BodyMessage<Request, MsgFilterPushSyncMetaRequest,
                         MC_FILTER_PUSH_SYNC_META_REQUEST> {};
class FilterPushSyncMetaResponse
    : public BodyMessage<Response, MsgFilterPushSyncMetaResponse,
                         MC_FILTER_PUSH_SYNC_META_RESPONSE> {};
// Asks by its code alone and travels as one frame, so sending it encrypted leaves nothing to
// encrypt; the content is in the reply.
class DeviceMetaRequest : public EmptyMessage<Request, MC_DEVICE_META_REQUEST> {};
class DeviceMetaResponse
    : public BodyMessage<Response, MsgDeviceMetaResponse, MC_DEVICE_META_RESPONSE> {};
class ShareSyncRequest
    : public BodyMessage<Request, MsgShareSyncRequest, MC_SHARE_SYNC_REQUEST> {};
class ShareSyncResponse
    : public BodyMessage<Response, MsgShareSyncResponse, MC_SHARE_SYNC_RESPONSE> {};
class FindFileRequest
    : public BodyMessage<Request, MsgFindFileRequest, MC_FIND_FILE_REQUEST> {};
class FindFileResponse
    : public BodyMessage<Response, MsgFindFileResponse, MC_FIND_FILE_RESPONSE> {};
class PushBackupInfoRequest
    : public BodyMessage<Request, MsgPushBackupInfoRequest, MC_PUSH_BACKUP_INFO_REQUEST> {};
// Has a body, unlike the reply to PushDeviceInfoRequest, so a header without a body frame is
// refused.
class PushBackupInfoResponse
    : public BodyMessage<Response, MsgPushBackupInfoResponse, MC_PUSH_BACKUP_INFO_RESPONSE> {};

}  // namespace yt

#endif  // YT_KERNEL_MESSAGE_PEER_REQUESTS_H_
