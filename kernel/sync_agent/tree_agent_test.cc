#include "kernel/sync_agent/tree_agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kernel/database/test_support.h"
#include "kernel/database/tree_provider.h"
#include "kernel/message/proof.h"
#include "kernel/status/sync_list.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/transfer/find_grants.h"

namespace yt {
namespace {

const char kLocal[] = "11111111-1111-1111-1111-111111111111";
const char kRemote[] = "22222222-2222-2222-2222-222222222222";
const char kUnknown[] = "99999999-9999-9999-9999-999999999999";

class TreeAgentTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    sync_id_ = AddSync("5a5a5a5a-0000-0000-0000-000000000001", 1, 0, 3);
    local_ = AddTree(kLocal, sync_id_, 0, 1, 0, "/asserts-library");
    remote_ = AddTree(kRemote, sync_id_, 0, 2, 0, "/far/away");
    auto tree = std::make_shared<TreeProvider>(kLocal);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
    // A white list with nothing chosen.
    ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(local_, false));
  }
  void TearDown() override {
    ReplaceLiveTreePairs({}, nullptr);
    ReplaceLiveTrees({}, nullptr, nullptr);
    SyncList::ClearCache();
    RowsTest::TearDown();
  }
  int32_t sync_id_ = -1;
  int32_t local_ = -1;
  int32_t remote_ = -1;
  // The gate over a head with these fields.
  bool Admit(const std::string& method, const std::string& uri, const std::string& server,
             const std::string& client, uint32_t from, const std::string& proof = "") {
    HttpRequestHead head;
    head.method = method;
    head.uri = uri;
    head.remote_tree_uuid = server;
    head.local_tree_uuid = client;
    head.proof = proof;
    return agent_.AdmitRequest(head, from);
  }

  SyncTreeAgent agent_;
};

TEST_F(TreeAgentTest, LookupsByUuidAndId) {
  EXPECT_EQ("/far/away", agent_.GetTreeRoot(kRemote));  // any status
  EXPECT_EQ(remote_, agent_.GetTreeId(kRemote));
  EXPECT_EQ(sync_id_, agent_.GetSyncId(kLocal));
  EXPECT_EQ(kLocal, agent_.GetTreeUuid(local_));
  EXPECT_EQ("", agent_.GetTreeRoot(kUnknown));
  EXPECT_EQ(-1, agent_.GetTreeId(kUnknown));
  EXPECT_EQ(-1, agent_.GetSyncId("it's ' quoted"));
  EXPECT_EQ("", agent_.GetTreeUuid(4711));
}

