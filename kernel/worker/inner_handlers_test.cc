// The inner workers' handlers with a real main database: which device gets
// which sync, what goes out on the wire to devices on 127.0.0.1, what an
// answer to a device-information request may store, and file-system reports.
#include "kernel/worker/inner_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/database/tree_provider.h"
#include "kernel/domain/sync.h"
#include "kernel/status/event_notifier.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/worker/handler_test_support.h"
#include "kernel/post/posted_test_support.h"
#include "kernel/post/senders.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace {

// Runs the handlers by sending real requests through an in-process harness and checking three
// effects: the answer code, the rows left in the database, and what listening peers on loopback
// addresses received. The fixture makes this device row 0 and registers the handlers by message
// code, and each test then adds its own devices, syncs and trees. Receivers are opened before the
// request that should reach them, because device rows need their ports. The entitlement rules are
// also checked directly as a table, without messages, so that a wrong push can be traced either to
// the rule or to the sending.
const char kLocal[] = "00000000-0000-4000-8000-000000000000";
const char kMine[] = "11111111-1111-4111-8111-111111111111";
const char kForeign[] = "22222222-2222-4222-8222-222222222222";
const char kOther[] = "33333333-3333-4333-8333-333333333333";

class InnerHandlersTest : public posted_test::PostedTest {
 protected:
  // The base goes first, since Exec below already needs its database. The uuid is set twice, in
  // Config and in row 0, so that code reading either one sees the same local device. A test that
  // asks with another message code must add its handler here.
  void SetUp() override {
    PostedTest::SetUp();
    Config::SetDeviceUuid(kLocal);
    Config::SetAccount("account", "secret");
    Exec(std::string("UPDATE Device SET uuid = '") + kLocal + "' WHERE id = 0");
    harness_.reset(new handler_test::Harness("inproc://inner_handlers_test"));
    harness_->Add(MC_ISSUE_TOKEN_CHANGED_REQUEST, new IssueTokenChangedHandler());
    harness_->Add(MC_ISSUE_DEVICE_INFO_REQUEST, new IssueDeviceInfoHandler());
    harness_->Add(MC_ISSUE_PUSH_DEVICE_INFO_REQUEST, new IssuePushDeviceInfoHandler());
    harness_->Add(MC_ISSUE_PUSH_TREE_INFO_REQUEST, new IssuePushTreeInfoHandler());
    harness_->Add(MC_MONITOR_REPORT_EVENT_REQUEST, new MonitorReportEventHandler());
  }
  // Reverse order of SetUp: the harness and its handlers go while the database they use is still
  // there.
  void TearDown() override {
    harness_.reset();
    PostedTest::TearDown();
  }

  // A device with one address (each device needs its own).
  int32_t AddDeviceRow(const std::string& uuid, bool mine, const std::string& ip, int port,
                       int status = 1) {
    // The row is inserted with defaults first and then given its ownership, port and status,
    // because AddDevice takes a uuid and nothing else here.
    int32_t id = AddDevice(uuid);
    Exec("UPDATE Device SET is_mine = " + std::to_string(mine ? 1 : 0) +
         ", route_port = " + std::to_string(port) + ", status = " + std::to_string(status) +
         " WHERE id = " + std::to_string(id));
    // An earliest_no_response_time of -1 is the value IssueRequest writes after an answer, so the
    // address starts out as one that has not failed to respond.
    Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) VALUES (" +
         std::to_string(id) + ", '" + ip + "', 0, -1)");
    return id;
  }

  std::unique_ptr<handler_test::Harness> harness_;
};

