#include "kernel/sync_agent/sync_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/database/test_support.h"
#include "kernel/database/tree_provider.h"
#include "kernel/status/sync_list.h"
#include "kernel/status/unwritable_trees.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/sync_agent/sync_retry.h"
#include "kernel/sync_agent/tree_agent.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/transfer_test_support.h"
#include "kernel/worker/refresh_handler.h"
#include "kernel/worker/router.h"
#include "kernel/post/senders.h"
#include "kernel/worker/worker.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace {

using worker_test::Head;
using worker_test::ParseHead;
using worker_test::Readable;
using worker_test::RecvFrames;
using worker_test::RoutePort;
using worker_test::SendFrames;

const char kSelf[] = "00000000-0000-4000-8000-0000000000aa";
const char kPeer[] = "00000000-0000-4000-8000-0000000000bb";
const char kSync[] = "5a5a5a5a-0000-4000-8000-000000000001";
const char kTreeA[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kTreeB[] = "bbbbbbbb-0000-4000-8000-000000000002";
// A tree whose uuid sorts before kTreeA's.
const char kTreeLow[] = "11111111-0000-4000-8000-000000000003";

class SyncWorkerTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    InitZmqContext();
    Config::SetDeviceUuid(kSelf);
    sync_id_ = AddSync(kSync, 1, 0, SYNC_PERM_RDWR);
    SyncWorkerUpdater::ForgetEmptyTreesLeftForTest();
    SyncWorkerUpdater::ForgetGaveWayForTest();
    ForgetPairNotesForTest();
  }
  void TearDown() override {
    SyncWorkerUpdater::leave_empty_trees_to_their_pull = true;
    SyncHanlder::SetSyncRetryForTest(nullptr);
    ReplaceLiveTreePairs({}, nullptr);
    ReplaceLiveTrees({}, nullptr, nullptr);
    SyncList::ClearCache();
    CleanUpZmqContext();
    RowsTest::TearDown();
  }
  void OpenTreeDatabase(const std::string& uuid) {
    auto provider = std::make_shared<TreeProvider>(uuid);
    ASSERT_EQ(ERR_SUCCESS, provider->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(provider);
  }
  int32_t LocalTree(const std::string& uuid, const std::string& root) {
    EXPECT_EQ(0, OsCreateDirectory(root, true));
    int32_t id = AddTree(uuid, sync_id_, 0, 1, 0, root);
    OpenTreeDatabase(uuid);
    EXPECT_EQ(ERR_SUCCESS, SyncList::InitForTree(id, true));
    return id;
  }
  std::vector<std::string> Rows(const std::string& uuid, const std::string& sql) {
    return testing_support::RawRows(Config::GetDatabaseDir() + "/" + uuid + ".db", sql);
  }

  int32_t sync_id_ = -1;
};

// A device whose route port serves finds of one tree holding `rows` rows
// (usn 1..rows), in pages of the asked limit, and records every `since`;
// it answers a filter of pushed records by taking none, and records their
// paths ("filter:/a,/b").
class PagingPeer {
 public:
  // stuck: every answer is the first page, whatever was asked.
  explicit PagingPeer(int rows, bool stuck = false)
      : rows_(rows), stuck_(stuck),
        route_([this](ZmqSocket* s, const std::vector<std::string>& in) { Serve(s, in); }) {}
  int port() const { return route_.port(); }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }
  void set_rows(int rows) { rows_ = rows; }
  // Rows served as removed ones.
  void set_removed(bool removed) { removed_ = removed; }
  // The filter answers with every record it is asked about.
  void set_accept(bool accept) { accept_ = accept; }
  // Rows served as folders.
  void set_folders(bool folders) { folders_ = folders; }
  // The page asked for with this since names a malformed tree uuid in its
  // clocks: the worker cannot store it.
  void set_bad_page(int64_t since) { bad_page_ = since; }
  // The next n finds are answered as by a device that does not know the
  // asking tree (yet).
  void set_unknown_tree(int n) { unknown_tree_ = n; }
  // Called with each find's since before it is answered.
  void set_on_find(std::function<void(int64_t)> f) {
    std::lock_guard<std::mutex> l(mu_);
    on_find_ = std::move(f);
  }
  // Called before each filter of pushed records is answered.
  void set_on_filter(std::function<void()> f) {
    std::lock_guard<std::mutex> l(mu_);
    on_filter_ = std::move(f);
  }

 private:
  void Serve(ZmqSocket* socket, const std::vector<std::string>& in) {
    if (in.size() < 4) return;
    if (ParseHead(in[2]).code() == MC_FILTER_PUSH_SYNC_META_REQUEST) {
      MsgFilterPushSyncMetaRequest req;
      req.ParseFromString(in[3]);
      std::string paths;
      for (const MsgStat& s : req.stats()) paths += (paths.empty() ? "" : ",") + s.path();
      std::function<void()> on_filter;
      {
        std::lock_guard<std::mutex> l(mu_);
        asked_.push_back("filter:" + paths);
        on_filter = on_filter_;
      }
      if (on_filter) on_filter();
      MsgFilterPushSyncMetaResponse resp;
      if (accept_) *resp.mutable_stats() = req.stats();
      SendFrames(socket, {in[0], "", Head(MC_FILTER_PUSH_SYNC_META_RESPONSE, kPeer),
                          resp.SerializeAsString()});
      return;
    }
    if (ParseHead(in[2]).code() != MC_FIND_REQUEST) return;
    MsgFindRequest req;
    req.ParseFromString(in[3]);
    if (unknown_tree_ > 0) {
      --unknown_tree_;
      {
        std::lock_guard<std::mutex> l(mu_);
        asked_.push_back("unknown tree");
      }
      MsgError error;
      error.set_errcode(YE_TREE_NOENT);
      SendFrames(socket, {in[0], "", Head(MC_ERROR, kPeer), error.SerializeAsString()});
      return;
    }
    std::function<void(int64_t)> on_find;
    {
      std::lock_guard<std::mutex> l(mu_);
      on_find = on_find_;
    }
    if (on_find) on_find(req.since());
    MsgFindResponse resp;
    MsgRemoteMeta* meta = resp.mutable_remote_meta();
    meta->add_uuids(req.remote_tree_uuid());
    if (req.since() == bad_page_) meta->add_uuids("not-a-uuid");
    for (int64_t usn = (stuck_ ? 0 : req.since()) + 1; usn <= rows_ && meta->stats_size() < req.limit(); ++usn) {
      MsgStat* s = meta->add_stats();
      s->set_path("/f" + std::to_string(usn));
      s->set_type(folders_ ? FT_DIR : FT_REG);
      s->set_status(removed_ ? FS_REMOVE : FS_NORMAL);
      s->set_mtime(1000);
      s->set_length(1);
      s->set_usn(usn);
      s->set_sha1(std::string(40, 'a'));
      s->set_win_attr(0);
      s->set_unix_attr(0644);
      s->set_android_attr(0);
      s->add_vclock(1);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      asked_.push_back(std::to_string(req.since()) + ":" + std::to_string(meta->stats_size()));
    }
    SendFrames(socket, {in[0], "", Head(MC_FIND_RESPONSE, kPeer), resp.SerializeAsString()});
  }

  std::atomic<int> rows_;
  bool stuck_;
  std::atomic<bool> removed_{false};
  std::atomic<bool> accept_{false};
  std::atomic<bool> folders_{false};
  std::atomic<int64_t> bad_page_{-1};
  std::atomic<int> unknown_tree_{0};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::function<void(int64_t)> on_find_;
  std::function<void()> on_filter_;
  RoutePort route_;
};

