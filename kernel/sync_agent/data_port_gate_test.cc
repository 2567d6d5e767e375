// The data port's gate end to end: the real transfer server on 127.0.0.1
// with the kernel's tree agent over a real main database and tree database,
// and the real router with an outer worker answering find-file rounds on the
// route port. Other devices are this test process sending from the address
// each is known at (or from a stranger's), so a request that names another
// device than the one at its address is seen as what it is. Every refusal
// is "HTTP/1.1 401 unsupported" and leaves the tree as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kernel/database/test_support.h"
#include "kernel/database/tree_provider.h"
#include "kernel/status/sync_list.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/message/message.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/sync_agent/tree_agent.h"
#include "kernel/transfer/find_grants.h"
#include "kernel/transfer/request_body.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/proto/transfer.pb.h"
#include "kernel/transfer/transfer_test_support.h"
#include "kernel/worker/router.h"
#include "kernel/worker/worker.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace {

using test::Exists;
using test::Head;
using test::ReadFile;
using test::Request;
using test::RequestFrom;
using test::TarEntry;
using test::WriteFile;

const char kThisDevice[] = "00000000-0000-4000-8000-0000000000aa";
const char kMine[] = "11111111-1111-4111-8111-111111111111";
const char kReader[] = "22222222-2222-4222-8222-222222222222";
const char kWriter[] = "33333333-3333-4333-8333-333333333333";
const char kSync[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kOtherSync[] = "aaaaaaaa-0000-4000-8000-000000000002";
const char kLocalTree[] = "bbbbbbbb-0000-4000-8000-000000000001";
const char kMineTree[] = "bbbbbbbb-0000-4000-8000-000000000002";
const char kReaderTree[] = "bbbbbbbb-0000-4000-8000-000000000003";
const char kWriterTree[] = "bbbbbbbb-0000-4000-8000-000000000004";
const char kOtherLocalTree[] = "bbbbbbbb-0000-4000-8000-000000000005";
const char kOtherMineTree[] = "bbbbbbbb-0000-4000-8000-000000000006";

// Where each device is known: the account's other device at 127.0.0.1 (the
// address the plain test connections leave from), each sharer at one of its
// own; a stranger's address is nobody's.
const char kAtMine[] = "127.0.0.1";
const char kAtReader[] = "127.0.0.22";
const char kAtWriter[] = "127.0.0.33";
const char kAtStranger[] = "127.0.0.44";

const char k401[] = "HTTP/1.1 401 unsupported\r\n\r\n";
const char k200[] = "HTTP/1.1 200 OK\r\n\r\n";

const char kInList[] = "/docs/a.txt";    // in the local tree's sync list
const char kOutside[] = "/secret.txt";   // in the tree, outside the list

// A "GET tar" body listing paths.
std::string GetList(const std::vector<std::string>& paths) {
  TarGetFileList list;
  for (const std::string& p : paths) list.add_relative_paths(p);
  std::string body;
  list.SerializeToString(&body);
  return body;
}

// A push: its meta file naming the pair, then one file.
std::string Push(const std::string& receiver, const std::string& sender, const std::string& name,
                 const std::string& data) {
  MsgPushSyncMeta meta;
  meta.set_local_tree_uuid(receiver);
  meta.set_remote_tree_uuid(sender);
  meta.mutable_remote_meta()->add_uuids(sender);
  std::string bytes;
  meta.SerializeToString(&bytes);
  return TarEntry(kPushMetaName, bytes) + TarEntry(name, data);
}

class DataPortGateTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    OsIgnoreSigpipe();
    InitZmqContext();
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind("inproc://exit"));
    Config::SetDeviceUuid(kThisDevice);
    Config::SetAccount("account", "secret");
    Exec(std::string("UPDATE Device SET uuid = '") + kThisDevice + "' WHERE id = 0");
    int32_t mine = AddDevice(kMine, true);
    int32_t reader = AddDevice(kReader, false);
    int32_t writer = AddDevice(kWriter, false);
    int32_t sync = AddSync(kSync, 3, 0, 3);
    int32_t other_sync = AddSync(kOtherSync, 1, 0, 3);
    ASSERT_EQ(ERR_SUCCESS, InsertShareSync(reader, sync, 1));
    ASSERT_EQ(ERR_SUCCESS, InsertShareSync(writer, sync, 2));
    AddAddress(mine, kAtMine);
    AddAddress(reader, kAtReader);
    AddAddress(writer, kAtWriter);
    root_ = dir_ + "/local";
    other_root_ = dir_ + "/other";
    ASSERT_EQ(0, OsCreateDirectory(root_ + "/docs", false));
    ASSERT_EQ(0, OsCreateDirectory(other_root_, false));
    local_ = AddTree(kLocalTree, sync, 0, 1, 0, root_);
    int32_t other_local = AddTree(kOtherLocalTree, other_sync, 0, 1, 0, other_root_);
    std::vector<int32_t> peers = {AddTree(kMineTree, sync, mine), AddTree(kReaderTree, sync, reader),
                                  AddTree(kWriterTree, sync, writer),
                                  AddTree(kOtherMineTree, other_sync, mine)};
    auto tree = std::make_shared<TreeProvider>(kLocalTree);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
    AddFileRow(kInList);
    AddFileRow(kOutside);
    WriteFile(root_ + kInList, "listed data");
    WriteFile(root_ + kOutside, "secret data");
    ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(local_, false));
    ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(local_, "/docs"));
    ReplaceLiveTrees({local_, other_local}, nullptr, nullptr);
    for (int32_t peer : peers) ClearTreePairAbort(local_, peer);
    ClearFindGrants();

    Config::SetRoutePort(OsGetRandomTcpPort());
    router_.reset(new Router());
    ASSERT_EQ(ERR_SUCCESS, router_->Startup());
    worker_.reset(new OuterWorker());
    ASSERT_EQ(ERR_SUCCESS, worker_->Startup());
    port_ = OsGetRandomTcpPort();
    ASSERT_GT(port_, 0);
    server_.Initialize(port_, GetSyncTreeAgent(), 0);
    loop_.RegisterVirtualServer(&server_);
    ASSERT_EQ(ERR_SUCCESS, loop_.Startup());
  }
  void TearDown() override {
    loop_.Shutdown();
    loop_.UnregisterVirtualServer(&server_);
    server_.CleanUp();
    ZmqMsg bye;
    bye.SendTo(exit_.get(), 0);
    if (worker_ != nullptr) worker_->Shutdown();
    if (router_ != nullptr) router_->Shutdown();
    worker_.reset();
    router_.reset();
    exit_.reset();
    ReplaceLiveTreePairs({}, nullptr);
    ReplaceLiveTrees({}, nullptr, nullptr);
    SyncList::ClearCache();
    ClearFindGrants();
    CleanUpZmqContext();
    RowsTest::TearDown();
  }

  int32_t AddDevice(const std::string& uuid, bool mine) {
    Exec("INSERT INTO Device (uuid, name, route_port, data_port, status, type, is_mine) VALUES ('" +
         uuid + "', 'd', 1, 2, 1, 2, " + (mine ? "1" : "0") + ")");
    return std::stoi(One("SELECT id FROM Device WHERE uuid = '" + uuid + "'"));
  }
  void AddAddress(int32_t device, const std::string& ip) {
    Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) VALUES (" +
         std::to_string(device) + ", '" + ip + "', 0, -1)");
  }
  void AddFileRow(const std::string& path) {
    ContentValues v;
    testing_support::FillFile(&v, path.c_str());
    v.PutInt64("mtime", 1000);
    v.PutInt64("length", 11);
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(kLocalTree), v, 0), 0);
  }

  // One request on the route port, sent as device `as` from the local
  // address `from`: the result code of the reply.
  err_t Ask(MsgCode code, const std::string& as, const std::string& from,
            const std::string& body) {
    ZmqSocket peer(GetZmqContext(), ZmqSocket::REQ, 0);
    EXPECT_EQ(ERR_SUCCESS, peer.Connect("tcp://" + from + ":0;127.0.0.1:" +
                                        std::to_string(Config::GetRoutePort())));
    worker_test::SendFrames(&peer, {worker_test::Head(code, as), body});
    if (!worker_test::Readable(&peer, 20000)) return ERR_TIMEOUT;
    std::vector<std::string> reply = worker_test::RecvFrames(&peer);
    if (reply.empty()) return ERR_ZMQ;
    MsgHead head = worker_test::ParseHead(reply[0]);
    if (head.code() != MC_ERROR) return ERR_SUCCESS;
    MsgError error;
    error.ParseFromString(reply.size() > 1 ? reply[1] : "");
    return MsgErrorCodeToErr(error.errcode());
  }

  // A find-file round for a path of the local tree, by default as the
  // account's other device from its address.
  err_t FindFile(const std::string& path, const std::string& as = kMine,
                 const std::string& from = kAtMine) {
    MsgFindFileRequest body;
    body.set_sync_uuid(kSync);
    body.set_remote_tree_uuid(kLocalTree);
    body.set_device_uuid(as);
    body.set_path(path);
    return Ask(MC_FIND_FILE_REQUEST, as, from, body.SerializeAsString());
  }

  // Every path under the tree root, folders and in-flight folders included.
  std::vector<std::string> Listing() {
    std::vector<std::string> out = test::List(root_);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<ZmqSocket> exit_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<OuterWorker> worker_;
  std::string root_, other_root_;
  int32_t local_ = -1;
  int port_ = 0;
  TransferServer2 server_;
  LibEventBase loop_;
};