TEST_F(InnerHandlersTest, EachDeviceGetsOnlyTheSyncsItIsEntitledTo) {
  const int32_t mine = AddDevice(kMine);
  const int32_t foreign = AddDevice(kForeign);
  const int32_t other = AddDevice(kOther);
  Exec("UPDATE Device SET is_mine = 0 WHERE id IN (" + std::to_string(foreign) + ", " +
       std::to_string(other) + ")");
  // Creator 0 is this device's own row; the other creators are the ids inserted above. The type,
  // creator and perm columns go straight into the sync row, and the four booleans are the expected
  // answers of the two entitlement functions.
  struct Case {
    const char* what;
    int32_t type;
    int32_t creator;
    int32_t perm;
    int32_t share_perm;  // share row of the foreign device, -1 none
    bool to_mine;        // a push of the sync to the account's device
    bool to_foreign;     // to the foreign device
    bool tree_to_mine;   // a push of one of its trees
    bool tree_to_foreign;
  } cases[] = {
      {"backup made here", 2, 0, 3, -1, true, false, true, false},
      {"backup of an account device", 2, mine, 3, -1, true, false, true, false},
      {"normal sync", 1, 0, 3, -1, true, false, true, false},
      {"normal sync, owner left", 1, 0, 5, -1, false, false, true, false},
      {"normal sync, disconnected", 1, 0, 6, -1, false, false, true, false},
      {"shared here, member", 3, 0, 3, 1, true, true, true, true},
      {"shared here, not a member", 3, 0, 3, -1, true, false, true, false},
      {"shared by the foreign device", 3, foreign, 1, -1, false, true, false, true},
      {"shared by another account", 3, other, 1, -1, false, false, false, false},
      {"shared by an account device", 3, mine, 3, -1, true, false, true, false},
  };
  // Supplies the last digit of each uuid. The ten cases use 0 to 9; an eleventh would add a second
  // digit and make the uuid one character too long.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = "aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(n++);
    const int32_t id = AddSync(uuid, c.type, c.creator, c.perm);
    // The share is inserted before the sync is loaded and asked about, so that the entitlement
    // check finds it. With -1 no row exists, which is what separates the member case from the
    // non-member one.
    if (c.share_perm != -1) ASSERT_EQ(ERR_SUCCESS, InsertShareSync(foreign, id, c.share_perm));
    std::unique_ptr<Sync> sync = Sync::GetBy("%s = %d", "id", id);
    ASSERT_NE(nullptr, sync);
    MsgSync entry;
    EXPECT_EQ(c.to_mine, SyncEntryForDevice(*sync, mine, true, &entry));
    // The same message serves both questions, so it is emptied to keep fields written for the
    // account's device from passing as the foreign device's entry.
    entry.Clear();
    EXPECT_EQ(c.to_foreign, SyncEntryForDevice(*sync, foreign, false, &entry));
    if (c.to_foreign) {
      EXPECT_EQ(uuid, entry.uuid());
      // A member sees its own share's right.
      if (c.share_perm != -1) {
        // The member case stores 3 in the sync row and 1 in the share row, so a read-only right in
        // the entry can come only from the share.
        EXPECT_EQ(SP_RDONLY, entry.perm());
      }
    }
    // Trees follow a looser rule than syncs for the account's device: with perm 5 or 6 the sync
    // entry is withheld, yet a push of one of its trees still goes out.
    EXPECT_EQ(c.tree_to_mine, TreeInfoGoesToDevice(*sync, mine, true));
    EXPECT_EQ(c.tree_to_foreign, TreeInfoGoesToDevice(*sync, foreign, false));
  }
}