class SyncWorkerPagingTest : public SyncWorkerTest {
 protected:
  // A peer device of the account at two addresses, the first dead, holding
  // the remote tree of a manual pair with the local tree.
  // data_port: where the peer's data port is (0: a port nobody listens on).
  void SetUpPair(int peer_port, int data_port = 0) {
    local_ = LocalTree(kTreeA, dir_ + "/a");
    ContentValues d;
    d.PutStdString("uuid", kPeer, true);
    d.PutString("name", "peer", false);
    d.PutInt("route_port", peer_port);
    d.PutInt("data_port", data_port != 0 ? data_port : OsGetRandomTcpPort());
    d.PutInt("status", 1);
    d.PutInt("type", 2);
    d.PutInt("is_mine", 1);
    int32_t device = GetContentResolver()->Insert(DeviceUri(), d, 0);
    ASSERT_GT(device, 0);
    Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) VALUES (" +
         std::to_string(device) + ", '127.0.0.3', 0, -1)");
    Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) VALUES (" +
         std::to_string(device) + ", '127.0.0.1', 0, -1)");
    remote_ = AddTree(remote_uuid_, sync_id_, device, 1, 0, "/elsewhere");
    OpenTreeDatabase(remote_uuid_);
    ClearTreePairAbort(local_, remote_);
    // An automatic request for a manual pair: rows are fetched, nothing moves.
    ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(local_, remote_, SYNC_MODE_MANUAL, 0));
  }
  // The row the local tree's scan gives /edit.txt ("abc"), or another path
  // under another number.
  static void IndexEdit(const std::string& path = "/edit.txt", int64_t usn = 1) {
    ContentValues v;
    v.PutStdString("path", path, true);
    v.PutInt("type", 1);
    v.PutInt("status", 1);
    v.PutInt64("mtime", 1000);
    v.PutInt64("length", 3);
    v.PutInt64("usn", usn);
    v.PutStdString("sha1", std::string(40, 'b'), true);
    v.PutInt("unix_attr", 0644);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", 1);
    EXPECT_GE(GetContentResolver()->Insert(TreeFileUri(kTreeA), v, 0), 0);
  }
  // After the pair's first walk (nothing on either side), the other tree
  // holds 12000 removed rows (nothing to fetch), and /edit.txt is made here
  // and indexed (its row describes it) while their first page is asked for.
  void ALongPullMeetsAnEditMadeHere(PagingPeer* peer) {
    ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(local_, remote_, SYNC_MODE_AUTO, 0));
    SyncUpdater::ForgetWalksForTest();
    {
      SyncWorkerUpdater updater(local_, remote_, false);
      updater.Run();
      ASSERT_EQ(ERR_SUCCESS, updater.error());
    }
    peer->set_rows(12000);
    peer->set_removed(true);
    std::ofstream(dir_ + "/a/edit.txt") << "abc";
    const struct timeval row_times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(0, utimes((dir_ + "/a/edit.txt").c_str(), row_times));
    peer->set_on_find([](int64_t since) {
      if (since != 0) return;
      IndexEdit();
    });
  }
  // What of the other device's is refused here during a refused-transfer
  // case: nothing; its GET of the pair while the push is offered (its
  // filter), or while the push connects to its data port; its PUT while
  // the push is offered.
  enum Refusal { kNothing, kGetAtOffer, kGetAtPut, kPutAtOffer };
  // The refused-transfer cases below; *other_pulls, *pulls_first and
  // *follows get the sync's other_pulls(), pulls_first() and follows().
  // at_put runs as the other device's data port takes the push (kGetAtPut).
  void RefusedTransfer(bool pulls_a_folder, Refusal refusal = kNothing,
                       bool* other_pulls = nullptr, bool* pulls_first = nullptr,
                       bool* follows = nullptr, const std::function<void()>& at_put = nullptr);
  // Makes the pair automatic with /edit.txt made and indexed here, and runs
  // tries with this process's data port up for the sync's transfers.
  void WithAnEditToPush(const std::function<void()>& tries);
  int32_t local_ = -1;
  int32_t remote_ = -1;
  // The other device's tree: above the local tree's uuid unless changed.
  std::string remote_uuid_ = kTreeB;
};

