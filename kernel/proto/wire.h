// The one way kernel code turns a message into bytes and back.
//
// Serialising writes the fields that are set and never checks required
// fields: an incomplete message goes out as it is and the receiver's parse
// refuses it. (The library's own Serialize* calls abort the process on such a
// message; never call them directly.) Parsing clears the message, decodes under
// the limits below, demands that the input was consumed to its last byte and
// that every required field, nested ones included, is set.
#ifndef YT_KERNEL_PROTO_WIRE_H_
#define YT_KERNEL_PROTO_WIRE_H_

#include <cstddef>
#include <string>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace yt {

// Largest input a parse accepts, and the deepest nesting of messages in it.
constexpr size_t kWireMaxBytes = 64u * 1024 * 1024;
constexpr int kWireMaxDepth = 64;
// Inputs above this size still parse, with a warning line.
constexpr size_t kWireWarnBytes = 32u * 1024 * 1024;

// Size of msg's encoding. Also stores the size in msg (and its nested
// messages) for the serialisers: msg must not change until serialised.
size_t MsgWireSize(const google::protobuf::MessageLite& msg);

// Writes msg into buf[0..size). False (and one log line) only when size is
// smaller than MsgWireSize(msg) or the encoding would pass 2 GiB; on success
// exactly MsgWireSize(msg) bytes are written.
bool SerializeMsgToArray(const google::protobuf::MessageLite& msg, void* buf, size_t size);

// Replaces *out with msg's encoding. False (and one log line) only when the
// encoding would pass 2 GiB.
bool SerializeMsg(const google::protobuf::MessageLite& msg, std::string* out);

// Parses data[0..size) into *msg (cleared first). False, with one warning
// line naming the type, when the input is larger than kWireMaxBytes, nests
// deeper than kWireMaxDepth, holds a field (at any depth) that declares more
// bytes than its message holds, does not decode, stops before its end (an
// end-group key at the top level) or leaves a required field unset. On failure
// *msg is partly filled and must not be used.
bool ParseMsg(const void* data, size_t size, google::protobuf::MessageLite* msg);
inline bool ParseMsg(const std::string& data, google::protobuf::MessageLite* msg) {
  return ParseMsg(data.data(), data.size(), msg);
}

}  // namespace yt

#endif  // YT_KERNEL_PROTO_WIRE_H_