TEST_F(InnerHandlersTest, RemovedTreeGoesOutAsNotNormalToEveryEntitledDevice) {
  // Each peer listens on its own loopback address and is created before its device row, because
  // the row stores the port the peer was given.
  handler_test::CapturePeer mine_peer(kMine, "127.0.0.2");
  handler_test::CapturePeer foreign_peer(kForeign, "127.0.0.3");
  handler_test::CapturePeer other_peer(kOther, "127.0.0.4");
  AddDeviceRow(kMine, true, "127.0.0.2", mine_peer.port());
  const int32_t foreign = AddDeviceRow(kForeign, false, "127.0.0.3", foreign_peer.port());
  AddDeviceRow(kOther, false, "127.0.0.4", other_peer.port());
  const int32_t sync = AddSync("aaaaaaaa-0000-4000-8000-000000000001", 3, 0, 3);
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(foreign, sync, 3));
  // The tree belongs to device 0, this device. Its fourth argument is 2, where the file-system
  // test below passes 1, and this is the tree that must arrive with is_normal false.
  const int32_t tree = AddTree("bbbbbbbb-0000-4000-8000-000000000001", sync, 0, 2, 0, "/gone");

  IssuePushTreeInfoRequest request;
  request.body().set_tree_id(tree);
  IssuePushTreeInfoResponse response;
  ASSERT_EQ(ERR_SUCCESS, harness_->Ask(&request, &response, kLocal, false));

  ASSERT_EQ(1u, mine_peer.got().size());
  // The same tree leaves at two levels: under the account key to the account's device, in clear to
  // the sharing one. That is why the foreign peer's body can be parsed below without decrypting
  // it.
  EXPECT_EQ(EL_ENCRYPT_WITH_ACCOUNT, mine_peer.got()[0].head.level());
  ASSERT_EQ(1u, foreign_peer.got().size());
  EXPECT_EQ(EL_NONE, foreign_peer.got()[0].head.level());
  EXPECT_EQ(MC_PUSH_DEVICE_INFO_REQUEST, foreign_peer.got()[0].head.code());
  MsgPushDeviceInfoRequest body;
  ASSERT_TRUE(body.ParseFromString(foreign_peer.got()[0].body));
  ASSERT_EQ(1, body.device().syncs_size());
  ASSERT_EQ(1, body.device().syncs(0).trees_size());
  EXPECT_FALSE(body.device().syncs(0).trees(0).is_normal());
  EXPECT_EQ(0u, other_peer.got().size());

  // Not a tree of this device.
  request.body().set_tree_id(tree + 100);
  EXPECT_EQ(ERR_NONEXISTENT_TREE, harness_->Ask(&request, &response, kLocal, false));
}

TEST_F(InnerHandlersTest, AccountChangeIsToldInClearToAccountDevicesOnlyOfflineOnesToo) {
  handler_test::CapturePeer mine_peer(kMine, "127.0.0.2");
  handler_test::CapturePeer foreign_peer(kForeign, "127.0.0.3");
  // Status 2 replaces the helper's default of 1, so the message must go out despite it. The row
  // starts with is_mine 1, which makes the 0 read at the end a change made by the handler.
  const int32_t mine = AddDeviceRow(kMine, true, "127.0.0.2", mine_peer.port(), 2);
  AddDeviceRow(kForeign, false, "127.0.0.3", foreign_peer.port());
  IssueTokenChangedRequest request;
  request.body().set_origin_token("old account");
  IssueTokenChangedResponse response;
  ASSERT_EQ(ERR_SUCCESS, harness_->Ask(&request, &response, kLocal, false));

  ASSERT_EQ(1u, mine_peer.got().size());
  EXPECT_EQ(EL_NONE, mine_peer.got()[0].head.level());
  MsgAnnounceTokenChangedRequest body;
  ASSERT_TRUE(body.ParseFromString(mine_peer.got()[0].body));
  EXPECT_EQ(kLocal, body.device_uuid());
  EXPECT_EQ(Config::GetToken(), body.new_token());
  EXPECT_EQ(0u, foreign_peer.got().size());
  // Nobody is trusted as the account's any more.
  EXPECT_EQ("0", One("SELECT is_mine FROM Device WHERE id = " + std::to_string(mine)));
}