TEST_F(SyncWorkerPagingTest, APeerRepeatingItsPageDoesNotKeepTheWorkerAsking) {
  PagingPeer peer(100, true);
  SetUpPair(peer.port());
  SyncWorkerUpdater updater(local_, remote_, false);
  updater.Run();
  EXPECT_EQ(ERR_SUCCESS, updater.error());
  EXPECT_EQ((std::vector<std::string>{"0:100", "100:100"}), peer.asked());
  EXPECT_EQ(std::vector<std::string>{"100"}, Rows(kTreeB, "SELECT count(*) FROM File"));
}

// A tree made here is announced to the other device beside its first sync:
// a sync the other device answers with "Nonexistent Tree" (not told yet)
// counts as refused, to be tried again soon, and the next one goes through.
TEST_F(SyncWorkerPagingTest, AFindOfATreeTheOtherDeviceDoesNotKnowYetIsRefused) {
  PagingPeer peer(3);
  peer.set_unknown_tree(1);
  SetUpPair(peer.port());
  {
    SyncWorkerUpdater updater(local_, remote_, false);
    updater.Run();
    EXPECT_TRUE(updater.refused());
    EXPECT_TRUE(updater.unknown_there());
  }
  SyncWorkerUpdater again(local_, remote_, false);
  again.Run();
  EXPECT_EQ(ERR_SUCCESS, again.error());
  EXPECT_FALSE(again.refused());
  EXPECT_FALSE(again.unknown_there());
  EXPECT_EQ((std::vector<std::string>{"unknown tree", "0:3", "3:0"}), peer.asked());
}

TEST_F(SyncWorkerPagingTest, PagesAPeersRowsInFindsOfTenThousand) {
  PagingPeer peer(25000);
  SetUpPair(peer.port());
  SyncWorkerUpdater updater(local_, remote_, false);
  updater.Run();
  EXPECT_EQ(ERR_SUCCESS, updater.error());
  EXPECT_EQ("127.0.0.1", updater.remote_ip());
  std::vector<std::string> expected = {"0:10000", "10000:10000", "20000:5000", "25000:0"};
  EXPECT_EQ(expected, peer.asked());
  EXPECT_EQ(std::vector<std::string>{"25000"}, Rows(kTreeB, "SELECT count(*) FROM File"));
  EXPECT_NE("-1", One("SELECT last_find FROM Tree WHERE uuid = '" + std::string(kTreeB) + "'"));
  // Nothing was moved into the local tree.
  EXPECT_EQ(std::vector<std::string>{"0"}, Rows(kTreeA, "SELECT count(*) FROM File"));
  EXPECT_FALSE(OsExists(dir_ + "/a/f1"));
}

// Pages are stored in order while the next one is asked for: a page that
// cannot be stored ends the pull with an error, and no page after it is
// stored (its rows would lie above rows that are missing, and the next pull
// starts from the highest stored).
TEST_F(SyncWorkerPagingTest, APageThatCannotBeStoredEndsThePullBeforeAnyLaterPage) {
  PagingPeer peer(25000);
  peer.set_bad_page(10000);
  SetUpPair(peer.port());
  SyncWorkerUpdater updater(local_, remote_, false);
  updater.Run();
  EXPECT_NE(ERR_SUCCESS, updater.error());
  EXPECT_EQ(std::vector<std::string>{"10000"}, Rows(kTreeB, "SELECT max(usn) FROM File"));
  EXPECT_EQ(std::vector<std::string>{"10000"}, Rows(kTreeB, "SELECT count(*) FROM File"));
  // The next pull asks from there and stores the rest.
  peer.set_bad_page(-1);
  SyncWorkerUpdater again(local_, remote_, false);
  again.Run();
  EXPECT_EQ(ERR_SUCCESS, again.error());
  EXPECT_EQ(std::vector<std::string>{"25000"}, Rows(kTreeB, "SELECT count(*) FROM File"));
  std::vector<std::string> asked = peer.asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ("25000:0", asked.back());
}

// A file changed here while the sync pulls a long run of the other tree's
// rows goes out at the next page, not after the last one: the pull stops,
// the change is decided on its own and offered to the other device (its
// filter is asked), and then the pull goes on to the end.
TEST_F(SyncWorkerPagingTest, AChangeMadeHereDuringALongPullIsOfferedBeforeTheRestOfIt) {
  PagingPeer peer(0);
  SetUpPair(peer.port());
  ALongPullMeetsAnEditMadeHere(&peer);
  SyncWorkerUpdater updater(local_, remote_, false);
  updater.Run();
  EXPECT_EQ(ERR_SUCCESS, updater.error());
  std::vector<std::string> asked = peer.asked();
  ASSERT_GE(asked.size(), 6u);
  // The first sync's pulls before and after its transfer, then the
  // second's first page, the offer, and the rest of the pull.
  EXPECT_EQ("0:0", asked[0]);
  EXPECT_EQ("0:0", asked[1]);
  EXPECT_EQ("0:10000", asked[2]);
  EXPECT_EQ("filter:/edit.txt", asked[3]);
  EXPECT_EQ("10000:2000", asked[4]);
  EXPECT_EQ("12000:0", asked[5]);
  EXPECT_EQ(std::vector<std::string>{"12000"}, Rows(kTreeB, "SELECT count(*) FROM File"));
  SyncUpdater::ForgetWalksForTest();
}

