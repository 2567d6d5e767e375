/*
 * Runs the discovery handler against fake peers on the loopback address and checks the device
 * list, the run ids and the requests posted to the sink. The fixture provides a database, a
 * messaging context, an own uuid and an account token; a test then starts fake peers, lists their
 * ports in the peer table, starts a run and polls it until it is finished. Runs use the peers, the
 * messaging context and the database from their own threads, so they have to be shut down before
 * these are taken away.
 */
#include "kernel/discover/discover_device.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"
#include "kernel/discover/discover_server.h"
#include "kernel/runtime/config.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace {

using testing_support::TempDir;

using worker_test::FakePeer;

// Builds the serialized answer of a device. The route port in it is a fixed 9527, unlike the port
// the fake peer really listens on, which lets a test tell the two apart.
std::string MetaBody(const std::string& uuid, const std::string& token) {
  MsgDeviceMetaResponse r;
  MsgDevice* d = r.mutable_device();
  d->set_uuid(uuid);
  d->set_name("name of " + uuid);
  d->set_data_port(9525);
  d->set_route_port(9527);
  d->set_type(DT_LINUX);
  r.set_token(token);
  return r.SerializeAsString();
}

class Recorder : public IDeviceInfoRequestSink {
 public:
  void Post(const MsgIssueDeviceInfoRequest& r) override {
    // Post is called on the thread of a run while the test reads from its own, hence the mutex.
    std::lock_guard<std::mutex> l(mu);
    posted.push_back(r);
  }
  std::mutex mu;
  std::vector<MsgIssueDeviceInfoRequest> posted;
};

class DiscoverDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir_.path()));
    InitZmqContext();
    Config::SetDeviceUuid("00000000-0000-4000-8000-00000000self");
    Config::SetToken(std::string(40, 'a'));
    handler_.SetRequestSink(&sink_);
  }
  void TearDown() override {
    // Runs go first, since their threads still talk to the peers and read the database.
    handler_.ShutdownAll();
    peers_.clear();
    CleanUpZmqContext();
    CleanUpContentFramework();
  }
  // A peer on 127.0.0.1 as the discovery tables list it.
  void AddPeer(const std::string& hash, const std::string& host, int port) {
    ContentValues v;
    v.PutStdString("info_hash", hash, true);
    v.PutStdString("peer_host", host, true);
    v.PutInt("peer_port", port);
    v.PutInt("peer_is_lan", 1);
    v.PutInt("peer_is_ipv6", 0);
    // Host, port and hash together tell the rows apart here: the same peer under two hashes is
    // expected to be asked twice.
    ASSERT_NE(GetContentResolver()->Insert(DHTPeerUri(), v, 2), -1);
  }
  int Peer(FakePeer::Mode mode, const std::string& uuid, const std::string& token) {
    peers_.emplace_back(new FakePeer(mode, uuid, MetaBody(uuid, token)));
    return peers_.back()->port();
  }
  // Polls up to 1000 times with 10 ms between, at least 10 seconds in total, which leaves room for
  // a run that uses up its whole 5 second deadline.
  bool WaitDone(int32_t id, DiscoverDeviceResult* out) {
    for (int i = 0; i < 1000; i++) {
      if (handler_.GetDevices(id, out) == ERR_SUCCESS && out->finished) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<FakePeer>> peers_;
  Recorder sink_;
  // Declared after sink_ so that it is destroyed before it; its runs hold a plain pointer to the
  // sink.
  DiscoverDeviceHandler handler_;
};

TEST_F(DiscoverDeviceTest, ListsEachDeviceOnceWithoutItselfAndMarksMineAndShared) {
  // A sync shared with device "y" (permission 3).
  ContentValues sync;
  sync.PutString("uuid", "5a5a5a5a-0000-4000-8000-000000000001", false);
  sync.PutString("name", "s", false);
  sync.PutInt64("last_sync", 0);
  sync.PutInt("type", 3);
  sync.PutInt("status", 1);
  int32_t sync_id = GetContentResolver()->Insert(SyncUri(), sync, 0);
  ContentValues dev;
  dev.PutString("uuid", "y", false);
  dev.PutString("name", "y", false);
  dev.PutInt("route_port", 9527);
  dev.PutInt("data_port", 9525);
  dev.PutInt("status", 1);
  dev.PutInt("type", 4);
  dev.PutInt("is_mine", 0);
  int32_t dev_id = GetContentResolver()->Insert(DeviceUri(), dev, 0);
  ContentValues share;
  share.PutInt("sync_id", sync_id);
  share.PutInt("device_id", dev_id);
  // Any permission other than 6 makes the device count as shared.
  share.PutInt("sync_perm", 3);
  ASSERT_GT(GetContentResolver()->Insert(ShareSyncUri(), share, 0), 0);

  const std::string self = Config::GetDeviceUuid();
  const std::string mine(40, 'a');
  int x = Peer(FakePeer::ANSWER, "x", mine);  // of this account
  AddPeer(std::string(40, '1'), "127.0.0.1", x);
  AddPeer(std::string(40, '2'), "127.0.0.1", x);  // x again, under another hash
  AddPeer(std::string(40, '1'), "127.0.0.1", Peer(FakePeer::ANSWER, self, mine));
  // y, another account, shared.
  AddPeer(std::string(40, '1'), "127.0.0.1", Peer(FakePeer::ANSWER, "y", std::string(40, 'b')));
  AddPeer(std::string(40, '1'), "127.0.0.1", Peer(FakePeer::ERROR, "z", ""));
  int32_t id = -1;
  ASSERT_EQ(handler_.Startup(sync_id, &id), ERR_SUCCESS);
  DiscoverDeviceResult result;
  ASSERT_TRUE(WaitDone(id, &result));
  // Five rows are asked. One x is a duplicate, one answer is from this device itself and z returns
  // an error, which leaves x and y.
  ASSERT_EQ(result.devices.size(), 2u);
  std::map<std::string, DeviceInfo> by_name;
  // Answers arrive in no fixed order, so the devices are looked up by name and not by position.
  for (const DeviceInfo& d : result.devices) by_name[d.name] = d;
  EXPECT_TRUE(by_name["name of x"].is_mine);
  EXPECT_FALSE(by_name["name of x"].is_shared);
  EXPECT_FALSE(by_name["name of y"].is_mine);
  EXPECT_TRUE(by_name["name of y"].is_shared);
  EXPECT_EQ(by_name["name of y"].type, 4);
  EXPECT_EQ("127.0.0.1", by_name["name of y"].address) << "where it answered";

  DiscoveredDevice d;
  EXPECT_EQ(handler_.GetDevice(id, 1, &d), ERR_SUCCESS);
  EXPECT_EQ(d.id, 1);
  // Two devices have the ids 0 and 1, so 2 is the first index past the end.
  EXPECT_EQ(handler_.GetDevice(id, 2, &d), ERR_NONEXISTENT_DEVICE);
  int32_t got_sync = 0;
  EXPECT_EQ(handler_.GetSyncId(id, &got_sync), ERR_SUCCESS);
  EXPECT_EQ(got_sync, sync_id);

  // The claimed account device is not stored from its token; the inner
  // worker is asked to check it instead.
  EXPECT_EQ(GetContentResolver()->QueryInt(DeviceUri(), "id", -1, "%s = 'x'", "uuid"), -1);
  std::lock_guard<std::mutex> l(sink_.mu);
  ASSERT_EQ(sink_.posted.size(), 1u);
  EXPECT_EQ(sink_.posted[0].uri().host(), "127.0.0.1");
  // The request goes to the port that answered, not to the 9527 stated in the description.
  EXPECT_EQ(sink_.posted[0].uri().port(), x);
}

TEST_F(DiscoverDeviceTest, SixtyFourRunsAtMostAndFreedIdsComeBack) {
  // Never answers: runs keep going until aborted.
  AddPeer(std::string(40, '1'), "127.0.0.1", Peer(FakePeer::SILENT, "w", ""));
  std::vector<int32_t> ids;
  for (int i = 0; i < kMaxDiscoverRuns; i++) {
    int32_t id = -1;
    ASSERT_EQ(handler_.Startup(1, &id), ERR_SUCCESS);
    ids.push_back(id);
  }
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids.back(), 63);
  // Starts from a value that is neither an error nor expected, to show that a refused Startup
  // overwrites it with -1.
  int32_t id = 7;
  EXPECT_EQ(handler_.Startup(1, &id), ERR_DISCOVER_LIMIT);
  EXPECT_EQ(id, -1);

  // A run still asking: no devices yet, not finished.
  DiscoverDeviceResult result;
  ASSERT_EQ(handler_.GetDevices(5, &result), ERR_SUCCESS);
  // Holds while the run is still within its 5 second deadline, as the silent peer gives it nothing
  // to finish with.
  EXPECT_FALSE(result.finished);
  EXPECT_TRUE(result.devices.empty());

  // Shutting a running run down aborts it; its id is handed out again.
  EXPECT_EQ(handler_.Shutdown(5), ERR_SUCCESS);
  EXPECT_EQ(handler_.Shutdown(5), ERR_NONEXISTENT_DISCOVER_ID);
  // 64 and -1 lie just outside the valid ids 0 to 63 and must be refused before they index the
  // slots.
  EXPECT_EQ(handler_.GetDevices(64, &result), ERR_NONEXISTENT_DISCOVER_ID);
  EXPECT_EQ(handler_.GetDevices(-1, &result), ERR_NONEXISTENT_DISCOVER_ID);
  ASSERT_EQ(handler_.Startup(1, &id), ERR_SUCCESS);
  // Slot 5 is the only free one, so the search for the lowest clear bit has to end there.
  EXPECT_EQ(id, 5);
}

TEST_F(DiscoverDeviceTest, AnEmptyPeerTableFinishesAtOnce) {
  int32_t id = -1;
  ASSERT_EQ(handler_.Startup(1, &id), ERR_SUCCESS);
  DiscoverDeviceResult result;
  // With no request issued there is no answer to wait for, so the run ends without using its
  // deadline.
  ASSERT_TRUE(WaitDone(id, &result));
  EXPECT_TRUE(result.devices.empty());
}

}  // namespace
}  // namespace yt