// Each incoming transfer gets its own in-flight folder directly under the
// root, named as start-up cleaning expects: ".yttm" and five digits.
TEST_F(TreeAgentTest, NewTmpPathsAreFreshFoldersUnderTheRoot) {
  const char kReal[] = "33333333-3333-3333-3333-333333333333";
  std::string root = dir_ + "/tree";
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  AddTree(kReal, sync_id_, 0, 1, 0, root);
  OsInFlightFolder held[5];
  std::string first = agent_.GetNewTmpPath(kReal, &held[0]);
  std::string second = agent_.GetNewTmpPath(kReal, &held[1]);
  EXPECT_NE(first, second);
  for (const std::string& p : {first, second}) {
    ASSERT_EQ(root.size() + 11, p.size()) << p;
    EXPECT_EQ(root + "/.yttm", p.substr(0, root.size() + 6));
    EXPECT_EQ(std::string::npos, p.find_first_not_of("0123456789", root.size() + 6)) << p;
    struct stat st;
    ASSERT_EQ(0, lstat(p.c_str(), &st)) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_EQ("", agent_.GetNewTmpPath(kUnknown, &held[2]));
  // A root that cannot be written gives no folder rather than one elsewhere,
  // and says so once while it stays so (every transfer would ask again).
  const char kMissing[] = "44444444-4444-4444-4444-444444444444";
  const std::string missing = dir_ + "/missing";
  AddTree(kMissing, sync_id_, 0, 1, 0, missing);
  using testing_support::LogCapture;
  using testing_support::LogLine;
  auto tmp_errors = [](LogCapture& log) {
    int n = 0;
    for (const LogLine& l : log.Lines()) n += l.text.find("Make tmp dir") != std::string::npos;
    return n;
  };
  LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ("", agent_.GetNewTmpPath(kMissing, &held[3]));
  EXPECT_EQ(1, tmp_errors(log));
  ASSERT_EQ(0, mkdir(missing.c_str(), 0700));
  const std::string made = agent_.GetNewTmpPath(kMissing, &held[4]);
  ASSERT_NE("", made);
  ASSERT_EQ(0, held[4].Remove());
  ASSERT_EQ(0, rmdir(missing.c_str()));
  EXPECT_EQ("", agent_.GetNewTmpPath(kMissing, &held[3]));
  EXPECT_EQ(2, tmp_errors(log)) << "said again after it had worked";
}

TEST_F(TreeAgentTest, AllowTransferFollowsThePairAndTheSyncList) {
  ReplaceLiveTrees({local_}, nullptr, nullptr);
  ClearTreePairAbort(local_, remote_);
  EXPECT_TRUE(agent_.AllowTransfer(local_, remote_, "/.yaltor.meta"));
  EXPECT_FALSE(agent_.AllowTransfer(local_, remote_, "/docs/a"));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(local_, "/docs"));
  EXPECT_TRUE(agent_.AllowTransfer(local_, remote_, "/docs/a"));
  // No pair: only the local tree's liveness counts.
  EXPECT_TRUE(agent_.AllowTransfer(local_, -1, "/elsewhere"));
  AbortTreePair(local_, remote_);
  EXPECT_FALSE(agent_.AllowTransfer(local_, remote_, "/.yaltor.meta"));
  EXPECT_FALSE(agent_.AllowTransfer(local_, remote_, "/docs/a"));
  ReplaceLiveTrees({}, nullptr, nullptr);
  EXPECT_FALSE(agent_.AllowTransfer(local_, -1, "/elsewhere"));
}

TEST_F(TreeAgentTest, LockAndAliases) {
  EXPECT_TRUE(agent_.TryLock(local_, remote_));
  EXPECT_FALSE(agent_.TryLock(local_, remote_));
  agent_.Unlock(local_, remote_);
  EXPECT_TRUE(agent_.TryLock(local_, remote_));
  agent_.Unlock(local_, remote_);

  ContentValues v;
  testing_support::FillFile(&v, "/a.mp3");
  v.PutString("alias", "Song", false);
  ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(kLocal), v, 0), 0);
  EXPECT_EQ("Song", agent_.GetAlias(kLocal, "/asserts-library", "/a.mp3"));
  EXPECT_EQ("", agent_.GetAlias(kLocal, "/asserts-library/", "/a.mp3"));
  EXPECT_EQ("", agent_.GetAlias(kLocal, "/asserts-library", "/b.mp3"));
}

