#include "kernel/transfer/tar_get_request_parser.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <google/protobuf/io/coded_stream.h>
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

// Counts the path records before anything is allocated for them; -1 when
// the bytes are malformed (a path record that is not a string included) or
// name too many paths.
int CountPaths(const void* data, size_t size) {
  google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data),
                                            static_cast<int>(size));
  int count = 0;
  for (;;) {
    if (in.ExpectAtEnd()) return count;
    uint32_t tag = in.ReadTag();
    if (tag == 0) return -1;
    if (WireFormatLite::GetTagFieldNumber(tag) == 1) {
      if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
          ++count > kMaxGetFiles)
        return -1;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return -1;
  }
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
  while (pos_ < size_) {
    google::protobuf::io::CodedInputStream in(data_ + pos_, static_cast<int>(size_ - pos_));
    uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    bool ok = WireFormatLite::GetTagFieldNumber(tag) == 1
                  ? WireFormatLite::ReadString(&in, path)
                  : WireFormatLite::SkipField(&in, tag);
    if (!ok) break;  // checked in Finish; not reached
    bool is_path = WireFormatLite::GetTagFieldNumber(tag) == 1;
    pos_ += static_cast<size_t>(in.CurrentPosition());
    if (is_path) return true;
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
