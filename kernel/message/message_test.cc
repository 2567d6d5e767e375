/*
 * Checks the framing of kernel messages byte by byte over an in-process PUSH/PULL pair. Typed
 * messages go in at one end and are read as raw frames at the other, or hand-made frames go in and
 * are read through a typed reply. A bad reply is followed by a good one on the same socket, which
 * shows whether anything of the bad one was left behind. The fixture's tests depend on the uuid
 * and account name that SetUp puts into the static Config; the error code tables need neither
 * sockets nor Config.
 */
#include "kernel/message/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/cipher.h"
#include "kernel/runtime/config.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/message/message_test_support.h"
#include "kernel/runtime/string_util.h"

namespace yt {
namespace {

// 36 characters long, which is the 0x24 length byte in the header that WireLayout spells out.
const char kUuid[] = "6f1c2a4e-1d2b-4c3d-8e9f-0a1b2c3d4e5f";

class DeviceShowRequest : public EmptyMessage<Request, MC_REMOTE_DEVICE_SHOW_REQUEST> {};
class DeviceShowResponse : public EmptyMessage<Response, MC_REMOTE_DEVICE_SHOW_RESPONSE> {};
// Code and body type are independent template arguments. A MsgRefreshRequest is enough here
// because its tree_id gives a body of two known bytes.
class FindRequest : public BodyMessage<Request, MsgRefreshRequest, MC_FIND_REQUEST> {};

using message_test::Bytes;
using message_test::RecvFrames;
using message_test::Seal;
using message_test::SendFrames;
using message_test::Serialised;

// Uses the uuid that SetUp configures, so the result can be compared for equality with a header
// the sending code produced. It sets no proof, so such a comparison also shows that the header
// carried none.
std::string Head(int version, MsgCode code, MsgEncryptLevel level) {
  return message_test::HeadFrame(version, code, level, kUuid);
}

std::string RefreshBody(int tree_id) {
  MsgRefreshResponse body;
  body.set_tree_id(tree_id);
  return Serialised(body);
}

class MessageTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the account name that EncryptionFailureSendsNothing
  // blanks is back for the next one.
  void SetUp() override {
    Config::SetDeviceUuid(kUuid);
    Config::SetAccountName("the account");
    ASSERT_EQ(ERR_SUCCESS, pull_.Bind("inproc://framing"));
    ASSERT_EQ(ERR_SUCCESS, push_.Connect("inproc://framing"));
  }
  // Declared before the sockets so that it is destroyed after them: ending a ZeroMQ context waits
  // until its sockets are closed.
  ZmqContext ctx_;
  ZmqSocket pull_{&ctx_, ZmqSocket::PULL, 0};
  ZmqSocket push_{&ctx_, ZmqSocket::PUSH, 0};
};

TEST_F(MessageTest, WireLayout) {
  // Header of a find request at level 0: version 1, code 100, level 0, uuid.
  FindRequest find;
  find.body().set_tree_id(7);
  ASSERT_EQ(ERR_SUCCESS, find.SendTo(&push_));
  std::vector<std::string> frames = RecvFrames(&pull_);
  ASSERT_EQ(2u, frames.size());
  // Four protobuf fields: 08 01 is version 1, 10 64 is code 100, 18 00 is level 0 and 22 24 opens
  // a 36-byte uuid. The length 8 must be given because the level's zero byte would otherwise end
  // the literal early.
  EXPECT_EQ(std::string("\x08\x01\x10\x64\x18\x00\x22\x24", 8) + kUuid, frames[0]);
  EXPECT_EQ(std::string("\x08\x07", 2), frames[1]);

  // Encrypted: level 2 in the header, the body sealed under the account key.
  ASSERT_EQ(ERR_SUCCESS, find.SendEncryptedTo(&push_));
  frames = RecvFrames(&pull_);
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(Head(1, MC_FIND_REQUEST, EL_ENCRYPT_WITH_ACCOUNT), frames[0]);
  // The expected frame is sealed separately, so this comparison relies on the same key and plain
  // text giving the same bytes. The two plain bytes become 16.
  EXPECT_EQ(Seal(std::string("\x08\x07", 2), "the account"), frames[1]);
  EXPECT_EQ(16u, frames[1].size());

  // No body: one frame. An empty body is still a frame.
  DeviceShowRequest show;
  // Without a body there is nothing to encrypt, and the header goes out alone even through the
  // encrypting call.
  ASSERT_EQ(ERR_SUCCESS, show.SendEncryptedTo(&push_));
  EXPECT_EQ(1u, RecvFrames(&pull_).size());
  IssueDeviceInfoRequest info;
  ASSERT_EQ(ERR_SUCCESS, info.SendTo(&push_));
  frames = RecvFrames(&pull_);
  ASSERT_EQ(2u, frames.size());
  // A body with no field set serialises to zero bytes but still takes its frame; a receiver can so
  // tell an empty body from a missing one.
  EXPECT_EQ("", frames[1]);

  // The error reply: code 0, level 0, a plain MsgError.
  ASSERT_EQ(ERR_SUCCESS, ErrorResponse(ERR_NESTED_TREE).SendTo(&push_));
  frames = RecvFrames(&pull_);
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(Head(1, MC_ERROR, EL_NONE), frames[0]);
  EXPECT_EQ(std::string("\x08\x01", 2), frames[1]);  // YE_GENERAL
}

TEST_F(MessageTest, EncryptionFailureSendsNothing) {
  Config::SetAccountName("");  // no account, no key: the cipher refuses
  FindRequest find;
  find.body().set_tree_id(1);
  EXPECT_EQ(ERR_CRYPTO, find.SendEncryptedTo(&push_));
  // Nothing of the failed message went out: the next message arrives whole.
  find.body().set_tree_id(2);
  // Had the failed send left a header behind with more frames announced, this message would arrive
  // joined to it and the count of two frames would not hold.
  ASSERT_EQ(ERR_SUCCESS, find.SendTo(&push_));
  std::vector<std::string> frames = RecvFrames(&pull_);
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(Head(1, MC_FIND_REQUEST, EL_NONE), frames[0]);
  EXPECT_EQ(std::string("\x08\x02", 2), frames[1]);
}

// The mapping loses detail: the last two rows go out as YE_GENERAL and come back as ERR_GENERAL,
// so the back column is kept apart from err instead of assuming a round trip.
TEST(ErrorCodeMapping, BothTables) {
  struct {
    err_t err;
    MsgErrorCode wire;
    err_t back;
  } cases[] = {
      {ERR_EXISTING_TREE, YE_TREE_EXIST, ERR_EXISTING_TREE},
      {ERR_NONEXISTENT_TREE, YE_TREE_NOENT, ERR_NONEXISTENT_TREE},
      {ERR_SYNC_DIR_MISMATCH, YE_SYNCDIR_MISMATCH, ERR_SYNC_DIR_MISMATCH},
      {ERR_OS_IO, YE_FILESYSTEM, ERR_OS_IO},
      {ERR_INVALID_MESSAGE, YE_BAD_MSG, ERR_INVALID_MESSAGE},
      {ERR_PERMISSION_DENY, YE_PERMISSION_DENY, ERR_PERMISSION_DENY},
      {ERR_ADDRESS_IN_USE, YE_ADDRINUSE, ERR_ADDRESS_IN_USE},
      {ERR_FILE_NOENT, YE_FILE_NOENT, ERR_FILE_NOENT},
      {ERR_VERSION_INCOMPATIBLE, YE_VERSION_INCOMPATIBLE, ERR_VERSION_INCOMPATIBLE},
      {ERR_NOT_A_DIRECTORY, YE_NOT_DIR, ERR_NOT_A_DIRECTORY},
      {ERR_NESTED_TREE, YE_GENERAL, ERR_GENERAL},
      {ERR_ZMQ, YE_GENERAL, ERR_GENERAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.wire, ErrToMsgErrorCode(c.err)) << c.err;
    EXPECT_EQ(c.back, MsgErrorCodeToErr(c.wire)) << c.err;
  }
  // This wire code has no local error of its own on the way in, although ERR_NESTED_TREE exists;
  // the receiver sees the general error.
  EXPECT_EQ(ERR_GENERAL, MsgErrorCodeToErr(YE_NESTED_TREE));
}

// Each bad reply gives its code, and the socket is then in step: the next,
// good reply is read whole.
TEST_F(MessageTest, ReplyChecksKeepTheSocketInStep) {
  const std::string good_body = RefreshBody(5);
  MsgError tree_noent, nested;
  tree_noent.set_errcode(YE_TREE_NOENT);
  nested.set_errcode(YE_NESTED_TREE);
  struct Case {
    const char* what;
    MsgEncryptLevel expect_level;
    std::vector<std::string> frames;
    err_t expect;
  } cases[] = {
      {"unparsable head", EL_NONE, {"\xff\xff garbage", good_body}, ERR_INVALID_MESSAGE},
      {"version 2", EL_NONE, {Head(2, MC_REFRESH_RESPONSE, EL_NONE), good_body},
       ERR_VERSION_INCOMPATIBLE},
      {"wrong code", EL_NONE, {Head(1, MC_SYNC_RESPONSE, EL_NONE), good_body},
       ERR_INVALID_MESSAGE},
      {"level 0 where 2 expected", EL_ENCRYPT_WITH_ACCOUNT,
       {Head(1, MC_REFRESH_RESPONSE, EL_NONE), good_body}, ERR_PERMISSION_DENY},
      {"another account's key", EL_ENCRYPT_WITH_ACCOUNT,
       {Head(1, MC_REFRESH_RESPONSE, EL_ENCRYPT_WITH_ACCOUNT), Seal(good_body, "other")},
       ERR_PERMISSION_DENY},
      {"three frames", EL_NONE, {Head(1, MC_REFRESH_RESPONSE, EL_NONE), good_body, good_body},
       ERR_INVALID_MESSAGE},
      {"missing body", EL_NONE, {Head(1, MC_REFRESH_RESPONSE, EL_NONE)}, ERR_INVALID_MESSAGE},
      {"body missing a required field", EL_NONE, {Head(1, MC_REFRESH_RESPONSE, EL_NONE), ""},
       ERR_INVALID_MESSAGE},
      {"error reply at any level", EL_ENCRYPT_WITH_ACCOUNT,
       {Head(1, MC_ERROR, EL_NONE), Serialised(tree_noent)}, ERR_NONEXISTENT_TREE},
      {"nested tree arrives general", EL_NONE, {Head(1, MC_ERROR, EL_NONE), Serialised(nested)},
       ERR_GENERAL},
      {"error reply without body", EL_NONE, {Head(1, MC_ERROR, EL_NONE)}, ERR_INVALID_MESSAGE},
  };
  for (const Case& c : cases) {
    SendFrames(&push_, c.frames);
    RefreshResponse reply;
    // A marker value: if an error reply touched the body, tree_id would no longer be -1
    // afterwards.
    reply.body().set_tree_id(-1);
    EXPECT_EQ(c.expect, reply.RecvFrom(&pull_, c.expect_level, nullptr)) << c.what;
    if (c.frames[0] == Head(1, MC_ERROR, EL_NONE)) {
      EXPECT_EQ(-1, reply.body().tree_id()) << c.what;  // body untouched
    }
    // The next reply is read from its first frame.
    SendFrames(&push_, {Head(1, MC_REFRESH_RESPONSE, EL_ENCRYPT_WITH_ACCOUNT),
                        Seal(good_body, "the account")});
    std::string uuid;
    // An assertion that ends the test, because once the socket is out of step the remaining cases
    // would read each other's frames. The same reply object is used again, so a failed receive
    // must not spoil the next one.
    ASSERT_EQ(ERR_SUCCESS, reply.RecvFrom(&pull_, EL_ENCRYPT_WITH_ACCOUNT, &uuid)) << c.what;
    EXPECT_EQ(5, reply.body().tree_id());
    EXPECT_EQ(kUuid, uuid);
  }

  // A kind without body refuses one.
  SendFrames(&push_, {Head(1, MC_REMOTE_DEVICE_SHOW_RESPONSE, EL_NONE), good_body});
  DeviceShowResponse show;
  EXPECT_EQ(ERR_INVALID_MESSAGE, show.RecvFromPlain(&pull_));
  SendFrames(&push_, {Head(1, MC_REMOTE_DEVICE_SHOW_RESPONSE, EL_NONE)});
  // Succeeds only if the refused body frame above was drained; otherwise it would be read here as
  // a header.
  EXPECT_EQ(ERR_SUCCESS, show.RecvFromPlain(&pull_));
}

TEST_F(MessageTest, ReceiveWithTimeout) {
  RefreshResponse reply;
  std::string uuid;
  EXPECT_EQ(ERR_TIMEOUT, reply.RecvFromPlainTimeout(&pull_, 0, &uuid));
  // A negative timeout ends at once like zero; it does not wait without limit as -1 does in
  // zmq_poll.
  EXPECT_EQ(ERR_TIMEOUT, reply.RecvFromPlainTimeout(&pull_, -5, &uuid));

  // Differs from the 9 that is sent, so the check below shows that the receive replaced the old
  // content.
  reply.body().set_tree_id(3);
  RefreshResponse sent;
  sent.body().set_tree_id(9);
  ASSERT_EQ(ERR_SUCCESS, sent.SendEncryptedTo(&push_));
  SetAborted(true);
  // The reply is already queued and the timeout is long, so only the abort flag can cause this
  // ERR_TIMEOUT. The flag is cleared right after, since the next receive would give up the same
  // way.
  EXPECT_EQ(ERR_TIMEOUT, reply.RecvFromEncryptedTimeout(&pull_, 5000, &uuid));
  SetAborted(false);
  // The exit flag gave up before reading: the reply is still there.
  EXPECT_EQ(ERR_SUCCESS, reply.RecvFromEncryptedTimeout(&pull_, 5000, &uuid));
  EXPECT_EQ(9, reply.body().tree_id());
  EXPECT_EQ(kUuid, uuid);

  // A socket made without a context reports its own failure even with a zero timeout, so a broken
  // socket is not mistaken for a quiet one.
  ZmqSocket dead(nullptr, ZmqSocket::PULL, 0);
  EXPECT_EQ(ERR_ZMQ, reply.RecvFromPlainTimeout(&dead, 0, nullptr));
}

}  // namespace
}  // namespace yt
