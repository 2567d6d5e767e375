#include "kernel/proto/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/parse_context.h>
#include <google/protobuf/stubs/strutil.h>

#include <climits>
#include <cstdint>

#include "kernel/runtime/log.h"

namespace yt {

using google::protobuf::MessageLite;

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

bool ReadVarint(const uint8_t** p, const uint8_t* end, uint64_t* value) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*p == end) return false;
    const uint8_t b = *(*p)++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

// Walks the fields of one message of `type` (null: fields nobody declared)
// in [*p, end), or of one group up to its end key when group is its number.
// False when a field declares more bytes than its message holds, or when the
// walk cannot make sense of the bytes (the decoder refuses those too). The
// decoder trusts the length a nested message declares and, inside it,
// reserves for a string up to the length the string declares: a frame of a
// few bytes would reserve tens of megabytes.
bool LengthsFit(const uint8_t** p, const uint8_t* end, const Descriptor* type, int depth,
                uint64_t group) {
  // Deeper than this the decoder refuses the input before reading on.
  if (depth > kWireMaxDepth + 1) return true;
  while (*p != end) {
    uint64_t key = 0;
    if (!ReadVarint(p, end, &key)) return false;
    const uint64_t number = key >> 3;
    const FieldDescriptor* field =
        type != nullptr && number <= static_cast<uint64_t>(FieldDescriptor::kMaxNumber)
            ? type->FindFieldByNumber(static_cast<int>(number))
            : nullptr;
    uint64_t value = 0;
    switch (key & 7) {
      case 0:
        if (!ReadVarint(p, end, &value)) return false;
        break;
      case 1:
      case 5: {
        const size_t width = (key & 7) == 1 ? 8 : 4;
        if (static_cast<size_t>(end - *p) < width) return false;
        *p += width;
        break;
      }
      case 2: {
        if (!ReadVarint(p, end, &value)) return false;
        if (value > static_cast<uint64_t>(end - *p)) return false;
        const uint8_t* inner_end = *p + value;
        if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
          const uint8_t* inner = *p;
          if (!LengthsFit(&inner, inner_end, field->message_type(), depth + 1, 0)) return false;
        }
        *p = inner_end;
        break;
      }
      case 3: {
        const Descriptor* inner =
            field != nullptr && field->type() == FieldDescriptor::TYPE_GROUP
                ? field->message_type()
                : nullptr;
        if (!LengthsFit(p, end, inner, depth + 1, number)) return false;
        break;
      }
      case 4:
        return group != 0 && number == group;
      default:
        return false;
    }
  }
  return group == 0;
}

}  // namespace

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
  const google::protobuf::Message* full = dynamic_cast<const google::protobuf::Message*>(msg);
  const uint8_t* walk = static_cast<const uint8_t*>(data);
  if (size > 0 && !LengthsFit(&walk, walk + size,
                              full != nullptr ? full->GetDescriptor() : nullptr, 0, 0)) {
    YT_LOGW("Parse %s fail: malformed input of %zu bytes", msg->GetTypeName().c_str(), size);
    return false;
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