TEST_F(DataPortGateTest, RequestsOutsideTheirSyncOrRightsAreRefusedAndWriteNothing) {
  const std::vector<std::string> before = Listing();
  const std::string get_listed = GetList({kInList});
  const std::string push = Push(kLocalTree, kMineTree, "/docs/new.txt", "pushed");
  const int64_t push_size = static_cast<int64_t>(push.size());
  struct Case {
    const char* what;
    const char* from;
    std::string request;
  } cases[] = {
      {"GET naming a tree of another sync", kAtMine,
       Head("GET tar HTTP/1.1\r\n", kLocalTree, kOtherMineTree, 0, 0) + get_listed},
      {"PUT naming a tree of another sync", kAtMine,
       Head("PUT tar HTTP/1.1\r\n", kLocalTree, kOtherMineTree, push_size, 1) +
           Push(kLocalTree, kOtherMineTree, "/docs/new.txt", "pushed")},
      {"GET of this device's tree in another sync", kAtMine,
       Head("GET tar HTTP/1.1\r\n", kOtherLocalTree, kMineTree, 0, 0) + get_listed},
      {"PUT of a read-only sharer", kAtReader,
       Head("PUT tar HTTP/1.1\r\n", kLocalTree, kReaderTree, push_size, 1) +
           Push(kLocalTree, kReaderTree, "/docs/new.txt", "pushed")},
      {"GET of a write-only sharer", kAtWriter,
       Head("GET tar HTTP/1.1\r\n", kLocalTree, kWriterTree, 0, 0) + get_listed},
      // A tree uuid is no proof of who sends: the read-only sharer naming the
      // account's own tree, and a stranger naming it, are refused.
      {"PUT of a read-only sharer naming the account's tree", kAtReader,
       Head("PUT tar HTTP/1.1\r\n", kLocalTree, kMineTree, push_size, 1) + push},
      {"upload of a read-only sharer naming the account's tree", kAtReader,
       Head("PUT tar/upload HTTP/1.1\r\n", kLocalTree, kMineTree, 6, 1) +
           TarEntry("/docs/new.txt", "upload")},
      {"GET of a stranger naming the account's tree", kAtStranger,
       Head("GET tar HTTP/1.1\r\n", kLocalTree, kMineTree, 0, 0) + get_listed},
      {"download without a find-file round", kAtMine,
       Head("GET tar HTTP/1.1\r\n", kLocalTree, "", 0, 0) + get_listed},
      {"upload without a find-file round", kAtMine,
       Head("PUT tar/upload HTTP/1.1\r\n", kLocalTree, "", 6, 1) +
           TarEntry("/docs/new.txt", "upload")},
      {"push without a client tree", kAtMine,
       Head("PUT tar HTTP/1.1\r\n", kLocalTree, "", push_size, 1) + push},
  };
  for (const Case& c : cases) EXPECT_EQ(k401, RequestFrom(c.from, port_, c.request)) << c.what;
  // An in-flight folder goes right after the connection closes.
  EXPECT_TRUE(test::WaitFor([&]() { return Listing() == before; }));
  EXPECT_FALSE(Exists(root_ + "/docs/new.txt"));

  // The same GET from the account's own device is served, and a listed path
  // outside the sync list is left out of the stream unread.
  std::string reply = Request(port_, Head("GET tar HTTP/1.1\r\n", kLocalTree, kMineTree, 0, 0) +
                                         GetList({kOutside, kInList}));
  ASSERT_EQ(0u, reply.find(k200)) << reply;
  EXPECT_NE(std::string::npos, reply.find("listed data"));
  EXPECT_EQ(std::string::npos, reply.find("secret data"));
  EXPECT_EQ(std::string::npos, reply.find(kOutside));
}

