// A question sent to an address before its device is known names nobody.
// B asks a stranger's address (added by its user, or found on the DHT) who
// is there; the stranger keeps B's questions and plays them to A from its
// own address. Signed by B, but for whoever answers: A answers with its own
// description only (none of the account's syncs), takes nothing of it, and
// never notes the stranger's address as B's, so B's traffic never goes
// there. A and B go on syncing.
#include <zmq.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/facade/end_to_end_wire.h"
#include "kernel/message/message.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/cipher.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {
namespace kernel_test {
namespace {

const char kStrangerAt[] = "127.0.0.67";

// Sends the request's frames from `from` and gives the reply's frames.
Frames Exchange(int32_t port, const std::string& from, const Frames& request) {
  Frames reply;
  void* ctx = zmq_ctx_new();
  void* s = zmq_socket(ctx, ZMQ_REQ);
  int linger = 0;
  zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof(linger));
  const std::string endpoint = "tcp://" + from + ":0;127.0.0.1:" + std::to_string(port);
  if (zmq_connect(s, endpoint.c_str()) == 0) {
    SendAll(s, request);
    zmq_pollitem_t item = {s, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 60000) > 0) reply = ReceiveAll(s);
  }
  zmq_close(s);
  zmq_ctx_term(ctx);
  return reply;
}

// The addresses `on` stores for the device of uuid.
std::vector<std::string> AddressesOf(Device& on, const std::string& uuid) {
  const std::vector<std::string> row = DeviceRowOn(on, uuid);
  std::vector<std::string> out;
  if (row.empty()) return out;
  for (const std::vector<std::string>& f : Rows(on.Ask("addresses"))) {
    if (f.size() == 2 && f[0] == row[0]) out.push_back(f[1]);
  }
  return out;
}

TEST_F(EndToEnd, AQuestionThatNamesNobodyPlayedFromAnotherAddressActsForNobody) {
  Device& a = LaunchAt("a", "127.0.0.41");
  Device& b = LaunchAt("b", "127.0.0.42");
  ShareFolder(a, b);
  Write(a.root + "/private.txt", "for the account only");
  ExpectEverywhere({{"/private.txt", "for the account only"}}, {&a, &b});

  // B's user adds an address where, unknown to B, a stranger listens.
  // It keeps every device-info and device-meta request naming B with a proof.
  RequestCollector stranger(kStrangerAt, 0, [&](const MsgHead& head) {
    return head.uuid() == b.uuid && head.has_proof() &&
           (head.code() == MC_DEVICE_INFO_REQUEST || head.code() == MC_DEVICE_META_REQUEST);
  });
  ASSERT_TRUE(stranger.bound());
  std::vector<Frames> questions;
  ASSERT_TRUE(WaitUntil([&] {
    b.Ask("add-device " + std::string(kStrangerAt) + " " + std::to_string(stranger.port()));
    questions = stranger.kept();
    return !questions.empty();
  })) << "B never asked the stranger's address";

  // Played to A from the stranger's own address, each is answered with A's
  // own description and nothing of the account.
  Config::SetAccountName(a.passphrase);
  int described = 0;
  for (const Frames& q : questions) {
    MsgHead asked;
    ASSERT_TRUE(asked.ParseFromString(q[0]));
    SCOPED_TRACE(asked.code());
    const Frames reply = Exchange(a.route, kStrangerAt, q);
    ASSERT_GE(reply.size(), 1u);
    MsgHead head;
    ASSERT_TRUE(head.ParseFromString(reply[0]));
    if (head.code() != MC_DEVICE_INFO_RESPONSE) continue;
    ASSERT_EQ(2u, reply.size());
    ZmqMsg sealed(reply[1].data(), reply[1].size());
    ZmqMsg plain;
    Cipher cipher(Config::GetAccountKey());
    ASSERT_EQ(ERR_SUCCESS, cipher.Decrypt(&sealed, &plain));
    MsgDeviceInfoResponse info;
    ASSERT_TRUE(info.ParseFromArray(plain.Data(), static_cast<int>(plain.Size())));
    EXPECT_EQ(a.uuid, info.device().uuid());
    EXPECT_EQ(0, info.device().syncs_size()) << "the account's syncs went to whoever asked";
    ++described;
  }
  Config::SetAccountName("");
  EXPECT_GT(described, 0) << "no question of B's was asked about A's device";

  // A never takes the stranger's address for B's: B's edits still reach A,
  // and by then A has had every chance to note it.
  Write(b.root + "/later.txt", "written on b");
  ExpectEverywhere({{"/private.txt", "for the account only"}, {"/later.txt", "written on b"}},
                   {&a, &b});
  for (const std::string& at : AddressesOf(a, b.uuid)) EXPECT_NE(kStrangerAt, at);
  EXPECT_FALSE(AddressesOf(a, b.uuid).empty());
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
