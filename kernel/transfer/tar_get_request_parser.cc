#include "kernel/transfer/tar_get_request_parser.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <google/protobuf/wire_format_lite.h>

#include <atomic>

#include "kernel/runtime/log.h"

namespace yt {

namespace {

using google::protobuf::internal::WireFormatLite;

std::atomic<size_t> g_get_body_bytes{0};

bool Reserve(size_t n) {
  size_t now = g_get_body_bytes.load();
  do {
    if (n > kMaxGetBodiesTotal - now) return false;
  } while (!g_get_body_bytes.compare_exchange_weak(now, now + n));
  return true;
}

void Release(size_t n) { g_get_body_bytes.fetch_sub(n); }

// Reads the protobuf wire format by the rules the message parser holds to,
// so that a body this accepts is one the parser accepts too: a tag of at most
// 5 bytes naming a field above 0, a varint of at most 10 bytes, a length of
// at most 5 bytes that stays within the bytes, a group closed by its own
// field's end within 100 levels, and no wire type but 0, 1, 2, 3 and 5.
class WireReader {
 public:
  WireReader(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}

  bool AtEnd() const { return p_ == end_; }
  size_t Offset(const unsigned char* base) const { return static_cast<size_t>(p_ - base); }

  // The next tag, or 0 when there is no well-formed one.
  uint32_t ReadTag() {
    uint64_t v;
    if (!ReadVarint(5, &v)) return 0;
    uint32_t tag = static_cast<uint32_t>(v);  // the parser keeps the low 32 bits
    return WireFormatLite::GetTagFieldNumber(tag) == 0 ? 0 : tag;
  }

  // The bytes of a length-delimited record.
  bool ReadLength(const unsigned char** at, size_t* size) {
    uint64_t n;
    if (!ReadVarint(5, &n) || n > static_cast<uint64_t>(end_ - p_)) return false;
    *at = p_;
    *size = static_cast<size_t>(n);
    p_ += n;
    return true;
  }

  // Passes over the record that follows tag; false when it is malformed or
  // an end-group (which only SkipGroup may take).
  bool SkipField(uint32_t tag, int depth) {
    const unsigned char* at;
    size_t n;
    uint64_t v;
    switch (WireFormatLite::GetTagWireType(tag)) {
      case WireFormatLite::WIRETYPE_VARINT:
        return ReadVarint(10, &v);
      case WireFormatLite::WIRETYPE_FIXED64:
        return Skip(8);
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
        return ReadLength(&at, &n);
      case WireFormatLite::WIRETYPE_START_GROUP:
        return SkipGroup(tag, depth + 1);
      case WireFormatLite::WIRETYPE_FIXED32:
        return Skip(4);
      default:
        return false;
    }
  }

 private:
  static constexpr int kMaxDepth = 100;

  bool SkipGroup(uint32_t start, int depth) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      if (AtEnd()) return false;
      uint32_t tag = ReadTag();
      if (tag == 0) return false;
      if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_END_GROUP)
        return WireFormatLite::GetTagFieldNumber(tag) == WireFormatLite::GetTagFieldNumber(start);
      if (!SkipField(tag, depth)) return false;
    }
  }

  bool ReadVarint(int max_bytes, uint64_t* v) {
    uint64_t r = 0;
    for (int i = 0; i < max_bytes && p_ != end_; ++i) {
      unsigned char b = *p_++;
      r |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        *v = r;
        return true;
      }
    }
    return false;
  }

  bool Skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// Counts the path records before anything is allocated for them; -1 when
// the bytes are malformed (a path record that is not a string included) or
// name too many paths.
int CountPaths(const void* data, size_t size) {
  WireReader in(static_cast<const unsigned char*>(data), size);
  int count = 0;
  while (!in.AtEnd()) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) return -1;
    if (WireFormatLite::GetTagFieldNumber(tag) == 1) {
      if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
          ++count > kMaxGetFiles)
        return -1;
    }
    if (!in.SkipField(tag, 0)) return -1;
  }
  return count;
}

}  // namespace

size_t GetBodyBytesInUse() { return g_get_body_bytes.load(); }

