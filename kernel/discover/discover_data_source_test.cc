/*
 * Checks which info hashes, node id, peer rows and super node urls a DiscoverDataSource gives out
 * for a given database content. The fixture opens a content framework in a temporary directory and
 * sets a device uuid and an account name, and the tests then insert rows through the content
 * resolver and compare what the source returns. Expected hashes are SHA-1 digests computed in the
 * test, so they follow the same derivation as the code under test. The super node list is not kept
 * in the fixture, so the test that sets it also empties it again.
 */
#include "kernel/discover/discover_data_source.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/string_util.h"

namespace yt {
namespace {

using testing_support::TempDir;

class DiscoverDataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir_.path()));
    Config::SetDeviceUuid("0b8d3a36-1111-4c2e-9f00-5a5a5a5a5a5a");
    Config::SetAccountName("account name");
  }
  void TearDown() override { CleanUpContentFramework(); }

  // The creator goes into device_id: 0, the default, makes a sync of this device, while a positive
  // device row id makes it an invitation from that device. The assertion on the insert stops only
  // this helper, not the test that called it.
  void AddSync(const char* uuid, int type, int status, int32_t creator = 0) {
    ContentValues v;
    v.PutInt("device_id", creator);
    v.PutString("uuid", uuid, false);
    v.PutString("name", "s", false);
    v.PutInt64("last_sync", 0);
    v.PutInt("type", type);
    v.PutInt("status", status);
    ASSERT_GT(GetContentResolver()->Insert(SyncUri(), v, 0), 0);
  }
  int PeerRows() {
    const char* cols[] = {"peer_host"};
    auto c = GetContentResolver()->Query(DHTPeerUri(), cols, 1, nullptr);
    int n = 0;
    while (c->MoveToNext()) n++;
    return n;
  }
  static std::string Hash(const std::string& text) {
    std::string d;
    Sha1(text, &d);
    return d;
  }

  TempDir dir_;
};

TEST_F(DiscoverDataSourceTest, InfoHashesFollowTheSharedSyncs) {
  AddSync("11111111-0000-0000-0000-000000000001", 1, 1);  // a normal sync
  DiscoverDataSource source;
  std::vector<std::string> hashes;
  source.GetInfoHashes(&hashes);
  // Type 1 adds no hash of its own, so only the digest of the account name set in SetUp is left.
  ASSERT_EQ(hashes, std::vector<std::string>{Hash("account name")});

  AddSync("22222222-0000-0000-0000-000000000002", 3, 1);  // shared
  AddSync("33333333-0000-0000-0000-000000000003", 3, 4);  // shared, not normal
  hashes.clear();
  source.GetInfoHashes(&hashes);
  // Only type 3 with status 1 counts: the second sync is added, while the third has the same type
  // but status 4 and stays out. The account hash comes first in the list.
  EXPECT_EQ(hashes, (std::vector<std::string>{
                        Hash("account name"), Hash("22222222-0000-0000-0000-000000000002")}));

  // The same source object is asked again after the delete, so this fails if it kept an earlier
  // list instead of reading the sync table anew.
  GetContentResolver()->Delete(SyncUri(), "%s = %d", "type", 3);
  hashes.clear();
  source.GetInfoHashes(&hashes);
  EXPECT_EQ(hashes.size(), 1u);
}

TEST_F(DiscoverDataSourceTest, AnInvitationNobodyTookUpIsNotLookedFor) {
  ContentValues d;
  d.PutString("uuid", "44444444-0000-4000-8000-000000000004", false);
  d.PutString("name", "inviter", false);
  d.PutInt("route_port", 9527);
  d.PutInt("data_port", 9525);
  d.PutInt("status", 1);
  d.PutInt("type", 2);
  d.PutInt("is_mine", 0);
  const int32_t inviter = GetContentResolver()->Insert(DeviceUri(), d, 0);
  ASSERT_GT(inviter, 0);
  const char kInvited[] = "55555555-0000-4000-8000-000000000005";
  // Same type and status as the sync that was looked for in the first test; the only thing that
  // differs is that another device created it.
  AddSync(kInvited, 3, 1, inviter);
  DiscoverDataSource source;
  std::vector<std::string> hashes;
  source.GetInfoHashes(&hashes);
  EXPECT_EQ(hashes, std::vector<std::string>{Hash("account name")});
  std::vector<std::string> uuids;
  ASSERT_EQ(0, source.GetShareSyncUuids(&uuids));
  EXPECT_TRUE(uuids.empty());

  // Accepted here: a live tree of this device joins the sync.
  const int32_t sync_id = GetContentResolver()->QueryInt(SyncUri(), "id", -1, "%s = '%s'", "uuid", kInvited);
  ContentValues t;
  t.PutString("uuid", "66666666-0000-4000-8000-000000000006", false);
  t.PutString("root", "/somewhere", false);
  // Device id 0 marks the tree as one of this device, and sync_id ties it to the invitation.
  // Together with status 1 this is what turns the invitation into a sync to look for.
  t.PutInt("device_id", 0);
  t.PutInt("sync_id", sync_id);
  t.PutInt("status", 1);
  t.PutInt64("last_find", 0);
  ASSERT_GT(GetContentResolver()->Insert(TreeUri(), t, 0), 0);
  hashes.clear();
  source.GetInfoHashes(&hashes);
  EXPECT_EQ(hashes, (std::vector<std::string>{Hash("account name"), Hash(kInvited)}));
}