// The same change refused by the other device (its own sync of the pair
// runs, and refuses this device's transfers until it ends): the sync ends
// there and goes again after that one, which reads the change meanwhile.
// Reading on would only hold the pair here and refuse that sync's GETs. A
// sync started while that device still reads this tree's rows (the next
// change's), or read the last of them a moment ago (it compares, and
// fetches next), takes nothing and waits likewise; the user's own sync goes,
// and so does any once that device has read every row a while ago.
TEST_F(SyncWorkerPagingTest, AChangeMadeHereRefusedDuringALongPullEndsTheSyncAndTheNextWaits) {
  OsIgnoreSigpipe();
  PagingPeer peer(0);
  peer.set_accept(true);
  SetUpPair(peer.port());
  ALongPullMeetsAnEditMadeHere(&peer);
  SyncWorkerUpdater updater(local_, remote_, false);
  updater.Run();
  EXPECT_TRUE(updater.refused());
  EXPECT_FALSE(updater.went_through());
  std::vector<std::string> asked = peer.asked();
  ASSERT_EQ(4u, asked.size()) << testing::PrintToString(asked);
  EXPECT_EQ("0:10000", asked[2]);
  EXPECT_EQ("filter:/edit.txt", asked[3]);
  peer.set_on_find(nullptr);
  struct Try {
    const char* what;
    int32_t rows_read_there;  // the other device's last page of this tree
    int pause_ms;             // from that page to the try
    bool manual;
    bool waits;
  } tries[] = {
      {"that device reads this tree's rows", 10000, 0, false, true},
      {"that device read every row just now, and compares", 0, 0, false, true},
      {"that device read every row a while ago", 0, SyncRetry::kServedQuietMs + 100, false, false},
      {"the user's sync", 10000, 0, true, false},
  };
  for (const Try& t : tries) {
    SCOPED_TRACE(t.what);
    NotePairFound(local_, remote_, t.rows_read_there);
    std::this_thread::sleep_for(std::chrono::milliseconds(t.pause_ms));
    const size_t before = peer.asked().size();
    SyncWorkerUpdater next(local_, remote_, t.manual);
    next.Run();
    EXPECT_EQ(t.waits, next.refused() && next.other_pulls());
    EXPECT_EQ(t.waits, peer.asked().size() == before);
  }
  SyncUpdater::ForgetWalksForTest();
}

// A file changed here while the sync's walk reads every row goes out at the
// walk's next pause, not after the walk (whose cursors, here, had already
// passed its path).
TEST_F(SyncWorkerPagingTest, AChangeMadeHereDuringALongWalkIsOfferedAtItsNextPause) {
  PagingPeer peer(6);
  peer.set_removed(true);
  SetUpPair(peer.port());
  ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(local_, remote_, SYNC_MODE_AUTO, 0));
  SyncUpdater::ForgetWalksForTest();
  const size_t chunk = SyncUpdater::walk_chunk_rows;
  SyncUpdater::walk_chunk_rows = 1;
  std::ofstream(dir_ + "/a/edit.txt") << "abc";
  SyncWorkerUpdater updater(local_, remote_, false);
  bool written = false;
  updater.set_walk_pause([&] {
    if (!written) {
      written = true;
      IndexEdit();
    }
    updater.MoveChangesMadeHere();
  });
  updater.Run();
  SyncUpdater::walk_chunk_rows = chunk;
  SyncUpdater::ForgetWalksForTest();
  EXPECT_EQ(ERR_SUCCESS, updater.error());
  EXPECT_TRUE(written);
  // The pull, the offer made during the first walk, then the pull after
  // the transfer.
  std::vector<std::string> asked = peer.asked();
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ("0:6", asked[0]);
  EXPECT_EQ("6:0", asked[1]);
  EXPECT_EQ("filter:/edit.txt", asked[2]);
  EXPECT_EQ("6:0", asked[3]);
}

// The walk for the pair's status after the transfer, of a sync that has
// nothing to pull, moves a change made here at its pause; the other device
// refuses it (its own sync of the pair runs, and refuses this device's
// transfers until it ends): the walk ends at that pause, and the sync goes
// again after that one. Going on, it would try the change again at every
// pause and refuse every GET of that device until the walk ends.
TEST_F(SyncWorkerPagingTest, AWalkWhoseChangeMadeHereWasRefusedEndsThere) {
  OsIgnoreSigpipe();
  PagingPeer peer(6);
  peer.set_removed(true);
  peer.set_accept(true);
  // The other device's data port takes nothing: the change is refused.
  SetUpPair(peer.port());
  ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(local_, remote_, SYNC_MODE_AUTO, 0));
  SyncUpdater::ForgetWalksForTest();
  const size_t chunk = SyncUpdater::walk_chunk_rows;
  SyncUpdater::walk_chunk_rows = 1;
  // The walk for the pair's status reads every row, as the periodic one.
  const int64_t period = SyncUpdater::full_walk_period_ms;
  SyncUpdater::full_walk_period_ms = 0;
  ReplaceLiveTrees({local_}, nullptr, nullptr);
  std::ofstream(dir_ + "/a/edit.txt") << "abc";
  SyncWorkerUpdater updater(local_, remote_, false);
  int pauses = 0;
  updater.set_walk_pause([&] {
    // The pages before the transfer and the one after it: the walk for
    // the pair's status runs.
    if (peer.asked().size() < 3) return updater.MoveChangesMadeHere();
    if (++pauses == 1) RefreshHandler::RefreshTree(local_);
    updater.MoveChangesMadeHere();
  });
  updater.Run();
  SyncUpdater::walk_chunk_rows = chunk;
  SyncUpdater::full_walk_period_ms = period;
  SyncUpdater::ForgetWalksForTest();
  std::vector<std::string> asked = peer.asked();
  ASSERT_GE(asked.size(), 4u) << testing::PrintToString(asked) << " pauses " << pauses;
  EXPECT_EQ("filter:/edit.txt", asked[3]);
  EXPECT_EQ(4u, asked.size()) << "offered once";
  EXPECT_EQ(1, pauses);
  EXPECT_TRUE(updater.refused());
  EXPECT_FALSE(updater.went_through());
}