TEST_F(DataPortGateTest, AFindFileRoundOpensOneFileToItsAddress) {
  const std::string download = Head("GET tar HTTP/1.1\r\n", kLocalTree, "", 0, 0);
  EXPECT_EQ(k401, Request(port_, download + GetList({kInList})));
  // A round for a file the tree does not have opens no download of it.
  EXPECT_EQ(ERR_FILE_NOENT, FindFile("/docs/none.txt"));
  EXPECT_EQ(k401, Request(port_, download + GetList({"/docs/none.txt"})));

  ASSERT_EQ(ERR_SUCCESS, FindFile(kInList));
  // Only the file the round named.
  std::string reply = Request(port_, download + GetList({kOutside, kInList}));
  ASSERT_EQ(0u, reply.find(k200)) << reply;
  EXPECT_NE(std::string::npos, reply.find("listed data"));
  EXPECT_EQ(std::string::npos, reply.find("secret data"));
  // The round served one request.
  EXPECT_EQ(k401, Request(port_, download + GetList({kInList})));
  // The grant is for this tree only.
  ASSERT_EQ(ERR_SUCCESS, FindFile(kInList));
  EXPECT_EQ(k401, Request(port_, Head("GET tar HTTP/1.1\r\n", kOtherLocalTree, "", 0, 0) +
                                     GetList({kInList})));

  // An upload into the tree after a round for its path lands its file.
  EXPECT_EQ(ERR_FILE_NOENT, FindFile("/docs/new.txt"));
  EXPECT_EQ(k200, Request(port_, Head("PUT tar/upload HTTP/1.1\r\n", kLocalTree, "", 6, 1) +
                                     TarEntry("/docs/new.txt", "upload")));
  EXPECT_EQ("upload", ReadFile(root_ + "/docs/new.txt"));
}