TEST_F(DiscoverDataSourceTest, NodeIdIsStableAndAMalformedRowIsReplaced) {
  DiscoverDataSource source;
  std::string id1, id2, expected;
  source.GetDhtId(&id1);
  Sha1(Config::GetDeviceUuid(), &expected);
  EXPECT_EQ(id1, expected);
  std::string stored;
  ASSERT_TRUE(GetContentResolver()->QueryString(ConfigUri(), "value", &stored, "%s = 'dhtid'",
                                                "name"));
  EXPECT_EQ(stored.size(), 40u);

  // A kept row wins over the device uuid.
  ContentValues v;
  v.PutString("name", "dhtid", false);
  v.PutString("value", "00112233445566778899aabbccddeeff00112233", false);
  ASSERT_NE(GetContentResolver()->Insert(ConfigUri(), v, 2), -1);
  source.GetDhtId(&id2);
  // HexEncode returns the number of bytes it encoded, so 40 hex digits read back as a 20 byte id.
  EXPECT_EQ(HexEncode('x', id2, &stored), 20u);
  EXPECT_EQ(stored, "00112233445566778899aabbccddeeff00112233");

  // Not 40 hex digits: made again from the device uuid.
  ContentValues bad;
  bad.PutString("name", "dhtid", false);
  bad.PutString("value", "zz'; DROP", false);
  ASSERT_NE(GetContentResolver()->Insert(ConfigUri(), bad, 2), -1);
  // The id equals the one first derived from the device uuid, not the row kept in between, so a
  // malformed value leads to a fresh derivation.
  source.GetDhtId(&id2);
  EXPECT_EQ(id2, expected);
}

TEST_F(DiscoverDataSourceTest, StoresPeersWithValidPortsAndStartsEmpty) {
  {
    DiscoverDataSource source;
    std::vector<DiscoverPeer> peers = {
        {"192.168.1.5", 9527, 1, false},
        {"192.168.1.6", 80, 1, false},       // refused
        {"x' OR '1'='1", 9527, 1, true},     // stored as plain text
    };
    EXPECT_EQ(source.StorePeers(std::string(40, 'a'), false, peers), 0);
    // Three peers go in and two rows come out: port 80 is refused, and the host with quotes is
    // bound as a value instead of becoming part of the SQL.
    EXPECT_EQ(PeerRows(), 2);
    // The same peer again replaces its row; heard on the LAN it is a new row.
    peers = {{"192.168.1.5", 9527, 2, false}, {"192.168.1.5", 9527, 2, true}};
    EXPECT_EQ(source.StorePeers(std::string(40, 'a'), false, peers), 0);
    // The first peer replaces the existing row with time 2, and the LAN one adds a row although
    // host and port are equal: 2 + 1 = 3.
    EXPECT_EQ(PeerRows(), 3);
  }
  // Constructing a source clears the peer table, so rows of an earlier run are gone before the new
  // one stores anything.
  DiscoverDataSource again;
  EXPECT_EQ(PeerRows(), 0);
}

TEST_F(DiscoverDataSourceTest, SuperNodesAreOffByDefault) {
  DiscoverDataSource source;
  std::vector<std::string> urls;
  source.GetSuperNodeUrls(&urls);
  EXPECT_TRUE(urls.empty());
  SetSuperNodeUrls({"udp://a.example:8848", "", "udp://b.example:8848"});
  source.GetSuperNodeUrls(&urls);
  // Three entries were set and two come back, because the empty one is skipped.
  EXPECT_EQ(urls, (std::vector<std::string>{"udp://a.example:8848", "udp://b.example:8848"}));
  SetSuperNodeUrls({});
}

}  // namespace
}  // namespace yt
