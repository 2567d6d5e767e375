// Pins the transcription of both schema files: descriptor size, declaration
// order, field numbering and the exact set of message codes. A slip in any
// name, number, label or type shows up here before it reaches a peer.
#include "kernel/proto/kernel.pb.h"
#include "kernel/proto/transfer.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <string>
#include <vector>

namespace yt {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// Rebuilds the schema as a FileDescriptorProto and measures its serialized form. Names, numbers,
// labels, types and defaults all contribute bytes, though a change that keeps the length keeps the
// result.
size_t SerializedDescriptorSize(const FileDescriptor* file) {
  FileDescriptorProto proto;
  file->CopyTo(&proto);
  return proto.SerializeAsString().size();
}

TEST(SchemaTest, DescriptorFingerprint) {
  // A message type leads to the descriptor of the file that declares it, so one message per schema
  // is enough to reach everything in it.
  const FileDescriptor* kernel = MsgHead::descriptor()->file();
  const FileDescriptor* transfer = TarGetFileList::descriptor()->file();
  // The file name and package are part of the serialized descriptor, so a different name here
  // would also shift the sizes checked below.
  EXPECT_EQ("kernel.proto", kernel->name());
  EXPECT_EQ("transfer.proto", transfer->name());
  EXPECT_EQ("yt", kernel->package());
  EXPECT_EQ("yt", transfer->package());
  EXPECT_EQ(0, kernel->dependency_count());
  EXPECT_EQ(0, transfer->dependency_count());
  // An intended schema change that alters the descriptor's length needs a new number here.
  EXPECT_EQ(15581u, SerializedDescriptorSize(kernel));
  // The only fields this build adds: optional, so that a device that does not
  // know them skips them, and a message without them is what it always was.
  for (const auto& added : {std::make_pair(MsgHead::descriptor(), "proof"),
                            std::make_pair(MsgDevice::descriptor(), "public_key")}) {
    // The lookup is by name, so a renamed field gives null and the fatal check below stops the
    // test before it is dereferenced.
    const FieldDescriptor* f = added.first->FindFieldByName(added.second);
    ASSERT_NE(nullptr, f) << added.second;
    // Fields in these messages number from 1 without gaps, so a number equal to the field count
    // belongs to the last one. In a message of five fields the added one must be 5, which leaves
    // the earlier numbers untouched.
    EXPECT_EQ(added.first->field_count(), f->number());
    EXPECT_TRUE(f->is_optional());
    EXPECT_EQ(FieldDescriptor::TYPE_BYTES, f->type());
  }
  // The same conditions for the flag in MsgTree: last number, optional, but a bool.
  const FieldDescriptor* no_writes = MsgTree::descriptor()->FindFieldByName("takes_no_writes");
  ASSERT_NE(nullptr, no_writes);
  EXPECT_EQ(MsgTree::descriptor()->field_count(), no_writes->number());
  EXPECT_TRUE(no_writes->is_optional());
  EXPECT_EQ(FieldDescriptor::TYPE_BOOL, no_writes->type());
  EXPECT_EQ(62u, SerializedDescriptorSize(transfer));

  // Both counts are asserted before index 0 is used, since a descriptor must not be asked for an
  // element it lacks.
  ASSERT_EQ(1, transfer->message_type_count());
  const auto* list = transfer->message_type(0);
  EXPECT_EQ("TarGetFileList", list->name());
  ASSERT_EQ(1, list->field_count());
  EXPECT_EQ("relative_paths", list->field(0)->name());
  EXPECT_EQ(1, list->field(0)->number());
  EXPECT_TRUE(list->field(0)->is_repeated());
  EXPECT_EQ(FieldDescriptor::TYPE_STRING, list->field(0)->type());
}

TEST(SchemaTest, MessagesAndEnumerationsInDeclaredOrder) {
  // Position matters: entry i is compared with the i-th message of the file, so a message inserted
  // in the middle shifts the later ones and reports a mismatch for them too.
  static const char* const kMessages[] = {
      "MsgHead", "MsgError", "MsgRefreshRequest", "MsgRefreshResponse",
      "MsgSyncRequest", "MsgSyncResponse", "MsgPushSyncMeta",
      "MsgFilterPushSyncMetaRequest", "MsgFilterPushSyncMetaResponse",
      "MsgSyncAddRequest", "MsgTreeInfo", "MsgSyncInfo", "MsgSyncAddResponse",
      "MsgSyncQueryRequest", "MsgSyncQueryResponse", "MsgSyncDelRequest",
      "MsgSetRoutePortRequest", "MsgSetDiscoverPortRequest",
      "MsgDiscoverPeerEraseRequest", "MsgSyncBlob", "MsgTreeAddRequest",
      "MsgTreeAddResponse", "MsgTreeDelRequest", "MsgStat", "MsgFindRequest",
      "MsgRemoteMeta", "MsgFindResponse", "MsgMonitorWatchAddRequest",
      "MsgMonitorWatchDelRequest", "MsgReportEvent",
      "MsgMonitorReportEventRequest", "MsgAnnounceTokenChangedRequest",
      "MsgAnnounceExitRequest", "MsgDevice", "MsgTree", "MsgBackupSyncMode",
      "MsgSync", "MsgDeviceInfoRequest", "MsgDeviceInfoResponse",
      "MsgPushDeviceInfoRequest", "MsgIssueTokenChangedRequest",
      "MsgIssuePushDeviceMetaRequest", "MsgUri", "MsgIssueDeviceInfoRequest",
      "MsgIssuePushDeviceInfoRequest", "MsgIssuePushSyncInfoRequest",
      "MsgIssuePushTreeInfoRequest", "MsgDeviceMetaResponse",
      "MsgShareSyncRequest", "MsgShareSyncResponse", "MsgFindFileRequest",
      "MsgFindFileResponse", "MsgPushBackupInfoRequest",
      "MsgPushBackupInfoResponse", "MsgDeviceAddRequest",
      "MsgRemoteDeviceShowResult", "MsgRemoteDeviceShowResponse",
      "MsgRemoteTreeAddRequest", "MsgRemoteTreeAddResponse",
      "MsgTreeShowResponse", "MsgSyncShowResponse", "MsgAddFavoriteRequest",
      "MsgTestFindRequest", "MsgTestFindResponse", "MsgListSyncRequest",
      "MsgFileMeta", "MsgListSyncResponse", "MsgSetAccountRequest",
      "MsgReportDataRequest", "MsgStartupDiscoverDeviceRequest",
      "MsgStartupDiscoverDeviceResponse", "MsgShutdownDiscoverDeviceRequest",
      "MsgGetDiscoveredDeviceRequest", "MsgDiscoverDeviceInfo",
      "MsgGetDiscoveredDeviceResponse", "MsgTestShareSyncRequest",
      "MsgStartupDownloadRequest", "MsgStartupDownloadResponse",
      "MsgShutdownDownloadRequest", "MsgQueryDownloadStatusRequest",
      "MsgQueryDownloadStatusResponse", "MsgStartupUploadRequest",
      "MsgStartupUploadResponse", "MsgShutdownUploadRequest",
      "MsgQueryUploadStatusRequest", "MsgQueryUploadStatusResponse",
      "MsgBackupAddRequest", "MsgBackupAddResponse", "MsgBackupDelRequest",
      "MsgBackupInfo", "MsgBackupShowResponse",
      "MsgAddBackupTargetDeviceRequest", "MsgDelBackupTargetDeviceRequest",
      "MsgSetBackupRootRequest", "MsgSetTestPlatformRequest",
      "MsgQueryTreePairStatusRequest", "MsgQueryTreePairStatusResponse",
      "MsgSetTreeRootRequest", "MsgDelBackupTargetRequest",
      "MsgSetSyncModeRequest", "MsgGetSyncModeRequest", "MsgGetSyncModeResponse",
      "MsgSetShareSyncPermRequest", "MsgGetShareSyncPermRequest",
      "MsgGetShareSyncPermResponse", "MsgSetDownloadCacheVolumeRequest",
      "MsgGetDownloadCacheAmountResponse", "MsgGetDownloadCacheRootResponse",
  };
  // Enumeration name, then its values in declared order (MsgCode apart).
  struct Enum {
    // first and last are the numbers of the first and last declared values. The ascending check in
    // the loop below is what makes them the lowest and highest as well.
    const char* name;
    int first;
    int last;
  };
  static const Enum kEnums[] = {
      {"MsgErrorCode", 1, 12},     {"MsgCode", 0, 517},
      {"MsgEncryptLevel", 0, 2},   {"MsgSyncType", 0, 2},
      {"MsgFileType", 0, 1},       {"MsgFileStatus", 0, 1},
      {"MsgReportEventType", 1, 6}, {"MsgDeviceType", 1, 5},
      {"MsgSyncPerm", 1, 5},       {"MsgSyncMode", 0, 2},
      {"MsgUpDownloadStatus", 1, 4},
  };
  const FileDescriptor* file = MsgHead::descriptor()->file();
  // Fatal because the loop uses this count to index kMessages; adding a message means changing
  // both the number and the list.
  ASSERT_EQ(108, file->message_type_count());
  for (int i = 0; i < file->message_type_count(); i++) {
    const auto* m = file->message_type(i);
    EXPECT_EQ(kMessages[i], m->name()) << "message " << i + 1;
    // Nested types would not appear among the file's top-level messages or enumerations, so their
    // absence is checked here to keep these loops complete.
    EXPECT_EQ(0, m->nested_type_count());
    EXPECT_EQ(0, m->enum_type_count());
    for (int f = 0; f < m->field_count(); f++) {
      const FieldDescriptor* field = m->field(f);
      // Packing changes how a repeated number is encoded. This check stands before the continue,
      // so it covers the two messages with numbering gaps as well.
      EXPECT_FALSE(field->is_packed()) << field->full_name();
      // Every field numbers 1, 2, 3... except the two known gaps below.
      if (m->name() == "MsgBackupInfo" || m->name() == "MsgGetShareSyncPermResponse") continue;
      EXPECT_EQ(f + 1, field->number()) << field->full_name();
    }
  }
  // Guards the indexing of kEnums in the same way.
  ASSERT_EQ(11, file->enum_type_count());
  for (int i = 0; i < file->enum_type_count(); i++) {
    const auto* e = file->enum_type(i);
    EXPECT_EQ(kEnums[i].name, e->name());
    EXPECT_EQ(kEnums[i].first, e->value(0)->number()) << e->name();
    EXPECT_EQ(kEnums[i].last, e->value(e->value_count() - 1)->number()) << e->name();
    for (int v = 1; v < e->value_count(); v++) {
      EXPECT_LT(e->value(v - 1)->number(), e->value(v)->number()) << e->name();
    }
    if (e->name() != "MsgCode") {
      // Strictly ascending values with this count leave no room for a gap: 1 to 12 must hold 12 -
      // 1 + 1 = 12 values. MsgCode does have gaps, so it is left out here and its values are
      // checked one by one in a later test.
      EXPECT_EQ(kEnums[i].last - kEnums[i].first + 1, e->value_count()) << e->name();
    }
  }
}

TEST(SchemaTest, NumberingGapsAndDefaults) {
  const auto* backup = MsgBackupInfo::descriptor();
  ASSERT_EQ(5, backup->field_count());
  // The wire format carries field numbers, not positions, so closing this gap by renumbering trees
  // to 5 would change the encoding.
  EXPECT_EQ(nullptr, backup->FindFieldByNumber(5));
  EXPECT_EQ("trees", backup->FindFieldByNumber(6)->name());
  const auto* perm = MsgGetShareSyncPermResponse::descriptor();
  ASSERT_EQ(1, perm->field_count());
  // The message's one field sits at index 0 but has number 3, which is why the f + 1 rule above
  // skips it.
  EXPECT_EQ(3, perm->field(0)->number());

  // Only the two "since" fields write a default out.
  std::vector<std::string> with_default;
  const FileDescriptor* file = MsgHead::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); i++) {
    for (int f = 0; f < file->message_type(i)->field_count(); f++) {
      const FieldDescriptor* field = file->message_type(i)->field(f);
      // True just for a default written in the schema, not for the implicit zero or empty value of
      // a type. Names are collected in declaration order, so the expected list must follow that
      // order too.
      if (field->has_default_value()) with_default.push_back(field->full_name());
    }
  }
  EXPECT_EQ((std::vector<std::string>{"yt.MsgFindRequest.since", "yt.MsgTestFindRequest.since"}),
            with_default);
}