// A find-file round admits what the asker's right on the sync allows, for
// the path it asked and one request: a read-only sharer may download a file
// it found, never upload; an upload lands only the path asked.
TEST_F(DataPortGateTest, AFindFileRoundGrantsOnlyTheAskersRightForThePathOnce) {
  const std::string upload = "PUT tar/upload HTTP/1.1\r\n";
  // The read-only sharer's round for a new path opens no upload.
  EXPECT_EQ(ERR_FILE_NOENT, FindFile("/docs/new.txt", kReader, kAtReader));
  EXPECT_EQ(k401, RequestFrom(kAtReader, port_, Head(upload.c_str(), kLocalTree, "", 6, 1) +
                                                    TarEntry("/docs/new.txt", "upload")));
  // Its round for a file it found opens that download, and no upload.
  ASSERT_EQ(ERR_SUCCESS, FindFile(kInList, kReader, kAtReader));
  EXPECT_EQ(k401, RequestFrom(kAtReader, port_, Head(upload.c_str(), kLocalTree, "", 6, 1) +
                                                    TarEntry("/docs/new.txt", "upload")));
  std::string reply = RequestFrom(
      kAtReader, port_, Head("GET tar HTTP/1.1\r\n", kLocalTree, "", 0, 0) + GetList({kInList}));
  ASSERT_EQ(0u, reply.find(k200)) << reply;
  EXPECT_NE(std::string::npos, reply.find("listed data"));
  EXPECT_FALSE(Exists(root_ + "/docs/new.txt"));

  // A writer's round for one path lands that path only, once.
  ASSERT_EQ(ERR_FILE_NOENT, FindFile("/docs/asked.txt"));
  EXPECT_EQ(k401, Request(port_, Head(upload.c_str(), kLocalTree, "", 12, 2) +
                                     TarEntry("/docs/asked.txt", "asked!") +
                                     TarEntry("/docs/never.txt", "never!")));
  EXPECT_FALSE(Exists(root_ + "/docs/never.txt"));
  ASSERT_EQ(ERR_FILE_NOENT, FindFile("/docs/other.txt"));
  EXPECT_EQ(k401, Request(port_, Head(upload.c_str(), kLocalTree, "", 6, 1) +
                                     TarEntry("/docs/never.txt", "never!")));
  EXPECT_EQ(k200, Request(port_, Head(upload.c_str(), kLocalTree, "", 6, 1) +
                                     TarEntry("/docs/other.txt", "other!")));
  EXPECT_EQ("other!", ReadFile(root_ + "/docs/other.txt"));
  EXPECT_FALSE(Exists(root_ + "/docs/never.txt"));
}