// The data port's gate over real rows: who may GET or PUT which tree.
TEST_F(TreeAgentTest, GateAdmitsOnlyLiveLocalTreesAndAllowedDevicesAtTheirAddresses) {
  const char kMine[] = "33333333-3333-3333-3333-333333333333";
  const char kReader[] = "44444444-4444-4444-4444-444444444444";
  const char kWriter[] = "55555555-5555-5555-5555-555555555555";
  const char kOther[] = "66666666-6666-6666-6666-666666666666";
  const char kGone[] = "77777777-7777-7777-7777-777777777777";
  const char kOtherLocal[] = "88888888-8888-8888-8888-888888888888";
  Exec("INSERT INTO Device (id, uuid, name, route_port, data_port, status, type, is_mine) VALUES "
       "(11, 'd-mine', 'm', 1, 1, 1, 2, 1), (12, 'd-reader', 'r', 1, 1, 1, 2, 0), "
       "(13, 'd-writer', 'w', 1, 1, 1, 2, 0)");
  // Each device is known at an address of its own.
  Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) VALUES "
       "(11, '127.0.0.11', 0, -1), (12, '127.0.0.12', 0, -1), (13, '127.0.0.13', 0, -1)");
  const uint32_t kAtMine = 0x7f00000b, kAtReader = 0x7f00000c, kAtWriter = 0x7f00000d;
  const uint32_t kAtNobody = 0x7f000063, kAtThis = 0x7f000001;
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(12, sync_id_, 1));
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(13, sync_id_, 2));
  AddTree(kMine, sync_id_, 11);
  AddTree(kReader, sync_id_, 12);
  AddTree(kWriter, sync_id_, 13);
  AddTree(kGone, sync_id_, 11, 2);
  int32_t other_sync = AddSync("5a5a5a5a-0000-0000-0000-000000000002", 1, 0, 3);
  AddTree(kOther, other_sync, 11);
  AddTree(kOtherLocal, other_sync, 0);
  struct Case {
    const char* method;
    const char* uri;
    const char* server;
    const char* client;
    uint32_t from;
    bool admitted;
  } cases[] = {
      {"GET", "tar", kLocal, kMine, kAtMine, true},
      {"PUT", "tar", kLocal, kMine, kAtMine, true},
      {"GET", "tar", kLocal, kReader, kAtReader, true},
      {"PUT", "tar", kLocal, kReader, kAtReader, false},  // read-only sharer pushes
      {"PUT", "tar/upload", kLocal, kReader, kAtReader, false},
      {"PUT", "tar", kLocal, kWriter, kAtWriter, true},
      {"GET", "tar", kLocal, kWriter, kAtWriter, false},  // write-only sharer reads
      // A tree names its device only from that device's address: a sharer
      // naming the account's tree, or anyone from elsewhere, is refused.
      {"PUT", "tar", kLocal, kMine, kAtReader, false},
      {"PUT", "tar/upload", kLocal, kMine, kAtReader, false},
      {"GET", "tar", kLocal, kMine, kAtWriter, false},
      {"PUT", "tar", kLocal, kWriter, kAtNobody, false},
      {"GET", "tar", kLocal, kMine, 0, false},
      {"GET", "tar", kLocal, kMine, kAtThis, false},
      {"GET", "tar", kLocal, kOther, kAtMine, false},  // a tree of another sync
      {"PUT", "tar", kLocal, kOther, kAtMine, false},
      {"PUT", "tar", kOtherLocal, kMine, kAtMine, false},
      {"GET", "tar", kLocal, kGone, kAtMine, false},  // removed client tree
      {"GET", "tar", kLocal, kUnknown, kAtMine, false},
      {"GET", "tar", kMine, kLocal, kAtThis, false},  // server tree not local
      {"GET", "tar", kUnknown, kMine, kAtMine, false},
      {"GET", "tar", kLocal, "", kAtMine, false},  // no find-file round
      {"PUT", "tar/upload", kLocal, "", kAtMine, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.admitted, Admit(c.method, c.uri, c.server, c.client, c.from))
        << c.method << " " << c.uri << " " << c.server << " from " << c.client << " at "
        << std::hex << c.from;
  }
}

// A tree of this device acts for it only with this device's own proof:
// another process on the computer, at 127.0.0.1, is not this device.
TEST_F(TreeAgentTest, ATreeOfThisDeviceActsOnlyWithThisDevicesProofOnce) {
  const char kSecond[] = "12121212-1212-4212-8212-121212121212";
  AddTree(kSecond, sync_id_, 0);
  const uint32_t kAtThis = 0x7f000001;
  EXPECT_FALSE(Admit("GET", "tar", kLocal, kSecond, kAtThis));
  TransferHead head;
  head.method = "GET";
  head.uri = "tar";
  head.remote_tree_uuid = kLocal;
  head.local_tree_uuid = kSecond;
  const std::string proof =
      ToHex(MakeTransferProof(head, Config::GetDeviceUuid(), Config::GetDeviceUuid()));
  ASSERT_FALSE(proof.empty());
  EXPECT_FALSE(Admit("PUT", "tar", kLocal, kSecond, kAtThis, proof));  // made for a GET
  EXPECT_FALSE(Admit("GET", "tar", kLocal, kSecond, kAtThis, "00" + proof.substr(2)));
  EXPECT_TRUE(Admit("GET", "tar", kLocal, kSecond, kAtThis, proof));
  EXPECT_FALSE(Admit("GET", "tar", kLocal, kSecond, kAtThis, proof));  // played again
}

