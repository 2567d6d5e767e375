/*
 * Compares the code lookups with a handwritten table of plain numbers and body type names, so a
 * wrong row or a renumbered constant shows up as a mismatch. A second test feeds in codes that are
 * declared but not live, codes that are not declared, and zero, which is declared yet neither
 * request nor reply.
 */
#include "kernel/proto/msg_code.h"

#include <gtest/gtest.h>

#include <string>

namespace yt {
namespace {

// Every live request code with the body type of the request and the reply
// ("" for none).
TEST(MsgCodeTest, LiveCodesAndTheirBodies) {
  // Rows are matched to LiveRequestCodes by index, so they must keep the same ascending order.
  const struct {
    int code;
    const char* request;
    const char* reply;
  } table[] = {
      {100, "MsgFindRequest", "MsgFindResponse"},
      {102, "MsgDeviceInfoRequest", "MsgDeviceInfoResponse"},
      {104, "MsgPushDeviceInfoRequest", ""},
      {110, "MsgAnnounceTokenChangedRequest", ""},
      {112, "MsgAnnounceExitRequest", ""},
      {114, "MsgFilterPushSyncMetaRequest", "MsgFilterPushSyncMetaResponse"},
      {116, "", "MsgDeviceMetaResponse"},
      {118, "MsgShareSyncRequest", "MsgShareSyncResponse"},
      {120, "MsgFindFileRequest", "MsgFindFileResponse"},
      {122, "MsgPushBackupInfoRequest", "MsgPushBackupInfoResponse"},
      {300, "MsgRefreshRequest", "MsgRefreshResponse"},
      {302, "MsgSyncRequest", "MsgSyncResponse"},
      {310, "MsgSetRoutePortRequest", ""},
      {326, "MsgMonitorReportEventRequest", ""},
      {352, "MsgIssueTokenChangedRequest", ""},
      {354, "MsgIssueDeviceInfoRequest", ""},
      {356, "MsgIssuePushDeviceInfoRequest", ""},
      {358, "MsgIssuePushDeviceMetaRequest", ""},
      {360, "MsgIssuePushSyncInfoRequest", ""},
      {362, "MsgIssuePushTreeInfoRequest", ""},
      {366, "", ""},
      {368, "", ""},
      {370, "", ""},
      {376, "", ""},
      {378, "", ""},
  };
  // Turns a null body into an empty string, which is how the table writes a side without a body.
  auto name_of = [](const google::protobuf::Message* m) {
    return m == nullptr ? std::string() : m->GetDescriptor()->name();
  };
  std::vector<MsgCode> live = LiveRequestCodes();
  // Fatal on mismatch, because the loop indexes table up to live.size().
  ASSERT_EQ(sizeof(table) / sizeof(table[0]), live.size());
  for (size_t i = 0; i < live.size(); i++) {
    const int code = table[i].code;
    SCOPED_TRACE(code);
    EXPECT_EQ(code, live[i]);
    EXPECT_TRUE(IsRequestCode(code));
    EXPECT_TRUE(IsReplyCode(ReplyCodeOf(code)));
    EXPECT_TRUE(IsLiveCode(code));
    EXPECT_TRUE(IsLiveCode(ReplyCodeOf(code)));
    // Compares two booleans, so it checks both directions: 122 must be a peer code and 300 must
    // not.
    EXPECT_EQ(code >= 100 && code <= 123, IsPeerCode(code));
    EXPECT_EQ(table[i].request, name_of(BodyPrototypeOf(code)));
    EXPECT_EQ(table[i].reply, name_of(BodyPrototypeOf(ReplyCodeOf(code))));
  }
  EXPECT_EQ("MsgError", name_of(BodyPrototypeOf(MC_ERROR)));
}

TEST(MsgCodeTest, DeclaredOnlyAndUndeclaredCodes) {
  // Odd entries such as 317 check that a reply is not live when its request, 316, has no row.
  for (int code : {316, 317, 318, 322, 324, 342, 346, 364, 372, 374, 400, 410, 488, 516, 517}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(MsgCode_IsValid(code));
    EXPECT_FALSE(IsLiveCode(code));
    EXPECT_EQ(nullptr, BodyPrototypeOf(code));
  }
  // Includes the neighbours of the declared ranges (99, 124, 380, 518), holes inside them (106,
  // 304, 320) and negative values of both parities.
  for (int code : {-2, -1, 1, 99, 106, 124, 304, 320, 380, 518, 9999}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(IsRequestCode(code));
    EXPECT_FALSE(IsReplyCode(code));
    EXPECT_FALSE(IsLiveCode(code));
    EXPECT_FALSE(IsPeerCode(code));
    EXPECT_EQ(nullptr, BodyPrototypeOf(code));
    EXPECT_STREQ("", MsgCodeName(code));
  }
  EXPECT_FALSE(IsRequestCode(MC_ERROR));
  EXPECT_FALSE(IsLiveCode(MC_ERROR));
  EXPECT_TRUE(IsReplyCode(101));
  EXPECT_FALSE(IsReplyCode(100));
  EXPECT_STREQ("MC_FIND_REQUEST", MsgCodeName(100));
  EXPECT_STREQ("MC_ERROR", MsgCodeName(0));
}

}  // namespace
}  // namespace yt