// The route port believes the device a head names only from an address that
// device is known at: from anywhere else the request is one of a device this
// device does not know.
TEST_F(DataPortGateTest, ARouteRequestActsForTheDeviceItNamesOnlyFromItsAddress) {
  // (The wire carries "nonexistent device" as a general error.)
  EXPECT_EQ(ERR_GENERAL, FindFile(kInList, kMine, kAtReader));
  EXPECT_EQ(ERR_GENERAL, FindFile(kInList, kReader, kAtStranger));
  EXPECT_EQ(ERR_SUCCESS, FindFile(kInList, kReader, kAtReader));

  // An exit in the account's device's name from the sharer's address leaves
  // it online; from its own address it is taken.
  const std::string online = "SELECT status FROM Device WHERE uuid = '" + std::string(kMine) + "'";
  MsgAnnounceExitRequest exit;
  exit.set_device_uuid(kMine);
  EXPECT_NE(ERR_SUCCESS, Ask(MC_ANNOUNCE_EXIT_REQUEST, kMine, kAtReader, exit.SerializeAsString()));
  EXPECT_EQ("1", One(online));
  EXPECT_EQ(ERR_SUCCESS, Ask(MC_ANNOUNCE_EXIT_REQUEST, kMine, kAtMine, exit.SerializeAsString()));
  EXPECT_EQ("2", One(online));
}

// A device that introduces itself is known at the address it came from,
// unless another device is known there: a newcomer never takes a known
// device's address.
TEST_F(DataPortGateTest, ANewDeviceIsKnownAtItsAddressUnlessItIsAnothers) {
  const char kNew[] = "44444444-4444-4444-8444-444444444444";
  const char kOtherNew[] = "55555555-5555-4555-8555-555555555555";
  for (const char* uuid : {kNew, kOtherNew}) {
    MsgPushDeviceInfoRequest push;
    MsgDevice* d = push.mutable_device();
    d->set_uuid(uuid);
    d->set_name("new");
    d->set_type(DT_LINUX);
    d->set_route_port(1);
    d->set_data_port(2);
    const char* from = uuid == kNew ? kAtStranger : kAtReader;
    EXPECT_EQ(ERR_SUCCESS, Ask(MC_PUSH_DEVICE_INFO_REQUEST, uuid, from, push.SerializeAsString()));
  }
  EXPECT_EQ(kAtStranger, One("SELECT ip FROM DeviceIP JOIN Device ON Device.id = device_id "
                             "WHERE Device.uuid = '" + std::string(kNew) + "'"));
  EXPECT_EQ("0", One("SELECT COUNT(*) FROM DeviceIP JOIN Device ON Device.id = device_id "
                     "WHERE Device.uuid = '" + std::string(kOtherNew) + "'"));
  EXPECT_EQ(ERR_SUCCESS, FindFile(kInList, kReader, kAtReader));
}