TEST_F(InnerHandlersTest, AnswersAreStoredOnlyWhenTheyDescribeTheDeviceThatAnswered) {
  // Opened before any request, so that whatever the handler posts to the inner workers arrives
  // here and can be counted for each case.
  posted_test::Endpoint inner(kInnerPullFronterEndpoint);
  const char kShared[] = "aaaaaaaa-0000-4000-8000-000000000005";
  struct Case {
    const char* what;
    const char* answers_as;
    const char* describes;
    bool stored;
  } cases[] = {
      {"this device itself", kLocal, kLocal, false},
      {"another device's description", kForeign, kOther, false},
      {"its own description", kForeign, kForeign, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MsgDeviceInfoResponse answer;
    *answer.mutable_device() = Peer(c.describes);
    // Two identities are set apart here: the uuid the peer answers as, and the uuid inside the
    // description it sends. Storing depends on the two agreeing and on their not being this
    // device.
    worker_test::FakePeer peer(worker_test::FakePeer::ANSWER, c.answers_as,
                               answer.SerializeAsString());
    IssueDeviceInfoRequest request;
    request.body().mutable_uri()->set_host("127.0.0.1");
    request.body().mutable_uri()->set_port(peer.port());
    request.body().mutable_uri()->set_is_ipv6(false);
    request.body().set_sync_uuid(kShared);
    IssueDeviceInfoResponse response;
    ASSERT_EQ(ERR_SUCCESS, harness_->Ask(&request, &response, kLocal, false));
    // A count of one also shows that the request was not repeated, as IssueRequest does when an
    // unnamed peer proves a key in its answer.
    EXPECT_EQ(1, peer.requests());
    EXPECT_EQ(EL_NONE, peer.last_head().level());
    // The id condition leaves out row 0, which carries kLocal; without it the first case would
    // find this device's own row and look stored.
    const std::string row = One("SELECT is_mine FROM Device WHERE uuid = '" +
                                std::string(c.describes) + "' AND id > 0");
    EXPECT_EQ(c.stored ? "0" : "<none>", row);
    // A newly found device is told about this one at once.
    std::vector<posted_test::Got> posted = inner.Drain(kInnerPullFronterEndpoint);
    EXPECT_EQ(c.stored ? 1u : 0u, posted.size());
  }
}

class ReportRequest
    : public BodyMessage<Request, MsgMonitorReportEventRequest, MC_MONITOR_REPORT_EVENT_REQUEST> {};
class ReportResponse : public EmptyMessage<Response, MC_MONITOR_REPORT_EVENT_RESPONSE> {};

// Counts the start and finish notices without regard to the sync id, so that a test can tell one
// indexing run from none.
class CountingListener : public IEventListener {
 public:
  void NotifySyncStart(int32_t) override { ++starts; }
  void NotifySyncFinish(int32_t) override { ++finishes; }
  int starts = 0;
  int finishes = 0;
};

TEST_F(InnerHandlersTest, FileSystemReportIndexesTheTreeAtThatRootOnly) {
  // The space and the apostrophe are deliberate test input: a root pasted unescaped into a quoted
  // SQL string would end the string early and the tree would not be found.
  const std::string root = dir_ + "/it's here";
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  const int32_t sync = AddSync("aaaaaaaa-0000-4000-8000-000000000001", 1, 0, 3);
  const char kTree[] = "bbbbbbbb-0000-4000-8000-000000000001";
  const int32_t tree = AddTree(kTree, sync, 0, 1, 0, root);
  // The tree has a database of its own, named after its uuid. It is created on disk first and then
  // registered with the resolver, through which the rows of the tree are reached.
  auto tree_db = std::make_shared<TreeProvider>(kTree);
  ASSERT_EQ(ERR_SUCCESS, tree_db->OnCreate(Config::GetDatabaseDir()));
  GetContentResolver()->AddProvider(tree_db);
  FILE* f = fopen((root + "/new.txt").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("hello", f);
  fclose(f);

  ReplaceLiveTrees({tree}, nullptr, nullptr);
  CountingListener listener;
  EventNotifier::SetListener(&listener);
  ReportRequest report;
  report.body().set_tree_root(root);
  MsgReportEvent* e = report.body().add_events();
  e->set_path(root + "/new.txt");
  e->set_type(ET_CREATE);
  ReportResponse response;
  EXPECT_EQ(ERR_SUCCESS, harness_->Ask(&report, &response, kLocal, false));
  EXPECT_EQ(1, listener.starts);
  EXPECT_EQ(1, listener.finishes);
  // Read straight from the tree's database file. The stored path is relative to the root: the root
  // followed by /new.txt becomes /new.txt.
  EXPECT_EQ("/new.txt", testing_support::RawRows(Config::GetDatabaseDir() + "/" + kTree + ".db",
                                                  "SELECT path FROM File")
                            .at(0));

  // Only the root changes and the event stays in the body, so the refusal comes from the unknown
  // root. The start count staying at 1 shows that nothing was indexed.
  report.body().set_tree_root(dir_ + "/elsewhere");
  EXPECT_EQ(ERR_NONEXISTENT_TREE, harness_->Ask(&report, &response, kLocal, false));
  EXPECT_EQ(1, listener.starts);
  // The listener lives on this test's stack, so it must be unregistered before the function
  // returns; the live tree set is emptied for the tests that follow.
  EventNotifier::SetListener(nullptr);
  ReplaceLiveTrees({}, nullptr, nullptr);
}

}  // namespace
}  // namespace yt