TEST(SchemaTest, MsgCodeValuesAreExactlyTheDeclaredSet) {
  // Starts with 0, the code of MC_ERROR, which lies outside the ranges added below.
  std::set<int> want = {0};
  // Both ends are included: add(100, 105) inserts six codes.
  auto add = [&want](int lo, int hi) {
    for (int c = lo; c <= hi; c++) want.insert(c);
  };
  add(100, 105);
  add(110, 123);
  add(300, 303);
  add(310, 311);
  add(316, 319);
  add(322, 327);
  add(342, 347);
  add(352, 379);
  add(400, 517);
  // Checks the ranges themselves before they are used: 1 + 6 + 14 + 4 + 2 + 4 + 6 + 6 + 28 + 118 =
  // 189. An overlap or a mistyped bound would change the sum.
  ASSERT_EQ(189u, want.size());
  // Comparing in both directions finds missing codes as well as extra ones. The scan starts below
  // 0 and runs beyond 517, so it also covers values just outside the set.
  for (int c = -2; c <= 700; c++) {
    EXPECT_EQ(want.count(c) == 1, MsgCode_IsValid(c)) << c;
  }
  EXPECT_FALSE(MsgCode_IsValid(9999));
  // Pairs: request n even, reply n + 1 named alike.
  for (int c : want) {
    // MC_ERROR has no partner, and an odd code is examined together with the request before it.
    if (c == 0 || c % 2 == 1) continue;
    std::string req = MsgCode_Name(static_cast<MsgCode>(c));
    std::string rsp = MsgCode_Name(static_cast<MsgCode>(c + 1));
    // Eight is the length of "_REQUEST". A shorter name would make size() - 8 wrap around in the
    // substr calls below.
    ASSERT_GT(req.size(), 8u);
    // MC_FIND_REQUEST has 15 characters, so the first 7, "MC_FIND", plus "_RESPONSE" must give the
    // name of code 101.
    EXPECT_EQ(req.substr(0, req.size() - 8) + "_RESPONSE", rsp);
    EXPECT_EQ("_REQUEST", req.substr(req.size() - 8));
  }
  EXPECT_EQ("MC_ERROR", MsgCode_Name(MC_ERROR));
  // The checks above would still pass if two whole pairs traded numbers, so a few names are tied
  // to their values directly.
  EXPECT_EQ(MC_SYNC_REQUEST, 302);
  EXPECT_EQ(MC_CLEAN_UP_DOWNLOAD_CACHE_RESPONSE, 517);
  EXPECT_EQ(MC_SET_SHARE_SYNC_PERM_REQUEST, 494);
}

}  // namespace
}  // namespace yt
