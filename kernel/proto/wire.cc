#include "kernel/proto/wire.h"

#include <google/protobuf/message_lite.h>
#include <google/protobuf/parse_context.h>
#include <google/protobuf/stubs/strutil.h>

#include <climits>
#include <cstdint>

#include "kernel/runtime/log.h"

namespace yt {

using google::protobuf::MessageLite;

size_t MsgWireSize(const MessageLite& msg) { return msg.ByteSizeLong(); }

bool SerializeMsgToArray(const MessageLite& msg, void* buf, size_t size) {
  const size_t need = msg.ByteSizeLong();
  if (need > static_cast<size_t>(INT_MAX)) {
    YT_LOGE("Serialize %s fail: %zu bytes is too large", msg.GetTypeName().c_str(), need);
    return false;
  }
  if (need > size) {
    YT_LOGE("Serialize %s fail: needs %zu bytes, buffer holds %zu", msg.GetTypeName().c_str(),
            need, size);
    return false;
  }
  if (need > 0) {
    msg.SerializeWithCachedSizesToArray(static_cast<uint8_t*>(buf));
  }
  return true;
}

bool SerializeMsg(const MessageLite& msg, std::string* out) {
  const size_t need = msg.ByteSizeLong();
  if (need > static_cast<size_t>(INT_MAX)) {
    YT_LOGE("Serialize %s fail: %zu bytes is too large", msg.GetTypeName().c_str(), need);
    out->clear();
    return false;
  }
  out->resize(need);
  if (need > 0) {
    msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&(*out)[0]));
  }
  return true;
}

bool ParseMsg(const void* data, size_t size, MessageLite* msg) {
  msg->Clear();
  if (size > kWireMaxBytes) {
    YT_LOGW("Parse %s fail: %zu bytes exceeds the limit", msg->GetTypeName().c_str(), size);
    return false;
  }
  if (size > kWireWarnBytes) {
    YT_LOGW("Parse %s: large input of %zu bytes", msg->GetTypeName().c_str(), size);
  }
  // The parse runs over the flat array, whose end is known: a string or
  // bytes field that declares more bytes than remain fails before anything
  // is reserved for it (a stream parse would reserve the declared length
  // first, up to the byte limit, for a frame of a few bytes).
  static const char kEmpty = 0;
  const char* bytes = size > 0 ? static_cast<const char*>(data) : &kEmpty;
  const char* ptr = nullptr;
  google::protobuf::internal::ParseContext ctx(kWireMaxDepth, false, &ptr,
                                               google::protobuf::StringPiece(bytes, size));
  ptr = msg->_InternalParse(ptr, &ctx);
  if (ptr == nullptr || !ctx.EndedAtLimit()) {
    YT_LOGW("Parse %s fail: malformed input of %zu bytes", msg->GetTypeName().c_str(), size);
    return false;
  }
  if (!msg->IsInitialized()) {
    YT_LOGW("Parse %s fail: missing required fields: %s", msg->GetTypeName().c_str(),
            msg->InitializationErrorString().c_str());
    return false;
  }
  return true;
}

}  // namespace yt