bool ParseTarGetFileList(const void* data, size_t size, TarGetFileList* files) {
  files->Clear();
  if (size > kMaxGetBody || CountPaths(data, size) < 0) return false;
  return files->ParseFromArray(data, static_cast<int>(size));
}

TarGetPathList::TarGetPathList() : body_(evbuffer_new()) {}

TarGetPathList::~TarGetPathList() {
  if (body_ != nullptr) evbuffer_free(body_);
  Release(reserved_);
}

err_t TarGetPathList::Append(evbuffer* in) {
  if (body_ == nullptr) return ERR_NEW;
  size_t have = evbuffer_get_length(body_);
  size_t more = evbuffer_get_length(in);
  if (more == 0) return ERR_AGAIN;
  if (have + more > kMaxGetBody) {
    YT_LOGE("TarGetFileList larger than %zu bytes", kMaxGetBody);
    Drop();
    return ERR_INVALID_MESSAGE;
  }
  if (!Reserve(more)) {
    YT_LOGE("GET file lists of all connections would pass %zu bytes; request refused",
            kMaxGetBodiesTotal);
    // Its share goes back at once, so the bodies still arriving can finish.
    Drop();
    return ERR_NEW;
  }
  reserved_ += more;
  if (evbuffer_add_buffer(body_, in) != 0) return ERR_LIBEVENT;
  return ERR_AGAIN;
}

void TarGetPathList::Drop() {
  if (body_ != nullptr) evbuffer_drain(body_, evbuffer_get_length(body_));
  Release(reserved_);
  reserved_ = 0;
}

err_t TarGetPathList::Finish() {
  if (body_ == nullptr) return ERR_NEW;
  size_ = evbuffer_get_length(body_);
  data_ = size_ > 0 ? evbuffer_pullup(body_, -1) : nullptr;
  int count = (size_ > 0 && data_ == nullptr) ? -1 : CountPaths(data_, size_);
  if (count < 0) {
    YT_LOGE("Failed to Parse TarGetFileList");
    data_ = nullptr;
    size_ = 0;
    return ERR_INVALID_MESSAGE;
  }
  count_ = count;
  pos_ = 0;
  return ERR_SUCCESS;
}

bool TarGetPathList::Next(std::string* path) {
  WireReader in(data_ + pos_, size_ - pos_);
  while (!in.AtEnd()) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) break;  // checked in Finish; not reached
    if (WireFormatLite::GetTagFieldNumber(tag) == 1) {
      const unsigned char* at;
      size_t n;
      if (!in.ReadLength(&at, &n)) break;
      path->assign(reinterpret_cast<const char*>(at), n);
      pos_ += in.Offset(data_ + pos_);
      return true;
    }
    if (!in.SkipField(tag, 0)) break;
  }
  pos_ = size_;
  return false;
}

TarGetRequestParser::TarGetRequestParser(const std::string& tree_root,
                                         const std::string& tree_uuid,
                                         TarGetResponseWriterFactory factory)
    : tree_root_(tree_root), tree_uuid_(tree_uuid), paths_(new TarGetPathList()),
      factory_(factory) {}

TarGetRequestParser::~TarGetRequestParser() {}

err_t TarGetRequestParser::Parse(bufferevent* bev) { return Parse(bufferevent_get_input(bev)); }

err_t TarGetRequestParser::Parse(evbuffer* in) {
  if (paths_ == nullptr) return ERR_GENERAL;
  return paths_->Append(in);
}

err_t TarGetRequestParser::ParseEof(bufferevent* bev) {
  return ParseEof(bufferevent_get_input(bev));
}

err_t TarGetRequestParser::ParseEof(evbuffer* in) {
  err_t r = Parse(in);
  if (r != ERR_AGAIN) return r;
  return paths_->Finish();
}

IHttpResponseWriter* TarGetRequestParser::CreateResponseWriter(HttpRequestHead* head) {
  if (factory_ == nullptr || paths_ == nullptr) return nullptr;
  return factory_(tree_root_, tree_uuid_, std::move(paths_), head);
}

}  // namespace yt