TEST_F(TreeAgentTest, GateWithoutClientTreeNeedsAGrantOfTheDirectionForTheFileOnce) {
  ClearFindGrants();
  ReplaceLiveTrees({local_}, nullptr, nullptr);
  const uint32_t kPeer = 0x7f000002;
  RecordFindGrant(kPeer, kLocal, "/docs/a", FIND_GRANT_DOWNLOAD);
  EXPECT_TRUE(Admit("GET", "tar", kLocal, "", kPeer));
  // A download grant opens no upload, of that path or any other.
  EXPECT_FALSE(Admit("PUT", "tar/upload", kLocal, "", kPeer));
  EXPECT_FALSE(agent_.AdmitUploadPath(kLocal, "", kPeer, "/docs/a"));
  EXPECT_FALSE(Admit("PUT", "tar", kLocal, "", kPeer));  // a push names its pair
  EXPECT_FALSE(Admit("GET", "tar", kLocal, "", kPeer + 1));
  EXPECT_FALSE(Admit("GET", "tar", kRemote, "", kPeer));
  EXPECT_FALSE(agent_.AdmitGetPath(kLocal, local_, "", -1, kPeer, "/docs/b"));
  EXPECT_FALSE(agent_.AdmitGetPath(kLocal, local_, "", -1, kPeer + 1, "/docs/a"));
  // The grant serves one request: the second asks in vain.
  EXPECT_TRUE(agent_.AdmitGetPath(kLocal, local_, "", -1, kPeer, "/docs/a"));
  EXPECT_FALSE(agent_.AdmitGetPath(kLocal, local_, "", -1, kPeer, "/docs/a"));
  EXPECT_FALSE(Admit("GET", "tar", kLocal, "", kPeer));

  // An upload grant opens the one path it names, once, and no download.
  RecordFindGrant(kPeer, kLocal, "/docs/new", FIND_GRANT_UPLOAD);
  EXPECT_TRUE(Admit("PUT", "tar/upload", kLocal, "", kPeer));
  EXPECT_FALSE(Admit("GET", "tar", kLocal, "", kPeer));
  EXPECT_FALSE(agent_.AdmitUploadPath(kLocal, "", kPeer, "/docs/other"));
  EXPECT_FALSE(agent_.AdmitUploadPath(kLocal, "", kPeer + 1, "/docs/new"));
  EXPECT_TRUE(agent_.AdmitUploadPath(kLocal, "", kPeer, "/docs/new"));
  EXPECT_FALSE(agent_.AdmitUploadPath(kLocal, "", kPeer, "/docs/new"));

  // With a client tree, a path must be in the sync list.
  RecordFindGrant(kPeer, kLocal, "/docs/a", FIND_GRANT_DOWNLOAD);
  ClearTreePairAbort(local_, remote_);
  TakePairServed(local_, remote_);
  EXPECT_FALSE(agent_.AdmitGetPath(kLocal, local_, kRemote, remote_, kPeer, "/docs/a"));
  EXPECT_FALSE(TakePairServed(local_, remote_)) << "nothing was sent";
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(local_, "/docs"));
  EXPECT_TRUE(agent_.AdmitGetPath(kLocal, local_, kRemote, remote_, kPeer, "/docs/a"));
  // What is sent to the client tree is noted for its catch-up.
  EXPECT_TRUE(TakePairServed(local_, remote_));
  // The ids a running GET looked up once stop opening paths when the pair
  // goes (a tree of it removed).
  AbortTreePair(local_, remote_);
  EXPECT_FALSE(agent_.AdmitGetPath(kLocal, local_, kRemote, remote_, kPeer, "/docs/a"));
  ClearTreePairAbort(local_, remote_);
  ClearFindGrants();
  EXPECT_FALSE(agent_.AdmitGetPath(kLocal, local_, "", -1, kPeer, "/docs/a"));
}

}  // namespace
}  // namespace yt
