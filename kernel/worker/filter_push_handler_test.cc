#include "kernel/worker/filter_push_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/facade/sync_list.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/worker/router.h"
#include "kernel/worker/worker.h"
#include "kernel/worker/worker_test_support.h"

namespace yt {
namespace {

using worker_test::Head;
using worker_test::ParseHead;
using worker_test::Readable;
using worker_test::RecvFrames;
using worker_test::SendFrames;

const char kSelf[] = "00000000-0000-4000-8000-0000000000aa";
const char kTree[] = "11111111-1111-1111-1111-111111111111";
const char kMine[] = "00000000-0000-4000-8000-0000000000b1";
const char kReader[] = "00000000-0000-4000-8000-0000000000b2";
const char kWriter[] = "00000000-0000-4000-8000-0000000000b3";
const char kStranger[] = "00000000-0000-4000-8000-0000000000b4";

// An outer worker against a plain ROUTER socket standing in for the router.
class FilterPushTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    InitZmqContext();
    Config::SetDeviceUuid(kSelf);
    backend_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::ROUTER, 0));
    ASSERT_EQ(ERR_SUCCESS, backend_->Bind(kOuterBackend));
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind("inproc://exit"));
    worker_.reset(new OuterWorker());
    ASSERT_EQ(ERR_SUCCESS, worker_->Startup());
    ASSERT_TRUE(Readable(backend_.get(), 10000));
    ready_ = RecvFrames(backend_.get());

    sync_id_ = AddSync("5a5a5a5a-0000-0000-0000-000000000001", 1, 0, SYNC_PERM_RDWR);
    tree_id_ = AddTree(kTree, sync_id_, 0);
    ASSERT_EQ(ERR_SUCCESS, SyncList::InitForTree(tree_id_, false));
    ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(tree_id_, "/docs"));
    int32_t reader = AddDevice(kReader, false);
    int32_t writer = AddDevice(kWriter, false);
    AddDevice(kMine, true);
    AddDevice(kStranger, false);
    ASSERT_EQ(ERR_SUCCESS, InsertShareSync(reader, sync_id_, SYNC_PERM_RDONLY));
    ASSERT_EQ(ERR_SUCCESS, InsertShareSync(writer, sync_id_, SYNC_PERM_WRONLY));
  }
  void TearDown() override {
    ZmqMsg bye;
    bye.SendTo(exit_.get(), 0);
    worker_->Shutdown();
    worker_.reset();
    backend_.reset();
    exit_.reset();
    SyncList::ClearCache();
    CleanUpZmqContext();
    RowsTest::TearDown();
  }
  int32_t AddDevice(const std::string& uuid, bool mine) {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutString("name", "d", false);
    v.PutInt("route_port", 1);
    v.PutInt("data_port", 2);
    v.PutInt("status", 1);
    v.PutInt("type", 2);
    v.PutInt("is_mine", mine ? 1 : 0);
    int32_t id = GetContentResolver()->Insert(DeviceUri(), v, 0);
    EXPECT_GT(id, 0);
    return id;
  }
  // Asks as the router does; the accepted paths joined by ',', or "error N".
  std::string Filter(const std::string& sender, const std::string& tree) {
    MsgFilterPushSyncMetaRequest req;
    req.set_local_tree_uuid(tree);
    for (const char* p : {"/docs/a", "/other", "/docs/../x", "/docs/b"}) {
      MsgStat* s = req.add_stats();
      s->set_path(p);
      s->set_type(FT_REG);
      s->set_status(FS_NORMAL);
      s->set_mtime(1);
      s->set_length(1);
      s->set_usn(1);
      s->set_sha1("");
      s->set_win_attr(0);
      s->set_unix_attr(0644);
      s->set_android_attr(0);
    }
    SendFrames(backend_.get(), {ready_[0], "", "", "", Head(MC_FILTER_PUSH_SYNC_META_REQUEST, sender),
                                req.SerializeAsString()});
    EXPECT_TRUE(Readable(backend_.get(), 20000));
    std::vector<std::string> in = RecvFrames(backend_.get());
    if (in.size() < 6) return "no reply";
    MsgHead head = ParseHead(in[4]);
    if (head.code() == MC_ERROR) {
      MsgError e;
      e.ParseFromString(in[5]);
      return "error " + std::to_string(e.errcode());
    }
    EXPECT_EQ(MC_FILTER_PUSH_SYNC_META_RESPONSE, head.code());
    MsgFilterPushSyncMetaResponse resp;
    resp.ParseFromString(in[5]);
    std::string out;
    for (const MsgStat& s : resp.stats()) out += (out.empty() ? "" : ",") + s.path();
    return out;
  }

  std::unique_ptr<ZmqSocket> backend_;
  std::unique_ptr<ZmqSocket> exit_;
  std::unique_ptr<OuterWorker> worker_;
  std::vector<std::string> ready_;
  int32_t sync_id_ = -1;
  int32_t tree_id_ = -1;
};

TEST_F(FilterPushTest, KeepsListedRowsForSendersThatMayWrite) {
  // In request order, only what the sync list holds and the path check passes.
  EXPECT_EQ("/docs/a,/docs/b", Filter(kSelf, kTree));
  EXPECT_EQ("/docs/a,/docs/b", Filter(kMine, kTree));
  EXPECT_EQ("/docs/a,/docs/b", Filter(kWriter, kTree));
  const std::string denied = "error " + std::to_string(YE_PERMISSION_DENY);
  EXPECT_EQ(denied, Filter(kReader, kTree));
  EXPECT_EQ(denied, Filter(kStranger, kTree));
  EXPECT_EQ(denied, Filter("00000000-0000-4000-8000-0000000000ff", kTree));
  // An unknown tree, then a sync that only sends from here.
  EXPECT_NE(std::string::npos,
            Filter(kSelf, "99999999-9999-9999-9999-999999999999").find("error"));
  Exec("UPDATE Sync SET permission = 2");
  EXPECT_EQ(denied, Filter(kSelf, kTree));
}

}  // namespace
}  // namespace yt