// The same while the walk would pull early (the other tree's rows hold no
// removal): up to the first path it pulls, nothing is fetched, and a change
// made here goes out at the pause; it does not wait for the whole walk.
TEST_F(SyncWorkerPagingTest, AChangeMadeHereBeforeAnEarlyPullPullsIsOfferedAtThePause) {
  PagingPeer peer(6);
  SetUpPair(peer.port());
  ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(local_, remote_, SYNC_MODE_AUTO, 0));
  SyncUpdater::ForgetWalksForTest();
  const size_t chunk = SyncUpdater::walk_chunk_rows;
  SyncUpdater::walk_chunk_rows = 1;
  // Rows of this tree ahead of the other tree's (/f1 to /f6) in path order.
  for (int i = 1; i <= 2; ++i) {
    std::ofstream(dir_ + "/a/a" + std::to_string(i)) << "abc";
    IndexEdit("/a" + std::to_string(i), i);
  }
  std::ofstream(dir_ + "/a/edit.txt") << "abc";
  SyncWorkerUpdater updater(local_, remote_, false);
  bool written = false;
  updater.set_walk_pause([&] {
    if (!written) {
      written = true;
      IndexEdit("/edit.txt", 3);
    }
    updater.MoveChangesMadeHere();
  });
  updater.Run();
  SyncUpdater::walk_chunk_rows = chunk;
  SyncUpdater::ForgetWalksForTest();
  EXPECT_TRUE(written);
  std::vector<std::string> asked = peer.asked();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ("0:6", asked[0]);
  EXPECT_EQ("6:0", asked[1]);
  EXPECT_EQ("filter:/edit.txt", asked[2]);
}

// A transfer the other device does not take (its own sync of the pair
// holds it there) ends a sync that changed nothing here at once: no pull of
// what the transfer changed and no walk after it, which would hold the pair
// here meanwhile and refuse that device's own transfers in turn. A sync
// that did change something here (a folder pulled) still pulls and walks
// after its transfer, so that what it published is brought up to date.
TEST_F(SyncWorkerPagingTest, ARefusedTransferEndsTheSyncWithoutPullingOrWalkingAgain) {
  RefusedTransfer(false);
}

TEST_F(SyncWorkerPagingTest, ARefusedTransferAfterAPullStillPullsAndWalksAgain) {
  RefusedTransfer(true);
}

// Rows the other device writes while a sync pulls from it (the rest of a
// folder it still reads in) are pulled by that same sync after its
// transfer: left to the walk for the pair's status, they would wait for a
// later sync, which meets that device's own sync of them. A sync that
// pulled nothing leaves what it finds after its transfer to that walk.
TEST_F(SyncWorkerPagingTest, RowsWrittenThereWhileASyncPullsArePulledByThatSync) {
  for (bool pulls : {true, false}) {
    SCOPED_TRACE(testing::Message() << "pulls " << pulls);
    TearDown();
    SetUp();
    PagingPeer peer(pulls ? 1 : 0);
    peer.set_folders(true);
    SetUpPair(peer.port());
    ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(local_, remote_, SYNC_MODE_AUTO, 0));
    const int64_t last = pulls ? 1 : 0;
    int finds_from_last = 0;
    // The first find from the last row ends the pages before the walk; the
    // second comes after the transfer, and meets a row written meanwhile.
    peer.set_on_find([&](int64_t since) {
      if (since == last && ++finds_from_last == 2) peer.set_rows(static_cast<int>(last) + 1);
    });
    SyncWorkerUpdater updater(local_, remote_, false);
    updater.Run();
    EXPECT_EQ(ERR_SUCCESS, updater.error());
    EXPECT_TRUE(updater.went_through());
    EXPECT_EQ(pulls, OsExists(dir_ + "/a/f1"));
    EXPECT_EQ(pulls, OsExists(dir_ + "/a/f" + std::to_string(last + 1)));
    peer.set_on_find(nullptr);
  }
}

void SyncWorkerPagingTest::WithAnEditToPush(const std::function<void()>& tries) {
  ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(local_, remote_, SYNC_MODE_AUTO, 0));
  SyncUpdater::ForgetWalksForTest();
  std::ofstream(dir_ + "/a/edit.txt") << "abc";
  ReplaceLiveTrees({local_}, nullptr, nullptr);
  RefreshHandler::RefreshTree(local_);
  LibEventBase base;
  TransferServer2 server;
  ASSERT_EQ(ERR_SUCCESS, server.Initialize(OsGetRandomTcpPort(), GetSyncTreeAgent(), 0));
  base.RegisterVirtualServer(&server);
  ASSERT_EQ(ERR_SUCCESS, base.Startup());
  SyncHanlder::SetTransferServerForTest(&server);
  tries();
  SyncHanlder::SetTransferServerForTest(nullptr);
  base.Shutdown();
  base.UnregisterVirtualServer(&server);
  SyncUpdater::ForgetWalksForTest();
}