// A description that ends a sync is taken from its creator only: the same
// level-0 push in the creator's name changes nothing from another address,
// and ends the sync from the creator's own.
TEST_F(DataPortGateTest, ASyncIsEndedOnlyByItsCreatorFromItsAddress) {
  const char kTheirs[] = "aaaaaaaa-0000-4000-8000-0000000000cc";
  const int32_t writer = std::stoi(One("SELECT id FROM Device WHERE uuid = '" +
                                       std::string(kWriter) + "'"));
  AddSync(kTheirs, 3, writer, 1);
  const std::string sync_row =
      "SELECT name || ':' || permission FROM Sync WHERE uuid = '" + std::string(kTheirs) + "'";
  const std::string before = One(sync_row);
  const std::string device_name =
      "SELECT name FROM Device WHERE uuid = '" + std::string(kWriter) + "'";
  MsgPushDeviceInfoRequest push;
  MsgDevice* d = push.mutable_device();
  d->set_uuid(kWriter);
  d->set_name("renamed");
  d->set_type(DT_LINUX);
  d->set_route_port(1);
  d->set_data_port(2);
  MsgSync* sync = d->add_syncs();
  sync->set_uuid(kTheirs);
  sync->set_name("renamed");
  sync->set_type(ST_SHARED);
  sync->set_is_normal(false);
  for (const char* from : {kAtReader, kAtStranger}) {
    EXPECT_NE(ERR_SUCCESS,
              Ask(MC_PUSH_DEVICE_INFO_REQUEST, kWriter, from, push.SerializeAsString()))
        << from;
    EXPECT_EQ(before, One(sync_row)) << from;
    EXPECT_EQ("d", One(device_name)) << from;
  }
  EXPECT_EQ(ERR_SUCCESS,
            Ask(MC_PUSH_DEVICE_INFO_REQUEST, kWriter, kAtWriter, push.SerializeAsString()));
  EXPECT_EQ("renamed", One(device_name));
  EXPECT_EQ("s:" + std::to_string(SYNC_PERM_CREATOR_DELETE), One(sync_row));
}

// What arrives beyond the totals a head announced is never written: the
// first entry past them ends the request.
TEST_F(DataPortGateTest, BytesBeyondTheAnnouncedTotalsAreCutOff) {
  for (const char* path : {"/docs/big.txt", "/docs/one.txt", "/docs/two.txt", "/docs/zero.txt",
                           "/docs/fits.txt"}) {
    ASSERT_EQ(ERR_FILE_NOENT, FindFile(path)) << path;
  }
  const std::vector<std::string> before = Listing();
  const std::string upload = "PUT tar/upload HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"an entry larger than announced",
       Head(upload.c_str(), kLocalTree, "", 5, 1) + TarEntry("/docs/big.txt", "123456")},
      {"a second entry after the one announced",
       Head(upload.c_str(), kLocalTree, "", 12, 1) + TarEntry("/docs/one.txt", "123456") +
           TarEntry("/docs/two.txt", "123456")},
      {"nothing announced", Head(upload.c_str(), kLocalTree, "", 0, 0) +
                                TarEntry("/docs/zero.txt", "")},
  };
  for (const Case& c : cases) EXPECT_EQ(k401, Request(port_, c.request)) << c.what;
  // The one entry within the totals may land; nothing beyond them does.
  EXPECT_TRUE(test::WaitFor([&]() {
    std::vector<std::string> after = Listing();
    after.erase(std::remove(after.begin(), after.end(), root_ + "/docs/one.txt"), after.end());
    return after == before;
  }));
  EXPECT_FALSE(Exists(root_ + "/docs/two.txt"));
  EXPECT_FALSE(Exists(root_ + "/docs/big.txt"));
  // Exactly the totals are taken whole.
  EXPECT_EQ(k200, Request(port_, Head(upload.c_str(), kLocalTree, "", 6, 1) +
                                     TarEntry("/docs/fits.txt", "123456")));
  EXPECT_EQ("123456", ReadFile(root_ + "/docs/fits.txt"));
}

}  // namespace
}  // namespace yt
