// A stand-in for the router on one of its in-process endpoints (a bound
// PULL socket whose requests the tests read back parsed), and a fixture with
// a real main database and the messaging context.
#ifndef YT_KERNEL_POST_POSTED_TEST_SUPPORT_H_
#define YT_KERNEL_POST_POSTED_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {
namespace posted_test {

// One received request: its code and its body as text.
struct Got {
  MsgCode code;
  std::string body;
  bool operator==(const Got& o) const { return code == o.code && body == o.body; }
};

inline std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << g.code << " {" << g.body << "}";
}

// A handler that keeps the parsed body of one request kind.
template <class Body>
class Keep : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket*, const MsgHead&, void*) override { return ERR_SUCCESS; }
  Body body_;
};

// Stands in for the router on one of its in-process endpoints.
class Endpoint {
 public:
  explicit Endpoint(const char* endpoint) : socket_(GetZmqContext(), ZmqSocket::PULL, 0) {
    EXPECT_EQ(ERR_SUCCESS, socket_.Bind(endpoint));
    handlers_[MC_REFRESH_REQUEST] = &refresh_;
    handlers_[MC_SYNC_REQUEST] = &sync_;
    handlers_[MC_ISSUE_PUSH_DEVICE_META_REQUEST] = &meta_;
    handlers_[MC_ISSUE_PUSH_SYNC_INFO_REQUEST] = &sync_info_;
    handlers_[MC_ISSUE_PUSH_TREE_INFO_REQUEST] = &tree_info_;
    handlers_[MC_ISSUE_PUSH_DEVICE_INFO_REQUEST] = &device_info_;
    handlers_[MC_ISSUE_TOKEN_CHANGED_REQUEST] = &token_;
    handlers_[MC_ISSUE_DEVICE_INFO_REQUEST] = &device_info_of_peer_;
  }

  bool Readable(int ms) {
    zmq_pollitem_t item = {socket_.GetHandle(), 0, ZMQ_POLLIN, 0};
    return zmq_poll(&item, 1, ms) > 0;
  }

  // The next request, parsed; false after 5 s without one.
  bool Next(Got* got) {
    if (!Readable(5000)) return false;
    RequestDispatcher dispatcher(&handlers_, false);
    MsgHead head;
    MessageHandler* handler = nullptr;
    if (dispatcher.RecvRequest(&socket_, &head, &handler) != ERR_SUCCESS) return false;
    got->code = head.code();
    google::protobuf::Message* body =
        static_cast<google::protobuf::Message*>(handler->GetMsg());
    got->body = body != nullptr ? body->ShortDebugString() : "";
    return true;
  }

  // Everything posted up to a marker refresh of tree -7 sent after the call
  // under test returned.
  std::vector<Got> Drain(const char* endpoint) {
    RefreshRequest marker;
    marker.body().set_tree_id(-7);
    EXPECT_EQ(ERR_SUCCESS, PostMessage(endpoint, &marker));
    std::vector<Got> out;
    Got got;
    bool seen_marker = false;
    // After the marker only what was already queued can follow.
    while (seen_marker ? Readable(50) : true) {
      if (!Next(&got)) break;
      if (got.code == MC_REFRESH_REQUEST && got.body == "tree_id: -7") {
        seen_marker = true;
        continue;
      }
      out.push_back(got);
    }
    EXPECT_TRUE(seen_marker);
    return out;
  }

 private:
  ZmqSocket socket_;
  MessageHandlerMap handlers_;
  Keep<MsgRefreshRequest> refresh_;
  Keep<MsgSyncRequest> sync_;
  Keep<MsgIssuePushDeviceMetaRequest> meta_;
  Keep<MsgIssuePushSyncInfoRequest> sync_info_;
  Keep<MsgIssuePushTreeInfoRequest> tree_info_;
  Keep<MsgIssuePushDeviceInfoRequest> device_info_;
  Keep<MsgIssueTokenChangedRequest> token_;
  Keep<MsgIssueDeviceInfoRequest> device_info_of_peer_;
};

inline Got Sync(int32_t local, int32_t remote) {
  return {MC_SYNC_REQUEST, "local_tree_id: " + std::to_string(local) +
                               " remote_tree_id: " + std::to_string(remote) +
                               " is_manual: false"};
}
inline Got Refresh(int32_t tree) { return {MC_REFRESH_REQUEST, "tree_id: " + std::to_string(tree)}; }

// A real main database and the messaging context.
class PostedTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    InitZmqContext();
    RowsTest::SetUp();
  }
  void TearDown() override {
    RowsTest::TearDown();
    CleanUpZmqContext();
  }
  // A Device row of another device; returns its id.
  int32_t AddDevice(const std::string& uuid) {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutString("name", "d", false);
    v.PutInt("route_port", 1);
    v.PutInt("data_port", 2);
    v.PutInt("status", 1);
    v.PutInt("type", 2);
    v.PutInt("is_mine", 1);
    int32_t id = GetContentResolver()->Insert(DeviceUri(), v, 0);
    EXPECT_GT(id, 0);
    return id;
  }
};

}  // namespace posted_test
}  // namespace yt

#endif  // YT_KERNEL_POST_POSTED_TEST_SUPPORT_H_
