// Frame helpers shared by the messaging tests: messages as the bytes of
// their frames, sealed bodies, and whole multi-frame messages sent and
// received on plain sockets.
#ifndef YT_KERNEL_MESSAGE_MESSAGE_TEST_SUPPORT_H_
#define YT_KERNEL_MESSAGE_MESSAGE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/cipher.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {
namespace message_test {

inline std::string Bytes(ZmqMsg* m) {
  return std::string(static_cast<char*>(m->Data()), m->Size());
}

inline std::string Serialised(const google::protobuf::MessageLite& msg) {
  ZmqMsg frame(msg);
  return Bytes(&frame);
}

// A head frame as a device of that uuid sends it.
inline std::string HeadFrame(int version, MsgCode code, MsgEncryptLevel level,
                             const std::string& uuid) {
  MsgHead head;
  head.set_version(version);
  head.set_code(code);
  head.set_level(level);
  head.set_uuid(uuid);
  return Serialised(head);
}

// plain encrypted with the key of an account.
inline std::string Seal(const std::string& plain, const std::string& account) {
  ZmqMsg in(plain.data(), plain.size()), out;
  EXPECT_EQ(ERR_SUCCESS, Cipher(GenCipherKey(account)).Encrypt(&in, &out));
  return Bytes(&out);
}

inline void SendFrames(ZmqSocket* s, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    ZmqMsg f(frames[i].data(), frames[i].size());
    ASSERT_EQ(ERR_SUCCESS, f.SendTo(s, i + 1 < frames.size() ? ZMQ_SNDMORE : 0));
  }
}

inline std::vector<std::string> RecvFrames(ZmqSocket* s) {
  std::vector<std::string> frames;
  for (;;) {
    ZmqMsg f;
    EXPECT_EQ(ERR_SUCCESS, f.RecvFrom(s));
    frames.push_back(Bytes(&f));
    if (!f.HasMore()) return frames;
  }
}

}  // namespace message_test
}  // namespace yt

#endif  // YT_KERNEL_MESSAGE_MESSAGE_TEST_SUPPORT_H_
