// What each message code means to the kernel: request or reply, which body
// each side carries, and whether anything handles it.
//
// Codes pair up: a request has an even code n and its reply n + 1. 0
// (MC_ERROR) heads the error reply to any request. 100..123 travel between
// devices, 300..379 between kernel threads, 400..517 are declared only.
#ifndef YT_KERNEL_PROTO_MSG_CODE_H_
#define YT_KERNEL_PROTO_MSG_CODE_H_

#include <vector>

#include "kernel/proto/kernel.pb.h"

namespace yt {

// A declared, even, non-zero code.
bool IsRequestCode(int code);
// A declared odd code.
bool IsReplyCode(int code);
// The reply code of a request code (code + 1).
inline int ReplyCodeOf(int request_code) { return request_code + 1; }
// A code of the exchanges between devices (100..123).
bool IsPeerCode(int code);

// The codes that have a sender and a handler: requests 100..122 and 116
// between devices, 300, 302, 310, 326, 352..362, 366, 368, 370, 376 and 378
// inside the kernel, with their replies. Every other declared code (316..325
// but 326/327, 342..347, 364/365, 372..375, 400..517) is declared only: no
// body is bound to it and a request with it is refused.
bool IsLiveCode(int code);
// The live request codes, ascending.
std::vector<MsgCode> LiveRequestCodes();

// Body of a live request or reply code, or MsgError for MC_ERROR: the type's
// default instance, to New() or compare against. Null when the code has no
// body (a body-less request or reply, a declared-only or undeclared code).
const google::protobuf::Message* BodyPrototypeOf(int code);

// The code's name for log lines ("MC_FIND_REQUEST"); "" for an undeclared one.
const char* MsgCodeName(int code);

}  // namespace yt

#endif  // YT_KERNEL_PROTO_MSG_CODE_H_