void SyncWorkerPagingTest::RefusedTransfer(bool pulls_a_folder, Refusal refusal,
                                           bool* other_pulls, bool* pulls_first,
                                           bool* follows, const std::function<void()>& at_put) {
  OsIgnoreSigpipe();
  // The transfer itself is refused here, not left to the other tree's pull.
  SyncWorkerUpdater::leave_empty_trees_to_their_pull = false;
  PagingPeer peer(pulls_a_folder ? 1 : 0);
  peer.set_accept(true);
  peer.set_folders(true);
  // With kGetAtPut the other device's data port takes the push's
  // connection, and the other device's GET is refused here meanwhile,
  // before the connection is dropped: the push fails.
  int data = -1;
  int data_port = 0;
  if (refusal == kGetAtPut) {
    data = test::ListenOnLoopback(4, &data_port);
    ASSERT_GE(data, 0);
  }
  SetUpPair(peer.port(), data_port);
  if (refusal == kGetAtOffer) peer.set_on_filter([this] { NoteGetRefused(local_, remote_); });
  if (refusal == kPutAtOffer) peer.set_on_filter([this] { NotePutRefused(local_, remote_); });
  std::thread data_port_thread([&] {
    pollfd p{data, POLLIN, 0};
    if (data < 0 || poll(&p, 1, 20000) != 1) return;
    int conn = accept4(data, nullptr, nullptr, SOCK_CLOEXEC);
    if (at_put) at_put();
    NoteGetRefused(local_, remote_);
    if (conn >= 0) close(conn);
  });
  // The other device's data port takes no connection: the push fails.
  WithAnEditToPush([&] {
    SyncWorkerUpdater updater(local_, remote_, false);
    updater.Run();
    EXPECT_TRUE(updater.refused());
    if (other_pulls != nullptr) *other_pulls = updater.other_pulls();
    if (pulls_first != nullptr) *pulls_first = updater.pulls_first();
    if (follows != nullptr) *follows = updater.follows();
  });
  if (data >= 0) shutdown(data, SHUT_RDWR);
  data_port_thread.join();
  if (data >= 0) close(data);
  if (pulls_a_folder && refusal == kGetAtOffer) {
    // It gave way at its offer: the folder is left to its next try.
    EXPECT_FALSE(OsExists(dir_ + "/a/f1"));
    EXPECT_EQ("filter:/edit.txt", peer.asked().back());
  } else if (pulls_a_folder) {
    EXPECT_TRUE(OsExists(dir_ + "/a/f1"));
    // The offer, then the pull after the transfer.
    std::vector<std::string> asked = peer.asked();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ("filter:/edit.txt", asked[asked.size() - 2]);
    EXPECT_EQ("1:0", asked.back());
  } else {
    EXPECT_EQ((std::vector<std::string>{"0:0", "filter:/edit.txt"}), peer.asked());
  }
}

