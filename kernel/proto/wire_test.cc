/*
 * Exercises the serialise and parse wrappers on real message types, comparing exact bytes in one
 * direction and accept or refuse verdicts in the other. Small helpers turn hex literals and
 * varints into raw input, so tests can feed values that the generated setters are not meant to
 * take. Later tests cover unknown fields, bytes that are not UTF-8, and the depth and size limits.
 * The last one watches the allocator through process-wide hooks and two globals, so its order of
 * reset, watch, parse and stop matters.
 */
#include "kernel/proto/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/string_util.h"
#include "kernel/proto/transfer.pb.h"

namespace yt {
namespace {

using google::protobuf::Message;

// The text is 36 characters long, which is the length byte 24 (hex) in the expected headers: 22 24
// and then the characters.
const char kUuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Upper-case digits, because the expected strings are written that way and are compared as text.
std::string Hex(const std::string& bytes) {
  std::string out;
  HexEncode('X', bytes, &out);
  return out;
}

// Spaces are dropped before decoding, so literals may be grouped for reading.
std::string Bytes(std::string hex) {
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  std::string out;
  HexDecode(hex, &out);
  return out;
}

// Encodes base-128 groups, lowest first, with the top bit set on every byte but the last. 302
// gives AE 02: 302 & 7F is 2E, marked as AE, and 302 >> 7 is 2. The loop tests at its end so that
// 0 still yields one byte.
std::string Varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}

// Sets the four header fields, so the result passes the required-field check. The code should be a
// declared one, since generated setters assert that in debug builds; HeadBytes builds the
// undeclared ones.
MsgHead Head(int code, MsgEncryptLevel level) {
  MsgHead head;
  head.set_version(1);
  head.set_code(static_cast<MsgCode>(code));
  head.set_level(level);
  head.set_uuid(kUuid);
  return head;
}

// Messages built as senders build them, and the exact bytes peers expect.
TEST(WireTest, GoldenBytes) {
  const std::string uuid_hex = Hex(kUuid);
  struct Case {
    const char* name;
    // A factory rather than a message, so that the table can hold different message types behind
    // one base pointer.
    std::function<std::unique_ptr<Message>()> build;
    std::string hex;
  };
  const Case cases[] = {
      {"find header", [] { return std::make_unique<MsgHead>(Head(100, EL_NONE)); },
       "0801106418002224" + uuid_hex},
      {"encrypted header",
       [] { return std::make_unique<MsgHead>(Head(100, EL_ENCRYPT_WITH_ACCOUNT)); },
       "0801106418022224" + uuid_hex},
      {"sync code takes three bytes",
       [] { return std::make_unique<MsgHead>(Head(MC_SYNC_REQUEST, EL_NONE)); },
       "080110AE0218002224" + uuid_hex},
      {"error header still writes code 0",
       [] { return std::make_unique<MsgHead>(Head(MC_ERROR, EL_NONE)); },
       "0801100018002224" + uuid_hex},
      {"error bad message",
       [] {
         auto m = std::make_unique<MsgError>();
         m->set_errcode(YE_BAD_MSG);
         return m;
       },
       "0807"},
      {"error permission",
       [] {
         auto m = std::make_unique<MsgError>();
         m->set_errcode(YE_PERMISSION_DENY);
         return m;
       },
       "080C"},
      {"share perm reply is field 3",
       [] {
         auto m = std::make_unique<MsgGetShareSyncPermResponse>();
         m->set_sync_perm(SP_RDWR);
         return m;
       },
       "1803"},
      {"set empty string is written",
       [] {
         auto m = std::make_unique<MsgStartupDownloadRequest>();
         m->set_sync_id(7);
         m->set_relative_path("/a.txt");
         // Presence, not content, decides whether a field is written: set to an empty string, it
         // still goes out as 1A 00.
         m->set_target_path("");
         return m;
       },
       "080712062F612E7478741A00"},
      {"timed mode",
       [] {
         auto m = std::make_unique<MsgSetSyncModeRequest>();
         m->set_local_tree_id(1);
         m->set_remote_tree_id(2);
         m->set_sync_mode(SM_TIMER);
         // 30600 is 8 + 111 * 128 + 1 * 16384, so its varint is 88 EF 01.
         m->set_sync_time(30600);
         return m;
       },
       "08011002180120 88EF01"},
      {"negative int32 takes ten bytes",
       [] {
         auto m = std::make_unique<MsgSetSyncModeRequest>();
         m->set_local_tree_id(1);
         m->set_remote_tree_id(2);
         m->set_sync_mode(SM_TIMER);
         // A negative int32 is sign-extended to 64 bits before encoding, which gives nine FF bytes
         // and a final 01.
         m->set_sync_time(-1);
         return m;
       },
       "0801100218012 0FFFFFFFFFFFFFFFFFF01"},
      {"64-bit varint",
       [] {
         auto m = std::make_unique<MsgSetDownloadCacheVolumeRequest>();
         // 209715200 is 100 * 2^21, so the three low groups are empty and the varint is 80 80 80
         // 64.
         m->set_volume(209715200);
         return m;
       },
       "0880808064"},
      {"nested record",
       [] {
         auto m = std::make_unique<MsgGetDiscoveredDeviceResponse>();
         m->set_is_done(true);
         // The entry is written as key 12, length 06 and its six bytes: 08 00 for the id, 12 02 70
         // 63 for the name. The id 0 appears because it was set.
         auto* d = m->add_devices();
         d->set_id(0);
         d->set_name("pc");
         return m;
       },
       "08011206080012027063"},
      {"all-optional body unset is empty",
       [] { return std::make_unique<MsgIssueDeviceInfoRequest>(); }, ""},
      {"empty file list is empty", [] { return std::make_unique<TarGetFileList>(); }, ""},
      {"file list entries",
       [] {
         auto m = std::make_unique<TarGetFileList>();
         m->add_relative_paths("/a");
         m->add_relative_paths("/bc");
         return m;
       },
       "0A022F610A032F6263"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want_hex = c.hex;
    want_hex.erase(std::remove(want_hex.begin(), want_hex.end(), ' '), want_hex.end());
    std::unique_ptr<Message> msg = c.build();
    std::string out;
    ASSERT_TRUE(SerializeMsg(*msg, &out));
    EXPECT_EQ(want_hex, Hex(out));
    EXPECT_EQ(out.size(), MsgWireSize(*msg));

    std::string buf(out.size(), '\0');
    EXPECT_TRUE(SerializeMsgToArray(*msg, &buf[0], buf.size()));
    EXPECT_EQ(out, buf);
    // An empty message has no shorter buffer to try: size() - 1 would wrap to the largest size_t
    // and the call would succeed.
    if (!out.empty()) {
      EXPECT_FALSE(SerializeMsgToArray(*msg, &buf[0], buf.size() - 1));
    }

    // New() gives an empty message of the same concrete type, so one loop can parse every case
    // back. Comparing the second encoding with the first checks that no field was lost.
    std::unique_ptr<Message> back(msg->New());
    ASSERT_TRUE(ParseMsg(out, back.get()));
    std::string again;
    ASSERT_TRUE(SerializeMsg(*back, &again));
    EXPECT_EQ(out, again);
  }
}

// The library's own serialisers abort on a message with a required field
// unset; ours write the set fields and the receiver's parse refuses them.
TEST(WireTest, IncompleteMessageSerialisesAndFailsToParse) {
  MsgHead head;
  head.set_version(1);
  // The old content shows that SerializeMsg replaces the string and does not append to it.
  std::string out = "stale";
  ASSERT_TRUE(SerializeMsg(head, &out));
  EXPECT_EQ("0801", Hex(out));
  // Exactly the size of the encoding, 08 01, which must be enough.
  char buf[2];
  EXPECT_TRUE(SerializeMsgToArray(head, buf, sizeof(buf)));
  MsgHead back;
  EXPECT_FALSE(ParseMsg(out, &back));

  MsgPushSyncMeta meta;  // nested required message unset
  meta.set_local_tree_uuid(kUuid);
  ASSERT_TRUE(SerializeMsg(meta, &out));
  MsgPushSyncMeta meta_back;
  EXPECT_FALSE(ParseMsg(out, &meta_back));
  // Calling the mutable accessor is enough to mark the nested message as present. It is written
  // with length 0, and that satisfies the required check on the receiving side.
  meta.mutable_remote_meta();
  meta.set_remote_tree_uuid(kUuid);
  ASSERT_TRUE(SerializeMsg(meta, &out));
  EXPECT_TRUE(ParseMsg(out, &meta_back));
}

// Takes raw numbers so that undeclared codes and levels can be encoded. Version 1 and an empty but
// present uuid (22 00) complete the header, leaving code and level to decide the verdict.
std::string HeadBytes(uint64_t code, uint64_t level) {
  return Bytes("0801") + "\x10" + Varint(code) + "\x18" + Varint(level) + Bytes("2200");
}

// Fields 1 to 4 are fixed and valid; type goes into field 5 (key 28) and perm into field 7 (key
// 38), so a refusal comes from one of those two.
std::string SyncInfoBytes(uint64_t type, uint64_t perm) {
  return Bytes("080112001A002001") + "\x28" + Varint(type) + "\x38" + Varint(perm);
}

// An undeclared enumeration number does not break decoding. It goes to the unknown fields, the
// required field stays unset, and ParseMsg fails at its IsInitialized check: errcode 13 is refused
// that way while 12 passes.
TEST(WireTest, ParseRules) {
  struct Case {
    const char* name;
    const Message* prototype;
    std::string input;
    bool ok;
  };
  const Message* head = &MsgHead::default_instance();
  const Message* error = &MsgError::default_instance();
  const Message* sync_info = &MsgSyncInfo::default_instance();
  // The malformed rows fail at different stages. A top-level end-group key (0C) and a string
  // declaring 5 bytes with 3 left are stopped by LengthsFit; field number 0 passes that walk and
  // is refused by the decoder. A permission sent as field 1 instead of 3 decodes, but leaves the
  // required field unset.
  const Case cases[] = {
      {"header find", head, HeadBytes(100, 0), true},
      {"header declared-only code", head, HeadBytes(316, 0), true},
      {"header code 400", head, HeadBytes(400, 0), true},
      {"header code 517", head, HeadBytes(517, 0), true},
      {"header code 106", head, HeadBytes(106, 0), false},
      {"header code 124", head, HeadBytes(124, 0), false},
      {"header code 304", head, HeadBytes(304, 0), false},
      {"header code 380", head, HeadBytes(380, 0), false},
      {"header code 518", head, HeadBytes(518, 0), false},
      {"header code 9999", head, HeadBytes(9999, 0), false},
      {"header negative code", head, HeadBytes(static_cast<uint64_t>(-1), 0), false},
      {"header level 1", head, HeadBytes(100, 1), true},
      {"header level 3", head, HeadBytes(100, 3), false},
      {"header without uuid", head, Bytes("080110641800"), false},
      {"header empty", head, "", false},
      {"header truncated varint", head, Bytes("0801108"), false},
      {"header field number 0", head, HeadBytes(100, 0) + Bytes("0000"), false},
      {"end-group key at top level", head, HeadBytes(100, 0) + Bytes("0C"), false},
      {"error 12", error, Bytes("080C"), true},
      {"error 13", error, Bytes("080D"), false},
      {"error 0", error, Bytes("0800"), false},
      {"sync info shared", sync_info, SyncInfoBytes(2, 1), true},
      {"sync info type 3", sync_info, SyncInfoBytes(3, 1), false},
      {"sync info perm 0", sync_info, SyncInfoBytes(0, 0), false},
      {"sync info perm 6", sync_info, SyncInfoBytes(0, 6), false},
      {"sync query without type", &MsgSyncQueryRequest::default_instance(), Bytes("1005"), false},
      {"share perm on field 1", &MsgGetShareSyncPermResponse::default_instance(), Bytes("0803"),
       false},
      {"download status 5", &MsgQueryDownloadStatusResponse::default_instance(), Bytes("0805"),
       false},
      {"tree without is_normal", &MsgTree::default_instance(), Bytes("0A001200"), false},
      {"sync blob without name", &MsgSyncBlob::default_instance(), Bytes("0A00"), false},
      {"device without optional fields", &MsgDevice::default_instance(),
       Bytes("0A0012001801200228 03"), true},
      {"empty all-optional body", &MsgIssuePushDeviceInfoRequest::default_instance(), "", true},
      {"empty required body", &MsgRefreshRequest::default_instance(), "", false},
      {"string longer than input", &MsgSyncBlob::default_instance(), Bytes("0A05616263"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> msg(c.prototype->New());
    EXPECT_EQ(c.ok, ParseMsg(c.input, msg.get()));
  }
}

TEST(WireTest, UndeclaredEnumInOptionalFieldGoesToUnknownFields) {
  // MsgSync {uuid "", name "", type ST_NORMAL, is_normal true, perm 9}.
  MsgSync sync;
  ASSERT_TRUE(ParseMsg(Bytes("0A00120018002801") + Bytes("3809"), &sync));
  EXPECT_FALSE(sync.has_perm());
  // The getter falls back to the default, which is a real permission, so code reading a received
  // sync must ask has_perm() before it relies on perm().
  EXPECT_EQ(SP_RDONLY, sync.perm());
  // The 9 is kept, not dropped, so it would go out again if this message were serialised.
  EXPECT_EQ(1, sync.GetReflection()->GetUnknownFields(sync).field_count());
}

TEST(WireTest, UnknownFieldsAreKeptAndWrittenAfterKnownOnes) {
  // MsgBackupInfo has no field 5; a 5 in the middle goes out last.
  MsgBackupInfo info;
  // 28 07 is field 5 as a varint holding 7, placed between field 1 and field 2.
  ASSERT_TRUE(ParseMsg(Bytes("08012807") + Bytes("12001A002000"), &info));
  std::string out;
  ASSERT_TRUE(SerializeMsg(info, &out));
  EXPECT_EQ("080112001A0020002807", Hex(out));

  // A declared number with another wire type is unknown too.
  MsgRefreshRequest refresh;
  // 0A is field 1 as a length-delimited value, 08 is field 1 as a varint. Only the second matches
  // tree_id, so the first is kept as unknown and moves behind it in the output.
  ASSERT_TRUE(ParseMsg(Bytes("0A01410803"), &refresh));
  EXPECT_EQ(3, refresh.tree_id());
  ASSERT_TRUE(SerializeMsg(refresh, &out));
  EXPECT_EQ("08030A0141", Hex(out));
}

TEST(WireTest, StringsKeepBytesThatAreNotUtf8) {
  MsgTree tree;
  ASSERT_TRUE(ParseMsg(Bytes("0A02FFFE12001801"), &tree));
  EXPECT_EQ(std::string("\xff\xfe"), tree.uuid());
}

// File names are bytes: a path that is not UTF-8 goes out and comes back
// unchanged in every message that carries tree paths (file rows of a find
// and of a push, the monitor's reports, the file list of a GET).
TEST(WireTest, PathsThatAreNotUtf8RoundTrip) {
  // E9 stands alone without continuation bytes, FF and FE cannot occur in UTF-8, and C0 AF is an
  // overlong form of a slash. Checking or normalising the text anywhere on the way would alter or
  // refuse such a path.
  const std::string path = "/docs/caf\xe9/\xff\xfe\xc0\xaf.txt";
  // Fills in enough of a row to pass the required-field check; only the path matters to this test.
  auto stat = [&](MsgStat* s) {
    s->set_path(path);
    s->set_type(FT_REG);
    s->set_status(FS_NORMAL);
    s->set_mtime(1);
    s->set_length(2);
    s->set_usn(3);
    s->set_sha1("");
    s->set_win_attr(0);
    s->set_unix_attr(0644);
    s->set_android_attr(0);
  };
  MsgFindResponse find;
  stat(find.mutable_remote_meta()->add_stats());
  MsgPushSyncMeta push;
  push.set_local_tree_uuid(kUuid);
  push.set_remote_tree_uuid(kUuid);
  stat(push.mutable_remote_meta()->add_stats());
  MsgMonitorReportEventRequest report;
  report.set_tree_root("/home/u/caf\xe9");
  // The event belongs to report and is read again in the comparison further down, so report must
  // stay alive and unchanged until then.
  MsgReportEvent* event = report.add_events();
  event->set_path("/home/u/caf\xe9" + path);
  event->set_type(ET_MOVE_TO);
  TarGetFileList list;
  list.add_relative_paths(path);

  std::string out;
  ASSERT_TRUE(SerializeMsg(find, &out));
  MsgFindResponse find_back;
  ASSERT_TRUE(ParseMsg(out, &find_back));
  EXPECT_EQ(path, find_back.remote_meta().stats(0).path());
  ASSERT_TRUE(SerializeMsg(push, &out));
  MsgPushSyncMeta push_back;
  ASSERT_TRUE(ParseMsg(out, &push_back));
  EXPECT_EQ(path, push_back.remote_meta().stats(0).path());
  ASSERT_TRUE(SerializeMsg(report, &out));
  MsgMonitorReportEventRequest report_back;
  ASSERT_TRUE(ParseMsg(out, &report_back));
  EXPECT_EQ(report.tree_root(), report_back.tree_root());
  EXPECT_EQ(event->path(), report_back.events(0).path());
  ASSERT_TRUE(SerializeMsg(list, &out));
  TarGetFileList list_back;
  ASSERT_TRUE(ParseMsg(out, &list_back));
  EXPECT_EQ(path, list_back.relative_paths(0));
}

TEST(WireTest, ParseClearsThePreviousContent) {
  MsgDeviceInfoRequest req;
  req.set_sync_uuid(kUuid);
  // 12 01 is field 2 with one byte. Without the clearing step the parse would merge into req and
  // the old sync_uuid would survive.
  ASSERT_TRUE(ParseMsg(Bytes("1201") + "x", &req));
  EXPECT_FALSE(req.has_sync_uuid());
  EXPECT_EQ("x", req.device_uuid());
}

// A description chain device -> sync -> creator -> sync ... `levels` message
// boundaries below the top.
std::string NestedDevice(int levels) {
  MsgDevice top;
  MsgDevice* device = &top;
  MsgSync* sync = nullptr;
  // Depth counts message boundaries and rises twice per turn, once for the sync and once for its
  // creator. With levels 3 the chain is device, sync, device, sync; an even count ends in a
  // device, an odd one in a sync.
  for (int depth = 0;; depth++) {
    // These fields are filled at each device, and the matching ones at each sync, so that a
    // refusal can come only from the depth. A sync parses without a creator, so a chain ending
    // there is complete too.
    device->set_uuid("u");
    device->set_name("n");
    device->set_data_port(1);
    device->set_route_port(2);
    device->set_type(DT_LINUX);
    if (depth == levels) break;
    sync = device->add_syncs();
    sync->set_uuid("s");
    sync->set_name("n");
    sync->set_type(ST_NORMAL);
    sync->set_is_normal(true);
    if (++depth == levels) break;
    device = sync->mutable_creator();
  }
  std::string out;
  SerializeMsg(top, &out);
  return out;
}

TEST(WireTest, NestingLimit) {
  MsgDevice device;
  EXPECT_TRUE(ParseMsg(NestedDevice(10), &device));
  EXPECT_TRUE(ParseMsg(NestedDevice(kWireMaxDepth), &device));
  // LengthsFit lets this input through, as its lengths are correct; the refusal comes from the
  // recursion limit given to the decoder.
  EXPECT_FALSE(ParseMsg(NestedDevice(kWireMaxDepth + 1), &device));
}

TEST(WireTest, SizeLimit) {
  // One string field filling the input to exactly the limit, then one more.
  const std::string key = Bytes("0A");
  std::string input = key;
  // One byte goes to the key and four to the length, since a payload of 67108859 lies between 2^21
  // and 2^28. The input then totals exactly kWireMaxBytes.
  const size_t payload = kWireMaxBytes - 1 - 4;
  input += Varint(payload);
  ASSERT_EQ(5u, input.size());
  input.append(payload, 'a');
  TarGetFileList list;
  EXPECT_TRUE(ParseMsg(input, &list));
  ASSERT_EQ(1, list.relative_paths_size());
  EXPECT_EQ(payload, list.relative_paths(0).size());

  // The longer length still takes four bytes, so it can be overwritten in place. The input stays
  // well formed and is one byte over the limit, so only the size check can refuse it.
  input.replace(1, 4, Varint(payload + 1));
  input.push_back('a');
  EXPECT_FALSE(ParseMsg(input, &list));
}

// The sanitizers' allocation hook: present in the sanitized test builds.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*)) __attribute__((weak));

// Atomic because the hook runs on whichever thread allocates.
std::atomic<size_t> g_largest_allocation{0};
std::atomic<bool> g_watch_allocations{false};

// Runs inside the allocator, so it must not allocate, log or use gtest macros: that would call it
// again.
void OnMalloc(const volatile void*, size_t size) {
  if (g_watch_allocations.load() && size > g_largest_allocation.load()) {
    g_largest_allocation.store(size);
  }
}
// The hooks are installed as a pair; releases do not matter to the measurement.
void OnFree(const volatile void*) {}

TEST(WireTest, ShortFrameNeverReservesWhatItDeclares) {
  // The declaration is weak, so the address is null when no sanitizer runtime provides the
  // function.
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) {
    GTEST_SKIP() << "no allocation hook in this build";
  }
  // Static, so that repeating the test in one process does not install the hooks again.
  static bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  ASSERT_TRUE(installed);
  // A string field declaring 50,000,001 bytes, followed by none of them,
  // and the same inside a nested message and in a repeated field; then
  // inside nested messages that themselves declare more than there is, one
  // level and two levels down.
  const std::string frames[] = {
      Bytes("0AFFFFFF65"),
      Bytes("0AFFFFFF6541"),
      Bytes("32050AFFFFFF65"),
      Bytes("1AFFFFFF7F0AFFFFFF65"),
      Bytes("0AFFFFFF7F12FFFFFF7F0AFFFFFF65"),
  };
  for (const std::string& frame : frames) {
    MsgPushSyncMeta meta;
    MsgFindResponse find;
    TarGetFileList list;
    MsgDevice device;
    // Reset for each frame, so that a large allocation is blamed on the frame that caused it. The
    // messages are created before watching starts and do not count.
    g_largest_allocation.store(0);
    g_watch_allocations.store(true);
    ParseMsg(frame, &meta);
    ParseMsg(frame, &find);
    ParseMsg(frame, &list);
    // The result is kept and checked only after watching stops, so that gtest's own allocations
    // stay out of the measurement.
    bool parsed = ParseMsg(frame, &device);
    g_watch_allocations.store(false);
    EXPECT_FALSE(parsed);
    // Room for the log line; the fault reserved 50 MB.
    EXPECT_LT(g_largest_allocation.load(), frame.size() + 256 * 1024) << Hex(frame);
  }
}

}  // namespace
}  // namespace yt
