/*
 * Classifies integer message codes and finds the protobuf body type that goes with each. One
 * static table has a row per live request; a reply has no row, so FindLive folds an odd code onto
 * the even one before it and the caller picks the side by parity. The liveness and body lookups
 * read that table, while the request, reply, peer and name functions rest on the generated
 * enumeration. A code can therefore be declared without being live.
 */
#include "kernel/proto/msg_code.h"

namespace yt {

namespace {

// The body pointers refer to protobuf's shared default instances, so a row owns nothing and must
// not be used to modify them.
struct LiveCode {
  MsgCode request;
  const google::protobuf::Message* request_body;  // null: none
  const google::protobuf::Message* reply_body;    // null: none
};

const LiveCode* LiveCodes(size_t* count) {
  // Built on the first call, so it does not depend on initialization order between source files.
  // Keep the rows ascending: LiveRequestCodes returns them in row order.
  static const LiveCode kCodes[] = {
      {MC_FIND_REQUEST, &MsgFindRequest::default_instance(),
       &MsgFindResponse::default_instance()},
      {MC_DEVICE_INFO_REQUEST, &MsgDeviceInfoRequest::default_instance(),
       &MsgDeviceInfoResponse::default_instance()},
      {MC_PUSH_DEVICE_INFO_REQUEST, &MsgPushDeviceInfoRequest::default_instance(), nullptr},
      {MC_ANNOUNCE_TOKEN_CHANGED_REQUEST, &MsgAnnounceTokenChangedRequest::default_instance(),
       nullptr},
      {MC_ANNOUNCE_EXIT_REQUEST, &MsgAnnounceExitRequest::default_instance(), nullptr},
      {MC_FILTER_PUSH_SYNC_META_REQUEST, &MsgFilterPushSyncMetaRequest::default_instance(),
       &MsgFilterPushSyncMetaResponse::default_instance()},
      {MC_DEVICE_META_REQUEST, nullptr, &MsgDeviceMetaResponse::default_instance()},
      {MC_SHARE_SYNC_REQUEST, &MsgShareSyncRequest::default_instance(),
       &MsgShareSyncResponse::default_instance()},
      {MC_FIND_FILE_REQUEST, &MsgFindFileRequest::default_instance(),
       &MsgFindFileResponse::default_instance()},
      {MC_PUSH_BACKUP_INFO_REQUEST, &MsgPushBackupInfoRequest::default_instance(),
       &MsgPushBackupInfoResponse::default_instance()},
      {MC_REFRESH_REQUEST, &MsgRefreshRequest::default_instance(),
       &MsgRefreshResponse::default_instance()},
      {MC_SYNC_REQUEST, &MsgSyncRequest::default_instance(), &MsgSyncResponse::default_instance()},
      {MC_SET_ROUTE_PORT_REQUEST, &MsgSetRoutePortRequest::default_instance(), nullptr},
      {MC_MONITOR_REPORT_EVENT_REQUEST, &MsgMonitorReportEventRequest::default_instance(),
       nullptr},
      {MC_ISSUE_TOKEN_CHANGED_REQUEST, &MsgIssueTokenChangedRequest::default_instance(), nullptr},
      {MC_ISSUE_DEVICE_INFO_REQUEST, &MsgIssueDeviceInfoRequest::default_instance(), nullptr},
      {MC_ISSUE_PUSH_DEVICE_INFO_REQUEST, &MsgIssuePushDeviceInfoRequest::default_instance(),
       nullptr},
      {MC_ISSUE_PUSH_DEVICE_META_REQUEST, &MsgIssuePushDeviceMetaRequest::default_instance(),
       nullptr},
      {MC_ISSUE_PUSH_SYNC_INFO_REQUEST, &MsgIssuePushSyncInfoRequest::default_instance(),
       nullptr},
      {MC_ISSUE_PUSH_TREE_INFO_REQUEST, &MsgIssuePushTreeInfoRequest::default_instance(),
       nullptr},
      {MC_REPORT_UI_MONITOR_REQUEST, nullptr, nullptr},
      {MC_ROUTE_STARTUP_REQUEST, nullptr, nullptr},
      {MC_ROUTE_SHUTDOWN_REQUEST, nullptr, nullptr},
      {MC_QUERY_CACHE_UPDATE_REQUEST, nullptr, nullptr},
      {MC_UPDATE_ALL_TREE_PAIR_STATUS_REQUEST, nullptr, nullptr},
  };
  *count = sizeof(kCodes) / sizeof(kCodes[0]);
  return kCodes;
}

const LiveCode* FindLive(int code) {
  size_t n = 0;
  const LiveCode* codes = LiveCodes(&n);
  // 101 becomes 100 and 100 stays. 1 becomes 0, which has no row.
  const int request = code % 2 == 0 ? code : code - 1;
  for (size_t i = 0; i < n; i++) {
    if (codes[i].request == request) return &codes[i];
  }
  return nullptr;
}

}  // namespace

// MC_ERROR is 0, hence even and declared, so it has to be excluded by name.
bool IsRequestCode(int code) { return code != MC_ERROR && code % 2 == 0 && MsgCode_IsValid(code); }

// A negative odd code leaves remainder -1 in C++, so it fails the comparison with 1.
bool IsReplyCode(int code) { return code % 2 == 1 && MsgCode_IsValid(code); }

// The range has undeclared holes such as 106, which the validity check rejects.
bool IsPeerCode(int code) { return code >= 100 && code <= 123 && MsgCode_IsValid(code); }

bool IsLiveCode(int code) { return code > 0 && FindLive(code) != nullptr; }

std::vector<MsgCode> LiveRequestCodes() {
  size_t n = 0;
  const LiveCode* codes = LiveCodes(&n);
  std::vector<MsgCode> out;
  for (size_t i = 0; i < n; i++) out.push_back(codes[i].request);
  return out;
}

const google::protobuf::Message* BodyPrototypeOf(int code) {
  // Must precede the next check, which would turn 0 away.
  if (code == MC_ERROR) return &MsgError::default_instance();
  if (code <= 0) return nullptr;
  const LiveCode* live = FindLive(code);
  // Null here means not live; null from the line below means live without a body. A caller that
  // needs the difference asks IsLiveCode.
  if (live == nullptr) return nullptr;
  return code % 2 == 0 ? live->request_body : live->reply_body;
}

const char* MsgCodeName(int code) {
  if (!MsgCode_IsValid(code)) return "";
  // The pointer outlives this call because the generated function returns a reference to a lasting
  // string.
  return MsgCode_Name(static_cast<MsgCode>(code)).c_str();
}

}  // namespace yt