// A tree made on the other device holds no row yet, and its own sync pulls
// with several GETs at once: a sync here that would only push into it gives
// the pair up once, to try again after that pull. The next try pushes (here
// to a data port nobody listens on). A sync with a row of that tree to take
// in gives nothing up. The sync that gives the pair up reads no row: the
// walk of every row here would only build a push of all of them. While the
// other device reads this tree's rows (a find answered just now), its pull
// has begun, and the pair is left to it again.
TEST_F(SyncWorkerPagingTest, AnEmptyTreeOfTheOtherDeviceIsLeftToItsOwnPullOnce) {
  OsIgnoreSigpipe();
  struct Case {
    int rows;
    bool found;              // a find of this tree answered before each try
    std::vector<bool> left;  // other_pulls() of each try
  } cases[] = {{0, false, {true, false}}, {0, true, {true, true}}, {1, true, {false, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows there, found " << c.found);
    TearDown();
    SetUp();
    PagingPeer peer(c.rows);
    peer.set_accept(true);
    peer.set_removed(true);
    SetUpPair(peer.port());
    WithAnEditToPush([&] {
      for (bool left : c.left) {
        if (c.found) NotePairFound(local_, remote_, 1);
        SyncWorkerUpdater updater(local_, remote_, false);
        updater.Run();
        EXPECT_TRUE(updater.refused());
        EXPECT_EQ(left, updater.other_pulls());
        EXPECT_EQ(left, updater.last_walk_rows_read() == 0);
      }
    });
  }
}

// The other device's GET of the pair, refused here while a sync that moves
// reads that device's rows page by page, ends the sync at the next page:
// that device pulls, and a long list read meanwhile would refuse every GET
// it makes. The page that came is stored whole, nothing is walked, and the
// next pull goes on from there.
TEST_F(SyncWorkerPagingTest, AGetRefusedDuringTheFindOfTheOtherTreeEndsItAtThePage) {
  PagingPeer peer(25000);
  peer.set_removed(true);
  SetUpPair(peer.port());
  ASSERT_EQ(ERR_SUCCESS, InsertSyncMode(local_, remote_, SYNC_MODE_AUTO, 0));
  peer.set_on_find([this](int64_t since) {
    if (since == 0) NoteGetRefused(local_, remote_);
  });
  {
    SyncWorkerUpdater updater(local_, remote_, false);
    updater.Run();
    EXPECT_TRUE(updater.refused());
    EXPECT_TRUE(updater.other_pulls());
    EXPECT_EQ(0, updater.last_walk_rows_read());
  }
  EXPECT_EQ(std::vector<std::string>{"0:10000"}, peer.asked());
  EXPECT_EQ(std::vector<std::string>{"10000"}, Rows(kTreeB, "SELECT count(*) FROM File"));
  peer.set_on_find(nullptr);
  SyncWorkerUpdater again(local_, remote_, false);
  again.Run();
  EXPECT_EQ(ERR_SUCCESS, again.error());
  std::vector<std::string> asked = peer.asked();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ("10000:10000", asked[1]);
  EXPECT_EQ(std::vector<std::string>{"25000"}, Rows(kTreeB, "SELECT count(*) FROM File"));
}

// Both devices' syncs of a pair start at once (a device that just joined):
// each refuses the other's transfer. The one that only pushes, and whose
// pair the other device's pull met here meanwhile, lets that pull go first
// (its next try waits past the pull's); the one that pulls, and refused
// the other device's push meanwhile, tries again as soon as it can. Where
// both pull, or both only push, the sync of the tree with the lower uuid
// goes first and the other follows, so the two never both back off. A
// sync refused without refusing anything here keeps the usual wait.
TEST_F(SyncWorkerPagingTest, OfTwoSyncsRefusingEachOtherThePullGoesFirst) {
  struct Case {
    bool pulls_a_folder;
    Refusal refusal;
    bool leads;  // the local tree's uuid is the lower one
    bool other_pulls;
    bool pulls_first;
    bool follows;
  } cases[] = {
      {false, kGetAtOffer, true, true, false, false},
      {false, kGetAtOffer, false, true, false, false},
      {false, kGetAtPut, true, true, false, false},
      {false, kNothing, true, false, false, false},
      {false, kNothing, false, false, false, false},
      {true, kPutAtOffer, false, false, true, false},
      // A folder to pull needs no GET: the other device's refused pull
      // still goes first.
      {true, kGetAtOffer, true, true, false, false},
      {true, kGetAtOffer, false, true, false, false},
      // Both pull.
      {true, kGetAtPut, true, false, true, false},
      {true, kGetAtPut, false, false, false, true},
      // Both only push.
      {false, kPutAtOffer, true, false, true, false},
      {false, kPutAtOffer, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pulls " << c.pulls_a_folder << ", refused " << c.refusal
                                    << ", leads " << c.leads);
    TearDown();
    SetUp();
    remote_uuid_ = c.leads ? kTreeB : kTreeLow;
    bool other_pulls = !c.other_pulls, pulls_first = !c.pulls_first, follows = !c.follows;
    RefusedTransfer(c.pulls_a_folder, c.refusal, &other_pulls, &pulls_first, &follows);
    EXPECT_EQ(c.other_pulls, other_pulls);
    EXPECT_EQ(c.pulls_first, pulls_first);
    EXPECT_EQ(c.follows, follows);
  }
}

// A sync whose push the other device refused, and that pulled only a
// folder, walks once more to publish what is left; the other device's GET
// refused here meanwhile ends that walk at its next pause: the sync goes
// again anyway, and the walk would hold the pair and refuse that device's
// pull for as long as it reads every changed row.
TEST_F(SyncWorkerPagingTest, TheWalkAfterARefusedPushGivesWayToTheOtherDevicesPull) {
  struct ChunkRows {
    size_t kept = SyncUpdater::walk_chunk_rows;
    ChunkRows() { SyncUpdater::walk_chunk_rows = 0; }
    ~ChunkRows() { SyncUpdater::walk_chunk_rows = kept; }
  } chunk;
  for (bool leads : {true, false}) {
    SCOPED_TRACE(testing::Message() << "leads " << leads);
    TearDown();
    SetUp();
    remote_uuid_ = leads ? kTreeB : kTreeLow;
    bool other_pulls = false, pulls_first = true, follows = true;
    // Files made here while the push runs: the walk after it has rows to
    // read, a pause among them.
    RefusedTransfer(true, kGetAtPut, &other_pulls, &pulls_first, &follows, [this] {
      for (int i = 0; i < 4; ++i) std::ofstream(dir_ + "/a/new" + std::to_string(i)) << i;
      RefreshHandler::RefreshTree(local_);
    });
    EXPECT_TRUE(other_pulls);
    EXPECT_FALSE(pulls_first);
    EXPECT_FALSE(follows);
  }
}

// Both devices' syncs of a pair pull early, and each holds its pulled
// files back while the other refuses its GETs: waiting on each other, both
// would wait out the whole wait. The one that does not lead the pair stops
// waiting once the other device's GET was refused here (and follows); the
// one that leads keeps waiting, so one of the two always goes on.
TEST_F(SyncWorkerPagingTest, OfTwoSyncsWaitingOnTheirHeldPullsTheOneThatDoesNotLeadStops) {
  struct Case {
    bool leads;
    bool get_refused;
    bool stops;
  } cases[] = {{true, false, false}, {true, true, false}, {false, false, false}, {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "leads " << c.leads << ", get refused " << c.get_refused);
    TearDown();
    SetUp();
    remote_uuid_ = c.leads ? kTreeB : kTreeLow;
    PagingPeer peer(0);
    SetUpPair(peer.port());
    SyncWorkerUpdater updater(local_, remote_, false);
    ASSERT_TRUE(updater.Initialize());
    ASSERT_TRUE(TryLock(local_, remote_));
    if (c.get_refused) NoteGetRefused(local_, remote_);
    EXPECT_EQ(c.stops, updater.HeldWaitStops());
    // Asking does not take the note: the sync still gives way after it.
    EXPECT_EQ(c.get_refused, IsGetRefused(local_, remote_));
    Unlock(local_, remote_);
  }
}

TEST_F(SyncWorkerTest, APairHeldElsewhereOrNoPairAtAllSyncsNothing) {
  int32_t a = LocalTree(kTreeA, dir_ + "/a");
  int32_t b = LocalTree(kTreeB, dir_ + "/b");
  ReplaceLiveTreePairs({TreePairKey(a, b)}, nullptr);
  {
    SyncWorkerUpdater same(a, a, true);
    same.Run();
    EXPECT_EQ(ERR_SUCCESS, same.error());
  }
  // An incoming push holds the pair.
  ASSERT_TRUE(TryLock(a, b));
  SyncWorkerUpdater held(a, b, true);
  held.Run();
  EXPECT_EQ(ERR_GENERAL, held.error());
  EXPECT_TRUE(held.refused());
  EXPECT_FALSE(held.went_through());
  Unlock(a, b);
  EXPECT_EQ("-1", One("SELECT last_sync FROM Sync"));
  // Free again: the sync of two trees of this device asks nobody.
  SyncWorkerUpdater free(a, b, true);
  free.Run();
  EXPECT_EQ(ERR_SUCCESS, free.error());
  EXPECT_EQ("127.0.0.1", free.remote_ip());
  EXPECT_NE("-1", One("SELECT last_sync FROM Sync"));
  EXPECT_FALSE(free.refused());
  EXPECT_TRUE(free.went_through());
}

// A tree whose folder took no write lately: the syncs that are not the
// user's wait (nothing runs, nothing is retried) until the hold ends; the
// user's sync runs and ends the hold.
TEST_F(SyncWorkerTest, AFolderThatTookNoWriteWaitsForAChangeOrTheUser) {
  int32_t a = LocalTree(kTreeA, dir_ + "/a");
  int32_t b = LocalTree(kTreeB, dir_ + "/b");
  ReplaceLiveTreePairs({TreePairKey(a, b)}, nullptr);
  ASSERT_TRUE(UnwritableTrees::Note(a));
  {
    SyncWorkerUpdater waiting(a, b, false);
    waiting.Run();
    EXPECT_TRUE(waiting.waits_for_write());
    EXPECT_FALSE(waiting.refused()) << "no retry";
    EXPECT_FALSE(waiting.went_through());
    EXPECT_FALSE(IsLocked(a, b));
    EXPECT_EQ("-1", One("SELECT last_sync FROM Sync"));
  }
  EXPECT_TRUE(UnwritableTrees::Holds(a));
  SyncWorkerUpdater user(a, b, true);
  user.Run();
  EXPECT_FALSE(user.waits_for_write());
  EXPECT_TRUE(user.went_through());
  EXPECT_NE("-1", One("SELECT last_sync FROM Sync"));
  EXPECT_FALSE(UnwritableTrees::Failed(a));
  UnwritableTrees::ForgetAllForTest();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two trees of one sync on this device, the kernel's own router, outer and
// sync workers and data port: a posted sync of the pair brings each tree
// what the other has. The pair is held elsewhere (as by an incoming
// transfer) when the request comes: the worker gives up, and its retry,
// posted to the router like any sync, does the work once the pair is free.
TEST_F(SyncWorkerTest, TwoLocalTreesConvergeThroughTheRouter) {
  OsIgnoreSigpipe();
  Config::SetRoutePort(OsGetRandomTcpPort());
  Config::SetDataPort(OsGetRandomTcpPort());
  std::unique_ptr<ZmqSocket> exit(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
  ASSERT_EQ(ERR_SUCCESS, exit->Bind("inproc://exit"));

  const std::string root_a = dir_ + "/a";
  const std::string root_b = dir_ + "/b";
  int32_t a = LocalTree(kTreeA, root_a);
  int32_t b = LocalTree(kTreeB, root_b);
  ASSERT_EQ(0, OsCreateDirectory(root_a + "/docs", false));
  std::ofstream(root_a + "/docs/from-a.txt") << "written on a";
  std::ofstream(root_b + "/from-b.txt") << "written on b";
  ReplaceLiveTrees({a, b}, nullptr, nullptr);
  ReplaceLiveTreePairs({TreePairKey(a, b), TreePairKey(b, a)}, nullptr);
  RefreshHandler::RefreshTree(a);
  RefreshHandler::RefreshTree(b);

  LibEventBase base;
  TransferServer2 server;
  ASSERT_EQ(ERR_SUCCESS, server.Initialize(Config::GetDataPort(), GetSyncTreeAgent(), 0));
  base.RegisterVirtualServer(&server);
  ASSERT_EQ(ERR_SUCCESS, base.Startup());
  SyncHanlder::SetTransferServerForTest(&server);

  Router router;
  ASSERT_EQ(ERR_SUCCESS, router.Startup());
  OuterWorker outer;
  ASSERT_EQ(ERR_SUCCESS, outer.Startup());
  std::unique_ptr<Worker> sync_worker(NewSyncWorker());
  ASSERT_EQ(ERR_SUCCESS, sync_worker->Startup());
  SyncRetry retry([](int32_t local, int32_t remote, bool manual) {
    IssueSync(local, remote, manual);
  }, 20);
  SyncHanlder::SetSyncRetryForTest(&retry);

  ASSERT_TRUE(TryLock(a, b));
  {
    ZmqSocket pusher(GetZmqContext(), ZmqSocket::PUSH, 1000);
    ASSERT_EQ(ERR_SUCCESS, pusher.Connect(kSyncFronter));
    SyncRequest r;
    r.body().set_local_tree_id(a);
    r.body().set_remote_tree_id(b);
    r.body().set_is_manual(true);
    ASSERT_EQ(ERR_SUCCESS, r.SendTo(&pusher));
  }
  bool refused = false;
  for (int i = 0; i < 6000 && !refused; ++i) {
    refused = retry.IsPending(a, b);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(refused);
  EXPECT_FALSE(OsExists(root_b + "/docs"));
  Unlock(a, b);
  bool converged = false;
  for (int i = 0; i < 3000 && !converged; ++i) {
    converged = ReadFile(root_a + "/from-b.txt") == "written on b" &&
                ReadFile(root_b + "/docs/from-a.txt") == "written on a" &&
                Rows(kTreeB, "SELECT path FROM File WHERE path = '/docs/from-a.txt'").size() == 1;
    if (!converged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(converged);
  EXPECT_EQ(std::vector<std::string>{"1"},
            Rows(kTreeA, "SELECT status FROM File WHERE path = '/from-b.txt'"));

  ZmqMsg bye;
  bye.SendTo(exit.get(), 0);
  sync_worker->Shutdown();
  outer.Shutdown();
  router.Shutdown();
  base.Shutdown();
  base.UnregisterVirtualServer(&server);
  SyncHanlder::SetTransferServerForTest(nullptr);
}

}  // namespace
}  // namespace yt
